// QZExport and QZAddDolby: each derives the asset id from the playlist URL,
// runs its job thread (the service's begin call, the graph built and
// started), waits for it and for the graph, and reports the end to the
// service. Nothing raised on the way leaves the job thread or the C call.
#include "api/quarlo_export_job.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "api/quarlo_calls.h"
#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/threadbase.h"
#include "graph/graph.h"
#include "net/quarloapi.h"
#include "pipelines/dolby_add_graph.h"
#include "pipelines/export_graph.h"
#include "pipelines/m3u8demux.h"

namespace {

using namespace quarlo::capi;

// The profile the Dolby-add graph is given: one ray, sent exactly so.
constexpr char kDolbyAddProfile[] =
    R"({"rays": [{"profile": "main", "aoKbps": null, "skipF": 0, "fps": 30, "vKbps": 2400, "aKbps": 128, "maxW": 1280, "aMaxChannels": 2, "isHD": false, "maxH": 720, "preset": "veryfast", "vPasses": 2, "EncryptionKey": 2}], "id": "7d507dfa26a24ca593a67eec62c566cf"})";

std::mutex g_export_job_graphs_mutex;
ExportJobGraphs g_export_job_graphs;  // guarded by g_export_job_graphs_mutex

ExportJobGraphs current_export_job_graphs() {
    std::lock_guard<std::mutex> guard(g_export_job_graphs_mutex);
    return g_export_job_graphs;
}

// A QuarloMalloc copy of text.
char* export_job_copy(char const* text) {
    size_t const n = std::strlen(text);
    auto* copy = static_cast<char*>(QuarloMalloc(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

int export_job_id_refused(char** error, char const* text) {
    elog("ERROR: %s\n", text);
    if (error != nullptr) *error = export_job_copy(text);
    return kParameterError;
}

std::shared_ptr<QuarloAPI> export_job_client(_QuarloJob* job) {
    if (job->handle == nullptr || !job->handle->api) QZ_FAIL("The job's login has no service client");
    return job->handle->api;
}

// One call of the service with "vuskID" and the job's dralox id.
Json::Value export_job_call(_QuarloJob* job, char const* method, Json::Value params) {
    char const* id = job->dralox_id.get();
    params["vuskID"] = id != nullptr ? id : "";
    return export_job_client(job)->APICall(method, params, kExportServiceTimeoutMs);
}

// A begin call's reply: null, or an integer "error" above 0, refuses the job.
void export_job_check_begin(Json::Value const& reply, char const* method) {
    if (reply.isObject() && !(reply["error"].isInt() && reply["error"].asInt() > 0)) return;
    int const code = reply.isObject() && reply["error"].isInt() ? reply["error"].asInt() : 0;
    std::string msg = reply.isObject() && reply["msg"].isString() ? reply["msg"].asString() : "";
    // No reply the service could give (a 500, a reply that is no JSON, no
    // answer): the text says so instead of an empty message.
    if (!reply.isObject()) msg = "the service gave no usable reply (an HTTP error, no answer or no JSON object)";
    QZ_FAIL("Error in call to %s service : [%d] %s", method, code, msg.c_str());
}

// An end call's reply: null, or an integer "error" equal to 1, is a failure.
bool export_job_end_reply_failed(Json::Value const& reply) {
    return !reply.isObject() || (reply["error"].isInt() && reply["error"].asInt() == 1);
}

// The graph becomes the job's once it runs; the analyzer field is cleared.
void export_job_publish(_QuarloJob* job, Graph* graph) {
    ScopeLock guard(job->analyzer_lock);
    job->analyzer = nullptr;
    job->graph = graph;
}

// The graphs add no component for a source that is not an HLS playlist URL
// (an asset id can still be read from it, or the placeholder taken): such
// a graph would end at once and the job would count as a success.
void export_job_require_components(Graph const& graph) {
    if (graph.head() == nullptr) QZ_FAIL("The source is not an HLS playlist URL");
}

// Runs a job thread's body: an Error fails the job with its text, anything
// else fails it without one.
template <class Body>
void export_job_body(_QuarloJob* job, char const* what, Body&& body) noexcept {
    try {
        body();
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        elog("%s failed: %s", what, e->what() != nullptr ? e->what() : "");
        fail_job(job, e);
    } catch (std::exception const& e) {
        elog("%s failed: %s", what, e.what());
        fail_job(job, nullptr);
    } catch (...) {
        elog("%s failed with an unexpected exception", what);
        fail_job(job, nullptr);
    }
}

void* export_job_thread(void* job) {
    ExportJob(static_cast<_QuarloJob*>(job));
    return nullptr;
}

void* dolby_add_job_thread(void* job) {
    DolbyAddJob(static_cast<_QuarloJob*>(job));
    return nullptr;
}

// The asset id of the job's source into asset; 0, or the refusal's code with
// its text as the login's last-error text (then asset is untouched).
int export_job_asset_id(_QuarloJob* job, std::string& asset, bool placeholder) {
    char* error = nullptr;
    std::string id;
    int const result = GetAssetIdFromContentURL(job->source_path.get(), &id, &error);
    if (result == kOk) {
        asset = id;
    } else if (placeholder) {
        asset = kPlaceholderAssetId;
    } else {
        Error const e{std::string(error != nullptr ? error : "Invalid HLS content url")};
        replace_last_error(job->handle, &e);
    }
    QuarloFree(error);
    return placeholder ? kOk : result;
}

// Starts the job thread named name, waits for it and then for the graph it
// left. A graph that failed while it ran fails the job as a failure caught on
// the thread does, with the graph's first error as the text.
void export_job_run_thread(_QuarloJob* job, void* (*routine)(void*), char const* name, bool census) {
    {
        Thread thread(routine, job);
        thread.SetName(name);
        thread.Start();
        thread.Join(0);
    }
    Graph* graph = job->graph.load();
    if (graph == nullptr) return;
    graph->Wait(0);
    if (graph->has_errors() && job->state.load() != kJobFailed) {
        auto const errors = graph->get_errors();
        fail_job(job, errors.empty() ? nullptr : errors.front().get());
        return;
    }
    if (!census || graph->census_.empty()) return;
    // Only a source that counts what it read can be held to account.
    bool counted = false;
    for (auto const& [index, track] : graph->census_.tracks()) counted = counted || track.in > 0;
    if (!counted) return;
    // What the source read against what the output holds: a job that lost
    // media says what it lost instead of reporting success. The census is
    // noted here, once: the job's later error calls do not log it again.
    job->lost_media_noted = true;
    log("census: %s", graph->census_.summary().c_str());
    std::string const shortfall = graph->census_.shortfall();
    if (!shortfall.empty() && !graph->aborting() && job->state.load() != kJobFailed) {
        Error const e{lost_media_text(shortfall)};
        fail_job(job, &e);
    }
}

// The ray the HLS source read ("" when none answered).
std::string export_job_selected_ray(_QuarloJob* job) {
    Graph* graph = job->graph.load();
    return graph != nullptr ? graph->QueryStr("selected_ray", "") : std::string();
}

// Starts the job: source and asset id checked, the id printed and stored,
// state 4. kOk, or the refusal's code.
int export_job_start(_QuarloJob* job, char const* banner, bool placeholder) {
    if (job->source_path.get() == nullptr) return refuse(job, "No source path specified");
    // A job runs once: a second start would leave the first graph behind.
    if (job->live || job->thread != nullptr || job->graph.load() != nullptr || job->state.load() != kJobMade) {
        return refuse(job, "The job was already started");
    }
    std::string asset;
    int const result = export_job_asset_id(job, asset, placeholder);
    if (result != kOk) return result;
    std::printf(banner, asset.c_str());
    std::fflush(stdout);
    int const stored = QZSetDraloxID(job, asset.c_str());
    if (stored != kOk) return stored;
    job->state = kJobExporting;
    return kOk;
}

// The end call failed: its text for the host, and 7.
int export_job_end_failed(_QuarloJob* job, char const* text) {
    return guarded(job->handle, Rule::Graph, [&]() -> int { QZ_FAIL("%s", text); });
}

}  // namespace

int GetAssetIdFromContentURL(std::string url, std::string* assetId, char** error) {
    std::string const marker = m3u8::ContentHostPrefix();
    if (marker.empty() || url.find(marker) == std::string::npos) {
        return export_job_id_refused(error, "Invalid HLS content url, does not appear to be an quarLo Source");
    }
    size_t const slash = url.rfind('/');
    size_t const dot = url.find(".m3u8");
    if (slash == std::string::npos || dot == std::string::npos) return export_job_id_refused(error, "Invalid HLS content url");
    if (dot <= slash || dot - slash - 1 != 32) return export_job_id_refused(error, "Invalid Asset ID in content url");
    if (assetId != nullptr) *assetId = url.substr(slash + 1, 32);
    return kOk;
}

namespace quarlo::capi {

ExportJobGraphs set_export_job_graphs(ExportJobGraphs graphs) {
    std::lock_guard<std::mutex> guard(g_export_job_graphs_mutex);
    std::swap(g_export_job_graphs, graphs);
    return graphs;
}

int ExportJob(_QuarloJob* job) {
    export_job_body(job, "Export", [job] {
        Json::Value const reply = export_job_call(job, "export/begin", Json::Value(Json::objectValue));
        export_job_check_begin(reply, "export/begin");
        auto const makers = current_export_job_graphs();
        std::shared_ptr<QuarloAPI> const api = export_job_client(job);
        char const* source = job->source_path.get();
        std::unique_ptr<ExportGraph> graph(
            makers.exporter ? makers.exporter(api, source, reply, job->skip_upload, job->offset)
                            : new ExportGraph(api, source, reply, job->skip_upload, job->offset));
        graph->BuildGraph();
        export_job_require_components(*graph);
        graph->SetInt("bitrateLimit", job->max_bitrate);
        graph->Run();
        export_job_publish(job, graph.release());
    });
    return 0;
}

int DolbyAddJob(_QuarloJob* job) {
    export_job_body(job, "Dolby add", [job] {
        Json::Value const reply = export_job_call(job, "dolby_add/begin", Json::Value(Json::objectValue));
        export_job_check_begin(reply, "dolby_add/begin");
        auto const makers = current_export_job_graphs();
        char const* source = job->source_path.get();
        std::unique_ptr<DolbyAddGraph> graph(makers.dolbyAdd
                                                 ? makers.dolbyAdd(source, reply, job->skip_upload, job->offset)
                                                 : new DolbyAddGraph(source, reply, job->skip_upload, job->offset));
        graph->BuildGraph();
        export_job_require_components(*graph);
        if (reply.isMember("old_ranges")) graph->SetJSON("old_ranges", reply["old_ranges"]);
        // Dolby output on the presentation's one audio track: "enableDolby"
        // takes an output track number (0 is the first), "dolbyTracks" a
        // mask of source audio streams (bit 0 is the first).
        graph->SetInt("enableDolby", 0);
        graph->SetInt("dolbyTracks", 1);
        graph->SetInt("cms_audio_only", 1);
        graph->SetInt("bitrateLimit", 400);
        graph->SetStr("profileStr", kDolbyAddProfile);
        graph->Run();
        export_job_publish(job, graph.release());
    });
    return 0;
}

}  // namespace quarlo::capi

extern "C" {

int QZExport(_QuarloJob* job) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZExport");
    return guarded(job->handle, Rule::Graph, [job]() -> int {
        int const started = export_job_start(job, "[QZExport] Export Asset ID: %s\n", job->skip_upload);
        if (started != kOk) return started;
        export_job_run_thread(job, &export_job_thread, "QZExport", true);
        if (job->state.load() == kJobFailed) return QZGetError(job);
        log("[QZExport] Selected Ray from M38uDemux: %s\n", export_job_selected_ray(job).c_str());
        if (!job->skip_upload) {
            Json::Value params(Json::objectValue);
            params["rayID"] = export_job_selected_ray(job);
            if (export_job_end_reply_failed(export_job_call(job, "export/end", params))) {
                return export_job_end_failed(job, "Failed to call export/end service");
            }
        }
        return QZGetError(job);
    });
}

int QZAddDolby(_QuarloJob* job) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZAddDolby");
    return guarded(job->handle, Rule::Graph, [job]() -> int {
        int const started = export_job_start(job, "[QZAddDolby] Process Asset ID: %s\n", false);
        if (started != kOk) return started;
        export_job_run_thread(job, &dolby_add_job_thread, "QZAddDolby", true);
        Json::Value params(Json::objectValue);
        params["dolbyAdResult"] = job->state.load() == kJobFailed ? "failed" : "succeeded";
        Json::Value const reply = export_job_call(job, "dolby_add/end", params);
        if (job->state.load() == kJobFailed) return QZGetError(job);
        log("[QZAddDolby] Selected Ray from M38uDemux: %s\n", export_job_selected_ray(job).c_str());
        if (export_job_end_reply_failed(reply)) return export_job_end_failed(job, "Failed to call dolby_add/end service");
        return QZGetError(job);
    });
}

}  // extern "C"
