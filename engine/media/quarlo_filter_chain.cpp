/*
 * Builds FFmpeg filter graphs from text and runs video or audio frames through them. A chain's
 * setup writes the description and builds the graph, or returns false when the running one still
 * fits; push then feeds frames, with null as the end of input, and pull fetches results until it
 * returns false. Once flushing has begun, the next setup rebuilds. Video colours are changed
 * either by a zscale stage inside the graph or by a converter that pull applies to what leaves it.
 * Both chains share the helpers that build, free, feed and drain a graph.
 */
#include "media/quarlo_filter_chain.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <sstream>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "core/exception.h"
#include "media/ff_error.h"

namespace quarlo {

namespace {

// Chains on several threads may ask at once.
std::atomic<bool> registered{false};

char const* filter_pix_fmt_name(int format) {
    char const* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    // The result is streamed or appended to the graph text, which a null pointer would break.
    return name != nullptr ? name : "none";
}

char const* sample_fmt_name(AVSampleFormat format) {
    char const* name = av_get_sample_fmt_name(format);
    return name != nullptr ? name : "none";
}

bool is_hw_format(AVPixelFormat format) {
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(format);
    // AV_PIX_FMT_NONE has no descriptor and counts as software, so a hardware source with an unset
    // target format is downloaded.
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0;
}

// Compares raw values, so an unspecified field differs from a set one and counts as a change of
// colour.
bool same_colours(AVFrame const& f, AvFrmSpecs const& s) {
    return f.colorspace == s.colorspace && f.color_range == s.color_range &&
           f.color_primaries == s.color_primaries && f.color_trc == s.color_trc;
}

bool named(AVFilterContext const* ctx, char const* name) {
    // Looks at the filter's type, such as "buffer", and not at the instance name it has in the
    // graph.
    return ctx->filter != nullptr && std::strcmp(ctx->filter->name, name) == 0;
}

// The graph's source: follows input links depth-first from ctx.
AVFilterContext* lookup_src(AVFilterContext* ctx, char const* name) {
    if (ctx == nullptr) return nullptr;
    // A match needs the right shape as well as the name: no inputs and one output. The first match
    // wins, and null means that none was reached.
    if (ctx->nb_inputs == 0 && ctx->nb_outputs == 1 && named(ctx, name)) return ctx;
    for (unsigned i = 0; i < ctx->nb_inputs; ++i) {
        AVFilterLink* link = ctx->inputs[i];
        if (link == nullptr) continue;
        if (AVFilterContext* found = lookup_src(link->src, name)) return found;
    }
    return nullptr;
}

// The graph's sink: follows output links depth-first from ctx.
AVFilterContext* lookup_sink(AVFilterContext* ctx, char const* name) {
    // build_graph passes the result of the source lookup straight in, so a missing source arrives
    // here as null and gives a missing sink.
    if (ctx == nullptr) return nullptr;
    if (ctx->nb_inputs == 1 && ctx->nb_outputs == 0 && named(ctx, name)) return ctx;
    for (unsigned i = 0; i < ctx->nb_outputs; ++i) {
        AVFilterLink* link = ctx->outputs[i];
        if (link == nullptr) continue;
        if (AVFilterContext* found = lookup_sink(link->dst, name)) return found;
    }
    return nullptr;
}

// Everything up to the hardware download works on the source's device and
// frames; the download's output is plain memory again.
void attach_hw_context(AVFilterGraph* graph, AVBufferRef* hw_frames_ctx) {
    // Has to run after parsing, when the filters and links exist, and before
    // avfilter_graph_config, when the filters read these contexts. It walks the filters in the
    // order the text lists them.
    auto const* frames = reinterpret_cast<AVHWFramesContext const*>(hw_frames_ctx->data);
    for (unsigned i = 0; i < graph->nb_filters; ++i) {
        AVFilterContext* filter_ctx = graph->filters[i];
        QZ_ASSERT(!filter_ctx->hw_device_ctx);
        av_buffer_unref(&filter_ctx->hw_device_ctx);
        filter_ctx->hw_device_ctx = av_buffer_ref(frames->device_ref);
        // The download itself still needs the device, so the loop stops only after setting it. Its
        // output link and the filters behind it get no hardware context.
        if (named(filter_ctx, "hwdownload")) break;
        for (unsigned o = 0; o < filter_ctx->nb_outputs; ++o) {
            AVFilterLink* link = filter_ctx->outputs[o];
            if (link == nullptr) continue;
            QZ_ASSERT(!link->hw_frames_ctx);
            av_buffer_unref(&link->hw_frames_ctx);
            // Each filter and link holds a reference of its own, which is released with the graph;
            // the caller's reference is untouched.
            link->hw_frames_ctx = av_buffer_ref(hw_frames_ctx);
        }
    }
}

// Parses and configures desc into a new graph and finds its two ends.
// threads < 0 keeps the library's default thread count.
void build_graph(std::string const& desc, int threads, AVBufferRef* hw_frames_ctx, char const* src_name,
                 char const* sink_name, AVFilterGraph*& graph, AVFilterInOut*& outputs, AVFilterInOut*& inputs,
                 AVFilterContext*& src, AVFilterContext*& sink) {
    // Writes straight into the chain's members, so what was allocated before a throw stays there
    // for the next reset or the destructor to free.
    ensure_avfilters_are_registered();
    graph = avfilter_graph_alloc();
    if (graph == nullptr) QZ_FAIL_AV(AVERROR(ENOMEM));
    // Must be set before parsing, because the thread count has to be in place before filters are
    // added to the graph.
    if (threads >= 0) graph->nb_threads = threads;
    // The two lists receive the pads that the text leaves open; free_graph releases them.
    int err = avfilter_graph_parse2(graph, desc.c_str(), &inputs, &outputs);
    if (err < 0) QZ_FAIL_AV(err);
    if (hw_frames_ctx != nullptr) attach_hw_context(graph, hw_frames_ctx);
    err = avfilter_graph_config(graph, nullptr);
    if (err < 0) QZ_FAIL_AV(err);
    // Both setups begin their text with the buffer source, so the first filter is normally the
    // source itself. An empty graph gives null and fails below.
    src = graph->nb_filters > 0 ? lookup_src(graph->filters[0], src_name) : nullptr;
    sink = lookup_sink(src, sink_name);
    if (src == nullptr || sink == nullptr) {
        // Cleared together, so that push_frame and pull_frame do not see half a graph.
        src = sink = nullptr;
        QZ_FAIL("%s:%d, assertion failed: %s", __FILE__, __LINE__, "src_ && sink_");
    }
}

void free_graph(AVFilterGraph*& graph, AVFilterInOut*& outputs, AVFilterInOut*& inputs, AVFilterContext*& src,
                AVFilterContext*& sink) {
    // These calls accept null and set their pointer to null, so this may run twice in a row. The
    // graph owns src and sink, which are therefore only cleared.
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    avfilter_graph_free(&graph);
    src = nullptr;
    sink = nullptr;
}

// A null frame marks the end of input: the first is passed on and later ones are ignored. A real
// frame after it breaks the calling order until a reset clears the flag.
void push_frame(AVFilterContext* src, bool& flushing_, AVFrame* frame) {
    if (frame == nullptr) {
        if (flushing_) return;
        flushing_ = true;
    } else {
        QZ_ASSERT(!flushing_);
        // A graph that failed to build has no source to take the frame.
        QZ_THROW_IF(src == nullptr);
    }
    // Only a flush gets here without a source; there is nothing to drain, so it just leaves the
    // flag set.
    if (src == nullptr) return;
    // For a reference-counted frame the call takes over the reference and leaves the caller's
    // frame blank.
    int const err = av_buffersrc_add_frame(src, frame);
    if (err < 0) QZ_FAIL_AV(err);
}

bool pull_frame(AVFilterContext* sink, AVFrame* frame, AVRational& time_base) {
    // Released first, so that on a false return the caller holds an empty frame and not the
    // previous picture or samples.
    av_frame_unref(frame);
    if (sink == nullptr) return false;
    int const err = av_buffersink_get_frame(sink, frame);
    // The first code asks for more input, the second says the flushed graph is drained. Both end a
    // pull loop normally, and the caller sees no difference between them.
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return false;
    if (err < 0) QZ_FAIL_AV(err);
    // Filters may change the time base, so timestamps must be read with the sink's and not with
    // the one given to setup. It is written only when a frame was delivered.
    time_base = sink->inputs[0]->time_base;
    return true;
}

}  // namespace

void ensure_avfilters_are_registered() {
    // FFmpeg 5 has every filter available without registration.
    registered.store(true, std::memory_order_relaxed);
}

bool pixel_transform_supports(AvFrmSpecs const& src, AvFrmSpecs const& dst) {
    AVPixFmtDescriptor const* s = av_pix_fmt_desc_get(src.format);
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(dst.format);
    // An unset or unknown format on either side gives false, which keeps setup from creating a
    // converter.
    if (s == nullptr || d == nullptr) return false;
    return pixel_transform_supports(*s, *d);
}

// Writes component c of pixel x to out[3 * x + c]. Components follow the descriptor's order and
// not the plane order, so GBRP comes out as R, G, B. YUV samples are stored as Y, U, V without any
// colour conversion. TData must match the sample size of both pictures.
template <typename TData>
void planar_to_packed(AvFrm const& src, AvFrm& dst) {
    AVPixFmtDescriptor const* src_desc = av_pix_fmt_desc_get(src.sw_pix_fmt());
    QZ_THROW_IF(!src_desc);
    // A zero or negative linesize counts as no room, which brings width below down to 0 and copies
    // nothing.
    size_t const dst_rowbytes = dst.linesize[0] > 0 ? static_cast<size_t>(dst.linesize[0]) : 0;
    QZ_ASSERT(3 * dst.width * sizeof(TData) <= dst_rowbytes);
    // Never write past a destination row or read past the source picture.
    int const width = static_cast<int>(
        std::min<size_t>(static_cast<size_t>(std::min(src.width, dst.width)), dst_rowbytes / (3 * sizeof(TData))));
    int const height = std::min(src.height, dst.height);
    for (int y = 0; y < height; ++y) {
        auto* out = reinterpret_cast<TData*>(dst.data[0] + static_cast<ptrdiff_t>(y) * dst.linesize[0]);
        for (int c = 0; c < 3; ++c) {
            AVComponentDescriptor const& comp = src_desc->comp[c];
            // RGB components are full size in all their planes; in YUV the second and third may be
            // subsampled.
            bool const chroma = c > 0 && !(src_desc->flags & AV_PIX_FMT_FLAG_RGB);
            // With 4:2:0 both shifts are 1: output pixel x = 5, y = 3 reads chroma column 2 of row
            // 1, so one chroma sample serves a block of 2 by 2 pixels.
            int const row = chroma ? y >> src_desc->log2_chroma_h : y;
            int const shift_w = chroma ? src_desc->log2_chroma_w : 0;
            uint8_t const* in = src.data[comp.plane] + static_cast<ptrdiff_t>(row) * src.linesize[comp.plane] + comp.offset;
            for (int x = 0; x < width; ++x) {
                TData v;
                // comp.step is the distance in bytes between neighbouring samples. Copying the
                // bytes avoids an unaligned or wrongly typed 16-bit read through a byte pointer.
                std::memcpy(&v, in + static_cast<ptrdiff_t>(x >> shift_w) * comp.step, sizeof v);
                out[3 * x + c] = v;
            }
        }
    }
}

// The template's body is only in this file, so code elsewhere can link to just these two sample
// types.
template void planar_to_packed<uint8_t>(AvFrm const& src, AvFrm& dst);
template void planar_to_packed<uint16_t>(AvFrm const& src, AvFrm& dst);

// ---------------------------------------------------------------------------
// VideoFilterChain

VideoFilterChain::VideoFilterChain() {
    // reset frees what the members point to, so their pointers must already be null when this body
    // runs.
    reset();
}

VideoFilterChain::~VideoFilterChain() {
    reset();
    xform_.reset();
}

// Leaves xform_, filters_ and filters_desc_ alone. setup replaces or drops the converter on each
// of its colour paths, and xform_colorspace drops it itself.
void VideoFilterChain::reset() {
    free_graph(graph_, outputs_, inputs_, src_, sink_);
    time_base_ = AVRational{0, 1};
    in_specs_.clear();
    out_specs_.clear();
    av_buffer_unref(&hw_frames_ctx_);
    flushing_ = false;
}

bool VideoFilterChain::same_traits(AvFrm const& src, AvFrmSpecs const& dst, char const* filters) const {
    ensure_avfilters_are_registered();
    // Both sides must be hardware or both software; past this test the next line can read
    // hw_frames_ctx_ without meeting null.
    if ((src.hw_frames_ctx != nullptr) != (hw_frames_ctx_ != nullptr)) return false;
    // Each reference is a separate object, so the shared data pointer tells whether two of them
    // mean the same frames context.
    if (src.hw_frames_ctx != nullptr && src.hw_frames_ctx->data != hw_frames_ctx_->data) return false;
    if (!same_specs(in_specs_, AvFrmSpecs(src)) || !same_specs(out_specs_, dst)) return false;
    // Null filter text equals empty text, as setup stores it.
    return filters_ == (filters != nullptr ? filters : "");
}

// Writes the head of the graph and returns the pixel format that frames have after it, which setup
// compares with the target. A software YUV420P frame of 1920x1080 at 1/25 gives
// "buffer=width=1920:height=1080:pix_fmt=yuv420p:time_base=1/25". It reads time_base_, which must
// therefore be set beforehand.
AVPixelFormat VideoFilterChain::setup_input_filters(AvFrm const& src, AvFrmSpecs const& dst, std::string& text) const {
    std::ostringstream os;
    os << "buffer=width=" << src.width << ":height=" << src.height << ":pix_fmt=" << filter_pix_fmt_name(src.format)
       << ":time_base=" << time_base_.num << "/" << time_base_.den;
    if (src.sample_aspect_ratio.num != 0) {
        os << ":sar=" << src.sample_aspect_ratio.num << "/" << src.sample_aspect_ratio.den;
    }
    AVPixelFormat result = src.get_pix_fmt();
    if (src.hw_frames_ctx != nullptr && !is_hw_format(dst.format)) {
        os << ",hwdownload";
        AVPixelFormat* formats = nullptr;
        int const err =
            av_hwframe_transfer_get_formats(src.hw_frames_ctx, AV_HWFRAME_TRANSFER_DIRECTION_FROM, &formats, 0);
        QZ_ASSERT(formats);
        if (err >= 0 && formats != nullptr && formats[0] != AV_PIX_FMT_NONE) {
            // The first listed format is the default, but the target's own is taken when the
            // device can deliver it, which spares a conversion later.
            result = formats[0];
            for (AVPixelFormat const* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
                if (*f == dst.format) result = dst.format;
            }
        } else {
            // Nothing listed: the frames context's own software format is the
            // one a download can always produce.
            result = src.sw_pix_fmt();
        }
        // The library allocated the list for the caller to free; null is accepted.
        av_freep(&formats);
        os << ",format=pix_fmts=" << filter_pix_fmt_name(result);
    }
    text = os.str();
    return result;
}

bool VideoFilterChain::setup(AvFrm const& src, AVRational const& time_base, AvFrmSpecs const& dst, Opts opts,
                             char const* filters) {
    ensure_avfilters_are_registered();
    QZ_THROW_IF(src.get_pix_fmt() == AV_PIX_FMT_NONE);
    std::string const extra = filters != nullptr ? filters : "";
    // A chain whose last build failed has no graph and is always rebuilt.
    if (has_graph() && same_traits(src, dst, extra.c_str()) && !flushing_) return false;

    // Comes before the assignments below because it clears the same members. Frames still inside
    // the old graph are lost here.
    reset();
    time_base_ = time_base;
    in_specs_ = AvFrmSpecs(src);
    out_specs_ = dst;
    if (src.hw_frames_ctx != nullptr) hw_frames_ctx_ = av_buffer_ref(src.hw_frames_ctx);

    // Stages are appended in the order frames meet them: source and download, the caller's
    // filters, scaling, colour, final format, sink.
    std::string text;
    AVPixelFormat const stage_format = setup_input_filters(src, dst, text);
    // "null" is FFmpeg's pass-through video filter, so leaving it out changes nothing. filters_
    // still keeps the text as given for the next comparison.
    if (!extra.empty() && extra != "null") text += "," + extra;
    if (opts == scale) {
        std::string const s = scale_filter_chain(src.width, src.height, dst.width, dst.height, nullptr);
        if (!s.empty()) text += "," + s;
    }

    bool converter = false;
    bool colour_stage = false;
    if (same_colours(src, dst)) {
        // A converter left from an earlier setup has to go, or pull would still apply it.
        xform_.reset();
    } else if (settings_.colorspace_transform == ColorspaceTransformSettings::clut &&
               pixel_transform_supports(in_specs_, out_specs_)) {
        // The frames reach the converter already scaled.
        AvFrmSpecs from = in_specs_;
        if (dst.width > 0) from.width = dst.width;
        if (dst.height > 0) from.height = dst.height;
        // Taken from the target, so these two fields do not differ between the converter's input
        // and output.
        from.chroma_location = dst.chroma_location;
        from.sample_aspect_ratio = dst.sample_aspect_ratio;
        xform_ = make_clut_transform(from, dst, settings_);
        converter = true;
    } else {
        xform_.reset();
        if (settings_.colorspace_transform == ColorspaceTransformSettings::zscale) {
            std::string const z = zscale_filter_chain(AvFrmSpecs(src), dst, settings_);
            if (!z.empty()) {
                text += "," + z;
                colour_stage = true;
            }
        }
    }
    // The converter produces the target format itself. After a colour stage
    // the format is pinned even when it equals the input's: zscale would
    // otherwise hand out its working format.
    if (!converter && specs_field::format_set(dst.format) && (stage_format != dst.format || colour_stage)) {
        text += ",format=pix_fmts=";
        text += filter_pix_fmt_name(dst.format);
    }
    text += ",buffersink";
    // Stored before the build, since setup_filter_links reads its text from this member.
    filters_desc_ = text;
    filters_ = extra;
    setup_filter_links(threads_);
    return true;
}

void VideoFilterChain::setup_filter_links(int threads) {
    build_graph(filters_desc_, threads, hw_frames_ctx_, "buffer", "buffersink", graph_, outputs_, inputs_, src_,
                sink_);
}

// After a null frame the graph cannot be reused, and the next setup builds a new one even for the
// same input.
void VideoFilterChain::push(AVFrame* frame) {
    push_frame(src_, flushing_, frame);
}

bool VideoFilterChain::pull(AVFrame* frame, AVRational& time_base) {
    if (!pull_frame(sink_, frame, time_base)) return false;
    if (xform_) {
        AvFrm pulled(*frame);
        // av_frame_move_ref overwrites its destination without releasing it, so the frame must be
        // empty before the converted picture moves in.
        av_frame_unref(frame);
        AvFrm converted = xform_->transform(pulled);
        av_frame_move_ref(frame, &converted);
    }
    return true;
}

// Converts one frame through a graph of its own, replacing whatever the chain was set up for. The
// flush below leaves flushing_ set, so a later setup rebuilds and does not reuse this graph.
AvFrm VideoFilterChain::xform_colorspace(AvFrm const& src, AvFrmSpecs const& dst) {
    ensure_avfilters_are_registered();
    reset();
    // The one-off graph does the whole conversion; a converter of an earlier
    // setup must not be applied to its result.
    xform_.reset();
    // The buffer source rejects the 0/1 that reset leaves; a single frame only needs some valid
    // time base.
    time_base_ = AVRational{1, 1};
    in_specs_ = AvFrmSpecs(src);
    out_specs_ = dst;
    QZ_ASSERT(!src.hw_frames_ctx);
    if (src.hw_frames_ctx != nullptr) hw_frames_ctx_ = av_buffer_ref(src.hw_frames_ctx);

    std::string text;
    setup_input_filters(src, dst, text);
    std::string const z = zscale_filter_chain(AvFrmSpecs(src), out_specs_, settings_);
    if (!z.empty()) text += "," + z;
    // Pinned here without a comparison, so dst.format has to be set: an unset one would be written
    // as "none".
    text += ",format=pix_fmts=";
    text += filter_pix_fmt_name(dst.format);
    text += ",buffersink";
    filters_desc_ = text;
    filters_.clear();
    setup_filter_links(1);

    // The graph's source takes over the frame it is given and src is const, hence the local
    // object.
    AvFrm in(src);
    push(&in);
    // Flushing at once makes filters that hold frames back release this one before the single
    // pull.
    push(nullptr);
    AvFrm frm;
    AVRational out_timebase{0, 1};
    QZ_THROW_IF(!pull(&frm, out_timebase));
    return frm;
}

// Input that is already packed is returned in its own format. Planar input becomes RGB24, or
// RGB48LE for 16-bit samples; with YUV444P those three slots hold Y, U and V, since nothing is
// converted.
AvFrm VideoFilterChain::to_packed_format(AvFrm const& src) {
    AVPixelFormat const src_pix_fmt = src.sw_pix_fmt();
    AVPixFmtDescriptor const* src_desc = av_pix_fmt_desc_get(src_pix_fmt);
    QZ_THROW_IF(!src_desc);
    if (!(src_desc->flags & AV_PIX_FMT_FLAG_PLANAR)) return AvFrm(src);
    // Only these four layouts, with all components at full size, are accepted. NV12 is flagged
    // planar as well and is refused here.
    QZ_THROW_IF(src_pix_fmt != AV_PIX_FMT_GBRP && src_pix_fmt != AV_PIX_FMT_GBRP16LE &&
                src_pix_fmt != AV_PIX_FMT_YUV444P && src_pix_fmt != AV_PIX_FMT_YUV444P16LE);
    bool const wide = src_pix_fmt == AV_PIX_FMT_GBRP16LE || src_pix_fmt == AV_PIX_FMT_YUV444P16LE;

    AvFrm dst;
    int err = av_frame_copy_props(&dst, &src);
    QZ_THROW_IF(err < 0);
    // av_frame_copy_props does not copy size or format. This call supplies the width and height
    // but also the planar format, so the packed format must be assigned after it.
    override_specs(dst, AvFrmSpecs(src));
    dst.format = wide ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24;
    // Allocates from the size and format set above. Alignment may make linesize larger than the
    // packed row, so rows must be stepped by linesize.
    err = av_frame_get_buffer(&dst, 64);
    if (err < 0) QZ_FAIL_AV(err);
    if (wide) {
        planar_to_packed<uint16_t>(src, dst);
    } else {
        planar_to_packed<uint8_t>(src, dst);
    }
    return dst;
}

// ---------------------------------------------------------------------------
// AudioFilterChain

AudioFilterChain::AudioFilterChain() {
    reset();
}

AudioFilterChain::~AudioFilterChain() {
    reset();
}

// The values left here, no sample format and -1 for rates and layouts, describe no real stream.
// filters_ keeps its text.
void AudioFilterChain::reset() {
    free_graph(graph_, outputs_, inputs_, src_, sink_);
    flushing_ = false;
    time_base_ = AVRational{0, 1};
    in_fmt_ = out_fmt_ = AV_SAMPLE_FMT_NONE;
    in_rate_ = out_rate_ = -1;
    in_layout_ = out_layout_ = -1;
}

// Returns true after a rebuild and false when the running graph is kept. av_cmp_q compares time
// bases by value, so 1/50 and 2/100 count as equal.
bool AudioFilterChain::setup(AVRational const& time_base, AVSampleFormat in_fmt, int in_rate, long long in_layout,
                             AVSampleFormat out_fmt, int out_rate, long long out_layout, char const* filters) {
    std::string const extra = filters != nullptr ? filters : "";
    // The output layout and the time base count too: a graph kept across a
    // change of either would mix channels or stamp times wrongly.
    if (has_graph() && in_rate_ == in_rate && in_layout_ == in_layout && in_fmt_ == in_fmt && out_rate_ == out_rate &&
        out_fmt_ == out_fmt && out_layout_ == out_layout && av_cmp_q(time_base_, time_base) == 0 &&
        extra == filters_ && !flushing_) {
        return false;
    }
    // Clears the members that are filled next, so it cannot be moved below them.
    reset();
    time_base_ = time_base;
    in_fmt_ = in_fmt;
    in_rate_ = in_rate;
    in_layout_ = in_layout;
    out_fmt_ = out_fmt;
    out_rate_ = out_rate;
    out_layout_ = out_layout;
    filters_ = extra;

    std::ostringstream os;
    // Layouts are channel masks in hexadecimal: stereo, mask 3, gives "channel_layout=0x3".
    // std::dec is restored because out_rate goes into the same stream, where 48000 would otherwise
    // read bb80.
    os << "abuffer=time_base=" << time_base.num << "/" << time_base.den << ":sample_rate=" << in_rate
       << ":sample_fmt=" << sample_fmt_name(in_fmt) << ":channel_layout=0x" << std::hex
       << static_cast<unsigned long long>(in_layout) << std::dec;
    // "anull" is the pass-through filter for audio and can be left out.
    if (!extra.empty() && extra != "anull") os << "," << extra;
    // Fixes the output format, rate and layout at the end of the graph; the library inserts a
    // resampler where the stages do not agree.
    os << ",aformat=sample_fmts=" << sample_fmt_name(out_fmt) << ":sample_rates=" << out_rate
       << ":channel_layouts=0x" << std::hex << static_cast<unsigned long long>(out_layout) << std::dec
       << ",abuffersink";
    filters_desc_ = os.str();
    build_graph(filters_desc_, -1, nullptr, "abuffer", "abuffersink", graph_, outputs_, inputs_, src_, sink_);
    return true;
}

void AudioFilterChain::push(AVFrame* frame) {
    push_frame(src_, flushing_, frame);
}

bool AudioFilterChain::pull(AVFrame* frame, AVRational& time_base) {
    // No converter step follows as it does for video: the aformat stage already delivers the
    // requested samples.
    return pull_frame(sink_, frame, time_base);
}

}  // namespace quarlo
