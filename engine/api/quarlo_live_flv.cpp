// The live FLV push: a host opens a live job with its credentials, pushes an
// FLV byte stream in blocks as it arrives and closes it; the job's graph
// demuxes and handles it like any live source.
#include <cstdint>
#include <exception>
#include <memory>

#include "api/quarlo_calls.h"
#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "core/exception.h"
#include "core/mem.h"
#include "pipelines/live_flv_graph.h"
#include "vusk-dralox.h"

namespace quarlo::capi {
namespace {

// The push's graph, or null (with the login's text set) when the job has
// none (never opened, or cancelled).
LiveFLVGraph* live_flv_graph(_QuarloJob* job, char const* call) {
    auto* graph = dynamic_cast<LiveFLVGraph*>(job->graph.load());
    if (graph == nullptr) (void)refuse(job, "%s: the job has no live FLV graph", call);
    return graph;
}

}  // namespace
}  // namespace quarlo::capi

extern "C" {

int LiveFLVOpen(_QuarloJob** jobOut, const char* containerId, const char* user, const char* apiKey) {
    using namespace quarlo::capi;
    if (jobOut == nullptr) return refuse_without_job("LiveFLVOpen");
    SetLogLevel(1);
    _QuarloHandle* handle = nullptr;
    char* error = nullptr;
    int const opened = QZOpenWithHashAndExtraArgs(user, apiKey, 2, "live flv", nullptr, &handle, &error);
    QuarloFree(error);
    if (opened != kOk) {
        elog("inavlid username or apikey\n");
        return kAuthenticationError;
    }
    _QuarloJob* job = QZNewJob(handle);
    if (job == nullptr) {
        QZClose(handle);
        return kFailed;
    }
    int const described = QZSetDescription(job, "live flv");
    int const made = described != kOk ? described : guarded(handle, Rule::Setter, [&] {
        job->container_type = 2;
        job->container_id.set(containerId);
        return static_cast<int>(kOk);
    });
    if (made != kOk) {
        QZCloseJob(job);
        QZClose(handle);
        return made;
    }
    LiveFLVGraph* graph = nullptr;
    try {
        graph = new LiveFLVGraph(handle->api);
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    if (graph == nullptr) {
        clear_last_error(handle);
        elog("Unknown error creating live flv graph\n");
        QZCloseJob(job);
        QZClose(handle);
        return kFailed;
    }
    job->live_not_started = true;
    job->graph = graph;
    job->live = true;
    *jobOut = job;
    return QZUpload(job);
}

int LiveFLVSendData(_QuarloJob** jobPtr, uint8_t* data, int len) {
    using namespace quarlo::capi;
    if (jobPtr == nullptr || *jobPtr == nullptr) return refuse_without_job("LiveFLVSendData");
    _QuarloJob* const job = *jobPtr;
    return guarded(job, Rule::Check, [&] {
        LiveFLVGraph* const graph = live_flv_graph(job, "LiveFLVSendData");
        if (graph == nullptr) return static_cast<int>(kParameterError);
        switch (graph->Push(data, len)) {
        case LiveFLVGraph::PushResult::kQueued:
            return static_cast<int>(kOk);
        case LiveFLVGraph::PushResult::kBadLength:
            return refuse(job, "LiveFLVSendData: %d bytes; a push holds 0 to %d bytes of data", len,
                          LiveFLVGraph::kBlockData);
        case LiveFLVGraph::PushResult::kEnded:
            return refuse(job, "LiveFLVSendData: the stream has ended (a push of 0 bytes)");
        case LiveFLVGraph::PushResult::kFailed:
            break;
        }
        // The job's own failure is the reason.
        auto const errors = graph->get_errors();
        if (!errors.empty()) replace_last_error(job, errors.front().get());
        return static_cast<int>(kFailed);
    });
}

int LiveFLVClose(_QuarloJob** jobPtr) {
    using namespace quarlo::capi;
    if (jobPtr == nullptr || *jobPtr == nullptr) return refuse_without_job("LiveFLVClose");
    _QuarloJob* const job = *jobPtr;
    (void)guarded(job, Rule::Check, [&] {
        // A cancelled job has no graph left to end; a stream that has ended
        // or failed already needs no end.
        if (auto* graph = dynamic_cast<LiveFLVGraph*>(job->graph.load())) (void)graph->Push(nullptr, 0);
        return static_cast<int>(kOk);
    });
    log("live flv close");
    int const result = QZWaitForUpload(job);
    // The job goes with the close: its text goes to the log as well.
    if (result != kOk) elog("live flv close: the job failed: %s", QZGetErrorMessage(job));
    QZClose(job->handle);
    QZCloseJob(job);
    return result;
}

}  // extern "C"
