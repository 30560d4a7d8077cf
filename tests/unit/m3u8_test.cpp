// m3u8_test.cpp - HLS playlists: media playlists (both #EXTINF title forms, keys, byte ranges,
// discontinuities, maps, the bounds, line ends, refusals), master playlists and the audio chosen
// from them, the live start, the reload interval and the segments new after a reload; and the
// playlists ffmpeg writes

#include "capture.h"
#include "reset_state.h"
#include "testkit.h"

#include "m3u8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Feeds playlist texts to the HLS parser and checks the parsed fields, the exact refusal messages,
// and the decisions taken from a parsed playlist: which audio to follow, where to start, when to
// reload, what is new. Tables of rows drive most tests: read_media or read_master parses a row's
// body into the file-wide media or master, helpers turn the result into one-line descriptions, and
// the test compares these with the row. Since media and master are shared, a test must parse or
// fill them before it looks at them, and each parse replaces what the one before left. The tests
// of the live start, the reload interval and the news mostly skip the parser and fill media by
// hand through live_media. The last group runs the same checks on playlists kept as files.
static const char source[] = "http://h.example/radio/live.m3u8";

// The structures are large (a media playlist holds 1024 segments of three lines each).
static m3u8_media_t media;
static m3u8_master_t master;

// What a reader returned and said.
struct read_result {
    // For a master this is true only when both the parse and the choice of audio succeeded, so a
    // failed choice looks the same as a failed parse here and only err tells them apart.
    bool ok;
    std::string out; // standard output: always empty
    std::string err; // the refusal on standard error
};

// Parses body into the shared media while standard output and standard error are captured. The
// body goes in as pointer and size, so a NUL inside it reaches the parser instead of cutting the
// text short, which the NUL rows of media_refusals depend on.
static read_result read_media(const std::string &body)
{
    // Declared outside the lambda and captured by reference, because capture_output hands back
    // only the captured text and the parser's answer needs its own way out.
    BOOL ok = FALSE;
    captured_output said =
        capture_output([&] { ok = parse_m3u8_media(body.data(), body.size(), source, &media); });
    // The comparison with FALSE gives a real bool for the braced initializer and counts every
    // nonzero BOOL as success.
    return {ok != FALSE, said.out, said.err};
}

// read_master: the master parsed and, when it was, the audio chosen from it into *choice.
static read_result read_master(const std::string &body, m3u8_choice_t *choice)
{
    BOOL ok = FALSE;
    captured_output said = capture_output([&] {
        // The && keeps the choice from running on a master that was refused. In that case *choice
        // still holds whatever the caller put there.
        ok = parse_m3u8_master(body.data(), body.size(), source, &master) &&
             choose_m3u8_audio(&master, source, choice);
    });
    return {ok != FALSE, said.out, said.err};
}

// crlf: the text with every LF made CR LF.
static std::string crlf(const std::string &text)
{
    // Adds a CR before every LF without looking at what stands there already, so the input must
    // use plain LF; text that has CR LF would come out with two CRs.
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// padded_to: text followed by comment lines (and a blank line if one byte is left) up to
// exactly size bytes, every line far below the line bound.
static std::string padded_to(std::string text, size_t size)
{
    // The subtraction is unsigned: text must not be longer than size, or the difference wraps to a
    // huge number and the loop goes on adding lines.
    while (size - text.size() >= 2) {
        size_t line = std::min<size_t>(size - text.size(), 1000);
        // A single byte left over could not hold a comment line, which needs at least '#' and LF.
        // With 1001 bytes to fill, a line of 1000 would leave 1, so the line shrinks to 999 and
        // the next one is "#" and LF, exactly 2. The line can only shrink from 1000, as a smaller
        // one always takes all that is left.
        if (size - text.size() - line == 1) line--;
        // line counts the '#' and the LF as well, hence line - 2 filler characters.
        text += "#" + std::string(line - 2, 'x') + "\n";
    }
    // Reached with a byte missing only when the text began exactly one byte short of size; the
    // loop itself never leaves one over.
    if (text.size() < size) text += "\n";
    return text;
}

static std::string refusal(const std::string &what)
{
    return "malformed HLS playlist: " + std::string(source) + " " + what + "\n";
}

// Writes the bytes in order as lower-case hexadecimal, two digits for each, so an IV given in
// capitals in a playlist compares equal to a lower-case expectation.
static std::string hex_of(const unsigned char *bytes, size_t length)
{
    std::string out;
    // Two digits and the terminating NUL. An unsigned char is at most ff, so "%02x" never needs
    // more, and the padding keeps 0x0b as "0b" rather than "b".
    char two[3];
    for (size_t i = 0; i < length; i++) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

//==== Media playlists ====

// One segment as a test states it.
struct segment_want {
    // The number of the segment in the stream, not its index in the array: the playlist's media
    // sequence number plus the segment's place in the playlist.
    long long sequence;
    // Microseconds, with further digits cut off and not rounded: 2.0000019 seconds is expected as
    // 2000001.
    long long duration_us;
    std::string uri;
    // The text after the comma of #EXTINF as written, a blank right after the comma included.
    std::string raw_title;
    // The title for display. When the raw text is wholly an attribute list naming a title or an
    // artist, it is built from them as "artist - title", or from the one that is there and not
    // empty; otherwise it equals raw_title.
    std::string title;
};

// describe: a segment as one line, so that a difference shows the field.
static std::string describe(long long sequence, long long duration_us, const std::string &uri,
                            const std::string &raw_title, const std::string &title)
{
    // The texts stand in quotes so that an empty title or a leading blank, as in ' Morning Show',
    // shows in a failure message.
    return std::to_string(sequence) + " " + std::to_string(duration_us) + "us uri '" + uri +
           "' raw '" + raw_title + "' title '" + title + "'";
}

// Describes what the last parse left in media, in array order and only up to count; entries beyond
// count are not part of the playlist.
static std::vector<std::string> kept_segments()
{
    std::vector<std::string> lines;
    for (int i = 0; i < media.count; i++) {
        const m3u8_segment_t &s = media.segments[i];
        lines.push_back(describe(s.sequence, s.duration_us, s.uri, s.raw_title, s.title));
    }
    return lines;
}

// Describes the expected segments through the same describe as kept_segments, so the two lists can
// be compared as plain strings and a wrong number of segments fails as well.
static std::vector<std::string> described(const std::vector<segment_want> &segments)
{
    std::vector<std::string> lines;
    for (const segment_want &s : segments)
        lines.push_back(describe(s.sequence, s.duration_us, s.uri, s.raw_title, s.title));
    return lines;
}

// A titled segment whose title is its raw title.
static segment_want plain(long long sequence, long long duration_us, const std::string &uri,
                          const std::string &title = "")
{
    // Puts title in both title fields, which fits an empty title and any text that is not taken
    // apart as attributes. Rows whose display title differs spell out all five fields instead.
    return {sequence, duration_us, uri, title, title};
}

// One playlist that must be accepted, with everything ReadsTheSegments compares after parsing it.
struct media_row {
    const char *name;
    std::string body;
    // Whole seconds. A fraction in the playlist is rounded up, so 5.5 is expected as 6.
    long long target;
    long long media_sequence;
    bool endlist;
    // Comes from #EXT-X-PLAYLIST-TYPE alone and is independent of endlist: a playlist with
    // #EXT-X-ENDLIST but no type tag, as in crlf_line_ends, is still expected as M3U8_TYPE_LIVE.
    m3u8_type_t type;
    std::vector<segment_want> segments;
};

static const std::string head2 = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
static const std::string head10 = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
// A sliding live window that begins at 42 and has no #EXT-X-ENDLIST. Its last segment is far
// shorter than the target, and the whole lasts 4.017055 seconds, less than three targets of 2
// seconds.
static const std::string ffmpeg_window =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:42\n"
    "#EXTINF:1.996911,\nlive42.ts\n#EXTINF:1.996922,\nlive43.ts\n#EXTINF:0.023222,\nlive44.ts\n";
static const std::vector<segment_want> ffmpeg_window_segments = {plain(42, 1996911, "live42.ts"),
                                                                 plain(43, 1996922, "live43.ts"),
                                                                 plain(44, 23222, "live44.ts")};
// Lines of exactly the bound: a URI of 2047 bytes, and a title line of 2047 bytes
// ("#EXTINF:9," is 10 of them).
static const std::string longest_uri(2047, 'u');
static const std::string longest_title(2037, 't');

// Playlists that must be accepted. The bodies are put together from the strings above when the
// program starts, and objects in one file are built in the order they are defined, so head2,
// head10 and the longest lines must stay above this table. The durations row shows what counts as
// a number: no comma, a trailing dot and zero are accepted, and the limit of 86400 seconds gives
// 86400000000 microseconds, more than 32 bits hold. The CR LF form of the longest lines shows that
// the CR is not counted in the 2047 bytes.
static const std::vector<media_row> media_rows = {
    {"ffmpeg_live_window", ffmpeg_window, 2, 42, false, M3U8_TYPE_LIVE, ffmpeg_window_segments},
    {"crlf_line_ends", crlf(ffmpeg_window + "#EXT-X-ENDLIST\n"), 2, 42, true, M3U8_TYPE_LIVE,
     ffmpeg_window_segments},
    {"no_line_end_after_the_last_line",
     head10 + "#EXTINF:10,\nlast.aac",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 10000000, "last.aac")}},
    {"byte_order_mark",
     "\xEF\xBB\xBF" + head10 + "#EXTINF:10,\na.aac\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 10000000, "a.aac")}},
    // Blanks around a line are no part of it, blank lines and comments are passed over, and so
    // are tags not read here, between an #EXTINF and its URI too; the blank after the comma is
    // the title's.
    {"blanks_comments_and_unknown_tags",
     "#EXTM3U \n\n# written by hand\n#EXT-X-TARGETDURATION:4\n#EXT-X-INDEPENDENT-SEGMENTS\n"
     "  #EXTINF:4, Morning Show \n#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:00Z\n"
     "\t/seg/1.aac?t=1 \n",
     4,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 4000000, "/seg/1.aac?t=1", " Morning Show")}},
    {"durations",
     head10 + "#EXTINF:10\na\n#EXTINF:0.5,\nb\n#EXTINF:7.,\nc\n"
              "#EXTINF:2.0000019,\nd\n#EXTINF:86400,\ne\n#EXTINF:0,\nf\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 10000000, "a"), plain(1, 500000, "b"), plain(2, 7000000, "c"),
      plain(3, 2000001, "d"), plain(4, 86400000000, "e"), plain(5, 0, "f")}},
    {"plain_title_with_commas",
     head10 + "#EXTINF:10,Artist, The - Song, Part 2\ns.aac\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 10000000, "s.aac", "Artist, The - Song, Part 2")}},
    {"attribute_title_and_artist",
     head10 + "#EXTINF:10,title=\"Song, with a comma\",artist=\"The Band\"\ns.aac\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {{0, 10000000, "s.aac", "title=\"Song, with a comma\",artist=\"The Band\"",
       "The Band - Song, with a comma"}}},
    {"attribute_title_alone",
     head10 + "#EXTINF:10,title=\"Only Title\"\ns.aac\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {{0, 10000000, "s.aac", "title=\"Only Title\"", "Only Title"}}},
    // Other attributes are passed over, their escaped quotes too, in any order.
    {"attribute_artist_first_among_others",
     head10 + "#EXTINF:10,artist=\"A\",url=\"song_spot=\\\"M\\\" length=\\\"00:03:10\\\"\","
              "title=\"T\"\ns.aac\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {{0, 10000000, "s.aac",
       "artist=\"A\",url=\"song_spot=\\\"M\\\" length=\\\"00:03:10\\\"\",title=\"T\"", "A - T"}}},
    {"attribute_escaped_quote",
     head10 + "#EXTINF:10,title=\"12\\\" Mix\", artist=\"DJ\"\ns\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {{0, 10000000, "s", "title=\"12\\\" Mix\", artist=\"DJ\"", "DJ - 12\" Mix"}}},
    {"attribute_empty_artist",
     head10 + "#EXTINF:10,title=\"T\",artist=\"\"\ns\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {{0, 10000000, "s", "title=\"T\",artist=\"\"", "T"}}},
    {"attribute_artist_alone",
     head10 + "#EXTINF:10,artist=\"Only Artist\"\ns\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {{0, 10000000, "s", "artist=\"Only Artist\"", "Only Artist"}}},
    // Texts that are not wholly title/artist attributes stay as they are.
    {"attributes_naming_neither",
     head10 + "#EXTINF:10,length=\"3\",url=\"x\"\ns\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 10000000, "s", "length=\"3\",url=\"x\"")}},
    {"attribute_then_text",
     head10 + "#EXTINF:10,title=\"x\" and more\ns\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 10000000, "s", "title=\"x\" and more")}},
    {"attribute_unterminated",
     head10 + "#EXTINF:10,title=\"x\ns\n",
     10,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 10000000, "s", "title=\"x")}},
    {"event",
     head10 + "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:10,\na\n",
     10,
     0,
     false,
     M3U8_TYPE_EVENT,
     {plain(0, 10000000, "a")}},
    {"vod_ended",
     head10 + "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:10,\na\n#EXT-X-ENDLIST\n",
     10,
     0,
     true,
     M3U8_TYPE_VOD,
     {plain(0, 10000000, "a")}},
    // A live playlist may have no segment yet.
    {"no_segment_yet",
     "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:7\n",
     6,
     7,
     false,
     M3U8_TYPE_LIVE,
     {}},
    {"target_with_a_fraction_rounds_up",
     "#EXTM3U\n#EXT-X-TARGETDURATION:5.5\n#EXTINF:5.5,\na\n",
     6,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 5500000, "a")}},
    {"largest_sequence_number",
     head2 + "#EXT-X-MEDIA-SEQUENCE:1000000000000000000\n#EXTINF:2,\na\n#EXTINF:2,\nb\n",
     2,
     1000000000000000000,
     false,
     M3U8_TYPE_LIVE,
     {plain(1000000000000000000, 2000000, "a"), plain(1000000000000000001, 2000000, "b")}},
    {"longest_lines",
     head2 + "#EXTINF:9," + longest_title + "\n" + longest_uri + "\n",
     2,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 9000000, longest_uri, longest_title)}},
    {"longest_lines_crlf",
     crlf(head2 + "#EXTINF:9," + longest_title + "\n" + longest_uri + "\n"),
     2,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 9000000, longest_uri, longest_title)}},
    {"body_of_64_kib",
     padded_to(head2 + "#EXTINF:2,\na.ts\n", 65536),
     2,
     0,
     false,
     M3U8_TYPE_LIVE,
     {plain(0, 2000000, "a.ts")}},
};

// Runs one accepted playlist per test. All rows parse into the same media, so the shared state is
// reset before each of them.
struct M3u8Media : ::testing::TestWithParam<media_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// Checks the messages before the result, so that a playlist refused by mistake shows its refusal
// in the failure output. ASSERT_TRUE then stops the test, as the fields of a refused playlist say
// nothing about the row.
TEST_P(M3u8Media, ReadsTheSegments)
{
    const media_row &row = GetParam();
    const read_result r = read_media(row.body);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(media.target_seconds, row.target);
    EXPECT_EQ(media.media_sequence, row.media_sequence);
    EXPECT_EQ(media.endlist != FALSE, row.endlist);
    EXPECT_EQ(media.type, row.type);
    // Segments are dropped only beyond the 1024 the structure holds, and no row here comes near
    // that.
    EXPECT_EQ(media.left_out, 0);
    EXPECT_EQ(kept_segments(), described(row.segments));
    // Begins as the wrong answer, so the check below passes only if m3u8_kind_of really writes its
    // result.
    m3u8_kind_t kind = M3U8_MASTER;
    // Classifies the raw body on its own, apart from the parse above. The row no_segment_yet shows
    // that a target duration without any #EXTINF is enough to make it a media playlist.
    EXPECT_TRUE(m3u8_kind_of(row.body.data(), row.body.size(), source, &kind));
    EXPECT_EQ(kind, M3U8_MEDIA);
}

// The last argument makes the test names out of the rows. GoogleTest wants them unique within the
// suite and made of letters, digits and underscores, so a new row needs a name of that form.
INSTANTIATE_TEST_SUITE_P(M3u8, M3u8Media, ::testing::ValuesIn(media_rows), row_name());

//==== Refusals ====

struct refusal_row {
    // Used by both the media and the master refusals.
    const char *name;
    std::string body;
    // All of standard error, up to and including the final LF. One more or one repeated message
    // fails the test.
    std::string err;
};

// A smallest master. Alone it must be refused as a media playlist, and with an #EXTINF and a URI
// added it becomes the mixture of variants and segments that is malformed.
static const std::string master_body =
    "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\naudio.m3u8\n";
// The message for a text that is no HLS at all. It has another beginning than refusal() gives,
// which is for playlists that do start correctly.
static const std::string no_extm3u =
    std::string("not an HLS playlist: ") + source + " does not begin with #EXTM3U\n";

static const std::vector<refusal_row> media_refusals = {
    {"no_extm3u", "#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n", no_extm3u},
    {"extm3u_on_the_second_line", "\n#EXTM3U\n#EXT-X-TARGETDURATION:2\n", no_extm3u},
    {"extm3u_run_on", "#EXTM3UX\n#EXT-X-TARGETDURATION:2\n", no_extm3u},
    {"empty", "", no_extm3u},
    {"html_page", "<html><body>404 Not Found</body></html>\n", no_extm3u},
    {"binary", std::string("\xFF\xF1\x50\x80\x2E\x7F\xFC\x21\x00\x05", 10),
     std::string("not an HLS playlist: ") + source + " holds a NUL byte\n"},
    {"nul_in_a_title", head2 + std::string("#EXTINF:2,a\0b\nx.ts\n", 19),
     std::string("not an HLS playlist: ") + source + " holds a NUL byte\n"},
    {"stream_urls_only", "#EXTM3U\nhttp://a/1\n",
     std::string("not an HLS playlist: ") + source +
         " has neither variants (#EXT-X-STREAM-INF) nor segments (#EXTINF)\n"},
    {"variants_and_segments", master_body + "#EXTINF:2,\nb.ts\n",
     refusal("mixes variants and segments")},
    {"master_as_media", master_body,
     std::string("not an HLS media playlist: ") + source + " is a master playlist\n"},
    // A plain .m3u with #EXTINF:-1 has no duration.
    {"plain_m3u_minus_one", "#EXTM3U\n#EXTINF:-1,Radio\nhttp://a/stream\n",
     refusal("line 2: the #EXTINF duration is no number of seconds up to 86400")},
    {"no_target_duration", "#EXTM3U\n#EXTINF:2,\na.ts\n", refusal("has no #EXT-X-TARGETDURATION")},
    {"target_zero", "#EXTM3U\n#EXT-X-TARGETDURATION:0\n",
     refusal("line 2: the #EXT-X-TARGETDURATION is no number of seconds from 1 to 86400")},
    {"target_over_a_day", "#EXTM3U\n#EXT-X-TARGETDURATION:86401\n",
     refusal("line 2: the #EXT-X-TARGETDURATION is no number of seconds from 1 to 86400")},
    {"target_with_a_unit", "#EXTM3U\n#EXT-X-TARGETDURATION:6s\n",
     refusal("line 2: the #EXT-X-TARGETDURATION is no number of seconds from 1 to 86400")},
    {"uri_without_extinf", head2 + "a.ts\n", refusal("line 3: a segment with no #EXTINF")},
    {"extinf_taken_once", head2 + "#EXTINF:2,\na.ts\nb.ts\n",
     refusal("line 5: a segment with no #EXTINF")},
    {"duration_over_a_day", head2 + "#EXTINF:86400.000001,\na\n",
     refusal("line 3: the #EXTINF duration is no number of seconds up to 86400")},
    {"duration_with_a_unit", head2 + "#EXTINF:10s,\na\n",
     refusal("line 3: the #EXTINF duration is no number of seconds up to 86400")},
    {"duration_two_dots", head2 + "#EXTINF:1.2.3,\na\n",
     refusal("line 3: the #EXTINF duration is no number of seconds up to 86400")},
    {"duration_missing", head2 + "#EXTINF:,title\na\n",
     refusal("line 3: the #EXTINF duration is no number of seconds up to 86400")},
    {"media_sequence_negative", head2 + "#EXT-X-MEDIA-SEQUENCE:-1\n",
     refusal("line 3: the #EXT-X-MEDIA-SEQUENCE is no number")},
    {"media_sequence_too_large", head2 + "#EXT-X-MEDIA-SEQUENCE:1000000000000000001\n",
     refusal("line 3: the #EXT-X-MEDIA-SEQUENCE is no number")},
    {"media_sequence_past_64_bits", head2 + "#EXT-X-MEDIA-SEQUENCE:99999999999999999999999\n",
     refusal("line 3: the #EXT-X-MEDIA-SEQUENCE is no number")},
    {"discontinuity_sequence_empty", head2 + "#EXT-X-DISCONTINUITY-SEQUENCE:\n",
     refusal("line 3: the #EXT-X-DISCONTINUITY-SEQUENCE is no number")},
    {"playlist_type_unknown", head2 + "#EXT-X-PLAYLIST-TYPE:LIVE\n",
     refusal("line 3: the #EXT-X-PLAYLIST-TYPE is not EVENT or VOD")},
    {"byterange_not_numbers", head2 + "#EXTINF:2,\n#EXT-X-BYTERANGE:12@x\na\n",
     refusal("line 4: the #EXT-X-BYTERANGE is no length[@offset]")},
    {"byterange_without_offset_first", head2 + "#EXTINF:2,\n#EXT-X-BYTERANGE:100\na\n",
     refusal("line 5: an #EXT-X-BYTERANGE with no offset follows no range of its URI")},
    {"byterange_without_offset_after_another_uri",
     head2 + "#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\na\n#EXTINF:2,\n#EXT-X-BYTERANGE:100\nb\n",
     refusal("line 8: an #EXT-X-BYTERANGE with no offset follows no range of its URI")},
    {"byterange_without_offset_after_a_whole_file",
     head2 + "#EXTINF:2,\na\n#EXTINF:2,\n#EXT-X-BYTERANGE:100\na\n",
     refusal("line 7: an #EXT-X-BYTERANGE with no offset follows no range of its URI")},
    {"byterange_past_the_largest_offset",
     head2 + "#EXTINF:2,\n#EXT-X-BYTERANGE:1000000000000000000@1\na\n",
     refusal("line 5: the #EXT-X-BYTERANGE ends too far")},
    {"key_without_method", head2 + "#EXT-X-KEY:URI=\"k.bin\"\n",
     refusal("line 3: the #EXT-X-KEY has no METHOD")},
    {"key_without_uri", head2 + "#EXT-X-KEY:METHOD=AES-128\n",
     refusal("line 3: the #EXT-X-KEY has no URI")},
    {"key_with_empty_uri", head2 + "#EXT-X-KEY:METHOD=AES-128,URI=\"\"\n",
     refusal("line 3: the #EXT-X-KEY has no URI")},
    {"key_iv_of_33_digits",
     head2 + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x" + std::string(33, '1') + "\n",
     refusal("line 3: the #EXT-X-KEY IV is no hexadecimal number of 128 bits")},
    {"key_iv_without_0x", head2 + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0102\n",
     refusal("line 3: the #EXT-X-KEY IV is no hexadecimal number of 128 bits")},
    {"key_iv_not_hexadecimal", head2 + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x00g1\n",
     refusal("line 3: the #EXT-X-KEY IV is no hexadecimal number of 128 bits")},
    {"key_quote_unterminated", head2 + "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\n",
     refusal("line 3: malformed #EXT-X-KEY attribute list")},
    {"key_text_after_quote", head2 + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"x,IV=0x1\n",
     refusal("line 3: malformed #EXT-X-KEY attribute list")},
    {"key_attribute_without_value", head2 + "#EXT-X-KEY:METHOD\n",
     refusal("line 3: malformed #EXT-X-KEY attribute list")},
    {"line_of_2048_bytes", head2 + "#EXTINF:2,\n" + std::string(2048, 'u') + "\n",
     std::string("HLS playlist line too long: line 4 of ") + source + " is more than 2047 bytes\n"},
    {"line_of_2048_bytes_crlf", crlf(head2 + "#EXTINF:2,\n" + std::string(2048, 'u') + "\n"),
     std::string("HLS playlist line too long: line 4 of ") + source + " is more than 2047 bytes\n"},
    // A lone CR ends no line: it is one more byte of it.
    {"lone_cr_is_no_line_end",
     head2 + "#EXTINF:2,\n" + std::string(1024, 'u') + "\r" + std::string(1023, 'u') + "\n",
     std::string("HLS playlist line too long: line 4 of ") + source + " is more than 2047 bytes\n"},
    {"body_over_64_kib", padded_to(head2 + "#EXTINF:2,\na.ts\n", 65537),
     std::string("HLS playlist too large: ") + source + " is more than 65536 bytes\n"},
};

// Runs one refused media playlist per test, with the shared state reset first.
struct M3u8MediaRefusal : ::testing::TestWithParam<refusal_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// Compares the message as a whole, so a reader that reported the same fault twice or printed to
// standard output would fail.
TEST_P(M3u8MediaRefusal, SaysWhyOnce)
{
    const refusal_row &row = GetParam();
    const read_result r = read_media(row.body);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(media.count, 0) << "nothing half read is handed out";
}

INSTANTIATE_TEST_SUITE_P(M3u8, M3u8MediaRefusal, ::testing::ValuesIn(media_refusals), row_name());

//==== Keys ====

static const char *method_name(m3u8_method_t method)
{
    // Has no default case, so a compiler that warns about unhandled enumerators can point here
    // when m3u8_method_t gains one.
    switch (method) {
    case M3U8_KEY_NONE:
        return "NONE";
    case M3U8_KEY_AES_128:
        return "AES-128";
    case M3U8_KEY_SAMPLE_AES:
        return "SAMPLE-AES";
    case M3U8_KEY_SAMPLE_AES_CTR:
        return "SAMPLE-AES-CTR";
    // A METHOD that is named but not one of those above, such as AES-256 in the row
    // unknown_method. It is kept as a key and does not refuse the playlist.
    case M3U8_KEY_OTHER:
        return "other";
    }
    // Reached only by a value outside the enumerators; "?" matches no expected description, so the
    // test fails and shows it.
    return "?";
}

// describe_key: "METHOD identity|drm iv HEX|none uri URI".
static std::string describe_key(const m3u8_key_t &key)
{
    // The IV bytes are shown only when has_iv is set, so the tests do not depend on what the array
    // holds without one. With an IV the whole array is written out, leading zeros included.
    return std::string(method_name(key.method)) + (key.identity ? " identity" : " drm") + " iv " +
           (key.has_iv ? hex_of(key.iv, sizeof key.iv) : "none") + " uri '" + key.uri + "'";
}

// One arrangement of #EXT-X-KEY tags and the key each segment must end up with.
struct key_row {
    const char *name;
    std::string lines;             // after the head, before the segments
    // One entry for each segment, in order, so a key that covers two segments is listed twice.
    std::vector<std::string> keys; // of each segment, described
};

// Takes the place of head2 for the key rows. The media sequence starts at 7, yet a key without an
// IV must be reported as "iv none": the parser does not fill in a number derived from the
// sequence.
static const std::string key_head = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:7\n";
// What a segment with no key, or one after METHOD=NONE, must hold. Such a key counts as identity
// and has neither IV nor URI.
static const std::string none_key = "NONE identity iv none uri ''";

// A KEYFORMAT that is absent or "identity" gives an identity key, any other in these rows a drm
// key. An IV is read as one number of 128 bits and stored with its last digits at the end of the
// array: 0X1f becomes fifteen zero bytes and then 1f, and the prefix may be written 0x or 0X.
static const std::vector<key_row> key_rows = {
    {"no_key", "#EXTINF:6,\na.ts\n", {none_key}},
    // METHOD=NONE takes no other attribute: they are not kept.
    {"method_none", "#EXT-X-KEY:METHOD=NONE,URI=\"k\",IV=0x1\n#EXTINF:6,\na.ts\n", {none_key}},
    {"aes_128_with_iv_and_commas_in_uri",
     "#EXT-X-KEY:METHOD=AES-128,URI=\"https://k.example/key?id=1,2\","
     "IV=0x000102030405060708090A0B0C0D0E0F\n#EXTINF:6,\na.ts\n",
     {"AES-128 identity iv 000102030405060708090a0b0c0d0e0f uri 'https://k.example/key?id=1,2'"}},
    // Without an IV the caller uses each segment's media sequence number.
    {"aes_128_without_iv",
     "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXTINF:6,\na\n#EXTINF:6,\nb\n",
     {"AES-128 identity iv none uri 'k.bin'", "AES-128 identity iv none uri 'k.bin'"}},
    {"short_iv_is_a_small_number",
     "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0X1f\n#EXTINF:6,\na\n",
     {"AES-128 identity iv 0000000000000000000000000000001f uri 'k'"}},
    {"sample_aes_of_a_drm",
     "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\",KEYFORMAT=\"com.apple.streamingkeydelivery\","
     "KEYFORMATVERSIONS=\"1\"\n#EXTINF:6,\na\n",
     {"SAMPLE-AES drm iv none uri 'skd://x'"}},
    {"sample_aes_ctr",
     "#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"k\",KEYFORMAT=\"identity\"\n"
     "#EXTINF:6,\na\n",
     {"SAMPLE-AES-CTR identity iv none uri 'k'"}},
    {"unknown_method",
     "#EXT-X-KEY:METHOD=AES-256,URI=\"k\"\n#EXTINF:6,\na\n",
     {"other identity iv none uri 'k'"}},
    // A key applies to every segment after it, until the next one.
    {"rotation",
     "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:6,\na\n#EXTINF:6,\nb\n"
     "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\",IV=0x2\n#EXTINF:6,\nc\n"
     "#EXT-X-KEY:METHOD=NONE\n#EXTINF:6,\nd\n",
     {"AES-128 identity iv none uri 'k1'", "AES-128 identity iv none uri 'k1'",
      "AES-128 identity iv 00000000000000000000000000000002 uri 'k2'", none_key}},
    // Keys of two formats for the same segments: the identity one is kept, in either order.
    {"identity_before_drm",
     "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\",KEYFORMAT=\"identity\"\n"
     "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
     "#EXTINF:6,\na\n",
     {"SAMPLE-AES identity iv none uri 'k'"}},
    {"drm_before_identity",
     "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
     "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:6,\na\n",
     {"SAMPLE-AES identity iv none uri 'k'"}},
    // The identity key of one segment does not hold back the drm key of a later one.
    {"drm_after_a_segment",
     "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:6,\na\n"
     "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
     "#EXTINF:6,\nb\n",
     {"AES-128 identity iv none uri 'k'", "SAMPLE-AES drm iv none uri 'skd://x'"}},
};

// Runs one arrangement of keys per test; the keys are read from the shared media, which is reset
// first.
struct M3u8Key : ::testing::TestWithParam<key_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// Puts key_head before the row's lines, parses the whole and collects the key stored with each
// segment. Every segment carries its own key, so a later tag must not change the segments read
// before it.
TEST_P(M3u8Key, AppliesToTheSegmentsAfterIt)
{
    const key_row &row = GetParam();
    const read_result r = read_media(key_head + row.lines);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.ok);
    std::vector<std::string> keys;
    for (int i = 0; i < media.count; i++)
        keys.push_back(describe_key(media.segments[i].key));
    // Comparing whole lists also catches a segment too many or too few, for which there is no
    // separate check.
    EXPECT_EQ(keys, row.keys);
}

INSTANTIATE_TEST_SUITE_P(M3u8, M3u8Key, ::testing::ValuesIn(key_rows), row_name());

//==== Discontinuities, byte ranges and maps ====

struct M3u8Segments : ::testing::Test {
    // Every test below parses at least once into the shared media, some of them twice.
    void SetUp() override
    {
        reset_shared_state();
    }
};

// The number and the flag follow different rules. The number begins at the value of
// #EXT-X-DISCONTINUITY-SEQUENCE, goes up with a tag and then stays: 3, 3, 4, 4, 5. The flag marks
// only the segment directly after the tag, so d has number 4 but no flag. For e the tag stands
// between its #EXTINF and its URI and must count just the same.
TEST_F(M3u8Segments, DiscontinuitiesAreFlaggedAndNumbered)
{
    // a and b in discontinuity 3, c and d in 4 (c begins it), e in 5; two tags in a row count
    // as one more each, as a player numbers them.
    const read_result r = read_media(head2 + "#EXT-X-DISCONTINUITY-SEQUENCE:3\n"
                                             "#EXTINF:2,\na\n#EXTINF:2,\nb\n"
                                             "#EXT-X-DISCONTINUITY\n#EXTINF:2,\nc\n#EXTINF:2,\nd\n"
                                             "#EXTINF:2,\n#EXT-X-DISCONTINUITY\ne\n");
    ASSERT_TRUE(r.ok) << r.err;
    // Stops the test on a wrong count, because the loop below reads five entries whatever count
    // says.
    ASSERT_EQ(media.count, 5);
    EXPECT_EQ(media.discontinuity_sequence, 3);
    const bool flags[] = {false, false, true, false, true};
    const long long numbers[] = {3, 3, 4, 4, 5};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(media.segments[i].uri);
        EXPECT_EQ(media.segments[i].discontinuity != FALSE, flags[i]);
        EXPECT_EQ(media.segments[i].discontinuity_sequence, numbers[i]);
    }
}

// A range without an offset begins where the previous range of the same URI ended: 50 + 100 = 150
// for the second one. The tag may stand before or after the #EXTINF, and it is used up by one URI,
// so whole.ts has no range and both its numbers are 0.
TEST_F(M3u8Segments, ByteRangesFollowOnWithinOneUri)
{
    // 100 bytes at 50, then 200 after them (150), then 10 at 0 of another file, then a whole
    // file.
    const read_result r =
        read_media(head2 + "#EXTINF:2,\n#EXT-X-BYTERANGE:100@50\nall.ts\n"
                           "#EXTINF:2,\n#EXT-X-BYTERANGE:200\nall.ts\n"
                           "#EXT-X-BYTERANGE:10@0\n#EXTINF:2,\nother.ts\n#EXTINF:2,\nwhole.ts\n");
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(media.count, 4);
    const bool has[] = {true, true, true, false};
    const long long lengths[] = {100, 200, 10, 0};
    const long long offsets[] = {50, 150, 0, 0};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(media.segments[i].has_range != FALSE, has[i]);
        EXPECT_EQ(media.segments[i].range_length, lengths[i]);
        EXPECT_EQ(media.segments[i].range_offset, offsets[i]);
    }
}

// A map given between segments covers those after it and not those before, so has_map for the
// playlist does not mean that every segment needs the map; the flag of the segment decides.
TEST_F(M3u8Segments, MapAppliesFromWhereItIs)
{
    // The case without a map comes first. The second playlist is then read over it in the same
    // media.
    ASSERT_TRUE(read_media(head2 + "#EXTINF:2,\na.ts\n").ok);
    EXPECT_FALSE(media.has_map);
    EXPECT_FALSE(media.segments[0].map);

    const read_result r = read_media(head2 + "#EXTINF:2,\na.ts\n#EXT-X-MAP:URI=\"init.mp4\"\n"
                                             "#EXTINF:2,\nb.m4s\n#EXTINF:2,\nc.m4s\n");
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(media.count, 3);
    EXPECT_TRUE(media.has_map);
    EXPECT_FALSE(media.segments[0].map);
    EXPECT_TRUE(media.segments[1].map);
    EXPECT_TRUE(media.segments[2].map);
}

// numbered_playlist: count segments s<N>.ts numbered from first, a key given before the second
// and a discontinuity before the third.
static std::string numbered_playlist(int count, long long first)
{
    // The media sequence equals the number in the name of the first segment, so for any segment
    // kept the URI s<N>.ts and its sequence must agree.
    std::string body = head2 + "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (int i = 0; i < count; i++) {
        // Put before index 1, so that with 1030 segments the tag falls among the six left out at
        // the front.
        if (i == 1) body += "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n";
        // Also among those left out when there are 1030. It belongs to the third segment, so with
        // first = 100 it is s102.ts that would carry the flag.
        if (i == 2) body += "#EXT-X-DISCONTINUITY\n";
        body += "#EXTINF:2,\ns" + std::to_string(first + i) + ".ts\n";
    }
    return body;
}

// Tries the bound from both sides: 1024 segments fit exactly, and of 1030 the first six go. The
// oldest are dropped and not the newest, since in a live playlist the end is where new segments
// appear.
TEST_F(M3u8Segments, TheLast1024AreKept)
{
    const read_result all = read_media(numbered_playlist(1024, 100));
    ASSERT_TRUE(all.ok) << all.err;
    EXPECT_EQ(media.count, 1024);
    EXPECT_EQ(media.left_out, 0);

    // 1030 segments numbered 100 to 1129: 100 to 105 are left out, yet the key and the
    // discontinuity given among them still apply, and the numbers stay.
    const read_result r = read_media(numbered_playlist(1030, 100));
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(media.count, 1024);
    EXPECT_EQ(media.left_out, 6);
    // Stays the number the playlist states, although that segment is gone. After a drop a
    // segment's number is therefore not media_sequence plus its index: index 0 holds 100 + 6 =
    // 106.
    EXPECT_EQ(media.media_sequence, 100);
    EXPECT_EQ(media.segments[0].sequence, 106);
    EXPECT_STREQ(media.segments[0].uri, "s106.ts");
    EXPECT_EQ(media.segments[1023].sequence, 1129);
    EXPECT_STREQ(media.segments[1023].uri, "s1129.ts");
    // The key was given before s101.ts, which is no longer there, but it is still in force for
    // s106.ts, which could not be decrypted without it.
    EXPECT_EQ(media.segments[0].key.method, M3U8_KEY_AES_128);
    EXPECT_EQ(media.segments[0].discontinuity_sequence, 1);
    // The discontinuity was at s102.ts. Its count of 1 carries over to the segments kept, but the
    // flag does not move to the first of them.
    EXPECT_FALSE(media.segments[0].discontinuity);
}

//==== Master playlists ====

static std::string describe_variant(const m3u8_variant_t &v)
{
    // A variant without CODECS shows none, without quotes, so it cannot be confused with an empty
    // or a given list. The choice treats the two differently: without CODECS a variant is not
    // ruled out as video.
    return std::to_string(v.bandwidth) + " codecs " +
           (v.has_codecs ? "'" + std::string(v.codecs) + "'" : std::string("none")) + " audio '" +
           v.audio + "' uri '" + v.uri + "'";
}

static std::string describe_rendition(const m3u8_rendition_t &r)
{
    // " default" appears only for DEFAULT=YES. An empty URI marks a rendition that has no playlist
    // of its own and so can never be the one chosen.
    return std::string("group '") + r.group + "' name '" + r.name + "'" +
           (r.is_default ? " default" : "") + " uri '" + r.uri + "'";
}

// One master that must be accepted, with the lists it must give and the audio that must be chosen
// from them.
struct master_row {
    const char *name;
    std::string body;
    std::vector<std::string> variants;   // described, in file order
    std::vector<std::string> renditions; // described, in file order
    // Counts variants and renditions together: in names_of_255_bytes_kept_256_left_out one variant
    // and two renditions make 3.
    int left_out;
    // An index into the variants kept, not into the tags of the file: with the first tag left out
    // for want of a URI, two.m3u8 is index 0.
    int variant; // chosen
    // An index into all the renditions kept, not into those of one group; -1 when the variant's
    // own playlist is the audio.
    int rendition;
    // The playlist to follow next: the rendition's URI when a rendition is chosen, otherwise the
    // variant's.
    std::string uri;
};

// One video and one audio codec. The video codec keeps a variant from counting as audio only, so
// its audio has to come from a rendition.
static const std::string video_codecs = "CODECS=\"avc1.4d401f,mp4a.40.2\"";
static const std::string name_255(255, 'n');

// The choice goes in steps. Among audio-only variants the highest bandwidth wins, the first of
// equals. With only video variants, they are tried from the highest down until one names a group
// with a rendition that has a URI; in that group DEFAULT=YES goes first, then file order. In
// video_group_of_the_highest_variant the one of 9000000 is passed over, its group having no URI,
// and 3000000 is taken: variant 2, rendition 1, a192.m3u8. These bodies use video_codecs and
// name_255, which must stay defined above.
static const std::vector<master_row> master_rows = {
    {"audio_only_highest_bandwidth",
     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.5\"\nlo.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=192000,CODECS=\"mp4a.40.2\"\nhi.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\nmid.m3u8\n",
     {"64000 codecs 'mp4a.40.5' audio '' uri 'lo.m3u8'",
      "192000 codecs 'mp4a.40.2' audio '' uri 'hi.m3u8'",
      "128000 codecs 'mp4a.40.2' audio '' uri 'mid.m3u8'"},
     {},
     0,
     1,
     -1,
     "hi.m3u8"},
    // An audio-only variant wins over video ones of any bandwidth.
    {"audio_only_over_video",
     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2000000," + video_codecs +
         "\nv.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.2\"\na.m3u8\n",
     {"2000000 codecs 'avc1.4d401f,mp4a.40.2' audio '' uri 'v.m3u8'",
      "96000 codecs 'mp4a.40.2' audio '' uri 'a.m3u8'"},
     {},
     0,
     1,
     -1,
     "a.m3u8"},
    // MP3 in its names, AC-3 and E-AC-3 are audio too; the highest of them is taken.
    {"mp3_and_dolby_are_audio",
     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.34\"\nmp3.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=129000,CODECS=\"MP3\"\nmp3b.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=130000,CODECS=\"mp4a.6B\"\nmp3c.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=384000,CODECS=\"ac-3\"\nac3.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=256000,CODECS=\"ec-3\"\nec3.m3u8\n",
     {"128000 codecs 'mp4a.40.34' audio '' uri 'mp3.m3u8'",
      "129000 codecs 'MP3' audio '' uri 'mp3b.m3u8'",
      "130000 codecs 'mp4a.6B' audio '' uri 'mp3c.m3u8'",
      "384000 codecs 'ac-3' audio '' uri 'ac3.m3u8'",
      "256000 codecs 'ec-3' audio '' uri 'ec3.m3u8'"},
     {},
     0,
     3,
     -1,
     "ac3.m3u8"},
    // A codec not known as audio (subtitles here) makes a variant not audio-only.
    {"subtitle_codec_is_not_audio",
     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000,CODECS=\"mp4a.40.2,stpp.ttml.im1t\"\ns.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=100000,CODECS=\" mp4a.40.2 \"\na.m3u8\n",
     {"200000 codecs 'mp4a.40.2,stpp.ttml.im1t' audio '' uri 's.m3u8'",
      "100000 codecs ' mp4a.40.2 ' audio '' uri 'a.m3u8'"},
     {},
     0,
     1,
     -1,
     "a.m3u8"},
    {"no_codecs_highest_bandwidth",
     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=48000\n48/index.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=320000\n320/index.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=128000\n128/index.m3u8\n",
     {"48000 codecs none audio '' uri '48/index.m3u8'",
      "320000 codecs none audio '' uri '320/index.m3u8'",
      "128000 codecs none audio '' uri '128/index.m3u8'"},
     {},
     0,
     1,
     -1,
     "320/index.m3u8"},
    {"equal_bandwidths_the_first",
     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\nfirst.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\nsecond.m3u8\n",
     {"128000 codecs 'mp4a.40.2' audio '' uri 'first.m3u8'",
      "128000 codecs 'mp4a.40.2' audio '' uri 'second.m3u8'"},
     {},
     0,
     0,
     -1,
     "first.m3u8"},
    // Video variants: the DEFAULT=YES rendition with a URI of the group.
    {"video_default_rendition",
     "#EXTM3U\n"
     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English\",DEFAULT=NO,URI=\"en.m3u8\"\n"
     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Francais\",DEFAULT=YES,URI=\"fr.m3u8\"\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=800000," +
         video_codecs + ",AUDIO=\"aac\"\nv.m3u8\n",
     {"800000 codecs 'avc1.4d401f,mp4a.40.2' audio 'aac' uri 'v.m3u8'"},
     {"group 'aac' name 'English' uri 'en.m3u8'", "group 'aac' name 'Francais' default uri "
                                                  "'fr.m3u8'"},
     0,
     0,
     1,
     "fr.m3u8"},
    // No default: the first with a URI; one without a URI is in the variant's own stream.
    {"video_first_rendition_with_uri",
     "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Muxed\"\n"
     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Main\",URI=\"main.m3u8\"\n"
     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Other\",URI=\"other.m3u8\"\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=800000," +
         video_codecs + ",AUDIO=\"a\"\nv.m3u8\n",
     {"800000 codecs 'avc1.4d401f,mp4a.40.2' audio 'a' uri 'v.m3u8'"},
     {"group 'a' name 'Muxed' uri ''", "group 'a' name 'Main' uri 'main.m3u8'",
      "group 'a' name 'Other' uri 'other.m3u8'"},
     0,
     0,
     1,
     "main.m3u8"},
    {"video_default_without_uri_passed_over",
     "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Muxed\",DEFAULT=YES\n"
     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Main\",DEFAULT=NO,URI=\"main.m3u8\"\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=800000," +
         video_codecs + ",AUDIO=\"a\"\nv.m3u8\n",
     {"800000 codecs 'avc1.4d401f,mp4a.40.2' audio 'a' uri 'v.m3u8'"},
     {"group 'a' name 'Muxed' default uri ''", "group 'a' name 'Main' uri 'main.m3u8'"},
     0,
     0,
     1,
     "main.m3u8"},
    // The group of the highest video variant, whatever the order of the tags; one whose group
    // has no rendition with a URI is passed over.
    {"video_group_of_the_highest_variant",
     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000," + video_codecs +
         ",AUDIO=\"lo\"\nlo.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=9000000,CODECS=\"hvc1.2.4.L123.B0,mp4a.40.2\","
         "AUDIO=\"muxed\"\nuhd.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=3000000,CODECS=\"vp09.00.10.08,mp4a.40.2\",AUDIO=\"hi\"\n"
         "hi.m3u8\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"lo\",NAME=\"64k\",DEFAULT=YES,URI=\"a64.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"192k\",DEFAULT=YES,URI=\"a192.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"muxed\",NAME=\"in\",DEFAULT=YES\n",
     {"500000 codecs 'avc1.4d401f,mp4a.40.2' audio 'lo' uri 'lo.m3u8'",
      "9000000 codecs 'hvc1.2.4.L123.B0,mp4a.40.2' audio 'muxed' uri 'uhd.m3u8'",
      "3000000 codecs 'vp09.00.10.08,mp4a.40.2' audio 'hi' uri 'hi.m3u8'"},
     {"group 'lo' name '64k' default uri 'a64.m3u8'",
      "group 'hi' name '192k' default uri 'a192.m3u8'", "group 'muxed' name 'in' default uri ''"},
     0,
     2,
     1,
     "a192.m3u8"},
    // Quoted strings keep their commas; other TYPEs and I-frame variants are passed over, and
    // so is a URI line no #EXT-X-STREAM-INF comes before.
    {"quoted_commas_and_other_tags",
     "#EXTM3U\nstray.m3u8\n"
     "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",URI=\"subs.m3u8\"\n"
     "#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID=\"a,b\",NAME=\"Angle\",URI=\"angle.m3u8\"\n"
     "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"CC\",INSTREAM-ID=\"CC1\"\n"
     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a,b\",NAME=\"Main, English\",LANGUAGE=\"en\","
     "AUTOSELECT=YES,DEFAULT=YES,URI=\"main,en.m3u8\"\n"
     "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,CODECS=\"avc1.4d401f\",URI=\"iframe.m3u8\"\n"
     "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=700000,BANDWIDTH=800000,RESOLUTION=640x360,"
     "FRAME-RATE=29.970,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"a,b\",SUBTITLES=\"subs\","
     "CLOSED-CAPTIONS=\"cc\"\nv.m3u8\n",
     {"800000 codecs 'avc1.4d401f,mp4a.40.2' audio 'a,b' uri 'v.m3u8'"},
     {"group 'a,b' name 'Main, English' default uri 'main,en.m3u8'"},
     0,
     0,
     0,
     "main,en.m3u8"},
    // Blank lines and comments may stand between a variant's tag and its URI; a tag that gets
    // no URI line before the next one, or before the end, is left out.
    {"variants_without_uri_left_out",
     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000,CODECS=\"mp4a.40.2\"\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=2000,CODECS=\"mp4a.40.2\"\n\n# comment\n  two.m3u8  \n"
     "#EXT-X-STREAM-INF:BANDWIDTH=3000,CODECS=\"mp4a.40.2\"\n",
     {"2000 codecs 'mp4a.40.2' audio '' uri 'two.m3u8'"},
     {},
     2,
     0,
     -1,
     "two.m3u8"},
    // Names of 255 bytes are kept, of 256 left out; so is a rendition with no GROUP-ID. A
    // variant with no BANDWIDTH counts as 0.
    {"names_of_255_bytes_kept_256_left_out",
     "#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"mp4a.40.2\",AUDIO=\"" + name_255 +
         "\"\nkept.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=5,CODECS=\"mp4a.40.2\",AUDIO=\"" +
         name_255 + "x\"\nlong.m3u8\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"" + name_255 +
         "\",NAME=\"" + name_255 +
         "\",URI=\"r.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"" +
         name_255 + "x\",URI=\"r2.m3u8\"\n#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"n\",URI=\"r3.m3u8\"\n",
     {"0 codecs 'mp4a.40.2' audio '" + name_255 + "' uri 'kept.m3u8'"},
     {"group '" + name_255 + "' name '" + name_255 + "' uri 'r.m3u8'"},
     3,
     0,
     -1,
     "kept.m3u8"},
    {"byte_order_mark_and_crlf",
     crlf("\xEF\xBB\xBF#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\nhttps://cdn.example/a.m3u8\n"),
     {"128000 codecs none audio '' uri 'https://cdn.example/a.m3u8'"},
     {},
     0,
     0,
     -1,
     "https://cdn.example/a.m3u8"},
};

// sixty_five_variants: a master of variants v1 to v65, bandwidth N * 1000, audio-only.
static std::string sixty_five_variants()
{
    // Bandwidths rise with the number, so the last variant, the one that does not fit, is also the
    // one that would win if it were kept.
    std::string body = "#EXTM3U\n";
    for (int n = 1; n <= 65; n++)
        body += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(n * 1000) +
                ",CODECS=\"mp4a.40.2\"\nv" + std::to_string(n) + ".m3u8\n";
    return body;
}

// Runs one accepted master per test. Both the parse and the choice work on the shared master,
// which is reset first.
struct M3u8Master : ::testing::TestWithParam<master_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// Parses and chooses in one go through read_master, then checks the kept lists before the choice,
// as the chosen indexes only make sense against those lists.
TEST_P(M3u8Master, ReadsAndChooses)
{
    const master_row &row = GetParam();
    // -2 is no valid answer, whereas -1 means that no rendition was chosen. A field the choice
    // forgot to set would therefore show up in the comparison.
    m3u8_choice_t choice = {-2, -2, nullptr};
    const read_result r = read_master(row.body, &choice);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(r.ok);
    std::vector<std::string> variants, renditions;
    for (int i = 0; i < master.variant_count; i++)
        variants.push_back(describe_variant(master.variants[i]));
    for (int i = 0; i < master.rendition_count; i++)
        renditions.push_back(describe_rendition(master.renditions[i]));
    EXPECT_EQ(variants, row.variants);
    EXPECT_EQ(renditions, row.renditions);
    EXPECT_EQ(master.left_out, row.left_out);
    EXPECT_EQ(choice.variant, row.variant);
    EXPECT_EQ(choice.rendition, row.rendition);
    // Must stop the test when it fails: the next line compares the pointer as text, and comparing
    // a std::string with a null pointer is undefined.
    ASSERT_NE(choice.uri, nullptr);
    EXPECT_EQ(choice.uri, row.uri);
    // Begins as the wrong answer for a master, so that m3u8_kind_of has to set it for the test to
    // pass.
    m3u8_kind_t kind = M3U8_MEDIA;
    EXPECT_TRUE(m3u8_kind_of(row.body.data(), row.body.size(), source, &kind));
    EXPECT_EQ(kind, M3U8_MASTER);
}

INSTANTIATE_TEST_SUITE_P(M3u8, M3u8Master, ::testing::ValuesIn(master_rows), row_name());

// With variants the first 64 are kept and later ones dropped, the opposite of segments, where the
// last 1024 stay.
TEST(M3u8MasterBound, SixtyFourVariantsAreKept)
{
    reset_shared_state();
    m3u8_choice_t choice = {-2, -2, nullptr};
    const read_result r = read_master(sixty_five_variants(), &choice);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(master.variant_count, 64);
    EXPECT_EQ(master.left_out, 1);
    EXPECT_STREQ(master.variants[63].uri, "v64.m3u8");
    // Index 63 is v64 with 64000. v65 has 65000 but was left out, so the choice is made only among
    // the variants kept.
    EXPECT_EQ(choice.variant, 63);
}

// read_master chains the parse and the choice, so a row may be refused by either. In
// video_without_audio_rendition the tags are well formed, but group a has no URI and group b,
// which has one, is named by no variant. In no_variant_kept the only tag never gets its URI line,
// which leaves nothing to choose from. A media playlist is turned away by name and not read as a
// master without variants.
static const std::vector<refusal_row> master_refusals = {
    {"video_without_audio_rendition",
     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000," + video_codecs +
         ",AUDIO=\"a\"\nv.m3u8\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Muxed\",DEFAULT=YES\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",NAME=\"Other group\",URI=\"b.m3u8\"\n",
     std::string("no audio to record in the HLS playlist ") + source +
         ": no variant is audio only and none names an audio rendition with a URI\n"},
    {"codecs_unterminated", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"mp4a.40.2\nv\n",
     refusal("line 2: malformed #EXT-X-STREAM-INF attribute list")},
    {"attribute_without_value", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH,CODECS=\"mp4a.40.2\"\nv\n",
     refusal("line 2: malformed #EXT-X-STREAM-INF attribute list")},
    {"bandwidth_not_an_integer", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1.5e6\nv\n",
     refusal("line 2: BANDWIDTH is no decimal integer")},
    {"media_tag_malformed",
     "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"x\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv\n",
     refusal("line 2: malformed #EXT-X-MEDIA attribute list")},
    {"no_variant_kept", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n",
     std::string("the HLS playlist ") + source + " lists no variant that can be followed\n"},
    {"media_as_master", ffmpeg_window,
     std::string("not an HLS master playlist: ") + source + " is a media playlist\n"},
    {"missing_extm3u", "#EXT-X-STREAM-INF:BANDWIDTH=1\nv\n", no_extm3u},
};

// Runs one refused master per test, with the shared state reset first.
struct M3u8MasterRefusal : ::testing::TestWithParam<refusal_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

// Checks the result and the message only. What choice and master hold after a refusal is not
// tested, so callers cannot count on it from here.
TEST_P(M3u8MasterRefusal, SaysWhyOnce)
{
    const refusal_row &row = GetParam();
    m3u8_choice_t choice = {-2, -2, nullptr};
    const read_result r = read_master(row.body, &choice);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(M3u8, M3u8MasterRefusal, ::testing::ValuesIn(master_refusals), row_name());

//==== Following a live playlist ====

// live_media: media set up by hand with the target and the segments' durations (in
// microseconds), numbered from first.
static void live_media(long long target, const std::vector<long long> &durations,
                       bool endlist = false, long long first = 0)
{
    // Only the fields the live functions are tested on are set. URIs, titles, keys and the rest
    // keep what an earlier test left, so a test that uses live_media must not look at them.
    media.target_seconds = target;
    media.media_sequence = first;
    media.endlist = endlist ? TRUE : FALSE;
    media.left_out = 0;
    // There is no check against the size of the array: the durations passed in must number no more
    // than the 1024 segments media can hold.
    media.count = (int)durations.size();
    for (size_t i = 0; i < durations.size(); i++) {
        media.segments[i].duration_us = durations[i];
        // Numbers run on without a gap from first, as they do in a parsed playlist.
        media.segments[i].sequence = first + (long long)i;
    }
}

// A playlist reduced to what decides the starting point: the target, the durations and whether it
// has ended.
struct live_start_row {
    const char *name;
    long long target;
    std::vector<long long> durations;
    bool endlist;
    // The index expected from m3u8_live_start; 0 for an empty playlist too, where there is no
    // segment at that index.
    int start;
};

// The start is the last segment that begins at least three targets before the end, found by adding
// up durations from the end. Exactly three targets is enough: with a target of 2 and four segments
// of 2 seconds, the sums 2, 4, 6 reach 6 at index 1. One microsecond less is not: 11.999999 of 12
// seconds takes one segment more. An ended playlist starts at its first segment whatever its
// length.
static const std::vector<live_start_row> live_start_rows = {
    // From the end: 10, 20, 30 s: the third from the end starts 30 s, three targets, before it.
    {"even_segments", 10, {10000000, 10000000, 10000000, 10000000, 10000000}, false, 2},
    {"exactly_three_targets", 2, {2000000, 2000000, 2000000}, false, 0},
    {"one_more_than_three", 2, {2000000, 2000000, 2000000, 2000000}, false, 1},
    {"ten_of_two_seconds", 2, std::vector<long long>(10, 2000000), false, 7},
    // From the end: 0.2, 6.2, 12.1, 18.1 s: the fourth from the end is the last to start 18 s
    // before it.
    {"uneven_segments", 6, {6000000, 6000000, 6000000, 5900000, 6000000, 200000}, false, 2},
    // From the end 3.999999, 7.999999, 11.999999 s: a microsecond short of 12, so one more.
    {"a_microsecond_short", 4, {4000000, 4000000, 4000000, 3999999}, false, 0},
    {"a_microsecond_short_after_one_more",
     4,
     {4000000, 4000000, 4000000, 4000000, 3999999},
     false,
     1},
    // Shorter than three targets in all: the first.
    {"shorter_than_three_targets", 10, {10000000, 10000000}, false, 0},
    {"ffmpeg_window", 2, {1996911, 1996922, 23222}, false, 0},
    {"ended_starts_at_the_first", 10, {10000000, 10000000, 10000000, 10000000, 10000000}, true, 0},
    {"no_segment", 6, {}, false, 0},
};

// Needs no SetUp, because live_media sets the fields that the test uses for each row.
struct M3u8LiveStart : ::testing::TestWithParam<live_start_row> {
};

// Fills media from the row and asks for the start; no playlist text is parsed.
TEST_P(M3u8LiveStart, IsThreeTargetDurationsFromTheEnd)
{
    const live_start_row &row = GetParam();
    live_media(row.target, row.durations, row.endlist);
    EXPECT_EQ(m3u8_live_start(&media), row.start);
}

INSTANTIATE_TEST_SUITE_P(M3u8, M3u8LiveStart, ::testing::ValuesIn(live_start_rows), row_name());

// After a reload that brought a change the wait is one target duration, after one that brought
// none it is half of it. The half is taken in milliseconds: a target of 5 gives 2500, where
// halving whole seconds first would give 2000. The largest target, 86400 seconds, gives 86400000,
// which still fits a long of 32 bits.
TEST(M3u8Reload, TargetAfterAChangeHalfAfterNone)
{
    struct {
        long long target;
        bool changed;
        long ms;
    } const rows[] = {
        {6, true, 6000}, {6, false, 3000},        {5, false, 2500}, {1, true, 1000},
        {1, false, 500}, {86400, true, 86400000}, {2, true, 2000},  {86400, false, 43200000},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.target) + (row.changed ? " changed" : " unchanged"));
        // No segments are needed: the expected interval depends on the target and the changed flag
        // alone.
        live_media(row.target, {});
        EXPECT_EQ(m3u8_reload_ms(&media, row.changed ? TRUE : FALSE), row.ms);
    }
}

// A reloaded playlist and the last segment already fetched, with what m3u8_news must say about
// them.
struct news_row {
    const char *name;
    long long first_number; // of the playlist's first segment
    int count;
    // A segment number, not an index; -1 when nothing has been fetched yet.
    long long last; // fetched
    // Where the new segments begin. It equals count when there are none, so it must be compared
    // with count before it is used as an index.
    int first;      // index
    // Set when the segment after last is no longer in the playlist, because it begins later.
    bool missed;
    // Set when the playlist ends before last, as a stale copy from a cache would.
    bool older;
};

// The index is last + 1 minus the first number, held between 0 and count. For segments 10 to 14,
// last 12 gives 13 - 10 = 3 and last 14 gives 5, which is count. Last 8 wants 9, which is gone, so
// the index is 0 and missed is set. Last 20 lies beyond 14, so nothing is new and the copy is
// older. With -1 the segment wanted is 0, so a playlist that begins at 10 counts as missed. An
// empty playlist sets neither flag.
static const std::vector<news_row> news_rows = {
    // Segments 10 to 14.
    {"all_new", 10, 5, 9, 0, false, false},
    {"some_new", 10, 5, 12, 3, false, false},
    {"none_new", 10, 5, 14, 5, false, false},
    {"gap_before_the_first", 10, 5, 5, 0, true, false},
    {"gap_of_one", 10, 5, 8, 0, true, false},
    {"stale_copy", 10, 5, 20, 5, false, true},
    {"nothing_fetched_numbered_from_0", 0, 5, -1, 0, false, false},
    {"nothing_fetched_numbered_later", 10, 5, -1, 0, true, false},
    {"empty_playlist", 10, 0, 12, 0, false, false},
};

// Needs no SetUp, as live_media gives each row its own count and numbers.
struct M3u8News : ::testing::TestWithParam<news_row> {
};

// Builds the playlist from the row's first number and count. The target of 2 and the durations are
// fillers, since the expected results follow from the numbers alone.
TEST_P(M3u8News, AreTheSegmentsAfterTheLastFetched)
{
    const news_row &row = GetParam();
    live_media(2, std::vector<long long>((size_t)row.count, 2000000), false, row.first_number);
    const m3u8_news_t news = m3u8_news(&media, row.last);
    EXPECT_EQ(news.first, row.first);
    EXPECT_EQ(news.missed != FALSE, row.missed);
    EXPECT_EQ(news.older != FALSE, row.older);
}

INSTANTIATE_TEST_SUITE_P(M3u8, M3u8News, ::testing::ValuesIn(news_rows), row_name());

// window: a live playlist of the segments numbered first to last.
static std::string window(long long first, long long last)
{
    // Has no #EXT-X-ENDLIST, so the playlist stays live, and its media sequence is the first
    // number, which keeps the names seg<N>.aac in step with the sequence numbers.
    std::string body =
        "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (long long n = first; n <= last; n++)
        body += "#EXTINF:6.0,\nseg" + std::to_string(n) + ".aac\n";
    return body;
}

// Plays through the loop of a recorder with parsed playlists: load, find the start, then after
// each reload ask what is new and how long to wait. last is carried from one reload to the next,
// and it must be read from media before the next parse overwrites the segments.
TEST(M3u8Follow, ReloadsOfASlidingWindow)
{
    reset_shared_state();
    // First load: 100 to 104, 30 s of 6 s segments: the recording begins at 102, which starts
    // 18 s before the end.
    ASSERT_TRUE(read_media(window(100, 104)).ok);
    // The sums from the end are 6, 12 and 18 seconds, and 18 is three targets of 6, so index 2 is
    // the start.
    const int start = m3u8_live_start(&media);
    ASSERT_EQ(start, 2);
    // Takes 104 as fetched, as if everything from the start to the end had been downloaded. Index
    // 4 is the last one because each window here holds five segments.
    long long last = media.segments[4].sequence;
    // The window slid by two: 105 and 106 are new, at indexes 3 and 4.
    ASSERT_TRUE(read_media(window(102, 106)).ok);
    // 105 is wanted next and the window begins at 102, so it is at index 105 - 102 = 3.
    m3u8_news_t news = m3u8_news(&media, last);
    EXPECT_EQ(news.first, 3);
    EXPECT_FALSE(news.missed);
    EXPECT_STREQ(media.segments[news.first].uri, "seg105.aac");
    EXPECT_EQ(m3u8_reload_ms(&media, TRUE), 6000);
    // Now 106, the end of the slid window.
    last = media.segments[4].sequence;
    // The same again: nothing new, reload in half the target.
    ASSERT_TRUE(read_media(window(102, 106)).ok);
    // 107 is wanted, and 107 - 102 = 5 equals count: there is nothing to fetch.
    news = m3u8_news(&media, last);
    EXPECT_EQ(news.first, media.count);
    EXPECT_EQ(m3u8_reload_ms(&media, FALSE), 3000);
    // A long wait: 107 to 109 went by unseen.
    ASSERT_TRUE(read_media(window(110, 114)).ok);
    // last is still 106, but the window now begins at 110. The recording goes on from index 0 and
    // the gap is reported as missed.
    news = m3u8_news(&media, last);
    EXPECT_EQ(news.first, 0);
    EXPECT_TRUE(news.missed);
    EXPECT_FALSE(news.older);
}

//==== What ffmpeg writes ====

struct M3u8Ffmpeg : ::testing::Test {
    // These tests parse files into the same shared media and master as the tables above, so they
    // reset in the same way.
    void SetUp() override
    {
        reset_shared_state();
    }
    // Returns the text of one playlist file from the test data directory. KESTRUNE_TEST_DATA must
    // expand to that directory as a string, without a slash at its end being needed.
    static std::string fixture(const char *name)
    {
        return read_file(std::string(KESTRUNE_TEST_DATA) + "/" + name);
    }
};

// A window of three segments in which 0 and 1 have already gone, so the numbers begin at 2, and
// #EXT-X-ENDLIST closes it.
TEST_F(M3u8Ffmpeg, WindowOfThreeEnded)
{
    const read_result r = read_media(fixture("hls_list3_ended.m3u8"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(media.target_seconds, 2);
    EXPECT_EQ(media.media_sequence, 2);
    EXPECT_TRUE(media.endlist);
    EXPECT_EQ(kept_segments(),
              described({plain(2, 1996911, "live2.ts"), plain(3, 1996922, "live3.ts"),
                         plain(4, 23222, "live4.ts")}));
    // Follows from the end tag alone, as an ended playlist is read from its first segment; these
    // 4.017055 seconds would also be too short for three targets.
    EXPECT_EQ(m3u8_live_start(&media), 0);
}

// Uses one live file for all three decisions taken while following a stream: the start, the wait
// before a reload and the new segments.
TEST_F(M3u8Ffmpeg, LiveWindow)
{
    const read_result r = read_media(fixture("hls_live.m3u8"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(media.type, M3U8_TYPE_LIVE);
    EXPECT_FALSE(media.endlist);
    EXPECT_EQ(kept_segments(), described(ffmpeg_window_segments));
    // 4.017055 s in all, less than three targets of 2 s: the first.
    EXPECT_EQ(m3u8_live_start(&media), 0);
    EXPECT_EQ(m3u8_reload_ms(&media, TRUE), 2000);
    EXPECT_EQ(m3u8_reload_ms(&media, FALSE), 1000);
    // 44 is wanted after 43, and 44 - 42 = 2 is the index of the last segment, so one is new and
    // none was missed.
    const m3u8_news_t after_43 = m3u8_news(&media, 43);
    EXPECT_EQ(after_43.first, 2);
    EXPECT_FALSE(after_43.missed);
    EXPECT_TRUE(m3u8_news(&media, 40).missed); // 41 is gone
}

// The discontinuity stands before the first segment. It still counts, so the numbers begin at 1
// and not at 0 and stay there for all five segments, while the flag is on the first alone.
TEST_F(M3u8Ffmpeg, VodWithDiscontinuityAndDates)
{
    const read_result r = read_media(fixture("hls_vod_discont.m3u8"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(media.type, M3U8_TYPE_VOD);
    EXPECT_TRUE(media.endlist);
    EXPECT_EQ(kept_segments(),
              described({plain(0, 2020133, "vod0.ts"), plain(1, 1996922, "vod1.ts"),
                         plain(2, 1996911, "vod2.ts"), plain(3, 1996922, "vod3.ts"),
                         plain(4, 23222, "vod4.ts")}));
    EXPECT_TRUE(media.segments[0].discontinuity);
    for (int i = 0; i < media.count; i++) {
        EXPECT_EQ(media.segments[i].discontinuity_sequence, 1);
        EXPECT_EQ(media.segments[i].discontinuity != FALSE, i == 0);
    }
}

// All five segments are pieces of one file that follow each other without a gap: each offset is
// the one before plus its length, as in 19928 + 19364 = 39292 and 58468 + 19364 = 77832.
TEST_F(M3u8Ffmpeg, SingleFileByteRanges)
{
    const read_result r = read_media(fixture("hls_single_file.m3u8"));
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(media.count, 5);
    const long long lengths[] = {19928, 19364, 19176, 19364, 940};
    const long long offsets[] = {0, 19928, 39292, 58468, 77832};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(media.segments[i].uri, "single.ts");
        EXPECT_TRUE(media.segments[i].has_range);
        EXPECT_EQ(media.segments[i].range_length, lengths[i]);
        EXPECT_EQ(media.segments[i].range_offset, offsets[i]);
    }
}

// The media segments of fragmented MP4 cannot be decoded without the initialization section that
// the map names, so every segment, the first included, must be marked as having one.
TEST_F(M3u8Ffmpeg, FragmentedMp4HasAMap)
{
    const read_result r = read_media(fixture("hls_fmp4.m3u8"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(media.has_map);
    ASSERT_EQ(media.count, 5);
    EXPECT_STREQ(media.segments[0].uri, "fmp40.m4s");
    EXPECT_EQ(media.segments[0].duration_us, 2020136);
    for (int i = 0; i < media.count; i++)
        EXPECT_TRUE(media.segments[i].map);
}

// The one key is given once but must be found with each of the five segments, with its IV and URI.
TEST_F(M3u8Ffmpeg, Aes128WithIv)
{
    const read_result r = read_media(fixture("hls_aes128.m3u8"));
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(media.count, 5);
    for (int i = 0; i < media.count; i++)
        EXPECT_EQ(describe_key(media.segments[i].key),
                  "AES-128 identity iv 000102030405060708090a0b0c0d0e0f uri 'k.bin'");
}

// Both variants can serve as audio by themselves, so the second is chosen without a rendition, and
// the URI to follow is the variant's own.
TEST_F(M3u8Ffmpeg, MasterOfAudioVariants)
{
    m3u8_choice_t choice = {-2, -2, nullptr};
    const read_result r = read_master(fixture("hls_master_audio.m3u8"), &choice);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(master.variant_count, 2);
    EXPECT_EQ(describe_variant(master.variants[0]), "70400 codecs 'mp4a.40.2' audio '' uri "
                                                    "'out_0.m3u8'");
    EXPECT_EQ(choice.variant, 1);
    EXPECT_EQ(choice.rendition, -1);
    EXPECT_STREQ(choice.uri, "out_1.m3u8");
}

// The variant carries video, so the audio comes from its group. The first rendition is not marked
// default in its description; the second is, and is taken although it comes later in the file.
TEST_F(M3u8Ffmpeg, MasterOfVideoWithTwoAudioRenditions)
{
    m3u8_choice_t choice = {-2, -2, nullptr};
    const read_result r = read_master(fixture("hls_master_video.m3u8"), &choice);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(master.variant_count, 1);
    ASSERT_EQ(master.rendition_count, 2);
    EXPECT_EQ(describe_variant(master.variants[0]),
              "295900 codecs 'avc1.f40009,mp4a.40.2' audio 'group_aud' uri 'out_0.m3u8'");
    EXPECT_EQ(describe_rendition(master.renditions[0]),
              "group 'group_aud' name 'audio_1' uri 'out_1.m3u8'");
    EXPECT_EQ(choice.variant, 0);
    EXPECT_EQ(choice.rendition, 1); // DEFAULT=YES
    EXPECT_STREQ(choice.uri, "out_2.m3u8");
}

// The first variant is the higher one, 295900 against 185900, so its audio group decides. The URI
// chosen is that of a rendition and not of either variant.
TEST_F(M3u8Ffmpeg, MasterOfTwoVideoVariants)
{
    m3u8_choice_t choice = {-2, -2, nullptr};
    const read_result r = read_master(fixture("hls_master_two_video.m3u8"), &choice);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(master.variant_count, 2);
    EXPECT_EQ(master.variants[1].bandwidth, 185900);
    EXPECT_EQ(choice.variant, 0); // 295900
    EXPECT_EQ(choice.rendition, 0);
    EXPECT_STREQ(choice.uri, "out_english.m3u8");
}
