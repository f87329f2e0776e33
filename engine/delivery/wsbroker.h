// An ingest broker reached over a WebSocket: slices still go up as signed
// HTTP PUTs, everything else (upload address, slice acknowledgements, vusk
// updates, commands, schedules, the end-of-job handshake) travels as small
// encrypted JSON events on one WebSocket connection per broker.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "core/quarlo_queue.h"
#include "core/threadbase.h"
#include "delivery/broker.h"
#include "graph/graphmessage.h"
#include "net/vuskcurl.h"

class VuskIntel;
namespace quarlo {
struct SliceNumbering;
}

// Receives the events of a broker channel, on the channel's receive thread.
class BrokerWebSocketHandler {
public:
    virtual ~BrokerWebSocketHandler() = default;
    virtual void OnVuskUpdateAck(int /*version*/, Json::Value const& /*breakAcks*/) {}
    virtual void OnSliceDone(Json::Value const& /*slices*/) {}
    virtual void OnUploadURIReceived(char const* /*uri*/) {}
    virtual void OnCommandsReceived(Json::Value /*commands*/) {}
    virtual void OnScheduleReceived(Json::Value /*schedule*/) {}
    virtual void OnVuskCompleteAck() {}
};

// One WebSocket connection to a broker, as the event channel uses it. The
// engine's WebSocket client provides it; tests put a scripted one in its
// place.
class BrokerWSConnection {
public:
    // Called with each received text frame, on the connection's receive
    // thread; the bytes may be changed and are valid only during the call.
    using TextSink = std::function<void(unsigned char* data, long long length)>;

    virtual ~BrokerWSConnection() = default;
    // Opens the connection with the upgrade request signed with key.
    virtual bool Connect(KeyBin const& key) = 0;
    virtual bool Connected() = 0;
    virtual bool SendText(unsigned char const* data, long long length) = 0;
    // Sends a close frame with an empty payload and ends the receive thread.
    virtual void Disconnect() = 0;
    // Asked while Connect waits on the broker: true ends it with false.
    virtual void SetAbortCheck(std::function<bool()> check) { (void)check; }
};

// Makes the connection for "http://" host and port and the request path.
using BrokerWSConnector = std::function<std::unique_ptr<BrokerWSConnection>(
    std::string const& hostAndPort, std::string const& path, BrokerWSConnection::TextSink sink)>;

namespace quarlo {
// The engine's WebSocket client.
BrokerWSConnector default_broker_ws_connector();
}  // namespace quarlo

// The event channel of one broker: the encrypted event envelope, the lazy
// connection on the signed, timed path and the dispatch of received events.
class BrokerWebSocket {
public:
    // The largest encrypted event sent or accepted.
    static constexpr long long kMaxEventBytes = 256000;

    BrokerWebSocket(std::string hostAndPort, std::string vuskID, int alternateTrack, KeyBin* key,
                    BrokerWSConnector connector = {});
    ~BrokerWebSocket();
    BrokerWebSocket(BrokerWebSocket const&) = delete;
    BrokerWebSocket& operator=(BrokerWebSocket const&) = delete;

    // Events go to the handler added last first.
    void AddHandler(BrokerWebSocketHandler* handler);

    bool SendWSJSON(Json::Value const& v);
    // Encrypts and sends one event text, connecting first when needed; false
    // when it was not sent (the connection failed: the text is dropped). A
    // text that pads to more than kMaxEventBytes raises Error.
    bool SendWS(std::string const& text);
    void SendVuskUpdate(Json::Value const& doc);
    void SendSliceDoneAck(int slice);
    bool SendQuery(char const* name);
    void SendVuskComplete();

    // One received text frame: decrypted, parsed and dispatched. A frame
    // that is too large, does not decrypt or does not parse is dropped with
    // a log line and the connection is replaced at the next send.
    void OnFrame(int opcode, unsigned char* data, long long length);
    // Closes the current connection (the next send opens a new one).
    void Disconnect();
    // Given to each connection before it connects: true (the job is over)
    // ends a connection attempt that waits on the broker.
    void SetAbortCheck(std::function<bool()> check);

    // "/dralox/ws/vusk/<vusk id>/<alternate track>/<seconds>".
    std::string ConnectPath() const;

private:
    void Dispatch(Json::Value const& message);

    std::unique_ptr<BrokerWSConnection> client_;  // send lock
    std::list<BrokerWebSocketHandler*> handlers_;
    std::string const hostAndPort_;
    std::string const vuskId_;
    int const altTrack_;
    KeyBin* const key_;
    Lock sendLock_;
    BrokerWSConnector connector_;
    std::function<bool()> abortCheck_;  // send lock
    // A refused frame was received: the connection is replaced at the next
    // send that may replace it.
    std::atomic<bool> stale_{false};
};

class WSBroker : public IRefCounted, public BrokerWebSocketHandler {
public:
    WSBroker(std::string const& id, std::string const& hostname, int port, std::string const& zone,
             std::string const& slicingKey, VuskIntel* intel, BrokerWSConnector connector = {});
    // The broker with itself and then handler (when not null) as its
    // channel's handlers, so that handler is called first. The pointer holds
    // the only reference.
    static quarlo::AutoRefPtr<WSBroker> Create(std::string const& id, std::string const& hostname, int port,
                                               std::string const& zone, std::string const& slicingKey,
                                               VuskIntel* intel, BrokerWebSocketHandler* handler,
                                               BrokerWSConnector connector = {});

    // Counted under one lock shared by every WebSocket broker.
    int Refcount() const override;
    bool Decref() override;
    void Incref() override;

    // Releases the slices the broker stored, acknowledges them in the
    // bookkeeping and to the broker. A slice not made yet is acknowledged to
    // the broker only.
    void OnSliceDone(Json::Value const& slices) override;
    // Under lock: the slice's upload was accepted; it moves from the
    // pre-upload to the uploaded slices, unless the broker reported it done
    // before the upload's reply came back (it is then released at once).
    void SliceUploaded(int slice, quarlo::AutoRefPtr<GraphMessage> const& m);
    // One slice PUT through the caller's handle; true when accepted. Raises
    // Error only when the broker says error 2.
    bool Upload(std::string const& uploadUri, unsigned char* data, int length, int sliceNumber,
                Json::Value const& vuskInfo, VuskCurl& curl, int timeoutMs, Json::Value const& sliceMeta,
                Json::Value const& timingInfo);
    void QzAuth(char const* path, VuskCurl& curl);

    std::string const id;
    std::string const hostAndPort;
    std::string const zone;
    std::atomic<uint32_t> deliveryFailures{0};
    // Consecutive status passes whose queries could not reach the broker.
    std::atomic<uint32_t> statusFailures{0};
    // Held while a slice moves between the maps and while "slice_done" is handled.
    Lock lock;
    ThreadSafeMap<int, quarlo::AutoRefPtr<GraphMessage>> preUploadSlices;
    ThreadSafeMap<int, quarlo::AutoRefPtr<GraphMessage>> uploadedSlices;
    KeyBin key;
    std::unique_ptr<BrokerWebSocket> channel;
    std::atomic<bool> goAway{false};
    // Left for too many failures: uploads still under way to it end at once.
    std::atomic<bool> dropped{false};
    VuskIntel* const intel;
    // The delivery's slice numbering, set before the broker is used: a
    // slice reported done at or above its next number was not made yet.
    // Null: every reported slice counts.
    quarlo::SliceNumbering const* numbering = nullptr;

protected:
    ~WSBroker() override;

private:
    int refcount_ = 1;
    // Slices reported done while their upload was still in flight (lock).
    std::set<int> doneEarly_;
};
