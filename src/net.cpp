// net.cpp - the network below HTTP: receiving and sending on a plain or a TLS connection,
// connecting to every address a name has, the stall time and the note of how a connection ended

#include "net.h"

#include "chunked.h"
#include "error.h"
#include "lookup.h"
#include "text.h"
#include "tls.h"
#include "wait.h"

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

//==== Shared state ====
int socket_handle = -1;                    // stream socket, -1 before open_connection creates it
int stall_seconds = DEFAULT_STALL_SECONDS; // silence that stalls a connection; set_stall_time
connection_end_t connection_end = {CONNECTION_OPEN, 0, FALSE}; // open_connection, end_connection

static int receive_low_water = 1;            // the socket's SO_RCVLOWAT as last set
static struct addrinfo *addresses = nullptr; // the name's addresses while they are tried
static BOOL socket_drained = FALSE;          // the last receive emptied the plain socket; receive
static size_t unchecked_bytes = 0; // received since a wait last let the signals in; receive

// release_addresses: free the address list of the last look-up, if any.
static void release_addresses()
{
    if (addresses != nullptr) freeaddrinfo(addresses);
    addresses = nullptr;
}

//==== Stall time ====

BOOL set_stall_time(const char *str)
{
    long seconds = 0;
    if (!whole_number(str, 1, MOST_STALL_SECONDS, &seconds)) {
        scream(MSG_ERROR, "invalid stall time: %s (whole seconds, 1 to %d)\n", str,
               MOST_STALL_SECONDS);
        return FALSE;
    }
    stall_seconds = (int)seconds;
    return TRUE;
}

//==== How a connection ended ====
// The code that notices an end notes it here, and says it at once when it is its own to say:
// a stall (receive), a failed TLS session (tls). A close or a failed receive is said by the
// caller, which knows what was being read; a signal by the run. So every end is said once.

// end_connection: note that the connection ended as how, with the error number of a failed
// receive or send; reported when it has been said. The first end noted stands.
static void end_connection(connection_end_kind_t how, int error, BOOL reported)
{
    if (connection_end.how != CONNECTION_OPEN) return;
    connection_end.how = how;
    connection_end.error = error;
    connection_end.reported = reported;
}

void clear_connection_end()
{
    connection_end = connection_end_t{CONNECTION_OPEN, 0, FALSE};
}

void report_connection_end(const char *what)
{
    if (connection_end.reported) return;
    if (connection_end.how != CONNECTION_CLOSED && connection_end.how != CONNECTION_RESET) return;
    connection_end.reported = TRUE;
    // An orderly close sets no error number; its text would read "Success".
    scream(MSG_ERROR, "%s%s\n", what,
           connection_end.how == CONNECTION_CLOSED ? "the server closed the connection"
                                                   : strerror(connection_end.error));
}

//==== Receiving and sending ====
// Every wait is wait_for's, so a signal ends it at once: the step then returns with the
// connection's end noted as CONNECTION_STOPPED, and its callers return in turn.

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

// The moment, on the monotonic clock, by which a receive gives up however recently a byte came
// in; 0 for none. A response header has one, so that a server that trickles it cannot hold a
// connection for as long as it likes.
static long long receive_deadline = 0;

void set_receive_deadline(long long at_ms)
{
    receive_deadline = at_ms;
}

// The silence clock: when a byte was last seen arriving. Bytes of a block that came and
// stopped coming below the low-water mark wake no wait, so after a wait that ended without a
// wakeup the clock asks when they came: a TCP socket's kernel knows when it last received data
// (TCP_INFO); on another socket the queue is looked at after slices of at most
// SILENCE_CHECK_MS. Either way a stall is found within a second of the stall time after the
// last byte, whatever part of a block is in hand, and a block that comes in time costs one
// wakeup.
constexpr int SILENCE_CHECK_MS = 1000;
static long long last_arrival_ms = 0;
static int queued_seen = 0;
static BOOL tcp_clock = TRUE; // the socket tells when it last received data; note_queued

// bytes_arrived: a byte has just been seen arriving.
static void bytes_arrived()
{
    last_arrival_ms = now_ms();
}

// note_queued: after a wait without a wakeup, learn when bytes last arrived below the mark.
static void note_queued()
{
    struct tcp_info info;
    socklen_t size = sizeof info;
    memset(&info, 0, sizeof info);
    tcp_clock =
        getsockopt(socket_handle, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(struct tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv;
    if (tcp_clock) {
        const long long received = now_ms() - (long long)info.tcpi_last_data_recv;
        if (received > last_arrival_ms) last_arrival_ms = received;
        return;
    }
    int queued = 0;
    if (ioctl(socket_handle, FIONREAD, &queued) != 0) return;
    if (queued > queued_seen) bytes_arrived();
    queued_seen = queued;
}

// silence_over: whether the stall time has passed since the last byte arrived.
static BOOL silence_over()
{
    return now_ms() - last_arrival_ms >= (long long)stall_seconds * 1000;
}

// deadline_over: whether the receive deadline, when one is set, has passed.
static BOOL deadline_over()
{
    return receive_deadline != 0 && now_ms() >= receive_deadline;
}

// wait_limit_ms: how long the next part of a wait for bytes may last: up to the end of the
// stall time or the receive deadline, at most SILENCE_CHECK_MS where the socket keeps no clock.
static int wait_limit_ms()
{
    const long long now = now_ms();
    long long left = last_arrival_ms + (long long)stall_seconds * 1000 - now;
    if (receive_deadline != 0 && receive_deadline - now < left) left = receive_deadline - now;
    if (!tcp_clock && left > SILENCE_CHECK_MS) left = SILENCE_CHECK_MS;
    return (int)(left < 0 ? 0 : left);
}

// wait_for_bytes: wait until low_water of length bytes have arrived (the socket's low-water
// mark) or events other than POLLIN are ready, until the stall time has passed since the last
// byte arrived or the receive deadline. Returns TRUE when ready; FALSE with errno EINTR for a
// signal, ETIMEDOUT once the silence or the deadline is over, or the error.
static BOOL wait_for_bytes(size_t length, size_t low_water, short events)
{
    // Encrypted bytes on the socket say nothing of the decrypted bytes they hold: a record's
    // tail shorter than the mark would wait for the next record, so TLS keeps the mark at 1.
    size_t mark = low_water < length ? low_water : length;
    if (tls_active()) mark = 1;
    set_receive_low_water(mark > INT_MAX ? INT_MAX : (int)mark);
    unchecked_bytes = 0;
    queued_seen = 0; // a plain socket is waited for once a receive has emptied it
    for (;;) {
        if (wait_for(socket_handle, events, wait_limit_ms())) {
            bytes_arrived();
            return TRUE;
        }
        if (errno != ETIMEDOUT) return FALSE;
        note_queued();
        if (silence_over() || deadline_over()) {
            errno = ETIMEDOUT;
            return FALSE;
        }
    }
}

// took: what a read of at most length bytes that returned got says of the connection: the
// server's close, a failure (a failed TLS session has been reported by tls), a plain socket
// left empty, the bytes taken since the signals were let in. Returns got, errno kept.
static ssize_t took(ssize_t got, size_t length)
{
    if (got == 0) end_connection(CONNECTION_CLOSED, 0, FALSE);
    if (got < 0) {
        const int error = errno;
        if (tls_active() && tls_session_failed())
            end_connection(CONNECTION_TLS_FAILED, error, TRUE);
        else if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
            end_connection(CONNECTION_RESET, error, FALSE);
        errno = error;
        return got;
    }
    socket_drained = !tls_active() && (size_t)got < length;
    unchecked_bytes += (size_t)got;
    return got;
}

// A body in the chunked coding (HTTP/1.1 Transfer-Encoding: chunked) is taken off it as it is
// received, so that every caller sees the payload alone.
static BOOL chunked_body = FALSE;  // set_chunked_body
static BOOL chunked_ended = FALSE; // its last chunk has come: the body is over

void set_chunked_body(BOOL chunked)
{
    chunked_body = chunked;
    chunked_ended = FALSE;
    if (chunked) chunked_begin();
}

// payload: what a read that returned got bytes at data holds of the body: on a chunked body
// the payload, moved to the start of data. Returns its count; 0, the end noted as the server's
// close, once the last chunk came; -1 with EAGAIN when the bytes were framing alone, so that
// the caller reads again; -1 with EPROTO, reported, when the coding is broken.
static ssize_t payload(ssize_t got, void *data)
{
    if (!chunked_body || got <= 0) return got;
    chunked_state_t state = CHUNKED_GOING;
    const size_t kept = chunked_decode(static_cast<char *>(data), (size_t)got, &state);
    if (state == CHUNKED_BROKEN) {
        scream(MSG_ERROR, "failed to read: the server's chunked body is broken\n");
        end_connection(CONNECTION_RESET, EPROTO, TRUE);
        errno = EPROTO;
        return -1;
    }
    if (state == CHUNKED_ENDED) chunked_ended = TRUE;
    if (kept > 0) return (ssize_t)kept;
    if (chunked_ended) {
        end_connection(CONNECTION_CLOSED, 0, FALSE);
        return 0;
    }
    errno = EAGAIN;
    return -1;
}

// stopped: a signal has been noted: the connection's end is CONNECTION_STOPPED. Returns -1
// with errno EINTR, for the caller to return.
static ssize_t stopped()
{
    end_connection(CONNECTION_STOPPED, EINTR, TRUE);
    errno = EINTR;
    return -1;
}

ssize_t receive(void *data, size_t length, size_t low_water)
{
    if (chunked_ended) {
        end_connection(CONNECTION_CLOSED, 0, FALSE);
        return 0;
    }
    short wanted = POLLIN;
    BOOL wait_first = socket_drained && !tls_active();
    for (;;) {
        if (caught_signal) return stopped();
        if (wait_first) {
            if (!wait_for_bytes(length, low_water, wanted)) {
                if (errno == EINTR) continue;
                if (errno != ETIMEDOUT) return took(-1, length);
                break;
            }
        } else if (unchecked_bytes >= SIGNAL_CHECK_BYTES) {
            unchecked_bytes = 0;
            if (!wait_for(-1, 0, 0) && errno == EINTR) continue;
        }
        // A close by the server sets no error number; clearing it keeps an earlier EAGAIN
        // from being reported as the cause of the end of the stream.
        errno = 0;
        const ssize_t got = payload(took(read_step(data, length, &wanted), length), data);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // Bytes the session has decrypted already would wait for a poll that never comes.
        wait_first = tls_pending() == 0;
    }
    // The bytes below the low-water mark that came before the silence are handed out first;
    // the next receive finds the silence still running and reports it.
    set_receive_low_water(1);
    errno = 0;
    const ssize_t got = payload(took(read_step(data, length, &wanted), length), data);
    if (got >= 0) return got;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // The deadline's end is said by whoever set it, who knows what was late.
    const BOOL stalled = silence_over();
    if (stalled)
        scream(MSG_ERROR, "no data from the server for %d s: the stream has stalled\n",
               stall_seconds);
    end_connection(CONNECTION_STALLED, ETIMEDOUT, stalled);
    errno = ETIMEDOUT;
    return -1;
}

ssize_t receive_arrived(void *data, size_t length)
{
    if (chunked_ended) return 0;
    short wanted = POLLIN;
    const ssize_t got = payload(read_step(data, length, &wanted), data);
    return got > 0 ? got : 0;
}

BOOL send_whole(const void *data, size_t length)
{
    const char *bytes = (const char *)data;
    for (size_t sent = 0; sent < length;) {
        if (caught_signal) {
            (void)stopped();
            return FALSE;
        }
        short wanted = POLLOUT;
        errno = 0;
        const ssize_t done = tls_active()
                                 ? tls_write(bytes + sent, length - sent, &wanted)
                                 : send(socket_handle, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            (wait_for(socket_handle, wanted, stall_seconds * 1000) || errno == EINTR))
            continue;
        if (done < 0 && tls_session_failed()) {
            end_connection(CONNECTION_TLS_FAILED, EPROTO, TRUE); // reported by tls
            return FALSE;
        }
        if (done <= 0) {
            const int error = done < 0 ? errno : EPIPE; // a TLS close while we send
            end_connection(CONNECTION_RESET, error, TRUE);
            scream(MSG_ERROR, "failed to request header: %s\n", strerror(error));
            return FALSE;
        }
        sent += (size_t)done;
    }
    bytes_arrived(); // the answer is awaited from now: the silence clock starts here
    return TRUE;
}

//==== Connection ====

// wait_for_connect: finish a connect in progress on socket_handle. Returns 0 when connected,
// else the error number: EINTR once a signal is noted.
static int wait_for_connect()
{
    while (!wait_for(socket_handle, POLLOUT, stall_seconds * 1000)) {
        if (errno != EINTR || caught_signal) return errno;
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

// open_connection: connect to host at port's low 16 bits, trying every address that its look-up
// (lookup.h, bounded by the stall time) gives, IPv6 and IPv4, in its order, each with a connect
// bounded by the stall time; TCP keepalive on. Sets socket_handle (also when the connects then
// fail) and begins the note of how the connection ends. Returns TRUE; or FALSE after reporting an
// unknown host or the last address's failure, or quietly with the end CONNECTION_STOPPED once a
// signal is noted.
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
    clear_connection_end();
    set_receive_deadline(0);
    set_chunked_body(FALSE);
    // addresses stays empty unless the look-up found them.
    switch (look_up(name, service, &hints, stall_seconds * 1000, &addresses)) {
    case LOOKUP_FOUND:
        break;
    case LOOKUP_UNKNOWN:
        scream(MSG_ERROR, "unknown host: %s.\n", name);
        return FALSE;
    case LOOKUP_TIMED_OUT:
        scream(MSG_ERROR, "unknown host: %s (no answer from the resolver for %d s).\n", name,
               stall_seconds);
        return FALSE;
    case LOOKUP_STOPPED:
        (void)stopped();
        return FALSE;
    }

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
        bytes_arrived(); // the silence clock starts with the connection
        keep_alive();
        error = 0;
        if (connect(socket_handle, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS || error == EINTR) error = wait_for_connect();
        }
        if (error == 0 || caught_signal) break;
    }
    release_addresses();
    if (caught_signal) {
        (void)stopped();
        return FALSE;
    }
    if (error != 0) {
        scream(MSG_ERROR, "connect failed: %s\n", strerror(error));
        return FALSE;
    }
    return TRUE;
}

// secure_connection: TLS on the connected socket_handle for host, the certificate verified
// against the name or address. The handshake waits in wait_for for what each step asks, at
// most stall_seconds in all. Returns TRUE; or FALSE after reporting, or quietly with the end
// CONNECTION_STOPPED once a signal is noted.
BOOL secure_connection(const char *host)
{
    if (!tls_begin(socket_handle, host)) return FALSE;
    const long long until = now_ms() + (long long)stall_seconds * 1000;
    for (;;) {
        const int wanted = tls_handshake(host);
        if (wanted == 0) {
            bytes_arrived(); // the server's last handshake record came just now
            return TRUE;
        }
        if (wanted < 0) return FALSE;
        const long long left = until - now_ms();
        if (left > 0 && wait_for(socket_handle, (short)wanted, (int)left)) continue;
        if (left > 0 && errno == EINTR) {
            if (!caught_signal) continue;
            (void)stopped();
            return FALSE;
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
