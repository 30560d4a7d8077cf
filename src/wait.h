// wait.h - the stop signals, the one signal-safe wait and the monotonic clock: the lowest room,
// which every module that waits uses and which uses none of them
#ifndef KESTRUNE_WAIT_H
#define KESTRUNE_WAIT_H

#include "types.h"

#include <csignal>

//==== Shared state ====
extern volatile sig_atomic_t caught_signal; // first stop signal's number, 0 before; note_signal

//==== Stop signals ====

// note_signal: the handler of the stop signals: SIGINT, SIGTERM and the time limit's SIGALRM
// (timelimit.h). It only keeps the first signal's number; the run acts on it once a wait has
// returned and every caller has unwound.
void note_signal(int code);

// block_stop_signals: block the stop signals from now on but inside wait_for. Called once,
// when the handlers are in place; a parent's mask is otherwise kept, the stop signals let in by
// the waits also when the parent had blocked them.
void block_stop_signals();

//==== The wait ====

// wait_for: wait at most limit_ms until descriptor fd reports one of events, or a signal was
// noted. With fd -1 it is a pause that a signal ends; with limit_ms 0 as well, it only lets a
// signal that is held in. Returns TRUE when the descriptor is ready; FALSE with errno EINTR
// for a signal (caught_signal set), ETIMEDOUT once the limit passed, or the error.
BOOL wait_for(int fd, short events, int limit_ms);

// pause_for: wait ms milliseconds, nothing else; a signal ends the pause at once. Returns
// TRUE, or FALSE for a signal (caught_signal set).
BOOL pause_for(long long ms);

//==== Clock ====

// now_ms: the monotonic clock in milliseconds.
long long now_ms();

#endif
