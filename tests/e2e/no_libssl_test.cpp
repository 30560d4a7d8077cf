// no_libssl_test.cpp - a machine without OpenSSL: libssl is loaded only for an https:// URL, so
// a plain recording needs none, and a secure one fails in words (once, or as a try of -r)

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

constexpr int GUARD_MS = 20000; // a case takes well under a second

// What the recorder says when the library is missing: its own words, then the loader's, which
// name the file the shim (tests/support/shim/no_libssl.cpp) sends the dlopen to.
static const std::string MISSING =
    "HTTPS needs OpenSSL (libssl.so.3): /nonexistent/libssl.so.3: cannot open shared object "
    "file: No such file or directory";

// A test whose recorder is the program without the sanitizers (their runtime must be the first
// library loaded, before any shim) with the no-libssl shim preloaded.
struct NoLibssl : RecorderTest {
    void spawn_without_libssl(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"LD_PRELOAD=" KESTRUNE_NO_LIBSSL_SHIM, KESTRUNE_PLAIN_BIN};
        args.insert(args.end(), extra.begin(), extra.end());
        child = spawn_program("/usr/bin/env", args, dir);
        ASSERT_GT(child.pid, 0);
    }

    std::string https_url(const std::string &target) const
    {
        return "https://127.0.0.1:" + std::to_string(station_port(station)) + target;
    }
};

// The secure connection is refused before a byte of TLS is sent: status 1, the reason in words
// and nothing else, no request, no file.
TEST_F(NoLibssl, HttpsEndsTheRunInWords)
{
    start_station({hold_open()});
    ASSERT_NO_FATAL_FAILURE(spawn_without_libssl({https_url("/live"), "-c"}));
    run_result r = finish_recorder();

    expect_failed_end(r);
    EXPECT_EQ(r.err, MISSING + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(station_request(station), "");
    expect_files("", {});
}

// With -r the missing library is a failed try like a refused connect: the recorder says why,
// pauses and connects again; SIGINT at the second connection ends the run with status 0.
TEST_F(NoLibssl, WithRetryIsAFailedTry)
{
    station = station_start_sequence(
        {{raise_event("first"), hold_open()}, {raise_event("second"), hold_open()}});
    ASSERT_NE(station, nullptr);
    setenv("KESTRUNE_RETRY_UNIT_MS", "10", 1);
    ASSERT_NO_FATAL_FAILURE(spawn_without_libssl({https_url("/live"), "-c", "-r"}));
    unsetenv("KESTRUNE_RETRY_UNIT_MS");
    ASSERT_TRUE(station_wait_event(station, "second", GUARD_MS));
    ASSERT_TRUE(signal_child(child, SIGINT));
    run_result r = finish_recorder();

    expect_clean_end(r);
    const std::string tries = MISSING + "\nconnection failed (" + MISSING +
                              "), reconnecting in 10 ms\nreconnecting to " + https_url("/live") +
                              ", try 1\n";
    EXPECT_EQ(r.err.substr(0, tries.size()), tries);
    EXPECT_EQ(r.out, caught_line(SIGINT));
    EXPECT_EQ(station_request(station), "");
    expect_files("", {});
}

// A plain recording never asks for the library. 30 frames of 417 bytes, metadata every 4170
// bytes (10 frames); title A after block 1; the server closes after block 3. A begins with the
// frame at 4170, the first after its metadata, and ends with the last whole frame at 12510:
// 8340 bytes.
TEST_F(NoLibssl, PlainHttpRecordsWithoutIt)
{
    const std::string audio = frames_417(30);
    start_station(
        {await_request(),
         send_bytes(icy_header("Radio", 4170) + icy_body(audio, 4170, {{1, title_block("A")}})),
         close_connection()});
    ASSERT_NO_FATAL_FAILURE(spawn_without_libssl(recorder_args({"-c"})));
    run_result r = finish_recorder();

    expect_failed_end(r);
    EXPECT_TRUE(failed_read("", "error in read: ", r.err));
    expect_files("", {{"A.mp3", audio.substr(4170, 8340)}});
}
