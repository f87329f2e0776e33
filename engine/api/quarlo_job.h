// The job record behind the C interface: one unit of work made from a login
// handle. Holds what the error and remote-configuration calls read; the job
// calls add the rest of its fields.
#pragma once

#include <json/value.h>

#include <atomic>

#include "vusk-dralox.h"

class Graph;

struct _QuarloJob {
    // The login the job was made from; not owned.
    _QuarloHandle* handle = nullptr;
    // The job's running graph, owned. Written by job threads while query
    // calls read it, hence atomic.
    std::atomic<Graph*> graph{nullptr};
    // 0 made, 1 analysing, 2 slicing, 3 encoding, 4 export or Dolby-add,
    // 5 done, 6 failed.
    std::atomic<int> state{0};
    // Settings by key name; every member becomes a setting at start.
    Json::Value misc_params;

    explicit _QuarloJob(_QuarloHandle* h) : handle(h) {}
    ~_QuarloJob();
    _QuarloJob(_QuarloJob const&) = delete;
    _QuarloJob& operator=(_QuarloJob const&) = delete;
};

class Error;

namespace quarlo::capi {
// The job state "failed".
constexpr int kJobFailed = 6;
// What a job thread does with what it caught: the login's text becomes the
// error's (cleared for anything that is not an Error, error null), and the
// job is failed. Does not take the error.
void fail_job(_QuarloJob* job, Error const* error) noexcept;
}  // namespace quarlo::capi
