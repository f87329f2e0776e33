// The embedded HTTP server's core: options, listening ports and the access
// list, the master thread with its bounded accept queue, the workers that
// read, check and authorise each request, and the C interface of the server.
#include "control/mg_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // tcp_info with the bytes the peer acknowledged
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <chrono>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "control/mg_internal.h"
#include "control/mg_parse.h"

namespace mg_server {

namespace {

char const* const kOptionTable[] = {
    "C", "cgi_extensions", ".cgi,.pl,.php",
    "E", "cgi_environment", nullptr,
    "G", "put_delete_passwords_file", nullptr,
    "I", "cgi_interpreter", nullptr,
    "P", "protect_uri", nullptr,
    "R", "authentication_domain", "mydomain.com",
    "S", "ssi_extensions", ".shtml,.shtm",
    "a", "access_log_file", nullptr,
    "c", "ssl_chain_file", nullptr,
    "d", "enable_directory_listing", "yes",
    "e", "error_log_file", nullptr,
    "g", "global_passwords_file", nullptr,
    "i", "index_files", "index.html,index.htm,index.cgi",
    "k", "enable_keep_alive", "no",
    "l", "access_control_list", nullptr,
    "M", "max_request_size", "16384",
    "m", "extra_mime_types", nullptr,
    "p", "listening_ports", "8080",
    // No default root: a server nobody gave a folder serves no files.
    "r", "document_root", nullptr,
    "s", "ssl_certificate", nullptr,
    "t", "num_threads", "10",
    "u", "run_as_user", nullptr,
    "x", "ssl_certificate_str", nullptr,
    nullptr,
};
static_assert(sizeof(kOptionTable) / sizeof(kOptionTable[0]) == NUM_OPTIONS * 3 + 1);

std::atomic<long> mg_server_socket_timeout_ms{15000};
std::atomic<long> mg_server_accept_poll_ms{200};
std::atomic<int> mg_server_max_open_per_address{256};
std::atomic<int> mg_server_max_open_total{1024};
std::atomic<int64_t> mg_server_spool_budget{int64_t{64} << 20};
std::atomic<int64_t> mg_server_body_file_budget{int64_t{1} << 30};
std::atomic<long> mg_server_nonce_lifetime_ms{300000};
std::atomic<int64_t> mg_server_reply_memory_budget{int64_t{64} << 20};
std::atomic<int64_t> mg_server_reply_spill_budget{int64_t{1} << 30};

int mg_server_option_index(char const* name) {
    for (int i = 0; i < NUM_OPTIONS; ++i) {
        if (strcmp(kOptionTable[i * 3], name) == 0 || strcmp(kOptionTable[i * 3 + 1], name) == 0) return i;
    }
    return -1;
}

// An unsigned decimal number at *p (at most `limit`), moving *p past it.
bool mg_server_number(char const** p, long limit, long* value) {
    char const* s = *p;
    long v = 0;
    int digits = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s++ - '0');
        if (++digits > 10 || v > limit) return false;
    }
    if (digits == 0) return false;
    *value = v;
    *p = s;
    return true;
}

// 1 allowed, 0 denied, -1 when the list does not parse (reported).
int mg_server_check_acl(mg_connection* conn, uint32_t remote_ip) {
    char const* list = option(conn->ctx, ACCESS_CONTROL_LIST);
    if (list == nullptr) return 1;
    char verdict = '-';
    for (std::string const& entry : split_list(list)) {
        char const flag = entry[0];
        char const* p = entry.c_str() + 1;
        long octet[4] = {};
        bool ok = true;
        bool too_big = false;
        for (int i = 0; i < 4 && ok; ++i) {
            if (i > 0 && *p++ != '.') ok = false;
            if (ok && !mg_server_number(&p, 99999, &octet[i])) ok = false;
            if (ok && octet[i] > 255) too_big = true;
        }
        if (!ok) {
            cry(conn, "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
            return -1;
        }
        if (flag != '+' && flag != '-') {
            cry(conn, "%s: flag must be + or -: [%s]", "check_acl", entry.c_str());
            return -1;
        }
        if (too_big) {
            cry(conn, "%s: bad ip address: [%s]", "check_acl", entry.c_str());
            return -1;
        }
        long bits = 32;
        if (*p == '/') {
            ++p;
            if (!mg_server_number(&p, 99999, &bits) || *p != '\0') {
                cry(conn, "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
                return -1;
            }
            if (bits > 32) {
                cry(conn, "%s: bad subnet mask: %ld [%s]", "check_acl", bits, entry.c_str());
                return -1;
            }
        } else if (*p != '\0') {
            cry(conn, "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
            return -1;
        }
        uint32_t const subnet = static_cast<uint32_t>((octet[0] << 24) | (octet[1] << 16) | (octet[2] << 8) | octet[3]);
        uint32_t const mask = bits == 0 ? 0u : 0xffffffffu << (32 - bits);
        if ((remote_ip & mask) == (subnet & mask)) verdict = flag;
    }
    return verdict == '+' ? 1 : 0;
}

// A connection record for messages raised outside a connection.
struct PlaceholderConnection {
    explicit PlaceholderConnection(mg_context* ctx) {
        conn.ctx = ctx;
        conn.request_info.user_data = ctx->user_data;
        conn.request_info.status_code = -1;
    }
    mg_connection conn;
};

void mg_server_free_context(mg_context* ctx) {
    for (char*& value : ctx->option_values) {
        free(value);
        value = nullptr;
    }
    while (ctx->listeners != nullptr) {
        mg_socket* next = ctx->listeners->next;
        close(ctx->listeners->sock);
        delete ctx->listeners;
        ctx->listeners = next;
    }
    tls_free(ctx);
    for (auto const& kept : ctx->spill_pool) close(kept.fd);
    for (int fd : ctx->wake_pipe) {
        if (fd >= 0) close(fd);
    }
    delete ctx;
}

bool mg_server_set_ports(mg_context* ctx) {
    PlaceholderConnection fake(ctx);
    char const* list = option(ctx, LISTENING_PORTS);
    char const* p = list;
    while (*p != '\0') {
        while (*p == ',' || *p == ' ') ++p;
        if (*p == '\0') break;
        char const* const entry = p;
        size_t const entry_len = strcspn(entry, ",");
        char const* q = entry;
        long a[4] = {};
        long port = 0;
        bool has_address = false;
        char const* probe = q;
        bool ok = mg_server_number(&probe, 99999, &a[0]);
        if (ok && *probe == '.') {
            has_address = true;
            for (int i = 1; i < 4 && ok; ++i) ok = *probe++ == '.' && mg_server_number(&probe, 255, &a[i]);
            ok = ok && a[0] <= 255 && *probe++ == ':' && mg_server_number(&probe, 65535, &port);
        } else if (ok) {
            port = a[0];
            ok = port <= 65535;
        }
        q = probe;
        int is_ssl = 0, is_proxy = 0;
        if (ok && *q == 's') {
            is_ssl = 1;
            ++q;
        } else if (ok && *q == 'p') {
            is_proxy = 1;
            ++q;
        }
        if (!ok || (*q != ',' && *q != '\0')) {
            cry(&fake.conn, "%s: %.*s: invalid port spec. Expecting list of: %s", "set_ports_option",
                static_cast<int>(entry_len), entry, "[IP_ADDRESS:]PORT[s|p]");
            return false;
        }
        if (is_ssl && ctx->tls_context == nullptr) {
            cry(&fake.conn, "Cannot add SSL socket, is -ssl_cert option set?");
            return false;
        }
        auto* sock = new (std::nothrow) mg_socket{};
        if (sock == nullptr) {
            cry(&fake.conn, "%s: %s", "set_ports_option", strerror(ENOMEM));
            return false;
        }
        sock->lsa.len = sizeof(sock->lsa.sin);
        sock->lsa.sin.sin_family = AF_INET;
        sock->lsa.sin.sin_port = htons(static_cast<uint16_t>(port));
        sock->lsa.sin.sin_addr.s_addr =
            has_address ? htonl(static_cast<uint32_t>((a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3])) : htonl(INADDR_ANY);
        sock->is_ssl = is_ssl;
        sock->is_proxy = is_proxy;
        snprintf(sock->port_spec, sizeof(sock->port_spec), "%s", entry);
        int const on = 1;
        // Non-blocking: a client gone between poll and accept must not stop the listening thread.
        sock->sock = socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 6);
        if (sock->sock < 0 || setsockopt(sock->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
            bind(sock->sock, reinterpret_cast<sockaddr*>(&sock->lsa.sin), sock->lsa.len) != 0 ||
            // The kernel caps the backlog at its own maximum (net.core.somaxconn):
            // a burst of connects must not find the queue full and wait for
            // a SYN retransmit.
            listen(sock->sock, std::numeric_limits<int>::max()) != 0) {
            int const err = errno;
            if (sock->sock >= 0) close(sock->sock);
            delete sock;
            cry(&fake.conn, "%s: cannot bind to %.*s: %s", "set_ports_option", static_cast<int>(entry_len), entry,
                strerror(err));
            return false;
        }
        sock->next = ctx->listeners;
        ctx->listeners = sock;
        p = entry + entry_len;
    }
    return true;
}

bool mg_server_set_uid(mg_context* ctx) {
    char const* user = option(ctx, RUN_AS_USER);
    if (user == nullptr) return true;
    PlaceholderConnection fake(ctx);
    struct passwd* pw = getpwnam(user);
    if (pw == nullptr) {
        cry(&fake.conn, "%s: unknown user [%s]", "set_uid_option", user);
        return false;
    }
    if (setgid(pw->pw_gid) != 0) {
        cry(&fake.conn, "%s: setgid(%s): %s", "set_uid_option", user, strerror(errno));
        return false;
    }
    if (setuid(pw->pw_uid) != 0) {
        cry(&fake.conn, "%s: setuid(%s): %s", "set_uid_option", user, strerror(errno));
        return false;
    }
    return true;
}

void mg_server_set_timeouts(int sock, long ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void mg_server_set_blocking(int sock, bool blocking) {
    int const flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

void mg_server_wake(mg_context* ctx) {
    char const byte = 1;
    ssize_t const n = write(ctx->wake_pipe[1], &byte, 1);
    (void)n;  // a full pipe already wakes the poll
}

// A connection's reply bytes held in memory, at most; past that (or past
// the server's bound for all connections) they go to its spill file, up to
// kOutboxMaxSpill, beyond which the worker waits for the client.
constexpr int64_t kOutboxMaxMemory = int64_t{4} << 20;
constexpr int64_t kOutboxMaxSpill = int64_t{256} << 20;
// One TLS write at a time; a write that must wait is repeated with the same
// bytes, which stay at the outbox's head until it succeeds.
constexpr int kOutboxTlsChunk = 16384;
constexpr int kOutboxPlainChunk = 1 << 20;
// A file stretch is read into memory this much at a time.
constexpr int64_t kOutboxFileChunk = 65536;
// Past the socket time-out, a reply must have gone out at this average rate.
constexpr int64_t kMinReplyBytesPerSecond = 4096;

void mg_outbox_account(mg_context* ctx, mg_outbox* out, int64_t bytes) {
    out->memory += bytes;
    ctx->out_memory += bytes;
}

void mg_outbox_pop(mg_context* ctx, mg_outbox* out) {
    mg_outbox::Piece& head = out->pieces.front();
    if (head.fd >= 0 && !head.spill) close(head.fd);
    mg_outbox_account(ctx, out, -static_cast<int64_t>(head.bytes.size()));
    out->pieces.pop_front();
}

// A reply's spill file, once the reply has ended, is kept for the next
// reply that spills (a few files, none longer than this): writing over pages
// a file already has costs a fraction of giving a new file its pages, and a
// server whose clients do not read its large replies spills one for each.
// A plain socket sends a stretch of the file by taking the file's pages
// themselves, and holds them until its client has read them, which may be
// after the reply has ended: so a kept file is written again only past the
// furthest byte it ever handed to a socket (those of a client that reads
// nothing, the ones worth keeping, it never handed any).
constexpr size_t kSpillPoolFiles = 8;
constexpr int64_t kSpillPoolFileMax = int64_t{16} << 20;
constexpr int64_t kSpillPoolBaseMax = int64_t{8} << 20;
constexpr int64_t kSpillPoolMinRoom = int64_t{256} << 10;
constexpr int64_t kSpillPage = 4096;

// Frees everything the outbox holds (its bytes are not sent).
void mg_outbox_clear(mg_context* ctx, mg_outbox* out) {
    while (!out->pieces.empty()) mg_outbox_pop(ctx, out);
    if (out->spill_fd >= 0) {
        // (spill_sent starts at the file's base.)
        int64_t const base = (out->spill_sent + kSpillPage - 1) / kSpillPage * kSpillPage;
        int64_t const size = std::max(out->spill_size, out->spill_base + out->spill_end);
        bool kept = false;
        if (base <= kSpillPoolBaseMax && size <= kSpillPoolFileMax && size - base >= kSpillPoolMinRoom) {
            std::lock_guard<std::mutex> lock(ctx->spill_pool_mutex);
            if (ctx->spill_pool.size() < kSpillPoolFiles) {
                ctx->spill_pool.push_back({out->spill_fd, base, size});
                kept = true;
            }
        }
        if (!kept) close(out->spill_fd);
    }
    ctx->out_spilled -= out->spill_end;
    out->spill_fd = -1;
    out->spill_end = 0;
    out->spill_base = 0;
    out->spill_sent = 0;
    out->spill_size = 0;
}

// An unlinked temporary file, -1 when none can be made.
int mg_outbox_temp_file() {
    char const* dir = getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = std::string(dir) + "/mg_reply_XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
    return fd;
}

// A spill file for the outbox: the kept one with most room past its base,
// else a new one; false when none can be made.
bool mg_outbox_spill_file(mg_context* ctx, mg_outbox* out) {
    {
        std::lock_guard<std::mutex> lock(ctx->spill_pool_mutex);
        auto& pool = ctx->spill_pool;
        if (!pool.empty()) {
            auto const best = std::max_element(pool.begin(), pool.end(), [](auto const& a, auto const& b) {
                return a.size - a.base < b.size - b.base;
            });
            out->spill_fd = best->fd;
            out->spill_base = best->base;
            out->spill_sent = best->base;
            out->spill_size = best->size;
            pool.erase(best);
            return true;
        }
    }
    out->spill_fd = mg_outbox_temp_file();  // a cleared outbox's base, sent and size are 0
    return out->spill_fd >= 0;
}

// Appends bytes to the outbox: in memory while the bounds allow (and no file
// stretch is last, so that the order holds), else to the spill file. False
// when neither may hold them. `past_budgets`: the server's bounds for all
// connections are not checked (room was made by cutting other replies),
// the connection's own are.
bool mg_outbox_add(mg_context* ctx, mg_outbox* out, char const* buf, int64_t len, bool past_budgets = false) {
    bool const file_last = !out->pieces.empty() && out->pieces.back().fd >= 0;
    if (!file_last && out->memory + len <= kOutboxMaxMemory &&
        (past_budgets || ctx->out_memory.load() + len <= ctx->out_memory_budget)) {
        if (out->pieces.empty() || out->pieces.back().bytes.size() >= static_cast<size_t>(kOutboxFileChunk)) {
            out->pieces.emplace_back();
        }
        out->pieces.back().bytes.append(buf, static_cast<size_t>(len));
        mg_outbox_account(ctx, out, len);
        return true;
    }
    if (out->spill_end + len > kOutboxMaxSpill) return false;
    if ((ctx->out_spilled += len) > ctx->out_spill_budget && !past_budgets) {
        ctx->out_spilled -= len;
        return false;
    }
    if (out->spill_fd < 0 && !mg_outbox_spill_file(ctx, out)) {
        ctx->out_spilled -= len;
        return false;
    }
    int64_t const at = out->spill_base + out->spill_end;
    for (int64_t done = 0; done < len;) {
        ssize_t const n = pwrite(out->spill_fd, buf + done, static_cast<size_t>(len - done), at + done);
        if (n <= 0) {
            ctx->out_spilled -= len;
            return false;
        }
        done += n;
    }
    mg_outbox::Piece* tail = out->pieces.empty() ? nullptr : &out->pieces.back();
    if (tail != nullptr && tail->spill && tail->off + tail->len == at) {
        tail->len += len;
    } else {
        mg_outbox::Piece piece;
        piece.fd = out->spill_fd;
        piece.off = at;
        piece.len = len;
        piece.spill = true;
        out->pieces.push_back(std::move(piece));
    }
    out->spill_end += len;
    return true;
}

// One send from the outbox's head without blocking: > 0 bytes the client
// took, 0 when the outbox is empty, -1 on failure, -2 when the client takes
// nothing now (*events then says what to wait for). `ssl` is the grabbed
// session or null; the socket must be non-blocking.
int64_t mg_outbox_send(mg_context* ctx, mg_outbox* out, int sock, ssl_st* ssl, short* events) {
    while (!out->pieces.empty()) {
        mg_outbox::Piece& head = out->pieces.front();
        if (head.fd < 0) {
            if (head.at < head.bytes.size()) break;
            mg_outbox_pop(ctx, out);
            continue;
        }
        if (head.len == 0) {
            mg_outbox_pop(ctx, out);
            continue;
        }
        *events = POLLOUT;
        if (ssl == nullptr) {
            // A plain socket takes a file stretch straight from the file.
            off_t off = head.off;
            ssize_t const n = sendfile(sock, head.fd, &off, static_cast<size_t>(std::min<int64_t>(head.len, kOutboxPlainChunk)));
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -2 : -1;
            if (n == 0) return -1;  // the file is shorter than the stretch
            head.off += n;
            head.len -= n;
            if (head.spill) out->spill_sent = std::max<int64_t>(out->spill_sent, off);
            if (head.len == 0) mg_outbox_pop(ctx, out);
            return n;
        }
        // The next part of a file stretch comes into memory before it (a TLS
        // write may need the same bytes again).
        mg_outbox::Piece part;
        part.bytes.resize(static_cast<size_t>(std::min(head.len, kOutboxFileChunk)));
        ssize_t const n = pread(head.fd, part.bytes.data(), part.bytes.size(), head.off);
        if (n <= 0) return -1;
        part.bytes.resize(static_cast<size_t>(n));
        head.off += n;
        head.len -= n;
        mg_outbox_account(ctx, out, n);
        out->pieces.push_front(std::move(part));
    }
    if (out->pieces.empty()) return 0;
    mg_outbox::Piece& head = out->pieces.front();
    size_t const left = head.bytes.size() - head.at;
    char const* from = head.bytes.data() + head.at;
    int n;
    *events = POLLOUT;
    if (ssl != nullptr) {
        n = tls_write_nonblocking(ssl, from, static_cast<int>(std::min<size_t>(left, kOutboxTlsChunk)), events);
    } else {
        ssize_t const w = send(sock, from, std::min<size_t>(left, kOutboxPlainChunk), MSG_NOSIGNAL | MSG_DONTWAIT);
        n = w >= 0 ? static_cast<int>(w) : errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -2 : -1;
    }
    if (n == 0) return -1;
    if (n < 0) return n;
    head.at += static_cast<size_t>(n);
    if (head.at == head.bytes.size()) mg_outbox_pop(ctx, out);
    return n;
}

// Sends from the outbox of a connection a worker serves until the client
// takes no more: bytes sent, -1 on failure (*events as above).
int64_t mg_outbox_send_some(mg_connection* conn, short* events) {
    mg_outbox* out = &conn->pending->out;
    if (out->pieces.empty()) return 0;
    GrabSSL grab(conn->ssl);
    if (conn->ssl != nullptr && grab.ssl == nullptr) return -1;
    // A worker's socket is blocking; TLS writes and those from a file must
    // not be (a plain send from memory is told so on its own).
    bool const toggle = grab.ssl != nullptr || std::any_of(out->pieces.begin(), out->pieces.end(),
                                                           [](mg_outbox::Piece const& p) { return p.fd >= 0; });
    if (toggle) mg_server_set_blocking(conn->client.sock, false);
    int64_t total = 0;
    int64_t n;
    while ((n = mg_outbox_send(conn->ctx, out, conn->client.sock, grab.ssl, events)) > 0) total += n;
    if (toggle) mg_server_set_blocking(conn->client.sock, true);
    return n == -1 ? -1 : total;
}

// When a reply the listening thread sends is cut: no byte taken for the
// socket time-out, or, past that time-out, less than the minimum rate on
// average since it began.
int64_t mg_server_reply_deadline(mg_context const* ctx, mg_pending const* p) {
    int64_t const t = ctx->socket_timeout_ms;
    return std::min(p->reply_progress_ms + t,
                    p->reply_start_ms + std::max<int64_t>(t, p->reply_sent * 1000 / kMinReplyBytesPerSecond));
}

// The connection's address, and the server, no longer count it (under the mutex).
void mg_server_uncount(mg_context* ctx, mg_pending const* p) {
    uint32_t const ip = ntohl(p->client.rsa.sin.sin_addr.s_addr);
    auto it = ctx->open_per_address.find(ip);
    if (it != ctx->open_per_address.end() && --it->second <= 0) ctx->open_per_address.erase(it);
    ctx->open_total--;
}

// Gives a connection's grown buffer back to its usual size (kept grown while
// it holds more than that); under no lock.
void mg_server_shrink(mg_context* ctx, mg_pending* p) {
    if (p->buf_size <= ctx->request_size || p->data_len > ctx->request_size) return;
    if (p->buf != nullptr) {
        char* smaller = static_cast<char*>(realloc(p->buf, static_cast<size_t>(ctx->request_size) + 1));
        if (smaller != nullptr) p->buf = smaller;
    }
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->spooled -= p->buf_size - ctx->request_size;
    p->buf_size = ctx->request_size;
}

// How long a client may send nothing before its connection counts as stalled.
constexpr int64_t kStalledMs = 1000;

// Past its first seconds, a request that comes in at less than this rate
// over a second counts as stalled when room is needed.
constexpr int64_t kRequestGraceMs = 2000;
constexpr int64_t kMinRequestBytesPerSecond = 1024;

// Fewer bytes than this in one read do not count as the client heard from.
constexpr int kHeardBytes = 64;

// Counts bytes of the current request into its one-second rate window.
void mg_server_note_rate(mg_pending* p, int n, int64_t now) {
    p->window_bytes += n;
    int64_t const elapsed = now - p->window_ms;
    if (elapsed < 1000) return;
    p->slow = now - p->since_ms >= kRequestGraceMs && p->window_bytes * 1000 < kMinRequestBytesPerSecond * elapsed;
    p->window_ms = now;
    p->window_bytes = 0;
}

// A connection begins to wait for a request (new, or after a reply) at `now`.
void mg_server_start_wait(mg_pending* p, int64_t now) {
    p->since_ms = now;
    p->heard_ms = now;
    p->window_ms = now;
    p->window_bytes = 0;
    p->slow = false;
}

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// True when the Expect value (up to the head's end) is "100-continue".
bool mg_server_is_continue(char const* value, char const* end) {
    size_t const n = strlen("100-continue");
    if (end - value < static_cast<long>(n) || strncasecmp(value, "100-continue", n) != 0) return false;
    char const* p = value + n;
    while (p < end && *p == ' ') ++p;
    return p < end && (*p == '\r' || *p == '\n');
}

// Answers "100 Continue" to a waiting connection without blocking: a fresh
// connection's send buffer always takes it, so anything less is a failure.
bool mg_server_send_continue(mg_pending* p) {
    int const len = static_cast<int>(sizeof(kContinue) - 1);
    if (p->ssl == nullptr) return send(p->client.sock, kContinue, len, MSG_NOSIGNAL | MSG_DONTWAIT) == len;
    GrabSSL grab(p->ssl);
    short events = 0;
    return grab.ssl != nullptr && tls_write_nonblocking(grab.ssl, kContinue, len, &events) == len;
}

// Grows the buffer towards `need` bytes (the whole request) when the bounds
// allow: twice its size at a time, so that a body that trickles in holds no
// more of the server's bound than it has sent. Under no lock.
enum class Grown { yes, too_large, no_room };

Grown mg_server_grow(mg_context* ctx, mg_pending* p, long long need) {
    if (need > ctx->max_spooled_request || need <= p->buf_size) return Grown::too_large;
    long long const to = std::min<long long>(need, 2LL * p->buf_size);
    int64_t const more = to - p->buf_size;
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        if (ctx->spooled + more > ctx->spool_budget) return Grown::no_room;
        ctx->spooled += more;
    }
    char* bigger = static_cast<char*>(realloc(p->buf, static_cast<size_t>(to) + 1));
    if (bigger == nullptr) {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        ctx->spooled -= more;
        return Grown::no_room;
    }
    p->buf = bigger;
    p->buf_size = static_cast<int>(to);
    p->spool_need = need;
    return Grown::yes;
}

// Gives a body's file back, with its share of the file budget (under no lock).
void mg_server_close_body_file(mg_context* ctx, mg_pending* p) {
    if (p->body_fd < 0) return;
    close(p->body_fd);
    p->body_fd = -1;
    p->body_filed = 0;
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->body_files -= p->body_reserved;
    p->body_reserved = 0;
}

// Opens a file for the `rest` of a body when the file budget has room for
// all of it (a declared length is kept whole from the start, so that bodies
// begun can all end). Under no lock.
bool mg_server_file_body(mg_context* ctx, mg_pending* p, int64_t rest) {
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        if (ctx->body_files + rest > ctx->body_file_budget) return false;
        ctx->body_files += rest;
    }
    int const fd = mg_outbox_temp_file();
    if (fd < 0) {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        ctx->body_files -= rest;
        return false;
    }
    p->body_fd = fd;
    p->body_filed = 0;
    p->body_reserved = rest;
    return true;
}

// The body files hold all the server lets them: bodies in files that have
// stalled or go slower than the minimum rate are cut, those heard from
// longest ago first, until `wanted` bytes of the budget are free (marked,
// closed on the listening thread's next pass). Under no lock.
void mg_server_cut_slow_files(mg_context* ctx, std::vector<mg_pending*>* waiting, mg_pending const* keep,
                              int64_t wanted) {
    int64_t const now = now_ms();
    std::vector<mg_pending*> slow;
    for (mg_pending* q : *waiting) {
        if (q == keep || q->cut || q->body_fd < 0) continue;
        if (q->slow || now - q->heard_ms >= kStalledMs) slow.push_back(q);
    }
    std::sort(slow.begin(), slow.end(), [](mg_pending const* a, mg_pending const* b) { return a->heard_ms < b->heard_ms; });
    int64_t freed = 0;
    for (size_t i = 0; i < slow.size() && freed < wanted; ++i) {
        freed += slow[i]->body_reserved;
        mg_server_close_body_file(ctx, slow[i]);
        slow[i]->cut = true;
    }
}

// The grown buffers hold all the server lets them: the bodies that cannot
// be in by their deadline at the rate they have come so far, or that have
// stalled, are cut, those heard from longest ago first, until `wanted` bytes
// are free. Each is only marked (and its buffer given back at once): the
// listening thread closes it on its next pass. Under no lock; `keep` is the
// connection that needs the room.
void mg_server_cut_slow_bodies(mg_context* ctx, std::vector<mg_pending*>* waiting, mg_pending const* keep,
                               int64_t wanted) {
    int64_t const now = now_ms();
    std::vector<mg_pending*> slow;
    for (mg_pending* q : *waiting) {
        if (q == keep || q->cut || q->sending || q->buf_size <= ctx->request_size) continue;
        int64_t const age = std::max<int64_t>(1, now - q->since_ms);
        int64_t const left = std::max<int64_t>(0, q->deadline_ms - now);
        double const rate = static_cast<double>(q->data_len) / static_cast<double>(age);  // bytes a ms
        bool const doomed = static_cast<double>(q->spool_need - q->data_len) > rate * static_cast<double>(left);
        if (doomed || now - q->heard_ms >= kStalledMs) slow.push_back(q);
    }
    std::sort(slow.begin(), slow.end(), [](mg_pending const* a, mg_pending const* b) { return a->heard_ms < b->heard_ms; });
    int64_t freed = 0;
    for (size_t i = 0; i < slow.size() && freed < wanted; ++i) {
        mg_pending* q = slow[i];
        int64_t const grown = q->buf_size - ctx->request_size;
        char* smaller = static_cast<char*>(realloc(q->buf, static_cast<size_t>(ctx->request_size) + 1));
        if (smaller != nullptr) q->buf = smaller;
        {
            std::lock_guard<std::mutex> lock(ctx->mutex);
            ctx->spooled -= grown;
        }
        q->buf_size = ctx->request_size;
        q->data_len = 0;
        q->cut = true;
        freed += grown;
    }
}

// Frees a connection for good (under no lock); the socket is closed when
// `close_socket`, and the address no longer counts it unless that was done.
void mg_server_drop(mg_context* ctx, mg_pending* p, bool close_socket, bool counted = true) {
    mg_server_close_body_file(ctx, p);
    if (p->ssl != nullptr) {
        mg_connection tmp;
        tmp.ssl = p->ssl;
        tls_close(&tmp);
        p->ssl = nullptr;
    }
    if (close_socket && p->client.sock >= 0) close(p->client.sock);
    mg_outbox_clear(ctx, &p->out);
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        if (counted) mg_server_uncount(ctx, p);
        if (p->buf_size > ctx->request_size) ctx->spooled -= p->buf_size - ctx->request_size;
    }
    free(p->buf);
    delete p;
}

// Which connection goes first when a new one needs room (lower goes first):
// an idle or stalled one (nothing heard from its client for a while,
// between requests or not, or, past its first seconds, less than a minimum
// rate in its last second: a byte now and then makes no connection young)
// before one heard just now, and a whole request waiting for a worker
// never. The bytes a client has sent earn it nothing: a head that fills the
// buffer but never ends is no nearer an answer than an idle connection,
// while a fresh TLS client has nothing decrypted yet. A keep-alive
// connection whose reply has just gone out counts as heard then: its
// client's next request is on its way.
enum class EvictionTier { idle_or_stalled, heard, never };

EvictionTier mg_server_tier(mg_pending const* p, bool queued, int64_t now) {
    if (queued && !p->unfinished) return EvictionTier::never;  // waits for the server, not its client
    if (p->slow || now - p->heard_ms >= kStalledMs) return EvictionTier::idle_or_stalled;
    return EvictionTier::heard;
}

// A client address whose connection was closed at the cap for another
// address and that connects again within this time is reconnecting at
// once; one that does so kReconnectingScore times, lately (each counting
// half after kReconnectHalfLifeMs), is taken for a flood. Each request of
// an address served halves its score (see mg_server_note_served).
constexpr int64_t kReconnectMs = 500;
constexpr double kReconnectingScore = 3;
// An address that has done so more than once lately reconnects at once: its
// connections are the first closed for a newcomer.
constexpr double kReconnectingAtOnce = 1.5;
constexpr int64_t kReconnectHalfLifeMs = 3000;

// A score as of `score_ms`, counting half after each `half_life_ms` since.
double mg_server_halved(double score, int64_t score_ms, int64_t now, int64_t half_life_ms) {
    return score * std::exp2(-static_cast<double>(now - score_ms) / static_cast<double>(half_life_ms));
}

double mg_server_decayed(mg_reconnects const& r, int64_t now) {
    return mg_server_halved(r.score, r.score_ms, now, kReconnectHalfLifeMs);
}

// Notes a newcomer from `ip` at the cap (under the mutex): true when its
// address floods, reconnecting the instant its connections are closed.
bool mg_server_floods(mg_context* ctx, uint32_t ip, int64_t now) {
    auto it = ctx->reconnects.find(ip);
    if (it == ctx->reconnects.end()) return false;
    mg_reconnects& r = it->second;
    double score = mg_server_decayed(r, now);
    if (r.unanswered > 0 && now - r.closed_ms < kReconnectMs) {
        // Each closed connection counts once, however many follow it; a
        // flood that loses many at a time counts each it takes back.
        score += 1;
        r.unanswered--;
    }
    r.score = score;
    r.score_ms = now;
    return score >= kReconnectingScore;
}

// An address whose requests reach their handlers is making progress, not
// flooding: each request served halves its score, and its connections
// closed so far no longer wait to be counted (a busy client connects again
// soon after losing a connection, whatever the reason). Under no lock.
void mg_server_note_served(mg_context* ctx, uint32_t ip, int requests) {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    auto const it = ctx->reconnects.find(ip);
    if (it == ctx->reconnects.end()) return;
    mg_reconnects& r = it->second;
    int64_t const now = now_ms();
    r.score = std::ldexp(mg_server_decayed(r, now), -std::min(requests, 64));
    r.score_ms = now;
    r.unanswered = 0;
}

// Remembers that a connection of `ip` was closed at the cap (under the
// mutex); addresses long quiet are forgotten, so that the record stays
// small.
void mg_server_note_closed(mg_context* ctx, uint32_t ip, int64_t now) {
    if (ctx->reconnects.size() >= 4096) {
        for (auto it = ctx->reconnects.begin(); it != ctx->reconnects.end();) {
            bool const quiet = now - it->second.closed_ms > 4 * kReconnectHalfLifeMs && mg_server_decayed(it->second, now) < 1;
            it = quiet ? ctx->reconnects.erase(it) : std::next(it);
        }
        if (ctx->reconnects.size() >= 4096) ctx->reconnects.clear();
    }
    mg_reconnects& r = ctx->reconnects[ip];
    if (now - r.closed_ms >= kReconnectMs) r.unanswered = 0;
    r.unanswered++;
    r.closed_ms = now;
}

// An address whose replies are cut for not being read, again and again
// (kUnreadScore times lately, each counting half after kUnreadHalfLifeMs),
// gets no wait for room: its clients ask for large replies and never take
// them, and each would hold a worker while room is made; its reply is cut
// at once when the reply budgets are full. Each reply the address has
// taken whole halves its score, so that its clients that read are not
// taken for such.
constexpr double kUnreadScore = 3;
// An address with a reply cut for not being read lately (its score not yet
// halved below one) has its requests served after other addresses'.
constexpr double kUnreadLately = 1;
constexpr int64_t kUnreadHalfLifeMs = 10000;

double mg_server_unread_decayed(mg_unread const& u, int64_t now) {
    return mg_server_halved(u.score, u.score_ms, now, kUnreadHalfLifeMs);
}

// The entry of `ip` in a per-address record of scores that halve every
// `half_life_ms` (under the mutex), made when missing; the record stays
// bounded: addresses whose score has faded below `faded` go first.
mg_unread& mg_server_score_of(std::unordered_map<uint32_t, mg_unread>& scores, uint32_t ip, int64_t now,
                              int64_t half_life_ms, double faded) {
    auto it = scores.find(ip);
    if (it != scores.end()) return it->second;
    if (scores.size() >= 4096) {
        for (auto q = scores.begin(); q != scores.end();) {
            bool const gone = mg_server_halved(q->second.score, q->second.score_ms, now, half_life_ms) < faded;
            q = gone ? scores.erase(q) : std::next(q);
        }
        if (scores.size() >= 4096) scores.clear();
    }
    return scores.emplace(ip, mg_unread{}).first->second;
}

// Notes replies of `ip` cut for not being read (`cut` > 0), or taken whole
// (`cut` < 0: that many); under no lock.
void mg_server_note_unread(mg_context* ctx, uint32_t ip, int cut) {
    int64_t const now = now_ms();
    std::lock_guard<std::mutex> lock(ctx->mutex);
    if (cut < 0 && ctx->unread.count(ip) == 0) return;
    mg_unread& u = mg_server_score_of(ctx->unread, ip, now, kUnreadHalfLifeMs, 1);
    double const score = mg_server_unread_decayed(u, now);
    u.score = cut > 0 ? score + cut : std::ldexp(score, -std::min(-cut, 64));
    u.score_ms = now;
}

// True when the address's replies are cut for not being read again and again.
bool mg_server_reads_nothing(mg_context* ctx, uint32_t ip) {
    int64_t const now = now_ms();
    std::lock_guard<std::mutex> lock(ctx->mutex);
    auto const it = ctx->unread.find(ip);
    return it != ctx->unread.end() && mg_server_unread_decayed(it->second, now) >= kUnreadScore;
}

// Closes, of every connection that runs no handler (those waiting in the
// listening thread for their request, those given back to it, and those
// queued for a worker with a body still on its way), the one that has made
// least progress for its age: of the idle and stalled ones the oldest, so
// that no connection younger than those is ever chosen; only when there is
// none, of those heard within that while the one silent longest (when
// clients come and go faster than any can stall, the fresh client heard a
// moment ago is kept, not the holder that sent its bytes on arrival and
// nothing since). Before all of those go the connections of other
// addresses that reconnect at once (see mg_server_floods): such an address
// takes its place back the instant it loses one, so each of its connections
// is as old as its flood, however young it looks; and a flood turns its
// places over as soon as they stall, so that a fresh client that a slow
// machine keeps silent for a second (a TLS handshake, a request not sent
// yet) would otherwise be the oldest stalled connection there is. A
// newcomer from an address that floods takes only such a place or an idle
// or stalled one's: it cannot keep every connection young by taking the
// places of other clients heard lately, so its own connections stall and
// make room for other addresses, whose clients making progress it never
// pushes out. Never chosen: a connection accepted since the listening
// thread last looked at its sockets, unless its address floods (what its
// client sent is not known yet: a burst of newcomers would otherwise close
// each other), nor one of the newcomer's own address heard lately (the
// address would gain nothing).
// `none_now` when nothing may be closed yet, `refused` when only a flooding
// newcomer may not close what there is.
enum class Room { made, none_now, refused };

Room mg_server_close_oldest(mg_context* ctx, std::vector<mg_pending*>* waiting, mg_pending* newcomer = nullptr) {
    int64_t const now = now_ms();
    mg_pending* victim = nullptr;
    uint32_t const newcomer_ip = newcomer != nullptr ? ntohl(newcomer->client.rsa.sin.sin_addr.s_addr) : 0;
    bool barred = false;  // one could have been closed, but not for this newcomer
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        // Asked once per newcomer: one parked, looking again and again, is
        // one connection of its address, not many.
        if (newcomer != nullptr && newcomer->floods < 0) newcomer->floods = mg_server_floods(ctx, newcomer_ip, now) ? 1 : 0;
        bool const stalled_only = newcomer != nullptr && newcomer->floods == 1;
        // Whether an address reconnects at once, asked once per run of its connections.
        uint32_t asked_ip = 0;
        bool asked = false;
        bool asked_answer = false;
        auto reconnects_at_once = [&](mg_pending const* p) {
            uint32_t const ip = ntohl(p->client.rsa.sin.sin_addr.s_addr);
            if (newcomer != nullptr && ip == newcomer_ip) return false;
            if (!asked || ip != asked_ip) {
                auto const r = ctx->reconnects.find(ip);
                asked_answer = r != ctx->reconnects.end() && mg_server_decayed(r->second, now) >= kReconnectingAtOnce;
                asked_ip = ip;
                asked = true;
            }
            return asked_answer;
        };
        bool best_flood = false;
        EvictionTier best_tier = EvictionTier::never;
        int64_t best_since = 0;
        int where = -1;
        auto consider = [&](auto& list, bool queued, int index) {
            auto found = list.end();
            for (auto it = list.begin(); it != list.end(); ++it) {
                EvictionTier const tier = mg_server_tier(*it, queued, now);
                if (tier == EvictionTier::never) continue;
                bool const flood = reconnects_at_once(*it);
                if (!flood && !(*it)->looked) continue;
                // An address gains nothing by closing a connection of its own
                // that is making progress: its newcomer waits for room instead.
                bool const own = newcomer != nullptr && ntohl((*it)->client.rsa.sin.sin_addr.s_addr) == newcomer_ip;
                if (own && tier != EvictionTier::idle_or_stalled) continue;
                if (stalled_only && !flood && tier != EvictionTier::idle_or_stalled) {
                    barred = true;
                    continue;
                }
                int64_t const since = tier == EvictionTier::idle_or_stalled ? (*it)->since_ms : (*it)->heard_ms;
                bool const better = victim == nullptr || (flood && !best_flood) ||
                                    (flood == best_flood && (tier < best_tier || (tier == best_tier && since < best_since)));
                if (better) {
                    victim = *it;
                    best_flood = flood;
                    best_tier = tier;
                    best_since = since;
                    found = it;
                    where = index;
                }
            }
            return found;
        };
        auto const in_waiting = consider(*waiting, false, 0);
        auto const in_returned = consider(ctx->returned, false, 1);
        auto const in_ready = consider(ctx->ready, true, 2);
        if (where == 2) {
            ctx->ready.erase(in_ready);
        } else if (where == 1) {
            ctx->returned.erase(in_returned);
        } else if (where == 0) {
            waiting->erase(in_waiting);
        }
        // A connection closed for another address counts, and one a
        // flooding address closes for itself (it keeps flooding): an
        // address otherwise making room for itself is not pushed out.
        uint32_t const victim_ip = victim != nullptr ? ntohl(victim->client.rsa.sin.sin_addr.s_addr) : 0;
        if (victim != nullptr && newcomer != nullptr && (victim_ip != newcomer_ip || stalled_only)) {
            mg_server_note_closed(ctx, victim_ip, now);
        }
    }
    if (victim == nullptr) return barred ? Room::refused : Room::none_now;
    mg_server_drop(ctx, victim, true);
    return Room::made;
}

enum class Accepted { one, none, out_of_descriptors, parked };

// Closes an accepted connection that gets no place, logging that its
// address has too many (`too_many`; a client refused again and again must
// not flood the log).
void mg_server_refuse(mg_context* ctx, mg_pending* p, bool too_many) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &p->client.rsa.sin.sin_addr, text, sizeof(text));
    mg_server_drop(ctx, p, true, false);
    if (!too_many) return;
    int64_t const now = now_ms();
    ctx->refusals_unlogged++;
    if (now - ctx->refusal_logged_ms >= 1000) {
        PlaceholderConnection fake(ctx);
        cry(&fake.conn, "%s: %s has too many connections (%ld refused)", "accept_new_connection", text,
            ctx->refusals_unlogged);
        ctx->refusal_logged_ms = now;
        ctx->refusals_unlogged = 0;
    }
}

enum class Placed { placed, refused, parked };

// Gives an accepted connection its place among the open ones, making room
// at the cap (the connection making least progress for its age is closed,
// so that idle and stalled ones cannot keep a new client out). When none
// may be closed yet (every open connection runs a handler, is a whole
// request waiting for a worker, was accepted a moment ago or is its own
// address's, making progress), the newcomer is not refused for it: it is
// parked, and accepting pauses (the clients behind it wait in the system's
// queue) until room can be made. Its wait starts when it is placed: time
// parked is the server's, not its client's.
Placed mg_server_place(mg_context* ctx, mg_pending* p, std::vector<mg_pending*>* waiting) {
    uint32_t const ip = ntohl(p->client.rsa.sin.sin_addr.s_addr);
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        auto const open = ctx->open_per_address.find(ip);
        if (open != ctx->open_per_address.end() && open->second >= ctx->max_open_per_address) return Placed::refused;
        full = ctx->open_total >= ctx->max_open_total;
    }
    if (full) {
        Room const room = mg_server_close_oldest(ctx, waiting, p);
        if (room == Room::none_now) return Placed::parked;
        if (room == Room::refused) return Placed::refused;
    }
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        ctx->open_per_address[ip]++;
        ctx->open_total++;
    }
    int64_t const now = now_ms();
    if (now > p->since_ms) {
        mg_server_start_wait(p, now);
        p->deadline_ms = now + ctx->socket_timeout_ms;
    }
    waiting->push_back(p);
    return Placed::placed;
}

// Accepts one connection from a (non-blocking) listening socket; it waits
// for its request in the listening thread's list. `one` when another may be
// waiting, `out_of_descriptors` when the process has none left for it,
// `parked` when it waits for room in `parked`.
Accepted mg_server_accept(mg_context* ctx, mg_socket const* listener, std::vector<mg_pending*>* waiting,
                          std::vector<mg_pending*>* parked) {
    mg_socket accepted{};
    accepted.rsa.len = sizeof(accepted.rsa.sin);
    accepted.sock = accept4(listener->sock, reinterpret_cast<sockaddr*>(&accepted.rsa.sin), &accepted.rsa.len,
                            SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted.sock < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            return Accepted::out_of_descriptors;
        }
        return errno == ECONNABORTED || errno == EINTR ? Accepted::one : Accepted::none;
    }
    PlaceholderConnection fake(ctx);
    uint32_t const ip = ntohl(accepted.rsa.sin.sin_addr.s_addr);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &accepted.rsa.sin.sin_addr, text, sizeof(text));
    if (mg_server_check_acl(&fake.conn, ip) != 1) {
        cry(&fake.conn, "%s: %s is not allowed to connect", "accept_new_connection", text);
        close(accepted.sock);
        return Accepted::one;
    }
    accepted.lsa.len = sizeof(accepted.lsa.sin);
    getsockname(accepted.sock, reinterpret_cast<sockaddr*>(&accepted.lsa.sin), &accepted.lsa.len);
    accepted.is_ssl = listener->is_ssl;
    accepted.is_proxy = listener->is_proxy;
    memcpy(accepted.port_spec, listener->port_spec, sizeof(accepted.port_spec));
    // Only the writes of a worker block (bounded by this); reads wait on the request's deadline.
    mg_server_set_timeouts(accepted.sock, ctx->socket_timeout_ms);
    // A reply goes out in pieces (its head, then its body): without this the
    // last small piece waits for the client's delayed acknowledgement of the
    // first, 40 ms on every request of a keep-alive connection but its first.
    int const nodelay = 1;
    setsockopt(accepted.sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
    auto* p = new mg_pending;
    p->client = accepted;
    p->buf = static_cast<char*>(malloc(static_cast<size_t>(ctx->request_size) + 1));
    p->buf_size = ctx->request_size;
    mg_server_start_wait(p, now_ms());
    p->deadline_ms = p->since_ms + ctx->socket_timeout_ms;
    p->handshake_done = !accepted.is_ssl;
    if (p->buf == nullptr || (accepted.is_ssl && !tls_start(ctx, p))) {
        mg_server_refuse(ctx, p, false);
        return Accepted::one;
    }
    switch (mg_server_place(ctx, p, waiting)) {
        case Placed::placed: return Accepted::one;
        case Placed::refused: mg_server_refuse(ctx, p, true); return Accepted::one;
        case Placed::parked: parked->push_back(p); return Accepted::parked;
    }
    return Accepted::one;
}

enum class Progress { waiting, ready, closed };

// Reads what a waiting connection's client has sent, without blocking, at
// most `len` bytes: the count, 0 at its end, -2 when nothing is there yet,
// -1 on failure.
int mg_server_recv_some(mg_pending* p, char* buf, int len) {
    p->events = POLLIN;
    if (p->ssl != nullptr) {
        GrabSSL grab(p->ssl);
        return grab.ssl != nullptr ? tls_read_nonblocking(grab.ssl, buf, len, &p->events) : -1;
    }
    int const n = static_cast<int>(recv(p->client.sock, buf, static_cast<size_t>(len), 0));
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -2 : -1;
}

// What a connection's body file takes in one turn, so that one fast upload
// does not keep the listening thread from the other connections (its
// socket is still ready at the next poll). A TLS session is read on while
// it holds bytes decrypted already, which the poll would not see.
constexpr int64_t kBodyFileTurn = int64_t{1} << 20;

bool mg_server_turn_over(mg_pending* p, int64_t turn) {
    if (turn < kBodyFileTurn) return false;
    if (p->ssl == nullptr) return true;
    GrabSSL grab(p->ssl);
    return grab.ssl != nullptr && !tls_has_pending(grab.ssl);
}

// Takes the rest of a body into its file (the request's `total` bytes, head
// included, come in the buffer first) without blocking. The deadline moves
// on with each read that brings a client's worth of bytes: a large upload
// has a read time-out, not a time for the whole; one slower than the
// minimum rate is among the first cut when room is needed.
Progress mg_server_read_body_file(mg_context* ctx, mg_pending* p, int64_t total) {
    static thread_local char chunk[64 << 10];
    int64_t turn = 0;
    while (true) {
        int64_t const left = total - p->data_len - p->body_filed;
        if (left <= 0) return Progress::ready;
        if (mg_server_turn_over(p, turn)) return Progress::waiting;
        int const n = mg_server_recv_some(p, chunk, static_cast<int>(std::min<int64_t>(left, sizeof(chunk))));
        if (n == -2) return Progress::waiting;
        // A body cut short still goes to its handler, which answers the short body.
        if (n == 0) return Progress::ready;
        if (n < 0) return Progress::closed;
        for (int done = 0; done < n;) {
            ssize_t const w = pwrite(p->body_fd, chunk + done, static_cast<size_t>(n - done), p->body_filed + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return Progress::closed;  // the disk took no more: nothing to answer the request with
            done += static_cast<int>(w);
        }
        p->body_filed += n;
        turn += n;
        int64_t const now = now_ms();
        if (n >= kHeardBytes) {
            p->heard_ms = now;
            p->deadline_ms = std::max(p->deadline_ms, now + ctx->socket_timeout_ms);
        }
        mg_server_note_rate(p, n, now);
    }
}

// Moves a waiting connection on as far as its bytes allow, without blocking:
// handshake, then reads until a whole request (head and a body that fits) is
// buffered or the buffer is full. `waiting` is the listening thread's list
// (null in a worker): when the grown buffers hold all they may, slow bodies
// there make room; a worker gives such a connection back to it instead.
Progress mg_server_advance(mg_context* ctx, mg_pending* p, std::vector<mg_pending*>* waiting) {
    // The listening thread found no room for the body anywhere: the worker
    // it goes to reads the body as the handler takes it.
    bool const no_room_found = p->unfinished && waiting == nullptr;
    if (!p->handshake_done) {
        int const step = tls_handshake_step(p);
        if (step < 0) return Progress::closed;
        if (step == 0) return Progress::waiting;
        p->handshake_done = true;
    }
    int head = mg_parse::request_len(p->buf, p->data_len);
    while (true) {
        if (head < 0) return Progress::closed;  // control bytes in the head: no reply
        if (head > 0) {
            long long const body = mg_parse::declared_length(p->buf, head);
            p->unfinished = false;
            if (body <= 0 || p->data_len - head >= body) return Progress::ready;
            // A head whose client expects something other than a "100
            // Continue" goes to a worker at once. Otherwise the body is
            // waited for here, after a "100 Continue" when the client asks
            // for one: all of it when it fits the buffer, else until the
            // buffer is full, from where a worker reads on as the handler
            // takes it. A client that trickles its body never holds a worker
            // before then.
            char const* expect = mg_parse::raw_header(p->buf, head, "Expect");
            if (expect != nullptr && !mg_server_is_continue(expect, p->buf + head)) {
                p->unfinished = true;
                return Progress::ready;
            }
            if (expect != nullptr && !p->continue_sent) {
                if (!mg_server_send_continue(p)) return Progress::closed;
                p->continue_sent = true;
            }
            if (p->body_fd >= 0) return mg_server_read_body_file(ctx, p, head + body);
            // A body larger than the buffer is spooled whole when the bounds
            // allow: in memory, else in a file.
            if (p->data_len >= p->buf_size) {
                if (no_room_found) {
                    p->unfinished = true;
                    return Progress::ready;
                }
                Grown grown = mg_server_grow(ctx, p, head + body);
                if (grown == Grown::no_room && waiting != nullptr) {
                    long long const step = std::min<long long>(head + body, 2LL * p->buf_size) - p->buf_size;
                    mg_server_cut_slow_bodies(ctx, waiting, p, step);
                    grown = mg_server_grow(ctx, p, head + body);
                }
                if (grown != Grown::yes) {
                    int64_t const rest = head + body - p->data_len;
                    bool filed = mg_server_file_body(ctx, p, rest);
                    // (A body larger than the whole budget cuts nothing: it cannot fit.)
                    if (!filed && waiting != nullptr && rest <= ctx->body_file_budget) {
                        mg_server_cut_slow_files(ctx, waiting, p, rest);
                        filed = mg_server_file_body(ctx, p, rest);
                    }
                    if (filed) return mg_server_read_body_file(ctx, p, head + body);
                    // The listening thread may make room by cutting slow bodies.
                    // (Over TLS the rest may wait decrypted in the session,
                    // which the listening thread's poll would not see: a
                    // worker reads it.)
                    if (waiting == nullptr && p->ssl == nullptr && grown == Grown::no_room) return Progress::waiting;
                    p->unfinished = true;
                    return Progress::ready;
                }
            }
        }
        if (p->data_len >= p->buf_size) return Progress::ready;  // no head in a full buffer: the worker answers 413
        int const n = mg_server_recv_some(p, p->buf + p->data_len, p->buf_size - p->data_len);
        if (n == -2) return Progress::waiting;
        // A spooled body cut short still goes to its handler, as one past
        // the buffer read by a worker would: it answers the short body.
        if (n == 0 && head > 0 && p->buf_size > ctx->request_size) return Progress::ready;
        if (n <= 0) return Progress::closed;
        int const from = p->data_len;
        p->data_len += n;
        int64_t const now = now_ms();
        // A byte now and then is no sign of a client on its way.
        if (n >= kHeardBytes) p->heard_ms = now;
        mg_server_note_rate(p, n, now);
        if (head == 0) head = mg_parse::request_len(p->buf, p->data_len, from);
    }
}

// Ends a connection whose reply the listening thread sent, or cut (`reset`:
// the bytes the client never took are dropped at once).
void mg_server_finish(mg_context* ctx, mg_pending* p, bool reset) {
    int const sock = p->client.sock;
    if (p->ssl != nullptr) {
        mg_connection tmp;
        tmp.ssl = p->ssl;
        tls_close(&tmp);
        p->ssl = nullptr;
    }
    if (reset) {
        linger const now{1, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    } else {
        shutdown(sock, SHUT_WR);
        // What the client still sends is read (up to a bound), so that the
        // close does not turn into a reset that destroys the reply in flight.
        char scratch[1024];
        for (int i = 0; i < 64 && recv(sock, scratch, sizeof(scratch), MSG_DONTWAIT) > 0; ++i) {
        }
    }
    close(sock);
    p->client.sock = -1;
    mg_server_drop(ctx, p, false);
}

enum class Sent { waiting, done, failed };

constexpr int64_t kSendTurnBytes = 256 << 10;

// Sends as much of a connection's reply as its client takes now.
Sent mg_server_send_on(mg_context* ctx, mg_pending* p) {
    GrabSSL grab(p->ssl);
    if (p->ssl != nullptr && grab.ssl == nullptr) return Sent::failed;
    int64_t n;
    int64_t round = 0;
    // A bounded share a turn, so that one fast client cannot keep the
    // listening thread from the others and from new clients.
    while (round < kSendTurnBytes && (n = mg_outbox_send(ctx, &p->out, p->client.sock, grab.ssl, &p->events)) > 0) {
        round += n;
        p->reply_sent += n;
        p->reply_progress_ms = now_ms();
        p->heard_ms = p->reply_progress_ms;  // a client taking its reply is not stalled
    }
    if (round >= kSendTurnBytes) n = p->out.pieces.empty() ? 0 : -2;
    if (n == -1) return Sent::failed;
    p->deadline_ms = mg_server_reply_deadline(ctx, p);
    return n == -2 ? Sent::waiting : Sent::done;
}

// The outboxes hold all the server lets them: the replies whose clients
// have taken nothing for a while and that hold more than a small reply's
// bytes are cut, those that have waited longest
// first, until they have given up `wanted` bytes. A reply its client is
// taking, however slowly, is not cut: the worker that asked adds its bytes
// past the budgets instead (see mg_server_make_room).
void mg_server_cut_stalled_replies(mg_context* ctx, std::vector<mg_pending*>* waiting, int64_t wanted) {
    int64_t const now = now_ms();
    std::vector<mg_pending*> stalled;
    for (mg_pending* p : *waiting) {
        // A reply holding little of the budgets (a small one, one sent from
        // a file) would free nothing worth its client's loss; on a loaded
        // machine a fresh client may take nothing for a second.
        bool const holds = p->out.memory + p->out.spill_end > kOutboxFileChunk;
        if (p->sending && holds && now - p->reply_progress_ms >= kStalledMs) stalled.push_back(p);
    }
    std::sort(stalled.begin(), stalled.end(),
              [](mg_pending const* a, mg_pending const* b) { return a->reply_progress_ms < b->reply_progress_ms; });
    int64_t freed = 0;
    size_t cut = 0;
    while (cut < stalled.size() && freed < wanted) {
        freed += stalled[cut]->out.memory + stalled[cut]->out.spill_end;
        ++cut;
    }
    stalled.resize(cut);
    for (mg_pending* p : stalled) {
        waiting->erase(std::find(waiting->begin(), waiting->end(), p));
        mg_server_note_unread(ctx, ntohl(p->client.rsa.sin.sin_addr.s_addr), 1);
        mg_server_finish(ctx, p, true);
    }
}

// Queues a connection for the workers: they read on (a new connection, a TLS
// handshake step) or serve the request it has buffered.
void mg_server_make_ready(mg_context* ctx, mg_pending* p) {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->ready.push_back(p);
    // Every worker would judge the queue alike, so one is enough.
    ctx->not_empty.notify_one();
}

// True when another connection waits for a worker that no idle worker is
// about to take (or the server stops).
bool mg_server_others_wait(mg_context* ctx) {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    return static_cast<int>(ctx->ready.size()) > ctx->idle_workers || ctx->stop_state != 0;
}

constexpr int64_t kLingerMs = 5;

// A worker reads on without blocking; while no other connection waits for a
// worker it also waits a moment for bytes on their way (a new client's
// request follows its connect at once), so that the common request needs no
// trip through the listening thread. A client that is slower goes back there.
Progress mg_server_read_on(mg_context* ctx, mg_pending* p) {
    int64_t const until = std::min(p->deadline_ms, now_ms() + kLingerMs);
    while (true) {
        Progress const progress = mg_server_advance(ctx, p, nullptr);
        if (progress != Progress::waiting) return progress;
        int64_t const left = until - now_ms();
        if (left <= 0 || mg_server_others_wait(ctx)) return progress;
        // In slices of a millisecond, so that a connection queued meanwhile waits no longer.
        pollfd pfd{p->client.sock, p->events, 0};
        if (poll(&pfd, 1, 1) < 0) return progress;
    }
}

// How long accepting pauses when the process has no descriptor left.
constexpr int64_t kOutOfDescriptorsPauseMs = 100;
// How often a connection parked for room looks again.
constexpr int64_t kParkedLookMs = 5;

// Takes out of the workers' queue the connections whose deadline has passed
// while they waited for a worker (or for a worker allowed to wait on them);
// returns how long the next one may still wait, at most `timeout` ms.
int64_t mg_server_expire_ready(mg_context* ctx, int64_t now, int64_t timeout, std::vector<mg_pending*>* expired) {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    for (auto it = ctx->ready.begin(); it != ctx->ready.end();) {
        if (now >= (*it)->deadline_ms) {
            expired->push_back(*it);
            it = ctx->ready.erase(it);
            continue;
        }
        timeout = std::min(timeout, (*it)->deadline_ms - now);
        ++it;
    }
    return timeout;
}

void mg_server_master(mg_context* ctx) {
    // Named, so that its share of the processor can be watched.
    pthread_setname_np(pthread_self(), "mg_master");
    std::vector<mg_socket const*> socks;
    for (mg_socket const* s = ctx->listeners; s != nullptr; s = s->next) socks.push_back(s);
    std::vector<mg_pending*> waiting;
    std::vector<mg_pending*> expired;
    std::vector<pollfd> fds;
    int64_t accept_after = 0;  // while out of descriptors, accepting waits until then
    // Accepted connections waiting for room (see mg_server_place): while any
    // does, no other is accepted.
    std::vector<mg_pending*> parked;
    while (ctx->stop_state == 0) {
        {
            // Connections given back wait here for their next bytes.
            std::lock_guard<std::mutex> lock(ctx->mutex);
            waiting.insert(waiting.end(), ctx->returned.begin(), ctx->returned.end());
            ctx->returned.clear();
        }
        int64_t const wanted = ctx->out_wanted.exchange(0);
        if (wanted > 0) {
            mg_server_cut_stalled_replies(ctx, &waiting, wanted);
            ctx->out_cut_passes++;
        }
        // The workers take whole requests and give connections back without
        // a word to this thread: a parked one looks for room at each pass,
        // the passes a few milliseconds apart while it waits. One parked
        // past its deadline is closed.
        for (auto it = parked.begin(); it != parked.end();) {
            Placed const placed = mg_server_place(ctx, *it, &waiting);
            if (placed == Placed::parked && now_ms() < (*it)->deadline_ms) {
                ++it;
                continue;
            }
            if (placed != Placed::placed) mg_server_refuse(ctx, *it, true);
            it = parked.erase(it);
        }
        fds.clear();
        fds.push_back(pollfd{ctx->wake_pipe[0], POLLIN, 0});
        int64_t const now = now_ms();
        // A listening socket whose connections cannot be taken would wake
        // the poll at once, again and again: it is left out for a while.
        short const accepting = now >= accept_after && parked.empty() ? POLLIN : 0;
        for (mg_socket const* s : socks) fds.push_back(pollfd{s->sock, accepting, 0});
        int64_t timeout = mg_server_expire_ready(ctx, now, mg_server_accept_poll_ms.load(), &expired);
        if (now < accept_after) timeout = std::min(timeout, accept_after - now);
        if (!parked.empty()) timeout = std::min(timeout, kParkedLookMs);
        for (mg_pending* p : expired) mg_server_drop(ctx, p, true);
        expired.clear();
        for (mg_pending* p : waiting) {
            fds.push_back(pollfd{p->client.sock, p->events, 0});
            timeout = std::min<int64_t>(timeout, std::max<int64_t>(0, p->deadline_ms - now));
        }
        int const n = poll(fds.data(), fds.size(), static_cast<int>(timeout));
        if (n < 0) continue;
        if ((fds[0].revents & POLLIN) != 0) {
            char drain[64];
            while (read(ctx->wake_pipe[0], drain, sizeof(drain)) > 0) {
            }
        }
        std::vector<mg_pending*> still;
        int64_t const after = now_ms();
        for (size_t i = 0; i < waiting.size(); ++i) {
            mg_pending* p = waiting[i];
            p->looked = true;
            if (p->cut) {
                mg_server_drop(ctx, p, true);
                continue;
            }
            if (p->sending) {
                Sent const sent = fds[1 + socks.size() + i].revents != 0 ? mg_server_send_on(ctx, p) : Sent::waiting;
                if (sent == Sent::failed || (sent == Sent::waiting && after >= p->deadline_ms)) {
                    if (sent == Sent::waiting) mg_server_note_unread(ctx, ntohl(p->client.rsa.sin.sin_addr.s_addr), 1);
                    mg_server_finish(ctx, p, true);
                    continue;
                }
                if (sent == Sent::done) mg_server_note_unread(ctx, ntohl(p->client.rsa.sin.sin_addr.s_addr), -1);
                if (sent == Sent::waiting) {
                    still.push_back(p);
                    continue;
                }
                if (p->close_after_reply || ctx->stop_state != 0) {
                    mg_server_finish(ctx, p, false);
                    continue;
                }
                // The reply is out: the connection waits for its next request
                // (one already buffered is read on below).
                p->sending = false;
                p->events = POLLIN;
                // Heard now: its client's next request may be on its way.
                mg_server_start_wait(p, after);
                p->deadline_ms = after + ctx->socket_timeout_ms;
            }
            // Handshake bytes count as heard too, before any is decrypted.
            if ((fds[1 + socks.size() + i].revents & POLLIN) != 0 && !p->handshake_done) p->heard_ms = after;
            if (fds[1 + socks.size() + i].revents != 0 && !p->handshake_done) {
                // Handshakes cost the processor: the workers compute them.
                mg_server_make_ready(ctx, p);
                continue;
            }
            if (fds[1 + socks.size() + i].revents != 0) {
                switch (mg_server_advance(ctx, p, &waiting)) {
                    case Progress::waiting: break;
                    case Progress::ready: mg_server_make_ready(ctx, p); continue;
                    case Progress::closed: mg_server_drop(ctx, p, true); continue;
                }
            }
            if (after >= p->deadline_ms) {
                // Too slow (or idle too long): the whole request was not in by its deadline.
                mg_server_drop(ctx, p, true);
                continue;
            }
            still.push_back(p);
        }
        waiting.swap(still);
        for (size_t i = 0; i < socks.size() && ctx->stop_state == 0 && parked.empty(); ++i) {
            if ((fds[1 + i].revents & POLLIN) == 0) continue;
            // Several at a time, so that a burst of clients is not taken one per poll.
            bool made_room = false;
            for (int k = 0; k < 64; ++k) {
                Accepted const accepted = mg_server_accept(ctx, socks[i], &waiting, &parked);
                if (accepted == Accepted::none || accepted == Accepted::parked) break;
                if (accepted == Accepted::out_of_descriptors) {
                    // The process has no descriptor left: the connection that
                    // has waited longest gives its own, once; else accepting
                    // pauses rather than spin on a socket it cannot empty.
                    if (!made_room && mg_server_close_oldest(ctx, &waiting) == Room::made) {
                        made_room = true;
                        continue;
                    }
                    accept_after = now_ms() + kOutOfDescriptorsPauseMs;
                    break;
                }
            }
        }
    }
    // Stop: nothing more is accepted; waiting and queued connections are not
    // served, and the connections in service are shut down so that their
    // workers end soon.
    while (ctx->listeners != nullptr) {
        mg_socket* next = ctx->listeners->next;
        close(ctx->listeners->sock);
        delete ctx->listeners;
        ctx->listeners = next;
    }
    for (mg_pending* p : waiting) mg_server_drop(ctx, p, true);
    for (mg_pending* p : parked) mg_server_drop(ctx, p, true, false);
    std::unique_lock<std::mutex> lock(ctx->mutex);
    ctx->not_empty.notify_all();
    while (ctx->running_workers > 0) {
        for (int sock : ctx->in_service) {
            if (sock >= 0) shutdown(sock, SHUT_RDWR);
        }
        ctx->worker_ended.wait_for(lock, std::chrono::milliseconds(50));
    }
    std::vector<mg_pending*> left(ctx->ready.begin(), ctx->ready.end());
    left.insert(left.end(), ctx->returned.begin(), ctx->returned.end());
    ctx->ready.clear();
    ctx->returned.clear();
    lock.unlock();
    for (mg_pending* p : left) mg_server_drop(ctx, p, true);
    ctx->stop_state = 2;  // the last touch: mg_stop frees the context from here on
}

// Requests an address had taken lately count half after this long; an
// address counts as served lately while they count at least kTakenLately
// (one request, for ten seconds).
constexpr int64_t kTakenHalfLifeMs = 10000;
constexpr double kTakenLately = 0.5;

// Counts a request of `ip` taken by a worker (under the mutex).
void mg_server_note_taken(mg_context* ctx, uint32_t ip, int64_t now) {
    mg_unread& t = mg_server_score_of(ctx->taken, ip, now, kTakenHalfLifeMs, kTakenLately);
    t.score = mg_server_halved(t.score, t.score_ms, now, kTakenHalfLifeMs) + 1;
    t.score_ms = now;
}

// The next ready connection: of an address with no request taken lately (a
// newcomer) first, else taking the addresses in turn (the first in line of
// the address that follows the one served last), so that many connections
// of a few addresses cannot keep another address waiting behind them, nor a
// crowd of addresses a newcomer; only of an address with fewer than its
// share of workers busy, so
// that one address cannot occupy every worker, and, for a request whose body
// is still on its way, only while fewer workers than the bound wait on slow
// clients (*held then says the worker counts among them).
mg_pending* mg_server_take(mg_context* ctx, int worker, bool* held) {
    std::unique_lock<std::mutex> lock(ctx->mutex);
    while (ctx->stop_state == 0) {
        auto next = ctx->ready.end();
        uint32_t next_turn = 0;
        bool next_unread = false;
        bool next_served = false;
        bool const scored = !ctx->unread.empty();
        int64_t const now = now_ms();
        for (auto it = ctx->ready.begin(); it != ctx->ready.end(); ++it) {
            uint32_t const ip = ntohl((*it)->client.rsa.sin.sin_addr.s_addr);
            if ((*it)->unfinished && ctx->held_workers >= ctx->max_held_workers) continue;
            auto const busy = ctx->busy_per_address.find(ip);
            if (busy != ctx->busy_per_address.end() && busy->second >= ctx->max_busy_per_address) continue;
            // An address whose replies were cut lately for not being read
            // comes after every other: each of its requests may cost a
            // worker the wait for room, and fresh clients of other
            // addresses must not wait behind a crowd of such addresses.
            bool unread = false;
            if (scored) {
                auto const u = ctx->unread.find(ip);
                unread = u != ctx->unread.end() && mg_server_unread_decayed(u->second, now) >= kUnreadLately;
            }
            // An address with no request taken lately (a newcomer) comes
            // before the others, so that it does not wait a round of a crowd.
            bool served = false;
            auto const t = ctx->taken.find(ip);
            if (t != ctx->taken.end()) {
                served = mg_server_halved(t->second.score, t->second.score_ms, now, kTakenHalfLifeMs) >= kTakenLately;
            }
            // Addresses after the last served come first, in order, wrapping round.
            uint32_t const turn = ip - ctx->last_served_ip - 1u;
            bool better = next == ctx->ready.end();
            if (!better && unread != next_unread) {
                better = !unread;
            } else if (!better && served != next_served) {
                better = !served;
            } else if (!better) {
                better = turn < next_turn;
            }
            if (better) {
                next = it;
                next_turn = turn;
                next_unread = unread;
                next_served = served;
            }
        }
        if (next != ctx->ready.end()) {
            mg_pending* p = *next;
            uint32_t const ip = ntohl(p->client.rsa.sin.sin_addr.s_addr);
            ctx->busy_per_address[ip]++;
            ctx->last_served_ip = ip;
            mg_server_note_taken(ctx, ip, now);
            *held = p->unfinished;
            if (*held) ctx->held_workers++;
            ctx->ready.erase(next);
            ctx->in_service[worker] = p->client.sock;
            return p;
        }
        ctx->idle_workers++;
        ctx->not_empty.wait(lock);
        ctx->idle_workers--;
    }
    return nullptr;
}

// The worker is free again; `ended` also uncounts the connection, `requeue`
// puts it back into the workers' queue.
void mg_server_release(mg_context* ctx, int worker, mg_pending* p, bool ended = false, bool requeue = false) {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    if (ended) mg_server_uncount(ctx, p);
    ctx->in_service[worker] = -1;
    uint32_t const ip = ntohl(p->client.rsa.sin.sin_addr.s_addr);
    auto it = ctx->busy_per_address.find(ip);
    if (it != ctx->busy_per_address.end() && --it->second <= 0) ctx->busy_per_address.erase(it);
    if (requeue) ctx->ready.push_back(p);
    // A connection of this address may have been passed over: look again.
    if (!ctx->ready.empty()) ctx->not_empty.notify_one();
}

// Counts the worker among those waiting on a slow client; false when as
// many as the bound already are.
bool mg_server_hold(mg_context* ctx) {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    if (ctx->held_workers >= ctx->max_held_workers) return false;
    ctx->held_workers++;
    return true;
}

void mg_server_unhold(mg_connection* conn) {
    if (!conn->held) return;
    conn->held = false;
    mg_context* ctx = conn->ctx;
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->held_workers--;
    // A request whose body is on its way may have been passed over: look again.
    if (!ctx->ready.empty()) ctx->not_empty.notify_one();
}

// Waits until the client is ready for `events`, no later than `deadline`.
// Waiting makes the worker one of those held by slow clients (unless it only
// lingers for a next request): false at once when no more may be.
bool mg_server_wait_peer(mg_connection* conn, short events, int64_t deadline) {
    if (!conn->held && !conn->lingering) {
        if (!mg_server_hold(conn->ctx)) return false;
        conn->held = true;
    }
    int64_t const left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd pfd{conn->client.sock, events, 0};
    return poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 0x7fffffff))) > 0;
}

void mg_server_close_connection(mg_connection* conn, mg_pending* p) {
    int const sock = conn->client.sock;
    // Non-blocking first: a TLS goodbye to a client that reads nothing must
    // not wait for it.
    mg_server_set_blocking(sock, false);
    tls_close(conn);
    p->ssl = nullptr;
    if (conn->aborted) {
        // A reply cut short: reset, so that the bytes the client never took
        // are dropped at once instead of waiting in the system for it.
        linger const reset{1, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        close(sock);
        conn->client.sock = -1;
        return;
    }
    shutdown(sock, SHUT_WR);
    // Read what the client still sends (up to a bound) so that the close
    // does not turn into a reset that would destroy the reply in flight.
    char scratch[1024];
    for (int i = 0; i < 64 && recv(sock, scratch, sizeof(scratch), 0) > 0; ++i) {
    }
    close(sock);
    conn->client.sock = -1;
}

void mg_server_log_access(mg_connection* conn) {
    char const* file = option(conn->ctx, ACCESS_LOG_FILE);
    if (file == nullptr) return;
    FILE* fp = fopen(file, "a");
    if (fp == nullptr) return;
    mg_request_info const* ri = &conn->request_info;
    char date[64] = "";
    time_t const birth = conn->birth_time;
    struct tm tm_local{};
    localtime_r(&birth, &tm_local);
    strftime(date, sizeof(date), "%d/%b/%Y:%H:%M:%S %z", &tm_local);
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &conn->client.rsa.sin.sin_addr, addr, sizeof(addr));
    flockfile(fp);
    fprintf(fp, "%s - %s [%s] \"%s %s HTTP/%s\" %d %lld", addr, ri->remote_user ? ri->remote_user : "-", date,
            ri->method ? ri->method : "-", ri->uri ? ri->uri : "-", ri->http_version ? ri->http_version : "-",
            ri->status_code, static_cast<long long>(conn->bytes_sent));
    for (char const* name : {"Referer", "User-Agent"}) {
        char const* value = mg_parse::header(ri, name);
        if (value != nullptr) {
            fprintf(fp, " \"%s\"", value);
        } else {
            fputs(" -", fp);
        }
    }
    fputc('\n', fp);
    funlockfile(fp);
    fclose(fp);
}

constexpr size_t kMaxNonces = 4096;

// A fresh random nonce, remembered so that only nonces issued here are taken.
std::string mg_server_issue_nonce(mg_context* ctx) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return "0";  // no nonce: every answer to it is refused
    char text[33];
    for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    int64_t const now = now_ms();
    std::lock_guard<std::mutex> lock(ctx->nonce_mutex);
    if (ctx->nonces.size() >= kMaxNonces) {
        // Expired ones go first; when none has expired, the oldest.
        auto oldest = ctx->nonces.begin();
        for (auto it = ctx->nonces.begin(); it != ctx->nonces.end();) {
            if (now - it->second.issued_ms > ctx->nonce_lifetime_ms) {
                it = ctx->nonces.erase(it);
                continue;
            }
            if (it->second.issued_ms < oldest->second.issued_ms) oldest = it;
            ++it;
        }
        if (ctx->nonces.size() >= kMaxNonces) ctx->nonces.erase(oldest);
    }
    ctx->nonces[text] = mg_nonce{now, 0};
    return text;
}

// True when the nonce was issued here, is young enough and the count (hex)
// is above every count used with it before; the count is then taken. A second
// check within the same request (two passwords files) sees the same pair.
bool mg_server_use_nonce(mg_connection* conn, char const* nonce, char const* nc) {
    std::string const pair = std::string(nonce) + ":" + nc;
    if (!conn->digest_used.empty()) return conn->digest_used == pair;
    char* end = nullptr;
    unsigned long const count = strtoul(nc, &end, 16);
    if (*nc == '\0' || *end != '\0' || strlen(nc) > 8) return false;
    mg_context* ctx = conn->ctx;
    std::lock_guard<std::mutex> lock(ctx->nonce_mutex);
    auto it = ctx->nonces.find(nonce);
    if (it == ctx->nonces.end()) return false;
    if (now_ms() - it->second.issued_ms > ctx->nonce_lifetime_ms) {
        ctx->nonces.erase(it);
        conn->digest_stale = true;
        return false;
    }
    if (count <= it->second.last_nc) return false;
    it->second.last_nc = count;
    conn->digest_used = pair;
    return true;
}

// The file system path of the URI, "" when the server serves no files.
void mg_server_convert_to_path(mg_connection* conn, char* path, size_t size) {
    path[0] = '\0';
    conn->root.clear();
    char const* roots = option(conn->ctx, DOCUMENT_ROOT);
    if (roots == nullptr) return;
    std::vector<std::string> const entries = split_list(roots);
    if (entries.empty()) return;
    char const* uri = conn->request_info.uri;
    std::string root = entries[0];
    std::string rest = uri;
    for (size_t i = 1; i < entries.size(); ++i) {
        size_t const eq = entries[i].find('=');
        if (eq == std::string::npos) continue;
        std::string const prefix = entries[i].substr(0, eq);
        if (!prefix.empty() && strncmp(uri, prefix.c_str(), prefix.size()) == 0) {
            root = entries[i].substr(eq + 1);
            rest = uri + prefix.size();
            break;
        }
    }
    std::string const full = root + rest;
    if (full.size() < size) memcpy(path, full.c_str(), full.size() + 1);
    conn->root = root;
}

// Passwords file for the request: true when the request may go on.
bool mg_server_check_authorization(mg_connection* conn, char const* path) {
    mg_context* ctx = conn->ctx;
    FILE* fp = nullptr;
    char const* uri = conn->request_info.uri;
    for (std::string const& entry : split_list(option(ctx, PROTECT_URI))) {
        size_t const eq = entry.find('=');
        if (eq == std::string::npos || strncmp(uri, entry.c_str(), eq) != 0) continue;
        std::string const file = entry.substr(eq + 1);
        fp = fopen(file.c_str(), "r");
        if (fp == nullptr) {
            // A protected prefix whose passwords cannot be read stays closed.
            cry(conn, "%s: cannot open %s: %s", "check_authorization", file.c_str(), strerror(errno));
            return false;
        }
        break;
    }
    if (fp == nullptr && option(ctx, GLOBAL_PASSWORDS_FILE) != nullptr) {
        char const* file = option(ctx, GLOBAL_PASSWORDS_FILE);
        fp = fopen(file, "r");
        if (fp == nullptr) {
            cry(conn, "fopen(%s): %s", file, strerror(errno));
            return false;
        }
    }
    if (fp == nullptr && path[0] != '\0') {
        std::string dir = path;
        struct stat st{};
        if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
            size_t const slash = dir.find_last_of('/');
            dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
        }
        fp = fopen((dir + "/.htpasswd").c_str(), "r");
    }
    if (fp == nullptr) return true;
    bool const ok = authorize(conn, fp);
    fclose(fp);
    return ok;
}

void* mg_server_handle_request(mg_connection* conn) {
    mg_request_info* ri = &conn->request_info;
    if (conn->client.is_proxy) {
        // Forwarding is not part of this server: a request for another host
        // is refused; a plain path on a proxy port gets no reply.
        if (ri->uri[0] != '/') {
            conn->close_after = true;
            send_http_error(conn, 501, "Not Implemented", "%s", "Proxy forwarding is not supported");
        }
        return nullptr;
    }
    conn->raw_uri.assign(ri->uri);
    char* query = strchr(ri->uri, '?');
    if (query != nullptr) {
        *query = '\0';
        ri->query_string = query + 1;
    }
    int const uri_len = static_cast<int>(strlen(ri->uri));
    mg_parse::url_decode(ri->uri, uri_len, ri->uri, uri_len + 1, false);
    mg_parse::normalize_uri(ri->uri);
    char path[1024];
    mg_server_convert_to_path(conn, path, sizeof(path));
    if (!mg_server_check_authorization(conn, path)) {
        send_authorization_request(conn);
        return nullptr;
    }
    void* result = conn->ctx->callback != nullptr ? conn->ctx->callback(request_event, conn, ri) : nullptr;
    if (result != nullptr) return result;
    if (strstr(path, ".htpasswd") != nullptr) {
        send_http_error(conn, 403, "Forbidden", "%s", "Access Forbidden");
    } else {
        handle_builtin(conn, path);
    }
    return nullptr;
}

// Gives a connection back to the listening thread to wait there.
void mg_server_give_back(mg_context* ctx, mg_pending* p) {
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        ctx->returned.push_back(p);
    }
    mg_server_wake(ctx);
}

// A client that sends its next request at once keeps its worker for it,
// unless another connection waits for a worker: the way through the
// listening thread would cost more than the request. True when bytes came.
bool mg_server_linger(mg_connection* conn) {
    if (mg_server_others_wait(conn->ctx)) return false;
    int64_t const deadline = conn->deadline_ms;
    conn->deadline_ms = std::min(deadline, now_ms() + kLingerMs);
    conn->lingering = true;
    GrabSSL grab(conn->ssl);
    int const n = pull(conn, conn->buf + conn->data_len, conn->buf_size - conn->data_len);
    conn->lingering = false;
    conn->deadline_ms = deadline;
    if (n <= 0) return false;
    conn->data_len += n;
    return true;
}

// True when the server ends the connection after the reply going out now:
// keep-alive off or not wanted by the client, the server stopping, an
// earlier failure, or a request body still partly on the wire (it would be
// read as the next head).
bool mg_server_will_close(mg_connection const* conn) {
    if (conn->close_after || conn->ctx->stop_state != 0) return true;
    if (conn->peer == nullptr && !should_keep_alive(conn)) return true;
    int64_t const buffered = conn->data_len - conn->request_len + conn->body_filed;
    return conn->content_len > 0 && buffered < conn->content_len && conn->consumed_content < conn->content_len;
}

// True when the line (without its line end) is a header of this name.
bool mg_server_header_is(std::string const& line, char const* name) {
    size_t const n = strlen(name);
    return line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), name, n) == 0;
}

// True when the comma list holds the token, any case.
bool mg_server_has_token(std::string const& value, char const* token) {
    for (std::string const& entry : split_list(value.c_str())) {
        if (strcasecmp(entry.c_str(), token) == 0) return true;
    }
    return false;
}

// The handler's whole reply head (up to its empty line) as it goes out: a
// final reply after which the server closes the connection says so in one
// "Connection: close" (the handler's own Connection header dropped). A
// reply that ends only with the connection (no length, not chunked), or
// whose handler already says "close", makes the server close it. Interim
// replies go out unchanged; after "101" the bytes are no longer HTTP.
std::string mg_server_reply_head(mg_connection* conn, std::string const& head) {
    int const status = head.size() > 12 && head[8] == ' ' ? atoi(head.c_str() + 9) : 0;
    if (head.compare(0, 7, "HTTP/1.") != 0 || status < 100) {
        conn->reply_head_pending = false;
        return head;
    }
    if (status < 200) {
        if (status == 101) conn->reply_head_pending = false;
        return head;
    }
    conn->reply_head_pending = false;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < head.size()) {
        size_t const end = head.find("\r\n", at);
        if (end == std::string::npos || end == at) break;
        lines.push_back(head.substr(at, end - at));
        at = end + 2;
    }
    bool has_length = false;
    bool chunked = false;
    bool says_close = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string const& line = lines[i];
        std::string const value = line.substr(line.find(':') + 1);
        if (mg_server_header_is(line, "Content-Length")) has_length = true;
        if (mg_server_header_is(line, "Transfer-Encoding") && mg_server_has_token(value, "chunked")) chunked = true;
        if (mg_server_header_is(line, "Connection") && mg_server_has_token(value, "close")) says_close = true;
    }
    char const* method = conn->request_info.method;
    bool const bodyless = status == 204 || status == 304 || (method != nullptr && strcmp(method, "HEAD") == 0);
    bool const closes = says_close || mg_server_will_close(conn) || (!has_length && !chunked && !bodyless);
    if (!closes) return head;
    conn->close_after = true;
    std::string out;
    for (std::string const& line : lines) {
        if (&line != &lines[0] && mg_server_header_is(line, "Connection")) continue;
        out += line + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

// Sends the reply bytes held back: each whole head (rewritten as above)
// and, once the final head is out, whatever follows it; a head not yet
// whole is kept unless `all` (or it grows past any sensible head). False
// when a write failed.
bool mg_server_send_held(mg_connection* conn, bool all) {
    constexpr size_t kMaxHeldHead = 16384;
    GrabSSL grab(conn->ssl);
    bool ok = true;
    while (conn->reply_head_pending) {
        size_t const end = conn->reply_head.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (!all && conn->reply_head.size() < kMaxHeldHead) return ok;
            conn->reply_head_pending = false;  // not a head this server can read: as it is
            break;
        }
        std::string const head = mg_server_reply_head(conn, conn->reply_head.substr(0, end + 4));
        conn->reply_head.erase(0, end + 4);
        ok = push(conn, head.data(), static_cast<int64_t>(head.size())) == static_cast<int64_t>(head.size()) && ok;
    }
    if (!conn->reply_head.empty()) {
        int64_t const n = static_cast<int64_t>(conn->reply_head.size());
        ok = push(conn, conn->reply_head.data(), n) == n && ok;
    }
    conn->reply_head.clear();
    return ok;
}

enum class Outcome { close, idle, handed_over };

// Serves the requests of one connection whose first request is buffered whole
// (or whose buffer is full); a connection left idle between requests goes back
// to the listening thread.
Outcome mg_server_process_connection(mg_connection* conn) {
    mg_request_info* ri = &conn->request_info;
    bool const keep_alive_enabled = strcmp(option(conn->ctx, ENABLE_KEEP_ALIVE), "yes") == 0;
    while (true) {
        ri->method = ri->uri = ri->http_version = ri->query_string = ri->remote_user = ri->log_message = nullptr;
        ri->header_count = 0;
        ri->status_code = -1;
        conn->consumed_content = 0;
        conn->bytes_sent = 0;
        conn->content_len = -1;
        conn->close_after = false;
        // The reply has the same time to go out as the request had to come in.
        conn->reply_deadline_ms = now_ms() + conn->ctx->socket_timeout_ms;
        conn->digest_used.clear();
        conn->digest_stale = false;
        conn->request_len = mg_parse::request_len(conn->buf, conn->data_len);
        conn->buf[conn->data_len] = '\0';
        if (conn->request_len < 0) return Outcome::close;  // control bytes in the head: no reply
        if (conn->request_len == 0) {
            if (conn->data_len >= conn->buf_size) {
                conn->close_after = true;
                send_http_error(conn, 413, "Request Too Large", "%s", "");
                return Outcome::close;
            }
            if (mg_server_linger(conn)) continue;
            return Outcome::idle;  // the next head comes later
        }
        mg_parse::HeadVerdict const verdict =
            mg_parse::parse_head(conn->buf, conn->request_len, ri, !conn->client.is_proxy);
        if (verdict == mg_parse::HeadVerdict::bad_request) {
            conn->close_after = true;
            send_http_error(conn, 400, "Bad Request", "Cannot parse HTTP request: [%.*s]", conn->data_len, conn->buf);
            return Outcome::close;
        }
        if (verdict == mg_parse::HeadVerdict::bad_version) {
            conn->close_after = true;
            send_http_error(conn, 505, "HTTP version not supported", "%s", "");
            mg_server_log_access(conn);
            return Outcome::close;
        }
        if (verdict == mg_parse::HeadVerdict::bad_length) {
            conn->close_after = true;
            send_http_error(conn, 400, "Bad Request", "%s", "Invalid Content-Length");
            return Outcome::close;
        }
        if (verdict == mg_parse::HeadVerdict::too_many_headers) {
            conn->close_after = true;
            send_http_error(conn, 431, "Request Header Fields Too Large", "%s", "More than 64 headers");
            return Outcome::close;
        }
        if (verdict == mg_parse::HeadVerdict::unknown_coding) {
            // The body's end could not be found: whatever follows must not be read as a request.
            conn->close_after = true;
            send_http_error(conn, 501, "Not Implemented", "%s", "Transfer-Encoding is not supported");
            return Outcome::close;
        }
        conn->content_len = mg_parse::content_length(ri);
        conn->birth_time = time(nullptr);
        conn->handled++;
        conn->reply_head.clear();
        conn->reply_head_pending = true;
        void* const result = mg_server_handle_request(conn);
        flush_reply_head(conn);
        mg_server_log_access(conn);
        // Only the first request of what was buffered can have had its "100 Continue".
        conn->continue_sent = false;
        mg_server_unhold(conn);
        if (result == reinterpret_cast<void*>(MG_HANDOVER)) return Outcome::handed_over;

        // Drop the head and the body bytes that came with it; a body still
        // partly on the wire would be read as the next head, so it ends the
        // connection instead.
        int64_t const buffered = conn->data_len - conn->request_len;
        int64_t body = conn->content_len > 0 ? std::min<int64_t>(conn->content_len, buffered) : 0;
        bool const body_done = conn->content_len <= 0 || buffered + conn->body_filed >= conn->content_len ||
                               conn->consumed_content >= conn->content_len;
        // The body's file served this request only.
        if (conn->body_fd >= 0) {
            mg_server_close_body_file(conn->ctx, conn->pending);
            conn->body_fd = -1;
            conn->body_filed = 0;
        }
        bool const again = conn->ctx->stop_state == 0 && body_done && !conn->close_after &&
                           (conn->peer != nullptr || (keep_alive_enabled && should_keep_alive(conn)));
        if (!again) return Outcome::close;
        int const discard = conn->request_len + static_cast<int>(body);
        memmove(conn->buf, conn->buf + discard, conn->data_len - discard);
        conn->data_len -= discard;
        // A pipelined request already buffered starts its own time now.
        conn->deadline_ms = now_ms() + conn->ctx->socket_timeout_ms;
        // A reply the client has not taken yet goes out from the listening
        // thread; the next request waits there for it.
        if (!conn->pending->out.pieces.empty()) return Outcome::idle;
    }
}

void mg_server_worker(mg_context* ctx, int index) {
    auto* conn = new mg_connection;
    conn->ctx = ctx;
    conn->worker_index = index;
    conn->request_info.user_data = ctx->user_data;
    bool held = false;
    while (mg_pending* p = mg_server_take(ctx, index, &held)) {
        Progress const progress = mg_server_read_on(ctx, p);
        if (progress == Progress::ready && p->unfinished && !held) {
            held = mg_server_hold(ctx);
            if (!held) {
                // Its body is still on its way and enough workers wait on
                // slow clients already: it waits for one to finish.
                mg_server_release(ctx, index, p, false, true);
                continue;
            }
        }
        if (progress != Progress::ready) {
            if (held) {
                conn->held = true;
                mg_server_unhold(conn);
            }
            mg_server_release(ctx, index, p);
            if (progress == Progress::closed || ctx->stop_state != 0) {
                mg_server_drop(ctx, p, true);
            } else {
                // Its client's turn begins now (the worker has just sent the
                // next step of its handshake): the time it waited for a
                // worker was the server's delay, not its client's silence.
                p->heard_ms = std::max(p->heard_ms, now_ms());
                mg_server_give_back(ctx, p);
            }
            continue;
        }
        mg_server_set_blocking(p->client.sock, true);
        conn->client = p->client;
        conn->ssl = p->ssl;
        conn->buf = p->buf;
        conn->buf_size = p->buf_size;
        conn->data_len = p->data_len;
        conn->deadline_ms = p->deadline_ms;
        conn->birth_time = time(nullptr);
        conn->peer = nullptr;
        conn->request_info.remote_port = ntohs(conn->client.rsa.sin.sin_port);
        conn->request_info.remote_ip = static_cast<long>(ntohl(conn->client.rsa.sin.sin_addr.s_addr));
        conn->request_info.is_ssl = conn->client.is_ssl;
        conn->request_info.port_spec = conn->client.port_spec;
        conn->held = held;
        conn->aborted = false;
        conn->continue_sent = p->continue_sent;
        conn->body_fd = p->body_fd;
        conn->body_filed = p->body_filed;
        conn->pending = p;
        conn->handled = 0;
        Outcome const outcome = mg_server_process_connection(conn);
        conn->pending = nullptr;
        conn->body_fd = -1;  // the pending connection closes it, if the request did not
        conn->body_filed = 0;
        if (conn->handled > 0) {
            uint32_t const ip = ntohl(p->client.rsa.sin.sin_addr.s_addr);
            mg_server_note_served(ctx, ip, conn->handled);
            // Replies all taken (one still going out is counted once it is).
            if (!conn->aborted && p->out.pieces.empty()) mg_server_note_unread(ctx, ip, -conn->handled);
        }
        mg_server_unhold(conn);
        // What the client has not taken of the reply is sent by the listening
        // thread: the worker never waits for it.
        bool const queued = outcome != Outcome::handed_over && !p->out.pieces.empty() && !conn->aborted &&
                            ctx->stop_state == 0;
        if (outcome == Outcome::handed_over) {
            // The taker owns socket and session now: forget them.
            mg_server_release(ctx, index, p, true);
            p->ssl = nullptr;
            mg_server_drop(ctx, p, false, false);
        } else if (queued || (outcome == Outcome::idle && ctx->stop_state == 0)) {
            // Waits for its next request (after its reply) without a worker.
            mg_server_release(ctx, index, p);
            p->sending = queued;
            p->close_after_reply = outcome != Outcome::idle;
            p->events = queued ? POLLOUT : POLLIN;
            p->reply_start_ms = now_ms();
            p->reply_progress_ms = p->reply_start_ms;
            p->reply_sent = 0;
            // A reply just begun is not stalled, nor a client whose reply just went out.
            mg_server_start_wait(p, p->reply_start_ms);
            p->data_len = conn->data_len;
            p->deadline_ms = p->since_ms + ctx->socket_timeout_ms;
            p->continue_sent = false;
            p->unfinished = false;
            if (queued) p->deadline_ms = mg_server_reply_deadline(ctx, p);
            mg_server_shrink(ctx, p);
            mg_server_set_blocking(p->client.sock, false);
            mg_server_give_back(ctx, p);
        } else {
            // Out of the stop's list before the descriptor can be reused.
            mg_server_release(ctx, index, p, true);
            mg_server_close_connection(conn, p);
            mg_server_drop(ctx, p, false, false);
        }
        conn->ssl = nullptr;
        conn->buf = nullptr;
        conn->client.sock = -1;
    }
    delete conn;
    // The worker is detached: OpenSSL's per-thread state (the error queue a
    // TLS handshake filled) would otherwise be freed only once the thread has
    // gone, after mg_stop returned, possibly after the process checked for
    // leaks on its way out.
    OPENSSL_thread_stop();
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->running_workers--;
    ctx->worker_ended.notify_all();
}

// Three quarters of the descriptors the process may still open, so that
// connections never take the last ones (files, logs, the job's own sockets
// need theirs); at least 4.
int mg_server_descriptor_budget() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return INT32_MAX;
    int in_use = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++in_use;  // also ".", ".." and the folder's own: a margin
        closedir(dir);
    }
    long long const left = static_cast<long long>(lim.rlim_cur) - in_use;
    return static_cast<int>(std::clamp<long long>(left * 3 / 4, 4, INT32_MAX));
}

bool mg_server_positive(char const* text, long limit) {
    char const* p = text;
    long value = 0;
    return mg_server_number(&p, limit, &value) && *p == '\0' && value > 0;
}

}  // namespace

char const* option(mg_context const* ctx, Option o) { return ctx->option_values[o]; }

std::vector<std::string> split_list(char const* list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    std::string const text(list);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string entry = text.substr(pos, comma - pos);
        size_t const b = entry.find_first_not_of(" \t");
        size_t const e = entry.find_last_not_of(" \t");
        entry = b == std::string::npos ? std::string() : entry.substr(b, e - b + 1);
        if (!entry.empty()) out.push_back(entry);
        pos = comma + 1;
    }
    return out;
}


void cry(mg_connection* conn, char const* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    mg_request_info* ri = &conn->request_info;
    ri->log_message = text;
    void* handled = conn->ctx->callback != nullptr ? conn->ctx->callback(log_event, conn, ri) : nullptr;
    ri->log_message = nullptr;
    if (handled != nullptr) return;
    char const* file = option(conn->ctx, ERROR_LOG_FILE);
    if (file == nullptr) return;
    FILE* fp = fopen(file, "a");
    if (fp == nullptr) return;
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &conn->client.rsa.sin.sin_addr, addr, sizeof(addr));
    flockfile(fp);
    fprintf(fp, "[%010lu] [error] [client %s] ", static_cast<unsigned long>(time(nullptr)), addr);
    if (ri->method != nullptr) fprintf(fp, "%s %s: ", ri->method, ri->uri != nullptr ? ri->uri : "");
    fprintf(fp, "%s\n", text);
    funlockfile(fp);
    fclose(fp);
}

bool should_keep_alive(mg_connection const* conn) {
    if (strcmp(option(conn->ctx, ENABLE_KEEP_ALIVE), "yes") != 0) return false;
    char const* header = mg_parse::header(&conn->request_info, "Connection");
    if (header != nullptr) return strcasecmp(header, "keep-alive") == 0;
    char const* version = conn->request_info.http_version;
    return version != nullptr && strcmp(version, "1.1") == 0;
}

// A reply after which the connection ends (close_after set) says so.
void send_http_error(mg_connection* conn, int status, char const* reason, char const* fmt, ...) {
    conn->request_info.status_code = status;
    if (conn->ctx->callback != nullptr && conn->ctx->callback(error_event, conn, &conn->request_info) != nullptr) {
        return;
    }
    char body[1024];
    int len = 0;
    if (status >= 200 && status != 204 && status != 304) {
        len = snprintf(body, sizeof(body), "Error %d: %s", status, reason);
        cry(conn, "%s", body);
        body[len++] = '\n';
        va_list ap;
        va_start(ap, fmt);
        int const more = vsnprintf(body + len, sizeof(body) - len, fmt, ap);
        va_end(ap);
        if (more > 0) len += more;
        if (len > static_cast<int>(sizeof(body)) - 1) len = sizeof(body) - 1;
    }
    mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n",
              status, reason, len, !conn->close_after && should_keep_alive(conn) ? "keep-alive" : "close");
    conn->bytes_sent += mg_write(conn, body, len);
}

void send_authorization_request(mg_connection* conn) {
    conn->request_info.status_code = 401;
    mg_printf(conn,
              "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: Digest qop=\"auth\", "
              "realm=\"%s\", nonce=\"%s\"%s\r\n\r\n",
              option(conn->ctx, AUTHENTICATION_DOMAIN), mg_server_issue_nonce(conn->ctx).c_str(),
              conn->digest_stale ? ", stale=true" : "");
}

bool authorize(mg_connection* conn, FILE* fp) {
    char const* auth = mg_get_header(conn, "Authorization");
    if (auth == nullptr || strncasecmp(auth, "Digest ", 7) != 0) return false;
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s", auth + 7);
    char const* user = nullptr;
    char const* cnonce = nullptr;
    char const* response = nullptr;
    char const* uri = nullptr;
    char const* qop = nullptr;
    char const* nc = nullptr;
    char const* nonce = nullptr;
    char* p = buf;
    while (*p != '\0') {
        p += strspn(p, " ,");
        if (*p == '\0') break;
        char* name = p;
        p += strcspn(p, "=");
        if (*p != '=') break;
        *p++ = '\0';
        char* value = p;
        if (*p == '"') {
            // Quoted value with backslash escapes, unquoted in place.
            char* out = value;
            ++p;
            while (*p != '\0' && *p != '"') {
                if (*p == '\\' && p[1] != '\0') ++p;
                *out++ = *p++;
            }
            if (*p == '"') ++p;
            *out = '\0';
        } else {
            p += strcspn(p, ", ");
        }
        if (*p != '\0') *p++ = '\0';
        if (strcmp(name, "username") == 0) user = value;
        if (strcmp(name, "cnonce") == 0) cnonce = value;
        if (strcmp(name, "response") == 0) response = value;
        if (strcmp(name, "uri") == 0) uri = value;
        if (strcmp(name, "qop") == 0) qop = value;
        if (strcmp(name, "nc") == 0) nc = value;
        if (strcmp(name, "nonce") == 0) nonce = value;
    }
    if (user == nullptr) return false;
    snprintf(conn->remote_user_copy, sizeof(conn->remote_user_copy), "%s", user);
    conn->request_info.remote_user = conn->remote_user_copy;
    char const* domain = option(conn->ctx, AUTHENTICATION_DOMAIN);
    char line[256];
    std::string ha1;
    while (fgets(line, sizeof(line), fp) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        char* first = strchr(line, ':');
        if (first == nullptr) continue;
        char* second = strchr(first + 1, ':');
        if (second == nullptr) continue;
        *first = '\0';
        *second = '\0';
        if (strcmp(line, user) == 0 && strcmp(first + 1, domain) == 0) {
            ha1 = second + 1;
            break;
        }
    }
    if (ha1.empty()) return false;
    char const* method = conn->request_info.method;
    if (method == nullptr || nonce == nullptr || nc == nullptr || cnonce == nullptr || qop == nullptr ||
        response == nullptr || uri == nullptr || strlen(response) != 32) {
        return false;
    }
    // The credentials hold for this request only: its own URI, a nonce this
    // server issued and that is still young, and a count above any used with it.
    if (strcmp(qop, "auth") != 0 || conn->raw_uri != uri) return false;
    char ha2[33];
    char expected[33];
    mg_md5(ha2, method, ":", uri, nullptr);
    mg_md5(expected, ha1.c_str(), ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2, nullptr);
    if (strcasecmp(response, expected) != 0) return false;
    return mg_server_use_nonce(conn, nonce, nc);
}

int pull(mg_connection* conn, char* buf, int len) {
    while (true) {
        int n;
        short events = POLLIN;
        if (conn->ssl != nullptr) {
            if (conn->ssl->ssl == nullptr) return -1;
            // Non-blocking for this read only: a record that trickles in
            // byte by byte must not hold the worker past the deadline.
            mg_server_set_blocking(conn->client.sock, false);
            n = tls_read_nonblocking(conn->ssl->ssl, buf, len, &events);
            mg_server_set_blocking(conn->client.sock, true);
        } else {
            n = static_cast<int>(recv(conn->client.sock, buf, static_cast<size_t>(len), MSG_DONTWAIT));
            if (n < 0) n = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -2 : -1;
        }
        if (n != -2) return n;
        if (!mg_server_wait_peer(conn, events, conn->deadline_ms)) return -1;
    }
}

// How long a worker waits for the listening thread to cut replies when all
// outboxes together hold what the server lets them: one pass of that
// thread, given time on a loaded machine.
constexpr int64_t kMakeRoomMs = 250;
// A client whose system has acknowledged this much of what the connection
// sent has read it: a client that does not read has its receive buffer fill
// with far less (the system's default holds 128 KiB).
constexpr uint64_t kReaderBytes = uint64_t{1} << 20;
// A reply past the budgets whose client has taken all it was given goes on
// this much at a time, at the client's pace.
constexpr int64_t kReaderStep = int64_t{256} << 10;

// What the client's side has received of a connection: the bytes its
// system acknowledged, and whether nothing written waits in ours (a client
// that does not read fills its receive buffer and then takes no more; what
// our socket accepted only waits in our own send queue).
struct MgReceived {
    uint64_t acked = 0;
    bool all = false;
};

MgReceived mg_server_received(int sock) {
    MgReceived r;
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
        r.acked = info.tcpi_bytes_acked;
    }
    int queued = 0;
    r.all = ioctl(sock, SIOCOUTQ, &queued) == 0 && queued == 0;
    return r;
}

// When all outboxes together hold what the server lets them, the listening
// thread cuts the replies whose clients have taken nothing for longest, so
// that a new reply never waits for clients that do not read; true once the
// bytes are added. Other workers may take the room first: once a pass has
// cut for this one, its bytes go in past the budgets, as far as the
// budgets' double. A client that reads is never cut for others that do not:
// while it has received everything it was given, its bytes go in past the
// budgets a step at a time, the worker going at its pace. A reply is cut
// when its client receives nothing for a pass's time, or, once it has taken
// a whole step, for as long as the listening thread lets a reply pause, or
// when it goes slower than the listening thread lets any reply go.
// A client that has received more than a receive buffer holds is a reader:
// its pauses are a reader's. A client of an address whose replies are cut
// again and again for not being read gets no room unless it is a reader
// (one sharing its address with clients that do not read): its reply is cut
// at once, so that such clients cost no worker the wait.
bool mg_server_make_room(mg_connection* conn, char const* buf, int64_t len) {
    mg_context* ctx = conn->ctx;
    mg_outbox* out = &conn->pending->out;
    uint32_t const ip = ntohl(conn->client.rsa.sin.sin_addr.s_addr);
    uint64_t const acked_at_start = mg_server_received(conn->client.sock).acked;
    bool const has_read = acked_at_start >= kReaderBytes;
    if (!has_read && mg_server_reads_nothing(ctx, ip)) {
        mg_server_note_unread(ctx, ip, 1);
        return false;
    }
    uint64_t const passes = ctx->out_cut_passes.load();
    ctx->out_wanted += len;
    mg_server_wake(ctx);
    int64_t const start_ms = now_ms();
    int64_t taken_ms = start_ms;
    uint64_t acked = acked_at_start;
    bool stepped = false;  // a step went in past the budgets
    bool reader = false;   // and the client received all of it
    while (ctx->stop_state == 0) {
        pollfd none{-1, 0, 0};
        poll(&none, 1, 2);
        if (mg_outbox_add(ctx, out, buf, len)) return true;
        bool const cut_for_us = ctx->out_cut_passes.load() != passes;
        bool const within = ctx->out_memory.load() + ctx->out_spilled.load() + len <=
                            2 * (ctx->out_memory_budget + ctx->out_spill_budget);
        if (cut_for_us && within && mg_outbox_add(ctx, out, buf, len, true)) return true;
        MgReceived const received = mg_server_received(conn->client.sock);
        int64_t const now = now_ms();
        if (received.acked != acked) {
            acked = received.acked;
            taken_ms = now;
        }
        if (out->pieces.empty() && received.all) {
            reader = reader || stepped;
            int64_t const step = std::min(len, kReaderStep);
            if (!mg_outbox_add(ctx, out, buf, step, true)) return false;
            stepped = true;
            buf += step;
            len -= step;
            if (len == 0) return true;
        }
        short events = POLLOUT;
        if (mg_outbox_send_some(conn, &events) < 0) return false;
        if (now - taken_ms >= (reader || has_read ? kStalledMs : kMakeRoomMs)) {
            mg_server_note_unread(ctx, ip, 1);
            return false;
        }
        // Past the socket time-out, at the minimum rate the listening thread
        // asks of any reply it sends.
        int64_t const rate_ms = static_cast<int64_t>(acked - acked_at_start) * 1000 / kMinReplyBytesPerSecond;
        if (now - start_ms >= std::max<int64_t>(ctx->socket_timeout_ms, rate_ms)) return false;
    }
    return false;
}

int64_t push(mg_connection* conn, char const* buf, int64_t len) {
    if (conn->pending == nullptr || conn->aborted) return 0;
    mg_context* ctx = conn->ctx;
    mg_outbox* out = &conn->pending->out;
    int64_t done = 0;
    while (true) {
        // In memory as far as it may hold the bytes; what the client takes
        // at once makes room (a streaming handler's bytes go out as they come,
        // and a client gone is noticed).
        int64_t const room =
            std::min(kOutboxMaxMemory - out->memory, ctx->out_memory_budget - ctx->out_memory.load());
        bool const file_last = !out->pieces.empty() && out->pieces.back().fd >= 0;
        if (done < len && room > 0 && !file_last) {
            // Another worker may have taken the room meanwhile: then the
            // bytes wait below like any the budgets cannot hold.
            int64_t const n = std::min(room, len - done);
            if (mg_outbox_add(ctx, out, buf + done, n)) done += n;
        }
        short events = POLLOUT;
        int64_t const sent = mg_outbox_send_some(conn, &events);
        if (sent < 0) break;
        if (done == len) return len;
        if (sent > 0) continue;
        // The client takes nothing now: the rest waits in the spill file,
        // else in room the listening thread makes. Only a reply past the
        // connection's own bound goes at its client's pace, the worker
        // waiting for it.
        if (mg_outbox_add(ctx, out, buf + done, len - done)) return len;
        // A small reply always finds room: the budgets are for the large
        // ones, and a connection holds at most this much past them.
        if (out->memory + out->spill_end + (len - done) <= kOutboxFileChunk &&
            mg_outbox_add(ctx, out, buf + done, len - done, true)) {
            return len;
        }
        if (out->spill_end + (len - done) <= kOutboxMaxSpill) {
            if (mg_server_make_room(conn, buf + done, len - done)) return len;
            break;
        }
        if (!flush_outbox(conn)) break;
    }
    conn->aborted = true;
    conn->close_after = true;
    return 0;
}

int64_t push_file(mg_connection* conn, int fd, int64_t off, int64_t len) {
    flush_reply_head(conn);
    if (conn->pending == nullptr || conn->aborted) return 0;
    if (len <= 0) return 0;
    mg_outbox::Piece piece;
    piece.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    piece.off = off;
    piece.len = len;
    short events = POLLOUT;
    if (piece.fd >= 0) {
        conn->pending->out.pieces.push_back(std::move(piece));
        if (mg_outbox_send_some(conn, &events) >= 0) return len;
    }
    conn->aborted = true;
    conn->close_after = true;
    return 0;
}

bool flush_outbox(mg_connection* conn) {
    if (conn->pending == nullptr) return true;
    while (!conn->aborted && !conn->pending->out.pieces.empty()) {
        short events = POLLOUT;
        int64_t const n = mg_outbox_send_some(conn, &events);
        if (n < 0) break;
        if (conn->pending->out.pieces.empty()) return true;
        // A client that does not take the reply within the exchange's time,
        // or while every worker allowed to wait is waiting, loses it.
        if (n == 0 && !mg_server_wait_peer(conn, events, conn->reply_deadline_ms)) break;
    }
    if (conn->pending->out.pieces.empty() && !conn->aborted) return true;
    conn->aborted = true;
    conn->close_after = true;
    return false;
}

void flush_reply_head(mg_connection* conn) {
    if (conn->reply_head_pending || !conn->reply_head.empty()) mg_server_send_held(conn, true);
    conn->reply_head_pending = false;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long set_socket_timeout_ms(long ms) { return mg_server_socket_timeout_ms.exchange(ms); }
int set_max_connections_per_address(int n) { return mg_server_max_open_per_address.exchange(n); }
int set_max_connections(int n) { return mg_server_max_open_total.exchange(n); }
int64_t set_request_spool_budget(int64_t bytes) { return mg_server_spool_budget.exchange(bytes); }
int64_t set_request_file_budget(int64_t bytes) { return mg_server_body_file_budget.exchange(bytes); }
int64_t set_reply_memory_budget(int64_t bytes) { return mg_server_reply_memory_budget.exchange(bytes); }
int64_t set_reply_spill_budget(int64_t bytes) { return mg_server_reply_spill_budget.exchange(bytes); }
long set_digest_nonce_lifetime_ms(long ms) { return mg_server_nonce_lifetime_ms.exchange(ms); }
long set_accept_poll_ms(long ms) { return mg_server_accept_poll_ms.exchange(ms); }

}  // namespace mg_server

using namespace mg_server;

extern "C" {

mg_context* mg_start(mg_callback_t callback, void* user_data, char const** options) {
    auto* ctx = new mg_context;
    ctx->callback = callback;
    ctx->user_data = user_data;
    ctx->socket_timeout_ms = mg_server_socket_timeout_ms.load();
    PlaceholderConnection fake(ctx);
    for (int i = 0; options != nullptr && options[i] != nullptr; i += 2) {
        int const index = mg_server_option_index(options[i]);
        if (index < 0) {
            cry(&fake.conn, "Invalid option: %s", options[i]);
            mg_server_free_context(ctx);
            return nullptr;
        }
        if (options[i + 1] == nullptr) {
            cry(&fake.conn, "%s: option value cannot be NULL", options[i]);
            mg_server_free_context(ctx);
            return nullptr;
        }
        free(ctx->option_values[index]);
        ctx->option_values[index] = strdup(options[i + 1]);
    }
    for (int i = 0; i < NUM_OPTIONS; ++i) {
        if (ctx->option_values[i] == nullptr && kOptionTable[i * 3 + 2] != nullptr) {
            ctx->option_values[i] = strdup(kOptionTable[i * 3 + 2]);
        }
    }
    for (Option o : {MAX_REQUEST_SIZE, NUM_THREADS}) {
        if (!mg_server_positive(option(ctx, o), o == NUM_THREADS ? 1024 : 64L << 20)) {
            cry(&fake.conn, "%s: invalid value [%s]", kOptionTable[o * 3 + 1], option(ctx, o));
            mg_server_free_context(ctx);
            return nullptr;
        }
    }
    struct stat st{};
    if (option(ctx, GLOBAL_PASSWORDS_FILE) != nullptr && stat(option(ctx, GLOBAL_PASSWORDS_FILE), &st) != 0) {
        mg_server_free_context(ctx);
        return nullptr;
    }
    if ((option(ctx, SSL_CERTIFICATE) != nullptr || option(ctx, SSL_CERTIFICATE_STR) != nullptr) && !tls_setup(ctx)) {
        mg_server_free_context(ctx);
        return nullptr;
    }
    if (!mg_server_set_ports(ctx) || !mg_server_set_uid(ctx) || mg_server_check_acl(&fake.conn, 0) < 0) {
        mg_server_free_context(ctx);
        return nullptr;
    }
    if (pipe2(ctx->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        cry(&fake.conn, "%s: %s", "start_thread", strerror(errno));
        mg_server_free_context(ctx);
        return nullptr;
    }
    signal(SIGPIPE, SIG_IGN);
    int const workers = atoi(option(ctx, NUM_THREADS));
    ctx->in_service.assign(workers, -1);
    // One address may keep all workers but one busy, so that another is
    // always served; a single worker serves everyone in turn.
    ctx->max_busy_per_address = std::max(1, workers - 1);
    // Likewise all addresses together may keep all workers but one waiting
    // on slow clients (bodies on their way, replies not taken).
    ctx->max_held_workers = std::max(1, workers - 1);
    ctx->request_size = atoi(option(ctx, MAX_REQUEST_SIZE));
    ctx->max_open_total = std::min(mg_server_max_open_total.load(), mg_server_descriptor_budget());
    ctx->spool_budget = mg_server_spool_budget.load();
    ctx->body_file_budget = mg_server_body_file_budget.load();
    ctx->out_memory_budget = mg_server_reply_memory_budget.load();
    ctx->out_spill_budget = mg_server_reply_spill_budget.load();
    ctx->max_open_per_address = std::min(mg_server_max_open_per_address.load(), std::max(1, ctx->max_open_total / 2));
    ctx->nonce_lifetime_ms = mg_server_nonce_lifetime_ms.load();
    try {
        std::thread(mg_server_master, ctx).detach();
    } catch (std::system_error const& e) {
        cry(&fake.conn, "%s: %s", "start_thread", e.what());
        mg_server_free_context(ctx);
        return nullptr;
    }
    for (int i = 0; i < workers; ++i) {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        try {
            std::thread(mg_server_worker, ctx, i).detach();
            ctx->running_workers++;
        } catch (std::system_error const& e) {
            cry(&fake.conn, "Cannot start worker thread: %d", e.code().value());
        }
    }
    return ctx;
}

void mg_stop(mg_context* ctx) {
    if (ctx == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        ctx->stop_state = 1;
        ctx->not_empty.notify_all();
    }
    mg_server_wake(ctx);
    while (ctx->stop_state != 2) {
        sched_yield();
        usleep(1000);
    }
    mg_server_free_context(ctx);
}

char const* mg_get_option(mg_context const* ctx, char const* name) {
    int const index = mg_server_option_index(name);
    if (index < 0) return nullptr;
    return ctx->option_values[index] != nullptr ? ctx->option_values[index] : "";
}

char const** mg_get_valid_option_names(void) { return const_cast<char const**>(kOptionTable); }

int mg_write(mg_connection* conn, void const* buf, size_t len) {
    if (conn->reply_head_pending) {
        conn->reply_head.append(static_cast<char const*>(buf), len);
        return mg_server_send_held(conn, false) ? static_cast<int>(std::min<size_t>(len, 0x7fffffff)) : 0;
    }
    GrabSSL grab(conn->ssl);
    int64_t const sent = push(conn, static_cast<char const*>(buf), static_cast<int64_t>(len));
    return static_cast<int>(std::min<int64_t>(sent, 0x7fffffff));
}

int64_t mg_send_file(mg_connection* conn, int fd, int64_t offset, int64_t len) {
    return push_file(conn, fd, offset, len);
}

int mg_printf(mg_connection* conn, char const* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (len < 0) {
        cry(conn, "vsnprintf error");
        return 0;
    }
    if (len >= static_cast<int>(sizeof(buf))) {
        cry(conn, "truncating vsnprintf buffer: [%.*s]", 200, buf);
        len = sizeof(buf) - 1;
    }
    return mg_write(conn, buf, static_cast<size_t>(len));
}

int mg_read(mg_connection* conn, void* buf, size_t len) {
    if (conn->consumed_content >= conn->content_len) return 0;
    int64_t const want = std::min<int64_t>(std::min<size_t>(len, 0x7fffffff), conn->content_len - conn->consumed_content);
    char* out = static_cast<char*>(buf);
    int64_t got = 0;
    int64_t const buffered = std::min<int64_t>(conn->data_len - conn->request_len, conn->content_len);
    if (conn->consumed_content < buffered) {
        int64_t const n = std::min(want, buffered - conn->consumed_content);
        memcpy(out, conn->buf + conn->request_len + conn->consumed_content, static_cast<size_t>(n));
        got = n;
    }
    // Then what the listening thread took into the body's file.
    while (got < want && conn->body_fd >= 0) {
        int64_t const off = conn->consumed_content + got - std::max<int64_t>(0, buffered);
        int64_t const there = std::min(want - got, conn->body_filed - off);
        if (there <= 0) break;
        ssize_t const n = pread(conn->body_fd, out + got, static_cast<size_t>(there), off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            cry(conn, "%s: the request body's file could not be read: %s", __func__,
                n < 0 ? strerror(errno) : "it ended early");
            conn->close_after = true;
            conn->consumed_content += got;
            return static_cast<int>(got);
        }
        got += n;
    }
    if (got < want) {
        GrabSSL grab(conn->ssl);
        char const* expect = mg_get_header(conn, "Expect");
        if (!conn->continue_sent && expect != nullptr && strcasecmp(expect, "100-continue") == 0) {
            // The client waits for this before it sends the body.
            conn->continue_sent = true;
            push(conn, kContinue, static_cast<int64_t>(sizeof(kContinue) - 1));
            flush_outbox(conn);
        }
        while (got < want) {
            int const n = pull(conn, out + got, static_cast<int>(want - got));
            if (n <= 0) break;
            got += n;
        }
    }
    conn->consumed_content += got;
    return static_cast<int>(got);
}

char const* mg_get_header(mg_connection const* conn, char const* name) {
    return mg_parse::header(&conn->request_info, name);
}

int mg_get_var(char const* data, size_t data_len, char const* name, char* dst, size_t dst_len) {
    if (dst == nullptr || dst_len == 0) return -1;
    dst[0] = '\0';
    if (data == nullptr || name == nullptr) return -1;
    size_t const name_len = strlen(name);
    char const* const end = data + data_len;
    for (char const* p = data; p + name_len < end; ++p) {
        if ((p == data || p[-1] == '&') && p[name_len] == '=' && strncasecmp(name, p, name_len) == 0) {
            p += name_len + 1;
            char const* s = static_cast<char const*>(memchr(p, '&', static_cast<size_t>(end - p)));
            if (s == nullptr) s = end;
            if (static_cast<size_t>(s - p) >= dst_len) return -1;
            return mg_parse::url_decode(p, static_cast<size_t>(s - p), dst, dst_len, true);
        }
    }
    return -1;
}

int mg_get_cookie(mg_connection const* conn, char const* name, char* dst, size_t dst_size) {
    if (dst != nullptr && dst_size > 0) dst[0] = '\0';
    char const* cookie = mg_get_header(conn, "Cookie");
    if (cookie == nullptr) return 0;
    size_t const name_len = strlen(name);
    char const* const end = cookie + strlen(cookie);
    for (char const* s = strstr(cookie, name); s != nullptr; s = strstr(s + 1, name)) {
        if (s[name_len] != '=') continue;
        s += name_len + 1;
        char const* p = strchr(s, ' ');
        if (p == nullptr) p = end;
        if (p > s && p[-1] == ';') --p;
        if (p - s >= 2 && *s == '"' && p[-1] == '"') {
            ++s;
            --p;
        }
        size_t const len = static_cast<size_t>(p - s);
        if (dst == nullptr || len >= dst_size) return -1;
        memcpy(dst, s, len);
        dst[len] = '\0';
        return static_cast<int>(len) + 1;
    }
    return -1;
}

char const* mg_version(void) { return "3.0"; }

void mg_md5(char* buf, ...) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    va_list ap;
    va_start(ap, buf);
    for (char const* p = va_arg(ap, char const*); p != nullptr; p = va_arg(ap, char const*)) {
        EVP_DigestUpdate(md, p, strlen(p));
    }
    va_end(ap);
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    for (int i = 0; i < 16; ++i) snprintf(buf + 2 * i, 3, "%02x", digest[i]);
}

// A caller that takes the socket or session writes past the server: what
// it wrote through the server goes out first.
ssl_wrapper* mg_getsslw(mg_connection* conn) {
    flush_reply_head(conn);
    flush_outbox(conn);
    return conn->ssl;
}

int mg_getsocket(mg_connection* conn) {
    flush_reply_head(conn);
    flush_outbox(conn);
    return conn->client.sock;
}

}  // extern "C"
