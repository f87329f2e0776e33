// The broker WebSocket client. libcurl only opens the connection (it knows
// the proxy settings); from then on frames go straight through the socket,
// so the receive, ping and sending threads never share the libcurl handle.
#include "control/websocket_client.h"

#include <curl/curl.h>
#include <errno.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/base64.h"
#include "core/exception.h"
#include "core/monoclock.h"
#include "net/proxydetector.h"

namespace {

// Fills out with unpredictable bytes, as masks and handshake keys must be.
// False when the system has none to give (the frame or connection fails;
// no error is raised on the client's threads).
bool wsclient_random(unsigned char* out, int n) { return RAND_bytes(out, n) == 1; }

// The length 3 is needed: without it the string would stop at its NUL, and NUL bytes would pass
// the check.
bool wsclient_header_safe(std::string const& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::string wsclient_lower(std::string s) {
    // The cast keeps bytes above 0x7F from reaching tolower as negative values, which is undefined
    // behaviour.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of header name (any case) in a reply head, trimmed; "" when absent.
std::string wsclient_header(std::string const& head, std::string const& name) {
    // The search runs on a lower-case copy but the value is cut from the original at the same
    // offset, so its case survives. The Base64 accept value depends on that.
    std::string const lowerHead = wsclient_lower(head);
    // The leading line break ties the match to the start of a line, so a longer header name that
    // merely ends in this one does not match.
    std::string const key = "\r\n" + wsclient_lower(name) + ":";
    size_t at = lowerHead.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t const end = head.find("\r\n", at);
    std::string v = head.substr(at, end - at);
    size_t const b = v.find_first_not_of(" \t");
    size_t const e = v.find_last_not_of(" \t");
    return b == std::string::npos ? "" : v.substr(b, e - b + 1);
}

bool wsclient_is_control(WebSocketOpCode op) { return (static_cast<uint8_t>(op) & 8) != 0; }

// Upper bound of one wait in ReadHandshakeReply, and so of the delay before an abort is noticed
// there.
constexpr long kHandshakeAbortCheckMs = 50;

// libcurl asks this while it opens the connection: non-zero gives up.
int wsclient_connect_progress(void* check, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto const& abort = *static_cast<std::function<bool()> const*>(check);
    return abort && abort() ? 1 : 0;
}

}  // namespace

// Installs the default pause between pings. It returns true when the full time has passed and
// false when the pinging must end. The condition is looked at on entry, on a wake-up and at the
// end of the time, so a state change without a notify may be noticed only when the interval is
// over.
WebSocketClient::WebSocketClient(std::string host, std::string path) : host_(std::move(host)), path_(std::move(path)) {
    pingWait = [this](long ms, std::function<bool()> const& stopped) {
        std::unique_lock<std::mutex> g(pingMutex_);
        pingCv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return pingStop_ || stopped(); });
        return !(pingStop_ || stopped());
    };
}

// The order matters: Disconnect ends the use of the connection by the threads before its resources
// go. The socket belongs to the libcurl handle and is closed with it, so there is no separate
// close of sock_.
WebSocketClient::~WebSocketClient() {
    Disconnect(nullptr, 0);
    log("[WS-~WebSocketClient]Deallocate in %s state", WebSocketStateName(State()));
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    if (wake_ >= 0) close(wake_);
}

// A null handler restores the default, the client's own OnFrame. Frame calls the handler after
// releasing the mutex, so a call may still be running when this returns; a handler must outlive
// that.
void WebSocketClient::SetFrameHandler(WebSocketOpCode op, WebSocketFrameHandler* handler) {
    std::lock_guard<std::mutex> g(handlersMutex_);
    if (handler == nullptr) {
        handlers_.erase(op);
    } else {
        handlers_[op] = handler;
    }
}

WebSocketState WebSocketClient::State() const {
    ScopeLock g(stateLock_);
    return state_;
}

// The only place that changes the state, with the check and the change under one lock. kError and
// kClosed are final, and a change to the same state is refused too, so when two threads fail at
// once the first one sets the state and the second only logs.
bool WebSocketClient::Transition(WebSocketState to) {
    ScopeLock g(stateLock_);
    WebSocketState const from = state_;
    using S = WebSocketState;
    bool const allowed = (from == S::kNew && (to == S::kConnected || to == S::kError)) ||
                         (from == S::kConnected && (to == S::kError || to == S::kWaitCloseRecv || to == S::kClosed)) ||
                         (from == S::kWaitCloseRecv && (to == S::kError || to == S::kClosed));
    if (!allowed) {
        log("[WS-Transition]Invalid state change %s->%s", WebSocketStateName(from), WebSocketStateName(to));
        return false;
    }
    log("[WS-Transition]State change %s->%s", WebSocketStateName(from), WebSocketStateName(to));
    state_ = to;
    return true;
}

void WebSocketClient::Wake() {
    // There is no eventfd before Connect has opened the connection, or when its creation failed.
    if (wake_ < 0) return;
    uint64_t one = 1;
    // WaitSocket never reads the counter back, so the descriptor stays readable and later wakeable
    // waits end at once as well.
    ssize_t const n = write(wake_, &one, sizeof(one));
    (void)n;
}

void WebSocketClient::Fail(char const* where, char const* what) {
    elog("[%s]Error: %s", where, what);
    // The state changes before the wake, so a receive thread that wakes up already finds the error
    // state.
    Transition(WebSocketState::kError);
    Wake();
}

// Returns 1 when the socket has something to report, 0 on timeout and -1 when poll fails or, for a
// wakeable wait, when Wake was called. The deadline is fixed up front in microseconds, so a wait
// interrupted by a signal goes on with the time left instead of starting over.
int WebSocketClient::WaitSocket(short events, long ms, bool wakeable) {
    int64_t const deadline = MonotonicTime() + static_cast<int64_t>(ms) * 1000;
    while (true) {
        pollfd p[2] = {{sock_, events, 0}, {wake_, POLLIN, 0}};
        int64_t const left = (deadline - MonotonicTime()) / 1000;
        if (left <= 0) return 0;
        int const n = poll(p, wakeable && wake_ >= 0 ? 2 : 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        // A wake wins over data that is ready at the same moment.
        if (wakeable && (p[1].revents & POLLIN) != 0) return -1;
        // Errors and hang-ups also count as ready, so that the caller's next send or recv reports
        // the actual reason.
        return 1;
    }
}

// Loops because send may take only part of the bytes. The time limit applies to each wait for room
// in the socket, not to the whole text. Once the threads run, the caller must hold sendLock_, or
// the parts of two frames could mix.
bool WebSocketClient::SendRaw(std::string const& bytes, char const* where) {
    size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which would end the process by default.
        ssize_t const n = send(sock_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            dlog("[%s]Sent %ld bytes.", where, static_cast<long>(n));
            at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Not wakeable: a wake is meant for the receive thread and must not cut a frame short.
            if (WaitSocket(POLLOUT, kIoTimeoutMs, false) == 1) continue;
            Fail(where, "timeout.");
            return false;
        }
        Fail(where, n < 0 ? strerror(errno) : "nothing sent");
        return false;
    }
    return true;
}

// Opens the connection, performs the upgrade handshake and starts the two threads, in that order.
// An object connects once: a failure on the way leaves it in kError, and a later call is refused
// because the state is no longer kNew.
bool WebSocketClient::Connect(std::string const& qzAuth) {
    if (State() != WebSocketState::kNew) {
        log("[WS-Connect]Socket not in new state");
        return false;
    }
    log("[WS-Connect]Start");
    // The texts become request lines: a line break in them would add headers.
    if (!wsclient_header_safe(host_) || !wsclient_header_safe(path_) || !wsclient_header_safe(qzAuth) ||
        path_.empty() || path_[0] != '/') {
        Fail("WS-Connect", "host, path or signature not usable in a request");
        return false;
    }
    curl_ = curl_easy_init();
    if (curl_ == nullptr) {
        Fail("WS-Connect", "no libcurl handle");
        return false;
    }
    std::string const url = host_ + path_;
    char errorText[CURL_ERROR_SIZE] = {};
    ProxyDetector proxies;
    if (char const* proxy = proxies.GetProxyForURL(url.c_str()); proxy != nullptr) {
        log("[WS-Connect]Proxy %s", proxy);
        curl_easy_setopt(curl_, CURLOPT_PROXY, proxy);
        // Through a proxy the upgrade request must travel in a tunnel.
        curl_easy_setopt(curl_, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // libcurl stops once the connection, with any proxy tunnel, is up; it sends no request of its
    // own.
    curl_easy_setopt(curl_, CURLOPT_CONNECT_ONLY, 1L);
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errorText);
    if (abortCheck) {
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, wsclient_connect_progress);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &abortCheck);
        // libcurl calls the progress function only when this option is off.
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    }
    CURLcode const rc = curl_easy_perform(curl_);
    curl_socket_t sock = CURL_SOCKET_BAD;
    CURLcode const info = curl_easy_getinfo(curl_, CURLINFO_ACTIVESOCKET, &sock);
    // The handle lives on after this call but errorText is a local array, so libcurl must forget
    // its address before any return below.
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        Fail("WS-Connect", "aborted, the caller's work has ended");
        return false;
    }
    if (rc != CURLE_OK || info != CURLE_OK || sock == CURL_SOCKET_BAD) {
        Fail("WS-Connect", errorText[0] != 0 ? errorText : curl_easy_strerror(rc != CURLE_OK ? rc : info));
        return false;
    }
    sock_ = static_cast<int>(sock);
    // Created before the threads start, as they use it without a lock. If this fails wake_ is
    // negative, and Wake and WaitSocket do without it.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    unsigned char nonce[16];
    if (!wsclient_random(nonce, sizeof(nonce))) {
        Fail("WS-Connect", "no random bytes for the key");
        return false;
    }
    // The protocol asks for 16 random bytes in Base64, which makes 24 characters.
    std::string const key = quarlo::b64encode(nonce, sizeof(nonce));
    std::string const head = "GET " + path_ + " HTTP/1.1\r\nHost: " + host_ +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: " + key + "\r\n";
    // The signature is a credential for this path: it stays out of the log.
    dlog("[WS-Connect]WS REQUEST: %sQzAuth: (%zu characters)\n\n\n", head.c_str(), qzAuth.size());
    log("[WS-Connect]Sending");
    if (!SendRaw(head + "QzAuth: " + qzAuth + "\r\n\r\n", "WS-Connect")) return false;
    if (!ReadHandshakeReply(key)) return false;

    // Must come before the threads start: both loops test the state first and would end at once
    // while it is still kNew.
    Transition(WebSocketState::kConnected);
    recvThread_ = std::make_unique<Thread>(&WebSocketClient::RecvThreadMain, this);
    recvThread_->SetName("WebSocketClient::recvThread");
    recvThread_->Start();
    pingThread_ = std::make_unique<Thread>(&WebSocketClient::PingThreadMain, this);
    pingThread_->SetName("WebSocketClient::pingThread");
    pingThread_->Start();
    return true;
}

// Collects bytes up to the blank line, then accepts the connection only with status 101 and the
// accept value that belongs to our key. Every failure goes through Fail, so the caller only has to
// return.
bool WebSocketClient::ReadHandshakeReply(std::string const& key) {
    log("[WS-Connect]Reading response.");
    constexpr size_t kMaxReplyHead = 8192;
    std::string reply;
    size_t headEnd;
    // One deadline for the whole reply: a peer that trickles it a byte at a
    // time must not hold the connection attempt for ever.
    int64_t const deadline = MonotonicTime() + static_cast<int64_t>(handshakeTimeoutMs) * 1000;
    while ((headEnd = reply.find("\r\n\r\n")) == std::string::npos) {
        // Tested before each further read of at most 1024 bytes, so the text never grows beyond
        // 8192 + 1024 bytes.
        if (reply.size() > kMaxReplyHead) {
            Fail("WS-Connect", "reply head too long");
            return false;
        }
        long const left = static_cast<long>((deadline - MonotonicTime()) / 1000);
        if (left <= 0) {
            Fail("WS-Connect", "timeout.");
            return false;
        }
        if (abortCheck && abortCheck()) {
            Fail("WS-Connect", "aborted, the caller's work has ended");
            return false;
        }
        char buf[1024];
        ssize_t const n = recv(sock_, buf, sizeof(buf), 0);
        if (n > 0) {
            reply.append(buf, static_cast<size_t>(n));
            dlog("[WS-Connect]Received %ld bytes.", static_cast<long>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Short waits, so that the deadline and the abort check are
            // looked at again.
            if (WaitSocket(POLLIN, std::min(left, kHandshakeAbortCheckMs), false) >= 0) continue;
            Fail("WS-Connect", strerror(errno));
            return false;
        }
        if (n == 0) log("[WS-Connect]End of Response");
        Fail("WS-Connect", n == 0 ? "connection closed before the reply" : strerror(errno));
        return false;
    }
    // Keeps the line break of the last header line, so that the status line can be cut at a line
    // break even when no headers follow.
    std::string const head = reply.substr(0, headEnd + 2);
    dlog("%s (%d)", head.c_str(), static_cast<int>(head.size()));
    std::string const status = head.substr(0, head.find("\r\n"));
    // In "HTTP/1.1 101" the first 7 characters are fixed, the eighth is any minor version, and "
    // 101" fills positions 8 to 11. The size test comes before the second compare, which would
    // throw if position 8 lay past the end.
    if (status.compare(0, 7, "HTTP/1.") != 0 || status.size() < 12 || status.compare(8, 4, " 101") != 0) {
        Fail("WS-Connect", ("the server did not switch protocols: " + status).c_str());
        return false;
    }
    // Shows that the peer answered this very handshake as a WebSocket server. A missing header
    // yields "" and fails as well.
    if (wsclient_header(head, "Sec-WebSocket-Accept") != quarlo::websocket::AcceptKey(key)) {
        Fail("WS-Connect", "wrong Sec-WebSocket-Accept in the reply");
        return false;
    }
    // Frames the server sent right behind its reply belong to the connection.
    pending_ = reply.substr(headEnd + 4);
    return true;
}

// May be called from the ping thread, the receive thread and the owner's threads. Random bytes and
// encoding come before the lock, so that it covers only the state check and the sending.
bool WebSocketClient::SendFrame(WebSocketOpCode op, void const* data, int64_t length) {
    if (length < 0 || (length > 0 && data == nullptr)) return false;
    if (wsclient_is_control(op) && length > 125) {
        elog("[WS-SendFrame]Control frames carry at most 125 bytes, not %lld", static_cast<long long>(length));
        return false;
    }
    unsigned char mask[4];
    if (!wsclient_random(mask, sizeof(mask))) {
        elog("[WS-SendFrame]Error: no random bytes for the mask");
        return false;
    }
    std::string const frame = quarlo::websocket::BuildFrame(op, data, static_cast<uint64_t>(length), mask);
    // Held until the last byte is out, so frames never interleave. The state is checked under it,
    // so no frame can follow a close frame that another thread has just sent.
    ScopeLock g(sendLock_);
    if (State() != WebSocketState::kConnected) {
        log("[WS-SendFrame]Cannot send frames unless connected");
        return false;
    }
    // Set before the bytes leave: a quick answer from the peer then finds kWaitCloseRecv, and
    // OnFrame does not reply with a second close.
    if (op == WebSocketOpCode::kClose) Transition(WebSocketState::kWaitCloseRecv);
    dlog("[WS-SendFrame]Sending %d", static_cast<int>(frame.size()));
    if (!SendRaw(frame, "WS-SendFrame")) return false;
    dlog("[WS-SendFrame]Sent %d", static_cast<int>(frame.size()));
    return true;
}

void WebSocketClient::FailWithClose(uint16_t status, char const* reason) {
    std::string const payload = quarlo::websocket::ClosePayload(status, reason);
    // Must precede Fail, since SendFrame refuses to send in the error state. When our close has
    // already gone out it is refused too, and only the state changes.
    SendFrame(WebSocketOpCode::kClose, payload.data(), static_cast<int64_t>(payload.size()));
    Fail("WS-ReceiveThread", reason);
}

bool WebSocketClient::Frame(WebSocketOpCode op, char const* data, uint64_t length) {
    // The client itself is the handler for opcodes that have none registered.
    WebSocketFrameHandler* handler = this;
    {
        std::lock_guard<std::mutex> g(handlersMutex_);
        auto it = handlers_.find(op);
        if (it != handlers_.end()) handler = it->second;
    }
    // Called without the mutex, so that a handler may call SetFrameHandler without a deadlock.
    handler->OnFrame(op, data, static_cast<int64_t>(length), this);
    return true;
}

bool WebSocketClient::Feed(quarlo::websocket::FrameFilter& filter, void const* data, size_t size) {
    // The filter also returns false after the peer's close frame, which is no failure. The default
    // close handling has then set kClosed, and that ends the receive loop.
    if (filter.Feed(data, size, *this) || !filter.failure()) return true;
    FailWithClose(filter.failure().status, filter.failure().reason);
    return false;
}

void* WebSocketClient::RecvThreadMain(void* self) {
    static_cast<WebSocketClient*>(self)->ReceiveLoop();
    return nullptr;
}

void WebSocketClient::ReceiveLoop() {
    // Lets Disconnect recognise a call from this thread, which must not join itself.
    recvThreadId_ = std::this_thread::get_id();
    log("[WS-ReceiveThread]Starting recv thread");
    quarlo::websocket::FrameFilter filter(kMaxPayload, quarlo::websocket::FrameFilter::Side::kClient);
    // Bytes that came along with the handshake reply are older than anything still in the socket,
    // so they go first. An empty text does nothing.
    bool const fine = Feed(filter, pending_.data(), pending_.size());
    pending_.clear();
    auto receiving = [this] {
        WebSocketState const s = State();
        // Reading goes on after our own close has been sent, until the peer's close arrives.
        return s == WebSocketState::kConnected || s == WebSocketState::kWaitCloseRecv;
    };
    std::vector<char> buf(16384);
    while (fine && receiving()) {
        ssize_t const n = recv(sock_, buf.data(), buf.size(), 0);
        if (n > 0) {
            dlog("[WS-ReceiveThread]Received %ld bytes.", static_cast<long>(n));
            if (!Feed(filter, buf.data(), static_cast<size_t>(n))) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Received bytes of any kind, pongs included, start this wait afresh. On a wake the
            // loop just ends, because the one who woke it has already dealt with the state.
            int const w = WaitSocket(POLLIN, kIoTimeoutMs, true);
            if (w == 1) continue;
            if (w == 0) Fail("WS-ReceiveThread", "timeout.");
            break;
        }
        if (n == 0) log("[WS-ReceiveThread]End of Response");
        Fail("WS-ReceiveThread", n == 0 ? "connection closed" : strerror(errno));
        break;
    }
    log("[WS-ReceiveThread]Ending recv thread in %s state", WebSocketStateName(State()));
}

void* WebSocketClient::PingThreadMain(void* self) {
    static_cast<WebSocketClient*>(self)->PingLoop();
    return nullptr;
}

void WebSocketClient::PingLoop() {
    log("[WS-PingThread]Starting ping thread");
    auto stopped = [this] { return State() != WebSocketState::kConnected; };
    while (!stopped()) {
        dlog("[WS-PingThread]Sending ping");
        // The result can be ignored: a failed send has set kError, so pingWait sees "stopped" on
        // entry and ends the loop. The first ping goes out right after connecting.
        SendFrame(WebSocketOpCode::kPing, "test", 4);
        if (!pingWait(kPingIntervalMs, stopped)) break;
    }
}

void WebSocketClient::OnFrame(WebSocketOpCode op, char const* data, int64_t length, WebSocketInterface*) {
    switch (op) {
        case WebSocketOpCode::kContinuation: log("[WS-OnFrame]CONT, How did this happen?!"); break;
        case WebSocketOpCode::kText:
            // The payload has no terminating NUL, so the precision is what bounds the read, at
            // 1024 bytes.
            dlog("[WS-OnFrame]TEXT %.*s", static_cast<int>(length < 1024 ? length : 1024), data);
            break;
        case WebSocketOpCode::kBinary: dlog("[WS-OnFrame]BIN %d", static_cast<int>(length)); break;
        case WebSocketOpCode::kClose:
            if (State() == WebSocketState::kWaitCloseRecv) {
                log("[WS-OnFrame]CLOSE, done");
            } else {
                log("[WS-OnFrame]CLOSE, sending CLOSE");
                // Answers with the peer's own status and reason. SendFrame moves the state to
                // kWaitCloseRecv, from which the change to kClosed below is allowed; if the
                // sending failed, the state stays kError.
                SendFrame(WebSocketOpCode::kClose, data, length);
            }
            Transition(WebSocketState::kClosed);
            break;
        case WebSocketOpCode::kPing:
            dlog("[WS-OnFrame]PING, sending PONG");
            // A pong must carry the ping's payload. FrameFilter has already limited that to 125
            // bytes, so SendFrame does not refuse its length.
            SendFrame(WebSocketOpCode::kPong, data, length);
            break;
        case WebSocketOpCode::kPong: dlog("[WS-OnFrame]PONG"); break;
    }
}

// Can be called again or before Connect: the close is sent only while connected, and threads that
// are already gone are skipped.
void WebSocketClient::Disconnect(void const* data, int64_t length) {
    if (State() == WebSocketState::kConnected) {
        log("[WS-Disconnect]Sending close");
        SendFrame(WebSocketOpCode::kClose, data, length);
    }
    {
        std::lock_guard<std::mutex> g(pingMutex_);
        // Set under the mutex, so the change cannot fall between the ping thread's check of the
        // flag and its sleep, where the notify would be lost.
        pingStop_ = true;
    }
    pingCv_.notify_all();
    if (pingThread_ != nullptr) {
        pingThread_->Join(0);
        pingThread_.reset();
    }
    // A handler that disconnects from the receive thread cannot wait for it;
    // the thread ends by itself once the close has gone out.
    if (recvThread_ != nullptr && recvThreadId_.load() != std::this_thread::get_id()) {
        // The first wait gives the peer time to answer the close. If the thread is still running
        // after it, Wake ends its poll so that the second join can finish.
        if (!recvThread_->Join(kIoTimeoutMs)) {
            Wake();
            recvThread_->Join(0);
        }
        recvThread_.reset();
    }
}
