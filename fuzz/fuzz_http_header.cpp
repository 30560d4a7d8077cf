// fuzz_http_header.cpp - libFuzzer target: a response header read by get_http_header from a
// socket, checked against the header rules written out independently here

#include "fuzz_support.h"

#include "http.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

static const size_t HEADER_LIMIT = 16384;                 // header bytes read at most
static const size_t MAX_INPUT_SIZE = HEADER_LIMIT + 4096; // past the limit, within a socket pair

// find_key: the text after key (given with its colon) on the first line after the status line
// that begins with it in any case, to the end of the text; npos when no line does. Lines end
// in a line feed; a NUL ends nothing.
static size_t find_key(const std::string &text, const char *key)
{
    const size_t key_length = strlen(key);
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        // A NUL in the text ends the comparison as a mismatch, as the key holds none.
        if (strncasecmp(text.c_str() + at + 1, key, key_length) == 0) return at + 1 + key_length;
    }
    return std::string::npos;
}

// value_of: the value at `at` in text: up to a carriage return, a line feed or a NUL.
static std::string value_of(const std::string &text, size_t at)
{
    const size_t end = text.find_first_of(std::string("\r\n\0", 3), at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// expected_text: the station name or genre a value gives: in UTF-8, at most 255 bytes.
static std::string expected_text(const std::string &value)
{
    return oracle_utf8(value, 255);
}

// expected_interval: the icy-metaint value read as a decimal number after blanks; a value
// outside the int range stands for a refused one (-1), no number for 0.
static long long expected_interval(const std::string &value)
{
    const char *digits = value.c_str();
    char *end = nullptr;
    errno = 0;
    long long number = strtoll(digits, &end, 10);
    if (end == digits) return 0;
    if (errno == ERANGE || number > INT_MAX || number < INT_MIN) return -1;
    return number;
}

// ends_with_blank_line: whether text ends with a line feed after a line feed, a carriage return
// between them allowed.
static bool ends_with_blank_line(const std::string &text)
{
    const size_t n = text.size();
    if (n < 2 || text[n - 1] != '\n') return false;
    return text[n - 2] == '\n' || (n >= 3 && text[n - 2] == '\r' && text[n - 3] == '\n');
}

// header_end: the bytes the header takes: through its first blank line (a line feed after a
// line feed, a carriage return between them allowed), else all of the input up to the limit.
static size_t header_end(const char *input, size_t size)
{
    const size_t most = size < HEADER_LIMIT ? size : HEADER_LIMIT;
    for (size_t i = 1; i < most; i++) {
        if (input[i] != '\n') continue;
        if (input[i - 1] == '\n' || (i >= 2 && input[i - 1] == '\r' && input[i - 2] == '\n'))
            return i + 1;
    }
    return most;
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

    // Where the reading must stop: just after the first blank line, else at the limit (a
    // header too long, refused) or at the end of the input (the server's close).
    const char *input = reinterpret_cast<const char *>(data);
    const size_t consumed = header_end(input, size);
    const std::string text(input, consumed);
    const bool ended = consumed < HEADER_LIMIT || ends_with_blank_line(text);

    stream_info_t info;
    memset(&info, 0x5A, sizeof info);
    BOOL ok = get_http_header(&info);

    fuzz_check(header_length == consumed, "the header is the bytes up to its blank line");
    fuzz_check(memcmp(header_buffer, input, consumed) == 0, "header_buffer holds the text read");
    fuzz_check(header_buffer[sizeof header_buffer - 1] == '\0', "header_buffer is terminated");
    fuzz_check(drain_socket() == std::string(input + consumed, size - consumed),
               "the first body byte stays on the connection");
    if (!ended) {
        fuzz_check(!ok, "a header longer than the limit is refused");
        return 0;
    }

    const size_t name_at = find_key(text, "icy-name:");
    const size_t interval_at = find_key(text, "icy-metaint:");
    const size_t type_at = find_key(text, "content-type:");
    std::string type = type_at != std::string::npos ? value_of(text, type_at) : "";
    type.erase(0, std::min(type.size(), type.find_first_not_of(" \t")));
    const bool audio_type = strncasecmp(type.c_str(), "audio/", 6) == 0;
    if (name_at == std::string::npos && interval_at == std::string::npos && !audio_type) {
        fuzz_check(!ok, "a header without icy-name, icy-metaint or an audio type is refused");
        return 0;
    }
    fuzz_check(memchr(info.name, '\0', sizeof info.name) != nullptr, "the name is terminated");
    fuzz_check(expected_text(name_at != std::string::npos ? value_of(text, name_at) : "") ==
                   info.name,
               "the name is the icy-name value, empty without one");
    const size_t genre_at = find_key(text, "icy-genre:");
    std::string genre = genre_at != std::string::npos ? value_of(text, genre_at) : "";
    genre.erase(0, std::min(genre.size(), genre.find_first_not_of(" \t")));
    fuzz_check(memchr(info.genre, '\0', sizeof info.genre) != nullptr, "the genre is terminated");
    fuzz_check(expected_text(genre) == info.genre,
               "the genre is the icy-genre value after its blanks, empty without one");

    if (interval_at == std::string::npos) {
        fuzz_check(ok && info.meta_interval == NO_META_INTERVAL, "no icy-metaint: no metadata");
        return 0;
    }
    long long interval = expected_interval(value_of(text, interval_at));
    if (interval <= 0) {
        fuzz_check(!ok, "an interval of 0 or less is refused");
        return 0;
    }
    fuzz_check(ok && info.meta_interval == interval, "the interval is the icy-metaint value");
    return 0;
}
