// charset.h - titles and station names from the server turned into UTF-8: the guess between
// UTF-8 and Windows-1252, or the charset -e names, decoded with iconv
#ifndef KESTRUNE_CHARSET_H
#define KESTRUNE_CHARSET_H

#include "types.h"

#include <cstddef>

#include <iconv.h>

// How the text from the server is read.
typedef enum {
    CHARSET_GUESS, // valid UTF-8 as it is, any other text as Windows-1252
    CHARSET_UTF8,  // -e UTF-8: UTF-8 always, each maximal invalid subpart one U+FFFD
    CHARSET_CHOSEN // -e with another charset: every text decoded from it
} charset_mode_t;

//==== Shared state ====
extern charset_mode_t charset_mode; // how texts are read; set_text_charset (-e)
extern iconv_t text_decoder;        // to UTF-8 from -e's charset, or from Windows-1252 when
                                    // guessing; (iconv_t)-1 until opened, once a run
extern BOOL decoder_failed;         // Windows-1252 could not be opened; said once

// set_text_charset: -e, read every title and the station name as the charset iconv knows by
// name, even a text that is valid UTF-8. "UTF-8" (or "utf8", in any case and with or without
// the dash) turns the guess off: valid UTF-8 stays, each maximal invalid subpart becomes one
// U+FFFD. The descriptor is opened here, once; a later -e replaces it. Returns TRUE, or FALSE
// after reporting a name iconv does not know ("unknown charset: NAME ...").
BOOL set_text_charset(const char *name);

// text_to_utf8: the length bytes of text at src, up to a NUL among them, into dst (size bytes,
// at least 1, terminator included) in UTF-8. Guessing, a text that is valid UTF-8 throughout
// is kept as it is and any other is decoded as Windows-1252; with -e it is decoded from that
// charset. A byte the charset cannot decode (Windows-1252 leaves 0x81, 0x8D, 0x8F, 0x90 and
// 0x9D undefined) becomes U+FFFD (EF BF BD). The bound holds on the converted text, which
// can be three times as long as the bytes it came from: it is cut at a character boundary to
// fit dst.
void text_to_utf8(char *dst, size_t size, const char *src, size_t length);

// utf8_repaired: the length bytes at src as UTF-8 into dst (size bytes, at least 1, terminator
// included): every valid character as it is, each maximal invalid subpart as one U+FFFD (the
// Unicode recommendation), cut at a character boundary to fit.
void utf8_repaired(char *dst, size_t size, const char *src, size_t length);

#endif
