// playlist.h - the playlists a station page hands out: knowing one, and the stream URLs in it
#ifndef KESTRUNE_PLAYLIST_H
#define KESTRUNE_PLAYLIST_H

#include "m3u8.h"
#include "types.h"
#include "url.h"

#include <cstddef>

// The kinds of playlist a response can be.
typedef enum {
    PLAYLIST_NONE, // not a playlist: the response is the stream
    PLAYLIST_PLS,  // [playlist] with File1=, File2=...
    PLAYLIST_M3U,  // .m3u/.m3u8: one URL a line; HLS is found in its body
    PLAYLIST_XSPF  // XML: the <location> of each <track>
} playlist_kind_t;

constexpr size_t PLAYLIST_MOST_BYTES = 65536; // the largest playlist body read
constexpr int PLAYLIST_MOST_ENTRIES = 64;     // entries kept; later ones are left out
static_assert(PLAYLIST_MOST_BYTES == M3U8_MOST_BYTES, "an HLS playlist is bounded as any other");

// The entries of one playlist, in the order they are to be tried.
typedef struct playlist_st {
    int count;    // entries kept, at most 64
    int left_out; // too long, or past the 64th
    char entries[PLAYLIST_MOST_ENTRIES]
                [sizeof(stream_url_t::text)]; // as written, at most URL_MOST_BYTES
} playlist_t;

playlist_kind_t playlist_kind_of(const char *content_type, const char *target);
// is_hls_playlist: an M3U body of length bytes is an HLS playlist: a line of it begins with an
// #EXT-X- tag, which announces media segments or variant streams rather than stream URLs.
BOOL is_hls_playlist(const char *body, size_t length);

BOOL parse_playlist(playlist_kind_t kind, const char *body, size_t length, const char *source,
                    playlist_t *list);

#endif
