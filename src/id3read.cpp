// id3read.cpp - read an ID3v2.3 or ID3v2.4 tag from bytes: its length, its title and artist in
// UTF-8, and the transport stream timestamp that begins a packed-audio segment
//
// A tag is a 10-byte header, maybe an extended header, frames of a 10-byte header each, and
// padding. Unsynchronisation put a 0x00 after every 0xFF that a false frame sync could
// follow; reading takes those out again as it goes, so no copy of the tag is made. UTF-8 text
// is checked as a title given as UTF-8 is. ISO-8859-1 and UTF-16 text is converted to UTF-8 by
// the C library's iconv, which refuses a lone surrogate and stops before a character that
// would not fit.

#include "id3read.h"

#include "charset.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <iconv.h>

// Bytes of a frame's data looked at: a text this long gives more than a title holds in every
// encoding (each character at least one UTF-8 byte for one or two input bytes), and a PRIV
// frame's owner and timestamp fit.
constexpr size_t FRAME_LOOK = 4 * TITLE_BYTES;

// v2.3 frame flags, second byte.
constexpr int V23_COMPRESSION = 0x80;
constexpr int V23_ENCRYPTION = 0x40;
constexpr int V23_GROUPING = 0x20;
// v2.4 frame format flags, second byte.
constexpr int V24_GROUPING = 0x40;
constexpr int V24_COMPRESSION = 0x08;
constexpr int V24_ENCRYPTION = 0x04;
constexpr int V24_UNSYNCHRONISATION = 0x02;
constexpr int V24_DATA_LENGTH = 0x01;
// Tag header flags.
constexpr int TAG_UNSYNCHRONISATION = 0x80;
constexpr int TAG_EXTENDED_HEADER = 0x40;
constexpr int TAG_FOOTER = 0x10; // v2.4 only

// A read position in the tag: the bytes from at to end, with unsynchronisation undone when
// unsync is set.
typedef struct cursor_st {
    const unsigned char *at;
    const unsigned char *end;
    BOOL unsync;
} cursor_t;

// Which frames were found already: only the first of each counts.
typedef struct found_st {
    BOOL title;
    BOOL artist;
    BOOL timestamp;
} found_t;

//==== Bytes ====

// syncsafe: the 28-bit number in 4 bytes of 7 bits each, or -1 when a byte has its top bit set.
static long long syncsafe(const unsigned char *b)
{
    if ((b[0] | b[1] | b[2] | b[3]) & 0x80) return -1;
    return ((long long)b[0] << 21) | (b[1] << 14) | (b[2] << 7) | b[3];
}

static unsigned long long big_endian(const unsigned char *b, int bytes)
{
    unsigned long long value = 0;
    for (int i = 0; i < bytes; i++)
        value = (value << 8) | b[i];
    return value;
}

// take: copy up to n bytes from c into dst (nullptr: pass over them) and move c past them.
// Returns the bytes taken, fewer than n only at c's end.
static size_t take(cursor_t *c, unsigned char *dst, size_t n)
{
    if (!c->unsync) {
        const size_t left = (size_t)(c->end - c->at);
        if (n > left) n = left;
        if (dst != nullptr) memcpy(dst, c->at, n);
        c->at += n;
        return n;
    }
    size_t got = 0;
    while (got < n && c->at < c->end) {
        const unsigned char b = *c->at++;
        if (b == 0xFF && c->at < c->end && *c->at == 0x00) c->at++;
        if (dst != nullptr) dst[got] = b;
        got++;
    }
    return got;
}

//==== Text ====

// U+FFFD in UTF-8, for a unit that begins no character.
static const char REPLACEMENT[] = "\xEF\xBF\xBD";
static const size_t REPLACEMENT_LENGTH = sizeof REPLACEMENT - 1;

// convert: run iconv (to UTF-8) over *in (n bytes) into *out (room bytes), moving both. A unit
// of `unit` bytes that begins no character becomes U+FFFD and is passed over; so does a
// character cut short by the end, as one. Stops when the input is used up or the next
// character does not fit whole.
static void convert(iconv_t cd, const char **in, size_t *n, char **out, size_t *room, size_t unit)
{
    while (*n > 0) {
        char *from = const_cast<char *>(*in);
        const size_t result = iconv(cd, &from, n, out, room);
        const int failure = errno;
        *in = from;
        if (result != (size_t)-1 || failure == E2BIG) return;
        if (*room < REPLACEMENT_LENGTH) return;
        memcpy(*out, REPLACEMENT, REPLACEMENT_LENGTH);
        *out += REPLACEMENT_LENGTH;
        *room -= REPLACEMENT_LENGTH;
        if (failure == EINVAL) {
            *in += *n;
            *n = 0;
            return;
        }
        const size_t step = *n < unit ? *n : unit;
        *in += step;
        *n -= step;
    }
}

// to_utf8: the n bytes of text at in, in charset with units of `unit` bytes, into dst as UTF-8
// of at most TITLE_BYTES - 1 bytes, terminated. "" when the C library cannot convert.
static void to_utf8(const char *charset, size_t unit, const unsigned char *in, size_t n, char *dst)
{
    dst[0] = '\0';
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == (iconv_t)-1) return;
    const char *from = reinterpret_cast<const char *>(in);
    char *out = dst;
    size_t room = TITLE_BYTES - 1;
    convert(cd, &from, &n, &out, &room, unit);
    (void)iconv_close(cd);
    *out = '\0';
}

// read_text: the first value of a text frame's data (seen bytes at data) into dst. Returns
// FALSE when the encoding byte is none of the four.
static BOOL read_text(const unsigned char *data, size_t seen, char *dst)
{
    dst[0] = '\0';
    if (seen == 0) return FALSE;
    const int encoding = data[0];
    const unsigned char *text = data + 1;
    size_t n = seen - 1;
    if (encoding > 3) return FALSE;
    const char *charset = "ISO-8859-1";
    size_t unit = 1;
    if (encoding == 0 || encoding == 3) {
        const void *nul = memchr(text, 0, n);
        if (nul != nullptr) n = (size_t)(static_cast<const unsigned char *>(nul) - text);
    } else {
        unit = 2;
        for (size_t i = 0; i + 1 < n; i += 2) {
            if (text[i] == 0 && text[i + 1] == 0) {
                n = i;
                break;
            }
        }
    }
    if (encoding == 3) {
        const char *utf8 = reinterpret_cast<const char *>(text);
        skip_utf8_mark(&utf8, &n);
        // As -e UTF-8 reads a title: one U+FFFD for each maximal invalid subpart.
        utf8_repaired(dst, TITLE_BYTES, utf8, n);
        return TRUE;
    }
    if (encoding == 2) {
        charset = "UTF-16BE";
    } else if (encoding == 1) {
        const BOOL little = n >= 2 && text[0] == 0xFF && text[1] == 0xFE;
        const BOOL big = n >= 2 && text[0] == 0xFE && text[1] == 0xFF;
        charset = little ? "UTF-16LE" : "UTF-16BE";
        if (little || big) {
            text += 2;
            n -= 2;
        }
    }
    to_utf8(charset, unit, text, n, dst);
    return TRUE;
}

//==== Frames ====

// read_timestamp: a PRIV frame's data (seen of its total bytes at data): when its owner is
// ID3_TIMESTAMP_OWNER and 8 bytes follow with the upper 31 bits clear, the timestamp in tag.
static BOOL read_timestamp(const unsigned char *data, size_t seen, size_t total, id3_tag_t *tag)
{
    const size_t owner = sizeof ID3_TIMESTAMP_OWNER; // with its terminator
    if (total != owner + 8 || seen < total) return FALSE;
    if (memcmp(data, ID3_TIMESTAMP_OWNER, owner) != 0) return FALSE;
    const unsigned long long value = big_endian(data + owner, 8);
    if (value >> 33 != 0) return FALSE;
    tag->has_timestamp = TRUE;
    tag->timestamp = (long long)value;
    return TRUE;
}

// take_frame: a frame with the 4-byte id, of total data bytes, seen of them at data.
static void take_frame(const unsigned char *id, const unsigned char *data, size_t seen,
                       size_t total, id3_tag_t *tag, found_t *found)
{
    if (memcmp(id, "TIT2", 4) == 0 && !found->title)
        found->title = read_text(data, seen, tag->title);
    else if (memcmp(id, "TPE1", 4) == 0 && !found->artist)
        found->artist = read_text(data, seen, tag->artist);
    else if (memcmp(id, "PRIV", 4) == 0 && !found->timestamp)
        found->timestamp = read_timestamp(data, seen, total, tag);
}

// valid_id: TRUE for a frame ID of four capital letters or digits.
static BOOL valid_id(const unsigned char *id)
{
    for (int i = 0; i < 4; i++)
        if (!((id[i] >= 'A' && id[i] <= 'Z') || (id[i] >= '0' && id[i] <= '9'))) return FALSE;
    return TRUE;
}

// read_v23_frame: the data of a v2.3 frame whose header h was just read from c (the tag's
// frames, unsynchronisation undone if the tag has it). Returns FALSE when the frame runs
// past the tag.
static BOOL read_v23_frame(cursor_t *c, const unsigned char *h, id3_tag_t *tag, found_t *found)
{
    const unsigned long long size = big_endian(h + 4, 4);
    const int flags = h[9];
    unsigned char look[FRAME_LOOK];
    const size_t want = size < sizeof look ? (size_t)size : sizeof look;
    const size_t seen = take(c, look, want);
    if (seen < want || take(c, nullptr, (size_t)size - want) < (size_t)size - want) return FALSE;
    if (flags & (V23_COMPRESSION | V23_ENCRYPTION)) return TRUE;
    const size_t group = (flags & V23_GROUPING) ? 1 : 0; // the group byte before the data
    if (seen < group) return TRUE;
    take_frame(h, look + group, seen - group, (size_t)size - group, tag, found);
    return TRUE;
}

// read_v24_frame: the data of a v2.4 frame whose header h was just read from c; all_unsync
// is the tag header's flag. Returns FALSE when the frame runs past the tag.
static BOOL read_v24_frame(cursor_t *c, const unsigned char *h, BOOL all_unsync, id3_tag_t *tag,
                           found_t *found)
{
    const long long size = syncsafe(h + 4);
    if (size < 0 || size > c->end - c->at) return FALSE;
    cursor_t frame = {c->at, c->at + size, FALSE};
    c->at += size;
    const int flags = h[9];
    if (flags & (V24_COMPRESSION | V24_ENCRYPTION)) return TRUE;
    // The group byte and the data length indicator come before the data, as they are.
    const size_t extra = ((flags & V24_GROUPING) ? 1 : 0) + ((flags & V24_DATA_LENGTH) ? 4 : 0);
    if (take(&frame, nullptr, extra) < extra) return TRUE;
    frame.unsync = all_unsync || (flags & V24_UNSYNCHRONISATION);
    unsigned char look[FRAME_LOOK];
    const size_t seen = take(&frame, look, sizeof look);
    const size_t total = seen + take(&frame, nullptr, (size_t)size);
    take_frame(h, look, seen, total, tag, found);
    return TRUE;
}

// read_frames: every frame from c up to the padding, the end, or a frame that is broken.
static void read_frames(cursor_t *c, int version, BOOL all_unsync, id3_tag_t *tag)
{
    found_t found = {FALSE, FALSE, FALSE};
    for (;;) {
        unsigned char h[10]; // frame ID, size, two flag bytes
        if (take(c, h, sizeof h) < sizeof h) return;
        if (h[0] == 0 || !valid_id(h)) return;
        const BOOL whole = version == 3 ? read_v23_frame(c, h, tag, &found)
                                        : read_v24_frame(c, h, all_unsync, tag, &found);
        if (!whole) return;
    }
}

//==== Tags ====

long long id3_tag_length(const unsigned char *data, size_t length)
{
    static const unsigned char start[] = {'I', 'D', '3'};
    for (size_t i = 0; i < length && i < ID3_HEADER_LENGTH; i++) {
        if (i < sizeof start && data[i] != start[i]) return ID3_NO_TAG;
        if ((i == 3 || i == 4) && data[i] == 0xFF) return ID3_NO_TAG; // version, revision
        if (i >= 6 && (data[i] & 0x80)) return ID3_NO_TAG;            // syncsafe size
    }
    if (length < ID3_HEADER_LENGTH) return ID3_NEED_MORE;
    const long long size = syncsafe(data + 6);
    const BOOL footer = data[3] == 4 && (data[5] & TAG_FOOTER);
    return (long long)ID3_HEADER_LENGTH + size + (footer ? (long long)ID3_HEADER_LENGTH : 0);
}

// skip_extended_header: pass c over the extended header at its start: in v2.3 a size that
// leaves itself out (6 or 10), in v2.4 a syncsafe size of the whole. FALSE when it is broken.
static BOOL skip_extended_header(cursor_t *c, int version)
{
    unsigned char size_bytes[4];
    if (take(c, size_bytes, sizeof size_bytes) < sizeof size_bytes) return FALSE;
    if (version == 3) {
        const unsigned long long rest = big_endian(size_bytes, 4);
        return take(c, nullptr, (size_t)rest) == rest;
    }
    const long long whole = syncsafe(size_bytes);
    if (whole < (long long)sizeof size_bytes + 2) return FALSE;
    const size_t rest = (size_t)whole - sizeof size_bytes;
    return take(c, nullptr, rest) == rest;
}

BOOL id3_read(const unsigned char *data, size_t length, id3_tag_t *tag)
{
    memset(tag, 0, sizeof *tag);
    const long long whole = id3_tag_length(data, length);
    if (whole <= 0) return FALSE;
    tag->version = data[3];
    tag->length = whole;
    if ((long long)length < whole || (tag->version != 3 && tag->version != 4)) return FALSE;
    const int flags = data[5];
    const long long size = syncsafe(data + 6);
    // v2.3 undoes unsynchronisation over the whole tag, v2.4 frame by frame.
    cursor_t c = {data + ID3_HEADER_LENGTH, data + ID3_HEADER_LENGTH + size,
                  tag->version == 3 && (flags & TAG_UNSYNCHRONISATION)};
    if ((flags & TAG_EXTENDED_HEADER) && !skip_extended_header(&c, tag->version)) return TRUE;
    read_frames(&c, tag->version, tag->version == 4 && (flags & TAG_UNSYNCHRONISATION), tag);
    return TRUE;
}

void id3_title(const id3_tag_t *tag, char *dst, size_t size)
{
    if (size == 0) return;
    char whole[2 * TITLE_BYTES + 3]; // both texts and the separator between them
    const char *separator = tag->artist[0] != '\0' && tag->title[0] != '\0' ? " - " : "";
    const int length = snprintf(whole, sizeof whole, "%s%s%s", tag->artist, separator, tag->title);
    const size_t kept = length > 0 ? utf8_fit(whole, (size_t)length, size - 1) : 0;
    memcpy(dst, whole, kept);
    dst[kept] = '\0';
}
