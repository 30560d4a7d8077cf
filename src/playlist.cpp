// playlist.cpp - know a playlist by its type or path, and read the stream URLs of a .pls, an
// .m3u/.m3u8 or an .xspf body (the XML read by expat)

#include "playlist.h"

#include "error.h"
#include "text.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <expat.h>

//==== Knowing a playlist ====

// A media type and the playlist kind it names.
typedef struct playlist_type_st {
    const char *type;
    playlist_kind_t kind;
} playlist_type_t;

static const playlist_type_t playlist_types[] = {
    {"audio/x-scpls", PLAYLIST_PLS},
    {"audio/scpls", PLAYLIST_PLS},
    {"audio/mpegurl", PLAYLIST_M3U},
    {"audio/x-mpegurl", PLAYLIST_M3U},
    {"application/x-mpegurl", PLAYLIST_M3U},
    {"application/vnd.apple.mpegurl", PLAYLIST_M3U}, // HLS as a rule, told by its tags
    {"application/xspf+xml", PLAYLIST_XSPF},
};

// Types that say nothing of the body: the path's ending decides.
static const char *const generic_types[] = {
    "text/plain",
    "application/octet-stream",
    "binary/octet-stream",
};

// Path endings and the kind each names, matched without regard to case.
static const playlist_type_t playlist_endings[] = {
    {".pls", PLAYLIST_PLS},
    {".m3u", PLAYLIST_M3U},
    {".m3u8", PLAYLIST_M3U},
    {".xspf", PLAYLIST_XSPF},
};

// kind_of_ending: the kind a request target's path ends in (the query left out), or
// PLAYLIST_NONE.
static playlist_kind_t kind_of_ending(const char *target)
{
    const size_t path_length = strcspn(target, "?#");
    for (const playlist_type_t &ending : playlist_endings) {
        const size_t length = strlen(ending.type);
        if (path_length >= length &&
            strncasecmp(target + path_length - length, ending.type, length) == 0)
            return ending.kind;
    }
    return PLAYLIST_NONE;
}

// playlist_kind_of: the playlist a 2xx response is, from its Content-Type (parameters and
// case ignored) or, when the type is absent or generic, from the ending of the request
// target's path. PLAYLIST_NONE for a stream.
playlist_kind_t playlist_kind_of(const char *content_type, const char *target)
{
    const char *type = content_type + strspn(content_type, " \t");
    size_t length = strcspn(type, ";");
    while (length > 0 && (type[length - 1] == ' ' || type[length - 1] == '\t'))
        length--;
    for (const playlist_type_t &known : playlist_types) {
        if (strlen(known.type) == length && strncasecmp(type, known.type, length) == 0)
            return known.kind;
    }
    BOOL generic = length == 0;
    for (const char *name : generic_types)
        generic = generic || (strlen(name) == length && strncasecmp(type, name, length) == 0);
    return generic ? kind_of_ending(target) : PLAYLIST_NONE;
}

//==== Entries ====

// is_blank: whether c is a blank or a line end, as may surround an entry.
static BOOL is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// add_entry: keep length bytes of text as the next entry of list, blanks around it removed.
// An empty text adds nothing; one too long, holding a NUL, or past the last place is counted
// in left_out.
static void add_entry(playlist_t *list, const char *text, size_t length)
{
    while (length > 0 && is_blank(*text)) {
        text++;
        length--;
    }
    while (length > 0 && is_blank(text[length - 1]))
        length--;
    if (length == 0) return;
    if (list->count == PLAYLIST_MOST_ENTRIES || length >= sizeof list->entries[0] ||
        memchr(text, '\0', length) != nullptr) {
        list->left_out++;
        return;
    }
    memcpy(list->entries[list->count], text, length);
    list->entries[list->count][length] = '\0';
    list->count++;
}

// next_line: the line at *at in a body ending at end, without its line end (LF, CRLF or a lone
// CR) and the blanks around it; *at moves past it. Returns FALSE at the end of the body.
static BOOL next_line(const char **at, const char *end, const char **line, size_t *length)
{
    if (*at >= end) return FALSE;
    const char *start = *at;
    const char *stop = start;
    while (stop < end && *stop != '\n' && *stop != '\r')
        stop++;
    *at = stop < end ? stop + 1 : end;
    while (start < stop && (*start == ' ' || *start == '\t'))
        start++;
    while (stop > start && (stop[-1] == ' ' || stop[-1] == '\t'))
        stop--;
    *line = start;
    *length = (size_t)(stop - start);
    return TRUE;
}

// starts_with: whether length bytes of text begin with prefix, matched without regard to case.
static BOOL starts_with(const char *text, size_t length, const char *prefix)
{
    const size_t prefix_length = strlen(prefix);
    return length >= prefix_length && strncasecmp(text, prefix, prefix_length) == 0;
}

//==== PLS ====

// pls_file_number: N of a "FileN=" line, matched without regard to case and with blanks
// allowed before the "="; *value is set to what follows it. Returns -1 for any other line.
static long pls_file_number(const char *line, size_t length, const char **value)
{
    if (!starts_with(line, length, "file")) return -1;
    size_t at = 4;
    long number = 0;
    const size_t first_digit = at;
    while (at < length && line[at] >= '0' && line[at] <= '9' && at - first_digit < 9)
        number = number * 10 + (line[at++] - '0');
    if (at == first_digit) return -1;
    while (at < length && (line[at] == ' ' || line[at] == '\t'))
        at++;
    if (at == length || line[at] != '=') return -1;
    *value = line + at + 1;
    return number;
}

// parse_pls: the FileN= entries of the [playlist] section into list, in the order of N (file
// order among equal numbers). Returns TRUE, or FALSE after reporting a body without that
// section.
static BOOL parse_pls(const char *body, const char *end, const char *source, playlist_t *list)
{
    long numbers[PLAYLIST_MOST_ENTRIES];
    BOOL in_section = FALSE, seen_section = FALSE;
    const char *line = nullptr;
    size_t length = 0;
    for (const char *at = body; next_line(&at, end, &line, &length);) {
        if (length > 0 && line[0] == '[') {
            in_section = length == 10 && strncasecmp(line, "[playlist]", 10) == 0;
            seen_section = seen_section || in_section;
            continue;
        }
        const char *value = nullptr;
        const long number = in_section ? pls_file_number(line, length, &value) : -1;
        if (number < 0) continue;
        const int before = list->count;
        add_entry(list, value, (size_t)(line + length - value));
        if (list->count == before) continue;
        // Moved back into N order; a playlist holds a handful of entries.
        char entry[sizeof list->entries[0]];
        memcpy(entry, list->entries[before], sizeof entry);
        int place = before;
        for (; place > 0 && numbers[place - 1] > number; place--) {
            numbers[place] = numbers[place - 1];
            memcpy(list->entries[place], list->entries[place - 1], sizeof entry);
        }
        numbers[place] = number;
        memcpy(list->entries[place], entry, sizeof entry);
    }
    if (!seen_section) {
        scream(MSG_ERROR, "not a PLS playlist: %s has no [playlist] section\n", source);
        return FALSE;
    }
    return TRUE;
}

//==== M3U ====

// parse_m3u: every line of the body that is neither blank nor a comment (#EXTM3U, #EXTINF and
// the like) into list. Returns TRUE, or FALSE after reporting an HLS playlist: its #EXT-X- tags
// announce media segments, not a stream.
static BOOL parse_m3u(const char *body, const char *end, const char *source, playlist_t *list)
{
    const char *line = nullptr;
    size_t length = 0;
    for (const char *at = body; next_line(&at, end, &line, &length);) {
        if (starts_with(line, length, "#EXT-X-")) {
            scream(MSG_ERROR,
                   "HLS is not supported: %s is a playlist of media segments, not a stream\n",
                   source);
            return FALSE;
        }
        if (length == 0 || line[0] == '#') continue;
        add_entry(list, line, length);
    }
    return TRUE;
}

BOOL is_hls_playlist(const char *body, size_t length)
{
    const char *end = body + length;
    const char *line = nullptr;
    size_t line_length = 0;
    for (const char *at = body; next_line(&at, end, &line, &line_length);)
        if (starts_with(line, line_length, "#EXT-X-")) return TRUE;
    return FALSE;
}

//==== XSPF ====

// Where the XML reader is: the element depth, the <track> entered and the <location> text.
typedef struct xspf_state_st {
    XML_Parser parser;
    playlist_t *list;
    int depth;                                 // elements open
    BOOL root_seen;                            // the first element was read
    BOOL is_xspf;                              // and it was <playlist>
    int track_depth;                           // depth of the open <track>, 0 outside one
    BOOL in_location;                          // inside a <location> directly in that <track>
    BOOL entities;                             // the document declared entities: refused
    char text[sizeof(playlist_t::entries[0])]; // the location's text
    size_t length;                             // its bytes, up to sizeof text
    BOOL cut;                                  // more came than text holds
} xspf_state_t;

// local_name: an element's name without its namespace (expat gives "URI|name").
static const char *local_name(const XML_Char *name)
{
    const char *bar = strrchr(name, '|');
    return bar != nullptr ? bar + 1 : name;
}

static void XMLCALL xspf_start(void *data, const XML_Char *name, const XML_Char **)
{
    xspf_state_t *state = (xspf_state_t *)data;
    const char *local = local_name(name);
    state->depth++;
    if (!state->root_seen) {
        state->root_seen = TRUE;
        state->is_xspf = strcmp(local, "playlist") == 0;
    }
    if (state->track_depth == 0 && strcmp(local, "track") == 0) state->track_depth = state->depth;
    if (state->track_depth > 0 && state->depth == state->track_depth + 1 &&
        strcmp(local, "location") == 0) {
        state->in_location = TRUE;
        state->length = 0;
        state->cut = FALSE;
    }
}

static void XMLCALL xspf_end(void *data, const XML_Char *)
{
    xspf_state_t *state = (xspf_state_t *)data;
    if (state->in_location && state->depth == state->track_depth + 1) {
        state->in_location = FALSE;
        if (state->cut)
            state->list->left_out++;
        else if (state->is_xspf)
            add_entry(state->list, state->text, state->length);
    }
    if (state->depth == state->track_depth) state->track_depth = 0;
    state->depth--;
}

static void XMLCALL xspf_text(void *data, const XML_Char *text, int length)
{
    xspf_state_t *state = (xspf_state_t *)data;
    if (!state->in_location || length <= 0) return;
    size_t room = sizeof state->text - state->length;
    size_t take = (size_t)length < room ? (size_t)length : room;
    state->cut = state->cut || take < (size_t)length;
    memcpy(state->text + state->length, text, take);
    state->length += take;
}

// An entity declaration could make a small body expand without bound: the reading stops.
static void XMLCALL xspf_entity(void *data, const XML_Char *, int, const XML_Char *, int,
                                const XML_Char *, const XML_Char *, const XML_Char *,
                                const XML_Char *)
{
    xspf_state_t *state = (xspf_state_t *)data;
    state->entities = TRUE;
    (void)XML_StopParser(state->parser, XML_FALSE);
}

// parse_xspf: the <location> of each <track>, in document order, into list; line ends and
// blanks around a location are dropped. Returns TRUE, or FALSE after reporting a body that is
// not well-formed XML, declares entities, or is not an XSPF <playlist>.
static BOOL parse_xspf(const char *body, size_t length, const char *source, playlist_t *list)
{
    static xspf_state_t state;
    memset(&state, 0, sizeof state);
    state.list = list;
    state.parser = XML_ParserCreateNS(nullptr, '|');
    if (state.parser == nullptr) {
        scream(MSG_ERROR, "cannot read the playlist %s: out of memory\n", source);
        return FALSE;
    }
    XML_SetUserData(state.parser, &state);
    XML_SetElementHandler(state.parser, xspf_start, xspf_end);
    XML_SetCharacterDataHandler(state.parser, xspf_text);
    XML_SetEntityDeclHandler(state.parser, xspf_entity);
    const BOOL parsed = XML_Parse(state.parser, body, (int)length, XML_TRUE) == XML_STATUS_OK;
    const enum XML_Error error = XML_GetErrorCode(state.parser);
    const unsigned long line = (unsigned long)XML_GetCurrentLineNumber(state.parser);
    XML_ParserFree(state.parser);
    if (state.entities) {
        scream(MSG_ERROR, "not a valid XSPF playlist: %s declares entities\n", source);
        return FALSE;
    }
    if (!parsed) {
        scream(MSG_ERROR, "not a valid XSPF playlist: %s: %s at line %lu\n", source,
               XML_ErrorString(error), line);
        return FALSE;
    }
    if (!state.is_xspf) {
        scream(MSG_ERROR, "not an XSPF playlist: %s has no <playlist> element\n", source);
        return FALSE;
    }
    return TRUE;
}

//==== Reading a playlist ====

// parse_playlist: the entries of a playlist body of length bytes, of the given kind, into
// list, in the order to try them; source (the playlist's URL) names it in messages. A UTF-8
// byte order mark is skipped. Returns TRUE with at least one entry, or FALSE after reporting a
// body too large, malformed, an HLS playlist, or one that lists no stream.
BOOL parse_playlist(playlist_kind_t kind, const char *body, size_t length, const char *source,
                    playlist_t *list)
{
    memset(list, 0, sizeof *list);
    if (length > PLAYLIST_MOST_BYTES) {
        scream(MSG_ERROR, "playlist too large: %s is more than %zu bytes\n", source,
               PLAYLIST_MOST_BYTES);
        return FALSE;
    }
    BOOL ok = FALSE;
    if (kind == PLAYLIST_XSPF) {
        ok = parse_xspf(body, length, source, list); // expat reads the mark itself
    } else {
        skip_utf8_mark(&body, &length);
        ok = kind == PLAYLIST_PLS ? parse_pls(body, body + length, source, list)
                                  : parse_m3u(body, body + length, source, list);
    }
    if (!ok) return FALSE;
    if (list->count == 0) {
        scream(MSG_ERROR, "the playlist %s lists no stream\n", source);
        return FALSE;
    }
    return TRUE;
}
