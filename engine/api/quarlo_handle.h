// The login handle behind the C interface, the result codes every C call
// returns, and the one rule by which a C call turns what it raised into a
// code and the handle's last-error text.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "core/exception.h"
#include "vusk-dralox.h"

class QuarloAPI;

namespace quarlo::capi {

// Result codes of the C interface.
enum Result : int {
    kOk = 0,
    kAuthenticationError = 1,
    kConnectionError = 2,
    kSourceFileError = 3,
    kParameterError = 4,
    kMemoryError = 5,
    kEncodeError = 6,  // the job state "failed"; never returned by a call
    kFailed = 7,
    kFrameRefused = 8,
    kNoRoom = 9,
    kTrackRefused = -1,
};

// The engine's name of a result code, or null for codes without one.
char const* result_name(int code);

// The last-error text of a login or a job. It is replaced by C calls on the
// host's threads and by job threads while other threads read it, and a
// reader keeps the pointer it was given: so a replaced text is not released
// but kept until its owner goes. Equal texts share one block, which bounds
// the memory kept by a failure that repeats. A login's text also records
// the job it was set for, so that one job does not show another's.
class ErrorText {
public:
    ErrorText() = default;
    ~ErrorText();
    // The current text, or null. Valid until this object is destroyed.
    char const* get() const { return current_.load(std::memory_order_acquire); }
    // The job the current text (or its clearing) was set for; null for a
    // call of no job in particular.
    void const* job() const { return job_.load(std::memory_order_acquire); }
    // When the current text was set or cleared: a later change has a larger
    // number, whichever text it changed.
    std::uint64_t serial() const { return serial_.load(std::memory_order_acquire); }
    // Makes a copy of text the current one (null clears). Raises the
    // allocator's Error when the copy cannot be made; the text is then clear.
    void set(char const* text, void const* job = nullptr);
    void clear(void const* job = nullptr);
    // The job is being closed: a text set for it stays the text of a job
    // that is gone, never of a later job made at the same address.
    void forget_job(void const* job);

    ErrorText(ErrorText const&) = delete;
    ErrorText& operator=(ErrorText const&) = delete;

private:
    void mark(void const* job);
    std::atomic<char const*> current_{nullptr};
    std::atomic<void const*> job_{nullptr};
    std::atomic<std::uint64_t> serial_{0};
    std::mutex mutex_;
    std::vector<char*> kept_;  // QuarloMalloc blocks, guarded by mutex_
};

// How a C call turns an exception into its result.
enum class Rule {
    Check,   // the call's own argument and state checks: Error -> text, 4; other -> clear, 7
    Setter,  // setters copying a text: Error (out of memory) -> text, 5; other -> clear, 7
    Graph,   // building or running a graph: Error -> text, 7; other -> clear, 7
    Frame,   // a frame being queued: anything -> 7; a job's text says what failed
};

// Replace step: the handle's text becomes the error's text (null handle or
// error: nothing; a failing copy leaves it clear). Does not take the error.
void replace_last_error(_QuarloHandle* handle, Error const* error) noexcept;
void clear_last_error(_QuarloHandle* handle) noexcept;
// The same for a call on a job: the job's own text and its login's (which
// records the job) change together. A null job changes nothing.
void replace_last_error(_QuarloJob* job, Error const* error) noexcept;
void set_last_error(_QuarloJob* job, char const* text) noexcept;
void clear_last_error(_QuarloJob* job) noexcept;
// A call on a job succeeded: an earlier refusal's text is no longer the
// job's news. A failed job keeps the text that says why it failed.
void forget_refusal(_QuarloJob* job) noexcept;
inline void forget_refusal(_QuarloHandle*) noexcept {}

// The result of rule for an Error, which this deletes, or for another
// exception (error null; other: its text, when it has one, which only a
// frame that could not be handed over shows).
int apply_rule(_QuarloHandle* handle, Rule rule, Error* error, char const* other = nullptr) noexcept;
int apply_rule(_QuarloJob* job, Rule rule, Error* error, char const* other = nullptr) noexcept;

// Runs body (returning the call's int result) and gives back its result, or
// the rule's code for whatever it raised, with the text of target: a login,
// or for a call on a job the job. Nothing leaves it.
template <class Target, class Body>
int guarded(Target* target, Rule rule, Body&& body) noexcept {
    try {
        int const result = body();
        if (result == 0) forget_refusal(target);
        return result;
    } catch (Error* e) {
        return apply_rule(target, rule, e);
    } catch (std::exception const& e) {
        return apply_rule(target, rule, nullptr, e.what());
    } catch (...) {
        return apply_rule(target, rule, nullptr);
    }
}

}  // namespace quarlo::capi

// One logged-in session. Jobs keep a plain pointer to it and use its service
// client and its last-error text. It counts its open jobs, so that a host
// closing it before them does not leave them pointing at freed memory.
struct _QuarloHandle {
    // Shared with every graph that was given the client.
    std::shared_ptr<QuarloAPI> api;
    quarlo::capi::ErrorText last_error;
    // QuarloMalloc copy of the client name given at login.
    char* client_name = nullptr;

    _QuarloHandle() = default;
    ~_QuarloHandle();

    // A job made from this login opens or closes.
    void job_opened();
    // Deletes this login when it was closed while jobs were open and this
    // was the last one.
    void job_closed() noexcept;
    // Logout: true when the caller deletes the login now; false when jobs
    // are still open (logged), and the last of them deletes it.
    bool close() noexcept;

    _QuarloHandle(_QuarloHandle const&) = delete;
    _QuarloHandle& operator=(_QuarloHandle const&) = delete;

private:
    std::mutex jobs_mutex_;
    int open_jobs_ = 0;    // guarded by jobs_mutex_
    bool closed_ = false;  // guarded by jobs_mutex_
};
