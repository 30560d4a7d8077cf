// reconnect_test.cpp - end-to-end tests of -r and of stall detection: drops at any point, the
// tracks and their formats across a reconnect, refused and silent connections, the pauses,
// signals in a pause
//
// Positions in the comments are audio bytes of one connection: its body without metadata,
// counted from 0 at its first body byte. Block k (from 1) of interval M is [(k - 1) * M, k * M).
// Frames are the 417-byte ones (FF FB 90 64). The pauses run in units of 10 ms
// (KESTRUNE_RETRY_UNIT_MS), so they read 10 ms, 20 ms, 40 ms ... up to 600 ms.

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{

const int INTERVAL = 1000;

// The first connection: frames from position 0. The title A after block 1 (at 1000) starts
// the track with the first frame that begins after it: 3 * 417 = 1251.
const std::string audio1 = audio_of(0, frames_417(20, 1), 5500);

// The second connection begins mid-stream: 100 bytes of junk, then frames at 100 + 417 k.
// Its first trusted frame is the one at 100. Its first title, after block 1, ends at 1000;
// the first frame that begins after it is at 100 + 3 * 417 = 1351. It closes after 3600 bytes,
// inside block 4: the last whole frame ends at 100 + 8 * 417 = 3436 (a 9th would end at 3853).
const std::string audio2 = audio_of(100, frames_417(20, 2), 3600);

const std::string closed_read = "error in read: the server closed the connection\n";

std::string header_of(const std::string &name = "Reconnect")
{
    return icy_header(name, INTERVAL);
}

// lost, failed_try, trying: the lines -r prints on standard error.
std::string lost(const std::string &reason, const std::string &pause)
{
    return "connection lost (" + reason + "), reconnecting in " + pause + "\n";
}

std::string failed_try(int n, const std::string &reason, const std::string &pause)
{
    return "try " + std::to_string(n) + " failed (" + reason + "), reconnecting in " + pause + "\n";
}

std::string trying(int port, int n)
{
    return "reconnecting to 127.0.0.1:" + std::to_string(port) + ", try " + std::to_string(n) +
           "\n";
}

// served: a connection that gets the header and `body`, then the orderly close.
std::vector<station_step> served(const std::string &body, const std::string &header = header_of())
{
    return {await_request(), send_bytes(header + body, 3), close_connection()};
}

// waiting: a last connection that takes the request, raises `event` and sends nothing: the
// recorder then waits for the header there, and the test ends it with a signal.
std::vector<station_step> waiting(const std::string &event)
{
    return {await_request(), raise_event(event), hold_open()};
}

class ReconnectTest : public RecorderTest
{
  protected:
    void SetUp() override
    {
        RecorderTest::SetUp();
        ASSERT_EQ(0, setenv("KESTRUNE_RETRY_UNIT_MS", "10", 1));
    }
    void TearDown() override
    {
        (void)unsetenv("KESTRUNE_RETRY_UNIT_MS");
        RecorderTest::TearDown();
    }

    void start_sequence(const std::vector<std::vector<station_step>> &scripts)
    {
        station = station_start_sequence(scripts);
        ASSERT_NE(station, nullptr) << "the station did not start";
    }

    // interrupt_at: SIGINT once the station raised `event`, then the end of the run.
    run_result interrupt_at(const std::string &event)
    {
        EXPECT_TRUE(station_wait_event(station, event, 20000))
            << "the recorder never got to " << event;
        EXPECT_TRUE(signal_child(child, SIGINT));
        return finish_recorder();
    }
};

//==== Tracks across a reconnect ====

// A drop anywhere in the first connection, then a second one: its first title decides whether
// the running track goes on (with the second connection's audio from its first trusted frame,
// the frames before the title included) or a new one begins (with the first frame after the
// title, the audio before it dropped).
struct AcrossRow {
    const char *name;
    std::string first_body; // the first connection's body after its header
    bool reset;             // it ends abortively, else with an orderly close
    std::string first_err;  // what the recorder reports when it ends
    std::string reason;     // the reason the drop line gives
    std::map<int, std::string> second_metas;
    std::map<std::string, std::string> files;
    std::string announced; // the "Current Track" lines
};

class ReconnectAcross : public ReconnectTest, public ::testing::WithParamInterface<AcrossRow>
{
};

TEST_P(ReconnectAcross, TracksGoOnOrBeginByTheFirstTitle)
{
    const AcrossRow &row = GetParam();
    std::vector<station_step> first = {await_request(), send_bytes(header_of() + row.first_body, 3),
                                       row.reset ? reset_connection() : close_connection()};
    start_sequence({first, served(icy_body(audio2, INTERVAL, row.second_metas)), waiting("third")});
    spawn_recorder({"-r", "-c"});
    run_result r = interrupt_at("third");

    expect_clean_end(r);
    const int port = station_port(station);
    // The second connection lasted far less than a minute: the second pause is twice the first.
    EXPECT_TRUE(same_bytes(row.first_err + lost(row.reason, "10 ms") + trying(port, 1) +
                               closed_read + lost("the server closed the connection", "20 ms") +
                               trying(port, 1),
                           r.err))
        << r.err;
    const std::string start = console_start(INTERVAL, header_of());
    EXPECT_TRUE(
        same_bytes(start + "Current Track: A\n" + start + row.announced + caught_line(2), r.out));
    expect_files("", row.files);
    EXPECT_EQ(3, station_connections(station));
}

// The first connection's track: from 1251 to the last whole frame before its end.
std::string first_part(size_t end)
{
    return audio1.substr(1251, end - 1251);
}

// body_cut_in_meta: blocks 1 to 5 (title A after block 1), then the length byte of a 2-unit
// metadata block and 4 of its 32 bytes.
std::string body_cut_in_meta()
{
    std::string body = icy_body(audio1.substr(0, 5000), INTERVAL, {{1, title_block("A")}});
    body.pop_back(); // the length byte 0 after block 5
    return body + title_block("Next title").substr(0, 5);
}

const std::string same_title_second = audio2.substr(100, 3436 - 100);

const AcrossRow across_rows[] = {
    // Closed inside block 6 (at 5500): whole frames end at 13 * 417 = 5421 (a 14th would end at
    // 5838). The same title again: all of the second connection's frames, 100 to 3436.
    {"closed_mid_block_same_title",
     icy_body(audio1, INTERVAL, {{1, title_block("A")}}),
     false,
     closed_read,
     "the server closed the connection",
     {{1, title_block("A")}},
     {{"A.mp3", first_part(5421) + same_title_second}},
     ""},
    // Another title: A keeps the first connection's frames; B begins at 1351.
    {"closed_mid_block_new_title",
     icy_body(audio1, INTERVAL, {{1, title_block("A")}}),
     false,
     closed_read,
     "the server closed the connection",
     {{1, title_block("B")}},
     {{"A.mp3", first_part(5421)}, {"B.mp3", audio2.substr(1351, 3436 - 1351)}},
     "Current Track: B\n"},
    // Closed 4 bytes into a metadata block after block 5 (at 5000): whole frames end at
    // 11 * 417 = 4587 (a 12th would end at 5004).
    {"closed_mid_metadata_same_title",
     body_cut_in_meta(),
     false,
     closed_read,
     "the server closed the connection",
     {{1, title_block("A")}},
     {{"A.mp3", first_part(4587) + same_title_second}},
     ""},
    // Reset inside block 6, as the first row.
    {"reset_mid_block_same_title",
     icy_body(audio1, INTERVAL, {{1, title_block("A")}}),
     true,
     std::string("error in read: ") + strerror(ECONNRESET) + "\n",
     std::string("error in read: ") + strerror(ECONNRESET),
     {{1, title_block("A")}},
     {{"A.mp3", first_part(5421) + same_title_second}},
     ""},
    // An empty title first is no title: the frames wait until A after block 2 (at 2000).
    {"empty_title_first_then_same",
     icy_body(audio1, INTERVAL, {{1, title_block("A")}}),
     false,
     closed_read,
     "the server closed the connection",
     {{1, meta_block("StreamTitle='';")}, {2, title_block("A")}},
     {{"A.mp3", first_part(5421) + same_title_second}},
     ""},
    // An empty title first, then B after block 2 (at 2000): B begins with the first frame
    // after it, 100 + 5 * 417 = 2185.
    {"empty_title_first_then_new",
     icy_body(audio1, INTERVAL, {{1, title_block("A")}}),
     false,
     closed_read,
     "the server closed the connection",
     {{1, meta_block("StreamTitle='';")}, {2, title_block("B")}},
     {{"A.mp3", first_part(5421)}, {"B.mp3", audio2.substr(2185, 3436 - 2185)}},
     "Current Track: B\n"},
};

INSTANTIATE_TEST_SUITE_P(Reconnect, ReconnectAcross, ::testing::ValuesIn(across_rows), row_name());

// A file of the same name from before the run is never touched; the reconnect goes on with the
// run's own "A (2).mp3", and the relay gets the very bytes of that track, whole frames from
// both connections.
TEST_F(ReconnectTest, RelayAndTheRunsOwnFileGoOn)
{
    write_file(path("A.mp3"), "older");
    start_sequence({served(icy_body(audio1, INTERVAL, {{1, title_block("A")}})),
                    served(icy_body(audio2, INTERVAL, {{1, title_block("A")}})), waiting("third")});
    spawn_recorder({"-r", "-c", "-s"});
    run_result r = interrupt_at("third");

    expect_clean_end(r);
    const std::string track = first_part(5421) + same_title_second;
    expect_files("", {{"A.mp3", "older"}, {"A (2).mp3", track}});
    EXPECT_TRUE(same_bytes(track, r.out));
}

// A track whose open failed (-d names a directory that is missing) is no track: once the
// directory is there, the same title after the reconnect opens it, from the first frame that
// begins after the title (1351) to the last whole frame (3436).
TEST_F(ReconnectTest, SameTitleOpensTheTrackAgainAfterAFailedOpen)
{
    std::vector<station_step> second = {await_request(), raise_event("second"), pause_for(500)};
    for (const station_step &step : served(icy_body(audio2, INTERVAL, {{1, title_block("A")}})))
        if (step.action != STATION_AWAIT_REQUEST) second.push_back(step);
    start_sequence(
        {served(icy_body(audio1, INTERVAL, {{1, title_block("A")}})), second, waiting("third")});
    spawn_recorder({"-r", "-c", "-d", path("later")});
    ASSERT_TRUE(station_wait_event(station, "second", 20000));
    ASSERT_EQ(0, mkdir(path("later").c_str(), 0755));
    run_result r = interrupt_at("third");

    expect_clean_end(r);
    EXPECT_EQ(1u, count_of(r.err, "failed to open file: No such file or directory\n")) << r.err;
    expect_files("later", {{"A.mp3", audio2.substr(1351, 3436 - 1351)}});
}

// A file-size limit (ulimit -f, LimitFSIZE=) fails a write with EFBIG as a full disk does,
// rather than killing the run: A.mp3 ends at its last whole frame within 3000 bytes, 7 frames
// of 417 from 1251 to 4170, and with -r the same title after the reconnect goes on in a new file,
// from the first frame after the title.
TEST_F(ReconnectTest, FileSizeLimitEndsTheTrackAndTheRunGoesOn)
{
    start_sequence({served(icy_body(audio1, INTERVAL, {{1, title_block("A")}})),
                    served(icy_body(audio2, INTERVAL, {{1, title_block("A")}})), waiting("third")});
    child = spawn_program("/usr/bin/prlimit",
                          {"--fsize=3000", kestrune_binary(), "-h", "127.0.0.1", "-p",
                           std::to_string(station_port(station)), "-r", "-c"},
                          dir);
    ASSERT_GT(child.pid, 0);
    run_result r = interrupt_at("third");

    expect_clean_end(r);
    EXPECT_EQ(1u, count_of(r.err, "failed to append file: File too large\n")) << r.err;
    expect_files("",
                 {{"A.mp3", first_part(4170)}, {"A (2).mp3", audio2.substr(1351, 3436 - 1351)}});
}

// A stream without metadata is one track named after the station: the same name goes on with
// it, from the second connection's first trusted frame (100) to its last whole frame. In
// blocks of 8192: the first connection's 5500 bytes hold 13 whole frames (5421).
TEST_F(ReconnectTest, StationTrackGoesOnWithoutMetadata)
{
    const std::string header = icy_header("Plain", -1);
    start_sequence({served(audio1, header), served(audio2, header), waiting("third")});
    spawn_recorder({"-r", "-c"});
    run_result r = interrupt_at("third");

    expect_clean_end(r);
    expect_files("", {{"Plain.mp3", audio1.substr(0, 5421) + same_title_second}});
}

// The audio held for a new connection's first title is bounded by 512 KiB (524288 bytes): with
// a metadata interval of 600000 the frames before the title do not all fit. Frames 0 to 1256
// fill the hold (1257 * 417 = 524169); frame 1257 does not fit, so the hold starts again with
// it, and frames 1257 to 1437 (1438 * 417 = 599646 <= 600000) wait for the title. It is the same
// title: the track gets them, then the frames after them up to the close at 700000, the last
// whole one ending at 1678 * 417 = 699726.
TEST_F(ReconnectTest, HeldAudioIsBounded)
{
    const int interval = 600000;
    const std::string header = icy_header("Reconnect", interval);
    const std::string long_audio = audio_of(0, frames_417(1700, 3), 700000);
    start_sequence({served(icy_body(audio1, INTERVAL, {{1, title_block("A")}})),
                    served(icy_body(long_audio, interval, {{1, title_block("A")}}), header),
                    waiting("third")});
    spawn_recorder({"-r", "-c"});
    run_result r = interrupt_at("third");

    expect_clean_end(r);
    expect_files("", {{"A.mp3", first_part(5421) + long_audio.substr(524169, 699726 - 524169)}});
}

//==== Formats across a reconnect ====
// Each connection's format is chosen from its own Content-Type, or told by its audio when the
// header names none. aac_lc_64k_mono_48000.aac (8691 bytes) is served whole as an AAC
// connection's audio; its ADTS frames begin at 0, 206, 450, 611, 823, 994 (178 bytes), 1172,
// ... 8540 (151, ending at 8691). Its title after block 1 (at 1000) falls in the frame at 994:
// a track that begins there begins with the frame at 1172. The close after 8691 bytes comes
// after a whole frame.

const std::string aac = read_file(std::string(KESTRUNE_TEST_DATA) + "/aac_lc_64k_mono_48000.aac");
const std::string aac_track = aac.substr(1172);

// typed_header: the ICY header with the Content-Type line `type` ("" for none).
std::string typed_header(const std::string &type)
{
    std::string header = "ICY 200 OK\r\nicy-name:Reconnect\r\n";
    if (!type.empty()) header += "Content-Type: " + type + "\r\n";
    return header + "icy-metaint:" + std::to_string(INTERVAL) + "\r\n\r\n";
}

struct FormatRow {
    const char *name;
    bool first_aac; // the first connection serves the AAC file, else audio1 (MPEG)
    std::string first_type;
    bool second_aac; // the second connection serves the AAC file, else audio2 (MPEG)
    std::string second_type;
    std::string second_title;
    std::map<std::string, std::string> files;
    std::string announced; // the "Current Track" lines of the second connection
};

class ReconnectFormat : public ReconnectTest, public ::testing::WithParamInterface<FormatRow>
{
};

// The new connection's frames are those of its own format: the same format and title go on
// with the running file; another format never goes into it: that track ends, and the new
// connection's first title, the same one too, begins a file of its own extension with the
// first frame after the title.
TEST_P(ReconnectFormat, EachConnectionRecordsItsOwnFormat)
{
    const FormatRow &row = GetParam();
    ASSERT_EQ(aac.size(), 8691u);
    const std::string first = row.first_aac ? aac : audio1;
    const std::string second = row.second_aac ? aac : audio2;
    start_sequence(
        {served(icy_body(first, INTERVAL, {{1, title_block("A")}}), typed_header(row.first_type)),
         served(icy_body(second, INTERVAL, {{1, title_block(row.second_title)}}),
                typed_header(row.second_type)),
         waiting("third")});
    spawn_recorder({"-r", "-c"});
    run_result r = interrupt_at("third");

    expect_clean_end(r);
    const std::string start = console_start(INTERVAL, typed_header(row.first_type));
    const std::string restart = console_start(INTERVAL, typed_header(row.second_type));
    EXPECT_TRUE(
        same_bytes(start + "Current Track: A\n" + restart + row.announced + caught_line(2), r.out));
    expect_files("", row.files);
}

const FormatRow format_rows[] = {
    // AAC twice, the same title: the second connection's frames from its first one, 0, go on
    // in A.aac after the first connection's 1172 to 8691.
    {"aac_again_same_title",
     true,
     "audio/aac",
     true,
     "audio/aac",
     "A",
     {{"A.aac", aac_track + aac}},
     ""},
    // MPEG audio, then AAC with the same title: A.mp3 keeps 1251 to 5421, and A.aac begins
    // with the AAC frame at 1172.
    {"mpeg_then_aac_same_title",
     false,
     "audio/mpeg",
     true,
     "audio/aac",
     "A",
     {{"A.mp3", first_part(5421)}, {"A.aac", aac_track}},
     "Current Track: A\n"},
    // The same with no Content-Type at all: the audio tells MPEG, then AAC.
    {"told_mpeg_then_told_aac_same_title",
     false,
     "",
     true,
     "",
     "A",
     {{"A.mp3", first_part(5421)}, {"A.aac", aac_track}},
     "Current Track: A\n"},
    // No Content-Type, MPEG audio both times and the same title: the track goes on with the
    // second connection's frames 100 to 3436.
    {"told_mpeg_twice_same_title",
     false,
     "",
     false,
     "",
     "A",
     {{"A.mp3", first_part(5421) + same_title_second}},
     ""},
    // AAC, then MPEG audio with another title: B.mp3 begins at 1351 and ends at 3436.
    {"aac_then_mpeg_new_title",
     true,
     "audio/aac",
     false,
     "audio/mpeg",
     "B",
     {{"A.aac", aac_track}, {"B.mp3", audio2.substr(1351, 3436 - 1351)}},
     "Current Track: B\n"},
};

INSTANTIATE_TEST_SUITE_P(Reconnect, ReconnectFormat, ::testing::ValuesIn(format_rows), row_name());

//==== Failed tries and their pauses ====

// Connects refused for 2 s after a drop: each failed try is reported, the pause doubling from
// 10 ms to its bound of 600 ms (10, 20, 40, 80, 160, 320 add up to 630 ms, so at least two
// 600 ms pauses come within the 2 s). The track then goes on.
TEST_F(ReconnectTest, RefusedTriesDoubleThePauseUpToItsBound)
{
    start_sequence({served(icy_body(audio1, INTERVAL, {{1, title_block("A")}})),
                    {refuse_for(2000)},
                    served(icy_body(audio2, INTERVAL, {{1, title_block("A")}})),
                    waiting("fourth")});
    spawn_recorder({"-r", "-c"});
    run_result r = interrupt_at("fourth");

    expect_clean_end(r);
    const int port = station_port(station);
    const std::string refused = std::string("connect failed: ") + strerror(ECONNREFUSED);
    const std::string pauses[] = {"20 ms", "40 ms", "80 ms", "160 ms", "320 ms", "600 ms"};
    std::string expected = closed_read + lost("the server closed the connection", "10 ms");
    std::string err = r.err;
    int tries = 0;
    // The number of refused tries depends on timing; every one must read as below.
    for (int n = 1;; n++) {
        const std::string pause = pauses[n - 1 < 5 ? n - 1 : 5];
        const std::string next = trying(port, n) + refused + "\n" + failed_try(n, refused, pause);
        if (err.compare(expected.size(), next.size(), next) != 0) break;
        expected += next;
        tries = n;
    }
    EXPECT_GE(tries, 8) << r.err;
    expected += trying(port, tries + 1) + closed_read +
                lost("the server closed the connection", "600 ms") + trying(port, 1);
    EXPECT_TRUE(same_bytes(expected, r.err)) << r.err;
    expect_files("", {{"A.mp3", first_part(5421) + same_title_second}});
}

// A connection that delivered audio for a minute (60 units: 600 ms) starts the pauses again
// from the first. The third connection sends its body in 10 pieces 100 ms apart: its first
// block is complete with the second piece, its end comes about 800 ms later.
TEST_F(ReconnectTest, AMinuteOfAudioStartsThePausesAgain)
{
    const std::string body = icy_body(audio1, INTERVAL, {{1, title_block("A")}});
    start_sequence({served(body),
                    served(body),
                    {await_request(), send_bytes(header_of() + body, 10, 100), close_connection()},
                    waiting("fourth")});
    spawn_recorder({"-r", "-c"});
    run_result r = interrupt_at("fourth");

    expect_clean_end(r);
    const int port = station_port(station);
    const std::string closed = "the server closed the connection";
    EXPECT_TRUE(same_bytes(closed_read + lost(closed, "10 ms") + trying(port, 1) + closed_read +
                               lost(closed, "20 ms") + trying(port, 1) + closed_read +
                               lost(closed, "10 ms") + trying(port, 1),
                           r.err))
        << r.err;
    // The second and third connections' frames begin at 0: 13 whole frames (5421) each.
    expect_files("",
                 {{"A.mp3", first_part(5421) + audio1.substr(0, 5421) + audio1.substr(0, 5421)}});
}

// A connection that fails after its connect is a failed try like a refused connect: a
// header without icy-name, or a Content-Type of a kind that is not recorded. The next
// connection goes on with the track. The failing connection sends its header alone: the
// recorder gives up on it there and closes, and a body still being sent would make the
// station's send fail and cut its sequence short.
struct failed_try_row {
    const char *name;
    std::string header; // that connection's header, ahead of the body
    std::string reason; // the message the failure gives, repeated in the try's line
};

const failed_try_row failed_try_rows[] = {
    {"header_without_icy_name", "HTTP/1.0 404 Not Found\r\n\r\n",
     "failed to find icy-name, not a shoutcast stream."},
    {"refused_content_type", typed_header("audio/ogg"),
     "cannot record Content-Type audio/ogg: kestrune records MPEG audio (audio/mpeg) and AAC in "
     "ADTS frames (audio/aac, audio/aacp)"},
};

class ReconnectFailedTry : public ReconnectTest,
                           public ::testing::WithParamInterface<failed_try_row>
{
};

TEST_P(ReconnectFailedTry, CountsAsAFailedTry)
{
    const failed_try_row &row = GetParam();
    start_sequence(
        {served(icy_body(audio1, INTERVAL, {{1, title_block("A")}})), served("", row.header),
         served(icy_body(audio2, INTERVAL, {{1, title_block("A")}})), waiting("fourth")});
    spawn_recorder({"-r", "-c"});
    run_result r = interrupt_at("fourth");

    expect_clean_end(r);
    const int port = station_port(station);
    const std::string &reason = row.reason;
    EXPECT_TRUE(same_bytes(closed_read + lost("the server closed the connection", "10 ms") +
                               trying(port, 1) + reason + "\n" + failed_try(1, reason, "20 ms") +
                               trying(port, 2) + closed_read +
                               lost("the server closed the connection", "40 ms") + trying(port, 1),
                           r.err))
        << r.err;
    expect_files("", {{"A.mp3", first_part(5421) + same_title_second}});
}

INSTANTIATE_TEST_SUITE_P(Reconnect, ReconnectFailedTry, ::testing::ValuesIn(failed_try_rows),
                         row_name());

//==== Stalls ====

// A block's first 600 bytes arrive while the recorder waits for it, 300 ms into the wait, then
// nothing until 5 s: with -t 3 that silence is a stall counted from the last byte that came,
// reported by 4.3 s (the stall time and a second), though part of the block was in hand when
// the first 3 s of waiting ended. The rest, at 5 s, is never read; the track keeps the whole
// frames of what came, 2600 bytes (frames up to 2502).
TEST_F(ReconnectTest, StallCountsFromTheLastByteWhateverIsInHand)
{
    const std::string sent = header_of() + icy_body(audio1, INTERVAL, {{1, title_block("A")}});
    const size_t blocks = header_of().size() + 2000 + title_block("A").size() + 1;
    start_station({await_request(), send_bytes(sent.substr(0, blocks)), pause_for(300),
                   send_bytes(sent.substr(blocks, 600)), pause_for(4700),
                   send_bytes(sent.substr(blocks + 600)), hold_open()});
    run_result r = run_recorder({"-c", "-t", "3"});

    expect_failed_end(r);
    const std::string stalled = "no data from the server for 3 s: the stream has stalled\n";
    EXPECT_TRUE(same_bytes(stalled, r.err)) << r.err;
    EXPECT_TRUE(same_bytes(audio1.substr(1251, 2502 - 1251), read_file(path("A.mp3"))));
}

// A connection that sends its header and part of a block and then nothing: -t 1 calls it
// stalled. Without -r the run ends with status 1, the track keeping its whole frames: 2600
// bytes hold whole frames up to 6 * 417 = 2502.
TEST_F(ReconnectTest, StallEndsTheRunWithoutReconnect)
{
    const std::string body = icy_body(audio1.substr(0, 2600), INTERVAL, {{1, title_block("A")}});
    start_station({await_request(), send_bytes(header_of() + body), hold_open()});
    run_result r = run_recorder({"-c", "-t", "1", "-l", "run.log"});

    expect_failed_end(r);
    const std::string stalled = "no data from the server for 1 s: the stream has stalled\n";
    EXPECT_TRUE(same_bytes(stalled, r.err)) << r.err;
    EXPECT_TRUE(same_bytes(audio1.substr(1251, 2502 - 1251), read_file(path("A.mp3"))));
    EXPECT_NE(std::string::npos, read_file(path("run.log")).find(stalled));
}

// With -r a stall is a drop: a connection that goes silent mid-block, then one that accepts and
// says nothing (a failed try), then one that serves the same title. The lines are kept in the
// log.
TEST_F(ReconnectTest, StallsAreDropsWithReconnect)
{
    const std::string body = icy_body(audio1.substr(0, 2600), INTERVAL, {{1, title_block("A")}});
    start_sequence({{await_request(), send_bytes(header_of() + body), hold_open()},
                    {await_request(), hold_open()},
                    served(icy_body(audio2, INTERVAL, {{1, title_block("A")}})),
                    waiting("fourth")});
    spawn_recorder({"-r", "-c", "-t", "1", "-l", "run.log"});
    run_result r = interrupt_at("fourth");

    expect_clean_end(r);
    const int port = station_port(station);
    const std::string stalled = "no data from the server for 1 s: the stream has stalled";
    const std::string err = stalled + "\n" + lost(stalled, "10 ms") + trying(port, 1) + stalled +
                            "\n" + failed_try(1, stalled, "20 ms") + trying(port, 2) + closed_read +
                            lost("the server closed the connection", "40 ms") + trying(port, 1);
    EXPECT_TRUE(same_bytes(err, r.err)) << r.err;
    const std::string log = read_file(path("run.log"));
    for (const std::string &line :
         {lost(stalled, "10 ms"), failed_try(1, stalled, "20 ms"), trying(port, 2)})
        EXPECT_NE(std::string::npos, log.find(line)) << line << " is not in the log:\n" << log;
    EXPECT_EQ(audio1.substr(1251, 2502 - 1251) + same_title_second, read_file(path("A.mp3")));
}

//==== Signals ====

// A signal during the pause ends the run at once with status 0: the pause is the default
// second, the signal comes when the station sees the recorder close, and no try is made.
TEST_F(ReconnectTest, SignalDuringThePauseEndsTheRun)
{
    ASSERT_EQ(0, unsetenv("KESTRUNE_RETRY_UNIT_MS"));
    start_sequence({served(icy_body(audio1, INTERVAL, {{1, title_block("A")}})), waiting("never")});
    spawn_recorder({"-r", "-c"});
    ASSERT_TRUE(station_wait_client_closed(station, 20000));
    ASSERT_TRUE(signal_child(child, SIGINT));
    run_result r = finish_recorder();

    expect_clean_end(r);
    EXPECT_TRUE(same_bytes(closed_read + lost("the server closed the connection", "1 s"), r.err))
        << r.err;
    EXPECT_EQ(1, station_connections(station));
    expect_files("", {{"A.mp3", first_part(5421)}});
}

} // namespace
