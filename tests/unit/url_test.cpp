// url_test.cpp - stream URLs: parsing, default ports, IPv6 literals, references resolved
// against a base, and the request each one makes

#include "capture.h"
#include "reset_state.h"
#include "testkit.h"

#include "http.h"
#include "net.h"
#include "url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

//==== Parsing ====

// One URL and what parse_stream_url makes of it, or the message it refuses it with.
struct parse_row {
    const char *name;
    std::string text;
    bool ok;
    bool secure;           // the connection speaks TLS
    std::string host;      // to connect to
    int port;              // to connect to
    std::string authority; // the Host line's value
    std::string target;    // the request target
    std::string err;       // the refusal on standard error
};

static parse_row accepted(const char *name, const std::string &text, const std::string &host,
                          int port, const std::string &authority, const std::string &target)
{
    return {name, text, true, false, host, port, authority, target, ""};
}

static parse_row accepted_tls(const char *name, const std::string &text, const std::string &host,
                              int port, const std::string &authority, const std::string &target)
{
    return {name, text, true, true, host, port, authority, target, ""};
}

static parse_row refused(const char *name, const std::string &text, const std::string &err)
{
    return {name, text, false, false, "", 0, "", "", err};
}

static const std::vector<parse_row> parse_rows = {
    accepted("host_only", "http://radio.example", "radio.example", 80, "radio.example", "/"),
    accepted("root_path", "http://radio.example/", "radio.example", 80, "radio.example", "/"),
    accepted("mount_and_port", "http://radio.example:8000/live.mp3", "radio.example", 8000,
             "radio.example:8000", "/live.mp3"),
    // Port 80 given is the default: the Host line leaves it out.
    accepted("default_port_given", "http://radio.example:80/a", "radio.example", 80,
             "radio.example", "/a"),
    accepted("query_kept_fragment_dropped", "http://r.example/a/b.mp3?sid=1&t=%20x#top",
             "r.example", 80, "r.example", "/a/b.mp3?sid=1&t=%20x"),
    accepted("scheme_in_capitals", "HTTP://r.example/x", "r.example", 80, "r.example", "/x"),
    accepted("ipv4_literal", "http://127.0.0.1:8000/s", "127.0.0.1", 8000, "127.0.0.1:8000", "/s"),
    // The literal is connected to without brackets and named with them.
    accepted("ipv6_literal", "http://[::1]:8000/s", "::1", 8000, "[::1]:8000", "/s"),
    accepted("ipv6_literal_default_port", "http://[2001:db8::7]/", "2001:db8::7", 80,
             "[2001:db8::7]", "/"),
    accepted("empty_query_kept", "http://r.example/s?", "r.example", 80, "r.example", "/s?"),
    // https has its own default port, 443, which the Host line leaves out; 80 is then given.
    accepted_tls("https_default_port", "https://r.example/live", "r.example", 443, "r.example",
                 "/live"),
    accepted_tls("https_port_80_named", "https://r.example:80/live", "r.example", 80,
                 "r.example:80", "/live"),
    accepted_tls("https_ipv6_literal", "HTTPS://[::1]:8443/s", "::1", 8443, "[::1]:8443", "/s"),
    refused("other_scheme", "ftp://r.example/live",
            "not an http:// or https:// URL: ftp://r.example/live\n"),
    refused("no_host", "http:///live", "no host in the URL: http:///live\n"),
    refused("port_zero", "http://r.example:0/", "bad port in the URL: http://r.example:0/\n"),
    refused("port_beyond_16_bits", "http://r.example:65536/",
            "bad port in the URL: http://r.example:65536/\n"),
    refused("blank_inside", "http://r.example/a b", "not a valid URL: http://r.example/a b\n"),
    refused("unclosed_ipv6", "http://[::1/", "not a valid URL: http://[::1/\n"),
};

struct UrlParse : ::testing::TestWithParam<parse_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

TEST_P(UrlParse, GivesTheConnectionAndRequestParts)
{
    const parse_row &row = GetParam();
    stream_url_t url;
    BOOL ok = FALSE;
    captured_output said = capture_output([&] { ok = parse_stream_url(row.text.c_str(), &url); });
    EXPECT_EQ(said.err, row.err);
    EXPECT_EQ(said.out, "");
    ASSERT_EQ(ok != FALSE, row.ok);
    if (!row.ok) return;
    EXPECT_FALSE(url.classic);
    EXPECT_EQ(url.secure != FALSE, row.secure);
    EXPECT_EQ(std::string(url.host), row.host);
    EXPECT_EQ(url.port, row.port);
    EXPECT_EQ(std::string(url.authority), row.authority);
    EXPECT_EQ(std::string(url.target), row.target);
}

INSTANTIATE_TEST_SUITE_P(Url, UrlParse, ::testing::ValuesIn(parse_rows), row_name());

//==== References resolved against a base ====

// A Location (or any reference) resolved against the URL that gave it; the expected results
// are those of RFC 3986 section 5.4 worked out for these bases.
struct resolve_row {
    const char *name;
    std::string base;
    std::string reference;
    std::string resolved; // the absolute URL, "" when it cannot be used
    std::string err;
};

static const std::vector<resolve_row> resolve_rows = {
    {"absolute_path", "http://a.example:8000/b/c/d?q", "/live.mp3",
     "http://a.example:8000/live.mp3", ""},
    {"sibling", "http://a.example/b/c/d?q", "g", "http://a.example/b/c/g", ""},
    {"parent_with_query", "http://a.example/b/c/d?q", "../g?s=1", "http://a.example/b/g?s=1", ""},
    {"query_only", "http://a.example/b/c/d?q", "?y", "http://a.example/b/c/d?y", ""},
    {"too_many_parents", "http://a.example/b/c/d", "../../../g", "http://a.example/g", ""},
    {"network_path", "http://a.example:8000/b", "//c.example/s", "http://c.example/s", ""},
    {"absolute_other_host", "http://a.example/b", "http://[::1]:9000/s", "http://[::1]:9000/s", ""},
    // Redirects may change the scheme both ways; the default port follows it.
    {"to_https", "http://a.example:8000/b", "https://a.example/c", "https://a.example/c", ""},
    {"https_to_http", "https://a.example/b/c", "http://a.example/c", "http://a.example/c", ""},
    {"network_path_keeps_https", "https://a.example/b", "//c.example:8443/s",
     "https://c.example:8443/s", ""},
    {"other_scheme_refused", "http://a.example/b", "ftp://a.example/b", "",
     "not an http:// or https:// URL: ftp://a.example/b\n"},
};

struct UrlResolve : ::testing::TestWithParam<resolve_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

TEST_P(UrlResolve, FollowsRfc3986)
{
    const resolve_row &row = GetParam();
    stream_url_t base, url;
    ASSERT_TRUE(parse_stream_url(row.base.c_str(), &base));
    BOOL ok = FALSE;
    captured_output said =
        capture_output([&] { ok = resolve_reference(&base, row.reference.c_str(), &url); });
    EXPECT_EQ(said.err, row.err);
    ASSERT_EQ(ok != FALSE, !row.resolved.empty());
    if (row.resolved.empty()) return;
    EXPECT_EQ(std::string(url.text), row.resolved);
}

INSTANTIATE_TEST_SUITE_P(Url, UrlResolve, ::testing::ValuesIn(resolve_rows), row_name());

//==== The request ====

struct request_row {
    const char *name;
    std::string url; // "" for the classic form of -h radio.example -p 8000
    std::string request;
};

static const std::vector<request_row> request_rows = {
    // The classic request stays the 34 bytes that servers of that kind have always had.
    {"classic", "", "GET / HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n"},
    {"default_port", "http://radio.example/live?x=1",
     "GET /live?x=1 HTTP/1.0\r\nHost: radio.example\r\nUser-Agent: kestrune/9.8\r\n"
     "Icy-MetaData:1\r\n\r\n"},
    {"other_port", "http://radio.example:8000",
     "GET / HTTP/1.0\r\nHost: radio.example:8000\r\nUser-Agent: kestrune/9.8\r\n"
     "Icy-MetaData:1\r\n\r\n"},
    {"ipv6", "http://[::1]:8000/s",
     "GET /s HTTP/1.0\r\nHost: [::1]:8000\r\nUser-Agent: kestrune/9.8\r\nIcy-MetaData:1\r\n\r\n"},
    // The same request goes through TLS; 443 is https's default and left out of the Host line,
    // while plain http names it.
    {"https_default_port", "https://radio.example/live",
     "GET /live HTTP/1.0\r\nHost: radio.example\r\nUser-Agent: kestrune/9.8\r\n"
     "Icy-MetaData:1\r\n\r\n"},
    {"http_on_443", "http://radio.example:443/",
     "GET / HTTP/1.0\r\nHost: radio.example:443\r\nUser-Agent: kestrune/9.8\r\n"
     "Icy-MetaData:1\r\n\r\n"},
};

struct HttpRequest : ::testing::TestWithParam<request_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

TEST_P(HttpRequest, IsFormattedWhole)
{
    const request_row &row = GetParam();
    (void)snprintf(user_agent, sizeof user_agent, "kestrune/9.8");
    stream_url_t url;
    if (row.url.empty())
        classic_url("radio.example", 8000, &url);
    else
        ASSERT_TRUE(parse_stream_url(row.url.c_str(), &url));
    char request[4096];
    const int length = format_request(&url, request, sizeof request);
    ASSERT_EQ(length, (int)row.request.size());
    EXPECT_EQ(std::string(request, (size_t)length), row.request);
}

INSTANTIATE_TEST_SUITE_P(Http, HttpRequest, ::testing::ValuesIn(request_rows), row_name());

//==== The response record ====

// One response header and the record read_response makes of it.
struct response_row {
    const char *name;
    std::string header;
    int status;
    std::string status_line;
    std::string location;
    std::string content_type;
};

static const std::vector<response_row> response_rows = {
    {"icy_ok", "ICY 200 OK\r\nicy-name:R\r\n\r\n", 200, "ICY 200 OK", "", ""},
    {"found_with_location", "HTTP/1.0 302 Found\r\nLocation: /live.mp3\r\n\r\n", 302,
     "HTTP/1.0 302 Found", "/live.mp3", ""},
    // Keys in any case; the first of two lines counts.
    {"keys_in_any_case",
     "HTTP/1.1 301 Moved\r\nLOCATION:\thttp://b/\r\nlocation: /2\r\n"
     "CONTENT-TYPE: text/html\r\n\r\n",
     301, "HTTP/1.1 301 Moved", "http://b/", "text/html"},
    {"not_found", "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n", 404,
     "HTTP/1.0 404 Not Found", "", "text/html"},
    // A control character in the status line is shown as "?".
    {"control_in_status_line", "HTTP/1.0 500 Bad\x01Thing\r\n\r\n", 500, "HTTP/1.0 500 Bad?Thing",
     "", ""},
    {"no_status_code", "HTTP/1.0 OK\r\n\r\n", 0, "HTTP/1.0 OK", "", ""},
    {"not_http_at_all", "hello 200 there\r\n\r\n", 0, "hello 200 there", "", ""},
    // A Location on the status line itself is no header line.
    {"key_on_the_status_line", "Location: /x\r\n\r\n", 0, "Location: /x", "", ""},
};

struct HttpResponse : ::testing::TestWithParam<response_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

TEST_P(HttpResponse, IsParsedOnce)
{
    const response_row &row = GetParam();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(write(pair[1], row.header.data(), row.header.size()), (ssize_t)row.header.size());
    (void)close(pair[1]);
    socket_handle = pair[0];
    http_response_t record;
    BOOL ok = FALSE;
    captured_output said = capture_output([&] { ok = read_response(&record); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(said.err, "");
    EXPECT_EQ(record.status, row.status);
    EXPECT_EQ(std::string(record.status_line), row.status_line);
    EXPECT_EQ(std::string(record.location), row.location);
    EXPECT_EQ(std::string(record.content_type), row.content_type);
}

INSTANTIATE_TEST_SUITE_P(Http, HttpResponse, ::testing::ValuesIn(response_rows), row_name());

//==== The URL as text ====

// What url_as_text gives: the URL as given, or the classic host and port made one.
struct text_row {
    const char *name;
    std::string url;  // "" for the classic form of host and port
    std::string host; // the classic form's
    int port;
    std::string text;
};

static const std::vector<text_row> text_rows = {
    {"given_as_it_was", "HTTP://r.example/live?x=1", "", 0, "HTTP://r.example/live?x=1"},
    {"classic_name", "", "radio.example", 8000, "http://radio.example:8000/"},
    // The port is named even when it is the scheme's default.
    {"classic_port_80", "", "radio.example", 80, "http://radio.example:80/"},
    {"classic_ipv6", "", "::1", 8000, "http://[::1]:8000/"},
};

struct UrlText : ::testing::TestWithParam<text_row> {
    void SetUp() override
    {
        reset_shared_state();
    }
};

TEST_P(UrlText, NamesTheStream)
{
    const text_row &row = GetParam();
    stream_url_t url;
    if (row.url.empty())
        classic_url(row.host.c_str(), row.port, &url);
    else
        ASSERT_TRUE(parse_stream_url(row.url.c_str(), &url));
    char text[64];
    url_as_text(&url, text, sizeof text);
    EXPECT_EQ(row.text, text);
}

INSTANTIATE_TEST_SUITE_P(Url, UrlText, ::testing::ValuesIn(text_rows), row_name());
