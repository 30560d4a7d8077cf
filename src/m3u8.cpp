// m3u8.cpp - read HLS playlists (RFC 8216): the variants and audio renditions of a master
// playlist and the audio one to follow, the segments of a media playlist, and where a live
// recording begins and how often it reloads
//
// The body comes from a server: every number is bounded before it is used, every text is copied
// with its length checked against its room, and a line that cannot be read refuses the whole
// playlist rather than leaving a segment out unnoticed.

#include "m3u8.h"

#include "error.h"
#include "text.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

//==== Lines and the head ====

// Where the reading of a body is.
typedef struct reader_st {
    const char *at;  // the next line's first byte
    const char *end; // one past the body's last byte
    int number;      // the line last read, counted from 1
} reader_t;

// A line as read: its text without the line end and the blanks around it.
typedef struct line_st {
    const char *text;
    size_t length;
    size_t raw_length; // before the blanks were trimmed, the line end still left out
} line_t;

// next_line: the next line of the body into *line; it ends at an LF, a CR just before the LF
// (or at the body's end) being part of the line end. Returns FALSE at the end of the body.
static BOOL next_line(reader_t *r, line_t *line)
{
    if (r->at >= r->end) return FALSE;
    const char *start = r->at;
    const char *lf = static_cast<const char *>(memchr(start, '\n', (size_t)(r->end - start)));
    const char *stop = lf != nullptr ? lf : r->end;
    r->at = lf != nullptr ? lf + 1 : r->end;
    r->number++;
    if (stop > start && stop[-1] == '\r') stop--;
    line->raw_length = (size_t)(stop - start);
    while (start < stop && (*start == ' ' || *start == '\t'))
        start++;
    while (stop > start && (stop[-1] == ' ' || stop[-1] == '\t'))
        stop--;
    line->text = start;
    line->length = (size_t)(stop - start);
    return TRUE;
}

// is_uri_line: a line that names a segment or a variant: neither blank nor "#...".
static BOOL is_uri_line(const line_t *line)
{
    return line->length > 0 && line->text[0] != '#';
}

// tag_value: whether the line is the tag `name`, alone or followed by ":"; *value and
// *value_length are set to what follows the ":" (nothing when there is none).
static BOOL tag_value(const line_t *line, const char *name, const char **value,
                      size_t *value_length)
{
    const size_t name_length = strlen(name);
    if (line->length < name_length || memcmp(line->text, name, name_length) != 0) return FALSE;
    if (line->length == name_length) {
        *value = line->text + name_length;
        *value_length = 0;
        return TRUE;
    }
    if (line->text[name_length] != ':') return FALSE;
    *value = line->text + name_length + 1;
    *value_length = line->length - name_length - 1;
    return TRUE;
}

// is_tag: whether the line is the tag `name`, with or without a value.
static BOOL is_tag(const line_t *line, const char *name)
{
    const char *value = nullptr;
    size_t value_length = 0;
    return tag_value(line, name, &value, &value_length);
}

// open_playlist: check the body as the readers in m3u8.h say: its size, no NUL, its lines'
// lengths, #EXTM3U first, and its kind into *kind. Leaves *r on the line after #EXTM3U. Returns
// TRUE, or FALSE after reporting what is wrong.
static BOOL open_playlist(const char *body, size_t length, const char *source, m3u8_kind_t *kind,
                          reader_t *r)
{
    if (length > M3U8_MOST_BYTES) {
        scream(MSG_ERROR, "HLS playlist too large: %s is more than %zu bytes\n", source,
               M3U8_MOST_BYTES);
        return FALSE;
    }
    if (memchr(body, '\0', length) != nullptr) {
        scream(MSG_ERROR, "not an HLS playlist: %s holds a NUL byte\n", source);
        return FALSE;
    }
    skip_utf8_mark(&body, &length);
    reader_t all = {body, body + length, 0};
    line_t line;
    BOOL master = FALSE, media = FALSE;
    while (next_line(&all, &line)) {
        if (line.raw_length > M3U8_LINE_MOST) {
            scream(MSG_ERROR, "HLS playlist line too long: line %d of %s is more than %zu bytes\n",
                   all.number, source, M3U8_LINE_MOST);
            return FALSE;
        }
        if (all.number == 1 && (line.length != 7 || memcmp(line.text, "#EXTM3U", 7) != 0)) {
            scream(MSG_ERROR, "not an HLS playlist: %s does not begin with #EXTM3U\n", source);
            return FALSE;
        }
        master = master || is_tag(&line, "#EXT-X-STREAM-INF");
        media = media || is_tag(&line, "#EXTINF") || is_tag(&line, "#EXT-X-TARGETDURATION");
    }
    if (all.number == 0) {
        scream(MSG_ERROR, "not an HLS playlist: %s does not begin with #EXTM3U\n", source);
        return FALSE;
    }
    if (master && media) {
        scream(MSG_ERROR, "malformed HLS playlist: %s mixes variants and segments\n", source);
        return FALSE;
    }
    if (!master && !media) {
        scream(MSG_ERROR,
               "not an HLS playlist: %s has neither variants (#EXT-X-STREAM-INF) nor segments "
               "(#EXTINF)\n",
               source);
        return FALSE;
    }
    *kind = master ? M3U8_MASTER : M3U8_MEDIA;
    *r = {body, body + length, 0};
    return next_line(r, &line);
}

// malformed: report line `number` of source as malformed, with what is wrong. Returns FALSE.
static BOOL malformed(const char *source, int number, const char *what)
{
    scream(MSG_ERROR, "malformed HLS playlist: %s line %d: %s\n", source, number, what);
    return FALSE;
}

BOOL m3u8_kind_of(const char *body, size_t length, const char *source, m3u8_kind_t *kind)
{
    reader_t r;
    return open_playlist(body, length, source, kind, &r);
}

//==== Attribute lists and values ====

// One NAME=value of an attribute list.
typedef struct attribute_st {
    const char *name;
    size_t name_length;
    const char *value; // a quoted string without its quotes
    size_t value_length;
} attribute_t;

typedef enum { ATTRIBUTE_END, ATTRIBUTE_READ, ATTRIBUTE_MALFORMED } attribute_step_t;

// is_name_char: a character of an attribute name: RFC 8216 allows A-Z, 0-9 and "-"; servers
// write lower case and "_" too.
static BOOL is_name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// skip_blanks: *at moved past blanks, not beyond end.
static void skip_blanks(const char **at, const char *end)
{
    while (*at < end && (**at == ' ' || **at == '\t'))
        (*at)++;
}

// next_attribute: the attribute at *at, before end, into *a; *at moves past it and its comma. A
// quoted value runs to the next quote, commas and all; an unquoted one to the next comma, blanks
// around it dropped. Blanks after a comma are allowed. Returns ATTRIBUTE_END when nothing is
// left, ATTRIBUTE_MALFORMED for a name without "=" or a quoted string that does not end before
// the next comma.
static attribute_step_t next_attribute(const char **at, const char *end, attribute_t *a)
{
    skip_blanks(at, end);
    if (*at >= end) return ATTRIBUTE_END;
    a->name = *at;
    while (*at < end && is_name_char(**at))
        (*at)++;
    a->name_length = (size_t)(*at - a->name);
    if (a->name_length == 0 || *at >= end || **at != '=') return ATTRIBUTE_MALFORMED;
    (*at)++;
    if (*at < end && **at == '"') {
        a->value = *at + 1;
        const char *quote =
            static_cast<const char *>(memchr(a->value, '"', (size_t)(end - a->value)));
        if (quote == nullptr) return ATTRIBUTE_MALFORMED;
        a->value_length = (size_t)(quote - a->value);
        *at = quote + 1;
        skip_blanks(at, end);
        if (*at < end && **at != ',') return ATTRIBUTE_MALFORMED;
    } else {
        skip_blanks(at, end);
        a->value = *at;
        const char *comma = static_cast<const char *>(memchr(*at, ',', (size_t)(end - *at)));
        *at = comma != nullptr ? comma : end;
        a->value_length = (size_t)(*at - a->value);
        while (a->value_length > 0 &&
               (a->value[a->value_length - 1] == ' ' || a->value[a->value_length - 1] == '\t'))
            a->value_length--;
    }
    if (*at < end) (*at)++; // the comma
    return ATTRIBUTE_READ;
}

// attribute_is: whether the attribute's name is `name`.
static BOOL attribute_is(const attribute_t *a, const char *name)
{
    return a->name_length == strlen(name) && memcmp(a->name, name, a->name_length) == 0;
}

// value_is: whether the attribute's value is `text`.
static BOOL value_is(const attribute_t *a, const char *text)
{
    return a->value_length == strlen(text) && memcmp(a->value, text, a->value_length) == 0;
}

// copy_text: length bytes of src into dst of size bytes, terminated. Returns FALSE, leaving dst
// untouched, when they do not fit.
static BOOL copy_text(char *dst, size_t size, const char *src, size_t length)
{
    if (length >= size) return FALSE;
    memcpy(dst, src, length);
    dst[length] = '\0';
    return TRUE;
}

// read_decimal: the decimal-integer of length bytes at text, at most `most`, into *value.
// Returns FALSE for no digits, anything but digits, or a larger number.
static BOOL read_decimal(const char *text, size_t length, long long most, long long *value)
{
    if (length == 0) return FALSE;
    long long n = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return FALSE;
        const int digit = text[i] - '0';
        if (n > (most - digit) / 10) return FALSE;
        n = n * 10 + digit;
    }
    *value = n;
    return TRUE;
}

// read_duration: the decimal-floating-point (or decimal-integer) number of seconds of length
// bytes at text into *us, in microseconds; digits past the sixth decimal are dropped. Returns
// FALSE for anything but digits with at most one "." after one, or more than
// M3U8_MOST_SECONDS.
static BOOL read_duration(const char *text, size_t length, long long *us)
{
    const char *dot = static_cast<const char *>(memchr(text, '.', length));
    const size_t whole_length = dot != nullptr ? (size_t)(dot - text) : length;
    long long seconds = 0;
    if (!read_decimal(text, whole_length, M3U8_MOST_SECONDS, &seconds)) return FALSE;
    long long micro = 0;
    if (dot != nullptr) {
        const char *fraction = dot + 1;
        const size_t fraction_length = length - whole_length - 1;
        long long scale = 100000;
        for (size_t i = 0; i < fraction_length; i++) {
            if (fraction[i] < '0' || fraction[i] > '9') return FALSE;
            micro += (fraction[i] - '0') * scale;
            scale /= 10;
        }
    }
    *us = seconds * 1000000 + micro;
    return *us <= M3U8_MOST_SECONDS * 1000000;
}

// read_iv: the hexadecimal-sequence "0x..." of length bytes at text as a 128-bit number into
// iv, most significant byte first; fewer than 32 digits are a smaller number. Returns FALSE for
// no "0x" or "0X", no digit, more than 32, or any other character.
static BOOL read_iv(const char *text, size_t length, unsigned char iv[M3U8_IV_BYTES])
{
    if (length < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return FALSE;
    const size_t digits = length - 2;
    if (digits > 2 * M3U8_IV_BYTES) return FALSE;
    memset(iv, 0, M3U8_IV_BYTES);
    for (size_t i = 0; i < digits; i++) {
        const int value = hex_value(text[length - 1 - i]);
        if (value < 0) return FALSE;
        iv[M3U8_IV_BYTES - 1 - i / 2] |= (unsigned char)(i % 2 == 0 ? value : value << 4);
    }
    return TRUE;
}

//==== Master playlists ====

// What a master playlist's reading holds between lines.
typedef struct master_state_st {
    const char *source;
    m3u8_master_t *master;
    BOOL pending;           // an #EXT-X-STREAM-INF waits for its URI line
    BOOL pending_fits;      // and its names fit their room
    m3u8_variant_t variant; // what it said
} master_state_t;

// read_stream_inf: the attributes of the #EXT-X-STREAM-INF of line `number` into state's
// pending variant. A variant still pending had no URI line: it is left out. Returns TRUE, or
// FALSE after reporting a malformed list or BANDWIDTH.
static BOOL read_stream_inf(master_state_t *state, const char *at, const char *end, int number)
{
    if (state->pending) state->master->left_out++;
    m3u8_variant_t *v = &state->variant;
    memset(v, 0, sizeof *v);
    state->pending = TRUE;
    state->pending_fits = TRUE;
    attribute_t a;
    attribute_step_t step;
    while ((step = next_attribute(&at, end, &a)) == ATTRIBUTE_READ) {
        if (attribute_is(&a, "BANDWIDTH")) {
            if (!read_decimal(a.value, a.value_length, M3U8_MOST_NUMBER, &v->bandwidth))
                return malformed(state->source, number, "BANDWIDTH is no decimal integer");
        } else if (attribute_is(&a, "CODECS")) {
            v->has_codecs = TRUE;
            state->pending_fits = state->pending_fits &&
                                  copy_text(v->codecs, sizeof v->codecs, a.value, a.value_length);
        } else if (attribute_is(&a, "AUDIO")) {
            state->pending_fits = state->pending_fits &&
                                  copy_text(v->audio, sizeof v->audio, a.value, a.value_length);
        }
    }
    if (step == ATTRIBUTE_MALFORMED)
        return malformed(state->source, number, "malformed #EXT-X-STREAM-INF attribute list");
    return TRUE;
}

// take_variant_uri: the URI line after an #EXT-X-STREAM-INF: the pending variant is kept, or
// left out when it is past the bound or a name did not fit. Any other URI line is no part of a
// master playlist and is passed over.
static void take_variant_uri(master_state_t *state, const line_t *line)
{
    if (!state->pending) return;
    state->pending = FALSE;
    m3u8_master_t *master = state->master;
    if (!state->pending_fits || master->variant_count == M3U8_MOST_VARIANTS) {
        master->left_out++;
        return;
    }
    m3u8_variant_t *v = &master->variants[master->variant_count];
    *v = state->variant;
    (void)copy_text(v->uri, sizeof v->uri, line->text, line->length); // a line always fits
    master->variant_count++;
}

// read_media_tag: the #EXT-X-MEDIA of line `number`: one of TYPE=AUDIO is kept, or left out
// when it has no GROUP-ID, a name does not fit or it is past the bound; other types are passed
// over. Returns TRUE, or FALSE after reporting a malformed attribute list.
static BOOL read_media_tag(master_state_t *state, const char *at, const char *end, int number)
{
    m3u8_rendition_t rendition;
    memset(&rendition, 0, sizeof rendition);
    BOOL audio = FALSE, has_group = FALSE, fits = TRUE;
    attribute_t a;
    attribute_step_t step;
    while ((step = next_attribute(&at, end, &a)) == ATTRIBUTE_READ) {
        if (attribute_is(&a, "TYPE")) {
            audio = value_is(&a, "AUDIO");
        } else if (attribute_is(&a, "GROUP-ID")) {
            has_group = TRUE;
            fits =
                fits && copy_text(rendition.group, sizeof rendition.group, a.value, a.value_length);
        } else if (attribute_is(&a, "NAME")) {
            fits =
                fits && copy_text(rendition.name, sizeof rendition.name, a.value, a.value_length);
        } else if (attribute_is(&a, "DEFAULT")) {
            rendition.is_default = value_is(&a, "YES");
        } else if (attribute_is(&a, "URI")) {
            fits = fits && copy_text(rendition.uri, sizeof rendition.uri, a.value, a.value_length);
        }
    }
    if (step == ATTRIBUTE_MALFORMED)
        return malformed(state->source, number, "malformed #EXT-X-MEDIA attribute list");
    if (!audio) return TRUE;
    m3u8_master_t *master = state->master;
    if (!has_group || !fits || master->rendition_count == M3U8_MOST_RENDITIONS) {
        master->left_out++;
        return TRUE;
    }
    master->renditions[master->rendition_count++] = rendition;
    return TRUE;
}

BOOL parse_m3u8_master(const char *body, size_t length, const char *source, m3u8_master_t *master)
{
    master->variant_count = 0;
    master->rendition_count = 0;
    master->left_out = 0;
    m3u8_kind_t kind = M3U8_MASTER;
    reader_t r;
    if (!open_playlist(body, length, source, &kind, &r)) return FALSE;
    if (kind != M3U8_MASTER) {
        scream(MSG_ERROR, "not an HLS master playlist: %s is a media playlist\n", source);
        return FALSE;
    }
    master_state_t state;
    memset(&state, 0, sizeof state);
    state.source = source;
    state.master = master;
    line_t line;
    BOOL ok = TRUE;
    while (ok && next_line(&r, &line)) {
        const char *value = nullptr;
        size_t value_length = 0;
        if (is_uri_line(&line))
            take_variant_uri(&state, &line);
        else if (tag_value(&line, "#EXT-X-STREAM-INF", &value, &value_length))
            ok = read_stream_inf(&state, value, value + value_length, r.number);
        else if (tag_value(&line, "#EXT-X-MEDIA", &value, &value_length))
            ok = read_media_tag(&state, value, value + value_length, r.number);
    }
    if (state.pending) master->left_out++;
    if (ok && master->variant_count == 0) {
        scream(MSG_ERROR, "the HLS playlist %s lists no variant that can be followed\n", source);
        ok = FALSE;
    }
    if (!ok) master->variant_count = master->rendition_count = 0;
    return ok;
}

//==== Choosing the audio ====

// Codecs of audio, as CODECS names them (RFC 6381): a prefix that ends in "." takes any
// profile after it, any other names the whole codec. Matched without regard to case.
static const char *const audio_codecs[] = {
    "mp4a.", // AAC in all its profiles; also MP3 (mp4a.40.34, mp4a.69, mp4a.6B)
    "mp3",   // MP3 as some packagers name it
    "ac-3",  // Dolby Digital
    "ec-3",  // Dolby Digital Plus
    "ac-4",  // Dolby AC-4
    "opus",  // Opus
    "flac",  // FLAC
    "alac",  // Apple Lossless
};

// is_audio_codec: whether the codec of length bytes at text is one of audio_codecs.
static BOOL is_audio_codec(const char *text, size_t length)
{
    for (const char *codec : audio_codecs) {
        const size_t codec_length = strlen(codec);
        const BOOL prefix = codec[codec_length - 1] == '.';
        if ((prefix ? length > codec_length : length == codec_length) &&
            strncasecmp(text, codec, codec_length) == 0)
            return TRUE;
    }
    return FALSE;
}

// is_audio_only: whether the variant gives CODECS and every codec in it is audio.
static BOOL is_audio_only(const m3u8_variant_t *v)
{
    if (!v->has_codecs) return FALSE;
    const char *at = v->codecs;
    int count = 0;
    while (*at != '\0') {
        size_t length = strcspn(at, ",");
        const char *next = at[length] == ',' ? at + length + 1 : at + length;
        while (length > 0 && (*at == ' ' || *at == '\t')) {
            at++;
            length--;
        }
        while (length > 0 && (at[length - 1] == ' ' || at[length - 1] == '\t'))
            length--;
        if (length > 0) {
            if (!is_audio_codec(at, length)) return FALSE;
            count++;
        }
        at = next;
    }
    return count > 0;
}

// audio_rendition: the rendition of the group to take: the first with DEFAULT=YES and a URI,
// else the first with a URI; -1 when it has none with a URI (or the group is "").
static int audio_rendition(const m3u8_master_t *master, const char *group)
{
    if (group[0] == '\0') return -1;
    int first = -1;
    for (int i = 0; i < master->rendition_count; i++) {
        const m3u8_rendition_t *r = &master->renditions[i];
        if (strcmp(r->group, group) != 0 || r->uri[0] == '\0') continue;
        if (r->is_default) return i;
        if (first < 0) first = i;
    }
    return first;
}

BOOL choose_m3u8_audio(const m3u8_master_t *master, const char *source, m3u8_choice_t *choice)
{
    int audio_only = -1, any = -1, with_rendition = -1, rendition = -1;
    BOOL codecs_given = FALSE;
    for (int i = 0; i < master->variant_count; i++) {
        const m3u8_variant_t *v = &master->variants[i];
        const long long bandwidth = v->bandwidth;
        codecs_given = codecs_given || v->has_codecs;
        if (any < 0 || bandwidth > master->variants[any].bandwidth) any = i;
        if (is_audio_only(v) &&
            (audio_only < 0 || bandwidth > master->variants[audio_only].bandwidth))
            audio_only = i;
        const int r = audio_rendition(master, v->audio);
        if (r >= 0 &&
            (with_rendition < 0 || bandwidth > master->variants[with_rendition].bandwidth)) {
            with_rendition = i;
            rendition = r;
        }
    }
    if (audio_only >= 0) {
        *choice = {audio_only, -1, master->variants[audio_only].uri};
    } else if (!codecs_given && any >= 0) {
        *choice = {any, -1, master->variants[any].uri};
    } else if (with_rendition >= 0) {
        *choice = {with_rendition, rendition, master->renditions[rendition].uri};
    } else {
        scream(MSG_ERROR,
               "no audio to record in the HLS playlist %s: no variant is audio only and none "
               "names an audio rendition with a URI\n",
               source);
        return FALSE;
    }
    return TRUE;
}

//==== Titles ====

// read_title_item: the attribute name="value" at *at before end, as #EXTINF titles write them:
// a backslash in the value takes the character after it as it is. The value, unescaped, goes
// into value (size bytes, always room for it: it is shorter than the line); *at moves past the
// item and its comma. Returns FALSE for anything else.
static BOOL read_title_item(const char **at, const char *end, const char **name,
                            size_t *name_length, char *value, size_t size)
{
    skip_blanks(at, end);
    *name = *at;
    while (*at < end && is_name_char(**at))
        (*at)++;
    *name_length = (size_t)(*at - *name);
    if (*name_length == 0 || end - *at < 2 || (*at)[0] != '=' || (*at)[1] != '"') return FALSE;
    *at += 2;
    size_t used = 0;
    while (*at < end && **at != '"') {
        if (**at == '\\' && end - *at >= 2) (*at)++;
        if (used + 1 >= size) return FALSE;
        value[used++] = *(*at)++;
    }
    value[used] = '\0';
    if (*at >= end) return FALSE; // no closing quote
    (*at)++;
    skip_blanks(at, end);
    if (*at < end && **at != ',') return FALSE;
    if (*at < end) (*at)++;
    return TRUE;
}

// attribute_title: the title of an #EXTINF written as attributes, title="T",artist="A" in any
// order among others, into title (size bytes): "A - T", or just the one of them that is not
// empty. Returns FALSE, title left alone, when the text is not wholly such attributes or names
// neither title nor artist: it is a plain title then.
static BOOL attribute_title(const char *text, size_t length, char *title, size_t size)
{
    char name_value[M3U8_LINE_BYTES], song[M3U8_LINE_BYTES], artist[M3U8_LINE_BYTES];
    song[0] = artist[0] = '\0';
    BOOL named = FALSE;
    const char *at = text, *end = text + length;
    while (at < end) {
        const char *name = nullptr;
        size_t name_length = 0;
        if (!read_title_item(&at, end, &name, &name_length, name_value, sizeof name_value))
            return FALSE;
        char *into = nullptr;
        if (name_length == 5 && strncasecmp(name, "title", 5) == 0) into = song;
        if (name_length == 6 && strncasecmp(name, "artist", 6) == 0) into = artist;
        if (into == nullptr) continue;
        named = TRUE;
        (void)snprintf(into, M3U8_LINE_BYTES, "%s", name_value);
    }
    if (!named) return FALSE;
    const char *between = song[0] != '\0' && artist[0] != '\0' ? " - " : "";
    (void)snprintf(title, size, "%s%s%s", artist, between, song);
    return TRUE;
}

//==== Media playlists ====

// What a media playlist's reading holds between lines.
typedef struct media_state_st {
    const char *source;
    m3u8_media_t *media;
    int skip;          // segments left out at the start, past the bound
    int index;         // segments read so far, left out ones included
    BOOL has_target;   // #EXT-X-TARGETDURATION was read
    int discontinuity; // #EXT-X-DISCONTINUITY tags read so far
    // What applies to the next segment only.
    BOOL has_inf;        // its #EXTINF was read
    long long duration;  // its duration in microseconds
    const char *title;   // its title's bytes in the body
    size_t title_length; // their count
    BOOL discontinuous;  // an #EXT-X-DISCONTINUITY came
    BOOL has_range;      // its #EXT-X-BYTERANGE
    BOOL range_offset;   // with an offset
    long long range_length, range_start;
    // What applies to every segment from here on.
    m3u8_key_t key;            // the key in effect
    BOOL identity_key_waiting; // an identity key was read since the last segment
    BOOL map;                  // an #EXT-X-MAP was read
    // The segment before.
    BOOL previous_range;    // it was a sub-range
    long long previous_end; // one past its last byte
    line_t previous_uri;    // its URI line
} media_state_t;

// read_extinf: the #EXTINF of line `number`, "duration,title" (the comma may be left out with
// no title), for the next segment. Returns TRUE, or FALSE after reporting no duration.
static BOOL read_extinf(media_state_t *state, const char *at, const char *end, int number)
{
    const char *comma = static_cast<const char *>(memchr(at, ',', (size_t)(end - at)));
    const char *stop = comma != nullptr ? comma : end;
    while (stop > at && (stop[-1] == ' ' || stop[-1] == '\t'))
        stop--;
    if (!read_duration(at, (size_t)(stop - at), &state->duration))
        return malformed(state->source, number,
                         "the #EXTINF duration is no number of seconds up to 86400");
    state->has_inf = TRUE;
    state->title = comma != nullptr ? comma + 1 : end;
    state->title_length = (size_t)(end - state->title);
    return TRUE;
}

// read_byterange: the #EXT-X-BYTERANGE "length[@offset]" of line `number` for the next
// segment. Returns TRUE, or FALSE after reporting numbers that are not decimal integers.
static BOOL read_byterange(media_state_t *state, const char *at, const char *end, int number)
{
    const char *sign = static_cast<const char *>(memchr(at, '@', (size_t)(end - at)));
    const char *stop = sign != nullptr ? sign : end;
    state->has_range = TRUE;
    state->range_offset = sign != nullptr;
    state->range_start = 0;
    if (!read_decimal(at, (size_t)(stop - at), M3U8_MOST_NUMBER, &state->range_length) ||
        (sign != nullptr &&
         !read_decimal(sign + 1, (size_t)(end - sign - 1), M3U8_MOST_NUMBER, &state->range_start)))
        return malformed(state->source, number, "the #EXT-X-BYTERANGE is no length[@offset]");
    return TRUE;
}

// method_of: the METHOD an attribute names.
static m3u8_method_t method_of(const attribute_t *a)
{
    if (value_is(a, "NONE")) return M3U8_KEY_NONE;
    if (value_is(a, "AES-128")) return M3U8_KEY_AES_128;
    if (value_is(a, "SAMPLE-AES")) return M3U8_KEY_SAMPLE_AES;
    if (value_is(a, "SAMPLE-AES-CTR")) return M3U8_KEY_SAMPLE_AES_CTR;
    return M3U8_KEY_OTHER;
}

// read_key: the #EXT-X-KEY of line `number`; it becomes the key in effect, but a key of
// another KEYFORMAT does not replace an identity one given since the last segment (one of the
// two is enough for a player, and only the identity one is a key file). Returns TRUE, or FALSE
// after reporting a malformed list or IV, or no METHOD, or no URI with a METHOD other than NONE.
static BOOL read_key(media_state_t *state, const char *at, const char *end, int number)
{
    m3u8_key_t key;
    memset(&key, 0, sizeof key);
    key.identity = TRUE;
    BOOL has_method = FALSE;
    attribute_t a;
    attribute_step_t step;
    while ((step = next_attribute(&at, end, &a)) == ATTRIBUTE_READ) {
        if (attribute_is(&a, "METHOD")) {
            has_method = TRUE;
            key.method = method_of(&a);
        } else if (attribute_is(&a, "URI")) {
            (void)copy_text(key.uri, sizeof key.uri, a.value, a.value_length); // a value fits
        } else if (attribute_is(&a, "IV")) {
            key.has_iv = TRUE;
            if (!read_iv(a.value, a.value_length, key.iv))
                return malformed(state->source, number,
                                 "the #EXT-X-KEY IV is no hexadecimal number of 128 bits");
        } else if (attribute_is(&a, "KEYFORMAT")) {
            key.identity = value_is(&a, "identity");
        }
    }
    if (step == ATTRIBUTE_MALFORMED)
        return malformed(state->source, number, "malformed #EXT-X-KEY attribute list");
    if (!has_method) return malformed(state->source, number, "the #EXT-X-KEY has no METHOD");
    if (key.method == M3U8_KEY_NONE) {
        memset(&key, 0, sizeof key);
        key.identity = TRUE;
    } else if (key.uri[0] == '\0') {
        return malformed(state->source, number, "the #EXT-X-KEY has no URI");
    }
    if (!key.identity && state->identity_key_waiting) return TRUE;
    state->identity_key_waiting = key.identity && key.method != M3U8_KEY_NONE;
    state->key = key;
    return TRUE;
}

// keep_segment: the segment of URI line `line` (number `number`) with what applies to it, at
// its place among the kept ones unless it is left out. Returns TRUE, or FALSE after reporting
// no #EXTINF before it or a byte range with no offset that follows no range of the same URI.
static BOOL keep_segment(media_state_t *state, const line_t *line, int number)
{
    if (!state->has_inf) return malformed(state->source, number, "a segment with no #EXTINF");
    if (state->discontinuous) state->discontinuity++;
    long long range_start = state->range_start;
    if (state->has_range && !state->range_offset) {
        if (!state->previous_range || state->previous_uri.length != line->length ||
            memcmp(state->previous_uri.text, line->text, line->length) != 0)
            return malformed(state->source, number,
                             "an #EXT-X-BYTERANGE with no offset follows no range of its URI");
        range_start = state->previous_end;
    }
    if (state->has_range && range_start > M3U8_MOST_NUMBER - state->range_length)
        return malformed(state->source, number, "the #EXT-X-BYTERANGE ends too far");
    if (state->index >= state->skip) {
        m3u8_segment_t *s = &state->media->segments[state->index - state->skip];
        s->sequence = state->index; // numbered once the sequence numbers are known
        s->discontinuity_sequence = state->discontinuity;
        s->duration_us = state->duration;
        s->discontinuity = state->discontinuous;
        s->map = state->map;
        s->has_range = state->has_range;
        s->range_length = state->has_range ? state->range_length : 0;
        s->range_offset = state->has_range ? range_start : 0;
        s->key = state->key;
        // A line and the title in it always fit their room.
        (void)copy_text(s->uri, sizeof s->uri, line->text, line->length);
        (void)copy_text(s->raw_title, sizeof s->raw_title, state->title, state->title_length);
        if (!attribute_title(state->title, state->title_length, s->title, sizeof s->title))
            (void)copy_text(s->title, sizeof s->title, state->title, state->title_length);
        state->media->count++;
        state->media->has_map = state->media->has_map || state->map;
    }
    state->index++;
    state->previous_range = state->has_range;
    state->previous_end = range_start + state->range_length;
    state->previous_uri = *line;
    state->has_inf = state->discontinuous = state->has_range = FALSE;
    state->range_length = 0;
    state->identity_key_waiting = FALSE;
    return TRUE;
}

// read_media_tag_line: the tag on line `number` of a media playlist, into state. Tags not read
// here are passed over. Returns TRUE, or FALSE after reporting a malformed one.
static BOOL read_media_tag_line(media_state_t *state, const line_t *line, int number)
{
    m3u8_media_t *media = state->media;
    const char *v = nullptr;
    size_t n = 0;
    if (tag_value(line, "#EXTINF", &v, &n)) return read_extinf(state, v, v + n, number);
    if (tag_value(line, "#EXT-X-BYTERANGE", &v, &n)) return read_byterange(state, v, v + n, number);
    if (tag_value(line, "#EXT-X-KEY", &v, &n)) return read_key(state, v, v + n, number);
    if (is_tag(line, "#EXT-X-MAP")) {
        state->map = TRUE;
    } else if (is_tag(line, "#EXT-X-DISCONTINUITY")) {
        state->discontinuous = TRUE;
    } else if (is_tag(line, "#EXT-X-ENDLIST")) {
        media->endlist = TRUE;
    } else if (tag_value(line, "#EXT-X-TARGETDURATION", &v, &n)) {
        long long us = 0;
        if (!read_duration(v, n, &us) || us == 0)
            return malformed(state->source, number,
                             "the #EXT-X-TARGETDURATION is no number of seconds from 1 to 86400");
        media->target_seconds = (us + 999999) / 1000000; // a fraction counts as a second more
        state->has_target = TRUE;
    } else if (tag_value(line, "#EXT-X-MEDIA-SEQUENCE", &v, &n)) {
        if (!read_decimal(v, n, M3U8_MOST_NUMBER, &media->media_sequence))
            return malformed(state->source, number, "the #EXT-X-MEDIA-SEQUENCE is no number");
    } else if (tag_value(line, "#EXT-X-DISCONTINUITY-SEQUENCE", &v, &n)) {
        if (!read_decimal(v, n, M3U8_MOST_NUMBER, &media->discontinuity_sequence))
            return malformed(state->source, number,
                             "the #EXT-X-DISCONTINUITY-SEQUENCE is no number");
    } else if (tag_value(line, "#EXT-X-PLAYLIST-TYPE", &v, &n)) {
        if (n == 5 && memcmp(v, "EVENT", 5) == 0)
            media->type = M3U8_TYPE_EVENT;
        else if (n == 3 && memcmp(v, "VOD", 3) == 0)
            media->type = M3U8_TYPE_VOD;
        else
            return malformed(state->source, number, "the #EXT-X-PLAYLIST-TYPE is not EVENT or VOD");
    }
    return TRUE;
}

// count_segments: the URI lines after the head at *r, each a segment.
static int count_segments(reader_t r)
{
    int count = 0;
    line_t line;
    while (next_line(&r, &line))
        count += is_uri_line(&line) ? 1 : 0;
    return count;
}

BOOL parse_m3u8_media(const char *body, size_t length, const char *source, m3u8_media_t *media)
{
    media->target_seconds = 0;
    media->media_sequence = 0;
    media->discontinuity_sequence = 0;
    media->type = M3U8_TYPE_LIVE;
    media->endlist = FALSE;
    media->has_map = FALSE;
    media->left_out = 0;
    media->count = 0;
    m3u8_kind_t kind = M3U8_MEDIA;
    reader_t r;
    if (!open_playlist(body, length, source, &kind, &r)) return FALSE;
    if (kind != M3U8_MEDIA) {
        scream(MSG_ERROR, "not an HLS media playlist: %s is a master playlist\n", source);
        return FALSE;
    }
    media_state_t state;
    memset(&state, 0, sizeof state);
    state.source = source;
    state.media = media;
    state.key.identity = TRUE;
    const int total = count_segments(r);
    state.skip = total > M3U8_MOST_SEGMENTS ? total - M3U8_MOST_SEGMENTS : 0;
    line_t line;
    BOOL ok = TRUE;
    while (ok && next_line(&r, &line))
        ok = is_uri_line(&line) ? keep_segment(&state, &line, r.number)
                                : read_media_tag_line(&state, &line, r.number);
    if (ok && !state.has_target) {
        scream(MSG_ERROR, "malformed HLS playlist: %s has no #EXT-X-TARGETDURATION\n", source);
        ok = FALSE;
    }
    if (!ok) {
        media->count = 0;
        return FALSE;
    }
    media->left_out = state.skip;
    for (int i = 0; i < media->count; i++) {
        media->segments[i].sequence += media->media_sequence;
        media->segments[i].discontinuity_sequence += media->discontinuity_sequence;
    }
    return TRUE;
}

//==== Following a live playlist ====

int m3u8_live_start(const m3u8_media_t *media)
{
    if (media->endlist) return 0;
    const long long back = 3 * media->target_seconds * 1000000;
    long long after = 0; // microseconds from a segment's start to the playlist's end
    for (int i = media->count - 1; i >= 0; i--) {
        after += media->segments[i].duration_us;
        if (after >= back) return i;
    }
    return 0;
}

long m3u8_reload_ms(const m3u8_media_t *media, BOOL changed)
{
    const long target_ms = (long)media->target_seconds * 1000;
    return changed ? target_ms : target_ms / 2;
}

m3u8_news_t m3u8_news(const m3u8_media_t *media, long long last)
{
    m3u8_news_t news = {media->count, FALSE, FALSE};
    for (int i = 0; i < media->count; i++) {
        if (media->segments[i].sequence > last) {
            news.first = i;
            break;
        }
    }
    if (news.first < media->count) news.missed = media->segments[news.first].sequence - 1 > last;
    if (media->count > 0) news.older = media->segments[media->count - 1].sequence < last;
    return news;
}
