// complete_test.cpp - end-to-end tests of -k: tracks written in incomplete/, and only the whole
// songs moved out of it, under the collision rule of both directories
//
// Positions are audio bytes of one connection, its body without metadata, from 0 at its first
// body byte; blocks are 1000 bytes, frames the 417-byte ones. A title after block k stands at
// k * 1000: the frame that ends after it is the new track's first (a frame belongs to the title
// in effect when its last byte arrives), and the first title's track begins with the first
// frame that begins after it.

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <unistd.h>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{

const int INTERVAL = 1000;
const std::string header = icy_header("Complete", INTERVAL);

// One connection, frames at 417 k, closed after 9000 bytes; the last whole frame ends at
// 21 * 417 = 8757. A after block 1: the first frame after 1000 begins at 3 * 417 = 1251. B
// after block 3: frames up to 7 * 417 = 2919 end before 3000. C after block 6: up to
// 14 * 417 = 5838.
const std::string audio = audio_of(0, frames_417(30, 1), 9000);
const std::string track_a = audio.substr(1251, 2919 - 1251);
const std::string track_b = audio.substr(2919, 5838 - 2919);
const std::string track_c = audio.substr(5838, 8757 - 5838);

std::map<int, std::string> three_titles()
{
    return {{1, title_block("A")}, {3, title_block("B")}, {6, title_block("C")}};
}

class CompleteTest : public RecorderTest
{
  protected:
    // put_file: a file of `bytes` at `name` in the test's directory, made beforehand.
    void put_file(const std::string &name, const std::string &bytes)
    {
        write_file(path(name), bytes);
    }
};

//==== Title changes and the end of the stream ====

// Only B began and ended with a title change: A began mid-song, C ended with the stream.
TEST_F(CompleteTest, OnlyTheSongBetweenTwoTitleChangesMoves)
{
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, INTERVAL, three_titles()), 4),
                   close_connection()});

    run_result r = run_recorder({"-c", "-k"});

    expect_failed_end(r);
    expect_files("", {{"B.mp3", track_b}});
    expect_files("incomplete", {{"A.mp3", track_a}, {"C.mp3", track_c}});
    EXPECT_EQ(1u, count_of(r.out, "complete: B.mp3\n")) << r.out;
    EXPECT_EQ(1u, count_of(r.out, "complete: ")) << r.out;
    // The move is said between the two titles' lines, when B ends.
    EXPECT_LT(r.out.find("Current Track: B\n"), r.out.find("complete: B.mp3\n"));
    EXPECT_LT(r.out.find("complete: B.mp3\n"), r.out.find("Current Track: C\n"));
}

// A signal ends C where it is: it stays; B moved once C began. With -s the line goes to
// standard error, as every message does while standard output carries the audio, and the
// log gets it too.
TEST_F(CompleteTest, SignalLeavesTheRunningTrackAndTheLineReachesLogAndStderr)
{
    const std::string body = icy_body(audio.substr(0, 8000), INTERVAL, three_titles());
    start_station(
        {await_request(), send_bytes(header + body, 4), raise_event("sent"), hold_open()});
    spawn_recorder({"-k", "-s", "-l", "run.log"});

    ASSERT_TRUE(station_wait_event(station, "sent", 20000));
    ASSERT_TRUE(wait_until([&] { return file_size_of(path("B.mp3")) == (long)track_b.size(); }));
    ASSERT_TRUE(signal_child(child, SIGINT));
    run_result r = finish_recorder();

    expect_clean_end(r);
    expect_files("", {{"B.mp3", track_b}, {"run.log", read_file(path("run.log"))}});
    // C up to the last whole frame of the 8000 bytes that came: 19 * 417 = 7923; the stop
    // ends the stream there.
    expect_files("incomplete", {{"A.mp3", track_a}, {"C.mp3", audio.substr(5838, 7923 - 5838)}});
    EXPECT_EQ(1u, count_of(r.err, "complete: B.mp3\n")) << r.err;
    EXPECT_EQ(1u, count_of(read_file(path("run.log")), "complete: B.mp3\n"));
    EXPECT_EQ(0u, count_of(r.out, "complete: "));
}

//==== Reconnects ====

// The first connection closes in B; the second begins with B again, then C and D. B spans the
// outage and stays; C, the second connection's first title change, moves; D ends at the signal.
//
// Second connection: 100 bytes of junk, then frames at 100 + 417 k, 9000 bytes, the last whole
// frame ending at 100 + 21 * 417 = 8857. B after block 1 gives the running track the frames
// held, from 100. C after block 3: frames up to 100 + 6 * 417 = 2602 end before 3000. D after
// block 6: up to 100 + 14 * 417 = 5938.
TEST_F(CompleteTest, TrackAcrossAReconnectStaysAndTheNextWholeSongMoves)
{
    const std::string first = audio_of(0, frames_417(30, 1), 4500); // last whole frame: 4170
    const std::string second = audio_of(100, frames_417(30, 2), 9000);
    const std::map<int, std::string> first_metas = {{1, title_block("A")}, {3, title_block("B")}};
    const std::map<int, std::string> second_metas = {
        {1, title_block("B")}, {3, title_block("C")}, {6, title_block("D")}};
    station = station_start_sequence(
        {{await_request(), send_bytes(header + icy_body(first, INTERVAL, first_metas), 3),
          close_connection()},
         {await_request(), send_bytes(header + icy_body(second, INTERVAL, second_metas), 3),
          close_connection()},
         {await_request(), raise_event("third"), hold_open()}});
    ASSERT_NE(station, nullptr);
    spawn_retrying(recorder_args({"-r", "-c", "-k"}));
    run_result r = interrupt_at("third");

    expect_clean_end(r);
    expect_files("", {{"C.mp3", second.substr(2602, 5938 - 2602)}});
    expect_files("incomplete",
                 {{"A.mp3", first.substr(1251, 2919 - 1251)},
                  {"B.mp3", first.substr(2919, 4170 - 2919) + second.substr(100, 2602 - 100)},
                  {"D.mp3", second.substr(5938, 8857 - 5938)}});
    EXPECT_EQ(1u, count_of(r.out, "complete: ")) << r.out;
}

// A second connection whose first title is another than the running one begins that track
// mid-song: it stays, and so does the one the outage ended.
TEST_F(CompleteTest, FirstTitleOfANewConnectionBeginsMidSong)
{
    const std::string first = audio_of(0, frames_417(30, 1), 4500);
    const std::string second = audio_of(100, frames_417(30, 2), 9000);
    // E after block 1 of the second connection: its first frame that begins after 1000 is at
    // 100 + 3 * 417 = 1351; F after block 3 ends it at 2602.
    station = station_start_sequence(
        {{await_request(),
          send_bytes(header + icy_body(first, INTERVAL, {{1, title_block("A")}}), 3),
          close_connection()},
         {await_request(),
          send_bytes(header +
                         icy_body(second, INTERVAL, {{1, title_block("E")}, {3, title_block("F")}}),
                     3),
          close_connection()},
         {await_request(), raise_event("third"), hold_open()}});
    ASSERT_NE(station, nullptr);
    spawn_retrying(recorder_args({"-r", "-c", "-k"}));
    run_result r = interrupt_at("third");

    expect_clean_end(r);
    expect_files("", {});
    expect_files("incomplete", {{"A.mp3", first.substr(1251, 4170 - 1251)},
                                {"E.mp3", second.substr(1351, 2602 - 1351)},
                                {"F.mp3", second.substr(2602, 8857 - 2602)}});
    EXPECT_EQ(0u, count_of(r.out, "complete: ")) << r.out;
}

//==== Names ====

// Names taken in both directories: the track is written under a free name in incomplete/ and
// moved under a free name in the destination; nothing already there is touched.
TEST_F(CompleteTest, NamesTakenInBothDirectoriesAreNeverOverwritten)
{
    ASSERT_EQ(0, mkdir(path("out").c_str(), 0777));
    ASSERT_EQ(0, mkdir(path("out/incomplete").c_str(), 0777));
    put_file("out/B.mp3", "kept B");
    put_file("out/incomplete/A.mp3", "kept A");
    put_file("out/incomplete/B.mp3", "kept incomplete B");
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, INTERVAL, three_titles()), 4),
                   close_connection()});

    run_result r = run_recorder({"-c", "-k", "-d", "out"});

    expect_failed_end(r);
    expect_files("out", {{"B.mp3", "kept B"}, {"B (2).mp3", track_b}});
    expect_files("out/incomplete", {{"A.mp3", "kept A"},
                                    {"A (2).mp3", track_a},
                                    {"B.mp3", "kept incomplete B"},
                                    {"C.mp3", track_c}});
    EXPECT_EQ(1u, count_of(r.out, "complete: B (2).mp3\n")) << r.out;
}

// incomplete/ is made inside the destination; without -k nothing is made and the tracks are
// where they always were.
TEST_F(CompleteTest, IncompleteIsMadeOnlyWithTheOption)
{
    ASSERT_EQ(0, mkdir(path("with").c_str(), 0777));
    ASSERT_EQ(0, mkdir(path("without").c_str(), 0777));
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, INTERVAL, three_titles()), 4),
                   close_connection()});
    run_result with = run_recorder({"-c", "-k", "-d", "with"});
    expect_failed_end(with);
    struct stat made;
    ASSERT_EQ(0, stat(path("with/incomplete").c_str(), &made));
    EXPECT_TRUE(S_ISDIR(made.st_mode));

    station_stop(station);
    station = nullptr;
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, INTERVAL, three_titles()), 4),
                   close_connection()});
    run_result without = run_recorder({"-c", "-d", "without"});
    expect_failed_end(without);
    expect_files("without", {{"A.mp3", track_a}, {"B.mp3", track_b}, {"C.mp3", track_c}});
    EXPECT_NE(0, stat(path("without/incomplete").c_str(), &made));
    EXPECT_EQ(0u, count_of(without.out, "complete: "));
}

} // namespace
