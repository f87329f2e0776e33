/*
 * Translates stored codec numbers to the linked library's ids and back. The name lists from the
 * header expand into two constexpr pair tables, which are loaded into a forward and a reverse map
 * per numbering on first use; the free functions at the end look up in those shared maps. The
 * legacy numbering goes one way only and is resolved by scanning a table of runs. Static
 * assertions pin the stored values, so an edit to a list that shifts them stops the build.
 */
#include "media/quarlo_codecid.h"

#include <stdexcept>
#include <string>

#include "core/exception.h"

namespace {

// One row of either numbering. Both sides are plain integers, so the same type serves both tables
// and can hold -1.
struct Pair {
    int32_t stored;
    int32_t library;
};

// The FFmpeg 2.8.1 members with their library codecs, in 2.8.1's declaration
// order (a later member with the same value wins in the reverse table).
#pragma push_macro("AV_CODEC_ID_IFF_BYTERUN1")
#undef AV_CODEC_ID_IFF_BYTERUN1
// Each macro turns one kind of list entry into a row. The push and undef above matter here: with
// FFmpeg's macro active, the pasted name AV_CODEC_ID_IFF_BYTERUN1 would become
// AV_CODEC_ID_IFF_ILBM and yield 137 instead of 138.
#define QZ_PAIR_X(n) {ffmpeg281::AV_CODEC_ID_##n, ::AV_CODEC_ID_##n},
// Maps the _DEPRECATED value to the same codec as the plain name, so both 175 and 0x48323635
// translate to HEVC.
#define QZ_PAIR_D(n) {ffmpeg281::AV_CODEC_ID_##n##_DEPRECATED, ::AV_CODEC_ID_##n},
// Expands to nothing, so MPEG2VIDEO_XVMC (3) and VOXWARE (0x15020) get no row and looking them up
// throws.
#define QZ_PAIR_N(n)
#define QZ_PAIR_A(n, lib) {ffmpeg281::AV_CODEC_ID_##n, ::AV_CODEC_ID_##lib},
// The explicit value is dropped because the enum member already carries it.
#define QZ_PAIR_V(n, v) QZ_PAIR_X(n)
#define QZ_PAIR_AV(n, v, lib) QZ_PAIR_A(n, lib)
constexpr Pair kFFmpeg281Pairs[] = {
    QZ_FFMPEG281_CODEC_IDS(QZ_PAIR_X, QZ_PAIR_D, QZ_PAIR_N, QZ_PAIR_A, QZ_PAIR_V, QZ_PAIR_AV)};
#undef QZ_PAIR_X
#undef QZ_PAIR_D
#undef QZ_PAIR_N
#undef QZ_PAIR_A
#undef QZ_PAIR_V
#undef QZ_PAIR_AV

// The 2.8.1 numbering itself, as its release defined it.
static_assert(ffmpeg281::AV_CODEC_ID_MPEG2VIDEO_XVMC == 3 && ffmpeg281::AV_CODEC_ID_H264 == 28);
static_assert(ffmpeg281::AV_CODEC_ID_IFF_ILBM == 137 && ffmpeg281::AV_CODEC_ID_IFF_BYTERUN1 == 138);
static_assert(ffmpeg281::AV_CODEC_ID_VP9 == 169 && ffmpeg281::AV_CODEC_ID_HEVC_DEPRECATED == 175);
static_assert(ffmpeg281::AV_CODEC_ID_MVC2_DEPRECATED == 185 && ffmpeg281::AV_CODEC_ID_DDS == 190);
// The bytes of 'H', '2', '6', '5' are 0x48, 0x32, 0x36, 0x35, first character highest.
static_assert(ffmpeg281::AV_CODEC_ID_HEVC == 0x48323635 && ffmpeg281::AV_CODEC_ID_G2M == 0x0047324D);
static_assert(ffmpeg281::AV_CODEC_ID_PCM_S16BE_PLANAR_DEPRECATED == 0x1001E);
// The last byte is the number 16, not a character: 'P', 'S', 'P', 16 gives 0x50535010.
static_assert(ffmpeg281::AV_CODEC_ID_PCM_S16BE_PLANAR == 0x50535010);
static_assert(ffmpeg281::AV_CODEC_ID_ADPCM_VIMA_DEPRECATED == 0x1101E);
static_assert(ffmpeg281::AV_CODEC_ID_ATRAC3 == 0x1501F && ffmpeg281::AV_CODEC_ID_VOXWARE == 0x15020);
static_assert(ffmpeg281::AV_CODEC_ID_EAC3 == 0x15029 && ffmpeg281::AV_CODEC_ID_OPUS_DEPRECATED == 0x1503D);
static_assert(ffmpeg281::AV_CODEC_ID_PAF_AUDIO_DEPRECATED == 0x15041 && ffmpeg281::AV_CODEC_ID_DSS_SP == 0x15043);
static_assert(ffmpeg281::AV_CODEC_ID_SRT == 0x17008 && ffmpeg281::AV_CODEC_ID_SUBRIP == 0x53526970);
static_assert(ffmpeg281::AV_CODEC_ID_TAK == 0x7442614B && ffmpeg281::AV_CODEC_ID_FFMETADATA == 0x21000);
#pragma pop_macro("AV_CODEC_ID_IFF_BYTERUN1")

#define QZ_QPAIR(n) {static_cast<int32_t>(quarlo::CodecId::n), ::AV_CODEC_ID_##n},
// The enum member has a leading underscore but the library name has none: CodecId::_4XM pairs with
// AV_CODEC_ID_4XM.
#define QZ_QPAIR_D(n) {static_cast<int32_t>(quarlo::CodecId::_##n), ::AV_CODEC_ID_##n},
#define QZ_QPAIR_V(n, v) QZ_QPAIR(n)
// The NO_CODEC row is written by hand because the list does not contain it; it lets -1 pass in
// both directions.
constexpr Pair kQuarloPairs[] = {
    {static_cast<int32_t>(quarlo::CodecId::NO_CODEC), -1},
    QZ_QUARLO_CODEC_IDS(QZ_QPAIR, QZ_QPAIR_D, QZ_QPAIR_V)};
#undef QZ_QPAIR
#undef QZ_QPAIR_D
#undef QZ_QPAIR_V

// Where every run of the stored numbering starts and ends.
using quarlo::CodecId;
// CodecId is a scoped enum and does not compare with an integer without this cast.
constexpr int32_t q(CodecId id) { return static_cast<int32_t>(id); }
// Values 0 to 423 make 424; less the three skipped numbers that is 421, and NO_CODEC brings it to
// 422.
static_assert(sizeof(kQuarloPairs) / sizeof(Pair) == 422);
// Entries without an explicit value take the previous one plus 1, so a name inserted mid-list
// would renumber its successors up to the next explicit value. These checks catch that at the
// points they name.
static_assert(q(CodecId::NONE) == 0 && q(CodecId::MPEG2VIDEO) == 2 && q(CodecId::H261) == 4);
static_assert(q(CodecId::H264) == 28 && q(CodecId::VP9) == 168 && q(CodecId::HEVC) == 174);
static_assert(q(CodecId::RSCC) == 192 && q(CodecId::Y41P) == 193 && q(CodecId::PIXLET) == 216);
static_assert(q(CodecId::PCM_S16LE) == 217 && q(CodecId::PCM_S16BE_PLANAR) == 247 && q(CodecId::PCM_F24LE) == 251);
static_assert(q(CodecId::ADPCM_IMA_QT) == 252 && q(CodecId::ADPCM_VIMA) == 282);
static_assert(q(CodecId::ADPCM_AFC) == 284 && q(CodecId::ADPCM_MTAF) == 293);
static_assert(q(CodecId::AMR_NB) == 294 && q(CodecId::RA_144) == 296 && q(CodecId::ROQ_DPCM) == 298);
static_assert(q(CodecId::SDX2_DPCM) == 302 && q(CodecId::MP2) == 303 && q(CodecId::AAC) == 305);
static_assert(q(CodecId::AC3) == 306 && q(CodecId::ATRAC3) == 334 && q(CodecId::APE) == 336);
static_assert(q(CodecId::EAC3) == 344 && q(CodecId::OPUS) == 364 && q(CodecId::DSS_SP) == 370);
static_assert(q(CodecId::FFWAVESYNTH) == 371 && q(CodecId::DST) == 384 && q(CodecId::DVD_SUBTITLE) == 385);
static_assert(q(CodecId::SRT) == 393 && q(CodecId::MICRODVD) == 394 && q(CodecId::WEBVTT) == 403);
static_assert(q(CodecId::HDMV_TEXT_SUBTITLE) == 408 && q(CodecId::TTF) == 409 && q(CodecId::SCTE_35) == 410);
static_assert(q(CodecId::BINTEXT) == 411 && q(CodecId::TIMED_ID3) == 417 && q(CodecId::BIN_DATA) == 418);
static_assert(q(CodecId::PROBE) == 419 && q(CodecId::MPEG4SYSTEMS) == 421 && q(CodecId::WRAPPED_AVFRAME) == 423);

// The legacy numbering: runs of `count` consecutive stored values whose
// library codecs are consecutive as well, from `first` to `last` by name. The
// assertion below checks that every run is still consecutive in the linked
// library, so a renumbered library fails to build rather than translate to the
// wrong codec.
struct LegacyRun {
    // First stored value of the run; the run covers stored up to stored + count - 1.
    int32_t stored;
    int32_t count;
    AVCodecID first;
    // Read only by legacy_runs_hold; translation needs just first and the offset.
    AVCodecID last;
};

// Runs do not overlap, so at most one matches an id. Numbers between them, such as 3, 100 and 158
// to 160, belong to no codec. Two stored numbers may share one: 141, the end of the run at 120,
// and 142 both give IFF_ILBM.
constexpr LegacyRun kLegacyRuns[] = {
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
    {qz_fourcc(0, 'G', '2', 'M'), 1, AV_CODEC_ID_G2M, AV_CODEC_ID_G2M},
    {qz_fourcc(0, 'I', 'D', 'F'), 1, AV_CODEC_ID_IDF, AV_CODEC_ID_IDF},
    {qz_fourcc('B', 'T', 'X', 'T'), 1, AV_CODEC_ID_BINTEXT, AV_CODEC_ID_BINTEXT},
    {qz_fourcc('E', '1', '3', '0'), 1, AV_CODEC_ID_ESCAPE130, AV_CODEC_ID_ESCAPE130},
    {qz_fourcc('F', 'F', 'W', 'S'), 1, AV_CODEC_ID_FFWAVESYNTH, AV_CODEC_ID_FFWAVESYNTH},
    {qz_fourcc('O', 'P', 'U', 'S'), 1, AV_CODEC_ID_OPUS, AV_CODEC_ID_OPUS},
    {qz_fourcc('X', 'B', 'I', 'N'), 1, AV_CODEC_ID_XBIN, AV_CODEC_ID_XBIN},
    {qz_fourcc('m', 'D', 'V', 'D'), 1, AV_CODEC_ID_MICRODVD, AV_CODEC_ID_MICRODVD},
};

// Evaluated at compile time only, by the assertion below.
constexpr bool legacy_runs_hold() {
    int32_t total = 0;
    for (LegacyRun const& run : kLegacyRuns) {
        // Both ends count, hence the + 1: NONE (0) to MPEG2VIDEO (2) gives 2 - 0 + 1 = 3, the
        // count in the first row.
        if (static_cast<int32_t>(run.last) - static_cast<int32_t>(run.first) + 1 != run.count) return false;
        total += run.count;
    }
    // The sum catches a row that is dropped or added, which the check per run cannot see.
    return total == 305;  // with -1 for no codec, 306 values
}
static_assert(legacy_runs_hold());

// Logs before throwing, so the bad key is recorded even if a caller swallows the exception. Being
// noreturn, it lets find go on to dereference the iterator without another branch.
[[noreturn]] void unknown_key(char const* prefix, int32_t key) {
    std::string const text = prefix + std::to_string(key);
    elog("%s", text.c_str());
    throw std::runtime_error(text);
}

// Uses find rather than operator[], which would insert a zero for an unknown key and does not work
// on a const map.
int32_t find(std::map<int32_t, int32_t> const& table, int32_t key, char const* prefix) {
    auto const it = table.find(key);
    if (it == table.end()) unknown_key(prefix, key);
    return it->second;
}

// The function-local static is initialised once, even when several threads arrive together. The
// object is never deleted, so it stays usable while other statics are destroyed at exit.
MapFFmpeg281ToAVCodecID const* mapFFmpeg281() {
    static MapFFmpeg281ToAVCodecID const* const singleton = new MapFFmpeg281ToAVCodecID();
    return singleton;
}

MapAvcodecToQuarlo const* mapQuarlo() {
    static MapAvcodecToQuarlo const* const singleton = new MapAvcodecToQuarlo();
    return singleton;
}

}  // namespace

// Assignment through operator[] lets a later row replace an earlier one. In the reverse map
// IFF_ILBM therefore ends at 138, not 137, and HEVC at 0x48323635, not 175, so a round trip may
// change the stored number but not the codec.
MapFFmpeg281ToAVCodecID::MapFFmpeg281ToAVCodecID() {
    for (Pair const& p : kFFmpeg281Pairs) {
        to_avcodec_[p.stored] = p.library;
        to_ffmpeg281_[p.library] = p.stored;
    }
}

AVCodecID MapFFmpeg281ToAVCodecID::to_avcodec(ffmpeg281::AVCodecID id) const {
    return static_cast<AVCodecID>(find(to_avcodec_, id, "MapFFmpeg281ToAVCodecID: unknown ffmpeg281::AVCodecID: "));
}

ffmpeg281::AVCodecID MapFFmpeg281ToAVCodecID::to_ffmpeg281(AVCodecID id) const {
    return static_cast<ffmpeg281::AVCodecID>(
        find(to_ffmpeg281_, static_cast<int32_t>(id), "MapFFmpeg281ToAVCodecID: unknown AVCodecID: "));
}

// Stored values and library codecs each occur once in this table, so no row overwrites another and
// a round trip returns the number it began with.
MapAvcodecToQuarlo::MapAvcodecToQuarlo() {
    for (Pair const& p : kQuarloPairs) {
        to_avcodec_[p.stored] = p.library;
        to_quarlo_[p.library] = p.stored;
    }
}

quarlo::CodecId MapAvcodecToQuarlo::to_quarlo(AVCodecID id) const {
    return static_cast<quarlo::CodecId>(
        find(to_quarlo_, static_cast<int32_t>(id), "MapAvcodecToQuarlo: unknown AVCodecID: "));
}

AVCodecID MapAvcodecToQuarlo::to_avcodec(quarlo::CodecId id) const {
    return static_cast<AVCodecID>(
        find(to_avcodec_, static_cast<int32_t>(id), "MapAvcodecToQuarlo: unknown quarlo::CodecId: "));
}

// The first call for a numbering pays for building both of its maps; later calls are a single tree
// lookup.
AVCodecID ffmpeg281_to_avcodec(ffmpeg281::AVCodecID id) { return mapFFmpeg281()->to_avcodec(id); }

ffmpeg281::AVCodecID avcodec_to_ffmpeg281(AVCodecID id) { return mapFFmpeg281()->to_ffmpeg281(id); }

AVCodecID quarlo_to_avcodec(quarlo::CodecId id) { return mapQuarlo()->to_avcodec(id); }

quarlo::CodecId avcodec_to_quarlo(AVCodecID id) { return mapQuarlo()->to_quarlo(id); }

// Finds the run holding id and adds the offset within it to the run's first library id. For
// example 60 falls in the run at 58, so the result is AV_CODEC_ID_TSCC + 2.
int OldCodecIDToNew(int id) {
    // No run contains -1, so without this test "no codec" would end in the failure below.
    if (id == -1) return -1;
    for (LegacyRun const& run : kLegacyRuns) {
        if (id >= run.stored && id < run.stored + run.count) {
            return static_cast<int32_t>(run.first) + (id - run.stored);
        }
    }
    QZ_FAIL("Unable to translate codec ID %d", id);
}
