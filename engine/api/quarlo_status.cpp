// The status queries of the C interface: the job's state, progress, seconds,
// asset id and gains. Each asks the job's graph a named question and never
// raises; polling threads call them while the job's threads run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/utils.h"
#include "graph/graph.h"

namespace quarlo::capi {

namespace {

// The low 32 bits of a 64-bit answer.
int low_32_bits(long long value) { return static_cast<int>(static_cast<std::uint32_t>(value)); }

// The graph's answer to an integer question, fallback when nobody answers or
// anything fails; 0 without a job or graph.
long long ask_int(_QuarloJob* job, char const* key, long long fallback) noexcept {
    if (job == nullptr) return 0;
    Graph* const graph = job->polled_graph();
    if (graph == nullptr) return 0;
    try {
        return graph->QueryInt(key, fallback);
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    return fallback;
}

// Seconds of whole windows as seconds of media: the last window ends with
// the source, so no more than the source's (trimmed) duration is counted.
long long media_seconds(_QuarloJob* job, long long windowSeconds) noexcept {
    Graph* const graph = job != nullptr ? job->polled_graph() : nullptr;
    if (graph == nullptr || windowSeconds <= 0) return windowSeconds;
    try {
        double const duration = graph->QueryDouble("duration", 0.0);
        // Media shorter than half a second is still media delivered.
        if (duration > 0 && duration < static_cast<double>(windowSeconds)) {
            return std::max<long long>(std::llround(duration), 1);
        }
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    return windowSeconds;
}

// Steps 3 to 7 of the state rule for a job analysing or slicing.
int running_state(_QuarloJob* job, Graph* graph, int state) {
    if (graph->has_errors()) {
        job->state = kJobFailed;
        return kJobFailed;
    }
    bool const runner_alive = !graph->Wait(-1);
    if (runner_alive) return state;
    if (graph->QueryInt("encodingDone", 0) == 0) return kJobEncoding;
    job->state = kJobDone;
    return kJobDone;
}

}  // namespace

}  // namespace quarlo::capi

extern "C" {

int QZGetJobState(_QuarloJob* job) {
    using namespace quarlo::capi;
    if (job == nullptr) return kJobFailed;
    int const state = job->state.load();
    if (state != kJobAnalysing && state != kJobSlicing) return state;
    Graph* const graph = job->graph.load();
    if (graph == nullptr) return state;
    try {
        return running_state(job, graph, state);
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    return kJobFailed;
}

char const* QZGetSourcePath(_QuarloJob* job) { return job != nullptr ? job->source_path.get() : nullptr; }

char* QZGetGain(_QuarloJob* job) {
    if (job == nullptr) return nullptr;
    try {
        return cstrdup(job->gains.gainStr().c_str());
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    return nullptr;
}

double QZGetGainForTrackAndSubtrack(_QuarloJob* job, size_t track, size_t subTrack) {
    if (job == nullptr) return -1.0;
    return job->gains.getGain(track, subTrack);
}

int QZGetAnalyzePercent(_QuarloJob* job) {
    if (job == nullptr) return 0;
    ScopeLock guard(job->analyzer_lock);
    // A finished analysis stays finished after its graph is gone.
    if (job->analyzer == nullptr) return job->analysed ? 100 : 0;
    try {
        return quarlo::capi::low_32_bits(job->analyzer->QueryInt("analyzePercent"));
    } catch (QueryFailed const&) {
        return 100;
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    return 0;
}

int QZGetSlicePercent(_QuarloJob* job) {
    return quarlo::capi::low_32_bits(quarlo::capi::ask_int(job, "uploadPercent", 0));
}

int QZGetEncodePercent(_QuarloJob* job) {
    return quarlo::capi::low_32_bits(quarlo::capi::ask_int(job, "encodingPercent", 0));
}

int QZGetExportProgress(_QuarloJob* job, int64_t* slicesAcquired, int64_t* sliceCount, int* progress) {
    if (job == nullptr) return 0;
    Graph* const graph = job->polled_graph();
    if (graph == nullptr) return 0;
    try {
        long long const acquired = graph->QueryInt("slices_aquired");
        if (slicesAcquired != nullptr) *slicesAcquired = acquired;
        long long const count = graph->QueryInt("slice_count");
        if (sliceCount != nullptr) *sliceCount = count;
        double const percent = std::floor(graph->QueryDouble("upload_progress", 0.0));
        // Out of range (or not a number) the rounding has no int to give.
        int const rounded = percent >= -2147483648.0 && percent <= 2147483647.0 ? static_cast<int>(percent) : 0;
        if (progress != nullptr) *progress = rounded;
        return 1;
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    return 0;
}

int64_t QZGetSecondsCaptured(_QuarloJob* job) { return quarlo::capi::ask_int(job, "duration", 0); }

int64_t QZGetSecondsUploaded(_QuarloJob* job) {
    if (job != nullptr && job->polled_graph() == nullptr) {
        // A cancelled live job keeps what its brokers took.
        Graph* const stopped = job->figures_graph();
        if (stopped == nullptr) return 0;
        try {
            return stopped->QueryInt("secondsUploaded", 0);
        } catch (Error* e) {
            delete e;
        } catch (...) {
        }
        return 0;
    }
    return quarlo::capi::media_seconds(job, quarlo::capi::ask_int(job, "secondsUploaded", 0));
}

int64_t QZGetSecondsWritten(_QuarloJob* job) {
    return quarlo::capi::media_seconds(job, quarlo::capi::ask_int(job, "secondsWritten", 0));
}

bool QZGetAssetID(_QuarloJob* job, char* buffer, int size) {
    if (job == nullptr || buffer == nullptr || size <= 0) return false;
    Graph* const graph = job->polled_graph();
    if (graph == nullptr) return false;
    std::string vusk_id;
    try {
        vusk_id = graph->QueryStr("vuskID");
    } catch (Error* e) {
        delete e;
        return false;
    } catch (...) {
        return false;
    }
    size_t const maxSize = static_cast<size_t>(size);
    QZ_ASSERT(vusk_id.size() < maxSize);
    size_t const copied = vusk_id.size() < maxSize ? vusk_id.size() : maxSize - 1;
    std::memcpy(buffer, vusk_id.data(), copied);
    std::memset(buffer + copied, 0, maxSize - copied);
    return true;
}

}  // extern "C"
