// id3_test.cpp - end-to-end tests of -i: the ID3v2.4 tag at the head of each track file, read
// back with Debian's python3-mutagen and ffprobe, and the whole frames after it
//
// Positions in the comments are audio bytes: the body without its metadata, counted from 0 at
// the first body byte. Block k (from 1) of interval M is audio [(k - 1) * M, k * M).

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

//==== Reading the tags back ====

// Debian's interpreter, which python3-mutagen is installed for; a python3 earlier on PATH (a
// virtual environment, pyenv) may not have it.
const char PYTHON[] = "/usr/bin/python3";
const char FFPROBE[] = "/usr/bin/ffprobe";

// What the script prints of a file's ID3v2 tag: "none" when there is none; else its version,
// its size with the header as the file holds it, two of its header flags (unsynchronisation,
// extended header), the frames mutagen could not read, then each frame in the
// file's order: its id, its encoding byte (- for a URL frame), the number of texts it holds
// and the first.
const char TAG_SCRIPT[] = R"py(
import sys
from mutagen.id3 import ID3, ID3NoHeaderError
try:
    tag = ID3(sys.argv[1])
except ID3NoHeaderError:
    print("none")
    sys.exit(0)
out = sys.stdout.buffer
out.write(b"version %d.%d.%d\n" % tag.version)
out.write(b"size %d\n" % tag.size)
out.write(b"flags %d %d\n" % (tag.f_unsynch, tag.f_extended))
out.write(b"unknown %d\n" % len(tag.unknown_frames))
for frame in tag.values():
    if frame.FrameID.startswith("W"):
        out.write(b"%s - 1 %s\n" % (frame.FrameID.encode(), frame.url.encode("latin-1")))
    else:
        out.write(b"%s %d %d %s\n" % (frame.FrameID.encode(), frame.encoding, len(frame.text),
                                      str(frame.text[0]).encode("utf-8")))
)py";

// One frame as mutagen reads it.
struct tag_frame {
    std::string id;
    std::string encoding; // "3" for UTF-8, "-" for a URL frame
    int texts;            // the texts it holds
    std::string text;     // the first
};

bool operator==(const tag_frame &a, const tag_frame &b)
{
    return a.id == b.id && a.encoding == b.encoding && a.texts == b.texts && a.text == b.text;
}

void PrintTo(const tag_frame &frame, std::ostream *os)
{
    *os << frame.id << " " << frame.encoding << " " << frame.texts << " '" << frame.text << "'";
}

// A file's tag as mutagen reads it.
struct read_tag {
    bool found = false;
    std::string version;
    long size = 0; // the tag's bytes, header included: where the audio begins
    std::string flags;
    std::string unknown;
    std::vector<tag_frame> frames;
};

// tag_of: the tag of the file at path, read by mutagen. A reader that does not run is a test
// failure.
read_tag tag_of(const std::string &path)
{
    read_tag tag;
    child_t c = spawn_program(PYTHON, {"-c", TAG_SCRIPT, path}, "/tmp");
    const run_result r = wait_child(c);
    EXPECT_EQ(0, r.status) << "mutagen (python3-mutagen, from tools/deps.sh check) failed on "
                           << path << ": " << r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "none") return tag;
        tag.found = true;
        if (key == "version") {
            tag.version = rest;
        } else if (key == "size") {
            tag.size = std::stol(rest);
        } else if (key == "flags") {
            tag.flags = rest;
        } else if (key == "unknown") {
            tag.unknown = rest;
        } else {
            std::istringstream fields(rest);
            tag_frame frame{key, "", 0, ""};
            fields >> frame.encoding >> frame.texts;
            fields.get(); // the blank before the text
            std::getline(fields, frame.text);
            tag.frames.push_back(frame);
        }
    }
    return tag;
}

// ffprobe_date: the "date" ffprobe reads from the file's tag (TDRC), as the file holds it.
std::string ffprobe_date(const std::string &path)
{
    child_t c = spawn_program(
        FFPROBE, {"-v", "error", "-show_entries", "format_tags=date", "-of", "default=nw=1", path},
        "/tmp");
    const run_result r = wait_child(c);
    EXPECT_EQ(0, r.status) << "ffprobe failed on " << path << ": " << r.err;
    const std::string key = "TAG:date=";
    const size_t at = r.out.find(key);
    if (at == std::string::npos) return "";
    const size_t end = r.out.find('\n', at);
    return r.out.substr(at + key.size(), end - at - key.size());
}

//==== What a tag must hold ====

// The frames a track's tag must hold, in order; TDRC, the time the track began, is checked
// apart, its text here "".
struct expected_tag {
    std::string tit2;    // "" for no TIT2
    std::string tpe1;    // "" for no TPE1
    std::string station; // TRSN; "" for none
    std::string url;     // WORS
    std::string genre;   // TCON; "" for none
};

std::vector<tag_frame> frames_of(const expected_tag &want)
{
    std::vector<tag_frame> frames;
    if (!want.tit2.empty()) frames.push_back({"TIT2", "3", 1, want.tit2});
    if (!want.tpe1.empty()) frames.push_back({"TPE1", "3", 1, want.tpe1});
    if (!want.station.empty()) frames.push_back({"TRSN", "3", 1, want.station});
    frames.push_back({"WORS", "-", 1, want.url});
    if (!want.genre.empty()) frames.push_back({"TCON", "3", 1, want.genre});
    frames.push_back({"TDRC", "3", 1, ""});
    frames.push_back({"TSSE", "3", 1, "kestrune 1.0.0"}); // the project's version
    return frames;
}

// utc_seconds: "YYYY-MM-DDTHH:MM:SS" as seconds since 1970, or -1 when it has not that form.
time_t utc_seconds(const std::string &text)
{
    struct tm when = {};
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &when);
    if (text.size() != 19 || end == nullptr || *end != '\0') return -1;
    return timegm(&when);
}

// expect_tagged: the file at path is a tag as want says, begun between from and to, and then
// exactly audio.
void expect_tagged(const std::string &path, const expected_tag &want, time_t from, time_t to,
                   const std::string &audio)
{
    SCOPED_TRACE("track file " + path);
    read_tag tag = tag_of(path);
    ASSERT_TRUE(tag.found) << "no tag";
    EXPECT_EQ("2.4.0", tag.version);
    EXPECT_EQ("0 0", tag.flags);
    EXPECT_EQ("0", tag.unknown);
    const std::string bytes = read_file(path);
    // The flags byte as the file holds it: unsynchronisation, extended header, experimental,
    // footer and the bits the version leaves undefined, all clear.
    ASSERT_GT(bytes.size(), 5u);
    EXPECT_EQ(0, bytes[5]);
    // The time: UTC, in full, from when the run began to when it ended.
    for (tag_frame &frame : tag.frames) {
        if (frame.id != "TDRC") continue;
        const std::string date = ffprobe_date(path);
        const time_t began = utc_seconds(date);
        EXPECT_NE(-1, began) << "TDRC reads '" << date << "'";
        EXPECT_LE(from, began) << date;
        EXPECT_GE(to, began) << date;
        std::string spaced = date; // mutagen writes its timestamps with a blank for the T
        if (spaced.size() > 10) spaced[10] = ' ';
        EXPECT_EQ(spaced, frame.text) << "mutagen and ffprobe disagree";
        frame.text = "";
    }
    EXPECT_EQ(frames_of(want), tag.frames);
    ASSERT_LE(static_cast<size_t>(tag.size), bytes.size());
    EXPECT_TRUE(same_bytes(audio, bytes.substr(static_cast<size_t>(tag.size))));
}

std::string data_file(const std::string &name)
{
    return read_file(std::string(KESTRUNE_TEST_DATA) + "/" + name);
}

//==== Tags of MP3 and AAC tracks ====

// A station whose titles have one " - ", none and two; every track's tag and its frames after
// it, from the first frame that begins after its title to the last one before the next.
struct track_span {
    std::string file;
    size_t from; // audio byte of its first frame
    size_t to;   // the end of its last frame
    std::string tit2;
    std::string tpe1;
};

struct TagRow {
    const char *name;
    std::string (*audio)(); // the stream's audio
    std::string header;     // the response header
    bool url_mode;          // the recorder is given the URL http://127.0.0.1:PORT/live
    int interval;
    std::map<int, std::string> titles;
    std::string station; // TRSN, "" for none
    std::string genre;   // TCON, "" for none
    std::vector<track_span> tracks;
};

void PrintTo(const TagRow &row, std::ostream *os)
{
    *os << row.name;
}

// 70 frames of 417 bytes from 0, cut after block 7 of 4096: 28672 bytes.
std::string mp3_audio()
{
    return frames_417(70).substr(0, 7 * 4096);
}

// Three copies of aac_lc_96k_stereo_44100.aac (12614 bytes each), cut at 30000; see
// aac_test.cpp for where its frames begin.
std::string aac_audio()
{
    const std::string file = data_file("aac_lc_96k_stereo_44100.aac");
    EXPECT_EQ(12614u, file.size());
    return (file + file + file).substr(0, 30000);
}

const std::string bjork = "Bj\xC3\xB6rk";
const std::string joga = "J\xC3\xB3ga";

const TagRow tag_rows[] = {
    // The first title ends block 1 at 4096, inside the frame at 9 * 417 = 3753: the track
    // begins with the frame at 4170. "Solo" after block 3 (12288) falls in the frame at 12093,
    // which goes to it; "A - B - C" after block 5 (20480) in the frame at 20433. The close
    // after 28672 is inside the frame at 28356.
    {"mp3_url_name_and_genre",
     mp3_audio,
     "ICY 200 OK\r\nicy-name:Night Owl\r\nicy-genre: Jazz\r\nContent-Type: audio/mpeg\r\n"
     "icy-metaint:4096\r\n\r\n",
     true,
     4096,
     {{1, bjork + " - " + joga}, {3, "Solo"}, {5, "A - B - C"}},
     "Night Owl",
     "Jazz",
     {{bjork + " - " + joga + ".mp3", 4170, 12093, joga, bjork},
      {"Solo.mp3", 12093, 20433, "Solo", ""},
      {"A - B - C.mp3", 20433, 28356, "B - C", "A"}}},
    // The cuts of aac_test.cpp's first row: the tracks begin at 4007, 15740 and 23775, and the
    // last whole frame ends at 29782. No icy-name and no icy-genre: no TRSN, no TCON.
    {"aac_classic_no_name_no_genre",
     aac_audio,
     "ICY 200 OK\r\nContent-Type: audio/aac\r\nicy-metaint:4000\r\n\r\n",
     false,
     4000,
     {{1, "Artist - Title"}, {4, "Solo"}, {6, "A - B - C"}},
     "",
     "",
     {{"Artist - Title.aac", 4007, 15740, "Title", "Artist"},
      {"Solo.aac", 15740, 23775, "Solo", ""},
      {"A - B - C.aac", 23775, 29782, "B - C", "A"}}},
};

class Id3Tracks : public RecorderTest, public ::testing::WithParamInterface<TagRow>
{
};

TEST_P(Id3Tracks, EachTrackBeginsWithItsTag)
{
    const TagRow &row = GetParam();
    const std::string audio = row.audio();
    std::map<int, std::string> metas;
    for (const auto &title : row.titles)
        metas[title.first] = title_block(title.second);
    start_station({await_request(), send_bytes(row.header + icy_body(audio, row.interval, metas)),
                   close_connection()});
    const std::string port = std::to_string(station_port(station));
    const std::string url = "http://127.0.0.1:" + port + (row.url_mode ? "/live" : "/");

    const time_t from = time(nullptr);
    const run_result r =
        row.url_mode ? run_kestrune({url, "-i", "-c"}, dir) : run_recorder({"-i", "-c"});
    const time_t to = time(nullptr);

    expect_failed_end(r);
    // The console is as without -i: each track is announced as it begins.
    std::string announced;
    for (const auto &title : row.titles)
        announced += "Current Track: " + title.second + "\n";
    EXPECT_TRUE(same_bytes(console_start(row.interval, row.header) + announced, r.out));
    std::vector<std::string> names;
    for (const track_span &track : row.tracks)
        names.push_back(track.file);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, list_files(dir));
    for (const track_span &track : row.tracks)
        expect_tagged(path(track.file), {track.tit2, track.tpe1, row.station, url, row.genre}, from,
                      to, audio.substr(track.from, track.to - track.from));
}

INSTANTIATE_TEST_SUITE_P(Id3, Id3Tracks, ::testing::ValuesIn(tag_rows), row_name());

//==== The relay, and files without -i ====

// 417-byte frames from 0 in blocks of 4096, "A - B" after block 1, the close after block 3:
// the track is the frames at 4170 to 12093. The relay carries exactly those, tag or not; the
// file has its tag only with -i, and is otherwise those bytes alone.
struct RelayRow {
    const char *name;
    std::vector<std::string> args;
    bool tagged;
};

void PrintTo(const RelayRow &row, std::ostream *os)
{
    *os << row.name;
}

const RelayRow relay_rows[] = {
    {"tagged_file_untagged_relay", {"-i", "-s"}, true},
    {"no_tag_without_i", {"-s"}, false},
};

class Id3Relay : public RecorderTest, public ::testing::WithParamInterface<RelayRow>
{
};

TEST_P(Id3Relay, CarriesTheFramesOnly)
{
    const RelayRow &row = GetParam();
    const std::string audio = frames_417(30).substr(0, 3 * 4096);
    const std::string header = icy_header("Radio", 4096);
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, 4096, {{1, title_block("A - B")}})),
                   close_connection()});

    const time_t from = time(nullptr);
    const run_result r = run_recorder(row.args);
    const time_t to = time(nullptr);

    expect_failed_end(r);
    const std::string track = audio.substr(4170, 12093 - 4170);
    EXPECT_TRUE(same_bytes(track, r.out)) << "the relay";
    ASSERT_EQ(std::vector<std::string>{"A - B.mp3"}, list_files(dir));
    if (row.tagged) {
        const std::string url = "http://127.0.0.1:" + std::to_string(station_port(station)) + "/";
        expect_tagged(path("A - B.mp3"), {"B", "A", "Radio", url, ""}, from, to, track);
    } else {
        EXPECT_FALSE(tag_of(path("A - B.mp3")).found);
        EXPECT_TRUE(same_bytes(track, read_file(path("A - B.mp3"))));
    }
}

INSTANTIATE_TEST_SUITE_P(Id3, Id3Relay, ::testing::ValuesIn(relay_rows), row_name());

//==== Across a reconnect ====

// Frames of 417 bytes, blocks of 1000, the geometry of reconnect_test.cpp. The first
// connection: frames from 0, "A - B" after block 1 (its track begins at 1251), closed inside
// block 6 at 5500 (whole frames end at 5421). The second begins with 100 bytes of junk, frames
// at 100 + 417 k, its first title after block 1 (the first frame after it at 1351), closed
// at 3600 (whole frames end at 3436).
const int INTERVAL = 1000;
const std::string audio1 = audio_of(0, frames_417(20, 1), 5500);
const std::string audio2 = audio_of(100, frames_417(20, 2), 3600);

// One track file of a row: its name, its tag's TIT2 and TPE1, the frames after the tag.
struct tagged_file {
    std::string file;
    std::string tit2;
    std::string tpe1;
    std::string audio;
};

struct ReconnectRow {
    const char *name;
    std::string second_title;
    std::vector<tagged_file> files; // in the order of their names
};

void PrintTo(const ReconnectRow &row, std::ostream *os)
{
    *os << row.name;
}

const ReconnectRow reconnect_rows[] = {
    // The same title: the track goes on, its tag the one written when it opened.
    {"same_title_keeps_one_tag",
     "A - B",
     {{"A - B.mp3", "B", "A", audio1.substr(1251, 5421 - 1251) + audio2.substr(100, 3436 - 100)}}},
    // Another title: a new track, with a tag of its own.
    {"new_title_new_tag",
     "C - D",
     {{"A - B.mp3", "B", "A", audio1.substr(1251, 5421 - 1251)},
      {"C - D.mp3", "D", "C", audio2.substr(1351, 3436 - 1351)}}},
};

class Id3Reconnect : public RecorderTest, public ::testing::WithParamInterface<ReconnectRow>
{
};

TEST_P(Id3Reconnect, TrackKeepsTheTagItOpenedWith)
{
    const ReconnectRow &row = GetParam();
    const std::string header = icy_header("Reconnect", INTERVAL);
    const auto served = [&](const std::string &audio, const std::string &title) {
        return std::vector<station_step>{
            await_request(),
            send_bytes(header + icy_body(audio, INTERVAL, {{1, title_block(title)}}), 3),
            close_connection()};
    };
    station = station_start_sequence({served(audio1, "A - B"),
                                      served(audio2, row.second_title),
                                      {await_request(), raise_event("third"), hold_open()}});
    ASSERT_NE(station, nullptr);

    const time_t from = time(nullptr);
    spawn_retrying(recorder_args({"-i", "-r", "-c"}));
    const run_result r = interrupt_at("third");
    const time_t to = time(nullptr);

    expect_clean_end(r);
    const std::string url = "http://127.0.0.1:" + std::to_string(station_port(station)) + "/";
    std::vector<std::string> names;
    for (const tagged_file &file : row.files)
        names.push_back(file.file);
    EXPECT_EQ(names, list_files(dir));
    for (const tagged_file &file : row.files) {
        expect_tagged(path(file.file), {file.tit2, file.tpe1, "Reconnect", url, ""}, from, to,
                      file.audio);
        EXPECT_EQ(1u, count_of(read_file(path(file.file)), "ID3\x04")) << file.file;
    }
}

INSTANTIATE_TEST_SUITE_P(Id3, Id3Reconnect, ::testing::ValuesIn(reconnect_rows), row_name());

//==== A file that cannot grow ====

// run_limited: the recorder with -i -c against the station, its files limited to `limit`
// bytes (RLIMIT_FSIZE, SIGXFSZ ignored), so that a write beyond fails with EFBIG as on a full
// disk.
run_result run_limited(int port, const std::string &dir, long limit)
{
    child_t c = spawn_program(
        "/bin/sh",
        {"-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " \"$0\" \"$@\"",
         kestrune_binary(), "-h", "127.0.0.1", "-p", std::to_string(port), "-i", "-c"},
        dir);
    return wait_child(c);
}

// 417-byte frames from 0 in blocks of 8192, "Full" after block 1, the close after block 6:
// the track begins at 8340. As in faults_test.cpp, the pieces written end at 16263 bytes of
// frames, then 24186: with a tag of under 3000 bytes and files limited to 20000, the piece that
// would end at 24186 fails, and the file is cut back to its tag and the 16263 bytes before.
class Id3Limited : public RecorderTest
{
};

TEST_F(Id3Limited, CutBackKeepsTheTagAndTheWholeFrames)
{
    const std::string audio = frames_417(120).substr(0, 6 * 8192);
    const std::string header = icy_header("Radio X", 8192);
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, 8192, {{1, title_block("Full")}})),
                   close_connection()});

    const time_t from = time(nullptr);
    const run_result r = run_limited(station_port(station), dir, 20000);
    const time_t to = time(nullptr);

    expect_failed_end(r);
    EXPECT_EQ("failed to append file: File too large\n", r.err);
    EXPECT_TRUE(same_bytes(console_start(8192, header) + "Current Track: Full\n", r.out));
    ASSERT_EQ(std::vector<std::string>{"Full.mp3"}, list_files(dir));
    const std::string url = "http://127.0.0.1:" + std::to_string(station_port(station)) + "/";
    expect_tagged(path("Full.mp3"), {"Full", "", "Radio X", url, ""}, from, to,
                  audio.substr(8340, 16263));
}

// Files limited to 100 bytes: the tag (about 130 bytes here) cannot be written whole. That is a
// failed open, said once; the file is removed, and the run ends as after any failed open. The
// limit holds for the files of standard output and error too, which take 79 and 36 bytes.
TEST_F(Id3Limited, TagThatCannotBeWrittenFailsTheOpen)
{
    const std::string audio = frames_417(120).substr(0, 6 * 8192);
    const std::string header = icy_header("Radio X", 8192);
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, 8192, {{1, title_block("Full")}})),
                   close_connection()});

    const run_result r = run_limited(station_port(station), dir, 100);

    expect_failed_end(r);
    EXPECT_EQ("failed to open file: File too large\n", r.err);
    EXPECT_TRUE(same_bytes(console_start(8192, header), r.out));
    EXPECT_TRUE(list_files(dir).empty());
}

} // namespace
