// The break calls of a live job: queued requests that the next frame call
// hands to the break scheduler at its own time, timed requests that go to
// the scheduler at once, and the break metadata the timed requests carry.
// Hosts make these calls on other threads than their frame calls (an ad
// button while capture queues send frames): the job's pending lock orders
// them against the frames, and nothing calls into the graph under it.
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "api/quarlo_calls.h"
#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "core/exception.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "pipelines/frame_buffer_graph.h"
#include "slicing/timedbreak.h"
#include "slicing/timedbreakinfo.h"

namespace quarlo::capi {

namespace {

// The longest ad break QZStartAd announces. Its length travels as a signed
// 32-bit count of clock ticks (seconds x the sample rate, 48 kHz at most):
// three hours keep it far inside, and no ad break runs longer.
constexpr int kMaxAdSeconds = 3 * 3600;

void require_live(_QuarloJob* job) {
    if (!job->live) QZ_FAIL("Can only be used with live");
}

// The scheduler of the running live graph; raises before QZUpload has run
// the graph (it builds the chain on the host's thread meanwhile).
TimedBreak& running_scheduler(_QuarloJob* job) {
    require_live(job);
    auto* const graph = dynamic_cast<FrameBufferGraph*>(job->polled_graph());
    TimedBreak* const breaks = graph != nullptr ? graph->scheduler() : nullptr;
    if (breaks == nullptr) QZ_FAIL("Stream is not active");
    return *breaks;
}

void require_text(char const* text, char const* call, char const* what) {
    if (text == nullptr) QZ_FAIL("%s: %s is required", call, what);
}

// {"external_id", "desc"} of a content start; null when both are null.
Json::Value content_meta(char const* description, char const* externalId) {
    Json::Value meta;
    if (externalId != nullptr) meta["external_id"] = externalId;
    if (description != nullptr) meta["desc"] = description;
    return meta;
}

Json::Value replacement_meta(char const* externalId) {
    Json::Value entry(Json::objectValue);
    entry["external_id"] = externalId;
    Json::Value meta(Json::objectValue);
    meta["replacements"].append(entry);
    return meta;
}

// Queues one request for the next frame; also(next-frame metadata) runs
// under the same lock, so the frame that takes the request carries it.
template <class Also>
int queue_break(_QuarloJob* job, char const* call, BreakType type, long long duration, Json::Value meta,
                Also&& also) noexcept {
    if (job == nullptr) return refuse_without_job(call);
    return guarded(job, Rule::Check, [&] {
        require_live(job);
        auto request = std::make_unique<TimedBreakInfo>(0, type, duration, std::move(meta), true, -1);
        {
            std::lock_guard<std::mutex> guard(job->pending_mutex);
            if (job->queued_breaks.size() < kMaxQueuedBreaks) {
                also(job->next_frame_meta);
                job->queued_breaks.Append(request.release());
                return static_cast<int>(kOk);
            }
        }
        (void)refuse(job, "%s: %zu break requests already wait for the next frame, the most a job holds", call,
                     kMaxQueuedBreaks);
        return static_cast<int>(kMemoryError);
    });
}

int queue_break(_QuarloJob* job, char const* call, BreakType type, long long duration, Json::Value meta) noexcept {
    return queue_break(job, call, type, duration, std::move(meta), [](Json::Value&) {});
}

// How a timed request uses the break metadata.
enum class BreakMetaUse { None, Take, Copy };

// Sends a timed request: make(break metadata or null) gives its metadata.
// Taken break metadata is cleared, and restored when the scheduler refuses
// the request, so that a failed call changes nothing.
template <class Make>
int timed_break(_QuarloJob* job, char const* call, long long pts, BreakType type, long long duration,
                BreakMetaUse use, Make&& make) noexcept {
    if (job == nullptr) return refuse_without_job(call);
    return guarded(job, Rule::Check, [&] {
        TimedBreak& breaks = running_scheduler(job);
        Json::Value taken;
        if (use != BreakMetaUse::None) {
            std::lock_guard<std::mutex> guard(job->pending_mutex);
            taken = job->break_meta;
            bool const empty = job->break_meta.isNull() || job->break_meta.empty();
            if (use == BreakMetaUse::Take && !empty) job->break_meta.clear();
        }
        Json::Value meta = make(taken);
        try {
            breaks.AddTimedBreak(pts, type, duration, std::move(meta));
        } catch (...) {
            if (use == BreakMetaUse::Take && !taken.isNull()) {
                std::lock_guard<std::mutex> guard(job->pending_mutex);
                UpdateJSONDict(taken, job->break_meta);
                job->break_meta.swap(taken);
            }
            throw;
        }
        return static_cast<int>(kOk);
    });
}

bool has_members(Json::Value const& v) { return !v.isNull() && !v.empty(); }

// Break metadata calls never fail: what cannot be stored is dropped (a null
// name or text, memory) and the call still answers 0.
template <class Change>
int change_break_meta(_QuarloJob* job, char const* call, char const* name, Change&& change) noexcept {
    if (job == nullptr) return refuse_without_job(call);
    if (name == nullptr) return kOk;
    try {
        std::lock_guard<std::mutex> guard(job->pending_mutex);
        change(job->break_meta);
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
    return kOk;
}

int merge_break_meta(_QuarloJob* job, char const* call, char const* member, char const* name, Json::Value value) {
    return change_break_meta(job, call, name, [&](Json::Value& breakMeta) {
        Json::Value item(Json::objectValue);
        item[name] = std::move(value);
        Json::Value& target = breakMeta[member];
        if (!target.isObject()) target = Json::Value(Json::objectValue);
        UpdateJSONDict(target, item);
    });
}

}  // namespace

}  // namespace quarlo::capi

using quarlo::capi::BreakMetaUse;

extern "C" {

int QZStartAd(_QuarloJob* job, int seconds) {
    using quarlo::capi::kMaxAdSeconds;
    if (job != nullptr && job->live && (seconds < 0 || seconds > kMaxAdSeconds)) {
        return quarlo::capi::refuse(job, "QZStartAd: an ad break of %d s; an ad break lasts 0 to %d s", seconds,
                                    kMaxAdSeconds);
    }
    return quarlo::capi::queue_break(job, "QZStartAd", BT_POD_START, -1, Json::Value(), [&](Json::Value& next) {
        // A signed 32-bit product: computed wide, then narrowed.
        auto const ticks = static_cast<std::int32_t>(static_cast<std::int64_t>(seconds) * job->sample_rate);
        next["breakDuration"] = ticks;
    });
}

int QZStopAd(_QuarloJob* job) { return quarlo::capi::queue_break(job, "QZStopAd", BT_POD_END, -1, Json::Value()); }

int QZShowStart(_QuarloJob* job, const char* description, const char* externalId) {
    return quarlo::capi::queue_break(job, "QZShowStart", BT_CONTENT_START, -1,
                                     quarlo::capi::content_meta(description, externalId));
}

int QZStartReplacement(_QuarloJob* job, const char* externalId) {
    if (job != nullptr && job->live && externalId == nullptr) {
        return quarlo::capi::refuse(job, "QZStartReplacement: an external id is required");
    }
    return quarlo::capi::queue_break(job, "QZStartReplacement", BT_REPLACE, 2147483647,
                                     externalId != nullptr ? quarlo::capi::replacement_meta(externalId) : Json::Value());
}

int QZStopReplacement(_QuarloJob* job, const char* description) {
    return quarlo::capi::queue_break(job, "QZStopReplacement", BT_CONTENT_START, -1,
                                     quarlo::capi::content_meta(description, nullptr));
}

int QZStartBlackout(_QuarloJob* job) {
    return quarlo::capi::queue_break(job, "QZStartBlackout", BT_BLACKOUT, -1, Json::Value());
}

int QZStopBlackout(_QuarloJob* job, const char* description) {
    return quarlo::capi::queue_break(job, "QZStopBlackout", BT_CONTENT_START, -1,
                                     quarlo::capi::content_meta(description, nullptr));
}

int QZPodStart(_QuarloJob* job, int64_t pts, int64_t duration) {
    bool const sized = duration > 0;
    return quarlo::capi::timed_break(job, "QZPodStart", pts, sized ? BT_REPLACE_POD : BT_POD_START,
                                     sized ? duration : -1, BreakMetaUse::Take, [](Json::Value const& breakMeta) {
                                         Json::Value meta;
                                         if (quarlo::capi::has_members(breakMeta)) meta["ad_meta"] = breakMeta;
                                         return meta;
                                     });
}

int QZPodEnd(_QuarloJob* job, int64_t pts) {
    return quarlo::capi::timed_break(job, "QZPodEnd", pts, BT_POD_END, -1, BreakMetaUse::None,
                                     [](Json::Value const&) { return Json::Value(); });
}

int QZBoundaryStart(_QuarloJob* job, int64_t pts, const char* boundaryType, int64_t duration) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZBoundaryStart");
    // The break's duration keeps only the low 32 bits, as the scheduler's
    // hosts have always sent it; "expected_duration" uses the whole value.
    long long const narrowed = duration > 0 ? static_cast<std::int32_t>(duration) : -1;
    return guarded(job, Rule::Check, [&] {
        running_scheduler(job);
        require_text(boundaryType, "QZBoundaryStart", "a boundary type");
        // (A cancel since the check above leaves no graph: the call then
        // finds the stream inactive.)
        Graph* const graph = job->polled_graph();
        long long const rate = duration > 0 && graph != nullptr ? graph->QueryInt("sampleRate", 48000) : 48000;
        return timed_break(job, "QZBoundaryStart", pts, BT_BOUNDARY, narrowed, BreakMetaUse::Copy,
                           [&](Json::Value const& breakMeta) {
                               Json::Value meta(Json::objectValue);
                               meta["boundary_type"] = boundaryType;
                               if (duration > 0) {
                                   meta["expected_duration"] =
                                       static_cast<double>(duration) / static_cast<double>(rate);
                               }
                               if (has_members(breakMeta)) meta["ad_meta"] = breakMeta;
                               return meta;
                           });
    });
}

int QZBoundaryEnd(_QuarloJob* job, int64_t pts) {
    return quarlo::capi::timed_break(job, "QZBoundaryEnd", pts, BT_BOUNDARY, -1, BreakMetaUse::None,
                                     [](Json::Value const&) { return Json::Value(); });
}

int QZContentStart(_QuarloJob* job, int64_t pts, const char* description, const char* externalId) {
    return quarlo::capi::timed_break(job, "QZContentStart", pts, BT_CONTENT_START, -1, BreakMetaUse::Take,
                                     [&](Json::Value const& breakMeta) {
                                         Json::Value meta = quarlo::capi::content_meta(description, externalId);
                                         if (quarlo::capi::has_members(breakMeta)) UpdateJSONDict(meta, breakMeta);
                                         return meta;
                                     });
}

int QZReplaceContent(_QuarloJob* job, int64_t pts, int64_t duration, const char* externalId) {
    using namespace quarlo::capi;
    if (job == nullptr) return refuse_without_job("QZReplaceContent");
    return guarded(job, Rule::Check, [&] {
        running_scheduler(job);
        require_text(externalId, "QZReplaceContent", "an external id");
        return timed_break(job, "QZReplaceContent", pts, BT_REPLACE, duration, BreakMetaUse::None,
                           [&](Json::Value const&) { return replacement_meta(externalId); });
    });
}

int QZBlackout(_QuarloJob* job, int64_t pts) {
    return quarlo::capi::timed_break(job, "QZBlackout", pts, BT_BLACKOUT, -1, BreakMetaUse::None,
                                     [](Json::Value const&) { return Json::Value(); });
}

int QZFlushBreakMeta(_QuarloJob* job, int64_t pts) {
    return quarlo::capi::timed_break(job, "QZFlushBreakMeta", pts, BT_NONE, -1, BreakMetaUse::Take,
                                     [](Json::Value const& breakMeta) {
                                         Json::Value meta;
                                         if (quarlo::capi::has_members(breakMeta)) UpdateJSONDict(meta, breakMeta);
                                         return meta;
                                     });
}

int QZBreakMeta(_QuarloJob* job, const char* name, const char* text) {
    if (text == nullptr) return job == nullptr ? quarlo::capi::refuse_without_job("QZBreakMeta") : 0;
    return quarlo::capi::change_break_meta(job, "QZBreakMeta", name,
                                           [&](Json::Value& breakMeta) { breakMeta[name] = text; });
}

int QZBreakMetadata(_QuarloJob* job, const char* name, const char* text) { return QZBreakMeta(job, name, text); }

int QZBreakMetaInt(_QuarloJob* job, const char* name, int value) {
    return quarlo::capi::change_break_meta(job, "QZBreakMetaInt", name,
                                           [&](Json::Value& breakMeta) { breakMeta[name] = value; });
}

int QZBreakMetaKVS(_QuarloJob* job, const char* name, const char* text) {
    if (text == nullptr) return job == nullptr ? quarlo::capi::refuse_without_job("QZBreakMetaKVS") : 0;
    return quarlo::capi::merge_break_meta(job, "QZBreakMetaKVS", "kvs", name, Json::Value(text));
}

int QZBreakMetaMetadata(_QuarloJob* job, const char* name, const char* text) {
    if (text == nullptr) return job == nullptr ? quarlo::capi::refuse_without_job("QZBreakMetaMetadata") : 0;
    return quarlo::capi::merge_break_meta(job, "QZBreakMetaMetadata", "meta", name, Json::Value(text));
}

}  // extern "C"

int QZBreakMetaKVSInt(_QuarloJob* job, const char* name, int value) {
    return quarlo::capi::merge_break_meta(job, "QZBreakMetaKVSInt", "kvs", name, Json::Value(value));
}
