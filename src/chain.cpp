// chain.cpp - follow a stream's chain of audio frames: find a trusted run, hand out whole
// frames in order, cut between them at given stream positions, resynchronise after junk
//
// The chain is either searching or holding. Searching, it copies the stream into hold and
// judges one candidate header at a time, earliest first: a candidate is trusted once
// TRUSTED_RUN headers of one stream follow each other at their frames' own lengths. Holding,
// it expects the next header where the last frame ended and hands out every frame once that
// header confirms it, straight from the caller's bytes; only a frame that runs past the end
// of a feed is copied, into partial, to be completed by the next one, and so is the last whole
// frame of a feed, still to be confirmed. A frame whose next header breaks the chain lost bytes
// inside it (a server that dropped data for a slow listener): it goes nowhere. Each such frame gets
// a place of its own in the partials area, so that the frames of many feeds can be used at once;
// the output is flushed only before that area starts over. A header that is not
// where the chain expects it, or not of the same stream, breaks the chain, and the search
// goes on from there.

#include "chain.h"

#include "error.h"

#include <cstring>

enum { RUN_BROKEN, RUN_UNDECIDED, RUN_FOUND };

// A cut waiting for the chain to settle up to its position.
typedef struct chain_cut_st {
    long long position; // stream position of the cut
    int tag;            // handed back to output->cut
    BOOL drop;          // the frame that straddles the position goes nowhere
} chain_cut_t;

static const frame_format_t *format = nullptr; // the format read; chain_start
static const chain_output_t *output = nullptr; // where frames and cuts go; chain_start
static BOOL holding = FALSE;                   // a trusted run holds; else searching
static BOOL broken = FALSE;                    // the chain held once and broke since
static long long fed = 0;                      // stream position after the last byte fed
static long long last_frame_end = 0;           // where the last whole frame ended
static long long drop_position = -1;           // a reached cut whose straddling frame drops
static unsigned char first_header[CHAIN_LONGEST_HEADER]; // the trusted run's first header

// Holding: the frame under way, from its header at next_position to what has been fed, at
// partials[partial_at], after the frames completed there since the area last started over.
static unsigned char partials[4 * CHAIN_LONGEST_FRAME]; // frames run past the end of a feed
static size_t partial_at = 0;                           // where the frame under way begins
static unsigned char *partial = partials;               // partials + partial_at
static int partial_length = 0;                          // bytes in partial
static int partial_frame = 0;       // its length, 0 while its header is incomplete
static long long next_position = 0; // stream position of the next header expected
static BOOL partial_handed = FALSE; // partials hold frames handed out since the last flush

// Holding: the last whole frame, not handed out until the header after it confirms it (or the
// stream ends with it), so that a frame that lost bytes inside it, and holds the start of the
// next frame in its tail, goes into no track. It lies in the bytes fed, in hold, or in
// partials; one in the bytes fed is copied into partials before chain_feed returns.
static BOOL has_pending = FALSE;
static const unsigned char *pending_data = nullptr;
static int pending_length = 0;
static long long pending_start = 0;
static BOOL pending_in_partials = FALSE;

// Searching: stream positions [hold_position, hold_position + hold_length) in hold.
static unsigned char hold[CHAIN_HOLD];
static int hold_length = 0;         // bytes in hold
static long long hold_position = 0; // stream position of hold[0]
static int scan = 0;                // offset in hold of the earliest undecided candidate
static BOOL hold_handed = FALSE;    // hold holds frames handed out since the last flush
static long long announced = -1;    // the last candidate reported as MSG_VERBOSE
static BOOL stream_ended = FALSE;   // chain_end: no byte follows, so a run past hold is none

// Headers met in the trusted run, with their frames' lengths. A stream repeats a few header
// forms (padded or not, a mode extension or two), so most frames are told by one compare
// rather than by decoding their header twice.
constexpr int KNOWN_HEADERS = 4;
static unsigned char known_headers[KNOWN_HEADERS][CHAIN_LONGEST_HEADER]; // their bytes
static int known_lengths[KNOWN_HEADERS]; // the frame length each announces
static int known_count = 0;              // entries in use
static int known_next = 0;               // the entry a new form replaces

static chain_cut_t cuts[CHAIN_CUTS]; // waiting cuts, oldest at cut_first
static int cut_first = 0;
static int cut_count = 0;

// flush_output: let the output use what it was handed before a buffer is overwritten.
static void flush_output()
{
    output->flush();
    partial_handed = FALSE;
    hold_handed = FALSE;
}

// reach_oldest_cut: hand the oldest waiting cut to the output.
static void reach_oldest_cut()
{
    const chain_cut_t reached = cuts[cut_first];
    cut_first = (cut_first + 1) % CHAIN_CUTS;
    cut_count--;
    if (reached.drop) drop_position = reached.position;
    output->cut(reached.tag);
}

// hand_out: hand out the confirmed frame of length bytes at data, which begins at stream
// position start, after reaching every cut that lies before its end. The frame that straddles
// a dropping cut is not handed out.
static void hand_out(const unsigned char *data, int length, long long start)
{
    const long long end = start + length;
    while (cut_count > 0 && cuts[cut_first].position < end)
        reach_oldest_cut();
    last_frame_end = end;
    if (drop_position > start && drop_position < end) return;
    output->frames(data, (size_t)length, start);
}

// confirm_pending: the header after the pending frame continues the run: hand the frame out.
static void confirm_pending()
{
    if (!has_pending) return;
    has_pending = FALSE;
    if (pending_in_partials) partial_handed = TRUE;
    hand_out(pending_data, pending_length, pending_start);
}

// drop_pending: the header after the pending frame breaks the run, so bytes went missing
// inside the frame: it goes nowhere, and its bytes count as skipped. The cuts before its end
// are reached as they would have been. Returns whether there was one.
static BOOL drop_pending()
{
    if (!has_pending) return FALSE;
    has_pending = FALSE;
    while (cut_count > 0 && cuts[cut_first].position < pending_start + pending_length)
        reach_oldest_cut();
    last_frame_end = pending_start;
    return TRUE;
}

// take_frame: a whole frame of length bytes at data, at stream position start: it waits for
// the header after it; in_partials tells whether it lies in the chain's partials.
static void take_frame(const unsigned char *data, int length, long long start, BOOL in_partials)
{
    has_pending = TRUE;
    pending_data = data;
    pending_length = length;
    pending_start = start;
    pending_in_partials = in_partials;
}

// partials_room: room for needed bytes at partial_at. When the area is full it starts over,
// after the output used the frames handed out from it; a pending frame in it moves to its
// start.
static void partials_room(size_t needed)
{
    if (partial_at + needed <= sizeof partials) return;
    if (partial_handed) flush_output();
    partial_at = 0;
    if (has_pending && pending_in_partials) {
        memmove(partials, pending_data, (size_t)pending_length);
        pending_data = partials;
        partial_at = (size_t)pending_length;
    }
    partial = partials + partial_at;
}

// keep_pending: at the end of a walk the pending frame lies in partials or in the bytes just
// walked (the caller's, which may be let go once the feed returns, or hold): copy it into
// partials unless it is there already.
static void keep_pending()
{
    if (!has_pending || pending_in_partials) return;
    partials_room((size_t)pending_length);
    memcpy(partials + partial_at, pending_data, (size_t)pending_length);
    pending_data = partials + partial_at;
    pending_in_partials = TRUE;
    partial_at += (size_t)pending_length;
    partial = partials + partial_at;
}

// announce: report a sane candidate header once, however often it is judged again.
static void announce(long long position, int length)
{
    if (position <= announced) return;
    announced = position;
    scream(MSG_VERBOSE, "header is sane at: %lld\n", position);
    scream(MSG_VERBOSE, "frame size ok with: %d\n", length);
}

// judge_run: whether the candidate at hold[at] begins a trusted run, does not, or cannot be
// told yet because the run reaches past what hold holds.
static int judge_run(int at)
{
    const int header = format->header_length;
    if (at + header > hold_length) return RUN_UNDECIDED;
    int length = format->frame_length(hold + at);
    if (length == 0) return RUN_BROKEN;
    announce(hold_position + at, length);
    int next = at + length;
    for (int frames = 1; frames < TRUSTED_RUN; frames++) {
        if (next + header > hold_length) return RUN_UNDECIDED;
        length = format->frame_length(hold + next);
        if (length == 0 || !format->same_stream(hold + at, hold + next)) return RUN_BROKEN;
        next += length;
    }
    return RUN_FOUND;
}

// frame_in_run: the length of the frame whose header is at header when it continues the
// trusted run (a sane header of first_header's stream), else 0.
static int frame_in_run(const unsigned char *header)
{
    const size_t length = (size_t)format->header_length;
    for (int i = 0; i < known_count; i++) {
        // A loop of a few bytes, which the compiler keeps inline: cheaper than a memcmp call.
        size_t same = 0;
        while (same < length && known_headers[i][same] == header[same])
            same++;
        if (same == length) return known_lengths[i];
    }
    const int frame = format->frame_length(header);
    if (frame == 0 || !format->same_stream(first_header, header)) return 0;
    memcpy(known_headers[known_next], header, length);
    known_lengths[known_next] = frame;
    known_next = (known_next + 1) % KNOWN_HEADERS;
    if (known_count < KNOWN_HEADERS) known_count++;
    return frame;
}

// break_chain: the header expected at position is missing; search again from there. The frame
// before it was damaged: it is dropped, and the break's line says so.
static void break_chain(long long position)
{
    holding = FALSE;
    broken = TRUE;
    if (drop_pending())
        scream(MSG_VERBOSE, "frame chain broken at audio byte %lld, 1 damaged frame dropped\n",
               position);
    else
        scream(MSG_VERBOSE, "frame chain broken at audio byte %lld\n", position);
}

// start_search: search from stream position, with hold empty.
static void start_search(long long position)
{
    if (hold_handed) flush_output();
    holding = FALSE;
    hold_position = position;
    hold_length = 0;
    scan = 0;
}

// append_to_hold: copy length bytes, which follow what hold holds, into it; the caller made
// room.
static void append_to_hold(const unsigned char *data, size_t length)
{
    memcpy(hold + hold_length, data, length);
    hold_length += (int)length;
}

// compact_hold: drop the bytes before the earliest undecided candidate: they are junk.
static void compact_hold()
{
    if (scan == 0) return;
    if (hold_handed) flush_output();
    memmove(hold, hold + scan, (size_t)(hold_length - scan));
    hold_position += scan;
    hold_length -= scan;
    scan = 0;
}

// save_partial: keep the length bytes at data, the beginning of the frame at position, for
// the next feed to complete; frame is its length when its header was read, else 0.
static void save_partial(const unsigned char *data, size_t length, long long position, int frame)
{
    partials_room(CHAIN_LONGEST_FRAME);
    memcpy(partial, data, length);
    partial_length = (int)length;
    partial_frame = frame;
    next_position = position;
}

// walk: hand out the whole frames of the length bytes at data, a header at data[0] and at
// stream position `position`, and keep the incomplete one after them. Returns length, or the
// offset where the chain broke (holding is then FALSE).
static size_t walk(const unsigned char *data, size_t length, long long position)
{
    const size_t header = (size_t)format->header_length;
    size_t at = 0;
    int frame = 0;
    while (at + header <= length) {
        frame = frame_in_run(data + at);
        if (frame == 0) {
            break_chain(position + (long long)at);
            return at;
        }
        confirm_pending();
        if (at + (size_t)frame > length) break;
        take_frame(data + at, frame, position + (long long)at, FALSE);
        at += (size_t)frame;
        frame = 0;
    }
    keep_pending();
    save_partial(data + at, length - at, position + (long long)at, frame);
    return length;
}

// search_hold: judge the candidates in hold, earliest first, until one is trusted or the
// earliest left cannot be told yet. A trusted run is walked at once; a break in it searches
// on from the break. Once the stream has ended, a candidate whose run reaches past hold is
// no run, so that it cannot keep a trusted run after it from being found.
static void search_hold()
{
    while (!holding && scan < hold_length) {
        const int verdict = judge_run(scan);
        if (verdict == RUN_UNDECIDED && !stream_ended) return;
        if (verdict != RUN_FOUND) {
            scan++;
            continue;
        }
        const long long start = hold_position + scan;
        if (broken)
            scream(MSG_VERBOSE, "frame chain resumed at audio byte %lld, %lld bytes skipped\n",
                   start, start - last_frame_end);
        memcpy(first_header, hold + scan, (size_t)format->header_length);
        known_count = 0;
        known_next = 0;
        holding = TRUE;
        hold_handed = TRUE;
        const size_t walked = walk(hold + scan, (size_t)(hold_length - scan), start);
        scan += (int)walked;
        if (holding) {
            hold_length = 0; // all in frames or in partial now
            scan = 0;
        }
    }
}

// complete_partial: add to the frame under way from the length bytes at data, and hand it out
// once whole. A header that proves wrong breaks the chain: the search starts at it. Returns
// the bytes used.
static size_t complete_partial(const unsigned char *data, size_t length)
{
    size_t used = 0;
    if (partial_frame == 0) {
        const size_t missing = (size_t)(format->header_length - partial_length);
        used = missing < length ? missing : length;
        memcpy(partial + partial_length, data, used);
        partial_length += (int)used;
        if (partial_length < format->header_length) return used;
        const int frame = frame_in_run(partial);
        if (frame == 0) {
            break_chain(next_position);
            start_search(next_position);
            append_to_hold(partial, (size_t)partial_length);
            partial_length = 0;
            return used;
        }
        confirm_pending();
        partial_frame = frame;
    }
    const size_t missing = (size_t)(partial_frame - partial_length);
    const size_t take = missing < length - used ? missing : length - used;
    memcpy(partial + partial_length, data + used, take);
    partial_length += (int)take;
    used += take;
    if (partial_length < partial_frame) return used;

    take_frame(partial, partial_frame, next_position, TRUE);
    partial_at += (size_t)partial_frame;
    partial = partials + partial_at;
    next_position += partial_frame;
    partial_length = 0;
    partial_frame = 0;
    return used;
}

// settle: reach the waiting cuts that no frame still to come can end before. Holding, every
// frame that ends by now has been handed out; searching, no frame can begin before the
// earliest undecided candidate.
static void settle()
{
    while (cut_count > 0) {
        if (!holding && cuts[cut_first].position > hold_position + scan) return;
        // The pending frame ends by the cut: it is handed out, or dropped, first.
        if (holding && has_pending && cuts[cut_first].position >= pending_start + pending_length)
            return;
        reach_oldest_cut();
    }
}

void chain_start(const frame_format_t *frame_format, const chain_output_t *chain_output)
{
    format = frame_format;
    output = chain_output;
    holding = FALSE;
    broken = FALSE;
    fed = 0;
    last_frame_end = 0;
    drop_position = -1;
    partial_at = 0;
    partial = partials;
    partial_length = 0;
    partial_frame = 0;
    next_position = 0;
    partial_handed = FALSE;
    has_pending = FALSE;
    hold_length = 0;
    hold_position = 0;
    scan = 0;
    hold_handed = FALSE;
    announced = -1;
    stream_ended = FALSE;
    known_count = 0;
    known_next = 0;
    cut_first = 0;
    cut_count = 0;
}

void chain_feed(const unsigned char *data, size_t length)
{
    compact_hold();
    while (length > 0) {
        size_t used = 0;
        if (holding && partial_length > 0) {
            used = complete_partial(data, length);
        } else if (holding) {
            used = walk(data, length, fed);
            if (!holding) start_search(fed + (long long)used);
        } else {
            if (hold_length == (int)sizeof hold) compact_hold();
            const size_t room = sizeof hold - (size_t)hold_length;
            used = length < room ? length : room;
            append_to_hold(data, used);
        }
        fed += (long long)used;
        data += used;
        length -= used;
        if (!holding) search_hold();
    }
    settle();
}

void chain_cut(int tag, BOOL drop_straddling)
{
    if (cut_count == CHAIN_CUTS) reach_oldest_cut();
    cuts[(cut_first + cut_count) % CHAIN_CUTS] = chain_cut_t{fed, tag, drop_straddling};
    cut_count++;
    settle();
}

void chain_end()
{
    if (output == nullptr) return; // never started
    if (!holding) {
        stream_ended = TRUE;
        search_hold();
    }
    confirm_pending(); // the stream ends with it whole
    while (cut_count > 0)
        reach_oldest_cut();
    flush_output();
    partial_length = 0;
    partial_frame = 0;
    hold_length = 0;
    scan = 0;
}

long long chain_junk()
{
    return holding ? 0 : fed - last_frame_end;
}

BOOL chain_has_run(const frame_format_t *run_format, const unsigned char *data, size_t length)
{
    const size_t header = (size_t)run_format->header_length;
    for (size_t at = 0; at + header <= length; at++) {
        size_t next = at;
        int frames = 0;
        while (frames < TRUSTED_RUN && next + header <= length) {
            const int frame = run_format->frame_length(data + next);
            if (frame == 0 || !run_format->same_stream(data + at, data + next)) break;
            next += (size_t)frame;
            frames++;
        }
        if (frames == TRUSTED_RUN) return TRUE;
    }
    return FALSE;
}
