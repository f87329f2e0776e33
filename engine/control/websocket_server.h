// The server end of WebSocket connections on the embedded HTTP server: a
// request handler hands an upgrade request over, the server answers the
// handshake and from then on one worker thread reads every connection. A
// peer that breaks the protocol loses its own connection, nothing else.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "control/websocket.h"
#include "core/threadbase.h"

class WebRequest;
class ssl_wrapper;

// The server end of one connection. Frames to send wait in a queue of their
// own and go out as the peer takes them, so that a peer that reads slowly,
// or not at all, holds up nobody else: a peer that leaves more than
// kMaxQueued bytes waiting loses its connection.
class WebSocket : public WebSocketInterface, private quarlo::websocket::FrameFilter::Sink {
public:
    // Answers the handshake on the request's connection and takes it over.
    // Raises Error "Not a websocket request" when the upgrade headers are missing.
    WebSocket(WebRequest& request, WebSocketFrameHandler* handler);
    // The handler gets a close with no payload; a connection that saw no
    // close yet is sent "Forcing shutdown" (1002) first, as far as the peer
    // takes it at once.
    ~WebSocket() override;

    WebSocket(WebSocket const&) = delete;
    WebSocket& operator=(WebSocket const&) = delete;

    // Queues the frame and sends what the peer takes at once; the server's
    // worker sends the rest. Payloads longer than 65535 minus the frame
    // header are refused. False when the connection has ended (a failed
    // write, or a peer that does not read).
    bool SendFrame(WebSocketOpCode op, void const* data, int64_t length) override;
    // Sends a close frame with status 1002 and the text.
    void CloseWithError(std::string const& text);
    // Reads what has arrived and handles every frame it completes. The
    // server's worker calls it when the connection is readable.
    void ReadFrames();

    // Longest frame (header and payload) accepted from a peer; longer ones
    // close the connection with 1009.
    static constexpr size_t kMaxFrame = 65535;
    // How long a connection that broke the protocol, or whose close is
    // still queued or not yet answered, waits for the peer.
    static constexpr long kFailedLingerMs = 5000;
    // Most bytes waiting for a peer before its connection is dropped.
    static constexpr size_t kMaxQueued = 1 << 20;

private:
    friend class WebSocketServer;
    using SharedFrame = std::shared_ptr<std::string const>;
    bool Frame(WebSocketOpCode op, char const* data, uint64_t length) override;
    void Fail(uint16_t status, char const* reason);
    // Adds a frame to the queue without writing; false when it cannot go.
    bool Queue(SharedFrame const& frame, WebSocketOpCode op);
    // Writes from the queue until it is empty or the socket is full.
    void Flush();
    void FlushLocked();
    void Drop(char const* why);
    // One non-blocking read or write on the connection (through its TLS
    // session if it has one): bytes moved, 0 when the peer has closed, -1 on
    // failure, kWouldBlock when nothing can move now.
    ssize_t Transfer(bool write, char* data, size_t size);
    static constexpr ssize_t kWouldBlock = -2;
    bool HasOutput();
    bool Finished();
    // How long (µs) frames have waited without the peer taking a byte, 0
    // when none waits.
    int64_t StalledFor(int64_t now);

    int sock_ = -1;
    int wakeFd_ = -1;  // the server worker's wake-up, once in a server
    ssl_wrapper* ssl_ = nullptr;
    std::atomic<bool> closeReceived_{false};
    std::atomic<bool> closeSent_{false};
    std::atomic<bool> dead_{false};  // the socket is no longer read (write failure)
    int64_t failedAt_ = 0;           // when the protocol was broken (monotonic µs), 0 if never
    int64_t closeSentAt_ = 0;        // when the worker first saw our close queued (monotonic µs), 0 before
    WebSocketFrameHandler* handler_ = nullptr;
    quarlo::websocket::FrameFilter filter_{kMaxFrame, quarlo::websocket::FrameFilter::Side::kServer};
    std::mutex writeMutex_;  // the queue and the writes
    std::deque<SharedFrame> out_;
    size_t outAt_ = 0;  // bytes of the first frame already sent
    size_t outBytes_ = 0;
    int64_t takenAt_ = 0;  // when the peer last took a byte, or frames began to wait (monotonic µs)
};

class WebSocketServer {
public:
    WebSocketServer();
    // Stops the worker and destroys every connection in the set.
    ~WebSocketServer();

    WebSocketServer(WebSocketServer const&) = delete;
    WebSocketServer& operator=(WebSocketServer const&) = delete;

    // An upgrade to WebSocket version 13 without subprotocols.
    static bool IsWebSocketRequest(WebRequest const& request);

    // Answers the handshake (Error from a request that is no upgrade), sends
    // greeting as a binary frame when there is one, and queues the
    // connection; it is read, and included in SendAll, from the worker's
    // next pass on. The caller ends the request as handed over. The
    // connection belongs to the worker, which ends it as soon as the peer
    // has gone: the returned pointer is only for telling connections apart.
    WebSocket* AddSocket(WebRequest& request, WebSocketFrameHandler* handler, std::string const& greeting = {});

    // Queues the frame for every connection in the set; the worker writes
    // it, so a viewer that reads slowly delays neither the caller nor the others.
    void SendAll(WebSocketOpCode op, void const* data, int64_t length);
    // A close frame (1002, text) to every connection in the set, sent the same way.
    void CloseAll(std::string const& text);

    // Connections in the set, and those queued to join it.
    int Connected() const { return connected_.load(); }
    // Ends the connection whose peer has taken nothing of its waiting frames
    // for longest, if that is at least `stalled_ms`, to make room for a new
    // one; false when there is none. It leaves the set on the worker's next pass.
    bool DropStalled(long stalled_ms);

    // The worker's longest wait for readable connections.
    static constexpr int kPollMs = 25;

private:
    static void* WorkerMain(void* self);
    void Select();
    void Wake();

    Thread worker_;
    std::set<WebSocket*> sockets_;
    std::vector<WebSocket*> toRemove_;
    std::vector<WebSocket*> toAdd_;
    std::atomic<bool> running_{true};
    Lock lock_;
    std::atomic<int> connected_{0};
    int wake_ = -1;  // eventfd: frames were queued, or connections added
};
