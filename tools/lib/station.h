// station.h - a scripted ICY station on 127.0.0.1 that plays bytes, pauses and closes on cue,
// to one client or to a sequence of connections; the loopback listening socket and the ICY
// response and metadata builders it is made from
#ifndef KESTRUNE_STATION_H
#define KESTRUNE_STATION_H

#include <cstddef>
#include <string>
#include <vector>

#include <netinet/in.h>

//==== Loopback sockets ====

// loopback_address: the IPv4 address 127.0.0.1:port; port 0 lets bind choose one.
struct sockaddr_in loopback_address(int port);

// station_listen: a close-on-exec, blocking TCP socket listening on 127.0.0.1:port with
// `backlog` (port 0: the system chooses), its port stored in *bound_port. A given port is bound
// with SO_REUSEADDR, so a restart is not refused while connections of the last run linger in
// TIME_WAIT. Returns the socket, or -1 with errno as the failing call set it; reports nothing.
int station_listen(int port, int backlog, int *bound_port);

// station_listen6: as station_listen, on [::1] (IPv6 only). Fails where the machine has no IPv6
// loopback.
int station_listen6(int port, int backlog, int *bound_port);

// station_listen_at: as station_listen, on the IPv4 address `ipv4` in dotted form (a test
// host's own address in a network namespace, say). Fails with EINVAL when it is not one.
int station_listen_at(const char *ipv4, int port, int backlog, int *bound_port);

//==== ICY stream builders ====

// A metadata block is a length byte L and L units of this many bytes; L is at most 255.
const size_t ICY_META_UNIT = 16;
const size_t ICY_META_MOST_UNITS = 255;

// icy_header: the response header "ICY 200 OK\r\nicy-name:NAME\r\nicy-metaint:N\r\n\r\n";
// without the icy-metaint line when `meta_interval` is negative.
std::string icy_header(const std::string &name, int meta_interval);

// meta_block: a metadata length byte L = ceil(size / 16) followed by `text` NUL-padded to
// L * 16 bytes; a single 0 byte for empty text. Text over 255 * 16 bytes cannot be expressed:
// that is said on stderr and "" returned. (L over 127 is allowed, to build invalid blocks.)
std::string meta_block(const std::string &text);

// title_block: meta_block("StreamTitle='" + title + "';").
std::string title_block(const std::string &title);

// playlist_answer: a web server's answer carrying a playlist: "HTTP/1.0 200 OK\r\n", then
// "Content-Type: TYPE\r\n" unless `content_type` is "", "Content-Length: N\r\n" (N the body's
// size) when `with_length`, the blank line and `body`.
std::string playlist_answer(const std::string &content_type, const std::string &body,
                            bool with_length = false);

//==== Scripted station ====

// What one step of a script does. The station plays the steps in order to its client.
enum station_action {
    STATION_SEND,          // send `bytes` in `pieces` sends, `gap_ms` apart
    STATION_PAUSE,         // wait `gap_ms`, still recording what the client sends
    STATION_EVENT,         // raise the event `event`, for station_wait_event
    STATION_CLOSE,         // orderly close: the client reads the end of the stream here
    STATION_RESET,         // abortive close: the client's next receive fails with ECONNRESET
    STATION_HOLD,          // end of script: keep the connection until the client closes it
    STATION_AWAIT_REQUEST, // wait until `request_bytes` request bytes have come on this connection
    STATION_REFUSE         // a sequence's turn without a client: refuse connects for `gap_ms`
};

// One step of a script; build it with the functions below rather than by hand.
struct station_step {
    station_action action;
    std::string bytes; // STATION_SEND: what to send
    int pieces;        // STATION_SEND: sends to split into
    int gap_ms;        // STATION_SEND: pause between pieces; STATION_PAUSE: its length
    std::string event; // STATION_EVENT: the event's name
    int request_bytes; // STATION_AWAIT_REQUEST: request bytes to wait for on this connection
};

// send_bytes: a step that sends `bytes` as `pieces` nearly equal pieces (the first ones a byte
// longer when they do not divide evenly), each handed to its own send with TCP_NODELAY on, with
// `gap_ms` between two pieces. Fewer pieces than asked when there are fewer bytes than pieces.
station_step send_bytes(const std::string &bytes, int pieces = 1, int gap_ms = 0);

// pause_for: a step that waits `ms` milliseconds before the next step.
station_step pause_for(int ms);

// raise_event: a step that marks `name` as reached; station_wait_event returns once it is.
station_step raise_event(const std::string &name);

// close_connection: a step that ends the stream here with an orderly close (FIN). The station
// still reads what the client sends afterwards, so the client never sees a reset.
station_step close_connection();

// reset_connection: a step that ends the connection abortively (RST, via SO_LINGER 0), after
// every byte sent before it has left the station. Later steps play without a connection, and
// the station no longer sees the client's close.
station_step reset_connection();

// hold_open: a step that ends the script but keeps the connection open until the client closes
// it or station_stop is called (at most five minutes). Steps after it are not played.
station_step hold_open();

// await_request: a step that waits until `bytes` bytes have arrived from the client on this
// connection (34 is the size of the ICY request). If they do not come within ten seconds, or the
// client closes first, the script is cut short.
station_step await_request(int bytes = 34);

// refuse_for: the whole script of a turn in station_start_sequence that serves no client: the
// listening socket is closed for `ms` milliseconds, so that connects are refused, then opened
// again on the same port for the next turn.
station_step refuse_for(int ms);

// A running station; opaque to its users.
struct station_t;

// station_start: listen on 127.0.0.1 with a port the system chooses and start the thread that
// waits (at most thirty seconds) for the first client and plays `script` to it. Only that client
// is served. A script that ends without close, reset or hold closes the connection orderly.
// Returns the station, or nullptr after printing why it could not be set up to stderr.
station_t *station_start(const std::vector<station_step> &script);

// station_start_sequence: as station_start, but the station serves one connection after another:
// the next client gets the next script, after the last one has ended (the client closed, or the
// station reset it) - or, for a refuse_for script, the port is closed for a while. Each accept
// waits at most thirty seconds. Connections after the last script are refused.
station_t *station_start_sequence(const std::vector<std::vector<station_step>> &scripts);

// station_start_on: as station_start_sequence, listening on [::1] when ipv6, else 127.0.0.1.
// "{port}" in the bytes of a send step becomes the port chosen, for answers that name the
// station.
station_t *station_start_on(bool ipv6, const std::vector<std::vector<station_step>> &scripts);

// station_port: the port on 127.0.0.1 (or [::1]) that the station listens on.
int station_port(const station_t *s);

// station_wait_event: wait at most `timeout_ms` for the script to raise `name`. Returns true
// once it has been raised (also on later calls), false on time-out or when the station thread
// has ended without raising it.
bool station_wait_event(station_t *s, const std::string &name, int timeout_ms);

// station_wait_client_closed: wait at most `timeout_ms` until the client has closed its end of
// the connection (a receive gave end of stream or an error). Returns whether it has.
bool station_wait_client_closed(station_t *s, int timeout_ms);

// station_wait_done: wait at most `timeout_ms` until the script (the last of a sequence) has
// stopped playing. Returns true when every step of every script was played (up to a hold, which
// counts as played when the holding begins); false on time-out or, without waiting further, when
// the script was cut short (a failed send, a missing request, no client, station_stop).
bool station_wait_done(station_t *s, int timeout_ms);

// station_wait_request: wait at most `timeout_ms` until at least `bytes` bytes in all have
// arrived from the client. Returns whether they have.
bool station_wait_request(station_t *s, size_t bytes, int timeout_ms);

// station_request: every byte received from the client so far, in order.
std::string station_request(station_t *s);

// station_accepted: whether a client has connected.
bool station_accepted(station_t *s);

// station_connections: how many clients have connected so far.
int station_connections(station_t *s);

// station_stop: wake the station thread wherever it waits, join it (it returns promptly), close
// the sockets and free the station. Draining first, so a client still reading sees an orderly
// end rather than a reset. Accepts nullptr.
void station_stop(station_t *s);

#endif
