// fuzz_id3read.cpp - libFuzzer target: bytes through the ID3v2 reader: the tag length, the tag
// and the title to show, each held to bounds written out here

#include "fuzz_support.h"

#include "id3read.h"

#include <cstdlib>
#include <cstring>
#include <string>

static const size_t MAX_INPUT_SIZE = 16384;

// valid_utf8: whether the length bytes at text are UTF-8 as the standard has it: no stray
// continuation byte, no overlong form, no surrogate, nothing above U+10FFFF, nothing cut short.
static bool valid_utf8(const unsigned char *text, size_t length)
{
    for (size_t i = 0; i < length;) {
        const unsigned char lead = text[i];
        size_t more = 0;
        unsigned long point = 0;
        if (lead < 0x80) {
            i++;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (i + more >= length) return false;
        for (size_t k = 1; k <= more; k++) {
            if ((text[i + k] & 0xC0) != 0x80) return false;
            point = (point << 6) | (text[i + k] & 0x3F);
        }
        const unsigned long least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

// check_text: a text of the tag: terminated within its room, at most 511 bytes, valid UTF-8.
static size_t check_text(const char *text, size_t room, const char *what)
{
    const void *end = memchr(text, '\0', room);
    fuzz_check(end != nullptr, what);
    const size_t length = (size_t)(static_cast<const char *>(end) - text);
    fuzz_check(valid_utf8(reinterpret_cast<const unsigned char *>(text), length), what);
    return length;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MAX_INPUT_SIZE) return 0;
    // An exact-size copy, so a read one byte past the input is caught.
    unsigned char *bytes = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
    if (bytes == nullptr) return 0;
    memcpy(bytes, data, size);

    const long long whole = id3_tag_length(bytes, size);
    fuzz_check(whole == ID3_NO_TAG || whole == ID3_NEED_MORE || whole >= 10,
               "a tag length is a header at least");
    fuzz_check((whole == ID3_NEED_MORE) == (size < ID3_HEADER_LENGTH && whole != ID3_NO_TAG),
               "more is needed only before the header is whole");
    for (size_t n = 0; n < size && n < ID3_HEADER_LENGTH; n++) {
        const long long head = id3_tag_length(bytes, n);
        fuzz_check(head == ID3_NEED_MORE || head == ID3_NO_TAG, "a short head is no length");
        if (head == ID3_NO_TAG)
            fuzz_check(whole == ID3_NO_TAG, "once no tag, more bytes make none");
    }

    id3_tag_t tag;
    memset(&tag, 0xA5, sizeof tag);
    const BOOL read = id3_read(bytes, size, &tag);
    const size_t title = check_text(tag.title, sizeof tag.title, "the title is bounded UTF-8");
    const size_t artist = check_text(tag.artist, sizeof tag.artist, "the artist is bounded UTF-8");
    fuzz_check(tag.has_timestamp == FALSE || tag.has_timestamp == TRUE, "a flag is a BOOL");
    if (tag.has_timestamp)
        fuzz_check(tag.timestamp >= 0 && tag.timestamp < (1LL << 33), "a timestamp has 33 bits");
    else
        fuzz_check(tag.timestamp == 0, "no timestamp reads as 0");
    if (whole <= 0) {
        fuzz_check(!read && tag.length == 0 && tag.version == 0, "no tag, nothing read");
    } else {
        fuzz_check(tag.length == whole, "the tag's length is id3_tag_length's");
        fuzz_check(tag.version == bytes[3], "the version is the header's");
    }
    if (!read) {
        fuzz_check(title == 0 && artist == 0 && !tag.has_timestamp, "a refused tag says nothing");
    } else {
        fuzz_check(tag.version == 3 || tag.version == 4, "only v2.3 and v2.4 are read");
        fuzz_check(tag.length <= (long long)size, "a tag read lies in the bytes");
        // The bytes after the tag change nothing.
        id3_tag_t alone;
        fuzz_check(id3_read(bytes, (size_t)tag.length, &alone) == TRUE &&
                       memcmp(&alone, &tag, sizeof tag) == 0,
                   "the tag reads the same without the bytes after it");
    }

    // The title to show: within the room given, valid UTF-8, the head of "artist - title".
    const size_t room = size > 0 ? 1 + bytes[size - 1] * 5 : 1;
    char *shown = static_cast<char *>(malloc(room));
    if (shown != nullptr) {
        id3_title(&tag, shown, room);
        const size_t length = check_text(shown, room, "the title shown is bounded UTF-8");
        std::string full = tag.artist;
        if (artist > 0 && title > 0) full += " - ";
        full += tag.title;
        fuzz_check(full.compare(0, length, shown) == 0, "the title shown is the head of both");
        fuzz_check(length == full.size() || length + 4 > room - 1,
                   "it is cut only where the room ends, by less than a character");
        free(shown);
    }
    free(bytes);
    return 0;
}
