// WebSocket connections taken over from the embedded HTTP server. Each
// connection collects what it reads and takes whole frames off the front,
// so frames split over several reads or sharing one read arrive intact.
#include "control/websocket_server.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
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
    ssl_ = mg_getsslw(request.connection);
    // From here on nothing waits on the socket: reads take what has come,
    // writes what the peer takes, and the queue keeps the rest.
    fcntl(sock_, F_SETFL, fcntl(sock_, F_GETFL) | O_NONBLOCK);
    if (ssl_ != nullptr) {
        GrabSSL grabbed(ssl_);
        // A write cut short by a full socket is taken up again from the
        // queue, which may have moved the bytes meanwhile.
        if (grabbed.ssl != nullptr) {
            SSL_set_mode(grabbed.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
    }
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

void WebSocket::Drop(char const* why) {
    // Called with writeMutex_ held. The descriptor stays open until the
    // destructor, so that the worker never polls a number the system has
    // handed out again.
    if (dead_) return;
    log("WebSocket connection closed: %s", why);
    shutdown(sock_, SHUT_RDWR);
    out_.clear();
    outAt_ = 0;
    outBytes_ = 0;
    dead_ = true;
    closeSent_ = true;
    closeReceived_ = true;
}

bool WebSocket::Queue(SharedFrame const& frame, WebSocketOpCode op) {
    std::lock_guard<std::mutex> g(writeMutex_);
    if (dead_) return false;
    if (outBytes_ + frame->size() > kMaxQueued) {
        Drop("the peer does not read");
        return false;
    }
    if (out_.empty()) takenAt_ = MonotonicTime();  // frames wait from now on
    out_.push_back(frame);
    outBytes_ += frame->size();
    if (op == WebSocketOpCode::kClose) closeSent_ = true;
    return true;
}

ssize_t WebSocket::Transfer(bool write, char* data, size_t size) {
    if (ssl_ != nullptr) {
        // Readable bytes may be only part of a TLS record: the socket is
        // non-blocking, so neither end of the session waits for the rest.
        GrabSSL grabbed(ssl_);
        if (grabbed.ssl == nullptr) return -1;
        int const len = static_cast<int>(std::min<size_t>(size, 1 << 30));
        int const n = write ? mg_SSL_write(grabbed.ssl, data, len) : mg_SSL_read(grabbed.ssl, data, len);
        if (n > 0) return n;
        int const error = SSL_get_error(grabbed.ssl, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return kWouldBlock;
        return n < 0 ? -1 : 0;
    }
    while (true) {
        ssize_t const n = write ? send(sock_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) : recv(sock_, data, size, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
    }
}

void WebSocket::FlushLocked() {
    while (!out_.empty() && !dead_) {
        std::string const& f = *out_.front();
        ssize_t const n = Transfer(true, const_cast<char*>(f.data()) + outAt_, f.size() - outAt_);
        if (n == kWouldBlock) return;
        if (n <= 0) {
            Drop("write failed");
            return;
        }
        outAt_ += static_cast<size_t>(n);
        outBytes_ -= static_cast<size_t>(n);
        takenAt_ = MonotonicTime();
        if (outAt_ == f.size()) {
            out_.pop_front();
            outAt_ = 0;
        }
    }
}

void WebSocket::Flush() {
    std::lock_guard<std::mutex> g(writeMutex_);
    FlushLocked();
}

int64_t WebSocket::StalledFor(int64_t now) {
    std::lock_guard<std::mutex> g(writeMutex_);
    return out_.empty() || dead_ ? 0 : now - takenAt_;
}

bool WebSocket::HasOutput() {
    std::lock_guard<std::mutex> g(writeMutex_);
    return !out_.empty() && !dead_;
}

bool WebSocket::SendFrame(WebSocketOpCode op, void const* data, int64_t length) {
    if (length < 0 || (length > 0 && data == nullptr)) return false;
    size_t const header = length <= 125 ? 2 : 4;
    if (static_cast<uint64_t>(length) > kMaxFrame - header) return false;
    auto frame = std::make_shared<std::string const>(
        quarlo::websocket::BuildFrame(op, data, static_cast<uint64_t>(length)));
    if (!Queue(frame, op)) return false;
    bool waiting;
    {
        std::lock_guard<std::mutex> g(writeMutex_);
        FlushLocked();
        waiting = !out_.empty() && !dead_;
        if (dead_) return false;
    }
    // The worker writes the rest as the peer takes it.
    if (waiting && wakeFd_ >= 0) {
        uint64_t const one = 1;
        ssize_t const w = write(wakeFd_, &one, sizeof one);
        (void)w;
    }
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

bool WebSocket::Finished() {
    if (dead_) return true;
    if (failedAt_ != 0 && MonotonicTime() - failedAt_ > kFailedLingerMs * 1000) return true;
    // Once our close is out, the peer's close is waited for no longer than
    // the linger time: a peer that never answers it would hold on forever.
    if (closeSent_ && closeSentAt_ == 0) closeSentAt_ = MonotonicTime();
    if (closeSentAt_ != 0 && MonotonicTime() - closeSentAt_ > kFailedLingerMs * 1000) return true;
    if (!closeSent_ || !closeReceived_) return false;
    if (!HasOutput()) return true;
    // Both closes are done but ours still waits for the peer to take it.
    if (failedAt_ == 0) failedAt_ = MonotonicTime();
    return false;
}

void WebSocket::ReadFrames() {
    char buf[16384];
    do {
        ssize_t const n = Transfer(false, buf, sizeof(buf));
        if (n == kWouldBlock) return;
        if (n <= 0) {
            // The peer has gone.
            closeReceived_ = true;
            closeSent_ = true;
            return;
        }
        if (failedAt_ != 0 || closeReceived_) continue;
        if (!filter_.Feed(buf, static_cast<size_t>(n), *this) && filter_.failure()) {
            Fail(filter_.failure().status, filter_.failure().reason);
        }
    } while (ssl_ != nullptr && ssl_->ssl != nullptr && SSL_pending(ssl_->ssl) > 0);
}

bool WebSocket::Frame(WebSocketOpCode op, char const* data, uint64_t length) {
    auto const size = static_cast<int64_t>(length);
    if (op == WebSocketOpCode::kPong) return true;
    if (op == WebSocketOpCode::kClose) {
        // The filter let only a valid status and reason through: echo them.
        if (!closeSent_) SendFrame(WebSocketOpCode::kClose, data, size);
        closeReceived_ = true;
        return false;
    }
    if (op == WebSocketOpCode::kPing) return SendFrame(WebSocketOpCode::kPong, data, size);
    if (size == 0) return true;
    if (handler_ != nullptr) {
        handler_->OnFrame(op, data, size, this);
    } else if (size >= 5 && memcmp(data, "close", 5) == 0) {
        CloseWithError("closing!");
    } else {
        SendFrame(WebSocketOpCode::kText, data, size);
    }
    return !dead_;
}

WebSocketServer::WebSocketServer() : worker_(&WebSocketServer::WorkerMain, this) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    worker_.SetName("WebSocketServer::worker");
    worker_.Start();
}

WebSocketServer::~WebSocketServer() {
    running_ = false;
    worker_.Join(0);
    for (WebSocket* ws : sockets_) delete ws;
    for (WebSocket* ws : toAdd_) delete ws;
    if (wake_ >= 0) close(wake_);
}

void WebSocketServer::Wake() {
    uint64_t const one = 1;
    ssize_t const w = write(wake_, &one, sizeof one);
    (void)w;
}

WebSocket* WebSocketServer::AddSocket(WebRequest& request, WebSocketFrameHandler* handler,
                                      std::string const& greeting) {
    auto* ws = new WebSocket(request, handler);
    ws->wakeFd_ = wake_;
    // Sent before the worker can see the connection, and end it.
    if (!greeting.empty()) ws->SendFrame(WebSocketOpCode::kBinary, greeting.data(), static_cast<int64_t>(greeting.size()));
    ScopeLock g(lock_);
    toAdd_.push_back(ws);
    // Counted at once, so that a limit on connections holds however fast they come.
    connected_ = static_cast<int>(sockets_.size() + toAdd_.size());
    return ws;
}

bool WebSocketServer::DropStalled(long stalled_ms) {
    int64_t const now = MonotonicTime();
    WebSocket* longest = nullptr;
    int64_t longest_for = 0;
    {
        ScopeLock g(lock_);
        for (WebSocket* ws : sockets_) {
            int64_t const stalled = ws->StalledFor(now);
            if (stalled > 0 && stalled >= static_cast<int64_t>(stalled_ms) * 1000 && stalled > longest_for) {
                longest = ws;
                longest_for = stalled;
            }
        }
        if (longest == nullptr) return false;
        std::lock_guard<std::mutex> w(longest->writeMutex_);
        longest->Drop("the peer takes nothing; its place goes to a new one");
    }
    Wake();
    return true;
}

void WebSocketServer::SendAll(WebSocketOpCode op, void const* data, int64_t length) {
    if (length < 0 || (length > 0 && data == nullptr)) return;
    size_t const header = length <= 125 ? 2 : 4;
    if (static_cast<uint64_t>(length) > WebSocket::kMaxFrame - header) return;
    // One copy of the frame for every viewer; only the worker writes.
    auto const frame = std::make_shared<std::string const>(
        quarlo::websocket::BuildFrame(op, data, static_cast<uint64_t>(length)));
    {
        ScopeLock g(lock_);
        for (WebSocket* ws : sockets_) ws->Queue(frame, op);
    }
    Wake();
}

void WebSocketServer::CloseAll(std::string const& text) {
    std::string const payload = quarlo::websocket::ClosePayload(quarlo::websocket::kCloseProtocolError, text);
    auto const frame = std::make_shared<std::string const>(
        quarlo::websocket::BuildFrame(WebSocketOpCode::kClose, payload.data(), payload.size()));
    {
        ScopeLock g(lock_);
        for (WebSocket* ws : sockets_) ws->Queue(frame, WebSocketOpCode::kClose);
    }
    Wake();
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
        fds.push_back({wake_, POLLIN, 0});
        polled.push_back(nullptr);
        for (WebSocket* ws : sockets_) {
            if (ws->sock_ < 0 || ws->dead_) continue;
            fds.push_back({ws->sock_, static_cast<short>(POLLIN | (ws->HasOutput() ? POLLOUT : 0)), 0});
            polled.push_back(ws);
        }
        int const n = poll(fds.data(), fds.size(), kPollMs);
        if (n > 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t count;
            ssize_t const r = read(wake_, &count, sizeof count);
            (void)r;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            WebSocket* ws = polled[i];
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ws->ReadFrames();
            // Frames queued since the poll began go out too; a full socket
            // costs one refused write.
            ws->Flush();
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
