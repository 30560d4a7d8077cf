// console.cpp - the console's queue and its writer thread
//
// The queue holds whole texts, each a descriptor byte, a 4-byte length and the text, oldest
// first. The writer thread takes the oldest, writes it with the lock let go, and removes it.
// It blocks every signal, so that SIGINT and SIGTERM reach the main thread, whose waits for
// the network take them (the program starts it before it installs its handlers, so no signal
// can find it before it blocks them); and it writes with write(2) alone, never through stdio, so
// that the exit never waits for a lock it holds.

#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr size_t ENTRY_HEAD = 1 + sizeof(uint32_t); // the descriptor and the length

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed; // the queue took a text or gave one up; made by start_writer
static unsigned char queue[CONSOLE_QUEUE_BYTES];
static size_t queued = 0;            // bytes of queue in use
static long long writing_since = -1; // when the write under way began; -1 while none is
static BOOL behind = FALSE;          // a write took CONSOLE_STUCK_MS: console_write waits no more
static long dropped = 0;             // messages that did not fit since the count was said
static int writer = 0;               // 0: no thread yet; 1: running; -1: it could not start

// clock_ms: the monotonic clock in milliseconds (the one the waits of changed use).
static long long clock_ms()
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// write_all: write length bytes of text to fd whole, waiting while a non-blocking descriptor
// is full. A console that is gone (a closed pipe, a hung-up terminal) loses the text.
static void write_all(int fd, const unsigned char *text, size_t length)
{
    while (length > 0) {
        const ssize_t done = write(fd, text, length);
        if (done > 0) {
            text += done;
            length -= (size_t)done;
            continue;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd room = {fd, POLLOUT, 0};
            if (poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return;
    }
}

// A way to write to the console's descriptor 1 or 2 that never blocks, so that a console that
// keeps up costs no hand-over to the writer thread: the same pipe or terminal opened again,
// with O_NONBLOCK, through /proc/self/fd (a description of our own, so the shell's keeps its
// flags); a socket (the journal's, under systemd) sent to with MSG_DONTWAIT; a regular file
// written as it is. It is learned at the descriptor's first write and kept, so that a write
// costs no fstat: the program never points 1 or 2 elsewhere (console_forget is for code that
// does).
typedef enum { DIRECT_NONE, DIRECT_FILE, DIRECT_SOCKET, DIRECT_OWN } direct_kind_t;

typedef struct direct_st {
    BOOL known;
    direct_kind_t kind;
    int own; // DIRECT_OWN: our non-blocking descriptor of it
} direct_t;

static direct_t directs[3];

// learn_direct: how to write to fd, now that it names the file of info.
static void learn_direct(int fd, const struct stat *info, direct_t *d)
{
    d->known = TRUE;
    d->kind = DIRECT_NONE;
    if (S_ISREG(info->st_mode)) {
        d->kind = DIRECT_FILE;
    } else if (S_ISSOCK(info->st_mode)) {
        d->kind = DIRECT_SOCKET;
    } else if (S_ISFIFO(info->st_mode) || S_ISCHR(info->st_mode)) {
        char path[32];
        (void)snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        d->own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (d->own >= 0) d->kind = DIRECT_OWN;
    }
}

// write_direct: write what fd (1 or 2) takes of length bytes of text at once. Returns the
// bytes written: all of them, fewer when the console is full, 0 when it cannot be written to
// without a wait.
static size_t write_direct(int fd, const char *text, size_t length)
{
    if (fd != 1 && fd != 2) return 0;
    direct_t *d = &directs[fd];
    if (!d->known) {
        struct stat info;
        if (fstat(fd, &info) != 0) return 0;
        learn_direct(fd, &info, d);
    }
    size_t done = 0;
    while (done < length && d->kind != DIRECT_NONE) {
        ssize_t n = -1;
        if (d->kind == DIRECT_SOCKET)
            n = send(fd, text + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        else
            n = write(d->kind == DIRECT_OWN ? d->own : fd, text + done, length - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break; // full, or gone: the writer thread takes the rest and tells which
    }
    return done;
}

// entry_length: the length of the text of the entry at queue + at.
static size_t entry_length(size_t at)
{
    uint32_t length = 0;
    memcpy(&length, queue + at + 1, sizeof length);
    return length;
}

// write_queue: the writer thread: write the oldest text, then remove it, for ever.
static void *write_queue(void *)
{
    static unsigned char text[CONSOLE_QUEUE_BYTES];
    sigset_t all;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
    (void)pthread_mutex_lock(&lock);
    for (;;) {
        while (queued == 0)
            (void)pthread_cond_wait(&changed, &lock);
        const int fd = queue[0];
        const size_t length = entry_length(0);
        memcpy(text, queue + ENTRY_HEAD, length);
        writing_since = clock_ms();
        (void)pthread_mutex_unlock(&lock);
        write_all(fd, text, length);
        (void)pthread_mutex_lock(&lock);
        writing_since = -1;
        queued -= ENTRY_HEAD + length;
        memmove(queue, queue + ENTRY_HEAD + length, queued);
        if (queued == 0) behind = FALSE;
        (void)pthread_cond_broadcast(&changed);
    }
    return nullptr;
}

// start_writer: make changed and start the writer thread, which blocks every signal first.
// Sets writer to 1, or to -1 when it cannot start (texts are then written at once).
static void start_writer()
{
    pthread_condattr_t attributes;
    const BOOL made = pthread_condattr_init(&attributes) == 0 &&
                      pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(&changed, &attributes) == 0;
    writer = -1;
    pthread_t thread;
    if (!made || pthread_create(&thread, nullptr, write_queue, nullptr) != 0) return;
    (void)pthread_detach(thread);
    writer = 1;
    (void)atexit(console_finish);
}

void console_start()
{
    (void)pthread_mutex_lock(&lock);
    if (writer == 0) start_writer();
    (void)pthread_mutex_unlock(&lock);
}

// enqueue: add the text to the queue. Returns FALSE when it does not fit.
static BOOL enqueue(int fd, const char *text, size_t length)
{
    if (length > CONSOLE_QUEUE_BYTES - ENTRY_HEAD - queued) return FALSE;
    const uint32_t stored = (uint32_t)length;
    queue[queued] = (unsigned char)fd;
    memcpy(queue + queued + 1, &stored, sizeof stored);
    memcpy(queue + queued + ENTRY_HEAD, text, length);
    queued += ENTRY_HEAD + length;
    (void)pthread_cond_broadcast(&changed);
    return TRUE;
}

// say_dropped: queue the count of the messages dropped, when there were any and the console
// has caught up with what was queued.
static void say_dropped()
{
    if (dropped == 0 || behind) return;
    char note[64];
    const int length = snprintf(note, sizeof note, "%ld messages dropped\n", dropped);
    if (length > 0 && enqueue(2, note, (size_t)length)) dropped = 0;
}

// wait_written: wait, the lock held, until the queue is empty or a write has been under way
// for limit_ms; the console is then behind.
static void wait_written(int limit_ms)
{
    while (queued > 0) {
        if (writing_since >= 0 && clock_ms() - writing_since >= limit_ms) {
            behind = TRUE;
            return;
        }
        struct timespec until;
        (void)clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 10 * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        (void)pthread_cond_timedwait(&changed, &lock, &until);
    }
}

void console_write(int fd, const char *text, size_t length, BOOL redraw)
{
    (void)pthread_mutex_lock(&lock);
    if (writer == 0) start_writer();
    if (writer < 0) {
        (void)pthread_mutex_unlock(&lock);
        write_all(fd, reinterpret_cast<const unsigned char *>(text), length);
        return;
    }
    if (redraw && behind) {
        (void)pthread_mutex_unlock(&lock);
        return;
    }
    say_dropped();
    // Nothing waits before it: what the console takes at once needs no writer thread.
    if (queued == 0 && writing_since < 0) {
        const size_t done = write_direct(fd, text, length);
        text += done;
        length -= done;
        if (length == 0) {
            (void)pthread_mutex_unlock(&lock);
            return;
        }
    }
    if (!enqueue(fd, text, length)) {
        if (!redraw) dropped++;
    } else if (!behind) {
        wait_written(CONSOLE_STUCK_MS);
    }
    (void)pthread_mutex_unlock(&lock);
}

void console_forget()
{
    (void)pthread_mutex_lock(&lock);
    for (direct_t &d : directs) {
        if (d.known && d.kind == DIRECT_OWN) (void)close(d.own);
        d.known = FALSE;
        d.kind = DIRECT_NONE;
    }
    (void)pthread_mutex_unlock(&lock);
}

void console_finish()
{
    (void)pthread_mutex_lock(&lock);
    if (writer > 0) {
        say_dropped();
        wait_written(CONSOLE_STUCK_MS);
    }
    (void)pthread_mutex_unlock(&lock);
}
