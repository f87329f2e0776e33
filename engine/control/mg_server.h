// The embedded HTTP server: a small threaded HTTP/1.0 and HTTP/1.1 server with
// a C interface, through which local control requests, previews and WebSocket
// connections reach the engine. Whatever a client sends, it must neither crash
// nor stall the job that runs next to it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/threadbase.h"

struct mg_context;     // one running server
struct mg_connection;  // one worker's connection record, reused per connection
struct ssl_st;

// What the callback sees of a request. The text pointers point into the
// worker's request buffer and live until the request ends.
struct mg_request_info {
    void* user_data;      // the pointer given to mg_start
    char* method;         // "GET", "POST", ...
    char* uri;            // decoded, normalised URI without the query
    char* http_version;   // "1.0" or "1.1"
    char* query_string;   // text after "?", not decoded; null when absent
    char* remote_user;    // the authenticated user; null when none
    char* log_message;    // the message of a log_event
    long remote_ip;       // IPv4 address in host byte order
    int remote_port;
    int status_code;      // -1 until a reply status is known
    int is_ssl;
    int header_count;
    struct mg_header {
        char* name;
        char* value;
    } http_headers[64];
    char const* port_spec;  // the listening_ports entry the request came through
};

enum mg_event {
    request_event = 0,   // a request is ready
    error_event = 1,     // the server is about to send an error reply; status_code is set
    log_event = 2,       // a message is in log_message
    ssl_init_event = 3,  // the TLS context (SSL_CTX*) is passed in place of the connection
};

// Non-null: the callback has dealt with the event. For request_event the value
// MG_HANDOVER also says that the callback has taken the connection over.
typedef void* (*mg_callback_t)(enum mg_event event, struct mg_connection* conn, struct mg_request_info const* info);

#define MG_HANDOVER 3055

// The TLS session of one connection behind a recursive lock, so that a
// connection taken over by another thread can be read and written from two
// threads. After a hand-over the taker owns the wrapper (wipeout, then delete).
class ssl_wrapper {
public:
    explicit ssl_wrapper(ssl_st* session) : ssl(session) {}
    ~ssl_wrapper() { wipeout(); }
    // Waits for the lock without limit; the session may be null once wiped out.
    ssl_st* grab();
    void release();
    // Frees the session under the lock.
    void wipeout();

    ssl_wrapper(ssl_wrapper const&) = delete;
    ssl_wrapper& operator=(ssl_wrapper const&) = delete;

    ssl_st* ssl;
    RLock lock;
};

// Holds a grabbed wrapper until it goes out of scope (or release()).
class GrabSSL {
public:
    explicit GrabSSL(ssl_wrapper* w) : wrapper(w), ssl(w != nullptr ? w->grab() : nullptr) {}
    ~GrabSSL() { release(); }
    void release() {
        if (wrapper != nullptr) wrapper->release();
        wrapper = nullptr;
    }
    GrabSSL(GrabSSL const&) = delete;
    GrabSSL& operator=(GrabSSL const&) = delete;

    ssl_wrapper* wrapper;
    ssl_st* ssl;
};

extern "C" {
// Starts a server; options are name, value pairs ended by a null name. Null on failure
// (reported through the callback's log_event).
struct mg_context* mg_start(mg_callback_t callback, void* user_data, char const** options);
// Stops the server and frees it; connections in service are shut down.
void mg_stop(struct mg_context* ctx);
// The option's value ("" when unset), null for an unknown name.
char const* mg_get_option(struct mg_context const* ctx, char const* name);
// Triples (short name, long name, default or null) ended by a null entry.
char const** mg_get_valid_option_names(void);
// Adds, changes or (empty password) removes a user of a Digest passwords file. 1 on success.
int mg_modify_passwords_file(char const* file, char const* domain, char const* user, char const* password);
// Writes all bytes (or stops at the first failing write); returns the count written.
int mg_write(struct mg_connection* conn, void const* buf, size_t len);
// Sends `len` bytes of the open file from `offset`, after the bytes written
// before; the server keeps its own descriptor, and the file must hold those
// bytes until they are sent. Returns `len`, or 0 when the connection failed.
int64_t mg_send_file(struct mg_connection* conn, int fd, int64_t offset, int64_t len);
// Formats up to 1023 characters and writes them.
int mg_printf(struct mg_connection* conn, char const* fmt, ...) __attribute__((format(printf, 2, 3)));
// Request body bytes, never beyond Content-Length; 0 at the end or without one.
int mg_read(struct mg_connection* conn, void* buf, size_t len);
char const* mg_get_header(struct mg_connection const* conn, char const* name);
int mg_get_var(char const* data, size_t data_len, char const* name, char* dst, size_t dst_len);
int mg_get_cookie(struct mg_connection const* conn, char const* name, char* dst, size_t dst_size);
char const* mg_version(void);
// Lowercase hex MD5 of the concatenated texts (null-ended list) into buf[33].
void mg_md5(char* buf, ...);
ssl_wrapper* mg_getsslw(struct mg_connection* conn);
int mg_getsocket(struct mg_connection* conn);
int mg_SSL_read(struct ssl_st* ssl, void* buf, int len);
int mg_SSL_write(struct ssl_st* ssl, void const* buf, int len);
}

namespace mg_server {
// Time a whole request (TLS handshake, head and body) may take to arrive, how
// long a keep-alive connection may stay idle, and the time a whole reply may
// take to go out, in milliseconds (15000 unless changed); applies to servers
// started afterwards. Returns the previous value.
long set_socket_timeout_ms(long ms);
// How long the listening thread waits for a connection before it looks for a
// stop again, in milliseconds (200 unless changed), so the longest a stop
// waits; applies from the next wait on. Returns the previous value.
long set_accept_poll_ms(long ms);
// Connections one client address may hold open at a time (256 unless
// changed, and never more than half of all); more are closed on arrival.
// Applies to servers started afterwards. Returns the previous value.
int set_max_connections_per_address(int n);
// Connections all addresses together may hold open (1024 unless changed,
// and never more than three quarters of the descriptors the process has
// left when the server starts); a connection beyond that closes, of those
// that run no handler and wait for their client (idle, still sending their
// request), the oldest of the idle and stalled ones (nothing heard for a
// second, or, past its first two seconds, less than 1 KiB in its last
// second), else the one silent longest; the bytes a connection has sent
// never protect it. It is closed itself when every other one is in service
// or holds a whole request. A client address that connects again within
// half a second of having a connection closed this way for another
// address, three times lately, takes only the place of an idle or stalled
// connection or of another such address (else it is closed itself): a
// flood that reconnects at once cannot push out clients making progress.
// The connections of addresses that reconnect at once are closed before
// any other, so that a fresh client its machine keeps silent for a moment
// is not taken for a stalled one; an address whose requests are served
// is not taken for one. Applies to servers started afterwards. Returns
// the previous value.
int set_max_connections(int n);
// Bytes that the buffers of request bodies larger than the request buffer
// may hold all together beyond their usual size (64 MiB unless changed);
// when they hold that much, bodies that cannot be in by their deadline, or
// have stalled, are cut to make room. Applies to servers started
// afterwards. Returns the previous value.
int64_t set_request_spool_budget(int64_t bytes);
// Bytes that request bodies past those bounds (or past 1 MiB) may hold all
// together in temporary files (1 GiB unless changed), each counted for its
// whole declared length as it begins; they come in without a worker. When
// the files hold that much, bodies that have stalled or go slower than the
// server's minimum rate are cut to make room; past it, a worker reads the
// body as the handler takes it. Applies to servers started afterwards.
// Returns the previous value.
int64_t set_request_file_budget(int64_t bytes);
// Bytes of replies their clients have not taken yet that the server may
// hold all together, in memory (64 MiB unless changed) and in spill files
// (1 GiB unless changed); when they hold that much, the replies whose
// clients have taken nothing for longest are cut to make room, and no
// worker waits for a client; a client address whose replies were cut for
// not being read again and again, lately, has a reply that finds them
// full cut at once. Apply to servers started afterwards. Return the
// previous value.
int64_t set_reply_memory_budget(int64_t bytes);
int64_t set_reply_spill_budget(int64_t bytes);
// How long a Digest nonce issued by a server stays valid, in milliseconds
// (300000 unless changed); applies to servers started afterwards. Returns the
// previous value.
long set_digest_nonce_lifetime_ms(long ms);
}  // namespace mg_server
