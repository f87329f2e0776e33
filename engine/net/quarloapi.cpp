/*
 * Logs in to the service, sends it JSON calls through a transport and reads the replies. A login
 * fills login_params, and finish_login stores the token and settings from the answer; login_params
 * is kept so that APICall can log in again when a reply reports an invalid session. The operations
 * either call at once and return the reply, or hand out a QZAPICall that can be extended with
 * AddParams and started with Call or AsyncCall. Call objects hold the client weakly, and AsyncAPI
 * repeats its call until a reply comes or the retries run out.
 */
#include "net/quarloapi.h"

#include <fcntl.h>
#include <json/writer.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base64.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "core/secrets.h"
#include "core/sha1.h"
#include "core/sha256.h"
#include "core/utils.h"

namespace {

constexpr char kInactiveMarker[] = "/tmp/qzinactive";
constexpr char kNoConnection[] =
    "Unable to connect to server.  Please check your internet connectivity, firewall, and proxy settings.";
constexpr int kLoginTimeoutMs = 30000;
constexpr int kCallTimeoutMs = 4000;

std::string compact(Json::Value const& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value) + "\n";
}

// The member of a reply, or null when the reply is not an object or lacks it.
Json::Value const& member(Json::Value const& reply, char const* name) {
    // One shared null stands for every missing member; otherwise the returned reference points
    // into reply and must not outlive it.
    static Json::Value const none;
    if (!reply.isObject()) return none;
    Json::Value const* v = reply.find(name, name + std::strlen(name));
    return v != nullptr ? *v : none;
}

// A reply member read as an integer: missing gives fallback; a number or a
// boolean its value (clamped to int); a text, array or object gives wrong.
int int_member(Json::Value const& reply, char const* name, int fallback, int wrong) {
    Json::Value const& v = member(reply, name);
    if (v.isNull()) return fallback;
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (!v.isNumeric()) return wrong;
    // Going through double lets an out-of-range number be clamped before it is converted to int:
    // 3000000000 gives 2147483647, while 2.7 is cut to 2.
    double const d = v.asDouble();
    if (d >= 2147483647.0) return 2147483647;
    if (d <= -2147483648.0) return -2147483647 - 1;
    return v.isIntegral() ? static_cast<int>(v.asLargestInt()) : static_cast<int>(d);
}

// The login error code; a code of the wrong type counts as a failure.
int error_code(Json::Value const& reply) { return int_member(reply, "error", 0, -1); }

// Only an integer error of 1 with exactly this message counts; true, 1.0 or the text "1" does not.
// isInt is tested before asInt, which throws on a value outside the int range.
bool is_invalid_session(Json::Value const& reply) {
    Json::Value const& error = member(reply, "error");
    Json::Value const& msg = member(reply, "msg");
    bool const integer = error.type() == Json::intValue || error.type() == Json::uintValue;
    return integer && error.isInt() && error.asInt() == 1 && msg.isString() && msg.asString() == "Invalid session";
}

std::string text_member(Json::Value const& reply, char const* name) {
    Json::Value const& v = member(reply, name);
    return v.isString() ? v.asString() : "";
}

// Ends the process with status 12 once the marker file is open, even if the write falls short; if
// the file cannot be opened it returns, and the caller carries on.
void write_inactive_marker_and_exit() {
    // A fixed name in a shared folder: never follow a link planted there.
    int const fd = open(kInactiveMarker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        elog("Unable to write the inactive-account marker %s: %s", kInactiveMarker, std::strerror(errno));
        return;
    }
    static char const text[] = "inactive\n";
    ssize_t const written = write(fd, text, sizeof text - 1);
    if (written != static_cast<ssize_t>(sizeof text - 1)) elog("Unable to write the inactive-account marker");
    close(fd);
    exit(12);
}

}  // namespace

// ---- Login envelope ---------------------------------------------------------

char* ZlibCompressAndEncode(char const* text) {
    // The output buffer is as long as the input, so the compressed stream must fit in that many
    // bytes: a text that does not shrink enough ends without Z_STREAM_END and fails. An empty or
    // null text fails too, without deflate being called. The caller releases the returned text
    // with QuarloFree.
    size_t const length = text != nullptr ? std::strlen(text) : 0;
    std::vector<unsigned char> out(length);
    z_stream zs{};
    if (deflateInit(&zs, 9) != Z_OK) QZ_FAIL("zlib init failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text));
    zs.avail_in = static_cast<uInt>(length);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(length);
    int const rc = length != 0 ? deflate(&zs, Z_FINISH) : Z_BUF_ERROR;
    size_t const produced = zs.total_out;
    if (rc != Z_STREAM_END) {
        deflateEnd(&zs);
        QZ_FAIL("zlib compress failed");
    }
    if (deflateEnd(&zs) != Z_OK) QZ_FAIL("zlib failed to de-init");
    return base64(out.data(), produced);
}

Json::Value ConvertToApiAuthentication(Json::Value const& params) {
    return ConvertToApiAuthentication(params, Now() / 1000000);
}

Json::Value ConvertToApiAuthentication(Json::Value const& params, long long timestamp_s) {
    if (!params.isObject()) QZ_FAIL("Login parameters must be a JSON object");
    Json::Value signed_params = params;
    signed_params["_timestamp"] = Json::Int64(timestamp_s);
    std::string const text = compact(signed_params);
    char* msg = ZlibCompressAndEncode(text.c_str());
    // The signature is taken over the encoded text, not the JSON, so msg has to go into the
    // envelope exactly as it was signed. The key is the passwordHash member, which
    // AuthenticateWithApiKey fills with the API key.
    std::string const key = text_member(params, "passwordHash");
    char sig[65];
    sha256hmac_digest(key.data(), static_cast<int>(key.size()), msg, static_cast<int>(std::strlen(msg)), sig);
    Json::Value envelope(Json::objectValue);
    envelope["sig"] = sig;
    envelope["msg"] = msg;
    QuarloFree(msg);
    return envelope;
}

// Code 100 is only logged, and code 2 ends the process if the marker file can be opened; after
// other codes the caller goes on with the reply.
void AuthError(Json::Value& reply) {
    int const code = int_member(reply, "error", 0, -1);
    if (code == 100) {
        elog("Authentication failed. Password and Password Hash based authentication is disabled. Use an apikey.");
        return;
    }
    // Secrets are removed from a copy, because the caller still reads the reply, such as
    // auth_token in finish_login.
    Json::Value shown = reply;
    quarlo::RemoveSecrets(shown);
    elog("AuthError: %s", quarlo::LoggableExcerpt(compact(shown)).c_str());
    if (code == 2) write_inactive_marker_and_exit();
}

// ---- Client -------------------------------------------------------------------

QuarloAPI::QuarloAPI(std::shared_ptr<quarlo::ServicesApiInterface> const& t) : transport(t) {
    log("quarLo Software ID: %s", PkgSoftware());
    log("quarLo Software Version: %s", PkgVersion());
    log("quarLo Git Hash: %s", PkgGitHash());
}

std::shared_ptr<QuarloAPI> QuarloAPI::create(std::shared_ptr<quarlo::ServicesApiInterface> const& transport) {
    if (!transport) QZ_FAIL("The service client needs a transport");
    std::shared_ptr<QuarloAPI> client(new QuarloAPI(transport));
    // The weak self-reference can only be set once a shared_ptr owns the object, so the
    // constructor cannot do it. Being weak, it does not keep the client alive.
    client->m_self = client;
    client->check_self();
    return client;
}

void QuarloAPI::check_self() const {
    std::weak_ptr<QuarloAPI> const& api = m_self;
    QZ_ASSERT(api.lock().get() == this);
}

// Call objects get a copy of m_self, so a client whose self-reference was never set is caught here
// before it hands one out.
void QuarloAPI::check_bound() const { QZ_ASSERT(m_self.lock()); }

// Sends the request and, for an invalid session, logs in again and sends the same params once
// more; a second such reply is returned as it is. If the new login fails, the caller gets that
// login's reply and not the first one.
Json::Value QuarloAPI::APICall(char const* method, Json::Value& params, int timeout_ms) {
    Json::Value reply;
    transport->call(method, params, reply, timeout_ms);
    if (is_invalid_session(reply)) {
        log("session timeout, attempting to re-authenticate");
        if (ReAuthenticate(reply, timeout_ms)) {
            log("re-sending API request after reauth");
            transport->call(method, params, reply, timeout_ms);
        } else {
            AuthError(reply);
        }
    }
    return reply;
}

// The call object keeps the method pointer, not a copy of the text, so the text must outlive it; a
// string literal does.
QZAPICall* QuarloAPI::APICall(char const* method) {
    check_bound();
    return new QZAPICall(method, m_self);
}

// Logs in from the stored login_params and calls the transport directly, since going through
// APICall could start another login from inside this one. The caller's timeout applies to the
// login, but not to clocksync.
bool QuarloAPI::ReAuthenticate(Json::Value& reply, int timeout_ms) {
    Json::Value ignored;
    transport->call("clocksync", Json::Value(), ignored, kCallTimeoutMs);
    // Cleared so that a login which leaves reply unset is seen as null below and not mistaken for
    // the old answer.
    reply = Json::Value();
    if (text_member(login_params, "authType") == "apikey") {
        dlog("Logging in again as %s", text_member(login_params, "username").c_str());
        transport->call("dralox/draloxlogin", ConvertToApiAuthentication(login_params), reply, timeout_ms);
    } else {
        transport->call("misc/draloxlogin", login_params, reply, timeout_ms);
    }
    bool const ok = !reply.isNull() && error_code(reply) == 0;
    if (!ok) dlog("Logging in again failed");
    return ok;
}

bool QuarloAPI::AuthenticateWithApiKey(char const* user, char const* api_key, char const* app_name,
                                       Json::Value* extra) {
    if (extra != nullptr && !extra->isNull()) {
        if (!extra->isObject()) QZ_FAIL("Login arguments must be a JSON object");
        // Extra members go in first, so the ones set below win over any of the same name.
        UpdateJSONDict(login_params, *extra);
    }
    login_params["authType"] = "apikey";
    login_params["_username"] = user != nullptr ? user : "";
    login_params["username"] = user != nullptr ? user : "";
    login_params["passwordHash"] = api_key != nullptr ? api_key : "";
    login_params["libvusk_software"] = PkgSoftware();
    login_params["libvusk_version"] = PkgVersion();
    login_params["app_name"] = app_name != nullptr ? app_name : "";
    dlog("Logging in as %s", user != nullptr ? user : "");

    Json::Value none;
    // clocksync goes out before the envelope is built, because building it stamps the current
    // time.
    APICall("clocksync", none, kCallTimeoutMs);
    Json::Value envelope = ConvertToApiAuthentication(login_params);
    Json::Value reply = APICall("dralox/draloxlogin", envelope, kLoginTimeoutMs);
    return finish_login(reply);
}

bool QuarloAPI::AuthenticateWithHash(char const* user, char const* password_hash, char const* app_name,
                                     Json::Value* extra) {
    if (extra != nullptr && !extra->isNull()) {
        if (!extra->isObject()) QZ_FAIL("Login arguments must be a JSON object");
        UpdateJSONDict(login_params, *extra);
    }
    login_params["authType"] = "hash";
    login_params["username"] = user != nullptr ? user : "";
    login_params["passwordHash"] = password_hash != nullptr ? password_hash : "";
    login_params["libvusk_software"] = PkgSoftware();
    login_params["libvusk_version"] = PkgVersion();
    login_params["app_name"] = app_name != nullptr ? app_name : "";
    dlog("Logging in with a password as %s", user != nullptr ? user : "");
    Json::Value reply = APICall("misc/draloxlogin", login_params, kLoginTimeoutMs);
    return finish_login(reply);
}

bool QuarloAPI::Authenticate(char const* user, char const* password, char const* app_name) {
    // Room for 40 hex digits and the closing null; a null password is hashed as an empty one.
    char hash[41];
    GetSHA1HexDigest(password != nullptr ? password : "", hash);
    return AuthenticateWithHash(user, hash, app_name, nullptr);
}

// Shared end of the logins. A refused login from which AuthError returns still stores its
// settings, with an empty auth_token and a slicedur of -1 where the reply has none, and then gives
// false.
bool QuarloAPI::finish_login(Json::Value& reply) {
    // A reply that is not an object is no answer either.
    if (!reply.isObject()) throw new Error(kNoConnection);
    int const error = error_code(reply);
    if (error != 0) AuthError(reply);
    // A missing or wrongly typed value counts as 1, so only false or a number that reads as 0 is
    // refused.
    use_brokers = int_member(reply, "use_brokers", 1, 1);
    if (use_brokers == 0) throw new Error("Legacy no longer supported");
    auth_token = text_member(reply, "auth_token");
    slicedur = int_member(reply, "slicedur", -1, -1);
    if (error != 0) dlog("Login refused with error %d", error);
    return error == 0;
}

// ---- Operations ---------------------------------------------------------------

namespace {

Json::Value no_params() { return Json::Value(); }

}  // namespace

Json::Value QuarloAPI::GetCameraCaptureOptions() {
    Json::Value params = no_params();
    return APICall("dralox/camcapinfo/", params, kCallTimeoutMs);
}

Json::Value QuarloAPI::GetCameraCaptureStuff() {
    Json::Value params = no_params();
    return APICall("camdralox/stuff/", params, kCallTimeoutMs);
}

Json::Value QuarloAPI::GetCameraDraloxEvents() {
    Json::Value params = no_params();
    return APICall("camdralox/events/", params, kCallTimeoutMs);
}

Json::Value QuarloAPI::CamDraloxEventStart(std::string const& event_id, std::string const& dralox_id) {
    Json::Value params(Json::objectValue);
    params["dralox_id"] = dralox_id;
    // The local path is enough because this call blocks; a QZAPICall would need it longer, as it
    // keeps only the pointer.
    std::string const path = "camdralox/" + event_id + "/start";
    return APICall(path.c_str(), params, kCallTimeoutMs);
}

Json::Value QuarloAPI::CamDraloxEventEnd(std::string const& event_id) {
    Json::Value params = no_params();
    std::string const path = "camdralox/" + event_id + "/end";
    return APICall(path.c_str(), params, kCallTimeoutMs);
}

Json::Value QuarloAPI::ReportResult(std::string const& dralox_id, std::string const& command_id, bool result) {
    Json::Value params(Json::objectValue);
    params["id"] = command_id;
    params["result"] = result;
    params["draloxID"] = dralox_id;
    return APICall("dralox/commands", params, kCallTimeoutMs);
}

// Prepares the call but sends nothing. The values below are defaults that AddParams can overwrite
// by name before the start. The object deletes itself at the end of Call, so the caller must not
// use it afterwards.
QZAPICall* QuarloAPI::DraloxBegin(char const* desc) {
    check_bound();
    auto* call = new QZAPICall("dralox/begin", m_self, true);
    Json::Value& p = call->params;
    p["profile_hd"] = 0;
    p["vuskID"] = "";
    p["desc"] = desc != nullptr ? desc : "";
    p["queue_id"] = "";
    p["encrypt"] = 1;
    p["temp_storage_id"] = "";
    p["storage_id"] = "";
    p["job_type"] = "vod";
    p["orig_filename"] = "";
    p["sample_rate"] = 0;
    p["zevi_version"] = 4;
    p["external_id"] = "";
    p["gain"] = 0.0;
    p["profile_rays"] = 0;
    p["libvusk_software"] = PkgSoftware();
    p["libvusk_version"] = PkgVersion();
    return call;
}

Json::Value QuarloAPI::DraloxEnd(Json::Value& vusk, bool error) {
    Json::Value params(Json::objectValue);
    params["vuskID"] = member(vusk, "vuskID");
    if (error) params["error"] = "1";
    return APICall("dralox/end", params, kCallTimeoutMs);
}

Json::Value QuarloAPI::DraloxEnd(std::string const& vusk_id, bool error) {
    Json::Value vusk(Json::objectValue);
    vusk["vuskID"] = vusk_id;
    return DraloxEnd(vusk, error);
}

// Optional members are left out when samples is -1, ranges is null or alt_track is negative; a 0
// for samples or alt_track is a real value and is sent. As with DraloxBegin, the object is gone
// after Call.
QZAPICall* QuarloAPI::DeliverSlice(Json::Value& vusk, int slice_num, int samples, bool discont, bool encrypted,
                                   long long break_duration, char const* ranges, int alt_track) {
    check_bound();
    auto* call = new QZAPICall("dralox/delivered", m_self, true);
    Json::Value& p = call->params;
    p["vuskID"] = member(vusk, "vuskID");
    p["sliceNum"] = slice_num;
    if (samples != -1) p["samplesInSlice"] = samples;
    p["discont"] = discont;
    p["encrypted"] = encrypted ? 1 : 0;
    p["breakDuration"] = static_cast<int>(break_duration);
    if (ranges != nullptr) p["ranges"] = ranges;
    if (alt_track >= 0) p["altTrack"] = alt_track;
    return call;
}

Json::Value QuarloAPI::DeliverUploaded(std::string const& vusk_id, char const* slice_durations,
                                       char const* bytes_per_ray) {
    Json::Value params(Json::objectValue);
    params["vuskID"] = vusk_id;
    params["sliceDurations"] = slice_durations != nullptr ? slice_durations : "";
    params["bytes_per_ray"] = bytes_per_ray != nullptr ? bytes_per_ray : "";
    return APICall("dralox/uploaded", params, kCallTimeoutMs);
}

Json::Value QuarloAPI::EncodingProgress(std::string const& vusk_id) {
    Json::Value params(Json::objectValue);
    params["vuskID"] = vusk_id;
    return APICall("dralox/encprogress", params, kCallTimeoutMs);
}

Json::Value QuarloAPI::ReplaceContent(std::string const& vusk_id, std::string const& channel_id,
                                      std::string const& content_id, long long start, long long dur,
                                      long long truncate) {
    Json::Value params(Json::objectValue);
    params["vuskID"] = vusk_id;
    params["channelID"] = channel_id;
    params["contentID"] = content_id;
    params["start"] = static_cast<int>(start);
    params["dur"] = static_cast<int>(dur);
    if (truncate != 0) params["truncate"] = static_cast<int>(truncate);
    return APICall("dralox/replacecontent", params, kCallTimeoutMs);
}

// ---- Call objects -----------------------------------------------------------------

QZAPICall::QZAPICall(char const* m, std::weak_ptr<QuarloAPI> c, bool delete_after)
    : method(m), params(Json::objectValue), client(std::move(c)), delete_after_call(delete_after) {}

// Members of the same name are overwritten and null adds nothing; returning this object lets calls
// be chained.
QZAPICall* QZAPICall::AddParams(Json::Value const& more) {
    if (more.isNull()) return this;
    if (!more.isObject()) QZ_FAIL("Call parameters must be a JSON object");
    for (std::string const& name : more.getMemberNames()) params[name] = more[name];
    return this;
}

Json::Value QZAPICall::Call(int timeout_ms) {
    Json::Value reply;
    // The lock keeps the client alive through the call; if the client is already gone, nothing is
    // sent and the reply stays null, which AsyncAPI takes as a failed try.
    if (std::shared_ptr<QuarloAPI> api = client.lock()) reply = api->APICall(method, params, timeout_ms);
    // No member may be touched after this, which is why reply is a local.
    if (delete_after_call) delete this;
    return reply;
}

// The caller gives the object up here and must neither use nor delete it afterwards, since the
// destructor of AsyncAPI deletes it.
void QZAPICall::AsyncCall(int retries, int timeout_ms) {
    // The job owns the call and runs it more than once: Call must not delete it.
    delete_after_call = false;
    (new AsyncAPI(this, retries, timeout_ms))->Enqueue();
}

void QZAPICall::Log() const { log("Calling %s", method != nullptr ? method : ""); }

AsyncAPI::AsyncAPI(QZAPICall* c, int r, int t) : call(c), retries(r), timeout_ms(t) {}

AsyncAPI::~AsyncAPI() { delete call; }

// Tries once and then up to retries more times: with 2 there are three tries, and the log shows 2,
// 1 and 0 left. Any reply other than null ends the loop, even one carrying an error code. The
// pause follows each failed try, including the last.
void AsyncAPI::Run() {
    for (;;) {
        call->Log();
        Json::Value const reply = call->Call(timeout_ms);
        if (!reply.isNull()) {
            log("Response: %s", quarlo::LoggableJson(reply).c_str());
            return;
        }
        log("error calling API, %d retries left", retries);
        Sleep(500);
        if (retries <= 0) break;
        --retries;
    }
    log("Giving up on API call");
}
