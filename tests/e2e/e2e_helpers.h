// e2e_helpers.h - shared by the recording, relay, shutdown, fault and stress tests: the binary run
// against a scripted station, stream bodies laid out in blocks, the console lines the recorder
// prints, and many runs on a few threads
#ifndef KESTRUNE_E2E_HELPERS_H
#define KESTRUNE_E2E_HELPERS_H

#include "station.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

//==== Frames used by these tests ====

// MPEG-1 Layer III 128 kbit/s 44100 Hz, FF FB 90 64: 144000 * 128 / 44100 = 417 bytes.
constexpr int FRAME_417 = 417;
// The same with the padding bit set, FF FB 92 64: 418 bytes.
constexpr int FRAME_418 = 418;
// MPEG-2 Layer III 8 kbit/s 24000 Hz, FF F3 14 C0: 72000 * 8 / 24000 = 24 bytes.
constexpr int FRAME_24 = 24;

// frames_417: `count` unpadded 417-byte frames, payload varied by `seed`.
std::string frames_417(int count, unsigned char seed = 0);

// frames_418: `count` padded 418-byte frames, payload varied by `seed`.
std::string frames_418(int count, unsigned char seed = 0);

// frames_24: `count` 24-byte MPEG-2 frames, payload varied by `seed`.
std::string frames_24(int count, unsigned char seed = 0);

// padded_frames: `count` frames of one stream of header FF b1 b2 b3, as an encoder evens out
// its bit rate: every frame padded (b2 with the padding bit set, unpadded_length + 1 bytes)
// but the last of every `period` frames, which keeps b2 and unpadded_length. The payload
// varies with the frame number and `seed`, as with mpeg_frames.
std::string padded_frames(int count, int period, int unpadded_length, unsigned char b1,
                          unsigned char b2, unsigned char b3, unsigned char seed = 0);

// audio_of: `lead` bytes of junk (no 0xFF, so no false sync) followed by frames from `frames`,
// the whole cut to exactly `length` bytes. `frames` must be long enough.
std::string audio_of(int lead, const std::string &frames, size_t length, unsigned char seed = 0);

//==== Stream bodies ====

// icy_body: `audio` as the body of a stream with metadata every `interval` bytes. Block k
// (counted from 1) is audio[(k-1)*interval, k*interval) and is followed by metas.at(k) when
// present, else by the length byte 0. A last block shorter than `interval` ends the body with
// no length byte after it, as a stream cut off in the middle of a block.
std::string icy_body(const std::string &audio, int interval,
                     const std::map<int, std::string> &metas);

// block_of: block k (from 1) of `audio` in blocks of `interval` bytes.
std::string block_of(const std::string &audio, int interval, int k);

//==== Expected console text ====

// console_start: what standard output begins with for a stream with metadata: the interval
// line, the response header as received, "ready...".
std::string console_start(int interval, const std::string &header);

// status_line: one redraw of the status line on standard error.
std::string status_line(const std::string &title, long count, bool pre_buffering = false);

// first_frame_lines: the verbose lines that announce a sane candidate header at audio byte
// `pos` (counted over the whole stream from the first body byte, metadata left out) whose
// frame is `length` bytes long.
std::string first_frame_lines(int pos, int length);

// ending_lines: the verbose report of a track's end: `size` bytes the block in hand gave the
// track, that block's `buffer_size`, the track's final `file_size` and its last frame's length.
std::string ending_lines(long size, int buffer_size, long file_size, int frame_size);

// count_of: how often `what` occurs in `text`.
size_t count_of(const std::string &text, const std::string &what);

// caught_line: the line that announces a caught signal.
std::string caught_line(int sig);

// time_limit_line: the line that announces the end of a run at its time limit (-T seconds).
std::string time_limit_line(int seconds);

// failed_read: success when `err` is `before`, then `message` (such as "error in read: "),
// then "the server closed the connection\n": what a read reports when the server has closed
// the connection in order.
::testing::AssertionResult failed_read(const std::string &before, const std::string &message,
                                       const std::string &err);

//==== Requests and scripts ====

// url_request: the request of URL mode for target, its Host line `authority`; the version is
// the project's, from CMakeLists.txt.
std::string url_request(const std::string &target, const std::string &authority);

// expand: text with "{port}" replaced by port, as the station replaces it in what it sends.
std::string expand(std::string text, int port);

//==== A connect that hangs ====

// listen_full: a listening socket on 127.0.0.1 whose accept queue is already full (backlog 0,
// one connection of our own waiting in it), so the kernel drops every further SYN and a
// connect to it stays in progress. Sets *port; returns the listener, with *filler the socket
// that fills the queue, or -1.
int listen_full(int *port, int *filler);

//==== Waiting ====

// wait_until: poll `met` every few milliseconds for at most `timeout_ms`. Returns whether it
// held. A bound on a wait for something the recorder shows, never a guess at its speed.
bool wait_until(const std::function<bool()> &met, int timeout_ms = 20000);

// file_size_of: the size of the file at `path`, or -1 when it does not exist.
long file_size_of(const std::string &path);

//==== Runs ====

// expect_clean_end: the run ended by itself with status 0, not by a signal or the hang guard.
void expect_clean_end(const run_result &r);

// expect_failed_end: the run ended by itself with status 1, as after the server's close.
void expect_failed_end(const run_result &r);

// for_each_parallel: call work(i) for every i in [0, n), on a few threads at once so that
// hundreds of short runs stay quick. work must be safe to run concurrently.
void for_each_parallel(int n, const std::function<void(int)> &work);

//==== The recorder against a station ====

// A test that starts one station, runs the binary against it in a fresh directory and cleans
// both up, whatever the test did. Every wait is bounded; a child still running at the end is
// killed by its process id.
class RecorderTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // start_station: play `script` on a fresh station. Records a failure when it cannot start.
    void start_station(const std::vector<station_step> &script);

    // recorder_args: -h 127.0.0.1 -p PORT followed by `extra`.
    std::vector<std::string> recorder_args(const std::vector<std::string> &extra) const;

    // run_recorder: run the binary with `extra` to its end (hang guard 20 s).
    run_result run_recorder(const std::vector<std::string> &extra);

    // spawn_recorder: start the binary with `extra`, to be ended by finish_recorder.
    void spawn_recorder(const std::vector<std::string> &extra);

    // spawn_retrying: start the binary with `args` alone, its pauses between tries 10 ms
    // (KESTRUNE_RETRY_UNIT_MS), to be ended by interrupt_at.
    void spawn_retrying(const std::vector<std::string> &args);

    // interrupt_at: once the station raises `event` (hang guard 20 s), SIGINT to the spawned
    // binary, and wait for its end.
    run_result interrupt_at(const std::string &event);

    // finish_recorder: wait for the spawned binary to end (hang guard 20 s).
    run_result finish_recorder();

    // child_err, child_out: what the spawned binary has written so far.
    std::string child_err() const;
    std::string child_out() const;

    // path: `name` inside the test's directory.
    std::string path(const std::string &name) const;

    // expect_files: the regular files directly in `sub` (relative to the test's directory,
    // "" for the directory itself) are exactly `names`, each holding its expected bytes.
    void expect_files(const std::string &sub, const std::map<std::string, std::string> &names);

    std::string dir;              // the binary's working directory
    station_t *station = nullptr; // the station of this test
    child_t child{-1, "", "", ""};
};

#endif
