// stream_client_test.cpp - the stream client of kestrune_lib over real loopback connections to
// the scripted station: connect, request, response header, audio and metadata blocks

#include "capture.h"
#include "kestrune_lib.h"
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

static const size_t HEADER_LIMIT = 2047; // header bytes the client reads at most

// Receive buffer of the block tests, large enough for the longest metadata block (2032 bytes).
static const size_t BUFFER_BYTES = 4096;
static const char BUFFER_SENTINEL = '\x5a'; // fills buffer before a test, to see what was written

// Starting values that a failing call must leave alone and a growing counter must build on.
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
// receive clears the error number and the close sets none, so the text is that of 0.
static std::string closed_message(const std::string &prefix)
{
    return prefix + strerror(0) + "\n";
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
    // meta_interval and then plays body; read the header (TRUE, silent). Allocates buffer,
    // filled with BUFFER_SENTINEL, and sets file_size and stream_title to the values before.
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

        buffer = static_cast<char *>(malloc(BUFFER_BYTES));
        ASSERT_NE(buffer, nullptr);
        memset(buffer, BUFFER_SENTINEL, BUFFER_BYTES);
        file_size = FILE_SIZE_BEFORE;
        (void)snprintf(stream_title, sizeof stream_title, "%s", TITLE_BEFORE);
    }

    // open_cut_in_metadata_block: open_stream with interval 64 on a body of 64 bytes of junk
    // (seeded `seed`), the length byte 4 and then only `part` of the 64 metadata bytes, ended
    // by `ending`; read the audio block and the length byte (both TRUE).
    void open_cut_in_metadata_block(const std::string &part, unsigned char seed,
                                    const station_step &ending)
    {
        const std::string audio = junk(64, seed);
        ASSERT_NO_FATAL_FAILURE(
            open_stream(64, {send_bytes(audio + std::string(1, '\4') + part), ending}));
        ASSERT_TRUE(client_call([] { return buffer_data(64); }).ok);
        int length = -7;
        ASSERT_TRUE(client_call([&] { return get_meta_data_size(&length); }).ok);
        ASSERT_EQ(length, 4);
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

TEST_F(StreamClientTest, PortIsTakenByItsLow16Bits)
{
    static const int offsets[] = {65536, 3 * 65536, -65536};
    for (int offset : offsets) {
        SCOPED_TRACE("port offset " + std::to_string(offset));
        TearDown();
        SetUp();
        station = station_start({await_request(), send_bytes(icy_header("Radio X", 8192))});
        ASSERT_NE(station, nullptr);
        int port = station_port(station) + offset;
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
}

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
    size_t header_length; // bytes taken as the header; the rest of response is body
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
                         int interval)
{
    return {name, header + BODY, 1, 0, false, TRUE, "", station, interval, header.size()};
}

// refused_row: a header that ends with message, followed by BODY.
static header_row refused_row(const char *name, const std::string &header, const char *message)
{
    return {name, header + BODY, 1, 0, false, FALSE, message, "", 0, header.size()};
}

// interval_header: the header of Radio X with "icy-metaint:" followed by value.
static std::string interval_header(const std::string &value)
{
    return "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:" + value + "\r\n\r\n";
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
        ok_row("interval_hex", interval_header("0x2000"), "Radio X", 8192),
        ok_row("interval_hex_capital_x", interval_header("0X2000"), "Radio X", 8192),
        ok_row("interval_octal", interval_header("010"), "Radio X", 8),
        ok_row("interval_plus_sign", interval_header("+16"), "Radio X", 16),
        ok_row("interval_ends_at_first_non_digit", interval_header("8192abc"), "Radio X", 8192),
        ok_row("interval_largest_int", interval_header("2147483647"), "Radio X", 2147483647),
        ok_row("keys_in_any_order", "ICY 200 OK\r\nicy-metaint:16\r\nicy-name:Radio X\r\n\r\n",
               "Radio X", 16),
        ok_row("key_inside_another_line_counts",
               "ICY 200 OK\r\nx-icy-name:Radio X\r\nx-icy-metaint:32\r\n\r\n", "Radio X", 32),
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
        ok_row("header_of_exactly_2047", padded_header(HEADER_LIMIT), "Radio X", 8192),
        refused_row("interval_zero", interval_header("0"), INVALID_INTERVAL),
        refused_row("interval_minus_one", interval_header("-1"), INVALID_INTERVAL),
        refused_row("interval_letters", interval_header("abc"), INVALID_INTERVAL),
        refused_row("interval_empty", interval_header(""), INVALID_INTERVAL),
        refused_row("interval_just_beyond_int", interval_header("2147483648"), INVALID_INTERVAL),
        refused_row("interval_2_to_the_32", interval_header("4294967296"), INVALID_INTERVAL),
        refused_row("interval_wrapping_to_8", interval_header("4294967304"), INVALID_INTERVAL),
        refused_row("interval_far_beyond_int", interval_header("99999999999"), INVALID_INTERVAL),
        refused_row("interval_below_int", interval_header("-2147483649"), INVALID_INTERVAL),
        refused_row("no_icy_name", "ICY 200 OK\r\nicy-metaint:8192\r\n\r\n", NOT_SHOUTCAST),
        refused_row("wrong_capitals", "ICY 200 OK\r\nIcy-Name:Radio X\r\nicy-metaint:8192\r\n\r\n",
                    NOT_SHOUTCAST),
        refused_row("http_response_without_icy", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n",
                    NOT_SHOUTCAST),
    };

    // Closes and resets: whatever came before the end is the header.
    rows.push_back({"closed_without_a_word", "", 1, 0, false, FALSE, NOT_SHOUTCAST, "", 0, 0});
    const std::string cut = "ICY 200 OK\r\nicy-name:Radio X";
    rows.push_back({"closed_in_the_middle", cut, 1, 0, false, TRUE, "", "Radio X", NO_META_INTERVAL,
                    cut.size()});
    const std::string before_reset = "ICY 200 OK\r\nicy-";
    rows.push_back({"reset_in_the_middle", before_reset, 1, 0, true, FALSE,
                    "failed to read: Connection reset by peer\n", "", 0, before_reset.size()});

    // One byte per send, a little apart, so the client really sees them one at a time.
    rows.push_back({"one_byte_pieces", normal + BODY, (int)(normal.size() + BODY.size()), 1, false,
                    TRUE, "", "Radio X", 8192, normal.size()});

    // Past the limit the header is cut without a message; the rest is left as body.
    rows.push_back({"header_of_2048_leaves_its_last_byte", padded_header(HEADER_LIMIT + 1) + BODY,
                    1, 0, false, TRUE, "", "Radio X", 8192, HEADER_LIMIT});
    rows.push_back({"header_of_3000_cut_at_2047", padded_header(3000) + BODY, 1, 0, false, TRUE, "",
                    "Radio X", 8192, HEADER_LIMIT});
    rows.push_back(
        {"keys_beyond_2047_not_seen",
         "ICY 200 OK\r\nx-pad:" + std::string(2100, 'p') + "\r\n" + normal.substr(12) + BODY, 1, 0,
         false, FALSE, NOT_SHOUTCAST, "", 0, HEADER_LIMIT});

    // A NUL ends the text for every search, so the blank line after it is never found either.
    rows.push_back({"nul_hides_the_interval_and_blank_line",
                    "ICY 200 OK\r\nicy-name:Radio X\r\n" + nul + "icy-metaint:8192\r\n\r\n" + BODY +
                        std::string(2100, 'b'),
                    1, 0, false, TRUE, "", "Radio X", NO_META_INTERVAL, HEADER_LIMIT});
    rows.push_back({"nul_hides_the_name",
                    "ICY 200 OK\r\n" + nul + "icy-name:Radio X\r\n\r\n" + std::string(2100, 'b'), 1,
                    0, false, FALSE, NOT_SHOUTCAST, "", 0, HEADER_LIMIT});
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

    // The connection stands at the first body byte: the rest comes out whole, in order.
    std::string body = row.response.substr(row.header_length);
    if (body.empty()) return;
    ASSERT_LE(body.size(), BUFFER_BYTES);
    buffer = static_cast<char *>(malloc(BUFFER_BYTES));
    ASSERT_NE(buffer, nullptr);
    call_result read = client_call([&] { return buffer_data((int)body.size()); });
    ASSERT_TRUE(read.ok) << read.err;
    EXPECT_TRUE(same_bytes(body, buffer_bytes(body.size())));
}

INSTANTIATE_TEST_SUITE_P(StreamClient, StreamClientHeader, ::testing::ValuesIn(header_rows()),
                         row_name());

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
    EXPECT_EQ(file_size, FILE_SIZE_BEFORE + 4096);
    EXPECT_TRUE(same_bytes(audio, buffer_bytes(audio.size())));

    // Exactly the block was taken: the length byte comes next.
    int length = -7;
    call_result size = client_call([&] { return get_meta_data_size(&length); });
    EXPECT_TRUE(size.ok) << size.err;
    EXPECT_EQ(length, 0);
}

TEST_F(StreamClientTest, BlockFillsOnlyTheRequestedBytes)
{
    const std::string audio = junk(20, 2);
    ASSERT_NO_FATAL_FAILURE(open_stream(10, {send_bytes(audio)}));

    call_result first = client_call([] { return buffer_data(10); });
    ASSERT_TRUE(first.ok) << first.err;
    EXPECT_EQ(buffer_size, 10);
    EXPECT_TRUE(same_bytes(audio.substr(0, 10), buffer_bytes(10)));
    EXPECT_EQ(buffer[10], BUFFER_SENTINEL);

    // The next block starts over at position 0 and buffer_size is set, not added to.
    call_result second = client_call([] { return buffer_data(10); });
    ASSERT_TRUE(second.ok) << second.err;
    EXPECT_EQ(buffer_size, 10);
    EXPECT_EQ(file_size, FILE_SIZE_BEFORE + 20);
    EXPECT_TRUE(same_bytes(audio.substr(10, 10), buffer_bytes(10)));
    EXPECT_EQ(buffer[10], BUFFER_SENTINEL);
}

TEST_F(StreamClientTest, BlockOfZeroBytesReadsNothing)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(16, {send_bytes("N")}));
    buffer_size = 77;

    call_result read = client_call([] { return buffer_data(0); });
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.out + read.err, "");
    EXPECT_EQ(buffer_size, 0);
    EXPECT_EQ(file_size, FILE_SIZE_BEFORE);

    call_result next = client_call([] { return buffer_data(1); });
    ASSERT_TRUE(next.ok) << next.err;
    EXPECT_EQ(buffer[0], 'N');
}

TEST_F(StreamClientTest, CloseInAudioBlockKeepsWhatArrived)
{
    const std::string part = junk(100, 3);
    ASSERT_NO_FATAL_FAILURE(open_stream(4096, {send_bytes(part), close_connection()}));

    call_result read = client_call([] { return buffer_data(4096); });
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.out, "");
    EXPECT_EQ(closed_message("error in read: "), read.err);
    EXPECT_EQ(buffer_size, 100);
    EXPECT_EQ(file_size, FILE_SIZE_BEFORE + 100);
    EXPECT_TRUE(same_bytes(part, buffer_bytes(part.size())));
    EXPECT_EQ(buffer[100], BUFFER_SENTINEL);
    EXPECT_STREQ(stream_title, TITLE_BEFORE);
}

TEST_F(StreamClientTest, ResetInAudioBlockKeepsWhatArrived)
{
    const std::string part = junk(100, 4);
    ASSERT_NO_FATAL_FAILURE(open_stream(4096, {send_bytes(part), reset_connection()}));

    call_result read = client_call([] { return buffer_data(4096); });
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.out, "");
    EXPECT_EQ(read.err, "error in read: Connection reset by peer\n");
    EXPECT_EQ(buffer_size, 100);
    EXPECT_EQ(file_size, FILE_SIZE_BEFORE + 100);
    EXPECT_TRUE(same_bytes(part, buffer_bytes(part.size())));
}

TEST_F(StreamClientTest, FailedReadsAreQuietWhileShuttingDown)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(64, {send_bytes(junk(10, 5)), close_connection()}));
    shutting_down = TRUE;

    call_result read = client_call([] { return buffer_data(64); });
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.out + read.err, "");
    EXPECT_EQ(buffer_size, 10);

    int length = -7;
    call_result size = client_call([&] { return get_meta_data_size(&length); });
    EXPECT_FALSE(size.ok);
    EXPECT_EQ(size.out + size.err, "");
    EXPECT_EQ(length, -7);

    call_result meta = client_call([] { return get_meta_data(16); });
    EXPECT_FALSE(meta.ok);
    EXPECT_EQ(meta.out + meta.err, "");
    EXPECT_STREQ(stream_title, TITLE_BEFORE);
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

static const length_row length_rows[] = {
    {"zero", 0, TRUE, 0, ""},
    {"one", 1, TRUE, 1, ""},
    {"sixteen_units_not_multiplied", 16, TRUE, 16, ""},
    {"largest_127", 127, TRUE, 127, ""},
    {"top_bit_128", 128, FALSE, -7, "invalid meta data size\n"},
    {"top_bit_200", 200, FALSE, -7, "invalid meta data size\n"},
    {"top_bit_255", 255, FALSE, -7, "invalid meta data size\n"},
};

TEST_F(StreamClientTest, LengthByteTable)
{
    for (const length_row &row : length_rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        const std::string audio = junk(32, 6);
        std::string after_byte = "Next";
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
        // The length byte counts in neither counter.
        EXPECT_EQ(buffer_size, 32);
        EXPECT_EQ(file_size, FILE_SIZE_BEFORE + 32);
        if (!row.expected_ok) continue;

        // One byte was taken: the next one is the first after it.
        call_result next = client_call([&] { return buffer_data((int)after_byte.size()); });
        ASSERT_TRUE(next.ok) << next.err;
        EXPECT_EQ(buffer_bytes(after_byte.size()), after_byte);
    }
}

TEST_F(StreamClientTest, CloseBeforeLengthByte)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(32, {send_bytes(junk(32, 7)), close_connection()}));
    call_result read = client_call([] { return buffer_data(32); });
    ASSERT_TRUE(read.ok) << read.err;

    int length = -7;
    call_result size = client_call([&] { return get_meta_data_size(&length); });
    EXPECT_FALSE(size.ok);
    EXPECT_EQ(size.out, "");
    EXPECT_EQ(closed_message("error in reading meta data size: "), size.err);
    EXPECT_EQ(length, -7);
}

TEST_F(StreamClientTest, ResetBeforeLengthByte)
{
    ASSERT_NO_FATAL_FAILURE(open_stream(32, {send_bytes(junk(32, 8)), reset_connection()}));
    call_result read = client_call([] { return buffer_data(32); });
    ASSERT_TRUE(read.ok) << read.err;

    int length = -7;
    call_result size = client_call([&] { return get_meta_data_size(&length); });
    EXPECT_FALSE(size.ok);
    EXPECT_EQ(size.out, "");
    EXPECT_EQ(size.err, "error in reading meta data size: Connection reset by peer\n");
    EXPECT_EQ(length, -7);
}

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
    EXPECT_STREQ(stream_title, "Max Block");
    EXPECT_EQ(buffer_size, 2032);
    EXPECT_EQ(file_size, FILE_SIZE_BEFORE + 64 + 2032);
    EXPECT_TRUE(same_bytes(text, buffer_bytes(2032)));
    EXPECT_EQ(buffer[2032], BUFFER_SENTINEL);

    call_result next = client_call([] { return buffer_data(64); });
    ASSERT_TRUE(next.ok) << next.err;
    EXPECT_TRUE(same_bytes(next_audio, buffer_bytes(64)));
}

// One metadata block (length byte first) and the title get_meta_data must take from it.
struct title_row {
    const char *name; // test name: letters, digits, underscores
    std::string block;
    BOOL expected_ok;
    std::string expected_err;
    std::string expected_title; // TITLE_BEFORE where none may be taken
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
static void PrintTo(const title_row &row, std::ostream *os)
{
    *os << row.name;
}

static const char NO_TITLE[] = "Failed to find StreamTitle\n";

// title_rows: the block forms. The audio around each block is letters without NUL or
// apostrophe, so a parse that runs past the block's end shows in the title.
static std::vector<title_row> title_rows()
{
    const std::string nul(1, '\0');
    return {
        {"further_fields_and_padding",
         meta_block("StreamTitle='Artist - Song';StreamUrl='http://example.com/';"), TRUE, "",
         "Artist - Song"},
        {"apostrophe_inside_cuts_the_title", title_block("Don't Stop"), TRUE, "", "Don"},
        {"no_closing_apostrophe_takes_the_rest", meta_block("StreamTitle='Endless Song"), TRUE, "",
         "Endless Song"},
        {"text_fills_the_block_without_nul",
         std::string(1, '\2') + "StreamTitle='" + std::string(19, 'A'), TRUE, "",
         std::string(19, 'A')},
        {"nul_ends_the_text", meta_block("StreamTitle='Sho" + nul + "rt';"), TRUE, "", "Sho"},
        {"single_character", title_block("X"), TRUE, "", "X"},
        {"blanks_kept_verbatim", title_block(" Song "), TRUE, "", " Song "},
        {"slash_kept_verbatim", title_block("AC/DC - Back"), TRUE, "", "AC/DC - Back"},
        {"bytes_kept_verbatim", title_block("Caf\xc3\xa9 \\n"), TRUE, "", "Caf\xc3\xa9 \\n"},
        {"title_of_511_kept", title_block(std::string(511, 'T')), TRUE, "", std::string(511, 'T')},
        {"title_of_512_cut", title_block(std::string(512, 'T')), TRUE, "", std::string(511, 'T')},
        {"title_of_600_cut", title_block(std::string(600, 'T')), TRUE, "", std::string(511, 'T')},
        {"empty_title", title_block(""), FALSE, NO_TITLE, TITLE_BEFORE},
        {"key_alone", meta_block("StreamTitle='"), FALSE, NO_TITLE, TITLE_BEFORE},
        {"key_without_apostrophe", meta_block("StreamTitle=Song;"), FALSE, NO_TITLE, TITLE_BEFORE},
        {"leading_blank", meta_block(" StreamTitle='Song';"), FALSE, NO_TITLE, TITLE_BEFORE},
        {"other_field_first", meta_block("StreamUrl='http://x/';StreamTitle='Song';"), FALSE,
         NO_TITLE, TITLE_BEFORE},
        {"other_capitals", meta_block("streamtitle='Song';"), FALSE, NO_TITLE, TITLE_BEFORE},
        {"nul_inside_the_key", meta_block("StreamTi" + nul + "tle='Song';"), FALSE, NO_TITLE,
         TITLE_BEFORE},
        {"all_nul", std::string(1, '\1') + std::string(16, '\0'), FALSE, NO_TITLE, TITLE_BEFORE},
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
    EXPECT_EQ(meta.ok, row.expected_ok);
    EXPECT_EQ(meta.out, "");
    EXPECT_EQ(meta.err, row.expected_err);
    EXPECT_EQ(std::string(stream_title), row.expected_title);

    // The block was read whole, whatever its text: audio and metadata both count.
    EXPECT_EQ(buffer_size, block_size);
    EXPECT_EQ(file_size, FILE_SIZE_BEFORE + interval + block_size);
    EXPECT_TRUE(same_bytes(row.block.substr(1), buffer_bytes((size_t)block_size)));

    call_result next = client_call([&] { return buffer_data(interval); });
    ASSERT_TRUE(next.ok) << next.err;
    EXPECT_TRUE(same_bytes(next_audio, buffer_bytes(next_audio.size())));
}

INSTANTIATE_TEST_SUITE_P(StreamClient, StreamClientTitle, ::testing::ValuesIn(title_rows()),
                         row_name());

TEST_F(StreamClientTest, CloseInMetadataBlockParsesNothing)
{
    // The part that arrives holds a whole title; it must still not be taken.
    const std::string part = "StreamTitle='Whole Title';";
    ASSERT_NO_FATAL_FAILURE(open_cut_in_metadata_block(part, 11, close_connection()));

    call_result meta = client_call([] { return get_meta_data(16 * 4); });
    EXPECT_FALSE(meta.ok);
    EXPECT_EQ(meta.out, "");
    EXPECT_EQ(closed_message("error in read: "), meta.err);
    EXPECT_STREQ(stream_title, TITLE_BEFORE);
    EXPECT_EQ(buffer_size, (int)part.size());
    EXPECT_EQ(file_size, FILE_SIZE_BEFORE + 64 + (long)part.size());
    EXPECT_TRUE(same_bytes(part, buffer_bytes(part.size())));
}

TEST_F(StreamClientTest, ResetInMetadataBlockParsesNothing)
{
    const std::string part = "StreamTitle='Whole Title';";
    ASSERT_NO_FATAL_FAILURE(open_cut_in_metadata_block(part, 12, reset_connection()));

    call_result meta = client_call([] { return get_meta_data(16 * 4); });
    EXPECT_FALSE(meta.ok);
    EXPECT_EQ(meta.out, "");
    EXPECT_EQ(meta.err, "error in read: Connection reset by peer\n");
    EXPECT_STREQ(stream_title, TITLE_BEFORE);
    EXPECT_EQ(buffer_size, (int)part.size());
    EXPECT_EQ(file_size, FILE_SIZE_BEFORE + 64 + (long)part.size());
}

//==== A whole stream ====

TEST_F(StreamClientTest, CountersAcrossAStream)
{
    // Blocks with and without metadata, as a station sends them, then the end of the stream.
    const int interval = 512;
    struct pass {
        std::string audio;
        std::string block; // length byte and metadata block
        const char *title; // stream_title after the pass
    };
    const std::vector<pass> passes = {
        {junk(interval, 20), std::string(1, '\0'), TITLE_BEFORE},
        {junk(interval, 21), title_block("First Song"), "First Song"},
        {junk(interval, 22), std::string(1, '\0'), "First Song"},
        {junk(interval, 23), title_block("Second - A Somewhat Longer Title"),
         "Second - A Somewhat Longer Title"},
        {junk(interval, 24), title_block("Third"), "Third"},
    };
    std::string stream;
    for (const pass &p : passes)
        stream += p.audio + p.block;
    ASSERT_NO_FATAL_FAILURE(open_stream(interval, {send_bytes(stream, 7, 5), close_connection()}));

    long expected_file_size = FILE_SIZE_BEFORE;
    for (size_t i = 0; i < passes.size(); i++) {
        SCOPED_TRACE("pass " + std::to_string(i));
        const pass &p = passes[i];
        call_result read = client_call([&] { return buffer_data(interval); });
        ASSERT_TRUE(read.ok) << read.err;
        expected_file_size += interval;
        EXPECT_EQ(buffer_size, interval);
        EXPECT_EQ(file_size, expected_file_size);
        EXPECT_TRUE(same_bytes(p.audio, buffer_bytes(p.audio.size())));

        int length = -7;
        call_result size = client_call([&] { return get_meta_data_size(&length); });
        ASSERT_TRUE(size.ok) << size.err;
        ASSERT_EQ(length, (unsigned char)p.block[0]);
        EXPECT_EQ(buffer_size, interval);
        EXPECT_EQ(file_size, expected_file_size);

        if (length != 0) {
            call_result meta = client_call([&] { return get_meta_data(16 * length); });
            ASSERT_TRUE(meta.ok) << meta.err;
            EXPECT_EQ(meta.out + meta.err, "");
            expected_file_size += 16 * length;
            EXPECT_EQ(buffer_size, 16 * length);
            EXPECT_EQ(file_size, expected_file_size);
        }
        EXPECT_STREQ(stream_title, p.title);
    }

    // The end of the stream arrives where the next audio block would begin.
    call_result end = client_call([&] { return buffer_data(interval); });
    EXPECT_FALSE(end.ok);
    EXPECT_EQ(closed_message("error in read: "), end.err);
    EXPECT_EQ(buffer_size, 0);
    EXPECT_EQ(file_size, expected_file_size);

    // All the while the client sent nothing beyond its request.
    guard.reset();
    ASSERT_EQ(close(socket_handle), 0);
    socket_handle = -1;
    ASSERT_TRUE(station_wait_client_closed(station, STATION_WAIT_MS));
    EXPECT_TRUE(same_bytes(std::string(REQUEST, REQUEST_LENGTH), station_request(station)));
}
