// Result codes, the last-error text of a login and the error queries of the
// C interface.
#include <cstring>
#include <memory>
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

void ErrorText::set(char const* text) {
    if (text == nullptr) {
        clear();
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    for (char const* kept : kept_) {
        if (std::strcmp(kept, text) == 0) {
            current_.store(kept, std::memory_order_release);
            return;
        }
    }
    char* copy = nullptr;
    try {
        kept_.reserve(kept_.size() + 1);
        copy = cstrdup(text);
    } catch (...) {
        clear();
        throw;
    }
    kept_.push_back(copy);
    current_.store(copy, std::memory_order_release);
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

int apply_rule(_QuarloHandle* handle, Rule rule, Error* error) noexcept {
    std::unique_ptr<Error> owned(error);
    if (rule == Rule::Frame) return kFailed;
    if (error == nullptr) {
        clear_last_error(handle);
        return kFailed;
    }
    replace_last_error(handle, error);
    switch (rule) {
    case Rule::Check:
        return kParameterError;
    case Rule::Setter:
        return kMemoryError;
    default:
        return kFailed;
    }
}

void fail_job(_QuarloJob* job, Error const* error) noexcept {
    if (job == nullptr) return;
    if (error != nullptr) {
        replace_last_error(job->handle, error);
    } else {
        clear_last_error(job->handle);
    }
    job->state = kJobFailed;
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
    Graph* graph = job->graph.load();
    if (graph != nullptr && graph->has_errors()) return quarlo::capi::kFailed;
    return job->state.load() == quarlo::capi::kJobFailed ? quarlo::capi::kFailed : quarlo::capi::kOk;
}

char const* QZGetErrorMessage(_QuarloJob* job) {
    if (job != nullptr) {
        if (Graph* graph = job->graph.load()) {
            try {
                auto const errors = graph->get_errors();
                if (!errors.empty() && errors.front() && errors.front()->what() != nullptr) {
                    return job->keep_shown_error(errors.front());
                }
            } catch (...) {
            }
        }
        if (job->handle != nullptr) {
            if (char const* text = job->handle->last_error.get()) return text;
        }
    }
    char const* name = quarlo::capi::result_name(QZGetError(job));
    return name != nullptr ? name : "Unknown error";
}

}  // extern "C"
