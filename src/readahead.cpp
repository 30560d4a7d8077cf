// readahead.cpp - the run's one receive buffer: take in everything that has arrived, hand the
// stream out from it by position
//
// The buffer is filled from the front. Blocks, length bytes and metadata are handed out where
// they lie, so the audio is never copied on its way to the tracks; only when the room after
// the last byte received no longer takes what the step in hand still misses do the bytes in
// use (part of one block at most) move to the front; and so do they whenever they are only a
// few bytes, so that a slow stream keeps to the first pages.

#include "readahead.h"

#include "error.h"
#include "net.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

//==== Shared state ====
char *readahead_data = nullptr; // the receive buffer, readahead_size bytes; readahead_start
size_t readahead_size = 0;      // its length, at least READAHEAD_BYTES; readahead_start
size_t readahead_kept = 0;      // first byte still in use; readahead_take, readahead_done
size_t readahead_next = 0;      // next byte to hand out; readahead_take
size_t readahead_end = 0;       // after the last byte received; readahead_fill

static readahead_flush_t flush_hook = nullptr; // the user's flush; readahead_set_flush

void readahead_set_flush(readahead_flush_t flush)
{
    flush_hook = flush;
}

// flush_handed_out: run the flush hook, if any. Returns what it returns, TRUE without one.
static BOOL flush_handed_out()
{
    return flush_hook == nullptr || flush_hook();
}

BOOL readahead_start(size_t least)
{
    const size_t size = least > READAHEAD_BYTES ? least : READAHEAD_BYTES;
    (void)flush_handed_out(); // a failure is the user's own to act upon
    readahead_kept = 0;
    readahead_next = 0;
    readahead_end = 0;
    if (readahead_data != nullptr && readahead_size >= size) return TRUE;
    free(readahead_data);
    readahead_size = 0;
    readahead_data = static_cast<char *>(malloc(size));
    if (readahead_data == nullptr) {
        scream(MSG_ERROR, "failed to allocate buffer: %s\n", strerror(errno));
        return FALSE;
    }
    readahead_size = size;
    return TRUE;
}

void readahead_release()
{
    if (readahead_data != nullptr) (void)flush_handed_out();
    free(readahead_data);
    readahead_data = nullptr;
    readahead_size = 0;
    readahead_kept = 0;
    readahead_next = 0;
    readahead_end = 0;
}

size_t readahead_held()
{
    return readahead_end - readahead_next;
}

// Bytes in use few enough to move to the front whenever the buffer receives again.
constexpr size_t FEW_BYTES = 4096;

// make_room: move the bytes in use to the front when they are few, so that a stream that
// arrives no faster than it is taken keeps to the buffer's first pages, or when the room after
// them cannot take `missing` more bytes.
static void make_room(size_t missing)
{
    const size_t in_use = readahead_end - readahead_kept;
    if (readahead_kept == 0) return;
    if (in_use > FEW_BYTES && readahead_size - readahead_end >= missing) return;
    memmove(readahead_data, readahead_data + readahead_kept, in_use);
    readahead_next -= readahead_kept;
    readahead_end -= readahead_kept;
    readahead_kept = 0;
}

BOOL readahead_fill(size_t wanted)
{
    if (readahead_held() < wanted && !flush_handed_out()) return FALSE;
    while (readahead_held() < wanted) {
        const size_t missing = wanted - readahead_held();
        make_room(missing);
        ssize_t got =
            receive(readahead_data + readahead_end, readahead_size - readahead_end, missing);
        if (got <= 0) return FALSE;
        readahead_end += (size_t)got;
    }
    return TRUE;
}

void readahead_take_arrived()
{
    while (readahead_end < readahead_size) {
        ssize_t got =
            receive_arrived(readahead_data + readahead_end, readahead_size - readahead_end);
        if (got <= 0) return;
        readahead_end += (size_t)got;
    }
}

const char *readahead_take(size_t length)
{
    const char *at = readahead_data + readahead_next;
    readahead_next += length;
    return at;
}

void readahead_done()
{
    readahead_kept = readahead_next;
}
