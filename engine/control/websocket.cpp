// Frame reading and writing shared by the WebSocket server and client.
#include "control/websocket.h"

#include <cstring>

#include "core/base64.h"
#include "core/sha1.h"

// Turns WebSocket frames into bytes and back, working on memory alone. Received bytes enter
// through FrameFilter::Feed, which appends them to its FrameReader, takes complete frames off one
// by one, checks each against the protocol's rules and passes the good ones to the sink. Payloads
// are unmasked in place and point into the reader's buffer, so they must be used before more bytes
// are appended. After a violation, a close frame or a sink's refusal the filter stays ended. For
// sending, BuildFrame encodes a whole frame and ClosePayload the body of a close frame.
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

// Hashes the key text as received, without decoding it, joined to the protocol's fixed GUID. The
// 20 raw digest bytes, not their hex form, are encoded, which gives 28 characters.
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
    // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask.
    f.reserve(14 + length);
    // The top bit is FIN, so a text frame starts with 0x81.
    f.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(op)));
    uint8_t const maskBit = mask != nullptr ? 0x80 : 0;
    if (length <= 125) {
        f.push_back(static_cast<char>(maskBit | length));
    } else if (length <= 65535) {
        // 126 announces a 16-bit big-endian length: 300 is written as 01 2C.
        f.push_back(static_cast<char>(maskBit | 126));
        f.push_back(static_cast<char>(length >> 8));
        f.push_back(static_cast<char>(length & 0xff));
    } else {
        // 127 announces a 64-bit big-endian length, so 65536 is the first size to take this form.
        f.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    size_t const at = f.size();
    if (mask != nullptr) f.append(reinterpret_cast<char const*>(mask), 4);
    if (length > 0) f.append(static_cast<char const*>(data), length);
    if (mask != nullptr) {
        // The key index counts from the first payload byte, which lies 4 bytes after the mask's
        // start at "at".
        for (uint64_t i = 0; i < length; ++i) f[at + 4 + i] = static_cast<char>(f[at + 4 + i] ^ mask[i & 3]);
    }
    return f;
}

std::string ClosePayload(uint16_t status, std::string const& reason) {
    std::string p;
    p.push_back(static_cast<char>(status >> 8));
    p.push_back(static_cast<char>(status & 0xff));
    // 123 is the control frame limit of 125 less the two status bytes; status 1002 goes out as 03
    // EA.
    p.append(reason, 0, 123);
    return p;
}

bool FrameReader::Append(void const* data, size_t size) {
    // Only a caller that ignored kTooBig, or never called Next, gets here
    // with more than the longest acceptable frame (header and payload) waiting.
    if (Buffered() > max_payload_ + 14) return false;
    // Space of consumed frames is reclaimed here and not in Next, because the caller may still
    // hold a payload pointer into it. Waiting bytes are moved forward only when the append would
    // otherwise outgrow the capacity.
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

// Parses from start_ without consuming anything until the frame is whole, so after kNeedMore the
// same header is simply read again. Unmasking and the advance of start_ happen together at the
// end, so no payload is unmasked twice.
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
    // Tested before the payload has arrived, so an oversized frame is refused on its header alone
    // instead of being buffered. start_ stays put, so another call gives the same answer.
    if (length > max_payload_) return Result::kTooBig;
    if (f.masked) header += 4;
    // The subtraction cannot wrap, since have >= header is tested first, whereas header + length
    // might. Example: a masked 5-byte payload has a 6-byte header, so 8 waiting bytes leave 2,
    // fewer than 5, and more are needed.
    if (have < header || have - header < length) return Result::kNeedMore;
    char* payload = buffer_.data() + start_ + header;
    if (f.masked) {
        unsigned char const* key = b + header - 4;
        // Eight bytes at a time: the key repeats every four, so a word that
        // starts at a multiple of four takes the key twice.
        uint32_t key4;
        std::memcpy(&key4, key, 4);
        // Both halves are equal, so the word matches the payload's byte order on little-endian and
        // big-endian machines alike.
        uint64_t const key8 = static_cast<uint64_t>(key4) << 32 | key4;
        uint64_t i = 0;
        for (; i + 8 <= length; i += 8) {
            uint64_t word;
            std::memcpy(&word, payload + i, 8);
            word ^= key8;
            std::memcpy(payload + i, &word, 8);
        }
        // The last 0 to 7 bytes; i is a multiple of 8 here, so i & 3 is still in step with the
        // key.
        for (; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    }
    f.payload = payload;
    f.length = length;
    start_ += header + length;
    *frame = f;
    return Result::kFrame;
}

// Decodes each sequence to its code point and then checks the range. E2 82 AC gives 2, then 0x82,
// then 0x20AC, which is accepted. Empty input is valid.
bool IsUtf8(char const* data, size_t size) {
    auto const* b = reinterpret_cast<unsigned char const*>(data);
    size_t i = 0;
    while (i < size) {
        unsigned char const c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
        } else {
            return false;  // a continuation byte, an overlong lead (C0, C1) or F5-FF
        }
        // size - i counts the lead byte too, so it must exceed the number of continuation bytes.
        if (size - i <= need) return false;
        for (size_t k = 1; k <= need; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (b[i + k] & 0x3F);
        }
        // Catches overlong forms such as E0 80 80 and values past the end such as F4 90 80 80
        // (0x110000). Two-byte forms need no test, as leads C0 and C1 are already refused.
        if ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += need + 1;
    }
    return true;
}

bool IsValidCloseStatus(uint16_t status) {
    return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
           (status >= 3000 && status <= 4999);
}

Violation FrameFilter::Check(FrameReader::Frame const& f) const {
    if (side_ == Side::kServer) {
        if (f.reserved != 0) return {kCloseProtocolError, "Extensions not supported"};
        if (!f.fin) return {kCloseProtocolError, "Multipacket frames not supported"};
        if (!f.masked) return {kCloseProtocolError, "Frames must be masked"};
    }
    auto const op = static_cast<WebSocketOpCode>(f.opcode);
    // The opcode is any value from 0 to 15; 3 to 7 and 11 to 15 fall to the default.
    switch (op) {
        case WebSocketOpCode::kContinuation:
        case WebSocketOpCode::kText:
        case WebSocketOpCode::kBinary:
        case WebSocketOpCode::kClose:
        case WebSocketOpCode::kPing:
        case WebSocketOpCode::kPong: break;
        default: return {kCloseProtocolError, "Unknown op code"};
    }
    if (op == WebSocketOpCode::kContinuation && side_ == Side::kServer) return {kCloseProtocolError, "Unknown op code"};
    bool const control = f.opcode >= 8;
    if (control && f.length > kMaxControlPayload) return {kCloseProtocolError, "Control frame too long"};
    // Only the client side can get here with FIN clear, as the server side has refused such frames
    // above.
    if (control && !f.fin) return {kCloseProtocolError, "Fragmented control frame"};
    if (op == WebSocketOpCode::kClose && f.length > 0) {
        // A close payload is either empty or starts with a two-byte status, so a single byte is
        // malformed.
        if (f.length == 1) return {kCloseProtocolError, "Invalid close payload"};
        auto const status =
            static_cast<uint16_t>(static_cast<unsigned char>(f.payload[0]) << 8 | static_cast<unsigned char>(f.payload[1]));
        if (!IsValidCloseStatus(status)) return {kCloseProtocolError, "Invalid close status"};
        if (!IsUtf8(f.payload + 2, f.length - 2)) return {kCloseInvalidData, "Close reason is not UTF-8"};
    }
    // Text from a browser must be UTF-8. A client keeps taking what its
    // broker sends: the broker's events are encrypted bytes in text frames.
    if (side_ == Side::kServer && op == WebSocketOpCode::kText && !IsUtf8(f.payload, f.length)) {
        return {kCloseInvalidData, "Text is not UTF-8"};
    }
    return {};
}

bool FrameFilter::Feed(void const* data, size_t size, Sink& sink) {
    if (ended_) return false;
    char const* const tooBig = side_ == Side::kServer ? "Frame too big" : "Message too big";
    if (!reader_.Append(data, size)) {
        failure_ = {kCloseTooBig, tooBig};
        ended_ = true;
        return false;
    }
    using R = FrameReader::Result;
    FrameReader::Frame f;
    while (!ended_) {
        // A break in these cases leaves only the switch; the test of failure_ below decides
        // whether the loop ends. A frame that passes Check sets failure_ to status 0.
        switch (reader_.Next(&f)) {
            case R::kNeedMore: return true;
            case R::kTooBig: failure_ = {kCloseTooBig, tooBig}; break;
            case R::kBadSize: failure_ = {kCloseProtocolError, "Invalid size"}; break;
            case R::kFrame: failure_ = Check(f); break;
        }
        if (failure_) {
            ended_ = true;
            break;
        }
        auto const op = static_cast<WebSocketOpCode>(f.opcode);
        // Marked before the sink is called: the sink still gets the close frame, but frames behind
        // it in the buffer are not read.
        if (op == WebSocketOpCode::kClose) {
            closeReceived_ = true;
            ended_ = true;
        }
        if (!sink.Frame(op, f.payload, f.length)) ended_ = true;
    }
    // Reached after a violation and after an orderly end alike; the caller tells them apart by
    // failure().
    return false;
}

}  // namespace quarlo::websocket
