// WebSocket connections taken over from the embedded HTTP server. Each
// connection collects what it reads and takes whole frames off the front,
// so frames split over several reads or sharing one read arrive intact.
#include "control/websocket_server.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "control/mg_server.h"
#include "control/webrequest.h"
#include "core/exception.h"
#include "core/monoclock.h"

namespace {

bool wsserver_iequal(std::string const& a, std::string const& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Header names are matched without regard to case, as HTTP defines them.
Json::Value const* wsserver_header(WebRequest const& request, char const* name) {
    if (!request.headers.isObject()) return nullptr;
    for (auto it = request.headers.begin(); it != request.headers.end(); ++it) {
        if (wsserver_iequal(it.name(), name) && it->isString()) return &*it;
    }
    return nullptr;
}

// True when the comma-separated list holds the token (any case).
bool wsserver_has_token(std::string const& list, char const* token) {
    size_t at = 0;
    while (at <= list.size()) {
        size_t const end = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, end - at);
        size_t const b = item.find_first_not_of(" \t");
        size_t const e = item.find_last_not_of(" \t");
        if (b != std::string::npos && wsserver_iequal(item.substr(b, e - b + 1), token)) return true;
        at = end + 1;
    }
    return false;
}

void wsserver_set_timeouts(int sock, long ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

bool WebSocketServer::IsWebSocketRequest(WebRequest const& request) {
    Json::Value const* connection = wsserver_header(request, "Connection");
    Json::Value const* version = wsserver_header(request, "Sec-WebSocket-Version");
    Json::Value const* upgrade = wsserver_header(request, "Upgrade");
    return connection != nullptr && wsserver_has_token(connection->asString(), "Upgrade") &&
           wsserver_header(request, "Sec-WebSocket-Key") != nullptr && version != nullptr &&
           version->asString() == "13" && upgrade != nullptr && wsserver_iequal(upgrade->asString(), "websocket") &&
           wsserver_header(request, "Sec-WebSocket-Protocol") == nullptr;
}

WebSocket::WebSocket(WebRequest& request, WebSocketFrameHandler* handler) : handler_(handler) {
    Json::Value const* connection = wsserver_header(request, "Connection");
    Json::Value const* key = wsserver_header(request, "Sec-WebSocket-Key");
    if (connection == nullptr || !wsserver_has_token(connection->asString(), "Upgrade") || key == nullptr ||
        request.connection == nullptr) {
        throw new Error("Not a websocket request");
    }
    std::string const accept = quarlo::websocket::AcceptKey(key->asString());
    mg_printf(request.connection,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: %s\r\n\r\n",
              accept.c_str());
    sock_ = mg_getsocket(request.connection);
    wsserver_set_timeouts(sock_, 10000);
    ssl_ = mg_getsslw(request.connection);
}

WebSocket::~WebSocket() {
    if (handler_ != nullptr) handler_->OnFrame(WebSocketOpCode::kClose, nullptr, 0, this);
    if (!closeSent_ && !closeReceived_ && !dead_) CloseWithError("Forcing shutdown");
    if (ssl_ != nullptr) {
        ssl_->wipeout();
        delete ssl_;
    }
    if (sock_ >= 0) close(sock_);
}

bool WebSocket::WriteAll(std::string const& bytes) {
    std::lock_guard<std::mutex> g(writeMutex_);
    if (dead_) return false;
    bool ok = true;
    if (ssl_ != nullptr) {
        GrabSSL grabbed(ssl_);
        ok = grabbed.ssl != nullptr &&
             mg_SSL_write(grabbed.ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    } else {
        size_t at = 0;
        while (ok && at < bytes.size()) {
            ssize_t const n = send(sock_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) at += static_cast<size_t>(n);
        }
    }
    if (!ok) {
        // The descriptor stays open until the destructor, so that the worker
        // never polls a number the system has handed out again.
        shutdown(sock_, SHUT_RDWR);
        dead_ = true;
        closeSent_ = true;
        closeReceived_ = true;
    }
    return ok;
}

bool WebSocket::SendFrame(WebSocketOpCode op, void const* data, int64_t length) {
    if (length < 0 || (length > 0 && data == nullptr)) return false;
    size_t const header = length <= 125 ? 2 : 4;
    if (static_cast<uint64_t>(length) > kMaxFrame - header) return false;
    std::string const frame = quarlo::websocket::BuildFrame(op, data, static_cast<uint64_t>(length));
    if (!WriteAll(frame)) return false;
    if (op == WebSocketOpCode::kClose) closeSent_ = true;
    return true;
}

void WebSocket::CloseWithError(std::string const& text) {
    std::string const payload = quarlo::websocket::ClosePayload(quarlo::websocket::kCloseProtocolError, text);
    SendFrame(WebSocketOpCode::kClose, payload.data(), static_cast<int64_t>(payload.size()));
}

void WebSocket::Fail(uint16_t status, char const* reason) {
    log("WebSocket connection closed: %s", reason);
    if (!closeSent_) {
        std::string const payload = quarlo::websocket::ClosePayload(status, reason);
        SendFrame(WebSocketOpCode::kClose, payload.data(), static_cast<int64_t>(payload.size()));
    }
    // Nothing after a broken frame can be trusted: the rest is only drained
    // until the peer closes, or for a few seconds.
    closeSent_ = true;
    failedAt_ = MonotonicTime();
}

bool WebSocket::Finished() const {
    if (closeSent_ && closeReceived_) return true;
    return failedAt_ != 0 && MonotonicTime() - failedAt_ > kFailedLingerMs * 1000;
}

void WebSocket::ReadFrames() {
    char buf[16384];
    do {
        ssize_t n;
        if (ssl_ != nullptr) {
            // Readable bytes may be only part of a TLS record: the read must
            // not wait for the rest with every other connection waiting too.
            // Writers hold the same lock, so they never see the socket
            // non-blocking.
            GrabSSL grabbed(ssl_);
            if (grabbed.ssl == nullptr) {
                n = -1;
            } else {
                int const flags = fcntl(sock_, F_GETFL);
                fcntl(sock_, F_SETFL, flags | O_NONBLOCK);
                n = mg_SSL_read(grabbed.ssl, buf, sizeof(buf));
                int const error = n <= 0 ? SSL_get_error(grabbed.ssl, n) : SSL_ERROR_NONE;
                fcntl(sock_, F_SETFL, flags);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
            }
        } else {
            n = recv(sock_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        }
        if (n <= 0) {
            // The peer has gone.
            closeReceived_ = true;
            closeSent_ = true;
            return;
        }
        if (failedAt_ != 0 || closeReceived_) continue;
        if (!reader_.Append(buf, static_cast<size_t>(n))) {
            Fail(quarlo::websocket::kCloseTooBig, "Frame too big");
            continue;
        }
        using R = quarlo::websocket::FrameReader::Result;
        quarlo::websocket::FrameReader::Frame f;
        bool more = true;
        while (more && failedAt_ == 0 && !closeReceived_) {
            switch (reader_.Next(&f)) {
                case R::kNeedMore: more = false; break;
                case R::kTooBig: Fail(quarlo::websocket::kCloseTooBig, "Frame too big"); break;
                case R::kBadSize: Fail(quarlo::websocket::kCloseProtocolError, "Invalid size"); break;
                case R::kFrame: HandleFrame(f); break;
            }
        }
    } while (ssl_ != nullptr && ssl_->ssl != nullptr && SSL_pending(ssl_->ssl) > 0);
}

bool WebSocket::HandleFrame(quarlo::websocket::FrameReader::Frame const& f) {
    using quarlo::websocket::kCloseProtocolError;
    if (f.reserved != 0) {
        Fail(kCloseProtocolError, "Extensions not supported");
        return false;
    }
    if (!f.fin) {
        Fail(kCloseProtocolError, "Multipacket frames not supported");
        return false;
    }
    if (!f.masked) {
        Fail(kCloseProtocolError, "Frames must be masked");
        return false;
    }
    auto const op = static_cast<WebSocketOpCode>(f.opcode);
    switch (op) {
        case WebSocketOpCode::kText:
        case WebSocketOpCode::kBinary:
        case WebSocketOpCode::kClose:
        case WebSocketOpCode::kPing:
        case WebSocketOpCode::kPong: break;
        default: Fail(kCloseProtocolError, "Unknown op code"); return false;
    }
    auto const length = static_cast<int64_t>(f.length);
    if (op == WebSocketOpCode::kPong) return true;
    if (op == WebSocketOpCode::kClose) {
        closeReceived_ = true;
        if (!closeSent_) SendFrame(WebSocketOpCode::kClose, f.payload, length);
        return true;
    }
    if (op == WebSocketOpCode::kPing) return SendFrame(WebSocketOpCode::kPong, f.payload, length);
    if (length == 0) return true;
    if (handler_ != nullptr) {
        handler_->OnFrame(op, f.payload, length, this);
    } else if (length >= 5 && memcmp(f.payload, "close", 5) == 0) {
        CloseWithError("closing!");
    } else {
        SendFrame(WebSocketOpCode::kText, f.payload, length);
    }
    return true;
}

WebSocketServer::WebSocketServer() : worker_(&WebSocketServer::WorkerMain, this) {
    worker_.SetName("WebSocketServer::worker");
    worker_.Start();
}

WebSocketServer::~WebSocketServer() {
    running_ = false;
    worker_.Join(0);
    for (WebSocket* ws : sockets_) delete ws;
    for (WebSocket* ws : toAdd_) delete ws;
}

WebSocket* WebSocketServer::AddSocket(WebRequest& request, WebSocketFrameHandler* handler,
                                      std::string const& greeting) {
    auto* ws = new WebSocket(request, handler);
    // Sent before the worker can see the connection, and end it.
    if (!greeting.empty()) ws->SendFrame(WebSocketOpCode::kBinary, greeting.data(), static_cast<int64_t>(greeting.size()));
    ScopeLock g(lock_);
    toAdd_.push_back(ws);
    // Counted at once, so that a limit on connections holds however fast they come.
    connected_ = static_cast<int>(sockets_.size() + toAdd_.size());
    return ws;
}

void WebSocketServer::SendAll(WebSocketOpCode op, void const* data, int64_t length) {
    ScopeLock g(lock_);
    for (WebSocket* ws : sockets_) ws->SendFrame(op, data, length);
}

void WebSocketServer::CloseAll(std::string const& text) {
    ScopeLock g(lock_);
    for (WebSocket* ws : sockets_) ws->CloseWithError(text);
}

void* WebSocketServer::WorkerMain(void* self) {
    static_cast<WebSocketServer*>(self)->Select();
    return nullptr;
}

void WebSocketServer::Select() {
    std::vector<pollfd> fds;
    std::vector<WebSocket*> polled;
    while (running_) {
        // Only this thread changes the set, so it reads it without the lock.
        fds.clear();
        polled.clear();
        for (WebSocket* ws : sockets_) {
            if (ws->sock_ < 0 || ws->dead_) continue;
            fds.push_back({ws->sock_, POLLIN, 0});
            polled.push_back(ws);
        }
        int const n = poll(fds.data(), fds.size(), kPollMs);
        if (n > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) polled[i]->ReadFrames();
            }
        }
        for (WebSocket* ws : sockets_) {
            if (ws->Finished()) toRemove_.push_back(ws);
        }
        std::vector<WebSocket*> gone;
        {
            ScopeLock g(lock_);
            for (WebSocket* ws : toRemove_) sockets_.erase(ws);
            gone.swap(toRemove_);
            sockets_.insert(toAdd_.begin(), toAdd_.end());
            toAdd_.clear();
            connected_ = static_cast<int>(sockets_.size());
        }
        // Handlers hear of the close outside the lock, free to call SendAll.
        for (WebSocket* ws : gone) delete ws;
    }
}
