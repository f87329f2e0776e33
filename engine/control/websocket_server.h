// The server end of WebSocket connections on the embedded HTTP server: a
// request handler hands an upgrade request over, the server answers the
// handshake and from then on one worker thread reads every connection. A
// peer that breaks the protocol loses its own connection, nothing else.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "control/websocket.h"
#include "core/threadbase.h"

class WebRequest;
class ssl_wrapper;

// The server end of one connection.
class WebSocket : public WebSocketInterface {
public:
    // Answers the handshake on the request's connection and takes it over.
    // Raises Error "Not a websocket request" when the upgrade headers are missing.
    WebSocket(WebRequest& request, WebSocketFrameHandler* handler);
    // The handler gets a close with no payload; a connection that saw no
    // close yet is sent "Forcing shutdown" (1002) first.
    ~WebSocket() override;

    WebSocket(WebSocket const&) = delete;
    WebSocket& operator=(WebSocket const&) = delete;

    // Payloads longer than 65535 minus the frame header are refused. A
    // failed write ends the connection.
    bool SendFrame(WebSocketOpCode op, void const* data, int64_t length) override;
    // Sends a close frame with status 1002 and the text.
    void CloseWithError(std::string const& text);
    // Reads what has arrived and handles every frame it completes. The
    // server's worker calls it when the connection is readable.
    void ReadFrames();

    // Longest frame (header and payload) accepted from a peer; longer ones
    // close the connection with 1009.
    static constexpr size_t kMaxFrame = 65535;
    // How long a connection that broke the protocol waits for the peer's close.
    static constexpr long kFailedLingerMs = 5000;

private:
    friend class WebSocketServer;
    bool HandleFrame(quarlo::websocket::FrameReader::Frame const& f);
    void Fail(uint16_t status, char const* reason);
    bool WriteAll(std::string const& bytes);
    bool Finished() const;

    int sock_ = -1;
    ssl_wrapper* ssl_ = nullptr;
    std::atomic<bool> closeReceived_{false};
    std::atomic<bool> closeSent_{false};
    std::atomic<bool> dead_{false};  // the socket is no longer read (write failure)
    int64_t failedAt_ = 0;           // when the protocol was broken (monotonic µs), 0 if never
    WebSocketFrameHandler* handler_ = nullptr;
    quarlo::websocket::FrameReader reader_{kMaxFrame};
    std::mutex writeMutex_;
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

    void SendAll(WebSocketOpCode op, void const* data, int64_t length);
    // A close frame (1002, text) to every connection in the set.
    void CloseAll(std::string const& text);

    // Connections in the set, and those queued to join it.
    int Connected() const { return connected_.load(); }

    // The worker's longest wait for readable connections.
    static constexpr int kPollMs = 25;

private:
    static void* WorkerMain(void* self);
    void Select();

    Thread worker_;
    std::set<WebSocket*> sockets_;
    std::vector<WebSocket*> toRemove_;
    std::vector<WebSocket*> toAdd_;
    std::atomic<bool> running_{true};
    Lock lock_;
    std::atomic<int> connected_{0};
};
