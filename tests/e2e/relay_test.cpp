// relay_test.cpp - end-to-end tests of relaying the recorded audio to standard output (-s): the
// relay is the tracks byte for byte and nothing else, and its pre-buffer lets go at the right piece

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

const int HANG_GUARD_MS = 20000; // a run of these tests takes well under a second

// ends_with: whether `text` ends with `tail`.
bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

//==== Frames ====

// MPEG-2 Layer III 8 kbit/s 24000 Hz frames are 24 bytes long (FF F3 14 C0) and 25 bytes with
// the padding bit (FF F3 16 C0); 8 padded and 333 plain ones make 8 * 25 + 333 * 24 = 8192
// bytes, exactly one block of 8192.
std::string block_of_24_25(unsigned char seed)
{
    return mpeg_frames(8, 25, 0xF3, 0x16, 0xC0, seed) +
           mpeg_frames(333, FRAME_24, 0xF3, 0x14, 0xC0, seed);
}

// frame_chain_length: the length of `bytes` when they are a chain of whole frames of the
// kinds these tests send, each header where the previous frame ends and the last frame ending
// at the very end; -1 (after a failure naming the offset) when they are not.
long frame_chain_length(const std::string &bytes)
{
    struct kind {
        const char *header;
        size_t length;
    };
    static const kind kinds[] = {
        {"\xFF\xFB\x90\x64", 417}, // MPEG-1 Layer III 128 kbit/s 44100 Hz
        {"\xFF\xFB\x92\x64", 418}, // the same, padded
        {"\xFF\xF3\x14\xC0", 24},  // MPEG-2 Layer III 8 kbit/s 24000 Hz
        {"\xFF\xF3\x16\xC0", 25},  // the same, padded
    };
    size_t at = 0;
    while (at < bytes.size()) {
        size_t length = 0;
        for (const kind &k : kinds)
            if (bytes.compare(at, 4, k.header) == 0) length = k.length;
        if (length == 0 || at + length > bytes.size()) {
            ADD_FAILURE() << "no whole frame at offset " << at << " of " << bytes.size();
            return -1;
        }
        at += length;
    }
    return static_cast<long>(at);
}

//==== Streams of these tests ====

// A stream: its interval, the audio (metadata left out) and the titles after given blocks.
struct relay_stream {
    int interval;
    std::string audio;
    std::map<int, std::string> titles; // block (from 1) -> title read after it
};

// body_of: the stream's body with its metadata.
std::string body_of(const relay_stream &s)
{
    std::map<int, std::string> metas;
    for (const auto &t : s.titles)
        metas[t.first] = title_block(t.second);
    return icy_body(s.audio, s.interval, metas);
}

// blocks_24_25: `lead` (8192 or 8193) bytes of junk, then 24- and 25-byte frames to the end of
// block `blocks`, blocks of 8192 bytes; from block 3 on every block is whole frames. Block 2
// holds 8192 * 2 - lead bytes of frames: lead 8192 fills it with one block of frames,
// lead 8193 with 8191 bytes, 7 padded and 334 plain frames (7 * 25 + 334 * 24 = 8191).
relay_stream blocks_24_25(int lead, int blocks)
{
    relay_stream s{8192, junk(lead, 3), {{1, "One"}}};
    if (lead == 8193)
        s.audio += mpeg_frames(7, 25, 0xF3, 0x16, 0xC0, 1) +
                   mpeg_frames(334, FRAME_24, 0xF3, 0x14, 0xC0, 1);
    else
        s.audio += block_of_24_25(1);
    for (int k = 3; k <= blocks; k++)
        s.audio += block_of_24_25(static_cast<unsigned char>(k));
    return s;
}

// frames_from_zero: 417-byte frames from audio byte 0 in blocks of `interval`, `blocks`
// blocks of them, with `titles`.
relay_stream frames_from_zero(int interval, int blocks, const std::map<int, std::string> &titles)
{
    const size_t length = static_cast<size_t>(interval) * static_cast<size_t>(blocks);
    return {interval, frames_417(static_cast<int>(length / FRAME_417 + 1)).substr(0, length),
            titles};
}

// body_until: the body up to the end of block `blocks` and the length byte 0 after it: the
// recorder, having taken the block and shown its status line, then waits for the next one.
std::string body_until(const relay_stream &s, int blocks)
{
    relay_stream part = s;
    part.audio = s.audio.substr(0, static_cast<size_t>(blocks) * static_cast<size_t>(s.interval));
    std::string body = body_of(part);
    if (body.empty() || body.back() != '\0') ADD_FAILURE() << "block " << blocks << " has a title";
    return body;
}

// junk_between_runs: blocks of 8192; 1000 bytes of junk, 46 frames of 417 bytes, 500 bytes of
// junk, 418-byte frames; 45000 audio bytes in all, the last block cut short; One after block
// 1, Two after block 4.
relay_stream junk_between_runs()
{
    const std::string audio = junk(1000, 4) + frames_417(46) + junk(500, 5) + frames_418(60, 1);
    return {8192, audio.substr(0, 45000), {{1, "One"}, {4, "Two"}}};
}

//==== Where the pre-buffer lets go ====

// Nothing is relayed while the pieces held add up to at most 57343 bytes and the next piece
// fits the 65536 of the pre-buffer; the piece that finds 57344 or more held, or does not fit,
// goes out with everything held before it. A piece is the frames one block completes for one
// track, in two parts when a frame straddles the block's start: that frame, then the block's
// own whole frames.
//
// Each case sends the stream up to the end of block `hold_after` and holds it open; once the
// status line shows what the tracks have, standard output is either empty or every track
// byte; SIGTERM then ends the run and the relay is the tracks, the held-back bytes included,
// and the last frame when no header after it came: the end of the run confirms it.
struct track_part {
    const char *name;
    long from; // audio byte of the track's first frame
    long to;   // audio byte after its last whole frame
};

struct SwitchRow {
    const char *name;
    relay_stream (*stream)();
    int hold_after; // blocks sent before the station holds the stream open
    std::vector<track_part> tracks;
    bool let_go;      // standard output has every track byte at the hold; else nothing
    long ended_frame; // bytes of the last frame that only the end of the run confirms
};

class RelaySwitch : public RecorderTest, public ::testing::WithParamInterface<SwitchRow>
{
};

TEST_P(RelaySwitch, HoldsBackUntilThePieceThatLetsGo)
{
    const SwitchRow &row = GetParam();
    const relay_stream s = row.stream();
    const std::string header = icy_header("Relay Radio", s.interval);
    const std::string sent = body_until(s, row.hold_after);
    start_station(
        {await_request(), send_bytes(header + sent, 4), raise_event("held"), hold_open()});

    spawn_recorder({"-s"});

    std::map<std::string, std::string> files;
    std::string relayed;
    for (const track_part &t : row.tracks) {
        files[std::string(t.name) + ".mp3"] = s.audio.substr(t.from, t.to - t.from);
        relayed += s.audio.substr(t.from, t.to - t.from);
    }
    const track_part &last = row.tracks.back();
    const long shown = last.to - last.from; // the status line counts the running track
    ASSERT_TRUE(station_wait_event(station, "held", HANG_GUARD_MS));
    // Either form of the status line shows the block was taken; which one is checked after.
    ASSERT_TRUE(wait_until([&] {
        const std::string err = child_err();
        return ends_with(err, status_line(last.name, shown, true)) ||
               ends_with(err, status_line(last.name, shown, false));
    })) << "no status line for "
        << shown << " bytes; stderr: " << child_err();
    EXPECT_TRUE(ends_with(child_err(), status_line(last.name, shown, !row.let_go))) << child_err();
    EXPECT_TRUE(same_bytes(row.let_go ? relayed : "", child_out()))
        << "standard output at the hold";
    expect_files("", files);

    ASSERT_TRUE(signal_child(child, SIGTERM));
    const run_result r = finish_recorder();

    // The stop ends the stream with the last frame whole: it goes out too.
    const std::string last_frame = s.audio.substr(last.to, row.ended_frame);
    files[std::string(last.name) + ".mp3"] += last_frame;
    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(relayed + last_frame, r.out)) << "standard output at the end";
    EXPECT_TRUE(ends_with(r.err, caught_line(SIGTERM))) << r.err;
    expect_files("", files);
}

// The title One follows block 1 and cuts at audio byte 8192 (for blocks of 8192). A frame goes
// out once the header after it came, so a block that ends on a frame's end keeps its last
// frame (24 bytes here) for the next block, whose first piece it is.
const SwitchRow switch_rows[] = {
    // Frames from 8192 on, every block whole frames: blocks 2 to 8 give 7 * 8192 - 24 = 57320
    // bytes, all held.
    {"under_57344_held",
     [] { return blocks_24_25(8192, 8); },
     8,
     {{"One", 8192, 65512}},
     false,
     24},
    // Block 9's first piece, block 8's last frame, finds 57320 held: held too, 57344. Its own
    // frames then find 57344 held: all 65512 go out.
    {"piece_finding_57344_lets_go",
     [] { return blocks_24_25(8192, 9); },
     9,
     {{"One", 8192, 73704}},
     true,
     24},
    // Frames from 8193: blocks 2 to 8 give 8191 + 6 * 8192 - 24 = 57319, block 9's first piece
    // makes it 57343, one byte short, so block 9's own 8168 bytes are held too: 65511.
    {"piece_after_57343_is_held",
     [] { return blocks_24_25(8193, 9); },
     9,
     {{"One", 8193, 73704}},
     false,
     24},
    // Blocks of 16384, each two of the 8192-byte runs of frames, after one block of junk:
    // blocks 2 to 4 give 49152 - 24, block 5's first piece makes 49152, and its own 16360 bytes
    // fit the 16384 left: they are held too, 65512.
    {"piece_that_fits_the_pre_buffer_is_held",
     [] {
         relay_stream s{16384, junk(16384, 3), {{1, "One"}}};
         for (int k = 2; k <= 5; k++)
             s.audio += block_of_24_25(static_cast<unsigned char>(2 * k)) +
                        block_of_24_25(static_cast<unsigned char>(2 * k + 1));
         return s;
     },
     5,
     {{"One", 16384, 81896}},
     false,
     24},
    // 417-byte frames from byte 0, Two after block 5. One begins with frame 20 at 8340 (frame
    // 19, 7923 to 8340, straddles the title); Two with frame 98 at 40866, which straddles
    // 40960. After block 8 the tracks hold 65469 - 8340 = 57129 bytes (frame 157 ends at 65886
    // past 65536). Block 9 brings frame 157 as its first part (57129 + 417 = 57546 held), then
    // its own frames, 65886 to 73392 (frame 176 ends at 73809 past 73728): that second part
    // finds 57546 held and lets go. Taken as one 7923-byte piece, block 9 would have been held
    // (57129 held, 8407 free).
    {"straddling_frame_then_the_block_frames_let_go_in_the_next_track",
     [] {
         return frames_from_zero(8192, 9, {{1, "One"}, {5, "Two"}});
     },
     9,
     {{"One", 8340, 40866}, {"Two", 40866, 73392}},
     true,
     0},
    // Blocks of 40000: One begins with frame 96 at 40032; block 2 gives frames 96 to 190,
    // 40032 to 79647 (39615 held). Block 3 gives frame 191, 79647 to 80064 (40032 held, 25504
    // free), then frames 192 to 286, 80064 to 119679: 39615 bytes do not fit and let go though
    // fewer than 57344 are held.
    {"piece_that_does_not_fit_lets_go",
     [] {
         return frames_from_zero(40000, 3, {{1, "One"}});
     },
     3,
     {{"One", 40032, 119679}},
     true,
     0},
    // Blocks of 70000: One begins with frame 168 at 70056; block 2's frames, 70056 to 139695,
    // are 69639 bytes, more than the whole pre-buffer: the first piece lets go.
    {"first_piece_larger_than_the_pre_buffer_lets_go",
     [] {
         return frames_from_zero(70000, 2, {{1, "One"}});
     },
     2,
     {{"One", 70056, 139695}},
     true,
     0},
};

INSTANTIATE_TEST_SUITE_P(Relay, RelaySwitch, ::testing::ValuesIn(switch_rows), row_name());

//==== Standard output carries the audio only ====

using RelayOutput = RecorderTest;

// With -s -c -v every message goes to standard error, and standard output is the two tracks one
// after the other: whole frames, from the first frame of One to the last whole frame of Two.
//
// The stream of junk_between_runs, blocks of 8192: 1000 bytes of junk, 417-byte frames 0 to 45 from
// 1000 to 20182, 500 bytes of junk, then 418-byte frames from 20682; One after block 1, Two after
// block 4; the server closes after 45000 audio bytes, in the middle of block 6.
//  - One begins with frame 18 at 8506 (frame 17, 8089 to 8506, straddles 8192);
//    it holds 417-byte frames 18 to 44 (8506 to 19765, 27 frames, 11259 bytes: frame 45,
//    which no header confirms before the junk, is dropped at the break) and 418-byte frames 0
//    to 27 (20682 to 32386, 11704 bytes): 22963 bytes. Block 4 gave it 32386 - 24444
//    = 7942 of them (418-byte frame 8 ended at 24444, frame 9 at 24862 past 24576).
//  - Two begins with 418-byte frame 28, 32386 to 32804, which straddles 32768, and ends with
//    frame 57 at 44926 (frame 58 would end at 45344): 12540 bytes. The 4040 bytes of block 6
//    gave it 44926 - 40746 = 4180 (frame 47 ended at 40746, frame 48 at 41164 past 40960).
// The 35503 bytes relayed stay below 57344: the end of the run lets them go.
TEST_F(RelayOutput, StandardOutputIsTheTracksAndStandardErrorTheMessages)
{
    const relay_stream s = junk_between_runs();
    const std::string &audio = s.audio;
    const std::string header = icy_header("Relay Radio", 8192);
    start_station({await_request(), send_bytes(header + body_of(s), 8), close_connection()});

    const run_result r = run_recorder({"-s", "-c", "-v"});

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.term_signal);
    EXPECT_EQ(1, r.status);
    const std::string one = audio.substr(8506, 19765 - 8506) + audio.substr(20682, 32386 - 20682);
    const std::string two = audio.substr(32386, 44926 - 32386);
    ASSERT_EQ(22963u, one.size());
    expect_files("", {{"One.mp3", one}, {"Two.mp3", two}});
    EXPECT_TRUE(same_bytes(one + two, r.out)) << "standard output";
    EXPECT_EQ(35503, frame_chain_length(r.out));
    EXPECT_EQ(0, r.out.compare(0, 4, "\xFF\xFB\x90\x64")) << "begins with a frame header";
    const std::string err = console_start(8192, header) + first_frame_lines(1000, FRAME_417) +
                            "Current Track: One\n" +
                            "frame chain broken at audio byte 20182, 1 damaged frame dropped\n" +
                            first_frame_lines(20682, FRAME_418) +
                            "frame chain resumed at audio byte 20682, 917 bytes skipped\n" +
                            ending_lines(7942, 8192, 22963, FRAME_418) + "Current Track: Two\n";
    EXPECT_TRUE(same_bytes(err + "error in read: the server closed the connection\n" +
                               ending_lines(4180, 4040, 12540, FRAME_418),
                           r.err));
}

// The stream of the test above recorded into a file through a shell, as `kestrune -s >
// file.mp3`, and the run ended by SIGINT once the station has sent block 5: the file holds One
// and the part of Two that blocks 5 gave, whole frames from a frame header on.
//  - Two after block 5 ends with 418-byte frame 47 at 40746: 40746 - 32386 = 8360 bytes.
TEST_F(RelayOutput, RedirectedRelayIsAFileOfWholeFrames)
{
    const relay_stream s = junk_between_runs();
    const std::string &audio = s.audio;
    start_station({await_request(),
                   send_bytes(icy_header("Relay Radio", 8192) + body_until(s, 5), 8),
                   raise_event("sent"), hold_open()});

    child = spawn_program("/bin/sh",
                          {"-c", "exec \"$0\" \"$@\" > relayed.mp3", kestrune_binary(), "-h",
                           "127.0.0.1", "-p", std::to_string(station_port(station)), "-s"},
                          dir);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(station_wait_event(station, "sent", HANG_GUARD_MS));
    ASSERT_TRUE(wait_until([&] { return ends_with(child_err(), status_line("Two", 8360, true)); }))
        << child_err();
    ASSERT_TRUE(signal_child(child, SIGINT));
    const run_result r = finish_recorder();

    expect_clean_end(r);
    EXPECT_EQ("", r.out);
    const std::string one = audio.substr(8506, 19765 - 8506) + audio.substr(20682, 32386 - 20682);
    const std::string two = audio.substr(32386, 40746 - 32386);
    const std::string relayed = read_file(path("relayed.mp3"));
    EXPECT_TRUE(same_bytes(one + two, relayed));
    EXPECT_EQ(22963 + 8360, frame_chain_length(relayed));
    EXPECT_EQ(0, relayed.compare(0, 4, "\xFF\xFB\x90\x64")) << "begins with a frame header";
    expect_files("", {{"One.mp3", one}, {"Two.mp3", two}, {"relayed.mp3", one + two}});
}

// Quiet mode writes no track, so nothing is relayed even with -s; the titles are still
// announced, on standard error.
TEST_F(RelayOutput, QuietModeRelaysNothing)
{
    const relay_stream s = frames_from_zero(8192, 9, {{1, "One"}, {5, "Two"}});
    const std::string header = icy_header("Relay Radio", 8192);
    start_station({await_request(), send_bytes(header + body_of(s), 4), close_connection()});

    const run_result r = run_recorder({"-s", "-q", "-c"});

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(
        failed_read(console_start(8192, header) + "Current Track: One\nCurrent Track: Two\n",
                    "error in read: ", r.err));
    expect_files("", {});
}

} // namespace
