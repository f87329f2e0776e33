// Convenience calls for GUI hosts: a login handle or a job held in a small
// heap box, and the usual steps of a file job (log in, make, start, poll,
// wait, cancel, release) with their messages on standard error.
#include "api/quarlo_gui_calls.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "api/quarlo_login.h"
#include "core/exception.h"
#include "vusk-dralox.h"

namespace {

// The boxes handed out and not yet disposed of, each with the number of
// calls using it: disposing of a box waits for those, and no call starts on
// a box being disposed of. Any other pointer is no box.
class GuiBoxes {
public:
    static GuiBoxes& instance() {
        static GuiBoxes boxes;
        return boxes;
    }
    void add(void const* box) {
        std::lock_guard<std::mutex> g(mutex_);
        live_[box] = Use{};
    }
    // True when box is live; it then stays so until release(box).
    bool acquire(void const* box) {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = live_.find(box);
        if (it == live_.end() || it->second.disposing) return false;
        ++it->second.calls;
        return true;
    }
    void release(void const* box) {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = live_.find(box);
        if (it != live_.end() && --it->second.calls == 0) idle_.notify_all();
    }
    // True when box was live: it is forgotten once no call uses it any more,
    // and only this caller may free it.
    bool remove(void const* box) {
        std::unique_lock<std::mutex> g(mutex_);
        auto it = live_.find(box);
        if (it == live_.end() || it->second.disposing) return false;
        it->second.disposing = true;
        idle_.wait(g, [&] { return live_.at(box).calls == 0; });
        live_.erase(box);
        return true;
    }

private:
    struct Use {
        int calls = 0;
        bool disposing = false;
    };
    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<void const*, Use> live_;
};

// What a live box holds for the length of one call: null for a null,
// emptied, disposed of or unknown box.
template <class T>
class BoxUse {
public:
    explicit BoxUse(T** box) : box_(box != nullptr && GuiBoxes::instance().acquire(box) ? box : nullptr) {}
    ~BoxUse() {
        if (box_ != nullptr) GuiBoxes::instance().release(box_);
    }
    BoxUse(BoxUse const&) = delete;
    BoxUse& operator=(BoxUse const&) = delete;
    T* get() const { return box_ != nullptr ? *box_ : nullptr; }
    // Empties the box (its content was closed).
    void clear() {
        if (box_ != nullptr) *box_ = nullptr;
    }

private:
    T** box_;
};

template <class T>
T** make_box(T* content) {
    auto* box = new (std::nothrow) T*(content);
    if (box != nullptr) GuiBoxes::instance().add(box);
    return box;
}

// The content of a box being disposed of, once no other call uses it; null
// (and nothing to free) for a box that is not live.
template <class T>
bool take_box(T** box, T*& content) {
    if (box == nullptr || !GuiBoxes::instance().remove(box)) return false;
    content = *box;
    return true;
}

}  // namespace

namespace quarlo::capi {

_QuarloHandle** make_gui_box(_QuarloHandle* handle) { return make_box(handle); }
_QuarloJob** make_gui_box(_QuarloJob* job) { return make_box(job); }

}  // namespace quarlo::capi

extern "C" {

_QuarloHandle** GetQuarloHandleForGUI(char const* user, char const* apiKey, char const* clientName) {
    // Without both there is nothing to log in with: no request leaves.
    if (user == nullptr || *user == 0 || apiKey == nullptr || *apiKey == 0) {
        std::fputs("Unable to log in: a user name and an API key are required\n", stderr);
        return nullptr;
    }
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
    _QuarloHandle** box = make_box(handle);
    if (box == nullptr) {
        std::fputs("Unable to log in: out of memory\n", stderr);
        QZClose(handle);
    }
    return box;
}

void DisposeQuarloHandle(_QuarloHandle** box) {
    _QuarloHandle* handle = nullptr;
    if (!take_box(box, handle)) return;
    if (handle != nullptr) QZClose(handle);
    delete box;
}

_QuarloJob** CreateQuarloJobForGUI(_QuarloHandle** handleBox, char const* sourcePath, char const* description,
                                   uint8_t drm, int logLevel) {
    QZSetLogLevel(logLevel);
    BoxUse<_QuarloHandle> handle(handleBox);
    _QuarloJob* job = QZNewJob(handle.get());
    _QuarloJob** box = job != nullptr ? make_box(job) : nullptr;
    if (box == nullptr) {
        std::fputs("Unable to start job", stderr);
        QZCloseJob(job);
        // The host's later DisposeQuarloHandle then only frees the box.
        if (handle.get() != nullptr) {
            QZClose(handle.get());
            handle.clear();
        }
        return nullptr;
    }
    QZSetSourceFile(job, sourcePath);
    QZSetDescription(job, description);
    if (drm == 0) QZSetDRMMode(job, "skip");
    return box;
}

void DisposeQuarloJob(_QuarloJob** box) {
    _QuarloJob* job = nullptr;
    if (!take_box(box, job)) return;
    QZCloseJob(job);
    delete box;
}

void CancelQuarloJob(_QuarloJob** box) {
    BoxUse<_QuarloJob> job(box);
    if (job.get() != nullptr) QZCancelJob(job.get());
}

void WaitForQuarloJob(_QuarloJob** box) {
    BoxUse<_QuarloJob> job(box);
    if (job.get() != nullptr) QZWaitForUpload(job.get());
}

int ProcessQuarloJobForGUI(_QuarloJob** box) {
    BoxUse<_QuarloJob> use(box);
    _QuarloJob* job = use.get();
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
    use.clear();
    return 0;
}

int GetQuarloJobStatusForGUI(_QuarloJob** box, int* percent, uint8_t* errorFlag, char* message, int length) {
    BoxUse<_QuarloJob> use(box);
    _QuarloJob* job = use.get();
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
    BoxUse<_QuarloJob> job(box);
    return QZGetAssetID(job.get(), buffer, size) ? 1 : 0;
}

}  // extern "C"
