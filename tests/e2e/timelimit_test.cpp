// timelimit_test.cpp - end-to-end tests of -T: the run ends at its time limit as on a stop
// signal, while it records, across the reconnects and the pauses of -r, and in each wait where
// nothing comes (a connect, a name look-up, a TLS handshake, a response header, a playlist, a
// stalled stream)
//
// A run with -T N must end no sooner than N s after the test started it, and within SLACK_MS
// after that: room for a busy machine to start the sanitizer build and for the test to see the
// end, never a measure of speed. The stall time stays at its 30 s, so every wait here would
// outlast the hang guard but for the limit. Positions in the comments are audio bytes of one
// connection, metadata left out; frames are the 417-byte ones (FF FB 90 64).

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

const int INTERVAL = 1000;
const long long SLACK_MS = 3000; // how long after its limit a run may be seen ending

// One run and how long it took, as the test saw it.
struct timed_run {
    run_result result;
    long long ms;
};

class TimeLimitTest : public RecorderTest
{
  protected:
    // run_timed: run `binary` with `args` in the test's directory to its end (hang guard 20 s),
    // timed from just before the start.
    timed_run run_timed(const std::vector<std::string> &args,
                        const std::string &binary = kestrune_binary())
    {
        const auto start = std::chrono::steady_clock::now();
        child = spawn_program(binary, args, dir);
        EXPECT_GT(child.pid, 0) << "the recorder did not start";
        run_result r = finish_recorder();
        const auto took = std::chrono::steady_clock::now() - start;
        return {r, std::chrono::duration_cast<std::chrono::milliseconds>(took).count()};
    }
};

// expect_ended_at_limit: the run ended by itself with status 0, neither killed by the hang
// guard nor by a signal, no sooner than its limit of `seconds` and within SLACK_MS after it.
void expect_ended_at_limit(const timed_run &run, int seconds)
{
    expect_clean_end(run.result);
    EXPECT_GE(run.ms, seconds * 1000LL) << "the run ended before its time limit";
    EXPECT_LE(run.ms, seconds * 1000LL + SLACK_MS) << "the run went on past its time limit";
}

//==== Recording up to the limit ====

// The title Show comes after block 1 and Second after block 3. Show begins with the first
// frame after 1000, at 3 * 417 = 1251, and keeps the frames that end by 3000, up to
// 7 * 417 = 2919; frame 7 (2919 to 3336) runs across Second's announcement and begins Second.
const size_t SHOW_START = 1251;
const size_t SECOND_START = 2919;

// Blocks 1 to 4 come at once, then one block every 100 ms for 8 s, far past the limit of 3 s.
// The run ends at its limit: Show whole, Second cut after its last whole frame, each frame as
// the station sent it. Second holds at least what the first 10 paced blocks confirm, which came
// 2 s before the limit: 14000 bytes, whose last frame confirmed by the header after it ends at
// 33 * 417 = 13761.
TEST_F(TimeLimitTest, RecordsUntilTheLimitThenEndsOnAWholeFrame)
{
    const int blocks = 84;
    const std::string audio =
        audio_of(0, frames_417(blocks * INTERVAL / FRAME_417 + 1), blocks * INTERVAL);
    const std::map<int, std::string> titles = {{1, title_block("Show")},
                                               {3, title_block("Second")}};
    const std::string header = icy_header("Timed", INTERVAL);
    const std::string body = icy_body(audio, INTERVAL, titles);
    const std::string burst = icy_body(audio.substr(0, 4 * INTERVAL), INTERVAL, titles);
    start_station({await_request(), send_bytes(header + burst),
                   send_bytes(body.substr(burst.size()), blocks - 4, 100), hold_open()});

    const timed_run run = run_timed(recorder_args({"-c", "-T", "3"}));

    expect_ended_at_limit(run, 3);
    EXPECT_TRUE(same_bytes(console_start(INTERVAL, header) + "Current Track: Show\n" +
                               "Current Track: Second\n" + time_limit_line(3),
                           run.result.out));
    EXPECT_TRUE(same_bytes("", run.result.err));
    EXPECT_TRUE(station_wait_client_closed(station, 20000));
    EXPECT_EQ(list_files(dir), (std::vector<std::string>{"Second.mp3", "Show.mp3"}));
    EXPECT_TRUE(same_bytes(audio.substr(SHOW_START, SECOND_START - SHOW_START),
                           read_file(path("Show.mp3"))));
    const std::string second = read_file(path("Second.mp3"));
    EXPECT_EQ(0u, second.size() % FRAME_417) << second.size() << " bytes: not whole frames";
    EXPECT_TRUE(same_bytes(audio.substr(SECOND_START, second.size()), second));
    EXPECT_GE(second.size(), 13761 - SECOND_START) << "Second stopped growing before the limit";
}

//==== With -r ====

// The first connection: the title A after block 1, so A begins at 1251; the server closes
// after 5500 bytes, inside block 6, and the last whole frame ends at 13 * 417 = 5421.
const std::string audio1 = audio_of(0, frames_417(20, 1), 5500);
const std::string header1 = icy_header("Again", INTERVAL);
const std::string body1 = icy_body(audio1, INTERVAL, {{1, title_block("A")}});
const std::string closed_read = "error in read: the server closed the connection\n";
const std::string closed_lost =
    "connection lost (the server closed the connection), reconnecting in ";

// trying: the line of -r that begins try n.
std::string trying(int port, int n)
{
    return "reconnecting to 127.0.0.1:" + std::to_string(port) + ", try " + std::to_string(n) +
           "\n";
}

class TimeLimitRetrying : public TimeLimitTest
{
  protected:
    void TearDown() override
    {
        (void)unsetenv("KESTRUNE_RETRY_UNIT_MS");
        TimeLimitTest::TearDown();
    }

    void start_sequence(const std::vector<std::vector<station_step>> &scripts)
    {
        station = station_start_sequence(scripts);
        ASSERT_NE(station, nullptr) << "the station did not start";
    }
};

// The limit counts from the start of the run, not of a connection: the server closes, the
// recorder comes back after its pause of 10 ms, and the second connection falls silent after
// 3600 bytes. Its title is A again, so A goes on with all its whole frames, from its first at
// 100 (after 100 bytes of junk) to 100 + 8 * 417 = 3436. The limit ends the wait there.
TEST_F(TimeLimitRetrying, CountsFromTheStartAcrossAReconnect)
{
    const std::string audio2 = audio_of(100, frames_417(20, 2), 3600);
    start_sequence({{await_request(), send_bytes(header1 + body1, 3), close_connection()},
                    {await_request(),
                     send_bytes(header1 + icy_body(audio2, INTERVAL, {{1, title_block("A")}}), 3),
                     hold_open()}});
    ASSERT_EQ(0, setenv("KESTRUNE_RETRY_UNIT_MS", "10", 1));

    const timed_run run = run_timed(recorder_args({"-r", "-c", "-T", "2"}));

    expect_ended_at_limit(run, 2);
    const std::string start = console_start(INTERVAL, header1);
    EXPECT_TRUE(
        same_bytes(start + "Current Track: A\n" + start + time_limit_line(2), run.result.out));
    EXPECT_TRUE(same_bytes(closed_read + closed_lost + "10 ms\n" + trying(station_port(station), 1),
                           run.result.err));
    expect_files("", {{"A.mp3", audio1.substr(1251, 5421 - 1251) + audio2.substr(100, 3336)}});
    EXPECT_EQ(2, station_connections(station));
}

// The pauses count too, and the limit ends one at once. With the pauses of a real run (1, 2,
// 4 and 8 s) the server closes and every later connect is refused: the tries come at about 1,
// 3 and 7 s, and the limit of 9 s falls 2 s into the pause of 8 s after the third, which
// would last until 15 s.
TEST_F(TimeLimitRetrying, EndsAPauseBetweenTries)
{
    start_sequence({{await_request(), send_bytes(header1 + body1, 3), close_connection()}});
    (void)unsetenv("KESTRUNE_RETRY_UNIT_MS");

    const timed_run run = run_timed(recorder_args({"-r", "-c", "-T", "9"}));

    expect_ended_at_limit(run, 9);
    EXPECT_TRUE(
        same_bytes(console_start(INTERVAL, header1) + "Current Track: A\n" + time_limit_line(9),
                   run.result.out));
    const int port = station_port(station);
    const std::string refused = std::string("connect failed: ") + strerror(ECONNREFUSED);
    std::string err = closed_read + closed_lost + "1 s\n";
    for (int n = 1; n <= 3; n++)
        err += trying(port, n) + refused + "\ntry " + std::to_string(n) + " failed (" + refused +
               "), reconnecting in " + std::to_string(1 << n) + " s\n";
    EXPECT_TRUE(same_bytes(err, run.result.err));
    expect_files("", {{"A.mp3", audio1.substr(1251, 5421 - 1251)}});
}

// A SIGALRM that another process sends is not the limit: the run goes on until its own limit
// ends it, here in the wait for the rest of a block that never comes.
TEST_F(TimeLimitTest, AnAlarmFromAnotherProcessIsNotTheLimit)
{
    const std::string audio = audio_of(0, frames_417(10, 5), 3500);
    const std::string header = icy_header("Alarmed", INTERVAL);
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, INTERVAL, {{1, title_block("On")}})),
                   raise_event("sent"), hold_open()});
    const auto start = std::chrono::steady_clock::now();
    spawn_recorder({"-c", "-T", "3"});
    ASSERT_TRUE(station_wait_event(station, "sent", 20000));
    ASSERT_TRUE(
        wait_until([&] { return child_out().find("Current Track: On\n") != std::string::npos; }));
    ASSERT_TRUE(signal_child(child, SIGALRM));
    const timed_run run = {finish_recorder(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count()};

    expect_ended_at_limit(run, 3);
    EXPECT_TRUE(
        same_bytes(console_start(INTERVAL, header) + "Current Track: On\n" + time_limit_line(3),
                   run.result.out));
    EXPECT_TRUE(same_bytes("", run.result.err));
    expect_files("", {{"On.mp3", audio.substr(1251, 3336 - 1251)}});
}

//==== Waits where nothing comes ====

// Where the run is left waiting when the limit comes.
enum wait_place {
    AT_CONNECT, // a connect to a listener whose queue is full, never answered
    AT_LOOK_UP, // the look-up of a name, in a resolver that never answers (the shim)
    AT_STATION  // on a connection to the station, which plays the row's script
};

struct WaitRow {
    const char *name;
    wait_place place;
    std::string url;                  // AT_STATION: "" for -h and -p, else {station} stands
                                      // for 127.0.0.1:PORT
    std::vector<station_step> script; // AT_STATION: what the station does
    std::string out;                  // standard output before the time limit's line
    std::map<std::string, std::string> files;
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const WaitRow &row, std::ostream *os)
{
    *os << row.name;
}

class TimeLimitWait : public TimeLimitTest, public ::testing::WithParamInterface<WaitRow>
{
  protected:
    void TearDown() override
    {
        if (filler >= 0) (void)close(filler);
        if (listener >= 0) (void)close(listener);
        TimeLimitTest::TearDown();
    }

    int listener = -1; // AT_CONNECT: the listener with the full queue
    int filler = -1;   // AT_CONNECT: the connection that fills it
};

// The stream of the stalled row: the title Held after block 1, then blocks 2 and 3 and 500
// bytes of block 4, then nothing. Held begins at 1251; of the 3500 bytes, the last whole frame
// ends at 8 * 417 = 3336.
const std::string stalled_audio = audio_of(0, frames_417(10, 4), 3500);
const std::string stalled_header = icy_header("Stalled", INTERVAL);

std::vector<WaitRow> wait_rows()
{
    const std::string pls_head =
        "HTTP/1.0 200 OK\r\nContent-Type: audio/x-scpls\r\nContent-Length: 200\r\n\r\n";
    // clang-format off
    return {
        {"connect", AT_CONNECT, "", {}, "", {}},
        {"name_look_up", AT_LOOK_UP, "", {}, "", {}},
        // The station takes the connection and never answers the TLS ClientHello.
        {"tls_handshake", AT_STATION, "https://{station}/live", {hold_open()}, "", {}},
        {"response_header", AT_STATION, "",
         {await_request(), send_bytes("ICY 200 OK\r\nicy-name:Half\r\n"), hold_open()}, "", {}},
        // A playlist body that stops 189 bytes short of its Content-Length.
        {"playlist_body", AT_STATION, "http://{station}/listen.pls",
         {await_request(1), send_bytes(pls_head + "[playlist]\n"), hold_open()}, "", {}},
        {"stalled_stream", AT_STATION, "",
         {await_request(),
          send_bytes(stalled_header +
                     icy_body(stalled_audio, INTERVAL, {{1, title_block("Held")}})),
          hold_open()},
         console_start(INTERVAL, stalled_header) + "Current Track: Held\n",
         {{"Held.mp3", stalled_audio.substr(1251, 3336 - 1251)}}},
    };
    // clang-format on
}

// Wherever the run waits for what does not come, the limit ends the wait at once: only its
// line is said, the tracks keep their whole frames and the status is 0.
TEST_P(TimeLimitWait, EndsTheWaitAtTheLimit)
{
    const WaitRow &row = GetParam();
    std::vector<std::string> args;
    std::string binary = kestrune_binary();
    if (row.place == AT_CONNECT) {
        int port = 0;
        listener = listen_full(&port, &filler);
        ASSERT_GE(listener, 0) << "cannot set up a listener with a full queue";
        args = {"-h", "127.0.0.1", "-p", std::to_string(port)};
    } else if (row.place == AT_LOOK_UP) {
        binary = "/usr/bin/env";
        args = {"LD_PRELOAD=" KESTRUNE_SILENT_RESOLVER_SHIM,
                KESTRUNE_PLAIN_BIN,
                "-h",
                "station.kestrune.test",
                "-p",
                "8000"};
    } else {
        start_station(row.script);
        const std::string at = "127.0.0.1:" + std::to_string(station_port(station));
        std::string url = row.url;
        const std::string token = "{station}";
        if (url.find(token) != std::string::npos) url.replace(url.find(token), token.size(), at);
        args = url.empty() ? recorder_args({}) : std::vector<std::string>{url};
    }
    for (const char *arg : {"-c", "-T", "2"})
        args.push_back(arg);

    const timed_run run = run_timed(args, binary);

    expect_ended_at_limit(run, 2);
    EXPECT_TRUE(same_bytes(row.out + time_limit_line(2), run.result.out));
    EXPECT_TRUE(same_bytes("", run.result.err));
    expect_files("", row.files);
    if (row.place == AT_STATION) {
        EXPECT_TRUE(station_wait_client_closed(station, 20000));
    }
}

INSTANTIATE_TEST_SUITE_P(TimeLimit, TimeLimitWait, ::testing::ValuesIn(wait_rows()), row_name());

} // namespace
