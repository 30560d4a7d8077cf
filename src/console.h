// console.h - standard output and standard error for messages and the status line, through a
// bounded queue and a writer thread of their own, so that a console that does not take its
// text (a pipe nobody reads, a stopped terminal) never holds up the recording
//
// While the console keeps up, each text is written before console_write returns, in order, as
// a direct write would be: at once, on a description that never blocks, when nothing waits
// before it; else through the writer thread. Once a write has been under way for CONSOLE_STUCK_MS
// the console is behind: from then on console_write returns at once, a status redraw is skipped,
// and a message waits in the queue; one that does not fit is dropped and counted, and the count is
// said ("N messages dropped") once there is room again. The log file is no business of this
// module: it gets every message.
#ifndef KESTRUNE_CONSOLE_H
#define KESTRUNE_CONSOLE_H

#include "types.h"

#include <cstddef>

// Text waiting for the console, in bytes, at most.
constexpr size_t CONSOLE_QUEUE_BYTES = 64 * 1024;

// How long one write may be under way before the console counts as behind.
constexpr int CONSOLE_STUCK_MS = 500;

// console_start: start the writer thread, before the signal handlers are installed. A write
// starts it too, when nothing did.
void console_start();

// console_write: write length bytes of text to the descriptor fd (1 or 2); redraw marks a
// status line, which is skipped rather than queued while the console is behind.
void console_write(int fd, const char *text, size_t length, BOOL redraw);

// console_forget: descriptors 1 and 2 may name other files now (they were pointed elsewhere
// with dup2): how to write to each is learned again at its next write.
void console_forget();

// console_finish: the process ends: wait while the console takes what is queued, at most until
// a write has been under way for CONSOLE_STUCK_MS. Registered with atexit by the first write.
void console_finish();

#endif
