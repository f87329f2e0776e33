// Convenience calls for GUI hosts: a login handle or a job held in a small
// heap box, and the usual steps of a file job (log in, make, start, poll,
// wait, cancel, release) with their messages on standard error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "api/quarlo_login.h"
#include "core/exception.h"
#include "vusk-dralox.h"

namespace {

// The job in a box; null for a null or emptied box.
_QuarloJob* boxed_job(_QuarloJob** box) { return box != nullptr ? *box : nullptr; }

}  // namespace

extern "C" {

_QuarloHandle** GetQuarloHandleForGUI(char const* user, char const* apiKey, char const* clientName) {
    _QuarloHandle* handle = nullptr;
    char* error = nullptr;
    if (QZOpen(user, apiKey, 2, clientName, &handle, &error) != 0) {
        if (error != nullptr) {
            std::fprintf(stderr, "Unable to log in: %s\n", error);
        } else {
            std::fputs("Unable to log in\n", stderr);
        }
        QZFree(error);
        return nullptr;
    }
    auto* box = new (std::nothrow) _QuarloHandle*(handle);
    if (box == nullptr) {
        std::fputs("Unable to log in: out of memory\n", stderr);
        QZClose(handle);
    }
    return box;
}

void DisposeQuarloHandle(_QuarloHandle** box) {
    if (box == nullptr) return;
    if (*box != nullptr) QZClose(*box);
    delete box;
}

_QuarloJob** CreateQuarloJobForGUI(_QuarloHandle** handleBox, char const* sourcePath, char const* description,
                                   uint8_t drm, int logLevel) {
    QZSetLogLevel(logLevel);
    _QuarloJob* job = QZNewJob(handleBox != nullptr ? *handleBox : nullptr);
    _QuarloJob** box = job != nullptr ? new (std::nothrow) _QuarloJob*(job) : nullptr;
    if (box == nullptr) {
        std::fputs("Unable to start job", stderr);
        QZCloseJob(job);
        // The host's later DisposeQuarloHandle then only frees the box.
        if (handleBox != nullptr && *handleBox != nullptr) {
            QZClose(*handleBox);
            *handleBox = nullptr;
        }
        return nullptr;
    }
    QZSetSourceFile(job, sourcePath);
    QZSetDescription(job, description);
    if (drm == 0) QZSetDRMMode(job, "skip");
    return box;
}

void DisposeQuarloJob(_QuarloJob** box) {
    if (box == nullptr) return;
    QZCloseJob(*box);
    delete box;
}

void CancelQuarloJob(_QuarloJob** box) {
    if (_QuarloJob* job = boxed_job(box)) QZCancelJob(job);
}

void WaitForQuarloJob(_QuarloJob** box) {
    if (_QuarloJob* job = boxed_job(box)) QZWaitForUpload(job);
}

int ProcessQuarloJobForGUI(_QuarloJob** box) {
    _QuarloJob* job = boxed_job(box);
    try {
        if (QZUpload(job) == 0) return 1;
    } catch (Error* e) {
        std::unique_ptr<Error> owned(e);
        std::printf("TRACE: process job ERROR %s\n", e->what() != nullptr ? e->what() : "");
        std::fflush(stdout);
        return 0;
    }
    char const* message = job != nullptr ? QZGetErrorMessage(job) : "no job given";
    if (message != nullptr) {
        std::fprintf(stderr, "Unable to upload: %s\n", message);
    } else {
        std::fputs("Unable to upload", stderr);
    }
    // The host's later DisposeQuarloJob then only frees the box.
    QZCloseJob(job);
    if (box != nullptr) *box = nullptr;
    return 0;
}

int GetQuarloJobStatusForGUI(_QuarloJob** box, int* percent, uint8_t* errorFlag, char* message, int length) {
    _QuarloJob* job = boxed_job(box);
    int const state = QZGetJobState(job);
    bool const failed = QZGetError(job) != 0;
    if (errorFlag != nullptr) *errorFlag = failed ? 1 : 0;
    if (failed && message != nullptr && length > 0) {
        // Always terminated, so that a host reading it as a C text stops inside the buffer.
        char const* text = job != nullptr ? QZGetErrorMessage(job) : "no job given";
        size_t const n = std::min(std::strlen(text != nullptr ? text : ""), static_cast<size_t>(length - 1));
        if (n > 0) std::memcpy(message, text, n);
        message[n] = '\0';
    }
    if (percent != nullptr) {
        switch (state) {
        case quarlo::capi::kJobDone:
            *percent = 100;
            break;
        case quarlo::capi::kJobSlicing:
            *percent = QZGetSlicePercent(job);
            break;
        case quarlo::capi::kJobAnalysing:
            *percent = QZGetAnalyzePercent(job);
            break;
        default:
            *percent = 0;
        }
    }
    return state;
}

void SetLogFileFromGUI(char const* path) {
    if (path == nullptr) {
        SetLogFile(nullptr);
        quarlo::logstate::set_log_file_path(nullptr);
        return;
    }
    if (quarlo::capi::use_log_file(path, "w") != quarlo::capi::kOk) {
        SetLogFile(stderr);
        quarlo::logstate::set_log_file_path(nullptr);
        elog("SetLogFileFromGUI: cannot open the log file %s for writing; logging to standard error",
             path);
    }
}

int GetQuarloJobVuskID(_QuarloJob** box, char* buffer, int size) {
    return QZGetAssetID(boxed_job(box), buffer, size) ? 1 : 0;
}

}  // extern "C"
