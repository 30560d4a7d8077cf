// http.h - the request, the response header of one connection, and opening a stream URL
#ifndef KESTRUNE_HTTP_H
#define KESTRUNE_HTTP_H

#include "media.h"
#include "types.h"
#include "url.h"

#include <cstddef>

constexpr int NO_META_INTERVAL = -1; // meta_interval of a stream without metadata

// The longest response header read, its blank line included; a longer one is refused.
constexpr size_t HEADER_MOST_BYTES = 16 * 1024;
static_assert(URL_MOST_BYTES >= HEADER_MOST_BYTES, "a Location always fits a URL");

// The stream as its response header announced it.
typedef struct stream_info_st {
    int meta_interval; // audio bytes between metadata length bytes, or NO_META_INTERVAL
    char name[256];    // station name, at most 255 chars
    char genre[256];   // the icy-genre, at most 255 bytes, UTF-8; "" when absent
    char content_type[CONTENT_TYPE_BYTES]; // the Content-Type value, at most 127; "" if absent
} stream_info_t;

// A response header, parsed once; keys are matched without regard to case.
typedef struct http_response_st {
    int status;             // the status code, 0 when the first line has none
    char status_line[256];  // the first line in printable form, at most 255 chars
    BOOL has_name;          // an icy-name line is there
    char name[256];         // its value in UTF-8 (text_to_utf8), at most 255 bytes
    BOOL has_genre;         // an icy-genre line is there
    char genre[256];        // its value in UTF-8, blanks after the colon left out, at most 255
    BOOL has_meta_interval; // an icy-metaint line is there
    int meta_interval;      // its value, 0 or -1 when unusable; else NO_META_INTERVAL
    char content_type[CONTENT_TYPE_BYTES]; // the Content-Type value, at most 127; "" if absent
    char location[HEADER_MOST_BYTES + 1];  // the Location value; "" when absent
    long content_length; // the Content-Length value, -1 when absent or not a number
} http_response_t;

// An HLS playlist that open_stream found where a stream was looked for: it is recorded by
// other means than a stream's.
typedef struct hls_found_st {
    BOOL found;       // the last open_stream found one
    stream_url_t url; // its URL, after redirects
    const char *body; // its body, good until the next open_stream
    size_t length;    // its bytes
} hls_found_t;

//==== Shared state ====
extern stream_info_t stream_info;                 // written by get_http_header, once per connection
extern char header_buffer[HEADER_MOST_BYTES + 1]; // the response header; read_response
extern size_t header_length;                      // its bytes, which may hold a NUL
extern http_response_t response; // the latest response header's record; read_response
extern char user_agent[64];      // the User-Agent of URL mode, "kestrune/<version>"; main
extern hls_found_t hls_found;    // an HLS playlist in place of a stream; open_stream

//==== Request ====
int format_request(const stream_url_t *url, char *request, size_t size);
BOOL send_request(const stream_url_t *url);
BOOL send_request_header();

//==== Response header ====
BOOL read_response(http_response_t *record);
BOOL get_http_header(stream_info_t *info);

//==== Fetching a whole body ====

// A body fetched whole, in memory that grows as it comes; fetched_release frees it.
typedef struct fetched_st {
    unsigned char *data; // the bytes, or nullptr before the first fetch
    size_t length;       // bytes in data
    size_t room;         // bytes data has room for
    BOOL too_large;      // the last fetch failed for a body over its bound, announced or sent
} fetched_t;

// fetch_url: GET url, following redirects, and read its whole body into body, reused from
// fetch to fetch: up to the Content-Length, or the server's close. A body of more than most
// bytes, announced or sent, is refused, and so is a status outside 2xx and a body that ends
// before its Content-Length; body->too_large tells the first of these from the others. *final
// gets the URL that answered, for resolving what the body names. The connection is closed
// after. Returns TRUE, or FALSE after reporting (quietly for a signal, which the run acts
// upon).
BOOL fetch_url(const stream_url_t *url, size_t most, fetched_t *body, stream_url_t *final);

// fetched_grow: room in body for wanted more bytes after its length, the memory doubled as
// needed. Returns FALSE when the memory is not there, body as it was.
BOOL fetched_grow(fetched_t *body, size_t wanted);

// fetched_release: free body's memory.
void fetched_release(fetched_t *body);

//==== Opening a stream ====

// open_stream: open url as a stream, following redirects and playlists; an HLS playlist met on
// the way is not followed but kept in hls_found (found TRUE), the connection closed. Returns
// TRUE, or FALSE after reporting.
BOOL open_stream(const stream_url_t *url);

#endif
