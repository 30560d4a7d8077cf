// charset.cpp - titles and station names from the server turned into UTF-8
//
// Stations send their titles in whatever charset their encoder was set up with: UTF-8 mostly,
// Windows-1252 or Latin-1 from older software on Western European systems, a national charset
// elsewhere. A text that is valid UTF-8 throughout is hardly ever meant as anything else, and
// Windows-1252 text with letters beyond ASCII is hardly ever valid UTF-8; Windows-1252 also
// shows Latin-1's printable characters as they are meant. So a text that is no UTF-8 is read as
// Windows-1252, and any other charset is named with -e. The decoding is iconv's; the one
// descriptor is opened once a run, at -e or for the first text that is no UTF-8.

#include "charset.h"

#include "error.h"
#include "text.h"

#include <cctype>
#include <cerrno>
#include <cstring>

//==== Shared state ====
charset_mode_t charset_mode = CHARSET_GUESS; // how texts are read; set_text_charset (-e)
iconv_t text_decoder = (iconv_t)-1;          // to UTF-8 from -e's charset, or from Windows-1252
                                             // when guessing; (iconv_t)-1 until opened
BOOL decoder_failed = FALSE;                 // Windows-1252 could not be opened; said once

static const char GUESSED_CHARSET[] = "CP1252";   // iconv's name of Windows-1252
static const char REPLACEMENT[] = "\xEF\xBF\xBD"; // U+FFFD, for what cannot be decoded
static const size_t REPLACEMENT_LENGTH = sizeof REPLACEMENT - 1;

//==== The charset ====

// names_utf8: whether name is UTF-8's: "UTF-8" or "UTF8" in any case, a dash or an underscore
// anywhere ignored.
static BOOL names_utf8(const char *name)
{
    char folded[8]; // "utf8" and room to tell a longer name
    size_t used = 0;
    for (const char *at = name; *at != '\0'; at++) {
        if (*at == '-' || *at == '_') continue;
        if (used + 1 >= sizeof folded) return FALSE;
        folded[used++] = (char)tolower((unsigned char)*at);
    }
    folded[used] = '\0';
    return strcmp(folded, "utf8") == 0;
}

// close_decoder: forget the descriptor, if one is open.
static void close_decoder()
{
    if (text_decoder != (iconv_t)-1) (void)iconv_close(text_decoder);
    text_decoder = (iconv_t)-1;
}

BOOL set_text_charset(const char *name)
{
    if (names_utf8(name)) {
        close_decoder();
        charset_mode = CHARSET_UTF8;
        return TRUE;
    }
    // iconv takes "" for the locale's charset, which is no name a user gave.
    errno = EINVAL;
    iconv_t opened = name[0] != '\0' ? iconv_open("UTF-8", name) : (iconv_t)-1;
    if (opened == (iconv_t)-1) {
        const int error = errno;
        if (error == EINVAL)
            scream(MSG_ERROR, "unknown charset: %s (iconv -l lists the known ones)\n", name);
        else
            scream(MSG_ERROR, "cannot decode the charset %s: %s\n", name, strerror(error));
        return FALSE;
    }
    close_decoder();
    text_decoder = opened;
    charset_mode = CHARSET_CHOSEN;
    return TRUE;
}

// open_guessed_decoder: have the Windows-1252 descriptor of the guess open. Returns TRUE, or
// FALSE after reporting, once a run, that it cannot be opened.
static BOOL open_guessed_decoder()
{
    if (text_decoder != (iconv_t)-1) return TRUE;
    if (decoder_failed) return FALSE;
    text_decoder = iconv_open("UTF-8", GUESSED_CHARSET);
    if (text_decoder != (iconv_t)-1) return TRUE;
    const int error = errno;
    decoder_failed = TRUE;
    scream(MSG_ERROR, "cannot decode Windows-1252 (%s): its letters beyond ASCII become U+FFFD\n",
           strerror(error));
    return FALSE;
}

//==== Conversion ====

// put: append length bytes to the output at *out with *room bytes left. Returns FALSE, the
// output unchanged, when they do not fit: the text is cut there.
static BOOL put(char **out, size_t *room, const char *bytes, size_t length)
{
    if (length > *room) return FALSE;
    memcpy(*out, bytes, length);
    *out += length;
    *room -= length;
    return TRUE;
}

// is_utf8: whether the length bytes at text are valid UTF-8 throughout.
static BOOL is_utf8(const char *text, size_t length)
{
    for (size_t at = 0; at < length;) {
        const size_t step = utf8_char_length(text + at, length - at);
        if (step == 0) return FALSE;
        at += step;
    }
    return TRUE;
}

void utf8_repaired(char *dst, size_t size, const char *src, size_t length)
{
    char *out = dst;
    size_t room = size - 1;
    for (size_t at = 0; at < length;) {
        size_t step = utf8_char_length(src + at, length - at);
        BOOL fits = FALSE;
        if (step > 0) {
            fits = put(&out, &room, src + at, step);
        } else {
            step = utf8_invalid_length(src + at, length - at);
            fits = put(&out, &room, REPLACEMENT, REPLACEMENT_LENGTH);
        }
        if (!fits) break;
        at += step;
    }
    *out = '\0';
}

// decode_ascii: the length bytes at src into dst as ASCII, each other byte U+FFFD: what is
// left when the charset's descriptor could not be opened.
static void decode_ascii(char *dst, size_t size, const char *src, size_t length)
{
    char *out = dst;
    size_t room = size - 1;
    for (size_t at = 0; at < length; at++) {
        const BOOL ascii = (unsigned char)src[at] < 0x80;
        if (!put(&out, &room, ascii ? src + at : REPLACEMENT, ascii ? 1 : REPLACEMENT_LENGTH))
            break;
    }
    *out = '\0';
}

// decode: the length bytes at src into dst (size bytes, terminator included), decoded with
// text_decoder, each byte it cannot decode (or that begins a sequence cut short by the end)
// U+FFFD. iconv writes whole characters only, so a text that does not fit is cut between two.
static void decode(char *dst, size_t size, const char *src, size_t length)
{
    if (text_decoder == (iconv_t)-1) {
        decode_ascii(dst, size, src, length);
        return;
    }
    char *out = dst;
    size_t room = size - 1;
    char *in = const_cast<char *>(src); // iconv's type; it only reads the input
    size_t left = length;
    BOOL full = FALSE;
    (void)iconv(text_decoder, nullptr, nullptr, nullptr, nullptr); // the initial shift state
    while (left > 0) {
        if (iconv(text_decoder, &in, &left, &out, &room) != (size_t)-1) break;
        if (errno == E2BIG || !put(&out, &room, REPLACEMENT, REPLACEMENT_LENGTH)) {
            full = TRUE;
            break;
        }
        in++; // EILSEQ or EINVAL: the byte at in cannot be decoded
        left--;
    }
    // A charset that combines characters may hold the last one back until the end is said.
    if (!full) (void)iconv(text_decoder, nullptr, nullptr, &out, &room);
    *out = '\0';
}

void text_to_utf8(char *dst, size_t size, const char *src, size_t length)
{
    if (size == 0) return;
    const char *nul = static_cast<const char *>(memchr(src, '\0', length));
    if (nul != nullptr) length = (size_t)(nul - src);
    switch (charset_mode) {
    case CHARSET_GUESS:
        if (is_utf8(src, length)) {
            utf8_repaired(dst, size, src, length);
            return;
        }
        (void)open_guessed_decoder();
        decode(dst, size, src, length);
        return;
    case CHARSET_UTF8:
        utf8_repaired(dst, size, src, length);
        return;
    case CHARSET_CHOSEN:
        decode(dst, size, src, length);
        return;
    }
}
