// TLS for the embedded HTTP server: the server context with its certificate
// and key (from a PEM file or PEM text, RSA or EC), the per-connection session
// behind its recursive lock, and the calls that let a connection's taker keep
// using the session from other threads.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <string.h>

#include "control/mg_internal.h"
#include "control/mg_server.h"

ssl_st* ssl_wrapper::grab() {
    lock.Acquire(0);
    return ssl;
}

void ssl_wrapper::release() { lock.Release(); }

void ssl_wrapper::wipeout() {
    lock.Acquire(0);
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    lock.Release();
}

namespace mg_server {

namespace {

// Certificate and private key from PEM text; the key may be RSA or EC.
bool mg_tls_use_pem_text(SSL_CTX* ctx, char const* text) {
    bool ok = false;
    BIO* bio = BIO_new_mem_buf(text, -1);
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    ok = cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1;
    X509_free(cert);
    BIO_free(bio);
    if (!ok) return false;
    bio = BIO_new_mem_buf(text, -1);
    EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    BIO_free(bio);
    return ok;
}

}  // namespace

char const* tls_error_text() {
    static thread_local char text[256];
    unsigned long const code = ERR_get_error();
    if (code == 0) return "";
    ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    return text;
}

bool tls_setup(mg_context* ctx) {
    mg_connection fake;
    fake.ctx = ctx;
    fake.request_info.user_data = ctx->user_data;
    SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
    if (tls == nullptr) {
        // The server goes on without TLS; a TLS port then fails the start.
        cry(&fake, "SSL_CTX_new error: %s", tls_error_text());
        return true;
    }
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    if (ctx->callback != nullptr) {
        mg_request_info info{};
        info.user_data = ctx->user_data;
        ctx->callback(ssl_init_event, reinterpret_cast<mg_connection*>(tls), &info);
    }
    char const* file = option(ctx, SSL_CERTIFICATE);
    char const* text = option(ctx, SSL_CERTIFICATE_STR);
    if (file != nullptr) {
        if (SSL_CTX_use_certificate_file(tls, file, SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls, file, SSL_FILETYPE_PEM) != 1) {
            cry(&fake, "%s: cannot open %s: %s", "set_ssl_option", file, tls_error_text());
            SSL_CTX_free(tls);
            return false;
        }
    } else if (!mg_tls_use_pem_text(tls, text)) {
        cry(&fake, "%s: cannot open: %s", "set_ssl_option", tls_error_text());
        SSL_CTX_free(tls);
        return false;
    }
    char const* chain = option(ctx, SSL_CHAIN_FILE);
    if (chain != nullptr && SSL_CTX_use_certificate_chain_file(tls, chain) != 1) {
        cry(&fake, "%s: cannot open %s: %s", "set_ssl_option", chain, tls_error_text());
        SSL_CTX_free(tls);
        return false;
    }
    ctx->tls_context = reinterpret_cast<ssl_ctx_st*>(tls);
    return true;
}

void tls_free(mg_context* ctx) {
    if (ctx->tls_context != nullptr) SSL_CTX_free(reinterpret_cast<SSL_CTX*>(ctx->tls_context));
    ctx->tls_context = nullptr;
}

bool tls_start(mg_context* ctx, mg_pending* p) {
    SSL* session = SSL_new(reinterpret_cast<SSL_CTX*>(ctx->tls_context));
    if (session == nullptr) return false;
    // Reply bytes wait in a buffer that may move between the tries of a write.
    SSL_set_mode(session, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    p->ssl = new ssl_wrapper(session);
    bool const ok = SSL_set_fd(session, p->client.sock) == 1;
    if (ok) SSL_set_accept_state(session);
    ERR_clear_error();
    return ok;
}

namespace {

// What a failed non-blocking call waits for: POLLIN, POLLOUT, or 0 when it failed for good.
short mg_tls_wants(SSL* ssl, int rc) {
    int const err = SSL_get_error(ssl, rc);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) return POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) return POLLOUT;
    return 0;
}

}  // namespace

int tls_handshake_step(mg_pending* p) {
    GrabSSL grab(p->ssl);
    if (grab.ssl == nullptr) return -1;
    // A session moves between threads, and OpenSSL's error queue is the
    // thread's: whatever another session left there would make
    // SSL_get_error report a failure this one never had.
    ERR_clear_error();
    int const rc = SSL_do_handshake(grab.ssl);
    if (rc == 1) return 1;
    p->events = mg_tls_wants(grab.ssl, rc);
    return p->events != 0 ? 0 : -1;
}

int tls_read_nonblocking(ssl_st* ssl, char* buf, int len, short* events) {
    ERR_clear_error();
    int const n = SSL_read(ssl, buf, len);
    if (n > 0) return n;
    int const err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return 0;
    }
    *events = mg_tls_wants(ssl, n);
    return *events != 0 ? -2 : -1;
}

bool tls_has_pending(ssl_st* ssl) { return SSL_pending(ssl) > 0; }

int tls_write_nonblocking(ssl_st* ssl, char const* buf, int len, short* events) {
    ERR_clear_error();
    int const n = SSL_write(ssl, buf, len);
    if (n > 0) return n;
    *events = mg_tls_wants(ssl, n);
    return *events != 0 ? -2 : -1;
}

void tls_close(mg_connection* conn) {
    if (conn->ssl == nullptr) return;
    {
        GrabSSL grab(conn->ssl);
        if (grab.ssl != nullptr && SSL_is_init_finished(grab.ssl)) {
            ERR_clear_error();
            SSL_shutdown(grab.ssl);
            // A goodbye to a client already gone fails; that failure must
            // not stay queued for the next session this thread serves.
            ERR_clear_error();
        }
    }
    delete conn->ssl;  // frees the session under its lock
    conn->ssl = nullptr;
}

}  // namespace mg_server

extern "C" {

int mg_SSL_read(ssl_st* ssl, void* buf, int len) {
    ERR_clear_error();
    return SSL_read(ssl, buf, len);
}

int mg_SSL_write(ssl_st* ssl, void const* buf, int len) {
    ERR_clear_error();
    return SSL_write(ssl, buf, len);
}

}  // extern "C"
