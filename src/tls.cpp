// tls.cpp - TLS with OpenSSL: a client context that always verifies, one session per connection,
// and handshake, read and write steps that never wait; net.cpp waits for what they ask. libssl
// is loaded on the first secure connection, so a run that never speaks TLS never maps it.

#include "tls.h"

#include "error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// The soname of the OpenSSL 3 series, whose ABI the headers we build with describe.
static const char OPENSSL_LIBRARY[] = "libssl.so.3";

// Every OpenSSL function this file calls, each named once: the table's member and the symbol
// looked up for it cannot drift apart. libcrypto's (ERR_*, X509_*) are found through libssl's
// handle, which searches the libraries it depends on as well.
#define TLS_FUNCTIONS(X)                                                                           \
    X(ERR_clear_error)                                                                             \
    X(ERR_error_string_n)                                                                          \
    X(ERR_get_error)                                                                               \
    X(ERR_peek_error)                                                                              \
    X(ERR_reason_error_string)                                                                     \
    X(SSL_CTX_ctrl)                                                                                \
    X(SSL_CTX_free)                                                                                \
    X(SSL_CTX_new)                                                                                 \
    X(SSL_CTX_set_default_read_buffer_len)                                                         \
    X(SSL_CTX_set_default_verify_paths)                                                            \
    X(SSL_CTX_set_options)                                                                         \
    X(SSL_CTX_set_verify)                                                                          \
    X(SSL_connect)                                                                                 \
    X(SSL_ctrl)                                                                                    \
    X(SSL_free)                                                                                    \
    X(SSL_get0_param)                                                                              \
    X(SSL_get_error)                                                                               \
    X(SSL_get_verify_result)                                                                       \
    X(SSL_is_init_finished)                                                                        \
    X(SSL_new)                                                                                     \
    X(SSL_pending)                                                                                 \
    X(SSL_read_ex)                                                                                 \
    X(SSL_set1_host)                                                                               \
    X(SSL_set_fd)                                                                                  \
    X(SSL_shutdown)                                                                                \
    X(SSL_write_ex)                                                                                \
    X(TLS_client_method)                                                                           \
    X(X509_VERIFY_PARAM_set1_ip_asc)                                                               \
    X(X509_verify_cert_error_string)

// The session's read-ahead buffer: four records of the largest size and their overhead.
constexpr size_t TLS_READ_AHEAD_BYTES = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + 512);

static BOOL session_failed = FALSE; // tls_read or tls_write reported the session's failure
static SSL_CTX *context = nullptr;  // made once, on the first secure connection
static SSL *session = nullptr;      // the connection's session; nullptr on a plain connection

// The OpenSSL functions, typed by the headers' own declarations; set by load_openssl.
static struct {
#define TLS_POINTER(name) decltype(&::name) name;
    TLS_FUNCTIONS(TLS_POINTER)
#undef TLS_POINTER
} ssl;
static BOOL ssl_loaded = FALSE; // libssl is loaded and every member of ssl set; load_openssl

//==== The library ====

// resolve: *slot set to the function `name` of library. Returns TRUE, or FALSE with dlerror()
// telling why.
template <typename Function> static BOOL resolve(void *library, const char *name, Function *slot)
{
    void *found = dlsym(library, name);
    if (found == nullptr) return FALSE;
    *slot = reinterpret_cast<Function>(found);
    return TRUE;
}

// load_openssl: libssl loaded and the table filled, once per run; a run that has it returns at
// once. It is never unloaded: sessions and the context live until the exit, which frees it.
// A failed load is reported and tried again at the next secure connection. With -r that makes
// it one more failed try, which is acceptable: the next try may well succeed (the library
// installed meanwhile, or a playlist entry or redirect that leads to plain HTTP), and each try
// says again why it failed. Returns TRUE, or FALSE after reporting.
static BOOL load_openssl()
{
    if (ssl_loaded) return TRUE;
    // RTLD_LOCAL: its symbols serve this table only. RTLD_NOW: a library that lacks a function
    // it needs itself fails here, not in the middle of a handshake.
    void *library = dlopen(OPENSSL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    BOOL ok = library != nullptr;
#define TLS_RESOLVE(name) ok = ok && resolve(library, #name, &ssl.name);
    TLS_FUNCTIONS(TLS_RESOLVE)
#undef TLS_RESOLVE
    if (!ok) {
        const char *why = dlerror();
        scream(MSG_ERROR, "HTTPS needs OpenSSL (%s): %s\n", OPENSSL_LIBRARY,
               why != nullptr ? why : "no reason given");
        return FALSE;
    }
    ssl_loaded = TRUE;
    return TRUE;
}

// queued_error: the earliest error OpenSSL queued, in words, into text (size bytes); the
// queue is emptied.
static void queued_error(char *text, size_t size)
{
    const unsigned long code = ssl.ERR_get_error();
    const char *reason = code != 0 ? ssl.ERR_reason_error_string(code) : nullptr;
    if (reason != nullptr)
        (void)snprintf(text, size, "%s", reason);
    else if (code != 0)
        ssl.ERR_error_string_n(code, text, size);
    else
        (void)snprintf(text, size, "no reason given by OpenSSL");
    ssl.ERR_clear_error();
}

//==== Session ====

// make_context: the client context of the run, made on first use: the system's trust store
// (OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR override), the peer always
// verified, TLS 1.2 at least. libssl is loaded first. Returns TRUE, or FALSE after reporting.
static BOOL make_context()
{
    if (context != nullptr) return TRUE;
    if (!load_openssl()) return FALSE;
    context = ssl.SSL_CTX_new(ssl.TLS_client_method());
    // SSL_CTX_ctrl and SSL_ctrl below are what the headers' SSL_CTX_set_min_proto_version and
    // SSL_set_tlsext_host_name macros stand for: a macro has no symbol to look up.
    BOOL ok =
        context != nullptr &&
        ssl.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1 &&
        ssl.SSL_CTX_set_default_verify_paths(context) == 1;
    if (ok) {
        ssl.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        // Read ahead into a buffer of several records, so that one receive from the socket
        // takes all that has arrived rather than a record's header and then its body. A read
        // still waits only after SSL_read asked for the socket, so no record read ahead is
        // left waiting on a poll.
        (void)ssl.SSL_CTX_ctrl(context, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
        ssl.SSL_CTX_set_default_read_buffer_len(context, TLS_READ_AHEAD_BYTES);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
        // A station that closes its socket without close_notify has ended its stream as one
        // that sends it: both are the server's close. No track is cut by it.
        ssl.SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    }
    if (!ok) {
        char text[256];
        queued_error(text, sizeof text);
        scream(MSG_ERROR, "cannot set up TLS: %s\n", text);
        ssl.SSL_CTX_free(context);
        context = nullptr;
    }
    return ok;
}

// is_ip_literal: TRUE when host is an IPv4 or IPv6 address rather than a name.
static BOOL is_ip_literal(const char *host)
{
    struct in6_addr address;
    return inet_pton(AF_INET, host, &address) == 1 || inet_pton(AF_INET6, host, &address) == 1;
}

// tls_begin: a session on the connected socket fd for host: its name sent by SNI and checked
// against the certificate, or for an IP literal no SNI (names only) and the address checked.
// Returns TRUE, or FALSE after reporting.
BOOL tls_begin(int fd, const char *host)
{
    tls_end();
    session_failed = FALSE;
    if (!make_context()) return FALSE;
    session = ssl.SSL_new(context);
    BOOL ok = session != nullptr && ssl.SSL_set_fd(session, fd) == 1;
    if (ok && is_ip_literal(host))
        ok = ssl.X509_VERIFY_PARAM_set1_ip_asc(ssl.SSL_get0_param(session), host) == 1;
    else if (ok)
        ok = ssl.SSL_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                          const_cast<char *>(host)) == 1 &&
             ssl.SSL_set1_host(session, host) == 1;
    if (!ok) {
        char text[256];
        queued_error(text, sizeof text);
        scream(MSG_ERROR, "cannot set up TLS for %s: %s\n", host, text);
        tls_end();
    }
    return ok;
}

// tls_session_failed: TRUE once tls_read or tls_write reported that the session failed.
BOOL tls_session_failed()
{
    return session != nullptr && session_failed;
}

// tls_active: TRUE while the connection has a session.
BOOL tls_active()
{
    return session != nullptr;
}

// tls_end: release the session, if any; the socket stays for the caller to close. A session
// that was set up and has not failed says close_notify once, without waiting for the server's.
void tls_end()
{
    if (session == nullptr) return;
    if (ssl.SSL_is_init_finished(session) && !session_failed) (void)ssl.SSL_shutdown(session);
    ssl.SSL_free(session);
    session = nullptr;
    ssl.ERR_clear_error();
}

//==== Steps that never wait ====

// tls_handshake: one step of the handshake for host. Returns 0 once it is done, POLLIN or
// POLLOUT when it waits for the socket, or -1 after reporting why it failed: a certificate that
// failed verification is named with OpenSSL's reason in words.
int tls_handshake(const char *host)
{
    ssl.ERR_clear_error();
    errno = 0;
    const int done = ssl.SSL_connect(session);
    const int saved_errno = errno;
    if (done == 1) return 0;
    const int error = ssl.SSL_get_error(session, done);
    if (error == SSL_ERROR_WANT_READ) return POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) return POLLOUT;
    const long verified = ssl.SSL_get_verify_result(session);
    if (verified != X509_V_OK) {
        ssl.ERR_clear_error();
        scream(MSG_ERROR, "certificate verify failed for %s: %s\n", host,
               ssl.X509_verify_cert_error_string(verified));
        return -1;
    }
    // A close by the server before the handshake is done queues no error of its own (with
    // SSL_OP_IGNORE_UNEXPECTED_EOF it reads as the end of the stream): it is named as such.
    char text[256];
    if (ssl.ERR_peek_error() == 0)
        (void)snprintf(text, sizeof text, "%s",
                       saved_errno != 0 ? strerror(saved_errno)
                                        : "the server closed the connection");
    else
        queued_error(text, sizeof text);
    scream(MSG_ERROR, "TLS handshake with %s failed: %s\n", host, text);
    return -1;
}

// failed_step: what a read or write step that did not succeed returns, from its SSL error and
// the errno it left (saved_errno): -1 with errno EAGAIN and *wanted POLLIN or POLLOUT when it
// waits for the socket; 0 for the end of the stream (close_notify, or a TCP close); -1 with
// the system's errno for a failed socket; else -1 with errno EPROTO and the session failed, after
// reporting OpenSSL's reason.
static ssize_t failed_step(int error, int saved_errno, short *wanted, const char *what)
{
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        *wanted = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        errno = EAGAIN;
        return -1;
    }
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_SYSCALL && ssl.ERR_peek_error() == 0) {
        errno = saved_errno;
        return saved_errno == 0 ? 0 : -1;
    }
    char text[256];
    queued_error(text, sizeof text);
    scream(MSG_ERROR, "TLS %s failed: %s\n", what, text);
    session_failed = TRUE;
    errno = EPROTO;
    return -1;
}

// tls_read: at most length decrypted bytes into data, without waiting. Returns as recv does:
// the count, 0 at the end of the stream, or -1 with errno; EAGAIN with *wanted the events to
// wait for. A failure of the session itself is reported here (tls_session_failed).
ssize_t tls_read(void *data, size_t length, short *wanted)
{
    ssl.ERR_clear_error();
    errno = 0;
    size_t got = 0;
    const int done = ssl.SSL_read_ex(session, data, length, &got);
    const int saved_errno = errno;
    if (done == 1) return (ssize_t)got;
    return failed_step(ssl.SSL_get_error(session, done), saved_errno, wanted, "read");
}

// tls_write: at most length bytes of data encrypted and sent, without waiting. Returns as
// tls_read does, the count written.
ssize_t tls_write(const void *data, size_t length, short *wanted)
{
    ssl.ERR_clear_error();
    errno = 0;
    size_t sent = 0;
    const int done = ssl.SSL_write_ex(session, data, length, &sent);
    const int saved_errno = errno;
    if (done == 1) return (ssize_t)sent;
    return failed_step(ssl.SSL_get_error(session, done), saved_errno, wanted, "write");
}

// tls_pending: decrypted bytes the session holds that a read returns without the socket.
size_t tls_pending()
{
    const int pending = session != nullptr ? ssl.SSL_pending(session) : 0;
    return pending > 0 ? (size_t)pending : 0;
}
