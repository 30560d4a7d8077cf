// wait.cpp - the stop signals, the one signal-safe wait and the monotonic clock
//
// The stop signals, SIGINT, SIGTERM and the time limit's SIGALRM, stay blocked outside the
// waits: a signal that comes between a check of the note and the wait is held by the system,
// and ppoll, whose mask lets them in, takes it at once. A wait costs no system call besides
// the ppoll. Everything that may block for long (the connect, the name look-up, the TLS
// handshake, the request, the stream, the relay's wait for its player, the pauses between
// tries) waits here, so a noted signal is seen at once wherever the run is; the waiting code
// then returns, and the run alone acts on the signal, where the state is whole.

#include "wait.h"

#include <cerrno>

#include <poll.h>
#include <time.h>

//==== Shared state ====
volatile sig_atomic_t caught_signal = 0; // first stop signal's number, 0 before; note_signal

static sigset_t wait_mask;           // the mask inside a wait: the stop signals let in
static BOOL wait_mask_known = FALSE; // wait_mask is set; block_stop_signals or the first wait

//==== Stop signals ====

void note_signal(int code)
{
    if (caught_signal == 0) caught_signal = code;
}

// let_in_stop_signals: the wait mask is mask without the stop signals.
static void let_in_stop_signals(const sigset_t *mask)
{
    wait_mask = *mask;
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGALRM);
    wait_mask_known = TRUE;
}

void block_stop_signals()
{
    sigset_t stop_signals;
    sigset_t before;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGALRM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, &before) != 0)
        (void)sigprocmask(SIG_BLOCK, nullptr, &before);
    let_in_stop_signals(&before);
}

//==== The wait ====

BOOL wait_for(int fd, short events, int limit_ms)
{
    if (!wait_mask_known) {
        // Without block_stop_signals (the unit tests) the process mask is the wait's.
        sigset_t current;
        (void)sigprocmask(SIG_BLOCK, nullptr, &current);
        let_in_stop_signals(&current);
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

//==== Clock ====

long long now_ms()
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

BOOL pause_for(long long ms)
{
    const long long until = now_ms() + ms;
    for (long long left = ms; left > 0; left = until - now_ms()) {
        (void)wait_for(-1, 0, (int)left);
        if (caught_signal) return FALSE;
    }
    return TRUE;
}
