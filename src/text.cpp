// text.cpp - text from the server made safe to show: printable copies and UTF-8 aware cuts
//
// Titles and header lines come from the server as bytes. Shown raw, a control character could
// move the cursor or start a terminal escape sequence, and a title cut in the middle of a UTF-8
// sequence leaves a broken character at the end of a file name.

#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// sequence_head: the length the UTF-8 sequence that text[0] leads must have, into *whole (0
// for a byte that leads none: a continuation byte, C0, C1 or F5 to FF), and how many of the
// bytes at text (at most left) agree with it: the lead and each continuation byte after it that
// lies in the range its place allows, up to *whole. The ranges leave out overlong forms,
// surrogates and code points above U+10FFFF.
static size_t sequence_head(const unsigned char *text, size_t left, size_t *whole)
{
    const unsigned char lead = text[0];
    *whole = 1;
    if (lead < 0x80) return 1;
    unsigned char low = 0x80; // the range the second byte must lie in
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        *whole = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        *whole = 3;
        if (lead == 0xE0) low = 0xA0;  // overlong below U+0800
        if (lead == 0xED) high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        *whole = 4;
        if (lead == 0xF0) low = 0x90;  // overlong below U+10000
        if (lead == 0xF4) high = 0x8F; // above U+10FFFF
    } else {
        *whole = 0;
        return 0;
    }
    size_t head = 1;
    while (head < *whole && head < left && text[head] >= low && text[head] <= high) {
        head++;
        low = 0x80; // the third and fourth bytes may be any continuation byte
        high = 0xBF;
    }
    return head;
}

// sequence_length: the length of the valid UTF-8 sequence at text (at most left bytes), or 0
// when the bytes there are no valid sequence: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a sequence cut short.
static size_t sequence_length(const unsigned char *text, size_t left)
{
    size_t whole = 0;
    const size_t head = sequence_head(text, left, &whole);
    return head == whole ? whole : 0;
}

// utf8_char_length: the length of the valid UTF-8 character at text (left bytes, at least 1),
// or 0 when the bytes there begin none (see sequence_length).
size_t utf8_char_length(const char *text, size_t left)
{
    return sequence_length(reinterpret_cast<const unsigned char *>(text), left);
}

// utf8_invalid_length: for bytes at text (left, at least 1) that begin no valid character, the
// length of their maximal subpart, the bytes Unicode's recommended practice replaces with one
// U+FFFD: a lead byte and the continuation bytes after it that a character so begun may have
// (E2 82 before "A" is one), else the one byte (C0 80 are two, as C0 leads nothing).
size_t utf8_invalid_length(const char *text, size_t left)
{
    size_t whole = 0;
    const size_t head = sequence_head(reinterpret_cast<const unsigned char *>(text), left, &whole);
    return head > 0 ? head : 1;
}

// is_control: TRUE for the control characters C0 (below 0x20), DEL and C1 (U+0080 to U+009F,
// in UTF-8 C2 80 to C2 9F) that a terminal acts upon.
static BOOL is_control(const unsigned char *text, size_t length)
{
    if (length == 1) return text[0] < 0x20 || text[0] == 0x7F;
    return length == 2 && text[0] == 0xC2 && text[1] <= 0x9F;
}

// printable: copy src into dst, size bytes with the terminator, as it may be shown on a
// terminal: valid UTF-8 characters stay, every control character and every byte of no valid
// UTF-8 sequence becomes "?". With keep_lines, tab, line feed and carriage return stay too. A
// character that does not fit whole is left out with everything after it.
void printable(char *dst, size_t size, const char *src, BOOL keep_lines)
{
    size_t length = 0;
    while (src[length] != '\0')
        length++;
    printable_bytes(dst, size, src, length, keep_lines);
}

// printable_bytes: as printable, for length bytes of src, where a NUL is one more control
// character.
void printable_bytes(char *dst, size_t size, const char *src, size_t length, BOOL keep_lines)
{
    if (size == 0) return;
    const unsigned char *from = reinterpret_cast<const unsigned char *>(src);
    size_t left = length;
    size_t used = 0;
    while (left > 0) {
        size_t step = sequence_length(from, left);
        BOOL shown = step > 0 && !is_control(from, step);
        if (keep_lines && (*from == '\t' || *from == '\n' || *from == '\r')) shown = TRUE;
        if (step == 0) step = 1;
        const size_t out = shown ? step : 1;
        if (used + out >= size) break;
        for (size_t i = 0; i < out; i++)
            dst[used++] = shown ? (char)from[i] : '?';
        from += step;
        left -= step;
    }
    dst[used] = '\0';
}

// utf8_fit: the length of the longest head of text (length bytes) that is at most `most`
// bytes and does not end inside a UTF-8 sequence: the cut backs off over the continuation
// bytes after it, at most the three that one character can have.
size_t utf8_fit(const char *text, size_t length, size_t most)
{
    if (length <= most) return length;
    size_t cut = most;
    for (int back = 0; back < 3 && cut > 0; back++) {
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
        cut--;
    }
    return cut;
}

BOOL whole_number(const char *text, long lowest, long highest, long *value)
{
    char *end = nullptr;
    errno = 0;
    const long number = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || number < lowest || number > highest)
        return FALSE;
    *value = number;
    return TRUE;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void skip_utf8_mark(const char **text, size_t *length)
{
    static const char mark[] = "\xEF\xBB\xBF";
    if (*length >= sizeof mark - 1 && memcmp(*text, mark, sizeof mark - 1) == 0) {
        *text += sizeof mark - 1;
        *length -= sizeof mark - 1;
    }
}
