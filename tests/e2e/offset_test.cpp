// offset_test.cpp - end-to-end tests of -o: every cut between two tracks moved by the offset to
// the nearest frame boundary, a tie to the later one, the first track's start and the run's
// end kept, the relay never held back
//
// Positions are audio bytes, from 0 at the first body byte; blocks are 1000 bytes. Frames are
// counted from 0 at position 0; all frames of a stream have one length. A title after block k
// stands at k * 1000: without an offset the frame that ends after it is the new track's first,
// and the first title's track begins with the first frame that begins after it.
//
// Two streams: 417-byte frames, 1152 samples at 44100 Hz (26.1224... ms each), and 384-byte
// frames, 1152 samples at 48000 Hz (24 ms each). A after block 1, B after block 30, C after
// block 60, the server's close after 80000 bytes:
//             A's first frame   B's cut        C's cut         last whole frame ends
//   44100 Hz  3 (1251)          71 (29607)     143 (59631)     191 * 417 = 79647
//   48000 Hz  3 (1152)          78 (29952)     156 (59904)     208 * 384 = 79872

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace
{

const int INTERVAL = 1000;
const size_t BODY = 80000;
const std::string header = icy_header("Offset", INTERVAL);

std::map<int, std::string> three_titles()
{
    return {{1, title_block("A")}, {30, title_block("B")}, {60, title_block("C")}};
}

// 417-byte frames, FF FB 90 64, and 384-byte ones, FF FB 94 64 (no padding is ever needed at
// 48000 Hz: 144000 * 128 / 48000 is whole).
std::string stream_44100()
{
    return audio_of(0, frames_417(200, 3), BODY);
}

std::string stream_48000()
{
    return audio_of(0, padded_frames(220, 1, 384, 0xFB, 0x94, 0x64, 3), BODY);
}

struct OffsetRow {
    const char *name;
    std::string (*audio)();
    int frame;          // the frame length
    const char *offset; // -o's value
    int first;          // A's first frame
    int b;              // B's first frame
    int c;              // C's first frame
    int end;            // frames up to the last whole one
};

class OffsetCuts : public RecorderTest, public ::testing::WithParamInterface<OffsetRow>
{
};

// The tracks are exactly the frames between the moved cuts: A from its first frame, C to the
// last whole frame, whatever the offset.
TEST_P(OffsetCuts, CutsMoveToTheNearestFrameBoundary)
{
    const OffsetRow &row = GetParam();
    const std::string audio = row.audio();
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, INTERVAL, three_titles()), 4),
                   close_connection()});

    run_result r = run_recorder({"-c", "-o", row.offset});

    expect_failed_end(r);
    const auto frames = [&](int from, int to) {
        return audio.substr((size_t)from * row.frame, (size_t)(to - from) * row.frame);
    };
    expect_files("", {{"A.mp3", frames(row.first, row.b)},
                      {"B.mp3", frames(row.b, row.c)},
                      {"C.mp3", frames(row.c, row.end)}});
}

// Worked out from the frame times: an offset of x ms moves a cut by x / frame time frames,
// rounded to the nearest whole number, a half to the later boundary.
// clang-format off
const OffsetRow offset_rows[] = {
    {"none_44100", stream_44100, 417, "0", 3, 71, 143, 191},
    // 500 / 26.1224 = 19.14: 19 frames.
    {"later_500_44100", stream_44100, 417, "500", 3, 71 + 19, 143 + 19, 191},
    {"earlier_500_44100", stream_44100, 417, "-500", 3, 71 - 19, 143 - 19, 191},
    // 640 ms is 24.5 frames exactly (24.5 * 1152 / 44100 s): the later boundary of the two,
    // 25 frames later, 24 earlier.
    {"later_tie_44100", stream_44100, 417, "640", 3, 71 + 25, 143 + 25, 191},
    {"earlier_tie_44100", stream_44100, 417, "-640", 3, 71 - 24, 143 - 24, 191},
    // 500 / 24 = 20.83: 21 frames.
    {"later_500_48000", stream_48000, 384, "500", 3, 78 + 21, 156 + 21, 208},
    {"earlier_500_48000", stream_48000, 384, "-500", 3, 78 - 21, 156 - 21, 208},
    // 36 ms is 1.5 frames: 2 later, 1 earlier; 12 ms is half a frame: 1 later, none earlier.
    {"later_tie_48000", stream_48000, 384, "36", 3, 78 + 2, 156 + 2, 208},
    {"earlier_tie_48000", stream_48000, 384, "-36", 3, 78 - 1, 156 - 1, 208},
    {"later_half_frame_48000", stream_48000, 384, "12", 3, 78 + 1, 156 + 1, 208},
    {"earlier_half_frame_48000", stream_48000, 384, "-12", 3, 78, 156, 208},
    // 11 ms is less than half a frame: no cut moves either way.
    {"later_below_half_48000", stream_48000, 384, "11", 3, 78, 156, 208},
    {"earlier_below_half_48000", stream_48000, 384, "-11", 3, 78, 156, 208},
    // 1800 ms is 75 frames: B's cut would move before A's first frame, and stops there, so A
    // has no frame; C's moves as far as asked.
    {"earlier_past_the_first_track_48000", stream_48000, 384, "-1800", 3, 3, 156 - 75, 208},
    // C's cut would move past the end: the run ends where it ends, and C begins there.
    {"later_past_the_end_48000", stream_48000, 384, "1800", 3, 78 + 75, 208, 208},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Offsets, OffsetCuts, ::testing::ValuesIn(offset_rows), row_name());

// With a negative offset the track files lag by the offset, but the relay does not: once the
// station has sent its stream and waits, the player has every whole frame confirmed while the
// track still lacks the last 30 s. A signal then writes the held frames to the track.
class OffsetTest : public RecorderTest
{
};

// With -k the moved cuts still enclose a whole song: B, from its moved cut to C's, is complete;
// A, the first, and C, ended by the close, stay in incomplete/.
TEST_F(OffsetTest, MovedCutsStillEncloseACompleteSong)
{
    const std::string audio = stream_44100();
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, INTERVAL, three_titles()), 4),
                   close_connection()});

    run_result r = run_recorder({"-c", "-k", "-o", "-500"});

    expect_failed_end(r);
    const auto frames = [&](int from, int to) {
        return audio.substr((size_t)from * 417, (size_t)(to - from) * 417);
    };
    expect_files("", {{"B.mp3", frames(71 - 19, 143 - 19)}});
    expect_files("incomplete", {{"A.mp3", frames(3, 71 - 19)}, {"C.mp3", frames(143 - 19, 191)}});
}

TEST_F(OffsetTest, EarlierOffsetHoldsTheTrackButNotTheRelay)
{
    // 48000 Hz frames, 24 ms: 1500 frames, 36 s. A after block 1: A's first frame is 3. The
    // last frame is whole but never confirmed by a header after it while the stream is open.
    const std::string audio =
        audio_of(0, padded_frames(1500, 1, 384, 0xFB, 0x94, 0x64, 5), 1500 * 384);
    const std::string body = icy_body(audio, INTERVAL, {{1, title_block("A")}});
    start_station(
        {await_request(), send_bytes(header + body, 8), raise_event("sent"), hold_open()});
    spawn_recorder({"-c", "-s", "-o", "-30000"});

    ASSERT_TRUE(station_wait_event(station, "sent", 20000));
    const std::string relayed = audio.substr(3 * 384, (1499 - 3) * 384);
    ASSERT_TRUE(wait_until([&] { return child_out().size() >= relayed.size(); }))
        << child_out().size();
    // 30 s is 1250 frames: of the 1496 relayed at most 246 are in the track.
    EXPECT_LE(file_size_of(path("A.mp3")), 246 * 384);
    ASSERT_TRUE(signal_child(child, SIGINT));
    run_result r = finish_recorder();

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(audio.substr(3 * 384), r.out));
    expect_files("", {{"A.mp3", audio.substr(3 * 384)}});
}

} // namespace
