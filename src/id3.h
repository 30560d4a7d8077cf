// id3.h - the ID3v2.4 tag at the head of a track file, built into the caller's buffer; no I/O
#ifndef KESTRUNE_ID3_H
#define KESTRUNE_ID3_H

#include "text.h"
#include "url.h"

#include <cstddef>
#include <ctime>

// The bytes kept of one text: a title's room less its terminator, and so at least a station
// name's or a genre's.
constexpr size_t ID3_TEXT_MOST = TITLE_BYTES - 1;
// The bytes kept of the URL: a stream URL's, or the classic form's "http://host:port/".
constexpr size_t ID3_URL_MOST = URL_MOST_BYTES;

// The header and each frame header: 10 bytes.
constexpr size_t ID3_HEADER_BYTES = 10;
// The longest tag: six text frames (TIT2, TPE1, TRSN, TCON, TDRC, TSSE), each its header, the
// encoding byte and a text, and WORS, each URL byte percent-encoded in three.
constexpr size_t ID3_TAG_MOST = ID3_HEADER_BYTES + 6 * (ID3_HEADER_BYTES + 1 + ID3_TEXT_MOST) +
                                ID3_HEADER_BYTES + 3 * ID3_URL_MOST;

// What one track's tag tells. A text of "" (after its blanks are cut) leaves its frame out.
typedef struct id3_fields_st {
    const char *title;   // the stream title: "Artist - Title" gives TPE1 and TIT2, else TIT2
    const char *station; // TRSN, the station's name
    const char *url;     // WORS, the stream URL
    const char *genre;   // TCON, the station's genre
    time_t began;        // TDRC, when the track began, written in UTC
    const char *encoder; // TSSE, the program that wrote the file
} id3_fields_t;

// id3_syncsafe: value (below 2^28) into the 4 bytes at out, 7 bits a byte, most significant
// first, the top bit of each clear: no size can read as a frame sync.
void id3_syncsafe(unsigned char *out, size_t value);

// id3_build_tag: the ID3v2.4 tag of fields into tag, size bytes (ID3_TAG_MOST always does):
// no unsynchronisation, extended header or footer, every flag 0, sizes syncsafe. The texts go
// into frames encoded in UTF-8 (encoding byte 3), each first made printable (control
// characters and bytes of no valid UTF-8 sequence become "?"), cut at a character boundary to
// ID3_TEXT_MOST bytes and cut of the blanks around it. The title is split at its first " - "
// when text stands on both sides. The URL goes into WORS as ISO-8859-1, which a URL in ASCII
// is; any other byte (and a control or blank) is percent-encoded. Returns the tag's length,
// or 0 when it does not fit.
size_t id3_build_tag(unsigned char *tag, size_t size, const id3_fields_t *fields);

#endif
