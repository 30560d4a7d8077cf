// shutdown_test.cpp - end-to-end tests of the orderly end on SIGINT and SIGTERM, sent while the
// scripted station holds the connection at a known point of the stream

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace
{

//==== Signals at a station event ====

const char SENT[] = "sent"; // the event the scripts raise once their bytes are out

// A test that sends its signal once the station has sent everything up to the point under
// test and the recorder shows (in a file or on standard error) that it has taken in all but
// the last, unfinished piece. Only then is the outcome fixed: the signal is acted upon at the
// recorder's next wait for the network.
class ShutdownTest : public RecorderTest
{
  protected:
    // signal_when: wait for the event SENT and then for `ready`, both bounded, and send `sig`.
    void signal_when(const std::function<bool()> &ready, int sig)
    {
        ASSERT_TRUE(station_wait_event(station, SENT, 20000)) << "the station never got there";
        ASSERT_TRUE(wait_until(ready)) << "the recorder never got there; stderr so far:\n"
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

    // file_has: whether the track file `name` holds exactly `size` bytes now.
    std::function<bool()> file_has(const std::string &name, long size) const
    {
        std::string where = path(name);
        return [where, size] { return file_size_of(where) == size; };
    }

    // err_has: whether standard error holds `text` now.
    std::function<bool()> err_has(const std::string &text) const
    {
        return [this, text] { return child_err().find(text) != std::string::npos; };
    }
};

// held_script: the request awaited, `bytes` sent, the last `tail` bytes in three pieces, the
// event raised, the connection held open.
std::vector<station_step> held_script(const std::string &bytes, size_t tail = 0)
{
    std::vector<station_step> script = {await_request()};
    if (bytes.size() > tail) script.push_back(send_bytes(bytes.substr(0, bytes.size() - tail), 4));
    if (tail > 0) script.push_back(send_bytes(bytes.substr(bytes.size() - tail), 3, 5));
    script.push_back(raise_event(SENT));
    script.push_back(hold_open());
    return script;
}

// shutdown_lines: what -v adds after the signal line and the end-of-file report.
std::string shutdown_lines()
{
    return "shutting down..\ndone shutting down..\n";
}

//==== The track "Cut" ====

// Block 1 is junk, then the title Cut. Cut's audio has 960 bytes of junk before its first
// 418-byte frame and fills blocks 2 to 5, appended whole: 7232 + 3 * 8192 = 31808 bytes, of
// which 31808 mod 418 = 40 belong to an unfinished frame. Then comes the pending part of block 6.
const int CUT_INTERVAL = 8192;
const long CUT_APPENDED = 31808;

// cut_audio: Cut's audio, five blocks of it.
std::string cut_audio()
{
    return audio_of(960, frames_418(100), 5 * CUT_INTERVAL, 3);
}

// cut_stream: header, block 1 with the title, the four appended blocks, `pending` bytes more.
std::string cut_stream(size_t pending)
{
    const std::string audio = cut_audio();
    return icy_header("Cutter", CUT_INTERVAL) +
           icy_body(junk(CUT_INTERVAL, 9) + audio.substr(0, 4 * CUT_INTERVAL), CUT_INTERVAL,
                    {{1, title_block("Cut")}}) +
           audio.substr(4 * CUT_INTERVAL, pending);
}

// cut_status: the status lines up to Cut's fourth appended block; with the relay on
// (`pre_buffering`) those after an append show the audio held back.
std::string cut_status(bool pre_buffering = false)
{
    std::string lines = "\n" + status_line("Cut", 0);
    for (long count : {7232L, 15424L, 23616L, CUT_APPENDED})
        lines += status_line("Cut", count, pre_buffering);
    return lines;
}

//==== Inside a running track ====

// The signal falls while the recorder waits for the rest of a block (or its length byte):
// the part received is cut to whole frames of the first frame's length and ends the track.
// With nothing of it received, or less than the unfinished frame, the cut is below 1 and
// nothing is written.
struct InTrackRow {
    const char *name;
    int sig;
    size_t pending; // bytes of the next block sent; 8192 is all of it, without its length byte
    std::vector<std::string> args;
    bool verbose;
    bool relay;
};

class ShutdownInTrack : public ShutdownTest, public ::testing::WithParamInterface<InTrackRow>
{
};

TEST_P(ShutdownInTrack, PendingBlockEndsTheTrackOnAFrame)
{
    const InTrackRow &row = GetParam();
    start_station(held_script(cut_stream(row.pending), row.pending));
    spawn_recorder(row.args);

    signal_when(file_has("Cut.mp3", CUT_APPENDED), row.sig);
    run_result r = finish_orderly();

    const long file_size = CUT_APPENDED + static_cast<long>(row.pending);
    const long cut = static_cast<long>(row.pending) - file_size % FRAME_418;
    std::string out = console_start(CUT_INTERVAL, icy_header("Cutter", CUT_INTERVAL));
    if (row.verbose) out += first_frame_lines(960, FRAME_418);
    out += caught_line(row.sig);
    if (row.verbose) {
        out += ending_lines(cut, static_cast<int>(row.pending), file_size, FRAME_418);
        out += shutdown_lines();
    }
    // While pre-buffering (-s), the audio held back is never written out.
    EXPECT_TRUE(same_bytes(out, r.out));
    EXPECT_TRUE(same_bytes(cut_status(row.relay), r.err));
    const long written = cut > 0 ? cut : 0;
    expect_files("", {{"Cut.mp3", cut_audio().substr(960, CUT_APPENDED + written)}});
}

const InTrackRow in_track_rows[] = {
    // 500 bytes: file_size 32308, 32308 mod 418 = 122, so 378 bytes end the track.
    {"sigint_in_a_block", SIGINT, 500, {}, false, false},
    {"sigterm_in_a_block", SIGTERM, 500, {}, false, false},
    {"verbose_in_a_block", SIGINT, 500, {"-v"}, true, false},
    // 100 bytes: 31908 mod 418 = 140, the cut is -40.
    {"cut_below_zero", SIGTERM, 100, {"-v"}, true, false},
    // Right after an append, before any byte of the next block: the cut is -40 again.
    {"no_byte_of_the_next_block", SIGINT, 0, {"-v"}, true, false},
    // The whole block, waiting for its length byte: 40000 mod 418 = 290, 7902 bytes.
    {"sigint_awaiting_the_length_byte", SIGINT, 8192, {}, false, false},
    {"sigterm_awaiting_the_length_byte", SIGTERM, 8192, {"-v"}, true, false},
    // Four chunks, 31808 bytes, are held in the pre-buffer and stay there.
    {"while_pre_buffering", SIGTERM, 500, {"-s"}, false, true},
    {"while_pre_buffering_verbose", SIGINT, 8192, {"-s", "-v"}, true, true},
};

INSTANTIATE_TEST_SUITE_P(Shutdown, ShutdownInTrack, ::testing::ValuesIn(in_track_rows), row_name());

//==== Before any track ====

// While the recorder waits for the response header, no file is touched and nothing but the
// signal line (and with -v the shutdown lines) is printed.
struct BeforeHeaderRow {
    const char *name;
    int sig;
    size_t header_sent; // bytes of the response header sent before the event
    std::vector<std::string> args;
    bool verbose;
};

class ShutdownBeforeHeader : public ShutdownTest,
                             public ::testing::WithParamInterface<BeforeHeaderRow>
{
};

TEST_P(ShutdownBeforeHeader, OnlyTheSignalLine)
{
    const BeforeHeaderRow &row = GetParam();
    const std::string header = icy_header("Mute", 8192).substr(0, row.header_sent);
    start_station(held_script(header));
    spawn_recorder(row.args);

    signal_when([] { return true; }, row.sig);
    run_result r = finish_orderly();

    EXPECT_TRUE(same_bytes(caught_line(row.sig) + (row.verbose ? shutdown_lines() : ""), r.out));
    EXPECT_TRUE(same_bytes("", r.err));
    expect_files("", {});
}

const BeforeHeaderRow before_header_rows[] = {
    {"nothing_sent", SIGTERM, 0, {}, false},
    {"nothing_sent_verbose", SIGINT, 0, {"-v"}, true},
    {"half_a_header", SIGINT, 20, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Shutdown, ShutdownBeforeHeader, ::testing::ValuesIn(before_header_rows),
                         row_name());

// In the metadata loop before the first title: no file is created.
TEST_F(ShutdownTest, BeforeTheFirstTitleNoFile)
{
    const std::string header = icy_header("Early", 8192);
    const std::string audio = audio_of(0, frames_417(60), 3 * 8192);
    start_station(held_script(header + icy_body(audio.substr(0, 2 * 8192 + 3000), 8192, {})));
    spawn_recorder({"-v"});

    signal_when(err_has(status_line("", 16384)), SIGINT);
    run_result r = finish_orderly();

    EXPECT_TRUE(
        same_bytes(console_start(8192, header) + caught_line(SIGINT) + shutdown_lines(), r.out));
    EXPECT_TRUE(same_bytes(status_line("", 8192) + status_line("", 16384), r.err));
    expect_files("", {});
}

// Quiet mode: no track file at any time; the signal line and the connection closed.
struct QuietRow {
    const char *name;
    int sig;
    std::vector<std::string> args;
    bool verbose;
};

class ShutdownQuiet : public ShutdownTest, public ::testing::WithParamInterface<QuietRow>
{
};

TEST_P(ShutdownQuiet, NoFileEver)
{
    const QuietRow &row = GetParam();
    const std::string header = icy_header("Hush", 8192);
    const std::string audio = audio_of(0, frames_417(80), 4 * 8192);
    start_station(held_script(
        header + icy_body(audio.substr(0, 3 * 8192 + 3000), 8192, {{1, title_block("Q")}})));
    spawn_recorder(row.args);

    signal_when(err_has(status_line("Q", 16384)), row.sig);
    run_result r = finish_orderly();

    EXPECT_TRUE(same_bytes(console_start(8192, header) + caught_line(row.sig) +
                               (row.verbose ? shutdown_lines() : ""),
                           r.out));
    EXPECT_TRUE(same_bytes(
        "\n" + status_line("Q", 0) + status_line("Q", 8192) + status_line("Q", 16384), r.err));
    expect_files("", {});
}

const QuietRow quiet_rows[] = {
    {"sigint", SIGINT, {"-q"}, false},
    {"sigterm_verbose", SIGTERM, {"-q", "-v"}, true},
};

INSTANTIATE_TEST_SUITE_P(Shutdown, ShutdownQuiet, ::testing::ValuesIn(quiet_rows), row_name());

//==== At the start of a track ====

// The first track has begun but none of its first block was appended: no frame length is
// known, so ending it reports an empty file; the empty file is closed and the exit is still 0.
struct FirstBlockRow {
    const char *name;
    int sig;
    size_t pending; // bytes of the track's first block sent
    std::vector<std::string> args;
    bool verbose;
};

class ShutdownFirstBlock : public ShutdownTest, public ::testing::WithParamInterface<FirstBlockRow>
{
};

TEST_P(ShutdownFirstBlock, EmptyFileReported)
{
    const FirstBlockRow &row = GetParam();
    const std::string header = icy_header("Cutter", CUT_INTERVAL);
    start_station(held_script(
        header + icy_body(junk(CUT_INTERVAL, 9), CUT_INTERVAL, {{1, title_block("Cut")}}) +
            cut_audio().substr(0, row.pending),
        row.pending));
    spawn_recorder(row.args);

    signal_when(file_has("Cut.mp3", 0), row.sig);
    run_result r = finish_orderly();

    EXPECT_TRUE(same_bytes(console_start(CUT_INTERVAL, header) + caught_line(row.sig) +
                               (row.verbose ? shutdown_lines() : ""),
                           r.out));
    EXPECT_TRUE(same_bytes("\n" + status_line("Cut", 0) + "error: empty file\n", r.err));
    expect_files("", {{"Cut.mp3", ""}});
}

const FirstBlockRow first_block_rows[] = {
    {"right_after_the_track_began", SIGINT, 0, {}, false},
    {"during_the_first_block", SIGTERM, 3000, {}, false},
    {"during_the_first_block_verbose", SIGINT, 3000, {"-v"}, true},
};

INSTANTIATE_TEST_SUITE_P(Shutdown, ShutdownFirstBlock, ::testing::ValuesIn(first_block_rows),
                         row_name());

// A later track's first block is arriving: what came of it is written from its first byte,
// without a frame search, cut to whole frames of the previous track's length (417), although
// its own frames are 418 bytes: 5000 mod 417 = 413, so 4587 bytes. A ends as in a normal
// track change: 24428 mod 417 = 242, 7950 bytes of block 4.
TEST_F(ShutdownTest, LaterTrackFirstBlockCutWithThePreviousFrameLength)
{
    const int interval = 8192;
    const std::string header = icy_header("Hasty", interval);
    const std::string a_audio = audio_of(0, frames_417(80), 4 * interval);
    const std::string b_audio = audio_of(50, frames_418(20, 1), 5000, 1);
    start_station(held_script(
        header + icy_body(a_audio, interval, {{1, title_block("A")}, {4, title_block("B")}}) +
            b_audio,
        b_audio.size()));
    spawn_recorder({"-v"});

    signal_when(file_has("B.mp3", 0), SIGTERM);
    run_result r = finish_orderly();

    EXPECT_TRUE(same_bytes(console_start(interval, header) + first_frame_lines(148, FRAME_417) +
                               ending_lines(7950, interval, 24428, FRAME_417) +
                               caught_line(SIGTERM) + ending_lines(4587, 5000, 5000, FRAME_417) +
                               shutdown_lines(),
                           r.out));
    EXPECT_TRUE(same_bytes("\n" + status_line("A", 0) + status_line("A", 8044) +
                               status_line("A", 16236) + "\n" + status_line("B", 0),
                           r.err));
    expect_files("", {{"A.mp3", a_audio.substr(8340, 24186)}, {"B.mp3", b_audio.substr(0, 4587)}});
}

// The signal falls while a metadata block is read: the track was already ended with the block
// before it (7902 bytes, as a track change does), and the metadata in the buffer is never
// written as audio, nor is the end written twice. No file for the next title.
TEST_F(ShutdownTest, DuringAMetadataBlockNoFinalWrite)
{
    const std::string title = title_block("Next");
    start_station(held_script(cut_stream(CUT_INTERVAL) + title.substr(0, 11), 11));
    spawn_recorder({"-v"});

    signal_when(file_has("Cut.mp3", 39710), SIGTERM);
    run_result r = finish_orderly();

    EXPECT_TRUE(same_bytes(console_start(CUT_INTERVAL, icy_header("Cutter", CUT_INTERVAL)) +
                               first_frame_lines(960, FRAME_418) +
                               ending_lines(7902, CUT_INTERVAL, 40000, FRAME_418) +
                               caught_line(SIGTERM) + shutdown_lines(),
                           r.out));
    EXPECT_TRUE(same_bytes(cut_status(), r.err));
    expect_files("", {{"Cut.mp3", cut_audio().substr(960, 39710)}});
}

} // namespace
