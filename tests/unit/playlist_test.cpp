// playlist_test.cpp - playlists known by type or path ending, and the entries read from .pls,
// .m3u/.m3u8 and .xspf bodies: odd spacing, CRLF, byte order marks, HLS, malformed XML, bounds

#include "capture.h"
#include "reset_state.h"
#include "testkit.h"

#include "playlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

//==== Knowing a playlist ====

struct playlist_kind_row {
    const char *name;
    std::string content_type; // "" when the response has none
    std::string target;       // the request target
    playlist_kind_t kind;
};

static const std::vector<playlist_kind_row> kind_rows = {
    {"pls_type", "audio/x-scpls", "/listen", PLAYLIST_PLS},
    {"mpegurl_type", "audio/mpegurl", "/listen", PLAYLIST_M3U},
    {"x_mpegurl_type", "audio/x-mpegurl", "/listen", PLAYLIST_M3U},
    {"apple_type", "application/vnd.apple.mpegurl", "/live", PLAYLIST_M3U},
    {"xspf_type", "application/xspf+xml", "/listen", PLAYLIST_XSPF},
    // Parameters, blanks and case are no part of the type.
    {"type_with_parameters_any_case", " Audio/X-MpegURL ; charset=utf-8", "/x", PLAYLIST_M3U},
    // A type that names a playlist wins over a path that names another kind.
    {"type_over_path", "audio/x-scpls", "/radio.m3u", PLAYLIST_PLS},
    {"absent_type_pls_path", "", "/radio.pls", PLAYLIST_PLS},
    {"text_plain_m3u_path", "text/plain; charset=utf-8", "/a/radio.M3U", PLAYLIST_M3U},
    {"octet_stream_m3u8_path", "application/octet-stream", "/radio.m3u8", PLAYLIST_M3U},
    {"absent_type_xspf_path_with_query", "", "/radio.xspf?sid=1", PLAYLIST_XSPF},
    // The ending is the path's: a query that ends in ".pls" names nothing.
    {"ending_only_in_query", "", "/listen?f=a.pls", PLAYLIST_NONE},
    {"generic_type_other_path", "text/plain", "/live.mp3", PLAYLIST_NONE},
    // An audio type is the stream itself, whatever the path ends in.
    {"audio_type_playlist_path", "audio/mpeg", "/radio.m3u", PLAYLIST_NONE},
    {"html_type_playlist_path", "text/html", "/radio.pls", PLAYLIST_NONE},
    {"absent_type_root", "", "/", PLAYLIST_NONE},
};

struct PlaylistKind : ::testing::TestWithParam<playlist_kind_row> {
};

TEST_P(PlaylistKind, ComesFromTypeOrPathEnding)
{
    const playlist_kind_row &row = GetParam();
    EXPECT_EQ(playlist_kind_of(row.content_type.c_str(), row.target.c_str()), row.kind);
}

INSTANTIATE_TEST_SUITE_P(Playlist, PlaylistKind, ::testing::ValuesIn(kind_rows), row_name());

//==== Entries ====

static const char source[] = "http://r.example/list";

struct playlist_row {
    const char *name;
    playlist_kind_t kind;
    std::string body;
    std::vector<std::string> entries; // in the order they are tried; none for a refusal
    int left_out;
    std::string err; // the refusal on standard error, "" when the entries are read
};

static playlist_row read_as(const char *name, playlist_kind_t kind, const std::string &body,
                            const std::vector<std::string> &entries, int left_out = 0)
{
    return {name, kind, body, entries, left_out, ""};
}

static playlist_row refused(const char *name, playlist_kind_t kind, const std::string &body,
                            const std::string &err)
{
    return {name, kind, body, {}, 0, err};
}

static const std::string bom = "\xEF\xBB\xBF";
static const std::string no_stream = std::string("the playlist ") + source + " lists no stream\n";
static const std::string hls = std::string("HLS is not supported: ") + source +
                               " is a playlist of media segments, not a stream\n";

// numbered_m3u: `count` lines http://a/1 ... http://a/count.
static std::string numbered_m3u(int count)
{
    std::string body;
    for (int n = 1; n <= count; n++)
        body += "http://a/" + std::to_string(n) + "\n";
    return body;
}

static std::vector<std::string> numbered_entries(int count)
{
    std::vector<std::string> entries;
    for (int n = 1; n <= count; n++)
        entries.push_back("http://a/" + std::to_string(n));
    return entries;
}

// padded_to: an m3u body of exactly `size` bytes: one entry, then a comment line filling it.
static std::string padded_to(size_t size)
{
    std::string body = "http://a/1\n#";
    body += std::string(size - body.size() - 1, 'x') + "\n";
    return body;
}

// A location of 16384 bytes, as long as a response header, is the longest a URL may be:
// "http://a/" is 9 bytes, then 16375.
static const std::string longest_url = "http://a/" + std::string(16375, 'p');

static const std::string xspf_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" "
    "xmlns=\"http://xspf.org/ns/0/\">\n";

static const std::vector<playlist_row> parse_rows = {
    //---- PLS ----
    read_as("pls_well_formed", PLAYLIST_PLS,
            "[playlist]\nNumberOfEntries=2\nFile1=http://a/1\nTitle1=One\nLength1=-1\n"
            "File2=http://a/2\nTitle2=Two\nVersion=2\n",
            {"http://a/1", "http://a/2"}),
    // Tried in the order of N, not of the lines.
    read_as(
        "pls_in_number_order", PLAYLIST_PLS,
        "[playlist]\nFile3=http://a/3\nFile1=http://a/1\nFile10=http://a/10\nFile2=http://a/2\n",
        {"http://a/1", "http://a/2", "http://a/3", "http://a/10"}),
    read_as("pls_odd_spacing_and_case", PLAYLIST_PLS,
            "\n  [Playlist]  \n\tfile1 = http://a/1  \nFILE2=http://a/2\n",
            {"http://a/1", "http://a/2"}),
    read_as("pls_bom_and_crlf", PLAYLIST_PLS, bom + "[playlist]\r\nFile1=http://a/1\r\n\r\n",
            {"http://a/1"}),
    // Entries outside the [playlist] section, and keys that only begin like FileN, are not
    // streams.
    read_as("pls_other_sections_and_keys", PLAYLIST_PLS,
            "[other]\nFile1=http://x/1\n[playlist]\nFiles=http://x/2\nFile=http://x/3\n"
            "File2=http://a/2\n",
            {"http://a/2"}),
    // Relative entries are kept as written: they are resolved against the playlist's URL when
    // tried.
    read_as("pls_relative", PLAYLIST_PLS, "[playlist]\nFile1=live.mp3\nFile2=/b/c\n",
            {"live.mp3", "/b/c"}),
    refused("pls_without_section", PLAYLIST_PLS, "File1=http://a/1\n",
            std::string("not a PLS playlist: ") + source + " has no [playlist] section\n"),
    refused("pls_no_entries", PLAYLIST_PLS, "[playlist]\nNumberOfEntries=0\nFile1=\n", no_stream),

    //---- M3U ----
    read_as("m3u_extended", PLAYLIST_M3U,
            "#EXTM3U\n#EXTINF:-1,Radio One\nhttp://a/1\n\n#EXTINF:-1,Radio Two\nhttp://a/2\n",
            {"http://a/1", "http://a/2"}),
    read_as("m3u_plain_no_final_line_end", PLAYLIST_M3U, "http://a/1", {"http://a/1"}),
    read_as("m3u_bom_crlf_and_blanks", PLAYLIST_M3U,
            bom + "#EXTM3U\r\n\r\n  http://a/1  \r\n\t#comment\r\nhttp://a/2\r\n",
            {"http://a/1", "http://a/2"}),
    // Old Mac line ends.
    read_as("m3u_cr_line_ends", PLAYLIST_M3U, "http://a/1\rhttp://a/2\r",
            {"http://a/1", "http://a/2"}),
    read_as("m3u_relative", PLAYLIST_M3U, "#EXTM3U\nlive.mp3\n../other/s?x=1\n",
            {"live.mp3", "../other/s?x=1"}),
    refused("m3u_empty", PLAYLIST_M3U, "", no_stream),
    refused("m3u_only_comments", PLAYLIST_M3U, "#EXTM3U\r\n#EXTINF:-1,Nothing\r\n\r\n", no_stream),
    refused("hls_media_playlist", PLAYLIST_M3U,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:7\n"
            "#EXTINF:10.0,\nsegment7.ts\n",
            hls),
    refused("hls_master_playlist", PLAYLIST_M3U,
            bom + "#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=128000\r\nlow/index.m3u8\r\n", hls),

    //---- XSPF ----
    read_as("xspf_well_formed", PLAYLIST_XSPF,
            xspf_head + "  <title>Radio</title>\n  <trackList>\n"
                        "    <track><title>One</title><location>http://a/1</location></track>\n"
                        "    <track>\n      <location>\n        http://a/2\n      </location>\n"
                        "    </track>\n  </trackList>\n</playlist>\n",
            {"http://a/1", "http://a/2"}),
    // The playlist's own <location> and an <image> are not streams; a track may give more
    // than one location, tried in order; XML escapes are decoded.
    read_as("xspf_only_track_locations", PLAYLIST_XSPF,
            xspf_head +
                "<location>http://self/list.xspf</location><trackList><track>"
                "<image>http://a/cover.png</image><location>http://a/s?x=1&amp;y=2</location>"
                "<location>http://b/s</location></track></trackList></playlist>",
            {"http://a/s?x=1&y=2", "http://b/s"}),
    read_as("xspf_prefixed_namespace", PLAYLIST_XSPF,
            "<x:playlist version=\"1\" xmlns:x=\"http://xspf.org/ns/0/\"><x:trackList><x:track>"
            "<x:location>http://a/1</x:location></x:track></x:trackList></x:playlist>",
            {"http://a/1"}),
    read_as("xspf_bom_and_crlf", PLAYLIST_XSPF,
            bom + "<?xml version=\"1.0\"?>\r\n<playlist>\r\n<trackList>\r\n<track>\r\n"
                  "<location>http://a/1</location>\r\n</track>\r\n</trackList>\r\n</playlist>\r\n",
            {"http://a/1"}),
    read_as("xspf_relative", PLAYLIST_XSPF,
            "<playlist><trackList><track><location>live.mp3</location></track></trackList>"
            "</playlist>",
            {"live.mp3"}),
    refused("xspf_mismatched_tag", PLAYLIST_XSPF,
            "<playlist><trackList>\n<track><location>http://a/1</track>\n</trackList></playlist>",
            std::string("not a valid XSPF playlist: ") + source + ": mismatched tag at line 2\n"),
    refused("xspf_cut_short", PLAYLIST_XSPF, "<playlist><trackList>",
            std::string("not a valid XSPF playlist: ") + source + ": no element found at line 1\n"),
    refused("xspf_empty", PLAYLIST_XSPF, "",
            std::string("not a valid XSPF playlist: ") + source + ": no element found at line 1\n"),
    refused("xspf_other_document", PLAYLIST_XSPF,
            "<html><track><location>http://a/1</location></track></html>",
            std::string("not an XSPF playlist: ") + source + " has no <playlist> element\n"),
    // A declared entity could grow without bound; it is refused before any use.
    refused("xspf_entity_declaration", PLAYLIST_XSPF,
            "<?xml version=\"1.0\"?>\n<!DOCTYPE playlist [<!ENTITY a \"aaaaaaaaaa\">"
            "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>\n"
            "<playlist><trackList><track><location>&b;</location></track></trackList></playlist>",
            std::string("not a valid XSPF playlist: ") + source + " declares entities\n"),
    refused("xspf_no_tracks", PLAYLIST_XSPF, xspf_head + "<trackList/></playlist>", no_stream),

    //---- Bounds ----
    read_as("body_of_64_kib", PLAYLIST_M3U, padded_to(65536), {"http://a/1"}),
    refused("body_over_64_kib", PLAYLIST_M3U, padded_to(65537),
            std::string("playlist too large: ") + source + " is more than 65536 bytes\n"),
    // 64 entries are kept; the 65th is counted as left out.
    read_as("sixty_five_entries", PLAYLIST_M3U, numbered_m3u(65), numbered_entries(64), 1),
    read_as("entry_of_16384_bytes", PLAYLIST_M3U, longest_url + "\nhttp://a/2\n",
            {longest_url, "http://a/2"}),
    read_as("entry_of_16385_bytes_left_out", PLAYLIST_M3U, longest_url + "q\nhttp://a/2\n",
            {"http://a/2"}, 1),
    read_as("xspf_location_of_16385_bytes_left_out", PLAYLIST_XSPF,
            "<playlist><trackList><track><location>" + longest_url +
                "q</location></track><track><location>http://a/2</location></track></trackList>"
                "</playlist>",
            {"http://a/2"}, 1),
    read_as("entry_with_nul_left_out", PLAYLIST_PLS,
            std::string("[playlist]\nFile1=http://a/") + '\0' + "x\nFile2=http://a/2\n",
            {"http://a/2"}, 1),
};

struct PlaylistParse : ::testing::TestWithParam<playlist_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

TEST_P(PlaylistParse, GivesTheEntriesInOrder)
{
    const playlist_row &row = GetParam();
    static playlist_t list;
    BOOL ok = FALSE;
    captured_output said = capture_output(
        [&] { ok = parse_playlist(row.kind, row.body.data(), row.body.size(), source, &list); });
    EXPECT_EQ(said.err, row.err);
    EXPECT_EQ(said.out, "");
    ASSERT_EQ(ok != FALSE, row.err.empty());
    if (!ok) return;
    std::vector<std::string> entries;
    for (int i = 0; i < list.count; i++)
        entries.push_back(list.entries[i]);
    EXPECT_EQ(entries, row.entries);
    EXPECT_EQ(list.left_out, row.left_out);
}

INSTANTIATE_TEST_SUITE_P(Playlist, PlaylistParse, ::testing::ValuesIn(parse_rows), row_name());
