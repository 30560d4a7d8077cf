// url.h - stream URLs, http and https: parse one, resolve a reference against it, and the classic
// host and port
#ifndef KESTRUNE_URL_H
#define KESTRUNE_URL_H

#include "types.h"

#include <cstddef>

constexpr int HTTP_DEFAULT_PORT = 80;
constexpr int HTTPS_DEFAULT_PORT = 443;

// Where a stream is asked for. The classic -h/-p form has no URL text and its fixed request.
typedef struct stream_url_st {
    BOOL classic;        // -h/-p: the fixed request, no Host line, no redirects
    BOOL secure;         // https: the connection speaks TLS; never in the classic form
    char text[2048];     // the absolute URL, at most 2047 chars; "" in the classic form
    char host[512];      // the name or address to connect to, an IPv6 literal without brackets
    int port;            // the port to connect to
    char authority[560]; // the Host line's value: host (bracketed for IPv6), ":port" unless the
                         // scheme's default (80 for http, 443 for https)
    char target[2048];   // the request target: the path, "/" when empty, and "?query"
} stream_url_t;

BOOL parse_stream_url(const char *text, stream_url_t *url);
BOOL resolve_reference(const stream_url_t *base, const char *reference, stream_url_t *url);
void classic_url(const char *host, int port, stream_url_t *url);

#endif
