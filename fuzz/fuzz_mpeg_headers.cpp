// fuzz_mpeg_headers.cpp - libFuzzer target: every 4-byte window through the frame header
// decoders, and the whole input, fed in pieces, through the frame chain with the MPEG format;
// both checked against the standard's tables and run rule written out in fuzz_support

#include "fuzz_support.h"

#include "chain.h"
#include "mpeg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static const size_t MAX_INPUT_SIZE = 8192; // a piece selector byte, then the stream

// The frames the chain handed out during one input: where each began, and a copy of its bytes
// taken then. The whole stream stays in one buffer, so the pointers into it stay good; those
// into the chain's own copies only until it flushes, when they must still show the frame.
static std::vector<oracle_frame> handed;
static std::vector<std::string> handed_bytes;
static std::vector<const unsigned char *> handed_at;
static size_t used = 0; // frames of handed checked at a flush

static void note_frames(const unsigned char *data, size_t length, long long position)
{
    handed.push_back(oracle_frame{(size_t)position, length});
    handed_bytes.emplace_back(reinterpret_cast<const char *>(data), length);
    handed_at.push_back(data);
}

static void note_cut(int) {}

static void note_flush()
{
    for (; used < handed.size(); used++)
        fuzz_check(memcmp(handed_at[used], handed_bytes[used].data(), handed[used].length) == 0,
                   "a frame handed out is unchanged until the chain flushes");
}

static const chain_output_t recorder = {note_frames, note_cut, note_flush};

// check_window: decode the 4 bytes at p and hold the record to the standard's reading.
static void check_window(const unsigned char *p)
{
    mp3_header_t mh;
    memset(&mh, 0x77, sizeof mh);
    const BOOL result = get_header(p, &mh);
    const bool sync = p[0] == 0xFF && (p[1] & 0xE0) == 0xE0;
    const bool reserved_version = ((p[1] >> 3) & 3) == 1;
    const mp3_header_t cleared{};
    if (!sync || reserved_version) {
        fuzz_check(result == (sync ? -1 : 0), "get_header's result for a stopped decode");
        fuzz_check(memcmp(&mh, &cleared, sizeof mh) == 0, "a stopped decode leaves all zero");
        fuzz_check(!header_sane(&mh), "a stopped decode is not sane");
        fuzz_check(mpeg_format.frame_length(p) == 0, "no frame without a header");
        return;
    }
    fuzz_check(result == 1, "a synced header decodes");
    fuzz_check(mh.stereo == (mh.mode == 3 ? 1 : 2), "stereo follows mode");
    fuzz_check(sameHeader(&mh, &mh), "a record equals itself");

    const int standard = standard_frame_length(p);
    fuzz_check((header_sane(&mh) != FALSE) == (standard != 0),
               "header_sane accepts exactly the headers the standard gives a length");
    fuzz_check(get_frame_size(&mh) == standard, "the frame length is the standard's");
    fuzz_check(mpeg_format.frame_length(p) == standard, "the chain's frame length is the same");
    if (standard == 0) {
        fuzz_check(decode_bitrate(&mh) == 0 && decode_freq(&mh) == 0,
                   "an insane record looks up as 0");
        return;
    }
    // MPEG-2 Layer III at 8 kbit/s and 24000 Hz gives the shortest frame, 24 bytes; MPEG-2.5
    // Layer II at 160 kbit/s and 8000 Hz, padded, the longest, 2881.
    fuzz_check(standard >= 24 && standard <= mpeg_format.longest_frame,
               "frame lengths stay in 24..the format's longest");
    fuzz_check(mpeg_format.same_stream(p, p), "a header is of its own stream");
}

// next_piece: the length of the next piece fed, from a small generator seeded by the
// selector, so that frames and headers are split across feeds in every way.
static size_t next_piece(unsigned *state, unsigned selector)
{
    *state = *state * 1103515245u + 12345u;
    const unsigned widest = selector % 4 == 0   ? 1
                            : selector % 4 == 1 ? 7
                            : selector % 4 == 2 ? 300
                                                : 5000;
    return 1 + (*state >> 8) % widest;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > MAX_INPUT_SIZE) return 0;
    const unsigned selector = data[0];
    const size_t stream_size = size - 1;
    // An exact-size copy, so a read one byte past the stream is caught.
    unsigned char *stream = static_cast<unsigned char *>(malloc(stream_size > 0 ? stream_size : 1));
    if (stream == nullptr) return 0;
    memcpy(stream, data + 1, stream_size);

    for (size_t i = 0; i + 4 <= stream_size; i++)
        check_window(stream + i);

    handed.clear();
    handed_bytes.clear();
    handed_at.clear();
    used = 0;
    chain_start(&mpeg_format, &recorder);
    unsigned state = selector;
    for (size_t at = 0; at < stream_size;) {
        size_t piece = next_piece(&state, selector);
        if (piece > stream_size - at) piece = stream_size - at;
        chain_feed(stream + at, piece);
        at += piece;
    }
    chain_end();
    fuzz_check(used == handed.size(), "the end of the chain flushes every frame handed out");

    for (size_t i = 0; i < handed.size(); i++) {
        const oracle_frame &f = handed[i];
        fuzz_check(f.start + f.length <= stream_size, "a frame handed out lies in the stream");
        fuzz_check(memcmp(handed_bytes[i].data(), stream + f.start, f.length) == 0,
                   "a frame handed out is the stream's bytes at its position");
        fuzz_check((size_t)standard_frame_length(stream + f.start) == f.length,
                   "every frame begins with a sane header and has the standard's length");
        if (i > 0) {
            const oracle_frame &before = handed[i - 1];
            fuzz_check(before.start + before.length <= f.start,
                       "frames come out in stream order without overlap");
        }
        // After a frame comes the next header of its stream, which confirmed it, or the end
        // of the stream; never junk or a header of another stream.
        const size_t end = f.start + f.length;
        if (end + 4 <= stream_size) {
            const int length = standard_frame_length(stream + end);
            fuzz_check(length != 0 && same_stream_headers(stream + f.start, stream + end),
                       "a frame handed out is confirmed by the header after it");
        }
    }
    const std::vector<oracle_frame> want = expected_frames(stream, stream_size);
    if (handed.size() != want.size()) {
        for (const oracle_frame &f : handed)
            fprintf(stderr, "handed out %zu+%zu\n", f.start, f.length);
        for (const oracle_frame &f : want)
            fprintf(stderr, "expected %zu+%zu\n", f.start, f.length);
    }
    fuzz_check(handed.size() == want.size(), "the chain hands out as many frames as the run rule");
    for (size_t i = 0; i < want.size() && i < handed.size(); i++)
        fuzz_check(handed[i].start == want[i].start && handed[i].length == want[i].length,
                   "the chain hands out exactly the frames of the run rule");
    free(stream);
    return 0;
}
