// The stored codec numberings against their published layouts: every stored
// value of every numbering, both ways where the numbering is two-way, and the
// failure forms. Library codecs are named, never numbered, since the linked
// libavcodec numbers several blocks differently from the one the stored
// values were first written against.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/exception.h"
#include "media/quarlo_codecid.h"

namespace {

// Takes a four-letter literal; the fifth array element is its terminator, so a literal of another
// length does not compile. The first letter lands in the highest byte: "E130" gives 0x45313330,
// the value listed for ESCAPE130 further down.
int32_t fcc(char const (&s)[5]) { return qz_fourcc(s[0], s[1], s[2], s[3]); }

// Plain integers allow arithmetic along a run and make a failed comparison print the number.
int lib(AVCodecID id) { return static_cast<int>(id); }

// A run of `count` stored values from `stored` whose library codecs run from
// `first` to `last`.
struct CodecRun {
    // The ends are inclusive on the library side: {4, 189, H261, RSCC} covers stored values 4 to
    // 192, and stored 4 + k belongs to the codec k places after H261.
    int32_t stored;
    int32_t count;
    AVCodecID first;
    AVCodecID last;
};

// Returns the message of the std::runtime_error that the maps throw on a miss. The two other
// outcomes return fixed texts that match no expected message, so the caller's EXPECT_EQ fails and
// shows what happened. Error is thrown as a pointer, which the catcher must delete.
template <typename F>
std::string runtime_error_text(F&& f) {
    try {
        f();
    } catch (std::runtime_error const& e) {
        return e.what();
    } catch (Error* e) {
        delete e;
        return "unexpected Error";
    }
    return "no exception";
}

// Guards the k-offset arithmetic of the loops: if the linked library had a codec inserted or
// removed inside a run, the distance between its ends would no longer match the count. The ASSERT
// leaves only this helper, so the caller still goes through the run and reports its mismatches.
void expect_consecutive(CodecRun const& run) {
    ASSERT_EQ(lib(run.last) - lib(run.first) + 1, run.count) << "library run from " << avcodec_get_name(run.first);
}

}  // namespace

// ---- quarlo::CodecId ------------------------------------------------------

TEST(QuarloCodecIdTest, EveryStoredValueTranslatesBothWays) {
    // Each run starts where the previous one ends, except for three holes: 0 + 3 leaves out 3, 252
    // + 31 leaves out 283 and 303 + 32 leaves out 335. The last run ends at 423. A run is split
    // wherever the library numbering jumps although the stored one continues, as between 216 and
    // 217.
    CodecRun const runs[] = {
        {0, 3, AV_CODEC_ID_NONE, AV_CODEC_ID_MPEG2VIDEO},
        {4, 189, AV_CODEC_ID_H261, AV_CODEC_ID_RSCC},
        {193, 24, AV_CODEC_ID_Y41P, AV_CODEC_ID_PIXLET},
        {217, 31, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE_PLANAR},
        {248, 4, AV_CODEC_ID_PCM_S64LE, AV_CODEC_ID_PCM_F24LE},
        {252, 31, AV_CODEC_ID_ADPCM_IMA_QT, AV_CODEC_ID_ADPCM_VIMA},
        {284, 10, AV_CODEC_ID_ADPCM_AFC, AV_CODEC_ID_ADPCM_MTAF},
        {294, 2, AV_CODEC_ID_AMR_NB, AV_CODEC_ID_AMR_WB},
        {296, 2, AV_CODEC_ID_RA_144, AV_CODEC_ID_RA_288},
        {298, 4, AV_CODEC_ID_ROQ_DPCM, AV_CODEC_ID_SOL_DPCM},
        {302, 1, AV_CODEC_ID_SDX2_DPCM, AV_CODEC_ID_SDX2_DPCM},  // the first codec of that block
        {303, 32, AV_CODEC_ID_MP2, AV_CODEC_ID_ATRAC3},
        {336, 35, AV_CODEC_ID_APE, AV_CODEC_ID_DSS_SP},
        {371, 14, AV_CODEC_ID_FFWAVESYNTH, AV_CODEC_ID_DST},
        {385, 9, AV_CODEC_ID_DVD_SUBTITLE, AV_CODEC_ID_SRT},
        {394, 15, AV_CODEC_ID_MICRODVD, AV_CODEC_ID_HDMV_TEXT_SUBTITLE},
        {409, 2, AV_CODEC_ID_TTF, AV_CODEC_ID_SCTE_35},
        {411, 8, AV_CODEC_ID_BINTEXT, AV_CODEC_ID_BIN_DATA},
        {419, 1, AV_CODEC_ID_PROBE, AV_CODEC_ID_PROBE},
        {420, 2, AV_CODEC_ID_MPEG2TS, AV_CODEC_ID_MPEG4SYSTEMS},
        {422, 2, AV_CODEC_ID_FFMETADATA, AV_CODEC_ID_WRAPPED_AVFRAME},
    };
    int total = 0;
    for (CodecRun const& run : runs) {
        expect_consecutive(run);
        // Stored value and codec advance together, so one offset checks both directions of the
        // pair.
        for (int32_t k = 0; k < run.count; ++k) {
            auto const stored = static_cast<quarlo::CodecId>(run.stored + k);
            auto const codec = static_cast<AVCodecID>(lib(run.first) + k);
            ASSERT_EQ(lib(quarlo_to_avcodec(stored)), lib(codec)) << "stored " << run.stored + k;
            ASSERT_EQ(static_cast<int>(avcodec_to_quarlo(codec)), run.stored + k) << avcodec_get_name(codec);
        }
        total += run.count;
    }
    // Stored values 0 to 423 are 424 numbers; without the holes at 3, 283 and 335 there are 421.
    EXPECT_EQ(total, 421);

    // No codec is -1 on both sides.
    EXPECT_EQ(lib(quarlo_to_avcodec(quarlo::CodecId::NO_CODEC)), -1);
    // The library has no enumerator for -1, hence the cast.
    EXPECT_EQ(static_cast<int>(avcodec_to_quarlo(static_cast<AVCodecID>(-1))), -1);

    // The runs are the whole table, and the two directions are inverses.
    MapAvcodecToQuarlo const map;
    // The 421 values of the runs plus the pair for -1. With no further entries, the loops above
    // have covered the table completely.
    EXPECT_EQ(map.to_avcodec_table().size(), 422u);
    EXPECT_EQ(map.to_quarlo_table().size(), 422u);
    // at() throws if a codec is absent from the reverse table. Together with the equal sizes this
    // proves a one-to-one mapping, with no two stored values sharing a codec.
    for (auto const& [stored, codec] : map.to_avcodec_table()) EXPECT_EQ(map.to_quarlo_table().at(codec), stored);

    // Members carry the codec names.
    EXPECT_EQ(static_cast<int>(quarlo::CodecId::H264), 28);
    // AAC is the third codec of the run that starts at 303 with MP2, hence 305.
    EXPECT_EQ(static_cast<int>(quarlo::CodecId::AAC), 305);
    // The leading underscore is needed because a C++ identifier cannot begin with a digit.
    EXPECT_EQ(lib(quarlo_to_avcodec(quarlo::CodecId::_4XM)), lib(AV_CODEC_ID_4XM));
    EXPECT_EQ(avcodec_to_quarlo(AV_CODEC_ID_AAC), quarlo::CodecId::AAC);
}

TEST(QuarloCodecIdTest, ValuesOutsideTheTableFail) {
    // The three holes, the first value past the last run (422 + 2 = 424), and -2 next to the valid
    // -1.
    for (int stored : {3, 283, 335, 424, -2}) {
        EXPECT_EQ(runtime_error_text([&] { quarlo_to_avcodec(static_cast<quarlo::CodecId>(stored)); }),
                  "MapAvcodecToQuarlo: unknown quarlo::CodecId: " + std::to_string(stored));
    }
    // Codecs the numbering never had.
    for (AVCodecID codec : {AV_CODEC_ID_AVS2, AV_CODEC_ID_SPEEDHQ, AV_CODEC_ID_AV1, AV_CODEC_ID_PCM_VIDC,
                            AV_CODEC_ID_ADPCM_AGM, AV_CODEC_ID_GREMLIN_DPCM, AV_CODEC_ID_CODEC2, AV_CODEC_ID_TTML,
                            AV_CODEC_ID_EPG}) {
        // The number in the message is the linked library's own, so the expected text is built
        // from the enumerator and not written out.
        EXPECT_EQ(runtime_error_text([&] { avcodec_to_quarlo(codec); }),
                  "MapAvcodecToQuarlo: unknown AVCodecID: " + std::to_string(lib(codec)));
    }
    // The map stays usable after a miss.
    EXPECT_EQ(lib(quarlo_to_avcodec(quarlo::CodecId::H264)), lib(AV_CODEC_ID_H264));
}

// ---- FFmpeg 2.8.1 ---------------------------------------------------------

TEST(FFmpeg281CodecIdTest, EveryStoredValueTranslates) {
    // 2.8.1 kept MPEG2VIDEO_XVMC (3) and IFF_BYTERUN1 (138) among the video
    // codecs and VOXWARE (0x15020) among the audio codecs; the twelve video
    // *_DEPRECATED members map to the codec of their plain name.
    CodecRun const runs[] = {
        {0, 3, AV_CODEC_ID_NONE, AV_CODEC_ID_MPEG2VIDEO},
        {4, 134, AV_CODEC_ID_H261, AV_CODEC_ID_IFF_ILBM},
        {138, 1, AV_CODEC_ID_IFF_ILBM, AV_CODEC_ID_IFF_ILBM},
        {139, 52, AV_CODEC_ID_KGV1, AV_CODEC_ID_DDS},
        {0x10000, 31, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE_PLANAR},
        {0x11000, 31, AV_CODEC_ID_ADPCM_IMA_QT, AV_CODEC_ID_ADPCM_VIMA},
        {0x12000, 2, AV_CODEC_ID_AMR_NB, AV_CODEC_ID_AMR_WB},
        {0x13000, 2, AV_CODEC_ID_RA_144, AV_CODEC_ID_RA_288},
        {0x14000, 4, AV_CODEC_ID_ROQ_DPCM, AV_CODEC_ID_SOL_DPCM},
        {0x15000, 32, AV_CODEC_ID_MP2, AV_CODEC_ID_ATRAC3},
        {0x15021, 35, AV_CODEC_ID_APE, AV_CODEC_ID_DSS_SP},
        {0x17000, 9, AV_CODEC_ID_DVD_SUBTITLE, AV_CODEC_ID_SRT},
        {0x18000, 1, AV_CODEC_ID_TTF, AV_CODEC_ID_TTF},
        {0x19000, 1, AV_CODEC_ID_PROBE, AV_CODEC_ID_PROBE},
        {0x20000, 2, AV_CODEC_ID_MPEG2TS, AV_CODEC_ID_MPEG4SYSTEMS},
        {0x21000, 1, AV_CODEC_ID_FFMETADATA, AV_CODEC_ID_FFMETADATA},
    };
    // One stored value for one codec; these keys are scattered, so they cannot be written as runs.
    struct FourCC {
        int32_t stored;
        AVCodecID codec;
    };
    // Several of these codecs also have a small sequential number in the runs above: HEVC is both
    // 175 and 0x48323635. The forward map must accept either.
    FourCC const fourccs[] = {
        // video
        {fcc("BPIX"), AV_CODEC_ID_BRENDER_PIX}, {fcc("Y41P"), AV_CODEC_ID_Y41P}, {fcc("E130"), AV_CODEC_ID_ESCAPE130},
        {fcc("0EXR"), AV_CODEC_ID_EXR}, {fcc("AVRP"), AV_CODEC_ID_AVRP}, {fcc("012V"), AV_CODEC_ID_012V},
        {0x0047324D, AV_CODEC_ID_G2M}, {fcc("AVUI"), AV_CODEC_ID_AVUI}, {fcc("AYUV"), AV_CODEC_ID_AYUV},
        {fcc("T216"), AV_CODEC_ID_TARGA_Y216}, {fcc("V308"), AV_CODEC_ID_V308}, {fcc("V408"), AV_CODEC_ID_V408},
        {fcc("YUV4"), AV_CODEC_ID_YUV4}, {fcc("SANM"), AV_CODEC_ID_SANM}, {fcc("PAFV"), AV_CODEC_ID_PAF_VIDEO},
        {fcc("AVRn"), AV_CODEC_ID_AVRN}, {fcc("CPIA"), AV_CODEC_ID_CPIA}, {fcc("XFAC"), AV_CODEC_ID_XFACE},
        {fcc("SGIR"), AV_CODEC_ID_SGIRLE}, {fcc("MVC1"), AV_CODEC_ID_MVC1}, {fcc("MVC2"), AV_CODEC_ID_MVC2},
        {fcc("SNOW"), AV_CODEC_ID_SNOW}, {fcc("WEBP"), AV_CODEC_ID_WEBP}, {fcc("SMVJ"), AV_CODEC_ID_SMVJPEG},
        {0x48323635, AV_CODEC_ID_HEVC}, {fcc("VP70"), AV_CODEC_ID_VP7}, {fcc("APNG"), AV_CODEC_ID_APNG},
        // PCM and ADPCM
        {0x18505350, AV_CODEC_ID_PCM_S24LE_PLANAR}, {0x20505350, AV_CODEC_ID_PCM_S32LE_PLANAR},
        {0x50535010, AV_CODEC_ID_PCM_S16BE_PLANAR}, {fcc("VIMA"), AV_CODEC_ID_ADPCM_VIMA},
        {fcc("AFC "), AV_CODEC_ID_ADPCM_AFC}, {fcc("OKI "), AV_CODEC_ID_ADPCM_IMA_OKI},
        {fcc("DTK "), AV_CODEC_ID_ADPCM_DTK}, {fcc("RAD "), AV_CODEC_ID_ADPCM_IMA_RAD},
        {fcc("627G"), AV_CODEC_ID_ADPCM_G726LE}, {fcc("THPL"), AV_CODEC_ID_ADPCM_THP_LE},
        // audio
        {fcc("FFWS"), AV_CODEC_ID_FFWAVESYNTH}, {fcc("SONC"), AV_CODEC_ID_SONIC}, {fcc("SONL"), AV_CODEC_ID_SONIC_LS},
        {fcc("PAFA"), AV_CODEC_ID_PAF_AUDIO}, {fcc("OPUS"), AV_CODEC_ID_OPUS}, {fcc("tBaK"), AV_CODEC_ID_TAK},
        {fcc("sevc"), AV_CODEC_ID_EVRC}, {fcc("ssmv"), AV_CODEC_ID_SMV}, {fcc("DSDL"), AV_CODEC_ID_DSD_LSBF},
        {fcc("DSDM"), AV_CODEC_ID_DSD_MSBF}, {fcc("DSD1"), AV_CODEC_ID_DSD_LSBF_PLANAR},
        {fcc("DSD8"), AV_CODEC_ID_DSD_MSBF_PLANAR}, {fcc("s4gv"), AV_CODEC_ID_4GV},
        // subtitles
        {fcc("mDVD"), AV_CODEC_ID_MICRODVD}, {fcc("c608"), AV_CODEC_ID_EIA_608}, {fcc("JSUB"), AV_CODEC_ID_JACOSUB},
        {fcc("SAMI"), AV_CODEC_ID_SAMI}, {fcc("RTXT"), AV_CODEC_ID_REALTEXT}, {fcc("SpTL"), AV_CODEC_ID_STL},
        {fcc("SbV1"), AV_CODEC_ID_SUBVIEWER1}, {fcc("SubV"), AV_CODEC_ID_SUBVIEWER}, {fcc("SRip"), AV_CODEC_ID_SUBRIP},
        {fcc("WVTT"), AV_CODEC_ID_WEBVTT}, {fcc("MPL2"), AV_CODEC_ID_MPL2}, {fcc("VPlr"), AV_CODEC_ID_VPLAYER},
        {fcc("PhJS"), AV_CODEC_ID_PJS}, {fcc("ASS "), AV_CODEC_ID_ASS}, {fcc("BDTX"), AV_CODEC_ID_HDMV_TEXT_SUBTITLE},
        // others
        {fcc("BTXT"), AV_CODEC_ID_BINTEXT}, {fcc("XBIN"), AV_CODEC_ID_XBIN}, {0x00494446, AV_CODEC_ID_IDF},
        {0x004F5446, AV_CODEC_ID_OTF}, {fcc("KLVA"), AV_CODEC_ID_SMPTE_KLV}, {fcc("DNAV"), AV_CODEC_ID_DVD_NAV},
        {fcc("TID3"), AV_CODEC_ID_TIMED_ID3}, {fcc("DATA"), AV_CODEC_ID_BIN_DATA},
    };

    // Sets, so that a key listed twice or a codec reached twice counts once; the sizes below
    // depend on that.
    std::set<int32_t> keys;
    std::set<int> codecs;
    for (CodecRun const& run : runs) {
        expect_consecutive(run);
        for (int32_t k = 0; k < run.count; ++k) {
            int const codec = lib(run.first) + k;
            ASSERT_EQ(lib(ffmpeg281_to_avcodec(static_cast<ffmpeg281::AVCodecID>(run.stored + k))), codec)
                << "stored " << run.stored + k;
            keys.insert(run.stored + k);
            codecs.insert(codec);
        }
    }
    for (FourCC const& f : fourccs) {
        EXPECT_EQ(lib(ffmpeg281_to_avcodec(static_cast<ffmpeg281::AVCodecID>(f.stored))), lib(f.codec))
            << avcodec_get_name(f.codec);
        keys.insert(f.stored);
        codecs.insert(lib(f.codec));
    }
    // The runs hold 341 values and the list above 73, which makes 414 distinct keys. Twenty codecs
    // are reached by two keys each, so 394 distinct codecs remain.
    EXPECT_EQ(keys.size(), 414u);
    EXPECT_EQ(codecs.size(), 394u);

    // Exactly these keys, and every codec reached maps back to a value that
    // maps forward to it again.
    MapFFmpeg281ToAVCodecID const map;
    // Equal sizes mean that the map has no key beyond those tested. Unlike the quarlo numbering,
    // there is no extra pair for -1.
    EXPECT_EQ(map.forward_table().size(), 414u);
    EXPECT_EQ(map.reverse_table().size(), 394u);
    for (int codec : codecs) {
        // Comparing stored values directly would fail for the codecs with two keys, since the
        // reverse map can return only one of them. The check therefore goes codec to stored to
        // codec.
        int32_t const stored = static_cast<int32_t>(avcodec_to_ffmpeg281(static_cast<AVCodecID>(codec)));
        EXPECT_EQ(lib(ffmpeg281_to_avcodec(static_cast<ffmpeg281::AVCodecID>(stored))), codec);
    }
}

TEST(FFmpeg281CodecIdTest, CodecsWithTwoValuesMapBackToTheLaterOne) {
    struct Case {
        AVCodecID codec;
        int32_t earlier;
        int32_t later;
    };
    // Each pair is a sequential value and the larger one that the reverse map prefers. For
    // IFF_ILBM these are the neighbours 137 and 138, for the others mostly a number from a run and
    // a fourcc. PCM_S24LE_PLANAR, for example, is 0x10000 + 28 = 0x1001C and also 0x18505350.
    Case const cases[] = {
        {AV_CODEC_ID_IFF_ILBM, 137, 138},
        {AV_CODEC_ID_ESCAPE130, 171, 0x45313330},
        {AV_CODEC_ID_G2M, 172, 0x0047324D},
        {AV_CODEC_ID_WEBP, 173, 0x57454250},
        {AV_CODEC_ID_HEVC, 175, 0x48323635},
        {AV_CODEC_ID_BRENDER_PIX, 178, 0x42504958},
        {AV_CODEC_ID_PAF_VIDEO, 179, 0x50414656},
        {AV_CODEC_ID_EXR, 180, 0x30455852},
        {AV_CODEC_ID_VP7, 181, 0x56503730},
        {AV_CODEC_ID_SANM, 182, 0x53414E4D},
        {AV_CODEC_ID_SGIRLE, 183, 0x53474952},
        {AV_CODEC_ID_MVC1, 184, 0x4D564331},
        {AV_CODEC_ID_MVC2, 185, 0x4D564332},
        {AV_CODEC_ID_PCM_S24LE_PLANAR, 0x1001C, 0x18505350},
        {AV_CODEC_ID_PCM_S32LE_PLANAR, 0x1001D, 0x20505350},
        {AV_CODEC_ID_PCM_S16BE_PLANAR, 0x1001E, 0x50535010},
        {AV_CODEC_ID_ADPCM_VIMA, 0x1101E, 0x56494D41},
        {AV_CODEC_ID_OPUS, 0x1503D, 0x4F505553},
        {AV_CODEC_ID_TAK, 0x1503F, 0x7442614B},
        {AV_CODEC_ID_PAF_AUDIO, 0x15041, 0x50414641},
    };
    // Finds the doubled codecs from the tables themselves, so that a pair missing from the cases
    // above cannot go unnoticed.
    std::set<int> many_to_one;
    MapFFmpeg281ToAVCodecID const map;
    for (auto const& [stored, codec] : map.forward_table()) {
        // A forward key that the reverse table does not return is the losing half of a pair. For
        // 137 the reverse table gives 138, so IFF_ILBM is collected; 28 comes back as 28 and is
        // not.
        if (map.reverse_table().at(codec) != stored) many_to_one.insert(codec);
    }
    // Matches the 20 cases above, and also 414 keys minus 394 codecs, so no codec has a third
    // value.
    EXPECT_EQ(many_to_one.size(), 20u);
    for (Case const& c : cases) {
        SCOPED_TRACE(avcodec_get_name(c.codec));
        EXPECT_EQ(lib(ffmpeg281_to_avcodec(static_cast<ffmpeg281::AVCodecID>(c.earlier))), lib(c.codec));
        EXPECT_EQ(lib(ffmpeg281_to_avcodec(static_cast<ffmpeg281::AVCodecID>(c.later))), lib(c.codec));
        EXPECT_EQ(static_cast<int32_t>(avcodec_to_ffmpeg281(c.codec)), c.later);
        EXPECT_EQ(many_to_one.count(lib(c.codec)), 1u);
    }
    // The plain one-to-one cases either side of the shifts.
    EXPECT_EQ(lib(ffmpeg281_to_avcodec(ffmpeg281::AV_CODEC_ID_H264)), lib(AV_CODEC_ID_H264));
    // H264 lies between the unused 3 and the doubled 138, and VP9 above them at 139 + 30.
    EXPECT_EQ(avcodec_to_ffmpeg281(AV_CODEC_ID_H264), 28);
    EXPECT_EQ(avcodec_to_ffmpeg281(AV_CODEC_ID_VP9), 169);
    // EAC3 lies above the unused 0x15020, at 0x15021 + 8, and AAC below it.
    EXPECT_EQ(avcodec_to_ffmpeg281(AV_CODEC_ID_EAC3), 0x15029);
    EXPECT_EQ(avcodec_to_ffmpeg281(AV_CODEC_ID_AAC), 0x15002);
    EXPECT_EQ(avcodec_to_ffmpeg281(AV_CODEC_ID_SUBRIP), fcc("SRip"));
}

TEST(FFmpeg281CodecIdTest, ValuesWithoutCounterpartFail) {
    // 3 and 0x15020 are members without a library codec today. 191 is the first value past the run
    // 139 + 52, and 0x15044 the first past 0x15021 + 35. The last is a well-formed fourcc that no
    // codec uses.
    for (int32_t stored : {3, 0x15020, -1, 191, 0x15044, fcc("XXXX")}) {
        EXPECT_EQ(runtime_error_text([&] { ffmpeg281_to_avcodec(static_cast<ffmpeg281::AVCodecID>(stored)); }),
                  "MapFFmpeg281ToAVCodecID: unknown ffmpeg281::AVCodecID: " + std::to_string(stored));
    }
    // The same failure with its text written out, which pins the decimal form: 0x15020 is 86048.
    EXPECT_EQ(runtime_error_text([&] { ffmpeg281_to_avcodec(static_cast<ffmpeg281::AVCodecID>(0x15020)); }),
              "MapFFmpeg281ToAVCodecID: unknown ffmpeg281::AVCodecID: 86048");

    // -1 has a partner in the quarlo numbering but none here, in either direction.
    EXPECT_EQ(runtime_error_text([&] { avcodec_to_ffmpeg281(static_cast<AVCodecID>(-1)); }),
              "MapFFmpeg281ToAVCodecID: unknown AVCodecID: -1");
    // Codecs that the linked library knows but this numbering does not; the reverse lookup has to
    // fail and not pick a neighbour.
    for (AVCodecID codec : {AV_CODEC_ID_DXV, AV_CODEC_ID_SCREENPRESSO, AV_CODEC_ID_RSCC, AV_CODEC_ID_WRAPPED_AVFRAME,
                            AV_CODEC_ID_SCTE_35, AV_CODEC_ID_DAALA, AV_CODEC_ID_PCM_S64LE, AV_CODEC_ID_ADPCM_PSX,
                            AV_CODEC_ID_SDX2_DPCM, AV_CODEC_ID_INTERPLAY_ACM}) {
        EXPECT_EQ(runtime_error_text([&] { avcodec_to_ffmpeg281(codec); }),
                  "MapFFmpeg281ToAVCodecID: unknown AVCodecID: " + std::to_string(lib(codec)));
    }
}

// ---- legacy numbering -----------------------------------------------------

TEST(OldCodecIDToNewTest, EveryLegacyValueTranslates) {
    // Runs also break where the stored values continue but the library order does not: SNOW alone
    // holds 57, between QTRLE at 56 and TSCC at 58. Both 141 and 142 lead to IFF_ILBM, so this
    // numbering is not one-to-one either.
    CodecRun const runs[] = {
        {0, 3, AV_CODEC_ID_NONE, AV_CODEC_ID_MPEG2VIDEO},
        {4, 53, AV_CODEC_ID_H261, AV_CODEC_ID_QTRLE},
        {57, 1, AV_CODEC_ID_SNOW, AV_CODEC_ID_SNOW},
        {58, 42, AV_CODEC_ID_TSCC, AV_CODEC_ID_GIF},
        {101, 17, AV_CODEC_ID_DXA, AV_CODEC_ID_RL2},
        {118, 2, AV_CODEC_ID_8SVX_EXP, AV_CODEC_ID_8SVX_FIB},
        {120, 22, AV_CODEC_ID_ESCAPE124, AV_CODEC_ID_IFF_ILBM},
        {142, 1, AV_CODEC_ID_IFF_ILBM, AV_CODEC_ID_IFF_ILBM},
        {143, 15, AV_CODEC_ID_KGV1, AV_CODEC_ID_VC1IMAGE},
        {161, 4, AV_CODEC_ID_BMV_VIDEO, AV_CODEC_ID_V410},
        {2048, 1, AV_CODEC_ID_UTVIDEO, AV_CODEC_ID_UTVIDEO},
        {0x10000, 28, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S8_PLANAR},
        {0x11000, 29, AV_CODEC_ID_ADPCM_IMA_QT, AV_CODEC_ID_ADPCM_G722},
        {0x12000, 2, AV_CODEC_ID_AMR_NB, AV_CODEC_ID_AMR_WB},
        {0x13000, 2, AV_CODEC_ID_RA_144, AV_CODEC_ID_RA_288},
        {0x14000, 4, AV_CODEC_ID_ROQ_DPCM, AV_CODEC_ID_SOL_DPCM},
        {0x15000, 12, AV_CODEC_ID_MP2, AV_CODEC_ID_VMDAUDIO},
        {0x1500C, 2, AV_CODEC_ID_SONIC, AV_CODEC_ID_SONIC_LS},
        {0x1500E, 20, AV_CODEC_ID_FLAC, AV_CODEC_ID_ATRAC3},
        {0x15023, 20, AV_CODEC_ID_APE, AV_CODEC_ID_CELT},
        {0x15037, 1, AV_CODEC_ID_BMV_AUDIO, AV_CODEC_ID_BMV_AUDIO},
        {0x15800, 1, AV_CODEC_ID_G729, AV_CODEC_ID_G729},
        {0x15801, 1, AV_CODEC_ID_G723_1, AV_CODEC_ID_G723_1},
        {0x17000, 9, AV_CODEC_ID_DVD_SUBTITLE, AV_CODEC_ID_SRT},
        {0x18000, 1, AV_CODEC_ID_TTF, AV_CODEC_ID_TTF},
        {0x19000, 1, AV_CODEC_ID_PROBE, AV_CODEC_ID_PROBE},
        {0x20000, 2, AV_CODEC_ID_MPEG2TS, AV_CODEC_ID_MPEG4SYSTEMS},
        {0x21000, 1, AV_CODEC_ID_FFMETADATA, AV_CODEC_ID_FFMETADATA},
        {0x0047324D, 1, AV_CODEC_ID_G2M, AV_CODEC_ID_G2M},
        {0x00494446, 1, AV_CODEC_ID_IDF, AV_CODEC_ID_IDF},
        {fcc("BTXT"), 1, AV_CODEC_ID_BINTEXT, AV_CODEC_ID_BINTEXT},
        {fcc("E130"), 1, AV_CODEC_ID_ESCAPE130, AV_CODEC_ID_ESCAPE130},
        {fcc("FFWS"), 1, AV_CODEC_ID_FFWAVESYNTH, AV_CODEC_ID_FFWAVESYNTH},
        {fcc("OPUS"), 1, AV_CODEC_ID_OPUS, AV_CODEC_ID_OPUS},
        {fcc("XBIN"), 1, AV_CODEC_ID_XBIN, AV_CODEC_ID_XBIN},
        {fcc("mDVD"), 1, AV_CODEC_ID_MICRODVD, AV_CODEC_ID_MICRODVD},
    };
    // Starts with -1, which translates to itself. Without it the edge check below would expect a
    // failure for 0 - 1, the value before the first run.
    std::set<int32_t> legacy = {-1};
    EXPECT_EQ(OldCodecIDToNew(-1), -1);
    for (CodecRun const& run : runs) {
        expect_consecutive(run);
        for (int32_t k = 0; k < run.count; ++k) {
            ASSERT_EQ(OldCodecIDToNew(run.stored + k), lib(run.first) + k) << "legacy " << run.stored + k;
            legacy.insert(run.stored + k);
        }
    }
    // 305 values from the runs and the -1; a smaller set would mean that two runs overlap.
    EXPECT_EQ(legacy.size(), 306u);

    // Nothing beyond the ends of a run translates unless another run holds it.
    for (CodecRun const& run : runs) {
        // For the run {4, 53} the edges are 3 and 57. 3 belongs to no run and must throw, while 57
        // is SNOW and is skipped.
        for (int32_t edge : {run.stored - 1, run.stored + run.count}) {
            if (legacy.count(edge)) continue;
            // This translation reports a miss by throwing an Error pointer, not a
            // std::runtime_error, so runtime_error_text() does not fit. ADD_FAILURE is reached
            // only if nothing was thrown, and the loop goes on to the next edge.
            try {
                OldCodecIDToNew(edge);
                ADD_FAILURE() << "legacy " << edge << " translated";
            } catch (Error* e) {
                EXPECT_EQ(std::string(e->what()), "Unable to translate codec ID " + std::to_string(edge));
                delete e;
            }
        }
    }
}

TEST(OldCodecIDToNewTest, ValuesOutsideTheTableAreHardFailures) {
    // The holes written out, independent of the run table: 58 + 42 = 100, 143 + 15 = 158 up to
    // 160, 161 + 4 = 165, 0x10000 + 28 = 0x1001C, 0x11000 + 29 = 0x1101D, 0x1500E + 20 = 0x15022.
    // A value added to the table by mistake would show up here.
    for (int legacy : {3, 100, 158, 159, 160, 165, 0x1001C, 0x1101D, 0x15022, 0x15038, -2}) {
        try {
            OldCodecIDToNew(legacy);
            ADD_FAILURE() << "legacy " << legacy << " translated";
        } catch (Error* e) {
            EXPECT_EQ(std::string(e->what()), "Unable to translate codec ID " + std::to_string(legacy));
            // The thrown object belongs to whoever catches it.
            delete e;
        }
    }
}
