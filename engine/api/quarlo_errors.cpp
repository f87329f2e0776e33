// Result codes, the last-error text of a login and the error queries of the
// C interface.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "core/mem.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "net/quarloapi.h"

namespace quarlo::capi {

char const* result_name(int code) {
    switch (code) {
    case kAuthenticationError:
        return "Authentication error";
    case kConnectionError:
        return "Connection error";
    case kSourceFileError:
        return "Source file error";
    case kParameterError:
        return "Parameter error";
    case kMemoryError:
        return "Memory error";
    case kEncodeError:
        return "Encode error";
    default:
        return nullptr;
    }
}

ErrorText::~ErrorText() {
    for (char* text : kept_) QuarloFree(text);
}

namespace {
// The order of every change of every error text.
std::atomic<std::uint64_t> g_error_serial{0};
}  // namespace

void ErrorText::mark(void const* job) {
    job_.store(job, std::memory_order_release);
    serial_.store(++g_error_serial, std::memory_order_release);
}

void ErrorText::clear(void const* job) {
    current_.store(nullptr, std::memory_order_release);
    mark(job);
}

void ErrorText::forget_job(void const* job) {
    static char const kGoneJob = 0;
    void const* expected = job;
    job_.compare_exchange_strong(expected, &kGoneJob, std::memory_order_acq_rel);
}

void ErrorText::set(char const* text, void const* job) {
    if (text == nullptr) {
        clear(job);
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    for (char const* kept : kept_) {
        if (std::strcmp(kept, text) == 0) {
            current_.store(kept, std::memory_order_release);
            mark(job);
            return;
        }
    }
    char* copy = nullptr;
    try {
        kept_.reserve(kept_.size() + 1);
        copy = cstrdup(text);
    } catch (...) {
        clear(job);
        throw;
    }
    kept_.push_back(copy);
    current_.store(copy, std::memory_order_release);
    mark(job);
}

std::string host_error_text(char const* text) {
    std::string const t = text != nullptr ? text : "";
    // "assertion failed: <file>:<line>, <expression>" is for the engine's
    // developers: a host gets where it happened and where to look.
    static constexpr char kAssertion[] = "assertion failed: ";
    if (!t.starts_with(kAssertion)) return t;
    std::string place = t.substr(sizeof kAssertion - 1);
    place = place.substr(0, place.find(','));
    place = place.substr(place.rfind('/') == std::string::npos ? 0 : place.rfind('/') + 1);
    return "The engine stopped on an internal error (" + place + "); its log has the details";
}

void replace_last_error(_QuarloHandle* handle, Error const* error) noexcept {
    if (handle == nullptr || error == nullptr) return;
    try {
        char const* const what = error->what();
        handle->last_error.set(what != nullptr ? host_error_text(what).c_str() : nullptr);
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
}

void clear_last_error(_QuarloHandle* handle) noexcept {
    if (handle != nullptr) handle->last_error.clear();
}

void set_last_error(_QuarloJob* job, char const* text) noexcept {
    if (job == nullptr) return;
    try {
        job->last_error.set(text);
        if (job->handle != nullptr) job->handle->last_error.set(text, job);
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
}

void replace_last_error(_QuarloJob* job, Error const* error) noexcept {
    if (job == nullptr || error == nullptr) return;
    try {
        char const* const what = error->what();
        set_last_error(job, what != nullptr ? host_error_text(what).c_str() : nullptr);
    } catch (...) {
    }
}

void clear_last_error(_QuarloJob* job) noexcept {
    if (job == nullptr) return;
    job->last_error.clear();
    if (job->handle != nullptr) job->handle->last_error.clear(job);
}

void forget_refusal(_QuarloJob* job) noexcept {
    if (job == nullptr || job_error_text(job) == nullptr) return;  // the frame calls' usual path
    if (job->state.load() == kJobFailed) return;
    Graph* const graph = job->graph.load();
    if (graph != nullptr && graph->has_errors()) return;
    // Clearing the job's own text also makes it newer than a text the login
    // got for no job in particular, which the job no longer shows.
    job->last_error.clear();
    _QuarloHandle* const handle = job->handle;
    if (handle != nullptr && handle->last_error.job() == job) handle->last_error.clear(job);
}

namespace {

// What a call on target (a login or a job) raised, under a rule that sets
// the text: the error's text and the rule's code, or no text and 7 for what
// is not an Error (error null).
template <class Target>
int apply_text_rule(Target* target, Rule rule, std::unique_ptr<Error> const& error) noexcept {
    if (error == nullptr) {
        clear_last_error(target);
        return kFailed;
    }
    replace_last_error(target, error.get());
    switch (rule) {
    case Rule::Check:
        return kParameterError;
    case Rule::Setter:
        return kMemoryError;
    default:
        return kFailed;
    }
}

}  // namespace

int apply_rule(_QuarloHandle* handle, Rule rule, Error* error, char const* /*other*/) noexcept {
    std::unique_ptr<Error> owned(error);
    if (rule == Rule::Frame) return kFailed;
    return apply_text_rule(handle, rule, owned);
}

int apply_rule(_QuarloJob* job, Rule rule, Error* error, char const* other) noexcept {
    std::unique_ptr<Error> owned(error);
    if (rule != Rule::Frame) return apply_text_rule(job, rule, owned);
    // The frame could not be handed over: the job's text says why.
    if (error != nullptr) {
        replace_last_error(job, error);
    } else {
        set_last_error(job, other != nullptr ? other : "the frame could not be handed over to the live graph");
    }
    return kFailed;
}

void fail_job(_QuarloJob* job, Error const* error) noexcept {
    if (job == nullptr) return;
    if (error != nullptr) {
        replace_last_error(job, error);
    } else {
        clear_last_error(job);
    }
    job->state = kJobFailed;
}

std::string lost_media_text(std::string const& shortfall) { return "The job lost media it had read: " + shortfall; }

char const* job_error_text(_QuarloJob const* job) noexcept {
    ErrorText const& own = job->last_error;
    if (job->handle == nullptr) return own.get();
    // The login's text is this job's latest when it was set for this job,
    // and counts when it was set for no job in particular after the job's
    // own; a text another job set is that job's.
    ErrorText const& login = job->handle->last_error;
    void const* const owner = login.job();
    if (owner == job || (owner == nullptr && login.serial() > own.serial())) return login.get();
    return own.get();
}

namespace {

// A job whose graph has ended says what its census counted, once: the log
// gets one line, and a job whose tracks do not balance (media read or taken
// that reached no slice and was not left out on purpose) fails with a text
// that names what was lost. A live job's frames were answered 0 when they
// were taken, so the slice writer's dropped windows are named too.
void note_lost_media(_QuarloJob* job, Graph* graph) {
    if (job->lost_media_noted.load() || (job->live && job->live_not_started.load())) return;
    if (graph == nullptr || !graph->Wait(-1)) return;
    if (job->lost_media_noted.exchange(true)) return;
    std::string text;
    if (job->live) {
        long long const windows = graph->QueryInt("droppedWindows", 0);
        if (windows > 0) {
            double const rate = static_cast<double>(std::max(graph->QueryInt("sampleRate", 48000), 1LL));
            double const seconds = static_cast<double>(graph->QueryInt("droppedTicks", 0)) / rate;
            double const from = static_cast<double>(graph->QueryInt("droppedFrom", 0)) / rate;
            text = qz_strfmt("The live job lost media it had taken: the slice writer dropped %lld window%s "
                             "(%.3f s from %.3f s on) for missing or broken audio or pictures the input "
                             "refused; the log names each",
                             windows, windows == 1 ? "" : "s", seconds, from);
        }
    }
    if (!graph->census_.empty()) {
        // The graph has ended: a window no broker took by now never will be.
        graph->census_.lose_in_flight(MediaCensus::kNotTaken);
        log("census: %s", graph->census_.summary().c_str());
        std::string const untimed = graph->census_.untimed();
        if (!untimed.empty()) log("census: checked by amounts alone (not all counts said when): %s", untimed.c_str());
        std::string const shortfall = graph->census_.shortfall();
        // A stopped graph (a cancel) did not want what was still in flight;
        // an export's output is not counted here (its file is its output).
        if (!shortfall.empty() && !graph->aborting() && job->state.load() != kJobExporting) {
            elog("census shortfall: %s", shortfall.c_str());
            text = text.empty() ? lost_media_text(shortfall) : text + "; " + shortfall;
        } else if (graph->aborting()) {
            // What was on its way to the slices was not wanted; windows
            // written that no broker took are lost all the same.
            std::string const notTaken = graph->census_.lost_text(MediaCensus::kNotTaken);
            if (!notTaken.empty()) {
                elog("census shortfall: %s", notTaken.c_str());
                text = text.empty() ? lost_media_text(notTaken) : text + "; " + notTaken;
            }
        }
    }
    if (text.empty()) return;
    // A graph that failed shows its own error first, then what was lost.
    auto const errors = graph->get_errors();
    if (errors.empty() || !errors.front() || errors.front()->what() == nullptr) {
        set_last_error(job, text.c_str());
    } else {
        std::lock_guard<std::mutex> guard(job->census_mutex);
        job->census_error = std::make_shared<Error>("%s; %s", errors.front()->what(), text.c_str());
    }
    job->state = kJobFailed;
}

}  // namespace

void note_lost_media(_QuarloJob* job) { note_lost_media(job, job->graph.load()); }

void note_cancelled_live_job(_QuarloJob* job, Graph* graph) {
    if (job == nullptr || !job->live) return;
    note_lost_media(job, graph);
}

}  // namespace quarlo::capi

_QuarloHandle::~_QuarloHandle() { QuarloFree(client_name); }

extern "C" {

void* QZMalloc(size_t len) {
    // The engine's allocator raises its Error, which no C host can catch.
    try {
        return QuarloMalloc(len);
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
    } catch (...) {
    }
    elog("QZMalloc: no block of %zu bytes", len);
    return nullptr;
}

void QZFree(void* p) { QuarloFree(p); }

int QZGetError(_QuarloJob* job) {
    if (job == nullptr) return quarlo::capi::kFailed;
    quarlo::capi::note_lost_media(job);
    Graph* graph = job->graph.load();
    if (graph != nullptr && graph->has_errors()) return quarlo::capi::kFailed;
    return job->state.load() == quarlo::capi::kJobFailed ? quarlo::capi::kFailed : quarlo::capi::kOk;
}

char const* QZGetErrorMessage(_QuarloJob* job) {
    if (job != nullptr) {
        quarlo::capi::note_lost_media(job);
        {
            // Kept by the job: a cancel takes the graph away, and the text
            // of a graph that failed as it stopped names what was lost.
            std::lock_guard<std::mutex> guard(job->census_mutex);
            if (job->census_error) return job->keep_shown_error(job->census_error);
        }
        if (Graph* graph = job->graph.load()) {
            try {
                auto const errors = graph->get_errors();
                if (!errors.empty() && errors.front() && errors.front()->what() != nullptr) {
                    return job->keep_shown_error(errors.front());
                }
            } catch (...) {
            }
        }
        if (char const* text = quarlo::capi::job_error_text(job)) return text;
    }
    int const code = QZGetError(job);
    // A job that has not failed and holds no refusal has nothing to report.
    if (job != nullptr && code == quarlo::capi::kOk) return "";
    char const* name = quarlo::capi::result_name(code);
    return name != nullptr ? name : "Unknown error";
}

}  // extern "C"
