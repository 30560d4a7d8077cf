// fuzz_http_header.cpp - libFuzzer target: a response header read by get_http_header from a
// socket, checked against the header rules written out independently here

#include "fuzz_support.h"

#include "http.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

static const size_t MAX_INPUT_SIZE =
    8192;                                // far below a socket pair's buffer, and 4 times the limit
static const size_t HEADER_LIMIT = 2047; // header bytes read at most

// find_key: the text after key (given with its colon) on the first line after the status line
// that begins with it in any case; nullptr when no line does.
static const char *find_key(const std::string &text, const char *key)
{
    const size_t key_length = strlen(key);
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        if (strncasecmp(text.c_str() + at + 1, key, key_length) == 0)
            return text.c_str() + at + 1 + key_length;
    }
    return nullptr;
}

// expected_name: the station name the header text gives: what follows "icy-name:" up to the
// line's end or the text's end, at most 255 characters.
static std::string expected_name(const char *value)
{
    size_t length = strcspn(value, "\r\n");
    if (length > 255) length = 255;
    return std::string(value, length);
}

// expected_interval: the icy-metaint value, the rest of its line read with automatic base; a
// value outside the int range stands for a refused one (-1), no number for 0. A number on the
// next line is no value of this one.
static long long expected_interval(const char *value)
{
    const std::string line(value, strcspn(value, "\r\n"));
    const char *digits = line.c_str();
    char *end = nullptr;
    errno = 0;
    long long number = strtoll(digits, &end, 0);
    if (end == digits) return 0;
    if (errno == ERANGE || number > INT_MAX || number < INT_MIN) return -1;
    return number;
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
    if (!feed_socket(data, size)) return 0;

    // Where the reading must stop: just after the first blank line that the text shows before
    // any NUL, else at the limit or the end of the input.
    const char *input = reinterpret_cast<const char *>(data);
    size_t text_end = size < HEADER_LIMIT ? size : HEADER_LIMIT;
    size_t visible = strnlen(input, text_end);
    size_t consumed = text_end;
    for (size_t i = 0; i + 4 <= visible; i++) {
        if (memcmp(input + i, "\r\n\r\n", 4) == 0) {
            consumed = i + 4;
            break;
        }
    }
    std::string text(input, strnlen(input, consumed));

    stream_info_t info;
    memset(&info, 0x5A, sizeof info);
    BOOL ok = get_http_header(&info);

    fuzz_check(memcmp(header_buffer, input, consumed) == 0, "header_buffer holds the text read");
    fuzz_check(header_buffer[sizeof header_buffer - 1] == '\0', "header_buffer is terminated");
    fuzz_check(drain_socket() == std::string(input + consumed, size - consumed),
               "the first body byte stays on the connection");

    const char *name_value = find_key(text, "icy-name:");
    const char *interval_value = find_key(text, "icy-metaint:");
    const char *type_value = find_key(text, "content-type:");
    if (type_value != nullptr) type_value += strspn(type_value, " \t");
    const bool audio_type = type_value != nullptr && strncasecmp(type_value, "audio/", 6) == 0;
    if (name_value == nullptr && interval_value == nullptr && !audio_type) {
        fuzz_check(!ok, "a header without icy-name, icy-metaint or an audio type is refused");
        return 0;
    }
    fuzz_check(memchr(info.name, '\0', sizeof info.name) != nullptr, "the name is terminated");
    fuzz_check(expected_name(name_value != nullptr ? name_value : "") == info.name,
               "the name is the icy-name value, empty without one");

    if (interval_value == nullptr) {
        fuzz_check(ok && info.meta_interval == NO_META_INTERVAL, "no icy-metaint: no metadata");
        return 0;
    }
    long long interval = expected_interval(interval_value);
    if (interval <= 0) {
        fuzz_check(!ok, "an interval of 0 or less is refused");
        return 0;
    }
    fuzz_check(ok && info.meta_interval == interval, "the interval is the icy-metaint value");
    return 0;
}
