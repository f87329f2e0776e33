// The client end of a WebSocket connection to an ingest broker: libcurl opens
// the connection (through the operator's proxy), then one signed upgrade
// request, a receive thread and a keep-alive ping thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/websocket.h"
#include "core/threadbase.h"

typedef void CURL;

class WebSocketClient : public WebSocketInterface,
                        public WebSocketFrameHandler,
                        private quarlo::websocket::FrameFilter::Sink {
public:
    // host is "name:port" (it is also the Host header), path starts with "/".
    // Until a handler is set, every opcode is handled by the client itself.
    WebSocketClient(std::string host, std::string path);
    // Disconnects with an empty close payload and waits for both threads.
    ~WebSocketClient() override;

    WebSocketClient(WebSocketClient const&) = delete;
    WebSocketClient& operator=(WebSocketClient const&) = delete;

    // Frames of op go to handler (not owned; null gives them back to the
    // client) from now on. They are called on the receive thread.
    void SetFrameHandler(WebSocketOpCode op, WebSocketFrameHandler* handler);

    // Connects, sends the upgrade request with qzAuth as the "QzAuth" header
    // (the caller's signature of the path) and checks the 101 reply and its
    // Sec-WebSocket-Accept; then starts the receive and ping threads. Only
    // once, from state new; false (state error, logged) on any failure.
    bool Connect(std::string const& qzAuth);

    // Sends one masked frame; false unless connected (or on a send failure,
    // which moves to error). A close frame moves to wait close recv.
    bool SendFrame(WebSocketOpCode op, void const* data, int64_t length) override;

    // When connected, sends a close frame with this payload; then stops the
    // ping thread and waits for the receive thread, which ends when the
    // peer's close arrives, on an error, or after 60 s of silence.
    void Disconnect(void const* data = nullptr, int64_t length = 0);

    // The client's own handling of the opcodes no handler took: answers
    // pings and closes, logs the rest.
    void OnFrame(WebSocketOpCode op, char const* data, int64_t length, WebSocketInterface* source) override;

    WebSocketState State() const;

    // Longest frame payload accepted from the peer; a longer frame closes
    // the connection with 1009.
    static constexpr uint64_t kMaxPayload = 1 << 20;
    static constexpr long kPingIntervalMs = 30000;
    static constexpr long kIoTimeoutMs = 60000;

    // The pause between two pings: waits ms milliseconds unless stopped()
    // turns true (Disconnect), and returns false when stopped. Replaceable
    // before Connect, so that tests can drive the pings by their own clock.
    std::function<bool(long ms, std::function<bool()> const& stopped)> pingWait;
    // The longest the whole handshake reply may take to arrive, however it
    // trickles in; Connect fails after that. Replaceable before Connect
    // (tests shorten it).
    long handshakeTimeoutMs = kIoTimeoutMs;
    // Asked while Connect waits on the peer (about once a second while the
    // connection opens, at least every 50 ms while the handshake reply is
    // awaited): true ends Connect with an error (its caller's work is
    // over). Set before Connect; empty asks nothing.
    std::function<bool()> abortCheck;

private:
    static void* RecvThreadMain(void* self);
    static void* PingThreadMain(void* self);
    void ReceiveLoop();
    void PingLoop();
    bool Transition(WebSocketState to);
    bool SendRaw(std::string const& bytes, char const* where);
    // 1 ready, 0 timed out, -1 woken (the receive thread is to end).
    int WaitSocket(short events, long ms, bool wakeable);
    bool ReadHandshakeReply(std::string const& key);
    // Hands the frames the bytes complete to their handlers; false when
    // they broke the protocol and the connection was failed.
    bool Feed(quarlo::websocket::FrameFilter& filter, void const* data, size_t size);
    bool Frame(WebSocketOpCode op, char const* data, uint64_t length) override;
    void Fail(char const* where, char const* what);
    void FailWithClose(uint16_t status, char const* reason);
    void Wake();

    CURL* curl_ = nullptr;
    int sock_ = -1;
    int wake_ = -1;  // eventfd that cuts the receive thread's waits short
    WebSocketState state_ = WebSocketState::kNew;
    mutable Lock stateLock_;
    std::unique_ptr<Thread> recvThread_;
    std::atomic<std::thread::id> recvThreadId_{};
    std::unique_ptr<Thread> pingThread_;
    std::mutex pingMutex_;
    std::condition_variable pingCv_;
    bool pingStop_ = false;
    Lock sendLock_;
    std::mutex handlersMutex_;
    std::map<WebSocketOpCode, WebSocketFrameHandler*> handlers_;
    std::string host_;
    std::string path_;
    std::string pending_;  // bytes that came in behind the 101 reply
};
