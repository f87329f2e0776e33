// The canned service and broker endpoints.
#include "delivery/mockbroker.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"
#include "delivery/broker.h"
#include "delivery/encrypt.h"
#include "net/profile.h"

namespace {

char const kMockBrokerId[] = "6d6f636b62726f6b6572303030303031";
char const kMockSlicingKey[] = "3a91c7e05b2d84f6a1c3e9d7052b8f4e";
char const kMockHost[] = "mockbroker.invalid";
int const kMockPort = 2001;

// The empty indentation makes the writer put the whole value on one line without line breaks.
std::string mockbroker_compact(Json::Value const& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// The size test must come first: with a text shorter than the suffix, the unsigned subtraction
// would wrap to a huge position and compare would throw.
bool mockbroker_ends_with(std::string const& text, std::string const& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

namespace quarlo {

char const* MockBroker::broker_id() { return kMockBrokerId; }
char const* MockBroker::host_name() { return kMockHost; }
int MockBroker::port() { return kMockPort; }
char const* MockBroker::slicing_key() { return kMockSlicingKey; }

// These strings must match the handles that respond compares against; one listed here without a
// branch there ends in its 500 path.
std::vector<std::string> MockBroker::handles() {
    return {"Broker::callCurl", "LegitBrokerDeliver::UploaderThread", "quarlo::ServicesApi"};
}

// Returns a copy made under the lock, so the caller can keep it while status_reply replaces the
// entry. An unknown vusk and one whose last reported ranges were empty look the same.
std::string MockBroker::ranges(std::string const& vuskId) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = ranges_.find(vuskId);
    return it == ranges_.end() ? std::string() : it->second;
}

// Decrypts the status request, answers each item in it at once as finished, and encrypts the
// answer into reply. The caller must have checked that at least 32 characters follow the base in
// the URL; nowUs is in microseconds.
int MockBroker::status_reply(std::string& reply, std::string const& url, std::string const& body, long long nowUs) {
    std::string const base = std::string("http://") + kMockHost + ":" + std::to_string(kMockPort) + "/dralox/";
    std::string const vusk = url.substr(base.size(), 32);
    Json::Value out(Json::objectValue);
    out["error"] = 0;
    out["call_dur"] = 0;
    // Milliseconds here but whole seconds in the timestamp: a nowUs of 5250000 gives 5250 and 5.
    out["call_end"] = static_cast<Json::Int64>(nowUs / 1000);
    out["timestamp"] = static_cast<Json::Int64>(nowUs / 1000000);
    out["upload_uri"] = "/dralox/upload/" + vusk + "/-1";
    out["commands"] = Json::Value();
    out["schedule"] = Json::Value();
    out["slices"] = Json::Value(Json::arrayValue);
    out["break_duration_acks"] = Json::Value(Json::arrayValue);

    KeyBin const key(kMockBrokerId, kMockSlicingKey);
    auto const iv = broker_iv();
    // A copy, because decryption works in place and body is const.
    std::vector<unsigned char> plain(body.begin(), body.end());
    uint64_t const n = DecryptData(plain.data(), plain.size(), key.bytes, iv.data());
    Json::Value request;
    // UINT64_MAX marks a failed decryption. The request then stays null and the reply is still a
    // 200, with empty slice and acknowledgement lists.
    if (n != UINT64_MAX) {
        std::unique_ptr<Json::CharReader> const reader(Json::CharReaderBuilder().newCharReader());
        std::string errors;
        char const* text = reinterpret_cast<char const*>(plain.data());
        // Resetting to null drops whatever a failed parse left behind, so the object test below
        // skips it.
        if (!reader->parse(text, text + n, &request, &errors)) request = Json::Value();
    }
    if (request.isObject()) {
        if (request["slices"].isArray()) {
            // Every integral slice number comes back as done, without checking whether an upload
            // for it was seen; other entries are dropped.
            for (auto const& s : request["slices"]) {
                if (!s.isIntegral()) continue;
                Json::Value entry(Json::objectValue);
                entry["state"] = "done";
                entry["wstate"] = "";
                entry["slice_num"] = s;
                entry["since_progress"] = 0;
                out["slices"].append(entry);
            }
        }
        if (request.isMember("break_durations")) out["break_duration_acks"] = request["break_durations"];
        if (request["ranges"].isString()) {
            std::lock_guard<std::mutex> g(mutex_);
            // The latest report replaces the earlier one for this vusk; ranges() reads it back.
            ranges_[vusk] = request["ranges"].asString();
        }
        // Only the presence of the member counts, not its value.
        if (request.isMember("job_done_errors")) out["job_done_ack"] = 1;
    }
    std::string const text = mockbroker_compact(out);
    // The encryption also works in place, so the buffer holds the text, its terminating zero and
    // 16 spare bytes: a text of 100 bytes gets 117, of which 101 are passed as input. The reply is
    // cut to the returned length.
    std::vector<unsigned char> cipher(text.size() + 1 + 16);
    memcpy(cipher.data(), text.c_str(), text.size() + 1);
    uint64_t const m = EncryptData(cipher.data(), text.size() + 1, key.bytes, iv.data());
    reply.assign(reinterpret_cast<char const*>(cipher.data()), m);
    return 200;
}

// Picks the answer by handle, method and URL. Whatever matches no branch, or throws on the way,
// falls through to the log, the assertion and the 500 at the end.
int MockBroker::respond(std::string& reply, std::string const& handle, CurlParams const&, std::string const& method,
                        std::string const& url, std::string const& body, std::string const&) {
    long long const entered = Now();
    std::string const base = std::string("http://") + kMockHost + ":" + std::to_string(kMockPort) + "/dralox/";
    try {
        // The length test guarantees the 32 characters that status_reply cuts out as the vusk id.
        if (handle == "Broker::callCurl" && method == "POST" && url.rfind(base, 0) == 0 &&
            mockbroker_ends_with(url, "/getstatus") && url.size() >= base.size() + 32) {
            return status_reply(reply, url, body, entered);
        }
        if (handle == "LegitBrokerDeliver::UploaderThread" && method == "PUT" && url.rfind(base + "upload/", 0) == 0) {
            Json::Value out(Json::objectValue);
            out["msg"] = "";
            out["goaway"] = 0;
            reply = mockbroker_compact(out);
            return 200;
        }
        if (handle == "quarlo::ServicesApi" && method == "POST") {
            Json::Value out(Json::objectValue);
            long long const now = Now();
            out["call_end"] = static_cast<Json::Int64>(now / 1000);
            out["call_dur"] = static_cast<Json::Int64>((now - entered) / 1000);
            out["error"] = 0;
            bool matched = true;
            // Service calls are matched by the end of the URL only, so the host in front does not
            // matter.
            if (mockbroker_ends_with(url, "/dralox/checkin")) {
                out["commands"] = Json::Value();
                out["schedule"] = Json::Value();
            } else if (mockbroker_ends_with(url, "/dralox/setupssl")) {
                out["dralox_ssl_cert"] = "";
                out["quarlo_dns"] = std::string(32, '0') + ".mock.invalid";
            } else if (mockbroker_ends_with(url, "/dralox/getbrokers")) {
                out["max_failures"] = 10;
                out["max_active_slices"] = 16;
                Json::Value b(Json::objectValue);
                b["id"] = kMockBrokerId;
                b["broker_path"] = std::string(kMockHost) + ":" + std::to_string(kMockPort);
                b["hostname"] = kMockHost;
                b["port"] = kMockPort;
                b["zone"] = "mock";
                // Appending to the absent member turns it into an array with this one broker.
                out["brokers"].append(b);
            } else if (mockbroker_ends_with(url, "dralox/begin")) {
                char id[33];
                {
                    // The lock gives concurrent begins different ids. The counter is zero-padded
                    // to 32 hex digits, the width status_reply expects: 26 becomes thirty zeros
                    // and 1a.
                    std::lock_guard<std::mutex> g(mutex_);
                    snprintf(id, sizeof id, "%032" PRIx64, nextVusk_++);
                }
                out["vuskID"] = id;
                out["profile"] = Profile(nullptr, 48000, false).to_json_str();
                // The key status_reply uses, so the client's status requests can be decrypted
                // there.
                out["slicingKey"] = kMockSlicingKey;
            } else if (!mockbroker_ends_with(url, "dralox/replacecontent")) {
                // A replacecontent call needs only the common fields set above; other URLs leave
                // the branch without a reply.
                matched = false;
            }
            if (matched) {
                reply = mockbroker_compact(out);
                return 200;
            }
        }
    } catch (Error* e) {
        // The error arrives as an owned pointer, so it is deleted here after logging; control then
        // goes on to the failure path below.
        elog("mock failed: %s", e->what());
        delete e;
    } catch (std::exception const& x) {
        elog("mock failed: %s", x.what());
    }
    elog("mock this: %s, %s %s", handle.c_str(), method.c_str(), url.c_str());
    QZ_ASSERT(false);
    return 500;
}

}  // namespace quarlo
