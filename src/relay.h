// relay.h - the recorded audio passed on to a player on standard output: a pre-buffer so the
// player starts full, and a bounded queue so that a slow or stuck player never holds up the
// recording
#ifndef KESTRUNE_RELAY_H
#define KESTRUNE_RELAY_H

#include "types.h"

#include <cstddef>

// Audio the player may fall behind, in bytes; beyond it whole pieces are dropped.
constexpr size_t RELAY_QUEUE_SIZE = 1024 * 1024;

//==== Shared state ====
extern BOOL dumping_to_stdout; // relay audio to standard output; dump_to_stdout

// dump_to_stdout: -s, relay the recorded audio to standard output. Standard output then
// carries nothing but audio: every console message goes to standard error.
void dump_to_stdout();

// relay_begin: the relay as a run begins: nothing held, queued or dropped, standard output
// not looked at yet.
void relay_begin();

// relay_to_stdout: pass a recorded piece (a run of whole frames) on to standard output, after
// holding back the first 56 KiB or more so that a player starts with a full buffer. A piece
// that does not fit what is left of the pre-buffer ends the holding back. What standard
// output does not take at once is queued; a piece that would take the queue past
// RELAY_QUEUE_SIZE is dropped whole, and so is every piece after it until the queue has
// drained (said once on standard error). A failed write ends the relay without a word.
void relay_to_stdout(const char *data, int length);

// relay_pre_buffering: TRUE while audio is held back and nothing was written yet.
BOOL relay_pre_buffering();

// release_pre_buffer: the run ends: hand the player the audio still held back, so that it gets
// every byte the tracks got even when the run ends before the pre-buffer fills, and what is
// queued. After a signal only what standard output takes at once, so that a stuck player
// cannot hold up the stop; after the stream's end the player is waited for while it reads,
// until a signal or 10 s without room.
void release_pre_buffer();

#endif
