// playlist_test.cpp - the recorder given a playlist URL: .pls, .m3u/.m3u8 and .xspf known by type
// or path ending, entries tried in order until one plays, none playing, HLS refused, playlists
// nested and bounded, a playlist cut short by a signal or a stall, and -r starting again from
// the playlist

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <string>
#include <vector>

// The recording every playing case ends with, as in the URL tests: 20 frames of 417 bytes,
// metadata every 1251 bytes (3 frames), title "A" after block 1. A.mp3 is audio bytes 1251 to
// 8340: 7089 bytes, 17 frames.
constexpr int INTERVAL = 1251;
constexpr int GUARD_MS = 20000; // a case takes well under a second

static std::string stream_audio()
{
    return frames_417(20);
}

static std::string stream_answer()
{
    return icy_header("Radio", INTERVAL) +
           icy_body(stream_audio(), INTERVAL, {{1, title_block("A")}});
}

// local_request: the request of URL mode for target on 127.0.0.1:port.
static std::string local_request(const std::string &target, const std::string &port)
{
    return url_request(target, "127.0.0.1:" + port);
}

static const std::string at = "http://127.0.0.1:{port}";
static const std::string bom = "\xEF\xBB\xBF";

//==== Playlists followed ====

// One connection of a case: the target the recorder must ask for and the station's answer.
struct playlist_hop {
    std::string target;
    std::string answer; // "" for the stream itself
    bool hold;          // the station keeps the connection open after the answer
    int pieces = 1;     // sends the answer goes out in, 20 ms apart
};

struct playlist_case {
    const char *name;
    std::vector<playlist_hop> hops; // the first is the URL given
    std::string err; // standard error, "{port}" the station's; the stream plays when the
                     // last hop is the stream
};

static playlist_hop stream_at(const std::string &target)
{
    return {target, "", false};
}

static playlist_hop answer_at(const std::string &target, const std::string &answer)
{
    return {target, answer, false};
}

// unsized_answer: a playlist of /live whose Content-Length is `length`, no number of bytes it
// could be held to, sent in four pieces: only a read to the server's close finds the entry,
// which comes in the last piece.
static playlist_hop unsized_answer(const std::string &target, const std::string &length)
{
    return {target,
            "HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpegurl\r\nContent-Length: " + length +
                "\r\n\r\n#EXTM3U\n#EXTINF:-1,Radio\n/live\n",
            false, 4};
}

static std::string not_found()
{
    return "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n";
}

static const std::vector<playlist_case> playlist_cases = {
    {"pls_by_type",
     {answer_at("/listen", playlist_answer("audio/x-scpls", "[playlist]\nNumberOfEntries=1\n"
                                                            "File1=" +
                                                                at + "/live\nTitle1=R\n")),
      stream_at("/live")},
     ""},
    // "live.mp3" from /dir/list is /dir/live.mp3.
    {"m3u_relative_entry",
     {answer_at("/dir/list",
                playlist_answer("audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,R\nlive.mp3\n")),
      stream_at("/dir/live.mp3")},
     ""},
    {"m3u8_bom_crlf_type_with_charset",
     {answer_at("/list.m3u8",
                playlist_answer("application/vnd.apple.mpegurl; charset=UTF-8",
                                bom + "#EXTM3U\r\n#EXTINF:-1,R\r\n" + at + "/live\r\n")),
      stream_at("/live")},
     ""},
    {"xspf_by_type",
     {answer_at("/listen",
                playlist_answer("application/xspf+xml",
                                "<?xml version=\"1.0\"?>\n<playlist version=\"1\" "
                                "xmlns=\"http://xspf.org/ns/0/\"><trackList><track><location>" +
                                    at + "/live</location></track></trackList></playlist>\n")),
      stream_at("/live")},
     ""},
    {"pls_by_path_with_generic_type",
     {answer_at("/radio.pls", playlist_answer("text/plain", "[playlist]\nFile1=/live\n")),
      stream_at("/live")},
     ""},
    {"m3u_by_path_without_type",
     {answer_at("/radio.M3U?sid=1", playlist_answer("", "/live\n")), stream_at("/live")},
     ""},
    // The server keeps the connection: the playlist ends at its Content-Length.
    {"content_length_with_the_connection_held",
     {{"/list.m3u", playlist_answer("audio/x-mpegurl", "/live\n", true), true}, stream_at("/live")},
     ""},
    // A Content-Length that is no number, a negative one and one beyond any size are no
    // length: the playlist is read to the server's close.
    {"content_length_not_a_number",
     {unsized_answer("/list.m3u", "unknown"), stream_at("/live")},
     ""},
    {"content_length_negative", {unsized_answer("/list.m3u", "-6"), stream_at("/live")}, ""},
    {"content_length_beyond_a_long",
     {unsized_answer("/list.m3u", "99999999999999999999"), stream_at("/live")},
     ""},
    // An entry that fails is reported where it fails, and the next one is tried.
    {"first_dead_then_second_plays",
     {answer_at("/list.m3u", playlist_answer("audio/x-mpegurl", "/dead\n/live\n")),
      answer_at("/dead", not_found()), stream_at("/live")},
     "the server refused " + at + "/dead: HTTP/1.0 404 Not Found\n"},
    {"unusable_entry_then_next_plays",
     {answer_at("/list.pls", playlist_answer("audio/x-scpls",
                                             "[playlist]\nFile1=ftp://127.0.0.1/x\nFile2=/live\n")),
      stream_at("/live")},
     "not an http:// or https:// URL: ftp://127.0.0.1/x\n"},
    {"redirect_to_a_playlist",
     {answer_at("/go", "HTTP/1.0 302 Found\r\nLocation: /list.xspf\r\n\r\n"),
      answer_at("/list.xspf",
                playlist_answer("", "<playlist><trackList><track><location>/live</location>"
                                    "</track></trackList></playlist>")),
      stream_at("/live")},
     ""},
    // A playlist may list another; the third in a chain still plays.
    {"nested_playlists",
     {answer_at("/a.pls", playlist_answer("audio/x-scpls", "[playlist]\nFile1=/b.m3u\n")),
      answer_at("/b.m3u", playlist_answer("audio/x-mpegurl", "/c.xspf\n")),
      answer_at("/c.xspf", playlist_answer("application/xspf+xml",
                                           "<playlist><trackList><track><location>/live</location>"
                                           "</track></trackList></playlist>")),
      stream_at("/live")},
     ""},
    {"none_plays",
     {answer_at("/list.m3u", playlist_answer("audio/x-mpegurl", "/one\n/two\n")),
      answer_at("/one", not_found()), answer_at("/two", "ICY 503 Service Unavailable\r\n\r\n")},
     "the server refused " + at +
         "/one: HTTP/1.0 404 Not Found\n"
         "the server refused " +
         at +
         "/two: ICY 503 Service Unavailable\n"
         "no entry of the playlist " +
         at + "/list.m3u could be played\n"},
    // An HLS playlist is recorded as such: this one's fragmented MP4 segments are refused at
    // once, before any is fetched.
    {"hls_taken_as_hls",
     {answer_at("/live/index.m3u8",
                playlist_answer("application/vnd.apple.mpegurl",
                                "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n"
                                "#EXT-X-MEDIA-SEQUENCE:41\n#EXT-X-MAP:URI=\"init.mp4\"\n"
                                "#EXTINF:6.0,\nseg41.m4s\n"))},
     "cannot record " + at +
         "/live/index.m3u8: its segments are fragmented MP4 (CMAF, EXT-X-MAP), which kestrune "
         "does not read\n"},
    // A fourth playlist in a chain is refused, and each playlist before it then has no entry
    // left.
    {"fourth_nested_playlist_refused",
     {answer_at("/1.m3u", playlist_answer("audio/x-mpegurl", "/2.m3u\n")),
      answer_at("/2.m3u", playlist_answer("audio/x-mpegurl", "/3.m3u\n")),
      answer_at("/3.m3u", playlist_answer("audio/x-mpegurl", "/4.m3u\n")),
      answer_at("/4.m3u", playlist_answer("audio/x-mpegurl", "/live\n"))},
     "playlists nested too deep: " + at +
         "/4.m3u is the 4th in a chain\n"
         "no entry of the playlist " +
         at +
         "/3.m3u could be played\n"
         "no entry of the playlist " +
         at +
         "/2.m3u could be played\n"
         "no entry of the playlist " +
         at + "/1.m3u could be played\n"},
    // 65537 bytes: "/live\n" (6), then "#", 65529 x and a line end (65531).
    {"playlist_over_64_kib",
     {answer_at("/big.m3u",
                playlist_answer("audio/x-mpegurl", "/live\n#" + std::string(65529, 'x') + "\n"))},
     "playlist too large: " + at + "/big.m3u is more than 65536 bytes\n"},
    {"announced_over_64_kib",
     {answer_at("/big.pls", "HTTP/1.0 200 OK\r\nContent-Type: audio/x-scpls\r\n"
                            "Content-Length: 65537\r\n\r\n[playlist]\nFile1=/live\n")},
     "playlist too large: " + at + "/big.pls is more than 65536 bytes\n"},
    {"malformed_xspf",
     {answer_at("/list.xspf",
                playlist_answer("application/xspf+xml", "<playlist>\n<trackList><track>\n"))},
     "not a valid XSPF playlist: " + at + "/list.xspf: no element found at line 3\n"},
};

// A playlist of 64 entries /e1 to /e64, each refused: the playlist and 63 entries make the 64
// requests a try may make, and the 64th entry is not asked for.
static playlist_case request_bound_case()
{
    playlist_case row{"sixty_fifth_request_refused", {}, ""};
    std::string list;
    for (int i = 1; i <= 64; i++)
        list += "/e" + std::to_string(i) + "\n";
    row.hops.push_back(answer_at("/fan.m3u", playlist_answer("audio/x-mpegurl", list)));
    for (int i = 1; i <= 63; i++) {
        const std::string target = "/e" + std::to_string(i);
        row.hops.push_back(answer_at(target, not_found()));
        row.err += "the server refused " + at + target + ": HTTP/1.0 404 Not Found\n";
    }
    row.err += "too many requests: more than 64 in one try from " + at + "/fan.m3u\n";
    return row;
}

// The cases of a try's requests: a URL is asked for once, and a try makes at most 64.
static std::vector<playlist_case> request_cases()
{
    std::string itself = "#EXTM3U\n";
    for (int i = 0; i < 64; i++)
        itself += at + "/self.m3u\n";
    return {
        // A playlist that lists itself is asked for once.
        {"playlist_listing_itself",
         {answer_at("/self.m3u", playlist_answer("audio/x-mpegurl", itself))},
         "no entry of the playlist " + at + "/self.m3u could be played\n"},
        // An entry listed twice, or a redirect to a URL of an earlier entry, is not tried again.
        {"entry_tried_once",
         {answer_at("/list.m3u", playlist_answer("audio/x-mpegurl", "/dead\n/dead\n/go\n/live\n")),
          answer_at("/dead", not_found()),
          answer_at("/go", "HTTP/1.0 302 Found\r\nLocation: /dead\r\n\r\n"), stream_at("/live")},
         "the server refused " + at + "/dead: HTTP/1.0 404 Not Found\nredirect loop: " + at +
             "/go leads back to " + at + "/dead\n"},
        request_bound_case(),
    };
}

struct PlaylistRecording : RecorderTest, ::testing::WithParamInterface<playlist_case> {
};

TEST_P(PlaylistRecording, TriesTheEntriesInOrder)
{
    const playlist_case &row = GetParam();
    std::vector<std::vector<station_step>> scripts;
    for (const playlist_hop &h : row.hops) {
        // The system picks the station's port from its ephemeral range: five digits, checked
        // below.
        scripts.push_back({await_request((int)local_request(h.target, "00000").size()),
                           send_bytes(h.answer.empty() ? stream_answer() : h.answer, h.pieces, 20),
                           h.hold ? hold_open() : close_connection()});
    }
    station = station_start_on(false, scripts);
    ASSERT_NE(station, nullptr);
    const int port = station_port(station);
    ASSERT_EQ(std::to_string(port).size(), 5u) << "the request sizes assume a 5-digit port";
    run_result r = run_kestrune({expand(at, port) + row.hops.front().target, "-c"}, dir, GUARD_MS);

    expect_failed_end(r);
    std::string requests;
    for (const playlist_hop &h : row.hops)
        requests += local_request(h.target, std::to_string(port));
    EXPECT_TRUE(same_bytes(requests, station_request(station)));
    const bool plays = row.hops.back().answer.empty();
    if (!plays) {
        EXPECT_TRUE(same_bytes(expand(row.err, port), r.err)) << r.err;
        expect_files("", {});
        return;
    }
    // The failed entries come first; the run then ends with the server's close of the stream.
    EXPECT_EQ(r.err.rfind(expand(row.err, port), 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("playlist"), std::string::npos) << "playlists are followed quietly";
    EXPECT_TRUE(same_bytes(stream_audio().substr(1251), read_file(path("A.mp3"))));
}

INSTANTIATE_TEST_SUITE_P(Playlist, PlaylistRecording, ::testing::ValuesIn(playlist_cases),
                         row_name());
INSTANTIATE_TEST_SUITE_P(Requests, PlaylistRecording, ::testing::ValuesIn(request_cases()),
                         row_name());

//==== Verbose ====

// -v names the playlist, its entry count and each entry as it is tried.
TEST_F(RecorderTest, PlaylistEntriesAreNamedVerbosely)
{
    const std::string list = "/dead\n/live\n";
    station = station_start_on(
        false, {{await_request((int)local_request("/list.m3u", "00000").size()),
                 send_bytes(playlist_answer("audio/x-mpegurl", list)), close_connection()},
                {await_request((int)local_request("/dead", "00000").size()),
                 send_bytes(not_found()), close_connection()},
                {await_request((int)local_request("/live", "00000").size()),
                 send_bytes(stream_answer()), close_connection()}});
    ASSERT_NE(station, nullptr);
    const int port = station_port(station);
    ASSERT_EQ(std::to_string(port).size(), 5u) << "the request sizes assume a 5-digit port";
    run_result r = run_kestrune({expand(at, port) + "/list.m3u", "-v"}, dir, GUARD_MS);

    expect_failed_end(r);
    const std::string lines = expand("playlist " + at +
                                         "/list.m3u: 2 entries\n"
                                         "trying playlist entry 1: /dead\n"
                                         "trying playlist entry 2: /live\n",
                                     port);
    EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
    EXPECT_TRUE(same_bytes(stream_audio().substr(1251), read_file(path("A.mp3"))));
}

//==== A playlist cut short ====

// The station sends the header and half of a playlist, then holds the connection: a signal
// sent once the half is out ends the run with status 0, and a silence of the -t time ends it
// as a stall, status 1. Neither records anything or asks for an entry.
struct cut_short_case {
    const char *name;
    bool signal; // SIGINT at the event, else -t 1 lets the silence stall
};

static const cut_short_case cut_short_cases[] = {
    {"sigint_while_reading", true},
    {"stall_while_reading", false},
};

struct PlaylistCutShort : RecorderTest, ::testing::WithParamInterface<cut_short_case> {
};

TEST_P(PlaylistCutShort, EndsTheRunThere)
{
    const cut_short_case &row = GetParam();
    const std::string answer = playlist_answer("audio/x-scpls", "[playlist]\nFile1=/live\n", true);
    station =
        station_start_on(false, {{await_request((int)local_request("/list.pls", "00000").size()),
                                  send_bytes(answer.substr(0, answer.size() - 8)),
                                  raise_event("half"), hold_open()}});
    ASSERT_NE(station, nullptr);
    const std::string port = std::to_string(station_port(station));
    ASSERT_EQ(port.size(), 5u) << "the request size assumes a 5-digit port";
    std::vector<std::string> args = {"http://127.0.0.1:" + port + "/list.pls", "-c"};
    if (!row.signal) args.insert(args.end(), {"-t", "1"});
    child = spawn_kestrune(args, dir);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(station_wait_event(station, "half", GUARD_MS));
    if (row.signal) {
        ASSERT_TRUE(signal_child(child, SIGINT));
    }
    run_result r = finish_recorder();

    if (row.signal) {
        expect_clean_end(r);
        EXPECT_NE(r.out.find(caught_line(SIGINT)), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    } else {
        expect_failed_end(r);
        EXPECT_EQ(r.err, "no data from the server for 1 s: the stream has stalled\n");
    }
    EXPECT_TRUE(same_bytes(local_request("/list.pls", port), station_request(station)));
    expect_files("", {});
}

INSTANTIATE_TEST_SUITE_P(Playlist, PlaylistCutShort, ::testing::ValuesIn(cut_short_cases),
                         row_name());

//==== Reconnecting ====

// With -r each try starts from the playlist again: the third connection asks for /list.pls.
// SIGINT is sent once that request has arrived.
TEST_F(RecorderTest, ReconnectStartsFromThePlaylist)
{
    const int list_size = (int)local_request("/list.pls", "00000").size();
    station = station_start_sequence(
        {{await_request(list_size),
          send_bytes(playlist_answer("audio/x-scpls", "[playlist]\nFile1=/live\n")),
          close_connection()},
         {await_request((int)local_request("/live", "00000").size()), send_bytes(stream_answer()),
          close_connection()},
         {await_request(list_size), raise_event("again"), hold_open()}});
    ASSERT_NE(station, nullptr);
    const std::string port = std::to_string(station_port(station));
    ASSERT_EQ(port.size(), 5u) << "the request sizes assume a 5-digit port";
    ASSERT_NO_FATAL_FAILURE(spawn_retrying({"http://127.0.0.1:" + port + "/list.pls", "-c", "-r"}));
    run_result r = interrupt_at("again");

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(local_request("/list.pls", port) + local_request("/live", port) +
                               local_request("/list.pls", port),
                           station_request(station)));
    EXPECT_TRUE(same_bytes(stream_audio().substr(1251), read_file(path("A.mp3"))));
}
