// recording_test.cpp - end-to-end tests of recording streams into track files, through the
// binary against the scripted station
//
// Positions in the comments are audio bytes: the body without its metadata, counted from 0 at
// the first body byte. Block k (from 1) of interval M is audio [(k - 1) * M, k * M).

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

// header_and_body: one send of the response header and the body, then the orderly close.
std::vector<station_step> header_and_body(const std::string &header, const std::string &body)
{
    return {await_request(), send_bytes(header + body, 4), close_connection()};
}

// titled: the metadata blocks that announce each title after its block.
std::map<int, std::string> titled(const std::map<int, std::string> &titles)
{
    std::map<int, std::string> metas;
    for (const auto &title : titles)
        metas[title.first] = title_block(title.second);
    return metas;
}

// announced: the "Current Track" lines that -c prints for these titles, in order.
std::string announced(const std::vector<std::string> &titles)
{
    std::string lines;
    for (const std::string &title : titles)
        lines += "Current Track: " + title + "\n";
    return lines;
}

//==== Gapless tracks ====

// Realistic streams, most frames padded, cut at several titles: in the order of their titles
// the tracks put together are the stream's audio from the first frame that begins after the
// first title to the end of the last whole frame, and each begins with a header.
struct GaplessRow {
    const char *name;
    std::string (*frames)();
    int interval;
    int audio_length; // the server closes after this many audio bytes
    std::map<int, std::string> titles;
    std::vector<std::string> files; // in the order of the titles
    size_t first;                   // the first recorded frame
    size_t end;                     // the end of the last whole frame
};

// 128 kbit/s at 44100 Hz: 24 frames of 418 bytes and one of 417 in every 25, 10449 bytes.
std::string layer3_44100()
{
    return padded_frames(260, 25, FRAME_417, 0xFB, 0x90, 0x64);
}

// MPEG-2 Layer III, 64 kbit/s at 22050 Hz, FF F3 80 64: 72000 * 64 / 22050 = 208 bytes
// unpadded; 49 of 209 bytes and one of 208 in every 50, 10449 bytes.
std::string layer3_22050()
{
    return padded_frames(220, 50, 208, 0xF3, 0x80, 0x64);
}

// MPEG-1 Layer II, 192 kbit/s at 44100 Hz, FF FD A0 04: 144000 * 192 / 44100 = 626 bytes
// unpadded; 15 of 627 bytes and one of 626 in every 16, 10031 bytes.
std::string layer2_44100()
{
    return padded_frames(80, 16, 626, 0xFD, 0xA0, 0x04);
}

// The same, 8000 frames, 320 groups of 25: 3343680 bytes.
std::string layer3_44100_long()
{
    return padded_frames(8000, 25, FRAME_417, 0xFB, 0x90, 0x64);
}

class RecordingGapless : public RecorderTest, public ::testing::WithParamInterface<GaplessRow>
{
};

TEST_P(RecordingGapless, TracksJoinIntoTheStreamsAudio)
{
    const GaplessRow &row = GetParam();
    const std::string header = icy_header("Gapless", row.interval);
    const std::string audio = audio_of(0, row.frames(), static_cast<size_t>(row.audio_length));
    start_station(header_and_body(header, icy_body(audio, row.interval, titled(row.titles))));

    run_result r = run_recorder({"-c"});

    expect_failed_end(r);
    EXPECT_TRUE(failed_read("", "error in read: ", r.err));
    std::vector<std::string> sorted = row.files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, list_files(dir));
    std::string joined;
    for (const std::string &file : row.files) {
        const std::string track = read_file(path(file));
        EXPECT_TRUE(!track.empty() && track[0] == '\xFF') << file << " begins with no header";
        joined += track;
    }
    EXPECT_TRUE(same_bytes(audio.substr(row.first, row.end - row.first), joined));
}

const GaplessRow gapless_rows[] = {
    // Group g of 25 frames begins at g * 10449. The first title ends block 1 at 16000, in
    // group 1 (10449): frame 14 of it begins at 10449 + 14 * 418 = 16301. The close after
    // 101000 bytes falls in group 9 (94041): 16 frames of 418 end at 100729, a 17th would end
    // at 101147.
    {"layer3_44100_padded",
     layer3_44100,
     16000,
     6 * 16000 + 5000,
     {{1, "A"}, {3, "B"}, {5, "C"}},
     {"A.mp3", "B.mp3", "C.mp3"},
     16301,
     100729},
    // Frames 0 to 48 of 209 bytes: the first title ends block 1 at 5000, frame 23 begins at
    // 4807, frame 24 at 5016. The close after 43000 falls in group 4 (41796): 5 frames of 209
    // end at 42841, a 6th would end at 43050.
    {"layer3_22050_mpeg2",
     layer3_22050,
     5000,
     8 * 5000 + 3000,
     {{1, "A"}, {2, "B"}, {5, "C"}, {7, "D"}},
     {"A.mp3", "B.mp3", "C.mp3", "D.mp3"},
     5016,
     42841},
    // Frames of 627: the first title ends block 1 at 8192, frame 13 begins at 8151, frame 14 at
    // 8778. The close after 41660 falls in group 4 (40124): 2 frames end at 41378, a 3rd would
    // end at 42005.
    {"layer2_44100",
     layer2_44100,
     8192,
     5 * 8192 + 700,
     {{1, "A"}, {2, "B"}, {4, "C"}},
     {"A.mp3", "B.mp3", "C.mp3"},
     8778,
     41378},
    // Blocks longer than the receive buffer's least size, 1 MiB: it grows to take a block,
    // its length byte and metadata. Groups of 25 frames are 10449 bytes. The first title ends
    // block 1 at 1100000, in group 105 (1097145): frame 7 of it begins at 1097145 + 7 * 418 =
    // 1100071. The close after 3305000 falls in group 316 (3301884): 7 frames of 418 end at
    // 3304810, an 8th would end at 3305228.
    {"blocks_longer_than_the_receive_buffer",
     layer3_44100_long,
     1100000,
     3 * 1100000 + 5000,
     {{1, "A"}, {2, "B"}},
     {"A.mp3", "B.mp3"},
     1100071,
     3304810},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingGapless, ::testing::ValuesIn(gapless_rows),
                         row_name());

//==== Cuts against block edges ====

// Uniform 417-byte frames after `lead` bytes of junk, titles after some blocks: each track
// holds exactly the frames that end after its title and at or before the next one.
struct CutRow {
    const char *name;
    int interval;
    int lead;
    int audio_length; // the server closes after this many audio bytes
    std::map<int, std::string> titles;
    bool longest_meta; // each title padded to the longest metadata block, 2032 bytes
    std::vector<std::pair<std::string, std::pair<size_t, size_t>>> tracks; // file, start, length
};

class RecordingCuts : public RecorderTest, public ::testing::WithParamInterface<CutRow>
{
};

TEST_P(RecordingCuts, FrameGoesToTheTitleInEffectAtItsLastByte)
{
    const CutRow &row = GetParam();
    const std::string header = icy_header("Edges", row.interval);
    const std::string audio =
        audio_of(row.lead, frames_417(40), static_cast<size_t>(row.audio_length));
    std::map<int, std::string> metas = titled(row.titles);
    if (row.longest_meta) {
        for (const auto &title : row.titles) {
            metas[title.first] = meta_block("StreamTitle='" + title.second + "';StreamUrl='" +
                                            std::string(1990, 'u') + "';");
            ASSERT_EQ(1u + 2032u, metas[title.first].size());
        }
    }
    start_station(header_and_body(header, icy_body(audio, row.interval, metas)));

    run_result r = run_recorder({});

    expect_failed_end(r);
    std::map<std::string, std::string> files;
    for (const auto &track : row.tracks)
        files[track.first] = audio.substr(track.second.first, track.second.second);
    expect_files("", files);
}

const CutRow cut_rows[] = {
    // Frames begin at 269 + 417 j. Block 1 ends at 4096 inside frame 9 (4022), which goes
    // nowhere; A begins with frame 10 at 4439. Frame 18 ends at 8192, where B's metadata
    // begins: it stays in A, 4439 to 8192. The close after 16484 leaves frame 38 (16115)
    // incomplete: B is 8192 to 16115.
    {"frame_ends_at_the_metadata",
     4096,
     269,
     4 * 4096 + 100,
     {{1, "A"}, {2, "B"}},
     false,
     {{"A.mp3", {4439, 3753}}, {"B.mp3", {8192, 7923}}}},
    // The same stream titled first after block 2: frame 19 begins at 8192 and begins A.
    {"first_title_where_a_frame_begins",
     4096,
     269,
     4 * 4096 + 100,
     {{2, "A"}},
     false,
     {{"A.mp3", {8192, 7923}}}},
    // Frames at 270 + 417 j: frame 18 runs 7776 to 8193, one byte past the metadata: it goes
    // to B. A is 4440 to 7776, B 7776 to 16116.
    {"frame_ends_one_byte_after_the_metadata",
     4096,
     270,
     4 * 4096 + 100,
     {{1, "A"}, {2, "B"}},
     false,
     {{"A.mp3", {4440, 3336}}, {"B.mp3", {7776, 8340}}}},
    // Frames at 268 + 417 j: frame 19 begins at 8191, one byte before the metadata, and goes
    // to B. A is 4438 to 8191, B 8191 to 16114.
    {"frame_begins_one_byte_before_the_metadata",
     4096,
     268,
     4 * 4096 + 100,
     {{1, "A"}, {2, "B"}},
     false,
     {{"A.mp3", {4438, 3753}}, {"B.mp3", {8191, 7923}}}},
    // 7775 bytes of junk: the only frame before B's title runs 7775 to 8192, where that title
    // begins, and the run that trusts it is confirmed in block 3, after the title. It is still
    // A's; B is 8192 to 16115.
    {"run_confirmed_after_the_title_it_ends_at",
     4096,
     7775,
     4 * 4096 + 100,
     {{1, "A"}, {2, "B"}},
     false,
     {{"A.mp3", {7775, 417}}, {"B.mp3", {8192, 7923}}}},
    // Blocks of 100 bytes, each frame across five blocks and the metadata between them, each
    // title in a 2032-byte metadata block. Frame 0 (0 to 417) straddles A at 100 and goes
    // nowhere; frame 1 (417 to 834) is A's; frame 2 (834 to 1251) straddles B at 1000. The
    // close after 2550 leaves frame 6 (2502) incomplete: B is 834 to 2502.
    {"frame_spans_many_blocks",
     100,
     0,
     25 * 100 + 50,
     {{1, "A"}, {10, "B"}},
     true,
     {{"A.mp3", {417, 417}}, {"B.mp3", {834, 1668}}}},
    // B at 1000 and C at 1100 both fall inside frame 2: it goes to C, and B's track has no
    // frame at all.
    {"two_titles_inside_one_frame",
     100,
     0,
     25 * 100 + 50,
     {{1, "A"}, {10, "B"}, {11, "C"}},
     true,
     {{"A.mp3", {417, 417}}, {"B.mp3", {834, 0}}, {"C.mp3", {834, 1668}}}},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingCuts, ::testing::ValuesIn(cut_rows), row_name());

//==== Junk ====

using RecordingJunk = RecorderTest;

// 5000 bytes of junk first, so block 1 holds no frame at all; 20 frames from 5000 to 13340,
// 1000 bytes of junk, 20 more from 14340 to 22680, where the server closes. The chain breaks
// at 13340, where the frame before it (12923 to 13340) is dropped as no header confirms it,
// and resumes at 14340; no junk byte reaches the track. The close falls in block 6 (20480,
// 2200 bytes): frames 14 to 19 of the second run (20178 to 22680) end in it, the last one
// confirmed by the end of the stream.
TEST_F(RecordingJunk, ChainBreaksAndResumesAroundJunk)
{
    const int interval = 4096;
    const std::string header = icy_header("Junky", interval);
    const std::string first = frames_417(20);
    const std::string second = frames_417(20, 1);
    const std::string audio = junk(5000) + first + junk(1000, 2) + second;
    start_station(header_and_body(header, icy_body(audio, interval, titled({{1, "A"}}))));

    run_result r = run_recorder({"-v", "-c"});

    expect_failed_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header) + first_frame_lines(5000, FRAME_417) +
                               "Current Track: A\n" +
                               "frame chain broken at audio byte 13340, 1 damaged frame dropped\n" +
                               first_frame_lines(14340, FRAME_417) +
                               "frame chain resumed at audio byte 14340, 1417 bytes skipped\n" +
                               ending_lines(2502, 2200, 16263, FRAME_417),
                           r.out));
    EXPECT_TRUE(failed_read("", "error in read: ", r.err));
    expect_files("", {{"A.mp3", first.substr(0, 19 * 417) + second}});
}

//==== The traced run ====

// Interval 8192; title A after block 1, B after block 5. 97 frames of 417 bytes (0 to
// 40449), 50 bytes of junk, then 418-byte frames from 40499; the server closes after 66536.
//
// A begins with frame 20 (8340), the first after 8192. The chain breaks at 40449, where frame
// 96 (40032 to 40449), which no header confirms, is dropped, and resumes at 40499, which block
// 6 confirms after B's title at 40960; the frame 40499 to 40917 still ends before that title
// and is A's: A is 31692 + 418 = 32110 bytes. B runs from 40917; of the 418-byte frames the
// 62nd ends at 66415, the last whole one, confirmed by the header after it: B is 25498 bytes.
//
// Counts after each block: A holds frames 20 to 38 (7923), to 57 (15846), to 77 (24186), to
// 95 (31692); block 6 gives A its last frame and B 19 frames (7942), blocks 7 and 8 bring B to
// 16302 and 24244, and the 1000 bytes of the last block complete 3 more frames (1254).
struct TracedRow {
    const char *name;
    std::vector<std::string> args;
    bool counter;  // status lines on standard error
    bool announce; // "Current Track" lines on standard output
    bool verbose;
};

class RecordingTraced : public RecorderTest, public ::testing::WithParamInterface<TracedRow>
{
};

TEST_P(RecordingTraced, EveryStepOfTheRunShows)
{
    const TracedRow &row = GetParam();
    const int interval = 8192;
    const std::string header = icy_header("Traced FM", interval);
    const std::string audio =
        audio_of(0, frames_417(97) + junk(50, 1) + frames_418(70, 1), 8 * interval + 1000);
    start_station(header_and_body(header, icy_body(audio, interval, titled({{1, "A"}, {5, "B"}}))));

    run_result r = run_recorder(row.args);

    expect_failed_end(r);
    std::string out = console_start(interval, header);
    if (row.verbose) out += first_frame_lines(0, FRAME_417);
    if (row.announce) out += "Current Track: A\n";
    if (row.verbose)
        out += "frame chain broken at audio byte 40449, 1 damaged frame dropped\n" +
               first_frame_lines(40499, FRAME_418) +
               "frame chain resumed at audio byte 40499, 467 bytes skipped\n" +
               ending_lines(418, interval, 32110, FRAME_418);
    if (row.announce) out += "Current Track: B\n";
    if (row.verbose) out += ending_lines(1254, 1000, 25498, FRAME_418);
    EXPECT_TRUE(same_bytes(out, r.out));

    std::string err;
    if (row.counter) {
        err += "\n" + status_line("A", 0) + status_line("A", 7923) + status_line("A", 15846) +
               status_line("A", 24186) + status_line("A", 31692);
        err += "\n" + status_line("B", 0) + status_line("B", 7942) + status_line("B", 16302) +
               status_line("B", 24244);
    }
    EXPECT_TRUE(failed_read(err, "error in read: ", r.err));

    expect_files("", {{"A.mp3", audio.substr(8340, 31692) + audio.substr(40499, 418)},
                      {"B.mp3", audio.substr(40917, 25498)}});
}

const TracedRow traced_rows[] = {
    {"status_counter", {}, true, false, false},
    {"announcements", {"-c"}, false, true, false},
    {"verbose", {"-v"}, true, false, true},
    {"verbose_announcements", {"-v", "-c"}, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingTraced, ::testing::ValuesIn(traced_rows), row_name());

//==== Titles ====

// Blocks of 4170 bytes, ten whole 417-byte frames each, so every title falls where a frame
// begins and a track is whole blocks: the first title after block 1 begins its track at 4170.
// Six blocks and 100 bytes of a seventh, an incomplete frame that no track gets.
struct TitlesRow {
    const char *name;
    std::map<int, std::string> metas; // metadata text by the block it follows
    const char *existing;             // a file made before the run, "" for none
    std::vector<std::string> shown;   // the titles announced
    std::vector<std::pair<std::string, std::pair<int, int>>> tracks; // file, first, last block
};

const std::string earlier_bytes = "recorded before this run\n";

// A title of 400 bytes: "a" and 133 three-byte euro signs.
std::string long_title()
{
    std::string title = "a";
    for (int i = 0; i < 133; i++)
        title += "\xE2\x82\xAC";
    return title;
}

// long_name: "a" and `signs` euro signs.
std::string long_name(int signs, const std::string &tail)
{
    return long_title().substr(0, 1 + 3 * static_cast<size_t>(signs)) + tail;
}

class RecordingTitles : public RecorderTest, public ::testing::WithParamInterface<TitlesRow>
{
};

TEST_P(RecordingTitles, TitlesNameAndCutTheTracks)
{
    const TitlesRow &row = GetParam();
    if (row.existing[0] != '\0') write_file(path(row.existing), earlier_bytes);
    const int interval = 4170;
    const std::string header = icy_header("Titles", interval);
    const std::string audio = audio_of(0, frames_417(62), 6 * interval + 100);
    std::map<int, std::string> metas;
    for (const auto &meta : row.metas)
        metas[meta.first] = meta_block(meta.second);
    start_station(header_and_body(header, icy_body(audio, interval, metas)));

    run_result r = run_recorder({"-c"});

    expect_failed_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header) + announced(row.shown), r.out));
    EXPECT_TRUE(failed_read("", "error in read: ", r.err));
    std::map<std::string, std::string> files;
    if (row.existing[0] != '\0') files[row.existing] = earlier_bytes;
    for (const auto &track : row.tracks) {
        const size_t first = static_cast<size_t>(track.second.first - 1) * interval;
        const size_t blocks = static_cast<size_t>(track.second.second - track.second.first + 1);
        files[track.first] = audio.substr(first, blocks * interval);
    }
    expect_files("", files);
}

const TitlesRow titles_rows[] = {
    {"empty_title_continues",
     {{1, "StreamTitle='A';"}, {3, "StreamTitle='';"}},
     "",
     {"A"},
     {{"A.mp3", {2, 6}}}},
    {"absent_title_continues",
     {{1, "StreamTitle='A';"}, {3, "StreamUrl='http://example.org/';"}},
     "",
     {"A"},
     {{"A.mp3", {2, 6}}}},
    {"key_neither_first_nor_after_a_field_continues",
     {{1, "StreamTitle='A';"}, {3, "StreamUrl='x'; StreamTitle='B';"}},
     "",
     {"A"},
     {{"A.mp3", {2, 6}}}},
    {"title_after_another_field_cuts",
     {{1, "StreamTitle='A';"}, {3, "StreamUrl='x';StreamTitle='B';"}},
     "",
     {"A", "B"},
     {{"A.mp3", {2, 3}}, {"B.mp3", {4, 6}}}},
    {"same_title_continues_the_file",
     {{1, "StreamTitle='A';"}, {3, "StreamTitle='A';"}, {5, "StreamTitle='A';"}},
     "",
     {"A"},
     {{"A.mp3", {2, 6}}}},
    {"apostrophes_inside_titles",
     {{1, "StreamTitle='Don't Stop';"}, {3, "StreamTitle='Don't Cry';"}},
     "",
     {"Don't Stop", "Don't Cry"},
     {{"Don't Stop.mp3", {2, 3}}, {"Don't Cry.mp3", {4, 6}}}},
    {"title_ends_at_the_first_quote_semicolon",
     {{1, "StreamTitle='Rock 'n' Roll';StreamUrl='';"}},
     "",
     {"Rock 'n' Roll"},
     {{"Rock 'n' Roll.mp3", {2, 6}}}},
    {"title_without_semicolon_ends_at_the_last_quote",
     {{1, "StreamTitle='It's over'"}},
     "",
     {"It's over"},
     {{"It's over.mp3", {2, 6}}}},
    {"audio_before_the_first_title_is_not_recorded",
     {{3, "StreamTitle='Late';"}},
     "",
     {"Late"},
     {{"Late.mp3", {4, 6}}}},
    {"title_that_comes_again_gets_a_new_file",
     {{1, "StreamTitle='A';"}, {3, "StreamTitle='B';"}, {5, "StreamTitle='A';"}},
     "",
     {"A", "B", "A"},
     {{"A.mp3", {2, 3}}, {"B.mp3", {4, 5}}, {"A (2).mp3", {6, 6}}}},
    {"file_from_before_the_run_is_kept",
     {{1, "StreamTitle='A';"}},
     "A.mp3",
     {"A"},
     {{"A (2).mp3", {2, 6}}}},
    // 255 bytes a name: "a" and 83 signs (250 bytes) leave room for ".mp3", an 84th would not
    // fit; with " (2)" too, 82 signs make exactly 255 bytes.
    {"long_utf8_title_cut_at_a_character",
     {{1, "StreamTitle='" + long_title() + "';"},
      {3, "StreamTitle='B';"},
      {5, "StreamTitle='" + long_title() + "';"}},
     "",
     {long_title(), "B", long_title()},
     {{long_name(83, ".mp3"), {2, 3}}, {"B.mp3", {4, 5}}, {long_name(82, " (2).mp3"), {6, 6}}}},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingTitles, ::testing::ValuesIn(titles_rows), row_name());

using RecordingTracks = RecorderTest;

// Before the first title the status line counts the audio received, under no title; from the
// title on, the bytes written to the track. Blocks of 4170, ten whole frames each, title after
// block 3 (12510): the track is blocks 4 to 6, and the 100 bytes of block 7 are no whole frame.
// A frame is written once the header after it came: at the end of each block its last frame
// waits for the next block, so the title's cut at 12510 is reached in block 4, when the frame
// before it is confirmed, and each count of the track is a frame (417) short of its block.
TEST_F(RecordingTracks, CountBeforeTheFirstTitleIsTheAudioReceived)
{
    const int interval = 4170;
    const std::string header = icy_header("Early", interval);
    const std::string audio = audio_of(0, frames_417(62), 6 * interval + 100);
    start_station(header_and_body(header, icy_body(audio, interval, titled({{3, "Late"}}))));

    run_result r = run_recorder({});

    expect_failed_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header), r.out));
    EXPECT_TRUE(failed_read(status_line("", 4170) + status_line("", 8340) + status_line("", 12510) +
                                "\n" + status_line("Late", 0) + status_line("Late", 3753) +
                                status_line("Late", 7923) + status_line("Late", 12093),
                            "error in read: ", r.err));
    expect_files("", {{"Late.mp3", audio.substr(12510, 12510)}});
}

// Control characters (C0, DEL, C1) of a title in UTF-8 are left out of the file name and shown
// as "?" on the console and in the log; so is the escape in the station's name when the
// response header is printed. No raw control byte reaches the console or the log. (A title
// that is no UTF-8 is converted first: see the charset tests.)
TEST_F(RecordingTracks, ControlCharactersInTheTitle)
{
    ASSERT_EQ(0, mkdir(path("logs").c_str(), 0755));
    const int interval = 4170;
    const std::string header = icy_header("Ctrl\x1b[2J FM", interval);
    const std::string header_shown = icy_header("Ctrl?[2J FM", interval);
    const std::string audio = audio_of(0, frames_417(30), 3 * interval);
    const std::string title =
        std::string("Tab\tBell\x07") + "Esc\x1b[1m" + "C1\xC2\x85" + "Del\x7F" + "!";
    const std::string shown = "Tab?Bell?Esc?[1mC1?Del?!";
    const std::string name = "TabBellEsc[1mC1Del!.mp3";
    start_station(header_and_body(header, icy_body(audio, interval, titled({{1, title}}))));

    run_result r = run_recorder({"-c", "-l", path("logs/run.log")});

    expect_failed_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header_shown) + announced({shown}), r.out));
    const std::string log = read_file(path("logs/run.log"));
    EXPECT_NE(std::string::npos, log.find("Current Track: " + shown + "\n")) << log;
    for (const char *raw : {"\x07", "\x1b", "\x7F", "\xC2\x85"}) {
        EXPECT_EQ(std::string::npos, log.find(raw)) << "raw control byte in the log";
        EXPECT_EQ(std::string::npos, r.out.find(raw)) << "raw control byte on the console";
    }
    // Block 3 ends at 12510, on a frame boundary: the track is blocks 2 and 3.
    expect_files("", {{name, audio.substr(4170, 8340)}});
}

//==== The server ends the stream ====

// However the stream ends, the run stops with the read's message and status 1, and the last
// track ends on its last whole frame. Frames of 417 bytes from 0 in blocks of 4096; A begins
// with frame 10 at 4170.
struct ServerEndRow {
    const char *name;
    int extra_audio;   // bytes of block 4 sent (4096: all, without the length byte)
    bool title_begun;  // block 4 is followed by the first bytes of a metadata block
    bool reset;        // abortive close
    const char *error; // the message of the read that fails
    size_t track_end;  // the end of the last whole frame
};

class RecordingServerEnd : public RecorderTest, public ::testing::WithParamInterface<ServerEndRow>
{
};

TEST_P(RecordingServerEnd, LastTrackEndsOnItsLastWholeFrame)
{
    const ServerEndRow &row = GetParam();
    const int interval = 4096;
    const std::string header = icy_header("Ending", interval);
    const std::string audio = audio_of(0, frames_417(60), 5 * interval);
    std::string body = icy_body(audio.substr(0, 3 * interval), interval, titled({{1, "A"}})) +
                       audio.substr(3 * interval, static_cast<size_t>(row.extra_audio));
    if (row.title_begun) body += title_block("B").substr(0, 6);
    start_station({await_request(), send_bytes(header + body, 3),
                   row.reset ? reset_connection() : close_connection()});

    run_result r = run_recorder({"-c"});

    expect_failed_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header) + announced({"A"}), r.out));
    if (row.reset)
        EXPECT_TRUE(same_bytes(std::string(row.error) + "Connection reset by peer\n", r.err));
    else
        EXPECT_TRUE(failed_read("", row.error, r.err));
    expect_files("", {{"A.mp3", audio.substr(4170, row.track_end - 4170)}});
}

const ServerEndRow server_end_rows[] = {
    // 13288 bytes arrive: frame 30 ends at 12927, frame 31 would end at 13344.
    {"close_in_a_block", 1000, false, false, "error in read: ", 12927},
    {"reset_in_a_block", 1000, false, true, "error in read: ", 12927},
    // 16384 bytes arrive: frame 38 ends at 16263, frame 39 would end at 16680.
    {"close_before_the_length_byte", 4096, false, false,
     "error in reading meta data size: ", 16263},
    {"reset_before_the_length_byte", 4096, false, true, "error in reading meta data size: ", 16263},
    {"close_in_a_metadata_block", 4096, true, false, "error in read: ", 16263},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingServerEnd, ::testing::ValuesIn(server_end_rows),
                         row_name());

//==== A stream without metadata ====

// One track named after the station, read in blocks of 8192: 300 bytes of junk, then 417-byte
// frames from 300; the server closes after 29576 bytes. Frames whole after each block: 18
// (7506), 38 (15846), 58 (24186); the last 5000 bytes complete frames up to the 70th, which
// ends at 29490 (5004 bytes more): the track is 300 to 29490.
struct NoMetaRow {
    const char *name;
    const char *station;
    std::vector<std::string> args;
    const char *file;
    bool counter;
    bool verbose;
};

class RecordingWithoutMetadata : public RecorderTest,
                                 public ::testing::WithParamInterface<NoMetaRow>
{
};

TEST_P(RecordingWithoutMetadata, OneTrackNamedAfterTheStation)
{
    const NoMetaRow &row = GetParam();
    const std::string header = icy_header(row.station, -1);
    const std::string audio = audio_of(300, frames_417(80), 3 * 8192 + 5000);
    start_station(header_and_body(header, audio));

    run_result r = run_recorder(row.args);

    expect_failed_end(r);
    std::string out = "**stream has no meta info rip'n as one big track\n" + header + "ready...\n";
    if (row.verbose)
        out += first_frame_lines(300, FRAME_417) + ending_lines(5004, 5000, 29190, FRAME_417);
    EXPECT_TRUE(same_bytes(out, r.out));
    // file_size is never 0 when the status is drawn here, so no line feed comes first.
    std::string err;
    if (row.counter)
        err = status_line(row.station, 7506) + status_line(row.station, 15846) +
              status_line(row.station, 24186);
    EXPECT_TRUE(failed_read(err, "error in read: ", r.err));
    expect_files("", {{row.file, audio.substr(300, 29190)}});
}

const NoMetaRow no_meta_rows[] = {
    {"status_counter", "Night Owl", {}, "Night Owl.mp3", true, false},
    {"no_announcement_verbose", "Night Owl", {"-c", "-v"}, "Night Owl.mp3", false, true},
    {"slash_in_station_name", "Night/Owl", {}, "NightOwl.mp3", true, false},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingWithoutMetadata, ::testing::ValuesIn(no_meta_rows),
                         row_name());

//==== Destinations ====

// A destination directory and a title with slashes: the slashes go, the file lands in the
// directory, or in the working directory when there is none or the value is empty. Frames of
// 417 bytes from 0 in blocks of 4096, title after block 1, close after block 3: the track is
// frames 10 to 28, 4170 to 12093; 9 frames are whole after block 2, 19 after block 3.
struct DestinationRow {
    const char *name;
    std::vector<std::string> args;
    const char *make_dir; // created in the working directory first; "" for none
    const char *title;
    const char *where; // directory the file must be in, "" for the working directory
    const char *file;
};

class RecordingDestination : public RecorderTest,
                             public ::testing::WithParamInterface<DestinationRow>
{
};

TEST_P(RecordingDestination, TitleBecomesTheFileName)
{
    const DestinationRow &row = GetParam();
    if (row.make_dir[0] != '\0') {
        std::string made;
        for (const char *p = row.make_dir;; p++) {
            if (*p == '/' || *p == '\0') {
                ASSERT_EQ(0, mkdir(path(made).c_str(), 0755)) << made;
            }
            if (*p == '\0') break;
            made += *p;
        }
    }
    const int interval = 4096;
    const std::string header = icy_header("Paths", interval);
    const std::string audio = audio_of(0, frames_417(40), 3 * interval);
    start_station(header_and_body(header, icy_body(audio, interval, titled({{1, row.title}}))));

    run_result r = run_recorder(row.args);

    expect_failed_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header), r.out));
    // The status line shows the title as sent, slashes and all.
    EXPECT_TRUE(failed_read("\n" + status_line(row.title, 0) + status_line(row.title, 3753) +
                                status_line(row.title, 7923),
                            "error in read: ", r.err));
    std::map<std::string, std::string> none;
    if (row.where[0] != '\0') expect_files("", none);
    expect_files(row.where, {{row.file, audio.substr(4170, 7923)}});
}

const DestinationRow destination_rows[] = {
    {"slashes_into_destination",
     {"-d", "music"},
     "music",
     "Live/Unplugged",
     "music",
     "LiveUnplugged.mp3"},
    {"destination_with_its_slash",
     {"-d", "music/"},
     "music",
     "Live/Unplugged",
     "music",
     "LiveUnplugged.mp3"},
    {"nested_destination", {"-d", "a/b"}, "a/b", "x/y/z", "a/b", "xyz.mp3"},
    {"no_destination", {}, "", "Live/Unplugged", "", "LiveUnplugged.mp3"},
    {"empty_destination_is_working_directory",
     {"-d", ""},
     "",
     "Live/Unplugged",
     "",
     "LiveUnplugged.mp3"},
    {"title_of_slashes_only", {"-d", "music"}, "music", "//", "music", ".mp3"},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingDestination, ::testing::ValuesIn(destination_rows),
                         row_name());

// The first track cannot be opened: the run ends there with status 1 and no file anywhere.
TEST_F(RecordingTracks, MissingDestinationDirectoryEndsTheRun)
{
    const int interval = 4096;
    const std::string header = icy_header("Nowhere", interval);
    const std::string audio = audio_of(0, frames_417(40), 3 * interval);
    start_station(header_and_body(header, icy_body(audio, interval, titled({{1, "Lost"}}))));

    run_result r = run_recorder({"-d", "nowhere"});

    expect_failed_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header), r.out));
    EXPECT_TRUE(same_bytes("failed to open file: No such file or directory\n", r.err));
    expect_files("", {});
}

//==== Quiet mode ====

// No file, nothing searched: 400000 bytes of junk, far over the junk limit, in blocks of
// 100000 with title A after block 1 and B after block 3. The count is the audio received
// since the title; with -c the titles are announced instead.
struct QuietRow {
    const char *name;
    std::vector<std::string> args;
    bool counter;
};

class RecordingQuiet : public RecorderTest, public ::testing::WithParamInterface<QuietRow>
{
};

TEST_P(RecordingQuiet, NoFilesOnlyTitles)
{
    const QuietRow &row = GetParam();
    const int interval = 100000;
    const std::string header = icy_header("Silent", interval);
    const std::string audio = junk(4 * interval);
    start_station(header_and_body(header, icy_body(audio, interval, titled({{1, "A"}, {3, "B"}}))));

    run_result r = run_recorder(row.args);

    expect_failed_end(r);
    std::string out = console_start(interval, header);
    std::string err;
    if (row.counter)
        err = "\n" + status_line("A", 0) + status_line("A", 100000) + "\n" + status_line("B", 0) +
              status_line("B", 100000);
    else
        out += announced({"A", "B"});
    EXPECT_TRUE(same_bytes(out, r.out));
    EXPECT_TRUE(failed_read(err, "error in read: ", r.err));
    expect_files("", {});
}

const QuietRow quiet_rows[] = {
    {"status_counter", {"-q"}, true},
    {"announcements", {"-q", "-c"}, false},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingQuiet, ::testing::ValuesIn(quiet_rows), row_name());

} // namespace
