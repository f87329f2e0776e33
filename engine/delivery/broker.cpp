// The broker protocol: key derivation, QzAuth signatures, slice PUTs and the
// encrypted status call.
#include "delivery/broker.h"

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/secrets.h"
#include "core/utils.h"
#include "delivery/encrypt.h"
#include "media/slicehelper.h"
#include "net/json_reply.h"

namespace {

// Speaks to brokers in two ways: Call posts encrypted JSON and decrypts the answer, while
// put_broker_slice sends a slice body under a signed path. A broker's KeyBin, made from its id and
// the slicing key, serves both the QzAuth signature and the encryption of control calls; slices
// are encrypted with a separate key from the vusk's data. The control IV is shared by the process
// and guarded by a mutex. Broker objects count their references under one common lock and delete
// themselves when the last is given back.
int broker_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "quazlobr00kivv01": the IV the brokers expect on control calls.
std::array<unsigned char, 16> const kBuiltInBrokerIv = {0x71, 0x75, 0x61, 0x7a, 0x6c, 0x6f, 0x62, 0x72,
                                                         0x30, 0x30, 0x6b, 0x69, 0x76, 0x76, 0x30, 0x31};
std::mutex broker_iv_mutex;
std::array<unsigned char, 16> broker_iv_value = kBuiltInBrokerIv;

// Allocated once and not destroyed, so a Broker released during program exit still finds its lock.
// One lock serves the counts of all brokers.
Lock& broker_ref_lock() {
    static Lock* lock = new Lock();
    return *lock;
}

std::string broker_hex(unsigned char const* bytes, size_t n) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

// XORs two hexadecimal texts of equal, even length, at most 128 digits, into the key bytes: "0f"
// and "a1" give 0xae. Two empty texts pass and give a length of 0.
KeyBin::KeyBin(std::string const& k1, std::string const& k2) {
    QZ_THROW_IF(k1.length() != k2.length());
    size_t const hexlen = k1.length();
    QZ_THROW_IF(hexlen > 64 * 2);
    QZ_THROW_IF(hexlen % 2 != 0);
    for (size_t i = 0; i < hexlen; i += 2) {
        int const a1 = broker_hex_digit(k1[i]), a2 = broker_hex_digit(k1[i + 1]);
        int const b1 = broker_hex_digit(k2[i]), b2 = broker_hex_digit(k2[i + 1]);
        if (a1 < 0 || a2 < 0 || b1 < 0 || b2 < 0) {
            // The destructor does not run for an object whose constructor throws, so the partly
            // built key is wiped here.
            memset(bytes, 0, sizeof bytes);
            QZ_FAIL("Key text is not hexadecimal");
        }
        bytes[i / 2] = static_cast<unsigned char>(((a1 << 4) | a2) ^ ((b1 << 4) | b2));
    }
    length = static_cast<int>(hexlen / 2);
}

KeyBin::~KeyBin() { memset(bytes, 0, sizeof bytes); }

namespace quarlo {

std::array<unsigned char, 16> broker_iv() {
    std::lock_guard<std::mutex> g(broker_iv_mutex);
    return broker_iv_value;
}

// Gives fallback for a missing or non-numeric member and clamps the rest: 3.9 becomes 3 and 1e30
// becomes INT64_MAX.
long long json_member_int(Json::Value const& v, char const* key, long long fallback) {
    if (!v.isObject() || !v.isMember(key)) return fallback;
    Json::Value const& n = v[key];
    if (n.isInt64()) return n.asInt64();
    if (n.isUInt64()) return INT64_MAX;
    if (!n.isNumeric()) return fallback;
    double const d = n.asDouble();
    // As a double the literal rounds to 2 to the power 63, one past the largest long long, hence
    // the >=; casting such a value would be undefined.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<long long>(d);
}

void set_broker_iv(std::string const& hex) {
    if (hex.size() != 32) QZ_FAIL("The broker IV must be 32 hexadecimal digits");
    std::array<unsigned char, 16> iv{};
    // Parses into a local array and takes the mutex only for the assignment, so bad text raises
    // and leaves the current IV in force.
    for (size_t i = 0; i < 16; ++i) {
        int const hi = broker_hex_digit(hex[2 * i]), lo = broker_hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) QZ_FAIL("The broker IV must be 32 hexadecimal digits");
        iv[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    std::lock_guard<std::mutex> g(broker_iv_mutex);
    broker_iv_value = iv;
}

}  // namespace quarlo

Broker::Broker(std::string const& id_, std::string const& hostname, std::string const& brokerPath, int port,
               std::string const& zone_, std::string const& slicingKey)
    : id(id_), zone(zone_), hostAndPort(hostname + ":" + std::to_string(port)), path(brokerPath), key(id_, slicingKey) {}

Broker::~Broker() = default;

quarlo::AutoRefPtr<Broker> Broker::Create(std::string const& id, std::string const& hostname,
                                          std::string const& brokerPath, int port, std::string const& zone,
                                          std::string const& slicingKey) {
    // A new Broker already counts one reference; false keeps the pointer from adding a second,
    // which the assertion checks.
    quarlo::AutoRefPtr<Broker> bp(new Broker(id, hostname, brokerPath, port, zone, slicingKey), false);
    QZ_ASSERT(bp->Refcount() == 1);
    return bp;
}

int Broker::Refcount() const {
    ScopeLock g(broker_ref_lock());
    return refcount_;
}

void Broker::Incref() {
    ScopeLock g(broker_ref_lock());
    ++refcount_;
}

bool Broker::Decref() {
    bool last;
    {
        ScopeLock g(broker_ref_lock());
        // The decision is made under the lock, so just one of several concurrent callers sees 0.
        // The delete follows outside it, and after a true result the object is gone.
        last = --refcount_ == 0;
    }
    if (last) delete this;
    return last;
}

void Broker::QzAuth(char const* text, VuskCurl& curl) { quarlo::broker_qzauth(key, text, curl); }

namespace quarlo {

std::string broker_signature(KeyBin const& key, std::string const& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.bytes, key.length, reinterpret_cast<unsigned char const*>(text.data()), text.size(), mac, &n);
    return broker_hex(mac, n);
}

// text must not be null, as it becomes a std::string. The header value is 40 hexadecimal digits,
// the 20 bytes of an HMAC-SHA1.
void broker_qzauth(KeyBin const& key, char const* text, VuskCurl& curl) {
    curl->AddHeader("QzAuth", broker_signature(key, text).c_str());
}

}  // namespace quarlo

// Returns the decoded reply object, or a null value for a short key, a status outside 2xx or an
// unreadable reply. request is changed: the caller's object receives the timestamp.
Json::Value Broker::Call(std::string const& method, std::string const& vuskID, Json::Value& request) {
    {
        // Waits out a 429 pause of another call.
        ScopeLock g(lock);
    }
    if (key.length < 16) {
        elog("Broker %s: the key is shorter than 16 bytes, no control call", id.c_str());
        return Json::Value();
    }
    request["timestamp"] = static_cast<Json::Int64>(Now() / 1000000);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::string const text = Json::writeString(writer, request) + "\n";
    // EncryptData works in place and returns the new length; the 16 spare bytes leave room for its
    // output to grow.
    std::vector<unsigned char> body(text.size() + 16);
    memcpy(body.data(), text.data(), text.size());
    // One copy serves both directions, so a set_broker_iv during the call cannot part the
    // request's IV from the reply's.
    std::array<unsigned char, 16> const iv = quarlo::broker_iv();
    uint64_t const n = EncryptData(body.data(), text.size(), key.bytes, iv.data());
    std::string const url = "http://" + path + "/dralox/" + vuskID + method;
    dlog("Calling Broker: %s", url.c_str());
    long long const startMs = Now() / 1000;
    // callCurl is shared, and its response is read after the Post, so the lock stays until the
    // reply has been handled.
    ScopeLock callGuard(callLock_);
    int const status =
        callCurl->Post(url.c_str(), reinterpret_cast<char const*>(body.data()), static_cast<unsigned long>(n), 4000);
    if (status == 429) {
        log("broker reported 429 back off");
        // Sleeping with lock held is what makes other calls wait at the top of this function. The
        // call itself is not repeated and returns null below.
        ScopeLock g(lock);
        Sleep(backOffMs);
    }
    if (status < 200 || status > 299) {
        if (callCurl->failure_trace()) log("Broker call failed: %d", status);
        return Json::Value();
    }
    std::string reply = callCurl->response();
    uint64_t const plain = DecryptData(reinterpret_cast<unsigned char*>(reply.data()), reply.size(), key.bytes,
                                       iv.data());
    Json::Value out;
    if (plain == UINT64_MAX) {
        // The reply is not ours to read: no plaintext exists to show.
        log("Unable to decrypt broker response (%zu bytes)", reply.size());
        return Json::Value();
    }
    reply.resize(plain);
    // Brokers end the text with a zero byte.
    while (!reply.empty() && reply.back() == '\0') reply.pop_back();
    if (!quarlo::parse_reply_json(reply, out) || !out.isObject()) {
        // The decrypted text may carry the vusk's secrets: its size only.
        log("Unable to parse broker response (%zu bytes)", reply.size());
        return Json::Value();
    }
    auto const number = [&out](char const* k) -> long long {
        return quarlo::json_member_int(out, k, -1);
    };
    CheckClockAccuracy(startMs, number("call_end"), number("call_dur"));
    return out;
}

bool Broker::Upload(std::string const& uploadUri, unsigned char* data, int length, int sliceNumber,
                    Json::Value const& vuskInfo, VuskCurl& curl, int timeoutMs, Json::Value const& sliceMeta,
                    Json::Value const& timingInfo) {
    quarlo::BrokerSlicePut put{"http://" + path, id, key, goAway, false};
    return quarlo::put_broker_slice(put, uploadUri, data, length, sliceNumber, vuskInfo, curl, timeoutMs, sliceMeta,
                                    timingInfo);
}

namespace quarlo {

// False means that this slice failed; a broker error of 2 raises instead, as trying again would
// not help. The caller's data stays unchanged, since encryption works on a copy.
bool put_broker_slice(BrokerSlicePut const& broker, std::string const& uploadUri, unsigned char* data, int length,
                      int sliceNumber, Json::Value const& vuskInfo, VuskCurl& curl, int timeoutMs,
                      Json::Value const& sliceMeta, Json::Value const& timingInfo) {
    if (data == nullptr || length < 0) return false;
    std::string const keyText =
        vuskInfo.isObject() && vuskInfo["encrypt"].isString() ? vuskInfo["encrypt"].asString() : std::string();
    std::vector<unsigned char> encrypted;
    unsigned char const* body = data;
    uint64_t bodyLength = static_cast<uint64_t>(length);
    if (!keyText.empty()) {
        if (keyText.size() < 16) {
            elog("Unable to upload slice %d: the slice key is shorter than 16 characters", sliceNumber);
            return false;
        }
        unsigned char iv[16] = {};
        // The IV holds the low 16 bits of the slice number, high byte first: slice 300 gives 1 and
        // 44.
        iv[14] = static_cast<unsigned char>((sliceNumber >> 8) & 0xff);
        iv[15] = static_cast<unsigned char>(sliceNumber & 0xff);
        encrypted.resize(static_cast<size_t>(length) + 16);
        memcpy(encrypted.data(), data, static_cast<size_t>(length));
        bodyLength = EncryptData(encrypted.data(), static_cast<uint64_t>(length),
                                 reinterpret_cast<unsigned char const*>(keyText.data()), iv);
        body = encrypted.data();
    }
    unsigned char digest[20];
    unsigned int digestLength = 0;
    // Taken over the bytes that are sent, so after any encryption.
    EVP_Digest(body, bodyLength, digest, &digestLength, EVP_sha1(), nullptr);
    unsigned long long sliceStart = 0;
    if (sliceMeta.isObject() && sliceMeta["slice_start"].isNumeric()) sliceStart = sliceMeta["slice_start"].asUInt64();
    // The same string is signed and appended to the URL; a change to one alone would break the
    // signature. Slice 7 of "/u" gives "/u/7/", the digest, a slash and the time in seconds.
    std::string const requestPath = uploadUri + "/" + std::to_string(sliceNumber) + "/" + broker_hex(digest, 20) + "/" +
                                    std::to_string(Now() / 1000000);
    broker_qzauth(broker.key, requestPath.c_str(), curl);
    std::string const url = broker.urlBase + requestPath;
    if (!broker.webSocket) dlog("Uploading to: %s\n", url.c_str());
    curl->AddHeader("Content-Type", "application/octet-stream");
    curl->AddHeader("Slice-Start", std::to_string(sliceStart).c_str());
    Json::StreamWriterBuilder styled;
    styled["indentation"] = "   ";
    std::string timing = Json::writeString(styled, timingInfo);
    // The styled text can span several lines, and AddHeader raises on a line break.
    for (char& c : timing) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    curl->AddHeader("Timing-Info", timing.c_str());
    std::string const vuskId = vuskInfo.isObject() && vuskInfo["vuskID"].isString() ? vuskInfo["vuskID"].asString() : "";
    if (broker.webSocket) {
        log("Uploading slice %s %d to broker %s", vuskId.c_str(), sliceNumber, broker.id.c_str());
    } else {
        log("Uploading %lluKB slice %s %d to broker %s", static_cast<unsigned long long>(bodyLength / 1024),
            vuskId.c_str(), sliceNumber, broker.id.c_str());
    }
    int const status = curl->Put(url.c_str(), reinterpret_cast<char const*>(body), static_cast<unsigned long>(bodyLength),
                                 nullptr, timeoutMs > 0 ? timeoutMs : 0, -1);
    // body may point into encrypted, so this has to wait until Put has returned.
    encrypted.clear();
    if (status < 200 || status > 299) {
        log("Unable to upload slice %d, HTTP error %d", sliceNumber, status);
        return false;
    }
    Json::Value reply;
    if (!parse_reply_json(curl->response(), reply) || !reply.isObject()) {
        log("Unable to parse response for slice %d: %s", sliceNumber, LoggableExcerpt(curl->response()).c_str());
        return false;
    }
    auto const integer = [&reply](char const* k) -> long long {
        // A missing error member reads as 0, so a reply of {} counts as a successful upload.
        return json_member_int(reply, k, 0);
    };
    // Checked before error, so the flag is set even when this slice was refused.
    if (integer("goaway") == 1) {
        log("This broker has asked us to try to go away %s", broker.id.c_str());
        broker.goAway = true;
    }
    long long const error = integer("error");
    if (error != 0) {
        std::string const msg = reply["msg"].isString() ? reply["msg"].asString() : "Unknown";
        log("Unable to upload slice %d: %s", sliceNumber, msg.c_str());
        if (error == 2) QZ_FAIL("broker has indicated a non-recoverable error, stopping...");
        return false;
    }
    log("uploaded slice %d to %s", sliceNumber, broker.id.c_str());
    return true;
}

}  // namespace quarlo
