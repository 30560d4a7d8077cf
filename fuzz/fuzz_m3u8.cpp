// fuzz_m3u8.cpp - libFuzzer target: a body read as an HLS playlist by m3u8_kind_of,
// parse_m3u8_media and parse_m3u8_master, the results checked against the bounds, against the
// body's lines split here on their own, and against the live arithmetic's definitions

#include "fuzz_support.h"

#include "m3u8.h"

#include <cstring>
#include <string>
#include <vector>

// The target feeds one body to the kind test and both parsers, then judges their results by a
// second, simpler reading made here. split_lines cuts the body into lines, and the tags found in
// them decide whether the body should be accepted and as which kind. A result that was accepted
// then goes to check_media or check_master, which hold it to the same lines. The bounds are
// restated here as numbers, so a bound that changes in the parser alone shows up as a failed
// check.
static const size_t MAX_INPUT_SIZE = 70000;           // past the 64 KiB bound
static const size_t MOST_BODY = 65536;                // the largest body read
static const size_t MOST_LINE = 2047;                 // the longest line
static const int MOST_SEGMENTS = 1024;                // segments kept
static const long long MOST_US = 86400LL * 1000000LL; // the longest duration

// The body's lines as read here: a byte order mark skipped, cut at LF, a CR before the LF (or
// at the end) dropped, blanks trimmed. longest is the longest line before the trim.
struct body_lines {
    // Blank lines stay in as empty strings, so index 0 is the body's real first line, which must
    // be the playlist head.
    std::vector<std::string> lines;
    size_t longest;
};

// Taking the body by value lets the byte order mark be erased from a copy, while the caller's text
// stays as it came. For example, "#EXTM3U\r\n a \r\n" gives the lines "#EXTM3U" and "a", with
// longest 7; the final line feed adds no empty line.
static body_lines split_lines(std::string body)
{
    body_lines out = {{}, 0};
    if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        const size_t next = end == std::string::npos ? body.size() : end + 1;
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(start, end - start);
        start = next;
        // Only one carriage return goes; a second one before it stays in the line, since the trim
        // below takes spaces and tabs only.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Measured before the trim, so blanks around a short text count towards the line limit.
        if (line.size() > out.longest) out.longest = line.size();
        const size_t first = line.find_first_not_of(" \t");
        const size_t last = line.find_last_not_of(" \t");
        out.lines.push_back(first == std::string::npos ? "" : line.substr(first, last - first + 1));
    }
    return out;
}

// has_tag: whether some line is the tag, alone or followed by ":".
static bool has_tag(const std::vector<std::string> &lines, const std::string &tag)
{
    // The character after the tag decides: "#EXTINF:4,x" has the tag "#EXTINF" but "#EXTINFO" does
    // not. A line shorter than the tag already fails the comparison, so the index tag.size() is
    // read only when the line is longer.
    for (const std::string &line : lines)
        if (line.compare(0, tag.size(), tag) == 0 &&
            (line.size() == tag.size() || line[tag.size()] == ':'))
            return true;
    return false;
}

// uri_lines: the lines after the first that are neither blank nor "#...".
static std::vector<std::string> uri_lines(const std::vector<std::string> &lines)
{
    std::vector<std::string> uris;
    for (size_t i = 1; i < lines.size(); i++)
        if (!lines[i].empty() && lines[i][0] != '#') uris.push_back(lines[i]);
    return uris;
}

// terminated: whether the text ends with a NUL inside its room.
static bool terminated(const char *text, size_t size)
{
    // strnlen gives size itself when it finds no NUL, so equality means the text fills its room
    // unterminated. Callers test this before treating the array as a string.
    return strnlen(text, size) < size;
}

// Method NONE must leave the other fields at fixed values, so that nothing from an earlier key
// lingers in a segment without encryption.
static void check_key(const m3u8_key_t &key)
{
    fuzz_check(terminated(key.uri, sizeof key.uri), "a key URI is terminated in its room");
    fuzz_check(key.method >= M3U8_KEY_NONE && key.method <= M3U8_KEY_OTHER, "a known method");
    if (key.method == M3U8_KEY_NONE)
        fuzz_check(key.uri[0] == '\0' && !key.has_iv && key.identity, "NONE is all of a key");
    else
        fuzz_check(key.uri[0] != '\0', "a key other than NONE has a URI");
}

// check_news: m3u8_news against its definition for one last.
static void check_news(const m3u8_media_t &media, long long last)
{
    const m3u8_news_t news = m3u8_news(&media, last);
    // Starting from count covers the case with nothing newer. The downward loop ends on the lowest
    // index past last: for sequences 10 to 12, last 10 gives 1 and last 12 gives 3, which is
    // count.
    int first = media.count;
    for (int i = media.count - 1; i >= 0; i--)
        if (media.segments[i].sequence > last) first = i;
    fuzz_check(news.first == first, "news begin at the first segment after last");
    // With sequences 10 to 12, last 9 leaves no gap because 10 is the next number, while last 8
    // means that 9 was missed.
    fuzz_check((news.missed != 0) ==
                   (first < media.count && media.segments[first].sequence > last + 1),
               "missed means a gap after last");
    // With sequences 10 to 12, last 15 is older but last 12 is not: having just the newest segment
    // is the normal state between reloads.
    fuzz_check((news.older != 0) ==
                   (media.count > 0 && media.segments[media.count - 1].sequence < last),
               "older means the newest is before last");
}

static void check_media(const m3u8_media_t &media, const std::string &body, const body_lines &split)
{
    const std::vector<std::string> uris = uri_lines(split.lines);
    fuzz_check(media.count >= 0 && media.count <= MOST_SEGMENTS, "0 to 1024 segments");
    // With 1030 URI lines, count is 1024 and left_out is 6, so segment 0 must be uris[6] and carry
    // the media sequence plus 6. The numbering and URI checks below both rest on this offset.
    fuzz_check(media.count == (int)std::min<size_t>(uris.size(), MOST_SEGMENTS) &&
                   media.left_out == (int)uris.size() - media.count,
               "every URI line is a segment, the last 1024 kept");
    fuzz_check(media.target_seconds >= 1 && media.target_seconds <= 86400,
               "a target of 1 s to 1 day");
    fuzz_check(media.media_sequence >= 0 && media.discontinuity_sequence >= 0, "numbers >= 0");
    bool any_map = false;
    for (int i = 0; i < media.count; i++) {
        const m3u8_segment_t &s = media.segments[i];
        fuzz_check(s.sequence == media.media_sequence + media.left_out + i,
                   "segments are numbered in order from the media sequence");
        // The first segment kept can stand above the playlist's number, because discontinuities
        // among the segments left out still count. From then on the number rises by one exactly
        // where the flag is set.
        if (i == 0)
            fuzz_check(s.discontinuity_sequence >= media.discontinuity_sequence,
                       "discontinuities count up from the playlist's");
        else
            fuzz_check(s.discontinuity_sequence - media.segments[i - 1].discontinuity_sequence ==
                           (s.discontinuity ? 1 : 0),
                       "a discontinuity is one more in its number");
        fuzz_check(s.duration_us >= 0 && s.duration_us <= MOST_US, "a duration of 0 to 1 day");
        fuzz_check(terminated(s.uri, sizeof s.uri) && terminated(s.raw_title, sizeof s.raw_title) &&
                       terminated(s.title, sizeof s.title),
                   "segment texts are terminated in their room");
        fuzz_check(uris[(size_t)media.left_out + (size_t)i] == s.uri, "the URI is its line");
        // The search covers the whole original body, so it shows that the title was copied
        // unchanged, not that it came from this segment's line. An empty title passes.
        fuzz_check(body.find(s.raw_title) != std::string::npos, "the raw title is in the body");
        fuzz_check(strlen(s.title) <= strlen(s.raw_title), "a title is no longer than its text");
        fuzz_check(!s.has_range ? s.range_length == 0 && s.range_offset == 0
                                : s.range_length >= 0 && s.range_offset >= 0,
                   "a byte range is a range");
        check_key(s.key);
        any_map = any_map || s.map;
    }
    // Only the kept segments count, so has_map must be unset when none of them has a map.
    fuzz_check(any_map == (media.has_map != 0), "has_map tells whether a segment has a map");

    const int start = m3u8_live_start(&media);
    fuzz_check(start >= 0 && (media.count == 0 ? start == 0 : start < media.count),
               "the live start is a segment");
    if (media.endlist) fuzz_check(start == 0, "an ended playlist starts at its first");
    // The start must be the latest segment that still leaves three targets to play. With ten 4 s
    // segments and a 4 s target, back is 12 s; start 7 leaves 8 s after it and 12 s with it, so
    // both conditions hold. Start 0 is left out, as a short playlist may hold less than three
    // targets.
    if (!media.endlist && start > 0) {
        long long after = 0;
        for (int i = start + 1; i < media.count; i++)
            after += media.segments[i].duration_us;
        const long long back = 3 * media.target_seconds * 1000000;
        fuzz_check(after < back && after + media.segments[start].duration_us >= back,
                   "the live start is the last three targets from the end");
    }
    fuzz_check(m3u8_reload_ms(&media, 1) == media.target_seconds * 1000 &&
                   m3u8_reload_ms(&media, 0) == media.target_seconds * 500,
               "a reload waits a target, half of one when nothing changed");
    const long long first = media.media_sequence + media.left_out;
    // These values cover nothing seen yet, a gap before the first segment, the first, a middle
    // one, the newest, and a number four past the newest. They also work for an empty playlist,
    // where no segment is news.
    for (long long last : {-1LL, first - 2, first, first + media.count / 2, first + media.count - 1,
                           first + media.count + 3})
        check_news(media, last);
}

static void check_master(const m3u8_master_t &master, const body_lines &split)
{
    fuzz_check(master.variant_count >= 1 && master.variant_count <= 64, "1 to 64 variants");
    fuzz_check(master.rendition_count >= 0 && master.rendition_count <= 64, "0 to 64 renditions");
    fuzz_check(master.left_out >= 0, "left out counts up");
    const std::vector<std::string> uris = uri_lines(split.lines);
    for (int i = 0; i < master.variant_count; i++) {
        const m3u8_variant_t &v = master.variants[i];
        fuzz_check(terminated(v.codecs, sizeof v.codecs) && terminated(v.audio, sizeof v.audio) &&
                       terminated(v.uri, sizeof v.uri),
                   "variant texts are terminated in their room");
        fuzz_check(v.bandwidth >= 0, "a bandwidth is >= 0");
        // The URI is looked for among all lines rather than at index i, so this check does not
        // depend on which variants were left out.
        bool is_line = false;
        for (const std::string &uri : uris)
            is_line = is_line || uri == v.uri;
        fuzz_check(is_line, "a variant's URI is a line of the body");
    }
    for (int i = 0; i < master.rendition_count; i++) {
        const m3u8_rendition_t &r = master.renditions[i];
        fuzz_check(terminated(r.group, sizeof r.group) && terminated(r.name, sizeof r.name) &&
                       terminated(r.uri, sizeof r.uri),
                   "rendition texts are terminated in their room");
    }
    // The -2 values are not valid results, so a successful choice that leaves a field unset fails
    // the checks below; -1 is the real answer for no rendition.
    m3u8_choice_t choice = {-2, -2, nullptr};
    if (!choose_m3u8_audio(&master, "http://fuzz/master", &choice)) return;
    fuzz_check(choice.variant >= 0 && choice.variant < master.variant_count, "a variant chosen");
    const m3u8_variant_t &v = master.variants[choice.variant];
    if (choice.rendition < 0) {
        // This compares pointers, not text: the chosen URI must point into master itself, so it
        // lasts only as long as that master is neither parsed again nor changed.
        fuzz_check(choice.rendition == -1 && choice.uri == v.uri, "the variant's own URI");
        return;
    }
    fuzz_check(choice.rendition < master.rendition_count, "a rendition chosen");
    const m3u8_rendition_t &r = master.renditions[choice.rendition];
    fuzz_check(choice.uri == r.uri && r.uri[0] != '\0', "the rendition's URI");
    // The variant names its audio group, so a rendition from another group would not belong to the
    // variant chosen.
    fuzz_check(strcmp(r.group, v.audio) == 0, "a rendition of the variant's group");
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
    const std::string body(reinterpret_cast<const char *>(data), size);
    // Being static, both results carry over from one input to the next. The checks that a refused
    // parse leaves counts of 0 therefore also catch a parser that returns early without clearing
    // the old playlist.
    static m3u8_media_t media;
    static m3u8_master_t master;
    m3u8_kind_t kind = M3U8_MEDIA;
    // All three calls run whatever the kind, so each parser also meets bodies of the other kind
    // and must refuse them.
    const bool kind_ok = m3u8_kind_of(body.data(), body.size(), "http://fuzz/x", &kind);
    const bool media_ok = parse_m3u8_media(body.data(), body.size(), "http://fuzz/x", &media);
    const bool master_ok = parse_m3u8_master(body.data(), body.size(), "http://fuzz/x", &master);

    const body_lines split = split_lines(body);
    const bool master_tags = has_tag(split.lines, "#EXT-X-STREAM-INF");
    const bool media_tags =
        has_tag(split.lines, "#EXTINF") || has_tag(split.lines, "#EXT-X-TARGETDURATION");
    // Exactly one kind of tag must be present: a body with both or with neither is unreadable. The
    // test for empty lines comes before lines[0] is read.
    const bool readable = body.size() <= MOST_BODY && body.find('\0') == std::string::npos &&
                          split.longest <= MOST_LINE && !split.lines.empty() &&
                          split.lines[0] == "#EXTM3U" && master_tags != media_tags;
    fuzz_check(kind_ok == readable, "a playlist is known exactly when its head and kind are");
    if (kind_ok) fuzz_check(kind == (master_tags ? M3U8_MASTER : M3U8_MEDIA), "the kind told");
    // This holds in one direction only, since a body of the right kind may still be refused by its
    // parser for its contents.
    fuzz_check(!media_ok || (kind_ok && kind == M3U8_MEDIA), "a media playlist is of its kind");
    fuzz_check(!master_ok || (kind_ok && kind == M3U8_MASTER), "a master is of its kind");
    if (!media_ok) fuzz_check(media.count == 0, "a refused media playlist hands out nothing");
    if (!master_ok)
        fuzz_check(master.variant_count == 0 && master.rendition_count == 0,
                   "a refused master hands out nothing");
    if (media_ok) check_media(media, body, split);
    if (master_ok) check_master(master, split);
    return 0;
}
