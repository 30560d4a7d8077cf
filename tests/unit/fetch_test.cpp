// fetch_test.cpp - unit tests of fetching a whole body: its end by length or close, redirects,
// the bound, a body cut short and a refused status, against the scripted station

#include "capture.h"
#include "http.h"
#include "net.h"
#include "reset_state.h"
#include "station.h"
#include "testkit.h"
#include "url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

const size_t MOST = 1000; // the bound of these fetches

// answer: an HTTP answer with the given status line and extra header lines, then body.
std::string answer(const std::string &status, const std::string &lines, const std::string &body)
{
    return "HTTP/1.0 " + status + "\r\n" + lines + "\r\n" + body;
}

std::string length_line(size_t length)
{
    return "Content-Length: " + std::to_string(length) + "\r\n";
}

// served: one connection that takes the request and gets bytes, then the close.
std::vector<station_step> served(const std::string &bytes)
{
    return {await_request(), send_bytes(bytes, 2), close_connection()};
}

std::string bytes_of(size_t length)
{
    std::string bytes;
    for (size_t i = 0; i < length; i++)
        bytes += (char)(i * 13 + 1);
    return bytes;
}

struct FetchRow {
    const char *name;
    std::vector<std::string> answers; // one connection each, in turn
    bool ok;
    std::string body;   // the body fetched, when ok
    std::string target; // the path of the URL that answered, when ok
    std::string err;    // what is said; {port} is the station's
};

class FetchBase : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        reset_shared_state();
    }
    void TearDown() override
    {
        reset_shared_state();
        station_stop(station);
        fetched_release(&body);
    }
    // start: the station serving one connection for each of the answers, and url its /a.ts.
    void start(const std::vector<std::string> &answers)
    {
        std::vector<std::vector<station_step>> scripts;
        for (const std::string &text : answers)
            scripts.push_back(served(text));
        station = station_start_on(false, scripts);
        ASSERT_NE(station, nullptr);
        port = station_port(station);
        const std::string text = "http://127.0.0.1:" + std::to_string(port) + "/a.ts";
        ASSERT_TRUE(parse_stream_url(text.c_str(), &url));
    }
    station_t *station = nullptr;
    int port = 0;
    stream_url_t url;
    fetched_t body = {nullptr, 0, 0, FALSE};
};

class Fetch : public FetchBase, public ::testing::WithParamInterface<FetchRow>
{
};

std::string with_port(std::string text, int port)
{
    for (size_t at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
        text.replace(at, 6, std::to_string(port));
    return text;
}

TEST_P(Fetch, ReadsTheWholeBodyOrSaysWhyNot)
{
    const FetchRow &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(row.answers));
    stream_url_t final;
    BOOL ok = FALSE;
    captured_output said = capture_output([&] { ok = fetch_url(&url, MOST, &body, &final); });

    EXPECT_EQ(row.ok, (bool)ok);
    EXPECT_EQ(with_port(row.err, port), said.err);
    EXPECT_EQ("", said.out);
    if (row.ok) {
        EXPECT_EQ(row.body, std::string(reinterpret_cast<char *>(body.data), body.length));
        EXPECT_EQ(row.target, std::string(final.target));
    }
}

const std::string SMALL = bytes_of(300);
const std::string WHOLE = bytes_of(MOST);

// clang-format off
const FetchRow fetch_rows[] = {
    {"length_ends_the_body",
     {answer("200 OK", length_line(300), SMALL + "after the length")}, true, SMALL, "/a.ts", ""},
    {"close_ends_the_body", {answer("200 OK", "", SMALL)}, true, SMALL, "/a.ts", ""},
    {"at_the_bound", {answer("200 OK", "", WHOLE)}, true, WHOLE, "/a.ts", ""},
    {"empty_body", {answer("200 OK", length_line(0), "")}, true, "", "/a.ts", ""},
    {"redirect_followed",
     {answer("302 Found", "Location: /b.ts\r\n", ""), answer("200 OK", length_line(300), SMALL)},
     true, SMALL, "/b.ts", ""},
    {"announced_over_the_bound", {answer("200 OK", length_line(MOST + 1), WHOLE + "x")}, false,
     "", "", "http://127.0.0.1:{port}/a.ts is too large: 1001 bytes, more than 1000\n"},
    {"sent_over_the_bound", {answer("200 OK", "", WHOLE + "x")}, false, "", "",
     "http://127.0.0.1:{port}/a.ts is too large: more than 1000 bytes\n"},
    {"cut_short", {answer("200 OK", length_line(400), SMALL)}, false, "", "",
     "failed to read http://127.0.0.1:{port}/a.ts: the server closed the connection after 300 "
     "of 400 bytes\n"},
    {"refused", {answer("404 Not Found", "", "gone")}, false, "", "",
     "the server refused http://127.0.0.1:{port}/a.ts: HTTP/1.0 404 Not Found\n"},
    {"redirect_loop",
     {answer("302 Found", "Location: /b.ts\r\n", ""), answer("302 Found", "Location: /a.ts\r\n", "")},
     false, "", "",
     "redirect loop: http://127.0.0.1:{port}/b.ts leads back to http://127.0.0.1:{port}/a.ts\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Bodies, Fetch, ::testing::ValuesIn(fetch_rows), row_name());

// A body over the bound is told from the other failures, by this fetch alone: a fetch that then
// fails to connect is no body too large, whatever the last response announced.
TEST_F(FetchBase, TooLargeIsTheFetchsOwn)
{
    ASSERT_NO_FATAL_FAILURE(start({answer("200 OK", length_line(MOST + 1), "")}));
    stream_url_t final;
    BOOL first = TRUE;
    BOOL second = TRUE;
    BOOL first_too_large = FALSE;
    const captured_output said = capture_output([&] {
        first = fetch_url(&url, MOST, &body, &final);
        first_too_large = body.too_large;
        station_stop(station);
        station = nullptr;
        second = fetch_url(&url, MOST, &body, &final);
    });

    EXPECT_FALSE(first);
    EXPECT_TRUE(first_too_large);
    EXPECT_FALSE(second);
    EXPECT_FALSE(body.too_large) << said.err;
    EXPECT_EQ(with_port("http://127.0.0.1:{port}/a.ts is too large: 1001 bytes, more than 1000\n"
                        "connect failed: Connection refused\n",
                        port),
              said.err);
}

} // namespace
