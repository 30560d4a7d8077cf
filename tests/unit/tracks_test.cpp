// tracks_test.cpp - unit tests of the track state machine: cuts between whole frames in every
// split of the stream, the format hold, the title wait across reconnects, the station's track,
// file names and collisions, the end of a run; the files are watched as they are created

#include "capture.h"
#include "reset_state.h"
#include "testkit.h"
#include "trackfile.h"
#include "tracks.h"

#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

namespace
{

//==== Frames ====

// Every frame here is 417 bytes: MPEG-1 Layer III, 128 kbit/s, 44100 Hz, unpadded, or an ADTS
// frame announcing the same length. Frame k of a stream of them lies at 417 * k.
constexpr int FRAME = 417;

// Frame indices from this one on are ADTS frames; below it, MPEG audio.
constexpr int ADTS = 500;

const char MPEG_HEADER[] = "\xFF\xFB\x90\x64";
// MPEG-4, no CRC, AAC LC, 44100 Hz, two channels, 417 bytes, buffer fullness 0x7FF.
const char ADTS_HEADER[] = "\xFF\xF1\x50\x80\x34\x3F\xFC";

// frame_bytes: frame `index`: its header, then a payload that begins with the index in two
// base-250 digits and never holds 0xFF, so no false sync appears and every frame differs.
std::string frame_bytes(int index)
{
    std::string bytes = index < ADTS ? std::string(MPEG_HEADER, sizeof MPEG_HEADER - 1)
                                     : std::string(ADTS_HEADER, sizeof ADTS_HEADER - 1);
    bytes += static_cast<char>(index % 250);
    bytes += static_cast<char>(index / 250);
    for (int i = (int)bytes.size(); i < FRAME; i++)
        bytes += static_cast<char>((index * 131 + i * 7) % 250);
    return bytes;
}

// span: the frame indices first to last.
std::vector<int> span(int first, int last)
{
    std::vector<int> indices;
    for (int i = first; i <= last; i++)
        indices.push_back(i);
    return indices;
}

// frame_index: the index a frame's payload gives, or -1 when its bytes are not that frame's.
int frame_index(const std::string &frame)
{
    const size_t header = frame[1] == '\xF1' ? sizeof ADTS_HEADER - 1 : sizeof MPEG_HEADER - 1;
    const int index = (unsigned char)frame[header] + 250 * (unsigned char)frame[header + 1];
    return frame_bytes(index) == frame ? index : -1;
}

// describe: a track as "NAME: RANGES", its frames by index, runs as "first-last"; a frame whose
// bytes are none of the streams' shows as "bad", bytes after the last whole frame as
// "+N bytes". A track of no frame is "NAME:".
std::string describe(const std::string &name, const std::string &bytes)
{
    std::string text = name + ":";
    size_t at = 0;
    int run_first = -2;
    int run_last = -2;
    auto end_run = [&] {
        if (run_first < 0) return;
        text += " " + std::to_string(run_first);
        if (run_last > run_first) text += "-" + std::to_string(run_last);
        run_first = run_last = -2;
    };
    for (; at + FRAME <= bytes.size(); at += FRAME) {
        const int index = frame_index(bytes.substr(at, FRAME));
        if (index >= 0 && index == run_last + 1) {
            run_last = index;
            continue;
        }
        end_run();
        if (index < 0) {
            text += " bad";
            continue;
        }
        run_first = run_last = index;
    }
    end_run();
    if (at < bytes.size()) text += " +" + std::to_string(bytes.size() - at) + " bytes";
    return text;
}

//==== A run of connections ====

// A title that comes after `position` audio bytes of its connection.
struct title_at {
    size_t position;
    std::string title;
};

// One connection: its header and its stream, frames laid end to end and then the first `tail`
// bytes of the frame after the last, inside which the connection ends.
struct connection {
    std::string type;    // Content-Type, "" for none
    bool metadata;       // the stream carries titles; else the station names its one track
    std::string station; // icy-name
    std::vector<int> frames;
    int tail;
    std::vector<title_at> titles; // in order of position
};

// titled: a connection with metadata.
connection titled(const std::string &type, std::vector<int> frames, int tail,
                  std::vector<title_at> titles)
{
    return {type, true, "Radio X", std::move(frames), tail, std::move(titles)};
}

// unnamed: a connection without metadata, of the station `name`.
connection untitled(const std::string &type, const std::string &name, std::vector<int> frames,
                    int tail)
{
    return {type, false, name, std::move(frames), tail, {}};
}

// stream_of: the bytes the connection brings.
std::string stream_of(const connection &c)
{
    std::string bytes;
    for (int index : c.frames)
        bytes += frame_bytes(index);
    if (c.tail > 0) bytes += frame_bytes(c.frames.back() + 1).substr(0, (size_t)c.tail);
    return bytes;
}

// How a connection's audio reaches take_audio: in blocks of `piece` bytes, each segment
// between two titles starting a block, the blocks of `kept` calls all still in the receive
// buffer when its flush hook runs.
struct split {
    const char *name;
    size_t piece;
    size_t kept;
};

const split WHOLE = {"whole", 1 << 20, 1};

const split splits[] = {
    WHOLE,
    {"by_1", 1, 1},
    {"by_100_three_kept", 100, 3},
    {"by_416", 416, 1},
    {"by_417_three_kept", 417, 3},
    {"by_418", 418, 1},
    {"by_4096_three_kept", 4096, 3},
};

// The receive buffer as the tracks see it: the blocks handed out since its last flush, each in
// a heap buffer of its own, so a frame used after the flush reads scribbled or freed bytes.
struct receive_buffer {
    std::deque<std::vector<char>> blocks;
    std::string failures;
};

// flush_blocks: the hook before the buffer takes new bytes: the tracks write what they were
// handed, then the bytes are overwritten and let go.
void flush_blocks(receive_buffer &received)
{
    if (!write_gathered()) received.failures += "write_gathered failed\n";
    for (std::vector<char> &block : received.blocks)
        for (char &byte : block)
            byte = '\xEE';
    received.blocks.clear();
}

// hand_audio: bytes [from, to) of stream to the tracks, in the split's blocks.
void hand_audio(receive_buffer &received, const std::string &stream, size_t from, size_t to,
                const split &how)
{
    while (from < to) {
        if (received.blocks.size() == how.kept) flush_blocks(received);
        const size_t length = to - from < how.piece ? to - from : how.piece;
        received.blocks.emplace_back(stream.begin() + (long)from,
                                     stream.begin() + (long)(from + length));
        const std::vector<char> &block = received.blocks.back();
        if (!take_audio(block.data(), (int)block.size()))
            received.failures += "take_audio failed at " + std::to_string(from) + "\n";
        from += length;
    }
}

// play_connection: one connection as connect_and_rip and its rip loop drive the tracks.
void play_connection(receive_buffer &received, const connection &c, const split &how)
{
    if (!choose_track_format(c.type.c_str())) received.failures += "type refused\n";
    resume_tracks(c.metadata ? TRUE : FALSE);
    if (!c.metadata && !take_station_name(c.station.c_str()))
        received.failures += "take_station_name failed\n";
    const std::string stream = stream_of(c);
    size_t at = 0;
    for (const title_at &t : c.titles) {
        hand_audio(received, stream, at, t.position, how);
        at = t.position;
        if (!take_title(t.title.c_str())) received.failures += "take_title failed\n";
    }
    hand_audio(received, stream, at, stream.size(), how);
}

// play: a run of the connections, reconnecting between them, to its end and the shutdown.
// Returns the calls that failed, one a line.
std::string play(const std::vector<connection> &run, const split &how)
{
    receive_buffer received;
    begin_tracks();
    for (size_t i = 0; i < run.size(); i++) {
        if (i > 0) {
            break_tracks();
            flush_blocks(received); // the next connection starts the buffer again
        }
        play_connection(received, run[i], how);
    }
    end_tracks();
    flush_blocks(received);
    track_close();
    return received.failures;
}

// created_names: the files created in the watched directory, in order, from the queued
// events of the inotify descriptor `watch`.
std::vector<std::string> created_names(int watch)
{
    std::vector<std::string> names;
    alignas(struct inotify_event) char events[16 * 1024];
    for (;;) {
        const ssize_t got = read(watch, events, sizeof events);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
            if ((event->mask & IN_Q_OVERFLOW) != 0) ADD_FAILURE() << "inotify queue overflow";
            if ((event->mask & IN_CREATE) != 0 && event->len > 0) names.emplace_back(event->name);
            at += (ssize_t)(sizeof(struct inotify_event) + event->len);
        }
    }
    return names;
}

//==== Fixture ====

// Every test records into a fresh directory from the program's starting state.
template <typename Base> struct tracks_fixture : Base {
    std::string dir;

    void SetUp() override
    {
        reset_shared_state();
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        set_dest_directory(dir.c_str());
    }

    void TearDown() override
    {
        reset_shared_state();
        remove_tree(dir);
    }

    // record: play the run, the directory watched; the tracks it created, in order, each as
    // describe() gives it. Files already there are no tracks of the run.
    std::vector<std::string> record(const std::vector<connection> &run, const split &how = WHOLE)
    {
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(watch, 0);
        EXPECT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
        std::string failures;
        const captured_output printed = capture_output([&] { failures = play(run, how); });
        EXPECT_EQ("", failures) << printed.err;
        std::vector<std::string> tracks;
        for (const std::string &name : created_names(watch))
            tracks.push_back(describe(name, read_file(dir + "/" + name)));
        (void)close(watch);
        return tracks;
    }
};

struct TracksTest : tracks_fixture<::testing::Test> {
};

//==== Cuts in every split ====

struct cut_row {
    const char *name;
    std::vector<title_at> titles; // on one connection of frames 0 to 29, audio/mpeg
    int tail;                     // bytes of frame 30 it ends inside
    std::vector<std::string> tracks;
};

// Frames 0 to 29 lie at 0, 417, 834, ..., 12093 and end at 12510. The six headers that make
// the run trusted are in once 2089 bytes are: a title before that waits for the search.
const cut_row cut_rows[] = {
    {"first_title_at_the_start", {{0, "A"}}, 0, {"A.mp3: 0-29"}},
    // Audio before the first title goes nowhere, nor does the frame 834..1251 it falls in.
    {"first_title_inside_a_frame", {{1000, "A"}}, 0, {"A.mp3: 3-29"}},
    {"first_title_at_a_frame_end", {{834, "A"}}, 0, {"A.mp3: 2-29"}},
    {"first_title_inside_a_header", {{836, "A"}}, 0, {"A.mp3: 3-29"}},
    // A frame is the title's in effect when its last byte comes: 1668..2085 is B's.
    {"change_inside_a_frame", {{0, "A"}, {2000, "B"}}, 0, {"A.mp3: 0-3", "B.mp3: 4-29"}},
    {"change_a_byte_before_a_frame_end", {{0, "A"}, {2084, "B"}}, 0, {"A.mp3: 0-3", "B.mp3: 4-29"}},
    {"change_at_a_frame_end", {{0, "A"}, {2085, "B"}}, 0, {"A.mp3: 0-4", "B.mp3: 5-29"}},
    {"change_inside_a_header", {{0, "A"}, {2087, "B"}}, 0, {"A.mp3: 0-4", "B.mp3: 5-29"}},
    {"change_while_searching", {{0, "A"}, {1000, "B"}}, 0, {"A.mp3: 0-1", "B.mp3: 2-29"}},
    {"first_title_while_searching_then_a_change",
     {{1000, "A"}, {2500, "B"}},
     0,
     {"A.mp3: 3-4", "B.mp3: 5-29"}},
    // 4000 falls in 3753..4170, 8000 in 7923..8340.
    {"three_tracks",
     {{0, "A"}, {4000, "B"}, {8000, "C"}},
     0,
     {"A.mp3: 0-8", "B.mp3: 9-18", "C.mp3: 19-29"}},
    // An empty title and the one in effect go on with the track; 3000 falls in 2919..3336.
    {"empty_and_same_titles_go_on",
     {{0, "A"}, {1000, ""}, {2000, "A"}, {3000, "B"}},
     0,
     {"A.mp3: 0-6", "B.mp3: 7-29"}},
    // The end drops the incomplete frame 30, also with only two bytes of its header.
    {"end_inside_a_header", {{0, "A"}, {2000, "B"}}, 2, {"A.mp3: 0-3", "B.mp3: 4-29"}},
    {"end_inside_a_frame", {{0, "A"}, {2000, "B"}}, 200, {"A.mp3: 0-3", "B.mp3: 4-29"}},
    {"end_a_byte_short_of_a_frame", {{0, "A"}, {2000, "B"}}, 416, {"A.mp3: 0-3", "B.mp3: 4-29"}},
    // A title inside the incomplete last frame begins a track that gets no frame.
    {"title_inside_the_last_frame", {{0, "A"}, {12610, "B"}}, 200, {"A.mp3: 0-29", "B.mp3:"}},
};

void PrintTo(const cut_row &row, std::ostream *os)
{
    *os << row.name;
}

void PrintTo(const split &how, std::ostream *os)
{
    *os << how.name;
}

// case_name: a combined case is named after its row and its split.
struct case_name {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<std::tuple<Row, split>> &info) const
    {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    }
};

struct TracksCut : tracks_fixture<::testing::TestWithParam<std::tuple<cut_row, split>>> {
};

TEST_P(TracksCut, FallsBetweenWholeFrames)
{
    const cut_row &row = std::get<0>(GetParam());
    const connection c = titled("audio/mpeg", span(0, 29), row.tail, row.titles);
    EXPECT_EQ(row.tracks, record({c}, std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Tracks, TracksCut,
                         ::testing::Combine(::testing::ValuesIn(cut_rows),
                                            ::testing::ValuesIn(splits)),
                         case_name());

// The receive buffer keeps many blocks when the status line is off, and the tracks write the
// frames of all of them at its flush. In blocks of 100, shorter than a frame, every frame after
// the search (frames 5 to 199, 81315 bytes) is completed in the chain's own copies, more than
// those hold at once (32 KiB); each must still be whole when it is written, the blocks all
// kept until the end. 40000 falls in 39615..40032.
TEST_F(TracksTest, FramesOfManyBlocksLastUntilTheFlush)
{
    const split all_kept = {"by_100_all_kept", 100, 1000};
    const connection c = titled("audio/mpeg", span(0, 199), 0, {{0, "A"}, {40000, "B"}});
    EXPECT_EQ((std::vector<std::string>{"A.mp3: 0-94", "B.mp3: 95-199"}), record({c}, all_kept));
}

//==== The format ====

struct format_row {
    const char *name;
    const char *type;
    int first; // the stream's frames are first to first + 29
    std::vector<std::string> tracks;
};

// Titles at 1000 and 2000 come while a stream of no told format is held, the one at 6000
// after its run told it: A gets 1251..1668 only, B up to 5838, which 6000 falls in.
const format_row format_rows[] = {
    {"no_type_mpeg", "", 0, {"A.mp3: 3", "B.mp3: 4-13", "C.mp3: 14-29"}},
    {"no_type_adts", "", 500, {"A.aac: 503", "B.aac: 504-513", "C.aac: 514-529"}},
    {"octet_stream_mpeg",
     "application/octet-stream",
     0,
     {"A.mp3: 3", "B.mp3: 4-13", "C.mp3: 14-29"}},
    {"octet_stream_adts",
     "application/octet-stream",
     500,
     {"A.aac: 503", "B.aac: 504-513", "C.aac: 514-529"}},
    {"audio_mpeg", "audio/mpeg", 0, {"A.mp3: 3", "B.mp3: 4-13", "C.mp3: 14-29"}},
    {"audio_aac", "audio/aac", 500, {"A.aac: 503", "B.aac: 504-513", "C.aac: 514-529"}},
    {"audio_aacp", "audio/aacp", 500, {"A.aac: 503", "B.aac: 504-513", "C.aac: 514-529"}},
};

void PrintTo(const format_row &row, std::ostream *os)
{
    *os << row.name;
}

struct TracksFormat : tracks_fixture<::testing::TestWithParam<std::tuple<format_row, split>>> {
};

TEST_P(TracksFormat, IsToldByTheTypeOrTheFirstRun)
{
    const format_row &row = std::get<0>(GetParam());
    const connection c = titled(row.type, span(row.first, row.first + 29), 100,
                                {{1000, "A"}, {2000, "B"}, {6000, "C"}});
    EXPECT_EQ(row.tracks, record({c}, std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Tracks, TracksFormat,
                         ::testing::Combine(::testing::ValuesIn(format_rows),
                                            ::testing::ValuesIn(splits)),
                         case_name());

struct refused_row {
    const char *name;
    const char *type;
    const char *shown; // as the message gives it
};

const refused_row refused_rows[] = {
    {"ogg", "audio/ogg", "audio/ogg"},
    {"application_ogg", "application/ogg", "application/ogg"},
    {"flac_with_a_control_character", "Audio/FLAC; x=\x1b[2J", "Audio/FLAC; x=?[2J"},
};

void PrintTo(const refused_row &row, std::ostream *os)
{
    *os << row.name;
}

struct TracksRefused : tracks_fixture<::testing::TestWithParam<refused_row>> {
};

// Audio in frames no chain follows is refused before any track, with the type shown safely.
TEST_P(TracksRefused, SaysWhatItRecords)
{
    const refused_row &row = GetParam();
    BOOL chosen = TRUE;
    const captured_output said = capture_output([&] {
        begin_tracks();
        chosen = choose_track_format(row.type);
    });
    EXPECT_FALSE(chosen);
    EXPECT_EQ("", said.out);
    EXPECT_EQ(std::string("cannot record Content-Type ") + row.shown +
                  ": kestrune records MPEG audio (audio/mpeg) and AAC in ADTS frames (audio/aac, "
                  "audio/aacp)\n",
              said.err);
    EXPECT_TRUE(list_files(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Tracks, TracksRefused, ::testing::ValuesIn(refused_rows), row_name());

//==== Reconnects ====

struct reconnect_row {
    const char *name;
    std::vector<connection> run;
    std::vector<std::string> tracks;
};

// first_connection: title A from the first byte over frames 0 to 9, and 200 bytes of frame 10
// that the break drops.
connection first_connection()
{
    return titled("audio/mpeg", span(0, 9), 200, {{0, "A"}});
}

// again: a second connection, of frames first to first + 29, after first_connection().
std::vector<connection> again(const std::string &type, int first, std::vector<title_at> titles)
{
    return {first_connection(), titled(type, span(first, first + 29), 0, std::move(titles))};
}

// A second connection's frames begin at 0 again: frame first + 2 lies at 834..1251, which 1000
// falls in; first + 7 at 2919..3336, which 3000 falls in, after its run was trusted (or, with
// no type, told the format).
std::vector<reconnect_row> reconnect_rows()
{
    const std::vector<std::string> goes_on = {"A.mp3: 0-9 100-129"};
    return {
        // The first title is the one in effect: the held frames, and all after, go on A.
        {"same_title_while_searching", again("audio/mpeg", 100, {{1000, "A"}}), goes_on},
        {"same_title_at_the_first_byte", again("audio/mpeg", 100, {{0, "A"}}), goes_on},
        {"same_title_after_the_run", again("audio/mpeg", 100, {{3000, "A"}}), goes_on},
        {"same_title_after_an_empty_one", again("audio/mpeg", 100, {{500, ""}, {3000, "A"}}),
         goes_on},
        {"same_title_no_type", again("", 100, {{1000, "A"}}), goes_on},
        {"same_title_no_type_after_the_hold", again("", 100, {{3000, "A"}}), goes_on},
        // Another title: the held frames go nowhere, nor does the frame it falls in.
        {"another_title_while_searching",
         again("audio/mpeg", 100, {{1000, "B"}}),
         {"A.mp3: 0-9", "B.mp3: 103-129"}},
        {"another_title_at_the_first_byte",
         again("audio/mpeg", 100, {{0, "B"}}),
         {"A.mp3: 0-9", "B.mp3: 100-129"}},
        {"another_title_after_the_run",
         again("audio/mpeg", 100, {{3000, "B"}}),
         {"A.mp3: 0-9", "B.mp3: 108-129"}},
        {"another_title_no_type", again("", 100, {{1000, "B"}}), {"A.mp3: 0-9", "B.mp3: 103-129"}},
        // Another format ends A; its first title, the same one too, begins a track after it.
        {"other_format_same_title",
         again("audio/aac", 600, {{1000, "A"}}),
         {"A.mp3: 0-9", "A.aac: 603-629"}},
        {"other_format_no_type_same_title",
         again("", 600, {{1000, "A"}}),
         {"A.mp3: 0-9", "A.aac: 603-629"}},
        {"other_format_no_type_same_title_after_the_hold",
         again("", 600, {{3000, "A"}}),
         {"A.mp3: 0-9", "A.aac: 608-629"}},
        // A cut still waiting for the search at the break is reached there: A begins, with no
        // frame, and the next connection's A goes on with it.
        {"cut_waiting_at_the_break",
         {titled("audio/mpeg", span(0, 3), 0, {{1000, "A"}}),
          titled("audio/mpeg", span(100, 129), 0, {{1000, "A"}})},
         {"A.mp3: 100-129"}},
        // A connection that ends before its audio told the format begins no track with the
        // titles held: the next connection's first title is judged against the track that
        // runs, or none.
        {"no_type_title_of_a_connection_that_told_nothing",
         {titled("", span(0, 3), 0, {{0, "A"}}), titled("", span(100, 129), 0, {{1000, "A"}})},
         {"A.mp3: 103-129"}},
        {"no_type_title_of_a_connection_that_told_nothing_then_the_same",
         {first_connection(), titled("", span(100, 103), 0, {{0, "B"}}),
          titled("", span(200, 229), 0, {{1000, "B"}})},
         {"A.mp3: 0-9", "B.mp3: 203-229"}},
        {"no_type_title_of_a_connection_that_told_nothing_then_the_running_one",
         {first_connection(), titled("", span(100, 103), 0, {{0, "B"}}),
          titled("", span(200, 229), 0, {{1000, "A"}})},
         {"A.mp3: 0-9 200-229"}},
        // Without metadata the station's track begins with the first frame, and goes on after
        // a reconnect to the same station.
        {"station_goes_on",
         {untitled("audio/mpeg", "Radio X", span(0, 9), 200),
          untitled("audio/mpeg", "Radio X", span(100, 129), 0)},
         {"Radio X.mp3: 0-9 100-129"}},
        {"station_no_type_goes_on",
         {untitled("", "Radio X", span(0, 9), 200), untitled("", "Radio X", span(100, 129), 0)},
         {"Radio X.mp3: 0-9 100-129"}},
        // With no type told the station's file waits for the audio to tell its extension.
        {"station_no_type_adts",
         {untitled("", "Radio X", span(500, 509), 200), untitled("", "Radio X", span(600, 629), 0)},
         {"Radio X.aac: 500-509 600-629"}},
        {"station_no_type_then_another_station",
         {untitled("", "Radio X", span(500, 509), 200), untitled("", "Radio Y", span(100, 129), 0)},
         {"Radio X.aac: 500-509", "Radio Y.mp3: 100-129"}},
        {"another_station",
         {untitled("audio/mpeg", "Radio X", span(0, 9), 200),
          untitled("audio/mpeg", "Radio Y", span(100, 129), 0)},
         {"Radio X.mp3: 0-9", "Radio Y.mp3: 100-129"}},
        {"station_in_another_format",
         {untitled("audio/mpeg", "Radio X", span(0, 9), 200),
          untitled("audio/aacp", "Radio X", span(600, 629), 0)},
         {"Radio X.mp3: 0-9", "Radio X.aac: 600-629"}},
        {"station_no_type_in_another_format",
         {untitled("audio/mpeg", "Radio X", span(0, 9), 200),
          untitled("", "Radio X", span(600, 629), 0)},
         {"Radio X.mp3: 0-9", "Radio X.aac: 600-629"}},
    };
}

void PrintTo(const reconnect_row &row, std::ostream *os)
{
    *os << row.name;
}

struct TracksReconnect
    : tracks_fixture<::testing::TestWithParam<std::tuple<reconnect_row, split>>> {
};

TEST_P(TracksReconnect, KeepsEveryWholeFrameOfTheTrack)
{
    const reconnect_row &row = std::get<0>(GetParam());
    EXPECT_EQ(row.tracks, record(row.run, std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Tracks, TracksReconnect,
                         ::testing::Combine(::testing::ValuesIn(reconnect_rows()),
                                            ::testing::ValuesIn(splits)),
                         case_name());

//==== Names ====

struct name_row {
    const char *name;
    std::vector<std::string> existing; // files there before the run
    std::vector<std::string> titles;   // at 0, 2085 and 4170: frames 0-4, 5-9 and on
    std::vector<std::string> tracks;
};

std::vector<name_row> name_rows()
{
    const std::string x300(300, 'x');
    return {
        {"slashes_and_controls_removed",
         {},
         {"AC/DC\t- Back\x01 In\x1b[1m Black\x7F/"},
         {"ACDC- Back In[1m Black.mp3: 0-29"}},
        {"existing_file", {"Song.mp3"}, {"Song"}, {"Song (2).mp3: 0-29"}},
        {"two_existing_files", {"Song.mp3", "Song (2).mp3"}, {"Song"}, {"Song (3).mp3: 0-29"}},
        {"title_again_in_the_run",
         {},
         {"A", "B", "A"},
         {"A.mp3: 0-4", "B.mp3: 5-9", "A (2).mp3: 10-29"}},
        {"cleaned_title_collides", {}, {"A/B", "AB"}, {"AB.mp3: 0-4", "AB (2).mp3: 5-29"}},
        // 255 bytes a name: 251 of the title and ".mp3"; 247 with " (2)" as well.
        {"long_title_cut_to_fit",
         {},
         {x300, "y", x300},
         {std::string(251, 'x') + ".mp3: 0-4", "y.mp3: 5-9",
          std::string(247, 'x') + " (2).mp3: 10-29"}},
    };
}

void PrintTo(const name_row &row, std::ostream *os)
{
    *os << row.name;
}

struct TracksName : tracks_fixture<::testing::TestWithParam<name_row>> {
};

// A track is named after its title, cleaned, and never overwrites a file already there.
TEST_P(TracksName, FollowsTheCollisionRule)
{
    const name_row &row = GetParam();
    for (const std::string &name : row.existing)
        write_file(dir + "/" + name, "recorded earlier");
    std::vector<title_at> titles;
    const size_t positions[] = {0, 2085, 4170};
    for (size_t i = 0; i < row.titles.size(); i++)
        titles.push_back({positions[i], row.titles[i]});
    EXPECT_EQ(row.tracks, record({titled("audio/mpeg", span(0, 29), 0, titles)}));
    for (const std::string &name : row.existing)
        EXPECT_EQ("recorded earlier", read_file(dir + "/" + name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Tracks, TracksName, ::testing::ValuesIn(name_rows()), row_name());

} // namespace
