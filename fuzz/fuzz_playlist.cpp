// fuzz_playlist.cpp - libFuzzer target: a playlist body of each kind read by parse_playlist, its
// entries checked against the bounds and, for .m3u, against the lines written out here

#include "fuzz_support.h"

#include "playlist.h"

#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

static const size_t MAX_INPUT_SIZE = 70000; // a kind byte and a body past the 64 KiB bound
static const size_t MOST_BODY = 65536;      // the largest body read
static const size_t MOST_ENTRY = 16384;     // the longest entry kept
static const int MOST_ENTRIES = 64;         // entries kept

// is_blank: a blank or line end, as trimmed from around an entry.
static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// m3u_lines: what an .m3u body gives, read here on its own: a byte order mark skipped, lines
// cut at LF or CR, blanks trimmed, blank lines and "#" lines skipped. Sets hls when a line
// begins with "#EXT-X-" (in any case) and left_out to the lines that cannot be kept.
static std::vector<std::string> m3u_lines(std::string body, bool *hls, int *left_out)
{
    std::vector<std::string> lines;
    *hls = false;
    *left_out = 0;
    if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find_first_of("\r\n", start);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
            line.erase(0, 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.size() >= 7 && strncasecmp(line.c_str(), "#EXT-X-", 7) == 0) *hls = true;
        if (line.empty() || line[0] == '#') continue;
        if ((int)lines.size() == MOST_ENTRIES || line.size() > MOST_ENTRY ||
            line.find('\0') != std::string::npos)
            ++*left_out;
        else
            lines.push_back(line);
    }
    return lines;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > MAX_INPUT_SIZE) return 0;
    fuzz_begin();
    static const playlist_kind_t kinds[] = {PLAYLIST_PLS, PLAYLIST_M3U, PLAYLIST_XSPF};
    const playlist_kind_t kind = kinds[data[0] % 3];
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    static playlist_t list;
    const bool ok = parse_playlist(kind, body.data(), body.size(), "http://fuzz/list", &list);
    if (body.size() > MOST_BODY) {
        fuzz_check(!ok, "a body over 64 KiB is refused");
        return 0;
    }
    if (ok) {
        fuzz_check(list.count >= 1 && list.count <= MOST_ENTRIES, "1 to 64 entries");
        for (int i = 0; i < list.count; i++) {
            const char *entry = list.entries[i];
            const size_t length = strnlen(entry, sizeof list.entries[i]);
            fuzz_check(length >= 1 && length <= MOST_ENTRY, "an entry is 1 to 16384 bytes");
            fuzz_check(!is_blank(entry[0]) && !is_blank(entry[length - 1]),
                       "an entry has no blanks around it");
            if (kind != PLAYLIST_XSPF) {
                fuzz_check(strpbrk(entry, "\r\n") == nullptr, "an entry is one line");
                fuzz_check(body.find(entry) != std::string::npos, "an entry is text of the body");
            }
        }
    }
    if (kind == PLAYLIST_M3U) {
        bool hls = false;
        int left_out = 0;
        const std::vector<std::string> lines = m3u_lines(body, &hls, &left_out);
        fuzz_check(ok == (!hls && !lines.empty()), "an m3u is read unless HLS or empty");
        if (!ok) return 0;
        fuzz_check(list.count == (int)lines.size() && list.left_out == left_out,
                   "every stream line is an entry or counted as left out");
        for (int i = 0; i < list.count; i++)
            fuzz_check(lines[(size_t)i] == list.entries[i], "the entries are the lines in order");
    }
    return 0;
}
