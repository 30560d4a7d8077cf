// fuzz_meta_title.cpp - libFuzzer target: a metadata length byte and block read from a socket
// by get_meta_data_size and get_meta_data, the title checked against the title oracle of
// fuzz_support

#include "fuzz_support.h"

#include "icy.h"
#include "readahead.h"
#include "trackfile.h"
#include "tracks.h"

#include <cstdlib>
#include <cstring>
#include <string>

static const size_t MAX_INPUT_SIZE = 8192;      // a length byte, 2032 block bytes and more
static const size_t AUDIO_BLOCK = 64;           // the audio block in hand while metadata is read
static const char previous_title[] = "earlier"; // meta_title and stream_title before the block

// is_continuation: whether c continues a UTF-8 sequence rather than beginning a character.
static bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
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
    // The audio block read before the metadata must come through whole.
    std::string stream(AUDIO_BLOCK, '\xA5');
    stream.append(reinterpret_cast<const char *>(data), size);
    if (!feed_socket(reinterpret_cast<const uint8_t *>(stream.data()), stream.size())) return 0;
    if (!readahead_start(AUDIO_BLOCK + 1 + 127 * 16)) return 0;
    fuzz_check(buffer_data((int)AUDIO_BLOCK), "the audio block is read");
    (void)snprintf(meta_title, sizeof meta_title, "%s", previous_title);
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
    bool audio_whole = buffer_size == (int)AUDIO_BLOCK;
    for (size_t i = 0; i < AUDIO_BLOCK && audio_whole; i++)
        audio_whole = static_cast<unsigned char>(buffer[i]) == 0xA5;
    fuzz_check(audio_whole, "reading metadata leaves the audio block in hand as it was");
    fuzz_check(file_size == 5, "metadata bytes are not audio: file_size stays");
    fuzz_check(strcmp(stream_title, previous_title) == 0,
               "reading a title does not change the current track's title");
    fuzz_check(memchr(meta_title, '\0', sizeof meta_title) != nullptr, "meta_title is terminated");
    if (arrived < block_length) {
        fuzz_check(!ok, "a block cut short is a failed read");
        fuzz_check(strcmp(meta_title, previous_title) == 0, "a failed read keeps meta_title");
        return 0;
    }
    fuzz_check(ok, "a whole block is read, with a title or without");
    const std::string left = std::string(readahead_data + readahead_next, readahead_held());
    fuzz_check(
        left + drain_socket() ==
            std::string(reinterpret_cast<const char *>(data) + 1 + arrived, size - 1 - arrived),
        "nothing after the block is handed out");

    // The title is converted to UTF-8 and then cut to 511 bytes, backing off to the start of
    // a character cut through: by at most 3 bytes (a character has at most 3 continuation
    // bytes).
    const std::string raw = oracle_title(reinterpret_cast<const char *>(data + 1), block_length);
    const std::string full = oracle_utf8(raw, 3 * raw.size());
    const std::string got = meta_title;
    const size_t most = sizeof meta_title - 1;
    fuzz_check(full.compare(0, got.size(), got) == 0, "meta_title is the head of the title");
    if (full.size() <= most) {
        fuzz_check(got == full, "a title of up to 511 bytes is kept whole");
        return 0;
    }
    fuzz_check(got.size() <= most && got.size() + 3 >= most, "a long title is cut near 511 bytes");
    if (got.size() < most) {
        for (size_t i = got.size(); i < most; i++)
            fuzz_check(is_continuation(full[i]) || i == got.size(),
                       "the cut backs off over continuation bytes only");
        fuzz_check(is_continuation(full[most]), "the cut backs off only inside a character");
    } else {
        fuzz_check(!is_continuation(full[most]), "a cut at 511 bytes splits no character");
    }
    return 0;
}
