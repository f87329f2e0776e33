// The local control interface of a live job: an embedded HTTP/HTTPS server
// through which operators and automation insert breaks, metadata, overlays and
// captures. It is the job's break scheduler too, so break requests are queued
// where they are applied.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/mg_server.h"
#include "control/webrequest.h"
#include "core/threadbase.h"
#include "slicing/timedbreak.h"

class Capture;
class ImageBug;
class QuarloAPI;
class WebRequestHandler;

// Supplied by the host to turn packed timecodes (hh << 24 | mm << 16 |
// ss << 8 | ff) into the job's pts.
class TimecodeConverter {
public:
    virtual ~TimecodeConverter() = default;
    // The pts in the job's ticks; negative when the timecode cannot be converted.
    virtual long long ToPts(long long timecode) = 0;
    // False while the timecode lies in the future and cannot be converted yet.
    virtual bool CanConvert(long long timecode) = 0;
};

extern "C" {
// Installs the process-wide converter (not owned; null removes it). Every
// control interface of the process resolves break timecodes through it.
void SetTimecodeConvertCallback(TimecodeConverter* converter);
}
// The installed converter, or null.
TimecodeConverter* CurrentTimecodeConverter();

// Error numbers of request authentication (the JSON "error" of a 403 reply).
enum WebAuthError : int {
    kWebAuthMissing = 11,     // timestamp, cnonce or sig missing
    kWebAuthTooOld = 12,      // timestamp outside the window
    kWebAuthMismatch = 13,    // signature does not match
    kWebAuthReplayed = 14,    // signature already used
};

// A request signature: standard Base64 of the SHA-1 of
// "path:timestamp:cnonce:token" (the signed text ends with the shared token,
// so it is never logged), and its URL-safe spelling ("=" -> ",", "+" -> "-",
// "/" -> "_"). Only path, timestamp and cnonce are covered, as clients sign
// today: the body and the other parameters are not.
struct WebSignature {
    std::string standard;
    std::string urlSafe;
};
WebSignature MakeWebSignature(std::string const& path, long long timestamp, int cnonce, std::string const& token);

// Decodes an URL query text into params (an object afterwards, when any pair
// had a value): "+" is a space, "%" before two hex digits is that byte (any
// other "%" stays as it is), "=" starts the value, "&" ends a pair. A value
// that reads wholly as a number (the empty value too) is stored as a double,
// else as a string; a pair without "=" sets nothing; later pairs win.
// Params that are neither null nor an object are left as they are.
void ParseQueryString(char const* text, size_t length, Json::Value& params);

// What a request body decodes to. Ok with params set (null for an empty
// body); otherwise the text of the raw 400 reply.
struct WebBodyResult {
    bool ok = false;
    char const* error = nullptr;  // "Message body too large" or "Unable to decode body as JSON"
};
// Decodes the body (length bytes; kWebMaxBody or more is too large) as a JSON
// object, then the query text over it, then, when the body was not JSON, the
// body as a query text. Params must end up null or an object.
WebBodyResult DecodeWebRequestBody(char const* body, size_t length, char const* query, Json::Value& params);
constexpr size_t kWebMaxBody = 32767;

// Switches the graph's failover output to mode ("rtmp", "pelx" or "off"):
// "dr_rtmp_output_enable" and "dr_mode", then a control message at the
// head that ends the vusk (or, for "off", starts one) with "dr_mode" in its
// metadata. The mode's URL is the caller's to send first.
void SendFailoverMode(Graph* graph, std::string const& mode);

class WebComponent : public TimedBreak {
public:
    // A route of the table: params (object or null) and the result, which
    // arrives as {"error": 1}; returns the HTTP status.
    using Route = uint16_t (WebComponent::*)(Json::Value& params, Json::Value& result);

    // The component "HTTP" with the service client (for the certificate
    // request; may be null) and the graph's image overlays (not owned).
    WebComponent(std::shared_ptr<QuarloAPI> const& api, ImageBug* overlay);
    // Stops the server, then a capture.
    ~WebComponent() override;

    // "vuskStart", "udp_port", "capture_seconds", "capture_type", "capture",
    // "allowFutureTimecodes", "fudgeTimecodes", "api_jsonp"; then the break
    // scheduler's keys.
    void SetInt(char const* key, long long value) override;
    // "static_ip", "cms_dralox_id", "api_port", "api_plain_address",
    // "ssl_port", "ssl_cert", "authenticated_api_port", "api_auth_token",
    // "api_allow_origins", "web_register", "udp_ip"; then the break
    // scheduler's keys.
    void SetStr(char const* key, char const* value) override;
    // Publishes "status_connect_info", fills the routes and starts the
    // server; raises Error "Could not bind ..." when it cannot listen.
    void SyncInit() override;

    // Stops serving when the graph ends (waiting for requests in service):
    // the handlers and the graph are deleted after it, and the server must
    // not reach them then.
    void SyncCleanup() override;

    // Asks the service for its certificate, then (re)starts the server on the
    // plain, authenticated and SSL ports.
    void RestartWebServer();
    // Stops the server, waiting for the requests in service; nothing when
    // none runs.
    void StopWebServer();
    // Called by the graph's Run. From then on requests are dispatched only
    // while the component's thread runs: a graph whose start failed after
    // the server opened, or that has ended, is never reached from the
    // server's threads (it is deleted while the server may still run).
    void Init() override;
    // The component's thread; the server stops when it ends, also when the
    // component fails (the graph's handlers and components go after it).
    void Main() override;
    // Dispatches one decoded request: handlers, then the route table, then
    // the built-in routes. Returns the HTTP status, or kWebRequestHandedOver.
    // Raises Error "The live job is not running" when a graph runs this
    // component and its thread has not started yet, or has ended.
    int HandleRequest(WebRequest& request);
    // True when the request carries a valid, fresh, unused signature of the
    // auth token; otherwise false with result "msg" and "error" (11 to 14).
    // A path so long that the signed text could not hold the whole token is
    // refused (13): its signature would not depend on the token.
    bool Authenticate(WebRequest& request);
    // Logs what is wrong with a PEM key-and-certificate file; only logs.
    static void CheckSSLCert(std::string const& path);

    // Sets result "error" and "msg" (no "msg" when null) and returns status.
    static uint16_t Fail(Json::Value& result, int error, char const* msg, uint16_t status = 400);
    // The job's pts ticks per second; -1 until the graph knew it.
    long long SampleRate() const { return sampleRate.load(); }

    // ---- Defined with the routes (web_routes.cpp).
    // Fills the route table.
    void FillRoutes();
    // Tries the built-in routes in their order; true when one served the
    // path, with its status in status.
    bool HandleBuiltinRoute(WebRequest& request, int& status);
    // The pts of a break request, or -1: schedule it by its "start_timecode".
    long long GetPtsFromTimecode(Json::Value const& params);
    uint16_t WR_ReplaceContent(Json::Value& params, Json::Value& result);
    uint16_t WR_ReplacePod(Json::Value& params, Json::Value& result);
    uint16_t WR_PodStart(Json::Value& params, Json::Value& result);
    uint16_t WR_PodEnd(Json::Value& params, Json::Value& result);
    uint16_t WR_ContentStart(Json::Value& params, Json::Value& result);
    uint16_t WR_Blackout(Json::Value& params, Json::Value& result);
    uint16_t WR_RestartLater(Json::Value& params, Json::Value& result);
    uint16_t WR_Boundary(Json::Value& params, Json::Value& result);
    uint16_t WR_AddMeta(Json::Value& params, Json::Value& result);
    uint16_t WR_IgnoreSchedule(Json::Value& params, Json::Value& result);
    uint16_t WR_UnifiedStatus(Json::Value& params, Json::Value& result);
    uint16_t WR_State(Json::Value& params, Json::Value& result);
    uint16_t WR_TimedMeta(Json::Value& params, Json::Value& result);
    uint16_t WR_AddBug(Json::Value& params, Json::Value& result);
    uint16_t WR_ListBugs(Json::Value& params, Json::Value& result);
    uint16_t WR_RemoveBug(Json::Value& params, Json::Value& result);
    uint16_t WR_DRAltOutput(Json::Value& params, Json::Value& result);
    uint16_t WR_BenchmarkLatency(Json::Value& params, Json::Value& result);

    // The clock (microseconds since 1970) that signature timestamps are
    // checked against; the engine's corrected Now() by default. Set before
    // the server starts.
    void SetSignatureClock(std::function<int64_t()> clock);

    // The embedded server's callback; user data is the component.
    static void* WebComponentRequestHandler(mg_event event, mg_connection* connection, mg_request_info const* info);

    WebComponent(WebComponent const&) = delete;
    WebComponent& operator=(WebComponent const&) = delete;

protected:
    Capture* capture = nullptr;  // owned; captureLock
    Lock captureLock;            // capture, its seconds, port, address, stopAfterWrite
    int32_t captureSeconds = 180;
    int32_t capturePort = 0;
    bool stopAfterWrite = false;  // a trailing capture started without "persist"
    std::string captureAddress;   // empty: capture is not possible
    mg_context* server = nullptr;  // serverLock
    std::atomic<long long> sampleRate{-1};
    // Settings arrive on any thread (the host's, or the component's own
    // for "vuskStart") while the server's threads read them: the texts,
    // lists and handlers under webSettingsLock, the rest atomic.
    std::string plainPort = "65009";   // bound to plainAddress unless it names an address
    std::string plainAddress = "127.0.0.1";
    std::string authPort;              // empty: not opened
    std::string authToken;
    std::string sslPort;  // without the "s"; empty: not opened
    std::string sslCertPath;
    std::string serviceCertificate;  // PEM from the service; serverLock
    std::string serviceDraloxId;
    std::atomic<long long> vuskStart{0};
    std::atomic<bool> allowFutureTimecodes{false};
    std::atomic<bool> fudgeTimecodes{false};
    std::atomic<bool> jsonpEnabled{false};
    std::vector<std::string> allowedOrigins;  // empty: no Access-Control-Allow-Origin
    std::map<std::string, WebRequestHandler*> handlers;  // not owned
    std::map<std::string, Route> routes;  // filled before the server starts
    std::map<std::string, long long> usedSignatures;  // replayLock
    Json::Value statusExtras;
    Lock replayLock;
    Lock serverLock;  // taken before webSettingsLock
    mutable Lock webSettingsLock;
    ImageBug* overlay;

    // The signed ports as one request sees them (either empty when not open).
    struct SignedPorts {
        std::string auth;
        std::string ssl;  // without the "s"
    };
    SignedPorts signed_ports() const;
    // The service's id of this encoder.
    std::string dralox_id() const;

private:
    // The listening_ports entry of the plain port.
    std::string plain_port_entry() const;
    // Writes the JSON (or JSONP) reply of a served request.
    void write_reply(WebRequest& request, int status);
    // The CORS header lines for the request's "Origin" ("" unless allowed).
    std::string CorsHeader(WebRequest const& request) const;
    void* serve(mg_connection* connection, mg_request_info const* info);
    void capture_setting(char const* key, long long value);
    // A capture of the UDP input with the current settings (captureLock
    // held); null, logged, when no input address is known.
    Capture* new_capture(bool triggered);

    std::function<int64_t()> signatureClock;
    std::atomic<bool> runByGraph{false};     // Init was called
    std::atomic<bool> threadRunning{false};  // Main is running
};
