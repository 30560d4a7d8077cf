// chain.h - follow a stream's chain of audio frames: find a trusted run, hand out whole frames
// in order, cut between them at given stream positions, resynchronise after junk
#ifndef KESTRUNE_CHAIN_H
#define KESTRUNE_CHAIN_H

#include "types.h"

#include <cstddef>

// The unit of audio time: 1/28224000 s, a multiple of every MPEG and ADTS sampling rate (the
// least common one of 7350, 11025, 64000, 96000 and the rest), so that every frame lasts a
// whole number of ticks and sums of frames are exact.
constexpr long long TICKS_PER_SECOND = 28224000;

// How one frame format's headers are read. The functions see at least header_length bytes.
typedef struct frame_format_st {
    int header_length; // bytes a header takes
    int longest_frame; // the longest frame a sane header can announce, header included
    // frame_length: the length of the frame a sane header begins, header included; 0 when the
    // bytes are no sane header.
    int (*frame_length)(const unsigned char *header);
    // same_stream: TRUE when the header at next can follow the one at first in one stream.
    BOOL (*same_stream)(const unsigned char *first, const unsigned char *next);
    // frame_ticks: how long the frame a sane header begins plays, in TICKS_PER_SECOND units:
    // its samples over its sampling rate.
    long long (*frame_ticks)(const unsigned char *header);
} frame_format_t;

// Where the chain sends what it finds. A pointer it hands out into the bytes fed stays valid
// as long as the caller keeps those bytes; one into the chain's own copies until flush is
// called. So the frames of several feeds can be written at once.
typedef struct chain_output_st {
    // frames: a whole frame of length bytes that begins at stream position `position`, in
    // stream order; consecutive frames may continue the same memory.
    void (*frames)(const unsigned char *data, size_t length, long long position);
    // cut: the cut of that tag is reached: every frame that ends at or before its position has
    // been handed out, none that ends after it yet.
    void (*cut)(int tag);
    // flush: the chain's copies handed out so far are about to be overwritten; use all that
    // was handed out now.
    void (*flush)();
} chain_output_t;

// Bounds every format keeps: its longest header and its longest frame, header included.
constexpr int CHAIN_LONGEST_HEADER = 16;
constexpr int CHAIN_LONGEST_FRAME = 8192;

// Bytes the search holds. A candidate is judged once the headers of its whole run are in hold,
// so hold must take a run of the longest frames.
constexpr int CHAIN_HOLD = 8 * CHAIN_LONGEST_FRAME;

// Frames in a row, each at the previous one's length and of one stream, that make a run
// trusted where the chain starts or resumes.
constexpr int TRUSTED_RUN = 6;
static_assert((TRUSTED_RUN - 1) * CHAIN_LONGEST_FRAME + CHAIN_LONGEST_HEADER < CHAIN_HOLD,
              "hold takes a whole run of the longest frames");

// Cuts that may wait at once for the search to settle; a further one settles the oldest.
constexpr int CHAIN_CUTS = 16;

// chain_start: forget everything and search for a trusted run from the next byte fed, which
// is stream position 0. format and output must outlive the chain's use.
void chain_start(const frame_format_t *format, const chain_output_t *output);

// chain_feed: take the next length bytes of the stream. Hands out every frame that the header
// after it confirms (the next header where the frame ends, of the same stream) and reaches the
// cuts they settle; the caller uses the frames before it lets the bytes go. A frame whose next
// header breaks the chain lost bytes inside it: it is dropped. Bytes of no trusted frame are
// junk: they go nowhere. The last whole frame, still to be confirmed, and a frame still
// incomplete are kept for the next call.
void chain_feed(const unsigned char *data, size_t length);

// chain_cut: cut the stream at the current position (the end of what was fed) with tag. When
// drop_straddling is TRUE the frame that begins before the position and ends after it is
// handed out nowhere.
void chain_cut(int tag, BOOL drop_straddling);

// chain_end: the stream ends here: a search still under way is finished with the bytes fed
// (a run that would reach past them is none), the last whole frame is handed out (the stream
// ended with it whole), then every cut still waiting is reached and the output flushed. The
// incomplete frame, if any, is dropped.
void chain_end();

// chain_junk: bytes fed since the end of the last whole frame while no trusted run holds (the
// start counts as a frame's end); 0 while the chain holds.
long long chain_junk();

// chain_has_run: TRUE when a trusted run of format's frames begins somewhere in the length
// bytes at data, its headers all inside them. Touches no chain state: it tells which format a
// stream is in before the chain starts.
BOOL chain_has_run(const frame_format_t *format, const unsigned char *data, size_t length);

#endif
