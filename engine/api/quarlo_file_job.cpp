// The file job: QZUpload starts a thread that analyses the source, builds
// the file graph and sends it the job's values as settings in a fixed order
// (a key sent out of order or not at all changes the slices silently);
// QZWaitForUpload and QZWaitForEncode wait for it.
#include "api/quarlo_file_job.h"

#include <json/value.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/quarlo_calls.h"
#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "api/quarlo_live_job.h"
#include "api/quarlo_start.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "core/threadbase.h"
#include "graph/graph.h"
#include "pipelines/file_analyzer_graph.h"
#include "pipelines/file_graph.h"

namespace quarlo::capi {

namespace {

std::mutex g_file_job_graphs_mutex;
FileJobGraphs g_file_job_graphs;  // guarded by g_file_job_graphs_mutex

FileJobGraphs current_file_job_graphs() {
    std::lock_guard<std::mutex> guard(g_file_job_graphs_mutex);
    return g_file_job_graphs;
}

FileAnalyzerGraph* make_analyzer_graph(_QuarloJob* job) {
    FileJobGraphs const makers = current_file_job_graphs();
    if (makers.analyzer) return makers.analyzer(job->source_path.get(), job->mixes);
    return new FileAnalyzerGraph(job->source_path.get(), job->mixes);
}

FileGraph* make_file_graph(_QuarloJob* job, bool resample) {
    std::shared_ptr<QuarloAPI> client = job->handle != nullptr ? job->handle->api : nullptr;
    FileJobGraphs const makers = current_file_job_graphs();
    if (makers.file) return makers.file(client, job->source_path.get(), job->gains, resample, job->mixes);
    return new FileGraph(client, job->source_path.get(), job->gains, resample, job->mixes);
}

// The audio tracks the job declared (its slot count, kept in range).
int file_job_tracks(_QuarloJob const* job) { return std::clamp(job->tracks, 0, kMaxTracks); }

// Bit n for the source track index n of every audio track whose Dolby flag
// is set; with no audio track, bit 0 for the Dolby flag of track 0. Formed in
// 64 bits: a 32-bit mask sent sign-extended would mark source tracks 32 to
// 63 as Dolby whenever track 31 is, and an index of 32 or more would wrap
// onto a low bit.
std::uint64_t dolby_track_mask(_QuarloJob const* job) {
    int const tracks = file_job_tracks(job);
    std::uint64_t mask = 0;
    for (int i = 0; i < tracks; ++i) {
        int const index = job->track_index[i];
        if (job->track_dolby[i] != 0 && index >= 0 && index < 64) mask |= std::uint64_t{1} << index;
    }
    if (tracks == 0 && job->track_dolby[0] != 0) mask |= 1;
    return mask;
}

bool any_dolby_track(_QuarloJob const* job) {
    int const tracks = file_job_tracks(job);
    if (tracks == 0) return job->track_dolby[0] != 0;
    for (int i = 0; i < tracks; ++i) {
        if (job->track_dolby[i] != 0) return true;
    }
    return false;
}

// The debug overlay settings' member "enabled" reads as a non-zero integer.
bool debug_overlay_enabled(Json::Value const& overlay) {
    if (!overlay.isObject() || !overlay.isMember("enabled")) return false;
    try {
        return overlay["enabled"].asInt64() != 0;
    } catch (std::exception const&) {
        return false;
    }
}

// The job failed with a text of its own (the login's text becomes it).
void fail_file_job(_QuarloJob* job, char const* text) noexcept {
    elog("File job failed: %s", text);
    try {
        Error const error{std::string(text)};
        fail_job(job, &error);
    } catch (...) {
        fail_job(job, nullptr);
    }
}

// Runs a building or running step under the graph rule: an Error fails the
// job with its text, anything else fails it with no text. False when it
// failed.
template <class Step>
bool file_graph_step(_QuarloJob* job, Step&& step) noexcept {
    try {
        step();
        return true;
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        elog("File job failed: %s", e->what() != nullptr ? e->what() : "");
        fail_job(job, e);
    } catch (...) {
        elog("File job failed with an unexpected exception");
        fail_job(job, nullptr);
    }
    return false;
}

// True once QZCancelJob has ended the job.
bool job_cancelled(_QuarloJob* job) {
    ScopeLock guard(job->analyzer_lock);
    return job->cancelled;
}

// Ends a cancelled job's thread: its analysis graphs go (the cancel stopped
// them already).
void end_after_cancel(_QuarloJob* job, FileAnalyzerGraph* analyzer) {
    {
        ScopeLock guard(job->analyzer_lock);
        job->analyzer = nullptr;
    }
    delete analyzer;
    log("File job cancelled");
}

// An analysis that gave no graph or a graph with errors.
bool analysis_failed(FileAnalyzerGraph* analyzer) { return analyzer == nullptr || analyzer->has_errors(); }

// Ends the job after a failed analysis: the failed analyzer graph (or none)
// becomes the job's graph, so that the state and error queries report its
// error; an earlier analyzer graph is deleted.
void end_after_failed_analysis(_QuarloJob* job, FileAnalyzerGraph* failed, FileAnalyzerGraph* earlier) {
    {
        ScopeLock guard(job->analyzer_lock);
        job->analyzer = nullptr;
    }
    delete earlier;
    job->graph = failed;
}

// The time of the last video frame in milliseconds caps the poster time.
void cap_poster_time(_QuarloJob* job, Graph* analyzer) {
    if (job->poster_ms == -1) return;
    long long const last = analyzer->QueryInt("last_video_pts");
    long long const rate = analyzer->QueryInt("sampleRate");
    if (rate <= 0) return;
    auto const last_ms = static_cast<long long>(static_cast<__int128>(last) * 1000 / rate);
    if (job->poster_ms >= last_ms) job->poster_ms = last_ms;
}

void set_text_when_set(Graph& graph, char const* key, JobText const& text) {
    if (text.get() != nullptr) graph.SetStr(key, text.get());
}

// Fills the members the chain is built from.
void fill_file_graph(_QuarloJob* job, FileGraph& graph) {
    graph.captionExport = job->export_ttml_path.get() != nullptr;
    graph.ttmlCaptions = !job->ttml_list.isNull();
    if (graph.ttmlCaptions) graph.SetStr("ttmls", compact_json_line(job->ttml_list).c_str());
    graph.sccCaptions = job->scc_path.get() != nullptr;
    graph.nielsenEnabled = job->nielsen_enabled;
    graph.fades = !job->fades.empty();
    graph.nielsenBreakout = job->nielsen_breakout_code;
    graph.nielsenLog = job->nielsen_log != 0;
    graph.nielsenDistributor = job->nielsen_distributor.get() != nullptr ? job->nielsen_distributor.get() : "";
    fill_graph_from_misc(&graph, job->misc_params, false);
    graph.dolbyTrack = any_dolby_track(job);
    if (debug_overlay_enabled(job->debug_overlay)) graph.debugOverlay = job->debug_overlay;
}

// The settings that follow the build, up to the caption files.
void send_analysis_settings(_QuarloJob* job, Graph* analyzer, FileGraph& graph, long long smallest) {
    graph.SetInt("minComputeCapability", job->min_compute_capability);
    graph.SetInt("deinterlaceFieldOrder", job->deinterlace_field_order);
    if (job->deinterlace != 0) graph.SetInt("deinterlace", job->deinterlace);
    graph.SetDouble("fps", analyzer->QueryDouble("fps", 0.0));
    int const media_tracks = analyzer->tracks_.getNumTracks();
    for (int t = 0; t < media_tracks; ++t) {
        char key[1024];
        std::snprintf(key, sizeof key, "track_samples_%d", t);
        graph.SetInt(key, analyzer->QueryInt(key, 0));
    }
    if (smallest != 0) {
        graph.SetInt("pts_adjust", smallest);
        graph.SetInt("cms_smallest_audio", analyzer->QueryInt("smallest_audio", smallest) - smallest);
    }
    graph.SetJSON("trackEnds", analyzer->QueryJSON("trackEnds"));
    if (job->wallclock_tag > 0) graph.SetInt("addWallclockTag", 1);
    graph.SetInt("src_width", analyzer->QueryInt("width", 0));
    graph.SetInt("src_height", analyzer->QueryInt("height", 0));
    if (job->suppress_608_708 != 0) graph.SetInt("suppress6708cc", 1);
    set_text_when_set(graph, "desc", job->description);
    set_text_when_set(graph, "cms_external_id", job->external_id);
    set_text_when_set(graph, "cms_sm_id", job->secure_media_id);
    set_text_when_set(graph, "overlayfont", job->overlay_font);
    if (job->amf_enabled != 0) graph.SetInt("amfEnabled", 1);
    if (!job->trim_timeline_adjust) graph.SetInt("trimTimelineAdjust", 0);
    set_text_when_set(graph, "adBreaks", job->break_ranges);
}

// The caption files: components open them as the keys arrive, so they
// fail like the build does.
void send_caption_files(_QuarloJob* job, FileGraph& graph) {
    set_text_when_set(graph, "export_ttml_file", job->export_ttml_path);
    if (graph.ttmlCaptions) graph.SetJSON("ttml_files", job->ttml_list);
    set_text_when_set(graph, "scc_file", job->scc_path);
}

// Source selection and the delivery settings.
void send_job_settings(_QuarloJob* job, FileGraph& graph) {
    set_text_when_set(graph, "cms_libraries", job->libraries);
    if (job->trim_start != 0) graph.SetInt("trimStart", job->trim_start);
    if (job->trim_dur != -1) graph.SetInt("trimDur", static_cast<long long>(job->trim_start) + job->trim_dur);
    if (job->force_ar_num != 0) graph.SetInt("forceARNum", job->force_ar_num);
    if (job->force_ar_den != 0) graph.SetInt("forceARDen", job->force_ar_den);
    if (job->video_track != -1) graph.SetInt("videoTrack", job->video_track);
    if (job->selected_audio_mask != 0) graph.SetInt("audioTracks", static_cast<long long>(job->selected_audio_mask));
    switch (job->drm_mode) {
    case 0:
        graph.SetStr("cms_drm_mode", "quarlo");
        break;
    case 1:
        graph.SetStr("cms_drm_mode", "skip_drm");
        break;
    case 2:
        graph.SetStr("cms_drm_mode", "studio_drm_required");
        break;
    default:
        break;
    }
    if (job->clear_dash != 0) graph.SetInt("cms_clear_dash", 1);
    if (job->fmp4_aes128) graph.SetInt("cms_fmp4_aes128", 1);
    if (job->slice_download_failure_nonfatal != 0) graph.SetInt("slice_download_failure_nonfatal", 1);
    if (job->audio_layout != 0) graph.SetInt("cms_audio_layout", job->audio_layout);
    if (job->max_rays != 0) graph.SetInt("cms_profile_rays", job->max_rays);
    if (!job->thumbs.isNull()) graph.SetStr("cms_thumbs", compact_json_line(job->thumbs).c_str());
}

// Timed metadata is stamped in audio ticks (48 per millisecond); with the
// timeline adjusted for the trim, the trimmed span comes off each stamp,
// written back into the job's list.
void send_timed_meta(_QuarloJob* job, Graph& graph) {
    if (!job->timed_meta.isArray()) return;
    for (Json::Value& element : job->timed_meta) {
        // (Reading "ts" through the non-const operator[] would add it.)
        if (job->trim_timeline_adjust && element.isObject() && element.isMember("ts") && element["ts"].isIntegral()) {
            element["ts"] = Json::Int64(element["ts"].asInt64() - 48LL * job->trim_start);
        }
        graph.SetJSON("timed_meta", element);
    }
}

void send_late_settings(_QuarloJob* job, Graph* analyzer, FileGraph& graph, long long video_samples) {
    graph.SetInt("mp2captions", analyzer->QueryInt("foundCaptions", 0));
    if (video_samples <= 0) graph.SetInt("cms_audio_only", 1);
    if (job->expire_age != 0) graph.SetInt("cms_autoexpire_age", job->expire_age);
    if (!job->next_frame_meta.isNull() && !job->next_frame_meta.empty()) {
        graph.SetJSON("cms_meta", job->next_frame_meta);
    }
    if (job->encoder_workers > 0) graph.SetInt("encoder_workers", job->encoder_workers);
    if (job->encoder_threads > 0) graph.SetInt("encoder_threads", job->encoder_threads);
    send_timed_meta(job, graph);
    if (job->slice_dur > 0) graph.SetInt("slice_dur_approx", job->slice_dur);
    send_misc_params(&graph, job->misc_params);
    if (job->fades.isArray()) {
        for (Json::Value const& fade : job->fades) graph.SetJSON("fade", fade);
    }
    if (job->bugs.isArray()) {
        for (Json::Value const& bug : job->bugs) graph.SetJSON("bug", bug);
    }
    if (job->poster_ms != -1) graph.SetInt("poster_ms", job->poster_ms);
    if (job->poster_width != 0) graph.SetInt("poster_width", job->poster_width);
    if (job->poster_height != 0) graph.SetInt("poster_height", job->poster_height);
    set_text_when_set(graph, "poster_file", job->poster_file);
    try {
        graph.SetJSON("multifile_info", analyzer->QueryJSON("multifile_info"));
    } catch (QueryFailed const&) {
        // Only the multi-file source answers it.
    }
    try {
        // The graph reads the playlists the analysis read: a playlist that
        // is still growing gives both one list.
        graph.SetJSON("hls_playlists", analyzer->QueryJSON("hls_playlists"));
    } catch (QueryFailed const&) {
        // Only the HLS source answers it.
    }
}

// Everything the job thread does; what it raises is handled by RunJob.
void run_file_job(_QuarloJob* job) {
    {
        // A cancel that came before this thread began has ended the job
        // already (state 5): it is not analysed, nor marked analysing again.
        ScopeLock guard(job->analyzer_lock);
        if (job->cancelled) {
            log("File job cancelled");
            return;
        }
        job->state = kJobAnalysing;
    }
    FileAnalyzerGraph* analyzer = Analyze(job, 0);
    if (job_cancelled(job)) {
        end_after_cancel(job, analyzer);
        return;
    }
    if (analysis_failed(analyzer)) {
        end_after_failed_analysis(job, analyzer, nullptr);
        return;
    }
    long long const smallest = analyzer->QueryInt("smallest_pts", 0);
    cap_poster_time(job, analyzer);

    // A trimmed source of which the analysis saw almost nothing, far from
    // zero: analyse again with the timestamps moved to zero.
    bool const trimmed = job->trim_start != 0 || job->trim_dur != -1;
    if (trimmed && analyzer->QueryInt("audio_samples") + analyzer->QueryInt("video_samples") <= 99 &&
        (smallest > 48000 || smallest < -48000)) {
        FileAnalyzerGraph* const second = Analyze(job, smallest);
        if (job_cancelled(job)) {
            delete second;
            end_after_cancel(job, analyzer);
            return;
        }
        if (analysis_failed(second)) {
            end_after_failed_analysis(job, second, analyzer);
            return;
        }
        delete analyzer;
        analyzer = second;
    }

    long long const video_samples = analyzer->QueryInt("video_samples", 0);
    bool const resample = analyzer->QueryInt("resample") != 0;
    std::unique_ptr<FileGraph> graph(make_file_graph(job, resample));
    fill_file_graph(job, *graph);
    if (!file_graph_step(job, [&] { graph->BuildGraph(); })) return;
    maybe_forward_csp_xform(graph.get());
    send_analysis_settings(job, analyzer, *graph, smallest);
    if (!file_graph_step(job, [&] { send_caption_files(job, *graph); })) return;
    set_text_when_set(*graph, "cms_add_as_track_for", job->primary_track);
    QZTransferGraphAudio(job, analyzer, graph.get());
    send_job_settings(job, *graph);
    send_late_settings(job, analyzer, *graph, video_samples);
    if (job_cancelled(job)) {
        end_after_cancel(job, analyzer);
        return;
    }
    if (!file_graph_step(job, [&] { graph->Run(); })) return;

    {
        // Published under the cancel's lock: a cancel from now on finds the
        // graph, one before it is found here.
        ScopeLock guard(job->analyzer_lock);
        job->analyzer = nullptr;
        job->analysed = true;
        if (!job->cancelled) {
            job->graph = graph.release();
            job->state = kJobSlicing;
        }
    }
    delete analyzer;
    if (graph) {
        graph->Abort();
        log("File job cancelled");
    }
}

void* run_job_thread(void* job) {
    RunJob(static_cast<_QuarloJob*>(job));
    return nullptr;
}

}  // namespace

FileJobGraphs set_file_job_graphs(FileJobGraphs graphs) {
    std::lock_guard<std::mutex> guard(g_file_job_graphs_mutex);
    std::swap(g_file_job_graphs, graphs);
    return graphs;
}

FileAnalyzerGraph* Analyze(_QuarloJob* job, std::int64_t ptsAdjust) {
    std::unique_ptr<FileAnalyzerGraph> graph;
    try {
        graph.reset(make_analyzer_graph(job));
        graph->BuildGraph();
        if (job->trim_start != 0) graph->SetInt("trimStart", job->trim_start);
        if (job->trim_dur != -1) graph->SetInt("trimDur", static_cast<long long>(job->trim_start) + job->trim_dur);
        if (job->video_track != -1) graph->SetInt("videoTrack", job->video_track);
        if (job->selected_audio_mask != 0) {
            graph->SetInt("audioTracks", static_cast<long long>(job->selected_audio_mask));
        }
        if (job->slice_download_failure_nonfatal != 0) graph->SetInt("slice_download_failure_nonfatal", 1);
        graph->SetInt("dolbyTracks", static_cast<long long>(dolby_track_mask(job)));
        if (ptsAdjust != 0) graph->SetInt("pts_adjust", ptsAdjust);
        graph->Run();
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        elog("Analysis of %s failed: %s", job->source_path.get() != nullptr ? job->source_path.get() : "(none)",
             e->what() != nullptr ? e->what() : "");
        fail_job(job, e);
        return nullptr;
    } catch (...) {
        elog("Analysis failed with an unexpected exception");
        fail_job(job, nullptr);
        return nullptr;
    }
    FileAnalyzerGraph* const analyzer = graph.release();
    {
        ScopeLock guard(job->analyzer_lock);
        job->analyzer = analyzer;
        // Cancelled while it was being built: it stops at once.
        if (job->cancelled) analyzer->Abort();
    }
    analyzer->Wait(0);
    return analyzer;
}

int RunJob(_QuarloJob* job) {
    // Nothing may leave the job thread: the host process must live on.
    try {
        run_file_job(job);
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        fail_file_job(job, e->what() != nullptr ? e->what() : "");
    } catch (QueryFailed const& e) {
        fail_file_job(job, (std::string("The analysis gave no answer to \"") + e.what() + "\"").c_str());
    } catch (std::exception const& e) {
        fail_file_job(job, e.what());
    } catch (...) {
        fail_file_job(job, "Unexpected failure in the file job");
    }
    return 0;
}

}  // namespace quarlo::capi

void QZTransferGraphAudio(_QuarloJob* job, FileAnalyzerGraph* analyzer, FileGraph* graph) {
    using namespace quarlo::capi;
    int const tracks = file_job_tracks(job);
    if (!job->gain_set) {
        for (int i = 0; i < std::max(tracks, 1); ++i) {
            char key[64];
            std::snprintf(key, sizeof key, "gain_%d", i);
            double const gain = analyzer->QueryDouble(key, 0.0);
            int const sub = job->track_dolby[i];
            if (QZSetGainForTrackAndSubtrack(job, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(sub),
                                             gain) != kOk) {
                elog("Dropped gain (%lf) for track %d and subtrack %d!\n", gain, i, sub);
            }
        }
    }
    // Taken before the ranks replace the source track indices.
    std::uint64_t const dolby = dolby_track_mask(job);

    auto dvs = [job](int k) { return k < 64 && ((job->dvs_mask >> k) & 1) != 0; };
    if (tracks > 0) {
        // Each track's index becomes its rank among the tracks' indices.
        std::vector<int> sorted(job->track_index, job->track_index + tracks);
        std::sort(sorted.begin(), sorted.end());
        for (int r = 0; r < tracks; ++r) {
            for (int k = 0; k < tracks; ++k) {
                if (job->track_index[k] == sorted[static_cast<size_t>(r)]) {
                    job->track_index[k] = r;
                    break;
                }
            }
        }
        int const primary = job->track_index[0];
        for (int k = 0; k < tracks; ++k) {
            int const item = job->track_index[k];
            bool const ac3 = job->track_dolby[k] != 0;
            double const gain = QZGetGainForTrackAndSubtrack(job, static_cast<size_t>(item),
                                                             static_cast<size_t>(job->track_dolby[item]));
            if (item == primary) {
                set_text_when_set(*graph, "cms_track_lang", job->track_lang[k]);
                set_text_when_set(*graph, "cms_track_desc", job->track_desc[k]);
                if (ac3) {
                    graph->SetInt("cms_track_ac3", 1);
                    graph->SetInt("cms_track_ac3_2ch", 1);
                }
                if (dvs(k)) graph->SetStr("cms_track_dvs", "1");
                graph->SetDouble("cms_gain", gain);
                continue;
            }
            int const n = item > primary ? item - 1 : item;
            char key[64];
            auto keyed = [&key, n](char const* format) {
                std::snprintf(key, sizeof key, format, n);
                return key;
            };
            if (job->track_lang[k].get() != nullptr) graph->SetStr(keyed("cms_track%d_lang"), job->track_lang[k].get());
            if (job->track_desc[k].get() != nullptr) graph->SetStr(keyed("cms_track%d_desc"), job->track_desc[k].get());
            graph->SetDouble(keyed("cms_track%d_gain"), gain);
            if (ac3) {
                graph->SetInt(keyed("cms_track%d_ac3"), 1);
                graph->SetInt(keyed("cms_track%d_ac3_2ch"), 1);
            }
            if (dvs(k)) graph->SetStr(keyed("cms_track%d_dvs"), "1");
        }
        if (tracks > 1) graph->SetInt("cms_primary_track", primary);
    } else {
        graph->SetDouble("cms_gain", QZGetGainForTrackAndSubtrack(job, 0, static_cast<size_t>(job->track_dolby[0])));
        set_text_when_set(*graph, "cms_track_lang", job->track_lang[0]);
        set_text_when_set(*graph, "cms_track_desc", job->track_desc[0]);
        if (job->track_dolby[0] != 0) {
            graph->SetInt("cms_track_ac3", 1);
            graph->SetInt("cms_track_ac3_2ch", 1);
        }
        if (dvs(0)) graph->SetStr("cms_track_dvs", "1");
    }
    graph->SetInt("dolbyTracks", static_cast<long long>(dolby));
}

// ---- Calls --------------------------------------------------------------------------

extern "C" {

int QZUpload(_QuarloJob* job) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZUpload");
    if (job->source_path.get() == nullptr) {
        if (job->live) return StartLive(job);
        return refuse(job, "No source path specified");
    }
    // A second start would run two job threads over one record.
    if (job->thread != nullptr || job->graph.load() != nullptr || job->state.load() != kJobMade) {
        return refuse(job, "QZUpload: the job has already been started");
    }
    return guarded(job->handle, Rule::Graph, [&] {
        job->state = kJobAnalysing;
        auto thread = std::make_unique<Thread>(&run_job_thread, job);
        thread->SetName("QZUpload");
        try {
            thread->Start();
        } catch (...) {
            job->state = kJobFailed;
            throw;
        }
        job->thread = thread.release();
        return static_cast<int>(kOk);
    });
}

int QZWaitForUpload(_QuarloJob* job) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZWaitForUpload");
    try {
        job->join_thread();
        if (Graph* graph = job->graph.load()) graph->Wait(0);
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        elog("QZWaitForUpload: %s", e->what() != nullptr ? e->what() : "");
        return kFailed;
    } catch (...) {
        return kFailed;
    }
    int const result = QZGetError(job);
    log("Dralox Return Code %d\n", result);
    return result;
}

int QZWaitForEncode(_QuarloJob* job) {
    using namespace quarlo::capi;
    int const waited = QZWaitForUpload(job);
    if (waited != kOk) return waited;
    Graph* const graph = job->graph.load();
    if (graph == nullptr) return QZGetError(job);
    try {
        while (graph->QueryInt("encodingDone", 0) == 0 && graph->QueryInt("encodingPercent", 0) <= 99) {
            Sleep(1000);
        }
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    int const result = QZGetError(job);
    log("Dralox Return Code %d\n", result);
    return result;
}

}  // extern "C"
