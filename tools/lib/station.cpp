// station.cpp - a scripted ICY station on 127.0.0.1, played by a thread of the test process to
// one connection after another; the loopback listening socket and the ICY builders it is made
// from

#include "station.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

typedef std::chrono::steady_clock station_clock;

//==== Loopback sockets ====

struct sockaddr_in loopback_address(int port)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// listen_on: a close-on-exec, blocking TCP socket of `family` bound to `address` (length
// bytes; port 0 lets bind choose) and listening with `backlog`, its port stored in *bound_port.
// A given port is bound with SO_REUSEADDR; an IPv6 socket takes IPv6 only. Returns the socket,
// or -1 with errno as the failing call set it.
static int listen_on(int family, struct sockaddr_storage *address, socklen_t length, int port,
                     int backlog, int *bound_port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    struct sockaddr *where = reinterpret_cast<struct sockaddr *>(address);
    if ((port != 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        bind(fd, where, length) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, where, &length) != 0) {
        int error = errno;
        (void)close(fd);
        errno = error;
        return -1;
    }
    const in_port_t bound = family == AF_INET6
                                ? reinterpret_cast<struct sockaddr_in6 *>(address)->sin6_port
                                : reinterpret_cast<struct sockaddr_in *>(address)->sin_port;
    *bound_port = ntohs(bound);
    return fd;
}

int station_listen(int port, int backlog, int *bound_port)
{
    struct sockaddr_storage address;
    memset(&address, 0, sizeof address);
    struct sockaddr_in ipv4 = loopback_address(port);
    memcpy(&address, &ipv4, sizeof ipv4);
    return listen_on(AF_INET, &address, sizeof ipv4, port, backlog, bound_port);
}

int station_listen_at(const char *ipv4, int port, int backlog, int *bound_port)
{
    struct sockaddr_storage address;
    memset(&address, 0, sizeof address);
    struct sockaddr_in *where = reinterpret_cast<struct sockaddr_in *>(&address);
    where->sin_family = AF_INET;
    where->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ipv4, &where->sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    return listen_on(AF_INET, &address, sizeof *where, port, backlog, bound_port);
}

int station_listen6(int port, int backlog, int *bound_port)
{
    struct sockaddr_storage address;
    memset(&address, 0, sizeof address);
    struct sockaddr_in6 *ipv6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_addr = in6addr_loopback;
    ipv6->sin6_port = htons(static_cast<uint16_t>(port));
    return listen_on(AF_INET6, &address, sizeof *ipv6, port, backlog, bound_port);
}

//==== ICY stream builders ====

std::string icy_header(const std::string &name, int meta_interval)
{
    std::string header = "ICY 200 OK\r\nicy-name:" + name + "\r\n";
    if (meta_interval >= 0) header += "icy-metaint:" + std::to_string(meta_interval) + "\r\n";
    return header + "\r\n";
}

std::string meta_block(const std::string &text)
{
    size_t units = (text.size() + ICY_META_UNIT - 1) / ICY_META_UNIT;
    if (units > ICY_META_MOST_UNITS) {
        fprintf(stderr, "meta_block: %zu bytes do not fit a metadata block\n", text.size());
        return "";
    }
    std::string block(1, static_cast<char>(units));
    block += text;
    block.append(units * ICY_META_UNIT - text.size(), '\0');
    return block;
}

std::string title_block(const std::string &title)
{
    return meta_block("StreamTitle='" + title + "';");
}

std::string playlist_answer(const std::string &content_type, const std::string &body,
                            bool with_length)
{
    std::string answer = "HTTP/1.0 200 OK\r\n";
    if (!content_type.empty()) answer += "Content-Type: " + content_type + "\r\n";
    if (with_length) answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return answer + "\r\n" + body;
}

//==== Limits ====

// Every wait of the station thread is bounded, so a test that forgets its client, or a client
// that stops reading, costs at most these times and never a hung test run.
static const int ACCEPT_LIMIT_MS = 30000;        // waiting for each client
static const int AWAIT_REQUEST_LIMIT_MS = 10000; // waiting for the request bytes
static const int SEND_STALL_LIMIT_MS = 30000;    // a send making no progress at all
static const int RESET_FLUSH_LIMIT_MS = 10000;   // unsent bytes before a reset
static const int RESET_FLUSH_SLICE_MS = 2;       // the kernel gives no event for "all sent"
static const int HOLD_LIMIT_MS = 300000;         // a held connection
static const int LINGER_LIMIT_MS = 60000;        // after our close, until the client closes

// Clients beyond the scripts are refused once the last one is accepted.
static const int LISTEN_BACKLOG = 4;

//==== Station state ====

struct station_t {
    std::vector<std::vector<station_step>> scripts; // one per connection; station thread only
    bool ipv6 = false;                              // listening on [::1] instead of 127.0.0.1
    int listen_fd = -1;      // listening socket; closed after the last accept, a refusal or by stop
    int client_fd = -1;      // the connection; -1 before accept and after close
    bool write_shut = false; // client_fd had its orderly close; thread only
    int wake_fds[2] = {-1, -1};        // station_stop writes to [1]; every poll watches [0]
    int port = 0;                      // the listening port, host byte order
    std::atomic<bool> stopping{false}; // set by station_stop before it wakes the thread
    std::thread thread;                // runs station_main

    std::mutex lock;                 // guards the fields below
    std::condition_variable changed; // notified after any of them changes
    std::string request;             // every byte received from the clients, in order
    size_t request_base = 0;         // request's length when this connection was accepted
    int connections = 0;             // clients accepted so far
    std::vector<std::string> events; // events raised so far
    bool accepted = false;           // a client connected
    bool client_closed = false;      // this client's receive gave end of stream or an error
    bool script_over = false;        // the script stopped playing, one way or another
    bool script_completed = false;   // ... and every step was played
    bool finished = false;           // station_main has returned
};

// How a script ended.
enum script_end { SCRIPT_COMPLETED, SCRIPT_HOLD, SCRIPT_CUT_SHORT, SCRIPT_STOPPED };

// What one wait ended with.
enum wait_end { WAIT_READY, WAIT_DEADLINE, WAIT_STOPPED };

// update: change shared fields under the lock and wake every waiter.
template <typename F> static void update(station_t *s, F change)
{
    {
        std::lock_guard<std::mutex> held(s->lock);
        change();
    }
    s->changed.notify_all();
}

// ms_until: milliseconds from now to `deadline`, rounded up, at least 0, at most INT_MAX.
static int ms_until(station_clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - station_clock::now());
    if (left.count() <= 0) return 0;
    if (left.count() > INT_MAX) return INT_MAX;
    return static_cast<int>(left.count());
}

// after_ms: the time point `ms` milliseconds from now.
static station_clock::time_point after_ms(int ms)
{
    return station_clock::now() + std::chrono::milliseconds(ms);
}

//==== Connection service ====

// receive_some: take whatever the client has sent into s->request. A receive of 0 or a failure
// other than "nothing yet" means the client has gone: s->client_closed is set. Returns whether
// bytes were taken.
static bool receive_some(station_t *s)
{
    char chunk[4096];
    ssize_t got = recv(s->client_fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
        update(s, [&] { s->request.append(chunk, static_cast<size_t>(got)); });
        return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    update(s, [&] { s->client_closed = true; });
    return false;
}

// client_gone: whether nothing more can come from the client.
static bool client_gone(station_t *s)
{
    std::lock_guard<std::mutex> held(s->lock);
    return s->client_closed;
}

// wait_once: one poll, at most until `deadline`, on the wake pipe and the connection (for input
// while the client is there, and for room to send when `want_write`). Records the input that
// arrived. Returns WAIT_STOPPED once station_stop was called, WAIT_DEADLINE when the deadline
// passed with nothing to do, else WAIT_READY.
static wait_end wait_once(station_t *s, station_clock::time_point deadline, bool want_write)
{
    if (s->stopping.load()) return WAIT_STOPPED;
    struct pollfd fds[2];
    fds[0].fd = s->wake_fds[0];
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    short events = 0;
    if (s->client_fd >= 0 && !client_gone(s)) events |= POLLIN;
    if (s->client_fd >= 0 && want_write) events |= POLLOUT;
    // A descriptor that is polled for nothing still reports hang-up, so leave it out instead.
    fds[1].fd = events != 0 ? s->client_fd : -1;
    fds[1].events = events;
    fds[1].revents = 0;
    int ready = poll(fds, 2, ms_until(deadline));
    if (ready < 0) {
        if (errno == EINTR) return WAIT_READY;
        perror("station: poll");
        return WAIT_STOPPED;
    }
    if (fds[0].revents != 0 || s->stopping.load()) return WAIT_STOPPED;
    if (ready == 0) return WAIT_DEADLINE;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (events & POLLIN) != 0)
        (void)receive_some(s);
    return WAIT_READY;
}

// serve_until: keep recording the client's bytes until `met` holds, `deadline` passes or the
// station is stopped. Returns WAIT_READY when `met` held.
template <typename F>
static wait_end serve_until(station_t *s, station_clock::time_point deadline, F met)
{
    for (;;) {
        if (met()) return WAIT_READY;
        wait_end end = wait_once(s, deadline, false);
        if (end == WAIT_STOPPED) return WAIT_STOPPED;
        if (end == WAIT_DEADLINE) return met() ? WAIT_READY : WAIT_DEADLINE;
    }
}

// send_all: hand `size` bytes at `data` to the connection, starting with one send of them all
// and continuing after a short send. Returns WAIT_READY when all went out, WAIT_STOPPED when the
// station was stopped, WAIT_DEADLINE when the send failed or stalled; a client that went away
// shows as such a failure, quietly, since the script simply ends there.
static wait_end send_all(station_t *s, const char *data, size_t size)
{
    if (s->client_fd < 0) return WAIT_DEADLINE;
    station_clock::time_point stall_deadline = after_ms(SEND_STALL_LIMIT_MS);
    while (size > 0) {
        ssize_t sent = send(s->client_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
            stall_deadline = after_ms(SEND_STALL_LIMIT_MS);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return WAIT_DEADLINE;
        wait_end end = wait_once(s, stall_deadline, true);
        if (end != WAIT_READY) return end;
    }
    return WAIT_READY;
}

// drain_input: take every byte that is already waiting from the client, so that closing the
// socket sends a FIN and not the reset that unread input would cause.
static void drain_input(station_t *s)
{
    for (int round = 0; round < 1024 && s->client_fd >= 0 && !client_gone(s); round++)
        if (!receive_some(s)) break;
}

// shut_writing: the orderly close: FIN after every byte sent. The socket stays open for reading.
static void shut_writing(station_t *s)
{
    if (s->client_fd < 0 || s->write_shut) return;
    drain_input(s);
    if (shutdown(s->client_fd, SHUT_WR) < 0 && errno != ENOTCONN) perror("station: shutdown");
    s->write_shut = true;
}

// close_client: close the connection for good, draining first so the close stays orderly.
static void close_client(station_t *s)
{
    if (s->client_fd < 0) return;
    drain_input(s);
    if (close(s->client_fd) < 0) perror("station: close");
    s->client_fd = -1;
}

// reset_client: abortive close. Waits (bounded) until the kernel has sent every byte handed to
// it, since a reset throws away what is still queued and the client would miss those bytes.
// Returns WAIT_STOPPED when the station was stopped meanwhile, else WAIT_READY.
static wait_end reset_client(station_t *s)
{
    if (s->client_fd < 0) return WAIT_READY;
    station_clock::time_point deadline = after_ms(RESET_FLUSH_LIMIT_MS);
    for (;;) {
        int unsent = 0;
        if (ioctl(s->client_fd, SIOCOUTQNSD, &unsent) < 0 || unsent == 0) break;
        if (station_clock::now() >= deadline) break;
        if (wait_once(s, after_ms(RESET_FLUSH_SLICE_MS), false) == WAIT_STOPPED)
            return WAIT_STOPPED;
    }
    struct linger abort_close;
    abort_close.l_onoff = 1;
    abort_close.l_linger = 0;
    if (setsockopt(s->client_fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close) < 0)
        perror("station: setsockopt SO_LINGER");
    if (close(s->client_fd) < 0) perror("station: close");
    s->client_fd = -1;
    return WAIT_READY;
}

//==== Script ====

// accept_client: wait (bounded) for the next client and take its connection, without delay on
// small sends; after the last one (`last`) the listening socket is closed. Returns whether a
// client is connected.
static bool accept_client(station_t *s, bool last)
{
    station_clock::time_point deadline = after_ms(ACCEPT_LIMIT_MS);
    for (;;) {
        if (s->stopping.load()) return false;
        struct pollfd fds[2];
        fds[0].fd = s->wake_fds[0];
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = s->listen_fd;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        int ready = poll(fds, 2, ms_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            perror("station: poll");
            return false;
        }
        if (fds[0].revents != 0 || ready == 0) return false;
        int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            perror("station: accept");
            return false;
        }
        int on = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
            perror("station: setsockopt TCP_NODELAY");
        s->client_fd = fd;
        s->write_shut = false;
        // Later clients are refused outright rather than left waiting in the backlog.
        if (last) {
            if (close(s->listen_fd) < 0) perror("station: close");
            s->listen_fd = -1;
        }
        update(s, [&] {
            s->accepted = true;
            s->client_closed = false;
            s->request_base = s->request.size();
            s->connections++;
        });
        return true;
    }
}

// play_send: one STATION_SEND step. Returns WAIT_READY when every piece went out.
static wait_end play_send(station_t *s, const station_step &step)
{
    size_t total = step.bytes.size();
    size_t pieces = step.pieces < 1 ? 1 : static_cast<size_t>(step.pieces);
    if (pieces > total) pieces = total;
    size_t offset = 0;
    for (size_t i = 0; i < pieces; i++) {
        size_t length = total / pieces + (i < total % pieces ? 1 : 0);
        wait_end end = send_all(s, step.bytes.data() + offset, length);
        if (end != WAIT_READY) return end;
        offset += length;
        if (i + 1 < pieces && step.gap_ms > 0) {
            end = serve_until(s, after_ms(step.gap_ms), [] { return false; });
            if (end == WAIT_STOPPED) return end;
        }
    }
    return WAIT_READY;
}

// play_script: play the steps in order. Returns how the script ended.
static script_end play_script(station_t *s, const std::vector<station_step> &script)
{
    for (const station_step &step : script) {
        wait_end end = WAIT_READY;
        switch (step.action) {
        case STATION_SEND:
            end = play_send(s, step);
            break;
        case STATION_PAUSE:
            end = serve_until(s, after_ms(step.gap_ms), [] { return false; });
            if (end == WAIT_DEADLINE) end = WAIT_READY;
            break;
        case STATION_EVENT:
            update(s, [&] { s->events.push_back(step.event); });
            break;
        case STATION_CLOSE:
            shut_writing(s);
            break;
        case STATION_RESET:
            end = reset_client(s);
            break;
        case STATION_HOLD:
            return SCRIPT_HOLD;
        case STATION_REFUSE:
            break; // a turn of its own, played by station_main
        case STATION_AWAIT_REQUEST: {
            size_t wanted = step.request_bytes < 0 ? 0 : static_cast<size_t>(step.request_bytes);
            auto arrived = [&] {
                std::lock_guard<std::mutex> held(s->lock);
                return s->request.size() - s->request_base >= wanted || s->client_closed;
            };
            end = serve_until(s, after_ms(AWAIT_REQUEST_LIMIT_MS), arrived);
            std::lock_guard<std::mutex> held(s->lock);
            if (end == WAIT_READY && s->request.size() - s->request_base < wanted)
                end = WAIT_DEADLINE;
            break;
        }
        }
        if (end == WAIT_STOPPED) return SCRIPT_STOPPED;
        if (end != WAIT_READY) return SCRIPT_CUT_SHORT;
    }
    return SCRIPT_COMPLETED;
}

// refuse: a refuse_for turn: the port is closed for `ms`, then listened on again. Returns
// SCRIPT_COMPLETED, or SCRIPT_STOPPED / SCRIPT_CUT_SHORT when stopped or the port is lost.
static script_end refuse(station_t *s, int ms)
{
    if (s->listen_fd >= 0 && close(s->listen_fd) < 0) perror("station: close");
    s->listen_fd = -1;
    if (serve_until(s, after_ms(ms), [] { return false; }) == WAIT_STOPPED) return SCRIPT_STOPPED;
    int port = 0;
    s->listen_fd = s->ipv6 ? station_listen6(s->port, LISTEN_BACKLOG, &port)
                           : station_listen(s->port, LISTEN_BACKLOG, &port);
    int flags = s->listen_fd < 0 ? -1 : fcntl(s->listen_fd, F_GETFL);
    if (flags < 0 || fcntl(s->listen_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        perror("station: listen again");
        return SCRIPT_CUT_SHORT;
    }
    return SCRIPT_COMPLETED;
}

// mark_over: the script stopped playing: the last one, or an earlier one that was cut short.
static void mark_over(station_t *s, script_end end)
{
    update(s, [&] {
        s->script_over = true;
        s->script_completed = end == SCRIPT_COMPLETED || end == SCRIPT_HOLD;
    });
}

// serve_one: one turn of the sequence. Accepts, plays, then winds the connection down: a hold
// waits for the client; otherwise an orderly close if the script made none, after which the
// station goes on reading until the client closes too, so the client never gets a reset.
static script_end serve_one(station_t *s, const std::vector<station_step> &script, bool last)
{
    if (!script.empty() && script[0].action == STATION_REFUSE) return refuse(s, script[0].gap_ms);
    script_end end = SCRIPT_STOPPED;
    if (accept_client(s, last)) end = play_script(s, script);
    if (last || (end != SCRIPT_COMPLETED && end != SCRIPT_HOLD)) mark_over(s, end);
    auto closed = [&] { return client_gone(s); };
    if (end == SCRIPT_HOLD) (void)serve_until(s, after_ms(HOLD_LIMIT_MS), closed);
    if (s->client_fd >= 0 && !s->stopping.load()) {
        shut_writing(s);
        (void)serve_until(s, after_ms(LINGER_LIMIT_MS), closed);
    }
    close_client(s);
    return end;
}

// station_main: the station thread: the turns in order, until one is cut short or stopped.
static void station_main(station_t *s)
{
    for (size_t i = 0; i < s->scripts.size(); i++) {
        const bool last = i + 1 == s->scripts.size();
        script_end end = serve_one(s, s->scripts[i], last);
        if (last || (end != SCRIPT_COMPLETED && end != SCRIPT_HOLD)) {
            bool over = false;
            update(s, [&] { over = s->script_over; });
            if (!over) mark_over(s, end);
            break;
        }
    }
    update(s, [&] { s->finished = true; });
}

//==== Steps ====

station_step send_bytes(const std::string &bytes, int pieces, int gap_ms)
{
    return station_step{STATION_SEND, bytes, pieces, gap_ms, "", 0};
}

station_step pause_for(int ms)
{
    return station_step{STATION_PAUSE, "", 0, ms, "", 0};
}

station_step raise_event(const std::string &name)
{
    return station_step{STATION_EVENT, "", 0, 0, name, 0};
}

station_step close_connection()
{
    return station_step{STATION_CLOSE, "", 0, 0, "", 0};
}

station_step reset_connection()
{
    return station_step{STATION_RESET, "", 0, 0, "", 0};
}

station_step hold_open()
{
    return station_step{STATION_HOLD, "", 0, 0, "", 0};
}

station_step await_request(int bytes)
{
    return station_step{STATION_AWAIT_REQUEST, "", 0, 0, "", bytes};
}

station_step refuse_for(int ms)
{
    return station_step{STATION_REFUSE, "", 0, ms, "", 0};
}

//==== Start, wait, stop ====

// close_fds: close whatever descriptors of `s` are open; used on a failed start and by stop.
static void close_fds(station_t *s)
{
    if (s->listen_fd >= 0) (void)close(s->listen_fd);
    s->listen_fd = -1;
    for (int &fd : s->wake_fds) {
        if (fd >= 0) (void)close(fd);
        fd = -1;
    }
}

// open_listener: the listening socket on 127.0.0.1:0 (or [::1]:0) in s->listen_fd, its port in
// s->port. The socket is non-blocking, so an accept after a client gave up between the poll and the
// accept says "nothing yet" instead of hanging. Returns false after reporting the failure.
static bool open_listener(station_t *s)
{
    s->listen_fd = s->ipv6 ? station_listen6(0, LISTEN_BACKLOG, &s->port)
                           : station_listen(0, LISTEN_BACKLOG, &s->port);
    if (s->listen_fd < 0) {
        perror(s->ipv6 ? "station: listen on [::1]" : "station: listen on 127.0.0.1");
        return false;
    }
    int flags = fcntl(s->listen_fd, F_GETFL);
    if (flags < 0 || fcntl(s->listen_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        perror("station: fcntl O_NONBLOCK");
        return false;
    }
    // Set after the port was chosen, so the choice still avoids reserved ports; the accepted
    // connections inherit it, so that their TIME_WAIT does not keep refuse_for from listening on
    // the port again.
    const int on = 1;
    if (setsockopt(s->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        perror("station: setsockopt SO_REUSEADDR");
        return false;
    }
    return true;
}

station_t *station_start(const std::vector<station_step> &script)
{
    return station_start_sequence({script});
}

station_t *station_start_sequence(const std::vector<std::vector<station_step>> &scripts)
{
    return station_start_on(false, scripts);
}

station_t *station_start_on(bool ipv6, const std::vector<std::vector<station_step>> &scripts)
{
    station_t *s = new station_t;
    s->ipv6 = ipv6;
    s->scripts = scripts;
    if (pipe2(s->wake_fds, O_CLOEXEC | O_NONBLOCK) < 0) {
        perror("station: pipe2");
        close_fds(s);
        delete s;
        return nullptr;
    }
    if (!open_listener(s)) {
        close_fds(s);
        delete s;
        return nullptr;
    }
    // Answers that name the station (a redirect's Location) know its port only now.
    const std::string token = "{port}";
    for (std::vector<station_step> &script : s->scripts) {
        for (station_step &step : script) {
            for (size_t at;
                 step.action == STATION_SEND && (at = step.bytes.find(token)) != std::string::npos;)
                step.bytes.replace(at, token.size(), std::to_string(s->port));
        }
    }
    try {
        s->thread = std::thread(station_main, s);
    } catch (const std::system_error &e) {
        fprintf(stderr, "station: cannot start thread: %s\n", e.what());
        close_fds(s);
        delete s;
        return nullptr;
    }
    return s;
}

int station_port(const station_t *s)
{
    return s->port;
}

// wait_for: wait at most `timeout_ms` for `ready`, giving up early once the thread has ended.
template <typename F> static void wait_for(station_t *s, int timeout_ms, F ready)
{
    std::unique_lock<std::mutex> held(s->lock);
    (void)s->changed.wait_for(held, std::chrono::milliseconds(timeout_ms),
                              [&] { return ready() || s->finished; });
}

bool station_wait_event(station_t *s, const std::string &name, int timeout_ms)
{
    auto raised = [&] {
        for (const std::string &event : s->events)
            if (event == name) return true;
        return false;
    };
    wait_for(s, timeout_ms, raised);
    std::lock_guard<std::mutex> held(s->lock);
    return raised();
}

bool station_wait_client_closed(station_t *s, int timeout_ms)
{
    wait_for(s, timeout_ms, [&] { return s->client_closed; });
    std::lock_guard<std::mutex> held(s->lock);
    return s->client_closed;
}

bool station_wait_done(station_t *s, int timeout_ms)
{
    wait_for(s, timeout_ms, [&] { return s->script_over; });
    std::lock_guard<std::mutex> held(s->lock);
    return s->script_completed;
}

bool station_wait_request(station_t *s, size_t bytes, int timeout_ms)
{
    wait_for(s, timeout_ms, [&] { return s->request.size() >= bytes; });
    std::lock_guard<std::mutex> held(s->lock);
    return s->request.size() >= bytes;
}

std::string station_request(station_t *s)
{
    std::lock_guard<std::mutex> held(s->lock);
    return s->request;
}

bool station_accepted(station_t *s)
{
    std::lock_guard<std::mutex> held(s->lock);
    return s->accepted;
}

int station_connections(station_t *s)
{
    std::lock_guard<std::mutex> held(s->lock);
    return s->connections;
}

void station_stop(station_t *s)
{
    if (s == nullptr) return;
    s->stopping.store(true);
    const char wake = 'x';
    if (write(s->wake_fds[1], &wake, sizeof wake) < 0 && errno != EAGAIN)
        perror("station: write wake pipe");
    if (s->thread.joinable()) s->thread.join();
    close_fds(s);
    delete s;
}
