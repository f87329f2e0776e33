// What both ends of a WebSocket connection share: the opcodes, the interfaces
// through which frames are sent and delivered, and the frame reader and
// writer. Frames come from the network, so the reader takes any bytes in any
// pieces and reports a bad or oversized frame instead of failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class WebSocketOpCode : uint8_t {
    kContinuation = 0,
    kText = 1,
    kBinary = 2,
    kClose = 8,
    kPing = 9,
    kPong = 10,
};

// State of a client connection; the numbers are those the owners test for.
enum class WebSocketState : int {
    kNew = 0,
    kConnected = 1,
    kError = 2,
    kWaitCloseRecv = 3,
    kClosed = 4,
};

// "new", "connected", "error", "wait close recv", "closed"; "unknown" otherwise.
char const* WebSocketStateName(WebSocketState state);

// One end of a connection that frames can be sent through.
class WebSocketInterface {
public:
    virtual ~WebSocketInterface() = default;
    // Sends one whole frame (FIN set, no extensions); true when every byte went out.
    virtual bool SendFrame(WebSocketOpCode op, void const* data, int64_t length) = 0;
};

// Receives the frames of a connection. The payload is valid only during the call.
class WebSocketFrameHandler {
public:
    virtual ~WebSocketFrameHandler() = default;
    virtual void OnFrame(WebSocketOpCode op, char const* data, int64_t length, WebSocketInterface* source) = 0;
};

namespace quarlo::websocket {

// Close status codes this engine sends.
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseInvalidData = 1007;
constexpr uint16_t kCloseTooBig = 1009;
// Control frames (close, ping, pong) carry at most this many bytes.
constexpr uint64_t kMaxControlPayload = 125;

// True when the bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short.
bool IsUtf8(char const* data, size_t size);
// True for a close status a peer may send: 1000-1003, 1007-1014 and
// 3000-4999. 1005 and 1006 only ever stand for "no status" locally.
bool IsValidCloseStatus(uint16_t status);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(std::string const& key);

// A whole frame: FIN set, reserved bits clear, the shortest length form;
// masked with the 4 bytes of mask when mask is not null.
std::string BuildFrame(WebSocketOpCode op, void const* data, uint64_t length, unsigned char const* mask = nullptr);
// A close frame's payload: the status as two big-endian bytes, then the
// reason cut to 123 bytes so that the payload fits a control frame.
std::string ClosePayload(uint16_t status, std::string const& reason);

// Collects bytes as they arrive and hands out complete frames, unmasked.
class FrameReader {
public:
    enum class Result {
        kNeedMore,  // no complete frame waiting
        kFrame,     // a frame was taken off the front
        kTooBig,    // the next frame is longer than the limit: the connection must close (1009)
        kBadSize,   // a 64-bit length with its top bit set (1002)
    };
    struct Frame {
        bool fin = false;
        uint8_t reserved = 0;  // the three reserved bits, in the low bits
        uint8_t opcode = 0;
        bool masked = false;
        char const* payload = nullptr;  // valid until the next Append or Next
        uint64_t length = 0;
    };

    // max_payload: the longest payload accepted; the buffer never holds more
    // than one such frame and its header.
    explicit FrameReader(uint64_t max_payload) : max_payload_(max_payload) {}

    // Adds received bytes; call Next until kNeedMore before adding more.
    // Returns false (and keeps nothing) when more than the longest frame is
    // already waiting, which happens only after Next said kTooBig.
    bool Append(void const* data, size_t size);
    // Takes the next complete frame off the front, unmasking its payload.
    Result Next(Frame* frame);
    size_t Buffered() const { return buffer_.size() - start_; }
    uint64_t MaxPayload() const { return max_payload_; }

private:
    uint64_t max_payload_;
    std::string buffer_;
    size_t start_ = 0;
};

// A broken rule: the close status to send and why; status 0 when none.
struct Violation {
    uint16_t status = 0;
    char const* reason = nullptr;
    explicit operator bool() const { return status != 0; }
};

// Reads what a peer sends and applies the protocol's rules to each frame:
// frames that pass go to the sink; the first frame that breaks a rule ends
// the reading, and failure() tells the status and reason to close with.
// Reading also ends after the peer's close frame. It does no I/O, so that
// both ends share it and it can be tested on bytes alone.
class FrameFilter {
public:
    // A server reads a browser's frames: masked, whole (no fragments), no
    // reserved bits, text in UTF-8. A client reads a server's frames, passes
    // fragments on and does not check text: its broker sends encrypted
    // bytes in text frames.
    enum class Side { kServer, kClient };
    class Sink {
    public:
        virtual ~Sink() = default;
        // The payload is valid only during the call. Returning false stops
        // the reading (the connection is going away).
        virtual bool Frame(WebSocketOpCode op, char const* data, uint64_t length) = 0;
    };

    FrameFilter(uint64_t max_payload, Side side) : reader_(max_payload), side_(side) {}

    // Adds received bytes and hands every frame they complete to the sink.
    // False once reading has ended (a broken rule, the peer's close, or a
    // sink that said stop); later bytes are then ignored.
    bool Feed(void const* data, size_t size, Sink& sink);
    Violation failure() const { return failure_; }
    bool closeReceived() const { return closeReceived_; }
    bool ended() const { return ended_; }

private:
    Violation Check(FrameReader::Frame const& f) const;

    FrameReader reader_;
    Side side_;
    Violation failure_;
    bool closeReceived_ = false;
    bool ended_ = false;
};

}  // namespace quarlo::websocket
