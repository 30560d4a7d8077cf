// http.h - the request and the response header of one connection
#ifndef KESTRUNE_HTTP_H
#define KESTRUNE_HTTP_H

#include "types.h"

#include <cstddef>

constexpr int NO_META_INTERVAL = -1; // meta_interval of a stream without metadata

// The stream as its response header announced it.
typedef struct StreamInfoSt {
    int meta_interval;      // audio bytes between metadata length bytes, or NO_META_INTERVAL
    char name[256];         // station name, at most 255 chars
    char content_type[128]; // the Content-Type value, at most 127 chars; "" when absent
} stream_info_t;

//==== Shared state ====
extern stream_info_t stream_info; // written by get_http_header, once per connection
extern char header_buffer[2048];  // response header text, at most 2047 chars; get_http_header

//==== Request and response header ====
BOOL send_request_header();
BOOL get_http_header(stream_info_t *info);

#endif
