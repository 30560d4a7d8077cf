// fuzz_support.cpp - the fed socket, the private directory and the state reset of the fuzzers

#include "fuzz_support.h"

#include "net.h"
#include "reset_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

// Sanity bound of the oracle: frames in a row that make a run trusted.
static const int RUN_FRAMES = 6;

static char private_dir_path[] = "/tmp/kestrune-fuzz-XXXXXX"; // set by fuzz_init
static bool want_private_dir = false;                         // fuzz_init asked for it
static bool have_private_dir = false;                         // fuzz_begin made it

// remove_entry: nftw callback that deletes one entry below the private directory (its
// contents are already gone), leaving the directory itself in place.
static int remove_entry(const char *path, const struct stat *, int, struct FTW *where)
{
    if (where->level > 0) (void)remove(path);
    return 0;
}

// remove_private_dir: the atexit handler that removes the private directory entirely.
static void remove_private_dir()
{
    if (!have_private_dir) return;
    clear_private_dir();
    (void)chdir("/");
    (void)rmdir(private_dir_path);
}

void fuzz_init(bool private_dir)
{
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        (void)dup2(null_fd, STDOUT_FILENO);
        (void)close(null_fd);
    }
    want_private_dir = private_dir;
}

void fuzz_begin()
{
    reset_shared_state();
    // Entered at the first input, not at start-up: libFuzzer reads the corpus paths given on
    // the command line after the initializer has run.
    if (!want_private_dir || have_private_dir) return;
    if (mkdtemp(private_dir_path) == nullptr || chdir(private_dir_path) != 0) {
        fprintf(stderr, "fuzz_begin: cannot set up %s: %s\n", private_dir_path, strerror(errno));
        abort();
    }
    have_private_dir = true;
    (void)atexit(remove_private_dir);
}

bool feed_socket(const uint8_t *data, size_t size)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        fprintf(stderr, "feed_socket: socketpair: %s\n", strerror(errno));
        abort();
    }
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += (size_t)n;
    }
    (void)close(ends[1]);
    if (sent < size) {
        (void)close(ends[0]);
        return false;
    }
    socket_handle = ends[0];
    return true;
}

std::string drain_socket()
{
    std::string rest;
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(socket_handle, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        rest.append(chunk, (size_t)n);
    }
    return rest;
}

void clear_private_dir()
{
    if (!have_private_dir) return;
    (void)nftw(private_dir_path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void fuzz_check(bool ok, const char *what)
{
    if (ok) return;
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

//==== Title oracle ====

std::string oracle_title(const char *block, size_t length)
{
    static const std::string key = "StreamTitle='";
    const std::string text(block, strnlen(block, length));
    size_t at = 0; // where a field begins
    while (text.compare(at, key.size(), key) != 0) {
        const size_t field_end = text.find("';", at);
        if (field_end == std::string::npos) return "";
        at = field_end + 2;
    }
    const size_t title = at + key.size();
    size_t end = text.find("';", title);
    if (end == std::string::npos) {
        end = text.rfind('\'');
        if (end == std::string::npos || end < title) end = text.size();
    }
    return text.substr(title, end - title);
}

// decode_utf8: the code point of the UTF-8 character at raw[at], its length into *length;
// -1 when the bytes there are none: a bad lead or continuation byte, a sequence cut short, an
// overlong form, a surrogate or a code point above U+10FFFF.
static long decode_utf8(const std::string &raw, size_t at, size_t *length)
{
    const unsigned char lead = static_cast<unsigned char>(raw[at]);
    long code = 0;
    long least = 0; // the lowest code point of a sequence this long
    *length = 1;
    if (lead < 0x80) return lead;
    if ((lead & 0xE0) == 0xC0) {
        *length = 2;
        code = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        *length = 3;
        code = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        *length = 4;
        code = lead & 0x07;
        least = 0x10000;
    } else {
        return -1;
    }
    if (at + *length > raw.size()) return -1;
    for (size_t i = 1; i < *length; i++) {
        const unsigned char next = static_cast<unsigned char>(raw[at + i]);
        if ((next & 0xC0) != 0x80) return -1;
        code = code << 6 | (next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    return code;
}

// encode_utf8: code point `code` appended to out in UTF-8.
static void encode_utf8(long code, std::string *out)
{
    if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xC0 | code >> 6);
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out += static_cast<char>(0xE0 | code >> 12);
        *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Windows-1252 0x80 to 0x9F, from its code chart; 0xFFFD where it defines nothing. Every other
// byte is the code point of its value, as in Latin-1.
static const long windows_1252_high[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80 to 87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, // 88 to 8F
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90 to 97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178, // 98 to 9F
};

std::string oracle_utf8(const std::string &raw, size_t most)
{
    bool valid = true;
    for (size_t at = 0, length = 0; at < raw.size() && valid; at += length)
        valid = decode_utf8(raw, at, &length) >= 0;
    std::string utf8;
    if (valid) {
        utf8 = raw;
    } else {
        for (unsigned char byte : raw)
            encode_utf8(byte >= 0x80 && byte <= 0x9F ? windows_1252_high[byte - 0x80] : byte,
                        &utf8);
    }
    if (utf8.size() <= most) return utf8;
    size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
        cut--;
    return utf8.substr(0, cut);
}

//==== MPEG frame oracle ====

// Bit rates in kbit/s by [MPEG-1, else MPEG-2 and MPEG-2.5][Layer II, Layer III][bit rate
// code]; code 0 (free format) and 15 (forbidden) have no length.
static const int oracle_kbps[2][2][16] = {
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0}, // MPEG-1 L II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},  // MPEG-1 L III
    },
    {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}, // MPEG-2/2.5 L II
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}, // MPEG-2/2.5 L III
    },
};

// Sampling rates in Hz by version code (0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1) and rate
// code; code 3 is reserved.
static const int oracle_hz[4][4] = {
    {11025, 12000, 8000, 0},  // MPEG-2.5
    {0, 0, 0, 0},             // reserved version
    {22050, 24000, 16000, 0}, // MPEG-2
    {44100, 48000, 32000, 0}, // MPEG-1
};

int standard_frame_length(const unsigned char *h)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int version_code = (h[1] >> 3) & 3;
    const int layer_code = (h[1] >> 1) & 3; // 3 Layer I, 2 Layer II, 1 Layer III, 0 reserved
    const int rate_code = h[2] >> 4;
    const int hz = oracle_hz[version_code][(h[2] >> 2) & 3];
    if (layer_code != 1 && layer_code != 2) return 0;
    const bool layer3 = layer_code == 1;
    const int kbps = oracle_kbps[version_code == 3 ? 0 : 1][layer3 ? 1 : 0][rate_code];
    if (kbps == 0 || hz == 0) return 0;
    const int samples = layer3 && version_code != 3 ? 576 : 1152;
    return samples / 8 * kbps * 1000 / hz + ((h[2] >> 1) & 1);
}

bool same_stream_headers(const unsigned char *a, const unsigned char *b)
{
    return a[0] == b[0] && a[1] == b[1] && (a[2] & ~0x02) == (b[2] & ~0x02) &&
           (a[3] & ~0x30) == (b[3] & ~0x30);
}

// run_at: whether six headers of the stream of the one at data[at] follow each other there,
// each where the frame before it ends, all of them within size.
static bool run_at(const unsigned char *data, size_t size, size_t at)
{
    size_t next = at;
    for (int n = 0; n < RUN_FRAMES; n++) {
        if (next + 4 > size) return false;
        const int length = standard_frame_length(data + next);
        if (length == 0 || !same_stream_headers(data + at, data + next)) return false;
        next += (size_t)length;
    }
    return true;
}

std::vector<oracle_frame> expected_frames(const unsigned char *data, size_t size)
{
    std::vector<oracle_frame> frames;
    size_t search = 0;
    for (;;) {
        size_t start = search;
        while (start + 4 <= size && !run_at(data, size, start))
            start++;
        if (start + 4 > size) return frames;
        size_t at = start;
        for (;;) {
            if (at + 4 > size) return frames;
            const int length = standard_frame_length(data + at);
            if (length == 0 || !same_stream_headers(data + start, data + at)) break;
            if (at + (size_t)length > size) return frames;
            // Whole, it goes out once the header after it is of the run, or the stream ends
            // before a whole header follows; a header that breaks the run drops it.
            const size_t next = at + (size_t)length;
            const bool confirmed =
                next + 4 > size || (standard_frame_length(data + next) != 0 &&
                                    same_stream_headers(data + start, data + next));
            if (confirmed) frames.push_back(oracle_frame{at, (size_t)length});
            at = next;
            if (!confirmed) break;
        }
        search = at;
    }
}
