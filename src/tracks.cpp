// tracks.cpp - the track state machine: the stream's frames cut into one file per title
//
// The audio goes through the frame chain, which hands out whole frames only. A track ends
// where a frame ends: a frame belongs to the title in effect when its last byte arrives, and
// the bytes after the last whole frame begin the next track. The states and what moves them:
//
//        begin_tracks              first title's cut            a new title's cut
//   run ------------> no track ----------------------> track ---------------------> track ...
//                        |  frames dropped; file_size     |  frames written
//                        |  counts the audio              |
//                        |                   break_tracks |  the track stays open
//                        |                  resume_tracks v
//                        |                      waits for title: frames held
//                        |           same title /          \ another title
//                        |  held frames go on  v            v  held frames dropped
//                        |               track          skips to cut --cut--> track
//
//   format hold: while no Content-Type told the format, audio and titles wait in held_audio
//   until a trusted run tells it; then the chain takes them as it would have from the start.
//   A new connection in another format than the running track's ends that track, and the
//   run goes on as it began (no track), its first title beginning the next one.
//   failed: a track write or open failed and was reported; frames go nowhere and the rip
//   loop ends the connection. The next connection forgets it.
//   complete (-k): a track that a title change began, not the first of its connection, and
//   the next title change ended, no reconnect between, is a whole song: it moves out of
//   incomplete/. Every other track stays there, each one beginning or ending mid-song.

#include "tracks.h"

#include "adts.h"
#include "chain.h"
#include "error.h"
#include "media.h"
#include "mpeg.h"
#include "readahead.h"
#include "relay.h"
#include "shift.h"
#include "status.h"
#include "trackfile.h"
#include "wait.h"

#include <cstdio>
#include <cstring>

// What becomes of a new connection's frames while its first title is unknown.
typedef enum {
    TRACK_GOES_ON,         // frames go to the open track, if any
    TRACK_WAITS_FOR_TITLE, // frames wait in title_wait_audio for the running track
    TRACK_SKIPS_TO_CUT     // the title turned out another: frames go nowhere until its cut
} resume_step_t;

// A title met while the format is untold, at its place in held_audio.
typedef struct held_cut_st {
    long long position; // audio byte of the title
    int tag;            // its slot in titles
    BOOL drop;          // the first title's: its straddling frame goes nowhere
    BOOL resumes;       // a new connection's first title, the running track's: no cut unless
                        // the format told turns out another than the track's
} held_cut_t;

//==== Shared state ====
char stream_title[TITLE_BYTES]; // the current track's title, at most 511 bytes; set_title
long long audio_since_ms = -1;  // when take_audio first took audio since it was set to -1 (by
                                // the run, as each connection begins), or -1

static const frame_format_t *track_format = &mpeg_format; // nullptr: told by the audio
static const char *track_extension = ".mp3";              // of track_format's files
static const frame_format_t *file_format = nullptr;       // the open track's; nullptr: unknown
static char track_type[CONTENT_TYPE_BYTES]; // the connection's Content-Type, for messages
static BOOL track_has_metadata = TRUE;      // the connection carries titles; resume_tracks
static char shown_title[TITLE_BYTES];       // stream_title as it may be shown; set_title
// Titles wait for their cut in the chain, and then for the moved cut in the shift.
static char titles[CHAIN_CUTS + SHIFT_CUTS + 1][TITLE_BYTES]; // waiting titles, by tag
static int next_tag = 0;                                      // where the next waiting title goes
static char latest_title[TITLE_BYTES];             // the title in effect once the cuts are reached
static BOOL first_title_seen = FALSE;              // a title has begun or will begin a track
static long track_at_block = 0;                    // the track's length before the block in hand
static int block_length = 0;                       // the length of the block in hand
static resume_step_t resume = TRACK_GOES_ON;       // resume_tracks, take_title and the cuts
static unsigned char title_wait_audio[512 * 1024]; // whole frames waiting for the first title;
                                                   // touched only after a reconnect
static size_t title_wait_length = 0;               // bytes in title_wait_audio
static int title_wait_last_frame = 0;              // length of its last frame
// The format hold takes more than the junk limit, so a stream of neither format ends on that
// limit first. Its pages are touched only by a stream whose Content-Type names no format.
static unsigned char held_audio[JUNK_LIMIT + CHAIN_HOLD]; // audio until the format is known
static long long held_length = 0;                         // bytes in held_audio
static held_cut_t held_cuts[CHAIN_CUTS];                  // titles in held_audio, in order
static int held_cut_count = 0;                            // entries in held_cuts
static BOOL station_track_waits = FALSE; // the station's track opens once the format is told
static BOOL cut_between[CHAIN_CUTS + SHIFT_CUTS + 1]; // by tag: the cut ends one track and begins
                                                      // the next within a connection; cut_tracks
static BOOL track_whole = FALSE; // the running track began at such a cut, and its
                                 // connection goes on: it ends complete at the next

//==== Writing and showing ====

BOOL write_gathered()
{
    return track_flush();
}

// flush_chain: the chain's output flush, and the receive buffer's hook: what the tracks were
// handed is written before it is overwritten.
static void flush_chain()
{
    (void)track_flush();
}

// show_track: redraw the status line for the current track.
static void show_track()
{
    print_status(shown_title, file_size, relay_pre_buffering());
}

void show_progress()
{
    if (counter_disabled) return;
    (void)write_gathered();
    if (file_size != 0) show_track();
}

// set_title: make title the current track's title, and its printable form the one shown.
static void set_title(const char *title)
{
    (void)snprintf(stream_title, sizeof stream_title, "%s", title);
    printable(shown_title, sizeof shown_title, stream_title, FALSE);
}

// end_track: report the end of the open track: the bytes that the block in hand gave it, that
// block's length, the track's length and its last frame's length (0 for a track of no frame).
static void end_track()
{
    if (current_file < 0) return;
    scream(MSG_VERBOSE, "ending file with: %ld\nbuffer_size: %d\nfile_size: %ld\nframe_size:%d\n",
           file_size - track_at_block, block_length, file_size,
           file_size > 0 ? track_last_frame : 0);
}

// start_new_file: begin the track named after stream_title. Returns TRUE, or FALSE after
// reporting.
static BOOL start_new_file()
{
    file_format = track_format;
    track_whole = FALSE;
    return track_open(stream_title, track_extension);
}

//==== Frames from the chain ====

// hold_frame: keep a whole frame of a new connection whose first title is not known yet. A
// frame that does not fit drops the older ones: that stretch is lost to the track, which still
// gets whole frames only.
static void hold_frame(const unsigned char *data, size_t length)
{
    if (length > sizeof title_wait_audio - title_wait_length) title_wait_length = 0;
    memcpy(title_wait_audio + title_wait_length, data, length);
    title_wait_length += length;
    title_wait_last_frame = (int)length;
}

// take_frames: the chain's whole frames, gathered for the current track; dropped while none
// is open, held while a new connection's first title is unknown.
static void take_frames(const unsigned char *data, size_t length, long long position)
{
    (void)position;
    if (current_file < 0 || track_failed || resume == TRACK_SKIPS_TO_CUT) return;
    if (resume == TRACK_WAITS_FOR_TITLE) {
        hold_frame(data, length);
        return;
    }
    // Only an offset counts audio time: without one the header is not decoded again.
    shift_frame(data, length, shift_ms != 0 ? track_format->frame_ticks(data) : 0);
}

// shifted_frame: a frame out of the shift goes on the running track, if one takes frames.
static void shifted_frame(const unsigned char *data, size_t length, BOOL relayed)
{
    if (current_file < 0 || track_failed) return;
    if (relayed)
        track_gather_relayed(data, length);
    else
        track_gather(data, length);
}

// relay_frame: a frame the shift holds back from the track goes to the player as it came.
static void relay_frame(const unsigned char *data, size_t length)
{
    if (dumping_to_stdout) relay_to_stdout(reinterpret_cast<const char *>(data), (int)length);
}

// release_held: the new connection's first title is the running track's: the frames held for
// it go on that track, written and relayed like any others.
static void release_held()
{
    resume = TRACK_GOES_ON;
    if (title_wait_length == 0) return;
    track_gather_copy(title_wait_audio, title_wait_length);
    title_wait_length = 0;
    track_last_frame = title_wait_last_frame;
}

// begin_titled_track: the chain has reached the cut of tag: end the running track (a whole
// song moves out of incomplete/) and begin the one of the title that waited there.
static void begin_titled_track(int tag)
{
    resume = TRACK_GOES_ON;
    (void)track_flush();
    end_track();
    if (keeping_complete && track_whole) track_complete();
    set_title(titles[tag]);
    if (!start_new_file()) return;
    track_whole = cut_between[tag];
    show_track();
}

// reach_cut: the chain has reached the cut of tag. One between two tracks of a connection
// moves by the offset; any other begins its track here, after every frame held back.
static void reach_cut(int tag)
{
    if (cut_between[tag] && current_file >= 0) {
        shift_cut(tag);
        return;
    }
    shift_end();
    begin_titled_track(tag);
}

static const chain_output_t chain_to_tracks = {take_frames, reach_cut, flush_chain};
static const shift_output_t shift_to_tracks = {shifted_frame, begin_titled_track, relay_frame,
                                               flush_chain};

//==== The format ====

BOOL choose_track_format(const char *content_type)
{
    (void)snprintf(track_type, sizeof track_type, "%s", content_type);
    track_format = nullptr;
    track_extension = ".mp3";
    switch (media_of_type(content_type)) {
    case MEDIA_MPEG:
        track_format = &mpeg_format;
        break;
    case MEDIA_ADTS:
        track_format = &adts_format;
        track_extension = ".aac";
        break;
    case MEDIA_OTHER: {
        char shown[sizeof track_type];
        printable(shown, sizeof shown, track_type, FALSE);
        scream(MSG_ERROR,
               "cannot record Content-Type %s: kestrune records MPEG audio (audio/mpeg) and AAC "
               "in ADTS frames (audio/aac, audio/aacp)\n",
               shown);
        return FALSE;
    }
    case MEDIA_UNTOLD:
        break;
    }
    return TRUE;
}

// change_format: the new connection's audio is of another format than the running track's
// (MPEG audio after AAC, say). Its frames never go into that file: the track ends there, and
// the new connection goes on as a run begins, its first title (the same one too) beginning a
// track under the naming rules with the extension of its format. Titles held with the audio
// (in_hold: the audio told the format) keep their cuts, which begin those tracks; a stream
// without metadata, whose station track take_station_name kept, begins it again at once.
static void change_format(BOOL in_hold)
{
    shift_end();
    (void)track_flush();
    end_track();
    track_close(); // every frame was written; the track ends on one
    file_size = 0;
    resume = TRACK_GOES_ON;
    title_wait_length = 0;
    if (held_cut_count > 0) return;
    if (in_hold && !track_has_metadata) {
        (void)start_new_file();
        return;
    }
    latest_title[0] = '\0';
    first_title_seen = FALSE;
}

// tell_format: once held_audio, held_length bytes, holds a trusted run, the stream's format:
// MPEG audio is tried first, as it is what most stations send, then ADTS. The two cannot
// be confused: an ADTS sync word reads as the reserved MPEG layer. Then the chain takes the
// held audio and titles as it would have from the start. Returns TRUE once the format is
// known.
static BOOL tell_format()
{
    if (chain_has_run(&mpeg_format, held_audio, (size_t)held_length)) {
        track_format = &mpeg_format;
    } else if (chain_has_run(&adts_format, held_audio, (size_t)held_length)) {
        track_format = &adts_format;
        track_extension = ".aac";
    } else {
        return FALSE;
    }
    if (current_file >= 0 && file_format == nullptr) file_format = track_format;
    const BOOL changed = current_file >= 0 && file_format != track_format;
    if (changed) change_format(TRUE);
    if (station_track_waits) {
        station_track_waits = FALSE;
        (void)start_new_file(); // a failure is reported there and ends the connection
    }
    chain_start(track_format, &chain_to_tracks);
    long long fed = 0;
    for (int i = 0; i < held_cut_count; i++) {
        chain_feed(held_audio + fed, (size_t)(held_cuts[i].position - fed));
        fed = held_cuts[i].position;
        if (!held_cuts[i].resumes || changed) chain_cut(held_cuts[i].tag, held_cuts[i].drop);
    }
    chain_feed(held_audio + fed, (size_t)(held_length - fed));
    held_cut_count = 0;
    return TRUE;
}

// hold_audio: keep the length bytes at data while the format is unknown, and tell it as soon
// as they show it; the bytes after that go straight to the chain. Returns FALSE when the hold
// is full with no format told: more than the junk limit has passed.
static BOOL hold_audio(const unsigned char *data, size_t length)
{
    const size_t room = sizeof held_audio - (size_t)held_length;
    const size_t kept = length < room ? length : room;
    memcpy(held_audio + held_length, data, kept);
    held_length += (long long)kept;
    if (tell_format()) {
        chain_feed(data + kept, length - kept);
        return TRUE;
    }
    return kept == length;
}

// cut_tracks: a new title begins at the current audio byte; held with the audio while the
// format is unknown. Once CHAIN_CUTS titles are held, the oldest gives way to a new one and
// gets no file: its audio goes with the title before it, or nowhere for the first. A resumes
// cut, held only while the format is unknown, becomes one when the format told is not the
// running track's.
static void cut_tracks(int tag, BOOL drop, BOOL resumes)
{
    cut_between[tag] = !drop && !resumes;
    if (track_format != nullptr) {
        chain_cut(tag, drop);
        return;
    }
    if (held_cut_count == (int)(sizeof held_cuts / sizeof held_cuts[0])) {
        const BOOL dropped = held_cuts[0].drop;
        memmove(held_cuts, held_cuts + 1, sizeof held_cuts - sizeof held_cuts[0]);
        held_cut_count--;
        held_cuts[0].drop = held_cuts[0].drop || dropped;
    }
    held_cuts[held_cut_count++] = held_cut_t{held_length, tag, drop, resumes};
}

//==== A run and its connections ====

// forget_connection: drop what the tracks kept of the connection before: frames not yet
// written, frames waiting for a first title or for the format, and a failure reported.
static void forget_connection()
{
    track_forget();
    track_at_block = 0;
    title_wait_length = 0;
    held_length = 0;
    held_cut_count = 0;
}

void begin_tracks()
{
    readahead_set_flush(write_gathered);
    shift_start(&shift_to_tracks);
    station_track_waits = FALSE;
    track_whole = FALSE;
    if (track_format != nullptr) chain_start(track_format, &chain_to_tracks);
    forget_connection();
    next_tag = 0;
    latest_title[0] = '\0';
    first_title_seen = FALSE;
    track_last_frame = 0;
    resume = TRACK_GOES_ON;
}

void resume_tracks(BOOL has_metadata)
{
    track_has_metadata = has_metadata;
    if (!outputing_tracks) return;
    // No track runs when its open or a write failed: the new connection goes on as a run
    // begins, so that its first title, the same one too, opens a track again.
    if (current_file < 0) {
        latest_title[0] = '\0';
        first_title_seen = FALSE;
    }
    forget_connection();
    resume = current_file >= 0 ? TRACK_WAITS_FOR_TITLE : TRACK_GOES_ON;
    if (track_format == nullptr) return;
    if (current_file >= 0 && file_format != nullptr && file_format != track_format)
        change_format(FALSE);
    chain_start(track_format, &chain_to_tracks);
}

void break_tracks()
{
    if (outputing_tracks && track_format == nullptr) (void)tell_format();
    if (outputing_tracks && track_format != nullptr) chain_end();
    shift_end();
    track_whole = FALSE; // the outage leaves a gap in the running track
    // Titles held with audio that never told its format reached no cut: the title in effect is
    // still the running track's, so that the next connection's first title is judged against
    // that and not against a title that began nothing. With no track running, resume_tracks
    // forgets the title in effect anyway.
    if (held_cut_count > 0 && current_file >= 0)
        (void)snprintf(latest_title, sizeof latest_title, "%s", stream_title);
    held_length = 0; // taken: the end of the run must not hand it to the chain again
    held_cut_count = 0;
}

void splice_tracks()
{
    if (!outputing_tracks) return;
    if (track_format == nullptr) {
        // Untold, the format hold keeps the bytes; the search there starts over at each
        // candidate anyway, so what comes next is held as it is.
        return;
    }
    chain_end();
    chain_start(track_format, &chain_to_tracks);
}

void end_tracks()
{
    if (outputing_tracks && track_format == nullptr) (void)tell_format();
    if (outputing_tracks && track_format != nullptr) chain_end();
    shift_end();
    end_track();
}

//==== What the stream brings ====

// report_junk: give up on a stream that has held no trusted run for too long, naming its
// Content-Type when that is not MPEG audio.
static void report_junk()
{
    if (track_type[0] == '\0' || media_of_type(track_type) == MEDIA_MPEG) {
        scream(MSG_ERROR, "to much junk in mp3\n");
        return;
    }
    char shown[sizeof track_type];
    printable(shown, sizeof shown, track_type, FALSE);
    scream(MSG_ERROR, "to much junk in mp3 (the server sends Content-Type %s)\n", shown);
}

// feed_tracks: take_audio's work, but for the time of the first audio taken.
static BOOL feed_tracks(const char *data, int length)
{
    block_length = length;
    if (!outputing_tracks) {
        file_size += length;
        return TRUE;
    }
    const BOOL had_track = current_file >= 0;
    track_at_block = file_size + track_pending();
    const unsigned char *audio = reinterpret_cast<const unsigned char *>(data);
    BOOL room = TRUE;
    if (track_format != nullptr)
        chain_feed(audio, (size_t)length);
    else
        room = hold_audio(audio, (size_t)length);
    if (!had_track && current_file < 0) file_size += length;
    if (track_failed) return FALSE;
    const long long junk = track_format != nullptr ? chain_junk() : held_length;
    if (!room || junk > JUNK_LIMIT) {
        report_junk();
        return FALSE;
    }
    return TRUE;
}

BOOL take_audio(const char *data, int length)
{
    if (!feed_tracks(data, length)) return FALSE;
    if (audio_since_ms < 0) audio_since_ms = now_ms();
    return TRUE;
}

// wait_for_cut: keep title in the next slot of titles. Returns its tag.
static int wait_for_cut(const char *title)
{
    const int tag = next_tag;
    next_tag = (next_tag + 1) % (int)(sizeof titles / sizeof titles[0]);
    (void)snprintf(titles[tag], sizeof titles[tag], "%s", title);
    return tag;
}

BOOL take_title(const char *title)
{
    if (title[0] == '\0') return TRUE;
    if (strcmp(title, latest_title) == 0) {
        if (resume != TRACK_WAITS_FOR_TITLE) return !track_failed;
        release_held();
        // With the format still to be told the frames before this title are in the format
        // hold; should the format differ from the track's, a track of this title begins here.
        if (track_format == nullptr) cut_tracks(wait_for_cut(title), TRUE, TRUE);
        return !track_failed;
    }
    (void)snprintf(latest_title, sizeof latest_title, "%s", title);
    if (!outputing_tracks) {
        set_title(title);
        file_size = 0;
        show_track();
        return TRUE;
    }
    const int tag = wait_for_cut(title);
    const BOOL drop_straddling = !first_title_seen || resume == TRACK_WAITS_FOR_TITLE;
    if (resume == TRACK_WAITS_FOR_TITLE) {
        title_wait_length = 0;
        resume = TRACK_SKIPS_TO_CUT;
    }
    cut_tracks(tag, drop_straddling, FALSE);
    first_title_seen = TRUE;
    return !track_failed;
}

BOOL take_station_name(const char *name)
{
    if (first_title_seen && strcmp(name, latest_title) == 0) {
        release_held(); // nothing is held yet: no audio came before the header
        return TRUE;
    }
    end_track();
    resume = TRACK_GOES_ON;
    title_wait_length = 0;
    (void)snprintf(latest_title, sizeof latest_title, "%s", name);
    first_title_seen = TRUE;
    set_title(name);
    // Its file gets the extension of its format: with none told yet, the audio tells first.
    if (outputing_tracks && track_format == nullptr) {
        (void)track_flush(); // the track before it keeps every frame it was handed
        track_close();
        station_track_waits = TRUE;
        return TRUE;
    }
    return start_new_file();
}
