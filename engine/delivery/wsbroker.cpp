// The WebSocket broker: event envelope and channel, slice-done handling and
// the slice PUT.
#include "delivery/wsbroker.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <vector>

#include "core/exception.h"
#include "core/monoclock.h"
#include "delivery/encrypt.h"
#include "delivery/uploadshared.h"
#include "delivery/vuskinfo.h"

namespace {

// One lock serves the reference counts of all brokers. It is created on first use and not deleted,
// so a broker released during program shutdown can still take it.
Lock& wsbroker_ref_lock() {
    static Lock* lock = new Lock();
    return *lock;
}

// The channel whose received frame this thread is handling: a send made from
// inside it must not replace that channel's connection (it would join the
// very thread that is sending).
thread_local BrokerWebSocket const* wsbroker_receiving = nullptr;

std::string wsbroker_styled(Json::Value const& v) { return v.toStyledString(); }

}  // namespace

// ---- channel ------------------------------------------------------------------------

BrokerWebSocket::BrokerWebSocket(std::string hostAndPort, std::string vuskID, int alternateTrack, KeyBin* key,
                                 BrokerWSConnector connector)
    : hostAndPort_(std::move(hostAndPort)),
      vuskId_(std::move(vuskID)),
      altTrack_(alternateTrack),
      key_(key),
      connector_(connector ? std::move(connector) : quarlo::default_broker_ws_connector()) {}

// Moves the connection out under the send lock but destroys it after the lock is released. Ending
// the connection waits for its receive thread, which may itself be inside SendWS wanting that
// lock, so destroying it while holding the lock could deadlock.
BrokerWebSocket::~BrokerWebSocket() {
    std::unique_ptr<BrokerWSConnection> client;
    {
        ScopeLock g(sendLock_);
        client = std::move(client_);
    }
    client.reset();  // closes the connection and ends its receive thread
    dlog("[BWS-~BrokerWebSocket]");
}

// Handlers go to the front, so the last one added hears an event first. The list holds bare
// pointers and has no lock here, while Dispatch walks it on the receive thread: add handlers
// before the first send, which is what opens a connection, and keep them alive as long as the
// channel.
void BrokerWebSocket::AddHandler(BrokerWebSocketHandler* handler) { handlers_.push_front(handler); }

std::string BrokerWebSocket::ConnectPath() const {
    return "/dralox/ws/vusk/" + vuskId_ + "/" + std::to_string(altTrack_) + "/" + std::to_string(Now() / 1000000);
}

// The check is handed to a connection only when SendWS creates one, so setting it does not change
// a connection that already exists.
void BrokerWebSocket::SetAbortCheck(std::function<bool()> check) {
    ScopeLock g(sendLock_);
    abortCheck_ = std::move(check);
}

void BrokerWebSocket::Disconnect() {
    std::unique_ptr<BrokerWSConnection> client;
    {
        ScopeLock g(sendLock_);
        // A handler running on the receive thread would otherwise close the connection that is
        // calling it.
        if (wsbroker_receiving == this) return;
        client = std::move(client_);
    }
    if (client) client->Disconnect();
}

// Connects lazily: the first send opens the connection, and a later send replaces it when it is
// stale or no longer connected. False means that the event was dropped; nothing is queued here for
// another try. The send lock is held to the end, so events go out one at a time. Because locals
// are destroyed in reverse order, the retired connection has to be declared before the lock guard.
bool BrokerWebSocket::SendWS(std::string const& text) {
    // A replaced connection is closed after the send lock is released: its
    // receive thread may be waiting for that lock.
    std::unique_ptr<BrokerWSConnection> retired;
    ScopeLock g(sendLock_);
    // The AES-CBC/PKCS#7 length of the text.
    long long const padded = (static_cast<long long>(text.size()) + 16) & ~15LL;
    if (padded > kMaxEventBytes) {
        QZ_FAIL("[BWS-SEND]SendWS, req buffer of %lld is too big, max supported buf size is %d", padded,
                static_cast<int>(kMaxEventBytes));
    }
    if (!client_ || stale_ || !client_->Connected()) {
        // The stale mark is left set here, so the next send from another thread still makes the
        // new connection.
        if (wsbroker_receiving == this) {
            dlog("[BWS-SEND]Not connected, event dropped");
            return false;
        }
        retired = std::move(client_);
        stale_ = false;
        // The callback captures this channel, so the connection must end before the channel does;
        // the destructor sees to that. The path is built anew for each connection because it
        // carries the current time.
        client_ = connector_(hostAndPort_, ConnectPath(),
                             [this](unsigned char* data, long long length) { OnFrame(1, data, length); });
        if (client_ && abortCheck_) client_->SetAbortCheck(abortCheck_);
        if (!client_ || !client_->Connect(*key_)) {
            log("[BWS-SEND]Unable to connect to broker %s, event dropped", hostAndPort_.c_str());
            return false;
        }
    }
    // Encryption works in place, so the buffer needs room for the padding as well as the text.
    std::vector<unsigned char> buffer(static_cast<size_t>(padded));
    memcpy(buffer.data(), text.data(), text.size());
    std::array<unsigned char, 16> const iv = quarlo::broker_iv();
    uint64_t const n = EncryptData(buffer.data(), text.size(), key_->bytes, iv.data());
    if (n == UINT64_MAX || static_cast<long long>(n) > padded) {
        QZ_FAIL("[BWS-SEND]SendWS, Encrypted buffer size(%lld) breach the max allowed (%lld)",
                static_cast<long long>(n), padded);
    }
    return client_->SendText(buffer.data(), static_cast<long long>(n));
}

bool BrokerWebSocket::SendWSJSON(Json::Value const& v) { return SendWS(wsbroker_styled(v)); }

// The send result is not passed on. An update lost with a dropped event stays unacknowledged in
// the vusk's bookkeeping, which puts unacknowledged updates into the next document it generates.
void BrokerWebSocket::SendVuskUpdate(Json::Value const& doc) {
    dlog("[BWS-SEND]vusk_update %s", wsbroker_styled(doc).c_str());
    Json::Value e(Json::objectValue);
    e["event"] = "vusk_update";
    e["data"] = doc;
    SendWSJSON(e);
}

void BrokerWebSocket::SendSliceDoneAck(int slice) {
    dlog("[BWS-SEND]slice_done_ack %d", slice);
    Json::Value e(Json::objectValue);
    e["event"] = "slice_done_ack";
    e["data"] = slice;
    SendWSJSON(e);
}

bool BrokerWebSocket::SendQuery(char const* name) {
    dlog("[BWS-SEND]query %s", name);
    Json::Value e(Json::objectValue);
    e["event"] = "query";
    e["data"] = name;
    return SendWSJSON(e);
}

void BrokerWebSocket::SendVuskComplete() {
    dlog("[BWS-SEND]vusk_complete");
    Json::Value e(Json::objectValue);
    e["event"] = "vusk_complete";
    e["data"] = "ok";
    SendWSJSON(e);
}

// Runs on the connection's receive thread and decrypts the frame in place, overwriting the
// caller's bytes. A frame that is too long, undecryptable or not a JSON object only marks the
// connection stale: this thread cannot close its own connection, so the next send from outside it
// does the replacing.
void BrokerWebSocket::OnFrame(int opcode, unsigned char* data, long long length) {
    if (opcode != 1 || data == nullptr || length <= 0) return;
    if (length > kMaxEventBytes) {
        elog("[BWS-OnFrame]Dropping a broker event of %lld bytes (at most %lld), reconnecting", length,
             kMaxEventBytes);
        stale_ = true;
        return;
    }
    std::array<unsigned char, 16> const iv = quarlo::broker_iv();
    uint64_t const plain = DecryptData(data, static_cast<uint64_t>(length), key_->bytes, iv.data());
    if (plain == UINT64_MAX) {
        elog("[BWS-OnFrame]Could not decrypt broker message (%lld bytes), reconnecting", length);
        stale_ = true;
        return;
    }
    size_t size = static_cast<size_t>(plain);
    // Brokers may end the text with a zero byte.
    while (size > 0 && data[size - 1] == '\0') --size;
    Json::Value message;
    if (!quarlo::parse_json_text(std::string_view(reinterpret_cast<char const*>(data), size), message) || !message.isObject()) {
        // The decrypted text may carry the vusk's secrets: its size only.
        elog("[BWS-OnFrame]Could not parse broker message (%zu bytes), reconnecting", size);
        stale_ = true;
        return;
    }
    // The previous value is restored afterwards, so a frame of one channel handled inside
    // another's leaves the outer mark intact.
    BrokerWebSocket const* const outer = wsbroker_receiving;
    wsbroker_receiving = this;
    try {
        Dispatch(message);
    } catch (Error* e) {
        elog("[BWS-OnFrame]%s", e->what());
        delete e;
    } catch (std::exception const& x) {
        elog("[BWS-OnFrame]%s", x.what());
    }
    wsbroker_receiving = outer;
}

// Passes one event to the handlers in list order and ignores unknown names. A missing member reads
// as JSON null, so handlers must accept empty data: an "upload_uri" without a string arrives as an
// empty string, and a "vusk_update_ack" without an object arrives as version 0 with null acks.
void BrokerWebSocket::Dispatch(Json::Value const& message) {
    Json::Value const& nameValue = message["event"];
    if (!nameValue.isString()) return;
    std::string const name = nameValue.asString();
    Json::Value const& data = message["data"];
    if (name == "upload_uri") {
        std::string const uri = data.isString() ? data.asString() : std::string();
        dlog("[BWS-RECEIVE]upload_uri %s", uri.c_str());
        for (auto* h : handlers_) h->OnUploadURIReceived(uri.c_str());
    } else if (name == "slice_done") {
        dlog("[BWS-RECEIVE]slice_done %s", wsbroker_styled(data).c_str());
        for (auto* h : handlers_) h->OnSliceDone(data);
    } else if (name == "vusk_update_ack") {
        int const version = data.isObject() && data["version"].isConvertibleTo(Json::intValue) ? data["version"].asInt() : 0;
        Json::Value const acks = data.isObject() ? data["break_acks"] : Json::Value();
        dlog("[BWS-RECEIVE]vusk_update_ack %d %s", version, wsbroker_styled(acks).c_str());
        for (auto* h : handlers_) h->OnVuskUpdateAck(version, acks);
    } else if (name == "vusk_complete_ack") {
        for (auto* h : handlers_) h->OnVuskCompleteAck();
    } else if (name == "commands") {
        dlog("[BWS-RECEIVE]commands");
        for (auto* h : handlers_) h->OnCommandsReceived(data);
    } else if (name == "schedule") {
        dlog("[BWS-RECEIVE]schedule");
        for (auto* h : handlers_) h->OnScheduleReceived(data);
    }
}

// ---- broker -------------------------------------------------------------------------

WSBroker::WSBroker(std::string const& id_, std::string const& hostname, int port, std::string const& zone_,
                   std::string const& slicingKey, VuskIntel* intel_, BrokerWSConnector connector)
    : id(id_),
      hostAndPort(hostname + ":" + std::to_string(port)),
      zone(zone_),
      key(id_, slicingKey),
      intel(intel_) {
    // The channel keeps a pointer to this broker's key, so it must be gone before the key is. The
    // intel pointer is read here and must not be null.
    channel = std::make_unique<BrokerWebSocket>(hostAndPort, intel_->vusk_id(), intel_->alt_track(), &key,
                                                std::move(connector));
}

WSBroker::~WSBroker() {
    dlog("[BWS-~WSBroker]");
    // The connection goes first, the channel still in place: its receive
    // thread may be handling a "slice_done" on this broker.
    channel->Disconnect();
    // Resetting clears the pointer before the channel is destroyed, so a "slice_done" still being
    // handled would then call through null; hence the disconnect above.
    channel.reset();
    preUploadSlices.clear();
    uploadedSlices.clear();
}

quarlo::AutoRefPtr<WSBroker> WSBroker::Create(std::string const& id, std::string const& hostname, int port,
                                              std::string const& zone, std::string const& slicingKey,
                                              VuskIntel* intel, BrokerWebSocketHandler* handler,
                                              BrokerWSConnector connector) {
    auto* b = new WSBroker(id, hostname, port, zone, slicingKey, intel, std::move(connector));
    b->channel->AddHandler(b);
    if (handler != nullptr) b->channel->AddHandler(handler);
    // Takes over the reference the new broker starts with instead of adding one; the assertion
    // checks that the count is still 1.
    quarlo::AutoRefPtr<WSBroker> bp(b, false);
    QZ_ASSERT(bp->Refcount() == 1);
    return bp;
}

int WSBroker::Refcount() const {
    ScopeLock g(wsbroker_ref_lock());
    return refcount_;
}

void WSBroker::Incref() {
    ScopeLock g(wsbroker_ref_lock());
    ++refcount_;
}

// The count is decided under the lock, but the deletion happens outside it: the destructor ends a
// receive thread, and the lock is shared by all brokers. The result is a local because no member
// may be read after the deletion.
bool WSBroker::Decref() {
    bool last;
    {
        ScopeLock g(wsbroker_ref_lock());
        last = --refcount_ == 0;
    }
    if (last) delete this;
    return last;
}

// Handles the broker's list of finished slices, holding the broker's lock throughout. A slice
// found in neither map, such as one reported twice, is still passed to the intel and acknowledged.
void WSBroker::OnSliceDone(Json::Value const& slices) {
    if (!slices.isArray()) return;
    ScopeLock g(lock);
    for (auto const& s : slices) {
        // JSON null counts as convertible to an integer and would be taken for slice 0, so it is
        // excluded separately.
        if (!s.isConvertibleTo(Json::intValue) || s.isNull()) continue;
        int const n = s.asInt();
        elog("[OnSliceDone]WSBroker says slice %d is now done", n);
        // Numbers below next have been given out. With next at 5, slice 4 is counted, while slice
        // 5 is acknowledged to the broker but not passed to the intel.
        if (numbering != nullptr && n >= numbering->next) {
            // No broker can have a slice before it was numbered: counted, it
            // would stand for that slice once made, and the job could end
            // without it ever going up.
            elog("Broker %s says slice %d is done, but no such slice was made yet: not counted", id.c_str(), n);
            channel->SendSliceDoneAck(n);
            continue;
        }
        quarlo::AutoRefPtr<GraphMessage> m;
        if (uploadedSlices.get(n, m)) {
            uploadedSlices.erase(n);
        } else {
            elog("[OnSliceDone]Slice %d is missing from the active slices for broker %s ", n, id.c_str());
            // Reported before the upload's reply: it must not wait in the
            // uploaded slices for a report that has already come.
            if (preUploadSlices.get(n, m)) doneEarly_.insert(n);
        }
        intel->AckSlice(n);
        channel->SendSliceDoneAck(n);
    }
}

// Ends the upload stage of a slice. If slice 7 was reported done before its upload returned,
// OnSliceDone left 7 in doneEarly_; it is removed here and the slice skips uploadedSlices.
// Otherwise it is inserted there before leaving preUploadSlices, so a lookup in between still
// finds it. This takes no lock itself, yet OnSliceDone changes doneEarly_ under the broker's lock,
// so callers need to hold it.
void WSBroker::SliceUploaded(int slice, quarlo::AutoRefPtr<GraphMessage> const& m) {
    if (doneEarly_.erase(slice) == 0) uploadedSlices.insert(slice, m);
    preUploadSlices.erase(slice);
}

// Only performs the PUT and returns its result; moving the slice between the two maps is left to
// SliceUploaded.
bool WSBroker::Upload(std::string const& uploadUri, unsigned char* data, int length, int sliceNumber,
                      Json::Value const& vuskInfo, VuskCurl& curl, int timeoutMs, Json::Value const& sliceMeta,
                      Json::Value const& timingInfo) {
    quarlo::BrokerSlicePut put{"http://" + hostAndPort, id, key, goAway, true};
    return quarlo::put_broker_slice(put, uploadUri, data, length, sliceNumber, vuskInfo, curl, timeoutMs, sliceMeta,
                                    timingInfo);
}

void WSBroker::QzAuth(char const* path, VuskCurl& curl) { quarlo::broker_qzauth(key, path, curl); }
