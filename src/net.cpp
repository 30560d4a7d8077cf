// net.cpp - the network below HTTP: the one signal-safe wait, receiving and sending on a plain
// or a TLS connection, and connecting to every address a name has

#include "net.h"

#include "error.h"
#include "kestrune_lib.h"
#include "tls.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

//==== Shared state ====
int socket_handle = -1;     // stream socket, -1 before open_connection creates it
BOOL server_closed = FALSE; // the connection ended with the server's orderly close; receive
BOOL stalled = FALSE;       // the connection stalled; receive reported it

static int receive_low_water = 1;            // the socket's SO_RCVLOWAT as last set
static struct addrinfo *addresses = nullptr; // the name's addresses while they are tried
static sigset_t wait_mask;                   // the mask inside a wait: SIGINT and SIGTERM let in
static BOOL wait_mask_known = FALSE; // wait_mask is set; block_stop_signals or the first wait
static BOOL socket_drained = FALSE;  // the last receive emptied the plain socket; receive
static size_t unchecked_bytes = 0;   // received since a wait last let the signals in; receive

// release_addresses: free the address list of the last look-up, if any.
static void release_addresses()
{
    if (addresses != nullptr) freeaddrinfo(addresses);
    addresses = nullptr;
}

//==== Waiting for the network ====
// SIGINT and SIGTERM stay blocked outside the waits: a signal that comes between a check of
// the note and the wait is held by the system, and ppoll, whose mask lets the two in, takes
// it at once. A noted signal is acted upon only at these waits, where the state is whole, and
// a wait costs no system call besides the ppoll. Everything that may block for long (the
// connect, the TLS handshake, the request, the stream, the relay's wait for its player, the
// pauses between tries) waits here.

// block_stop_signals: block SIGINT and SIGTERM from now on but inside wait_for. Called once,
// when the handlers are in place; a parent's mask is otherwise kept, the two let in by the
// waits also when the parent had blocked them.
void block_stop_signals()
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask) != 0)
        (void)sigprocmask(SIG_BLOCK, nullptr, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    wait_mask_known = TRUE;
}

// wait_for: wait at most limit_ms until descriptor fd reports one of events, or a signal was
// noted. With fd -1 it is a pause that a signal ends; with limit_ms 0 as well, it only lets a
// signal that is held in. Returns TRUE when the descriptor is ready; FALSE with errno EINTR
// for a signal, ETIMEDOUT once the limit passed, or the error.
BOOL wait_for(int fd, short events, int limit_ms)
{
    if (!wait_mask_known) {
        // Without block_stop_signals (the unit tests) the process mask is the wait's.
        (void)sigprocmask(SIG_BLOCK, nullptr, &wait_mask);
        sigdelset(&wait_mask, SIGINT);
        sigdelset(&wait_mask, SIGTERM);
        wait_mask_known = TRUE;
    }
    if (caught_signal) {
        errno = EINTR;
        return FALSE;
    }
    struct pollfd watch = {fd, events, 0};
    const struct timespec limit = {limit_ms / 1000, (long)(limit_ms % 1000) * 1000000L};
    const int ready = ppoll(&watch, 1, &limit, &wait_mask);
    if (ready == 0) errno = ETIMEDOUT;
    return ready > 0;
}

// set_receive_low_water: let the socket wake us only once `bytes` have arrived, so a block that
// comes in many small pieces costs one wakeup. Poll and receive both honour the mark; a peer's
// close or an error still wakes at once.
static void set_receive_low_water(int bytes)
{
    if (bytes < 1) bytes = 1;
    if (bytes == receive_low_water) return;
    if (setsockopt(socket_handle, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0)
        receive_low_water = bytes;
}

// read_step: one read that never waits: recv on a plain connection, SSL_read through tls_read
// on a secure one. Returns as recv does; with -1 and EAGAIN, *wanted holds the events to wait
// for (a TLS session may need to write before it can read).
static ssize_t read_step(void *data, size_t length, short *wanted)
{
    *wanted = POLLIN;
    if (tls_active()) return tls_read(data, length, wanted);
    return recv(socket_handle, data, length, MSG_DONTWAIT);
}

// Bytes a run of receives that do not wait may take before the signals held are let in.
constexpr size_t SIGNAL_CHECK_BYTES = 64 * 1024;

// wait_for_bytes: wait until low_water of length bytes have arrived (the socket's low-water
// mark) or events other than POLLIN are ready, for at most stall_seconds. Returns TRUE when
// ready; FALSE with errno EINTR for a signal, ETIMEDOUT once the limit passed, or the error.
static BOOL wait_for_bytes(size_t length, size_t low_water, short events)
{
    // Encrypted bytes on the socket say nothing of the decrypted bytes they hold: a record's
    // tail shorter than the mark would wait for the next record, so TLS keeps the mark at 1.
    size_t mark = low_water < length ? low_water : length;
    if (tls_active()) mark = 1;
    set_receive_low_water(mark > INT_MAX ? INT_MAX : (int)mark);
    unchecked_bytes = 0;
    return wait_for(socket_handle, events, stall_seconds * 1000);
}

// took: what a read of at most length bytes that returned got says of the connection: the
// server's close, a plain socket left empty, the bytes taken since the signals were let in.
// Returns got.
static ssize_t took(ssize_t got, size_t length)
{
    if (got == 0) server_closed = TRUE;
    if (got < 0) return got;
    socket_drained = !tls_active() && (size_t)got < length;
    unchecked_bytes += (size_t)got;
    return got;
}

// receive: one receive of at most length bytes into data, waiting while none are there; a
// wait lasts until low_water bytes have arrived (1 to length), so that a block that comes in
// many small pieces costs one wakeup. A plain socket that the last receive emptied (it gave
// less than the room) is waited for before it is read: a read then would find it empty. Returns
// what recv returns: the count, 0 when the server closed the connection (server_closed set; on
// a TLS connection close_notify and a bare TCP close alike), or -1 with errno. When a signal
// has been noted it returns -1 with errno EINTR and caught_signal set; receives that go on
// without a wait let the signals held in every SIGNAL_CHECK_BYTES. A connection silent for
// stall_seconds is reported here as stalled: stalled set, -1 with errno ETIMEDOUT. A failed
// TLS session is reported by tls_read (tls_failed set), -1 with errno EPROTO.
ssize_t receive(void *data, size_t length, size_t low_water)
{
    short wanted = POLLIN;
    BOOL wait_first = socket_drained && !tls_active();
    for (;;) {
        if (caught_signal) {
            errno = EINTR;
            return -1;
        }
        if (wait_first) {
            if (!wait_for_bytes(length, low_water, wanted)) {
                if (errno == EINTR) continue;
                if (errno != ETIMEDOUT) return -1;
                break;
            }
        } else if (unchecked_bytes >= SIGNAL_CHECK_BYTES) {
            unchecked_bytes = 0;
            if (!wait_for(-1, 0, 0) && errno == EINTR) continue;
        }
        // A close by the server sets no error number; clearing it keeps an earlier EAGAIN
        // from being reported as the cause of the end of the stream.
        errno = 0;
        const ssize_t got = took(read_step(data, length, &wanted), length);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // Bytes the session has decrypted already would wait for a poll that never comes.
        wait_first = tls_pending() == 0;
    }
    // The low-water mark may keep bytes that did arrive from waking the wait: a connection
    // that delivered some is slow, not stalled.
    set_receive_low_water(1);
    errno = 0;
    const ssize_t got = took(read_step(data, length, &wanted), length);
    if (got >= 0) return got;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    stalled = TRUE;
    scream(MSG_ERROR, "no data from the server for %d s: the stream has stalled\n", stall_seconds);
    errno = ETIMEDOUT;
    return -1;
}

// receive_arrived: at most length bytes of what has already arrived into data, without
// waiting, also below the low-water mark; for the shutdown, which takes in the audio of the
// block in hand. Returns the count, or 0 when nothing has (or the read fails).
ssize_t receive_arrived(void *data, size_t length)
{
    short wanted = POLLIN;
    const ssize_t got = read_step(data, length, &wanted);
    return got > 0 ? got : 0;
}

// send_whole: send length bytes of data whole (the request), waiting in wait_for while the
// socket or the TLS session is not ready; a noted signal runs the shutdown from here. Returns
// TRUE, or FALSE after reporting.
BOOL send_whole(const void *data, size_t length)
{
    const char *bytes = (const char *)data;
    for (size_t sent = 0; sent < length;) {
        short wanted = POLLOUT;
        errno = 0;
        const ssize_t done = tls_active()
                                 ? tls_write(bytes + sent, length - sent, &wanted)
                                 : send(socket_handle, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            (wait_for(socket_handle, wanted, stall_seconds * 1000) || errno == EINTR)) {
            if (caught_signal) catch_sig(caught_signal);
            continue;
        }
        if (done < 0 && tls_failed) return FALSE;
        if (done <= 0) {
            scream(MSG_ERROR, "failed to request header: %s\n", strerror(errno));
            return FALSE;
        }
        sent += (size_t)done;
    }
    return TRUE;
}

//==== Connection ====

// wait_for_connect: finish a connect in progress on socket_handle. Returns 0 when connected,
// else the error number; a noted signal runs the shutdown from here.
static int wait_for_connect()
{
    while (!wait_for(socket_handle, POLLOUT, stall_seconds * 1000)) {
        if (errno != EINTR) return errno;
        if (caught_signal) catch_sig(caught_signal);
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket_handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// keep_alive: have the system probe an idle connection, so that a NAT table keeps it and a
// peer that vanished is found even while a long stall time is set. Failures change nothing.
static void keep_alive()
{
    static const int on = 1;
    static const int idle_seconds = 15;     // silence before the first probe
    static const int interval_seconds = 5;  // between probes
    static const int unanswered_probes = 3; // after which the connection is dead
    (void)setsockopt(socket_handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(socket_handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
    (void)setsockopt(socket_handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds,
                     sizeof interval_seconds);
    (void)setsockopt(socket_handle, IPPROTO_TCP, TCP_KEEPCNT, &unanswered_probes,
                     sizeof unanswered_probes);
}

// open_connection: connect to host at port's low 16 bits, trying every address that getaddrinfo
// gives, IPv6 and IPv4, in its order, each with a connect bounded by the stall time; TCP
// keepalive on. Sets socket_handle (also when the connects then fail). Returns TRUE, or FALSE
// after reporting an unknown host or the last address's failure.
BOOL open_connection(const char *name, int port_number)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    (void)snprintf(service, sizeof service, "%d", port_number & 0xFFFF);
    release_addresses();
    drop_connection();
    if (getaddrinfo(name, service, &hints, &addresses) != 0 || addresses == nullptr) {
        addresses = nullptr;
        scream(MSG_ERROR, "unknown host: %s.\n", name);
        return FALSE;
    }
    // The look-up cannot be interrupted; a signal held meanwhile is let in and acted upon here.
    (void)wait_for(-1, 0, 0);
    if (caught_signal) catch_sig(caught_signal);

    int error = 0;
    for (const struct addrinfo *address = addresses; address != nullptr;
         address = address->ai_next) {
        if (socket_handle >= 0) (void)close(socket_handle);
        // Non-blocking, so every wait goes through wait_for and a signal can end it.
        socket_handle = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket_handle < 0) {
            error = errno;
            continue;
        }
        receive_low_water = 1;
        socket_drained = FALSE;
        unchecked_bytes = 0;
        keep_alive();
        error = 0;
        if (connect(socket_handle, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS || error == EINTR) error = wait_for_connect();
        }
        if (error == 0) break;
    }
    release_addresses();
    if (error != 0) {
        scream(MSG_ERROR, "connect failed: %s\n", strerror(error));
        return FALSE;
    }
    return TRUE;
}

// milliseconds_now: the monotonic clock in milliseconds.
static long long milliseconds_now()
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// secure_connection: TLS on the connected socket_handle for host, the certificate verified
// against the name or address. The handshake waits in wait_for for what each step asks, at
// most stall_seconds in all; a noted signal runs the shutdown from there. Returns TRUE, or
// FALSE after reporting.
BOOL secure_connection(const char *host)
{
    if (!tls_begin(socket_handle, host)) return FALSE;
    const long long until = milliseconds_now() + (long long)stall_seconds * 1000;
    for (;;) {
        const int wanted = tls_handshake(host);
        if (wanted == 0) return TRUE;
        if (wanted < 0) return FALSE;
        const long long left = until - milliseconds_now();
        if (left > 0 && wait_for(socket_handle, (short)wanted, (int)left)) continue;
        if (left > 0 && errno == EINTR) {
            if (caught_signal) catch_sig(caught_signal);
            continue;
        }
        if (left <= 0 || errno == ETIMEDOUT)
            scream(MSG_ERROR, "TLS handshake with %s failed: no answer for %d s\n", host,
                   stall_seconds);
        else
            scream(MSG_ERROR, "TLS handshake with %s failed: %s\n", host, strerror(errno));
        return FALSE;
    }
}

// drop_connection: end the connection: its TLS session released, its socket closed, so a
// reconnect or the shutdown starts from nothing. socket_handle is -1 afterwards.
void drop_connection()
{
    tls_end();
    if (socket_handle >= 0) (void)close(socket_handle);
    socket_handle = -1;
}
