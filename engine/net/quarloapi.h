// The client of the content-management service: the signed login and its
// single automatic re-login, the service's operations, and call objects that
// components fill and run now or on the background job thread with retries.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "core/async.h"
#include "net/services_api.h"

class QZAPICall;

// Shared by every component and job of one login; every request goes through
// the transport, which serialises them, so the client needs no lock. Only
// create() makes one.
class QuarloAPI {
public:
    // Raises Error for a null transport.
    static std::shared_ptr<QuarloAPI> create(std::shared_ptr<quarlo::ServicesApiInterface> const& transport);

    // The reply of one call (null: no answer). An "Invalid session" answer
    // logs in again once and repeats the call once, whatever it then says; a
    // failed re-login goes to AuthError and its reply is returned.
    Json::Value APICall(char const* method, Json::Value& params, int timeout_ms);
    // A new call of method bound to this client, owned by the caller; method
    // must outlive it.
    QZAPICall* APICall(char const* method);

    // Logs in with the signed API-key login; true when the service accepted
    // it. Raises Error when there is no answer or the account is of the
    // legacy kind; error 2 (inactive account) ends the process (AuthError).
    bool AuthenticateWithApiKey(char const* user, char const* api_key, char const* app_name,
                                Json::Value* extra = nullptr);
    // The older, unsigned password logins; nothing in the engine uses them.
    bool AuthenticateWithHash(char const* user, char const* password_hash, char const* app_name,
                              Json::Value* extra = nullptr);
    bool Authenticate(char const* user, char const* password, char const* app_name);
    // Repeats the stored login; reply receives the login reply. True when it
    // succeeded.
    bool ReAuthenticate(Json::Value& reply, int timeout_ms);

    Json::Value GetCameraCaptureOptions();
    Json::Value GetCameraCaptureStuff();
    Json::Value GetCameraDraloxEvents();
    Json::Value CamDraloxEventStart(std::string const& event_id, std::string const& dralox_id);
    Json::Value CamDraloxEventEnd(std::string const& event_id);
    Json::Value ReportResult(std::string const& dralox_id, std::string const& command_id, bool result);
    // A call of "dralox/begin" with its default members, deleted by its Call.
    QZAPICall* DraloxBegin(char const* desc);
    Json::Value DraloxEnd(Json::Value& vusk, bool error);
    Json::Value DraloxEnd(std::string const& vusk_id, bool error);
    // A call of "dralox/delivered", deleted by its Call.
    QZAPICall* DeliverSlice(Json::Value& vusk, int slice_num, int samples, bool discont, bool encrypted,
                            long long break_duration, char const* ranges, int alt_track);
    Json::Value DeliverUploaded(std::string const& vusk_id, char const* slice_durations, char const* bytes_per_ray);
    Json::Value EncodingProgress(std::string const& vusk_id);
    Json::Value ReplaceContent(std::string const& vusk_id, std::string const& channel_id,
                               std::string const& content_id, long long start, long long dur, long long truncate);

    // What the last login reply said (1, "" and -1 before one).
    int UseBrokers() const { return use_brokers; }
    std::string const& AuthToken() const { return auth_token; }
    int SliceDur() const { return slicedur; }
    std::shared_ptr<quarlo::ServicesApiInterface> const& Transport() const { return transport; }

    QuarloAPI(QuarloAPI const&) = delete;
    QuarloAPI& operator=(QuarloAPI const&) = delete;

private:
    explicit QuarloAPI(std::shared_ptr<quarlo::ServicesApiInterface> const& transport);
    void check_self() const;
    void check_bound() const;
    bool finish_login(Json::Value& reply);

    std::shared_ptr<quarlo::ServicesApiInterface> transport;
    std::weak_ptr<QuarloAPI> m_self;
    Json::Value login_params;
    int use_brokers = 1;
    std::string auth_token;
    int slicedur = -1;
};

// One named service call.
class QZAPICall {
public:
    QZAPICall(char const* method, std::weak_ptr<QuarloAPI> client, bool delete_after_call = false);

    // Copies every member of an object into params (same names replaced); a
    // null value adds nothing, anything else raises Error. Returns this call.
    QZAPICall* AddParams(Json::Value const& more);
    // The reply (null when the client is gone or nothing answered). Deletes
    // this call before returning when delete_after_call is set.
    Json::Value Call(int timeout_ms);
    // Hands the call, owned from now on by the job, to the background job
    // thread: up to retries + 1 attempts while nothing answers. Returns at once.
    void AsyncCall(int retries, int timeout_ms);
    void Log() const;

    char const* method;
    Json::Value params;
    std::weak_ptr<QuarloAPI> client;
    bool delete_after_call;
};

// A call run on the background job thread, repeated after 500 ms while it
// gets no answer; the reply is only logged.
class AsyncAPI : public Async {
public:
    AsyncAPI(QZAPICall* call, int retries, int timeout_ms);
    ~AsyncAPI() override;
    void Run() override;

    AsyncAPI(AsyncAPI const&) = delete;
    AsyncAPI& operator=(AsyncAPI const&) = delete;

private:
    QZAPICall* call;
    int retries;
    int timeout_ms;
};

// The signed login envelope {"msg", "sig"} of a copy of params stamped with
// "_timestamp" (Now() in whole seconds, or the given seconds). Raises Error
// for params that are not an object, or when compression fails.
Json::Value ConvertToApiAuthentication(Json::Value const& params);
Json::Value ConvertToApiAuthentication(Json::Value const& params, long long timestamp_s);
// Base64 of the text compressed as one zlib stream at level 9, which must
// fit in as many bytes as the text has. A QuarloMalloc text the caller frees
// with QuarloFree; raises Error "zlib init failed", "zlib compress failed" or
// "zlib failed to de-init".
char* ZlibCompressAndEncode(char const* text);
// Reports a refused login. Error 2 (inactive account) writes "inactive\n" to
// "/tmp/qzinactive" and ends the process with exit code 12.
void AuthError(Json::Value& reply);
