// net.cpp - the network below HTTP: the one signal-safe wait, receiving, and connecting to every
// address a name has

#include "net.h"

#include "error.h"
#include "kestrune_lib.h"

#include <cerrno>
#include <climits>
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

// release_addresses: free the address list of the last look-up, if any.
static void release_addresses()
{
    if (addresses != nullptr) freeaddrinfo(addresses);
    addresses = nullptr;
}

//==== Waiting for the network ====
// SIGINT and SIGTERM are delivered at any time but only noted. Each wait blocks them while it
// checks the note and hands ppoll a mask that lets them through, so one arriving just before
// the wait still ends it. A noted signal is acted upon only at these waits, where the state is
// whole. The relay waits for its player the same way.

// wait_for: wait at most limit_ms until descriptor fd reports one of events, or a signal was
// noted. With fd -1 it is a pause that a signal ends. Returns TRUE when the descriptor is
// ready; FALSE with errno EINTR for a signal, ETIMEDOUT once the limit passed, or the error.
BOOL wait_for(int fd, short events, int limit_ms)
{
    sigset_t stop_signals, wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask) != 0) return FALSE;
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);

    int ready = -1;
    if (caught_signal)
        errno = EINTR;
    else {
        struct pollfd watch = {fd, events, 0};
        const struct timespec limit = {limit_ms / 1000, (long)(limit_ms % 1000) * 1000000L};
        ready = ppoll(&watch, 1, &limit, &wait_mask);
        if (ready == 0) errno = ETIMEDOUT;
    }
    int saved_errno = errno;
    (void)sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    errno = saved_errno;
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

// receive: one receive of at most length bytes into data, waiting while none are there; a
// wait lasts until low_water bytes have arrived (1 to length), so that a block that comes in
// many small pieces costs one wakeup. Returns what recv returns: the count, 0 when the server
// closed the connection (server_closed set), or -1 with errno. When a signal has been noted it
// returns -1 with errno EINTR and caught_signal set. A connection silent for stall_seconds is
// reported here as stalled: stalled set, -1 with errno ETIMEDOUT.
ssize_t receive(void *data, size_t length, size_t low_water)
{
    for (;;) {
        if (caught_signal) {
            errno = EINTR;
            return -1;
        }
        // A close by the server sets no error number; clearing it keeps an earlier EAGAIN
        // from being reported as the cause of the end of the stream.
        errno = 0;
        ssize_t got = recv(socket_handle, data, length, 0);
        if (got == 0) server_closed = TRUE;
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (low_water > length) low_water = length;
        set_receive_low_water(low_water > INT_MAX ? INT_MAX : (int)low_water);
        if (wait_for(socket_handle, POLLIN, stall_seconds * 1000) || errno == EINTR) continue;
        if (errno != ETIMEDOUT) return -1;
        // The low-water mark may keep bytes that did arrive from waking the wait: a connection
        // that delivered some is slow, not stalled.
        set_receive_low_water(1);
        errno = 0;
        got = recv(socket_handle, data, length, MSG_DONTWAIT);
        if (got == 0) server_closed = TRUE;
        if (got >= 0) return got;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        stalled = TRUE;
        scream(MSG_ERROR, "no data from the server for %d s: the stream has stalled\n",
               stall_seconds);
        errno = ETIMEDOUT;
        return -1;
    }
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
    if (getaddrinfo(name, service, &hints, &addresses) != 0 || addresses == nullptr) {
        addresses = nullptr;
        scream(MSG_ERROR, "unknown host: %s.\n", name);
        return FALSE;
    }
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
