// net.h - the stream socket below HTTP: connecting to every address a name has, receiving and
// sending on a plain or a TLS connection, the stall time, and the one note of how the
// connection ended
#ifndef KESTRUNE_NET_H
#define KESTRUNE_NET_H

#include "types.h"

#include <sys/types.h>

// Seconds a connection may deliver no byte before it counts as stalled, unless -t says.
constexpr int DEFAULT_STALL_SECONDS = 30;
constexpr int MOST_STALL_SECONDS = 24 * 60 * 60;

// How a connection ended. Every end is said once: by the code that noticed it when that code
// has the words (a stall: receive; a failed TLS session: tls), else by the caller that knows
// what was being read (a close, a failed receive), and a signal by the run.
typedef enum {
    CONNECTION_OPEN,       // no end yet
    CONNECTION_CLOSED,     // the server's orderly close (TLS close_notify or a TCP close alike)
    CONNECTION_RESET,      // a receive or send failed: a reset or another error, kept in error
    CONNECTION_STALLED,    // nothing arrived for stall_seconds
    CONNECTION_TLS_FAILED, // the TLS session failed
    CONNECTION_STOPPED     // a signal was noted meanwhile
} connection_end_kind_t;

typedef struct connection_end_st {
    connection_end_kind_t how;
    int error;     // the errno of a failed receive or send, else 0
    BOOL reported; // the end has been said
} connection_end_t;

//==== Shared state ====
extern int socket_handle;               // stream socket, -1 before open_connection creates it
extern int stall_seconds;               // silence that stalls a connection, 1 to MOST_STALL_SECONDS
extern connection_end_t connection_end; // the latest connection's end; open_connection begins it

//==== Stall time ====

// set_stall_time: -t, the seconds without a byte after which a connection has stalled. Returns
// TRUE, or FALSE after reporting a value that is no whole number from 1 to MOST_STALL_SECONDS.
BOOL set_stall_time(const char *str);

//==== How a connection ended ====

// clear_connection_end: the connection's end is behind us (a playlist read to its close):
// none is noted until the next connection ends.
void clear_connection_end();

// report_connection_end: say a close or a failed receive not said yet, as what followed by the
// reason ("the server closed the connection", or the error's text); then it counts as said.
// Any other end, or one already said, stays quiet.
void report_connection_end(const char *what);

//==== Receiving and sending ====

// receive: one receive of at most length bytes into data, waiting while none are there; a
// wait lasts until low_water bytes have arrived (1 to length), so that a block that comes in
// many small pieces costs one wakeup. Receives that go on without a wait let the signals held
// in every 64 KiB. Returns the count; or 0 or -1 with errno once the connection ended, its end
// noted in connection_end: 0 for the server's close; -1 with EINTR for a signal, ETIMEDOUT for
// a stall (reported here) or the receive deadline (quietly), EPROTO for a failed TLS session
// (reported by tls), or the error.
ssize_t receive(void *data, size_t length, size_t low_water = 1);

// set_receive_deadline: from now on, receives give up at the monotonic time at_ms (now_ms) even
// when bytes keep coming, ending the connection as stalled without a word, for the caller to
// say what was late; 0 lifts the deadline. A stall before it is said by receive as ever.
void set_receive_deadline(long long at_ms);

// set_chunked_body: from now on, the connection's body is in HTTP/1.1's chunked coding (TRUE)
// or not: receives hand out its payload alone, and its last chunk is its end, as a close.
void set_chunked_body(BOOL chunked);

// receive_arrived: at most length bytes of what has already arrived into data, without
// waiting, also below the low-water mark; for the shutdown, which takes in the audio of the
// block in hand. Returns the count, or 0 when nothing has (or the read fails).
ssize_t receive_arrived(void *data, size_t length);

// send_whole: send length bytes of data whole (the request), waiting while the socket or the
// TLS session is not ready, each wait bounded by the stall time. Returns TRUE; or FALSE after
// reporting, or quietly with the end CONNECTION_STOPPED once a signal is noted.
BOOL send_whole(const void *data, size_t length);

//==== Connection ====
BOOL open_connection(const char *host, int port);
BOOL secure_connection(const char *host);
void drop_connection();

#endif
