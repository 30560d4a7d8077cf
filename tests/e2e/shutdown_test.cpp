// shutdown_test.cpp - end-to-end tests of the orderly end on SIGINT and SIGTERM, sent while the
// scripted station holds the connection at a known point of the stream

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace
{

//==== The stream "Cutter" ====

// Block 1 is junk and ends with the title Cut; the track's audio fills blocks 2 to 7, with
// 960 bytes of junk before its first 418-byte frame (audio byte 8192 + 960 = 9152). Offsets
// below count in that audio, block 2 beginning at 0:
//   block 2 ends at 8192:  (8192 - 960) / 418 = 17 frames,  7106 bytes, 126 pending
//   block 3 ends at 16384: 36 frames, 15048 bytes, 376 pending
//   block 4 ends at 24576: 56 frames, 23408 bytes, 208 pending
//   block 5 ends at 32768: 76 frames, 31768 bytes, 40 pending
//   block 6 ends at 40960: 95 frames, 39710 bytes, 290 pending; frame 96 is 40670..41088
const int INTERVAL = 8192;
const char STATION_NAME[] = "Cutter";
const int FIRST_FRAME = 960;
const long AFTER_BLOCK_5 = 31768;
const long AFTER_BLOCK_6 = 39710;

// track_audio: the audio of blocks 2 to 7.
std::string track_audio()
{
    return audio_of(FIRST_FRAME, frames_418(120, 3), 6 * INTERVAL, 3);
}

// cut_track: `length` bytes of Cut's file, from its first frame.
std::string cut_track(long length)
{
    return track_audio().substr(FIRST_FRAME, static_cast<size_t>(length));
}

// cutter_stream: the header and `blocks` whole blocks, each with its length byte and the
// titles in `metas`, then `pending` bytes of the next block.
std::string cutter_stream(int blocks, const std::map<int, std::string> &metas, size_t pending = 0)
{
    const std::string audio = junk(INTERVAL, 9) + track_audio();
    const size_t whole = static_cast<size_t>(blocks) * INTERVAL;
    return icy_header(STATION_NAME, INTERVAL) + icy_body(audio.substr(0, whole), INTERVAL, metas) +
           audio.substr(whole, pending);
}

const std::map<int, std::string> cut_only = {{1, title_block("Cut")}};

// cut_status: the status lines up to the end of block 5. The line for a block is drawn once
// the metadata after it is read, so block 6 never gets one in these runs.
std::string cut_status()
{
    std::string lines = status_line("", INTERVAL) + "\n" + status_line("Cut", 0);
    for (long count : {7106L, 15048L, 23408L, AFTER_BLOCK_5})
        lines += status_line("Cut", count);
    return lines;
}

std::string start_lines()
{
    return console_start(INTERVAL, icy_header(STATION_NAME, INTERVAL));
}

std::string cut_found()
{
    return first_frame_lines(INTERVAL + FIRST_FRAME, FRAME_418);
}

const char SHUTDOWN_LINES[] = "shutting down..\ndone shutting down..\n";

//==== Signals at a station event ====

const char SENT[] = "sent"; // the event the scripts raise once their bytes are out

// What the recorder shows once it has taken in all it will before the signal; the pending
// rest of the bytes are in its socket by then.
enum ready_sign {
    READY_AT_ONCE, // nothing: the station's event is enough
    READY_FILE,    // the file `sign` holds `sign_size` bytes
    READY_ERR      // standard error holds `sign`
};

struct ShutdownRow {
    const char *name;
    int sig;
    std::vector<std::string> args;
    std::string bytes; // everything the station sends before its event
    size_t tail;       // how many of them, at the end, go in three small pieces
    ready_sign ready;
    std::string sign;
    long sign_size;
    std::string out; // the expected standard output, and standard error
    std::string err;
    std::map<std::string, std::string> files;
};

// PrintTo: a failing row is shown by its name, not as a dump of its bytes.
void PrintTo(const ShutdownRow &row, std::ostream *os)
{
    *os << row.name;
}

class ShutdownRun : public RecorderTest
{
  protected:
    // is_ready: whether the recorder shows what `row` waits for.
    bool is_ready(const ShutdownRow &row) const
    {
        if (row.ready == READY_FILE) return file_size_of(path(row.sign)) == row.sign_size;
        if (row.ready == READY_ERR) return child_err().find(row.sign) != std::string::npos;
        return true;
    }

    // signal_when_ready: wait for the event SENT and for the row's sign, both bounded, and
    // send `sig`.
    void signal_when_ready(const ShutdownRow &row, int sig)
    {
        ASSERT_TRUE(station_wait_event(station, SENT, 20000)) << "the station never got there";
        ASSERT_TRUE(wait_until([&] { return is_ready(row); }))
            << "the recorder never got there; stderr so far:\n"
            << child_err() << "\nstdout so far:\n"
            << child_out();
        ASSERT_TRUE(signal_child(child, sig));
    }

    // finish_orderly: the run ended on the signal with status 0, in time, having closed the
    // connection.
    run_result finish_orderly()
    {
        run_result r = finish_recorder();
        expect_clean_end(r);
        EXPECT_TRUE(station_wait_client_closed(station, 20000));
        return r;
    }
};

class ShutdownAt : public ShutdownRun, public ::testing::WithParamInterface<ShutdownRow>
{
};

// held_script: the request awaited, `bytes` sent, the last `tail` of them in three pieces,
// the event raised, the connection held open.
std::vector<station_step> held_script(const std::string &bytes, size_t tail)
{
    std::vector<station_step> script = {await_request()};
    if (bytes.size() > tail) script.push_back(send_bytes(bytes.substr(0, bytes.size() - tail), 4));
    if (tail > 0) script.push_back(send_bytes(bytes.substr(bytes.size() - tail), 3, 5));
    script.push_back(raise_event(SENT));
    script.push_back(hold_open());
    return script;
}

TEST_P(ShutdownAt, EndsOnTheLastWholeFrame)
{
    const ShutdownRow &row = GetParam();
    start_station(held_script(row.bytes, row.tail));
    spawn_recorder(row.args);

    signal_when_ready(row, row.sig);
    run_result r = finish_orderly();

    EXPECT_TRUE(same_bytes(row.out, r.out)) << "standard output";
    EXPECT_TRUE(same_bytes(row.err, r.err)) << "standard error";
    expect_files("", row.files);
}

// shutdown_rows: one row per state the signal can find the recorder in. The ending lines give
// the bytes the block in hand gave the track, that block's length (0 when none of the next
// block has come), the track's length and its last frame's length.
std::vector<ShutdownRow> shutdown_rows()
{
    const std::string header = icy_header(STATION_NAME, INTERVAL);
    const std::string next_title = title_block("Next");
    const std::map<int, std::string> cut_then_next = {{1, title_block("Cut")}, {6, next_title}};
    // The block 6 title Next is read, so Cut ends: 39710 - 31768 = 7942 bytes of block 6.
    const std::string cut_ended = ending_lines(7942, INTERVAL, AFTER_BLOCK_6, FRAME_418);
    const std::string next_status = "\n" + status_line("Next", 0);
    // Before any title: frames from audio byte 0, blocks 1 and 2 and 3000 bytes of block 3.
    const std::string untitled =
        header + icy_body(frames_417(60), INTERVAL, {}).substr(0, 2 * 8193 + 3000);
    const std::string in_metadata = cutter_stream(6, cut_then_next);
    const std::string block_6_whole = cutter_stream(6, cut_only);

    // clang-format off
    return {
        // Connected, the request sent, no answer yet: no header was printed, no file made.
        {"nothing_of_the_header", SIGINT, {"-v"}, "", 0, READY_AT_ONCE, "", 0,
         caught_line(SIGINT) + SHUTDOWN_LINES, "", {}},
        {"half_a_header", SIGINT, {}, header.substr(0, 20), 0, READY_AT_ONCE, "", 0,
         caught_line(SIGINT), "", {}},
        // The chain holds from audio byte 0, but with no title nothing is recorded.
        {"before_the_first_title", SIGINT, {"-v"}, untitled, 3000,
         READY_ERR, status_line("", 2 * INTERVAL), 0,
         start_lines() + first_frame_lines(0, FRAME_417) + caught_line(SIGINT) + SHUTDOWN_LINES,
         status_line("", INTERVAL) + status_line("", 2 * INTERVAL), {}},
        // Block 5 taken, none of block 6 come: its 40 pending bytes are dropped.
        {"before_any_byte_of_a_block", SIGINT, {"-v"}, cutter_stream(5, cut_only), 0,
         READY_FILE, "Cut.mp3", AFTER_BLOCK_5,
         start_lines() + cut_found() + caught_line(SIGINT) +
             ending_lines(0, 0, AFTER_BLOCK_5, FRAME_418) + SHUTDOWN_LINES,
         cut_status(), {{"Cut.mp3", cut_track(AFTER_BLOCK_5)}}},
        // 100 bytes of block 6: 40 + 100 = 140, still short of a frame.
        {"within_the_last_frame", SIGINT, {"-v"}, cutter_stream(5, cut_only, 100), 100,
         READY_FILE, "Cut.mp3", AFTER_BLOCK_5,
         start_lines() + cut_found() + caught_line(SIGINT) +
             ending_lines(0, 100, AFTER_BLOCK_5, FRAME_418) + SHUTDOWN_LINES,
         cut_status(), {{"Cut.mp3", cut_track(AFTER_BLOCK_5)}}},
        // 500 bytes of block 6: 40 + 500 = 540 complete frame 77 (418 bytes), 122 dropped;
        // 31768 + 418 = 32186.
        {"in_a_block", SIGINT, {"-v"}, cutter_stream(5, cut_only, 500), 500,
         READY_FILE, "Cut.mp3", AFTER_BLOCK_5,
         start_lines() + cut_found() + caught_line(SIGINT) +
             ending_lines(418, 500, 32186, FRAME_418) + SHUTDOWN_LINES,
         cut_status(), {{"Cut.mp3", cut_track(32186)}}},
        // Block 6 whole, its length byte still to come: block 6 gave 7942 bytes, 290 dropped.
        {"awaiting_the_length_byte", SIGTERM, {"-v"},
         block_6_whole.substr(0, block_6_whole.size() - 1), INTERVAL,
         READY_FILE, "Cut.mp3", AFTER_BLOCK_6,
         start_lines() + cut_found() + caught_line(SIGTERM) + cut_ended + SHUTDOWN_LINES,
         cut_status(), {{"Cut.mp3", cut_track(AFTER_BLOCK_6)}}},
        // The length byte and 10 bytes of the metadata block after block 6: its title is never
        // read, the metadata is no audio, and no file is made for it.
        {"during_a_metadata_block", SIGINT, {"-v"},
         in_metadata.substr(0, in_metadata.size() - next_title.size() + 11), 11,
         READY_FILE, "Cut.mp3", AFTER_BLOCK_6,
         start_lines() + cut_found() + caught_line(SIGINT) + cut_ended + SHUTDOWN_LINES,
         cut_status(), {{"Cut.mp3", cut_track(AFTER_BLOCK_6)}}},
        // Next began at the end of block 6, in frame 96; none of block 7 came, so Next has no
        // whole frame and stays empty; a track of no frame reports a last frame length of 0.
        {"after_a_title_before_its_audio", SIGINT, {"-v"}, in_metadata, 0,
         READY_FILE, "Next.mp3", 0,
         start_lines() + cut_found() + cut_ended + caught_line(SIGINT) +
             ending_lines(0, 0, 0, 0) + SHUTDOWN_LINES,
         cut_status() + next_status,
         {{"Cut.mp3", cut_track(AFTER_BLOCK_6)}, {"Next.mp3", ""}}},
        // 200 bytes of block 7: 290 + 200 = 490 complete frame 96 (40670..41088), which
        // straddles the title and so is Next's.
        {"in_the_next_tracks_first_block", SIGINT, {"-v"}, cutter_stream(6, cut_then_next, 200),
         200, READY_FILE, "Next.mp3", 0,
         start_lines() + cut_found() + cut_ended + caught_line(SIGINT) +
             ending_lines(418, 200, 418, FRAME_418) + SHUTDOWN_LINES,
         cut_status() + next_status,
         {{"Cut.mp3", cut_track(AFTER_BLOCK_6)}, {"Next.mp3", track_audio().substr(40670, 418)}}},
        // Quiet: no chain, so neither frame lines nor ending lines; the status counts the
        // audio since the title, 8192 a block.
        {"quiet", SIGINT, {"-q", "-v"}, cutter_stream(5, cut_only, 500), 500,
         READY_ERR, status_line("Cut", 4 * INTERVAL), 0,
         start_lines() + caught_line(SIGINT) + SHUTDOWN_LINES,
         "\n" + status_line("Cut", 0) + status_line("Cut", INTERVAL) +
             status_line("Cut", 2 * INTERVAL) + status_line("Cut", 3 * INTERVAL) +
             status_line("Cut", 4 * INTERVAL),
         {}},
        // With -s every message is on standard error, and the 32186 bytes written were still
        // held back (below 56 KiB): the end hands them on to the player.
        {"while_pre_buffering", SIGINT, {"-s", "-v"}, cutter_stream(5, cut_only, 500), 500,
         READY_FILE, "Cut.mp3", AFTER_BLOCK_5,
         cut_track(32186),
         start_lines() + status_line("", INTERVAL) + cut_found() + "\n" + status_line("Cut", 0) +
             status_line("Cut", 7106, true) + status_line("Cut", 15048, true) +
             status_line("Cut", 23408, true) + status_line("Cut", AFTER_BLOCK_5, true) +
             caught_line(SIGINT) + ending_lines(418, 500, 32186, FRAME_418) + SHUTDOWN_LINES,
         {{"Cut.mp3", cut_track(32186)}}},
    };
    // clang-format on
}

INSTANTIATE_TEST_SUITE_P(Shutdown, ShutdownAt, ::testing::ValuesIn(shutdown_rows()), row_name());

//==== Two signals ====

// A second signal while the first one's shutdown runs (the recorder waiting in block 6, as in
// in_a_block): the first is the one reported, the steps run once, the exit is still 0. The
// second is sent once the first is seen caught: two pending at once reach the handler in an
// order of the kernel's choosing.
TEST_F(ShutdownRun, SecondSignalChangesNothing)
{
    start_station(held_script(cutter_stream(5, cut_only, 500), 500));
    spawn_recorder({"-v"});

    ASSERT_TRUE(station_wait_event(station, SENT, 20000));
    const std::string cut_path = path("Cut.mp3");
    ASSERT_TRUE(wait_until([&] { return file_size_of(cut_path) == AFTER_BLOCK_5; }));
    ASSERT_TRUE(signal_child(child, SIGTERM));
    ASSERT_TRUE(
        wait_until([&] { return child_out().find(caught_line(SIGTERM)) != std::string::npos; }));
    ASSERT_TRUE(signal_child(child, SIGINT));
    run_result r = finish_orderly();

    EXPECT_TRUE(same_bytes(start_lines() + cut_found() + caught_line(SIGTERM) +
                               ending_lines(418, 500, 32186, FRAME_418) + SHUTDOWN_LINES,
                           r.out));
    EXPECT_TRUE(same_bytes(cut_status(), r.err));
    expect_files("", {{"Cut.mp3", cut_track(32186)}});
}

} // namespace
