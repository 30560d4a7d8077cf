// console_test.cpp - the console's queue and writer thread, on a pipe the test holds: texts
// written in order before the call returns while the pipe takes them; a pipe nobody reads
// holds up no call, skips the redraws, keeps what fits in order and counts the rest

#include "capture.h"
#include "console.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace
{

// A pipe whose read end the test holds; the console writes to its write end.
struct ConsoleTest : ::testing::Test {
    int ends[2] = {-1, -1};

    void SetUp() override
    {
        ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
        ASSERT_EQ(0, fcntl(ends[0], F_SETFL, O_NONBLOCK));
        // The smallest pipe the system gives: one page.
        ASSERT_EQ(4096, fcntl(ends[0], F_SETPIPE_SZ, 4096));
    }

    void TearDown() override
    {
        // Whatever still waits goes to the pipe, read here, so that no other test's message
        // waits behind this test's.
        std::thread reader([this] { (void)drain(); });
        console_finish();
        reader.join();
        (void)close(ends[0]);
        (void)close(ends[1]);
    }

    // drain: what the pipe holds, read until it has stayed empty for 100 ms: the writer has
    // nothing more for it.
    std::string drain()
    {
        std::string got;
        char piece[4096];
        for (;;) {
            struct pollfd readable = {ends[0], POLLIN, 0};
            if (poll(&readable, 1, 100) <= 0) break;
            const ssize_t n = read(ends[0], piece, sizeof piece);
            if (n <= 0) break;
            got.append(piece, (size_t)n);
        }
        return got;
    }

    // now_in_pipe: what the pipe holds at this moment, read without waiting.
    std::string now_in_pipe()
    {
        std::string got;
        char piece[4096];
        for (ssize_t n; (n = read(ends[0], piece, sizeof piece)) > 0;)
            got.append(piece, (size_t)n);
        return got;
    }

    void put(const std::string &text, bool redraw = false)
    {
        console_write(ends[1], text.data(), text.size(), redraw ? TRUE : FALSE);
    }
};

// While the pipe takes them, each text, a redraw too, is in it when the call returns.
TEST_F(ConsoleTest, KeepsUpTextByText)
{
    put("first\n");
    EXPECT_EQ("first\n", now_in_pipe());
    put("Current Track: A [417]              \r", true);
    EXPECT_EQ("Current Track: A [417]              \r", now_in_pipe());
    put("second\n");
    put("third\n");
    EXPECT_EQ("second\nthird\n", now_in_pipe());
}

// Standard error, written straight while it takes the text: first the test's pipe, then,
// once pointed at a file and forgotten, the file, and nothing more in the pipe. The console
// learns where 2 leads at its first write and keeps that until console_forget.
TEST_F(ConsoleTest, StandardErrorFollowsWhereItLeadsOnceForgotten)
{
    const int saved = dup(STDERR_FILENO);
    ASSERT_LE(0, saved);
    char name[] = "/tmp/kestrune-console-XXXXXX";
    const int file = mkstemp(name);
    ASSERT_LE(0, file);
    ASSERT_LE(0, dup2(ends[1], STDERR_FILENO));
    console_forget();
    console_write(STDERR_FILENO, "to the pipe\n", 12, FALSE);
    const std::string in_pipe = now_in_pipe();
    ASSERT_LE(0, dup2(file, STDERR_FILENO));
    console_forget();
    console_write(STDERR_FILENO, "to the file\n", 12, FALSE);
    const std::string after = now_in_pipe();
    (void)dup2(saved, STDERR_FILENO);
    console_forget();
    (void)close(saved);
    (void)close(file);
    EXPECT_EQ("to the pipe\n", in_pipe);
    EXPECT_EQ("", after);
    EXPECT_EQ("to the file\n", read_file(name));
    (void)unlink(name);
}

// Nobody reads: the first text fills the pipe (4096 bytes), the second blocks the writer,
// which after CONSOLE_STUCK_MS makes the console behind. From then on every call returns: the
// redraws are skipped, the messages queued while they fit (CONSOLE_QUEUE_BYTES, each 1000
// bytes and a 5-byte head: 65 of them, 65 * 1005 = 65325 of 65536 with the second text's 1005
// queued before them: 64), the rest counted. Once the pipe is read again, the texts come out
// whole and in order; the console keeps up again, and the count is said on standard error
// before the next message.
TEST_F(ConsoleTest, PipeNobodyReadsHoldsUpNothing)
{
    put(std::string(4096, 'f'));
    const std::string second = std::string(999, 's') + "\n";
    put(second);
    std::string queued;
    for (int i = 0; i < 100; i++) {
        put("Current Track: A [" + std::to_string(i) + "]\r", true);
        std::string text = "message " + std::to_string(i) + " ";
        text += std::string(999 - text.size(), 'm') + "\n";
        put(text);
        if (i < 64) queued += text;
    }

    EXPECT_EQ(std::string(4096, 'f') + second + queued, drain());
    const captured_output said = capture_output([&] { put("after\n"); });
    EXPECT_EQ("36 messages dropped\n", said.err);
    EXPECT_EQ("after\n", now_in_pipe());
}

} // namespace
