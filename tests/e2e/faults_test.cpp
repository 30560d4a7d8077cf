// faults_test.cpp - end-to-end tests of the recorder under faults: a server that closes at
// every byte of the handshake and of the first blocks or sends a byte at a time, a track file
// that cannot grow, an overlong response header, extreme metadata intervals and a stream of junk

#include "e2e_helpers.h"
#include "station.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

//==== Runs against a station ====

// How one run of the binary ended and the files it left, by name.
struct outcome {
    run_result r;
    std::map<std::string, std::string> files;
};

// What a run must give: standard output exactly, standard error as `message` (followed, when
// with_error_text is set, by the text of error number 0 and a line end: what a read reports
// when the server has closed), the files.
struct expected_run {
    std::string out;
    std::string message;
    bool with_error_text;
    std::map<std::string, std::string> files;
};

// play: run the binary with -c and `extra` against a fresh station playing `script`, in a
// fresh directory; collect how it ended and its files, then remove both. With file_limit
// above 0 the binary runs with RLIMIT_FSIZE at that many bytes and SIGXFSZ ignored, so a
// write beyond the limit fails with EFBIG as on a full disk. Safe to call from several
// threads at once.
outcome play(const std::vector<station_step> &script, const std::vector<std::string> &extra = {},
             long file_limit = 0)
{
    outcome o{{-1, false, 0, "", ""}, {}};
    station_t *station = station_start(script);
    if (station == nullptr) {
        ADD_FAILURE() << "the station did not start";
        return o;
    }
    std::string dir = make_temp_dir();
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(station_port(station)),
                                     "-c"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (file_limit > 0) {
        // An ignored signal stays ignored across exec; prlimit takes the limit in bytes.
        std::vector<std::string> wrapped = {
            "-c",
            "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(file_limit) + " \"$0\" \"$@\"",
            kestrune_binary()};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        child_t c = spawn_program("/bin/sh", wrapped, dir);
        o.r = wait_child(c);
    } else {
        o.r = run_kestrune(args, dir);
    }
    for (const std::string &name : list_files(dir))
        o.files[name] = read_file(dir + "/" + name);
    station_stop(station);
    remove_tree(dir);
    return o;
}

// expect_run: the run ended by itself with status 1, in time, with exactly what `want` says.
void expect_run(const outcome &got, const expected_run &want)
{
    EXPECT_FALSE(got.r.timed_out) << "hang guard";
    EXPECT_EQ(0, got.r.term_signal);
    EXPECT_EQ(1, got.r.status);
    EXPECT_TRUE(same_bytes(want.out, got.r.out)) << "standard output";
    if (want.with_error_text)
        EXPECT_TRUE(failed_read("", want.message, got.r.err));
    else
        EXPECT_EQ(want.message, got.r.err);
    std::vector<std::string> want_names, got_names;
    for (const auto &f : want.files)
        want_names.push_back(f.first);
    for (const auto &f : got.files)
        got_names.push_back(f.first);
    ASSERT_EQ(want_names, got_names) << "track files";
    for (const auto &f : want.files)
        EXPECT_TRUE(same_bytes(f.second, got.files.at(f.first))) << "track " << f.first;
}

// cut_script: the station sends `bytes` and closes the connection.
std::vector<station_step> cut_script(const std::string &bytes)
{
    std::vector<station_step> script = {await_request()};
    if (!bytes.empty()) script.push_back(send_bytes(bytes));
    script.push_back(close_connection());
    return script;
}

const char READ_FAILED[] = "error in read: ";
const char SIZE_FAILED[] = "error in reading meta data size: ";
const char NOT_ICY[] = "failed to find icy-name, not a shoutcast stream.\n";
const char NO_META[] = "**stream has no meta info rip'n as one big track\n";

// rows_cover: whether `rows`, each the closes after first to last bytes, cover every close
// from 0 to `end` bytes once and in order.
template <typename Row> constexpr bool rows_cover(const Row *rows, size_t count, int end)
{
    int next = 0;
    for (size_t i = 0; i < count; i++) {
        if (rows[i].first != next || rows[i].last < rows[i].first) return false;
        next = rows[i].last + 1;
    }
    return next == end + 1;
}

//==== The server closes during the response header ====

// What the recorder makes of the header text that arrived before the close.
enum header_cut { CUT_NOT_ICY, CUT_NO_META, CUT_INVALID, CUT_META };

struct header_row {
    const char *name;
    int first, last; // the closes after first to last header bytes
    header_cut cut;
    int interval; // CUT_META: the interval read
};

// 49 bytes: "ICY 200 OK\r\n" 0-11, "icy-name:" 12-20, "Radio X" 21-27, "\r\n" 28-29,
// "icy-metaint:" 30-41, "150" 42-44, "\r\n\r\n" 45-48.
const char RADIO_HEADER[] = "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:150\r\n\r\n";

constexpr header_row header_rows[] = {
    {"less_than_the_name_key", 0, 20, CUT_NOT_ICY, 0},
    // From the bare key (an empty name) to the interval key in part: no interval, no metadata.
    {"name_key_whole_interval_key_not", 21, 41, CUT_NO_META, 0},
    {"interval_key_without_a_value", 42, 42, CUT_INVALID, 0},
    {"one_digit_of_the_interval", 43, 43, CUT_META, 1},
    {"two_digits_of_the_interval", 44, 44, CUT_META, 15},
    {"interval_whole_line_ends_in_part_or_whole", 45, 49, CUT_META, 150},
};
static_assert(rows_cover(header_rows, sizeof header_rows / sizeof header_rows[0], 49),
              "every close from 0 to 49 header bytes has one row");

// expected_after_header_cut: the outcome of a close after `got`, a head of the header.
expected_run expected_after_header_cut(const header_row &row, const std::string &got)
{
    switch (row.cut) {
    case CUT_NOT_ICY:
        return {"", NOT_ICY, false, {}};
    case CUT_NO_META:
        // The station's track waits for its audio to tell the format: none comes, no file.
        return {NO_META + got + "ready...\n", READ_FAILED, true, {}};
    case CUT_INVALID:
        return {"", "invalid meta interval\n\n", false, {}};
    case CUT_META:
        break;
    }
    return {console_start(row.interval, got), READ_FAILED, true, {}};
}

class FaultsHeaderCut : public ::testing::TestWithParam<header_row>
{
};

TEST_P(FaultsHeaderCut, ServerClosesAtEveryByte)
{
    const header_row &row = GetParam();
    const std::string header = RADIO_HEADER;
    ASSERT_EQ(49u, header.size());
    const int count = row.last - row.first + 1;
    std::vector<outcome> outcomes(static_cast<size_t>(count));
    for_each_parallel(count, [&](int i) {
        outcomes[i] = play(cut_script(header.substr(0, static_cast<size_t>(row.first + i))));
    });
    for (int i = 0; i < count; i++) {
        const std::string got = header.substr(0, static_cast<size_t>(row.first + i));
        SCOPED_TRACE("close after " + std::to_string(row.first + i) + " header bytes");
        expect_run(outcomes[i], expected_after_header_cut(row, got));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsHeaderCut, ::testing::ValuesIn(header_rows), row_name());

//==== The server closes during the first blocks ====

// The stream of these tests: 24-byte frames from audio byte 0 (frame n at 24n), blocks of 150
// bytes, "One" after block 1 and "Two" after block 3.
//  - One begins with frame 7 at 168: frame 6, 144 to 168, straddles the title at 150.
//  - Two's title falls at 450, inside frame 18 (432 to 456), which goes to Two: One holds
//    frames 7 to 17, 168 to 432, 264 bytes, once the audio reaches 432.
//  - At the end of block 5, audio byte 750, Two holds frames 18 to 30, 432 to 744, 312 bytes;
//    the 6 bytes of frame 31 that arrived are dropped.
// Before that, each track holds the frames whose last byte has arrived.
const int INTERVAL = 150;

// stream_audio: the audio of the five blocks.
std::string stream_audio()
{
    return frames_24(32).substr(0, 5 * INTERVAL);
}

// stream_body: 819 bytes: block 1 at 0-149, its length byte 2 at 150, One's 32 bytes at
// 151-182, block 2 at 183-332, 0 at 333, block 3 at 334-483, 2 at 484, Two at 485-516, block 4
// at 517-666, 0 at 667, block 5 at 668-817, 0 at 818.
std::string stream_body()
{
    return icy_body(stream_audio(), INTERVAL, {{1, title_block("One")}, {3, title_block("Two")}});
}

// whole_frames: the frames of the stream that begin at audio byte `from` or later and end by
// `to`; `from` is a frame start.
std::string whole_frames(int from, int to)
{
    if (to < from) return "";
    return stream_audio().substr(static_cast<size_t>(from),
                                 static_cast<size_t>((to - from) / FRAME_24 * FRAME_24));
}

// A stage of the stream: the closes after first to last body bytes end with `message` and
// the tracks of `titles` titles, the audio received being audio_at_first for the close after
// `first` bytes and, inside a block, one more for each further byte.
struct body_row {
    const char *name;
    int first, last;
    const char *message;
    int titles;
    int audio_at_first;
    bool in_block;
};

constexpr body_row body_rows[] = {
    {"block1_in_part", 0, 149, READ_FAILED, 0, 0, true},
    {"block1_whole_no_length_byte", 150, 150, SIZE_FAILED, 0, 150, false},
    {"first_title_in_part", 151, 182, READ_FAILED, 0, 150, false},
    {"first_track_begun_block2_in_part", 183, 332, READ_FAILED, 1, 150, true},
    {"block2_whole_no_length_byte", 333, 333, SIZE_FAILED, 1, 300, false},
    {"block3_in_part", 334, 483, READ_FAILED, 1, 300, true},
    {"block3_whole_no_length_byte", 484, 484, SIZE_FAILED, 1, 450, false},
    {"second_title_in_part", 485, 516, READ_FAILED, 1, 450, false},
    {"second_track_begun_block4_in_part", 517, 666, READ_FAILED, 2, 450, true},
    {"block4_whole_no_length_byte", 667, 667, SIZE_FAILED, 2, 600, false},
    {"block5_in_part", 668, 817, READ_FAILED, 2, 600, true},
    {"block5_whole_no_length_byte", 818, 818, SIZE_FAILED, 2, 750, false},
    {"end_of_the_stream", 819, 819, READ_FAILED, 2, 750, false},
};
static_assert(rows_cover(body_rows, sizeof body_rows / sizeof body_rows[0], 819),
              "every close from 0 to 819 body bytes has one row");

// expected_after_body_cut: the outcome of a close after `k` body bytes, in the stage `row`.
expected_run expected_after_body_cut(const body_row &row, int k)
{
    const int audio = row.audio_at_first + (row.in_block ? k - row.first : 0);
    expected_run want{console_start(INTERVAL, RADIO_HEADER), row.message, true, {}};
    if (row.titles >= 1) {
        want.out += "Current Track: One\n";
        want.files["One.mp3"] = whole_frames(168, row.titles == 1 ? audio : 432);
    }
    if (row.titles == 2) {
        want.out += "Current Track: Two\n";
        want.files["Two.mp3"] = whole_frames(432, audio);
    }
    return want;
}

class FaultsBodyCut : public ::testing::TestWithParam<body_row>
{
};

TEST_P(FaultsBodyCut, ServerClosesAtEveryByte)
{
    const body_row &row = GetParam();
    const std::string body = stream_body();
    ASSERT_EQ(819u, body.size());
    const int count = row.last - row.first + 1;
    std::vector<outcome> outcomes(static_cast<size_t>(count));
    for_each_parallel(count, [&](int i) {
        outcomes[i] = play(cut_script(RADIO_HEADER + body.substr(0, row.first + i)));
    });
    for (int i = 0; i < count; i++) {
        SCOPED_TRACE("close after " + std::to_string(row.first + i) + " body bytes");
        expect_run(outcomes[i], expected_after_body_cut(row, row.first + i));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsBodyCut, ::testing::ValuesIn(body_rows), row_name());

// The stage of the whole stream.
const body_row &whole_stream = body_rows[sizeof body_rows / sizeof body_rows[0] - 1];

//==== The stream in small pieces ====

// The whole stream, however it is cut into sends, gives One 264 and Two 312 bytes.
struct pieces_row {
    const char *name;
    int piece; // bytes per send, 0 for one send of everything
    int gap_ms;
};

const pieces_row pieces_rows[] = {
    {"in_one_piece", 0, 0},
    {"a_byte_at_a_time", 1, 1},
    {"seven_bytes_at_a_time", 7, 1},
};

class FaultsPieces : public ::testing::TestWithParam<pieces_row>
{
};

TEST_P(FaultsPieces, GiveTheSameTracks)
{
    const pieces_row &row = GetParam();
    const std::string stream = std::string(RADIO_HEADER) + stream_body();
    const int pieces =
        row.piece == 0 ? 1 : static_cast<int>((stream.size() + row.piece - 1) / row.piece);
    const outcome got =
        play({await_request(), send_bytes(stream, pieces, row.gap_ms), close_connection()});
    expect_run(got, expected_after_body_cut(whole_stream, 819));
    ASSERT_EQ(2u, got.files.size());
    EXPECT_EQ(264u, got.files.at("One.mp3").size());
    EXPECT_EQ(312u, got.files.at("Two.mp3").size());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsPieces, ::testing::ValuesIn(pieces_rows), row_name());

//==== A track file that cannot grow ====

// 417-byte frames from audio byte 0 in blocks of 8192, "Full" after block 1: the track begins
// with frame 20 at 8340 (frame 19, 7923 to 8340, straddles 8192). The blocks arrive at once and
// go out in one write, as pieces of whole frames: block 2's frames up to 16263 (7923 bytes),
// frame 39 completed by block 3 (417, 8340 in all), block 3's up to 24186 (15846 in all), frame
// 58 completed by block 4 (16263 in all), then block 4's own. With files limited to 20000 bytes
// the write stops at the limit, inside block 4's piece, and the next fails: the track is cut
// back to the end of the last piece written whole, 16263 bytes, 39 whole frames (20 to 58),
// and the run ends.
struct disk_row {
    const char *name;
    int audio;       // audio bytes the server sends before it closes
    bool read_fails; // the close is read in the middle of a block, before the last write
    bool relay;      // with -s: standard output is the track as cut back, the messages go to
                     // standard error
};

const disk_row disk_rows[] = {
    // Block 4 (24576 to 32768) completes frames 58 to 77, up to 32526: 24186 bytes in all.
    {"append_fails", 6 * 8192, false, false},
    // The server closes 5000 bytes into block 4; its whole frames, 58 to 69 up to 29190,
    // would make 20850 bytes, and the final write fails inside the piece of 59 to 69.
    {"final_write_fails", 3 * 8192 + 5000, true, false},
    // The relay gets only what was written: the 16263 bytes, held back and let go at the end.
    {"append_fails_relay_gets_what_the_track_kept", 6 * 8192, false, true},
};

class FaultsDiskFull : public ::testing::TestWithParam<disk_row>
{
};

TEST_P(FaultsDiskFull, TrackIsCutBackToItsLastWholeFrame)
{
    const disk_row &row = GetParam();
    const std::string audio = frames_417(120).substr(0, static_cast<size_t>(row.audio));
    const std::string header = icy_header("Radio X", 8192);
    const std::string body = icy_body(audio, 8192, {{1, title_block("Full")}});
    const std::vector<std::string> relay = {"-s"};
    const outcome got = play({await_request(), send_bytes(header + body), close_connection()},
                             row.relay ? relay : std::vector<std::string>{}, 20000);

    EXPECT_FALSE(got.r.timed_out);
    EXPECT_EQ(0, got.r.term_signal);
    EXPECT_EQ(1, got.r.status);
    const std::string track = audio.substr(8340, 16263);
    const std::string console = console_start(8192, header) + "Current Track: Full\n";
    const std::string read_failed = std::string(READ_FAILED) + "the server closed the connection\n";
    const std::string failure =
        (row.read_fails ? read_failed : "") + "failed to append file: File too large\n";
    EXPECT_TRUE(same_bytes(row.relay ? track : console, got.r.out)) << "standard output";
    EXPECT_EQ((row.relay ? console : "") + failure, got.r.err);
    ASSERT_EQ(1u, got.files.count("Full.mp3"));
    EXPECT_EQ(1u, got.files.size());
    EXPECT_TRUE(same_bytes(track, got.files.at("Full.mp3")));
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsDiskFull, ::testing::ValuesIn(disk_rows), row_name());

//==== Long, overlong and slow response headers ====

// A header of 2121 bytes as some servers send, a long icy-description and CORS lines before
// icy-metaint, which comes last: every key is read, and the body after the blank line is the
// stream. Block 1 is 150 bytes of junk, then the title "Long" at audio byte 150, where frame 0
// of 2600 24-byte frames begins; the close comes where the frames end, after block 417.
TEST(FaultsHandshake, HeaderOf2121BytesKeepsItsLastKey)
{
    const std::string head = "ICY 200 OK\r\nicy-name:Long Header\r\nicy-description:";
    const std::string tail = "\r\nAccess-Control-Allow-Origin: *\r\n"
                             "Access-Control-Allow-Headers: Origin, Accept\r\n"
                             "icy-metaint:150\r\n\r\n";
    const std::string text = head + std::string(2121 - head.size() - tail.size(), 'd') + tail;
    ASSERT_EQ(2121u, text.size());
    const std::string frames = frames_24(2600);
    const std::string audio = std::string(150, 'x') + frames;
    const std::string body = icy_body(audio, 150, {{1, title_block("Long")}});

    expect_run(play(cut_script(text + body)), {console_start(150, text) + "Current Track: Long\n",
                                               READ_FAILED,
                                               true,
                                               {{"Long.mp3", frames}}});
}

// The server sends 65536 bytes before its blank line: past 16384 bytes the header is refused,
// and none of it is taken for audio.
TEST(FaultsHandshake, HeaderOver16KiBIsRefused)
{
    std::string text = "ICY 200 OK\r\nicy-name:Long Header\r\nicy-metaint:150\r\n";
    while (text.size() < 65532)
        text += "x-filler: " + std::string(60, 'x') + "\r\n";
    text.resize(65532);
    text += "\r\n\r\n";

    expect_run(play(cut_script(text + icy_body(frames_24(100), 150, {{1, title_block("L")}}))),
               {"", "response header too long: more than 16384 bytes\n", false, {}});
}

// A header that trickles in, a byte every 700 ms, has the stall time (2 s) for the whole of
// it, though no single wait comes near it.
TEST(FaultsHandshake, TrickledHeaderHasOneDeadline)
{
    const std::string header = RADIO_HEADER;
    const std::vector<station_step> script = {await_request(), send_bytes(header, 49, 700),
                                              close_connection()};
    expect_run(play(script, {"-t", "2"}),
               {"", "no whole response header from the server in 2 s\n", false, {}});
}

//==== Extreme metadata intervals ====

// One-byte blocks, the longest metadata block (127 units, 2032 bytes) after the first: the
// frame chain runs across the blocks. Ten 24-byte frames from audio byte 0; the title at 1
// falls inside frame 0, so T holds frames 1 to 9, 216 bytes.
TEST(FaultsIntervals, IntervalOfOneFollowsTheFramesAcrossBlocks)
{
    std::string meta = "StreamTitle='T';";
    meta += std::string(2032 - meta.size(), 'm');
    ASSERT_EQ(127, static_cast<unsigned char>(meta_block(meta)[0]));
    const std::string audio = frames_24(10);
    const std::string header = icy_header("Radio X", 1);
    const std::string body = icy_body(audio, 1, {{1, meta_block(meta)}});
    expect_run(play(cut_script(header + body)), {console_start(1, header) + "Current Track: T\n",
                                                 READ_FAILED,
                                                 true,
                                                 {{"T.mp3", audio.substr(24, 216)}}});
}

// The audio of a long interval is taken in pieces as it comes, never a whole block held: the
// largest interval asks for no more memory than any other, and what came is counted.
TEST(FaultsIntervals, LargestIntervalIsTakenAsItComes)
{
    const std::string header = icy_header("Radio X", 2147483647);
    outcome got = play(cut_script(header + frames_24(40)));

    EXPECT_FALSE(got.r.timed_out);
    EXPECT_EQ(0, got.r.term_signal);
    EXPECT_EQ(1, got.r.status);
    EXPECT_TRUE(got.files.empty());
    // The 960 bytes that came hold whole frames but no title: nothing is recorded.
    EXPECT_TRUE(failed_read("", READ_FAILED, got.r.err));
    EXPECT_EQ(console_start(2147483647, header), got.r.out);
}

// Blocks of 100000 bytes, longer than the pieces the audio is taken in (65536): the cuts and
// the frames are those of the blocks whole. 24-byte frames from audio byte 0; "Big" comes after
// block 1, at 100000, inside frame 4166 (99984 to 100008), so Big begins with frame 4167 at
// 100008. Block 3 is cut short at 200500, inside frame 8354 (200496 to 200520), which is
// dropped: Big holds frames 4167 to 8353, 100008 to 200496.
TEST(FaultsIntervals, IntervalLongerThanAPieceKeepsItsCuts)
{
    const int interval = 100000;
    const std::string audio = frames_24(8355).substr(0, 200500);
    const std::string header = icy_header("Radio X", interval);
    const std::string body = icy_body(audio, interval, {{1, title_block("Big")}});
    expect_run(play(cut_script(header + body)),
               {console_start(interval, header) + "Current Track: Big\n",
                READ_FAILED,
                true,
                {{"Big.mp3", audio.substr(100008, 200496 - 100008)}}});
}

//==== A stream of junk ====

// The recording gives up once more than 262144 audio bytes have passed since the end of the
// last whole frame without a trusted run of frames again; the check falls at the end of each
// block. A Content-Type that names no MPEG audio is named in the message; with none, or one
// that names no kind of audio, the format is still to be told when the limit is reached.
struct junk_row {
    const char *name;
    const char *content_type; // the header's Content-Type line, nullptr for none
    int interval;
    std::string (*audio)();
    int title_after;                        // the block "T" follows, 0 for none
    bool quiet;                             // -q: no tracks, no frame chain, no junk limit
    const char *message;                    // standard error, or READ_FAILED with its text
    std::vector<std::pair<int, int>> parts; // T.mp3: these [from, to) of the audio in order
};

// 300 KiB of junk, then 417-byte frames from 307200, 50 blocks of 8192 in all, "T" after block
// 40. After block 33, 270336 bytes of junk have passed: a recording ends there, before T.
std::string junk_of_300_kib()
{
    return junk(307200) + frames_417(250).substr(0, 50 * 8192 - 307200);
}

// 262144 bytes of junk and 20 frames, 8340 bytes, from 262144.
std::string junk_to_the_limit()
{
    return junk(262144) + frames_417(20);
}

// 262145 bytes of junk and 20 frames.
std::string junk_over_the_limit()
{
    return junk(262145) + frames_417(20);
}

// Three runs of 60 frames (25020 bytes each) with 256000 bytes of junk between them: frames at
// 0, junk at 25020, frames at 281020, junk at 306040, frames at 562040 to 587060. The most junk
// seen at a block end is 278528 - 25020 = 253508 (by 286720 the second run holds again: its
// sixth header is whole at 283109).
std::string junk_stretches()
{
    return frames_417(60) + junk(256000) + frames_417(60, 1) + junk(256000, 1) + frames_417(60, 2);
}

const junk_row junk_rows[] = {
    {"junk_of_300_KiB", nullptr, 8192, junk_of_300_kib, 40, false, "to much junk in mp3\n", {}},
    // Quiet mode follows no frames, so junk does not end it: T is announced.
    {"quiet_mode_has_no_junk_limit", nullptr, 8192, junk_of_300_kib, 40, true, READ_FAILED, {}},
    {"unknown_content_type_is_named",
     "Content-Type: text/html",
     8192,
     junk_of_300_kib,
     40,
     false,
     "to much junk in mp3 (the server sends Content-Type text/html)\n",
     {}},
    // An AAC stream takes no MPEG frames: they are junk to it.
    {"aac_content_type_is_named",
     "Content-Type: audio/aac",
     8192,
     junk_of_300_kib,
     40,
     false,
     "to much junk in mp3 (the server sends Content-Type audio/aac)\n",
     {}},
    {"mpeg_content_type_is_not_named",
     "Content-Type: audio/mpeg",
     8192,
     junk_of_300_kib,
     40,
     false,
     "to much junk in mp3\n",
     {}},
    // Media types are matched without regard to case: Audio/MPEG is MPEG audio too.
    {"mpeg_content_type_in_capitals_is_not_named",
     "Content-Type: Audio/MPEG",
     8192,
     junk_of_300_kib,
     40,
     false,
     "to much junk in mp3\n",
     {}},
    // One block of 262144 bytes of junk is not more than the limit: T holds the 20 frames.
    {"exactly_the_limit_goes_on",
     nullptr,
     262144,
     junk_to_the_limit,
     1,
     false,
     READ_FAILED,
     {{262144, 270484}}},
    // One block of 262145 bytes is: the run ends before T's title is read.
    {"one_byte_over_the_limit_stops",
     nullptr,
     262145,
     junk_over_the_limit,
     1,
     false,
     "to much junk in mp3\n",
     {}},
    // T begins with frame 20 at 8340 (frame 19 straddles 8192) and holds all three runs
    // without the junk, and without the last frame of the first two, which no header confirms:
    // 16263 + 24603 + 25020 = 65886 bytes, 158 frames. The junk then counts 256417 bytes, below
    // the limit.
    {"stretches_below_the_limit_go_on",
     nullptr,
     8192,
     junk_stretches,
     1,
     false,
     READ_FAILED,
     {{8340, 24603}, {281020, 305623}, {562040, 587060}}},
};

class FaultsJunk : public ::testing::TestWithParam<junk_row>
{
};

TEST_P(FaultsJunk, EndsOnlyAfterTooMuchJunk)
{
    const junk_row &row = GetParam();
    std::string header = "ICY 200 OK\r\nicy-name:Radio X\r\n";
    if (row.content_type != nullptr) header += std::string(row.content_type) + "\r\n";
    header += "icy-metaint:" + std::to_string(row.interval) + "\r\n\r\n";
    const std::string audio = row.audio();
    std::map<int, std::string> metas;
    if (row.title_after > 0) metas[row.title_after] = title_block("T");
    const std::string body = icy_body(audio, row.interval, metas);

    expected_run want{console_start(row.interval, header),
                      row.message,
                      std::string(row.message) == READ_FAILED,
                      {}};
    if (row.quiet) want.out += "Current Track: T\n";
    if (!row.parts.empty()) {
        want.out += "Current Track: T\n";
        std::string track;
        for (const auto &part : row.parts)
            track += audio.substr(static_cast<size_t>(part.first),
                                  static_cast<size_t>(part.second - part.first));
        want.files["T.mp3"] = track;
    }
    const std::vector<std::string> quiet = {"-q"};
    expect_run(play({await_request(), send_bytes(header + body, 16), close_connection()},
                    row.quiet ? quiet : std::vector<std::string>{}),
               want);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsJunk, ::testing::ValuesIn(junk_rows), row_name());

} // namespace
