// Records shared by the embedded HTTP server's core, its TLS layer and its
// built-in handlers; not for use outside the server.
#pragma once

#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/mg_server.h"

struct ssl_ctx_st;

namespace mg_server {

enum Option {
    CGI_EXTENSIONS,
    CGI_ENVIRONMENT,
    PUT_DELETE_PASSWORDS_FILE,
    CGI_INTERPRETER,
    PROTECT_URI,
    AUTHENTICATION_DOMAIN,
    SSI_EXTENSIONS,
    ACCESS_LOG_FILE,
    SSL_CHAIN_FILE,
    ENABLE_DIRECTORY_LISTING,
    ERROR_LOG_FILE,
    GLOBAL_PASSWORDS_FILE,
    INDEX_FILES,
    ENABLE_KEEP_ALIVE,
    ACCESS_CONTROL_LIST,
    MAX_REQUEST_SIZE,
    EXTRA_MIME_TYPES,
    LISTENING_PORTS,
    DOCUMENT_ROOT,
    SSL_CERTIFICATE,
    NUM_THREADS,
    RUN_AS_USER,
    SSL_CERTIFICATE_STR,
    NUM_OPTIONS
};

struct usa {
    socklen_t len;
    sockaddr_in sin;
};

struct mg_socket {
    mg_socket* next;
    int sock;
    usa lsa;  // local
    usa rsa;  // remote
    int is_ssl;
    int is_proxy;
    char port_spec[40];
};

// The reply bytes a connection still has to send, in order: bytes in memory
// and stretches of files. The worker that runs the handler only adds to it;
// what the client does not take at once is sent by the listening thread.
struct mg_outbox {
    struct Piece {
        std::string bytes;  // in memory, from `at` on
        size_t at = 0;
        int fd = -1;  // else a stretch of a file (its own descriptor, or the spill file's)
        int64_t off = 0;
        int64_t len = 0;
        bool spill = false;  // a stretch of the connection's spill file
    };
    std::deque<Piece> pieces;
    int64_t memory = 0;   // bytes the memory pieces hold
    int spill_fd = -1;    // an unlinked temporary file for what memory may not hold
    int64_t spill_end = 0;  // bytes this reply put there
    // Where this reply's bytes start in the file (a file kept from ended
    // replies: below it lie bytes a socket may still be holding), the end of
    // the furthest stretch handed to a socket straight from the file, and
    // the file's length.
    int64_t spill_base = 0;
    int64_t spill_sent = 0;
    int64_t spill_size = 0;
};

// A connection between requests. It waits in the listening thread (TLS
// handshake, request head, its body as far as the buffer holds it, the rest
// of its reply, an idle keep-alive pause) without a worker, and is handed to
// a worker only once a whole request is buffered, or the buffer is full.
struct mg_pending {
    mg_socket client{};
    ssl_wrapper* ssl = nullptr;
    bool handshake_done = false;
    short events = 0x001;  // POLLIN, or POLLOUT while TLS wants to write
    char* buf = nullptr;   // buf_size + 1 bytes
    int buf_size = 0;      // max_request_size, or more while a body is spooled (see mg_context)
    int data_len = 0;
    int64_t deadline_ms = 0;  // the whole request (head and body) must be in by then
    int64_t since_ms = 0;     // when it began to wait for its current request
    int64_t heard_ms = 0;     // when its client last sent a byte (handshake included) or took its reply
    // The listening thread has looked at its socket since it was accepted:
    // until then, what its client sent is unknown (heard_ms says nothing).
    bool looked = false;
    signed char floods = -1;  // a newcomer at the cap whose address floods (1) or not (0); -1: not asked
    // Bytes of its current request in the second from window_ms on; `slow`
    // when, past its first seconds, its last whole second brought too few.
    int64_t window_ms = 0;
    int64_t window_bytes = 0;
    bool slow = false;
    bool continue_sent = false;  // "100 Continue" already answered to the buffered head
    // The buffered head's body is not all in: serving it makes a worker wait
    // for the client, which only a worker under the server's bound may do.
    bool unfinished = false;
    int64_t spool_need = 0;  // the whole request, while its buffer grows to hold it
    // A body past what the buffer may hold goes on into an unlinked
    // temporary file: its bytes there, and the share of the server's file
    // budget kept for the whole rest of the body.
    int body_fd = -1;
    int64_t body_filed = 0;
    int64_t body_reserved = 0;
    bool cut = false;        // its slow body made room for another: closed on the listening thread's next pass
    mg_outbox out;
    // Its reply is being sent by the listening thread: when the client took
    // its last byte, and how many it took since the listening thread began.
    bool sending = false;
    bool close_after_reply = false;  // the connection ends once the reply is out
    int64_t reply_start_ms = 0;
    int64_t reply_progress_ms = 0;
    int64_t reply_sent = 0;
};

// A client address whose connections were closed at the cap: when the last
// was, how many closed then have not been followed by a new connection,
// and a score of how often it connected again at once (as of score_ms).
struct mg_reconnects {
    int64_t closed_ms = 0;
    int unanswered = 0;
    double score = 0;
    int64_t score_ms = 0;
};

// A client address whose replies were cut for not being read: a score of
// how many lately (as of score_ms).
struct mg_unread {
    double score = 0;
    int64_t score_ms = 0;
};

// Milliseconds of a steady clock, for deadlines.
int64_t now_ms();

// An issued Digest nonce: when it was issued and the highest count used with it.
struct mg_nonce {
    int64_t issued_ms = 0;
    unsigned long last_nc = 0;
};

}  // namespace mg_server

struct mg_context {
    std::atomic<int> stop_state{0};  // 0 running, 1 stop requested, 2 stopped
    ssl_ctx_st* tls_context = nullptr;
    char* option_values[mg_server::NUM_OPTIONS] = {};
    mg_callback_t callback = nullptr;
    void* user_data = nullptr;
    mg_server::mg_socket* listeners = nullptr;
    int running_workers = 0;
    std::mutex mutex;
    std::condition_variable worker_ended;
    // Connections with a whole request buffered (or a head whose body is on its
    // way), in the order they came, for the workers.
    std::deque<mg_server::mg_pending*> ready;
    uint32_t last_served_ip = 0;  // the workers take the addresses in turn from there
    std::condition_variable not_empty;
    int idle_workers = 0;  // workers waiting for a connection
    // Workers waiting on a slow client (a body still on its way, a reply the
    // client does not take): never all of them, so that one is always left
    // for requests that are in whole.
    int held_workers = 0;
    int max_held_workers = 1;
    // Keep-alive connections the workers give back to the listening thread.
    std::vector<mg_server::mg_pending*> returned;
    int wake_pipe[2] = {-1, -1};  // wakes the listening thread's poll
    // Sockets in service, one slot per worker, so that a stop can shut them down.
    std::vector<int> in_service;
    // Per client address: open connections, and workers serving it.
    std::map<uint32_t, int> open_per_address;
    std::map<uint32_t, int> busy_per_address;
    int max_open_per_address = 256;
    // Open connections of all addresses, bounded below the descriptors the
    // process has left when the server starts.
    int open_total = 0;
    int max_open_total = 1024;
    // Per client address whose connections were closed at the cap lately:
    // when, and how often it connected again at once (under the mutex).
    std::unordered_map<uint32_t, mg_server::mg_reconnects> reconnects;
    // Per client address whose replies were cut lately for not being read
    // (under the mutex).
    std::unordered_map<uint32_t, mg_server::mg_unread> unread;
    // Per client address: how many of its requests the workers took lately
    // (under the mutex).
    std::unordered_map<uint32_t, mg_server::mg_unread> taken;
    // Refused newcomers are reported once a second at most, with how many
    // (the listening thread's own).
    int64_t refusal_logged_ms = 0;
    long refusals_unlogged = 0;
    int max_busy_per_address = 1;
    // A request whose body does not fit the request buffer has its buffer
    // grown to hold it whole (up to max_spooled_request bytes), so that its
    // body comes in without a worker; all grown buffers together hold at
    // most spool_budget bytes beyond their usual size. Past either bound a
    // worker reads the body as the handler takes it.
    int request_size = 16384;
    int max_spooled_request = 1 << 20;
    int64_t spool_budget = int64_t{64} << 20;
    int64_t spooled = 0;
    // Bodies past those bounds go into files, as they come, still without a
    // worker; the files may hold this much all together (kept for the whole
    // declared body). Past it too, a worker reads the body as the handler
    // takes it.
    int64_t body_file_budget = int64_t{1} << 30;
    int64_t body_files = 0;
    // Reply bytes the connections hold in memory, all together; past the
    // bound (or a connection's own) they go to the connection's spill file.
    std::atomic<int64_t> out_memory{0};
    int64_t out_memory_budget = int64_t{64} << 20;
    // Likewise the spill files, all together.
    std::atomic<int64_t> out_spilled{0};
    int64_t out_spill_budget = int64_t{1} << 30;
    // Spill files of ended replies, kept for the next replies that spill:
    // each is written again only from `base` on.
    struct KeptSpill {
        int fd;
        int64_t base;
        int64_t size;
    };
    std::mutex spill_pool_mutex;
    std::vector<KeptSpill> spill_pool;
    // Bytes a worker needs room for while those bounds are reached: the
    // listening thread then cuts the replies that made least progress, and
    // counts its passes that did.
    std::atomic<int64_t> out_wanted{0};
    std::atomic<uint64_t> out_cut_passes{0};
    long socket_timeout_ms = 15000;
    // Digest nonces this server issued.
    long nonce_lifetime_ms = 300000;
    std::mutex nonce_mutex;
    std::unordered_map<std::string, mg_server::mg_nonce> nonces;
};

struct mg_connection {
    mg_connection* peer = nullptr;
    mg_request_info request_info{};
    mg_context* ctx = nullptr;
    ssl_wrapper* ssl = nullptr;
    mg_server::mg_socket client{};
    long birth_time = 0;
    int64_t bytes_sent = 0;
    int64_t content_len = -1;
    int64_t consumed_content = 0;
    char* buf = nullptr;
    int buf_size = 0;
    int request_len = 0;
    int data_len = 0;
    int worker_index = -1;
    mg_server::mg_pending* pending = nullptr;  // the connection's own state (its outbox)
    bool close_after = false;  // the reply ends only with the connection
    bool aborted = false;      // a reply cut short: the connection is reset, not drained
    bool held = false;         // counted among the workers waiting on a slow client
    bool lingering = false;    // a short look for a next request: no reason to be held
    bool continue_sent = false;  // "100 Continue" already sent for this request
    // The body's bytes past the buffer, when the listening thread took them
    // into a file (the pending connection owns it), and how many.
    int body_fd = -1;
    int64_t body_filed = 0;
    int handled = 0;             // requests of this connection that reached their handler
    char remote_user_copy[256] = {};
    int64_t deadline_ms = 0;  // the current request's head and body must be in by then
    int64_t reply_deadline_ms = 0;  // and its reply must be out by then
    std::string raw_uri;      // the request target as sent, for the Digest check
    std::string root;         // the document root (or alias folder) the path was made from
    std::string digest_used;  // "nonce:nc" accepted for this request already
    bool digest_stale = false;  // right credentials with a nonce too old: the challenge says so
    // The head of the handler's reply is held back until it is whole, so that
    // the server can say "Connection: close" when it will close.
    bool reply_head_pending = false;
    std::string reply_head;
};

namespace mg_server {

char const* option(mg_context const* ctx, Option o);
// The entries of a comma list (null: none), spaces around them removed.
std::vector<std::string> split_list(char const* list);
// Reports through the callback's log_event, else the error log file.
void cry(mg_connection* conn, char const* fmt, ...) __attribute__((format(printf, 2, 3)));
// The error reply of a status (body "Error %d: %s", a line feed and the text).
void send_http_error(mg_connection* conn, int status, char const* reason, char const* fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool should_keep_alive(mg_connection const* conn);
// True when the request is allowed by the passwords file.
bool authorize(mg_connection* conn, FILE* fp);
void send_authorization_request(mg_connection* conn);
// Reads from the socket or TLS session (no lock taken), waiting no longer
// than the request's deadline; <= 0 on end, failure or time-out.
int pull(mg_connection* conn, char* buf, int len);
// Sends what the client takes at once and queues the rest in the
// connection's outbox, for the listening thread to send once the handler is
// done; returns the bytes taken (fewer only when the connection failed, or
// nothing could hold them and the client did not take them in time).
int64_t push(mg_connection* conn, char const* buf, int64_t len);
// Queues a stretch of an open file after the reply bytes before it (the
// file must hold it whole until it is sent); returns `len`, or 0 when the
// connection failed.
int64_t push_file(mg_connection* conn, int fd, int64_t off, int64_t len);
// Sends the whole outbox now, waiting for the client (as one of the workers
// allowed to wait) no later than the reply's deadline; false on failure.
bool flush_outbox(mg_connection* conn);

// TLS layer.
bool tls_setup(mg_context* ctx);
void tls_free(mg_context* ctx);
// Makes the session of a waiting connection (its socket is non-blocking).
bool tls_start(mg_context* ctx, mg_pending* p);
// One step of the handshake: 1 done, 0 wants more (p->events says which),
// -1 failed.
int tls_handshake_step(mg_pending* p);
// Reads without blocking: > 0 bytes, 0 end, -1 failure, -2 would block
// (*events then says what to wait for).
int tls_read_nonblocking(ssl_st* ssl, char* buf, int len, short* events);
// True when the session holds bytes already decrypted (a poll does not see them).
bool tls_has_pending(ssl_st* ssl);
// Writes without blocking: > 0 bytes, -1 failure, -2 would block (*events
// then says what to wait for; the next try must pass the same bytes).
int tls_write_nonblocking(ssl_st* ssl, char const* buf, int len, short* events);
void tls_close(mg_connection* conn);
char const* tls_error_text();

// Sends the reply bytes held back so far as they are.
void flush_reply_head(mg_connection* conn);

// Built-in handlers for a request the callback declined.
void handle_builtin(mg_connection* conn, char const* path);

}  // namespace mg_server
