// relay_player_test.cpp - end-to-end tests of the relay (-s) to a player that reads at its own
// pace: standard output is a pipe or socket the test reads, stalls on and reads again; the
// recording is never held up, a signal stops it at once, and the player gets whole frames of
// the tracks in order, with one gap each time it falls more than 1 MiB behind

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const int HANG_GUARD_MS = 30000; // every wait of these tests; a run takes a few seconds

//==== The stream ====
// 417-byte frames from audio byte 0, blocks of 8192, the title One after block 1. Frame 19
// (7923 to 8340) straddles the title, so One begins with frame 20 at 8340. After block k the
// track holds the frames that end by k * 8192.

const std::string DROP_MESSAGE =
    "the player is more than 1024 KiB behind: dropping audio until it catches up\n";

// audio_of_blocks: the audio of `blocks` blocks of frames.
std::string audio_of_blocks(int blocks)
{
    const size_t length = static_cast<size_t>(blocks) * 8192;
    return frames_417(static_cast<int>(length / FRAME_417 + 1)).substr(0, length);
}

// blocks_body: blocks `from` to `to` (from 1) of `audio` with what follows each: the title One
// after block 1, the length byte 0 after the others.
std::string blocks_body(const std::string &audio, int from, int to)
{
    std::string body;
    for (int k = from; k <= to; k++)
        body += block_of(audio, 8192, k) + (k == 1 ? title_block("One") : std::string(1, '\0'));
    return body;
}

//==== The player ====

// spawn_onto: the binary with `args` and -s in `dir`, its standard output on `out` (a pipe or
// socket end), as spawn_program_onto starts it.
child_t spawn_onto(int out, const std::vector<std::string> &args, const std::string &dir)
{
    std::vector<std::string> words = args;
    words.push_back("-s");
    return spawn_program_onto(kestrune_binary(), words, dir, out);
}

// How the test's end of standard output is made.
enum player_end {
    PLAYER_PIPE,  // a pipe of 64 KiB
    PLAYER_SOCKET // a Unix stream socket pair
};

// A test whose recorder writes its standard output to an end the test reads as a player.
class RelayPlayer : public RecorderTest
{
  protected:
    void TearDown() override
    {
        if (player_fd >= 0) (void)close(player_fd);
        RecorderTest::TearDown();
    }

    // spawn_with_player: start the binary with -s and `extra`, standard output on a pipe or
    // socket whose other end is player_fd, standard error to a file as spawn_program does.
    void spawn_with_player(player_end end, const std::vector<std::string> &extra)
    {
        int ends[2];
        if (end == PLAYER_PIPE) {
            ASSERT_EQ(0, pipe2(ends, O_CLOEXEC)) << strerror(errno);
            ASSERT_EQ(65536, fcntl(ends[1], F_SETPIPE_SZ, 65536)) << strerror(errno);
        } else {
            int pair[2];
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
            ends[0] = pair[0];
            ends[1] = pair[1];
        }
        player_fd = ends[0];
        child = spawn_onto(ends[1], recorder_args(extra), dir);
        (void)close(ends[1]);
        ASSERT_GT(child.pid, 0);
    }

    // read_for: read what the recorder relays, at most `piece` bytes a read and `limit` bytes
    // in all, until `done` holds (checked between reads, every few milliseconds while nothing
    // comes). Returns whether it held within the hang guard.
    bool read_for(const std::function<bool()> &done, size_t piece = 65536,
                  size_t limit = std::string::npos)
    {
        std::vector<char> chunk(piece);
        size_t taken = 0;
        for (int waited = 0; waited < HANG_GUARD_MS;) {
            if (done()) return true;
            struct pollfd entry = {player_fd, POLLIN, 0};
            if (taken < limit && poll(&entry, 1, 5) == 1) {
                size_t room = limit - taken < piece ? limit - taken : piece;
                ssize_t got = read(player_fd, chunk.data(), room);
                if (got > 0) {
                    played.append(chunk.data(), static_cast<size_t>(got));
                    taken += static_cast<size_t>(got);
                }
                if (got == 0) return done(); // the recorder has ended
                continue;
            }
            struct pollfd none = {-1, 0, 0};
            (void)poll(&none, 1, 5);
            waited += 5;
        }
        return false;
    }

    // stall_until: read nothing until `done` holds. Returns whether it held in the hang guard.
    bool stall_until(const std::function<bool()> &done)
    {
        return wait_until(done, HANG_GUARD_MS);
    }

    // read_to_end: read all that is left, up to the end that the recorder's exit gives.
    void read_to_end()
    {
        char chunk[65536];
        for (;;) {
            struct pollfd entry = {player_fd, POLLIN, 0};
            if (poll(&entry, 1, HANG_GUARD_MS) != 1) {
                ADD_FAILURE() << "no end of the relay";
                return;
            }
            ssize_t got = read(player_fd, chunk, sizeof chunk);
            if (got <= 0) return;
            played.append(chunk, static_cast<size_t>(got));
        }
    }

    // track_reaches: whether One.mp3 holds `bytes` bytes or more.
    std::function<bool()> track_reaches(long bytes)
    {
        return [this, bytes] { return file_size_of(path("One.mp3")) >= bytes; };
    }

    int player_fd = -1; // the test's end of the recorder's standard output
    std::string played; // every byte the player has read
};

// count_of: how often `needle` occurs in `text`.
int count_of(const std::string &text, const std::string &needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

// gaps_in: the number of gaps in `played` as a run of `track`'s 417-byte frames: every frame
// of `played` must be whole and one of `track`'s, after the one before it; a gap is a frame
// that does not follow the one before it in the track. -1 after a failure naming the offset.
int gaps_in(const std::string &played, const std::string &track)
{
    int gaps = 0;
    size_t at_track = 0;
    for (size_t at = 0; at < played.size(); at += FRAME_417) {
        const std::string frame = played.substr(at, FRAME_417);
        if (frame.size() != FRAME_417 || frame.compare(0, 4, "\xFF\xFB\x90\x64") != 0) {
            ADD_FAILURE() << "no whole frame at offset " << at << " of " << played.size();
            return -1;
        }
        if (track.compare(at_track, FRAME_417, frame) != 0) {
            const size_t found = track.find(frame, at_track);
            if (found == std::string::npos || found % FRAME_417 != 0) {
                ADD_FAILURE() << "frame at offset " << at << " is none of the track's that follow";
                return -1;
            }
            if (at > 0) gaps++;
            at_track = found;
        }
        at_track += FRAME_417;
    }
    return gaps;
}

//==== A player that reads nothing ====

// The station sends 40 blocks and holds the stream open while the player reads nothing with
// its buffer full. Block 40 ends at 327680; 417-byte frame 784 ends at 785 * 417 = 327345, and
// frame 785 would end at 327762: the track holds 327345 - 8340 = 319005 bytes, far beyond what
// the player's buffer and the pre-buffer hold. One SIGINT then ends the run with status 0; the
// player has had the track's first bytes and no others.
struct StallRow {
    const char *name;
    player_end end;
};

class RelayStall : public RelayPlayer, public ::testing::WithParamInterface<StallRow>
{
};

TEST_P(RelayStall, RecordingGoesOnAndOneSignalStops)
{
    const std::string audio = audio_of_blocks(40);
    start_station({await_request(),
                   send_bytes(icy_header("Relay Radio", 8192) + blocks_body(audio, 1, 40), 8),
                   raise_event("sent"), hold_open()});
    spawn_with_player(GetParam().end, {"-c"});

    ASSERT_TRUE(station_wait_event(station, "sent", HANG_GUARD_MS));
    EXPECT_TRUE(stall_until(track_reaches(319005)))
        << "the track stayed at " << file_size_of(path("One.mp3")) << " bytes";
    ASSERT_TRUE(signal_child(child, SIGINT));
    const run_result r = finish_recorder();
    read_to_end();

    expect_clean_end(r);
    EXPECT_EQ(1, count_of(r.err, caught_line(SIGINT))) << r.err;
    EXPECT_EQ(0, count_of(r.err, DROP_MESSAGE)) << r.err;
    const std::string track = audio.substr(8340, 319005);
    expect_files("", {{"One.mp3", track}});
    // The pre-buffer, 57344 bytes or more, went out first; the end of the run wrote what fit.
    EXPECT_GE(played.size(), 57344u);
    EXPECT_LT(played.size(), track.size());
    EXPECT_TRUE(same_bytes(track.substr(0, played.size()), played));
}

const StallRow stall_rows[] = {
    {"pipe", PLAYER_PIPE},
    {"socket", PLAYER_SOCKET},
};

INSTANTIATE_TEST_SUITE_P(Relay, RelayStall, ::testing::ValuesIn(stall_rows), row_name());

// When the server closes the stream, the player is still given what is queued while it reads:
// the station sends the 40 blocks of RelayStall and closes; the player reads nothing until
// the run has reported the end of the stream, then reads to the end and gets the 319005 bytes
// of the track exactly. The run ends with status 1, as after any close by the server.
TEST_F(RelayPlayer, AfterTheServerClosesThePlayerGetsWhatIsQueued)
{
    const std::string audio = audio_of_blocks(40);
    start_station({await_request(),
                   send_bytes(icy_header("Relay Radio", 8192) + blocks_body(audio, 1, 40), 8),
                   close_connection()});
    spawn_with_player(PLAYER_PIPE, {"-c"});

    EXPECT_TRUE(stall_until([&] { return count_of(child_err(), "error in read: ") == 1; }))
        << child_err();
    EXPECT_TRUE(stall_until(track_reaches(319005)));
    read_to_end();
    const run_result r = finish_recorder();

    expect_failed_end(r);
    const std::string track = audio.substr(8340, 319005);
    expect_files("", {{"One.mp3", track}});
    EXPECT_TRUE(same_bytes(track, played)) << "what the player got";
}

//==== A player that stalls and reads again ====

// 160 blocks: 40 at once, then one every 20 ms. The player reads nothing up to block 40, reads
// 1000 bytes and stalls up to block 60, reads in pieces of 100 bytes up to block 90 and then
// freely. It is never 1 MiB behind (at block 60 the tracks hold less than 491520 bytes), so
// it gets the track exactly, in the pieces its reads and the recorder's writes cut.
//  - After block 40: 319005 bytes (see RelayStall).
//  - After block 60 (491520): frame 1177 ends at 1178 * 417 = 491226, frame 1178 would end at
//    491643: 491226 - 8340 = 482886 bytes.
//  - After block 90 (737280): frame 1767 ends at 1768 * 417 = 737256: 728916 bytes.
//  - After block 160 (1310720): frame 3142 ends at 3143 * 417 = 1310631: 1302291 bytes.
TEST_F(RelayPlayer, PlayerThatStallsAndReadsAgainGetsTheTrackExactly)
{
    const std::string audio = audio_of_blocks(160);
    start_station({await_request(),
                   send_bytes(icy_header("Relay Radio", 8192) + blocks_body(audio, 1, 40), 8),
                   send_bytes(blocks_body(audio, 41, 160), 120, 20), raise_event("sent"),
                   hold_open()});
    spawn_with_player(PLAYER_PIPE, {"-c"});

    EXPECT_TRUE(stall_until(track_reaches(319005)))
        << "held up at " << file_size_of(path("One.mp3"));
    EXPECT_TRUE(read_for(track_reaches(482886), 1000, 1000));
    EXPECT_EQ(1000u, played.size());
    EXPECT_TRUE(read_for(track_reaches(728916), 100));
    const std::string track = audio.substr(8340, 1302291);
    EXPECT_TRUE(read_for([&] { return played.size() >= track.size(); }))
        << "the player got " << played.size() << " bytes";
    ASSERT_TRUE(station_wait_event(station, "sent", HANG_GUARD_MS));
    ASSERT_TRUE(signal_child(child, SIGINT));
    const run_result r = finish_recorder();
    read_to_end();

    expect_clean_end(r);
    EXPECT_EQ(0, count_of(r.err, DROP_MESSAGE)) << r.err;
    expect_files("", {{"One.mp3", track}});
    EXPECT_TRUE(same_bytes(track, played)) << "what the player got";
}

//==== A player more than 1 MiB behind ====

// 600 blocks: 200 at once, 100 one every 20 ms, 200 at once, 100 one every 20 ms. The player
// reads nothing up to block 200, so the relay falls 1 MiB behind and drops frames; it reads
// freely up to block 300 and catches up; it stalls again up to block 500 and falls behind a
// second time; then it reads freely to the end. The track is whole; the player gets whole
// frames of it in order with a gap for each fall, and ends with the track's last frame; the
// drop is said once for each gap.
//  - After block 200 (1638400): frame 3928 ends at 3929 * 417 = 1638393: 1630053 bytes.
//  - After block 300 (2457600): frame 5892 ends at 5893 * 417 = 2457381: 2449041 bytes.
//  - After block 500 (4096000): frame 9821 ends at 9822 * 417 = 4095774: 4087434 bytes.
//  - After block 600 (4915200): frame 11786 ends at 11787 * 417 = 4915179: 4906839 bytes.
TEST_F(RelayPlayer, PlayerMoreThanOneMiBBehindLosesWholeFramesOncePerFall)
{
    const std::string audio = audio_of_blocks(600);
    start_station({await_request(),
                   send_bytes(icy_header("Relay Radio", 8192) + blocks_body(audio, 1, 200), 8),
                   send_bytes(blocks_body(audio, 201, 300), 100, 20),
                   send_bytes(blocks_body(audio, 301, 500), 8),
                   send_bytes(blocks_body(audio, 501, 600), 100, 20), raise_event("sent"),
                   hold_open()});
    spawn_with_player(PLAYER_PIPE, {"-c"});

    EXPECT_TRUE(stall_until(track_reaches(1630053)))
        << "held up at " << file_size_of(path("One.mp3"));
    EXPECT_EQ(1, count_of(child_err(), DROP_MESSAGE)) << child_err();
    EXPECT_TRUE(read_for(track_reaches(2449041)));
    EXPECT_TRUE(stall_until(track_reaches(4087434)))
        << "held up at " << file_size_of(path("One.mp3"));
    EXPECT_TRUE(read_for(track_reaches(4906839)));
    ASSERT_TRUE(station_wait_event(station, "sent", HANG_GUARD_MS));
    const std::string track = audio.substr(8340, 4906839);
    EXPECT_TRUE(read_for([&] {
        return played.size() >= FRAME_417 &&
               played.compare(played.size() - FRAME_417, FRAME_417, track, track.size() - FRAME_417,
                              FRAME_417) == 0;
    })) << "the player did not catch up";
    ASSERT_TRUE(signal_child(child, SIGINT));
    const run_result r = finish_recorder();
    read_to_end();

    expect_clean_end(r);
    expect_files("", {{"One.mp3", track}});
    // Two stalls make two falls at least. A test player slowed down by a loaded machine may
    // fall behind once more while it catches up; each fall is still one gap, said once.
    const int gaps = gaps_in(played, track);
    EXPECT_GE(gaps, 2);
    EXPECT_EQ(gaps, count_of(r.err, DROP_MESSAGE)) << r.err;
    EXPECT_TRUE(same_bytes(track.substr(track.size() - FRAME_417),
                           played.substr(played.size() - FRAME_417)))
        << "the player ends with the track's last frame";
}

} // namespace
