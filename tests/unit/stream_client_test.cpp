// stream_client_test.cpp - the stream client (net, http, icy) over real loopback connections
// to the scripted station: connect, request, response header, audio and metadata blocks

#include "capture.h"
#include "charset.h"
#include "http.h"
#include "icy.h"
#include "net.h"
#include "trackfile.h"
#include "tracks.h"
#include "readahead.h"
#include "reset_state.h"
#include "station.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

//==== Limits and fixed values ====

// A client call that has not returned after this long is taken to hang: far beyond any loopback
// exchange here, so it never judges speed.
static const int HANG_LIMIT_MS = 60000;

// Bounded waits on the station thread.
static const int STATION_WAIT_MS = 20000;

static const char REQUEST[] = "GET / HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n";
static const size_t REQUEST_LENGTH = sizeof REQUEST - 1;

static const size_t HEADER_LIMIT = 16384; // header bytes the client reads at most

// The audio blocks the block tests read are at most this long.
static const size_t BUFFER_BYTES = 4096;

// Starting values of what the client must leave alone (the track's length and title) or
// replace (the latest metadata title).
static const long FILE_SIZE_BEFORE = 100000;
static const char TITLE_BEFORE[] = "Previous Title";

//==== Helpers ====

// hang_guard: while it lives, a watcher thread gives the client HANG_LIMIT_MS; past that it
// shuts the client's socket down, which ends any wait of the client with an end of stream, and
// records a failure. A client that would wait for ever thus fails its test instead of the run.
struct hang_guard {
    explicit hang_guard(int fd) : watcher([this, fd] { watch(fd); }) {}

    ~hang_guard()
    {
        {
            std::lock_guard<std::mutex> held(lock);
            finished = true;
        }
        ended.notify_all();
        watcher.join();
    }

    hang_guard(const hang_guard &) = delete;
    hang_guard &operator=(const hang_guard &) = delete;

    // watch: the watcher thread; waits for the guard's end or the limit.
    void watch(int fd)
    {
        std::unique_lock<std::mutex> held(lock);
        if (ended.wait_for(held, std::chrono::milliseconds(HANG_LIMIT_MS),
                           [this] { return finished; }))
            return;
        ADD_FAILURE() << "client call still waiting after " << HANG_LIMIT_MS
                      << " ms; socket shut down";
        (void)shutdown(fd, SHUT_RDWR);
    }

    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;
    std::thread watcher; // last, so it starts once the members above exist
};

// One client call: its result and what it printed on each stream.
struct call_result {
    BOOL ok;
    std::string out;
    std::string err;
};

// client_call: run call with stdout and stderr captured. Returns its result and the output.
template <typename F> static call_result client_call(F call)
{
    call_result result = {FALSE, "", ""};
    captured_output printed = capture_output([&] { result.ok = call(); });
    result.out = printed.out;
    result.err = printed.err;
    return result;
}

// closed_message: what a read reports when the server has closed the connection in order: the
// close sets no error number, so the reason is said in words.
static std::string closed_message(const std::string &prefix)
{
    return prefix + "the server closed the connection\n";
}

// buffer_bytes: the first length bytes of buffer as a string.
static std::string buffer_bytes(size_t length)
{
    return std::string(buffer, length);
}

// padded_header: a header with name Radio X and interval 8192 whose blank line ends at byte
// total, made to fit by a padding line.
static std::string padded_header(size_t total)
{
    std::string head = "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:8192\r\nx-pad:";
    std::string tail = "\r\n\r\n";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

// Audio that follows a header, to show where the body starts.
static const std::string BODY = "\xFF\xFB\x90\x64 first audio bytes";

//==== Fixture ====

// The station, the client's connection and its hang guard, torn down in that safe order. Every
// test starts from the program's starting state.
template <typename Base> struct client_fixture : Base {
    station_t *station = nullptr;
    std::unique_ptr<hang_guard> guard;

    void SetUp() override
    {
        reset_shared_state();
    }

    void TearDown() override
    {
        guard.reset(); // before the socket is closed and its number can be reused
        reset_shared_state();
        station_stop(station);
        station = nullptr;
    }

    // connect_to: start a station playing script, connect to it and send the request, both
    // without a word; the hang guard watches the connection from then on.
    void connect_to(const std::vector<station_step> &script)
    {
        station = station_start(script);
        ASSERT_NE(station, nullptr);
        int port = station_port(station);
        call_result opened = client_call([&] { return open_connection("127.0.0.1", port); });
        ASSERT_TRUE(opened.ok) << opened.err;
        ASSERT_EQ(opened.out, "");
        ASSERT_EQ(opened.err, "");
        guard.reset(new hang_guard(socket_handle));
        call_result sent = client_call(send_request_header);
        ASSERT_TRUE(sent.ok) << sent.err;
        ASSERT_EQ(sent.out, "");
        ASSERT_EQ(sent.err, "");
    }

    // open_stream: connect_to a station that sends the header of Radio X with interval
    // meta_interval and then plays body; read the header (TRUE, silent). Starts the receive
    // buffer, and sets file_size, stream_title and meta_title to the
    // values before, which the client must leave alone or replace.
    void open_stream(int meta_interval, const std::vector<station_step> &body)
    {
        std::vector<station_step> script = {await_request(),
                                            send_bytes(icy_header("Radio X", meta_interval))};
        script.insert(script.end(), body.begin(), body.end());
        ASSERT_NO_FATAL_FAILURE(connect_to(script));
        call_result header = client_call([] { return get_http_header(&stream_info); });
        ASSERT_TRUE(header.ok) << header.err;
        ASSERT_EQ(header.out + header.err, "");
        ASSERT_EQ(stream_info.meta_interval, meta_interval);

        ASSERT_TRUE(readahead_start(BUFFER_BYTES));
        file_size = FILE_SIZE_BEFORE;
        (void)snprintf(stream_title, sizeof stream_title, "%s", TITLE_BEFORE);
        (void)snprintf(meta_title, sizeof meta_title, "%s", TITLE_BEFORE);
    }

    // expect_titles_untouched: neither the track's title nor the latest metadata title, nor the
    // track's length, was changed by the client.
    void expect_titles_untouched()
    {
        EXPECT_STREQ(stream_title, TITLE_BEFORE);
        EXPECT_STREQ(meta_title, TITLE_BEFORE);
        EXPECT_EQ(file_size, FILE_SIZE_BEFORE);
    }
};

struct StreamClientTest : client_fixture<::testing::Test> {
};

//==== Connection and request ====

TEST_F(StreamClientTest, RequestIsExactlyTheIcyRequestAndNothingMore)
{
    ASSERT_NO_FATAL_FAILURE(connect_to({hold_open()}));
    // Closing our end is the only way to be sure nothing more is coming.
    guard.reset();
    ASSERT_EQ(close(socket_handle), 0);
    socket_handle = -1;
    ASSERT_TRUE(station_wait_client_closed(station, STATION_WAIT_MS));
    EXPECT_TRUE(station_accepted(station));
    EXPECT_TRUE(same_bytes(std::string(REQUEST, REQUEST_LENGTH), station_request(station)));
}

// A port given beyond 16 bits, either way, reaches the port of its low 16 bits.
struct port_row {
    const char *name;
    int offset; // added to the station's port
};

static const port_row port_rows[] = {
    {"plus_65536", 65536},
    {"minus_65536", -65536},
};

struct StreamClientPort : client_fixture<::testing::TestWithParam<port_row>> {
};

TEST_P(StreamClientPort, IsTakenByItsLow16Bits)
{
    station = station_start({await_request(), send_bytes(icy_header("Radio X", 8192))});
    ASSERT_NE(station, nullptr);
    int port = station_port(station) + GetParam().offset;
    call_result opened = client_call([&] { return open_connection("127.0.0.1", port); });
    ASSERT_TRUE(opened.ok) << opened.err;
    EXPECT_EQ(opened.out + opened.err, "");
    guard.reset(new hang_guard(socket_handle));
    // The station hears the request and its header comes back: it was the one reached.
    call_result sent = client_call(send_request_header);
    ASSERT_TRUE(sent.ok) << sent.err;
    call_result header = client_call([] { return get_http_header(&stream_info); });
    ASSERT_TRUE(header.ok) << header.err;
    EXPECT_STREQ(stream_info.name, "Radio X");
    EXPECT_EQ(stream_info.meta_interval, 8192);
}

INSTANTIATE_TEST_SUITE_P(StreamClient, StreamClientPort, ::testing::ValuesIn(port_rows),
                         row_name());

TEST_F(StreamClientTest, UnknownHostIsReportedByName)
{
    call_result opened =
        client_call([] { return open_connection("no-such-station.invalid", 8000); });
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.out, "");
    EXPECT_EQ(opened.err, "unknown host: no-such-station.invalid.\n");
    EXPECT_EQ(socket_handle, -1); // no socket before the name is known
}

TEST_F(StreamClientTest, RefusedConnectionIsReportedWithTheErrorText)
{
    // Bound but never listening, the socket keeps the port refusing until the test is over.
    int port = 0;
    const int held = bind_loopback(&port);
    ASSERT_GE(held, 0);
    call_result opened = client_call([&] { return open_connection("127.0.0.1", port); });
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.out, "");
    EXPECT_EQ(opened.err, "connect failed: Connection refused\n");
    EXPECT_GE(socket_handle, 0); // the socket is kept for the shutdown to close
    (void)close(held);
}

//==== Response header ====

// One response and what get_http_header must make of it. The station sends `response` in
// `pieces` sends after the request, then closes (or resets) the connection.
struct header_row {
    const char *name; // test name: letters, digits, underscores
    std::string response;
    int pieces;
    int gap_ms;
    bool reset;               // end with a reset instead of an orderly close
    BOOL expected_ok;         // get_http_header's result
    std::string expected_err; // what it prints on stderr (stdout stays empty)
    std::string expected_name;
    int expected_interval;
    std::string expected_type; // the Content-Type value, "" when there is none
    size_t header_length;      // bytes taken as the header; the rest of response is body
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
static void PrintTo(const header_row &row, std::ostream *os)
{
    *os << row.name;
}

static const char NOT_SHOUTCAST[] = "failed to find icy-name, not a shoutcast stream.\n";
static const char INVALID_INTERVAL[] = "invalid meta interval\n\n";

// ok_row: a header that is accepted, followed by BODY.
static header_row ok_row(const char *name, const std::string &header, const std::string &station,
                         int interval, const std::string &type = "")
{
    return {name, header + BODY, 1, 0, false, TRUE, "", station, interval, type, header.size()};
}

// refused_row: a header that ends with message, followed by BODY.
static header_row refused_row(const char *name, const std::string &header, const char *message)
{
    return {name, header + BODY, 1, 0, false, FALSE, message, "", 0, "", header.size()};
}

// interval_header: the header of Radio X with "icy-metaint:" followed by value.
static std::string interval_header(const std::string &value)
{
    return "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:" + value + "\r\n\r\n";
}

// typed_header: the header of Radio X, interval 8192, with the line `line` after the status.
static std::string typed_header(const std::string &line)
{
    return "ICY 200 OK\r\n" + line + "\r\nicy-name:Radio X\r\nicy-metaint:8192\r\n\r\n";
}

// header_rows: the response forms, accepted ones first, then refusals, ends and limits.
static std::vector<header_row> header_rows()
{
    const std::string normal = icy_header("Radio X", 8192);
    const std::string nul(1, '\0');
    std::vector<header_row> rows = {
        ok_row("normal", normal, "Radio X", 8192),
        ok_row("name_with_leading_blank",
               "ICY 200 OK\r\nicy-name: Radio X\r\nicy-metaint:8192\r\n\r\n", " Radio X", 8192),
        ok_row("empty_name", "ICY 200 OK\r\nicy-name:\r\nicy-metaint:8192\r\n\r\n", "", 8192),
        ok_row("no_meta_interval", icy_header("Radio X", -1), "Radio X", NO_META_INTERVAL),
        ok_row("interval_blank_before_digits", interval_header(" 8192"), "Radio X", 8192),
        // Decimal only: leading zeros are zeros, not an octal or hexadecimal prefix.
        ok_row("interval_zero_padded", interval_header("08192"), "Radio X", 8192),
        ok_row("interval_leading_zero_is_decimal", interval_header("010"), "Radio X", 10),
        ok_row("interval_ends_at_first_non_digit", interval_header("8192abc"), "Radio X", 8192),
        ok_row("interval_largest_int", interval_header("2147483647"), "Radio X", 2147483647),
        ok_row("keys_in_any_order", "ICY 200 OK\r\nicy-metaint:16\r\nicy-name:Radio X\r\n\r\n",
               "Radio X", 16),
        // Keys in any case: a server that writes "Icy-MetaInt" must not have its metadata
        // taken for audio.
        ok_row("keys_in_any_case", "ICY 200 OK\r\nIcy-Name:Radio X\r\nIcy-MetaInt:8192\r\n\r\n",
               "Radio X", 8192),
        // icy-metaint or an audio type alone makes a stream, its name empty.
        ok_row("interval_without_a_name", "HTTP/1.0 200 OK\r\nicy-metaint:8192\r\n\r\n", "", 8192),
        ok_row("audio_type_without_a_name", "HTTP/1.0 200 OK\r\nContent-Type: Audio/MPEG\r\n\r\n",
               "", NO_META_INTERVAL, "Audio/MPEG"),
        ok_row("first_occurrence_counts",
               "ICY 200 OK\r\nicy-name:First\r\nicy-metaint:16\r\nicy-name:Second\r\n"
               "icy-metaint:32\r\n\r\n",
               "First", 16),
        ok_row("error_status_line_accepted",
               "ICY 404 Not Found\r\nicy-name:Radio X\r\nicy-metaint:8192\r\n\r\n", "Radio X",
               8192),
        ok_row("name_of_255_kept", icy_header(std::string(255, 'n'), 8192), std::string(255, 'n'),
               8192),
        ok_row("name_over_255_cut", icy_header(std::string(300, 'n'), 8192), std::string(255, 'n'),
               8192),
        ok_row("header_of_exactly_16384", padded_header(HEADER_LIMIT), "Radio X", 8192),
        // Lines may end in a bare LF, the blank line too, mixed with CRLF.
        ok_row("bare_lf_line_ends", "ICY 200 OK\nicy-name:Radio X\nicy-metaint:8192\n\n", "Radio X",
               8192),
        ok_row("mixed_line_ends", "ICY 200 OK\r\nicy-name:Radio X\nicy-metaint:8192\r\n\n",
               "Radio X", 8192),
        ok_row("bare_lf_then_crlf_blank_line", "ICY 200 OK\nicy-name:Radio X\nicy-metaint:16\n\r\n",
               "Radio X", 16),
        // A NUL ends nothing: a value is cut at it, and the lines after it are read.
        ok_row("nul_inside_a_value",
               "ICY 200 OK\r\nicy-name:Radio" + nul +
                   " X\r\nicy-metaint:8192\r\nContent-Type: audio/mpeg\r\n\r\n",
               "Radio", 8192, "audio/mpeg"),
        ok_row("nul_line_hides_only_itself",
               "ICY 200 OK\r\n" + nul + "x-junk\r\nicy-name:Radio X\r\nicy-metaint:8192\r\n\r\n",
               "Radio X", 8192),
        // The Content-Type key in any case, blanks after the colon skipped, parameters kept.
        ok_row("content_type", typed_header("Content-Type: audio/mpeg"), "Radio X", 8192,
               "audio/mpeg"),
        ok_row("content_type_key_in_other_cases", typed_header("cONTENT-tYPE:\taudio/aacp"),
               "Radio X", 8192, "audio/aacp"),
        ok_row("content_type_parameters_kept",
               typed_header("content-type:  audio/mpeg; charset=utf-8"), "Radio X", 8192,
               "audio/mpeg; charset=utf-8"),
        ok_row("content_type_empty", typed_header("Content-Type:"), "Radio X", 8192, ""),
        ok_row("content_type_key_must_begin_its_line", typed_header("X-Content-Type: text/html"),
               "Radio X", 8192, ""),
        ok_row("content_type_after_the_icy_lines",
               "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:8192\r\nContent-Type: text/html"
               "\r\n\r\n",
               "Radio X", 8192, "text/html"),
        ok_row("content_type_of_127_kept", typed_header("Content-Type: " + std::string(127, 't')),
               "Radio X", 8192, std::string(127, 't')),
        ok_row("content_type_over_127_cut", typed_header("Content-Type: " + std::string(200, 't')),
               "Radio X", 8192, std::string(127, 't')),
        refused_row("interval_zero", interval_header("0"), INVALID_INTERVAL),
        // -1 is what a stream without metadata gets; taken from the header it must be refused.
        refused_row("interval_minus_one", interval_header("-1"), INVALID_INTERVAL),
        refused_row("interval_letters", interval_header("abc"), INVALID_INTERVAL),
        refused_row("interval_just_beyond_int", interval_header("2147483648"), INVALID_INTERVAL),
        // 2^32 + 8: cut to 32 bits it would pass as 8.
        refused_row("interval_wrapping_to_8", interval_header("4294967304"), INVALID_INTERVAL),
        refused_row("interval_below_int", interval_header("-2147483649"), INVALID_INTERVAL),
        refused_row("no_stream_line", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n",
                    NOT_SHOUTCAST),
        // A key counts only where its line begins.
        refused_row("keys_inside_other_lines",
                    "ICY 200 OK\r\nx-icy-name:Radio X\r\nx-icy-metaint:32\r\n\r\n", NOT_SHOUTCAST),
    };

    // Closes and resets: whatever came before the end is the header.
    rows.push_back({"closed_without_a_word", "", 1, 0, false, FALSE, NOT_SHOUTCAST, "", 0, "", 0});
    const std::string cut = "ICY 200 OK\r\nicy-name:Radio X";
    rows.push_back({"closed_in_the_middle", cut, 1, 0, false, TRUE, "", "Radio X", NO_META_INTERVAL,
                    "", cut.size()});
    const std::string before_reset = "ICY 200 OK\r\nicy-";
    rows.push_back({"reset_in_the_middle", before_reset, 1, 0, true, FALSE,
                    "failed to read: Connection reset by peer\n", "", 0, "", before_reset.size()});

    // One byte per send, a little apart, so the client really sees them one at a time.
    const std::string typed = typed_header("Content-Type: audio/mpeg");
    rows.push_back({"one_byte_pieces", typed + BODY, (int)(typed.size() + BODY.size()), 1, false,
                    TRUE, "", "Radio X", 8192, "audio/mpeg", typed.size()});

    // A header that has not ended by its 16384th byte is refused: none of it is taken as audio.
    rows.push_back({"header_over_16384_refused", padded_header(HEADER_LIMIT + 1) + BODY, 1, 0,
                    false, FALSE, "response header too long: more than 16384 bytes\n", "", 0, "",
                    HEADER_LIMIT});
    // A long header (a long description, CORS lines) keeps its late keys.
    const std::string late_keys =
        "ICY 200 OK\r\nx-pad:" + std::string(2100, 'p') + "\r\n" + normal.substr(12);
    rows.push_back({"keys_late_in_a_long_header_seen", late_keys + BODY, 1, 0, false, TRUE, "",
                    "Radio X", 8192, "", late_keys.size()});
    return rows;
}

struct StreamClientHeader : client_fixture<::testing::TestWithParam<header_row>> {
};

TEST_P(StreamClientHeader, ReadsAndParses)
{
    const header_row &row = GetParam();
    station_step end = row.reset ? reset_connection() : close_connection();
    ASSERT_NO_FATAL_FAILURE(
        connect_to({await_request(), send_bytes(row.response, row.pieces, row.gap_ms), end}));

    // Stale contents everywhere, so what the call writes and what it clears both show.
    memset(header_buffer, 'X', sizeof header_buffer);
    memset(stream_info.name, 'Z', sizeof stream_info.name - 1);
    stream_info.name[sizeof stream_info.name - 1] = '\0';
    memset(stream_info.content_type, 'Y', sizeof stream_info.content_type - 1);
    stream_info.content_type[sizeof stream_info.content_type - 1] = '\0';
    stream_info.meta_interval = 12345;

    call_result header = client_call([] { return get_http_header(&stream_info); });
    EXPECT_EQ(header.ok, row.expected_ok);
    EXPECT_EQ(header.out, "");
    EXPECT_EQ(header.err, row.expected_err);
    std::string expected_text = row.response.substr(0, row.header_length);
    expected_text.resize(sizeof header_buffer, '\0');
    EXPECT_TRUE(same_bytes(expected_text, std::string(header_buffer, sizeof header_buffer)));
    if (!row.expected_ok) return;

    EXPECT_EQ(std::string(stream_info.name), row.expected_name);
    EXPECT_EQ(stream_info.meta_interval, row.expected_interval);
    EXPECT_EQ(std::string(stream_info.content_type), row.expected_type);

    // The connection stands at the first body byte: the rest comes out whole, in order.
    std::string body = row.response.substr(row.header_length);
    if (body.empty()) return;
    ASSERT_LE(body.size(), BUFFER_BYTES);
    ASSERT_TRUE(readahead_start(BUFFER_BYTES));
    call_result read = client_call([&] { return buffer_data((int)body.size()); });
    ASSERT_TRUE(read.ok) << read.err;
    EXPECT_TRUE(same_bytes(body, buffer_bytes(body.size())));
}

INSTANTIATE_TEST_SUITE_P(StreamClient, StreamClientHeader, ::testing::ValuesIn(header_rows()),
                         row_name());

// One response's icy-name and icy-genre lines and the UTF-8 texts get_http_header must make of
// them, read as -e `charset` says ("" for the guess). E9 is "é" (C3 A9), E7 "ç" (C3 A7), 93 and
// 94 curly quotes (E2 80 9C, E2 80 9D); CP1251 CF F0 E8 E2 E5 F2 is "Привет", D0 EE EA "Рок"
// (D0 A0, D0 BE, D0 BA).
struct station_text_row {
    const char *name;
    const char *charset;
    std::string lines; // header lines after the status line, each with its CRLF
    std::string expected_name;
    BOOL expected_has_genre;
    std::string expected_genre;
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
static void PrintTo(const station_text_row &row, std::ostream *os)
{
    *os << row.name;
}

// station_text_rows: the conversions of the name and the genre, and the genre's own rules.
static std::vector<station_text_row> station_text_rows()
{
    std::string e_acute_200;
    for (int i = 0; i < 200; i++)
        e_acute_200 += "\xc3\xa9";
    return {
        {"latin1_name", "", "icy-name:Caf\xe9 FM\r\n", "Caf\xc3\xa9 FM", FALSE, ""},
        {"windows_1252_name", "", "icy-name:\x93Radio\x94\r\n", "\xe2\x80\x9cRadio\xe2\x80\x9d",
         FALSE, ""},
        {"utf8_name_untouched", "", "icy-name: Caf\xc3\xa9\r\n", " Caf\xc3\xa9", FALSE, ""},
        // 200 Latin-1 bytes are 400 in UTF-8: 127 characters fit 255 bytes.
        {"name_cut_after_conversion", "", "icy-name:" + std::string(200, '\xe9') + "\r\n",
         e_acute_200.substr(0, 254), FALSE, ""},
        // A UTF-8 name of 400 bytes is seen whole by the guess: a cut at 255 bytes first
        // would split the 128th character and make the name Windows-1252.
        {"long_utf8_name_guessed_whole", "", "icy-name:" + e_acute_200 + "\r\n",
         e_acute_200.substr(0, 254), FALSE, ""},
        {"genre", "", "icy-name:X\r\nicy-genre:Jazz\r\n", "X", TRUE, "Jazz"},
        {"genre_blanks_skipped", "", "icy-genre: \tJazz Rock\r\nicy-name:X\r\n", "X", TRUE,
         "Jazz Rock"},
        {"genre_key_in_any_case", "", "icy-name:X\r\nIcy-Genre:Pop\r\n", "X", TRUE, "Pop"},
        {"genre_empty", "", "icy-name:X\r\nicy-genre:\r\n", "X", TRUE, ""},
        {"latin1_genre", "",
         "icy-name:X\r\nicy-genre:Chanson fran\xe7"
         "aise\r\n",
         "X", TRUE,
         "Chanson fran\xc3\xa7"
         "aise"},
        {"genre_over_255_cut", "", "icy-name:X\r\nicy-genre:" + std::string(300, 'g') + "\r\n", "X",
         TRUE, std::string(255, 'g')},
        {"cp1251_name_and_genre", "CP1251",
         "icy-name:\xcf\xf0\xe8\xe2\xe5\xf2\r\nicy-genre:\xd0\xee\xea\r\n",
         "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", TRUE, "\xd0\xa0\xd0\xbe\xd0\xba"},
    };
}

struct StreamClientStationText : client_fixture<::testing::TestWithParam<station_text_row>> {
};

TEST_P(StreamClientStationText, NameAndGenreInUtf8)
{
    const station_text_row &row = GetParam();
    if (row.charset[0] != '\0') {
        ASSERT_TRUE(set_text_charset(row.charset));
    }
    const std::string header = "ICY 200 OK\r\n" + row.lines + "icy-metaint:8192\r\n\r\n";
    ASSERT_NO_FATAL_FAILURE(connect_to({await_request(), send_bytes(header + BODY)}));
    memset(stream_info.genre, 'Z', sizeof stream_info.genre - 1);
    stream_info.genre[sizeof stream_info.genre - 1] = '\0';

    call_result got = client_call([] { return get_http_header(&stream_info); });
    ASSERT_TRUE(got.ok) << got.err;
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_TRUE(same_bytes(row.expected_name, stream_info.name));
    EXPECT_EQ(response.has_genre, row.expected_has_genre);
    EXPECT_TRUE(same_bytes(row.expected_genre, stream_info.genre));
}

INSTANTIATE_TEST_SUITE_P(StreamClient, StreamClientStationText,
                         ::testing::ValuesIn(station_text_rows()), row_name());

// reset_shared_state leaves no chunked coding behind: a connection set up without
// open_connection, as the fuzz targets set theirs up, reads its bytes as they are, even after
// one whose body was chunked.
TEST_F(StreamClientTest, StateResetForgetsAChunkedBody)
{
    set_chunked_body(TRUE);
    reset_shared_state();
    int ends[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends));
    socket_handle = ends[0];
    const std::string plain = "ICY 200 OK\r\n";
    ASSERT_EQ((ssize_t)plain.size(), write(ends[1], plain.data(), plain.size()));
    (void)close(ends[1]);
    char got[64];
    call_result read = client_call([&] { return receive(got, sizeof got) > 0 ? TRUE : FALSE; });
    EXPECT_TRUE(read.ok) << read.err;
    EXPECT_EQ(plain, std::string(got, plain.size()));
}

//==== Audio blocks ====

TEST_F(StreamClientTest, AudioBlockInThreePiecesIsOneRead)
{
    const std::string audio = junk(4096, 1);
    ASSERT_NO_FATAL_FAILURE(
        open_stream(4096, {send_bytes(audio, 3, 30), send_bytes(std::string(1, '\0'))}));

    call_result read = client_call([] { return buffer_data(4096); });
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.out + read.err, "");
    EXPECT_EQ(buffer_size, 4096);
    EXPECT_TRUE(same_bytes(audio, buffer_bytes(audio.size())));
    // Receiving is not recording: the track's length is the track files' business.
    expect_titles_untouched();

    // Exactly the block was taken: the length byte comes next.
    int length = -7;
    call_result size = client_call([&] { return get_meta_data_size(&length); });
    EXPECT_TRUE(size.ok) << size.err;
    EXPECT_EQ(length, 0);
}

TEST_F(StreamClientTest, BlocksAreHandedOutInTurn)
{
    const std::string audio = junk(20, 2);
    ASSERT_NO_FATAL_FAILURE(open_stream(10, {send_bytes(audio)}));

    call_result first = client_call([] { return buffer_data(10); });
    ASSERT_TRUE(first.ok) << first.err;
    EXPECT_EQ(buffer_size, 10);
    EXPECT_TRUE(same_bytes(audio.substr(0, 10), buffer_bytes(10)));

    // The next block is the next 10 bytes, and buffer_size is set, not added to.
    call_result second = client_call([] { return buffer_data(10); });
    ASSERT_TRUE(second.ok) << second.err;
    EXPECT_EQ(buffer_size, 10);
    EXPECT_TRUE(same_bytes(audio.substr(10, 10), buffer_bytes(10)));
}

TEST_F(StreamClientTest, BlockOfZeroBytesReadsNothing)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(16, {send_bytes("N")}));
    buffer_size = 77;

    call_result read = client_call([] { return buffer_data(0); });
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.out + read.err, "");
    EXPECT_EQ(buffer_size, 0);

    call_result next = client_call([] { return buffer_data(1); });
    ASSERT_TRUE(next.ok) << next.err;
    EXPECT_EQ(buffer[0], 'N');
}

//==== Ends of the stream ====

// Where in the stream the server ends it.
enum end_point {
    IN_AUDIO_BLOCK,     // 100 of 4096 audio bytes have come
    BEFORE_LENGTH_BYTE, // a whole audio block of 32 bytes, no length byte
    IN_METADATA_BLOCK,  // a block of 64 audio bytes, the length byte 4, 26 of 64 metadata bytes
};

struct ending_row {
    const char *name;
    end_point point;
    bool reset; // an abortive close instead of an orderly one
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
static void PrintTo(const ending_row &row, std::ostream *os)
{
    *os << row.name;
}

static const ending_row ending_rows[] = {
    {"in_audio_block_closed", IN_AUDIO_BLOCK, false},
    {"in_audio_block_reset", IN_AUDIO_BLOCK, true},
    {"before_length_byte_closed", BEFORE_LENGTH_BYTE, false},
    {"before_length_byte_reset", BEFORE_LENGTH_BYTE, true},
    {"in_metadata_block_closed", IN_METADATA_BLOCK, false},
    {"in_metadata_block_reset", IN_METADATA_BLOCK, true},
};

struct StreamClientEnding : client_fixture<::testing::TestWithParam<ending_row>> {
};

// The read that meets the end fails with the reason; what arrived of an audio block is kept
// for the tracks, a part of a metadata block gives no title (though it holds a whole one), and
// nothing else changes.
TEST_P(StreamClientEnding, FailsAndKeepsWhatArrived)
{
    const ending_row &row = GetParam();
    const station_step ending = row.reset ? reset_connection() : close_connection();
    const std::string reason = row.reset ? "Connection reset by peer\n"
                                         : std::string("the server closed the connection\n");
    const std::string part = "StreamTitle='Whole Title';";
    if (row.point == IN_AUDIO_BLOCK) {
        const std::string arrived = junk(100, 3);
        ASSERT_NO_FATAL_FAILURE(open_stream(4096, {send_bytes(arrived), ending}));
        call_result read = client_call([] { return buffer_data(4096); });
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.out, "");
        EXPECT_EQ("error in read: " + reason, read.err);
        EXPECT_EQ(buffer_size, 100);
        EXPECT_TRUE(same_bytes(arrived, buffer_bytes(arrived.size())));
    } else if (row.point == BEFORE_LENGTH_BYTE) {
        const std::string audio = junk(32, 7);
        ASSERT_NO_FATAL_FAILURE(open_stream(32, {send_bytes(audio), ending}));
        ASSERT_TRUE(client_call([] { return buffer_data(32); }).ok);
        int length = -7;
        call_result size = client_call([&] { return get_meta_data_size(&length); });
        EXPECT_FALSE(size.ok);
        EXPECT_EQ(size.out, "");
        EXPECT_EQ("error in reading meta data size: " + reason, size.err);
        EXPECT_EQ(length, -7);
        EXPECT_EQ(buffer_size, 32);
        EXPECT_TRUE(same_bytes(audio, buffer_bytes(audio.size())));
    } else {
        const std::string audio = junk(64, 11);
        ASSERT_NO_FATAL_FAILURE(
            open_stream(64, {send_bytes(audio + std::string(1, '\4') + part), ending}));
        ASSERT_TRUE(client_call([] { return buffer_data(64); }).ok);
        int length = -7;
        ASSERT_TRUE(client_call([&] { return get_meta_data_size(&length); }).ok);
        ASSERT_EQ(length, 4);
        call_result meta = client_call([] { return get_meta_data(16 * 4); });
        EXPECT_FALSE(meta.ok);
        EXPECT_EQ(meta.out, "");
        EXPECT_EQ("error in read: " + reason, meta.err);
        // The audio block before the metadata is still whole in buffer.
        EXPECT_EQ(buffer_size, 64);
        EXPECT_TRUE(same_bytes(audio, buffer_bytes(audio.size())));
    }
    expect_titles_untouched();
}

INSTANTIATE_TEST_SUITE_P(StreamClient, StreamClientEnding, ::testing::ValuesIn(ending_rows),
                         row_name());

// A connection's end is said once, by the read that met it: the reads after it fail quietly.
TEST_F(StreamClientTest, TheEndIsSaidOnce)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(64, {send_bytes(junk(10, 5)), close_connection()}));

    call_result read = client_call([] { return buffer_data(64); });
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.out, "");
    EXPECT_EQ(read.err, "error in read: the server closed the connection\n");
    EXPECT_EQ(buffer_size, 10);

    int length = -7;
    call_result size = client_call([&] { return get_meta_data_size(&length); });
    EXPECT_FALSE(size.ok);
    EXPECT_EQ(size.out + size.err, "");
    EXPECT_EQ(length, -7);

    call_result meta = client_call([] { return get_meta_data(16); });
    EXPECT_FALSE(meta.ok);
    EXPECT_EQ(meta.out + meta.err, "");
    expect_titles_untouched();
}

//==== Metadata length byte ====

// One length byte and what get_meta_data_size must make of it.
struct length_row {
    const char *name;
    unsigned char byte;
    BOOL expected_ok;
    int expected_length; // the value stored; -7 (the value before) when nothing is stored
    const char *expected_err;
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
static void PrintTo(const length_row &row, std::ostream *os)
{
    *os << row.name;
}

static const length_row length_rows[] = {
    {"zero", 0, TRUE, 0, ""},
    {"sixteen_units_not_multiplied", 16, TRUE, 16, ""},
    {"largest_127", 127, TRUE, 127, ""},
    {"top_bit_128", 128, FALSE, -7, "invalid meta data size\n"},
    {"top_bit_255", 255, FALSE, -7, "invalid meta data size\n"},
};

struct StreamClientLengthByte : client_fixture<::testing::TestWithParam<length_row>> {
};

TEST_P(StreamClientLengthByte, IsReadAsUnits)
{
    const length_row &row = GetParam();
    const std::string audio = junk(32, 6);
    const std::string after_byte = "Next";
    ASSERT_NO_FATAL_FAILURE(
        open_stream(32, {send_bytes(audio + std::string(1, (char)row.byte) + after_byte)}));
    call_result read = client_call([] { return buffer_data(32); });
    ASSERT_TRUE(read.ok) << read.err;

    int length = -7;
    call_result size = client_call([&] { return get_meta_data_size(&length); });
    EXPECT_EQ(size.ok, row.expected_ok);
    EXPECT_EQ(size.out, "");
    EXPECT_EQ(size.err, row.expected_err);
    EXPECT_EQ(length, row.expected_length);
    // The length byte lands in no buffer.
    EXPECT_EQ(buffer_size, 32);
    EXPECT_TRUE(same_bytes(audio, buffer_bytes(audio.size())));
    if (!row.expected_ok) return;

    // One byte was taken: the next one is the first after it.
    call_result next = client_call([&] { return buffer_data((int)after_byte.size()); });
    ASSERT_TRUE(next.ok) << next.err;
    EXPECT_EQ(buffer_bytes(after_byte.size()), after_byte);
}

INSTANTIATE_TEST_SUITE_P(StreamClient, StreamClientLengthByte, ::testing::ValuesIn(length_rows),
                         row_name());

//==== Metadata blocks ====

TEST_F(StreamClientTest, LengthByte127CarriesA2032ByteBlock)
{
    const std::string key = "StreamTitle='Max Block';StreamUrl='";
    const std::string text = key + std::string(2032 - key.size(), 'u');
    const std::string block = meta_block(text);
    ASSERT_EQ((unsigned char)block[0], 127);
    const std::string audio = junk(64, 9);
    const std::string next_audio = junk(64, 10);
    ASSERT_NO_FATAL_FAILURE(open_stream(64, {send_bytes(audio + block + next_audio)}));

    ASSERT_TRUE(client_call([] { return buffer_data(64); }).ok);
    int length = -7;
    ASSERT_TRUE(client_call([&] { return get_meta_data_size(&length); }).ok);
    ASSERT_EQ(length, 127);

    call_result meta = client_call([&] { return get_meta_data(16 * length); });
    EXPECT_TRUE(meta.ok);
    EXPECT_EQ(meta.out + meta.err, "");
    EXPECT_STREQ(meta_title, "Max Block");
    // The block went to a buffer of its own: the audio block is still whole.
    EXPECT_EQ(buffer_size, 64);
    EXPECT_TRUE(same_bytes(audio, buffer_bytes(64)));

    call_result next = client_call([] { return buffer_data(64); });
    ASSERT_TRUE(next.ok) << next.err;
    EXPECT_TRUE(same_bytes(next_audio, buffer_bytes(64)));
}

// One metadata block (length byte first) and the title get_meta_data must take from it.
struct title_row {
    const char *name; // test name: letters, digits, underscores
    std::string block;
    std::string expected_title; // "" where the block names none
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
static void PrintTo(const title_row &row, std::ostream *os)
{
    *os << row.name;
}

// title_rows: the block forms. The audio around each block is letters without NUL or
// apostrophe, so a parse that runs past the block's end shows in the title.
static std::vector<title_row> title_rows()
{
    const std::string nul(1, '\0');
    std::string e_acute_256;
    for (int i = 0; i < 256; i++)
        e_acute_256 += "\xc3\xa9";
    std::string e_acute_300 = e_acute_256;
    for (int i = 256; i < 300; i++)
        e_acute_300 += "\xc3\xa9";
    std::string a_tilde_copyright_127;
    for (int i = 0; i < 127; i++)
        a_tilde_copyright_127 += "\xc3\x83\xc2\xa9";
    return {
        {"further_fields_and_padding",
         meta_block("StreamTitle='Artist - Song';StreamUrl='http://example.com/';"),
         "Artist - Song"},
        // Only an apostrophe followed by ";" ends the title.
        {"apostrophe_inside", title_block("Don't Stop"), "Don't Stop"},
        {"apostrophes_and_a_further_field", meta_block("StreamTitle='Rock 'n' Roll';StreamUrl='';"),
         "Rock 'n' Roll"},
        {"first_apostrophe_semicolon_ends", meta_block("StreamTitle='A';B';"), "A"},
        // Without "';" the title runs to the last apostrophe, else to the end of the text.
        {"no_semicolon_last_apostrophe_ends", meta_block("StreamTitle='Don't Stop'"), "Don't Stop"},
        {"no_closing_apostrophe_takes_the_rest", meta_block("StreamTitle='Endless Song"),
         "Endless Song"},
        {"text_fills_the_block_without_nul",
         std::string(1, '\2') + "StreamTitle='" + std::string(19, 'A'), std::string(19, 'A')},
        {"nul_ends_the_text", meta_block("StreamTitle='Sho" + nul + "rt';"), "Sho"},
        // A title of valid UTF-8 is taken as sent; only showing it and naming a file make it
        // safe. Any other is Windows-1252 (E9 "é" is C3 A9 in UTF-8, 80 "€" E2 82 AC).
        {"bytes_kept_verbatim", title_block(" AC/DC\x01 Caf\xc3\xa9 \\n"),
         " AC/DC\x01 Caf\xc3\xa9 \\n"},
        {"latin1_title_in_utf8", title_block("Beyonc\xe9 - Halo"), "Beyonc\xc3\xa9 - Halo"},
        {"title_after_a_field_in_utf8", meta_block("StreamUrl='\xe9';StreamTitle='\x80 5';"),
         "\xe2\x82\xac 5"},
        // 300 Latin-1 bytes are 600 in UTF-8: 255 characters, 510 bytes, fit 511.
        {"latin1_title_cut_after_conversion", title_block(std::string(300, '\xe9')),
         e_acute_256.substr(0, 510)},
        // The guess sees the whole title, past the 511 bytes kept: one stray byte at its end
        // makes 300 UTF-8 "é" Windows-1252, each C3 A9 "Ã©" (C3 83 C2 A9).
        {"stray_byte_after_the_cut_makes_it_windows_1252", title_block(e_acute_300 + "\xe9"),
         a_tilde_copyright_127 + "\xc3\x83"},
        {"title_of_511_kept", title_block(std::string(511, 'T')), std::string(511, 'T')},
        {"title_of_512_cut", title_block(std::string(512, 'T')), std::string(511, 'T')},
        // 256 two-byte characters: 511 bytes would end inside the last, so 255 of them stay.
        {"utf8_title_cut_at_a_character", title_block(e_acute_256), e_acute_256.substr(0, 510)},
        // No title at all: "", and no complaint.
        {"empty_title", title_block(""), ""},
        {"key_alone", meta_block("StreamTitle='"), ""},
        {"leading_blank", meta_block(" StreamTitle='Song';"), ""},
        // The key may also follow the "';" of any earlier field, but nothing else.
        {"stream_url_first", meta_block("StreamUrl='http://x/';StreamTitle='Song';"), "Song"},
        {"after_two_fields", meta_block("StreamUrl='';StreamGenre='Jazz';StreamTitle='S';"), "S"},
        {"after_a_field_of_apostrophes", meta_block("StreamUrl='a';b';StreamTitle='S';"), "S"},
        {"first_of_two_titles", meta_block("StreamTitle='A';StreamTitle='B';"), "A"},
        {"after_a_field_without_semicolon", meta_block("StreamUrl='x'StreamTitle='S';"), ""},
        {"blank_after_the_field", meta_block("StreamUrl='x'; StreamTitle='S';"), ""},
        {"key_inside_a_value", meta_block("StreamUrl='StreamTitle='S';"), ""},
        {"key_after_the_nul", meta_block("StreamUrl='x';" + nul + "StreamTitle='S';"), ""},
        {"after_a_field_to_the_last_apostrophe", meta_block("StreamUrl='x';StreamTitle='It's'"),
         "It's"},
        {"other_capitals", meta_block("streamtitle='Song';"), ""},
        {"nul_inside_the_key", meta_block("StreamTi" + nul + "tle='Song';"), ""},
    };
}

struct StreamClientTitle : client_fixture<::testing::TestWithParam<title_row>> {
};

TEST_P(StreamClientTitle, TakesTheTitle)
{
    const title_row &row = GetParam();
    const int interval = 64;
    const std::string audio(interval, 'C');
    const std::string next_audio(interval, 'D');
    ASSERT_NO_FATAL_FAILURE(open_stream(interval, {send_bytes(audio + row.block + next_audio)}));

    ASSERT_TRUE(client_call([&] { return buffer_data(interval); }).ok);
    int length = -7;
    ASSERT_TRUE(client_call([&] { return get_meta_data_size(&length); }).ok);
    ASSERT_EQ(length, (unsigned char)row.block[0]);
    const int block_size = 16 * length;
    ASSERT_EQ((size_t)block_size, row.block.size() - 1);

    call_result meta = client_call([&] { return get_meta_data(block_size); });
    EXPECT_TRUE(meta.ok);
    EXPECT_EQ(meta.out + meta.err, "");
    EXPECT_EQ(std::string(meta_title), row.expected_title);
    // The track's title is the track files' to change; the audio block stays whole.
    EXPECT_STREQ(stream_title, TITLE_BEFORE);
    EXPECT_EQ(buffer_size, interval);
    EXPECT_TRUE(same_bytes(audio, buffer_bytes(audio.size())));

    // The block was read whole, whatever its text.
    call_result next = client_call([&] { return buffer_data(interval); });
    ASSERT_TRUE(next.ok) << next.err;
    EXPECT_TRUE(same_bytes(next_audio, buffer_bytes(next_audio.size())));
}

INSTANTIATE_TEST_SUITE_P(StreamClient, StreamClientTitle, ::testing::ValuesIn(title_rows()),
                         row_name());

//==== A whole stream ====

TEST_F(StreamClientTest, BlocksAcrossAStream)
{
    // Blocks with and without metadata, as a station sends them, then the end of the stream.
    const int interval = 512;
    struct pass {
        std::string audio;
        std::string block; // length byte and metadata block
        const char *title; // meta_title after the pass
    };
    const std::vector<pass> passes = {
        {junk(interval, 20), std::string(1, '\0'), TITLE_BEFORE},
        {junk(interval, 21), title_block("First Song"), "First Song"},
        {junk(interval, 22), std::string(1, '\0'), "First Song"},
        {junk(interval, 23), title_block("Second - A Somewhat Longer Title"),
         "Second - A Somewhat Longer Title"},
        {junk(interval, 24), title_block(""), ""},
    };
    std::string stream;
    for (const pass &p : passes)
        stream += p.audio + p.block;
    ASSERT_NO_FATAL_FAILURE(open_stream(interval, {send_bytes(stream, 7, 5), close_connection()}));

    for (size_t i = 0; i < passes.size(); i++) {
        SCOPED_TRACE("pass " + std::to_string(i));
        const pass &p = passes[i];
        call_result read = client_call([&] { return buffer_data(interval); });
        ASSERT_TRUE(read.ok) << read.err;
        EXPECT_EQ(buffer_size, interval);
        EXPECT_TRUE(same_bytes(p.audio, buffer_bytes(p.audio.size())));

        int length = -7;
        call_result size = client_call([&] { return get_meta_data_size(&length); });
        ASSERT_TRUE(size.ok) << size.err;
        ASSERT_EQ(length, (unsigned char)p.block[0]);

        if (length != 0) {
            call_result meta = client_call([&] { return get_meta_data(16 * length); });
            ASSERT_TRUE(meta.ok) << meta.err;
            EXPECT_EQ(meta.out + meta.err, "");
        }
        EXPECT_STREQ(meta_title, p.title);
        EXPECT_TRUE(same_bytes(p.audio, buffer_bytes(p.audio.size())));
        EXPECT_STREQ(stream_title, TITLE_BEFORE);
        EXPECT_EQ(file_size, FILE_SIZE_BEFORE);
    }

    // The end of the stream arrives where the next audio block would begin.
    call_result end = client_call([&] { return buffer_data(interval); });
    EXPECT_FALSE(end.ok);
    EXPECT_EQ(closed_message("error in read: "), end.err);
    EXPECT_EQ(buffer_size, 0);

    // All the while the client sent nothing beyond its request.
    guard.reset();
    ASSERT_EQ(close(socket_handle), 0);
    socket_handle = -1;
    ASSERT_TRUE(station_wait_client_closed(station, STATION_WAIT_MS));
    EXPECT_TRUE(same_bytes(std::string(REQUEST, REQUEST_LENGTH), station_request(station)));
}
