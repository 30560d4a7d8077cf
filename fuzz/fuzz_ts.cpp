// fuzz_ts.cpp - libFuzzer target: a transport stream segment through the TS reader, fed once
// whole and once in pieces; both readings must agree event for event, and what comes out must
// stay within what went in

#include "fuzz_support.h"

#include "ts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static const size_t MAX_INPUT_SIZE = 32768; // a piece selector byte, then the segment

// What one reading gave.
struct reading {
    std::string trace;               // every event, in order, with its lengths and PTS
    size_t audio = 0;                // audio bytes
    size_t id3 = 0;                  // timed-ID3 payload bytes
    int types = 0;                   // stream types told
    int no_audio = 0;                // no_audio calls
    long long start_pts = TS_NO_PTS; // the PTS the pieces of the PES under way repeat
};

static reading now;

// pts_ok: a PTS is 33 bits, or none.
static bool pts_ok(long long pts)
{
    return pts == TS_NO_PTS || (pts >= 0 && pts < TS_PTS_LIMIT);
}

static void on_audio(const unsigned char *data, size_t length, long long pts, BOOL pes_start)
{
    fuzz_check(length > 0, "no empty audio piece");
    fuzz_check(pts_ok(pts), "an audio PTS has 33 bits");
    fuzz_check(now.types > 0, "the stream type comes before the audio");
    if (pes_start) now.start_pts = pts;
    fuzz_check(pts == now.start_pts, "later pieces repeat their PES's PTS, none after a break");
    now.audio += length;
    now.trace += "a" + std::to_string(length) + (pes_start ? "s" : "") + std::to_string(pts);
    now.trace += std::string(reinterpret_cast<const char *>(data), length) + ";";
}

static void on_id3(const unsigned char *data, size_t length, long long pts)
{
    fuzz_check(length > 0 && length <= TS_ID3_MOST, "a timed-ID3 payload is within its bound");
    fuzz_check(pts_ok(pts), "a timed-ID3 PTS has 33 bits");
    now.id3 += length;
    now.trace += "i" + std::to_string(length) + "@" + std::to_string(pts);
    now.trace += std::string(reinterpret_cast<const char *>(data), length) + ";";
}

static void on_type(int type)
{
    fuzz_check(type == TS_TYPE_ADTS || type == TS_TYPE_MPEG1_AUDIO || type == TS_TYPE_MPEG2_AUDIO,
               "only audio types are told");
    now.types++;
    now.trace += "t" + std::to_string(type) + ";";
}

static void on_break()
{
    now.start_pts = TS_NO_PTS;
    now.trace += "b;";
}

static void on_no_audio(const char *reason)
{
    fuzz_check(strlen(reason) > 0 && strlen(reason) < 160, "a reason is a short sentence");
    fuzz_check(strchr(reason, '\n') == nullptr, "a reason has no line end");
    now.no_audio++;
    now.trace += std::string("n") + reason + ";";
}

static const ts_output_t recorder = {on_audio, on_id3, on_type, on_break, on_no_audio};

// next_piece: the length of the next piece fed, from a small generator seeded by the
// selector: single bytes, up to 7, up to 300, or up to 2000.
static size_t next_piece(unsigned *state, unsigned selector)
{
    *state = *state * 1103515245u + 12345u;
    const unsigned widest = selector % 4 == 0   ? 1
                            : selector % 4 == 1 ? 7
                            : selector % 4 == 2 ? 300
                                                : 2000;
    return 1 + (*state >> 8) % widest;
}

// read: one reading of the size bytes at segment, in pieces when selector is not negative.
static reading read(const unsigned char *segment, size_t size, int selector)
{
    now = reading();
    ts_start(&recorder);
    unsigned state = (unsigned)selector;
    for (size_t at = 0; at < size;) {
        size_t piece = selector < 0 ? size - at : next_piece(&state, (unsigned)selector);
        if (piece > size - at) piece = size - at;
        ts_feed(segment + at, piece);
        at += piece;
    }
    ts_end();
    const long long skipped = ts_skipped();
    fuzz_check(skipped >= 0 && (size_t)skipped <= size, "skipped bytes are bytes fed");
    fuzz_check(now.audio + now.id3 + (size_t)skipped <= size,
               "audio and ID3 come from the packets, not from the bytes skipped");
    fuzz_check(now.no_audio == (now.types == 0 ? 1 : 0),
               "no_audio is told once exactly when no audio stream was named");
    now.trace += "s" + std::to_string(skipped);
    return now;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > MAX_INPUT_SIZE) return 0;
    const int selector = data[0];
    const size_t segment_size = size - 1;
    // An exact-size copy, so a read one byte past the segment is caught.
    unsigned char *segment =
        static_cast<unsigned char *>(malloc(segment_size > 0 ? segment_size : 1));
    if (segment == nullptr) return 0;
    memcpy(segment, data + 1, segment_size);
    const reading whole = read(segment, segment_size, -1);
    const reading pieces = read(segment, segment_size, selector);
    if (whole.trace != pieces.trace)
        fprintf(stderr, "whole:  %.300s\npieces: %.300s\n", whole.trace.c_str(),
                pieces.trace.c_str());
    fuzz_check(whole.trace == pieces.trace, "the reading does not depend on how bytes are fed");
    free(segment);
    return 0;
}
