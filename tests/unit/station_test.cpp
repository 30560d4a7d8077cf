// station_test.cpp - the scripted station over real loopback sockets, and its ICY builders

#include "station.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// A hang guard only: every wait in these tests returns as soon as its event happens.
static const int GUARD_MS = 10000;

static const char REQUEST[] = "GET / HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n";

//==== A plain client ====

// connect_to: a blocking TCP connection to 127.0.0.1:port whose receives give up after the hang
// guard. Returns the socket, or -1 after recording a failure.
static int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << strerror(errno);
        return -1;
    }
    struct timeval guard = {GUARD_MS / 1000, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard) < 0)
        ADD_FAILURE() << "setsockopt: " << strerror(errno);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
        ADD_FAILURE() << "connect: " << strerror(errno);
        (void)close(fd);
        return -1;
    }
    return fd;
}

// send_text: send all of `text` on fd; records a failure if it cannot.
static void send_text(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t sent = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            ADD_FAILURE() << "send: " << strerror(errno);
            return;
        }
        done += static_cast<size_t>(sent);
    }
}

// What the client saw until the stream ended.
struct received {
    std::string bytes;        // everything received
    std::vector<size_t> ends; // the offset after each receive call
    int last_result;          // the final recv result: 0 for end of stream, -1 for error
    int last_errno;           // errno of a final -1
};

// receive_to_end: receive until end of stream or an error (a hang-guard time-out included).
static received receive_to_end(int fd)
{
    received r{"", {}, 0, 0};
    char chunk[1 << 16];
    for (;;) {
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            r.bytes.append(chunk, static_cast<size_t>(got));
            r.ends.push_back(r.bytes.size());
            continue;
        }
        r.last_result = static_cast<int>(got);
        r.last_errno = got < 0 ? errno : 0;
        return r;
    }
}

// receive_exactly: receive `size` bytes (fewer when the stream ends or the guard expires).
static std::string receive_exactly(int fd, size_t size)
{
    std::string bytes(size, '\0');
    ssize_t got = recv(fd, &bytes[0], size, MSG_WAITALL);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

// stop_within_guard: station_stop on another thread; true when it returned within the guard.
// A stop that hangs is left behind (the test has failed anyway) rather than hanging the run.
static bool stop_within_guard(station_t *s)
{
    std::promise<void> stopped;
    std::future<void> done = stopped.get_future();
    std::thread stopper([s, &stopped] {
        station_stop(s);
        stopped.set_value();
    });
    bool in_time = done.wait_for(std::chrono::milliseconds(GUARD_MS)) == std::future_status::ready;
    if (in_time)
        stopper.join();
    else
        stopper.detach();
    return in_time;
}

//==== Station ====

TEST(StationScript, DeliversBytesInWholePiecesAndRecordsTheRequest)
{
    const std::string header = icy_header("Piece Radio", 64);
    const std::string body = mpeg_frames(3, 50) + junk(37, 5);
    station_t *s =
        station_start({await_request(), send_bytes(header, 3, 5), raise_event("header sent"),
                       send_bytes(body, 4, 5), close_connection()});
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(station_accepted(s));
    int fd = connect_to(station_port(s));
    ASSERT_GE(fd, 0);
    send_text(fd, REQUEST);
    received r = receive_to_end(fd);

    EXPECT_TRUE(same_bytes(header + body, r.bytes));
    EXPECT_EQ(r.last_result, 0) << "expected end of stream, got " << strerror(r.last_errno);
    // Each piece is one send and one loopback segment, so a receive can only end where a piece
    // does: the header splits 18+17+17 (52 bytes), the body 47+47+47+46 (187 bytes).
    ASSERT_EQ(header.size(), 52u);
    ASSERT_EQ(body.size(), 187u);
    const std::vector<size_t> piece_ends = {18, 35, 52, 99, 146, 193, 239};
    for (size_t end : r.ends)
        EXPECT_NE(std::find(piece_ends.begin(), piece_ends.end(), end), piece_ends.end())
            << "a receive ended at " << end << ", inside a piece";
    EXPECT_TRUE(station_accepted(s));
    EXPECT_TRUE(station_wait_event(s, "header sent", GUARD_MS));
    EXPECT_TRUE(station_wait_done(s, GUARD_MS));
    EXPECT_EQ(station_request(s), REQUEST);
    (void)close(fd);
    EXPECT_TRUE(station_wait_client_closed(s, GUARD_MS));
    station_stop(s);
}

TEST(StationScript, FirstPieceIsTheLongerOneAndStopCutsTheGapShort)
{
    // The gap is far beyond the guard, so the only way this test ends in time is that the
    // client sees the first piece alone and station_stop wakes the station out of its gap.
    station_t *s = station_start({send_bytes("ABCDEFGHIJ", 3, 600000), raise_event("late")});
    ASSERT_NE(s, nullptr);
    int fd = connect_to(station_port(s));
    ASSERT_GE(fd, 0);
    char chunk[64];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    ASSERT_GT(got, 0) << strerror(errno);
    EXPECT_EQ(std::string(chunk, static_cast<size_t>(got)), "ABCD");
    EXPECT_FALSE(station_wait_event(s, "late", 0));
    EXPECT_TRUE(stop_within_guard(s));
    received rest = receive_to_end(fd);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_EQ(rest.last_result, 0) << "expected end of stream, got " << strerror(rest.last_errno);
    (void)close(fd);
}

TEST(StationScript, EventsWaitForTheStepsBeforeThem)
{
    station_t *s = station_start(
        {raise_event("connected"), await_request(3), raise_event("request in"), send_bytes("ok")});
    ASSERT_NE(s, nullptr);
    int fd = connect_to(station_port(s));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(station_wait_event(s, "connected", GUARD_MS));
    // Nothing has been sent, so the station is still waiting for the request.
    EXPECT_FALSE(station_wait_event(s, "request in", 0));
    send_text(fd, "abc");
    EXPECT_TRUE(station_wait_event(s, "request in", GUARD_MS));
    EXPECT_TRUE(station_wait_event(s, "connected", 0)) << "a raised event stays raised";
    received r = receive_to_end(fd);
    EXPECT_EQ(r.bytes, "ok");
    EXPECT_EQ(r.last_result, 0) << "a script without a close still ends orderly";
    (void)close(fd);
    // Once the station thread is over, an event that never comes is not waited for.
    EXPECT_FALSE(station_wait_event(s, "never", GUARD_MS));
    station_stop(s);
}

TEST(StationScript, CloseEndsTheStreamThereAndKeepsReading)
{
    // The client sends its request only after it has seen the end of the stream, so the script
    // can only complete if the close took effect where it stands.
    station_t *s = station_start({send_bytes("before"), close_connection(), raise_event("closed"),
                                  await_request(), raise_event("after")});
    ASSERT_NE(s, nullptr);
    int fd = connect_to(station_port(s));
    ASSERT_GE(fd, 0);
    received r = receive_to_end(fd);
    EXPECT_EQ(r.bytes, "before");
    EXPECT_EQ(r.last_result, 0) << "expected end of stream, got " << strerror(r.last_errno);
    EXPECT_TRUE(station_wait_event(s, "closed", GUARD_MS));
    // The station only shut its sending side: what the client sends now is still recorded.
    send_text(fd, REQUEST);
    EXPECT_TRUE(station_wait_event(s, "after", GUARD_MS));
    EXPECT_TRUE(station_wait_done(s, GUARD_MS));
    EXPECT_EQ(station_request(s), REQUEST);
    EXPECT_FALSE(station_wait_client_closed(s, 0));
    (void)close(fd);
    EXPECT_TRUE(station_wait_client_closed(s, GUARD_MS));
    station_stop(s);
}

TEST(StationScript, ResetGivesConnectionResetAfterEverySentByte)
{
    // More than the socket buffers hold, so the reset has to wait until all has left.
    const std::string body = junk(4 << 20, 9);
    station_t *s = station_start({send_bytes(body, 2), reset_connection()});
    ASSERT_NE(s, nullptr);
    int fd = connect_to(station_port(s));
    ASSERT_GE(fd, 0);
    received r = receive_to_end(fd);
    EXPECT_TRUE(same_bytes(body, r.bytes));
    EXPECT_EQ(r.last_result, -1);
    EXPECT_EQ(r.last_errno, ECONNRESET) << strerror(r.last_errno);
    EXPECT_TRUE(station_wait_done(s, GUARD_MS));
    (void)close(fd);
    station_stop(s);
}

TEST(StationScript, HoldKeepsTheConnectionUntilTheClientCloses)
{
    station_t *s = station_start(
        {await_request(4), send_bytes("held"), hold_open(), send_bytes("never played")});
    ASSERT_NE(s, nullptr);
    int fd = connect_to(station_port(s));
    ASSERT_GE(fd, 0);
    send_text(fd, "ping");
    EXPECT_EQ(receive_exactly(fd, 4), "held");
    EXPECT_TRUE(station_wait_done(s, GUARD_MS)) << "holding counts as the script played";
    // The station reads this only while it holds the connection, so once it is recorded, a
    // close by the station would already be visible here as end of stream.
    send_text(fd, "more");
    EXPECT_TRUE(station_wait_request(s, 8, GUARD_MS));
    EXPECT_EQ(station_request(s), "pingmore");
    char byte;
    errno = 0;
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "nothing more, and no end of stream";
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    EXPECT_FALSE(station_wait_client_closed(s, 0));
    (void)close(fd);
    EXPECT_TRUE(station_wait_client_closed(s, GUARD_MS));
    station_stop(s);
}

TEST(StationScript, StopWhileHoldingIsPromptAndOrderly)
{
    station_t *s = station_start({send_bytes("x"), hold_open()});
    ASSERT_NE(s, nullptr);
    int fd = connect_to(station_port(s));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(receive_exactly(fd, 1), "x");
    EXPECT_TRUE(station_wait_done(s, GUARD_MS));
    // The station goes on recording while it holds, right up to the stop.
    send_text(fd, "late");
    EXPECT_TRUE(station_wait_request(s, 4, GUARD_MS));
    EXPECT_TRUE(stop_within_guard(s));
    received r = receive_to_end(fd);
    EXPECT_EQ(r.bytes, "");
    EXPECT_EQ(r.last_result, 0) << "expected end of stream, got " << strerror(r.last_errno);
    (void)close(fd);
}

TEST(StationScript, ClientThatGoesAwayEndsTheScriptQuietly)
{
    // Without MSG_NOSIGNAL the sends after the client's close would kill this test with
    // SIGPIPE; with it they fail, and the script is reported as cut short.
    station_t *s = station_start({await_request(1), pause_for(1), send_bytes(junk(1 << 20), 64),
                                  send_bytes(junk(1 << 20), 64), raise_event("unreachable")});
    ASSERT_NE(s, nullptr);
    int fd = connect_to(station_port(s));
    ASSERT_GE(fd, 0);
    send_text(fd, "G");
    (void)close(fd);
    EXPECT_FALSE(station_wait_done(s, GUARD_MS));
    EXPECT_TRUE(station_wait_client_closed(s, GUARD_MS));
    EXPECT_FALSE(station_wait_event(s, "unreachable", 0));
    EXPECT_EQ(station_request(s), "G");
    station_stop(s);
}

TEST(StationScript, MissingRequestCutsTheScriptShort)
{
    station_t *s = station_start({await_request(), send_bytes("never")});
    ASSERT_NE(s, nullptr);
    int fd = connect_to(station_port(s));
    ASSERT_GE(fd, 0);
    send_text(fd, "GET");
    (void)shutdown(fd, SHUT_WR);
    EXPECT_FALSE(station_wait_done(s, GUARD_MS));
    received r = receive_to_end(fd);
    EXPECT_EQ(r.bytes, "");
    EXPECT_EQ(r.last_result, 0);
    EXPECT_EQ(station_request(s), "GET");
    (void)close(fd);
    station_stop(s);
}

TEST(StationScript, StopWithoutAClientIsPrompt)
{
    station_t *s = station_start({send_bytes("unheard")});
    ASSERT_NE(s, nullptr);
    EXPECT_GT(station_port(s), 0);
    EXPECT_FALSE(station_accepted(s));
    EXPECT_TRUE(stop_within_guard(s));
}

//==== ICY builders ====

TEST(TestkitIcy, HeaderWithAndWithoutInterval)
{
    EXPECT_EQ(icy_header("Radio X", 8192),
              "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:8192\r\n\r\n");
    EXPECT_EQ(icy_header("", -1), "ICY 200 OK\r\nicy-name:\r\n\r\n");
}

TEST(TestkitIcy, MetaBlockLengthAndPadding)
{
    struct row {
        const char *name;
        std::string text;
        int units; // the length byte
    };
    const row rows[] = {
        {"empty text is a lone zero byte", "", 0},
        {"one byte takes a whole unit", "a", 1},
        {"exactly one unit", std::string(16, 'b'), 1},
        {"one over a unit", std::string(17, 'c'), 2},
        {"most valid units", std::string(127 * 16, 'd'), 127},
        {"top bit set, for invalid-size tests", std::string(128 * 16, 'e'), 128},
        {"most units a length byte holds", std::string(255 * 16, 'f'), 255},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string block = meta_block(r.text);
        ASSERT_EQ(block.size(), 1 + static_cast<size_t>(r.units) * 16);
        EXPECT_EQ(static_cast<unsigned char>(block[0]), r.units);
        EXPECT_EQ(block.substr(1, r.text.size()), r.text);
        EXPECT_EQ(block.find_first_not_of('\0', 1 + r.text.size()), std::string::npos);
    }
    // One byte more than 255 units cannot be expressed: no block at all.
    EXPECT_EQ(meta_block(std::string(255 * 16 + 1, 'g')), "");
    // "StreamTitle='" (13) + 14 + "';" (2) = 29 bytes: two units, three NULs of padding.
    std::string title = title_block("Artist - Title");
    ASSERT_EQ(title.size(), 33u);
    EXPECT_EQ(title[0], '\x02');
    EXPECT_EQ(title.substr(1), std::string("StreamTitle='Artist - Title';\0\0\0", 32));
    // A one-byte title makes exactly one unit, with no padding at all.
    EXPECT_EQ(title_block("a"), std::string("\x01StreamTitle='a';", 17));
}

//==== Sequences of connections ====

// One client after another, each with its own script and its own request count; a refuse_for
// turn closes the port (connects are refused) and opens it again for the next client.
TEST(StationSequence, ServesEachClientItsScriptAndRefusesBetween)
{
    station_t *s =
        station_start_sequence({{await_request(), send_bytes("one"), close_connection()},
                                {refuse_for(300)},
                                {await_request(), send_bytes("two"), close_connection()}});
    ASSERT_NE(s, nullptr);
    int fd = connect_to(station_port(s));
    ASSERT_GE(fd, 0);
    send_text(fd, REQUEST);
    EXPECT_EQ(receive_to_end(fd).bytes, "one");
    (void)close(fd);

    // A connect that still reaches the first listener is never served; wait for the refusal.
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; i++) {
        const int probe = connect_loopback(station_port(s));
        refused = probe < 0 && errno == ECONNREFUSED;
        if (probe >= 0) (void)close(probe);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(refused);
    int second = -1;
    for (int i = 0; i < 2500 && second < 0; i++) {
        second = connect_loopback(station_port(s));
        if (second < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(second, 0) << "the port was not opened again";
    send_text(second, REQUEST);
    EXPECT_EQ(receive_to_end(second).bytes, "two");
    (void)close(second);
    EXPECT_TRUE(station_wait_done(s, GUARD_MS));
    EXPECT_EQ(station_connections(s), 2);
    EXPECT_EQ(station_request(s), std::string(REQUEST) + REQUEST);
    station_stop(s);
}
