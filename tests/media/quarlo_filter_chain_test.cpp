// Video and audio filter chains: the graph texts they build, when they
// rebuild, their failures, and pictures and samples bit-identical to the
// ffmpeg tool running the same filter text.
#include "media/quarlo_filter_chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "ffmpeg_cli_support.h"
#include "ffmpeg_test_support.h"
#include "support/test_support.h"

using quarlo::AudioFilterChain;
using quarlo::AvFrm;
using quarlo::AvFrmSpecs;
using quarlo::ColorspaceTransformSettings;
using quarlo::VideoFilterChain;
using vusk_test::Bytes;
using vusk_test::error_text;
using vusk_test::make_picture;
using vusk_test::make_specs;

namespace {

// One tick is one sample at 48 kHz, so the audio tests can use a sample index as pts; for video,
// 1920 ticks are 40 ms.
constexpr AVRational kTb48k{1, 48000};

// A picture with a description: colours, chroma location and aspect.
AvFrm described(AvFrmSpecs const& s, uint32_t seed = 1) {
    // make_picture() knows only format, size and seed, so the description is written onto the
    // frame afterwards. The seed changes the pixels and nothing in the description, which lets a
    // test vary one without the other.
    AvFrm f = make_picture(s.format, s.width, s.height, seed);
    f.colorspace = s.colorspace;
    f.color_primaries = s.color_primaries;
    f.color_trc = s.color_trc;
    f.color_range = s.color_range;
    f.chroma_location = s.chroma_location;
    f.sample_aspect_ratio = s.sample_aspect_ratio;
    return f;
}

// Limited-range BT.709 with square pixels. Because the aspect is set, a source described this way
// adds "sar=1/1" to the buffer stage of the graph text.
AvFrmSpecs sdr(AVPixelFormat fmt, int w, int h) {
    AvFrmSpecs s = make_specs(fmt, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_RANGE_MPEG,
                              AVCHROMA_LOC_UNSPECIFIED, w, h);
    s.sample_aspect_ratio = AVRational{1, 1};
    return s;
}

// Limited-range BT.2020 with the PQ transfer. The aspect is left as make_specs() gives it, so a
// source described this way puts no "sar=" into the graph text.
AvFrmSpecs hdr10(AVPixelFormat fmt, int w, int h) {
    return make_specs(fmt, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_RANGE_MPEG,
                      AVCHROMA_LOC_UNSPECIFIED, w, h);
}

// Runs every frame through the chain (set up per frame, as callers do) and
// flushes it; returns the packed output pictures.
std::vector<Bytes> run_chain(VideoFilterChain& chain, std::vector<AvFrm> const& frames, AvFrmSpecs const& target,
                             VideoFilterChain::Opts opts, char const* filters, std::vector<AvFrm>* kept = nullptr) {
    // One frame in may give no picture, one or several, so the chain is drained after each push
    // until pull() returns false. The pictures come out in the order the sink hands them over.
    // With no frames at all the flush meets a chain that was never built, and the result is empty.
    std::vector<Bytes> out;
    AvFrm pulled;
    AVRational tb{0, 1};
    auto drain = [&] {
        while (chain.pull(&pulled, tb)) {
            out.push_back(vusk_test::packed_bytes(pulled));
            if (kept != nullptr) kept->push_back(pulled);
        }
    };
    for (auto const& f : frames) {
        chain.setup(f, kTb48k, target, opts, filters);
        // push() empties the frame it is given, so a copy goes in and the caller's list stays
        // usable for another run.
        AvFrm in(f);
        chain.push(&in);
        drain();
    }
    // Filters such as yadif hold a picture back until they see the next one or the end of the
    // stream. Without this flush and the second drain the last pictures would be missing.
    chain.push(nullptr);
    drain();
    return out;
}

class VideoChainText : public quarlo_test::LogCaptureTest {};

}  // namespace

// ---------------------------------------------------------------------------
// Graph texts

TEST_F(VideoChainText, BuildsTheStagesTheTargetAsksFor) {
    struct Case {
        char const* name;
        AvFrmSpecs src;
        AvFrmSpecs dst;
        int mode;
        VideoFilterChain::Opts opts;
        char const* filters;
        char const* expected;
    };
    AvFrmSpecs const hd = sdr(AV_PIX_FMT_YUV420P, 1920, 1080);
    // Same colours as sdr() but without an aspect, so the rows that start from it expect a buffer
    // stage that ends at the time base.
    AvFrmSpecs const nosar = make_specs(AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709,
                                        AVCOL_RANGE_MPEG, AVCHROMA_LOC_UNSPECIFIED, 64, 48);
    // The expected texts fix the order of the stages: source, caller's filters, resize, format,
    // sink. A resize is a scale, except that 48 to 47 lines at equal width becomes "crop=h=47",
    // and either one is followed by "setsar=1". A format stage appears where the pixel format
    // differs and no converter takes over that change.
    Case const cases[] = {
        {"scale only", hd, sdr(AV_PIX_FMT_YUV420P, 1280, 720), ColorspaceTransformSettings::clut,
         VideoFilterChain::scale, nullptr,
         "buffer=width=1920:height=1080:pix_fmt=yuv420p:time_base=1/48000:sar=1/1,scale=1280:720,setsar=1,"
         "buffersink"},
        {"no scaling without the option", hd, sdr(AV_PIX_FMT_YUV420P, 1280, 720), ColorspaceTransformSettings::clut,
         VideoFilterChain::none, nullptr,
         "buffer=width=1920:height=1080:pix_fmt=yuv420p:time_base=1/48000:sar=1/1,buffersink"},
        {"same colours, other format", nosar, sdr(AV_PIX_FMT_NV12, 64, 48), ColorspaceTransformSettings::clut,
         VideoFilterChain::scale, nullptr,
         "buffer=width=64:height=48:pix_fmt=yuv420p:time_base=1/48000,format=pix_fmts=nv12,buffersink"},
        {"extra filters and a one-line crop", nosar, sdr(AV_PIX_FMT_YUV420P, 64, 47),
         ColorspaceTransformSettings::clut, VideoFilterChain::scale, "hflip",
         "buffer=width=64:height=48:pix_fmt=yuv420p:time_base=1/48000,hflip,crop=h=47,setsar=1,buffersink"},
        {"the null filter is left out", nosar, sdr(AV_PIX_FMT_YUV420P, 64, 48), ColorspaceTransformSettings::clut,
         VideoFilterChain::scale, "null", "buffer=width=64:height=48:pix_fmt=yuv420p:time_base=1/48000,buffersink"},
        {"clut converter: no format stage", nosar, hdr10(AV_PIX_FMT_YUV420P, 64, 48),
         ColorspaceTransformSettings::clut, VideoFilterChain::scale, nullptr,
         "buffer=width=64:height=48:pix_fmt=yuv420p:time_base=1/48000,buffersink"},
        {"clut on a pair it cannot convert: format only", nosar, hdr10(AV_PIX_FMT_YUV444P, 64, 48),
         ColorspaceTransformSettings::clut, VideoFilterChain::scale, nullptr,
         "buffer=width=64:height=48:pix_fmt=yuv420p:time_base=1/48000,format=pix_fmts=yuv444p,buffersink"},
        {"mode none: format only", nosar, hdr10(AV_PIX_FMT_YUV420P10LE, 64, 48), ColorspaceTransformSettings::none,
         VideoFilterChain::scale, nullptr,
         "buffer=width=64:height=48:pix_fmt=yuv420p:time_base=1/48000,format=pix_fmts=yuv420p10le,buffersink"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFilterChain chain;
        // The mode has to be in place before setup(), which picks the stages and the converter
        // from it.
        chain.settings_.colorspace_transform = c.mode;
        AvFrm const src = described(c.src);
        EXPECT_TRUE(chain.setup(src, kTb48k, c.dst, c.opts, c.filters));
        EXPECT_EQ(chain.filters_desc(), c.expected);
        EXPECT_TRUE(chain.has_graph());
        // A prefix test on the row's name: rfind() from position 0 can match only at the start.
        // Only the row named "clut converter..." expects a converter, while "clut on a pair..."
        // does not match. Renaming a row can therefore change what is expected of it.
        bool const wants_converter = std::string(c.name).rfind("clut converter", 0) == 0;
        EXPECT_EQ(chain.xform() != nullptr, wants_converter);
    }
}

TEST_F(VideoChainText, ZscaleStagePinsTheTargetFormatEvenWhenItIsTheInputFormat) {
    // Without the format stage zscale hands out its working format.
    AvFrmSpecs const src = sdr(AV_PIX_FMT_YUV420P, 32, 32);
    AvFrmSpecs const dst = hdr10(AV_PIX_FMT_YUV420P, 32, 32);
    VideoFilterChain chain;
    chain.settings_.colorspace_transform = ColorspaceTransformSettings::zscale;
    std::vector<AvFrm> out;
    run_chain(chain, {described(src)}, dst, VideoFilterChain::scale, nullptr, &out);
    // The zscale part is taken from the function itself, so this test checks where the stage
    // stands and what surrounds it, not its wording. Source and target have the same size, which
    // keeps a scale stage out of the text.
    std::string const expected_zscale = quarlo::zscale_filter_chain(src, dst, chain.settings_);
    // An empty zscale text would leave nothing to check between the source and the format stage,
    // so the test stops here in that case.
    ASSERT_FALSE(expected_zscale.empty());
    EXPECT_EQ(chain.filters_desc(), "buffer=width=32:height=32:pix_fmt=yuv420p:time_base=1/48000:sar=1/1," +
                                        expected_zscale + ",format=pix_fmts=yuv420p,buffersink");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get_pix_fmt(), AV_PIX_FMT_YUV420P);
}

// ---------------------------------------------------------------------------
// Rebuilding

TEST_F(VideoChainText, RebuildsExactlyWhenTheTraitsChange) {
    AvFrmSpecs const base = sdr(AV_PIX_FMT_YUV420P, 64, 48);
    AvFrmSpecs const target = sdr(AV_PIX_FMT_YUV420P, 32, 24);
    VideoFilterChain chain;
    AvFrm const f = described(base);
    // setup() returns true when it built a graph and false when it kept the one it had. The checks
    // below rest on that result.
    ASSERT_TRUE(chain.setup(f, kTb48k, target, VideoFilterChain::scale, nullptr));
    std::string const text = chain.filters_desc();

    // Same traits: kept, whatever the pixels, pts, chroma location or aspect.
    AvFrm other = described(base, 7);
    other.pts = 12345;
    other.chroma_location = AVCHROMA_LOC_TOPLEFT;
    other.sample_aspect_ratio = AVRational{4, 3};
    EXPECT_FALSE(chain.setup(other, kTb48k, target, VideoFilterChain::scale, nullptr));
    // A null filter text and an empty one count as the same, so switching between them keeps the
    // graph.
    EXPECT_FALSE(chain.setup(other, kTb48k, target, VideoFilterChain::scale, ""));
    // The chroma location is left out of the comparison on the target side as well as on the
    // source side.
    AvFrmSpecs target_loc = target;
    target_loc.chroma_location = AVCHROMA_LOC_LEFT;
    EXPECT_FALSE(chain.setup(f, kTb48k, target_loc, VideoFilterChain::scale, nullptr));
    EXPECT_EQ(chain.filters_desc(), text);

    // Each trait that counts forces a rebuild.
    struct Change {
        char const* name;
        AvFrmSpecs src;
        AvFrmSpecs dst;
        char const* filters;
    };
    AvFrmSpecs wider = base;
    wider.width = 80;
    AvFrmSpecs range = base;
    range.color_range = AVCOL_RANGE_JPEG;
    AvFrmSpecs target_fmt = target;
    target_fmt.format = AV_PIX_FMT_NV12;
    AvFrmSpecs target_trc = target;
    target_trc.color_trc = AVCOL_TRC_SMPTE170M;
    Change const changes[] = {
        {"source size", wider, target, nullptr},     {"source range", range, target, nullptr},
        {"target format", base, target_fmt, nullptr}, {"target transfer", base, target_trc, nullptr},
        {"filter text", base, target, "hflip"},
    };
    for (auto const& c : changes) {
        SCOPED_TRACE(c.name);
        // Each row starts from a new chain with the same baseline, so a rebuild can come only from
        // the one trait the row changes and not from an earlier row.
        VideoFilterChain fresh;
        // With mode none a change of range or transfer brings in no conversion stage or converter,
        // so the colour rows test the comparison of traits alone.
        fresh.settings_.colorspace_transform = ColorspaceTransformSettings::none;
        ASSERT_TRUE(fresh.setup(f, kTb48k, target, VideoFilterChain::scale, nullptr));
        AvFrm const g = described(c.src);
        // same_traits() must say no before the setup and yes after it. The second answer shows
        // that the rebuild stored the new traits; otherwise every later frame would build the
        // graph again.
        EXPECT_FALSE(fresh.same_traits(g, c.dst, c.filters));
        EXPECT_TRUE(fresh.setup(g, kTb48k, c.dst, VideoFilterChain::scale, c.filters));
        EXPECT_TRUE(fresh.same_traits(g, c.dst, c.filters));
    }

    // A flushed chain is rebuilt for the very same traits.
    chain.push(nullptr);
    // The first call rebuilds because the null push ended the old graph's stream, though no trait
    // differs. The second returns false, which shows that the rebuild also cleared the flushing
    // state.
    EXPECT_TRUE(chain.setup(f, kTb48k, target, VideoFilterChain::scale, nullptr));
    EXPECT_FALSE(chain.setup(f, kTb48k, target, VideoFilterChain::scale, nullptr));
}

TEST_F(VideoChainText, PushAndPullAtTheEdges) {
    VideoFilterChain chain;
    AvFrm out;
    AVRational tb{0, 1};
    // Nothing built: nothing to pull, a flush is harmless, a frame is refused.
    EXPECT_FALSE(chain.pull(&out, tb));
    chain.push(nullptr);
    AvFrm f = described(sdr(AV_PIX_FMT_YUV420P, 32, 32));
    EXPECT_NE(error_text([&] { chain.push(&f); }), "");
    // Drops whatever the refused push may have logged, so the log checks further down see only
    // what happens after this point.
    clear();

    ASSERT_TRUE(chain.setup(f, kTb48k, sdr(AV_PIX_FMT_YUV420P, 32, 32), VideoFilterChain::scale, nullptr));
    // A built graph that has had no input yet also answers false, without raising an error.
    EXPECT_FALSE(chain.pull(&out, tb));
    AvFrm in(f);
    in.pts = 960;
    chain.push(&in);
    // A caller that still needs the picture after push() must keep its own reference, as this test
    // does with f.
    EXPECT_EQ(in.data[0], nullptr) << "the source takes over the frame's buffers";
    ASSERT_TRUE(chain.pull(&out, tb));
    // Source and target are alike, so the graph is only source and sink and the pts passes through
    // unchanged: 960 ticks of 1/48000, or 20 ms.
    EXPECT_EQ(out.pts, 960);
    EXPECT_EQ(av_cmp_q(tb, kTb48k), 0);
    // False here means that more input is needed, while after the flush below it means the end of
    // the stream. The caller can't tell the two apart from the result.
    EXPECT_FALSE(chain.pull(&out, tb));
    chain.push(nullptr);
    chain.push(nullptr);  // the second flush does nothing
    EXPECT_FALSE(chain.pull(&out, tb));
    EXPECT_FALSE(logged("QZ_ASSERT(!flushing_)"));

    // A frame after the end of stream is reported; the graph refuses it.
    AvFrm late(f);
    // Two things happen: the assertion on flushing_ is logged but does not stop the call, and then
    // the ended graph rejects the frame, which raises the error. Both are checked.
    EXPECT_NE(error_text([&] { chain.push(&late); }), "");
    EXPECT_TRUE(logged("QZ_ASSERT(!flushing_) failed"));
}

TEST_F(VideoChainText, FailuresRaiseErrorAndTheNextSetupRebuilds) {
    AvFrmSpecs const s = sdr(AV_PIX_FMT_YUV420P, 32, 32);
    AvFrm const f = described(s);
    struct Case {
        char const* name;
        char const* filters;
        char const* message_part;
    };
    // The first text fails while it is parsed. The second parses, but its semicolon splits the
    // graph in two: the source ends in nullsink, and the sink is fed by nullsrc. The check that
    // both src_ and sink_ were found then fails.
    Case const cases[] = {
        {"unparsable text", "nosuchfilter", " - "},
        {"no sink reachable", "nullsink;nullsrc=s=32x32", "assertion failed: src_ && sink_"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFilterChain chain;
        std::string const message =
            error_text([&] { chain.setup(f, kTb48k, s, VideoFilterChain::scale, c.filters); });
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        // The message must name the source file of the check that failed, which tells these errors
        // apart from bare library texts.
        EXPECT_NE(message.find("quarlo_filter_chain.cpp:"), std::string::npos) << message;
        EXPECT_FALSE(chain.has_graph());
        // The same call again must not find a graph that was never built.
        EXPECT_NE(error_text([&] { chain.setup(f, kTb48k, s, VideoFilterChain::scale, c.filters); }), "");
        // The same chain object recovers as soon as it gets a usable text; a failed setup leaves
        // nothing behind that blocks the next one.
        EXPECT_TRUE(chain.setup(f, kTb48k, s, VideoFilterChain::scale, nullptr));
        EXPECT_TRUE(chain.has_graph());
    }

    // A new frame has no pixel format. Width and height are set so that the missing format is the
    // only thing setup() can object to.
    AvFrm none;
    none.width = 32;
    none.height = 32;
    VideoFilterChain chain;
    std::string const message = error_text([&] { chain.setup(none, kTb48k, s, VideoFilterChain::scale, nullptr); });
    EXPECT_NE(message.find("src.get_pix_fmt() == AV_PIX_FMT_NONE"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------
// The converter the chain applies

namespace {

// What the factory was last asked for, and how often. The starting values, mode -1 and made 0,
// show that it was not called.
struct SeenSpecs {
    AvFrmSpecs src;
    AvFrmSpecs dst;
    int mode = -1;
    int made = 0;
};
// Global because recording_factory() is a plain function with no object to keep its notes in. A
// test that reads it must reset it first.
SeenSpecs seen;

// Records what the chain asks for and converts nothing.
class RecordingTransform : public quarlo::ClutTransformInterface {
public:
    explicit RecordingTransform(AvFrmSpecs const& s) : src_(s) {}
    AvFrm transform(AvFrm const& src) const override {
        AvFrm out(src);
        // A marker by which the test recognises frames that went through transform(). The value is
        // compared and never dereferenced.
        out.opaque = reinterpret_cast<void*>(0x5eed);
        return out;
    }
    // The reference points into this object and is valid only as long as the converter lives. The
    // constructor therefore copies the specs it is given.
    AvFrmSpecs const& src_specs() const override { return src_; }

private:
    AvFrmSpecs src_;
};

std::shared_ptr<quarlo::ClutTransformInterface> recording_factory(AvFrmSpecs const& src, AvFrmSpecs const& dst,
                                                                  ColorspaceTransformSettings const& s) {
    seen.src = src;
    seen.dst = dst;
    seen.mode = s.colorspace_transform;
    ++seen.made;
    return std::make_shared<RecordingTransform>(src);
}

}  // namespace

TEST_F(VideoChainText, ClutModeBuildsTheConverterForScaledFramesAndAppliesItOnPull) {
    // Clears the notes first, so that the count of 1 checked below belongs to this test alone.
    seen = SeenSpecs();
    quarlo::set_clut_transform_factory(&recording_factory);
    // Size, chroma location and transfer all differ between source and target, so each field the
    // factory receives shows which side it was taken from.
    AvFrmSpecs src = sdr(AV_PIX_FMT_YUV420P, 64, 48);
    src.chroma_location = AVCHROMA_LOC_TOPLEFT;
    AvFrmSpecs dst = hdr10(AV_PIX_FMT_YUV420P, 32, 24);
    dst.chroma_location = AVCHROMA_LOC_LEFT;
    dst.sample_aspect_ratio = AVRational{1, 1};

    VideoFilterChain chain;
    std::vector<AvFrm> out;
    run_chain(chain, {described(src), described(src, 2)}, dst, VideoFilterChain::scale, nullptr, &out);
    // The factory setting outlives this chain, so it is taken back at once. It must happen before
    // the ASSERT further down, which could leave the test early and let later tests run with the
    // recording converter.
    quarlo::set_clut_transform_factory(nullptr);

    EXPECT_EQ(seen.made, 1) << "built once for the stream, not per frame";
    EXPECT_EQ(seen.mode, ColorspaceTransformSettings::clut);
    // The converter runs on pull, after the graph has scaled 64x48 to 32x24, so its source specs
    // carry the target's size with the source's colours.
    EXPECT_EQ(seen.src.width, 32);
    EXPECT_EQ(seen.src.height, 24);
    EXPECT_EQ(seen.src.format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(seen.src.colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(seen.src.color_trc, AVCOL_TRC_BT709);
    // The chroma location follows the target too: LEFT, not the TOPLEFT of the pushed frames.
    EXPECT_EQ(seen.src.chroma_location, AVCHROMA_LOC_LEFT);
    EXPECT_TRUE(quarlo::same_specs(seen.dst, dst));
    ASSERT_EQ(out.size(), 2u);
    for (auto const& f : out) EXPECT_EQ(f.opaque, reinterpret_cast<void*>(0x5eed));
}

TEST_F(VideoChainText, WithoutAnInstalledConverterOnlyTheFormatChangesAndTheColourIsTold) {
    AvFrmSpecs const src = sdr(AV_PIX_FMT_YUV444P, 32, 32);
    AvFrmSpecs const dst = hdr10(AV_PIX_FMT_YUV420P, 32, 32);
    // The mode stays at its default, which is clut, as the test above shows through seen.mode.
    VideoFilterChain chain;
    std::vector<AvFrm> out;
    run_chain(chain, {described(src)}, dst, VideoFilterChain::scale, nullptr, &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get_pix_fmt(), AV_PIX_FMT_YUV420P);
    // The pixels were not converted, so the frame must keep its BT.709 labels. Tagging it with the
    // target's PQ transfer would make a player show wrong colours.
    EXPECT_EQ(out[0].colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(out[0].color_trc, AVCOL_TRC_BT709);
    EXPECT_TRUE(logged("format transform: overriding output specs"));
}

// ---------------------------------------------------------------------------
// One-off colour conversion and packing

TEST_F(VideoChainText, XformColorspaceConvertsOneFrameThroughZscale) {
    AvFrmSpecs const src = hdr10(AV_PIX_FMT_YUV444P16LE, 16, 8);
    AvFrmSpecs const dst = sdr(AV_PIX_FMT_YUV444P16LE, 16, 8);
    VideoFilterChain chain;
    chain.settings_.colorspace_transform = ColorspaceTransformSettings::none;  // ignored here
    AvFrm const out = chain.xform_colorspace(described(src), dst);
    EXPECT_EQ(out.get_pix_fmt(), AV_PIX_FMT_YUV444P16LE);
    EXPECT_EQ(out.width, 16);
    EXPECT_EQ(out.height, 8);
    std::string const z = quarlo::zscale_filter_chain(src, dst, chain.settings_);
    // Going from PQ to BT.709 needs a tone mapping step. If the zscale text lacked it, the
    // comparison below would still pass, because both sides use the same text.
    ASSERT_NE(z.find("tonemap="), std::string::npos);
    // A single frame has no stream behind it, so the source gets a time base of 1/1 where the
    // streaming tests have 1/48000.
    EXPECT_EQ(chain.filters_desc(), "buffer=width=16:height=8:pix_fmt=yuv444p16le:time_base=1/1," + z +
                                        ",format=pix_fmts=yuv444p16le,buffersink");

    // Nothing to convert still writes the format stage.
    AvFrm const same = chain.xform_colorspace(described(dst), sdr(AV_PIX_FMT_YUV420P, 16, 8));
    EXPECT_EQ(same.get_pix_fmt(), AV_PIX_FMT_YUV420P);
    std::string const text = chain.filters_desc();
    // 35 is the length of the expected tail: 24 characters for ",format=pix_fmts=yuv420p" and 11
    // for ",buffersink". Another format name needs another number.
    EXPECT_EQ(text.substr(text.size() - 35), ",format=pix_fmts=yuv420p,buffersink") << text;

    // The chain is left flushing: the next setup builds afresh.
    AvFrm const f = described(dst);
    EXPECT_TRUE(chain.setup(f, kTb48k, dst, VideoFilterChain::scale, nullptr));
}

TEST_F(VideoChainText, ToPackedFormatInterleavesTheThreeComponents) {
    struct Case {
        AVPixelFormat in;
        AVPixelFormat out;
    };
    Case const cases[] = {{AV_PIX_FMT_YUV444P, AV_PIX_FMT_RGB24},
                          {AV_PIX_FMT_GBRP, AV_PIX_FMT_RGB24},
                          {AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_RGB48LE},
                          {AV_PIX_FMT_GBRP16LE, AV_PIX_FMT_RGB48LE}};
    for (auto const& c : cases) {
        SCOPED_TRACE(av_get_pix_fmt_name(c.in));
        // An odd, small size: 7 pixels give rows of 21 or 42 bytes, so code that ignored linesize
        // and took rows as contiguous would be likely to fail.
        AvFrm src = make_picture(c.in, 7, 5, 3);
        // The samples are only rearranged, not converted, so the colour space label has to survive
        // even though the result has an RGB pixel format.
        src.colorspace = AVCOL_SPC_BT2020_NCL;
        src.pts = 42;
        AvFrm const out = VideoFilterChain::to_packed_format(src);
        ASSERT_EQ(out.get_pix_fmt(), c.out);
        EXPECT_EQ(out.width, 7);
        EXPECT_EQ(out.height, 5);
        EXPECT_EQ(out.pts, 42);
        EXPECT_EQ(out.colorspace, AVCOL_SPC_BT2020_NCL);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(out.data[0]) % 64, 0u);
        AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(c.in);
        // In these planar formats the step of a component is the size of one sample: 1 byte for
        // the 8-bit formats, 2 for the 16-bit ones.
        int const bytes = d->comp[0].step;
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 7; ++x) {
                for (int k = 0; k < 3; ++k) {
                    // Components are looked up through the descriptor and not by plane number.
                    // GBRP stores its planes as G, B, R while its components are listed as R, G,
                    // B, so component 0 comes from plane 2. For YUV444P the component and plane
                    // numbers agree.
                    AVComponentDescriptor const& comp = d->comp[k];
                    uint8_t const* in = src.data[comp.plane] + y * src.linesize[comp.plane] + x * comp.step;
                    // Packed position of component k of pixel x: for x = 2, k = 1 and 2-byte
                    // samples it is (3 * 2 + 1) * 2 = 14 bytes into the row.
                    uint8_t const* got = out.data[0] + y * out.linesize[0] + (3 * x + k) * bytes;
                    ASSERT_EQ(std::memcmp(in, got, static_cast<size_t>(bytes)), 0) << x << "," << y << "," << k;
                }
            }
        }
    }

    // Not planar: a new reference to the same picture.
    AvFrm const rgb = make_picture(AV_PIX_FMT_RGB24, 4, 4, 1);
    AvFrm const same = VideoFilterChain::to_packed_format(rgb);
    // Equal data pointers show that no pixels were copied, so both frames share one buffer.
    EXPECT_EQ(same.data[0], rgb.data[0]);

    struct Refusal {
        int format;
        char const* text;
    };
    // The refusals are matched by the text of the failed condition. YUV420P is planar, but its
    // chroma planes are smaller than its luma plane. The second number lies past the last known
    // format, so it has no descriptor.
    Refusal const refusals[] = {
        {AV_PIX_FMT_YUV420P,
         "src_pix_fmt != AV_PIX_FMT_GBRP && src_pix_fmt != AV_PIX_FMT_GBRP16LE && src_pix_fmt != "
         "AV_PIX_FMT_YUV444P && src_pix_fmt != AV_PIX_FMT_YUV444P16LE"},
        {AV_PIX_FMT_NB + 5, "!src_desc"},
    };
    for (auto const& r : refusals) {
        // The frame has no buffers, so the refusal must come before any pixel is read.
        AvFrm bad;
        bad.format = r.format;
        bad.width = bad.height = 4;
        std::string const message = error_text([&] { VideoFilterChain::to_packed_format(bad); });
        EXPECT_NE(message.find(r.text), std::string::npos) << message;
    }
}

TEST_F(VideoChainText, PlanarToPackedStaysInsideANarrowDestination) {
    AvFrm const src = make_picture(AV_PIX_FMT_YUV444P, 64, 2, 9);
    AvFrm dst;
    dst.format = AV_PIX_FMT_GRAY8;  // one byte per pixel: far too narrow for three
    dst.width = 64;
    dst.height = 2;
    // Alignment 1 keeps the rows free of padding: 64 bytes each, where 64 pixels of three bytes
    // would need 192. A larger alignment could hide a write past the row.
    ASSERT_GE(av_frame_get_buffer(&dst, 1), 0);
    quarlo::planar_to_packed<uint8_t>(src, dst);  // must not write past the rows (ASan watches)
    EXPECT_TRUE(logged("3 * dst.width * sizeof(TData) <= dst_rowbytes"));
    // The first pixel still arrives in full, so a narrow destination cuts the row short and does
    // not cancel the work.
    EXPECT_EQ(dst.data[0][0], src.data[0][0]);
    EXPECT_EQ(dst.data[0][1], src.data[1][0]);
    EXPECT_EQ(dst.data[0][2], src.data[2][0]);
}

// ---------------------------------------------------------------------------
// Pictures bit-identical to the ffmpeg tool with the same filter text

namespace {

struct CliCase {
    char const* name;
    int width, height;
    char interlace;  // y4m interlace tag
    // Only the colours count here. run_cli_case() overwrites format, size, chroma location and
    // aspect, which is why the table can give the size as 0x0.
    AvFrmSpecs src_colours;
    AvFrmSpecs target;
    int mode;
    char const* filters;
    // Pictures expected for the 6 that go in; a filter that makes one picture per field gives 12.
    size_t expected_frames;
};

// Test listings show the case by name, not as a dump of its bytes.
void PrintTo(CliCase const& c, std::ostream* os) { *os << c.name; }

// The chain's text without its buffer source and sink: what ffmpeg gets.
std::string cli_filters(std::string const& desc) {
    // The options of the buffer stage are separated by colons, so the first comma ends that stage.
    // For example "buffer=...,scale=40:30,setsar=1,buffersink" becomes "scale=40:30,setsar=1". At
    // least one stage must stand between source and sink, or there is no text left to cut.
    std::string s = desc.substr(desc.find(',') + 1);
    std::string const sink = ",buffersink";
    EXPECT_EQ(s.substr(s.size() - sink.size()), sink);
    return s.substr(0, s.size() - sink.size());
}

// None of the cases uses clut mode: that converter runs on pull, outside the filter text, so
// ffmpeg could not repeat it from the text. Every case also yields at least one stage of its own,
// as cli_filters() requires.
CliCase const kCliCases[] = {
    CliCase{"scale", 64, 48, 'p', sdr(AV_PIX_FMT_YUV420P, 0, 0), sdr(AV_PIX_FMT_YUV420P, 40, 30),
            ColorspaceTransformSettings::none, nullptr, 6},
    CliCase{"scale_to_nv12", 64, 48, 'p', sdr(AV_PIX_FMT_YUV420P, 0, 0), sdr(AV_PIX_FMT_NV12, 96, 72),
            ColorspaceTransformSettings::none, nullptr, 6},
    CliCase{"crop", 64, 48, 'p', sdr(AV_PIX_FMT_YUV420P, 0, 0), sdr(AV_PIX_FMT_YUV420P, 64, 47),
            ColorspaceTransformSettings::none, nullptr, 6},
    CliCase{"deinterlace_frames", 64, 48, 't', sdr(AV_PIX_FMT_YUV420P, 0, 0), sdr(AV_PIX_FMT_YUV420P, 64, 48),
            ColorspaceTransformSettings::none, "yadif=mode=send_frame:parity=auto:deint=interlaced", 6},
    CliCase{"deinterlace_fields", 64, 48, 'b', sdr(AV_PIX_FMT_YUV420P, 0, 0), sdr(AV_PIX_FMT_YUV420P, 64, 48),
            ColorspaceTransformSettings::none, "yadif=mode=send_field:parity=bff:deint=interlaced", 12},
    CliCase{"zscale_to_hdr10", 64, 48, 'p', sdr(AV_PIX_FMT_YUV420P, 0, 0), hdr10(AV_PIX_FMT_YUV420P10LE, 64, 48),
            ColorspaceTransformSettings::zscale, nullptr, 6},
};

// A case's input pictures as a YUV4MPEG2 file, what our chain makes of them
// (pictures one after the other) and its filter text as ffmpeg takes it.
struct CliRun {
    Bytes y4m;
    std::vector<Bytes> ours;
    std::string vf;
};

CliRun run_cli_case(CliCase const& c) {
    constexpr int kFrames = 6;
    CliRun run;
    std::vector<AvFrm> frames;
    std::string const header = vusk_test::y4m_header(c.width, c.height, c.interlace);
    // The stream header is written once; each picture then follows as a "FRAME" line and its
    // packed planes.
    run.y4m.insert(run.y4m.end(), header.begin(), header.end());
    for (int i = 0; i < kFrames; ++i) {
        AvFrmSpecs s = c.src_colours;
        s.format = AV_PIX_FMT_YUV420P;
        s.width = c.width;
        s.height = c.height;
        s.chroma_location = AVCHROMA_LOC_CENTER;
        s.sample_aspect_ratio = AVRational{1, 1};
        // The seeds run 1, 12, 23 and so on up to 56, so the pictures differ and a lost, repeated
        // or swapped one shows up in the comparison.
        AvFrm f = described(s, static_cast<uint32_t>(i * 11 + 1));
        f.pts = i * 1920;
        // yadif with deint=interlaced works only on frames marked as interlaced. The flags must
        // agree with the tag in the y4m header, from which ffmpeg learns the same thing: 't' means
        // top field first, 'b' bottom field first, 'p' neither.
        f.interlaced_frame = c.interlace != 'p';
        f.top_field_first = c.interlace == 't';
        Bytes const raw = vusk_test::packed_bytes(f);
        std::string const tag = "FRAME\n";
        run.y4m.insert(run.y4m.end(), tag.begin(), tag.end());
        run.y4m.insert(run.y4m.end(), raw.begin(), raw.end());
        frames.push_back(f);
    }
    VideoFilterChain chain;
    chain.settings_.colorspace_transform = c.mode;
    run.ours = run_chain(chain, frames, c.target, VideoFilterChain::scale, c.filters);
    run.vf = cli_filters(chain.filters_desc());
    return run;
}

// ffmpeg's pictures for every case by name, from one ffmpeg run with an input
// and an output per case, made when the first case asks for them.
std::map<std::string, Bytes> const& cli_pictures() {
    // A static local is initialised once, on the first call, so all cases share one ffmpeg run.
    // The cases are computed again here, which gives the same input as in the test itself because
    // the seeds are fixed.
    static std::map<std::string, Bytes> const pictures = [] {
        std::map<std::string, Bytes> out;
        vusk_test::ScratchDir dir;
        std::string inputs, outputs;
        for (size_t i = 0; i < std::size(kCliCases); ++i) {
            CliCase const& c = kCliCases[i];
            std::string const in = dir.path(std::string(c.name) + ".y4m");
            CliRun const run = run_cli_case(c);
            vusk_test::write_file(in, run.y4m);
            // The decoder labels the pictures with the same colours as ours.
            inputs += std::string(" -colorspace ") + av_color_space_name(c.src_colours.colorspace) +
                      " -color_primaries " + av_color_primaries_name(c.src_colours.color_primaries) + " -color_trc " +
                      av_color_transfer_name(c.src_colours.color_trc) + " -color_range " +
                      av_color_range_name(c.src_colours.color_range) + " -i " + in;
            // The map index is the position in kCliCases, so inputs and outputs must be added in
            // the same order. Passthrough keeps ffmpeg from repeating or dropping pictures to hold
            // a frame rate, which would upset the picture count.
            outputs += " -map " + std::to_string(i) + ":v -vf \"" + run.vf +
                       "\" -fps_mode passthrough -f rawvideo " + dir.path(std::string(c.name) + ".raw");
        }
        // ASSERT can't be used in a lambda that returns a value, so a failed run is recorded and
        // the code goes on.
        EXPECT_TRUE(vusk_test::run_ffmpeg(inputs + outputs)) << inputs + outputs;
        for (CliCase const& c : kCliCases) out[c.name] = vusk_test::read_file(dir.path(std::string(c.name) + ".raw"));
        return out;
    }();
    return pictures;
}

}  // namespace

class VideoChainMatchesFfmpeg : public ::testing::TestWithParam<CliCase> {};

TEST_P(VideoChainMatchesFfmpeg, SameFilterTextSamePictures) {
    CliCase const& c = GetParam();
    CliRun const run = run_cli_case(c);
    ASSERT_EQ(run.ours.size(), c.expected_frames);
    Bytes joined;
    // The raw file holds its pictures back to back without separators, so ours are joined in the
    // same way before comparing.
    for (auto const& b : run.ours) joined.insert(joined.end(), b.begin(), b.end());
    Bytes const& theirs = cli_pictures().at(c.name);
    EXPECT_EQ(vusk_test::first_difference(joined, theirs), -1)
        << run.vf << ": " << joined.size() << " vs " << theirs.size() << " bytes";
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, VideoChainMatchesFfmpeg, ::testing::ValuesIn(kCliCases),
                         [](::testing::TestParamInfo<CliCase> const& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Audio

namespace {

// Interleaved s16 stereo: two tones and a little noise.
Bytes make_s16_stereo(int samples) {
    // Four bytes per sample: two channels of two bytes, left first.
    Bytes out(static_cast<size_t>(samples) * 4);
    uint32_t x = 99;
    for (int i = 0; i < samples; ++i) {
        // A fixed starting value and wrapping unsigned arithmetic give the same noise on every
        // run.
        x = x * 1103515245u + 12345u;
        // The noise lies between -256 and 255, so the left channel stays within about 12256 and
        // the cast to 16 bits can't overflow.
        auto const l = static_cast<int16_t>(12000 * std::sin(i * 0.031) + static_cast<int>((x >> 16) % 512) - 256);
        auto const r = static_cast<int16_t>(9000 * std::sin(i * 0.107 + 1.0));
        std::memcpy(&out[static_cast<size_t>(i) * 4], &l, 2);
        std::memcpy(&out[static_cast<size_t>(i) * 4 + 2], &r, 2);
    }
    return out;
}

}  // namespace

TEST(AudioChain, TextsAndRebuilds) {
    AudioFilterChain a;
    EXPECT_TRUE(a.setup(kTb48k, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP, 44100,
                        AV_CH_LAYOUT_5POINT1, nullptr));
    std::string const plain = a.filters_desc();
    // The layouts are printed as channel masks: stereo is 0x1 + 0x2 = 0x3, and 5.1 with side
    // speakers is 0xf + 0x200 + 0x400 = 0x60f.
    EXPECT_EQ(plain,
              "abuffer=time_base=1/48000:sample_rate=48000:sample_fmt=s16:channel_layout=0x3,"
              "aformat=sample_fmts=fltp:sample_rates=44100:channel_layouts=0x60f,abuffersink");
    EXPECT_FALSE(a.setup(kTb48k, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP, 44100,
                         AV_CH_LAYOUT_5POINT1, ""));
    // "anull" leaves the text as it is, but is another filter text.
    EXPECT_TRUE(a.setup(kTb48k, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP, 44100,
                        AV_CH_LAYOUT_5POINT1, "anull"));
    EXPECT_EQ(a.filters_desc(), plain);
    EXPECT_TRUE(a.setup(kTb48k, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP, 44100,
                        AV_CH_LAYOUT_5POINT1, "volume=0.5"));
    // The caller's filter stands before aformat, so it works on the input's format, rate and
    // layout.
    EXPECT_NE(a.filters_desc().find("channel_layout=0x3,volume=0.5,aformat="), std::string::npos);

    // Every input and output trait rebuilds, the output layout included.
    struct Change {
        char const* name;
        AVRational tb;
        AVSampleFormat in_fmt;
        int in_rate;
        long long in_layout;
        AVSampleFormat out_fmt;
        int out_rate;
        long long out_layout;
    };
    // Each row differs from the baseline of s16, 48000 Hz and stereo on both sides in exactly one
    // trait.
    Change const changes[] = {
        {"in fmt", kTb48k, AV_SAMPLE_FMT_FLT, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO},
        {"in rate", kTb48k, AV_SAMPLE_FMT_S16, 44100, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO},
        {"in layout", kTb48k, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO},
        {"out fmt", kTb48k, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S32, 48000, AV_CH_LAYOUT_STEREO},
        {"out rate", kTb48k, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 32000, AV_CH_LAYOUT_STEREO},
        {"out layout", kTb48k, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_MONO},
        {"time base", AVRational{1, 90000}, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 48000,
         AV_CH_LAYOUT_STEREO},
    };
    for (auto const& c : changes) {
        SCOPED_TRACE(c.name);
        AudioFilterChain b;
        ASSERT_TRUE(b.setup(kTb48k, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 48000,
                            AV_CH_LAYOUT_STEREO, nullptr));
        // The same call three times: it builds for the changed trait, then keeps the graph, and
        // after a flush builds again though nothing changed.
        EXPECT_TRUE(b.setup(c.tb, c.in_fmt, c.in_rate, c.in_layout, c.out_fmt, c.out_rate, c.out_layout, nullptr));
        EXPECT_FALSE(b.setup(c.tb, c.in_fmt, c.in_rate, c.in_layout, c.out_fmt, c.out_rate, c.out_layout, nullptr));
        b.push(nullptr);
        EXPECT_TRUE(b.setup(c.tb, c.in_fmt, c.in_rate, c.in_layout, c.out_fmt, c.out_rate, c.out_layout, nullptr));
    }

    AudioFilterChain bad;
    EXPECT_NE(error_text([&] {
                  bad.setup(kTb48k, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 48000,
                            AV_CH_LAYOUT_STEREO, "nosuchfilter");
              }),
              "");
    EXPECT_FALSE(bad.has_graph());
}

TEST(AudioChain, ConvertsLikeFfmpeg) {
    struct Case {
        char const* name;
        AVSampleFormat out_fmt;
        char const* cli_format;
        int out_rate;
        long long out_layout;
    };
    // cli_format must name the same sample layout as out_fmt. All three formats are interleaved,
    // which is why the drain below can take every channel from data[0].
    Case const cases[] = {
        {"rate", AV_SAMPLE_FMT_S16, "s16le", 44100, AV_CH_LAYOUT_STEREO},
        {"format and downmix", AV_SAMPLE_FMT_FLT, "f32le", 48000, AV_CH_LAYOUT_MONO},
        {"all three", AV_SAMPLE_FMT_S32, "s32le", 32000, AV_CH_LAYOUT_5POINT1},
    };
    constexpr int kSamples = 10000;
    Bytes const input = make_s16_stereo(kSamples);
    vusk_test::ScratchDir dir;
    vusk_test::write_file(dir.path("in.raw"), input);
    // Ours first, case by case; then one ffmpeg run gives every case's
    // conversion of the same input as an output of its own.
    std::vector<Bytes> ours_by_case;
    std::string cli = "-f s16le -ar 48000 -ac 2 -i " + dir.path("in.raw");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AudioFilterChain chain;
        // The reference is good only until the next emplace_back(), which may move the elements.
        // It is used within this round of the loop alone.
        Bytes& ours = ours_by_case.emplace_back();
        AvFrm out;
        AVRational tb{0, 1};
        auto drain = [&] {
            while (chain.pull(&out, tb)) {
                EXPECT_EQ(out.format, c.out_fmt);
                EXPECT_EQ(out.sample_rate, c.out_rate);
                EXPECT_EQ(static_cast<long long>(out.ch_layout.u.mask), c.out_layout);
                EXPECT_EQ(tb.den, c.out_rate);
                // Bytes in the frame: 1024 samples of 5.1 in s32 would be 1024 * 6 * 4 = 24576.
                // The linesize is not used because it may include padding.
                size_t const n = static_cast<size_t>(out.nb_samples) * static_cast<size_t>(out.ch_layout.nb_channels) *
                                 static_cast<size_t>(av_get_bytes_per_sample(c.out_fmt));
                ours.insert(ours.end(), out.data[0], out.data[0] + n);
            }
        };
        // 10000 samples make nine full chunks (9216) and a last one of 784, so a short final frame
        // is covered too.
        constexpr int kChunk = 1024;
        for (int at = 0; at < kSamples; at += kChunk) {
            int const n = std::min(kChunk, kSamples - at);
            // Only the first call builds; the later ones find the same traits and keep the graph.
            // A rebuild in mid-stream would lose the samples the resampler still holds.
            chain.setup(kTb48k, AV_SAMPLE_FMT_S16, 48000, AV_CH_LAYOUT_STEREO, c.out_fmt, c.out_rate, c.out_layout,
                        nullptr);
            AvFrm in;
            in.format = AV_SAMPLE_FMT_S16;
            in.sample_rate = 48000;
            in.nb_samples = n;
            av_channel_layout_default(&in.ch_layout, 2);
            ASSERT_GE(av_frame_get_buffer(&in, 0), 0);
            std::memcpy(in.data[0], &input[static_cast<size_t>(at) * 4], static_cast<size_t>(n) * 4);
            // In ticks of 1/48000 the pts is simply the index of the chunk's first sample, so the
            // chunks follow each other without a gap.
            in.pts = at;
            chain.push(&in);
            drain();
        }
        // A resampler holds back some samples until the input ends; without the flush our output
        // would be shorter than ffmpeg's.
        chain.push(nullptr);
        drain();

        // The first comma ends the abuffer stage, and the sink is cut off below, which leaves just
        // the filters that ffmpeg has to run.
        std::string const af = chain.filters_desc().substr(chain.filters_desc().find(',') + 1);
        std::string const filter = af.substr(0, af.rfind(",abuffersink"));
        // This case's entry is already in the list, so the first file is out1.raw. The comparison
        // loop below counts from 0 and therefore reads i + 1.
        cli += " -map 0:a -af \"" + filter + "\" -f " + c.cli_format + " " +
               dir.path("out" + std::to_string(ours_by_case.size()) + ".raw");
    }
    ASSERT_TRUE(vusk_test::run_ffmpeg(cli)) << cli;
    for (size_t i = 0; i < ours_by_case.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Bytes const& ours = ours_by_case[i];
        Bytes const theirs = vusk_test::read_file(dir.path("out" + std::to_string(i + 1) + ".raw"));
        EXPECT_EQ(vusk_test::first_difference(ours, theirs), -1) << ours.size() << " vs " << theirs.size();
    }
}
