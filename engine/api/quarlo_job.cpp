// Making, cancelling and closing jobs, and the few setters that belong to the
// job record itself.
#include "api/quarlo_job.h"

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "api/quarlo_handle.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/utils.h"
#include "graph/graph.h"
#include "net/quarloapi.h"

namespace quarlo::capi {

namespace {

// The Nielsen distributor a job starts with: a host name padded with blanks
// to 48 characters.
constexpr char kDefaultNielsenDistributor[] = "www.dralox.net                                  ";
static_assert(sizeof(kDefaultNielsenDistributor) == 49, "48 characters and the NUL");

std::mutex g_job_hook_mutex;
JobMadeHook g_job_made_hook;  // guarded by g_job_hook_mutex

// Copies the hook under the lock and calls the copy after releasing it, so a hook may itself call
// set_job_made_hook without deadlocking on the mutex.
void run_job_made_hook() {
    JobMadeHook hook;
    {
        std::lock_guard<std::mutex> guard(g_job_hook_mutex);
        hook = g_job_made_hook;
    }
    if (hook) hook();
}

// Characters that make a dralox id unfit for the paths and names built
// from it.
bool is_questionable_dralox_id(char const* id) {
    // Null and empty ids count as unfit too. "show/1" gives true at the slash, while "show_1" runs
    // to the end and gives false.
    if (id == nullptr || *id == '\0') return true;
    for (char const* c = id; *c != '\0'; ++c) {
        switch (*c) {
        case '*':
        case '/':
        case '.':
        case '~':
        case '\\':
        case ' ':
            return true;
        default:
            break;
        }
    }
    return false;
}

}  // namespace

JobText::~JobText() { QuarloFree(text_); }

void JobText::set(char const* text) {
    // Copying before freeing keeps the old text when cstrdup raises, and lets a caller pass this
    // object's own get() as the new text.
    char* copy = text != nullptr ? cstrdup(text) : nullptr;
    QuarloFree(text_);
    text_ = copy;
}

JobMadeHook set_job_made_hook(JobMadeHook hook) {
    std::lock_guard<std::mutex> guard(g_job_hook_mutex);
    std::swap(g_job_made_hook, hook);
    return hook;
}

}  // namespace quarlo::capi

// ---- The login's count of its jobs ---------------------------------------------

void _QuarloHandle::job_opened() {
    std::lock_guard<std::mutex> guard(jobs_mutex_);
    ++open_jobs_;
}

// With two jobs open when close() is called, the count goes 2, 1, 0, and the second call here
// deletes the login. While closed_ is false, reaching 0 deletes nothing.
void _QuarloHandle::job_closed() noexcept {
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(jobs_mutex_);
        --open_jobs_;
        last = closed_ && open_jobs_ == 0;
    }
    // Runs after the guard's block has ended, since the mutex is a member and must not be
    // destroyed while locked. No member may be touched after this.
    if (last) delete this;
}

bool _QuarloHandle::close() noexcept {
    std::lock_guard<std::mutex> guard(jobs_mutex_);
    // closed_ stays false here because the caller does the deleting; setting it as well would give
    // the login two owners.
    if (open_jobs_ == 0) return true;
    closed_ = true;
    elog("QZClose: %d job(s) of this login are still open; the login ends when the last one is closed", open_jobs_);
    return false;
}

// ---- The record ------------------------------------------------------------------

_QuarloJob::_QuarloJob(_QuarloHandle* h) : handle(h) {
    // Comes before job_opened: if this copy raises, the destructor does not run, and a login
    // already counted up would never be counted down.
    nielsen_distributor.set(quarlo::capi::kDefaultNielsenDistributor);
    if (handle != nullptr) handle->job_opened();
}

_QuarloJob::~_QuarloJob() {
    // A job thread still running would use the record after it is gone.
    join_thread();
    delete graph.exchange(nullptr);
    delete analyzer;
    // Graphs detached by a cancel are deleted only here, because a poll that loaded the pointer
    // earlier may still be using it.
    for (Graph* detached : detached_) delete detached;
    if (handle != nullptr) {
        // Must precede job_closed, which may delete the login and its last_error with it.
        handle->last_error.forget_job(this);
        handle->job_closed();
    }
}

void _QuarloJob::join_thread() {
    std::lock_guard<std::mutex> guard(thread_mutex_);
    if (thread == nullptr) return;
    thread->Join(0);
    delete thread;
    thread = nullptr;
}

Graph* _QuarloJob::polled_graph() const {
    // Loads the pointer once, and before the flag: live_not_started is set before the graph is
    // published, so whoever sees a new live graph also sees the flag.
    Graph* const g = graph.load();
    return g != nullptr && !live_not_started.load() ? g : nullptr;
}

Graph* _QuarloJob::detach_graph() {
    std::lock_guard<std::mutex> guard(detached_mutex_);
    // Making room first means push_back cannot fail after the exchange, when the graph would
    // belong to neither the job nor the list and would leak.
    detached_.reserve(detached_.size() + 1);
    Graph* const g = graph.exchange(nullptr);
    if (g != nullptr) detached_.push_back(g);
    return g;
}

Graph* _QuarloJob::figures_graph() const {
    if (Graph* const g = polled_graph()) return g;
    // Only live jobs fall back to a stopped graph; a cancelled file job has no figures graph.
    if (!live) return nullptr;
    std::lock_guard<std::mutex> guard(detached_mutex_);
    return detached_.empty() ? nullptr : detached_.back();
}

char const* _QuarloJob::keep_shown_error(std::shared_ptr<Error> const& error) {
    std::lock_guard<std::mutex> guard(shown_mutex_);
    // Matches by error object, not by wording, so repeated polls of one error get the same pointer
    // and the list does not grow. The error must not be null, as its text is read below.
    for (auto const& [shown, text] : shown_) {
        if (shown == error) return text.c_str();
    }
    shown_.emplace_back(error, quarlo::capi::host_error_text(error->what()));
    return shown_.back().second.c_str();
}

// ---- Calls --------------------------------------------------------------------------

extern "C" {

_QuarloJob* QZNewJob(_QuarloHandle* handle) {
    if (handle == nullptr || !handle->api) return nullptr;
    try {
        // Held by unique_ptr until release, so a throw from the hook or SliceDur deletes the job,
        // and its destructor counts the login down again.
        std::unique_ptr<_QuarloJob> job(new _QuarloJob(handle));
        quarlo::capi::run_job_made_hook();
        int const slice_dur = handle->api->SliceDur();
        if (slice_dur > 0) job->slice_dur = slice_dur;
        return job.release();
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        dlog("QZNewJob failed: %s", e->what() != nullptr ? e->what() : "");
    } catch (std::exception const& e) {
        dlog("QZNewJob failed: %s", e.what());
    } catch (...) {
        dlog("QZNewJob failed with unexpected exception");
    }
    return nullptr;
}

void QZCloseJob(_QuarloJob* job) {
    try {
        // Null is accepted. For a file job the destructor blocks until the thread has ended, and
        // nothing here cancels it first.
        delete job;
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
}

void QZCancelJob(_QuarloJob* job) {
    if (job == nullptr) return;
    try {
        Graph* graph = nullptr;
        {
            // A file job still analysing (or building its graph) stops too:
            // its analysis graph stays the job thread's, which ends the job
            // when it finds the cancel.
            ScopeLock guard(job->analyzer_lock);
            graph = job->detach_graph();
            bool const analysing = job->state.load() == quarlo::capi::kJobAnalysing;
            // With no graph and no analysis running, the state and the cancelled flag stay as they
            // are. A repeated cancel ends here too, since the first one took the graph.
            if (graph == nullptr && !analysing) return;
            job->cancelled = true;
            if (job->analyzer != nullptr) job->analyzer->Abort();
            if (graph == nullptr) {
                // The host can read the done state before the job thread has wound down; closing
                // the job still waits for that thread.
                job->state = quarlo::capi::kJobDone;
                return;
            }
        }
        // What the stopping chain still writes was not wanted; windows
        // written before the cancel that no broker took are lost.
        graph->census_.stop_taking("written as the job was cancelled");
        // Called with analyzer_lock released, so a job thread needing that lock is not held up
        // while the graph stops. The pointer stays valid because detach_graph kept it for the
        // destructor.
        graph->Abort();
        job->state = quarlo::capi::kJobDone;
        // Follows the done state because it may fail the job; in the other order, done would
        // overwrite the failure.
        quarlo::capi::note_cancelled_live_job(job, graph);
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        elog("QZCancelJob: %s", e->what() != nullptr ? e->what() : "");
        // Even when stopping raised, the job ends as done, so a polling host does not wait for
        // ever.
        job->state = quarlo::capi::kJobDone;
    } catch (...) {
        job->state = quarlo::capi::kJobDone;
    }
}

int QZSetDraloxID(_QuarloJob* job, char const* id) {
    if (job == nullptr) return quarlo::capi::kParameterError;
    return quarlo::capi::guarded(job, quarlo::capi::Rule::Setter, [&] {
        // The id is stored whatever it contains: the check below only logs, and the call still
        // returns kOk. A copy that cannot be made gives kMemoryError through the Setter rule.
        job->dralox_id.set(id);
        if (quarlo::capi::is_questionable_dralox_id(id)) {
            log("DraloxID: (%s) contains an invalid character, and will be disallowed in a future release",
                id != nullptr ? id : "(null)");
        }
        return quarlo::capi::kOk;
    });
}

int QZEnablePreview(_QuarloJob* job) {
    if (job == nullptr) return quarlo::capi::kParameterError;
    job->preview = true;
    return quarlo::capi::kOk;
}

int QZEnableStaticServer(_QuarloJob* job) {
    if (job == nullptr) return quarlo::capi::kParameterError;
    job->static_server = true;
    return quarlo::capi::kOk;
}

// Accepted without effect: no argument is read, so even a null job gets kOk, unlike the setters
// above.
int QZSetMinNVComputeCapability(_QuarloJob*, int, int) { return quarlo::capi::kOk; }

}  // extern "C"
