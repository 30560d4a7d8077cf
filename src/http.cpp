// http.cpp - the HTTP exchange: the request, the response header read once into a record, and
// the redirects and playlists of a stream URL

#include "http.h"

#include "charset.h"
#include "error.h"
#include "net.h"
#include "playlist.h"
#include "text.h"
#include "wait.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

//==== Shared state ====
stream_info_t stream_info;                 // written by get_http_header, once per connection
char header_buffer[HEADER_MOST_BYTES + 1]; // the response header; read_response
size_t header_length = 0;                  // its bytes, which may hold a NUL
http_response_t response;                  // the latest response header's record; read_response
char user_agent[64] = "kestrune";          // the User-Agent of URL mode, "kestrune/<version>"; main
hls_found_t hls_found;                     // an HLS playlist in place of a stream; open_stream

// The request of the classic -h/-p form, byte for byte what servers of that kind expect.
static const char classic_request[] = "GET / HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n";

constexpr int MOST_REDIRECTS = 5; // hops followed from the URL given
// Playlists followed in a chain: the one given and two more, each an entry of the one before.
// Stations nest one at times; deeper chains are loops or mistakes.
constexpr int MOST_PLAYLISTS = 3;

static char playlist_body[PLAYLIST_MOST_BYTES + 1]; // a playlist's body and one byte too many

// Requests one try of a stream URL may make, through every redirect and playlist: a playlist
// that lists itself, or a fan of playlists, ends there.
constexpr int MOST_REQUESTS = 64;

// The URLs requested in this try, each once, kept in their own copies; the try gave up
// (attempt_spent) once it would have made a request more.
static char *attempted[MOST_REQUESTS];
static int attempt_requests = 0;
static BOOL attempt_spent = FALSE;
static const char *attempt_origin = ""; // the URL the try began with

//==== Request ====

// format_request: the request for url into request, size bytes: the classic one, or in URL
// mode the target, the Host line, the User-Agent and the ICY metadata line. Returns the
// length, or -1 when it does not fit.
int format_request(const stream_url_t *url, char *request, size_t size)
{
    const int length = url->classic ? snprintf(request, size, "%s", classic_request)
                                    : snprintf(request, size,
                                               "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: %s\r\n"
                                               "Icy-MetaData:1\r\n\r\n",
                                               url->target, url->authority, user_agent);
    return length < 0 || (size_t)length >= size ? -1 : length;
}

// send_request: send the request for url whole. Returns TRUE, or FALSE after reporting.
BOOL send_request(const stream_url_t *url)
{
    char request[sizeof url->target + sizeof url->authority + sizeof user_agent + 64];
    const int length = format_request(url, request, sizeof request);
    if (length < 0) {
        scream(MSG_ERROR, "failed to request header: request too long\n");
        return FALSE;
    }
    return send_whole(request, (size_t)length);
}

// send_request_header: send the classic request. Returns TRUE, or FALSE after reporting.
BOOL send_request_header()
{
    stream_url_t classic;
    classic_url("", 0, &classic);
    return send_request(&classic);
}

//==== Response header ====

// header_complete: whether the header's bytes so far end with its blank line: a line end (LF
// or CRLF) right after another.
static BOOL header_complete()
{
    const char *end = header_buffer + header_length;
    if (header_length >= 2 && end[-1] == '\n' && end[-2] == '\n') return TRUE;
    return header_length >= 3 && memcmp(end - 3, "\n\r\n", 3) == 0;
}

// report_header_end: say why the header's receive failed: a deadline that passed (see
// read_header_text), else the close or the failure, unless said already or a signal's.
static void report_header_end()
{
    if (connection_end.how == CONNECTION_STALLED && !connection_end.reported) {
        connection_end.reported = TRUE;
        scream(MSG_ERROR, "no whole response header from the server in %d s\n", stall_seconds);
        return;
    }
    report_connection_end("failed to read: ");
}

// receive_header: the bytes of the header into header_buffer, one at a time (see
// read_header_text). Returns TRUE, or FALSE after reporting.
static BOOL receive_header()
{
    while (header_length < HEADER_MOST_BYTES) {
        const ssize_t got = receive(header_buffer + header_length, 1);
        if (got == 0) return TRUE;
        if (got < 0) {
            report_header_end();
            return FALSE;
        }
        header_length++;
        if (header_complete()) return TRUE;
    }
    scream(MSG_ERROR, "response header too long: more than %zu bytes\n", HEADER_MOST_BYTES);
    return FALSE;
}

// read_header_text: receive the response header into header_buffer one byte at a time, up to
// and including its blank line, so that the first body byte stays on the connection. Lines
// may end in CRLF or a bare LF, and a NUL ends nothing. A close by the server ends the text.
// However the bytes come, the whole header must be there within the stall time, so that a
// server that trickles it cannot hold the run. Returns TRUE, or FALSE after reporting a failed
// receive (quietly for a signal), a header too slow or one longer than HEADER_MOST_BYTES.
static BOOL read_header_text()
{
    memset(header_buffer, 0, sizeof header_buffer);
    header_length = 0;
    set_receive_deadline(now_ms() + (long long)stall_seconds * 1000);
    const BOOL whole = receive_header();
    set_receive_deadline(0);
    return whole;
}

// parse_meta_interval: an "icy-metaint" value, read as a decimal integer after leading blanks;
// leading zeros are only zeros. No number gives 0; a number beyond the int range gives -1, so
// both are refused.
static int parse_meta_interval(const char *digits)
{
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(digits, &end, 10);
    if (end == digits) return 0;
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return -1;
    return (int)value;
}

// header_value: the value of the first header line whose key is key (given with its colon and
// matched without regard to case) into value, size bytes, cut to fit; it ends at a carriage
// return, a line feed or a NUL. Blanks after the colon are skipped when skip_blanks. Returns FALSE,
// value "", when there is no such line.
static BOOL header_value(const char *key, char *value, size_t size, BOOL skip_blanks)
{
    value[0] = '\0';
    const size_t key_length = strlen(key);
    const char *const end = header_buffer + header_length;
    // The status line has no key; every line after it may.
    const char *line_end = static_cast<const char *>(memchr(header_buffer, '\n', header_length));
    while (line_end != nullptr) {
        const char *line = line_end + 1;
        line_end = static_cast<const char *>(memchr(line, '\n', (size_t)(end - line)));
        const char *stop = line_end != nullptr ? line_end : end;
        if ((size_t)(stop - line) < key_length || strncasecmp(line, key, key_length) != 0) continue;
        const char *text = line + key_length;
        while (skip_blanks && text < stop && (*text == ' ' || *text == '\t'))
            text++;
        // The value ends at its line end, a carriage return or a NUL, whichever comes first.
        const char *cr = static_cast<const char *>(memchr(text, '\r', (size_t)(stop - text)));
        if (cr != nullptr) stop = cr;
        const size_t length = (size_t)(stop - text);
        (void)snprintf(value, size, "%.*s", (int)(length < size ? length : size - 1), text);
        return TRUE;
    }
    return FALSE;
}

// header_text: as header_value, the value of the first line whose key is key, into text (size
// bytes) in UTF-8: the whole value is converted (text_to_utf8), so that the guess sees all of
// it, and then cut to fit. Returns FALSE, text "", when there is no such line.
static BOOL header_text(const char *key, char *text, size_t size, BOOL skip_blanks)
{
    static char value[sizeof header_buffer]; // the whole line's value, however long
    const BOOL found = header_value(key, value, sizeof value, skip_blanks);
    text_to_utf8(text, size, value, strlen(value));
    return found;
}

// parse_status: the status line and its code into record: "HTTP/x.y NNN ..." or "ICY NNN ...";
// code 0 when the line has none.
static void parse_status(http_response_t *record)
{
    char first_line[sizeof record->status_line];
    const size_t length = strcspn(header_buffer, "\r\n");
    (void)snprintf(first_line, sizeof first_line, "%.*s",
                   (int)(length < sizeof first_line ? length : sizeof first_line - 1),
                   header_buffer);
    printable(record->status_line, sizeof record->status_line, first_line, FALSE);
    record->status = 0;
    const char *blank = strchr(record->status_line, ' ');
    const BOOL known = strncmp(record->status_line, "HTTP/", 5) == 0 ||
                       strncmp(record->status_line, "ICY ", 4) == 0;
    if (!known || blank == nullptr) return;
    int code = 0;
    if (sscanf(blank, " %3d", &code) == 1 && code >= 100 && code <= 999) record->status = code;
}

// read_response: read the response header and parse it once into record: status, station
// name and genre (in UTF-8), metadata interval, Content-Type and Location. Writes
// header_buffer. Returns TRUE, or FALSE after reporting a failed receive.
BOOL read_response(http_response_t *record)
{
    if (!read_header_text()) return FALSE;
    memset(record, 0, sizeof *record);
    parse_status(record);
    // The name as sent, a blank after the colon included; the genre, which names no file,
    // without one.
    record->has_name = header_text("icy-name:", record->name, sizeof record->name, FALSE);
    record->has_genre = header_text("icy-genre:", record->genre, sizeof record->genre, TRUE);
    char interval[sizeof header_buffer]; // the whole line's value, however many digits
    record->has_meta_interval = header_value("icy-metaint:", interval, sizeof interval, FALSE);
    record->meta_interval =
        record->has_meta_interval ? parse_meta_interval(interval) : NO_META_INTERVAL;
    (void)header_value("content-type:", record->content_type, sizeof record->content_type, TRUE);
    (void)header_value("location:", record->location, sizeof record->location, TRUE);
    // A body in the chunked coding is taken off it below, whatever the status.
    char coding[64];
    (void)header_value("transfer-encoding:", coding, sizeof coding, TRUE);
    const BOOL chunked = strcasestr(coding, "chunked") != nullptr;
    set_chunked_body(chunked);
    char length[32];
    record->content_length = -1;
    if (header_value("content-length:", length, sizeof length, TRUE)) {
        char *end = nullptr;
        errno = 0;
        const long value = strtol(length, &end, 10);
        if (end != length && errno == 0 && value >= 0) record->content_length = value;
    }
    if (chunked) record->content_length = -1; // the coding, not a length, ends the body
    return TRUE;
}

// take_stream: the stream's record from a response that carries a stream: one with icy-name,
// icy-metaint or an audio Content-Type (its name then empty), and its genre ("" without
// icy-genre). Writes info. Returns TRUE, or FALSE after reporting.
static BOOL take_stream(const http_response_t *record, stream_info_t *info)
{
    const BOOL audio_type = strncasecmp(record->content_type, "audio/", 6) == 0;
    if (!record->has_name && !record->has_meta_interval && !audio_type) {
        scream(MSG_ERROR, "failed to find icy-name, not a shoutcast stream.\n");
        return FALSE;
    }
    static_assert(sizeof info->name == sizeof record->name, "the name is copied whole");
    memcpy(info->name, record->name, sizeof info->name);
    static_assert(sizeof info->genre == sizeof record->genre, "and the genre");
    memcpy(info->genre, record->genre, sizeof info->genre);
    static_assert(sizeof info->content_type == sizeof record->content_type, "so is the type");
    memcpy(info->content_type, record->content_type, sizeof info->content_type);
    info->meta_interval = record->meta_interval;
    if (record->has_meta_interval && info->meta_interval <= 0) {
        scream(MSG_ERROR, "invalid meta interval\n\n");
        return FALSE;
    }
    return TRUE;
}

// get_http_header: read the response header and take the stream's name, genre, metadata
// interval and Content-Type from it. Writes header_buffer, response and info. Returns TRUE, or
// FALSE after reporting.
BOOL get_http_header(stream_info_t *info)
{
    if (!read_response(&response)) return FALSE;
    return take_stream(&response, info);
}

//==== Opening a stream ====

// is_redirect: TRUE for the statuses whose Location is followed.
static BOOL is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// read_playlist: the body of the playlist at url, up to the server's close or the
// Content-Length, into playlist_body; then the connection is closed and forgotten. Writes
// *length. Returns TRUE, or FALSE after reporting a failed receive or a body over
// PLAYLIST_MOST_BYTES.
static BOOL read_playlist(const stream_url_t *url, size_t *length)
{
    const long announced = response.content_length;
    if (announced > (long)PLAYLIST_MOST_BYTES) {
        scream(MSG_ERROR, "playlist too large: %s is more than %zu bytes\n", url->text,
               PLAYLIST_MOST_BYTES);
        return FALSE;
    }
    const size_t wanted = announced >= 0 ? (size_t)announced : sizeof playlist_body;
    size_t used = 0;
    while (used < wanted) {
        ssize_t got = receive(playlist_body + used, wanted - used);
        if (got < 0) {
            char what[sizeof url->text + 64];
            (void)snprintf(what, sizeof what, "failed to read the playlist %s: ", url->text);
            report_connection_end(what);
            return FALSE;
        }
        if (got == 0) break;
        used += (size_t)got;
    }
    if (used > PLAYLIST_MOST_BYTES) {
        scream(MSG_ERROR, "playlist too large: %s is more than %zu bytes\n", url->text,
               PLAYLIST_MOST_BYTES);
        return FALSE;
    }
    // The close that ended the playlist is not the stream's end.
    drop_connection();
    clear_connection_end();
    *length = used;
    return TRUE;
}

static BOOL open_url(const stream_url_t *url, int playlists);

//==== One try's requests ====

// begin_attempt: a try of origin begins: nothing requested yet.
static void begin_attempt(const char *origin)
{
    for (int i = 0; i < attempt_requests; i++)
        free(attempted[i]);
    attempt_requests = 0;
    attempt_spent = FALSE;
    attempt_origin = origin;
}

// was_requested: whether this try has asked for text already.
static BOOL was_requested(const char *text)
{
    for (int i = 0; i < attempt_requests; i++)
        if (strcmp(attempted[i], text) == 0) return TRUE;
    return FALSE;
}

// note_request: count a request for text in this try. Returns TRUE, or FALSE after reporting
// once that the try has made MOST_REQUESTS already (or, quietly, when memory ran out).
static BOOL note_request(const char *text)
{
    if (attempt_spent) return FALSE;
    if (attempt_requests == MOST_REQUESTS) {
        attempt_spent = TRUE;
        scream(MSG_ERROR, "too many requests: more than %d in one try from %s\n", MOST_REQUESTS,
               attempt_origin);
        return FALSE;
    }
    char *copy = strdup(text);
    if (copy == nullptr) {
        scream(MSG_ERROR, "failed to request %s: out of memory\n", text);
        return FALSE;
    }
    attempted[attempt_requests++] = copy;
    return TRUE;
}

// follow_playlist: read the playlist at url, of the given kind, the playlists-th in a chain,
// and open its entries in order, each resolved against url, until one opens as a stream. A
// failed entry has been reported by the step that failed. Returns TRUE, or FALSE after
// reporting.
static BOOL follow_playlist(const stream_url_t *url, playlist_kind_t kind, int playlists)
{
    static playlist_t lists[MOST_PLAYLISTS]; // the playlists of the chain being tried
    if (playlists == MOST_PLAYLISTS) {
        scream(MSG_ERROR, "playlists nested too deep: %s is the %dth in a chain\n", url->text,
               MOST_PLAYLISTS + 1);
        return FALSE;
    }
    playlist_t *list = &lists[playlists];
    size_t length = 0;
    if (!read_playlist(url, &length)) return FALSE;
    if (kind == PLAYLIST_M3U && is_hls_playlist(playlist_body, length)) {
        // A station's page may list its HLS playlist among others; it is taken where found.
        memset(&stream_info, 0, sizeof stream_info);
        stream_info.meta_interval = NO_META_INTERVAL;
        hls_found.found = TRUE;
        hls_found.url = *url;
        hls_found.body = playlist_body;
        hls_found.length = length;
        return TRUE;
    }
    if (!parse_playlist(kind, playlist_body, length, url->text, list)) return FALSE;
    scream(MSG_VERBOSE, "playlist %s: %d %s\n", url->text, list->count,
           list->count == 1 ? "entry" : "entries");
    if (list->left_out > 0)
        scream(MSG_VERBOSE, "playlist %s: %d entries left out (too long, or past the %dth)\n",
               url->text, list->left_out, PLAYLIST_MOST_ENTRIES);
    for (int i = 0; i < list->count; i++) {
        scream(MSG_VERBOSE, "trying playlist entry %d: %s\n", i + 1, list->entries[i]);
        stream_url_t entry;
        if (!resolve_reference(url, list->entries[i], &entry)) continue;
        if (was_requested(entry.text)) {
            scream(MSG_VERBOSE, "playlist entry %d: %s was tried already\n", i + 1, entry.text);
            continue;
        }
        if (open_url(&entry, playlists + 1)) return TRUE;
        // The run stops, or the try has spent its requests: no further entry is tried.
        if (caught_signal || attempt_spent) return FALSE;
    }
    scream(MSG_ERROR, "no entry of the playlist %s could be played\n", url->text);
    return FALSE;
}

// open_url: connect to url, send its request and read the response header up to the first
// body byte, url being reached through `playlists` playlists. In URL mode redirects are
// followed, at most MOST_REDIRECTS hops and never to a URL this try has asked for; a playlist
// is followed to one of its entries not asked for yet; a status outside 2xx ends it. The try
// makes at most MOST_REQUESTS requests. Writes stream_info and
// response. Returns TRUE, or FALSE after reporting.
static BOOL open_url(const stream_url_t *url, int playlists)
{
    // The URLs of this try at each step of a playlist chain, the first the one given.
    static stream_url_t chains[MOST_PLAYLISTS + 1][MOST_REDIRECTS + 1];
    stream_url_t *visited = chains[playlists];
    visited[0] = *url;
    for (int hops = 0;; hops++) {
        const stream_url_t *at = &visited[hops];
        if (hops > 0) scream(MSG_VERBOSE, "redirected to %s\n", at->text);
        drop_connection();
        if (!at->classic && !note_request(at->text)) return FALSE;
        if (!open_connection(at->host, at->port)) return FALSE;
        if (at->secure && !secure_connection(at->host)) return FALSE;
        if (!send_request(at)) return FALSE;
        if (at->classic) return get_http_header(&stream_info);
        if (!read_response(&response)) return FALSE;
        if (response.status >= 200 && response.status <= 299) {
            const playlist_kind_t kind = playlist_kind_of(response.content_type, at->target);
            if (kind == PLAYLIST_NONE) return take_stream(&response, &stream_info);
            return follow_playlist(at, kind, playlists);
        }
        if (!is_redirect(response.status)) {
            scream(MSG_ERROR, "the server refused %s: %s\n", at->text,
                   response.status_line[0] != '\0' ? response.status_line : "(no status line)");
            return FALSE;
        }
        if (response.location[0] == '\0') {
            scream(MSG_ERROR, "redirect without a Location from %s: %s\n", at->text,
                   response.status_line);
            return FALSE;
        }
        if (hops == MOST_REDIRECTS) {
            scream(MSG_ERROR, "too many redirects: more than %d from %s\n", MOST_REDIRECTS,
                   visited[0].text);
            return FALSE;
        }
        if (!resolve_reference(at, response.location, &visited[hops + 1])) return FALSE;
        // Back to a URL this try has asked for, in this chain of redirects or before it.
        if (was_requested(visited[hops + 1].text)) {
            scream(MSG_ERROR, "redirect loop: %s leads back to %s\n", at->text,
                   visited[hops + 1].text);
            return FALSE;
        }
    }
}

//==== Fetching a whole body ====

// fetch_connect: connect to url, send its request and read the response header, following
// redirects, at most MOST_REDIRECTS hops and never back to a URL of this chain; a status outside
// 2xx ends it. *final gets the URL that answered. Returns TRUE, or FALSE after reporting.
static BOOL fetch_connect(const stream_url_t *url, stream_url_t *final)
{
    static stream_url_t hops_at[MOST_REDIRECTS + 1]; // the URLs of this chain of redirects
    hops_at[0] = *url;
    for (int hops = 0;; hops++) {
        const stream_url_t *at = &hops_at[hops];
        drop_connection();
        if (!open_connection(at->host, at->port)) return FALSE;
        if (at->secure && !secure_connection(at->host)) return FALSE;
        if (!send_request(at)) return FALSE;
        if (!read_response(&response)) return FALSE;
        if (response.status >= 200 && response.status <= 299) {
            *final = *at;
            return TRUE;
        }
        if (!is_redirect(response.status) || response.location[0] == '\0') {
            scream(MSG_ERROR, "the server refused %s: %s\n", at->text,
                   response.status_line[0] != '\0' ? response.status_line : "(no status line)");
            return FALSE;
        }
        if (hops == MOST_REDIRECTS) {
            scream(MSG_ERROR, "too many redirects: more than %d from %s\n", MOST_REDIRECTS,
                   url->text);
            return FALSE;
        }
        if (!resolve_reference(at, response.location, &hops_at[hops + 1])) return FALSE;
        for (int i = 0; i <= hops; i++) {
            if (strcmp(hops_at[i].text, hops_at[hops + 1].text) == 0) {
                scream(MSG_ERROR, "redirect loop: %s leads back to %s\n", at->text,
                       hops_at[hops + 1].text);
                return FALSE;
            }
        }
    }
}

BOOL fetched_grow(fetched_t *body, size_t wanted)
{
    if (body->room - body->length >= wanted) return TRUE;
    size_t room = body->room == 0 ? 64 * 1024 : body->room;
    while (room - body->length < wanted)
        room *= 2;
    unsigned char *grown = static_cast<unsigned char *>(realloc(body->data, room));
    if (grown == nullptr) return FALSE;
    body->data = grown;
    body->room = room;
    return TRUE;
}

BOOL fetch_url(const stream_url_t *url, size_t most, fetched_t *body, stream_url_t *final)
{
    body->length = 0;
    body->too_large = FALSE;
    if (!fetch_connect(url, final)) return FALSE;
    const long announced = response.content_length;
    if (announced > (long)most) {
        scream(MSG_ERROR, "%s is too large: %ld bytes, more than %zu\n", url->text, announced,
               most);
        body->too_large = TRUE;
        return FALSE;
    }
    // One byte more than the bound, to tell a body that ends there from one that goes on.
    const size_t wanted = announced >= 0 ? (size_t)announced : most + 1;
    while (body->length < wanted) {
        const size_t piece = wanted - body->length < 64 * 1024 ? wanted - body->length : 64 * 1024;
        if (!fetched_grow(body, piece)) {
            scream(MSG_ERROR, "failed to read %s: out of memory\n", url->text);
            return FALSE;
        }
        const ssize_t got = receive(body->data + body->length, piece);
        if (got < 0) {
            char what[sizeof url->text + 32];
            (void)snprintf(what, sizeof what, "failed to read %s: ", url->text);
            report_connection_end(what);
            return FALSE;
        }
        if (got == 0) break;
        body->length += (size_t)got;
    }
    if (body->length > most) {
        scream(MSG_ERROR, "%s is too large: more than %zu bytes\n", url->text, most);
        body->too_large = TRUE;
        return FALSE;
    }
    if (announced >= 0 && body->length < (size_t)announced) {
        scream(MSG_ERROR,
               "failed to read %s: the server closed the connection after %zu of %ld "
               "bytes\n",
               url->text, body->length, announced);
        return FALSE;
    }
    // The close that ended the body is not the end of the run.
    drop_connection();
    clear_connection_end();
    return TRUE;
}

void fetched_release(fetched_t *body)
{
    free(body->data);
    body->data = nullptr;
    body->length = 0;
    body->room = 0;
    body->too_large = FALSE;
}

// open_stream: open url as a stream, following redirects and playlists (see open_url).
// Returns TRUE, or FALSE after reporting.
BOOL open_stream(const stream_url_t *url)
{
    hls_found.found = FALSE;
    begin_attempt(url->text);
    return open_url(url, 0);
}
