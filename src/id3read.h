// id3read.h - read an ID3v2.3 or ID3v2.4 tag from bytes: its length, its title and artist in
// UTF-8, and the transport stream timestamp that begins a packed-audio segment
#ifndef KESTRUNE_ID3READ_H
#define KESTRUNE_ID3READ_H

#include "text.h"
#include "types.h"

#include <cstddef>

// The header every ID3v2 tag begins with, and the footer a v2.4 tag may end with.
constexpr size_t ID3_HEADER_LENGTH = 10;

// id3_tag_length's answers besides a length.
constexpr long long ID3_NO_TAG = 0;     // the bytes begin no ID3v2 tag
constexpr long long ID3_NEED_MORE = -1; // fewer than ID3_HEADER_LENGTH bytes, all of a header

// The PRIV owner of the timestamp: 8 bytes, big-endian, the upper 31 bits zero and the low 33
// a PTS of the 90 kHz clock: the time of the first audio frame after the tag.
constexpr char ID3_TIMESTAMP_OWNER[] = "com.apple.streaming.transportStreamTimestamp";

// What a tag says. Texts are UTF-8, cut at a character's start to at most 511 bytes, with
// U+FFFD for each unit of the tag's text that is no character; "" when the tag has none.
typedef struct id3_tag_st {
    int version;              // the major version: 3 or 4 when read; 2 for a refused v2.2 tag
    long long length;         // the whole tag: header, frames, padding and footer
    char title[TITLE_BYTES];  // the first value of the first TIT2 frame
    char artist[TITLE_BYTES]; // the first value of the first TPE1 frame
    BOOL has_timestamp;       // a PRIV frame of ID3_TIMESTAMP_OWNER held a right timestamp
    long long timestamp;      // that timestamp, below 2^33; 0 without one
} id3_tag_t;

// id3_tag_length: the whole length of the ID3v2 tag that the length bytes at data begin with
// ("ID3", a version and revision below 0xFF, a syncsafe size, and in v2.4 the footer when its
// flag is set); ID3_NO_TAG when they begin none; ID3_NEED_MORE when fewer than
// ID3_HEADER_LENGTH bytes are there and they could begin one. Any major version counts, as a
// reader skips a tag of a version it does not know. A packed-audio segment's audio begins
// after its tags: there may be none, one, or several in a row.
long long id3_tag_length(const unsigned char *data, size_t length);

// id3_read: read the tag at the start of the length bytes at data into tag (cleared first).
// Returns TRUE for a whole v2.3 or v2.4 tag, whatever frames it holds; FALSE when the bytes
// begin no tag, hold less than its whole length (tag->length then says how much), or the tag
// is of another version (tag->version says which). Unsynchronisation is undone (over the
// whole tag in v2.3, frame by frame in v2.4, where the header's flag sets it for every
// frame), an extended header is skipped, and so are compressed and encrypted frames. Every
// length is checked against the bytes there: frames stop at the first one that runs past the
// tag, has no valid ID, or begins the padding. Text is read in its encoding: 0 ISO-8859-1,
// 1 UTF-16 after a byte order mark (big-endian without one), 2 UTF-16BE, 3 UTF-8 (a byte
// order mark skipped); a frame in another encoding is passed over.
BOOL id3_read(const unsigned char *data, size_t length, id3_tag_t *tag);

// id3_title: the title to show for tag in dst (size bytes with the terminator): "artist -
// title", or the one of them the tag has, or ""; cut at a character's start to fit.
void id3_title(const id3_tag_t *tag, char *dst, size_t size);

#endif
