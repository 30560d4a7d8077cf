// recording_test.cpp - end-to-end tests of recording streams into track files, through the
// binary against the scripted station

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace
{

//==== Expectations from the rules ====

// first_frame_at: the offset of the first frame header at or after `from` in audio made of
// `length`-byte frames from offset 0.
long first_frame_at(long from, int length)
{
    return (from + length - 1) / length * length;
}

// cut_track: the track file for audio of `length`-byte frames from offset 0, sent in blocks of
// `interval`, whose first block is block `first` and whose end falls in block `last`, which a
// metadata block follows. The track begins at the first frame of block `first`; at its end
// file_size counts from that frame to the end of block `last`, and the incomplete frame that
// file_size mod frame length measures is dropped.
std::string cut_track(const std::string &audio, int interval, int length, int first, int last)
{
    long from = first_frame_at(static_cast<long>(first - 1) * interval, length);
    long file_size = static_cast<long>(last) * interval - from;
    return audio.substr(static_cast<size_t>(from),
                        static_cast<size_t>(file_size - file_size % length));
}

// closed_track: the same track when the stream ends after block `last`, which was appended
// whole: nothing is cut.
std::string closed_track(const std::string &audio, int interval, int length, int first, int last)
{
    long from = first_frame_at(static_cast<long>(first - 1) * interval, length);
    return audio.substr(static_cast<size_t>(from),
                        static_cast<size_t>(static_cast<long>(last) * interval - from));
}

// header_and_body: one send of the response header and the body, then the orderly close.
std::vector<station_step> header_and_body(const std::string &header, const std::string &body)
{
    return {await_request(), send_bytes(header + body, 4), close_connection()};
}

//==== The traced stream ====

// The stream every step of a run goes through: interval 8192; block 1 is followed by title A,
// blocks 2 to 4 by empty metadata, block 5 by title B, blocks 6 to 8 by empty metadata, and the
// server closes 1000 bytes into block 9.
//
// A's audio runs on from the stream's first byte in 417-byte frames. Block 2 begins at 8192,
// 148 bytes before frame 20 (8340), so A starts there with file_size 8044; after blocks 3, 4
// and the read of block 5 file_size is 32620, 32620 mod 417 = 94, and the end cut writes the
// first 8098 bytes of block 5: A is 32526 bytes, 78 frames. B's audio is 100 bytes of junk
// and then 418-byte frames: B starts at offset 100 of block 6 and keeps blocks 6 to 8 whole.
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
    const std::string a_audio = audio_of(0, frames_417(99), 5 * interval);
    const std::string b_audio = audio_of(100, frames_418(70, 1), 3 * interval + 1000, 1);
    const std::string body =
        icy_body(a_audio + b_audio, interval, {{1, title_block("A")}, {5, title_block("B")}});
    start_station(header_and_body(header, body));

    run_result r = run_recorder(row.args);

    expect_clean_end(r);
    std::string out = console_start(interval, header);
    if (row.announce) out += "Current Track: A\n";
    if (row.verbose) out += first_frame_lines(148, FRAME_417);
    if (row.verbose) out += ending_lines(8098, interval, 32620, FRAME_417);
    if (row.announce) out += "Current Track: B\n";
    if (row.verbose) out += first_frame_lines(100, FRAME_418);
    EXPECT_TRUE(same_bytes(out, r.out));

    std::string err;
    if (row.counter) {
        err += "\n" + status_line("A", 0) + status_line("A", 8044) + status_line("A", 16236) +
               status_line("A", 24428);
        err += "\n" + status_line("B", 0) + status_line("B", 8092) + status_line("B", 16284) +
               status_line("B", 24476);
    }
    EXPECT_TRUE(failed_read(err, "error in read: ", r.err));

    expect_files("", {{"A.mp3", a_audio.substr(8340, 32526)},
                      {"B.mp3", b_audio.substr(100, 3 * interval - 100)}});
}

const TracedRow traced_rows[] = {
    {"status_counter", {}, true, false, false},
    {"announcements", {"-c"}, false, true, false},
    {"verbose", {"-v"}, true, false, true},
    {"verbose_announcements", {"-v", "-c"}, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingTraced, ::testing::ValuesIn(traced_rows), row_name());

//==== A stream without metadata ====

// One track named after the station; its first block is searched (300 bytes of junk go), then
// whole 8192-byte blocks follow; the 5000 bytes of the block the close cuts off are not written.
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

    expect_clean_end(r);
    std::string out = "**stream has no meta info rip'n as one big track\n" + header + "ready...\n";
    if (row.verbose) out += first_frame_lines(300, FRAME_417);
    EXPECT_TRUE(same_bytes(out, r.out));
    // file_size is never 0 when the status is drawn here, so no track is ever announced and no
    // line feed comes first.
    std::string err;
    if (row.counter)
        err = status_line(row.station, 7892) + status_line(row.station, 16084) +
              status_line(row.station, 24276);
    EXPECT_TRUE(failed_read(err, "error in read: ", r.err));
    expect_files("", {{row.file, audio.substr(300, 3 * 8192 - 300)}});
}

const NoMetaRow no_meta_rows[] = {
    {"status_counter", "Night Owl", {}, "Night Owl.mp3", true, false},
    {"no_announcement_verbose", "Night Owl", {"-c", "-v"}, "Night Owl.mp3", false, true},
    {"slash_in_station_name", "Night/Owl", {}, "NightOwl.mp3", true, false},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingWithoutMetadata, ::testing::ValuesIn(no_meta_rows),
                         row_name());

//==== Tracks and titles ====

using RecordingTracks = RecorderTest;

// Three blocks arrive before the first title: they go into no file, and the status line counts
// them under an empty title until the title comes. The track begins at the first frame of block 4.
TEST_F(RecordingTracks, AudioBeforeTheFirstTitleIsDropped)
{
    const int interval = 4096;
    const std::string header = icy_header("Early", interval);
    const std::string audio = audio_of(0, frames_417(60), 5 * interval);
    start_station(header_and_body(header, icy_body(audio, interval, {{3, title_block("Late")}})));

    run_result r = run_recorder({});

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header), r.out));
    // Block 4 begins at 12288, 222 bytes before frame 30 (12510).
    EXPECT_TRUE(failed_read(status_line("", 4096) + status_line("", 8192) + "\n" +
                                status_line("Late", 0) + status_line("Late", 3874) +
                                status_line("Late", 7970),
                            "error in read: ", r.err));
    expect_files("", {{"Late.mp3", closed_track(audio, interval, FRAME_417, 4, 5)}});
}

// Every non-empty metadata block begins a track, also with the title unchanged; a title that
// comes again empties its file, which then holds only the latest track of that name.
TEST_F(RecordingTracks, RepeatedTitlesBeginNewTracksAndReplaceTheirFile)
{
    const int interval = 4096;
    const std::string header = icy_header("Echo Chamber", interval);
    const std::string audio = audio_of(0, frames_417(90), 9 * interval);
    const std::string body = icy_body(audio, interval,
                                      {{1, title_block("Echo")},
                                       {3, title_block("Echo")},
                                       {5, title_block("Other")},
                                       {7, title_block("Echo")}});
    start_station(header_and_body(header, body));

    run_result r = run_recorder({"-c"});

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header) + "Current Track: Echo\n" +
                               "Current Track: Echo\n" + "Current Track: Other\n" +
                               "Current Track: Echo\n",
                           r.out));
    EXPECT_TRUE(failed_read("", "error in read: ", r.err));
    expect_files("", {{"Echo.mp3", closed_track(audio, interval, FRAME_417, 8, 9)},
                      {"Other.mp3", cut_track(audio, interval, FRAME_417, 6, 7)}});
}

// A destination directory and a title with slashes: the slashes go, the file lands in the
// directory, or in the working directory when there is none or the value is empty.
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
    start_station(
        header_and_body(header, icy_body(audio, interval, {{1, title_block(row.title)}})));

    run_result r = run_recorder(row.args);

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header), r.out));
    // The status line shows the title as sent, slashes and all.
    EXPECT_TRUE(failed_read("\n" + status_line(row.title, 0) + status_line(row.title, 4022) +
                                status_line(row.title, 8118),
                            "error in read: ", r.err));
    std::map<std::string, std::string> none;
    if (row.where[0] != '\0') expect_files("", none);
    expect_files(row.where, {{row.file, closed_track(audio, interval, FRAME_417, 2, 3)}});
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

// The first track cannot be opened: the run ends there, with status 0 and no file anywhere.
TEST_F(RecordingTracks, MissingDestinationDirectoryEndsTheRun)
{
    const int interval = 4096;
    const std::string header = icy_header("Nowhere", interval);
    const std::string audio = audio_of(0, frames_417(40), 3 * interval);
    start_station(header_and_body(header, icy_body(audio, interval, {{1, title_block("Lost")}})));

    run_result r = run_recorder({"-d", "nowhere"});

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header), r.out));
    EXPECT_TRUE(same_bytes("failed to open file: No such file or directory\n", r.err));
    expect_files("", {});
}

// Quiet mode writes no file: the counts run on from each title's reset by whole blocks, and with
// -c the titles are announced.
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
    const int interval = 4096;
    const std::string header = icy_header("Silent", interval);
    const std::string audio = audio_of(0, frames_417(40), 4 * interval);
    start_station(header_and_body(
        header, icy_body(audio, interval, {{1, title_block("A")}, {3, title_block("B")}})));

    run_result r = run_recorder(row.args);

    expect_clean_end(r);
    std::string out = console_start(interval, header);
    std::string err;
    if (row.counter)
        err = "\n" + status_line("A", 0) + status_line("A", 4096) + "\n" + status_line("B", 0) +
              status_line("B", 4096);
    else
        out += "Current Track: A\nCurrent Track: B\n";
    EXPECT_TRUE(same_bytes(out, r.out));
    EXPECT_TRUE(failed_read(err, "error in read: ", r.err));
    expect_files("", {});
}

const QuietRow quiet_rows[] = {
    {"status_counter", {"-q"}, true},
    {"announcements", {"-q", "-c"}, false},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingQuiet, ::testing::ValuesIn(quiet_rows), row_name());

//==== Tracks ended before their first block ====

// A title right after the first track began: no frame length is known yet, so ending it fails
// and the run stops, leaving the empty file. In quiet mode no file is open and the run goes on.
TEST_F(RecordingTracks, MetadataRightAfterTheFirstTrackBeganEndsTheRun)
{
    const int interval = 4096;
    const std::string header = icy_header("Hasty", interval);
    const std::string audio = audio_of(0, frames_417(60), 4 * interval);
    const std::string body =
        icy_body(audio, interval, {{1, title_block("A")}, {2, title_block("B")}});
    start_station(header_and_body(header, body));

    run_result r = run_recorder({});

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header), r.out));
    EXPECT_TRUE(same_bytes("\n" + status_line("A", 0) + "error: empty file\n", r.err));
    expect_files("", {{"A.mp3", ""}});
}

TEST_F(RecordingTracks, MetadataRightAfterTheFirstTrackBeganQuietGoesOn)
{
    const int interval = 4096;
    const std::string header = icy_header("Hasty", interval);
    const std::string audio = audio_of(0, frames_417(60), 4 * interval);
    const std::string body =
        icy_body(audio, interval, {{1, title_block("A")}, {2, title_block("B")}});
    start_station(header_and_body(header, body));

    run_result r = run_recorder({"-q"});

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header), r.out));
    EXPECT_TRUE(failed_read("\n" + status_line("A", 0) + "\n" + status_line("B", 0) +
                                status_line("B", 4096) + status_line("B", 8192),
                            "error in read: ", r.err));
    expect_files("", {});
}

// A later track that meets a title before its first block is appended still holds the previous
// track's frame length: its one block is written from its first byte, junk included and with no
// frame search, cut to whole 417-byte frames although its own frames are 418 bytes long.
//
// A: block 2 begins 148 bytes before frame 20; file_size at the end of block 4 is 24428,
// 24428 mod 417 = 242, so 7950 bytes of block 4 end it. B: 8192 mod 417 = 269, 7923 bytes.
TEST_F(RecordingTracks, LaterTrackEndedBeforeItsFirstBlockIsCutWithThePreviousFrameLength)
{
    const int interval = 8192;
    const std::string header = icy_header("Hasty", interval);
    const std::string a_audio = audio_of(0, frames_417(80), 4 * interval);
    const std::string b_block = audio_of(50, frames_418(20, 1), interval, 1);
    const std::string c_audio = audio_of(30, frames_418(40, 2), 2 * interval, 2);
    const std::string body =
        icy_body(a_audio + b_block + c_audio, interval,
                 {{1, title_block("A")}, {4, title_block("B")}, {5, title_block("C")}});
    start_station(header_and_body(header, body));

    run_result r = run_recorder({"-v"});

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header) + first_frame_lines(148, FRAME_417) +
                               ending_lines(7950, interval, 24428, FRAME_417) +
                               ending_lines(7923, interval, interval, FRAME_417) +
                               first_frame_lines(30, FRAME_418),
                           r.out));
    EXPECT_TRUE(failed_read("\n" + status_line("A", 0) + status_line("A", 8044) +
                                status_line("A", 16236) + "\n" + status_line("B", 0) + "\n" +
                                status_line("C", 0) + status_line("C", 8162) +
                                status_line("C", 16354),
                            "error in read: ", r.err));
    expect_files("", {{"A.mp3", cut_track(a_audio, interval, FRAME_417, 2, 4)},
                      {"B.mp3", b_block.substr(0, 7923)},
                      {"C.mp3", c_audio.substr(30)}});
}

//==== The end cut ====

using RecordingEndCut = RecorderTest;

// A track whose first frame lies 960 bytes into its first block, in 418-byte frames, ended
// after five blocks: buffer_size 8192, file_size 7232 + 4 * 8192 = 40000, 40000 mod 418 = 290,
// so 7902 bytes of the last block are written and the track is 39710 bytes, 95 frames.
TEST_F(RecordingEndCut, TrackEndsOnTheLastWholeFrame)
{
    const int interval = 8192;
    const std::string header = icy_header("Cutter", interval);
    const std::string track_audio = audio_of(960, frames_418(100), 5 * interval, 3);
    const std::string next_audio = audio_of(0, frames_417(20, 4), interval);
    const std::string body = icy_body(junk(interval, 9) + track_audio + next_audio, interval,
                                      {{1, title_block("Cut")}, {6, title_block("Next")}});
    start_station(header_and_body(header, body));

    run_result r = run_recorder({"-v", "-c"});

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header) + "Current Track: Cut\n" +
                               first_frame_lines(960, FRAME_418) +
                               ending_lines(7902, interval, 40000, FRAME_418) +
                               "Current Track: Next\n" + first_frame_lines(0, FRAME_417),
                           r.out));
    EXPECT_TRUE(failed_read("", "error in read: ", r.err));
    expect_files("", {{"Cut.mp3", track_audio.substr(960, 39710)}, {"Next.mp3", next_audio}});
}

// An interval of 160 bytes with metadata blocks of 2032 bytes, the longest a length byte can
// announce: each is read whole into the receive buffer, and the 24-byte frames around them are
// cut as usual. Tiny: block 2 begins 8 bytes before frame 7; at the end of block 4 file_size
// is 472, 472 mod 24 = 16, so 144 bytes of block 4 end it.
TEST_F(RecordingEndCut, IntervalShorterThanItsMetadataBlock)
{
    const int interval = 160;
    const std::string header = icy_header("Tiny Waves", interval);
    const std::string audio = audio_of(0, frames_24(50), 6 * interval);
    auto longest = [](const std::string &title) {
        return meta_block("StreamTitle='" + title + "';StreamUrl='" + std::string(1990, 'u') +
                          "';");
    };
    ASSERT_EQ(1u + 2032u, longest("Tiny").size());
    ASSERT_EQ(1u + 2032u, longest("Small").size());
    start_station(header_and_body(
        header, icy_body(audio, interval, {{1, longest("Tiny")}, {4, longest("Small")}})));

    run_result r = run_recorder({});

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header), r.out));
    EXPECT_TRUE(failed_read("\n" + status_line("Tiny", 0) + status_line("Tiny", 152) +
                                status_line("Tiny", 312) + "\n" + status_line("Small", 0) +
                                status_line("Small", 152) + status_line("Small", 312),
                            "error in read: ", r.err));
    expect_files("", {{"Tiny.mp3", audio.substr(168, 456)},
                      {"Small.mp3", closed_track(audio, interval, FRAME_24, 5, 6)}});
    EXPECT_EQ(cut_track(audio, interval, FRAME_24, 2, 4), audio.substr(168, 456));
}

//==== The server ends the stream ====

// However the stream ends, the run stops with the read's message and status 0, and the last
// track keeps every block appended to it, not cut; a block cut off is not written.
struct ServerEndRow {
    const char *name;
    int extra_audio;   // bytes of block 4 sent (4096: all, without the length byte)
    bool title_begun;  // block 4 is followed by the first bytes of a metadata block
    bool reset;        // abortive close
    const char *error; // the message of the read that fails
    bool exact;        // the error text is known: ECONNRESET
};

class RecordingServerEnd : public RecorderTest, public ::testing::WithParamInterface<ServerEndRow>
{
};

TEST_P(RecordingServerEnd, LastTrackKeepsItsAppendedBlocks)
{
    const ServerEndRow &row = GetParam();
    const int interval = 4096;
    const std::string header = icy_header("Ending", interval);
    const std::string audio = audio_of(0, frames_417(60), 5 * interval);
    std::string body = icy_body(audio.substr(0, 3 * interval), interval, {{1, title_block("A")}}) +
                       audio.substr(3 * interval, static_cast<size_t>(row.extra_audio));
    if (row.title_begun) body += title_block("B").substr(0, 6);
    start_station({await_request(), send_bytes(header + body, 3),
                   row.reset ? reset_connection() : close_connection()});

    run_result r = run_recorder({});

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(console_start(interval, header), r.out));
    std::string status =
        "\n" + status_line("A", 0) + status_line("A", 4022) + status_line("A", 8118);
    if (row.exact)
        EXPECT_TRUE(same_bytes(status + row.error + "Connection reset by peer\n", r.err));
    else
        EXPECT_TRUE(failed_read(status, row.error, r.err));
    std::string track = row.title_begun ? cut_track(audio, interval, FRAME_417, 2, 4)
                                        : closed_track(audio, interval, FRAME_417, 2, 3);
    expect_files("", {{"A.mp3", track}});
}

const ServerEndRow server_end_rows[] = {
    {"close_in_a_block", 1000, false, false, "error in read: ", false},
    {"reset_in_a_block", 1000, false, true, "error in read: ", true},
    {"close_before_the_length_byte", 4096, false, false,
     "error in reading meta data size: ", false},
    {"reset_before_the_length_byte", 4096, false, true, "error in reading meta data size: ", true},
    {"close_in_a_metadata_block", 4096, true, false, "error in read: ", false},
};

INSTANTIATE_TEST_SUITE_P(Recording, RecordingServerEnd, ::testing::ValuesIn(server_end_rows),
                         row_name());

} // namespace
