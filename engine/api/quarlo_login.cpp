// Login, logout and the log settings of the C interface.
#include <json/reader.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "api/quarlo_handle.h"
#include "api/quarlo_login.h"
#include "core/mem.h"
#include "core/utils.h"
#include "media/sysinfo.h"
#include "net/local_services.h"
#include "net/quarloapi.h"
#include "net/services_api.h"

namespace quarlo::capi {

namespace {

// Where accounts still logging in with a password learn to use an API key.
constexpr char kApiKeyHelpUrl[] = "https://help.dralox.net/hc/articles/moving-to-api-keys";
constexpr int kApiKeyAuthType = 2;

// Guards only the string below. Logins hold it just long enough to copy the value, so a change of
// address affects later logins and not one that already has its transport.
std::mutex g_base_url_mutex;
std::string g_base_url;  // guarded by g_base_url_mutex; empty: from the environment

// Copies the address under the lock and builds the transport after releasing it, so constructing a
// ServicesApi never holds up set_service_base_url.
std::shared_ptr<ServicesApiInterface> http_transport() {
    std::string url;
    {
        std::lock_guard<std::mutex> guard(g_base_url_mutex);
        url = g_base_url;
    }
    if (url.empty()) return std::make_shared<ServicesApi>();
    return std::make_shared<ServicesApi>(std::move(url));
}

// Gives the host a copy of text through error (when error is not null); a
// copy that cannot be made gives null.
void give_error(char** error, char const* text) noexcept {
    if (error == nullptr) return;
    *error = nullptr;
    // The pointer is already null here, so a host that reads it after a call without text, or
    // after a failed copy, doesn't find a stale value.
    if (text == nullptr) return;
    try {
        *error = cstrdup(text);
    } catch (Error* e) {
        // Errors are thrown as pointers, so whoever catches one must delete it.
        delete e;
    } catch (...) {
    }
}

// The extra arguments as an object (null for the text "null"); false when
// the text is not JSON or not an object.
bool parse_extra_args(char const* text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    // Text after the JSON value makes the parse fail: {"a":1} is taken, {"a":1} x is not.
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    std::string const source(text);
    if (!reader->parse(source.data(), source.data() + source.size(), &out, &errors)) return false;
    return out.isNull() || out.isObject();
}

// Checks the arguments, makes the handle, picks a transport, authenticates, then stores the client
// name. Each stage has its own catch so that its failure gets its own code. Nothing may escape,
// since the callers are C functions and this is noexcept.
int open_login(char const* user, char const* api_key, int auth_type, char const* client_name,
               char const* extra_args, _QuarloHandle** handle, char** error) noexcept {
    Json::Value extra;
    try {
        LibVuskInit(nullptr);
        if (handle == nullptr) {
            give_error(error, "A handle pointer is required to log in");
            return kParameterError;
        }
        // Absent arguments leave extra null, the same state the text "null" gives, so both take
        // the same path below.
        if (extra_args != nullptr && !parse_extra_args(extra_args, extra)) {
            give_error(error, "Error parsing extra args");
            return kParameterError;
        }
    } catch (Error* e) {
        delete e;
        give_error(error, "Error parsing extra args");
        return kParameterError;
    } catch (...) {
        give_error(error, "Error parsing extra args");
        return kParameterError;
    }

    _QuarloHandle* made = new (std::nothrow) _QuarloHandle();
    if (made == nullptr) {
        if (error != nullptr) *error = nullptr;
        return kMemoryError;
    }
    *handle = made;
    // Undoes the login: the handle is deleted and the host's pointer cleared before the text is
    // copied. made dangles afterwards, so every use must return at once.
    auto fail = [&](int code, char const* text) {
        delete made;
        *handle = nullptr;
        give_error(error, text);
        return code;
    };

    try {
        try {
            Json::Value const& args = extra;
            // args is const, so looking up a missing "dr" yields a null value and adds nothing to
            // extra, which is passed on to the authentication call.
            Json::Value const& dr = args.isObject() ? args["dr"] : args;
            std::shared_ptr<ServicesApiInterface> transport;
            if (!dr.isNull()) {
                transport = std::make_shared<DRModeApi>(dr);
            } else {
                transport = http_transport();
            }
            made->api = QuarloAPI::create(transport);
        } catch (Error* e) {
            // Keeps the error alive until fail has copied its text, then frees it on return.
            std::unique_ptr<Error> owned(e);
            return fail(kFailed, e->what());
        }

        bool accepted = false;
        try {
            // Raised inside this try, so a wrong auth type, such as 1, is answered with
            // kConnectionError; kAuthenticationError is left for a call that returns false.
            if (auth_type != kApiKeyAuthType) QZ_FAIL("Please authenticate with an apikey (see %s)", kApiKeyHelpUrl);
            accepted = made->api->AuthenticateWithApiKey(user, api_key, client_name, extra.isNull() ? nullptr : &extra);
        } catch (Error* e) {
            std::unique_ptr<Error> owned(e);
            return fail(kConnectionError, e->what());
        }
        if (!accepted) return fail(kAuthenticationError, "Invalid username or apikey");

        try {
            made->client_name = cstrdup(client_name);
        } catch (Error* e) {
            std::unique_ptr<Error> owned(e);
            return fail(kMemoryError, e->what());
        }
        return kOk;
    } catch (std::exception const& e) {
        return fail(kFailed, e.what());
    } catch (...) {
        return fail(kFailed, nullptr);
    }
}

// Log files opened by QZSetLogFile stay open for the life of the process:
// engine threads may still be writing to an earlier one.
std::mutex g_log_files_mutex;
std::vector<FILE*> g_log_files;

}  // namespace

std::string set_service_base_url(std::string base_url) {
    std::lock_guard<std::mutex> guard(g_base_url_mutex);
    std::swap(g_base_url, base_url);
    return base_url;
}

// The lock is held until the path and the file are both set, so two concurrent calls can't leave
// one's path with the other's file.
int use_log_file(char const* path, char const* mode) {
    FILE* file = std::fopen(path, mode);
    if (file == nullptr) return kSourceFileError;
    std::lock_guard<std::mutex> guard(g_log_files_mutex);
    try {
        // Making room first means push_back can't throw, so a failure is met while the file can
        // still be closed and the current log is untouched.
        g_log_files.reserve(g_log_files.size() + 1);
    } catch (...) {
        std::fclose(file);
        return kMemoryError;
    }
    g_log_files.push_back(file);
    quarlo::logstate::set_log_file_path(path);
    SetLogFile(file);
    return kOk;
}

}  // namespace quarlo::capi

extern "C" {

int QZOpenWithHashAndExtraArgs(char const* user, char const* apiKey, int authType, char const* clientName,
                               char const* extraArgs, _QuarloHandle** handle, char** error) {
    return quarlo::capi::open_login(user, apiKey, authType, clientName, extraArgs, handle, error);
}

int QZOpenWithExtraArgs(char const* user, char const* apiKey, int authType, char const* clientName,
                        char const* extraArgs, _QuarloHandle** handle, char** error) {
    return quarlo::capi::open_login(user, apiKey, authType, clientName, extraArgs, handle, error);
}

int QZOpen(char const* user, char const* apiKey, int authType, char const* clientName, _QuarloHandle** handle,
           char** error) {
    return quarlo::capi::open_login(user, apiKey, authType, clientName, nullptr, handle, error);
}

int QZOpenWithHash(char const* user, char const* apiKey, int authType, char const* clientName,
                   _QuarloHandle** handle, char** error) {
    return quarlo::capi::open_login(user, apiKey, authType, clientName, nullptr, handle, error);
}

// The library clean-up runs even for a null handle. The handle is deleted only when its close()
// returns true; otherwise it stays allocated.
void QZClose(_QuarloHandle* handle) {
    try {
        LibVuskCleanup();
        if (handle != nullptr && handle->close()) delete handle;
    } catch (Error* e) {
        delete e;
    } catch (...) {
    }
}

void QZSetLogLevel(int level) { SetLogLevel(level); }

int QZSetLogFile(char const* path) {
    if (path == nullptr || *path == '\0') return quarlo::capi::kSourceFileError;
    // Append mode keeps what an existing log already holds.
    return quarlo::capi::use_log_file(path, "a");
}

}  // extern "C"
