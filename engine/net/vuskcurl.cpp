/*
 * Sends HTTP requests through one libcurl easy handle, driven by a multi handle so that a running
 * request can be ended early. Get and Post pass through Follow301, while Put and Delete go
 * straight to Perform; it installs the callbacks and calls Transfer, which runs RunOnce and may
 * repeat it with a remembered address. The callbacks share the VuskCurlPrivate object: body
 * position, counters, redirect origin and stall clocks. A status outside 200 to 299 makes Perform
 * replace both handles. The CA file, DNS cache and remembered addresses are process-wide, and
 * CurlInjector clones an implementation by name for each VuskCurl.
 */
#include "net/vuskcurl.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <json/value.h>
#include <json/writer.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/quarloxplat.h"
#include "core/secrets.h"
#include "core/utils.h"
#include "net/vuskcurl_private.h"

// The PEM bundle of public root certificates, embedded at build time; the
// array ends with a NUL that the size leaves out.
namespace quarlo::detail {
extern unsigned char const ca_bundle[];
extern std::size_t const ca_bundle_size;
}  // namespace quarlo::detail

namespace {

// The first request is not counted: Follow301 may send one request and then five repeats before it
// gives up and returns the last 301.
constexpr int kMaxRedirects = 5;
// The most of a failed exchange's header lines that reach the log.
constexpr size_t kLoggedExchange = 8192;
// The longest wait between two looks at a request's abort check.
constexpr int kAbortCheckMs = 50;

// Process-wide state of the libcurl handles, made on first use and never
// destroyed (handles may outlive static destruction).
struct CurlGlobals {
    // Guards ssl_needs_init, ca_path and shared_data.
    std::mutex setup_lock;
    // Taken by libcurl itself through SharedDataLock. It has to be a different mutex from
    // setup_lock: NukeCAFile calls curl_share_cleanup while holding setup_lock, and that call runs
    // the lock callback.
    std::mutex shared_data_lock;
    bool ssl_needs_init = false;  // set once the one-time set-up has run
    // Stays empty until the whole bundle has been written and closed; InitCurl then leaves the
    // library's own choice of certificates in place.
    std::string ca_path;
    CURLSH* shared_data = nullptr;
    // In seconds, the unit of libcurl's DNS cache time-out. Atomic because it is read and set
    // without a lock.
    std::atomic<long long> dns_timeout{10};
    // The last good address of each "host:port", handed to a request whose
    // own resolution fails.
    std::mutex good_addresses_lock;
    // The port is always part of the key, also when the URL leaves it out: an https URL of host
    // "a" is filed under "a:443". A later transfer to the same key overwrites the entry.
    std::map<std::string, std::string> good_addresses;
};

CurlGlobals& globals() {
    // The language makes this first-use initialisation thread-safe. Only a pointer is static, so
    // no destructor runs at exit and NukeCAFile can still use the object there.
    static CurlGlobals* g = new CurlGlobals;
    return *g;
}

// Runs through atexit, so a process that ends by a signal or _exit leaves its bundle file in /tmp.
void NukeCAFile() {
    CurlGlobals& g = globals();
    std::lock_guard<std::mutex> lock(g.setup_lock);
    if (!g.ca_path.empty()) quarlo::remove_utf8(g.ca_path.c_str());
    // Handles that still exist keep the share attached; it then stays.
    if (g.shared_data != nullptr && curl_share_cleanup(g.shared_data) == CURLSHE_OK) g.shared_data = nullptr;
}

// One mutex serves every kind of shared data, and read access locks as exclusively as write
// access. libcurl calls this pair from whichever thread is using a handle attached to the share.
void SharedDataLock(CURL*, curl_lock_data, curl_lock_access, void*) { globals().shared_data_lock.lock(); }
void SharedDataUnlock(CURL*, curl_lock_data, void*) { globals().shared_data_lock.unlock(); }

// One-time set-up: the CA file and the shared DNS cache. Never attempted
// again, whether or not it succeeds.
void OneTimeSetup() {
    // The lock is held for the whole set-up, so a second thread making its first handle waits here
    // and then finds the path and the share ready.
    CurlGlobals& g = globals();
    std::lock_guard<std::mutex> lock(g.setup_lock);
    if (g.ssl_needs_init) return;
    // Set before the first step that can fail. After a failure later calls return above, and
    // InitCurl works with whatever was reached: an empty ca_path or a null share is simply not
    // applied.
    g.ssl_needs_init = true;

    // A writable array rather than a pointer to a literal, because the name actually chosen is put
    // in place of the X's and used below.
    char path[] = "/tmp/ca-bundle.XXXXXXX";
    int const fd = quarlo::mkstemp(path);
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it; if it fails the
    // descriptor is still ours, hence the separate close below.
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            close(fd);
            quarlo::remove_utf8(path);
        }
        QZ_FAIL("Unable to create certificates file.  Make sure the dralox can write to /tmp");
    }
    bool const written = quarlo::OpenFile::write(file, quarlo::detail::ca_bundle, quarlo::detail::ca_bundle_size);
    // Closed in a statement of its own so that it happens after a failed write too. Its result
    // counts because buffered bytes may reach the disk only now, for instance when the disk is
    // full.
    bool const closed = fclose(file) == 0;
    if (!written || !closed) {
        quarlo::remove_utf8(path);
        QZ_FAIL("Unable to create certificates file.  Make sure the dralox can write to /tmp");
    }
    // The path is published and the removal registered only for a complete file; the failure
    // branches above remove theirs at once.
    g.ca_path = path;
    std::atexit(NukeCAFile);

    CURLSH* share = curl_share_init();
    // A failure here leaves the CA file in use: later handles verify against it but each keeps its
    // own DNS cache.
    if (share == nullptr) QZ_FAIL("Unable to set up shared data");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, SharedDataLock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, SharedDataUnlock);
    // Nothing but DNS entries is shared; cookies and connections stay with each object's own
    // handles.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    g.shared_data = share;
}

std::string curl_text_of(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    // CURLU_DEFAULT_PORT fills in the scheme's port, so an https URL without one yields "443". A
    // missing part and a failed call both come back as "". The text is allocated by libcurl and
    // must go back through curl_free.
    if (curl_url_get(u, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) return "";
    std::string s(text);
    curl_free(text);
    return s;
}

// Host and port of a URL ("" when it has none); the host as the URL writes it.
void host_and_port(char const* url, std::string& host, std::string& port) {
    host.clear();
    port.clear();
    if (url == nullptr) return;
    CURLU* u = curl_url();
    if (u == nullptr) return;
    // With no flags set the parser demands a scheme, so "host/path" leaves both results empty.
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
        host = curl_text_of(u, CURLUPART_HOST);
        port = curl_text_of(u, CURLUPART_PORT);
    }
    curl_url_cleanup(u);
}

bool iequals(std::string const& a, char const* b) { return quarlo::to_lower(a) == quarlo::to_lower(b); }

// A copy of header lines with the values of credentials replaced, for logs.
std::string masked(std::string const& text) {
    static char const* const secret_headers[] = {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization",
                                                 "QzAuth"};
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // Moves one past the line feed so that each piece keeps its own line ending; a last line
        // without one runs to the end of the text. The loop therefore always advances.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        // Lines without a colon are copied unchanged.
        size_t const colon = line.find(':');
        if (colon != std::string::npos) {
            std::string const name = quarlo::trim(line.substr(0, colon));
            for (char const* secret : secret_headers) {
                if (iequals(name, secret)) {
                    // Everything from the colon to the line ending is replaced and the ending
                    // itself kept: "Cookie: a=b\r\n" becomes "Cookie: ***\r\n".
                    size_t eol = line.find_first_of("\r\n");
                    line = line.substr(0, colon + 1) + " ***" + (eol == std::string::npos ? "" : line.substr(eol));
                    break;
                }
            }
        }
        out += line;
        pos = end;
    }
    return out;
}

// A null text counts as having no line break, which lets AddHeader accept a null value.
bool has_line_break(char const* s) { return s != nullptr && std::strpbrk(s, "\r\n") != nullptr; }

bool starts_with_nocase(std::string const& s, char const* prefix) {
    // Only s is lowered, so the prefix has to be given in lower case or it can never match.
    return quarlo::starts_with(quarlo::to_lower(s), prefix);
}

// "scheme://host:port" of a URL in lower case (the scheme's own port when it
// names none), "" when it does not parse.
std::string origin_of(char const* url) {
    if (url == nullptr) return "";
    CURLU* u = curl_url();
    if (u == nullptr) return "";
    std::string origin;
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
        origin = quarlo::to_lower(curl_text_of(u, CURLUPART_SCHEME) + "://" + curl_text_of(u, CURLUPART_HOST) + ":" +
                                  curl_text_of(u, CURLUPART_PORT));
    }
    curl_url_cleanup(u);
    return origin;
}

// True when a request carries credentials: a user in its URL, or an
// authorisation, cookie or signing header of its own.
bool carries_credentials(char const* url, curl_slist const* headers) {
    CURLU* u = curl_url();
    bool user = false;
    if (u != nullptr && url != nullptr && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
        user = !curl_text_of(u, CURLUPART_USER).empty();
    }
    if (u != nullptr) curl_url_cleanup(u);
    if (user) return true;
    for (curl_slist const* h = headers; h != nullptr; h = h->next) {
        std::string const line = quarlo::to_lower(h->data != nullptr ? h->data : "");
        // The names end in a colon so that a longer name with the same beginning does not match;
        // "x-amz-" has none because it stands for a whole family of headers. The line was lowered
        // above, so the case of the header does not matter.
        for (char const* name : {"authorization:", "proxy-authorization:", "cookie:", "qzauth:", "x-amz-"}) {
            if (quarlo::starts_with(line, name)) return true;
        }
    }
    return false;
}

}  // namespace

// Tells whether an address text lies in a loopback, private, link-local or similar range. Null and
// anything that is not a plain IPv4 or IPv6 address count as internal, so the redirect checks
// refuse what they cannot judge.
bool quarlo::is_internal_address(char const* ip) {
    unsigned char a[16];
    if (ip != nullptr && inet_pton(AF_INET, ip, a) == 1) {
        // The masks select part of the second byte: & 0xc0 == 64 takes 64 to 127 after 100, and &
        // 0xf0 == 16 takes 16 to 31 after 172. So 172.31 is internal (31 & 0xf0 is 16) while
        // 172.32 is not (32 & 0xf0 is 32).
        return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && (a[1] & 0xc0) == 64) ||
               (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
    }
    if (ip == nullptr || inet_pton(AF_INET6, ip, a) != 1) return true;
    static unsigned char const mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address written in IPv6 form is judged by the IPv4 rules. The text passed on is
    // plain IPv4, so the recursion goes one level deep.
    if (std::memcmp(a, mapped, 12) == 0) {
        char v4[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, a + 12, v4, sizeof(v4)) == nullptr || is_internal_address(v4);
    }
    bool zero = true;  // "::" and "::1"
    for (int i = 0; i < 15; ++i) zero = zero && a[i] == 0;
    // The mask 0xfe takes first bytes fc and fd, the unique local range; fe followed by 80 to bf
    // is the link-local range.
    return (zero && a[15] <= 1) || (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// ---------------------------------------------------------------------------
// Callbacks of the transfer library

struct VuskCurlCallbacks {
    // Takes each piece of the reply's body. The destinations exclude one another in this order:
    // discard, download file, caller's buffer, response_. libcurl goes on only when the returned
    // count equals the bytes offered.
    static size_t WriteBody(char* data, size_t size, size_t count, void* p) {
        auto* self = static_cast<VuskCurlPrivate*>(p);
        size_t const n = size * count;
        // Claims the bytes as taken, so the transfer succeeds although nothing is kept, and they
        // do not count towards the response limit.
        if (self->discard_next_) return n;
        // Counted before storing, so the piece that crosses the limit is not kept: with a limit of
        // 100 and 90 received, 20 more give 110 and fail. Exactly 100 still passes.
        self->body_bytes_ += static_cast<long long>(n);
        if (self->body_bytes_ > self->response_limit_) {
            self->body_too_large_ = true;
            return 0;  // short of n fails the transfer
        }
        if (self->download_file_ != nullptr) {
            return fwrite(data, 1, n, self->download_file_);
        }
        if (self->download_buffer_ != nullptr) {
            // Cannot wrap below zero, since the count never grows by more than the room. With
            // capacity 10 and 8 used, a piece of 5 stores 2 and returns 2: the buffer is full and
            // the transfer fails.
            size_t const room = self->download_capacity_ - self->download_count_;
            size_t const take = n < room ? n : room;
            if (take > 0) std::memcpy(self->download_buffer_ + self->download_count_, data, take);
            self->download_count_ += take;
            return take;  // short of n fails the transfer
        }
        self->response_.append(data, n);
        return n;
    }

    // Supplies the request body, from the file when one is open and otherwise from the caller's
    // memory. Returning 0 tells libcurl that the body has ended.
    static size_t ReadBody(char* data, size_t size, size_t count, void* p) {
        auto* self = static_cast<VuskCurlPrivate*>(p);
        size_t const room = size * count;
        if (self->upload_file_ != nullptr) {
            size_t const got = fread(data, 1, room, self->upload_file_);
            // fread returns 0 both at the end of the file and on an error. Without this test a
            // read error would pass for the regular end of the body.
            if (got == 0 && ferror(self->upload_file_)) return CURL_READFUNC_ABORT;
            self->read_position_ += got;
            return got;
        }
        if (self->upload_body_ == nullptr || self->read_position_ >= self->upload_length_) return 0;
        unsigned long long const left = self->upload_length_ - self->read_position_;
        // Compared as 64-bit numbers and narrowed only when smaller than room, so a very long body
        // cannot be cut by the conversion.
        size_t const take = left < room ? static_cast<size_t>(left) : room;
        std::memcpy(data, self->upload_body_ + self->read_position_, take);
        self->read_position_ += take;
        return take;
    }

    // libcurl calls this when it has to send part of the body again. Targets are held within 0 to
    // upload_length_, for a file as for memory.
    static int SeekBody(void* p, curl_off_t offset, int origin) {
        auto* self = static_cast<VuskCurlPrivate*>(p);
        long long const length = static_cast<long long>(self->upload_length_);
        long long target = offset;
        if (origin == SEEK_CUR) target = static_cast<long long>(self->read_position_) + offset;
        if (origin == SEEK_END) target = length - offset;
        if (offset < 0 || offset > length || target < 0 || target > length) return CURL_SEEKFUNC_FAIL;
        // The file moves first and read_position_ follows only on success, so that the two do not
        // drift apart.
        if (self->upload_file_ != nullptr && quarlo::fseek64(self->upload_file_, target, SEEK_SET) != 0) {
            return CURL_SEEKFUNC_FAIL;
        }
        self->read_position_ = static_cast<unsigned long long>(target);
        return CURL_SEEKFUNC_OK;
    }

    static size_t WriteHeader(char* data, size_t size, size_t count, void* p) {
        auto* self = static_cast<VuskCurlPrivate*>(p);
        size_t const n = size * count;
        // libcurl's header data has no terminating NUL, so a copy is needed for the string
        // functions. It is on the heap because a header handler takes it over; without a handler
        // it is freed below.
        char* line = new char[n + 1];
        std::memcpy(line, data, n);
        line[n] = '\0';
        // Keeps the line with its name; RedirectTarget cuts at the first colon. A later Location
        // line replaces an earlier one.
        if (std::strncmp(line, "Location:", 9) == 0) self->redirect_ = quarlo::trim(line);
        // A final status line begins the reply; "100 Continue" does not.
        if (std::strncmp(line, "HTTP/", 5) == 0) {
            char const* code = std::strchr(line, ' ');
            if (code != nullptr && std::atoi(code + 1) >= 200) self->reply_started_ = true;
        }
        if (self->header_handler_ != nullptr) {
            self->header_handler_(line, self->header_handler_ctx_);  // the handler owns the line
        } else {
            delete[] line;
        }
        return n;
    }

    static int Debug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
        auto* self = static_cast<VuskCurlPrivate*>(p);
        // Gathers the exchange for the log that Perform writes on failure. Body data arrives under
        // other types and is left out; the library's own remarks go with the incoming side.
        if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN) self->debug_in_.append(data, size);
        if (type == CURLINFO_HEADER_OUT) self->debug_out_.append(data, size);
        return 0;
    }

    // Called before each request goes out, a redirect's too: one that leads
    // to another host with a body or credentials, or from outside to an
    // internal address, is not sent.
    static int Prereq(void* p, char* primary_ip, char*, int, int) {
        auto* self = static_cast<VuskCurlPrivate*>(p);
        long followed = 0;
        curl_easy_getinfo(self->curl_, CURLINFO_REDIRECT_COUNT, &followed);
        // Redirects come from two sources: redirect_hop_ marks those repeated by Follow301 or by
        // the caller's chain, and followed counts those libcurl took within this transfer. A sum
        // of 0 means the original request, whose address sets the standard for later ones.
        if (self->redirect_hop_ + followed == 0) {
            // Through a proxy primary_ip is the proxy's address and says nothing about the target.
            // The origin is then marked internal, which switches the address check off.
            self->origin_internal_ = self->proxied_ || quarlo::is_internal_address(primary_ip);
            return CURL_PREREQFUNC_OK;
        }
        char* effective = nullptr;
        curl_easy_getinfo(self->curl_, CURLINFO_EFFECTIVE_URL, &effective);
        // Compared with the origin of the whole chain, not with the previous hop.
        bool const elsewhere = origin_of(effective) != origin_of(self->origin_url_.c_str());
        // The file is tested too, so an upload of an empty file also counts as having a body.
        bool const body = self->upload_length_ > 0 || self->upload_file_ != nullptr;
        if (elsewhere && (body || carries_credentials(self->origin_url_.c_str(), self->headers_))) {
            elog("Not following a redirect of a request with a body or credentials to another host");
            self->debug_out_ += "Redirect refused\n";
            return CURL_PREREQFUNC_ABORT;
        }
        if (!self->proxied_ && !self->origin_internal_ && quarlo::is_internal_address(primary_ip)) {
            elog("Not following a redirect to the internal address %s", primary_ip != nullptr ? primary_ip : "");
            self->debug_out_ += "Redirect refused\n";
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    // Called before each connection is made, with the address it goes to:
    // a redirect from outside to an internal address is refused here, so
    // that not even a connect reaches that address (Prereq, called once
    // connected, still checks a connection the handle had open already).
    static curl_socket_t OpenSocket(void* p, curlsocktype purpose, curl_sockaddr* address) {
        auto* self = static_cast<VuskCurlPrivate*>(p);
        if (purpose == CURLSOCKTYPE_IPCXN && !self->proxied_ && !self->origin_internal_) {
            long followed = 0;
            curl_easy_getinfo(self->curl_, CURLINFO_REDIRECT_COUNT, &followed);
            // Stays empty for any family other than IPv4 and IPv6. is_internal_address takes "" as
            // internal, so a redirect to such an address is refused.
            char ip[INET6_ADDRSTRLEN] = "";
            void const* raw = nullptr;
            if (address->family == AF_INET) raw = &reinterpret_cast<sockaddr_in const*>(&address->addr)->sin_addr;
            if (address->family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6 const*>(&address->addr)->sin6_addr;
            if (raw != nullptr) inet_ntop(address->family, raw, ip, sizeof(ip));
            if (self->redirect_hop_ + followed > 0 && quarlo::is_internal_address(ip)) {
                elog("Not following a redirect to the internal address %s", ip);
                self->debug_out_ += "Redirect refused\n";
                return CURL_SOCKET_BAD;
            }
        }
        // This callback replaces the library's own socket creation, so it must open the socket
        // itself. SOCK_CLOEXEC keeps the descriptor from programs the process starts.
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    static int SocketOpened(void* p, curl_socket_t sock, curlsocktype purpose) {
        // Remembers the connection's socket so that Unacknowledged can ask the kernel about it;
        // CloseSocket takes it off the list again.
        if (purpose == CURLSOCKTYPE_IPCXN) static_cast<VuskCurlPrivate*>(p)->sockets_.push_back(sock);
        return CURL_SOCKOPT_OK;
    }

    static int CloseSocket(void* p, curl_socket_t sock) {
        auto& open = static_cast<VuskCurlPrivate*>(p)->sockets_;
        // Dropped before the close: the system may give the number to another file at once, and
        // Unacknowledged would then query a descriptor that is not ours.
        open.erase(std::remove(open.begin(), open.end(), sock), open.end());
        return close(sock);
    }

    // Bytes written to this handle's connections that their peers have not
    // acknowledged yet (idle connections hold none); -1 when that cannot be
    // known.
    static long long Unacknowledged(VuskCurlPrivate* self) {
        long long total = 0;
        for (int sock : self->sockets_) {
            int queued = 0;
            // For a TCP socket SIOCOUTQ reports the bytes still in the send queue. One socket that
            // cannot answer makes the whole sum unknown.
            if (ioctl(sock, SIOCOUTQ, &queued) != 0) return -1;
            total += queued;
        }
        return self->sockets_.empty() ? -1 : total;
    }

    // True once nothing has moved for longer than the stall time-out: no
    // body byte either way, and no byte of what the connection still held
    // taken by the peer (a slow link carrying a body curl handed over whole
    // is moving). Once the peer has the whole request, the wait for its reply
    // has the reply time-out instead, when one is set.
    static bool Stalled(VuskCurlPrivate* self, long long moved, bool request_out) {
        // On the monotonic clock: a correction of the engine clock or a step
        // of the system clock while the peer is silent must not move the stall.
        long long const now = MonotonicTime();
        long long const unacknowledged = Unacknowledged(self);
        // An unknown count (-1) passes as nothing outstanding, so the wait for the reply then
        // begins as soon as libcurl has handed the request over.
        bool const awaiting_reply = request_out && unacknowledged <= 0 && !self->reply_started_;
        // Any change restarts the clock, a shrinking send queue included. So does the switch to
        // waiting for the reply, which gives the peer the full reply time-out from that moment. A
        // moved_since_ of 0 means the clock has not started.
        if (moved != self->moved_ || unacknowledged != self->unacknowledged_ ||
            awaiting_reply != self->awaiting_reply_ || self->moved_since_ == 0) {
            self->moved_ = moved;
            self->unacknowledged_ = unacknowledged;
            self->awaiting_reply_ = awaiting_reply;
            self->moved_since_ = now;
            return false;
        }
        bool const reply_limit = awaiting_reply && self->reply_timeout_ > 0;
        // A large request may earn a longer wait than the configured one but never a shorter one.
        long long const limit = reply_limit ? std::max(self->reply_timeout_, ReplyWaitForSize(self, moved))
                                            : self->stall_timeout_;
        // The clock counts microseconds and the limits are milliseconds, hence the factor 1000.
        if (now - self->moved_since_ <= limit * 1000) return false;
        if (reply_limit) {
            // The silence is measured on the monotonic clock, but start_time_ was taken with
            // Now(), so the total has to use Now() as well.
            elog("No reply for %lldms after the whole request was taken (%lld bytes moved), total time %lldms",
                 (now - self->moved_since_) / 1000, moved, (Now() - self->start_time_) / 1000);
            self->debug_out_ += "Reply timeout\n";
            return true;
        }
        elog("No transfer progress for %lldms (%lld bytes moved), total time %lldms", (now - self->moved_since_) / 1000,
             moved, (Now() - self->start_time_) / 1000);
        self->debug_out_ += "Stall timeout\n";
        return true;
    }

    // Twice the time `bytes` need at the lower of the rate measured while
    // the request went out (until the peer had all of it) and the expected
    // rate, in milliseconds; 0 when neither is known.
    static long long ReplyWaitForSize(VuskCurlPrivate* self, long long bytes) {
        // While a reply is awaited, moved_since_ holds the moment the peer had the whole request,
        // so this is the sending time. For example 10,000,000 bytes in 5 s give 2,000,000 bytes/s
        // and a wait of 2000 * 10,000,000 / 2,000,000 = 10,000 ms; an expected rate of 1,000,000
        // doubles it to 20,000 ms.
        double const sending_us = static_cast<double>(self->moved_since_ - self->transfer_since_);
        double rate = sending_us > 0 ? static_cast<double>(bytes) * 1e6 / sending_us : 0;
        if (self->expected_rate_ > 0 && (rate <= 0 || self->expected_rate_ < rate)) rate = self->expected_rate_;
        if (rate <= 0 || bytes <= 0) return 0;
        // The cap keeps a tiny rate from producing a number that long long cannot hold.
        return static_cast<long long>(std::min(2e3 * static_cast<double>(bytes) / rate, 1e12));
    }

    // Aborts an upload whose average rate has stayed below the threshold for
    // longer than the low time-out.
    static int Progress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
        // libcurl calls this repeatedly during a transfer, and a non-zero return aborts it. It
        // also records the counts that GetUploadProgress hands out, reports to upload_progress_
        // and runs the stall check, which covers downloads too.
        auto* self = static_cast<VuskCurlPrivate*>(p);
        self->upload_total_ = static_cast<double>(ultotal);
        self->upload_sent_ = static_cast<double>(ulnow);
        // Only a changed count is reported. Perform starts progress_reported_ at -1, so a first
        // count of 0 is reported once as well.
        if (self->upload_progress_ && ultotal > 0 && ulnow != self->progress_reported_) {
            self->progress_reported_ = ulnow;
            self->upload_progress_(ulnow, ultotal);
        }
        // A request without a body has both upload counts at 0 and so counts as fully sent from
        // the start.
        if (self->stall_timeout_ > 0 && Stalled(self, static_cast<long long>(dlnow + ulnow), ulnow >= ultotal)) return 1;
        if (ultotal <= 0 || self->low_threshold_ == 0 || self->low_timeout_ == 0) return 0;
        long long const now = Now();
        double const seconds = static_cast<double>(now - self->start_time_) / 1e6;
        if (seconds <= 0) return 0;
        // The average since start_time_ in kilobits of 1024 bits: 1,280,000 bytes in 10 s are
        // 10,240,000 bits, or 1000 kbps.
        double const rate = static_cast<double>(ulnow) * 8 / seconds / 1024;
        if (rate >= static_cast<double>(self->low_threshold_)) {
            self->below_since_ = 0;
            return 0;
        }
        // The first reading below the threshold only starts the clock, and one reading at or above
        // it sets below_since_ back to 0. Only an unbroken low stretch ends the upload.
        if (self->below_since_ == 0) {
            self->below_since_ = now;
            return 0;
        }
        if (now - self->below_since_ > self->low_timeout_ * 1000) {
            elog("Bitrate has been below threshold (%.3f < %lldkbps) for %lldms total time %lldms", rate,
                 self->low_threshold_, (now - self->below_since_) / 1000, (now - self->start_time_) / 1000);
            self->debug_out_ += "Low bitrate timeout\n";
            return 1;
        }
        return 0;
    }
};

// ---------------------------------------------------------------------------
// VuskCurlPrivate

VuskCurlPrivate::VuskCurlPrivate() {
    // Has to come before InitCurl, which reads the CA path and the share that it prepares.
    OneTimeSetup();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) QZ_FAIL("Unable to initialize CURL");
    InitCurl();
    read_position_ = 0;
    download_count_ = 0;
}

VuskCurlPrivate::~VuskCurlPrivate() {
    // The easy handle goes before the multi handle that holds its connections. Closing those may
    // still call CloseSocket on this object, which works because the members outlive the
    // destructor's body. Either pointer may be null after a failed Renew.
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
}

std::string VuskCurlPrivate::ca_path() {
    std::lock_guard<std::mutex> lock(globals().setup_lock);
    return globals().ca_path;
}

CURLSH* VuskCurlPrivate::shared_data() {
    std::lock_guard<std::mutex> lock(globals().setup_lock);
    return globals().shared_data;
}

long long VuskCurlPrivate::dns_timeout() { return globals().dns_timeout.load(); }

void VuskCurlPrivate::set_dns_timeout(long long seconds) { globals().dns_timeout.store(seconds); }

// Sets what holds for the handle's whole life; Perform adds what belongs to one request. The
// callbacks receive this object's address, so the object must outlive the handle and not move.
void VuskCurlPrivate::InitCurl() {
    CURL* c = curl_easy_init();
    if (c == nullptr) QZ_FAIL("Unable to initialize CURL");
    curl_ = c;
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    std::string const ca = ca_path();
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    // The empty name turns cookie handling on without reading a file.
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // cookies live in this handle only
    // The proxy detector has applied the bypass list already; an empty list
    // keeps libcurl from reading no_proxy a second time.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (CURLSH* share = shared_data()) curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, VuskCurlCallbacks::OpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, VuskCurlCallbacks::SocketOpened);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, VuskCurlCallbacks::CloseSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, VuskCurlCallbacks::Prereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
    // Redirects the library follows itself (when asked to) stay on the web.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

// Starts over with new handles, so cookies, open connections and options set directly on the old
// handle end here.
void VuskCurlPrivate::Renew() {
    CURL* old = curl_;
    // Cleared first, so that the destructor does not free the old handle again should a later step
    // raise.
    curl_ = nullptr;
    curl_easy_cleanup(old);
    // The multi handle keeps the connections: they go with it.
    curl_multi_cleanup(multi_);
    multi_ = curl_multi_init();
    if (multi_ == nullptr) QZ_FAIL("Unable to initialize CURL");
    InitCurl();
}

// Makes a fresh object with default settings; nothing is carried over from this one.
quarlo::CurlInterface* VuskCurlPrivate::clone() const { return new VuskCurlPrivate(); }

void VuskCurlPrivate::set_header_handler(void (*fn)(char*, void*)) { header_handler_ = fn; }
void VuskCurlPrivate::set_header_handler_ctx(void* ctx) { header_handler_ctx_ = ctx; }
void VuskCurlPrivate::set_low_threshold(long long kbps) { low_threshold_ = kbps; }
void VuskCurlPrivate::set_low_timeout(long long ms) { low_timeout_ = ms; }
void VuskCurlPrivate::set_connect_timeout(int ms) { connect_timeout_ = ms; }
void VuskCurlPrivate::set_logip(bool on) { logip_ = on; }

void VuskCurlPrivate::FollowLocationRedirect(bool on) { curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, on ? 1L : 0L); }

void VuskCurlPrivate::IgnoreSslErrors(bool on) {
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, on ? 0L : 1L);
    // 2 demands that the certificate names the host and 0 turns that check off. Both options apply
    // to the current handle.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, on ? 0L : 2L);
}

void VuskCurlPrivate::TrackPerformance(bool on) {
    // A count rather than a flag, so that nested users can each switch it on and off. Surplus
    // calls with false stop at 0.
    track_performance_ += on ? 1 : -1;
    if (track_performance_ < 0) track_performance_ = 0;
}

void VuskCurlPrivate::DumpTiming() const {
    // Each time runs from the start of the transfer, so the connect time contains the DNS time.
    // The numbers belong to the current handle and must be read before Renew.
    double dns = 0, connect = 0, pretransfer = 0, starttransfer = 0, total = 0;
    curl_easy_getinfo(curl_, CURLINFO_NAMELOOKUP_TIME, &dns);
    curl_easy_getinfo(curl_, CURLINFO_CONNECT_TIME, &connect);
    curl_easy_getinfo(curl_, CURLINFO_PRETRANSFER_TIME, &pretransfer);
    curl_easy_getinfo(curl_, CURLINFO_STARTTRANSFER_TIME, &starttransfer);
    curl_easy_getinfo(curl_, CURLINFO_TOTAL_TIME, &total);
    elog("DNS lookup time %.3f:", dns);
    elog("Connect time %.3f:", connect);
    elog("Pre-transfer time %.3f:", pretransfer);
    elog("Start-transfer time %.3f:", starttransfer);
    elog("Total time %.3f:", total);
}

// Collects headers for the next request only: Perform frees the list when it ends, whatever the
// outcome.
void VuskCurlPrivate::AddHeader(char const* name, char const* value) {
    if (name == nullptr || *name == '\0') QZ_FAIL("Header without a name");
    // A line break would smuggle further header lines into the request.
    if (has_line_break(name) || has_line_break(value)) QZ_FAIL("Header lines may not hold line breaks");
    std::string line = std::string(name) + ":";
    // A null value leaves "Name:", which libcurl takes as an order to leave out its own header of
    // that name.
    if (value != nullptr) line += std::string(" ") + value;
    // libcurl copies the line. On failure it returns null and the old list stays valid, so
    // headers_ is replaced only after the check.
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (next == nullptr) QZ_FAIL("Out of memory");
    headers_ = next;
}

void VuskCurlPrivate::GetUploadProgress(double* total, double* sent) const {
    if (total != nullptr) *total = upload_total_;
    if (sent != nullptr) *sent = upload_sent_;
}

void VuskCurlPrivate::DownloadTo(unsigned char* buffer, unsigned long capacity) {
    // Holds for one request, since Perform forgets the buffer at its end; the memory must stay
    // valid until then. A null buffer sends the body to response_ again.
    download_buffer_ = buffer;
    download_capacity_ = buffer != nullptr ? capacity : 0;
}

// The file is opened only in Perform and takes precedence over a buffer.
void VuskCurlPrivate::DownloadTo(char const* path) { download_path_ = path != nullptr ? path : ""; }

void VuskCurlPrivate::SetProxy(char const* url) {
    char const* proxy = proxy_.GetProxyForURL(url);
    // The redirect checks and the memory of good addresses depend on this flag. It is worked out
    // for each URL, because a redirect's target may need another route.
    proxied_ = proxy != nullptr;
    // An empty text also keeps the library from reading the environment
    // itself, so the detector alone decides.
    curl_easy_setopt(curl_, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
}

// ---------------------------------------------------------------------------
// Requests

int VuskCurlPrivate::Transfer(char* error_text) {
    // Runs the transfer, at most once more with a remembered address, and turns the result into a
    // status: the HTTP code, 200 for a file URL, or -1 for any failed transfer.
    error_text[0] = '\0';
    response_.clear();
    body_bytes_ = 0;
    body_too_large_ = false;
    debug_in_.clear();
    debug_out_.clear();
    start_time_ = Now();
    below_since_ = 0;
    ResetStall();
    CURLcode res = static_cast<CURLcode>(RunOnce(error_text));

    char* effective = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective);
    std::string host, port;
    host_and_port(effective, host, port);
    std::string const key = host + ":" + port;
    CurlGlobals& g = globals();

    // A time-out during name resolution has the same code as any other, so only the library's
    // error text tells it apart.
    bool const resolve_failed =
        res == CURLE_COULDNT_RESOLVE_HOST ||
        (res == CURLE_OPERATION_TIMEDOUT && std::strncmp(error_text, "Resolving timed out", 19) == 0);
    // Only the request's own host: repeating a request whose redirects
    // libcurl already followed would send their bodies again.
    long redirects = 0;
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_COUNT, &redirects);
    if (resolve_failed && redirects == 0 && !proxied_ && !host.empty()) {
        std::string address;
        {
            std::lock_guard<std::mutex> lock(g.good_addresses_lock);
            auto it = g.good_addresses.find(key);
            if (it != g.good_addresses.end()) address = it->second;
        }
        if (!address.empty()) {
            log("Unable to resolve %s, using its last good address %s", host.c_str(), address.c_str());
            // An IPv6 address needs brackets here because its colons would run into those of the
            // entry. The entry reads host:port:address:port and changes only where the connection
            // goes; the Host header and the certificate check keep the URL's name.
            std::string const literal = address.find(':') != std::string::npos ? "[" + address + "]" : address;
            std::string const connect_to = key + ":" + literal + ":" + port;
            curl_slist* list = curl_slist_append(nullptr, connect_to.c_str());
            curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, list);
            // Nothing was sent or received: start the body and counts afresh.
            upload_total_ = upload_sent_ = 0;
            read_position_ = 0;
            download_count_ = 0;
            body_bytes_ = 0;
            body_too_large_ = false;
            if (upload_file_ != nullptr) quarlo::fseek64(upload_file_, 0, SEEK_SET);
            response_.clear();
            start_time_ = Now();
            below_since_ = 0;
            ResetStall();
            error_text[0] = '\0';
            res = static_cast<CURLcode>(RunOnce(error_text));
            // libcurl keeps a pointer to the list and no copy, so the option is cleared before the
            // list is freed.
            curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, nullptr);
            curl_slist_free_all(list);
            // The text belongs to the handle and the second run may have replaced it, so the
            // earlier pointer is not used again.
            curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective);
        }
    }

    char* ip = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_PRIMARY_IP, &ip);
    // Through a proxy the primary address would be the proxy's, which must not be filed under the
    // target's name.
    if (!proxied_ && ip != nullptr && *ip != '\0' && !host.empty() && res != CURLE_COULDNT_RESOLVE_HOST) {
        std::lock_guard<std::mutex> lock(g.good_addresses_lock);
        g.good_addresses[key] = ip;
    }

    // An announced length over the limit ends with CURLE_FILESIZE_EXCEEDED, while a body that only
    // turns out too long sets body_too_large_ in WriteBody.
    if (body_too_large_ || res == CURLE_FILESIZE_EXCEEDED) {
        // What arrived is of no use and may be large: let it go at once.
        std::string().swap(response_);
        elog("Response body exceeds %lld bytes", response_limit_);
        debug_out_ += "Response too large\n";
        if (res == CURLE_OK) res = CURLE_WRITE_ERROR;
    }
    if (res != CURLE_OK) {
        // The buffer holds the more specific message but may be empty, for which the general text
        // of the code stands in.
        char const* text = error_text[0] != '\0' ? error_text : curl_easy_strerror(res);
        if (res == CURLE_OPERATION_TIMEDOUT) {
            log("Operation Timeout after %.3f", static_cast<double>(Now() - start_time_) / 1e6);
            // The low-speed limit also ends with the time-out code; the message separates it from
            // the overall time limit.
            if (std::strncmp(error_text, "Operation too slow", 18) == 0) {
                elog("Transfer below %lld bytes/s for %d s, total time %lldms", low_speed_bytes_, low_speed_seconds_,
                     (Now() - start_time_) / 1000);
                debug_out_ += "Low speed timeout\n";
            }
        }
        if (failure_trace_) log("Connection error %d (%s)", static_cast<int>(res), text);
        // Lies outside 200 to 299, so Perform logs the exchange and renews the handles.
        return -1;
    }
    // A file URL has no HTTP answer and its response code would be 0.
    if (effective != nullptr && starts_with_nocase(effective, "file://")) return 200;
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
}

// Drives one transfer in the caller's thread and returns a CURLcode as int. The multi interface is
// used in place of a single blocking call so that the abort check gets its turn between steps.
int VuskCurlPrivate::RunOnce(char* error_text) {
    auto aborted = [error_text] {
        std::snprintf(error_text, CURL_ERROR_SIZE, "Aborted: the caller's work has ended");
        return static_cast<int>(CURLE_ABORTED_BY_CALLBACK);
    };
    // Asked before the handle is added, so this return has nothing to remove.
    if (AbortRequested()) return aborted();
    if (curl_multi_add_handle(multi_, curl_) != CURLM_OK) return static_cast<int>(CURLE_FAILED_INIT);
    CURLcode res = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi_, &running);
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl_) {
                // Copied at once: the message is no longer valid after the handle has been
                // removed.
                res = msg->data.result;
                done = true;
            }
        }
        // Looked at before the abort check, so a transfer that has just finished keeps its own
        // result.
        if (done) break;
        if (mc == CURLM_OK && AbortRequested()) {
            res = static_cast<CURLcode>(aborted());
            break;
        }
        // Returns early when a socket is ready; otherwise kAbortCheckMs bounds the delay before
        // the next look at the abort check.
        if (mc == CURLM_OK) mc = curl_multi_poll(multi_, nullptr, 0, kAbortCheckMs, nullptr);
        if (mc != CURLM_OK) {
            // A multi error has no matching CURLcode, so its text goes into error_text and
            // Transfer logs that rather than the text of the substitute code.
            std::snprintf(error_text, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
            res = CURLE_FAILED_INIT;
            break;
        }
    }
    // Every way out of the loop comes through here. The handle must leave the multi handle before
    // it can be added again, and removing it midway ends its transfer.
    curl_multi_remove_handle(multi_, curl_);
    return static_cast<int>(res);
}

// Runs the request whose URL, method and body the caller has already set on the handle, then
// resets the per-request state. The cache time is in seconds.
int VuskCurlPrivate::Perform(long long dns_cache_timeout) {
    upload_total_ = upload_sent_ = 0;
    progress_reported_ = -1;
    redirect_.clear();
    read_position_ = 0;
    download_count_ = 0;

    // Whatever happens, the request's own settings end with it.
    struct Cleanup {
        // Created before the first step that can raise, so the headers and the download file are
        // released then too. It uses self->curl_ and not c, because Renew may have replaced the
        // handle by the time it runs.
        VuskCurlPrivate* self;
        ~Cleanup() {
            CURL* c = self->curl_;
            if (c != nullptr) {
                curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
                curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
                curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
            }
            curl_slist_free_all(self->headers_);
            self->headers_ = nullptr;
            self->download_buffer_ = nullptr;
            self->download_capacity_ = 0;
            self->download_path_.clear();
            self->discard_next_ = false;
            if (self->download_file_ != nullptr) fclose(self->download_file_);
            self->download_file_ = nullptr;
        }
    } cleanup{this};

    CURL* c = curl_;
    if (headers_ != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, static_cast<long>(dns_cache_timeout));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, VuskCurlCallbacks::WriteHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, VuskCurlCallbacks::SeekBody);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, this);
    if (!download_path_.empty()) {
        // Opened before anything is sent, so an existing file is emptied even when the request
        // then fails.
        download_file_ = quarlo::fopen_utf8(download_path_.c_str(), "wb");
        if (download_file_ == nullptr) QZ_FAIL("Unable to open download file");
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, VuskCurlCallbacks::WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    // A body announced as too long is refused before any of it arrives.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(discard_next_ ? 0 : response_limit_));

    // Local to this call, so the handle must not keep the pointer afterwards; it is detached on
    // both ways out.
    char error_text[CURL_ERROR_SIZE];
    error_text[0] = '\0';
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    // Verbose mode has to be on for libcurl to call Debug, which collects the text for the failure
    // log.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, VuskCurlCallbacks::Debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, this);
    // Progress is switched on only when something needs it; otherwise the counts of
    // GetUploadProgress stay at the zeros set above.
    if (track_performance_ > 0 || (low_threshold_ != 0 && low_timeout_ != 0) || upload_progress_ ||
        stall_timeout_ > 0) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, VuskCurlCallbacks::Progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    } else {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    }
    if (connect_timeout_ != 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_));
    // Works only with both values positive. The zeros are written out because options stay on the
    // handle and an earlier request's limit would remain.
    bool const low_speed = low_speed_bytes_ > 0 && low_speed_seconds_ > 0;
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, low_speed ? static_cast<long>(low_speed_bytes_) : 0L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, low_speed ? static_cast<long>(low_speed_seconds_) : 0L);

    int const status = Transfer(error_text);

    if (logip_) {
        char* ip = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0') {
            dlog("Connected to IP address: %s", ip);
        }
    }
    // This includes -1 and a 301, so Follow301 sends each repeat on new handles. The reply's text
    // is kept in the object and survives the renewal.
    if (status < 200 || status > 299) {
        // What the peer sent may be large and hold secrets: masked, and the
        // body only as a short excerpt.
        if (failure_trace_) {
            log("Connection info:");
            log("Out:");
            // Masked first and cut afterwards: a cut through the middle of a secret could leave a
            // piece that the masking no longer recognises.
            log("%s", quarlo::MaskSecretValues(masked(debug_out_)).substr(0, kLoggedExchange).c_str());
            log("In:");
            log("%s", quarlo::MaskSecretValues(masked(debug_in_)).substr(0, kLoggedExchange).c_str());
            log("Body (%zu bytes): %s", response_.size(), quarlo::LoggableExcerpt(response_).c_str());
            DumpTiming();
        }
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        Renew();
    }
    return status;
}

std::string VuskCurlPrivate::RedirectTarget(std::string const& old_url) const {
    size_t const colon = redirect_.find(':');
    if (colon == std::string::npos) return "";
    std::string const target = quarlo::trim(redirect_.substr(colon + 1));
    // Anything not starting with a slash is returned as it stands. A relative "c" therefore
    // reaches Follow301 without a scheme and is refused there.
    if (target.empty() || target[0] != '/') return target;
    // Scheme and authority of the old URL: up to its path, query or fragment.
    size_t const authority = old_url.find("//");
    if (authority == std::string::npos) return old_url + target;
    // The search starts two characters on, past the "//" that would otherwise match.
    size_t const end = old_url.find_first_of("/?#", authority + 2);
    return (end == std::string::npos ? old_url : old_url.substr(0, end)) + target;
}

// Repeats a GET or POST on the target of each 301 answer, at most five
// times. A POST (its body, the login's password among them) or a request with
// credentials is repeated only on its own host; the check before each
// request (Prereq) keeps a redirect from outside off internal addresses.
template <class Once>
int VuskCurlPrivate::Follow301(char const* url, bool body, Once once) {
    std::string current = url != nullptr ? url : "";
    if (chained_ && !origin_url_.empty()) {
        // A hop of the caller's chain: checked as a redirect of its origin.
        redirect_hop_ = 1;
    } else {
        origin_url_ = current;
        redirect_hop_ = 0;
    }
    struct EndOfCall {
        VuskCurlPrivate* self;
        ~EndOfCall() {
            if (self->chained_) return;
            self->origin_url_.clear();
            self->redirect_hop_ = 0;
        }
    } const end{this};
    // Decided before the first request, because Perform frees headers_ when it ends and later hops
    // could no longer tell.
    bool const guarded = body || carries_credentials(url, headers_);
    int status = once(url);
    for (int hops = 0; status == 301; ++hops) {
        // Here and in the refusals below the loop just ends, so the caller receives the 301 itself
        // as the status.
        if (hops == kMaxRedirects) {
            log("Not following more than %d redirects", kMaxRedirects);
            break;
        }
        std::string const next = RedirectTarget(current);
        if (next.empty()) {
            log("Redirect without a location");
            break;
        }
        bool const web = starts_with_nocase(next, "http://") || starts_with_nocase(next, "https://");
        // Leaving https for http is refused even on the same host and without credentials.
        bool const downgrade = starts_with_nocase(current, "https://") && !starts_with_nocase(next, "https://");
        bool const elsewhere = origin_of(next.c_str()) != origin_of(origin_url_.c_str());
        if (!web || downgrade || (guarded && elsewhere)) {
            log("Not following a redirect from %s to %s", current.c_str(), next.c_str());
            break;
        }
        current = next;
        // A value above 0 tells Prereq and OpenSocket that the coming request is a redirect.
        redirect_hop_ = hops + 1;
        status = once(current.c_str());
    }
    return status;
}

int VuskCurlPrivate::Get(char const* url, int timeout_ms) {
    return Follow301(url, false, [this, timeout_ms](char const* u) {
        curl_easy_setopt(curl_, CURLOPT_URL, u);
        // Also undoes the method a previous Post or Put left on the handle.
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        // 0 means no limit to libcurl, so zero and negative values both wait without an overall
        // time limit.
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms > 0 ? timeout_ms : 0));
        upload_body_ = nullptr;
        upload_length_ = 0;
        SetProxy(u);
        return Perform(dns_timeout());
    });
}

int VuskCurlPrivate::Post(char const* url, char const* data, unsigned long length, int timeout_ms) {
    if (data == nullptr && length > 0) QZ_FAIL("No data for a POST of %lu bytes", length);
    // The lambda sets up everything afresh for each hop, so a repeat is again a POST with the full
    // body. The data is not copied here and must stay valid until the call returns.
    return Follow301(url, true, [this, data, length, timeout_ms](char const* u) {
        curl_easy_setopt(curl_, CURLOPT_URL, u);
        curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(curl_, CURLOPT_POST, 1L);
        // With no fields given libcurl asks ReadBody for the body, and the size has to be
        // announced separately in the next line.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
        curl_easy_setopt(curl_, CURLOPT_READFUNCTION, VuskCurlCallbacks::ReadBody);
        curl_easy_setopt(curl_, CURLOPT_READDATA, this);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms > 0 ? timeout_ms : 0));
        upload_body_ = data;
        upload_length_ = length;
        SetProxy(u);
        int const status = Perform(dns_timeout());
        upload_body_ = nullptr;
        return status;
    });
}

// Sends a file when one is named and the memory block otherwise. It does not pass through
// Follow301, so a 301 comes back to the caller as the status.
int VuskCurlPrivate::Put(char const* url, char const* data, unsigned long length, char const* file, int timeout_ms,
                         int dns_cache_timeout) {
    if (file == nullptr && data == nullptr && length > 0) QZ_FAIL("No data for a PUT of %lu bytes", length);
    unsigned long long size = length;
    if (file != nullptr) {
        upload_file_ = quarlo::fopen_utf8(file, "rb");
        if (upload_file_ == nullptr) QZ_FAIL("Unable to open specified file");
        // Stays -1 when the seek fails, so that one test covers every way of not learning the
        // size.
        long long end = -1;
        if (quarlo::fseek64(upload_file_, 0, SEEK_END) == 0) end = quarlo::ftell64(upload_file_);
        if (end < 0 || quarlo::fseek64(upload_file_, 0, SEEK_SET) != 0) {
            // Closed by hand because the guard below does not exist yet at this point.
            fclose(upload_file_);
            upload_file_ = nullptr;
            QZ_FAIL("Unable to open specified file");
        }
        size = static_cast<unsigned long long>(end);
    }
    struct CloseFile {
        VuskCurlPrivate* self;
        ~CloseFile() {
            if (self->upload_file_ != nullptr) fclose(self->upload_file_);
            self->upload_file_ = nullptr;
            self->upload_body_ = nullptr;
            self->origin_url_.clear();
        }
    } close_file{this};
    origin_url_ = url != nullptr ? url : "";

    curl_easy_setopt(curl_, CURLOPT_URL, url);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms > 0 ? timeout_ms : 0));
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, VuskCurlCallbacks::ReadBody);
    curl_easy_setopt(curl_, CURLOPT_READDATA, this);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    upload_body_ = file != nullptr ? nullptr : data;
    upload_length_ = size;
    SetProxy(url);
    // A negative value selects the process-wide setting, and 0 is passed on as given.
    return Perform(dns_cache_timeout >= 0 ? dns_cache_timeout : dns_timeout());
}

int VuskCurlPrivate::Delete(char const* url) {
    origin_url_ = url != nullptr ? url : "";
    struct EndOfCall {
        VuskCurlPrivate* self;
        ~EndOfCall() { self->origin_url_.clear(); }
    } const end{this};
    curl_easy_setopt(curl_, CURLOPT_URL, url);
    // Gives a request without a body; the custom method below then changes only the word sent.
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, "DELETE");
    upload_body_ = nullptr;
    upload_length_ = 0;
    SetProxy(url);
    int status = 0;
    try {
        status = Perform(dns_timeout());
    } catch (...) {
        // The handle may be null here if renewing it was what failed.
        if (curl_ != nullptr) curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
        throw;
    }
    // The custom method stays on a handle until cleared, and a later Get would go out as DELETE.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    return status;
}

// ---------------------------------------------------------------------------
// Registry and handles

namespace quarlo {

// Building the default prototype also runs the one-time set-up, so a failure there shows up at the
// first use of the registry.
CurlInjector::CurlInjector() : default_(std::make_shared<VuskCurlPrivate>()) {}

CurlInjector& CurlInjector::singleton() {
    static CurlInjector* instance = new CurlInjector();
    return *instance;
}

void CurlInjector::set_default(std::shared_ptr<CurlInterface> const& prototype) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = prototype;
}

void CurlInjector::inject(std::string const& name, std::shared_ptr<CurlInterface> const& prototype) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier entry of the same name. A null prototype makes create fall back to the
    // default.
    prototypes_[name] = prototype;
}

std::shared_ptr<CurlInterface> CurlInjector::create(std::string const& name) const {
    std::shared_ptr<CurlInterface> prototype;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = prototypes_.find(name);
        // The copied pointer keeps the prototype alive after the lock is released, even if it is
        // replaced meanwhile, and the cloning below does not hold up other threads.
        prototype = it != prototypes_.end() && it->second ? it->second : default_;
    }
    if (!prototype) QZ_FAIL("No HTTP implementation for %s", name.c_str());
    return std::shared_ptr<CurlInterface>(prototype->clone());
}

namespace {

// Escapes length bytes (all of them, NULs included); an empty text stays empty.
std::string escape(char const* text, size_t length) {
    static CURL* handle = curl_easy_init();
    if (handle == nullptr) throw std::runtime_error("curl_easy_init failed");
    // Handled apart because curl_easy_escape takes a length of 0 as a request to measure the text
    // itself.
    if (text != nullptr && length == 0) return "";
    char* escaped =
        text != nullptr && length <= INT32_MAX ? curl_easy_escape(handle, text, static_cast<int>(length)) : nullptr;
    if (escaped == nullptr) throw std::runtime_error("curl_easy_escape failed");
    std::string s(escaped);
    curl_free(escaped);
    return s;
}

}  // namespace

std::string mask_credentials(std::string const& header_lines) { return masked(header_lines); }

std::string url_encode(char const* text) { return escape(text, text != nullptr ? std::strlen(text) : 0); }

// Builds "name=value" pairs joined by "&"; a null value in place of the object gives "". For
// example {"a":1,"b":true,"c":null,"d":"x y"} becomes "a=1&b=1&d=x%20y".
std::string json_to_query_str(Json::Value const& object) {
    if (!object.isNull() && !object.isObject()) QZ_FAIL("Query parameters must be a JSON object");
    std::string query;
    for (std::string const& name : object.getMemberNames()) {
        Json::Value const& v = object[name];
        std::string value;
        switch (v.type()) {
            case Json::intValue:
                value = std::to_string(v.asLargestInt());
                break;
            case Json::uintValue:
                value = std::to_string(v.asLargestUInt());
                break;
            case Json::booleanValue:
                value = v.asBool() ? "1" : "0";
                break;
            case Json::realValue:
                value = quarlo::to_string(v.asDouble());
                break;
            case Json::stringValue:
                value = v.asString();
                break;
            case Json::arrayValue:
            case Json::objectValue: {
                Json::StreamWriterBuilder builder;
                builder["indentation"] = "";
                // Nested values travel as compact JSON. The line feed is part of the value and is
                // encoded with it: [1,2] becomes "%5B1%2C2%5D%0A".
                value = Json::writeString(builder, v) + "\n";
                break;
            }
            case Json::nullValue:
                break;
        }
        // Null values and empty texts are dropped together with their names, whereas false and 0
        // are sent as "0".
        if (name.empty() || value.empty()) continue;
        if (!query.empty()) query += "&";
        query += escape(name.data(), name.size()) + "=" + escape(value.data(), value.size());
    }
    return query;
}

}  // namespace quarlo

// The second initialiser reads the member name, which therefore has to be declared before impl in
// the class. A null name becomes "" and is looked up like any other.
VuskCurl::VuskCurl(char const* n) : name(n != nullptr ? n : ""), impl(quarlo::CurlInjector::singleton().create(name)) {}
