// netfaults_test.cpp - real network faults between a station and the recorder, each on a host
// of its own (network namespaces linked through a wire namespace): a silent partition, packet
// loss, the link down, the station's name moving, a small MTU, delay with jitter. What the tracks
// hold is checked against what the station logged it sent.
//
// The station is tools/station in the server host, paced in real time at 128 kbit/s (16000
// audio bytes a second), serving a file of 417-byte frames (FF FB 90 64) whose frame k carries k
// in its payload, from frame 0 for every listener. Its one title comes at the first metadata
// point, after 8192 audio bytes. It logs each piece its sends took, with the monotonic clock,
// which the test shares. The recorder runs in the recorder host with -r -t 2 (-t 30 under loss:
// see its row), its pauses in units of 100 ms (KESTRUNE_RETRY_UNIT_MS): 100 ms, 200 ms, 400 ms
// ... up to 6 s. Each test ends by stopping the station, so that the recorder reads every byte
// the last connection was sent before the close.

#include "e2e_helpers.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifndef KESTRUNE_STATION_BIN
#define KESTRUNE_STATION_BIN ""
#endif

namespace
{

const char IP[] = "/usr/sbin/ip";
const char STATION_NAME[] = "station.kestrune.test";
const char TITLE[] = "Song";
const int PORT = 8000;
const int INTERVAL = 8192;
const int STALL_SECONDS = 2;
const int RETRY_UNIT_MS = 100;
const int MOST_PAUSE_MS = 60 * RETRY_UNIT_MS;
const int BYTES_PER_SECOND = 16000;

// 9000 frames are 3753000 bytes, about 234 s of audio: no test plays the file to its end, so
// every frame number in a track names one place in a listener's stream.
const int FRAMES = 9000;
const std::string audio = frames_417(FRAMES, 7);

// The first title ends at 8192: the first track begins with the first frame that begins after
// it, frame 20 (19 * 417 = 7923 < 8192 <= 20 * 417 = 8340). A later connection of the same title
// goes on in the same file from its first trusted frame, frame 0.
const int FIRST_FRAME = 20;

// What was sent up to this long before a fault must be in the tracks.
const long long SETTLED_MS = 500;

// The watcher's polling step, and how late it may see a line the recorder wrote.
const int POLL_MS = 20;
const int SEEN_LATE_MS = 250;

long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

//==== What the station sent ====

// One line of the station's --sent-log: a piece listener `listener` was sent at `ms`, after
// which it had been sent `audio` audio bytes in all.
struct sent_piece {
    int listener;
    long long ms;
    long long audio;
};

std::vector<sent_piece> read_sent(const std::string &path)
{
    std::vector<sent_piece> pieces;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return pieces;
    sent_piece p;
    while (fscanf(f, "%d %lld %lld", &p.listener, &p.ms, &p.audio) == 3)
        pieces.push_back(p);
    (void)fclose(f);
    return pieces;
}

// sent_by: the audio bytes `listener` had been sent by `ms` (the end of the log: -1).
long long sent_by(const std::vector<sent_piece> &log, int listener, long long ms = -1)
{
    long long most = 0;
    for (const sent_piece &p : log)
        if (p.listener == listener && (ms < 0 || p.ms <= ms)) most = std::max(most, p.audio);
    return most;
}

int listeners_in(const std::vector<sent_piece> &log)
{
    int most = 0;
    for (const sent_piece &p : log)
        most = std::max(most, p.listener);
    return most;
}

//==== What the tracks hold ====

// read_frames: the frame numbers of `track` in order. Every 417 bytes must be frame k of the
// station's file, whole and byte for byte, k read from its payload's first two bytes.
::testing::AssertionResult read_frames(const std::string &track, std::vector<int> *numbers)
{
    if (track.size() % FRAME_417 != 0)
        return ::testing::AssertionFailure()
               << "the track's " << track.size() << " bytes are no whole number of frames";
    for (size_t at = 0; at < track.size(); at += FRAME_417) {
        const int k = (unsigned char)track[at + 4] + 255 * (unsigned char)track[at + 5];
        if (k >= FRAMES ||
            track.compare(at, FRAME_417, audio, (size_t)k * FRAME_417, FRAME_417) != 0)
            return ::testing::AssertionFailure()
                   << "the track's bytes at " << at << " are not a frame of the station's";
        numbers->push_back(k);
    }
    return ::testing::AssertionSuccess();
}

// A run of consecutive frame numbers in a track: one connection's audio.
struct frame_run {
    int first, last;
};

std::vector<frame_run> runs_of(const std::vector<int> &numbers)
{
    std::vector<frame_run> runs;
    for (int k : numbers) {
        if (runs.empty() || k != runs.back().last + 1)
            runs.push_back({k, k});
        else
            runs.back().last = k;
    }
    return runs;
}

// A connection of the recording: the station's log, the listener it was there, and when a
// fault cut its audio off (-1: the station closed it, so the recorder read all it was sent).
struct connection {
    std::vector<sent_piece> log;
    int listener;
    long long cut_ms;
};

// expect_track: `track` is the connections' frames, one run each in order: the first from
// FIRST_FRAME, later ones from frame 0; none the station had not sent whole; all it had sent
// whole SETTLED_MS before the cut, or to the end when the station closed.
void expect_track(const std::string &track, const std::vector<connection> &connections)
{
    std::vector<int> numbers;
    ASSERT_TRUE(read_frames(track, &numbers));
    const std::vector<frame_run> runs = runs_of(numbers);
    ASSERT_EQ(connections.size(), runs.size()) << "one run of frames per connection";
    for (size_t i = 0; i < runs.size(); i++) {
        const connection &c = connections[i];
        const long long whole = sent_by(c.log, c.listener) / FRAME_417;
        EXPECT_EQ(i == 0 ? FIRST_FRAME : 0, runs[i].first) << "connection " << i + 1;
        EXPECT_LT(runs[i].last, whole) << "connection " << i + 1 << ": a frame never sent";
        if (c.cut_ms < 0) {
            EXPECT_EQ(whole - 1, runs[i].last) << "connection " << i + 1 << ": frames missing";
        } else {
            const long long settled = sent_by(c.log, c.listener, c.cut_ms - SETTLED_MS);
            EXPECT_GE(runs[i].last + 1, settled / FRAME_417)
                << "connection " << i + 1 << ": frames sent before the fault are missing";
        }
    }
}

//==== The recorder's lines ====

const std::string closed = "the server closed the connection";
const std::string closed_read = "error in read: " + closed + "\n";
const std::string stalled =
    "no data from the server for " + std::to_string(STALL_SECONDS) + " s: the stream has stalled";
const std::string timed_out = std::string("connect failed: ") + strerror(ETIMEDOUT);

std::string pause_text(int ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string lost(const std::string &reason, int pause_ms)
{
    return "connection lost (" + reason + "), reconnecting in " + pause_text(pause_ms) + "\n";
}

std::string trying(int n)
{
    return std::string("reconnecting to ") + STATION_NAME + ":" + std::to_string(PORT) + ", try " +
           std::to_string(n) + "\n";
}

// failed_try: try n's failure for `reason`, its pause, and the next try.
std::string failed_try(int n, const std::string &reason, int pause_ms)
{
    return reason + "\n" + "try " + std::to_string(n) + " failed (" + reason +
           "), reconnecting in " + pause_text(pause_ms) + "\n" + trying(n + 1);
}

// failed_tries: the tries after a drop that fail with one of `reasons`, as many as `err` holds
// from `at` on, each pause twice the one before up to MOST_PAUSE_MS; then the try that
// connects. Returns the text and sets *tries to the failed ones.
std::string failed_tries(const std::string &err, size_t at, const std::vector<std::string> &reasons,
                         int *tries)
{
    std::string text = trying(1);
    int pause = RETRY_UNIT_MS;
    *tries = 0;
    for (int n = 1;; n++) {
        pause = std::min(pause * 2, MOST_PAUSE_MS);
        std::string next;
        for (const std::string &reason : reasons) {
            const std::string line = failed_try(n, reason, pause);
            if (err.compare(at + text.size(), line.size(), line) == 0) next = line;
        }
        if (next.empty()) return text;
        text += next;
        *tries = n;
    }
}

// expect_stopped_tail: after the station's stop, the recorder's last connection closed: what
// follows the drop line can only be refused tries, up to the SIGINT.
void expect_stopped_tail(const std::string &tail)
{
    const std::string refused = std::string("connect failed: ") + strerror(ECONNREFUSED);
    const std::string try_line = std::string("reconnecting to ") + STATION_NAME + ":";
    size_t at = 0;
    while (at < tail.size()) {
        const size_t end = tail.find('\n', at);
        ASSERT_NE(std::string::npos, end) << tail;
        const std::string line = tail.substr(at, end - at);
        EXPECT_TRUE(line.rfind(try_line, 0) == 0 || line == refused || line.rfind("try ", 0) == 0)
            << "after the stop: " << line;
        at = end + 1;
    }
}

// Lines of the recorder's standard error as the test saw them come, with the time each was
// first seen.
struct timed_line {
    long long ms;
    std::string text;
};

struct line_watch {
    std::string path;
    size_t taken = 0;
    std::vector<timed_line> lines;
};

void take_lines(line_watch *w)
{
    const std::string text = read_file(w->path);
    for (size_t end = text.find('\n', w->taken); end != std::string::npos;
         end = text.find('\n', w->taken)) {
        w->lines.push_back({now_ms(), text.substr(w->taken, end - w->taken + 1)});
        w->taken = end + 1;
    }
}

// wait_line: watch until a line beginning with `text` has come, at most `timeout_ms`. Returns
// when it was first seen, or -1.
long long wait_line(line_watch *w, const std::string &text, int timeout_ms)
{
    const long long until = now_ms() + timeout_ms;
    for (;;) {
        take_lines(w);
        for (const timed_line &l : w->lines)
            if (l.text.rfind(text, 0) == 0) return l.ms;
        if (now_ms() >= until) return -1;
        (void)usleep(POLL_MS * 1000);
    }
}

// watch_for: keep watching for `ms` milliseconds.
void watch_for(line_watch *w, long long ms)
{
    const long long until = now_ms() + ms;
    while (now_ms() < until) {
        take_lines(w);
        (void)usleep(POLL_MS * 1000);
    }
}

//==== The test network ====

std::string hosts_naming(const std::string &address)
{
    return "127.0.0.1 localhost\n" + address + " " + STATION_NAME + "\n";
}

// A running station: its process in the server host and its log.
struct station_proc {
    child_t child{-1, "", "", ""};
    std::string log;
};

class NetFaults : public RecorderTest
{
  protected:
    void SetUp() override
    {
        RecorderTest::SetUp();
        const std::string missing = net_missing();
        if (!missing.empty()) GTEST_SKIP() << "network faults not tested: " << missing;
        ASSERT_EQ(0, setenv("KESTRUNE_RETRY_UNIT_MS", std::to_string(RETRY_UNIT_MS).c_str(), 1));
        write_file(path("audio.mp3"), audio);
        ASSERT_EQ(0, mkdir(path("tracks").c_str(), 0755));
        ASSERT_TRUE(net_make(&net, "nf", hosts_naming(SERVER_ADDRESS)));
    }

    void TearDown() override
    {
        if (child.pid > 0) {
            (void)signal_child(child, SIGKILL);
            (void)wait_child(child);
        }
        for (station_proc *s : {&first, &second})
            stop_station(s);
        net_remove(&net);
        (void)unsetenv("KESTRUNE_RETRY_UNIT_MS");
        RecorderTest::TearDown();
    }

    // start_station: the station on `address` in the server host, logging into `name`.
    void start_station(station_proc *s, const std::string &address, const std::string &name)
    {
        s->log = path(name);
        s->child = spawn_program(
            IP,
            net_exec(net.server, KESTRUNE_STATION_BIN,
                     {"--file", path("audio.mp3"), "--titles", TITLE, "--title-every-seconds",
                      "100000", "--metaint", std::to_string(INTERVAL), "--address", address,
                      "--port", std::to_string(PORT), "--sent-log", s->log}),
            dir);
        ASSERT_GT(s->child.pid, 0);
        ASSERT_TRUE(wait_until([&] {
            return read_file(s->child.out_path).find("listening on") != std::string::npos;
        })) << "the station did not start: "
            << read_file(s->child.err_path);
    }

    static void stop_station(station_proc *s)
    {
        if (s->child.pid <= 0) return;
        (void)signal_child(s->child, SIGTERM);
        (void)wait_child(s->child);
    }

    // start_recorder: the recorder in its host, with `stall_seconds` as -t.
    void start_recorder(int stall_seconds = STALL_SECONDS)
    {
        child = spawn_program(IP,
                              net_exec(net.recorder, kestrune_binary(),
                                       {"-h", STATION_NAME, "-p", std::to_string(PORT), "-r", "-t",
                                        std::to_string(stall_seconds), "-d", path("tracks"), "-c"}),
                              dir);
        ASSERT_GT(child.pid, 0);
        watch.path = child.err_path;
    }

    // wait_sent: until listener `listener` of `s` has been sent `seconds` of audio (hang guard).
    void wait_sent(const station_proc &s, int listener, int seconds)
    {
        ASSERT_TRUE(wait_until(
            [&] {
                take_lines(&watch);
                return sent_by(read_sent(s.log), listener) >= (long long)seconds * BYTES_PER_SECOND;
            },
            seconds * 1000 + 20000))
            << "listener " << listener << " never got " << seconds
            << " s of audio; the recorder said:\n"
            << read_file(watch.path);
    }

    // finish: stop `s`, wait for the recorder to read the close, then SIGINT; the run's end.
    run_result finish(station_proc *s)
    {
        stop_station(s);
        EXPECT_LE(0, wait_line(&watch, lost(closed, RETRY_UNIT_MS), 20000))
            << "the recorder never read the close";
        EXPECT_TRUE(signal_child(child, SIGINT));
        run_result r = finish_recorder();
        expect_clean_end(r);
        EXPECT_EQ(std::vector<std::string>{std::string(TITLE) + ".mp3"},
                  list_files(path("tracks")));
        return r;
    }

    // smoothed_rtt_ms: the round trip the kernel measured on the recorder's connection (ss's
    // "rtt:SRTT/VAR"), or -1.
    double smoothed_rtt_ms()
    {
        child_t c = spawn_program(IP, net_exec(net.recorder, "/usr/bin/ss", {"-tin"}), dir);
        const run_result r = wait_child(c);
        const size_t at = r.out.find(" rtt:");
        return at == std::string::npos ? -1 : std::stod(r.out.substr(at + 5));
    }

    std::string track() const
    {
        return read_file(path("tracks/") + TITLE + ".mp3");
    }

    test_net net;
    station_proc first, second;
    line_watch watch;
};

//==== A connection that survives the fault ====

// The fault's start and end on the running network, around `seconds` of recording.
struct steady_row {
    const char *name;
    std::function<bool(test_net *)> before; // on the network before the recorder starts
    std::function<bool(test_net *)> start;  // after 3 s of audio
    std::function<bool(test_net *)> end;
    int seconds;       // how long the fault lasts
    bool drops;        // the fault is a drop rule whose counter must have dropped packets
    int least_rtt_ms;  // the round trip the recorder's connection must have seen, or 0
    int stall_seconds; // the recorder's -t
};

void PrintTo(const steady_row &row, std::ostream *out)
{
    *out << row.name;
}

bool nothing(test_net *)
{
    return true;
}

class NetFaultsSteady : public NetFaults, public ::testing::WithParamInterface<steady_row>
{
};

// No message, one connection, and every byte the station sent in the track, its frames whole
// and in order.
TEST_P(NetFaultsSteady, OneConnectionEveryByte)
{
    const steady_row &row = GetParam();
    ASSERT_TRUE(row.before(&net));
    ASSERT_NO_FATAL_FAILURE(start_station(&first, SERVER_ADDRESS, "sent.log"));
    ASSERT_NO_FATAL_FAILURE(start_recorder(row.stall_seconds));
    ASSERT_NO_FATAL_FAILURE(wait_sent(first, 1, 3));
    ASSERT_TRUE(row.start(&net));
    watch_for(&watch, row.seconds * 1000LL);
    if (row.least_rtt_ms > 0) {
        EXPECT_LE(row.least_rtt_ms, smoothed_rtt_ms()) << "the delay is not on the connection";
    }
    if (row.drops) {
        EXPECT_LT(0, net_dropped(net)) << "the fault dropped nothing";
    }
    ASSERT_TRUE(row.end(&net));
    ASSERT_NO_FATAL_FAILURE(wait_sent(first, 1, row.seconds + 5));
    run_result r = finish(&first);

    const std::string drop = closed_read + lost(closed, RETRY_UNIT_MS);
    ASSERT_EQ(0u, r.err.rfind(drop, 0)) << "a message before the station stopped:\n" << r.err;
    expect_stopped_tail(r.err.substr(drop.size()));
    const std::vector<sent_piece> log = read_sent(first.log);
    EXPECT_EQ(1, listeners_in(log));
    expect_track(track(), {{log, 1, -1}});
}

const steady_row steady_rows[] = {
    // 10 % of the IPv4 packets lost, both ways, for a minute: TCP sends them again. A segment
    // lost again and again waits out a retransmission timeout that doubles from 200 ms, so now
    // and then (one run in eight, tried here) nothing arrives for more than 2 s: a true stall at
    // -t 2. At the default -t 30 it takes losing one segment eight times in a row, which a
    // minute of this loss all but never brings.
    {"loss_10_percent_for_a_minute", nothing,
     [](test_net *n) { return net_drop(*n, "numgen random mod 100 < 10"); },
     [](test_net *n) { return net_heal(*n); }, 60, true, 0, 30},
    // Every link at 576 bytes from the start: segments of 536 bytes at most.
    {"mtu_576", [](test_net *n) { return net_mtu(*n, 576); }, nothing, nothing, 10, false, 0,
     STALL_SECONDS},
    // 200 ms +- 100 ms each way from the start, a round trip of about 400 ms: far below the stall
    // time, so no stall, however the delay varies; the round trip is never below 200 ms.
    {"delay_200ms_jitter_100ms", [](test_net *n) { return net_delay(n, 200, 100); }, nothing,
     nothing, 20, false, 200, STALL_SECONDS},
};

INSTANTIATE_TEST_SUITE_P(NetFaults, NetFaultsSteady, ::testing::ValuesIn(steady_rows), row_name());

//==== An outage ====

struct outage_row {
    const char *name;
    std::function<bool(const test_net &)> cut;
    std::function<bool(const test_net &)> heal;
    int seconds;                      // how long the outage lasts
    std::vector<std::string> reasons; // why a try fails meanwhile
};

void PrintTo(const outage_row &row, std::ostream *out)
{
    *out << row.name;
}

class NetFaultsOutage : public NetFaults, public ::testing::WithParamInterface<outage_row>
{
};

// The stall is reported within the stall time and a second of the cut; every try times out
// within the stall time, the pauses doubling; the first try begun after the heal connects (the
// one under way at the heal may still time out), and the same title goes on in the same file:
// the first connection's frames up to the cut, the second's from its first to its close.
TEST_P(NetFaultsOutage, StallThenTriesThenTheSameTrack)
{
    const outage_row &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_station(&first, SERVER_ADDRESS, "sent.log"));
    ASSERT_NO_FATAL_FAILURE(start_recorder());
    ASSERT_NO_FATAL_FAILURE(wait_sent(first, 1, 3));
    const long long cut_ms = now_ms();
    ASSERT_TRUE(row.cut(net));
    const long long cut_done_ms = now_ms();
    const long long stall_ms = wait_line(&watch, stalled, (STALL_SECONDS + 5) * 1000);
    ASSERT_LE(0, stall_ms) << "no stall reported";
    EXPECT_LE(stall_ms - cut_done_ms, (STALL_SECONDS + 1) * 1000 + SEEN_LATE_MS);
    watch_for(&watch, row.seconds * 1000LL - (now_ms() - cut_done_ms));
    ASSERT_TRUE(row.heal(net));
    const long long heal_ms = now_ms();
    ASSERT_NO_FATAL_FAILURE(wait_sent(first, 2, 7)); // more than 60 units: the pauses start again
    run_result r = finish(&first);

    std::string expected = stalled + "\n" + lost(stalled, RETRY_UNIT_MS);
    int tries = 0;
    expected += failed_tries(r.err, expected.size(), row.reasons, &tries);
    EXPECT_LE(2, tries) << r.err; // the outage outlasts at least two tries
    expected += closed_read + lost(closed, RETRY_UNIT_MS);
    ASSERT_EQ(0u, r.err.rfind(expected, 0)) << r.err;
    expect_stopped_tail(r.err.substr(expected.size()));

    int begun_after_heal = 0;
    for (const timed_line &l : watch.lines) {
        if (l.text == closed_read) break;
        if (l.ms > heal_ms && l.text.rfind("reconnecting to ", 0) == 0) begun_after_heal++;
    }
    EXPECT_GE(1, begun_after_heal) << "the tries after the heal:\n" << r.err;

    const std::vector<sent_piece> log = read_sent(first.log);
    EXPECT_EQ(2, listeners_in(log));
    expect_track(track(), {{log, 1, cut_ms}, {log, 2, -1}});
}

const outage_row outage_rows[] = {
    // Every IPv4 packet between the hosts dropped in silence for a minute, ARP still answered.
    {"silent_partition_60s",
     [](const test_net &n) { return net_drop(n, ""); },
     net_heal,
     60,
     {timed_out}},
    // The recorder host's cable pulled for 10 s: its carrier is gone, and a try whose address
    // is no longer resolved to a link-layer one fails at once.
    {"link_down_10s",
     [](const test_net &n) { return net_link(n, false); },
     [](const test_net &n) { return net_link(n, true); },
     10,
     {timed_out, std::string("connect failed: ") + strerror(EHOSTUNREACH)}},
};

INSTANTIATE_TEST_SUITE_P(NetFaults, NetFaultsOutage, ::testing::ValuesIn(outage_rows), row_name());

//==== The name moves ====

// The station's name moves to the server's second address between tries while the first one
// has gone silent (its station stopped and its packets dropped): the tries to the old address
// time out; once the hosts file names the new one, the next try records from it, the same
// title in the same file.
TEST_F(NetFaults, NameMovesBetweenTries)
{
    ASSERT_NO_FATAL_FAILURE(start_station(&first, SERVER_ADDRESS, "old.log"));
    ASSERT_NO_FATAL_FAILURE(start_station(&second, SERVER_SECOND_ADDRESS, "new.log"));
    ASSERT_NO_FATAL_FAILURE(start_recorder());
    ASSERT_NO_FATAL_FAILURE(wait_sent(first, 1, 3));
    const long long cut_ms = now_ms();
    const std::string old_address = SERVER_ADDRESS;
    ASSERT_TRUE(net_drop(net, "ip saddr " + old_address));
    ASSERT_TRUE(net_drop(net, "ip daddr " + old_address));
    stop_station(&first);
    ASSERT_LE(0, wait_line(&watch, "try 1 failed", (STALL_SECONDS * 2 + 5) * 1000))
        << "no try to the old address failed";
    ASSERT_TRUE(net_hosts(net, hosts_naming(SERVER_SECOND_ADDRESS)));
    ASSERT_NO_FATAL_FAILURE(wait_sent(second, 1, 7));
    run_result r = finish(&second);

    std::string expected = stalled + "\n" + lost(stalled, RETRY_UNIT_MS);
    int tries = 0;
    expected += failed_tries(r.err, expected.size(), {timed_out}, &tries);
    EXPECT_LE(1, tries) << r.err;
    expected += closed_read + lost(closed, RETRY_UNIT_MS);
    ASSERT_EQ(0u, r.err.rfind(expected, 0)) << r.err;
    expect_stopped_tail(r.err.substr(expected.size()));

    const std::vector<sent_piece> old_log = read_sent(first.log);
    const std::vector<sent_piece> new_log = read_sent(second.log);
    EXPECT_EQ(1, listeners_in(old_log));
    EXPECT_EQ(1, listeners_in(new_log));
    expect_track(track(), {{old_log, 1, cut_ms}, {new_log, 1, -1}});
}

} // namespace
