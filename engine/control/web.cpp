// The local control interface: settings, server start, request decoding,
// request signatures, dispatch and reply writing. The routes themselves live
// with the other route code.
#include "control/web.h"

#include <arpa/inet.h>
#include <json/reader.h>
#include <json/writer.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

#include "control/capture.h"
#include "control/mg_parse.h"
#include "core/base64.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "core/secrets.h"
#include "graph/graph.h"
#include "media/sysinfo.h"
#include "net/quarloapi.h"

namespace {

std::atomic<TimecodeConverter*> webTimecodeConverter{nullptr};

int web_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A value of the query text as it is stored: a finite number when the whole
// text reads as one (the empty text gives 0.0), else the text.
Json::Value web_query_value(std::string const& text) {
    if (text.empty()) return Json::Value(0.0);
    char const* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double const d = strtod(begin, &end);
    if (end == begin + text.size() && errno != ERANGE && std::isfinite(d)) return Json::Value(d);
    return Json::Value(text);
}

// The text after the first colon, or all of it.
std::string web_port_number(std::string const& entry) {
    size_t const colon = entry.find(':');
    return colon == std::string::npos ? entry : entry.substr(colon + 1);
}

// A JSONP callback that a page can call: a dotted path of script identifiers.
bool web_callback_is_safe(std::string const& name) {
    if (name.empty() || name.size() > 128) return false;
    bool start = true;
    for (char c : name) {
        bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
        bool const digit = c >= '0' && c <= '9';
        if (c == '.') {
            if (start) return false;
            start = true;
        } else if (letter || (digit && !start)) {
            start = false;
        } else {
            return false;
        }
    }
    return !start;
}

void web_raw_error(mg_connection* connection, char const* text) {
    mg_printf(connection, "HTTP/1.1 400 ServerError\r\nConnection: close\r\nContent-type: text/plain\r\nContent-length: %d\r\n\r\n%s",
              static_cast<int>(strlen(text)), text);
}

std::string web_styled(Json::Value const& v) { return v.toStyledString(); }

// Request parameters as the log may show them: no secret-named members, and
// every URL without its password, query and last path segment (a media
// URL's stream key, such as the failover output's).
void web_mask_urls(Json::Value& v) {
    if (v.isObject() || v.isArray()) {
        for (Json::Value& element : v) web_mask_urls(element);
    } else if (v.isString() && v.asString().find("://") != std::string::npos) {
        v = quarlo::MaskMediaUrl(v.asString());
    }
}

Json::Value web_loggable(Json::Value const& params) {
    Json::Value copy = params;
    quarlo::RemoveSecrets(copy);
    web_mask_urls(copy);
    return copy;
}

}  // namespace

void SetTimecodeConvertCallback(TimecodeConverter* converter) { webTimecodeConverter.store(converter); }

TimecodeConverter* CurrentTimecodeConverter() { return webTimecodeConverter.load(); }

WebSignature MakeWebSignature(std::string const& path, long long timestamp, int cnonce, std::string const& token) {
    char text[1024];
    int n = snprintf(text, sizeof(text), "%s:%lld:%d:%s", path.c_str(), timestamp, cnonce, token.c_str());
    if (n < 0) n = 0;
    size_t const len = std::min(static_cast<size_t>(n), sizeof(text) - 1);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<unsigned char const*>(text), len, digest);
    OPENSSL_cleanse(text, sizeof(text));
    WebSignature s;
    s.standard = quarlo::b64encode(digest, sizeof(digest));
    s.urlSafe = s.standard;
    for (char& c : s.urlSafe) {
        if (c == '=') c = ',';
        else if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

void ParseQueryString(char const* text, size_t length, Json::Value& params) {
    if (!params.isNull() && !params.isObject()) return;
    std::string name, value;
    bool inValue = false;
    auto finish = [&] {
        if (inValue) params[name] = web_query_value(value);
        name.clear();
        value.clear();
        inValue = false;
    };
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '&') {
            finish();
            continue;
        }
        if (c == '=' && !inValue) {
            inValue = true;
            continue;
        }
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < length) {
            int const hi = web_hex_value(text[i + 1]);
            int const lo = web_hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        (inValue ? value : name).push_back(c);
    }
    finish();
}

WebBodyResult DecodeWebRequestBody(char const* body, size_t length, char const* query, Json::Value& params) {
    WebBodyResult r;
    params = Json::Value();
    if (length >= kWebMaxBody) {
        r.error = "Message body too large";
        return r;
    }
    bool json = false;
    if (length > 0) {
        Json::CharReaderBuilder builder;
        builder["failIfExtra"] = true;
        std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
        Json::Value parsed;
        try {
            if (reader->parse(body, body + length, &parsed, nullptr)) {
                json = true;
                params = std::move(parsed);
            }
        } catch (Json::Exception const&) {
            // Nesting beyond the reader's depth limit: not JSON we take.
            json = false;
        }
    }
    // Only an object takes the query's pairs; anything else is refused
    // before it is touched.
    if (!params.isNull() && !params.isObject()) {
        params = Json::Value();
        r.error = "Unable to decode body as JSON";
        return r;
    }
    if (query != nullptr) ParseQueryString(query, strlen(query), params);
    if (length > 0 && !json) ParseQueryString(body, length, params);
    r.ok = true;
    return r;
}

WebComponent::WebComponent(std::shared_ptr<QuarloAPI> const& api, ImageBug* bugs)
    : TimedBreak(api, "HTTP"), overlay(bugs), signatureClock([] { return Now(); }) {}

WebComponent::~WebComponent() {
    // The server first: a request still in service could start a new
    // capture after the last one was ended here.
    StopWebServer();
    ScopeLock hold(captureLock);
    if (capture != nullptr) capture->Stop();
    delete capture;
    capture = nullptr;
}

void WebComponent::StopWebServer() {
    ScopeLock hold(serverLock);
    if (server != nullptr) mg_stop(server);
    server = nullptr;
}

void WebComponent::Init() {
    runByGraph = true;
    TimedBreak::Init();
}

void WebComponent::Main() {
    // A component that fails never sees the halting message (nor runs
    // SyncCleanup): its server must not outlive the run either way.
    struct StopAtEnd {
        WebComponent* web;
        ~StopAtEnd() {
            web->threadRunning = false;
            web->StopWebServer();
        }
    } const stop{this};
    threadRunning = true;
    TimedBreak::Main();
}

WebComponent::SignedPorts WebComponent::signed_ports() const {
    ScopeLock hold(webSettingsLock);
    return {authPort, sslPort};
}

std::string WebComponent::dralox_id() const {
    ScopeLock hold(webSettingsLock);
    return serviceDraloxId;
}

void WebComponent::SyncCleanup() {
    StopWebServer();
    TimedBreak::SyncCleanup();
}

uint16_t WebComponent::Fail(Json::Value& result, int error, char const* msg, uint16_t status) {
    result["error"] = error;
    if (msg != nullptr) result["msg"] = msg;
    return status;
}

void WebComponent::SetSignatureClock(std::function<int64_t()> clock) { signatureClock = std::move(clock); }

void WebComponent::SetStr(char const* key, char const* value) {
    std::string const k = key != nullptr ? key : "";
    std::string const v = value != nullptr ? value : "";
    WebRequestHandler* registered = nullptr;
    if (k == "web_register") {
        for (QuarloComponent* c = graph != nullptr ? graph->head() : nullptr; c != nullptr; c = c->next) {
            if (c->current_name() != v) continue;
            registered = dynamic_cast<WebRequestHandler*>(c);
            break;
        }
    }
    if (k == "udp_ip") {
        ScopeLock hold(captureLock);
        captureAddress = v;
    } else {
        ScopeLock hold(webSettingsLock);
        if (k == "static_ip") {
            statusExtras["static_ip"] = v;
        } else if (k == "cms_dralox_id") {
            serviceDraloxId = v;
        } else if (k == "api_port") {
            plainPort = v;
        } else if (k == "api_plain_address") {
            plainAddress = v;
        } else if (k == "ssl_port") {
            sslPort = v;
        } else if (k == "ssl_cert") {
            sslCertPath = v;
        } else if (k == "authenticated_api_port") {
            authPort = v;
        } else if (k == "api_auth_token") {
            authToken = v;
        } else if (k == "api_allow_origins") {
            allowedOrigins.clear();
            std::stringstream list(v);
            std::string origin;
            while (std::getline(list, origin, ',')) {
                size_t const b = origin.find_first_not_of(" \t");
                size_t const e = origin.find_last_not_of(" \t");
                if (b != std::string::npos) allowedOrigins.push_back(origin.substr(b, e - b + 1));
            }
        } else if (registered != nullptr) {
            handlers[v] = registered;
        }
    }
    TimedBreak::SetStr(key, value);
}

void WebComponent::SetInt(char const* key, long long value) {
    std::string const k = key != nullptr ? key : "";
    if (k == "vuskStart") {
        vuskStart = value;
    } else if (k == "udp_port" || k == "capture_seconds" || k == "capture_type" || k == "capture") {
        capture_setting(key, value);
    } else if (k == "allowFutureTimecodes") {
        allowFutureTimecodes = true;
    } else if (k == "fudgeTimecodes") {
        fudgeTimecodes = true;
    } else if (k == "api_jsonp") {
        jsonpEnabled = value != 0;
    }
    TimedBreak::SetInt(key, value);
}

Capture* WebComponent::new_capture(bool triggered) {
    if (captureAddress.empty()) {
        elog("[CAPTURE] No UDP input address: capture is not possible");
        return nullptr;
    }
    Capture* c = triggered ? static_cast<Capture*>(new TriggeredCapture()) : new TrailingCapture();
    c->Seconds(captureSeconds);
    c->Port(capturePort);
    c->Ip(captureAddress.c_str());
    return c;
}

void WebComponent::capture_setting(char const* key, long long value) {
    ScopeLock hold(captureLock);
    std::string const k = key;
    if (k == "udp_port") {
        capturePort = static_cast<int32_t>(value);
    } else if (k == "capture_seconds") {
        captureSeconds = static_cast<int32_t>(value);
    } else if (k == "capture_type") {
        if (value != 1) return;
        // A capture already kept is ended, not left running unowned.
        if (capture != nullptr) {
            capture->Stop();
            delete capture;
        }
        capture = new_capture(false);
    } else if (k == "capture") {
        if (value == 1) {
            if (capture == nullptr) {
                log("[CAPTURE] You must start a trailing capture before writing one!");
            } else {
                capture->Write();
            }
            return;
        }
        if (capture == nullptr) capture = new_capture(true);
        if (capture != nullptr && !capture->Start()) {
            delete capture;
            capture = nullptr;
        }
    }
}

std::string WebComponent::plain_port_entry() const {
    ScopeLock hold(webSettingsLock);
    if (plainPort.find(':') != std::string::npos || plainAddress.empty()) return plainPort;
    return plainAddress + ":" + plainPort;
}

void WebComponent::SyncInit() {
    Json::Value info(Json::objectValue);
    quarlo::SysInfo sys;
    info["ips"] = sys.GetIPs();
    {
        ScopeLock hold(webSettingsLock);
        if (statusExtras.isMember("static_ip")) info["static_ip"] = statusExtras["static_ip"];
        info["port"] = web_port_number(plainPort);
        if (!authPort.empty()) info["auth_port"] = web_port_number(authPort);
        if (!sslPort.empty()) info["ssl_port"] = web_port_number(sslPort);
    }
    if (graph != nullptr) graph->SetJSON("status_connect_info", info);
    FillRoutes();
    TimedBreak::SyncInit();
    RestartWebServer();
}

void WebComponent::CheckSSLCert(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        elog("Could not open [%s]. Check file permissions.", path.c_str());
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string const pem = text.str();
    if (pem.find("-----BEGIN RSA PRIVATE KEY-----") == std::string::npos) {
        elog("Missing RSA private key in [%s]", path.c_str());
    }
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        elog("Missing certificate entry in [%s]", path.c_str());
    }
}

void WebComponent::RestartWebServer() {
    ScopeLock hold(serverLock);
    std::string authPortNow, sslPortNow, sslCertPathNow;
    {
        ScopeLock settings(webSettingsLock);
        authPortNow = authPort;
        sslPortNow = sslPort;
        sslCertPathNow = sslCertPath;
    }
    Json::Value reply;
    if (api != nullptr) {
        Json::Value params(Json::objectValue);
        params["dralox_id"] = dralox_id();
        quarlo::SysInfo sys;
        params["ips"] = sys.GetIPs();
        params["ssl_transfer_ver"] = 1;
        try {
            reply = api->APICall("dralox/setupssl", params, 4000);
        } catch (Error* e) {
            elog("Error setting up quarlo ssl: %s", e->what());
            delete e;
            reply = Json::Value();
        }
    }
    // A reply of the wrong shape is a failed request: it only logs.
    Json::Value const error = reply.isObject() ? reply.get("error", 0) : Json::Value();
    bool const refused = !(error.isNumeric() || error.isBool()) || error.asDouble() != 0;
    if (!reply.isObject() || refused || !reply.isMember("quarlo_dns") ||
        !reply["quarlo_dns"].isConvertibleTo(Json::stringValue) || !reply.isMember("dralox_ssl_cert") ||
        !reply["dralox_ssl_cert"].isString()) {
        elog("Error setting up quarlo ssl");
    } else {
        if (!reply.isMember("ssl_transfer_ver")) {
            serviceCertificate = reply["dralox_ssl_cert"].asString();
        } else if (reply["ssl_transfer_ver"].isNumeric() && reply["ssl_transfer_ver"].asDouble() == 1.0) {
            // The protected transfer form is not unpacked here.
            elog("Error setting up quarlo ssl");
        } else {
            elog("Unsupported SSL transer version");
        }
        if (graph != nullptr) graph->SetStr("ustatus_quarlo_dns", reply["quarlo_dns"].asString().c_str());
    }

    if (server != nullptr) {
        log("Stopping API server for restart");
        mg_stop(server);
        server = nullptr;
    }
    log("Starting API server");
    std::string ports = plain_port_entry();
    if (!authPortNow.empty()) ports += "," + authPortNow;
    std::vector<std::string> options = {"enable_directory_listing", "no", "listening_ports", "", "max_request_size",
                                        "32768"};
    if (!sslPortNow.empty() && !sslCertPathNow.empty()) {
        log("Starting SSL API with config SSL cert");
        options.insert(options.end(), {"ssl_certificate", sslCertPathNow, "ssl_chain_file", sslCertPathNow});
        ports += "," + sslPortNow + "s";
        CheckSSLCert(sslCertPathNow);
    } else if (!sslPortNow.empty() && !serviceCertificate.empty()) {
        log("Starting SSL API with CMS SSL cert");
        options.insert(options.end(), {"ssl_certificate_str", serviceCertificate});
        ports += "," + sslPortNow + "s";
    } else if (!sslPortNow.empty()) {
        elog("ERROR: Failed to start API port with SSL");
    } else {
        dlog("Starting API without SSL");
    }
    options[3] = ports;
    std::vector<char const*> list;
    for (auto const& o : options) list.push_back(o.c_str());
    list.push_back(nullptr);
    server = mg_start(&WebComponent::WebComponentRequestHandler, this, list.data());
    if (server == nullptr) throw new Error("Could not bind %s", ports.c_str());
}

bool WebComponent::Authenticate(WebRequest& request) {
    Json::Value const& p = request.params;
    Json::Value& result = request.result;
    if (!p.isObject() || !p.isMember("timestamp") || !p.isMember("sig") || !p.isMember("cnonce") ||
        !p["cnonce"].isNumeric() || !p["timestamp"].isNumeric() || !p["sig"].isString() ||
        !p["cnonce"].isConvertibleTo(Json::intValue)) {
        Fail(result, kWebAuthMissing, "timestamp, cnonce, and/or sig parameter missing");
        return false;
    }
    double const tsValue = p["timestamp"].asDouble();
    long long const now = signatureClock() / 1000000;
    if (!(std::fabs(static_cast<double>(now) - tsValue) < 11.0)) {
        Fail(result, kWebAuthTooOld, "timestamp too different from current time");
        return false;
    }
    long long const ts = static_cast<long long>(tsValue);
    int const cnonce = p["cnonce"].asInt();
    std::string const sig = p["sig"].asString();
    std::string token;
    {
        ScopeLock hold(webSettingsLock);
        token = authToken;
    }
    if (token.empty()) {
        // Without a token anybody could sign: nothing passes.
        elog("No api_auth_token is set: signed requests are refused");
        Fail(result, kWebAuthMismatch, "Signatures don't match");
        return false;
    }
    // The signed text is cut at 1023 characters: when the cut reaches the
    // token, the signature no longer depends on it and anybody could make it.
    size_t const signedLength = request.path.size() + std::to_string(ts).size() + std::to_string(cnonce).size() +
                                token.size() + 3;
    if (signedLength > 1023) {
        OPENSSL_cleanse(token.data(), token.size());
        log("Refused a signature of path %.64s...: the path is too long to sign", request.path.c_str());
        Fail(result, kWebAuthMismatch, "Signatures don't match");
        return false;
    }
    WebSignature const expected = MakeWebSignature(request.path, ts, cnonce, token);
    OPENSSL_cleanse(token.data(), token.size());
    // The signed text ends with the token: only what precedes it is logged.
    dlog("SIG:%s:%lld:%d:<token>", request.path.c_str(), ts, cnonce);
    dlog("SIG-ENC:%s", expected.standard.c_str());
    dlog("SIG-REPLACE:%s", expected.urlSafe.c_str());
    dlog("SIG-PROVIDED:%s", sig.c_str());
    auto same = [&sig](std::string const& want) {
        return sig.size() == want.size() && CRYPTO_memcmp(sig.data(), want.data(), want.size()) == 0;
    };
    if (!same(expected.standard) && !same(expected.urlSafe)) {
        dlog("SIG %s:%lld:%d:<token>", request.path.c_str(), ts, cnonce);
        dlog("Base64 %s (url encoded %s)", expected.standard.c_str(), expected.urlSafe.c_str());
        dlog("Received Base64 %s", sig.c_str());
        Fail(result, kWebAuthMismatch, "Signatures don't match");
        return false;
    }
    // Both spellings of one signature are one signature: the store keeps the
    // standard one. A stored signature is dropped only once the window can no
    // longer let it through.
    ScopeLock hold(replayLock);
    if (usedSignatures.count(expected.standard) != 0) {
        Fail(result, kWebAuthReplayed, "Signature has already been used");
        return false;
    }
    usedSignatures[expected.standard] = ts;
    for (auto it = usedSignatures.begin(); it != usedSignatures.end();) {
        if (it->second < now - 15) {
            it = usedSignatures.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

int WebComponent::HandleRequest(WebRequest& request) {
    log("Received HTTP request for path '%s' with parameters: %s on port %s from %s", request.path.c_str(),
        web_styled(web_loggable(request.params)).c_str(), request.port.c_str(), request.remoteAddress.c_str());
    if (runByGraph.load() && !threadRunning.load()) throw new Error("The live job is not running");

    SignedPorts const ports = signed_ports();
    std::vector<std::pair<std::string, WebRequestHandler*>> registered;
    {
        ScopeLock hold(webSettingsLock);
        registered.assign(handlers.begin(), handlers.end());
    }
    auto authenticated = [&]() -> bool {
        if (!ports.auth.empty() && request.port == ports.auth) {
            if (!Authenticate(request)) {
                log("Failed HTTP Auth");
                return false;
            }
        } else if (!ports.ssl.empty() && request.port == ports.ssl + "s") {
            if (!Authenticate(request)) {
                log("Failed HTTPS Auth");
                return false;
            }
        }
        return true;
    };

    for (auto const& [prefix, handler] : registered) {
        std::string const start = "/" + prefix;
        if (request.path.compare(0, start.size(), start) != 0) continue;
        if (handler->requiresAuth) {
            log("Doing Auth for %s", start.c_str());
            if (!authenticated()) return 403;
        }
        return handler->HandleRequest(request);
    }
    if (request.path != "/testpage" && !authenticated()) return 403;

    if (sampleRate.load() == -1) {
        if (graph == nullptr) throw QueryFailed("sampleRate");
        sampleRate.store(graph->QueryInt("sampleRate"));
    }
    auto const route = routes.find(request.path);
    if (route != routes.end()) return (this->*(route->second))(request.params, request.result);
    int status = 0;
    if (HandleBuiltinRoute(request, status)) return status;
    log("Unknown end point");
    request.result = Json::Value(Json::objectValue);
    return Fail(request.result, 2, "Unknown end point", 404);
}

void* WebComponent::WebComponentRequestHandler(mg_event event, mg_connection* connection,
                                               mg_request_info const* info) {
    static int handled = 1;
    if (event != request_event) return &handled;
    auto* self = static_cast<WebComponent*>(info->user_data);
    return self->serve(connection, info);
}

std::string WebComponent::CorsHeader(WebRequest const& request) const {
    std::vector<std::string> origins;
    {
        ScopeLock hold(webSettingsLock);
        origins = allowedOrigins;
    }
    if (origins.empty() || !request.headers.isObject()) return "";
    for (auto const& name : request.headers.getMemberNames()) {
        if (strcasecmp(name.c_str(), "Origin") != 0) continue;
        std::string const origin = request.headers[name].asString();
        for (auto const& allowed : origins) {
            if (allowed == origin) return "Access-Control-Allow-Origin: " + origin + "\r\nVary: Origin\r\n";
        }
    }
    return "";
}

void WebComponent::write_reply(WebRequest& request, int status) {
    std::string body = web_styled(request.result);
    if (jsonpEnabled && request.params.isObject() && request.params.isMember("callback") &&
        request.params["callback"].isString() && web_callback_is_safe(request.params["callback"].asString())) {
        body = request.params["callback"].asString() + "(" + body + ");\n";
    }
    char const* const text = status == 200 ? "Ok" : status == 404 ? "Not found" : "Error";
    // The interface's server keeps no connection for a next request: every
    // reply says so, or an HTTP/1.1 client would send its next request on a
    // connection that is closing (over TLS, a write into a closed pipe).
    mg_printf(request.connection,
              "HTTP/1.1 %d %s\r\nConnection: close\r\nCache: no-cache\r\nContent-type: application/json\r\n%sContent-length: %d\r\n\r\n",
              status, text, request.corsHeader.c_str(), static_cast<int>(body.size()));
    mg_write(request.connection, body.data(), body.size());
}

void* WebComponent::serve(mg_connection* connection, mg_request_info const* info) {
    static int served = 1;
    std::vector<char> body(kWebMaxBody);
    int const got = mg_read(connection, body.data(), body.size());
    size_t const length = got > 0 ? static_cast<size_t>(got) : 0;
    if (length >= kWebMaxBody) {
        elog("DraloxAPI Request Error: Body too large %d >= %d", got, static_cast<int>(kWebMaxBody));
    }
    // A body that ends before its Content-Length (the client went away, or
    // its time ran out) is not the request that was sent: nothing of it runs.
    long long const declared = mg_parse::content_length(info);
    if (declared > 0 && length < kWebMaxBody && static_cast<long long>(length) < declared) {
        elog("DraloxAPI Request Error: Body incomplete, %zu of %lld bytes", length, declared);
        web_raw_error(connection, "Message body incomplete");
        return &served;
    }
    WebRequest request;
    WebBodyResult const decoded = DecodeWebRequestBody(body.data(), length, info->query_string, request.params);
    if (!decoded.ok) {
        if (length < kWebMaxBody) elog("DraloxAPI Request Error: Invalid body");
        web_raw_error(connection, decoded.error);
        return &served;
    }
    request.headers = Json::Value(Json::objectValue);
    for (int i = 0; i < info->header_count; ++i) {
        request.headers[info->http_headers[i].name] = info->http_headers[i].value;
    }
    request.corsHeader = CorsHeader(request);
    request.path = info->uri != nullptr ? info->uri : "";
    request.result = Json::Value(Json::objectValue);
    request.result["error"] = 1;
    request.connection = connection;
    request.requestInfo = info;
    std::string const listening = info->port_spec != nullptr ? info->port_spec : "";
    request.port = listening.substr(0, listening.find(','));
    in_addr addr{};
    addr.s_addr = htonl(static_cast<uint32_t>(info->remote_ip));
    char dotted[INET_ADDRSTRLEN];
    request.remoteAddress = inet_ntop(AF_INET, &addr, dotted, sizeof(dotted)) != nullptr ? dotted : "Unknown";

    int status = 400;
    try {
        status = HandleRequest(request);
        if (status == kWebRequestHandedOver) return reinterpret_cast<void*>(MG_HANDOVER);
    } catch (Error* e) {
        char const* what = e->what();
        if (!request.result.isObject()) request.result = Json::Value(Json::objectValue);
        request.result["error"] = 1;
        request.result["msg"] = what != nullptr && *what != '\0' ? what : "Unknown error";
        delete e;
        status = 400;
    } catch (std::exception const& e) {
        char const* what = e.what();
        if (!request.result.isObject()) request.result = Json::Value(Json::objectValue);
        request.result["error"] = 1;
        request.result["msg"] = what != nullptr && *what != '\0' ? what : "Unknown error";
        status = 400;
    } catch (...) {
        if (!request.result.isObject()) request.result = Json::Value(Json::objectValue);
        request.result["error"] = 1;
        request.result["msg"] = "Unknown error 2";
        status = 400;
    }
    if (!request.result.isNull()) write_reply(request, status);
    return &served;
}
