// m3u8.h - HLS playlists (RFC 8216) read from memory: a master playlist's variants and audio
// renditions and the one to follow, a media playlist's segments, and the arithmetic of following
// a live one; pure, it keeps no state and does no I/O
#ifndef KESTRUNE_M3U8_H
#define KESTRUNE_M3U8_H

#include "types.h"

#include <cstddef>

//==== Bounds ====

// The largest playlist read, in bytes: as for every other playlist (playlist.h checks that its
// PLAYLIST_MOST_BYTES is the same).
constexpr size_t M3U8_MOST_BYTES = 65536;
// The longest line, in bytes, its line end (LF or CR LF) not counted; a longer one refuses the
// playlist. Every text taken from one line fits in M3U8_LINE_BYTES with its terminator.
constexpr size_t M3U8_LINE_MOST = 2047;
constexpr size_t M3U8_LINE_BYTES = M3U8_LINE_MOST + 1;
// The room of a CODECS, GROUP-ID, AUDIO or NAME value: at most 255 bytes and the terminator. A
// variant or rendition with a longer one is left out (counted in left_out).
constexpr size_t M3U8_NAME_BYTES = 256;
// Variants and audio renditions kept from a master playlist, the first ones in the file; the
// rest are counted in left_out.
constexpr int M3U8_MOST_VARIANTS = 64;
constexpr int M3U8_MOST_RENDITIONS = 64;
// Segments kept from a media playlist: the last ones, the newest of a live playlist; the oldest
// beyond this many are counted in left_out and keep their place in the numbering.
constexpr int M3U8_MOST_SEGMENTS = 1024;
// The longest target duration and segment duration taken, in seconds; longer refuses the
// playlist.
constexpr long long M3U8_MOST_SECONDS = 86400;
// The largest number a decimal-integer may be (BANDWIDTH, sequence numbers, byte ranges and
// offsets); larger refuses the playlist.
constexpr long long M3U8_MOST_NUMBER = 1000000000000000000LL;
// An initialization vector of AES-128: 128 bits.
constexpr size_t M3U8_IV_BYTES = 16;

//==== What a playlist holds ====

typedef enum {
    M3U8_MASTER, // variants (#EXT-X-STREAM-INF) and renditions (#EXT-X-MEDIA)
    M3U8_MEDIA   // segments (#EXTINF) with an #EXT-X-TARGETDURATION
} m3u8_kind_t;

// One variant stream of a master playlist.
typedef struct m3u8_variant_st {
    long long bandwidth;          // BANDWIDTH, bits per second; 0 when not given
    BOOL has_codecs;              // CODECS was given
    char codecs[M3U8_NAME_BYTES]; // CODECS as written ("mp4a.40.2,avc1.4d401f"); "" when none
    char audio[M3U8_NAME_BYTES];  // AUDIO, the GROUP-ID of its audio renditions; "" when none
    char uri[M3U8_LINE_BYTES];    // the URI line after the tag, as written (relative as a rule)
} m3u8_variant_t;

// One #EXT-X-MEDIA of TYPE=AUDIO.
typedef struct m3u8_rendition_st {
    char group[M3U8_NAME_BYTES]; // GROUP-ID
    char name[M3U8_NAME_BYTES];  // NAME; "" when not given
    BOOL is_default;             // DEFAULT=YES
    char uri[M3U8_LINE_BYTES];   // URI as written; "" when none: the audio is in the variants
} m3u8_rendition_t;

typedef struct m3u8_master_st {
    int variant_count;   // variants kept, at most M3U8_MOST_VARIANTS, at least 1 once parsed
    int rendition_count; // audio renditions kept, at most M3U8_MOST_RENDITIONS
    int left_out;        // variants and renditions not kept: past the bound, a name too long, a
                         // variant with no URI line, a rendition with no GROUP-ID
    m3u8_variant_t variants[M3U8_MOST_VARIANTS];       // in file order
    m3u8_rendition_t renditions[M3U8_MOST_RENDITIONS]; // in file order
} m3u8_master_t;

// The variant or rendition chosen for the audio.
typedef struct m3u8_choice_st {
    int variant;     // index in variants
    int rendition;   // index in renditions, -1 when the variant's own URI carries the audio
    const char *uri; // the URI to follow, in the master: variants[variant].uri or
                     // renditions[rendition].uri, to be resolved against the master's URL
} m3u8_choice_t;

typedef enum {
    M3U8_KEY_NONE,           // not encrypted
    M3U8_KEY_AES_128,        // whole segments in AES-128 CBC with PKCS7 padding
    M3U8_KEY_SAMPLE_AES,     // samples encrypted inside the container
    M3U8_KEY_SAMPLE_AES_CTR, // the same in CTR mode
    M3U8_KEY_OTHER           // a METHOD not known here
} m3u8_method_t;

// The #EXT-X-KEY in effect for a segment.
typedef struct m3u8_key_st {
    m3u8_method_t method;
    BOOL identity; // KEYFORMAT absent or "identity": the key file is the key itself; FALSE for
                   // a DRM system's KEYFORMAT, whose key cannot be fetched as a file
    BOOL has_iv;   // IV was given; when FALSE the IV is the segment's media sequence number
    unsigned char iv[M3U8_IV_BYTES]; // the IV, most significant byte first, when has_iv
    char uri[M3U8_LINE_BYTES];       // the key's URI as written; "" with M3U8_KEY_NONE
} m3u8_key_t;

typedef struct m3u8_segment_st {
    long long sequence;               // media sequence number
    long long discontinuity_sequence; // discontinuity sequence number
    long long duration_us;            // #EXTINF duration in microseconds, at most 86400 s;
                                      // digits past the sixth decimal are dropped
    BOOL discontinuity;               // an #EXT-X-DISCONTINUITY comes before it
    BOOL map;                         // an #EXT-X-MAP applies: fragmented MP4 (CMAF)
    BOOL has_range;                   // #EXT-X-BYTERANGE: a sub-range of the resource
    long long range_length;           // its bytes, when has_range
    long long range_offset;           // its first byte, given or following the previous one
    m3u8_key_t key;                   // the key in effect
    char uri[M3U8_LINE_BYTES];        // as written, relative as a rule
    char raw_title[M3U8_LINE_BYTES];  // the bytes after the #EXTINF duration's comma
    char title[M3U8_LINE_BYTES];      // raw_title, or from the attribute form title="T",
                                      // artist="A": "A - T", or just the one given
} m3u8_segment_t;

typedef enum {
    M3U8_TYPE_LIVE,  // no #EXT-X-PLAYLIST-TYPE: segments come and go
    M3U8_TYPE_EVENT, // segments are only added
    M3U8_TYPE_VOD    // the playlist never changes
} m3u8_type_t;

typedef struct m3u8_media_st {
    long long target_seconds;         // #EXT-X-TARGETDURATION, 1 to M3U8_MOST_SECONDS
    long long media_sequence;         // #EXT-X-MEDIA-SEQUENCE: the first segment's number; 0
    long long discontinuity_sequence; // #EXT-X-DISCONTINUITY-SEQUENCE; 0 when not given
    m3u8_type_t type;                 // #EXT-X-PLAYLIST-TYPE
    BOOL endlist;                     // #EXT-X-ENDLIST: no segment will be added
    BOOL has_map;                     // some segment kept has map set
    int left_out;                     // the oldest segments, past the bound, not kept
    int count;                        // segments kept, 0 to M3U8_MOST_SEGMENTS
    m3u8_segment_t segments[M3U8_MOST_SEGMENTS]; // in file order; only the first count are set
} m3u8_media_t;

// What a reload brings, against the last segment fetched.
typedef struct m3u8_news_st {
    int first;   // index of the first segment numbered after last; count when none is
    BOOL missed; // the first such segment is numbered beyond last + 1: segments were lost
    BOOL older;  // the newest segment is numbered below last: a stale copy or a new numbering
} m3u8_news_t;

//==== Reading ====
// Every reader takes a body of length bytes, names it by source (its URL) in messages, and
// checks it first: at most M3U8_MOST_BYTES, no NUL byte, no line longer than M3U8_LINE_MOST,
// "#EXTM3U" as its first line (a UTF-8 byte order mark before it is skipped), and either master
// tags (#EXT-X-STREAM-INF) or media tags (#EXTINF, #EXT-X-TARGETDURATION), not both. Lines end
// in LF or CR LF; blanks around a line are not part of it; tags and attribute names are matched
// as written (case counts), unknown tags are passed over. A refusal is reported once on
// standard error (MSG_ERROR) and the reader returns FALSE with no variant, rendition or segment
// in its result. The results are large (an m3u8_media_t is about 8.1 MiB, an m3u8_master_t
// about 320 KiB): keep them in static storage.

// m3u8_kind_of: whether the body is a master or a media playlist, into *kind. Returns TRUE, or
// FALSE after reporting a body that fails the checks above.
BOOL m3u8_kind_of(const char *body, size_t length, const char *source, m3u8_kind_t *kind);

// parse_m3u8_master: the variants and audio renditions of a master playlist into *master. An
// #EXT-X-STREAM-INF takes the next URI line (neither blank nor "#..."); attribute lists are read
// as RFC 8216 4.2 writes them: NAME=value pairs split at commas outside quoted strings. Renditions
// of other TYPEs than AUDIO are passed over. Returns TRUE with at least one variant, or FALSE
// after reporting a media playlist, a malformed attribute list or number, or no variant kept.
BOOL parse_m3u8_master(const char *body, size_t length, const char *source, m3u8_master_t *master);

// choose_m3u8_audio: the stream to record from a parsed master, into *choice:
// 1. when some variant is audio-only (CODECS lists only audio codecs: mp4a.*, mp3, ac-3, ec-3,
//    ac-4, opus, flac, alac), the audio-only variant of the highest BANDWIDTH;
// 2. else, when no variant gives CODECS, the variant of the highest BANDWIDTH;
// 3. else (the variants carry video), of the variants whose AUDIO group has a rendition with a
//    URI, the one of the highest BANDWIDTH, and of its group the first rendition with DEFAULT=YES
//    and a URI, else the first with a URI.
// Of equal bandwidths the first in the file wins. AC-3 and E-AC-3 count as audio here; whether
// they can be recorded is the caller's to say. Returns TRUE, or FALSE after reporting a master
// in which none of these applies.
BOOL choose_m3u8_audio(const m3u8_master_t *master, const char *source, m3u8_choice_t *choice);

// parse_m3u8_media: the segments of a media playlist and what applies to them into *media; only
// the first media->count entries of segments are written, so a short playlist touches little of
// the structure. A segment is a URI line after its #EXTINF; #EXT-X-BYTERANGE and
// #EXT-X-DISCONTINUITY apply to the next segment, #EXT-X-KEY and #EXT-X-MAP to every segment
// after them. Of several #EXT-X-KEY tags between two segments an identity KEYFORMAT wins over
// another. Past M3U8_MOST_SEGMENTS the oldest segments are left out (media->left_out), the
// numbering unchanged. Returns TRUE (a playlist of no segment yet included), or FALSE after
// reporting a master playlist, no #EXT-X-TARGETDURATION, a URI line with no #EXTINF before it,
// a malformed tag, number or attribute list, a byte range with no offset that follows no range
// of the same URI, or a key other than NONE with no URI.
BOOL parse_m3u8_media(const char *body, size_t length, const char *source, m3u8_media_t *media);

//==== Following a live playlist ====

// m3u8_live_start: the index of the segment a recording begins with. With #EXT-X-ENDLIST the
// first; otherwise the last one that starts at least three target durations before the end of
// the playlist (the sum of the durations), so that the recording does not wait on a server
// still writing; the first when the playlist is shorter than that. 0 when there is no segment.
int m3u8_live_start(const m3u8_media_t *media);

// m3u8_reload_ms: how long to wait before the next reload, in milliseconds, counted from when
// the last reload began: the target duration after the first load or a reload that changed the
// playlist (changed TRUE), half of it after one that did not.
long m3u8_reload_ms(const m3u8_media_t *media, BOOL changed);

// m3u8_news: which segments of a reloaded playlist follow last, the media sequence number of
// the last segment fetched (-1 when none was). Numbers are compared, never positions, so a
// playlist that dropped old segments while adding new ones is followed exactly.
m3u8_news_t m3u8_news(const m3u8_media_t *media, long long last);

#endif
