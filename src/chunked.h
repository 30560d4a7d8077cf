// chunked.h - the chunked transfer coding of HTTP/1.1 (RFC 9112, 7.1) taken off a body as it is
// received, in place, in pieces split anywhere
#ifndef KESTRUNE_CHUNKED_H
#define KESTRUNE_CHUNKED_H

#include "types.h"

#include <cstddef>

// What the decoder has found so far.
typedef enum {
    CHUNKED_GOING, // in the body
    CHUNKED_ENDED, // the last chunk (size 0) and its trailer are through: the body has ended
    CHUNKED_BROKEN // a chunk size line or a chunk's end is not as the coding has it
} chunked_state_t;

// chunked_begin: a chunked body begins.
void chunked_begin();

// chunked_decode: take the next length bytes of the coded body at data and leave the payload
// bytes they hold at the start of data, in order. Returns their count; *state tells whether the
// body goes on, has ended (bytes after its end are left out) or is broken.
size_t chunked_decode(char *data, size_t length, chunked_state_t *state);

#endif
