// relay.cpp - the recorded audio passed on to a player on standard output, never holding up
// the recording
//
// A player reads standard output at its own pace, and one that stops reading must never hold
// up the recording: the relay writes only what the descriptor takes without waiting and keeps
// the rest in a queue, which drains whenever the next audio is relayed (every block that
// completes a frame; the player's own pipe buffer bridges the time between). O_NONBLOCK is no
// option: the descriptor is usually shared with the shell and the rest of a pipeline. Pieces
// come as whole-frame runs (see the tracks), so a piece that would take the queue past its size
// is dropped whole and the player still gets whole frames. Once dropping begins it goes on
// until the queue has drained, so that a player that lags hears one gap rather than a frame
// here and there; it is said once per such gap.

#include "relay.h"

#include "error.h"
#include "wait.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// How standard output is written, decided at its first write.
typedef enum {
    RELAY_UNKNOWN, // not looked at yet
    RELAY_FILE,    // regular file or block device: written whole, a disk never holds up for long
    RELAY_SOCKET,  // socket: send with MSG_DONTWAIT takes what fits without waiting
    RELAY_POLLED,  // pipe, terminal, other device: PIPE_BUF bytes a write while poll allows
    RELAY_GONE     // a write failed, the player went away: nothing more is relayed
} relay_kind_t;

constexpr int PLAYER_PATIENCE_S = 10;     // at the stream's end, wait this long for the player
constexpr long PRE_BUFFER_SWITCH = 57343; // beyond this count the pre-buffer is written out

//==== Shared state ====
BOOL dumping_to_stdout = FALSE; // relay audio to standard output; dump_to_stdout

static char pre_buffer[65536];    // relayed audio held back before the first write to stdout
static long pre_buffer_count = 0; // bytes held in pre_buffer, or -1 once writing straight out
static relay_kind_t relay_mode = RELAY_UNKNOWN; // set at the first write_to_stdout
static char relay_queue[RELAY_QUEUE_SIZE];      // audio the player has not taken yet; a page is
                                                // touched only when a backlog reaches it
static size_t relay_queue_start = 0;            // first queued byte; 0 whenever the queue is empty
static size_t relay_queue_end = 0;              // after the last queued byte, <= RELAY_QUEUE_SIZE
static BOOL relay_dropping = FALSE;             // pieces are dropped until the queue has drained

// find_relay_kind: how standard output is to be written. A pipe that poll calls writable has
// a free page, and a write of PIPE_BUF bytes fits one whole. The bytes free are not counted
// from FIONREAD and F_GETPIPE_SZ: a pipe holds pages, a page partly read or partly filled is
// not free, so such a count can promise room that a write would then wait for. A terminal that
// poll calls writable takes PIPE_BUF bytes at terminal speed; one stopped with XOFF is not
// writable. Character devices such as /dev/null are always writable.
static relay_kind_t find_relay_kind()
{
    struct stat info;
    if (fstat(STDOUT_FILENO, &info) != 0) return RELAY_GONE;
    if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return RELAY_FILE;
    if (S_ISSOCK(info.st_mode)) return RELAY_SOCKET;
    return RELAY_POLLED;
}

// write_once: one write of at most length bytes to standard output that does not wait for the
// player, as relay_mode says. Returns what write returns; -1 with errno EAGAIN when poll finds
// no room.
static ssize_t write_once(const char *data, size_t length)
{
    if (relay_mode == RELAY_SOCKET)
        return send(STDOUT_FILENO, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (relay_mode == RELAY_FILE) return write(STDOUT_FILENO, data, length);
    struct pollfd entry = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&entry, 1, 0) != 1) {
        errno = EAGAIN;
        return -1;
    }
    return write(STDOUT_FILENO, data, length < PIPE_BUF ? length : PIPE_BUF);
}

// write_to_stdout: write as much of length bytes as standard output takes without waiting for
// the player (a file takes them all), going on after each short write until there is no room.
// Returns the bytes written. A failed write ends the relay for the run without a word: a
// player that went away must not disturb the recording. Reads and writes relay_mode.
static size_t write_to_stdout(const char *data, size_t length)
{
    if (relay_mode == RELAY_UNKNOWN) relay_mode = find_relay_kind();
    size_t done = 0;
    while (done < length && relay_mode != RELAY_GONE) {
        ssize_t written = write_once(data + done, length - done);
        if (written > 0) {
            done += (size_t)written;
            continue;
        }
        if (written < 0 && errno == EINTR && relay_mode == RELAY_FILE && !caught_signal) continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            relay_mode = RELAY_GONE;
        break;
    }
    return done;
}

// drain_queue: write what standard output takes of the queue. Returns whether the queue is
// empty now; an empty queue ends the dropping. Reads and writes the relay queue.
static BOOL drain_queue()
{
    if (relay_queue_start < relay_queue_end)
        relay_queue_start +=
            write_to_stdout(relay_queue + relay_queue_start, relay_queue_end - relay_queue_start);
    if (relay_mode == RELAY_GONE) relay_queue_start = relay_queue_end;
    if (relay_queue_start < relay_queue_end) return FALSE;
    relay_queue_start = 0;
    relay_queue_end = 0;
    relay_dropping = FALSE;
    return TRUE;
}

// start_dropping: the player is too far behind; pieces are dropped until it caught up.
static void start_dropping()
{
    relay_dropping = TRUE;
    scream(MSG_ERROR,
           "the player is more than %zu KiB behind: dropping audio until it catches "
           "up\n",
           sizeof relay_queue / 1024);
}

// enqueue: keep length bytes at the end of the queue, which has room for them, moving what it
// holds to its front when they do not fit after it.
static void enqueue(const char *data, size_t length)
{
    if (relay_queue_end + length > sizeof relay_queue) {
        memmove(relay_queue, relay_queue + relay_queue_start, relay_queue_end - relay_queue_start);
        relay_queue_end -= relay_queue_start;
        relay_queue_start = 0;
    }
    memcpy(relay_queue + relay_queue_end, data, length);
    relay_queue_end += length;
}

// relay_piece: hand a run of whole frames to the player after what is queued: what standard
// output takes now is written, the rest queued. A piece that does not fit the queue is dropped
// whole, and so is every piece after it until the queue has drained. (Only a piece longer than
// the whole queue, from a metadata interval over 1 MiB, can lose its end.)
static void relay_piece(const char *data, size_t length)
{
    if (relay_mode == RELAY_GONE) return;
    if (!drain_queue()) {
        if (relay_dropping) return;
        if (relay_queue_end - relay_queue_start + length > sizeof relay_queue) {
            start_dropping();
            return;
        }
        enqueue(data, length);
        return;
    }
    size_t written = write_to_stdout(data, length);
    if (written == length || relay_mode == RELAY_GONE) return;
    size_t rest = length - written;
    if (rest > sizeof relay_queue) {
        if (written == 0) {
            start_dropping();
            return;
        }
        rest = sizeof relay_queue;
    }
    enqueue(data + written, rest);
}

void relay_to_stdout(const char *data, int length)
{
    if (pre_buffer_count == -1) {
        relay_piece(data, (size_t)length);
        return;
    }
    long room = (long)sizeof pre_buffer - pre_buffer_count;
    if (pre_buffer_count > PRE_BUFFER_SWITCH || length > room) {
        relay_piece(pre_buffer, (size_t)pre_buffer_count);
        pre_buffer_count = -1;
        relay_piece(data, (size_t)length);
        return;
    }
    memcpy(pre_buffer + pre_buffer_count, data, (size_t)length);
    pre_buffer_count += length;
}

void release_pre_buffer()
{
    if (pre_buffer_count > 0) relay_piece(pre_buffer, (size_t)pre_buffer_count);
    pre_buffer_count = -1;
    while (!drain_queue() && !caught_signal &&
           wait_for(STDOUT_FILENO, POLLOUT, PLAYER_PATIENCE_S * 1000)) {
    }
}

void dump_to_stdout()
{
    dumping_to_stdout = TRUE;
    console_is_relay = TRUE;
}

void relay_begin()
{
    pre_buffer_count = 0;
    relay_mode = RELAY_UNKNOWN;
    relay_queue_start = 0;
    relay_queue_end = 0;
    relay_dropping = FALSE;
}

BOOL relay_pre_buffering()
{
    return pre_buffer_count > 0;
}
