// shift.h - the cuts between tracks moved by a steady offset of audio time (-o), from frame
// boundary to frame boundary, so that the tracks stay gapless
#ifndef KESTRUNE_SHIFT_H
#define KESTRUNE_SHIFT_H

#include "types.h"

#include <cstddef>

// The bound of -o either way, in milliseconds.
constexpr int MOST_SHIFT_MS = 30000;

// Cuts the shift keeps waiting at once; a further one lets the oldest be reached first.
constexpr int SHIFT_CUTS = 16;

// Where the frames and the moved cuts go. A pointer handed to frame stays valid until flush.
typedef struct shift_output_st {
    // frame: a whole frame of length bytes for the running track; relayed tells that the relay
    // had it already, when it came.
    void (*frame)(const unsigned char *data, size_t length, BOOL relayed);
    // cut: the moved cut of tag is reached: the next frame begins the new track.
    void (*cut)(int tag);
    // relay: a frame held back from the track goes to the relay now, as it came.
    void (*relay)(const unsigned char *data, size_t length);
    // flush: the frames handed out so far are about to move; use them now.
    void (*flush)();
} shift_output_t;

//==== Shared state ====
extern int shift_ms; // -o, the offset of every cut between tracks, -30000 to 30000 ms; 0 none

// set_cut_offset: -o, the offset from its text: a whole number of milliseconds from -30000 to
// 30000. Returns TRUE, or FALSE after reporting.
BOOL set_cut_offset(const char *text);

// shift_start: forget held frames and cuts, and send what comes to output, which must outlive
// the use.
void shift_start(const shift_output_t *output);

// shift_frame: the next whole frame for the running track, of ticks audio time (chain.h's
// unit; without an offset it is not looked at). Without an offset it goes out at once; with a
// positive one the cuts waiting move past it while it lies nearer to their time; with a
// negative one it is copied and held until no cut can still move before it, and relayed at
// once.
void shift_frame(const unsigned char *data, size_t length, long long ticks);

// shift_cut: a cut between two tracks of tag stands after the last frame given: it is reached
// at the frame boundary nearest to its time plus the offset, a tie going to the later one,
// never before a cut given earlier.
void shift_cut(int tag);

// shift_end: the stream of frames ends here: the frames held and the cuts waiting go out at
// once, in order; the cuts a positive offset still moved are reached here.
void shift_end();

#endif
