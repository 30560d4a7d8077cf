// url_test.cpp - the recorder given a stream URL: the request it sends, redirects followed and
// refused, statuses that end the run, IPv6 literals and names with several addresses

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

// The recording every successful case ends with. 20 frames of 417 bytes, metadata every 1251
// bytes (3 frames), title "A" after block 1. Track A begins with the frame at 1251, the first
// that begins after the title; the server closes after 8340 bytes, which end on a frame, so
// A.mp3 is audio bytes 1251 to 8340: 7089 bytes, 17 frames.
constexpr int INTERVAL = 1251;
constexpr int GUARD_MS = 20000; // a case takes well under a second

static std::string stream_audio()
{
    return frames_417(20);
}

static std::string stream_body()
{
    return icy_body(stream_audio(), INTERVAL, {{1, title_block("A")}});
}

//==== Redirects and statuses ====

// One connection of a case: the target the recorder must ask for, and the station's answer.
struct hop {
    std::string target;
    std::string answer; // "" for the stream itself: icy_header("Radio", 1251) and the body
    bool reset = false; // the answer ends with a reset rather than an orderly close
};

struct url_row {
    const char *name;
    std::string host; // the URL's host, "127.0.0.1" or a name for it
    std::vector<hop> hops;
    std::string err; // standard error of a refusal, "{port}" the station's; "" for a recording
};

static std::string moved(int status, const std::string &reason, const std::string &location)
{
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nLocation: " + location +
           "\r\nContent-Type: text/html\r\n\r\n";
}

static const std::string base = "http://127.0.0.1:{port}";

// chunked_answer: the stream of every case as an HTTP/1.1 server sends it in the chunked
// coding: chunks of uneven sizes, one with an extension, each a size line, data and CRLF, then
// the last chunk and an empty trailer.
static std::string chunked_answer()
{
    const std::string body = stream_body();
    std::string coded;
    size_t at = 0;
    for (size_t size : {(size_t)1, (size_t)100, (size_t)4096, (size_t)7, body.size()}) {
        size = std::min(size, body.size() - at);
        if (size == 0) break;
        char line[32];
        (void)snprintf(line, sizeof line, at == 1 ? "%zx;ext=1\r\n" : "%zx\r\n", size);
        coded += line + body.substr(at, size) + "\r\n";
        at += size;
    }
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nicy-name:Radio\r\nicy-metaint:" +
           std::to_string(INTERVAL) + "\r\n\r\n" + coded + "0\r\n\r\n";
}

static const std::vector<url_row> url_rows = {
    {"mount_path_and_query", "127.0.0.1", {{"/live.mp3?sid=2", ""}}, ""},
    // The chunk framing is taken off: the stream inside it is recorded exactly.
    {"chunked_response", "127.0.0.1", {{"/live", chunked_answer()}}, ""},
    // Relative to /a/b, "c?x=1" is /a/c?x=1.
    {"relative_302", "127.0.0.1", {{"/a/b", moved(302, "Found", "c?x=1")}, {"/a/c?x=1", ""}}, ""},
    // Each status of a redirect, absolute and relative Locations: from /three/, "../four" is
    // /four.
    {"every_redirect_status",
     "127.0.0.1",
     {{"/", moved(301, "Moved Permanently", base + "/one")},
      {"/one", moved(303, "See Other", "two")},
      {"/two", moved(307, "Temporary Redirect", "/three/")},
      {"/three/", moved(308, "Permanent Redirect", "../four")},
      {"/four", ""}},
     ""},
    // A CDN's signed URL: a Location of 2412 bytes is followed whole, its token kept.
    {"long_location_followed_whole",
     "127.0.0.1",
     {{"/x", moved(302, "Found", "/cdn/live?token=" + std::string(2396, 't'))},
      {"/cdn/live?token=" + std::string(2396, 't'), ""}},
     ""},
    {"five_hops_followed",
     "127.0.0.1",
     {{"/0", moved(302, "Found", "/1")},
      {"/1", moved(302, "Found", "/2")},
      {"/2", moved(302, "Found", "/3")},
      {"/3", moved(302, "Found", "/4")},
      {"/4", moved(302, "Found", "/5")},
      {"/5", ""}},
     ""},
    {"sixth_hop_refused",
     "127.0.0.1",
     {{"/0", moved(302, "Found", "/1")},
      {"/1", moved(302, "Found", "/2")},
      {"/2", moved(302, "Found", "/3")},
      {"/3", moved(302, "Found", "/4")},
      {"/4", moved(302, "Found", "/5")},
      {"/5", moved(302, "Found", "/6")}},
     "too many redirects: more than 5 from " + base + "/0\n"},
    {"loop_refused",
     "127.0.0.1",
     {{"/a", moved(302, "Found", "/b")}, {"/b", moved(301, "Moved", base + "/a")}},
     "redirect loop: " + base + "/b leads back to " + base + "/a\n"},
    {"not_found",
     "127.0.0.1",
     {{"/x", "HTTP/1.0 404 Not Found\r\n\r\n"}},
     "the server refused " + base + "/x: HTTP/1.0 404 Not Found\n"},
    {"server_error_after_a_redirect",
     "127.0.0.1",
     {{"/x", moved(302, "Found", "/y")}, {"/y", "ICY 503 Service Unavailable\r\n\r\n"}},
     "the server refused " + base + "/y: ICY 503 Service Unavailable\n"},
    // Text from the server is shown as the titles are: its terminal escapes as "?".
    {"location_with_terminal_escapes",
     "127.0.0.1",
     {{"/x", moved(302, "Found", "\x1b]0;owned\x07\x1b[2J")}},
     "not a valid URL: ?]0;owned??[2J\n"},
    {"redirect_without_location",
     "127.0.0.1",
     {{"/x", "HTTP/1.0 302 Found\r\n\r\n"}},
     "redirect without a Location from " + base + "/x: HTTP/1.0 302 Found\n"},
    // A Location that resolves to no URL the recorder can ask for ends the run before any
    // further request, with the reason for the URL it resolved to.
    {"location_of_another_scheme",
     "127.0.0.1",
     {{"/x", moved(302, "Found", "ftp://127.0.0.1/live")}},
     "not an http:// or https:// URL: ftp://127.0.0.1/live\n"},
    {"location_without_a_host",
     "127.0.0.1",
     {{"/x", moved(302, "Found", "http:///live")}},
     "no host in the URL: http:///live\n"},
    // A network-path reference takes the scheme of the URL it came from: http.
    {"location_with_port_zero",
     "127.0.0.1",
     {{"/x", moved(302, "Found", "//127.0.0.1:0/live")}},
     "bad port in the URL: http://127.0.0.1:0/live\n"},
    // "http://127.0.0.1:PPPPP/" (23 bytes), the base's 8000-byte directory, "/" and a
    // relative Location of 8360 bytes: 16384, the longest URL kept, is followed.
    {"location_resolved_to_16384_bytes_followed",
     "127.0.0.1",
     {{"/" + std::string(8000, 'd') + "/x", moved(302, "Found", std::string(8360, 'l'))},
      {"/" + std::string(8000, 'd') + "/" + std::string(8360, 'l'), ""}},
     ""},
    // One byte more, 16385, does not fit.
    {"location_resolved_to_16385_bytes_refused",
     "127.0.0.1",
     {{"/" + std::string(8000, 'd') + "/x", moved(302, "Found", std::string(8361, 'l'))}},
     "cannot resolve " + std::string(8361, 'l') + " against " + base + "/" +
         std::string(8000, 'd') + "/x\n"},
    // The answer after a redirect fails part-way through its header: a reset is the read's
    // failure; a close ends the header where it stands, and what came holds no stream.
    {"reset_in_the_header_after_a_redirect",
     "127.0.0.1",
     {{"/x", moved(302, "Found", "/y")}, {"/y", "HTTP/1.0 200 OK\r\nicy-", true}},
     "failed to read: Connection reset by peer\n"},
    {"closed_in_the_header_after_a_redirect",
     "127.0.0.1",
     {{"/x", moved(302, "Found", "/y")}, {"/y", "HTTP/1.0 200 OK\r\nicy-na"}},
     "failed to find icy-name, not a shoutcast stream.\n"},
    // A name with an IPv6 and an IPv4 address (where the system has both for localhost): the
    // station listens on 127.0.0.1 only, so [::1] is refused and the next address connects.
    {"name_with_several_addresses", "localhost", {{"/live", ""}}, ""},
};

struct UrlRecording : RecorderTest, ::testing::WithParamInterface<url_row> {
};

TEST_P(UrlRecording, FollowsTheServer)
{
    const url_row &row = GetParam();
    std::vector<std::vector<station_step>> scripts;
    for (const hop &h : row.hops) {
        // The system picks the station's port from its ephemeral range (32768 to 60999 unless
        // set otherwise): five digits, checked below.
        const std::string answer =
            h.answer.empty() ? icy_header("Radio", INTERVAL) + stream_body() : h.answer;
        scripts.push_back({await_request((int)url_request(h.target, row.host + ":00000").size()),
                           send_bytes(answer), h.reset ? reset_connection() : close_connection()});
    }
    station = station_start_on(false, scripts);
    ASSERT_NE(station, nullptr);
    const int port = station_port(station);
    ASSERT_EQ(std::to_string(port).size(), 5u) << "the request sizes assume a 5-digit port";
    const std::string authority = row.host + ":" + std::to_string(port);
    run_result r =
        run_kestrune({"http://" + authority + row.hops.front().target, "-c"}, dir, GUARD_MS);

    expect_failed_end(r);
    std::string requests;
    for (const hop &h : row.hops)
        requests += url_request(h.target, authority);
    EXPECT_TRUE(same_bytes(requests, station_request(station)));
    if (!row.err.empty()) {
        EXPECT_TRUE(same_bytes(expand(row.err, port), r.err)) << r.err;
        expect_files("", {});
        return;
    }
    EXPECT_TRUE(same_bytes(stream_audio().substr(1251), read_file(path("A.mp3"))));
}

INSTANTIATE_TEST_SUITE_P(Url, UrlRecording, ::testing::ValuesIn(url_rows), row_name());

//==== IPv6 ====

// A station on [::1] recorded by its literal; the Host line names it in brackets.
TEST_F(RecorderTest, UrlWithIpv6Literal)
{
    const std::string target = "/live.mp3";
    const int request_size = (int)url_request(target, "[::1]:00000").size();
    station = station_start_on(
        true, {{await_request(request_size),
                send_bytes(icy_header("Radio", INTERVAL) + stream_body()), close_connection()}});
    if (station == nullptr) GTEST_SKIP() << "this machine has no IPv6 loopback";
    const int port = station_port(station);
    ASSERT_EQ(std::to_string(port).size(), 5u) << "the request size assumes a 5-digit port";
    const std::string authority = "[::1]:" + std::to_string(port);
    run_result r = run_kestrune({"http://" + authority + target, "-c"}, dir, GUARD_MS);

    expect_failed_end(r);
    EXPECT_TRUE(same_bytes(url_request(target, authority), station_request(station)));
    EXPECT_TRUE(same_bytes(stream_audio().substr(1251), read_file(path("A.mp3"))));
}

//==== Reconnecting ====

// With -r a new try starts from the URL given, not from where the last redirect led: the
// third connection asks for /given again. SIGINT is sent once that request has arrived.
TEST_F(RecorderTest, ReconnectStartsFromTheGivenUrl)
{
    const int given_size = (int)url_request("/given", "127.0.0.1:00000").size();
    const int moved_size = (int)url_request("/moved", "127.0.0.1:00000").size();
    station = station_start_sequence(
        {{await_request(given_size), send_bytes(moved(302, "Found", "/moved")), close_connection()},
         {await_request(moved_size), send_bytes(icy_header("Radio", INTERVAL) + stream_body()),
          close_connection()},
         {await_request(given_size), raise_event("again"), hold_open()}});
    ASSERT_NE(station, nullptr);
    const int port = station_port(station);
    ASSERT_EQ(std::to_string(port).size(), 5u) << "the request sizes assume a 5-digit port";
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    ASSERT_NO_FATAL_FAILURE(spawn_retrying({"http://" + authority + "/given", "-c", "-r"}));
    run_result r = interrupt_at("again");

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(url_request("/given", authority) + url_request("/moved", authority) +
                               url_request("/given", authority),
                           station_request(station)));
    EXPECT_TRUE(same_bytes(stream_audio().substr(1251), read_file(path("A.mp3"))));
}

//==== Command line ====

// A URL that cannot be recorded as given is a usage error: the reason, then the usage text,
// status 2, and no connection (port 9 on the loopback is never contacted).
struct url_usage_row {
    const char *name;
    std::vector<std::string> args;
    std::string reason;
};

static const std::vector<url_usage_row> url_usage_rows = {
    {"with_h",
     {"http://127.0.0.1:9/", "-h", "127.0.0.1"},
     "a stream URL and -h or -p cannot be given together\n"},
    {"with_p",
     {"-p", "9", "http://127.0.0.1:9/"},
     "a stream URL and -h or -p cannot be given together\n"},
    {"other_scheme",
     {"ftp://127.0.0.1:9/live"},
     "not an http:// or https:// URL: ftp://127.0.0.1:9/live\n"},
    {"bad_port", {"http://127.0.0.1:99999/"}, "bad port in the URL: http://127.0.0.1:99999/\n"},
};

struct UrlUsage : RecorderTest, ::testing::WithParamInterface<url_usage_row> {
};

TEST_P(UrlUsage, IsRefusedBeforeConnecting)
{
    const url_usage_row &row = GetParam();
    run_result r = run_kestrune(row.args, dir, GUARD_MS);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(row.reason + "Usage: kestrune -h <host> -p <port>", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    expect_files("", {});
}

INSTANTIATE_TEST_SUITE_P(Url, UrlUsage, ::testing::ValuesIn(url_usage_rows), row_name());
