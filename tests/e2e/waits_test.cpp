// waits_test.cpp - end-to-end tests of the recorder's waits for the network: how often a
// slowly arriving block wakes it, how few writes the blocks of one receive take, a signal that
// falls just before a wait, two signals at once

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

// Every stream here has metadata every 4000 bytes, the title in block 1 and 417-byte frames
// from audio byte 0. The frame straddling the end of block 1 (3753 to 4170) goes nowhere, so
// every track begins at audio byte 10 * 417 = 4170.
const int INTERVAL = 4000;
const size_t TRACK_START = 4170;

const char SENT[] = "sent"; // the event the scripts raise once their bytes are out

// count_of: how often `needle` occurs in `text`.
size_t count_of(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

//==== Wakeups per block ====

const char STRACE[] = "/usr/bin/strace";

// strace_works: whether strace is installed and can trace a child here (it needs ptrace,
// which a container may deny).
bool strace_works()
{
    if (access(STRACE, X_OK) != 0) return false;
    const std::string dir = make_temp_dir();
    if (dir.empty()) return false;
    child_t c = spawn_program(STRACE, {"-o", "/dev/null", "/bin/true"}, dir);
    run_result traced = wait_child(c);
    remove_tree(dir);
    return !traced.timed_out && traced.status == 0;
}

// trace_lines: the lines of the strace output at `path` that record a `call`.
std::vector<std::string> trace_lines(const std::string &path, const std::string &call)
{
    std::vector<std::string> found;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);)
        if (line.find(" " + call + "(") != std::string::npos) found.push_back(line);
    return found;
}

// main_mask_changes: the rt_sigprocmask calls of the traced program's main thread (the pid
// of the trace's first line) from the one that blocks the stop signals (SIGINT, SIGALRM and
// SIGTERM, which strace lists by number) on.
size_t main_mask_changes(const std::string &path)
{
    std::istringstream lines(read_file(path));
    std::string main_pid; // with the blank after it
    size_t changes = 0;
    bool blocked = false;
    for (std::string line; std::getline(lines, line);) {
        if (main_pid.empty()) main_pid = line.substr(0, line.find(' ') + 1);
        if (line.compare(0, main_pid.size(), main_pid) != 0) continue;
        if (line.find(" rt_sigprocmask(") == std::string::npos) continue;
        blocked =
            blocked || line.find("rt_sigprocmask(SIG_BLOCK, [INT ALRM TERM]") != std::string::npos;
        if (blocked) changes++;
    }
    return changes;
}

// receive_length: the byte count a traced recvfrom line asked for, or -1 when the line is not
// one. The count comes after the data, which strace prints quoted and escaped, so it is taken
// from the end of the argument list.
long receive_length(const std::string &line)
{
    static const std::regex tail(", ([0-9]+), [A-Z_|0-9]+, NULL, NULL\\) = ");
    std::smatch found;
    std::string::const_iterator from = line.begin();
    long length = -1;
    for (; std::regex_search(from, line.end(), found, tail); from = found[0].second)
        length = std::stol(found[1].str());
    return length;
}

class WaitsTest : public RecorderTest
{
  protected:
    void TearDown() override
    {
        if (!trace_dir.empty()) remove_tree(trace_dir);
        RecorderTest::TearDown();
    }

    // run_traced: the build without the sanitizers, so that every traced call is the
    // program's own, run with the station's -h and -p and `extra` to its end under strace,
    // which traces `calls` into the file `trace`.
    run_result run_traced(const std::string &calls, const std::vector<std::string> &extra)
    {
        trace_dir = make_temp_dir();
        EXPECT_FALSE(trace_dir.empty());
        trace = trace_dir + "/trace";
        std::vector<std::string> args = {"-f", "-e",  "trace=" + calls,
                                         "-o", trace, KESTRUNE_PLAIN_BIN};
        for (const std::string &arg : recorder_args(extra))
            args.push_back(arg);
        child = spawn_program(STRACE, args, dir);
        if (child.pid <= 0) {
            ADD_FAILURE() << "strace did not start";
            return run_result{-1, false, 0, "", ""};
        }
        return finish_recorder();
    }

    std::string trace_dir; // holds the trace; removed at the end of the test
    std::string trace;     // the trace of run_traced
};

// Six blocks after the first arrive in 40 pieces of about 100 bytes, 5 ms apart. The receive
// asks the socket to wake it only once the rest of the block is there, so each block costs one
// wakeup (ppoll) and one receive; a socket left at its low-water mark of one byte wakes the
// recorder for every piece, 40 times a block. The signals stay blocked outside the waits, so a
// wait costs no change of the signal mask. The build without the sanitizers runs under strace,
// so that every traced call is the program's own. The track is as without pacing: audio bytes
// 4170 up to the last whole frame of 7 * 4000 = 28000 bytes, 4170 + 57 * 417 = 27939.
TEST_F(WaitsTest, PacedBlockWakesTheRecorderAboutOnce)
{
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace a child here";
    const int paced_blocks = 6;
    const std::string audio = audio_of(0, frames_417(68), 7 * INTERVAL);
    const std::string header = icy_header("Paced", INTERVAL);
    std::vector<station_step> script = {
        await_request(), send_bytes(header + block_of(audio, INTERVAL, 1) + title_block("Slow"))};
    for (int k = 2; k <= 1 + paced_blocks; k++)
        script.push_back(send_bytes(block_of(audio, INTERVAL, k) + std::string(1, '\0'), 40, 5));
    script.push_back(close_connection());
    start_station(script);

    run_result r = run_traced("recvfrom,ppoll,rt_sigprocmask", {});

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(1, r.status) << "the station's close ends the run as a failure";
    // Each block's status shows the track's whole frames so far: those ending by 8000, 12000,
    // ... 28000 bytes, 9, 18, 28, 37, 47 and 57 frames of 417.
    std::string status = "\n" + status_line("Slow", 0);
    for (long size : {3753L, 7506L, 11676L, 15429L, 19599L, 23769L})
        status += status_line("Slow", size);
    EXPECT_TRUE(failed_read(status, "error in read: ", r.err));
    expect_files("", {{"Slow.mp3", audio.substr(TRACK_START, 27939 - TRACK_START)}});

    // One wakeup per paced block, besides those for the connect and the response header.
    // Twice the paced blocks leaves room for a block whose pieces come unevenly, and stays far
    // below the 6 * 40 = 240 wakeups of one per piece.
    const std::vector<std::string> wakeups = trace_lines(trace, "ppoll");
    EXPECT_LE(wakeups.size(), static_cast<size_t>(2 * paced_blocks))
        << wakeups.size() << " wakeups for " << paced_blocks << " paced blocks";
    // The receives of more than one byte (the response header and the length bytes are read
    // one byte at a time): block 1 and the title block once each, the end of the stream once,
    // and a paced block once, after its wakeup: a receive before the wait would find the socket
    // that the last one emptied still empty. Two a block leaves room for a block whose pieces
    // come unevenly; the receive before each wait would make it three, one per piece 40.
    size_t block_receives = 0;
    for (const std::string &line : trace_lines(trace, "recvfrom"))
        if (receive_length(line) > 1) block_receives++;
    EXPECT_LE(block_receives, static_cast<size_t>(2 * paced_blocks + 3))
        << block_receives << " receives of more than a byte";
    // The signals are blocked once, as the handlers are installed, and let in by the waits'
    // ppoll alone: a mask blocked and restored around each wait would be two calls a wakeup.
    // Only the main thread's calls from the handlers' block on count: the console's writer
    // thread, started before it, blocks every signal in calls of its own.
    EXPECT_EQ(1u, main_mask_changes(trace));
}

//==== Writes of blocks received at once ====

// Twenty blocks arrive in one send, and the recorder, its status line off, takes in all that
// has arrived at each receive: the frames of the blocks one receive brings go to the track in
// one writev, straight from the receive buffer, not one writev a block. The send of 80 KB
// comes in a few receives, so ten writes leave room; one a block would be twenty. The track is
// audio bytes 4170 up to the last whole frame of 20 * 4000 = 80000 bytes: 191 frames of 417
// end at 79647.
TEST_F(WaitsTest, BlocksReceivedAtOnceGoOutInOneWrite)
{
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace a child here";
    const int blocks = 20;
    const std::string audio = audio_of(0, frames_417(200), blocks * INTERVAL);
    const std::string header = icy_header("Batch", INTERVAL);
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, INTERVAL, {{1, title_block("Together")}})),
                   close_connection()});

    run_result r = run_traced("writev", {"-c"});

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(1, r.status) << "the station's close ends the run as a failure";
    EXPECT_TRUE(failed_read("", "error in read: ", r.err));
    expect_files("", {{"Together.mp3", audio.substr(TRACK_START, 79647 - TRACK_START)}});
    const size_t writes = trace_lines(trace, "writev").size();
    EXPECT_GE(writes, 1u);
    EXPECT_LE(writes, static_cast<size_t>(blocks / 2))
        << writes << " writes for " << blocks << " blocks";
}

//==== A signal just before the wait ====

// The station sends block 1 with the title Held, block 2, and 3000 bytes of block 3, then
// falls silent. Once every byte is in, the shim raises SIGTERM as the recorder begins to wait
// for the rest of block 3: after every check of the note, right before the ppoll. Only a
// signal held until the wait lets it in can end the run; one delivered before the wait began
// leaves it sleeping until the hang guard. The track ends on the last whole frame of 11000 audio
// bytes: 4170 + 16 * 417 = 10842, 6672 bytes, of which block 3 gave 6672 - 3753 = 2919 (block 2
// ended it at 7923).
TEST_F(WaitsTest, SignalJustBeforeTheWaitEndsTheRun)
{
    const std::string audio = audio_of(0, frames_417(27), 11000);
    const std::string header = icy_header("Window", INTERVAL);
    const std::string body =
        icy_body(audio.substr(0, 2 * INTERVAL), INTERVAL, {{1, title_block("Held")}}) +
        audio.substr(2 * INTERVAL);
    start_station({await_request(), send_bytes(header + body), raise_event(SENT), hold_open()});

    std::vector<std::string> args = {"LD_PRELOAD=" KESTRUNE_SIGNAL_WINDOW_SHIM,
                                     "KESTRUNE_SHIM_RAISE_AFTER=" +
                                         std::to_string(header.size() + body.size()),
                                     KESTRUNE_PLAIN_BIN};
    for (const std::string &arg : recorder_args({"-v"}))
        args.push_back(arg);
    child = spawn_program("/usr/bin/env", args, dir);
    ASSERT_GT(child.pid, 0);
    run_result r = finish_recorder();

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(console_start(INTERVAL, header) +
                               "header is sane at: 0\nframe size ok with: 417\n"
                               "\ncaught sig: 15, bailing\n"
                               "ending file with: 2919\nbuffer_size: 3000\nfile_size: 6672\n"
                               "frame_size:417\n"
                               "shutting down..\ndone shutting down..\n",
                           r.out));
    EXPECT_TRUE(same_bytes("\n" + status_line("Held", 0) + status_line("Held", 3753), r.err));
    expect_files("", {{"Held.mp3", audio.substr(TRACK_START, 10842 - TRACK_START)}});
}

//==== Two signals at once ====

// SIGTERM and SIGINT are sent one right after the other while the recorder waits for block 3,
// having written block 2's whole frames (4170 up to 7923: 3753 bytes) and shown them on the
// status line. Only the first is noted; the shutdown runs once, for it.
TEST_F(WaitsTest, TwoSignalsAtOnceShutDownOnceForTheFirst)
{
    const std::string audio = audio_of(0, frames_417(20), 2 * INTERVAL);
    const std::string header = icy_header("Twice", INTERVAL);
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, INTERVAL, {{1, title_block("Two")}})),
                   raise_event(SENT), hold_open()});
    spawn_recorder({"-v"});

    ASSERT_TRUE(station_wait_event(station, SENT, 20000)) << "the station never got there";
    ASSERT_TRUE(wait_until([this] { return child_err().find("[3753]") != std::string::npos; }))
        << "the recorder never showed block 2; stderr so far:\n"
        << child_err();
    ASSERT_TRUE(signal_child(child, SIGTERM));
    ASSERT_TRUE(signal_child(child, SIGINT));
    run_result r = finish_recorder();

    expect_clean_end(r);
    // Block 3 is in hand with nothing of it received: it gives the track 0 of its 0 bytes.
    EXPECT_TRUE(same_bytes(console_start(INTERVAL, header) +
                               "header is sane at: 0\nframe size ok with: 417\n"
                               "\ncaught sig: 15, bailing\n"
                               "ending file with: 0\nbuffer_size: 0\nfile_size: 3753\n"
                               "frame_size:417\n"
                               "shutting down..\ndone shutting down..\n",
                           r.out));
    // The title opens Two as block 1 ends, empty; block 2 brings it to 3753 bytes.
    EXPECT_TRUE(same_bytes("\n" + status_line("Two", 0) + status_line("Two", 3753), r.err));
    EXPECT_EQ(1u, count_of(r.out + r.err, "caught sig"));
    expect_files("", {{"Two.mp3", audio.substr(TRACK_START, 7923 - TRACK_START)}});
}

} // namespace
