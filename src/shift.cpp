// shift.cpp - the cuts between tracks moved by a steady offset of audio time (-o)
//
// Stations send a title a little before or after its song begins, always by about the same
// time. A cut stands where the new track's first frame begins; with an offset it moves to the
// frame boundary nearest to that time plus the offset. Audio time is counted in ticks that
// every sampling rate divides, so the nearest boundary, and a tie, are decided exactly.
//
// Later (a positive offset): the frames go on to the old track as they come, and each cut
// waits, counting the time since it was given, until the next frame's end would lie farther
// from its target than that frame's start. Earlier (a negative offset): the frames are held
// back, copied, for as long as a cut could still move before them, and the cut is placed
// among them by the same rule counted backwards. The relay is never held back: frames are
// relayed as they come, and written when they leave the hold.

#include "shift.h"

#include "chain.h"
#include "error.h"
#include "text.h"

#include <cstdlib>
#include <cstring>

// A cut that a positive offset moves later, with the audio time given since it stood.
typedef struct waiting_cut_st {
    int tag;
    long long elapsed; // ticks of the frames given since the cut was given
} waiting_cut_t;

// One entry of the hold of a negative offset: a frame, or a cut placed between two frames.
typedef struct held_entry_st {
    int tag;         // the cut's tag; -1 for a frame
    size_t start;    // the frame's first byte in held_bytes
    size_t length;   // its bytes
    long long ticks; // its audio time; 0 for a cut
} held_entry_t;

// Bytes the hold may take: 30 s of a stream at over 4 Mbit/s, far above any radio's rate.
// Beyond it the oldest frames leave early, and a cut then moves less far back than asked.
constexpr size_t MOST_HELD_BYTES = 16 * 1024 * 1024;
constexpr size_t FIRST_HELD_BYTES = 256 * 1024;
// Entries the hold keeps: 30 s of the shortest frames (1024 samples at 96000 Hz) and the cuts.
constexpr int HELD_ENTRIES = 4096;

//==== Shared state ====
int shift_ms = 0; // -o, the offset of every cut between tracks, -30000 to 30000 ms; 0 none

static const shift_output_t *out = nullptr; // where frames and cuts go; shift_start
static waiting_cut_t waiting[SHIFT_CUTS];   // cuts a positive offset moves, oldest first
static int waiting_count = 0;               // entries in waiting
static held_entry_t held[HELD_ENTRIES];     // the hold of a negative offset, a ring
static int held_first = 0;                  // its oldest entry
static int held_count = 0;                  // its entries
static int held_cuts = 0;                   // the cuts among them
static long long held_ticks = 0;            // the audio time of its frames
static unsigned char *held_bytes = nullptr; // the held frames' bytes; grows to MOST_HELD_BYTES
static size_t held_room = 0;                // bytes held_bytes has
static size_t held_head = 0;                // the oldest held byte
static size_t held_tail = 0;                // where the next frame goes

//==== The offset ====

BOOL set_cut_offset(const char *text)
{
    long ms = 0;
    if (!whole_number(text, -MOST_SHIFT_MS, MOST_SHIFT_MS, &ms)) {
        scream(MSG_ERROR, "invalid cut offset: %s (whole milliseconds, -%d to %d)\n", text,
               MOST_SHIFT_MS, MOST_SHIFT_MS);
        return FALSE;
    }
    shift_ms = (int)ms;
    return TRUE;
}

// offset_ticks: the offset's size in ticks.
static long long offset_ticks()
{
    const long long ms = shift_ms < 0 ? -(long long)shift_ms : shift_ms;
    return ms * (TICKS_PER_SECOND / 1000);
}

//==== Later: the cuts wait ====

// reach_oldest_waiting: the oldest waiting cut is reached.
static void reach_oldest_waiting()
{
    const int tag = waiting[0].tag;
    waiting_count--;
    memmove(waiting, waiting + 1, (size_t)waiting_count * sizeof waiting[0]);
    out->cut(tag);
}

// later_frame: the cuts whose boundary nearest their target is this frame's start are
// reached, then the frame goes out and counts for the cuts still waiting.
static void later_frame(const unsigned char *data, size_t length, long long ticks)
{
    const long long target = offset_ticks();
    // The frame's end, elapsed + ticks, is as near as its start or nearer when
    // elapsed + ticks - target <= target - elapsed: the tie goes to the later boundary.
    while (waiting_count > 0 && 2 * waiting[0].elapsed + ticks > 2 * target)
        reach_oldest_waiting();
    for (int i = 0; i < waiting_count; i++)
        waiting[i].elapsed += ticks;
    out->frame(data, length, FALSE);
}

// later_cut: the cut waits for its time; a cut beyond the room is reached at once.
static void later_cut(int tag)
{
    if (waiting_count == SHIFT_CUTS) reach_oldest_waiting();
    waiting[waiting_count++] = waiting_cut_t{tag, 0};
}

//==== Earlier: the frames wait ====

// entry_at: the hold's entry i places after its oldest.
static held_entry_t *entry_at(int i)
{
    return &held[(held_first + i) % HELD_ENTRIES];
}

// release_oldest: the hold's oldest entry goes out: a frame to the track, a cut reached.
static void release_oldest()
{
    const held_entry_t entry = *entry_at(0);
    held_first = (held_first + 1) % HELD_ENTRIES;
    held_count--;
    if (entry.tag >= 0) {
        held_cuts--;
        out->cut(entry.tag);
        return;
    }
    held_ticks -= entry.ticks;
    held_head = entry.start + entry.length;
    out->frame(held_bytes + entry.start, entry.length, TRUE);
}

// release_settled: let out the cuts at the front and every oldest frame that no cut can move
// before any more: that is so once a cut's walk back would stop at its end, where
// 2 * (held_ticks - ticks) + ticks >= 2 * target.
static void release_settled()
{
    const long long target = offset_ticks();
    while (held_count > 0) {
        const held_entry_t *oldest = entry_at(0);
        if (oldest->tag < 0 && 2 * held_ticks - oldest->ticks < 2 * target) break;
        release_oldest();
    }
}

// make_room: room in held_bytes for length more bytes after held_tail: the bytes still held
// move to the front, or the store grows, the frames handed out used first. Returns FALSE when
// neither gives room.
static BOOL make_room(size_t length)
{
    if (held_room - held_tail >= length) return TRUE;
    out->flush();
    const size_t live = held_tail - held_head;
    if (live + length > held_room / 2 && held_room < MOST_HELD_BYTES) {
        size_t room = held_room == 0 ? FIRST_HELD_BYTES : held_room * 2;
        while (room < live + length)
            room *= 2;
        if (room > MOST_HELD_BYTES) room = MOST_HELD_BYTES;
        unsigned char *grown = static_cast<unsigned char *>(realloc(held_bytes, room));
        if (grown != nullptr) {
            held_bytes = grown;
            held_room = room;
        }
    }
    if (held_head > 0) {
        memmove(held_bytes, held_bytes + held_head, live);
        for (int i = 0; i < held_count; i++)
            if (entry_at(i)->tag < 0) entry_at(i)->start -= held_head;
        held_tail = live;
        held_head = 0;
    }
    return held_room - held_tail >= length;
}

// earlier_frame: the frame is relayed, then copied into the hold; what no cut can move before
// any more leaves it. A full hold lets its oldest frames out first.
static void earlier_frame(const unsigned char *data, size_t length, long long ticks)
{
    out->relay(data, length);
    while (held_count > 0 && (held_count == HELD_ENTRIES || !make_room(length)))
        release_oldest();
    if (!make_room(length)) {
        out->frame(data, length, TRUE); // not even an empty store takes it: no hold at all
        return;
    }
    memcpy(held_bytes + held_tail, data, length);
    *entry_at(held_count) = held_entry_t{-1, held_tail, length, ticks};
    held_count++;
    held_tail += length;
    held_ticks += ticks;
    release_settled();
}

// earlier_cut: walk back from the newest frame while the boundary before it lies nearer to the
// target than the one after it (a tie stays at the later one), never past an earlier cut, and
// place the cut there.
static void earlier_cut(int tag)
{
    while (held_count == HELD_ENTRIES || held_cuts == SHIFT_CUTS)
        release_oldest();
    const long long target = offset_ticks();
    long long back = 0;
    int at = held_count; // the cut goes before the entry at this place
    while (at > 0) {
        const held_entry_t *before = entry_at(at - 1);
        if (before->tag >= 0 || 2 * back + before->ticks >= 2 * target) break;
        back += before->ticks;
        at--;
    }
    for (int i = held_count; i > at; i--)
        *entry_at(i) = *entry_at(i - 1);
    *entry_at(at) = held_entry_t{tag, 0, 0, 0};
    held_count++;
    held_cuts++;
    release_settled();
}

//==== The stream of frames ====

void shift_start(const shift_output_t *output)
{
    out = output;
    waiting_count = 0;
    held_first = 0;
    held_count = 0;
    held_cuts = 0;
    held_ticks = 0;
    held_head = 0;
    held_tail = 0;
}

void shift_frame(const unsigned char *data, size_t length, long long ticks)
{
    if (shift_ms > 0)
        later_frame(data, length, ticks);
    else if (shift_ms < 0)
        earlier_frame(data, length, ticks);
    else
        out->frame(data, length, FALSE);
}

void shift_cut(int tag)
{
    if (shift_ms > 0)
        later_cut(tag);
    else if (shift_ms < 0)
        earlier_cut(tag);
    else
        out->cut(tag);
}

void shift_end()
{
    if (out == nullptr) return;
    while (waiting_count > 0)
        reach_oldest_waiting();
    while (held_count > 0)
        release_oldest();
    out->flush(); // the next frame is copied over the ones just handed out
    held_head = 0;
    held_tail = 0;
}
