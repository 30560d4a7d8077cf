// url.h - stream URLs, http and https: parse one, resolve a reference against it, and the classic
// host and port
#ifndef KESTRUNE_URL_H
#define KESTRUNE_URL_H

#include "types.h"

#include <cstddef>

constexpr int HTTP_DEFAULT_PORT = 80;
constexpr int HTTPS_DEFAULT_PORT = 443;

// The longest URL kept, in bytes: as long as a response header may be, so that a Location (a
// CDN's signed URL, say) or a playlist entry always fits whole.
constexpr size_t URL_MOST_BYTES = 16 * 1024;

// Where a stream is asked for. The classic -h/-p form has no URL text and its fixed request.
typedef struct stream_url_st {
    BOOL classic;                  // -h/-p: the fixed request, no Host line, no redirects
    BOOL secure;                   // https: the connection speaks TLS; never in the classic form
    char text[URL_MOST_BYTES + 1]; // the absolute URL, at most URL_MOST_BYTES; "" if classic
    char host[512];      // the name or address to connect to, an IPv6 literal without brackets
    int port;            // the port to connect to
    char authority[560]; // the Host line's value: host (bracketed for IPv6), ":port" unless the
                         // scheme's default (80 for http, 443 for https)
    char target[URL_MOST_BYTES + 1]; // the request target: the path ("/" when empty), "?query"
} stream_url_t;

BOOL parse_stream_url(const char *text, stream_url_t *url);
BOOL resolve_reference(const stream_url_t *base, const char *reference, stream_url_t *url);
void classic_url(const char *host, int port, stream_url_t *url);
void url_as_text(const stream_url_t *url, char *text, size_t size);

#endif
