// faults_test.cpp - end-to-end tests of the recorder under faults: a server that closes at
// every byte of the handshake and of the first blocks, one that sends a byte at a time, a
// destination that fills up, an overlong response header and extreme metadata intervals

#include "e2e_helpers.h"
#include "station.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

//==== Runs against a station ====

// How one run of the binary ended and the track files it left, by name.
struct outcome {
    run_result r;
    std::map<std::string, std::string> files;
};

// What a run must give: standard output exactly, standard error as a failure message
// (followed, when with_error_text is set, by an error text on the same line), the files.
struct expected_run {
    std::string out;
    std::string message;
    bool with_error_text;
    std::map<std::string, std::string> files;
};

// play: run the binary with -c and `extra` against a fresh station playing `script`, in a
// fresh directory; collect how it ended and its files, then remove both. Safe to call from
// several threads at once.
outcome play(const std::vector<station_step> &script, const std::vector<std::string> &extra = {})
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
    o.r = run_kestrune(args, dir);
    for (const std::string &name : list_files(dir))
        o.files[name] = read_file(dir + "/" + name);
    station_stop(station);
    remove_tree(dir);
    return o;
}

// expect_run: the run ended by itself with status 0, in time, with exactly what `want` says.
void expect_run(const outcome &got, const expected_run &want)
{
    EXPECT_FALSE(got.r.timed_out) << "hang guard";
    EXPECT_EQ(0, got.r.term_signal);
    EXPECT_EQ(0, got.r.status);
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

//==== The server closes during the response header ====

// Where in the header the close falls, and what the recorder then makes of the text it got.
enum header_cut { CUT_NOT_ICY, CUT_NO_META, CUT_INVALID, CUT_META };

struct header_row {
    const char *name;
    const char *from; // the close falls from just after this text of the header...
    const char *to;   // ...up to just after this one
    header_cut cut;
    int interval; // CUT_META: the interval read
};

const char RADIO_HEADER[] = "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:150\r\n\r\n";

// Offsets are named by the header text that has arrived in full when the server closes.
const header_row header_rows[] = {
    {"nothing, or less than the name key", "", "ICY 200 OK\r\nicy-name", CUT_NOT_ICY, 0},
    {"the name key, the name in part or whole, the next key in part",
     "ICY 200 OK\r\nicy-name:", "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint", CUT_NO_META, 0},
    {"the interval key without its value", "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:",
     "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:", CUT_INVALID, 0},
    {"one digit of the interval", "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:1",
     "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:1", CUT_META, 1},
    {"two digits of the interval", "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:15",
     "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:15", CUT_META, 15},
    {"the interval whole, the rest of the header in part or whole",
     "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:150", RADIO_HEADER, CUT_META, 150},
};

// expected_after_header_cut: the outcome of a close after `got` bytes of the header.
expected_run expected_after_header_cut(const header_row &row, const std::string &got)
{
    const size_t name_at = strlen("ICY 200 OK\r\nicy-name:");
    switch (row.cut) {
    case CUT_NOT_ICY:
        return {"", NOT_ICY, false, {}};
    case CUT_NO_META: {
        // The name runs to the carriage return, or to the end of what arrived.
        std::string name = got.substr(name_at, got.find('\r', name_at) - name_at);
        return {NO_META + got + "ready...\n", READ_FAILED, true, {{name + ".mp3", ""}}};
    }
    case CUT_INVALID:
        return {"", "invalid meta interval\n\n", false, {}};
    case CUT_META:
        break;
    }
    return {console_start(row.interval, got), READ_FAILED, true, {}};
}

TEST(FaultsHandshake, ServerClosesAtEveryByteOfTheHeader)
{
    const std::string header = RADIO_HEADER;
    ASSERT_EQ(header, icy_header("Radio X", 150));
    std::vector<const header_row *> row_of(header.size() + 1, nullptr);
    for (const header_row &row : header_rows)
        for (size_t k = strlen(row.from); k <= strlen(row.to); k++)
            row_of[k] = &row;
    for (size_t k = 0; k <= header.size(); k++)
        ASSERT_NE(nullptr, row_of[k]) << "no row covers the close after " << k << " bytes";

    std::vector<outcome> outcomes(header.size() + 1);
    for_each_parallel(static_cast<int>(outcomes.size()),
                      [&](int k) { outcomes[k] = play(cut_script(header.substr(0, k))); });
    for (size_t k = 0; k < outcomes.size(); k++) {
        SCOPED_TRACE(std::string(row_of[k]->name) + ": close after " + std::to_string(k) +
                     " header bytes");
        expect_run(outcomes[k], expected_after_header_cut(*row_of[k], header.substr(0, k)));
    }
}

//==== The server closes during the first blocks ====

// The stream of these tests: 24-byte frames from the first audio byte, blocks of 150 bytes.
// Block 1 comes before any title; "One" begins with block 2 and ends with block 3; "Two"
// begins with block 4 and has block 5 too; every other length byte is 0.
const int INTERVAL = 150;

// stream_audio: the audio of the five blocks.
std::string stream_audio()
{
    return frames_24(40).substr(0, 5 * INTERVAL);
}

// stream_body: the blocks of stream_audio with their length bytes and the two titles.
std::string stream_body()
{
    return icy_body(stream_audio(), INTERVAL, {{1, title_block("One")}, {3, title_block("Two")}});
}

// whole_frames: the audio from `from`, a frame start, up to the last frame end at or before
// `to`: what a track holds that began at `from` and was cut at a boundary before `to`.
std::string whole_frames(size_t from, size_t to)
{
    return stream_audio().substr(from, (to - from) / FRAME_24 * FRAME_24);
}

// first_frame_at_or_after: the first start of a `frame`-byte frame at or after audio offset
// `at`, for audio that begins with a frame.
size_t first_frame_at_or_after(size_t at, size_t frame = FRAME_24)
{
    return (at + frame - 1) / frame * frame;
}

// The track files as the rules give them at each stage of the stream.
struct tracks_at {
    const char *one;
    const char *two;
};

// Body offsets, by the part of the body that has arrived in full when the server closes.
enum body_mark {
    MARK_NONE,    // nothing of the body
    MARK_BLOCK1,  // block 1
    MARK_LENGTH1, // its length byte
    MARK_TITLE1,  // the title "One" after its length byte
    MARK_BLOCK2,
    MARK_LENGTH2,
    MARK_BLOCK3,
    MARK_LENGTH3,
    MARK_TITLE2, // the title "Two" after its length byte
    MARK_BLOCK4,
    MARK_LENGTH4,
    MARK_BLOCK5,
    MARK_LENGTH5,
};

// mark_offset: the body offset just after `mark`: the parts' lengths added up.
size_t mark_offset(body_mark mark)
{
    const size_t title_rest1 = title_block("One").size() - 1;
    const size_t title_rest2 = title_block("Two").size() - 1;
    const size_t lengths[] = {0, INTERVAL,    1,        title_rest1, INTERVAL, 1, INTERVAL,
                              1, title_rest2, INTERVAL, 1,           INTERVAL, 1};
    static_assert(sizeof lengths / sizeof lengths[0] == MARK_LENGTH5 + 1, "one length per mark");
    size_t offset = 0;
    for (int m = 0; m <= mark; m++)
        offset += lengths[m];
    return offset;
}

// A stage: the closes from just after `from` up to just after `to` (a length byte mark
// includes the whole part before the next mark) end with `message` and these tracks.
struct body_row {
    const char *name;
    body_mark from;
    body_mark to; // inclusive: the close may fall anywhere up to the end of this part
    bool to_open; // the close may not fall exactly at the end of `to`
    const char *message;
    int titles;   // titles announced on standard output
    int one_upto; // audio offset up to which "One" has been taken in (its blocks appended, or
                  // the block that ended it), 0 for an empty track, -1 for none
    int two_upto; // likewise for "Two"
};

// Audio offsets: block k holds audio [(k-1)*150, k*150).
const body_row body_rows[] = {
    {"block 1 in part", MARK_NONE, MARK_BLOCK1, true, READ_FAILED, 0, -1, -1},
    {"block 1 whole, no length byte", MARK_BLOCK1, MARK_BLOCK1, false, SIZE_FAILED, 0, -1, -1},
    {"the first title in part", MARK_LENGTH1, MARK_TITLE1, true, READ_FAILED, 0, -1, -1},
    {"the first track begun, block 2 in part", MARK_TITLE1, MARK_BLOCK2, true, READ_FAILED, 1, 0,
     -1},
    {"block 2 whole, no length byte", MARK_BLOCK2, MARK_BLOCK2, false, SIZE_FAILED, 1, 0, -1},
    {"block 2 appended, block 3 in part", MARK_LENGTH2, MARK_BLOCK3, true, READ_FAILED, 1,
     2 * INTERVAL, -1},
    {"block 3 whole, no length byte", MARK_BLOCK3, MARK_BLOCK3, false, SIZE_FAILED, 1, 2 * INTERVAL,
     -1},
    {"the first track ended, the second title in part", MARK_LENGTH3, MARK_TITLE2, true,
     READ_FAILED, 1, 3 * INTERVAL, -1},
    {"the second track begun, block 4 in part", MARK_TITLE2, MARK_BLOCK4, true, READ_FAILED, 2,
     3 * INTERVAL, 0},
    {"block 4 whole, no length byte", MARK_BLOCK4, MARK_BLOCK4, false, SIZE_FAILED, 2, 3 * INTERVAL,
     0},
    {"block 4 appended, block 5 in part", MARK_LENGTH4, MARK_BLOCK5, true, READ_FAILED, 2,
     3 * INTERVAL, 4 * INTERVAL},
    {"block 5 whole, no length byte", MARK_BLOCK5, MARK_BLOCK5, false, SIZE_FAILED, 2, 3 * INTERVAL,
     4 * INTERVAL},
    {"block 5 appended, the end of the stream", MARK_LENGTH5, MARK_LENGTH5, false, READ_FAILED, 2,
     3 * INTERVAL, 5 * INTERVAL},
};

// expected_after_body_cut: the outcome of a close in the stage `row`.
expected_run expected_after_body_cut(const body_row &row)
{
    const char *titles[] = {"One", "Two"};
    expected_run want{console_start(INTERVAL, RADIO_HEADER), row.message, true, {}};
    for (int t = 0; t < row.titles; t++)
        want.out += std::string("Current Track: ") + titles[t] + "\n";
    // Each track begins at the first frame of its first block and holds its appended blocks
    // whole; "One" is ended, cut at its last whole frame, once the length byte of the second
    // title has been read.
    const std::string audio = stream_audio();
    const size_t one_start = first_frame_at_or_after(INTERVAL);
    const size_t two_start = first_frame_at_or_after(3 * INTERVAL);
    const bool one_ended = row.from >= MARK_LENGTH3;
    if (row.one_upto == 0) want.files["One.mp3"] = "";
    if (row.one_upto > 0)
        want.files["One.mp3"] = one_ended ? whole_frames(one_start, row.one_upto)
                                          : audio.substr(one_start, row.one_upto - one_start);
    if (row.two_upto == 0) want.files["Two.mp3"] = "";
    if (row.two_upto > 0) want.files["Two.mp3"] = audio.substr(two_start, row.two_upto - two_start);
    return want;
}

TEST(FaultsStream, ServerClosesAtEveryByteOfTheFirstBlocks)
{
    const std::string header = RADIO_HEADER;
    const std::string body = stream_body();
    ASSERT_EQ(mark_offset(MARK_LENGTH5), body.size());
    std::vector<const body_row *> row_of(body.size() + 1, nullptr);
    for (const body_row &row : body_rows) {
        size_t last = mark_offset(row.to) - (row.to_open ? 1 : 0);
        for (size_t k = mark_offset(row.from); k <= last; k++)
            row_of[k] = &row;
    }
    for (size_t k = 0; k <= body.size(); k++)
        ASSERT_NE(nullptr, row_of[k]) << "no row covers the close after " << k << " body bytes";

    std::vector<outcome> outcomes(body.size() + 1);
    for_each_parallel(static_cast<int>(outcomes.size()),
                      [&](int k) { outcomes[k] = play(cut_script(header + body.substr(0, k))); });
    for (size_t k = 0; k < outcomes.size(); k++) {
        SCOPED_TRACE(std::string(row_of[k]->name) + ": close after " + std::to_string(k) +
                     " body bytes");
        expect_run(outcomes[k], expected_after_body_cut(*row_of[k]));
    }
}

//==== The stream in small pieces ====

struct pieces_row {
    const char *name;
    int piece; // bytes per send
    int gap_ms;
};

const pieces_row pieces_rows[] = {
    {"in one piece", 0, 0},
    {"a byte at a time", 1, 1},
    {"seven bytes at a time", 7, 1},
};

TEST(FaultsStream, PiecesOfAnySizeGiveTheSameTracks)
{
    const std::string stream = std::string(RADIO_HEADER) + stream_body();
    const expected_run want =
        expected_after_body_cut(body_rows[sizeof body_rows / sizeof body_rows[0] - 1]);
    for (const pieces_row &row : pieces_rows) {
        SCOPED_TRACE(row.name);
        int pieces =
            row.piece == 0 ? 1 : static_cast<int>((stream.size() + row.piece - 1) / row.piece);
        expect_run(
            play({await_request(), send_bytes(stream, pieces, row.gap_ms), close_connection()}),
            want);
    }
}

//==== A destination that fills up ====

// A test whose destination directory is a fresh tmpfs of 64 KiB, unmounted whatever happens.
class FaultsDiskFull : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
        dest = make_temp_dir();
        ASSERT_FALSE(dest.empty());
        if (mount("tmpfs", dest.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs on " << dest << ": " << strerror(errno);
        mounted = true;
    }

    void TearDown() override
    {
        if (mounted && umount2(dest.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << dest << ": " << strerror(errno);
        if (!dest.empty()) remove_tree(dest);
    }

    std::string dest;
    bool mounted = false;
};

TEST_F(FaultsDiskFull, AppendFailsAndTheTrackKeepsWhatWasWritten)
{
    const int interval = 8192;
    const int blocks = 14; // 112 KiB of audio, far more than fits
    const std::string audio = frames_417(blocks * interval / FRAME_417 + 2)
                                  .substr(0, static_cast<size_t>(blocks) * interval);
    const std::string body = icy_body(audio, interval, {{1, title_block("Full")}});
    outcome got = play(
        {await_request(), send_bytes(icy_header("Radio X", interval) + body), close_connection()},
        {"-d", dest});

    EXPECT_FALSE(got.r.timed_out);
    EXPECT_EQ(0, got.r.status);
    EXPECT_EQ("failed to append file: No space left on device\n", got.r.err);
    EXPECT_TRUE(same_bytes(console_start(interval, icy_header("Radio X", interval)) +
                               "Current Track: Full\n",
                           got.r.out));
    EXPECT_TRUE(got.files.empty()) << "nothing in the working directory";
    // The track began at the first frame of block 2 and took whole blocks until the disk filled.
    const std::string track = read_file(dest + "/Full.mp3");
    const size_t start = first_frame_at_or_after(interval, FRAME_417);
    const std::string expected = audio.substr(start);
    EXPECT_GT(track.size(), 0u);
    EXPECT_LT(track.size(), expected.size());
    EXPECT_TRUE(same_bytes(expected.substr(0, track.size()), track));
}

//==== An overlong response header ====

TEST(FaultsHandshake, HeaderOf64KiBIsReadAsItsFirst2047BytesAndTheRestAsBody)
{
    // 2047 bytes of header text with the name and interval, no blank line among them.
    const int interval = INTERVAL;
    std::string text = "ICY 200 OK\r\nicy-name:Long Header\r\nicy-metaint:150\r\n";
    while (text.size() < 2047)
        text += "x-filler: " + std::string(60, 'x') + "\r\n";
    text.resize(2047);
    // Then, still inside the header the server means to send, bytes that form a body: a
    // first block of header-like text, the title, blocks of frames; then the blank line.
    std::string audio = std::string(static_cast<size_t>(interval), 'x');
    const size_t tail = 4; // "\r\n\r\n"
    const size_t room = 65536 - text.size() - interval - title_block("Long").size() - tail;
    const size_t blocks = room / (interval + 1);
    audio +=
        frames_24(static_cast<int>(blocks * interval / FRAME_24 + 1)).substr(0, blocks * interval);
    std::string body = icy_body(audio, interval, {{1, title_block("Long")}});
    body += std::string(65536 - text.size() - body.size() - tail, 'y') + "\r\n\r\n";
    const std::string header = text + body;
    ASSERT_EQ(65536u, header.size());

    expected_run want{console_start(interval, text) + "Current Track: Long\n",
                      READ_FAILED,
                      true,
                      {{"Long.mp3", audio.substr(interval)}}};
    expect_run(play({await_request(), send_bytes(header), close_connection()}), want);
}

//==== Extreme metadata intervals ====

TEST(FaultsIntervals, IntervalOfOneTakesTheLongestMetadataBlock)
{
    // 2032 bytes of metadata after a 1-byte block; the next 1-byte block is a track's first,
    // and no frame fits in it.
    std::string meta = "StreamTitle='T';";
    meta += std::string(2032 - meta.size(), 'm');
    std::string body = std::string("\x42") + meta_block(meta) + "\x43" + std::string(1, '\0');
    ASSERT_EQ(127, static_cast<unsigned char>(meta_block(meta)[0]));
    expect_run(play(cut_script(icy_header("Radio X", 1) + body)),
               {console_start(1, icy_header("Radio X", 1)) + "Current Track: T\n",
                "to much junk in mp3\n",
                false,
                {{"T.mp3", ""}}});
}

TEST(FaultsIntervals, LargestIntervalAllocatesOrReportsAndNeverCrashes)
{
    // A buffer of 2 GiB may well be refused; the sanitizer must then hand back nothing rather
    // than end the run, as a plain allocator does.
    const char *saved = getenv("ASAN_OPTIONS");
    const std::string before = saved != nullptr ? saved : "";
    (void)setenv("ASAN_OPTIONS",
                 (before + (before.empty() ? "" : ":") + "allocator_may_return_null=1").c_str(), 1);
    const std::string header = icy_header("Radio X", 2147483647);
    outcome got = play(cut_script(header + frames_24(40)));
    if (saved != nullptr)
        (void)setenv("ASAN_OPTIONS", before.c_str(), 1);
    else
        (void)unsetenv("ASAN_OPTIONS");

    expect_clean_end(got.r);
    EXPECT_TRUE(got.files.empty());
    const std::string interval_line = "meta-interval: 2147483647\n";
    if (got.r.err.compare(0, strlen("failed to allocate buffer: "),
                          "failed to allocate buffer: ") == 0) {
        EXPECT_EQ("failed to allocate buffer: Cannot allocate memory\n", got.r.err);
        EXPECT_EQ(interval_line, got.r.out);
    } else {
        EXPECT_TRUE(failed_read("", READ_FAILED, got.r.err));
        EXPECT_EQ(console_start(2147483647, header), got.r.out);
    }
}

} // namespace
