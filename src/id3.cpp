// id3.cpp - the ID3v2.4 tag at the head of a track file, built into the caller's buffer
//
// A track file is written once, front to back, while the stream plays, and never rewritten;
// so its tag is known whole when the file opens and goes first. It is a header and a few
// frames, laid out here by hand (ID3v2.4.0 main structure and native frames).

#include "id3.h"

#include "text.h"

#include <cstdio>
#include <cstring>

// The tag's own header: the identifier, version 2.4.0, no flag.
static const unsigned char tag_identifier[] = {'I', 'D', '3'};
constexpr unsigned char TAG_MAJOR = 4;
constexpr unsigned char TAG_REVISION = 0;
constexpr unsigned char ENCODING_UTF8 = 3; // the first byte of a text frame
constexpr size_t SYNCSAFE_MOST = (size_t)1 << 28;

// Where the tag is being laid out.
typedef struct tag_out_st {
    unsigned char *bytes; // the caller's buffer
    size_t size;          // its bytes
    size_t used;          // bytes laid out so far
    BOOL overflow;        // something did not fit: the tag is no good
} tag_out_t;

void id3_syncsafe(unsigned char *out, size_t value)
{
    out[0] = (unsigned char)((value >> 21) & 0x7F);
    out[1] = (unsigned char)((value >> 14) & 0x7F);
    out[2] = (unsigned char)((value >> 7) & 0x7F);
    out[3] = (unsigned char)(value & 0x7F);
}

// put: length bytes at data onto the tag, unless they do not fit.
static void put(tag_out_t *out, const void *data, size_t length)
{
    if (out->overflow || length > out->size - out->used) {
        out->overflow = TRUE;
        return;
    }
    memcpy(out->bytes + out->used, data, length);
    out->used += length;
}

// put_frame_header: the header of frame id (four characters) whose content, after the header,
// is length bytes: the id, the syncsafe size, no status or format flag.
static void put_frame_header(tag_out_t *out, const char *id, size_t length)
{
    unsigned char header[ID3_HEADER_BYTES] = {0};
    memcpy(header, id, 4);
    id3_syncsafe(header + 4, length);
    put(out, header, sizeof header);
}

// clean_text: text as a frame holds it, into dst, size bytes: printable (see id3_build_tag),
// at most size - 1 bytes, the blanks around it cut.
static void clean_text(char *dst, size_t size, const char *text)
{
    printable(dst, size, text, FALSE);
    size_t length = strlen(dst);
    while (length > 0 && (dst[length - 1] == ' ' || dst[length - 1] == '\t'))
        length--;
    dst[length] = '\0';
    size_t skip = strspn(dst, " \t");
    memmove(dst, dst + skip, length - skip + 1);
}

// put_text_frame: the text frame id holding text, made clean; none when that leaves no text.
static void put_text_frame(tag_out_t *out, const char *id, const char *text)
{
    char clean[ID3_TEXT_MOST + 1];
    clean_text(clean, sizeof clean, text);
    const size_t length = strlen(clean);
    if (length == 0) return;
    put_frame_header(out, id, 1 + length);
    put(out, &ENCODING_UTF8, 1);
    put(out, clean, length);
}

// put_title: TPE1 and TIT2 from an "Artist - Title" split at its first " - ", when both sides
// hold text; else TIT2 alone, the whole title.
static void put_title(tag_out_t *out, const char *title)
{
    char clean[ID3_TEXT_MOST + 1];
    clean_text(clean, sizeof clean, title);
    char *dash = strstr(clean, " - ");
    if (dash != nullptr) {
        *dash = '\0';
        char artist[sizeof clean];
        char name[sizeof clean];
        clean_text(artist, sizeof artist, clean);
        clean_text(name, sizeof name, dash + 3);
        if (artist[0] != '\0' && name[0] != '\0') {
            put_text_frame(out, "TIT2", name);
            put_text_frame(out, "TPE1", artist);
            return;
        }
        *dash = ' ';
    }
    put_text_frame(out, "TIT2", clean);
}

// put_url_frame: WORS holding url, at most ID3_URL_MOST bytes of it, each byte that is not
// printable ASCII written %XX; none for an empty URL.
static void put_url_frame(tag_out_t *out, const char *url)
{
    size_t length = strlen(url);
    if (length > ID3_URL_MOST) length = ID3_URL_MOST;
    if (length == 0) return;
    size_t encoded = 0;
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = (unsigned char)url[i];
        encoded += c > 0x20 && c < 0x7F ? 1 : 3;
    }
    put_frame_header(out, "WORS", encoded);
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = (unsigned char)url[i];
        char escaped[4];
        if (c > 0x20 && c < 0x7F) {
            put(out, &c, 1);
            continue;
        }
        (void)snprintf(escaped, sizeof escaped, "%%%02X", c);
        put(out, escaped, 3);
    }
}

// put_time_frame: TDRC holding began in UTC as YYYY-MM-DDTHH:MM:SS; none when the time has no
// such form.
static void put_time_frame(tag_out_t *out, time_t began)
{
    struct tm utc;
    char text[32];
    if (gmtime_r(&began, &utc) == nullptr) return;
    if (strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc) == 0) return;
    put_text_frame(out, "TDRC", text);
}

size_t id3_build_tag(unsigned char *tag, size_t size, const id3_fields_t *fields)
{
    tag_out_t out = {tag, size, 0, FALSE};
    unsigned char header[ID3_HEADER_BYTES] = {0};
    memcpy(header, tag_identifier, sizeof tag_identifier);
    header[3] = TAG_MAJOR;
    header[4] = TAG_REVISION;
    put(&out, header, sizeof header); // flags and size 0 until the frames are laid out
    put_title(&out, fields->title);
    put_text_frame(&out, "TRSN", fields->station);
    put_url_frame(&out, fields->url);
    put_text_frame(&out, "TCON", fields->genre);
    put_time_frame(&out, fields->began);
    put_text_frame(&out, "TSSE", fields->encoder);
    if (out.overflow || out.used - ID3_HEADER_BYTES >= SYNCSAFE_MOST) return 0;
    id3_syncsafe(tag + 6, out.used - ID3_HEADER_BYTES);
    return out.used;
}
