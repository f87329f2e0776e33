/*
 * Checks the rules of the AvFrmSpecs record, which describes a picture by size, pixel format,
 * colour fields, chroma location and aspect ratio, and of the free functions that apply the same
 * rules to frames. The tests build a 1920x1080 record with make_specs, run one operation on it and
 * compare the result through expect_colours or same_specs. Since same_specs ignores chroma
 * location and aspect ratio, those two are checked separately where they matter. Tests that look
 * at log lines derive from LogCaptureTest, and a failed load arrives as an Error pointer that the
 * catcher deletes.
 */
#include "media/quarlo_ffmpeg_utils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "core/utils.h"
#include "ffmpeg_test_support.h"
#include "media/ffhack.h"
#include "support/test_support.h"

namespace {

using quarlo::AvFrm;
using quarlo::AvFrmSpecs;
using quarlo_test::LogCaptureTest;
using vusk_test::make_specs;

// Covers the four colour fields only; size, format and chroma location stay with the caller. The
// checks are non-fatal, so one call reports every field that is off.
void expect_colours(AvFrmSpecs const& s, AVColorSpace cs, AVColorPrimaries pri, AVColorTransferCharacteristic trc,
                    AVColorRange range) {
    EXPECT_EQ(s.colorspace, cs);
    EXPECT_EQ(s.color_primaries, pri);
    EXPECT_EQ(s.color_trc, trc);
    EXPECT_EQ(s.color_range, range);
}

// The parse result is not looked at, so the literals passed in have to be valid JSON.
Json::Value parse(char const* text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// ---------------------------------------------------------------------------
// Record basics

TEST(AvFrmSpecs, EmptyRecordAndClear) {
    // Every field gets a value other than its empty one first, so that a field skipped by clear()
    // shows up below.
    AvFrmSpecs s = make_specs(AV_PIX_FMT_NV12, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_MPEG);
    s.chroma_location = AVCHROMA_LOC_LEFT;
    s.sample_aspect_ratio = AVRational{4, 3};
    s.clear();
    EXPECT_EQ(s.width, 0);
    EXPECT_EQ(s.height, 0);
    EXPECT_EQ(s.get_pix_fmt(), AV_PIX_FMT_NONE);
    expect_colours(s, AVCOL_SPC_UNSPECIFIED, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED);
    EXPECT_EQ(s.chroma_location, AVCHROMA_LOC_UNSPECIFIED);
    // 0/1 is FFmpeg's way of saying that the aspect ratio is unknown.
    EXPECT_EQ(s.sample_aspect_ratio.num, 0);
    EXPECT_EQ(s.sample_aspect_ratio.den, 1);
}

TEST(AvFrmSpecs, FromFrameTakesSoftwareFormatOfHardwareFrame) {
    AvFrm f;
    f.width = 1280;
    f.height = 720;
    f.format = AV_PIX_FMT_YUV420P10LE;
    f.colorspace = AVCOL_SPC_BT2020_NCL;
    f.color_range = AVCOL_RANGE_JPEG;
    f.color_primaries = AVCOL_PRI_BT2020;
    f.color_trc = AVCOL_TRC_SMPTE2084;
    f.chroma_location = AVCHROMA_LOC_TOPLEFT;
    f.sample_aspect_ratio = AVRational{64, 45};
    AvFrmSpecs s(f);
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 720);
    EXPECT_EQ(s.format, AV_PIX_FMT_YUV420P10LE);
    expect_colours(s, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_RANGE_JPEG);
    EXPECT_EQ(s.chroma_location, AVCHROMA_LOC_TOPLEFT);
    EXPECT_EQ(s.sample_aspect_ratio.num, 64);
    EXPECT_EQ(s.sample_aspect_ratio.den, 45);

    // Allocating the context only reserves the structure and opens no device, so no hardware is
    // needed. It returns null when the library was built without this device type.
    quarlo::AvBufferRef device(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_DRM));
    if (!device) VUSK_MISSING_PEER() << "no DRM hardware device type in this FFmpeg";
    // The frames context takes its own reference to the device. It is never initialised: only the
    // sw_format written on the next line is read.
    AVBufferRef* frames = av_hwframe_ctx_alloc(device.get());
    reinterpret_cast<AVHWFramesContext*>(frames->data)->sw_format = AV_PIX_FMT_P010LE;
    f.format = AV_PIX_FMT_DRM_PRIME;
    // The reference is handed to the frame and is not released separately here.
    f.hw_frames_ctx = frames;
    // The frame's own format is now drm_prime, which says nothing about the samples. The record
    // therefore takes P010LE from the frames context, and depth and colour rules can work on it.
    EXPECT_EQ(AvFrmSpecs(f).format, AV_PIX_FMT_P010LE);
    EXPECT_EQ(quarlo::to_str(f),
              "AVFrame(drm_prime, 1280x720@p010le(pc), 10-bit, colorspace: bt2020nc, primaries: bt2020, "
              "trc: smpte2084, chroma_loc: topleft)");
    // Same description, but a frame compares by its own (hardware) format.
    AvFrmSpecs hw = AvFrmSpecs(f);
    EXPECT_FALSE(quarlo::same_specs(f, hw));
    hw.format = AV_PIX_FMT_DRM_PRIME;
    EXPECT_TRUE(quarlo::same_specs(f, hw));
}

// ---------------------------------------------------------------------------
// JSON load and the name lists

class Load : public LogCaptureTest {};

TEST_F(Load, ReadsLibraryNamesAndMissingKeysAsUnknown) {
    AvFrmSpecs s = make_specs(AV_PIX_FMT_NV12, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_MPEG);
    // Loading replaces the colour fields and does not merge them: an empty object resets all four,
    // while size and format, which are not among the keys, stay as they were.
    s.load(parse("{}"));
    expect_colours(s, AVCOL_SPC_UNSPECIFIED, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED);
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.format, AV_PIX_FMT_NV12);

    // "pc" is the library's name for full range, AVCOL_RANGE_JPEG, and "tv" the one for limited
    // range.
    s.load(parse(R"({"colorspace": "bt2020nc", "color_range": "pc", "color_primaries": "bt2020",
                     "color_trc": "arib-std-b67"})"));
    expect_colours(s, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67, AVCOL_RANGE_JPEG);
    // FFmpeg 5.1's name for primaries 22.
    s.load(parse(R"({"color_primaries": "ebu3213"})"));
    EXPECT_EQ(s.color_primaries, AVCOL_PRI_EBU3213);
}

TEST_F(Load, UnknownNameThrowsWithTheNameList) {
    // cs_after is the colour space expected once the load has failed; it shows how far the load
    // got before the bad key.
    struct Case {
        char const* json;
        std::string message;
        AVColorSpace cs_after;
    };
    // The lists are in alphabetical order and leave out the library's "unknown" and "reserved"
    // entries. The error messages quote them word for word, so the cases below reuse these
    // strings.
    std::string const cs_names =
        "bt2020c,bt2020nc,bt470bg,bt709,chroma-derived-c,chroma-derived-nc,fcc,gbr,ictcp,smpte170m,smpte2085,"
        "smpte240m,ycgco";
    std::string const pri_names =
        "bt2020,bt470bg,bt470m,bt709,ebu3213,film,smpte170m,smpte240m,smpte428,smpte431,smpte432";
    std::string const trc_names =
        "arib-std-b67,bt1361e,bt2020-10,bt2020-12,bt470bg,bt470m,bt709,iec61966-2-1,iec61966-2-4,linear,log100,"
        "log316,smpte170m,smpte2084,smpte240m,smpte428";
    EXPECT_EQ(quarlo::get_all_colorspace_names(), cs_names);
    EXPECT_EQ(quarlo::get_all_color_range_names(), std::string("pc,tv"));
    EXPECT_EQ(quarlo::get_all_color_primaries_names(), pri_names);
    EXPECT_EQ(quarlo::get_all_color_transfer_names(), trc_names);

    for (Case const& c : {
             Case{R"({"colorspace": "bogus"})", "invalid colorspace: [bogus], must be one of [" + cs_names + "]",
                  AVCOL_SPC_RGB},
             Case{R"({"colorspace": "bt709", "color_range": "full"})",
                  "invalid color_range: [full], must be one of [pc,tv]", AVCOL_SPC_BT709},
             Case{R"({"colorspace": "bt709", "color_primaries": "p3"})",
                  "invalid color_primaries: [p3], must be one of [" + pri_names + "]", AVCOL_SPC_BT709},
             Case{R"({"colorspace": "fcc", "color_trc": "pq"})",
                  "invalid color_trc: [pq], must be one of [" + trc_names + "]", AVCOL_SPC_FCC},
         }) {
        SCOPED_TRACE(c.json);
        clear();
        AvFrmSpecs s;
        // A real value other than the unspecified default and other than any name in the cases. If
        // "bogus" is refused, RGB has to remain, whereas "fcc" has to replace it before the bad
        // transfer is reached.
        s.colorspace = AVCOL_SPC_RGB;
        try {
            s.load(parse(c.json));
            // Reached only when load() accepts the bad name.
            ADD_FAILURE() << "no Error thrown";
        } catch (Error* e) {
            EXPECT_EQ(std::string(e->what()), c.message);
            delete e;
        }
        // Keys read before the bad one keep their new values.
        EXPECT_EQ(s.colorspace, c.cs_after);
    }
}

// ---------------------------------------------------------------------------
// Presets

class Presets : public LogCaptureTest {};

TEST_F(Presets, SetCspPicksLayoutFromCurrentFormat) {
    struct Case {
        AVPixelFormat before;
        char const* name;
        AVPixelFormat format;
        AVColorSpace cs;
        AVColorPrimaries pri;
        AVColorTransferCharacteristic trc;
    };
    // The preset fixes depth and colours, the current format only the layout. NV12 under HLG
    // becomes P010LE, and P010LE under SDR becomes NV12, both semi-planar. The other inputs, among
    // them NV16 and no format at all, give planar 4:2:0. Names are accepted in any case.
    for (Case const& c : {
             Case{AV_PIX_FMT_NV12, "HLG", AV_PIX_FMT_P010LE, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
                  AVCOL_TRC_ARIB_STD_B67},
             Case{AV_PIX_FMT_YUV422P, "hlg", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
                  AVCOL_TRC_ARIB_STD_B67},
             Case{AV_PIX_FMT_P010LE, "Hdr10", AV_PIX_FMT_P010LE, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
                  AVCOL_TRC_SMPTE2084},
             Case{AV_PIX_FMT_NONE, "hdr10", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
                  AVCOL_TRC_SMPTE2084},
             Case{AV_PIX_FMT_P010LE, "SDR", AV_PIX_FMT_NV12, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709},
             Case{AV_PIX_FMT_YUV420P10LE, "sdr", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709},
             Case{AV_PIX_FMT_NV16, "sdr", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709},
         }) {
        SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(c.before));
        AvFrmSpecs s = make_specs(c.before);
        // Neither field belongs to a preset, so both must come through unchanged.
        s.chroma_location = AVCHROMA_LOC_LEFT;
        s.sample_aspect_ratio = AVRational{1, 1};
        s.set_csp(c.name);
        EXPECT_EQ(s.format, c.format);
        // Every preset sets limited range; make_specs left it unspecified here.
        expect_colours(s, c.cs, c.pri, c.trc, AVCOL_RANGE_MPEG);
        EXPECT_EQ(s.width, 1920);
        EXPECT_EQ(s.height, 1080);
        EXPECT_EQ(s.chroma_location, AVCHROMA_LOC_LEFT);
        EXPECT_EQ(s.sample_aspect_ratio.num, 1);
        // The preset names itself.
        EXPECT_STREQ(s.get_csp(), quarlo::to_lower(c.name).c_str());
    }

    // Full range, because each known preset would turn it into limited range and so reveal itself
    // in the comparison.
    AvFrmSpecs s = make_specs(AV_PIX_FMT_NV12, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_JPEG);
    AvFrmSpecs const before = s;
    // PQ is the transfer of HDR10 but not a preset name. An unknown name leaves the record alone
    // and logs nothing.
    s.set_csp("pq");
    EXPECT_TRUE(quarlo::same_specs(s, before));
    EXPECT_TRUE(lines().empty());
}

TEST_F(Presets, GetCspNamesOnlyKnownHdrTransfers) {
    // The constant-luminance matrix still counts as HLG, so the exact BT.2020 matrix variant does
    // not matter.
    EXPECT_STREQ(
        make_specs(AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_CL, AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67).get_csp(),
        "hlg");
    // A PQ transfer alone does not make a record HDR: on 8 bits with a BT.709 matrix the answer is
    // "sdr".
    EXPECT_STREQ(make_specs(AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084).get_csp(),
                 "sdr");
    EXPECT_STREQ(make_specs(AV_PIX_FMT_YUV420P).get_csp(), "sdr");
    EXPECT_TRUE(lines().empty());

    // Counts as HDR, yet its transfer is neither HLG nor PQ, so no preset name fits. The answer
    // falls back to "sdr", and a log line tells about the mismatch.
    AvFrmSpecs odd = make_specs(AV_PIX_FMT_P010LE, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10);
    EXPECT_TRUE(odd.is_hdr());
    EXPECT_STREQ(odd.get_csp(), "sdr");
    EXPECT_TRUE(logged("unexpected color specs: 10-bit bt2020nc/bt2020/bt2020-10 (p010le)"));
}

// ---------------------------------------------------------------------------
// Fill, guess and change rules

TEST(SpecsRules, GuessFollowsBitDepthAndKnownColourSpace) {
    struct Case {
        AvFrmSpecs in;
        AVColorSpace cs;
        AVColorPrimaries pri;
        AVColorTransferCharacteristic trc;
        AVColorRange range;
    };
    // Without a known colour space the depth decides: 8 bits give BT.709, higher depths BT.2020.
    // The transfer then follows the exact depth: bt2020-10 for 10 bits, bt2020-12 for 12 and PQ
    // for 16. An unspecified range becomes limited.
    for (Case const& c : {
             Case{make_specs(AV_PIX_FMT_YUV420P10LE), AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10,
                  AVCOL_RANGE_MPEG},
             Case{make_specs(AV_PIX_FMT_P010LE), AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10,
                  AVCOL_RANGE_MPEG},
             Case{make_specs(AV_PIX_FMT_YUV420P12LE), AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_12,
                  AVCOL_RANGE_MPEG},
             Case{make_specs(AV_PIX_FMT_YUV420P16LE), AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084,
                  AVCOL_RANGE_MPEG},
             Case{make_specs(AV_PIX_FMT_NV12), AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_MPEG},
             // A known BT.709 matrix on 10 bits pulls primaries and transfer along.
             Case{make_specs(AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT709), AVCOL_SPC_BT709, AVCOL_PRI_BT709,
                  AVCOL_TRC_BT709, AVCOL_RANGE_MPEG},
             // Known values stay, reserved ones are guessed.
             Case{make_specs(AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_RESERVED, AVCOL_PRI_RESERVED0, AVCOL_TRC_SMPTE2084,
                             AVCOL_RANGE_JPEG),
                  AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_RANGE_JPEG},
             Case{make_specs(AV_PIX_FMT_YUV420P, AVCOL_SPC_RGB), AVCOL_SPC_RGB, AVCOL_PRI_BT709, AVCOL_TRC_BT709,
                  AVCOL_RANGE_MPEG},
         }) {
        SCOPED_TRACE(quarlo::to_str(c.in));
        AvFrmSpecs in = c.in;
        // Not a colour that is guessed; the check below shows that it is carried over.
        in.chroma_location = AVCHROMA_LOC_LEFT;
        AvFrmSpecs const g = quarlo::guess_specs(in);
        expect_colours(g, c.cs, c.pri, c.trc, c.range);
        EXPECT_EQ(g.format, in.format);
        EXPECT_EQ(g.width, 1920);
        EXPECT_EQ(g.chroma_location, AVCHROMA_LOC_LEFT);
        // The member function must give the same result as the free one, here applied to a
        // temporary copy so that the input stays as it is.
        EXPECT_TRUE(quarlo::same_specs(AvFrmSpecs(in).guess_missing_specs(), g));
    }
}

TEST(SpecsRules, OverrideCopiesOnlySetFieldsAndAddMissingFillsOnlyUnset) {
    AvFrmSpecs base = make_specs(AV_PIX_FMT_NV12, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_MPEG);
    base.chroma_location = AVCHROMA_LOC_LEFT;
    base.sample_aspect_ratio = AVRational{1, 1};

    AvFrmSpecs src;  // all unset except the values below
    // Reserved colour values count as unset, just like unspecified ones, so overriding with this
    // record must change nothing.
    src.color_primaries = AVCOL_PRI_RESERVED;
    src.color_trc = AVCOL_TRC_RESERVED0;
    src.colorspace = AVCOL_SPC_RESERVED;
    AvFrmSpecs a = base;
    a.override_with(src);
    EXPECT_TRUE(quarlo::same_specs(a, base));
    EXPECT_EQ(a.chroma_location, AVCHROMA_LOC_LEFT);
    EXPECT_EQ(a.sample_aspect_ratio.num, 1);

    src.color_primaries = AVCOL_PRI_BT709;
    // AVCOL_SPC_RGB has the numeric value 0 and still counts as set, so a test for non-zero would
    // be wrong for this field.
    src.colorspace = AVCOL_SPC_RGB;
    src.width = 640;
    src.sample_aspect_ratio = AVRational{4, 3};
    src.color_range = AVCOL_RANGE_JPEG;
    AvFrmSpecs b = make_specs(AV_PIX_FMT_P010LE, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084);
    // src still holds a reserved transfer and no height or format, so PQ, 1080 and P010LE remain
    // from b, while the width drops from 1920 to 640.
    b.override_with(src);
    EXPECT_EQ(b.width, 640);
    EXPECT_EQ(b.height, 1080);
    EXPECT_EQ(b.format, AV_PIX_FMT_P010LE);
    expect_colours(b, AVCOL_SPC_RGB, AVCOL_PRI_BT709, AVCOL_TRC_SMPTE2084, AVCOL_RANGE_JPEG);
    EXPECT_EQ(b.sample_aspect_ratio.num, 4);
    EXPECT_EQ(b.sample_aspect_ratio.den, 3);

    // Onto a frame: the frame's own fields of the same names.
    AvFrm f;
    f.width = 320;
    f.color_trc = AVCOL_TRC_ARIB_STD_B67;
    // The frame's 320 is replaced by 640. Height and format are unset on both sides and stay
    // empty, and the HLG transfer survives the reserved one in src.
    quarlo::override_specs(f, src);
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 0);
    EXPECT_EQ(f.format, AV_PIX_FMT_NONE);
    EXPECT_EQ(f.colorspace, AVCOL_SPC_RGB);
    EXPECT_EQ(f.color_trc, AVCOL_TRC_ARIB_STD_B67);
    EXPECT_EQ(f.sample_aspect_ratio.num, 4);

    // Fills the gaps left by the override: height, format and chroma location come from base,
    // while width 640, RGB, HLG and full range are already set and stay.
    quarlo::add_missing_specs(f, base);
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 1080);
    EXPECT_EQ(f.format, AV_PIX_FMT_NV12);
    EXPECT_EQ(f.colorspace, AVCOL_SPC_RGB);
    EXPECT_EQ(f.color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(f.color_trc, AVCOL_TRC_ARIB_STD_B67);
    EXPECT_EQ(f.color_range, AVCOL_RANGE_JPEG);
    EXPECT_EQ(f.chroma_location, AVCHROMA_LOC_LEFT);

    // Unset fields take the other's value whatever it is, set ones stay.
    AvFrmSpecs c;
    c.color_primaries = AVCOL_PRI_RESERVED;
    c.color_trc = AVCOL_TRC_BT2020_10;
    // The reserved primaries count as missing and take BT.709. The height is unset in src too, so
    // it remains 0.
    c.add_missing_specs(src);
    EXPECT_EQ(c.color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(c.color_trc, AVCOL_TRC_BT2020_10);
    EXPECT_EQ(c.width, 640);
    EXPECT_EQ(c.height, 0);
}

TEST(SpecsRules, ChangeSpecsDescribesEightBitTargetsAsBt709) {
    AvFrmSpecs const hdr = make_specs(AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
                                      AVCOL_TRC_SMPTE2084, AVCOL_RANGE_JPEG);

    // 8-bit output is described as limited-range BT.709 whatever the source was: the BT.2020 PQ
    // colours are dropped together with the full range.
    AvFrmSpecs const to8 = quarlo::change_specs(hdr, AV_PIX_FMT_YUV420P, 1280, 720);
    EXPECT_EQ(to8.format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(to8.width, 1280);
    EXPECT_EQ(to8.height, 720);
    expect_colours(to8, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_MPEG);

    // A width or height of 0 or less keeps the current one. On a 10-bit target the colours stay as
    // well, including the full range.
    AvFrmSpecs const to10 = quarlo::change_specs(hdr, AV_PIX_FMT_P010LE, 0, -1);
    EXPECT_EQ(to10.format, AV_PIX_FMT_P010LE);
    EXPECT_EQ(to10.width, 1920);
    EXPECT_EQ(to10.height, 1080);
    expect_colours(to10, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_RANGE_JPEG);

    // Only the size changes: the colours still follow the format's depth.
    AvFrmSpecs sdr_full =
        make_specs(AV_PIX_FMT_YUV420P, AVCOL_SPC_BT470BG, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_JPEG);
    // The width goes from 1920 to 640 and 0 keeps the height. That change alone is enough to
    // replace the BT.470BG matrix and the full range with the 8-bit description.
    expect_colours(quarlo::change_specs(sdr_full, AV_PIX_FMT_YUV420P, 640, 0), AVCOL_SPC_BT709, AVCOL_PRI_BT709,
                   AVCOL_TRC_BT709, AVCOL_RANGE_MPEG);

    // Each pair resolves to the 1920x1080 the record already has, and the format is the same too,
    // so the record has to come back unchanged.
    for (auto [w, h] : {std::pair{0, 0}, std::pair{1920, 1080}, std::pair{-1, 1080}}) {
        AvFrmSpecs same = quarlo::change_specs(hdr, AV_PIX_FMT_YUV420P10LE, w, h);
        EXPECT_TRUE(quarlo::same_specs(same, hdr));
        EXPECT_EQ(same.color_range, AVCOL_RANGE_JPEG);
    }
}

TEST(SpecsRules, SameSpecsIgnoresChromaLocationAndAspect) {
    AvFrmSpecs a = make_specs(AV_PIX_FMT_NV12, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_MPEG);
    AvFrmSpecs b = a;
    b.chroma_location = AVCHROMA_LOC_TOPLEFT;
    b.sample_aspect_ratio = AVRational{4, 3};
    EXPECT_TRUE(quarlo::same_specs(a, b));
    // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
    // a type of its own and the braced list has no common element type to loop over.
    for (auto change : {+[](AvFrmSpecs& s) { s.width = 1280; }, +[](AvFrmSpecs& s) { s.height = 720; },
                        +[](AvFrmSpecs& s) { s.format = AV_PIX_FMT_YUV420P; },
                        +[](AvFrmSpecs& s) { s.colorspace = AVCOL_SPC_BT470BG; },
                        +[](AvFrmSpecs& s) { s.color_range = AVCOL_RANGE_JPEG; },
                        +[](AvFrmSpecs& s) { s.color_primaries = AVCOL_PRI_SMPTE170M; },
                        +[](AvFrmSpecs& s) { s.color_trc = AVCOL_TRC_SMPTE170M; }}) {
        // A fresh copy per round, so that each comparison differs from a in exactly one field.
        AvFrmSpecs c = a;
        change(c);
        EXPECT_FALSE(quarlo::same_specs(a, c));
    }
}

// ---------------------------------------------------------------------------
// Pixel formats

TEST(PixelFormats, DepthAndNearestPlanar420) {
    struct Case {
        AVPixelFormat in;
        int depth;
        AVPixelFormat nearest;
    };
    // Chroma is brought to planar 4:2:0 at the same depth, and always little-endian: yuv422p12be
    // becomes yuv420p12le. 16 bits fall back to 8-bit yuv420p, as do formats without a known
    // depth. No format and the hardware format both report a depth of 0.
    for (Case c :
         {Case{AV_PIX_FMT_P010LE, 10, AV_PIX_FMT_YUV420P10LE}, Case{AV_PIX_FMT_YUV420P16LE, 16, AV_PIX_FMT_YUV420P},
          Case{AV_PIX_FMT_NV12, 8, AV_PIX_FMT_YUV420P}, Case{AV_PIX_FMT_YUV444P9LE, 9, AV_PIX_FMT_YUV420P9LE},
          Case{AV_PIX_FMT_YUV422P12BE, 12, AV_PIX_FMT_YUV420P12LE},
          Case{AV_PIX_FMT_YUV444P14LE, 14, AV_PIX_FMT_YUV420P14LE}, Case{AV_PIX_FMT_NONE, 0, AV_PIX_FMT_YUV420P},
          Case{AV_PIX_FMT_VAAPI, 0, AV_PIX_FMT_YUV420P}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quarlo::bitdepth(c.in), c.depth);
        // The text is the plain number with its suffix, so an unknown depth reads "0-bit".
        EXPECT_EQ(quarlo::bitdepth_to_str(c.in), std::to_string(c.depth) + "-bit");
        EXPECT_EQ(quarlo::find_nearest_yuv420(c.in), c.nearest);
    }
}

TEST(PixelFormats, TransformSupportsLayoutAndDepthPairs) {
    struct Case {
        char const* src;
        char const* dst;
        bool supported;
    };
    // Chroma resolution may stay or shrink but not grow: 4:4:4 to 4:2:2 passes, 4:2:2 to 4:4:4
    // does not. P010LE may turn planar, but planar yuv420p may not turn into NV12. A rise from 8
    // to 10 bits is refused, while 10 to 16 bits passes. RGB, NV16 and hardware formats are
    // refused even when both sides are equal.
    for (Case c : {
             Case{"p010le", "yuv420p", true},        // semi-planar to planar, 16 storage bits down to 8
             Case{"yuv420p", "yuv420p10le", false},  // the depth may not rise from 8
             Case{"nv12", "nv12", true},
             Case{"yuv420p", "nv12", false},
             Case{"yuv444p", "yuv444p", true},
             Case{"yuv444p", "yuv422p", true},
             Case{"yuv444p10le", "yuv420p10le", true},
             Case{"yuv422p", "yuv422p", true},
             Case{"yuv422p10le", "yuv420p", true},
             Case{"yuv422p", "yuv444p", false},
             Case{"yuv420p", "yuv422p", false},
             Case{"p010le", "p010le", true},
             Case{"nv12", "yuv444p", false},
             Case{"nv16", "nv16", false},
             Case{"yuv420p", "yuv420p", true},
             Case{"yuv420p10le", "yuv420p16le", true},
             Case{"yuv420p", "rgb24", false},
             Case{"gbrp", "gbrp", false},
             Case{"rgb24", "rgb24", false},
             Case{"yuv420p", "drm_prime", false},
         }) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        // The descriptor lookup returns null for a name the library does not know, and the result
        // is dereferenced at once, so each name in the table has to exist in the linked FFmpeg.
        EXPECT_EQ(quarlo::pixel_transform_supports(*av_pix_fmt_desc_get(av_get_pix_fmt(c.src)),
                                                   *av_pix_fmt_desc_get(av_get_pix_fmt(c.dst))),
                  c.supported);
    }
}

// ---------------------------------------------------------------------------
// Texts

TEST(SpecsTexts, LogLinesOfRecordsAndFrames) {
    AvFrmSpecs s = make_specs(AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_MPEG);
    s.chroma_location = AVCHROMA_LOC_LEFT;
    // The range stands in brackets directly behind the format name, and the chroma location comes
    // last.
    EXPECT_EQ(quarlo::color_specs_to_str(s),
              "yuv420p(tv), 8-bit, colorspace: bt709, primaries: bt709, trc: bt709, chroma_loc: left");
    // to_str() puts the size in front of the same text and wraps the whole in "AVFrame(...)".
    EXPECT_EQ(quarlo::to_str(s),
              "AVFrame(1920x1080@yuv420p(tv), 8-bit, colorspace: bt709, primaries: bt709, trc: bt709, "
              "chroma_loc: left)");

    // Range and chroma location are unspecified here, so the long text has neither the brackets
    // nor a chroma_loc part.
    AvFrmSpecs const hdr = make_specs(AV_PIX_FMT_P010LE, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084);
    EXPECT_EQ(quarlo::csp_short_desc(hdr), "10-bit bt2020nc/bt2020/smpte2084 (p010le)");
    EXPECT_EQ(quarlo::color_specs_to_str(hdr),
              "p010le, 10-bit, colorspace: bt2020nc, primaries: bt2020, trc: smpte2084");

    // Only the unspecified values are left out; reserved ones are printed.
    AvFrmSpecs const unset = make_specs(AV_PIX_FMT_NV12);
    EXPECT_EQ(quarlo::color_specs_to_str(unset), "nv12, 8-bit");
    AvFrmSpecs const reserved =
        make_specs(AV_PIX_FMT_NV12, AVCOL_SPC_RESERVED, AVCOL_PRI_RESERVED0, AVCOL_TRC_RESERVED);
    EXPECT_EQ(quarlo::color_specs_to_str(reserved),
              "nv12, 8-bit, colorspace: reserved, primaries: reserved, trc: reserved");
    // Values without a library name print as numbers.
    AvFrmSpecs const unnamed = make_specs(AV_PIX_FMT_NV12, AVCOL_SPC_BT709, static_cast<AVColorPrimaries>(13));
    // 13 has no name among the library's primaries and is printed as a number. The transfer is
    // merely unspecified, and the short form does not leave it out but prints the library's
    // "unknown".
    EXPECT_EQ(quarlo::csp_short_desc(unnamed), "8-bit bt709/13/unknown (nv12)");

    AvFrm f;
    f.width = 720;
    f.height = 576;
    f.format = AV_PIX_FMT_YUV422P10LE;
    f.color_range = AVCOL_RANGE_JPEG;
    // Colours that are unset on a frame are left out just as on a record.
    EXPECT_EQ(quarlo::to_str(f), "AVFrame(720x576@yuv422p10le(pc), 10-bit)");

    // Width and height are each padded to four columns, so sizes line up in a list: 640 and 360
    // get a leading space, 1920 and 1080 fill the column.
    EXPECT_EQ(quarlo::to_str(AV_PIX_FMT_NV12, 640, 360), " 640  360 nv12");
    EXPECT_EQ(quarlo::to_str(AV_PIX_FMT_YUV420P, 1920, 1080), "1920 1080 yuv420p");
}

}  // namespace
