// descriptors_test.cpp - end-to-end test of a run started with its standard output or error
// closed: the console text must not land in a track file or on the connection

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace
{

struct ClosedRow {
    const char *name;
    const char *redirection; // applied by the shell before it runs the binary
};

const ClosedRow closed_rows[] = {
    {"stdout_closed", ">&-"},
    {"stderr_closed", "2>&-"},
    {"all_three_closed", "<&- >&- 2>&-"},
};

class DescriptorsClosed : public ::testing::TestWithParam<ClosedRow>
{
};

// With descriptor 1 closed, the socket or the track file would otherwise take it and receive
// every message (and with -s the relayed audio); with 2 closed, the status lines. The plain
// build runs here: the sanitizers' runtime would fill the closed descriptors itself.
TEST_P(DescriptorsClosed, TrackHoldsOnlyAudio)
{
    const ClosedRow &row = GetParam();
    const int interval = 8192;
    const std::string audio = frames_417(3 * interval / FRAME_417 + 2);
    const std::string body =
        icy_body(audio.substr(0, 3 * interval), interval, {{1, title_block("Song")}});
    // The station holds the connection open after the stream, so that anything the recorder
    // sends it until the end of the run is recorded.
    station_t *station = station_start(
        {await_request(), send_bytes(icy_header("Closed", interval) + body), hold_open()});
    ASSERT_NE(nullptr, station);
    const std::string dir = make_temp_dir();
    // Block 1 is dropped before the title; the track begins with frame 20 (8340), the first
    // after 8192, and ends with frame 57 (24186), the last whole one of block 3: the frame
    // that block 3 leaves incomplete waits for bytes that never come.
    const std::string track = audio.substr(8340, 15846);

    const std::string command = std::string("exec \"$0\" -h 127.0.0.1 -p ") +
                                std::to_string(station_port(station)) + " -s -v " + row.redirection;
    child_t child = spawn_program("/bin/sh", {"-c", command, KESTRUNE_PLAIN_BIN}, dir);
    const bool recorded =
        wait_until([&] { return file_size_of(dir + "/Song.mp3") >= (long)track.size(); });
    EXPECT_TRUE(signal_child(child, SIGINT));
    run_result result = wait_child(child, 20000);
    EXPECT_TRUE(station_wait_client_closed(station, 20000));
    const std::string request = station_request(station);
    station_stop(station);

    EXPECT_TRUE(recorded);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("GET / HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n", request);
    EXPECT_TRUE(same_bytes(track, read_file(dir + "/Song.mp3")));
    EXPECT_EQ(std::vector<std::string>{"Song.mp3"}, list_files(dir));
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Recording, DescriptorsClosed, ::testing::ValuesIn(closed_rows),
                         row_name());

} // namespace
