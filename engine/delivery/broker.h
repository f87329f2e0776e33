// One HTTP ingest broker: its identity and address, the key shared with it
// for one vusk, the signed (optionally encrypted) slice upload and the
// encrypted JSON control call.
#pragma once

#include <json/value.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/quarlo_queue.h"
#include "core/threadbase.h"
#include "graph/graphmessage.h"
#include "net/vuskcurl.h"

// Key bytes made from two hexadecimal texts of equal length (broker id and
// slicing key): byte i is the XOR of the texts' byte i. Never logged.
class KeyBin {
public:
    // Raises Error for texts of different lengths, longer than 128
    // characters, of odd length or with a character that is no hex digit.
    KeyBin(std::string const& k1, std::string const& k2);
    ~KeyBin();
    KeyBin(KeyBin const&) = delete;
    KeyBin& operator=(KeyBin const&) = delete;

    unsigned char bytes[64] = {};
    int length = 0;
};

namespace quarlo {
// The fixed IV of the broker control calls, the same for every broker; the
// setting starts at the built-in value that the brokers use.
std::array<unsigned char, 16> broker_iv();
// Member key of a peer's JSON reply v as a whole number: fallback when v is
// no object or the member is missing or no number; a number past the 64-bit
// range gives the nearest end of it, a fraction is cut to its whole part.
long long json_member_int(Json::Value const& v, char const* key, long long fallback);
// Raises Error unless hex is 32 hexadecimal digits.
void set_broker_iv(std::string const& hex);
}  // namespace quarlo

namespace quarlo {
// HMAC-SHA1 of text under the key, lowercase hex.
std::string broker_signature(KeyBin const& key, std::string const& text);
// Adds the "QzAuth" header: HMAC-SHA1 of text under the key, lowercase hex.
void broker_qzauth(KeyBin const& key, char const* text, VuskCurl& curl);

// The broker side of one slice PUT.
struct BrokerSlicePut {
    std::string urlBase;        // "http://host:port" (or the broker path) before the request path
    std::string const& id;
    KeyBin const& key;
    std::atomic<bool>& goAway;  // set when the reply asks the client to leave
    bool webSocket;             // the WebSocket broker's log lines
};
// The signed slice PUT of both broker kinds: the body encrypted with the
// vusk's "encrypt" text and the slice-number IV when it has one, the path
// uploadUri/slice/sha1/seconds, the headers, the reply. True when the broker
// accepted the slice; raises Error only when the broker says error 2.
bool put_broker_slice(BrokerSlicePut const& broker, std::string const& uploadUri, unsigned char* data, int length,
                      int sliceNumber, Json::Value const& vuskInfo, VuskCurl& curl, int timeoutMs,
                      Json::Value const& sliceMeta, Json::Value const& timingInfo);
}  // namespace quarlo

class Broker : public IRefCounted {
public:
    Broker(std::string const& id, std::string const& hostname, std::string const& brokerPath, int port,
           std::string const& zone, std::string const& slicingKey);
    // Wrapped without adding a reference: the pointer holds the only one.
    static quarlo::AutoRefPtr<Broker> Create(std::string const& id, std::string const& hostname,
                                             std::string const& brokerPath, int port, std::string const& zone,
                                             std::string const& slicingKey);

    // Counted under one lock shared by every broker.
    int Refcount() const override;
    bool Decref() override;
    void Incref() override;

    // One control call ("http://" + path + "/dralox/" + vuskID + method);
    // request gains "timestamp". Null on any failure; never raises. After a
    // 429 reply every control call of this broker waits out a 5000 ms pause.
    Json::Value Call(std::string const& method, std::string const& vuskID, Json::Value& request);
    // Uploads one slice through the caller's handle; true when the broker
    // accepted it. Raises Error only when the broker says error 2.
    bool Upload(std::string const& uploadUri, unsigned char* data, int length, int sliceNumber,
                Json::Value const& vuskInfo, VuskCurl& curl, int timeoutMs, Json::Value const& sliceMeta,
                Json::Value const& timingInfo);
    // Adds the "QzAuth" signature header for path to the handle.
    void QzAuth(char const* path, VuskCurl& curl);

    std::string const id;
    std::string const zone;
    std::string const hostAndPort;
    std::string const path;
    KeyBin key;
    VuskCurl callCurl{"Broker::callCurl"};
    Lock lock;
    std::atomic<uint32_t> deliveryFailures{0};
    std::atomic<uint32_t> statusFailures{0};
    ThreadSafeMap<int, quarlo::AutoRefPtr<GraphMessage>> preUploadSlices;
    ThreadSafeMap<int, quarlo::AutoRefPtr<GraphMessage>> uploadedSlices;
    std::atomic<bool> goAway{false};
    // Left for too many failures: uploads still under way to it end at once.
    std::atomic<bool> dropped{false};
    Json::Value doneAcks{Json::arrayValue};  // the delivery's broker lock guards it

    // The milliseconds a 429 reply holds the broker's control calls.
    static constexpr int kBackOffMs = 5000;
    // The hold in use (tests shorten it before the first call).
    int backOffMs = kBackOffMs;

protected:
    ~Broker() override;

private:
    int refcount_ = 1;
    Lock callLock_;  // one control call at a time on callCurl
};
