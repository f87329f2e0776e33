// The engine's way into FFmpeg's filter graphs. A VideoFilterChain turns a
// stream of pictures into pictures of another size, pixel format and colour
// description (optionally through extra filter text such as a deinterlacer),
// hiding hardware frames, colour conversion and the rebuilding of the graph
// when the input changes. An AudioFilterChain converts sample format, rate
// and channel layout.
//
// Calling order: setup before each frame (it rebuilds only when needed), push
// the frame, then pull until it returns false; at the end push(nullptr) and
// pull until false. A caller that sees same_traits turn false on a built
// chain flushes the old graph first and then calls setup.
//
// A chain is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

#include "media/ffhack.h"
#include "media/quarlo_clut_interface.h"
#include "media/quarlo_ffmpeg_utils.h"
#include "media/quarlo_filter_texts.h"

struct AVFilterContext;
struct AVFilterGraph;
struct AVFilterInOut;
struct AVFrame;
struct AVBufferRef;

namespace quarlo {

// Makes sure libavfilter's filters are available before the first graph.
void ensure_avfilters_are_registered();

// False when either pixel format has no descriptor, else whether the
// lookup-table converter handles the pair.
bool pixel_transform_supports(AvFrmSpecs const& src, AvFrmSpecs const& dst);

// Interleaves the first three components of a planar picture (8-bit or
// 16-bit samples) into plane 0 of dst, which must be allocated.
template <typename TData>
void planar_to_packed(AvFrm const& src, AvFrm& dst);

class VideoFilterChain {
public:
    enum Opts : int { none = 0, scale = 1 };

    VideoFilterChain();
    ~VideoFilterChain();
    VideoFilterChain(VideoFilterChain const&) = delete;
    VideoFilterChain& operator=(VideoFilterChain const&) = delete;

    // Frees the graph; keeps threads_, settings_, the converter and the texts.
    void reset();
    // Whether the current graph was built for frames like src, the target dst
    // and the filter text (null counts as empty).
    bool same_traits(AvFrm const& src, AvFrmSpecs const& dst, char const* filters) const;
    // Builds the graph for frames like src; false when the existing graph
    // fits and nothing was rebuilt. Throws Error when the graph cannot be
    // built (the chain then has no graph until the next successful setup).
    bool setup(AvFrm const& src, AVRational const& time_base, AvFrmSpecs const& dst, Opts opts,
               char const* filters);
    // Hands one frame (time stamps in the setup time base) to the graph,
    // which takes over its buffers; null starts the flush.
    void push(AVFrame* frame);
    // One filtered frame and its time base; false when none is ready or the
    // stream has ended.
    bool pull(AVFrame* frame, AVRational& time_base);

    // Converts one software frame to dst's description through a one-off
    // zscale graph (whatever settings_ choose); leaves the chain flushing.
    AvFrm xform_colorspace(AvFrm const& src, AvFrmSpecs const& dst);
    // The picture with its three planes interleaved into one (yuv444p and
    // gbrp become rgb24, their 16-bit twins rgb48le, values kept as they
    // are), or a new reference to src when it is not planar.
    static AvFrm to_packed_format(AvFrm const& src);

    bool has_graph() const { return src_ != nullptr && sink_ != nullptr; }
    std::string const& filters_desc() const { return filters_desc_; }
    std::string const& filters() const { return filters_; }
    AVRational time_base() const { return time_base_; }
    AvFrmSpecs const& in_specs() const { return in_specs_; }
    AvFrmSpecs const& out_specs() const { return out_specs_; }
    std::shared_ptr<ClutTransformInterface> const& xform() const { return xform_; }

    // Thread count of the filter graph; 0 lets the library choose.
    int threads_ = 1;
    // How colour descriptions are converted; an owner may replace it before
    // setup or xform_colorspace.
    ColorspaceTransformSettings settings_;

private:
    AVPixelFormat setup_input_filters(AvFrm const& src, AvFrmSpecs const& dst, std::string& text) const;
    void setup_filter_links(int threads);

    AvFrmSpecs in_specs_;
    AvFrmSpecs out_specs_;
    AVBufferRef* hw_frames_ctx_ = nullptr;
    std::shared_ptr<ClutTransformInterface> xform_;
    bool flushing_ = false;
    std::string filters_desc_;
    std::string filters_;
    AVRational time_base_ = {0, 1};
    AVFilterContext* src_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    AVFilterInOut* outputs_ = nullptr;
    AVFilterInOut* inputs_ = nullptr;
    AVFilterGraph* graph_ = nullptr;
};

class AudioFilterChain {
public:
    AudioFilterChain();
    ~AudioFilterChain();
    AudioFilterChain(AudioFilterChain const&) = delete;
    AudioFilterChain& operator=(AudioFilterChain const&) = delete;

    void reset();
    // Layouts are FFmpeg channel masks. False when nothing was rebuilt (the
    // output layout and the time base do not take part in that decision).
    bool setup(AVRational const& time_base, AVSampleFormat in_fmt, int in_rate, long long in_layout,
               AVSampleFormat out_fmt, int out_rate, long long out_layout, char const* filters);
    void push(AVFrame* frame);
    bool pull(AVFrame* frame, AVRational& time_base);

    bool has_graph() const { return src_ != nullptr && sink_ != nullptr; }
    std::string const& filters_desc() const { return filters_desc_; }

private:
    bool flushing_ = false;
    std::string filters_desc_;
    std::string filters_;
    AVRational time_base_ = {0, 1};
    AVSampleFormat in_fmt_ = AV_SAMPLE_FMT_NONE;
    AVSampleFormat out_fmt_ = AV_SAMPLE_FMT_NONE;
    int in_rate_ = -1;
    int out_rate_ = -1;
    long long in_layout_ = -1;
    long long out_layout_ = -1;
    AVFilterContext* src_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    AVFilterInOut* outputs_ = nullptr;
    AVFilterInOut* inputs_ = nullptr;
    AVFilterGraph* graph_ = nullptr;
};

}  // namespace quarlo
