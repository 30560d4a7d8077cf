// console_test.cpp - a console that takes nothing (standard error a pipe nobody reads, as with
// "2>&1 | less" left alone) holds up neither the recording nor the stop on a signal

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// wait_for_size: wait until the file at path holds `size` bytes, at most limit_ms (a bound on
// a hang, not a judge of speed). Returns its size then.
long wait_for_size(const std::string &path, long size, int limit_ms)
{
    struct stat info;
    for (int waited = 0; waited < limit_ms; waited += 20) {
        if (stat(path.c_str(), &info) == 0 && info.st_size >= size) return (long)info.st_size;
        (void)usleep(20 * 1000);
    }
    return stat(path.c_str(), &info) == 0 ? (long)info.st_size : -1;
}

// 400 blocks of 1000 bytes, title A after block 1, all sent at once, the connection then held:
// with the status line on, a redraw a block, far more than a pipe of 4096 bytes takes. A
// begins with frame 3 at 1251 and holds every whole frame up to 959 * 417 = 399903 once the
// blocks are in; the stop on SIGINT drops nothing more.
TEST_F(RecorderTest, StuckStandardErrorHoldsUpNothing)
{
    const int interval = 1000;
    const std::string audio = frames_417(960).substr(0, 400 * interval);
    const std::string header = icy_header("Stuck", interval);
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, interval, {{1, title_block("A")}})),
                   hold_open()});
    ASSERT_EQ(0, mkdir(path("tracks").c_str(), 0755));
    const std::string fifo = path("console");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(4096, fcntl(reader, F_SETPIPE_SZ, 4096));
    child =
        spawn_program("/bin/sh",
                      {"-c", "exec \"$0\" \"$@\" 2>console", kestrune_binary(), "-h", "127.0.0.1",
                       "-p", std::to_string(station_port(station)), "-d", "tracks"},
                      dir);
    ASSERT_GT(child.pid, 0);

    const long track = 399903 - 1251;
    EXPECT_EQ(track, wait_for_size(path("tracks/A.mp3"), track, 15000))
        << "the recording stopped growing while standard error was stuck";
    ASSERT_TRUE(signal_child(child, SIGINT));
    run_result r = finish_recorder();
    (void)close(reader);

    expect_clean_end(r);
    expect_files("tracks", {{"A.mp3", audio.substr(1251, track)}});
}

} // namespace
