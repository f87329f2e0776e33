/*
 * Pins down the libavfilter texts built for scaling, deinterlacing and colour conversion, and the
 * JSON loading and saving of the settings that steer the conversion. The tables pair inputs with
 * the full expected text. Each such text is compared as a string and then passed to expect_runs,
 * which has run_filter_text wrap it in a source and a sink and filter one frame. A text must
 * therefore both match and be accepted by the library. The constant specs near the top are shared
 * between tests, which copy one before changing a field.
 */
#include "media/quarlo_filter_texts.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/pixdesc.h>
}

#include "ffmpeg_test_support.h"
#include "media/ffhack.h"

namespace {

using quarlo::AvFrm;
using quarlo::AvFrmSpecs;
using quarlo::ColorspaceTransformSettings;

// Small pictures: every text here is also run through libavfilter.
AvFrmSpecs specs(AVPixelFormat fmt, AVColorSpace cs, AVColorPrimaries pri, AVColorTransferCharacteristic trc,
                 AVColorRange range, AVChromaLocation loc = AVCHROMA_LOC_UNSPECIFIED) {
    // The colour conversion tests pass 64 and 36 to expect_runs as the expected output size, so
    // the size here and those numbers must change together.
    return vusk_test::make_specs(fmt, cs, pri, trc, range, loc, 64, 36);
}

// The left chroma siting matters to the expected texts: it appears as cin=left when this is the
// zscale source. The two specs below leave the siting unspecified, and their texts have no cin
// key.
AvFrmSpecs const kSdr8 =
    specs(AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_MPEG, AVCHROMA_LOC_LEFT);
AvFrmSpecs const kHlg10 = specs(AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
                                AVCOL_TRC_ARIB_STD_B67, AVCOL_RANGE_MPEG);
AvFrmSpecs const kHdr10 =
    specs(AV_PIX_FMT_P010LE, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_RANGE_MPEG);

// Returns whatever root the text has, not just objects, which lets a test hand load() an array
// such as [1, 2].
Json::Value parse_settings_text(char const* text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// Puts the text between a buffer source for frames like `in` and a sink (with
// a format stage for `out_fmt` when given, as the video chains write it),
// configures the graph and filters one frame through it. Returns the first
// library error, or 0 with the output frame in `out`.
int run_filter_text(std::string const& text, AvFrmSpecs const& in, AVPixelFormat out_fmt, AvFrm& out) {
    // Only size, pixel format, time base and aspect ratio are named here. The colour properties of
    // `in` are not part of the text and go with the frame, through override_specs below.
    std::string desc = "buffer=width=" + std::to_string(in.width) + ":height=" + std::to_string(in.height) +
                       ":pix_fmt=" + av_get_pix_fmt_name(in.format) + ":time_base=1/25:sar=1/1";
    // The comma is added only along with a text, because an empty stage between two commas would
    // not parse. With an empty text the source feeds the next stage directly, so "nothing to do"
    // can be run like the other cases.
    if (!text.empty()) desc += "," + text;
    if (out_fmt != AV_PIX_FMT_NONE) desc += std::string(",format=pix_fmts=") + av_get_pix_fmt_name(out_fmt);
    desc += ",buffersink";

    AVFilterGraph* graph = avfilter_graph_alloc();
    AVFilterInOut* inputs = nullptr;
    AVFilterInOut* outputs = nullptr;
    // The description starts with a source and ends with a sink, so a valid text leaves no open
    // pads in `inputs` or `outputs`. Both lists are still freed below, which also works when they
    // are null.
    int err = avfilter_graph_parse2(graph, desc.c_str(), &inputs, &outputs);
    if (err >= 0) err = avfilter_graph_config(graph, nullptr);
    AVFilterContext* src = nullptr;
    AVFilterContext* sink = nullptr;
    // The parser picks the instance names, so the two ends are found by filter type instead. The
    // loop is skipped after an error, and src and sink are not used in that case.
    for (unsigned i = 0; err >= 0 && i < graph->nb_filters; ++i) {
        std::string const name = graph->filters[i]->filter->name;
        if (name == "buffer") src = graph->filters[i];
        if (name == "buffersink") sink = graph->filters[i];
    }
    if (err >= 0) {
        AvFrm frame;
        frame.alloc_video_buffers(in.format, in.width, in.height, 64);
        // The content only needs to be defined, since the tests look at the size and format of the
        // output and not at its pixels.
        std::memset(frame.buf[0]->data, 0x40, frame.buf[0]->size);
        // Has to come before the frame is sent, so that stages which take their input colours from
        // the frame see those of `in`.
        quarlo::override_specs(frame, in);
        frame.pts = 0;
        err = av_buffersrc_add_frame(src, &frame);
        // A null frame marks the end of the stream. Filters that hold a picture back until the
        // next one arrives, as a deinterlacer does, then release it; without this the sink could
        // report that it needs more input.
        if (err >= 0) err = av_buffersrc_add_frame(src, nullptr);
        // Reads only the first output frame. Further ones, such as the second picture of a
        // field-rate deinterlacer, go away with the graph.
        if (err >= 0) err = av_buffersink_get_frame(sink, &out);
    }
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    // The frame in `out` holds its own references to its buffers, so it stays valid after the
    // graph is gone.
    avfilter_graph_free(&graph);
    return err;
}

// Runs a text and checks the resulting size, and the pixel format too unless `out_fmt` is
// AV_PIX_FMT_NONE. A failed ASSERT leaves only this helper, so a table loop in the caller goes on
// with its next case; the trace tells which text failed.
void expect_runs(std::string const& text, AvFrmSpecs const& in, AVPixelFormat out_fmt, int out_w, int out_h) {
    SCOPED_TRACE(text);
    AvFrm out;
    ASSERT_EQ(run_filter_text(text, in, out_fmt, out), 0);
    EXPECT_EQ(out.width, out_w);
    EXPECT_EQ(out.height, out_h);
    if (out_fmt != AV_PIX_FMT_NONE) {
        EXPECT_EQ(out.format, out_fmt);
    }
}

// ---------------------------------------------------------------------------
// Settings

TEST(ColorspaceTransformSettings, DefaultsAndLoadWithClamping) {
    ColorspaceTransformSettings s;
    EXPECT_EQ(s.colorspace_transform, ColorspaceTransformSettings::clut);
    EXPECT_EQ(s.clut_resolution_log2, 6);
    EXPECT_FALSE(s.color_specs_override);
    EXPECT_FALSE(s.dither);
    EXPECT_EQ(s.csp_xform_tonemap, "gamma:desat=0");
    EXPECT_TRUE(s.uses_default_settings());

    struct Case {
        char const* json;
        int mode;
        int resolution;
    };
    // Mode names match in either letter case, and the resolution is held between 4 and 8: 2
    // becomes 4, 12 becomes 8, while 5 and 8 stay. A member left out of the text gives its
    // default, clut or 6.
    for (Case c : {Case{R"({"colorspace_transform": "ZScale"})", ColorspaceTransformSettings::zscale, 6},
                   Case{R"({"colorspace_transform": "NONE", "clut_resolution_log2": 2})",
                        ColorspaceTransformSettings::none, 4},
                   Case{R"({"clut_resolution_log2": 12})", ColorspaceTransformSettings::clut, 8},
                   Case{R"({"clut_resolution_log2": 5})", ColorspaceTransformSettings::clut, 5},
                   Case{R"({"clut_resolution_log2": 8})", ColorspaceTransformSettings::clut, 8}}) {
        SCOPED_TRACE(c.json);
        ColorspaceTransformSettings t;
        t.load(parse_settings_text(c.json));
        EXPECT_EQ(t.colorspace_transform, c.mode);
        EXPECT_EQ(t.clut_resolution_log2, c.resolution);
    }

    // Missing keys take their defaults, not the values held before.
    ColorspaceTransformSettings t;
    // All five members are moved away from their defaults, so the load of an empty object below
    // shows that each of them is reset.
    t.load(parse_settings_text(R"({"colorspace_transform": "zscale", "clut_resolution_log2": 7, "color_specs_override": true,
                     "dither": true, "csp_xform_tonemap": "hable"})"));
    EXPECT_FALSE(t.uses_default_settings());
    EXPECT_TRUE(t.color_specs_override);
    EXPECT_TRUE(t.dither);
    EXPECT_EQ(t.csp_xform_tonemap, "hable");
    t.load(parse_settings_text("{}"));
    EXPECT_TRUE(t.uses_default_settings());
}

TEST(ColorspaceTransformSettings, UnknownModeThrowsAndChangesNothing) {
    ColorspaceTransformSettings s;
    // The starting values differ from those in the rejected text, 5 against 8 and true against
    // false. A load that stored members before checking the mode would show up in the checks at
    // the end.
    s.load(parse_settings_text(R"({"colorspace_transform": "none", "clut_resolution_log2": 5, "dither": true})"));
    SetLogFile(nullptr);
    try {
        s.load(parse_settings_text(R"({"colorspace_transform": "lut", "clut_resolution_log2": 8, "dither": false})"));
        ADD_FAILURE() << "no Error thrown";
    } catch (Error* e) {
        // The error is thrown as a pointer, so the catcher must delete it. The message is copied
        // first because what() may point into the object.
        std::string const what = e->what();
        delete e;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. Together with the suffix test below it leaves the middle of the message
        // open.
        EXPECT_EQ(what.rfind("assertion failed: ", 0), 0u) << what;
        std::string const expr =
            R"(, colorspace_transform != "none" && colorspace_transform != "zscale" && colorspace_transform != "clut")";
        ASSERT_GE(what.size(), expr.size());
        EXPECT_EQ(what.substr(what.size() - expr.size()), expr);
    }
    SetLogFile(stderr);
    EXPECT_EQ(s.colorspace_transform, ColorspaceTransformSettings::none);
    EXPECT_EQ(s.clut_resolution_log2, 5);
    EXPECT_TRUE(s.dither);
}

TEST(ColorspaceTransformSettings, WrongTypedMembersRaiseErrorAndChangeNothing) {
    // Out-of-range and mistyped values are treated differently: a resolution of 2 is clamped to 4,
    // but -1 is an error, and so is the string "8". The zscale case puts a valid mode next to a
    // bad member, so a load that stores values as it reads them would be caught. The last case has
    // the wrong type at the root.
    char const* const cases[] = {
        R"({"clut_resolution_log2": -1})",
        R"({"dither": "yes"})",
        R"({"colorspace_transform": "zscale", "color_specs_override": [1]})",
        R"({"csp_xform_tonemap": {"a": 1}})",
        R"({"colorspace_transform": {}})",
        R"({"colorspace_transform": "none", "clut_resolution_log2": "8"})",
        R"([1, 2])",
    };
    for (char const* text : cases) {
        ColorspaceTransformSettings s;
        // None of these values is a default, so a load that resets the members before failing is
        // noticed as well as one that stores part of the new text.
        s.load(parse_settings_text(R"({"colorspace_transform": "none", "clut_resolution_log2": 5, "dither": true,
                         "csp_xform_tonemap": "", "color_specs_override": true})"));
        // Stays empty when nothing is thrown, so a missing error and an exception of another type
        // both fail the message check below.
        std::string what;
        try {
            s.load(parse_settings_text(text));
        } catch (Error* e) {
            what = e->what();
            delete e;
        } catch (...) {
            what = "another exception";
        }
        SCOPED_TRACE(text);
        EXPECT_TRUE(what.find("colour conversion setting") != std::string::npos ||
                    what.find("Colour conversion settings") != std::string::npos)
            << what;
        EXPECT_EQ(s.colorspace_transform, ColorspaceTransformSettings::none);
        EXPECT_EQ(s.clut_resolution_log2, 5);
        EXPECT_TRUE(s.dither);
        EXPECT_TRUE(s.color_specs_override);
        EXPECT_EQ(s.csp_xform_tonemap, "");
    }
}

TEST(ColorspaceTransformSettings, SaveWritesNamesAndRoundTrips) {
    ColorspaceTransformSettings s;
    s.colorspace_transform = ColorspaceTransformSettings::zscale;
    s.clut_resolution_log2 = 7;
    s.color_specs_override = true;
    s.dither = true;
    // An empty tone map is a real value meaning no tonemap stage. It must survive saving and
    // loading and not turn back into the default.
    s.csp_xform_tonemap = "";
    Json::Value v;
    s.save(v);
    EXPECT_EQ(v["colorspace_transform"].asString(), "zscale");
    // The JSON types are checked as well as the values, because load() rejects members of the
    // wrong type.
    EXPECT_TRUE(v["clut_resolution_log2"].isInt());
    EXPECT_EQ(v["clut_resolution_log2"].asInt(), 7);
    EXPECT_TRUE(v["color_specs_override"].isBool());
    EXPECT_TRUE(v["dither"].isBool());
    EXPECT_EQ(v["csp_xform_tonemap"].asString(), "");

    ColorspaceTransformSettings back;
    back.load(v);
    EXPECT_EQ(back.colorspace_transform, s.colorspace_transform);
    EXPECT_EQ(back.clut_resolution_log2, s.clut_resolution_log2);
    EXPECT_EQ(back.color_specs_override, s.color_specs_override);
    EXPECT_EQ(back.dither, s.dither);
    EXPECT_EQ(back.csp_xform_tonemap, s.csp_xform_tonemap);

    Json::Value d;
    ColorspaceTransformSettings().save(d);
    EXPECT_EQ(d["colorspace_transform"].asString(), "clut");
    EXPECT_TRUE(ColorspaceTransformSettings().load(d).uses_default_settings());

    // A number that stands for no mode is saved as "none". `v` still holds "zscale" from the first
    // save, so this also shows that save() overwrites existing members.
    s.colorspace_transform = 7;
    s.save(v);
    EXPECT_EQ(v["colorspace_transform"].asString(), "none");
}

TEST(ColorspaceTransformSettings, AnyChangeLeavesDefaults) {
    // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
    // its own type and the braced list has no common element type. Each change is applied to a
    // fresh object, so one differing member must be enough.
    for (auto change : {+[](ColorspaceTransformSettings& s) { s.colorspace_transform = s.zscale; },
                        +[](ColorspaceTransformSettings& s) { s.clut_resolution_log2 = 5; },
                        +[](ColorspaceTransformSettings& s) { s.color_specs_override = true; },
                        +[](ColorspaceTransformSettings& s) { s.dither = true; },
                        +[](ColorspaceTransformSettings& s) { s.csp_xform_tonemap = "gamma"; }}) {
        ColorspaceTransformSettings s;
        change(s);
        EXPECT_FALSE(s.uses_default_settings());
    }
}

// ---------------------------------------------------------------------------
// Scaling and deinterlacing

TEST(FilterTexts, ScaleCropsSingleLinesAndScalesOtherwise) {
    struct Case {
        int sw, sh, dw, dh;
        char const* flags;
        char const* text;
    };
    // Cropping is chosen only when one dimension is a single line or column too large and the
    // other matches: 1081 to 1080 crops, while 1082 to 1080, or one extra in both directions,
    // scales. A target of -1 keeps the source dimension, so 1280 by -1 from 1920x1080 gives
    // 1280:1080. Equal sizes give an empty text even when flags are passed.
    for (Case c : {Case{1920, 1081, 1920, 1080, nullptr, "crop=h=1080,setsar=1"},
                   Case{1921, 1080, 1920, 1080, nullptr, "crop=w=1920,setsar=1"},
                   Case{1920, 1080, -1, -1, nullptr, ""},
                   Case{1920, 1080, 1920, 1080, "bicubic", ""},
                   Case{1920, 1080, 1280, 720, "bicubic", "scale=1280:720:flags=bicubic,setsar=1"},
                   Case{1920, 1080, 1280, -1, nullptr, "scale=1280:1080,setsar=1"},
                   Case{1920, 1082, 1920, 1080, nullptr, "scale=1920:1080,setsar=1"},
                   Case{1921, 1081, 1920, 1080, nullptr, "scale=1920:1080,setsar=1"}}) {
        std::string const text = quarlo::scale_filter_chain(c.sw, c.sh, c.dw, c.dh, c.flags);
        EXPECT_EQ(text, c.text);
        AvFrmSpecs in = kSdr8;
        in.width = c.sw;
        in.height = c.sh;
        // A negative target dimension is expected to come out at the source size.
        expect_runs(text, in, AV_PIX_FMT_NONE, c.dw < 0 ? c.sw : c.dw, c.dh < 0 ? c.sh : c.dh);
    }
}

TEST(FilterTexts, DeinterlaceWithScalerAroundIt) {
    struct Case {
        int sw, sh;
        QuarloDeinterlaceType type;
        int dw, dh;
        QuarloFieldOrder order;
        char const* flags;
        char const* text;
    };
    // Width is reduced before yadif, so it has fewer pixels to process, but height changes only
    // after it, because vertical scaling would mix the lines of the two fields. From 1920x1080 to
    // 960x540 this gives 960:1080, yadif, then 960:540. Widening from 720 to 1280 waits until
    // after yadif, together with the height. When only the width shrinks there is no second scaler
    // and no setsar. An unknown field order falls back to parity=auto.
    for (Case c : {
             Case{1920, 1080, QuarloDeinterlaceDoubler, 960, 540, QuarloFieldOrderBottomFirst, nullptr,
                  "scale=960:1080,yadif=mode=send_field:parity=bff:deint=interlaced,scale=960:540,setsar=1"},
             Case{720, 480, QuarloDeinterlaceGood, -1, -1, QuarloFieldOrderAuto, nullptr,
                  "yadif=mode=send_frame:parity=auto:deint=interlaced"},
             Case{720, 480, QuarloDeinterlaceGood, -1, -1, static_cast<QuarloFieldOrder>(5), nullptr,
                  "yadif=mode=send_frame:parity=auto:deint=interlaced"},
             Case{1920, 1080, QuarloDeinterlaceGood, 1280, 1080, QuarloFieldOrderTopFirst, "lanczos",
                  "scale=1280:1080:flags=lanczos,yadif=mode=send_frame:parity=tff:deint=interlaced"},
             Case{720, 576, QuarloDeinterlaceDoubler, 1280, 720, QuarloFieldOrderTopFirst, "bicubic",
                  "yadif=mode=send_field:parity=tff:deint=interlaced,scale=1280:720:flags=bicubic,setsar=1"},
             Case{720, 576, QuarloDeinterlaceGood, 720, 288, QuarloFieldOrderBottomFirst, nullptr,
                  "yadif=mode=send_frame:parity=bff:deint=interlaced,scale=720:288,setsar=1"},
             // No deinterlacing: exactly the scaling text.
             Case{1920, 1080, QuarloDeinterlaceNone, -1, -1, QuarloFieldOrderTopFirst, nullptr, ""},
             Case{1920, 1080, QuarloDeinterlaceUnset, 1280, 720, QuarloFieldOrderTopFirst, nullptr,
                  "scale=1280:720,setsar=1"},
             Case{1920, 1081, static_cast<QuarloDeinterlaceType>(9), 1920, 1080, QuarloFieldOrderTopFirst, nullptr,
                  "crop=h=1080,setsar=1"},
         }) {
        std::string const text = quarlo::deint_filter_chain(c.sw, c.sh, c.type, c.dw, c.dh, c.order, c.flags);
        EXPECT_EQ(text, c.text);
        AvFrmSpecs in = kSdr8;
        in.width = c.sw;
        in.height = c.sh;
        expect_runs(text, in, AV_PIX_FMT_NONE, c.dw < 0 ? c.sw : c.dw, c.dh < 0 ? c.sh : c.dh);
    }
}

// ---------------------------------------------------------------------------
// Colour conversion

TEST(FilterTexts, ZscaleTexts) {
    ColorspaceTransformSettings defaults;
    ColorspaceTransformSettings no_tonemap;
    no_tonemap.csp_xform_tonemap = "";
    ColorspaceTransformSettings dither;
    dither.dither = true;

    // Full range and centre siting show up as rin=full and cin=center. The SMPTE 170M transfer is
    // written 601, whereas the matrix and primaries of that standard are written 170m.
    AvFrmSpecs sdr_bt601 = specs(AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M,
                                 AVCOL_RANGE_JPEG, AVCHROMA_LOC_CENTER);
    AvFrmSpecs sdr_to_p010 = kSdr8;
    sdr_to_p010.format = AV_PIX_FMT_P010LE;

    struct Case {
        char const* what;
        AvFrmSpecs src, dst;
        ColorspaceTransformSettings const* settings;
        char const* text;
    };
    // The source is made linear in float RGB, optionally tone mapped, and then encoded for the
    // target. The tonemap stage appears only from PQ or HLG to SDR, and only if its setting is not
    // empty. Crossing between the two classes also sets npl: 203 from SDR to HLG, 100 from HDR to
    // SDR, and no key otherwise. Dithering needs both the setting and a drop in depth, so 10 to 8
    // bits has it while 8 to 8 and 8 to 10 do not.
    for (Case const& c : {
             Case{"sdr to hlg", kSdr8, kHlg10, &defaults,
                  "zscale=min=709:rin=limited:pin=709:tin=709:cin=left:t=linear,format=gbrpf32le,zscale=tin=linear:"
                  "npl=203:p=2020:m=2020_ncl:r=limited:t=arib-std-b67"},
             Case{"hdr10 to sdr", kHdr10, kSdr8, &defaults,
                  "zscale=min=2020_ncl:rin=limited:pin=2020:tin=smpte2084:t=linear,format=gbrpf32le,"
                  "tonemap=gamma:desat=0,zscale=tin=linear:npl=100:p=709:m=709:r=limited:t=709"},
             Case{"hdr10 to sdr, no tone map", kHdr10, kSdr8, &no_tonemap,
                  "zscale=min=2020_ncl:rin=limited:pin=2020:tin=smpte2084:t=linear,format=gbrpf32le,"
                  "zscale=tin=linear:npl=100:p=709:m=709:r=limited:t=709"},
             Case{"hdr10 to hlg", kHdr10, kHlg10, &defaults,
                  "zscale=min=2020_ncl:rin=limited:pin=2020:tin=smpte2084:t=linear,format=gbrpf32le,"
                  "zscale=tin=linear:p=2020:m=2020_ncl:r=limited:t=arib-std-b67"},
             Case{"hlg to sdr, lower depth, dither", kHlg10, kSdr8, &dither,
                  "zscale=min=2020_ncl:rin=limited:pin=2020:tin=arib-std-b67:t=linear,format=gbrpf32le,"
                  "tonemap=gamma:desat=0,zscale=tin=linear:npl=100:p=709:m=709:r=limited:t=709:dither=ordered"},
             Case{"bt601 full to bt709", sdr_bt601, kSdr8, &dither,
                  "zscale=min=170m:rin=full:pin=170m:tin=601:cin=center:t=linear,format=gbrpf32le,"
                  "zscale=tin=linear:p=709:m=709:r=limited:t=709"},
             Case{"format only, higher depth: no dither", kSdr8, sdr_to_p010, &dither,
                  "zscale=min=709:rin=limited:pin=709:tin=709:cin=left:t=linear,format=gbrpf32le,zscale=tin=linear:"
                  "p=709:m=709:r=limited:t=709"},
         }) {
        SCOPED_TRACE(c.what);
        std::string const text = quarlo::zscale_filter_chain(c.src, c.dst, *c.settings);
        EXPECT_EQ(text, c.text);
        // The zscale text does not name the target pixel format. The format stage that
        // run_filter_text appends for `c.dst.format` brings it about.
        expect_runs(text, c.src, c.dst.format, 64, 36);
    }
}

TEST(FilterTexts, ZscaleNamesOutsideItsTablesAsInput) {
    // These matrix, primaries and transfer values have no zscale name in the tables behind the
    // text, so each is written as "input", which makes zscale take the property from the frame.
    // The conversion still goes ahead, without tone mapping or npl.
    AvFrmSpecs src = specs(AV_PIX_FMT_YUV420P, AVCOL_SPC_FCC, AVCOL_PRI_FILM, AVCOL_TRC_LOG, AVCOL_RANGE_MPEG);
    AvFrmSpecs dst = kSdr8;
    std::string const text = quarlo::zscale_filter_chain(src, dst, ColorspaceTransformSettings());
    EXPECT_EQ(text,
              "zscale=min=input:rin=limited:pin=input:tin=input:t=linear,format=gbrpf32le,zscale=tin=linear:"
              "p=709:m=709:r=limited:t=709");
    expect_runs(text, src, AV_PIX_FMT_YUV420P, 64, 36);
}

TEST(FilterTexts, NothingToConvertGivesEmptyTexts) {
    ColorspaceTransformSettings s;
    AvFrmSpecs unset;  // format -1 and unspecified colours: everything from the source
    unset.width = 1280;
    unset.height = 720;
    AvFrmSpecs same = kHdr10;
    same.chroma_location = AVCHROMA_LOC_TOPLEFT;  // chroma siting alone is no conversion
    // The first pair also differs in size, 64x36 against 1280x720, which does not count as a
    // colour conversion either.
    for (auto const& [src, dst] : {std::pair{kSdr8, unset}, std::pair{kHdr10, same}, std::pair{kHlg10, kHlg10}}) {
        EXPECT_EQ(quarlo::zscale_filter_chain(src, dst, s), "");
        EXPECT_EQ(quarlo::colorspace_filter_chain(src, dst, s), "");
    }
    // Only the pixel format of the target is set: still a conversion.
    AvFrmSpecs fmt_only;
    fmt_only.format = AV_PIX_FMT_NV12;
    EXPECT_NE(quarlo::zscale_filter_chain(kSdr8, fmt_only, s), "");
}

TEST(FilterTexts, ColorspaceFilterTexts) {
    ColorspaceTransformSettings defaults;
    ColorspaceTransformSettings dither;
    dither.dither = true;
    AvFrmSpecs hlg_planar = kHlg10;
    // This spec differs from kSdr8 only in bit depth and the next one only in range, yet the
    // expected texts still spell out every input and output property.
    AvFrmSpecs sdr_10 = kSdr8;
    sdr_10.format = AV_PIX_FMT_YUV420P10LE;
    AvFrmSpecs full_range = kSdr8;
    full_range.color_range = AVCOL_RANGE_JPEG;

    struct Case {
        AvFrmSpecs src, dst;
        ColorspaceTransformSettings const* settings;
        char const* text;
    };
    // The colorspace filter has no HLG transfer, so a 10-bit HLG target is written as
    // trc=bt2020-10. Dithering is fsb here instead of zscale's ordered, and again appears in the
    // case that goes from 10 to 8 bits with the setting on.
    for (Case const& c : {
             Case{kSdr8, hlg_planar, &defaults,
                  "colorspace=ispace=bt709:space=bt2020nc:iprimaries=bt709:primaries=bt2020:itrc=bt709:"
                  "trc=bt2020-10:irange=tv:range=tv:format=yuv420p10"},
             Case{sdr_10, kSdr8, &dither,
                  "colorspace=ispace=bt709:space=bt709:iprimaries=bt709:primaries=bt709:itrc=bt709:trc=bt709:"
                  "irange=tv:range=tv:dither=fsb:format=yuv420p"},
             Case{full_range, kSdr8, &defaults,
                  "colorspace=ispace=bt709:space=bt709:iprimaries=bt709:primaries=bt709:itrc=bt709:trc=bt709:"
                  "irange=pc:range=tv:format=yuv420p"},
         }) {
        std::string const text = quarlo::colorspace_filter_chain(c.src, c.dst, *c.settings);
        EXPECT_EQ(text, c.text);
        // Unlike the zscale texts, these end with the target pixel format, so the appended format
        // stage has nothing left to convert.
        expect_runs(text, c.src, c.dst.format, 64, 36);
    }
}

}  // namespace
