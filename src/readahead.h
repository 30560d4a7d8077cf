// readahead.h - the run's one receive buffer: take in everything that has arrived, hand the
// stream out from it by position
#ifndef KESTRUNE_READAHEAD_H
#define KESTRUNE_READAHEAD_H

#include "types.h"

#include <cstddef>

// The least the receive buffer holds. A receive takes whatever has arrived up to the room left,
// so at full speed one receive brings several blocks, their length bytes and metadata.
constexpr size_t READAHEAD_BYTES = 1024 * 1024;

//==== Shared state ====
// Offsets into readahead_data: kept <= next <= end <= readahead_size. The bytes from kept to next
// were handed out and are still in use; those from next to end are received, not handed out.
extern char *readahead_data;  // the receive buffer, readahead_size bytes; readahead_start
extern size_t readahead_size; // its length, at least READAHEAD_BYTES; readahead_start
extern size_t readahead_kept; // first byte still in use; readahead_take, readahead_done
extern size_t readahead_next; // next byte to hand out; readahead_take
extern size_t readahead_end;  // after the last byte received; readahead_fill

// A flush hook: use every byte handed out so far, for the buffer is about to reuse them.
// Returns TRUE, or FALSE after reporting why they could not be used.
typedef BOOL (*readahead_flush_t)();

// readahead_set_flush: flush is called before any receive that may move or overwrite bytes
// handed out (every fill that receives), and before the buffer starts again or is released.
// So a user may keep pointers to what it took until its flush is called. nullptr for none.
void readahead_set_flush(readahead_flush_t flush);

// readahead_start: an empty buffer for a new connection, whose first byte will be the first
// body byte, with room for at least `least` bytes. Keeps the buffer of an earlier connection
// when it is large enough. Returns TRUE, or FALSE after reporting.
BOOL readahead_start(size_t least);

// readahead_release: free the buffer at the end of the run.
void readahead_release();

// readahead_held: bytes received and not handed out yet.
size_t readahead_held();

// readahead_fill: receive until `wanted` bytes are held, wanted at most readahead_size less
// the bytes in use. When a receive is needed the flush hook runs first. Each receive takes all
// that has arrived up to the room left, and a wait lasts until what is still missing has
// arrived (the socket's low-water mark). The bytes in use may move to the front first: every
// pointer into the buffer is invalid afterwards. Returns TRUE; or FALSE when the flush hook
// fails (connection_end still CONNECTION_OPEN) or as receive() fails (its end noted in
// connection_end, errno kept), with what did arrive held.
BOOL readahead_fill(size_t wanted);

// readahead_take_arrived: receive, without waiting, what has arrived and fits after end; for
// a shutdown that writes the audio that is there.
void readahead_take_arrived();

// readahead_take: hand out the next length bytes (no more than are held). Returns where they
// are; they stay there until readahead_done and the fill after it.
const char *readahead_take(size_t length);

// readahead_done: the bytes handed out so far are used: a later fill may overwrite them.
void readahead_done();

#endif
