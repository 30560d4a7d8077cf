// trackfile.h - the open track file: its tag, whole frames gathered, written with writev, cut
// back to the last whole frame when a write fails, and the written bytes relayed
#ifndef KESTRUNE_TRACKFILE_H
#define KESTRUNE_TRACKFILE_H

#include "types.h"
#include "url.h"

#include <cstddef>

//==== Shared state ====
extern char *dest_directory;  // track file prefix ending in "/", or none; set_dest_directory
extern BOOL outputing_tracks; // track files are written; FALSE through dont_write_tracks
extern BOOL keeping_complete; // tracks are written in incomplete/; keep_complete_tracks
extern BOOL tagging_tracks;   // each track file begins with an ID3v2.4 tag; tag_tracks
extern long file_size;        // audio bytes in the current track, its tag left out; before
                              // one, audio received
extern int current_file;      // open track file descriptor, or -1
extern BOOL track_failed;     // a track write or open failed and was reported; track_forget
extern int track_last_frame;  // length of the last frame gathered for the track

//==== Settings ====

// set_dest_directory: -d, keep a copy of str, ending in a slash, as the track file prefix. An
// empty str gives an empty prefix: the working directory, never the root directory.
void set_dest_directory(const char *str);

// add_trailing_slash: append "/" unless str already ends in one. The caller provides room for
// one more character.
void add_trailing_slash(char *str);

// dont_write_tracks: -q, quiet mode: no track file is ever opened.
void dont_write_tracks();

// keep_complete_tracks: -k, every track is written in the directory "incomplete" of the
// destination, made when missing; track_complete moves the whole songs out of it.
void keep_complete_tracks();

// tag_tracks: -i, each track file begins with an ID3v2.4 tag.
void tag_tracks();

// set_tag_source: what every tag names besides the track: the stream URL as given (url) and
// the program that writes the files (encoder, "kestrune <version>"), copies kept.
void set_tag_source(const stream_url_t *url, const char *encoder);

//==== The file ====

// track_open: close the running track (every frame gathered for it written first) and begin
// the one of title, its name under the collision rule with extension, in dest_directory.
// Sets file_size to 0; opens current_file unless in quiet mode. With tagging_tracks the file
// begins with its tag, which names title, the station and genre of stream_info, the tag
// source and the time now; it is never written again, so a track that goes on across a
// reconnect keeps its one tag. A tag that cannot be written whole fails the open, and the
// file goes again. Returns TRUE, or FALSE after reporting (track_failed set).
BOOL track_open(const char *title, const char *extension);

// track_close: close the running track, if any, without writing what is gathered.
void track_close();

// track_complete: with -k, the running track is a whole song: close it (every frame gathered
// written first) and move it out of incomplete/ into dest_directory under the collision rule
// there, saying "complete: <file name>". A move that fails is reported and leaves the track
// where it is; the recording goes on either way.
void track_complete();

// track_gather: a whole frame of length bytes for the open track; it is written at the next
// track_flush, so the bytes must stay where they are until then. Consecutive frames that
// continue the same memory are one piece.
void track_gather(const unsigned char *data, size_t length);

// track_gather_relayed: as track_gather, for a frame the relay had already: it is written
// and not relayed again.
void track_gather_relayed(const unsigned char *data, size_t length);

// track_gather_copy: as track_gather, for frames that the caller keeps in a buffer of its own
// until the call returns: they are written at once.
void track_gather_copy(const unsigned char *data, size_t length);

// track_flush: write the frames gathered, in one writev when they fit, and relay each piece
// written whole (the tag is never relayed). Adds it to file_size. A failed write (a full disk,
// a file-size limit) cuts the file back to the end of the last piece written whole, its tag
// kept, closes it, and is reported once (track_failed set). Returns !track_failed.
BOOL track_flush();

// track_pending: the bytes gathered and not written yet.
long track_pending();

// track_forget: drop what is gathered and forget a failure, for a new connection.
void track_forget();

#endif
