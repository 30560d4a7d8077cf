// http.cpp - the HTTP exchange: the request, and the response header read once into the stream's
// record

#include "http.h"

#include "error.h"
#include "kestrune_lib.h"
#include "net.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <sys/socket.h>

//==== Shared state ====
stream_info_t stream_info; // written by get_http_header, once per connection
char header_buffer[2048];  // response header text, at most 2047 chars; get_http_header

static const char request_header[] = "GET / HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n";

//==== Request and response header ====

// send_request_header: send the fixed ICY request. Returns TRUE, or FALSE after reporting.
BOOL send_request_header()
{
    ssize_t sent = send(socket_handle, request_header, sizeof request_header - 1, MSG_NOSIGNAL);
    if (sent <= 0) {
        scream(MSG_ERROR, "failed to request header: %s\n", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// read_header_text: receive the response header into header_buffer one byte at a time, up to
// and including the blank line or 2047 bytes, so the first body byte stays on the connection.
// A close by the server ends the text. Returns TRUE, or FALSE after reporting a failed receive.
static BOOL read_header_text()
{
    memset(header_buffer, 0, sizeof header_buffer);
    for (size_t used = 0; used < sizeof header_buffer - 1; used++) {
        ssize_t got = receive(header_buffer + used, 1);
        if (got < 0 && caught_signal) catch_sig(caught_signal);
        if (got < 0 && stalled) return FALSE;
        if (got < 0) {
            scream(MSG_ERROR, "failed to read: %s\n", strerror(errno));
            return FALSE;
        }
        if (got == 0) break;
        if (strstr(header_buffer, "\r\n\r\n") != nullptr) break;
    }
    return TRUE;
}

// parse_meta_interval: the "icy-metaint:" value at text, read as an integer of automatic base
// (decimal, 0x hexadecimal, 0 octal) after leading blanks. No number gives 0; a number beyond
// the int range gives -1, so both are refused.
static int parse_meta_interval(const char *text)
{
    const char *digits = text + strlen("icy-metaint:");
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(digits, &end, 0);
    if (end == digits) return 0;
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return -1;
    return (int)value;
}

// header_value: the value of the header line that starts with key (given with its colon and
// matched without regard to case) into value, size bytes, blanks after the colon skipped and
// cut to fit; "" when there is no such line.
static void header_value(const char *key, char *value, size_t size)
{
    value[0] = '\0';
    const size_t key_length = strlen(key);
    for (const char *line = header_buffer; line != nullptr; line = strchr(line, '\n')) {
        if (*line == '\n') line++;
        if (strncasecmp(line, key, key_length) != 0) continue;
        const char *text = line + key_length;
        text += strspn(text, " \t");
        const size_t length = strcspn(text, "\r\n");
        (void)snprintf(value, size, "%.*s", (int)(length < size ? length : size - 1), text);
        return;
    }
}

// get_http_header: read the response header and take the station name, the metadata
// interval and the Content-Type from it. Writes header_buffer and info. Returns TRUE, or FALSE
// after reporting.
BOOL get_http_header(stream_info_t *info)
{
    if (!read_header_text()) return FALSE;

    const char *name_key = strstr(header_buffer, "icy-name:");
    if (name_key == nullptr) {
        scream(MSG_ERROR, "failed to find icy-name, not a shoutcast stream.\n");
        return FALSE;
    }
    info->name[0] = '\0';
    static_assert(sizeof info->name == 256, "the name's width below must match its size");
    (void)sscanf(name_key, "icy-name:%255[^\r]", info->name);
    header_value("content-type:", info->content_type, sizeof info->content_type);

    const char *interval_key = strstr(header_buffer, "icy-metaint:");
    if (interval_key == nullptr) {
        info->meta_interval = NO_META_INTERVAL;
        return TRUE;
    }
    info->meta_interval = parse_meta_interval(interval_key);
    if (info->meta_interval <= 0) {
        scream(MSG_ERROR, "invalid meta interval\n\n");
        return FALSE;
    }
    return TRUE;
}