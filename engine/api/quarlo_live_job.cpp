// The live job: track declarations, the start and the frame calls. The
// start sends the job's values as settings in a fixed order: components act
// on a key as it arrives, so a key sent out of order or not at all changes
// what they do without any error.
#include "api/quarlo_live_job.h"

#include <json/value.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "api/quarlo_calls.h"
#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "api/quarlo_start.h"
#include "codecs/replaygain.h"
#include "control/web.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "media/aplofile.h"
#include "net/local_services.h"
#include "net/profile.h"
#include "net/quarloapi.h"
#include "pipelines/frame_buffer_graph.h"
#include "slicing/timedbreak.h"
#include "slicing/timedbreakinfo.h"

namespace quarlo::capi {

namespace {

std::mutex g_live_maker_mutex;
LiveGraphMaker g_live_maker;  // guarded by g_live_maker_mutex

FrameBufferGraph* make_live_graph(_QuarloJob* job) {
    std::shared_ptr<QuarloAPI> client = job->handle != nullptr ? job->handle->api : nullptr;
    LiveGraphMaker maker;
    {
        std::lock_guard<std::mutex> guard(g_live_maker_mutex);
        maker = g_live_maker;
    }
    if (maker) return maker(client, job->gains);
    return new FrameBufferGraph(client, job->gains);
}

}  // namespace

std::string live_video_refusal(int width, int height, int pixelFormat) {
    if (width <= 0 || width > 65535 || height <= 0 || height > 65535) {
        return qz_strfmt("a picture of %dx%d is no size a live track carries (1 to 65535 each way)", width, height);
    }
    auto const format = static_cast<AVPixelFormat>(pixelFormat);
    AVPixFmtDescriptor const* desc = pixelFormat >= 0 ? av_pix_fmt_desc_get(format) : nullptr;
    if (desc == nullptr || pixelFormat > 65535) {
        return qz_strfmt("pixel format %d is no format FFmpeg knows", pixelFormat);
    }
    // The chain converts every picture on the processor: a hardware format
    // names surfaces a host cannot hand over here, and a format the scaler
    // cannot read would fail every picture in the top-ray transform.
    if ((desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0 || sws_isSupportedInput(format) == 0) {
        return qz_strfmt("pixel format %d (%s) is no format the live input converts", pixelFormat, desc->name);
    }
    // Packed formats that share chroma between neighbours (UYVY, YUYV) hold
    // whole groups of pixels only: a last half group has no bytes of its own.
    int const group = 1 << desc->log2_chroma_w;
    if ((desc->flags & AV_PIX_FMT_FLAG_PLANAR) == 0 && width % group != 0) {
        return qz_strfmt("a %d-pixel-wide %s picture: this format holds its pixels in groups of %d across", width,
                         desc->name, group);
    }
    // FFmpeg's image functions (the picture maker, frame buffers, the
    // scaler) refuse sizes whose rows and planes their arithmetic cannot
    // hold: such a track would refuse every picture later.
    if (av_image_check_size2(static_cast<unsigned>(width), static_cast<unsigned>(height), INT64_MAX, AV_PIX_FMT_NONE, 0,
                             nullptr) < 0) {
        return qz_strfmt("a picture of %dx%d is larger than FFmpeg's image functions take", width, height);
    }
    // Every stage holds queues of pictures (the head queue alone 60): one
    // picture larger than this would make the job hold gigabytes.
    int const bytes = av_image_get_buffer_size(format, width, height, 1);
    if (bytes < 0 || bytes > kMaxLivePictureBytes) {
        return qz_strfmt("a %dx%d %s picture takes more than the %d MiB a live picture may take", width, height,
                         desc->name, kMaxLivePictureBytes >> 20);
    }
    return "";
}

std::string live_audio_refusal(int sampleRate, int channels, int layout) {
    // -1 asks for the default layout of the channel count; the others are
    // the layout choices the audio stages know (0 side surround, above 0
    // back surround): a lower code is none.
    if (layout < -1) return qz_strfmt("layout %d is no layout code (-1 for the default, or 0 and above)", layout);
    // The loudness analysis measures the rates it has filters for; the
    // encoders' converters take the channel counts with a standard layout.
    if (!ReplayGain::SupportsRate(sampleRate)) {
        return qz_strfmt("%d Hz is no rate the live input takes (%s)", sampleRate,
                         ReplayGain::SupportedRates().c_str());
    }
    AVChannelLayout standardLayout{};
    if (channels > 0) av_channel_layout_default(&standardLayout, channels);
    bool const standard = channels > 0 && standardLayout.order == AV_CHANNEL_ORDER_NATIVE;
    av_channel_layout_uninit(&standardLayout);
    if (!standard) return qz_strfmt("%d channels is no channel count with a standard layout", channels);
    return "";
}

namespace {

// The job's live graph; null when it has none (a cancelled live job).
FrameBufferGraph* live_graph(_QuarloJob* job) { return dynamic_cast<FrameBufferGraph*>(job->graph.load()); }

void live_set_text(Graph& graph, char const* key, JobText const& text) {
    if (text.get() != nullptr) graph.SetStr(key, text.get());
}

// Source type 3 may ask, through the misc member "dolby", for Dolby on every
// audio track the host did not select; the member itself is no setting.
void apply_dolby_rule(_QuarloJob* job) {
    Json::Value& misc = job->misc_params;
    if (job->source_type != 3 || !misc.isObject() || !misc.isMember("dolby")) return;
    Json::Value dolby;
    misc.removeMember("dolby", &dolby);
    if (!dolby.asBool()) return;
    for (int i = 0; i < job->tracks && i < kMaxTracks; ++i) {
        int const n = job->track_index[i];
        bool const selected = n >= 0 && n < 64 && ((job->selected_audio_mask >> n) & 1) != 0;
        if (!selected) job->track_dolby[i] = 1;
    }
}

// Steps before the chain is built. The overlay and the commands flag
// belong to the graph of raw frames alone.
void send_before_build(_QuarloJob* job, Graph& graph) {
    apply_dolby_rule(job);
    if (job->preview) graph.SetInt("preview", 1);
    if (job->static_server) graph.SetInt("static_server", 1);
    auto* frames = dynamic_cast<FrameBufferGraph*>(&graph);
    if (frames == nullptr) return;
    if (debug_overlay_on(job->debug_overlay)) frames->debugOverlay = job->debug_overlay;
    frames->commandsDisabled = job->commands_disabled;
}

// The host's callbacks go to the break scheduler (stop, SCTE, capture) and
// the graph (profile); the scheduler and the control interface call them on
// their own threads.
void hand_callbacks(_QuarloJob* job, Graph& graph) {
    auto* frames = dynamic_cast<FrameBufferGraph*>(&graph);
    if (TimedBreak* breaks = frames != nullptr ? frames->scheduler() : nullptr) {
        if (QZStopCallback stop = job->stop_callback) breaks->stopCallback = stop;
        if (QZScteCallback scte = job->scte_callback) {
            breaks->scteCallback = scte;
            log("Set scte callback");
        }
        if (QZCaptureCallback capture = job->capture_callback) {
            breaks->captureCallback = [capture] { capture(1); };
            log("Set cap callback");
        }
    }
    if (job->profile_callback != nullptr) graph.SetProfileCallback(job->profile_callback, job->profile_user);
}

void send_job_fields(_QuarloJob* job, Graph& graph) {
    maybe_forward_csp_xform(&graph);
    graph.SetInt("minComputeCapability", job->min_compute_capability);
    graph.SetInt("lowLatency", job->low_latency ? 1 : 0);
    graph.SetJSON("permanent_meta", job->permanent_meta);
    graph.SetJSON("cms_meta", job->permanent_meta);
    hand_callbacks(job, graph);
    if (job->use_mtr != 0) graph.SetInt("useMTR", job->use_mtr);
    graph.SetInt("DropMalformedSlices", job->no_audio ? 0 : 1);
    if (job->wallclock_tag > 0) graph.SetInt("addWallclockTag", 1);
    if (job->captured_tag > 0) graph.SetInt("addCaptured", 1);
    live_set_text(graph, "desc", job->description);
    live_set_text(graph, "cms_sm_id", job->secure_media_id);
    live_set_text(graph, "overlayfont", job->overlay_font);
    if (job->amf_enabled != 0) graph.SetInt("amfEnabled", 1);
    if (job->force_ar_num != 0) graph.SetInt("forceARNum", job->force_ar_num);
    if (job->force_ar_den != 0) graph.SetInt("forceARDen", job->force_ar_den);
    static char const* const kDrmModes[] = {"quarlo", "skip_drm", "studio_drm_required"};
    if (job->drm_mode >= 0 && job->drm_mode <= 2) graph.SetStr("cms_drm_mode", kDrmModes[job->drm_mode]);
    graph.SetDouble("cms_gain", job->gains.getGain(0, static_cast<unsigned long>(job->track_dolby[0])));
    if (job->audio_layout != 0) graph.SetInt("cms_audio_layout", job->audio_layout);
    if (job->max_rays != 0) graph.SetInt("cms_profile_rays", job->max_rays);
    if (job->clear_dash != 0) graph.SetInt("cms_clear_dash", 1);
    if (job->fmp4_aes128) graph.SetInt("cms_fmp4_aes128", 1);
    if (job->container_type != 0 && job->container_id.get() != nullptr) {
        graph.SetInt("cms_container_type", job->container_type);
        graph.SetStr("cms_container_id", job->container_id.get());
    }
    live_set_text(graph, "cms_dralox_id", job->dralox_id);
    if (!job->thumbs.isNull()) graph.SetStr("cms_thumbs", compact_json_line(job->thumbs).c_str());
    live_set_text(graph, "api_port", job->api_port);
    live_set_text(graph, "authenticated_api_port", job->auth_port);
    live_set_text(graph, "ssl_port", job->ssl_port);
    live_set_text(graph, "ssl_cert", job->ssl_cert);
    if ((job->auth_port.get() != nullptr || job->ssl_port.get() != nullptr) && job->handle != nullptr &&
        job->handle->api) {
        graph.SetStr("api_auth_token", job->handle->api->AuthToken().c_str());
    }
    graph.SetStr("cms_job_type", "live");
    graph.SetInt("deinterlaceFieldOrder", job->deinterlace_field_order);
    if (job->deinterlace != 0) graph.SetInt("deinterlace", job->deinterlace);
    live_set_text(graph, "cms_libraries", job->libraries);
}

void send_audio_tracks(_QuarloJob* job, Graph& graph) {
    live_set_text(graph, "cms_track_lang", job->track_lang[0]);
    live_set_text(graph, "cms_track_desc", job->track_desc[0]);
    if (job->track_dolby[0] != 0) {
        graph.SetInt("cms_track_ac3", 1);
        graph.SetInt("cms_track_ac3_2ch", 1);
        graph.SetInt("enableDolby", job->track_index[0]);
    }
    int const tracks = job->tracks < kMaxTracks ? job->tracks : kMaxTracks;
    for (int i = 1; i < tracks; ++i) {
        char key[1024];
        auto keyed = [&key, i](char const* format) {
            std::snprintf(key, sizeof key, format, i - 1);
            return key;
        };
        if (job->track_lang[i].get() != nullptr) graph.SetStr(keyed("cms_track%d_lang"), job->track_lang[i].get());
        if (job->track_desc[i].get() != nullptr) graph.SetStr(keyed("cms_track%d_desc"), job->track_desc[i].get());
        int const dolby = job->track_dolby[i];
        graph.SetDouble(keyed("cms_track%d_gain"),
                        job->gains.getGain(static_cast<unsigned long>(i), static_cast<unsigned long>(dolby)));
        if (dolby != 0) {
            graph.SetInt(keyed("cms_track%d_ac3"), dolby);
            graph.SetInt(keyed("cms_track%d_ac3_2ch"), dolby);
            graph.SetInt("enableDolby", job->track_index[i]);
        }
    }
    if (tracks > 0) graph.SetInt("cms_primary_track", job->track_index[0]);
    if (!job->video_declared) graph.SetInt("cms_audio_only", 1);
}

void send_late_fields(_QuarloJob* job, Graph& graph) {
    if (job->expire_age != 0) graph.SetInt("cms_autoexpire_age", job->expire_age);
    if (job->encoder_workers > 0) graph.SetInt("encoder_workers", job->encoder_workers);
    if (job->encoder_threads > 0) graph.SetInt("encoder_threads", job->encoder_threads);
    if (job->slice_dur > 0) graph.SetInt("slice_dur_approx", job->slice_dur);
    if (job->start_in_blackout) graph.SetInt("start_pause", 1);
    if (char const* boundary = job->initial_boundary.get()) {
        graph.SetStr("cms_initial_boundary_type", boundary);
        auto* frames = dynamic_cast<FrameBufferGraph*>(&graph);
        if (TimedBreak* breaks = frames != nullptr ? frames->scheduler() : nullptr) {
            Json::Value meta(Json::objectValue);
            meta["boundary_type"] = boundary;
            meta["initial_boundary"] = 1;
            breaks->AddTimedBreak(0, BT_BOUNDARY, -1, meta);
        }
    }
    send_misc_params(&graph, job->misc_params);
    graph.SetJSON("status_capture_delay", Json::Value(job->capture_delay));
}

// With the offline failover transport the job slices on a default profile
// and the chain is told the failover mode at its head.
void send_failover(_QuarloJob* job, Graph& graph) {
    if (job->handle == nullptr || !job->handle->api) return;
    auto const failover = std::dynamic_pointer_cast<quarlo::DRModeApi>(job->handle->api->Transport());
    if (!failover) return;
    graph.SetStr("profileStr", Profile(nullptr, 48000, false).to_json_str().c_str());
    Json::Value const& params = failover->params();
    std::string const mode = params.isObject() ? params.get("mode", "").asString() : "";
    std::string const url = params.isObject() ? params.get("url", "").asString() : "";
    if (mode == "rtmp") graph.SetStr("dr_rtmp_output_url", url.c_str());
    if (mode == "pelx") graph.SetStr("pelx_rtmp_output_url", url.c_str());
    SendFailoverMode(&graph, mode);
}

// Frees what a frame call adopts when the frame never reaches the graph.
void release_raw_frame(uint8_t* data, bool copy, void* dolbyMetadata, void* alternateFrame) noexcept {
    if (!copy) QuarloFree(data);
    QuarloFree(dolbyMetadata);
    delete static_cast<APFrame*>(alternateFrame);
}

// What the host's other threads left for the next frame: taken under the
// job's lock, so that a break or metadata call on another thread lands
// either on this frame or on the next one, never half on each.
struct PendingForFrame {
    TimedBreakList breaks;
    Json::Value meta;
};

// clockFrame: the frame is an audio block of the clock. Requests, with the
// metadata that goes with them, wait for one: a break taken at a picture
// between two blocks would start the slices after it off the audio clock,
// each following the one before with a gap.
void take_pending(_QuarloJob* job, bool withBreaks, bool clockFrame, PendingForFrame& pending) {
    std::lock_guard<std::mutex> guard(job->pending_mutex);
    if (!clockFrame && !job->queued_breaks.empty()) return;
    if (withBreaks) pending.breaks.Swap(job->queued_breaks);
    pending.meta.swap(job->next_frame_meta);
}

// A frame that was not accepted leaves its metadata, and the requests not
// handed over, for the next one; what other threads added since stays newer.
void give_back_pending(_QuarloJob* job, PendingForFrame& pending) {
    std::lock_guard<std::mutex> guard(job->pending_mutex);
    if (!job->next_frame_meta.isNull()) UpdateJSONDict(pending.meta, job->next_frame_meta);
    job->next_frame_meta.swap(pending.meta);
    job->queued_breaks.PrependAll(pending.breaks);
}

// The graph reads no more frames: the host ended the input, or the started
// graph has ended (a frame queued now would wait in its head queue for ever).
bool live_input_over(_QuarloJob* job, Graph& graph) {
    return job->input_ended.load() || (!job->live_not_started.load() && graph.Wait(-1));
}

// The common frame routine of call: check(graph, why) says whether the
// graph takes the frame; hand(graph, meta) queues it and answers whether it
// was accepted; release() frees what the call adopted when the frame never
// reaches the graph. A frame refused with 4 stays the host's.
template <class Check, class Hand, class Release>
int send_live_frame(_QuarloJob* job, char const* call, int track, uint8_t flags, int64_t pts, Check&& check,
                    Hand&& hand, Release&& release) noexcept {
    if (job == nullptr) return refuse_without_job(call);
    if (!job->live) {
        elog("Can only be used with live");
        return refuse(job, "Can only be used with live");
    }
    job->last_pts = pts;
    bool handed = false;
    bool hostKeeps = false;
    PendingForFrame pending;
    bool taken = false;
    int const result = guarded(job, Rule::Frame, [&] {
        FrameBufferGraph* const graph = live_graph(job);
        // The graph's first error is what the job shows then.
        if (graph != nullptr && graph->has_errors()) return static_cast<int>(kFailed);
        if (graph == nullptr || graph->head() == nullptr || live_input_over(job, *graph)) {
            char const* const why = graph == nullptr          ? "the job was cancelled"
                                    : graph->head() == nullptr ? "the live job is not started (QZUpload)"
                                    : job->input_ended.load() ? "the input has ended (QZEndOfData)"
                                                              : "the live graph has ended";
            set_last_error(job, qz_strfmt("%s: %s", call, why).c_str());
            return static_cast<int>(kFailed);
        }
        std::string why;
        FrameBufferGraph::FrameCheck const verdict = check(*graph, why);
        if (verdict == FrameBufferGraph::FrameCheck::BadFrame) {
            hostKeeps = true;
            return refuse(job, "%s: %s", call, why.c_str());
        }
        if (verdict == FrameBufferGraph::FrameCheck::BadTime) {
            (void)refuse(job, "%s: %s", call, why.c_str());
            return static_cast<int>(kFrameRefused);
        }
        TimedBreak* const breaks = graph->scheduler();
        take_pending(job, breaks != nullptr, graph->IsClockFrame(track, flags), pending);
        taken = true;
        while (!pending.breaks.empty()) {
            TimedBreakInfo* const request = pending.breaks.head;
            breaks->AddTimedBreak(pts, request->type, request->duration, request->meta);
            delete pending.breaks.Pop();
        }
        if (!pending.meta.isObject() || !pending.meta.isMember("captured")) {
            pending.meta["captured"] = Json::Int64(Now() / 1000);
        }
        handed = true;
        if (!hand(*graph, pending.meta)) {
            set_last_error(job, qz_strfmt("%s: the frame was dropped: %s", call, graph->DropReason().c_str()).c_str());
            return static_cast<int>(kFrameRefused);
        }
        pending.meta = Json::Value();
        return static_cast<int>(kOk);
    });
    if (taken && (result != kOk || !pending.breaks.empty())) {
        try {
            give_back_pending(job, pending);
        } catch (...) {
        }
    }
    if (!handed && !hostKeeps) release();
    return result;
}

void note_original_pts(_QuarloJob* job, int64_t sourcePts) {
    if (job != nullptr && job->live && debug_overlay_on(job->debug_overlay)) {
        try {
            std::lock_guard<std::mutex> guard(job->pending_mutex);
            job->next_frame_meta["original_pts"] = Json::Int64(sourcePts);
        } catch (...) {
        }
    }
}

}  // namespace

bool live_tracks_closed(_QuarloJob* job) {
    Graph* const graph = job->graph.load();
    return job->live && graph != nullptr && graph->head() != nullptr;
}

int refuse_late_track(_QuarloJob* job, char const* call) {
    (void)refuse(job, "%s: tracks are declared before QZUpload, and this job has started", call);
    return kTrackRefused;
}

LiveGraphMaker set_live_graph_maker(LiveGraphMaker maker) {
    std::lock_guard<std::mutex> guard(g_live_maker_mutex);
    std::swap(g_live_maker, maker);
    return maker;
}

FrameBufferGraph* SetupLive(_QuarloJob* job) {
    if (Graph* existing = job->graph.load()) {
        if (job->live) return dynamic_cast<FrameBufferGraph*>(existing);
        (void)refuse(job, "Graph already in use");
        return nullptr;
    }
    // A file job between its start and its graph, or a cancelled job.
    if (job->thread != nullptr || job->state.load() != kJobMade) {
        (void)refuse(job, "Graph already in use");
        return nullptr;
    }
    try {
        std::unique_ptr<FrameBufferGraph> graph(make_live_graph(job));
        graph->sourceType = job->source_type;
        graph->nielsenEnabled = job->nielsen_enabled;
        graph->nielsenBreakout = job->nielsen_breakout_code;
        graph->nielsenDistributor = job->nielsen_distributor.get() != nullptr ? job->nielsen_distributor.get() : "";
        graph->nielsenLog = job->nielsen_log != 0;
        fill_graph_from_misc(graph.get(), job->misc_params, true);
        job->live_not_started = true;
        job->graph = graph.release();
        job->live = true;
        return live_graph(job);
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        replace_last_error(job, e);
    } catch (...) {
        (void)refuse(job, "Unknown error creating frame buffer graph");
    }
    return nullptr;
}

int StartLive(_QuarloJob* job) {
    // The graph of raw frames or another live source's (a pushed stream).
    Graph* const graph = job->graph.load();
    if (graph == nullptr || !job->live) return kParameterError;
    // A second start would build the chain again over the running one.
    if (graph->head() != nullptr) return refuse(job, "QZUpload: the live job has already been started");
    int rc = guarded(job, Rule::Check, [&] {
        send_before_build(job, *graph);
        return static_cast<int>(kOk);
    });
    if (rc != kOk) return rc;
    rc = guarded(job, Rule::Graph, [&] {
        graph->BuildGraph();
        return static_cast<int>(kOk);
    });
    if (rc != kOk) return rc;
    rc = guarded(job, Rule::Check, [&] {
        send_job_fields(job, *graph);
        send_audio_tracks(job, *graph);
        send_late_fields(job, *graph);
        send_failover(job, *graph);
        return static_cast<int>(kOk);
    });
    if (rc != kOk) return rc;
    return guarded(job, Rule::Graph, [&] {
        graph->Run();
        job->live_not_started = false;
        return static_cast<int>(kOk);
    });
}

}  // namespace quarlo::capi

extern "C" {

int QZSetVideoInfo(_QuarloJob* job, int width, int height, int pixelFormat, int aspectNum, int aspectDen) {
    using namespace quarlo::capi;
    if (job == nullptr) return kTrackRefused;
    std::string const refusal = live_video_refusal(width, height, pixelFormat);
    if (!refusal.empty()) {
        (void)refuse(job, "QZSetVideoInfo: %s", refusal.c_str());
        return kTrackRefused;
    }
    if (live_tracks_closed(job)) return refuse_late_track(job, "QZSetVideoInfo");
    FrameBufferGraph* const graph = quarlo::capi::SetupLive(job);
    if (graph == nullptr) return quarlo::capi::kTrackRefused;
    job->video_declared = true;
    try {
        return graph->SetVideoInfo(width, height, pixelFormat, aspectNum, aspectDen);
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        quarlo::capi::replace_last_error(job, e);
    } catch (...) {
    }
    return quarlo::capi::kTrackRefused;
}

int QZGetVideoInfo(_QuarloJob* job, int* width, int* height, int* pixelFormat, int* aspectNum, int* aspectDen) {
    if (job == nullptr) return quarlo::capi::kTrackRefused;
    FrameBufferGraph* const graph = quarlo::capi::SetupLive(job);
    if (graph == nullptr || !job->video_declared) return quarlo::capi::kTrackRefused;
    return graph->GetVideoInfo(width, height, pixelFormat, aspectNum, aspectDen);
}

int QZAddAudioTrackInfo(_QuarloJob* job, int sampleRate, int channels, int layout) {
    using namespace quarlo::capi;
    if (job == nullptr || job->tracks >= kMaxTracks) return kTrackRefused;
    std::string const refusal = live_audio_refusal(sampleRate, channels, layout);
    if (!refusal.empty()) {
        (void)refuse(job, "QZAddAudioTrackInfo: %s", refusal.c_str());
        return kTrackRefused;
    }
    if (live_tracks_closed(job)) return refuse_late_track(job, "QZAddAudioTrackInfo");
    FrameBufferGraph* const graph = SetupLive(job);
    job->sample_rate = sampleRate;
    if (graph == nullptr) return kTrackRefused;
    try {
        int const slot = job->tracks;
        int const index = graph->AddAudioTrack(sampleRate, channels, layout);
        job->track_index[slot] = slot;
        job->tracks = slot + 1;
        return index;
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        replace_last_error(job, e);
    } catch (...) {
    }
    return kTrackRefused;
}

int QZAddCaptionTrack(_QuarloJob* job, int kind) {
    using namespace quarlo::capi;
    if (job == nullptr) return kTrackRefused;
    if (live_tracks_closed(job)) return refuse_late_track(job, "QZAddCaptionTrack");
    FrameBufferGraph* const graph = SetupLive(job);
    if (graph == nullptr) return kTrackRefused;
    try {
        return graph->AddCaptionTrack(kind == 0 ? 1 : kind == 2 ? 3 : 2);
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        replace_last_error(job, e);
    } catch (...) {
    }
    return kTrackRefused;
}

int QZSendFrameWithDolbyMetadata(_QuarloJob* job, int track, uint8_t* data, int length, uint8_t flags,
                                 void* dolbyMetadata, int dolbyLength, void* alternateFrame, bool copy, int64_t pts) {
    return quarlo::capi::send_live_frame(
        job, "QZSendFrame", track, flags, pts,
        [&](FrameBufferGraph const& graph, std::string& why) {
            return graph.CheckFrame(track, data, length, pts, why);
        },
        [&](FrameBufferGraph& graph, Json::Value& meta) {
            return graph.SendFrameWithDolbyMetadata(track, data, length, flags, dolbyMetadata, dolbyLength,
                                                    alternateFrame, copy, pts, meta);
        },
        [&] { quarlo::capi::release_raw_frame(data, copy, dolbyMetadata, alternateFrame); });
}

int QZSendFrame(_QuarloJob* job, int track, uint8_t* data, int length, bool copy, int64_t pts) {
    return QZSendFrameWithDolbyMetadata(job, track, data, length, 0, nullptr, 0, nullptr, copy, pts);
}

int QZSendFrameWithOpts(_QuarloJob* job, int track, uint8_t* data, int length, uint8_t flags, bool copy, int64_t pts,
                        int64_t sourcePts) {
    quarlo::capi::note_original_pts(job, sourcePts);
    return QZSendFrameWithDolbyMetadata(job, track, data, length, flags, nullptr, 0, nullptr, copy, pts);
}

int QZSendAVFrameWithDolbyMetadata(_QuarloJob* job, int track, AVFrame* frame, uint8_t flags, void* dolbyMetadata,
                                   int dolbyLength, void* alternateFrame, int64_t pts) {
    return quarlo::capi::send_live_frame(
        job, "QZSendAVFrame", track, flags, pts,
        [&](FrameBufferGraph const& graph, std::string& why) {
            return graph.CheckPicture(track, frame, pts, why);
        },
        [&](FrameBufferGraph& graph, Json::Value& meta) {
            return graph.SendAVFrameWithDolbyMetadata(track, frame, flags, dolbyMetadata, dolbyLength, alternateFrame,
                                                      pts, meta);
        },
        [&] { quarlo::capi::release_raw_frame(nullptr, true, dolbyMetadata, alternateFrame); });
}

int QZSendAVFrame(_QuarloJob* job, int track, AVFrame* frame, uint8_t flags, int64_t pts) {
    return QZSendAVFrameWithDolbyMetadata(job, track, frame, flags, nullptr, 0, nullptr, pts);
}

int QZSendAVFrameWithOpts(_QuarloJob* job, int track, AVFrame* frame, uint8_t flags, int64_t pts, int64_t sourcePts) {
    quarlo::capi::note_original_pts(job, sourcePts);
    return QZSendAVFrameWithDolbyMetadata(job, track, frame, flags, nullptr, 0, nullptr, pts);
}

int QZEndOfData(_QuarloJob* job) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZEndOfData");
    if (!job->live) {
        elog("Can only be used with live");
        return refuse(job, "Can only be used with live");
    }
    return guarded(job, Rule::Check, [&] {
        // A cancelled job has no graph left to end. The graph's end of data
        // sends the end once and stops waiting for room in the head queue
        // when the graph has ended: nothing reads that queue any more then.
        job->input_ended = true;
        if (FrameBufferGraph* graph = live_graph(job)) graph->EndOfData();
        return static_cast<int>(kOk);
    });
}

}  // extern "C"
