// tracks.h - the track state machine: the stream's frames cut into one file per title, between
// whole frames, through reconnects, with the format told by the Content-Type or the audio
#ifndef KESTRUNE_TRACKS_H
#define KESTRUNE_TRACKS_H

#include "text.h"
#include "types.h"

// Audio bytes since the last whole frame, without a trusted run again, after which the
// recording gives up.
constexpr long long JUNK_LIMIT = 256 * 1024;

//==== Shared state ====
extern char stream_title[TITLE_BYTES]; // the current track's title, at most 511 bytes
extern long long audio_since_ms;       // when take_audio first took audio since it was set to
                                       // -1 (by the run, as each connection begins), or -1

//==== A run and its connections ====

// begin_tracks: the frame chain and the track state for a new run, before any track.
void begin_tracks();

// choose_track_format: the frame format and file extension of the stream, from its
// Content-Type: MPEG audio or ADTS when the type names one; none yet when there is no type or
// one that names no audio kind (application/octet-stream, say), so that the first trusted run
// tells. A stream of another kind is refused before any track: the chain would only count its
// bytes as junk. Returns TRUE, or FALSE after reporting.
BOOL choose_track_format(const char *content_type);

// resume_tracks: a connection's header was taken and its format chosen; has_metadata tells
// whether it carries titles. Its audio is searched for a trusted run of that format from its
// first byte (or held until the audio tells the format), the tracks kept. Until a new
// connection's first title is known its frames are held for the running track, if there is
// one; a known format other than that track's ends it. When no track runs because its open
// or a write failed, the first title (the same one too) begins a new track.
void resume_tracks(BOOL has_metadata);

// break_tracks: the connection ended but the run goes on: as at the end of a run the tracks
// keep their whole frames and the waiting cuts are reached, but the running track stays open
// and its end is not reported. The incomplete frame is dropped.
void break_tracks();

// splice_tracks: the audio that follows does not continue the frames before it (a
// discontinuity of a segmented stream, bytes lost inside one): the incomplete frame is
// dropped, and the frames are searched for again from the next byte. The tracks, the titles
// and the cuts waiting go on as they are.
void splice_tracks();

// end_tracks: the run ends: the tracks keep their whole frames, the cuts still waiting are
// reached and the running track's end is reported. The incomplete frame is dropped.
void end_tracks();

//==== What the stream brings ====

// take_audio: hand length bytes of audio at data to the tracks; they stay valid until the
// tracks' flush (the receive buffer's hook). Before the first track, and in quiet mode,
// file_size counts the audio received. Returns TRUE, or FALSE after reporting a failed track
// file or too much junk.
BOOL take_audio(const char *data, int length);

// take_title: act on the title of a metadata block. An empty title, or the one in effect,
// goes on with the running track; any other begins a new track at the next frame boundary.
// The first title's track begins with the first frame that begins after it, and so does a
// new title that is the first of a new connection, whose earlier frames are dropped. The one
// in effect as a new connection's first title gives the running track the frames held for it.
// Returns TRUE, or FALSE after reporting a failed track file.
BOOL take_title(const char *title);

// take_station_name: a stream without metadata is one track named after the station. After a
// reconnect to a station of the same name the running track goes on; otherwise the station's
// track begins. Returns TRUE, or FALSE after reporting a failed track file.
BOOL take_station_name(const char *name);

//==== Writing and showing ====

// write_gathered: write and relay the frames gathered so far. Returns FALSE once a track
// write or open has failed (reported there).
BOOL write_gathered();

// show_progress: after a block or a segment, redraw the status line with the track's length
// so far; the frames gathered are written first, so the line tells what the file holds. With
// the counter off nothing is drawn, and the frames gathered wait for the next write.
void show_progress();

#endif
