// e2e_helpers.cpp - shared by the recording, relay, shutdown, fault and stress tests: the binary
// run against a scripted station, stream bodies laid out in blocks, the console lines the
// recorder prints, and many runs on a few threads

#include "e2e_helpers.h"

#include "reset_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

// Builds the input of the end-to-end tests, the console text they expect, and the fixture that
// runs the recorder against a scripted station. A test lays out frames, cuts them into blocks with
// metadata between, and hands the bytes to a station; the recorder is then started on that
// station's port in a fresh directory. The fixture shares the station, the child and the directory
// among its methods, so the station must be started before the recorder's arguments are built.
// Teardown ends whatever a failed test left running.
static const int HANG_GUARD_MS = 20000; // a run of these tests takes well under a second

//==== Frames used by these tests ====

std::string frames_417(int count, unsigned char seed)
{
    // 128 kbit/s at 44.1 kHz without padding: 144 * 128000 / 44100 = 417.96, cut to 417.
    return mpeg_frames(count, FRAME_417, 0xFB, 0x90, 0x64, seed);
}

std::string frames_418(int count, unsigned char seed)
{
    // The same header with the padding bit (0x02) set in its third byte, which makes the frame one
    // byte longer.
    return mpeg_frames(count, FRAME_418, 0xFB, 0x92, 0x64, seed);
}

std::string frames_24(int count, unsigned char seed)
{
    // The low-rate layout of MPEG-2 Layer III, 8 kbit/s at 24 kHz: 72 * 8000 / 24000 = 24 bytes.
    return mpeg_frames(count, FRAME_24, 0xF3, 0x14, 0xC0, seed);
}

// Every period-th frame is unpadded, the others are one byte longer. With count 4, period 3 and
// length 417 the lengths are 418, 418, 417, 418. The period must be at least 1, as it is a
// divisor.
std::string padded_frames(int count, int period, int unpadded_length, unsigned char b1,
                          unsigned char b2, unsigned char b3, unsigned char seed)
{
    const int padded_length = unpadded_length + 1;
    const unsigned char padding_bit = 0x02;
    const std::string padded = mpeg_frames(count, padded_length, b1,
                                           static_cast<unsigned char>(b2 | padding_bit), b3, seed);
    std::string frames;
    for (int i = 0; i < count; i++) {
        std::string frame = padded.substr(static_cast<size_t>(i) * padded_length,
                                          static_cast<size_t>(padded_length));
        if (i % period == period - 1) {
            // Header and length change together: clearing the bit without dropping the last byte
            // would put the next frame one byte late.
            frame[2] = static_cast<char>(b2);
            frame.pop_back();
        }
        frames += frame;
    }
    return frames;
}

std::string audio_of(int lead, const std::string &frames, size_t length, unsigned char seed)
{
    // The lead counts towards the length: a lead of 100 in 9000 bytes leaves 8900 for frames, the
    // last one usually cut.
    std::string audio = junk(lead, seed) + frames;
    if (audio.size() < length) ADD_FAILURE() << "audio_of: too few frames for " << length;
    return audio.substr(0, length);
}

//==== Stream bodies ====

std::string icy_body(const std::string &audio, int interval,
                     const std::map<int, std::string> &metas)
{
    // Keys of metas count blocks from 1, and the entry goes after that block. The interval must be
    // positive, or the loop never advances.
    std::string body;
    size_t step = static_cast<size_t>(interval);
    int k = 1;
    for (size_t at = 0; at < audio.size(); at += step, k++) {
        body += audio.substr(at, step);
        // A block cut short ends the body with no metadata, while a full last block still gets its
        // own. 4500 bytes at interval 1000 give four metadata blocks and a tail of 500.
        if (at + step > audio.size()) break;
        auto meta = metas.find(k);
        // A single zero is a metadata length of 0: nothing new, the title stays.
        body += meta != metas.end() ? meta->second : std::string(1, '\0');
    }
    return body;
}

std::string block_of(const std::string &audio, int interval, int k)
{
    size_t step = static_cast<size_t>(interval);
    // The last block may come back short; a k whose start lies past the end makes substr throw.
    return audio.substr(static_cast<size_t>(k - 1) * step, step);
}

//==== Expected console text ====

std::string console_start(int interval, const std::string &header)
{
    return "meta-interval: " + std::to_string(interval) + "\n" + header + "ready...\n";
}

std::string status_line(const std::string &title, long count, bool pre_buffering)
{
    // The blanks are as wide as "pre-buffering", so that after the carriage return they wipe the
    // word from the console.
    return "Current Track: " + title + " [" + std::to_string(count) + "] " +
           (pre_buffering ? "pre-buffering" : "             ") + "\r";
}

std::string first_frame_lines(int pos, int length)
{
    return "header is sane at: " + std::to_string(pos) +
           "\nframe size ok with: " + std::to_string(length) + "\n";
}

std::string ending_lines(long size, int buffer_size, long file_size, int frame_size)
{
    return "ending file with: " + std::to_string(size) +
           "\nbuffer_size: " + std::to_string(buffer_size) +
           "\nfile_size: " + std::to_string(file_size) +
           "\nframe_size:" + std::to_string(frame_size) + "\n";
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t count = 0;
    // The search resumes one byte on, so overlapping matches count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

std::string caught_line(int sig)
{
    // The leading newline leaves the status line, which ends in a carriage return only.
    return "\ncaught sig: " + std::to_string(sig) + ", bailing\n";
}

std::string time_limit_line(int seconds)
{
    return "\ntime limit reached: " + std::to_string(seconds) + " s\n";
}

::testing::AssertionResult failed_read(const std::string &before, const std::string &message,
                                       const std::string &err)
{
    // A close sets no error number: the reason is said in words.
    return same_bytes(before + message + "the server closed the connection\n", err);
}

//==== Requests and scripts ====

std::string url_request(const std::string &target, const std::string &authority)
{
    return "GET " + target + " HTTP/1.0\r\nHost: " + authority +
           "\r\nUser-Agent: kestrune/1.0.0\r\nIcy-MetaData:1\r\n\r\n";
}

std::string expand(std::string text, int port)
{
    const std::string token = "{port}";
    // Searching from the start again ends, since a port's digits never contain the token.
    for (size_t at; (at = text.find(token)) != std::string::npos;)
        text.replace(at, token.size(), std::to_string(port));
    return text;
}

//==== A connect that hangs ====

int listen_full(int *port, int *filler)
{
    // On success the caller owns both descriptors and must close them; on failure nothing stays
    // open. The filler is connected but not accepted here.
    int listener = listen_loopback(0, port);
    if (listener < 0) return -1;
    *filler = connect_loopback(*port);
    if (*filler < 0) {
        close(listener);
        return -1;
    }
    return listener;
}

//==== Waiting ====

bool wait_until(const std::function<bool()> &met, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before the clock, so the condition is checked at least once, and once more after
        // the last sleep.
        if (met()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

long file_size_of(const std::string &path)
{
    struct stat info;
    // -1 tells a file not yet there from an empty one, so a wait for a size simply goes on.
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<long>(info.st_size);
}

//==== Runs ====

void expect_clean_end(const run_result &r)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.term_signal);
    EXPECT_EQ(0, r.status);
}

void expect_failed_end(const run_result &r)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.term_signal);
    EXPECT_EQ(1, r.status);
}

void for_each_parallel(int n, const std::function<void(int)> &work)
{
    // hardware_concurrency may return 0 when unknown; at least one worker runs even then.
    const int workers =
        std::max(1, std::min(8, static_cast<int>(std::thread::hardware_concurrency())));
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++)
        threads.emplace_back([&] {
            // The atomic counter hands each index below n to one thread, in no fixed order, so
            // work must bear running concurrently.
            for (int i = next++; i < n; i = next++)
                work(i);
        });
    for (std::thread &t : threads)
        t.join();
}

//==== The recorder against a station ====

void RecorderTest::SetUp()
{
    reset_shared_state();
    dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
}

void RecorderTest::TearDown()
{
    // The child goes first, so that it no longer writes into the directory when that is removed.
    if (child.pid > 0) {
        (void)signal_child(child, SIGKILL);
        (void)wait_child(child, HANG_GUARD_MS);
    }
    station_stop(station);
    station = nullptr;
    if (!dir.empty()) remove_tree(dir);
}

void RecorderTest::start_station(const std::vector<station_step> &script)
{
    station = station_start(script);
    // A failed ASSERT leaves only this helper; the test itself runs on.
    ASSERT_NE(station, nullptr) << "the station did not start";
}

std::vector<std::string> RecorderTest::recorder_args(const std::vector<std::string> &extra) const
{
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p",
                                     std::to_string(station_port(station))};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

run_result RecorderTest::run_recorder(const std::vector<std::string> &extra)
{
    // Blocks until the run ends and leaves the child member alone.
    return run_kestrune(recorder_args(extra), dir, HANG_GUARD_MS);
}

void RecorderTest::spawn_recorder(const std::vector<std::string> &extra)
{
    child = spawn_kestrune(recorder_args(extra), dir);
    ASSERT_GT(child.pid, 0) << "the recorder did not start";
}

run_result RecorderTest::finish_recorder()
{
    return wait_child(child, HANG_GUARD_MS);
}

void RecorderTest::spawn_retrying(const std::vector<std::string> &args)
{
    // The child inherits the variable from this process; it is unset right after the spawn, before
    // the check, so later runs don't see it.
    ASSERT_EQ(0, setenv("KESTRUNE_RETRY_UNIT_MS", "10", 1));
    child = spawn_kestrune(args, dir);
    (void)unsetenv("KESTRUNE_RETRY_UNIT_MS");
    ASSERT_GT(child.pid, 0);
}

run_result RecorderTest::interrupt_at(const std::string &event)
{
    // EXPECT rather than ASSERT: the function returns a value, and the child must be stopped even
    // when the event never came.
    EXPECT_TRUE(station_wait_event(station, event, HANG_GUARD_MS)) << "no " << event;
    EXPECT_TRUE(signal_child(child, SIGINT));
    return finish_recorder();
}

std::string RecorderTest::child_err() const
{
    return read_file(child.err_path);
}

std::string RecorderTest::child_out() const
{
    return read_file(child.out_path);
}

std::string RecorderTest::path(const std::string &name) const
{
    return dir + "/" + name;
}

void RecorderTest::expect_files(const std::string &sub,
                                const std::map<std::string, std::string> &names)
{
    std::string where = sub.empty() ? dir : path(sub);
    std::vector<std::string> wanted;
    for (const auto &entry : names)
        wanted.push_back(entry.first);
    // The whole list is compared, so an unexpected file fails as well as an absent one. The map
    // yields its names sorted.
    EXPECT_EQ(wanted, list_files(where)) << "files in " << where;
    for (const auto &entry : names) {
        SCOPED_TRACE("track file " + entry.first);
        EXPECT_TRUE(same_bytes(entry.second, read_file(where + "/" + entry.first)));
    }
}
