// Frame reading and writing shared by the WebSocket server and client.
#include "control/websocket.h"

#include <cstring>

#include "core/base64.h"
#include "core/sha1.h"

char const* WebSocketStateName(WebSocketState state) {
    switch (state) {
        case WebSocketState::kNew: return "new";
        case WebSocketState::kConnected: return "connected";
        case WebSocketState::kError: return "error";
        case WebSocketState::kWaitCloseRecv: return "wait close recv";
        case WebSocketState::kClosed: return "closed";
    }
    return "unknown";
}

namespace quarlo::websocket {

std::string AcceptKey(std::string const& key) {
    class SHA1 sha;  // "class": OpenSSL declares a function of this name too
    std::string const text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    sha.Input(text.data(), static_cast<unsigned int>(text.size()));
    unsigned char digest[20];
    sha.Result(digest);
    return quarlo::b64encode(digest, sizeof(digest));
}

std::string BuildFrame(WebSocketOpCode op, void const* data, uint64_t length, unsigned char const* mask) {
    std::string f;
    f.reserve(14 + length);
    f.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(op)));
    uint8_t const maskBit = mask != nullptr ? 0x80 : 0;
    if (length <= 125) {
        f.push_back(static_cast<char>(maskBit | length));
    } else if (length <= 65535) {
        f.push_back(static_cast<char>(maskBit | 126));
        f.push_back(static_cast<char>(length >> 8));
        f.push_back(static_cast<char>(length & 0xff));
    } else {
        f.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    size_t const at = f.size();
    if (mask != nullptr) f.append(reinterpret_cast<char const*>(mask), 4);
    if (length > 0) f.append(static_cast<char const*>(data), length);
    if (mask != nullptr) {
        for (uint64_t i = 0; i < length; ++i) f[at + 4 + i] = static_cast<char>(f[at + 4 + i] ^ mask[i & 3]);
    }
    return f;
}

std::string ClosePayload(uint16_t status, std::string const& reason) {
    std::string p;
    p.push_back(static_cast<char>(status >> 8));
    p.push_back(static_cast<char>(status & 0xff));
    p.append(reason, 0, 123);
    return p;
}

bool FrameReader::Append(void const* data, size_t size) {
    // Only a caller that ignored kTooBig, or never called Next, gets here
    // with more than the longest acceptable frame (header and payload) waiting.
    if (Buffered() > max_payload_ + 14) return false;
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 0 && buffer_.size() + size > buffer_.capacity()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(static_cast<char const*>(data), size);
    return true;
}

FrameReader::Result FrameReader::Next(Frame* frame) {
    size_t const have = Buffered();
    if (have < 2) return Result::kNeedMore;
    auto const* b = reinterpret_cast<unsigned char const*>(buffer_.data() + start_);
    Frame f;
    f.fin = (b[0] & 0x80) != 0;
    f.reserved = static_cast<uint8_t>((b[0] >> 4) & 7);
    f.opcode = b[0] & 0x0f;
    f.masked = (b[1] & 0x80) != 0;
    uint64_t length = b[1] & 0x7f;
    size_t header = 2;
    if (length == 126) {
        if (have < 4) return Result::kNeedMore;
        length = static_cast<uint64_t>(b[2]) << 8 | b[3];
        header = 4;
    } else if (length == 127) {
        if (have < 10) return Result::kNeedMore;
        if ((b[2] & 0x80) != 0) return Result::kBadSize;
        length = 0;
        for (int i = 2; i < 10; ++i) length = length << 8 | b[i];
        header = 10;
    }
    if (length > max_payload_) return Result::kTooBig;
    if (f.masked) header += 4;
    if (have < header || have - header < length) return Result::kNeedMore;
    char* payload = buffer_.data() + start_ + header;
    if (f.masked) {
        unsigned char const* key = b + header - 4;
        for (uint64_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    }
    f.payload = payload;
    f.length = length;
    start_ += header + length;
    *frame = f;
    return Result::kFrame;
}

}  // namespace quarlo::websocket
