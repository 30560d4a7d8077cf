// fuzz_meta_title.cpp - libFuzzer target: a metadata length byte and block read from a socket
// by get_meta_data_size and get_meta_data, the title checked against the title rules written
// out independently here

#include "fuzz_support.h"

#include "kestrune_lib.h"

#include <cstdlib>
#include <cstring>
#include <string>

static const size_t MAX_INPUT_SIZE = 8192;      // a length byte, 2032 block bytes and more
static const size_t MAX_META_BLOCK = 127 * 16;  // the longest block a length byte can give
static const char previous_title[] = "earlier"; // stream_title before the block is read

// expected_title: the title the block gives, or "" when it gives none: the text is the block
// up to its first NUL, it must begin with StreamTitle=' and the title runs to the next
// apostrophe or the text's end, cut to 511 characters.
static std::string expected_title(const char *block, size_t length)
{
    static const char key[] = "StreamTitle='";
    const size_t key_length = sizeof key - 1;
    std::string text(block, strnlen(block, length));
    if (text.compare(0, key_length, key) != 0) return "";
    std::string title = text.substr(key_length, text.find('\'', key_length) - key_length);
    return title.substr(0, sizeof stream_title - 1);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MAX_INPUT_SIZE) return 0;
    fuzz_begin();
    // The rip loop's buffer is never shorter than the longest metadata block; an exact-size
    // copy lets the sanitizer see any write past it.
    buffer = static_cast<char *>(malloc(MAX_META_BLOCK));
    if (buffer == nullptr) return 0;
    if (!feed_socket(data, size)) return 0;
    (void)snprintf(stream_title, sizeof stream_title, "%s", previous_title);
    file_size = 5;

    int units = -1;
    BOOL ok = get_meta_data_size(&units);
    if (size == 0 || data[0] > 127) {
        fuzz_check(!ok, "a missing or invalid length byte is refused");
        return 0;
    }
    fuzz_check(ok && units == data[0], "the length byte is the block's length in 16-byte units");
    if (units == 0) return 0;

    const size_t block_length = (size_t)units * 16;
    ok = get_meta_data((int)block_length);
    const size_t arrived = size - 1 < block_length ? size - 1 : block_length;
    fuzz_check(buffer_size == (int)arrived, "buffer_size counts the block bytes received");
    fuzz_check(file_size == 5 + (long)arrived, "file_size grows by every block byte");
    fuzz_check(memcmp(buffer, data + 1, arrived) == 0, "the block stands at the buffer's start");
    fuzz_check(memchr(stream_title, '\0', sizeof stream_title) != nullptr,
               "stream_title is terminated");

    std::string title =
        arrived < block_length
            ? ""
            : expected_title(reinterpret_cast<const char *>(data + 1), block_length);
    if (title.empty()) {
        fuzz_check(!ok, "a short block or one without a title is refused");
        fuzz_check(strcmp(stream_title, previous_title) == 0, "a refused block keeps the title");
        return 0;
    }
    fuzz_check(ok, "a block with a title is accepted");
    fuzz_check(title == stream_title, "stream_title is the block's title");
    fuzz_check(drain_socket() == std::string(reinterpret_cast<const char *>(data) + 1 + arrived,
                                             size - 1 - arrived),
               "nothing after the block is read");
    return 0;
}
