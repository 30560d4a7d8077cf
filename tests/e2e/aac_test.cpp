// aac_test.cpp - end-to-end tests of AAC stations: real ADTS audio recorded into whole-frame
// .aac tracks, the format told by the Content-Type or by the audio, other kinds refused
//
// Positions in the comments are audio bytes: the body without its metadata, counted from 0 at
// the first body byte. Frame positions are those `ffprobe -show_packets` lists for the files.

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

std::string data_file(const std::string &name)
{
    return read_file(std::string(KESTRUNE_TEST_DATA) + "/" + name);
}

// header_with_type: an ICY header with the Content-Type line `type` (none for nullptr).
std::string header_with_type(const char *type, int interval)
{
    std::string header = "ICY 200 OK\r\nicy-name:AAC Radio\r\n";
    if (type != nullptr) header += std::string("Content-Type: ") + type + "\r\n";
    return header + "icy-metaint:" + std::to_string(interval) + "\r\n\r\n";
}

//==== Whole-frame .aac tracks ====

struct aac_track {
    std::string file;
    size_t from; // audio byte of its first frame
    size_t to;   // the end of its last frame
};

struct AacRow {
    const char *name;
    const char *type; // Content-Type, nullptr for none
    const char *file; // the encoder's file, repeated as the stream's audio
    int copies;
    int interval;
    int audio_length; // the server closes after this many audio bytes
    std::map<int, std::string> titles;
    bool relay;                    // -s: standard output must carry the tracks' bytes in order
    std::vector<aac_track> tracks; // in the order of their titles
};

// aac_lc_96k_stereo_44100.aac is 12614 bytes; its frames begin at 0, 262, 572, 815, 1128, 1408,
// 1685, 1968 (275 bytes), ..., 3126 (296), ..., 4007, 4266, 4554 (268), ..., 5968 (300), ...,
// 11161 (295), ..., 12600.
// aac_lc_64k_mono_48000.aac is 8691 bytes; frames at 0, 206 (244), ..., 3000, ..., 5302 (159).
const std::string long_title(300, 'x');

const AacRow aac_rows[] = {
    // Copies at 0, 12614, 25228. A's title ends block 1 at 4000: A begins with the frame at
    // 4007. B at 16000 = 12614 + 3386 falls in the frame at 12614 + 3126 = 15740, which ends
    // at 16036: it goes to B. A again at 24000 = 12614 + 11386, in the frame at 23775 (ends
    // 24070): "A (2)" begins there. The close at 30000 = 25228 + 4772 falls in the frame at
    // 25228 + 4554 = 29782 (ends 30050): the last whole frame ends at 29782.
    {"aac_type_repeated_title",
     "audio/aac",
     "aac_lc_96k_stereo_44100.aac",
     3,
     4000,
     30000,
     {{1, "A"}, {4, "B"}, {6, "A"}},
     false,
     {{"A.aac", 4007, 15740}, {"B.aac", 15740, 23775}, {"A (2).aac", 23775, 29782}}},
    // The same stream without a Content-Type: the audio tells ADTS, and the relay carries
    // exactly the tracks.
    {"no_type_told_by_the_audio",
     nullptr,
     "aac_lc_96k_stereo_44100.aac",
     3,
     4000,
     30000,
     {{1, "A"}, {4, "B"}, {6, "C"}},
     true,
     {{"A.aac", 4007, 15740}, {"B.aac", 15740, 23775}, {"C.aac", 23775, 29782}}},
    // Both titles come before the sixth header (1408) has arrived, so before the format is
    // told: A's title at 500 is in the frame at 262, A begins at 572; B's at 1000 falls in the
    // frame at 815 (ends 1128), B begins there. The close at 6000 is inside the frame at 5968.
    {"octet_stream_titles_before_the_format",
     "application/octet-stream",
     "aac_lc_96k_stereo_44100.aac",
     1,
     500,
     6000,
     {{1, "A"}, {2, "B"}},
     false,
     {{"A.aac", 572, 815}, {"B.aac", 815, 5968}}},
    // Titles T1 to T18 after blocks 1 to 18 of 64 bytes, all before the sixth header is whole
    // (1415): 16 titles wait for the format, so T1 and T2 give way and T3, at 192, is the first.
    // The frame at 0 straddles it: dropped. Each frame goes to the last title before its end:
    // 262-572 to T8 (512), 572-815 to T12 (768), 815-1128 to T17 (1088), and T18 (1152) holds
    // 1128 up to the close at 2000, inside the frame at 1968. The titles between get empty files.
    {"more_titles_than_wait_for_the_format",
     nullptr,
     "aac_lc_96k_stereo_44100.aac",
     1,
     64,
     2000,
     {{1, "T1"},
      {2, "T2"},
      {3, "T3"},
      {4, "T4"},
      {5, "T5"},
      {6, "T6"},
      {7, "T7"},
      {8, "T8"},
      {9, "T9"},
      {10, "T10"},
      {11, "T11"},
      {12, "T12"},
      {13, "T13"},
      {14, "T14"},
      {15, "T15"},
      {16, "T16"},
      {17, "T17"},
      {18, "T18"}},
     false,
     {{"T3.aac", 0, 0},
      {"T4.aac", 0, 0},
      {"T5.aac", 0, 0},
      {"T6.aac", 0, 0},
      {"T7.aac", 0, 0},
      {"T8.aac", 262, 572},
      {"T9.aac", 0, 0},
      {"T10.aac", 0, 0},
      {"T11.aac", 0, 0},
      {"T12.aac", 572, 815},
      {"T13.aac", 0, 0},
      {"T14.aac", 0, 0},
      {"T15.aac", 0, 0},
      {"T16.aac", 0, 0},
      {"T17.aac", 815, 1128},
      {"T18.aac", 1128, 1968}}},
    // Copies at 0 and 8691. A's title at 3000 ends where a frame begins: A begins at 3000. B
    // at 9000 = 8691 + 309 falls in the frame at 8691 + 206 = 8897. The close at 14000 = 8691 +
    // 5309 falls in the frame at 8691 + 5302 = 13993. B's 300-byte title is cut to 251 bytes,
    // so that its name and ".aac" take 255.
    {"aacp_mono_48000_long_title",
     "audio/aacp",
     "aac_lc_64k_mono_48000.aac",
     2,
     3000,
     14000,
     {{1, "A"}, {3, long_title}},
     false,
     {{"A.aac", 3000, 8897}, {std::string(251, 'x') + ".aac", 8897, 13993}}},
};

class AacRecording : public RecorderTest, public ::testing::WithParamInterface<AacRow>
{
};

TEST_P(AacRecording, TracksAreWholeFramesJoinedGapless)
{
    const AacRow &row = GetParam();
    const std::string file = data_file(row.file);
    ASSERT_FALSE(file.empty()) << "cannot read " << row.file;
    std::string stream;
    for (int i = 0; i < row.copies; i++)
        stream += file;
    const std::string audio = stream.substr(0, static_cast<size_t>(row.audio_length));
    std::map<int, std::string> metas;
    for (const auto &title : row.titles)
        metas[title.first] = title_block(title.second);
    const std::string header = header_with_type(row.type, row.interval);
    start_station({await_request(), send_bytes(header + icy_body(audio, row.interval, metas), 4),
                   close_connection()});

    const run_result r = run_recorder({row.relay ? "-s" : "-c"});

    expect_failed_end(r);
    std::map<std::string, std::string> files;
    std::string joined;
    for (const aac_track &track : row.tracks) {
        files[track.file] = audio.substr(track.from, track.to - track.from);
        joined += files[track.file];
    }
    expect_files("", files);
    if (row.relay) {
        EXPECT_TRUE(same_bytes(joined, r.out));
    }
}

INSTANTIATE_TEST_SUITE_P(Aac, AacRecording, ::testing::ValuesIn(aac_rows), row_name());

//==== Other kinds of audio ====

struct RefusedRow {
    const char *name;
    const char *type;
};

// Each is refused before any track, though the body holds MPEG frames and a title: the
// Content-Type alone decides, and the junk limit is never reached.
const RefusedRow refused_rows[] = {
    {"ogg", "application/ogg"},
    {"ogg_audio", "audio/ogg"},
    {"opus", "audio/opus"},
    {"flac", "audio/flac"},
    {"flac_with_parameters", "AUDIO/X-FLAC; rate=44100"},
};

class AacRefused : public RecorderTest, public ::testing::WithParamInterface<RefusedRow>
{
};

TEST_P(AacRefused, NamesTheTypeAndTheFormatsRecorded)
{
    const RefusedRow &row = GetParam();
    const std::string header = header_with_type(row.type, 4096);
    const std::string body = icy_body(frames_417(40), 4096, {{1, title_block("T")}});
    start_station({await_request(), send_bytes(header + body), hold_open()});

    const run_result r = run_recorder({});

    expect_failed_end(r);
    EXPECT_EQ("cannot record Content-Type " + std::string(row.type) +
                  ": kestrune records MPEG audio (audio/mpeg) and AAC in ADTS frames "
                  "(audio/aac, audio/aacp)\n",
              r.err);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(list_files(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Aac, AacRefused, ::testing::ValuesIn(refused_rows), row_name());

} // namespace
