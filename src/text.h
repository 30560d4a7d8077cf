// text.h - text from the server made safe to show: printable copies and UTF-8 aware cuts
#ifndef KESTRUNE_TEXT_H
#define KESTRUNE_TEXT_H

#include "types.h"

#include <cstddef>

// The room of a title: at most 511 bytes and the terminator.
constexpr size_t TITLE_BYTES = 512;

void printable(char *dst, size_t size, const char *src, BOOL keep_lines);
void printable_bytes(char *dst, size_t size, const char *src, size_t length, BOOL keep_lines);
size_t utf8_fit(const char *text, size_t length, size_t most);
size_t utf8_char_length(const char *text, size_t left);
size_t utf8_invalid_length(const char *text, size_t left);

// whole_number: the text as a decimal whole number from lowest to highest into *value: digits
// with an optional sign and nothing else. Returns FALSE for anything else, out of range
// included, *value untouched.
BOOL whole_number(const char *text, long lowest, long highest, long *value);

// hex_value: the value of the hexadecimal digit c (either case), or -1 for any other character.
int hex_value(char c);

// skip_utf8_mark: when the *length bytes at *text begin with the UTF-8 byte order mark
// (EF BB BF), move past it.
void skip_utf8_mark(const char **text, size_t *length);

#endif
