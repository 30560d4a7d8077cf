// chunked.cpp - the chunked transfer coding taken off a body, one byte of framing at a time
//
// A chunked body is chunks, each a size line (hexadecimal digits, then optional extensions
// after ";", then CRLF), that many bytes of data and a CRLF; then a chunk of size 0, trailer
// lines and an empty line. The decoder walks the framing byte by byte and copies the data down
// in runs, so a stream costs one memmove a chunk. A bare LF is taken for a CRLF, as lenient
// readers do; a chunk larger than 2^60 bytes is broken.

#include "chunked.h"

#include "text.h"

#include <cstring>

// Where the decoder is in the framing.
typedef enum {
    AT_SIZE,      // reading the size's hex digits
    AT_EXTENSION, // after the digits, up to the line's LF
    IN_DATA,      // data_left bytes of data to come
    AFTER_DATA,   // the CRLF after the data
    AT_TRAILER,   // at the start of a trailer line (or the empty line that ends the body)
    IN_TRAILER,   // inside a trailer line, up to its LF
    AT_END        // the body has ended
} chunked_step_t;

constexpr unsigned long long MOST_CHUNK = 1ULL << 60;

static chunked_step_t step = AT_SIZE;
static unsigned long long data_left = 0; // IN_DATA: bytes of data still to come
static BOOL size_seen = FALSE;           // AT_SIZE: a digit has been read
static BOOL broken = FALSE;

void chunked_begin()
{
    step = AT_SIZE;
    data_left = 0;
    size_seen = FALSE;
    broken = FALSE;
}

// end_size_line: the size line has ended: its chunk's data follows, or the trailer after the
// last chunk.
static void end_size_line()
{
    step = data_left > 0 ? IN_DATA : AT_TRAILER;
}

// frame_byte: take one framing byte c. Sets broken when it has no place there.
static void frame_byte(char c)
{
    switch (step) {
    case AT_SIZE: {
        const int digit = hex_value(c);
        if (digit >= 0 && data_left < MOST_CHUNK) {
            data_left = data_left * 16 + (unsigned long long)digit;
            size_seen = TRUE;
        } else if (size_seen && (c == ';' || c == ' ' || c == '\t' || c == '\r')) {
            step = AT_EXTENSION;
        } else if (size_seen && c == '\n') {
            end_size_line();
        } else {
            broken = TRUE;
        }
        return;
    }
    case AT_EXTENSION:
        if (c == '\n') end_size_line();
        return;
    case AFTER_DATA:
        if (c == '\n') {
            step = AT_SIZE;
            size_seen = FALSE;
        } else if (c != '\r') {
            broken = TRUE;
        }
        return;
    case AT_TRAILER:
        if (c == '\n')
            step = AT_END;
        else if (c != '\r')
            step = IN_TRAILER;
        return;
    case IN_TRAILER:
        if (c == '\n') step = AT_TRAILER;
        return;
    case IN_DATA:
    case AT_END:
        return;
    }
}

size_t chunked_decode(char *data, size_t length, chunked_state_t *state)
{
    size_t kept = 0;
    size_t at = 0;
    while (at < length && step != AT_END && !broken) {
        if (step == IN_DATA) {
            const size_t left = length - at;
            const size_t run = data_left < left ? (size_t)data_left : left;
            memmove(data + kept, data + at, run);
            kept += run;
            at += run;
            data_left -= run;
            if (data_left == 0) step = AFTER_DATA;
            continue;
        }
        frame_byte(data[at++]);
    }
    *state = broken ? CHUNKED_BROKEN : step == AT_END ? CHUNKED_ENDED : CHUNKED_GOING;
    return kept;
}
