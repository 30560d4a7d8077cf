// relay_test.cpp - unit tests of the relay to a player on standard output: the pre-buffer, the
// queue of what the player has not taken yet, whole pieces dropped while the player is too far
// behind, a player that went away, and the hand-over as a run ends
//
// While the relay is called, standard output is a pipe whose reading end the test holds: the
// test is the player, reads back exactly what reached standard output and decides how much is
// taken. The relay writes a page (PIPE_BUF, 4096 bytes) at a time, so a pipe set to four pages
// (F_SETPIPE_SZ) that nobody reads takes exactly 16384 bytes of whole-page writes, then no more.

#include "relay.h"
#include "capture.h"
#include "reset_state.h"
#include "testkit.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

constexpr int PAGE = 4096;           // a pipe page, and the relay's largest single write
constexpr int SMALL_PIPE = 16384;    // four pages: all that a player that does not read holds
constexpr int LARGE_PIPE = 262144;   // takes every write of these tests at once
constexpr int HANG_GUARD_S = 20;     // a call of the relay still running after this blocks
constexpr int PLAYER_BOUND_S = 20;   // the slow player stops after this long in any case
constexpr unsigned MAX_INDEX = 5000; // above every piece number these tests use

const char DROP_NOTICE[] =
    "the player is more than 1024 KiB behind: dropping audio until it catches up\n";

//==== Pieces ====

// piece: the `size` bytes of the piece numbered `index`. The bytes vary with index and offset,
// and from 4 bytes on the first four hold the index, so a piece is known wherever it shows up
// and one cut short or shifted matches no whole piece.
std::string piece(int index, int size)
{
    std::string bytes(static_cast<size_t>(size), '\0');
    for (int k = 0; k < size; k++)
        bytes[k] = static_cast<char>((index * 131 + k * 7 + 3) & 0xFF);
    for (int k = 0; k < 4 && k < size; k++)
        bytes[k] = static_cast<char>((static_cast<unsigned>(index) >> (8 * k)) & 0xFF);
    return bytes;
}

// whole_pieces: the numbers of the pieces of `size` bytes that `out` is made of, in order. A
// stretch that is no whole piece is a failure and is listed as -1.
std::vector<int> whole_pieces(const std::string &out, int size)
{
    const size_t length = static_cast<size_t>(size);
    if (out.size() % length != 0)
        ADD_FAILURE() << out.size() << " bytes are no whole number of pieces of " << size;
    std::vector<int> found;
    for (size_t at = 0; at + length <= out.size(); at += length) {
        unsigned index = 0;
        for (int k = 3; k >= 0; k--)
            index = index * 256 + static_cast<unsigned char>(out[at + static_cast<size_t>(k)]);
        if (index >= MAX_INDEX || out.compare(at, length, piece(static_cast<int>(index), size))) {
            ADD_FAILURE() << "the " << size << " bytes at offset " << at << " are no whole piece";
            found.push_back(-1);
            continue;
        }
        found.push_back(static_cast<int>(index));
    }
    return found;
}

// numbers: first, first + 1, ... up to end, end not included.
std::vector<int> numbers(int first, int end)
{
    std::vector<int> list;
    for (int n = first; n < end; n++)
        list.push_back(n);
    return list;
}

//==== The player ====

// A pipe whose write end stands in for standard output while the relay is called.
struct player_pipe {
    int read_end = -1;
    int write_end = -1;
};

// open_player: a pipe of `capacity` bytes with a non-blocking read end, so that taking what it
// holds never waits. The write end blocks, as a shell's pipe does.
void open_player(player_pipe &player, int capacity)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << strerror(errno);
    player.read_end = ends[0];
    player.write_end = ends[1];
    ASSERT_EQ(fcntl(player.write_end, F_SETPIPE_SZ, capacity), capacity) << strerror(errno);
    ASSERT_EQ(fcntl(player.read_end, F_SETFL, O_NONBLOCK), 0) << strerror(errno);
}

// close_end: close one end of a pipe, once.
void close_end(int &fd)
{
    if (fd >= 0) (void)close(fd);
    fd = -1;
}

// take: everything the pipe holds now, as a player that reads all it can.
std::string take(const player_pipe &player)
{
    std::string got;
    char chunk[65536];
    for (int reads = 0; reads < 64; reads++) { // 64 reads of 64 KiB: more than any pipe here
        const ssize_t n = read(player.read_end, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

//==== Calling the relay ====

volatile sig_atomic_t hang_guard_fired = 0; // the SIGALRM of the hang guard came
int blocked_calls = 0;                      // calls the hang guard interrupted; see TearDown

void note_hang(int)
{
    hang_guard_fired = 1;
    note_signal(SIGALRM);
}

// on_stdout: run body, a call of the relay, with standard output on the player's pipe, and put
// standard output back afterwards, so that the test's own output never lands in the pipe. A
// SIGALRM HANG_GUARD_S seconds on interrupts a call that blocks on the pipe and is noted as a
// stop signal, which ends any wait that lasts until a signal: the call is counted in
// blocked_calls and fails the test instead of hanging it, and the relay is not called again in
// that test.
void on_stdout(const player_pipe &player, const std::function<void()> &body)
{
    if (blocked_calls > 0) return; // failed already; each further call would wait out the guard
    (void)fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0) << strerror(errno);
    ASSERT_EQ(dup2(player.write_end, STDOUT_FILENO), STDOUT_FILENO) << strerror(errno);
    struct sigaction guard = {};
    struct sigaction before = {};
    guard.sa_handler = note_hang; // no SA_RESTART: a blocked write or wait returns
    sigemptyset(&guard.sa_mask);
    (void)sigaction(SIGALRM, &guard, &before);
    hang_guard_fired = 0;
    const itimerval limit = {{0, 0}, {HANG_GUARD_S, 0}};
    (void)setitimer(ITIMER_REAL, &limit, nullptr);
    body();
    const itimerval off = {{0, 0}, {0, 0}};
    (void)setitimer(ITIMER_REAL, &off, nullptr);
    (void)sigaction(SIGALRM, &before, nullptr);
    if (hang_guard_fired) blocked_calls++;
    (void)dup2(saved, STDOUT_FILENO);
    (void)close(saved);
}

// relay: hand piece `index` of `size` bytes to the relay.
void relay(const player_pipe &player, int index, int size)
{
    const std::string bytes = piece(index, size);
    on_stdout(player, [&] { relay_to_stdout(bytes.data(), size); });
}

// slow_player: a player that reads a page at a time and pauses between reads, until it has
// `wanted` bytes or PLAYER_BOUND_S seconds have passed. Runs on a thread of its own, with
// SIGALRM blocked so that the hang guard interrupts the relay, not the player.
void slow_player(int fd, size_t wanted, std::string *got)
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    (void)pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(PLAYER_BOUND_S);
    char page[PAGE];
    while (got->size() < wanted && std::chrono::steady_clock::now() < give_up) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 100) != 1) continue;
        const ssize_t n = read(fd, page, sizeof page);
        if (n > 0) got->append(page, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// release_to_slow_player: release_pre_buffer while a slow player takes `wanted` bytes; returns
// what the player took.
std::string release_to_slow_player(const player_pipe &player, size_t wanted)
{
    std::string got;
    std::thread reader(slow_player, player.read_end, wanted, &got);
    on_stdout(player, release_pre_buffer);
    reader.join();
    return got;
}

// still_wanted: the bytes of `total` that `out` does not hold yet.
size_t still_wanted(size_t total, const std::string &out)
{
    return total > out.size() ? total - out.size() : 0;
}

//==== Fixture ====

struct RelayTest : ::testing::Test {
    player_pipe player;      // standard output while the relay is called
    player_pipe next_player; // a second one, for a test that switches
    struct sigaction sigpipe_before = {};

    void SetUp() override
    {
        reset_shared_state();
        blocked_calls = 0;
        // As in the program: a write to a pipe whose player quit fails with EPIPE instead of
        // ending the process.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ASSERT_EQ(sigaction(SIGPIPE, &ignore, &sigpipe_before), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(blocked_calls, 0) << "a call of the relay blocked on a player that took nothing";
        reset_shared_state();
        (void)sigaction(SIGPIPE, &sigpipe_before, nullptr);
        for (player_pipe *p : {&player, &next_player}) {
            close_end(p->read_end);
            close_end(p->write_end);
        }
    }
};

//==== The pre-buffer ====

// One row: the pieces relayed, of which the last makes the first write to standard output, and
// the bytes that write brings. 56 KiB are 57344 bytes; the buffer holds 64 KiB, 65536 bytes.
struct pre_buffer_row {
    const char *name;
    std::vector<int> sizes; // of the pieces, in order
    size_t written_then;    // on standard output once the last one is relayed
};

const pre_buffer_row pre_buffer_rows[] = {
    // 14 pages are 56 KiB held: the 15th piece lets them out with itself, 15 * 4096.
    {"WholePages", std::vector<int>(15, 4096), 61440},
    // 57 pieces are 57000 bytes, short of 56 KiB: the 58th is held too (58000 bytes), the 59th
    // lets out 59 * 1000.
    {"SmallPieces", std::vector<int>(59, 1000), 59000},
    // One byte short of 56 KiB is held back still; the next byte makes 56 KiB, and the piece
    // after it lets out 57343 + 1 + 1.
    {"OneByteShort", {57343, 1, 1}, 57345},
    // 50000 held leave 15536 bytes of the buffer: 15537 do not fit and end the holding back
    // short of 56 KiB, 50000 + 15537.
    {"DoesNotFitWhatIsLeft", {50000, 15537}, 65537},
    // 15536 fit exactly and are held: the full buffer and the next piece, 65536 + 1.
    {"FillsTheBufferExactly", {50000, 15536, 1}, 65537},
    // A first piece larger than the whole buffer goes straight out.
    {"LargerThanTheBuffer", {70000}, 70000},
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const pre_buffer_row &row, std::ostream *os)
{
    *os << row.name;
}

struct RelayPreBuffer : RelayTest, ::testing::WithParamInterface<pre_buffer_row> {
};

TEST_P(RelayPreBuffer, HoldsBackTheFirst56KiB)
{
    const pre_buffer_row &row = GetParam();
    open_player(player, LARGE_PIPE);
    EXPECT_FALSE(relay_pre_buffering()) << "nothing is held before the first piece";
    const int count = static_cast<int>(row.sizes.size());
    std::string relayed;
    std::string out;
    for (int i = 0; i < count; i++) {
        relay(player, i, row.sizes[static_cast<size_t>(i)]);
        relayed += piece(i, row.sizes[static_cast<size_t>(i)]);
        out += take(player);
        if (i + 1 < count) {
            EXPECT_EQ(out.size(), 0u) << "written after piece " << i;
            EXPECT_TRUE(relay_pre_buffering()) << "after piece " << i;
        }
    }
    EXPECT_EQ(out.size(), row.written_then);
    EXPECT_FALSE(relay_pre_buffering());

    // The holding back is over: the next piece goes straight through.
    relay(player, count, 500);
    relayed += piece(count, 500);
    out += take(player);
    EXPECT_TRUE(same_bytes(relayed, out));
    EXPECT_FALSE(relay_pre_buffering());
}

INSTANTIATE_TEST_SUITE_P(Pieces, RelayPreBuffer, ::testing::ValuesIn(pre_buffer_rows), row_name());

//==== The queue ====

// One row: pieces of one size relayed to a four-page pipe, the player taking all the pipe
// holds after each; the piece that makes the first write and, from it on, the bytes that have
// reached the player in all after each piece. Then the run ends with the player reading.
struct queue_row {
    const char *name;
    int size;
    int first_write;
    std::vector<size_t> totals;
};

const queue_row queue_rows[] = {
    // Piece 14 lets out 15 pages: the pipe takes 4 (pieces 0-3), 11 are queued (4-14). Each
    // next piece gets four queued ones out and is queued behind them: 4-7, 8-11, 12-15; then
    // 16 and 17 empty the queue and piece 18 goes straight out, 3 pages more.
    {"WholePages", 4096, 14, {16384, 32768, 49152, 65536, 77824}},
    // Three-page pieces: 4 * 12288 held leave 16384 bytes of the buffer, so piece 4 is held
    // too and piece 5 lets out 6 pieces. Each piece then gets four pages of the queue out,
    // which ends inside a piece: 1 1/3, 2 2/3, 4 pieces, the rest at the end.
    {"PiecesSplitAcrossWrites", 12288, 5, {16384, 32768, 49152}},
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const queue_row &row, std::ostream *os)
{
    *os << row.name;
}

struct RelayQueue : RelayTest, ::testing::WithParamInterface<queue_row> {
};

TEST_P(RelayQueue, DeliversWhatWaitsInOrder)
{
    const queue_row &row = GetParam();
    open_player(player, SMALL_PIPE);
    const int count = row.first_write + static_cast<int>(row.totals.size());
    std::string out;
    for (int i = 0; i < count; i++) {
        relay(player, i, row.size);
        out += take(player);
        const size_t expected =
            i < row.first_write ? 0 : row.totals[static_cast<size_t>(i - row.first_write)];
        EXPECT_EQ(out.size(), expected) << "after piece " << i;
    }
    const size_t total = static_cast<size_t>(count) * static_cast<size_t>(row.size);
    out += release_to_slow_player(player, still_wanted(total, out));
    EXPECT_EQ(whole_pieces(out, row.size), numbers(0, count));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelayQueue, ::testing::ValuesIn(queue_rows), row_name());

//==== Dropping ====

// One row: pieces of one size relayed to a four-page pipe that the player does not read, but
// once, before piece read_before (-1: never). The queue holds 1 MiB, 1048576 bytes. Ten pieces
// from first_dropped on are relayed while it is full; then the player takes all it can before
// each of 100 more. Every call then gets four pages of the queue out, so the 1 MiB queue has
// drained 64 calls on, and the piece of that 64th call, `resume`, is the first kept again.
// Last the player stalls once more, for ten pieces: far from a full queue, they are all kept.
struct drop_row {
    const char *name;
    int size;
    int read_before;
    int first_dropped;
    int resume;
};

const drop_row drop_rows[] = {
    // Piece 14 lets out 15 pages: 4 go to the pipe, 11 are queued; pieces 15-259 bring the
    // queue to 256 pages, exactly 1 MiB, and piece 260 would take it past. The player starts
    // taking before piece 270: 270 + 63 = 333.
    {"WholePages", 4096, -1, 260, 333},
    // Piece 20 lets out 60000 held bytes with itself: 16384 go to the pipe, 46616 are queued.
    // 333 more pieces bring the queue to 1045616 (piece 353); piece 354 would make 1048616.
    // From 364 on the 1045616 bytes take 63 calls of 16384 and one of 13424: 364 + 63 = 427.
    {"OddSize", 3000, -1, 354, 427},
    // Taking once before piece 101 lets four queued pages out, so the queue takes pieces 8-263
    // and piece 264 is dropped; the queue's end is reached at piece 260 and what it holds moves
    // to its front. The player starts taking before piece 274: 274 + 63 = 337.
    {"QueueMovedOnTheWay", 4096, 101, 264, 337},
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const drop_row &row, std::ostream *os)
{
    *os << row.name;
}

struct RelayDrops : RelayTest, ::testing::WithParamInterface<drop_row> {
};

TEST_P(RelayDrops, DropsWholePiecesInOneGapSaidOnce)
{
    const drop_row &row = GetParam();
    open_player(player, SMALL_PIPE);
    const int stalled_end = row.first_dropped + 10;
    const int caught_up_end = stalled_end + 100;
    const int last_end = caught_up_end + 10;
    std::string out;
    const captured_output said = capture_output([&] {
        for (int i = 0; i < stalled_end; i++) {
            if (i == row.read_before) out += take(player);
            relay(player, i, row.size);
        }
        for (int i = stalled_end; i < caught_up_end; i++) {
            out += take(player);
            relay(player, i, row.size);
        }
        for (int i = caught_up_end; i < last_end; i++)
            relay(player, i, row.size);
        const size_t kept = static_cast<size_t>(row.first_dropped + last_end - row.resume);
        out += release_to_slow_player(player, still_wanted(kept * row.size, out));
    });
    std::vector<int> expected = numbers(0, row.first_dropped);
    const std::vector<int> after_gap = numbers(row.resume, last_end);
    expected.insert(expected.end(), after_gap.begin(), after_gap.end());
    EXPECT_EQ(whole_pieces(out, row.size), expected);
    EXPECT_EQ(said.err, DROP_NOTICE);
}

INSTANTIATE_TEST_SUITE_P(Backlogs, RelayDrops, ::testing::ValuesIn(drop_rows), row_name());

//==== A player that went away ====

// One row: the player quits after quit_after pieces of a page; pieces up to dead_end are
// relayed after it, and the run may end there too. The relay's first write after the quit
// fails; the name says which write that is.
struct gone_row {
    const char *name;
    int quit_after;
    int dead_end;
    bool release_then;
};

const gone_row gone_rows[] = {
    {"ReleaseOfTheHeldBack", 3, 3, true},   // 3 pages held, the run ends
    {"AtThePreBufferLetOut", 3, 30, false}, // piece 14 lets the held pages out
    {"DrainingTheQueue", 20, 30, false},    // four pages in the pipe, 16 queued
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const gone_row &row, std::ostream *os)
{
    *os << row.name;
}

struct RelayGone : RelayTest, ::testing::WithParamInterface<gone_row> {
};

TEST_P(RelayGone, FailedWriteEndsTheRelayWithoutAWord)
{
    const gone_row &row = GetParam();
    open_player(player, SMALL_PIPE);
    open_player(next_player, LARGE_PIPE);
    int next = 0;
    while (next < row.quit_after)
        relay(player, next++, PAGE);
    close_end(player.read_end);
    const captured_output said = capture_output([&] {
        while (next < row.dead_end)
            relay(player, next++, PAGE);
        if (row.release_then) on_stdout(player, release_pre_buffer);
        // Standard output now takes anything: a relay that had not given up would write here.
        for (int k = 0; k < 20; k++)
            relay(next_player, next++, PAGE);
        on_stdout(next_player, release_pre_buffer);
    });
    EXPECT_EQ(said.err, "");
    EXPECT_EQ(take(next_player).size(), 0u);

    // The next run relays again: a piece larger than the pre-buffer goes straight out.
    relay_begin();
    relay(next_player, next, 70000);
    EXPECT_TRUE(same_bytes(piece(next, 70000), take(next_player)));
}

INSTANTIATE_TEST_SUITE_P(Moments, RelayGone, ::testing::ValuesIn(gone_rows), row_name());

//==== The run's end ====

// One row: pieces of a page relayed to a four-page pipe the player does not read; it takes what
// the pipe holds, then the run ends, after a signal or at the stream's end. At the stream's end
// the player reads on slowly and gets every piece; after a signal it reads nothing more and
// gets only what the pipe takes at once. `delivered` pieces reach it in all.
struct release_row {
    const char *name;
    int pieces;
    bool signal;
    int delivered;
};

const release_row release_rows[] = {
    // 10 pages are short of 56 KiB: all held, more than the pipe takes.
    {"StreamEndWhileHeldBack", 10, false, 10},
    // Pieces 0-3 in the pipe, 4-99 queued.
    {"StreamEndWithABacklog", 100, false, 100},
    // Four of the ten held pages fit the pipe.
    {"SignalWhileHeldBack", 10, true, 4},
    // Pieces 0-3 taken before the end, four more of the queue fit: 0-7.
    {"SignalWithABacklog", 100, true, 8},
};

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const release_row &row, std::ostream *os)
{
    *os << row.name;
}

struct RelayRelease : RelayTest, ::testing::WithParamInterface<release_row> {
};

TEST_P(RelayRelease, HandsOverWhatTheRunLeft)
{
    const release_row &row = GetParam();
    open_player(player, SMALL_PIPE);
    for (int i = 0; i < row.pieces; i++)
        relay(player, i, PAGE);
    std::string out = take(player);
    if (row.signal) {
        note_signal(SIGINT); // a Ctrl-C ended the run
        on_stdout(player, release_pre_buffer);
        out += take(player);
    } else {
        const size_t total = static_cast<size_t>(row.delivered) * PAGE;
        out += release_to_slow_player(player, still_wanted(total, out));
    }
    EXPECT_EQ(whole_pieces(out, PAGE), numbers(0, row.delivered));
    EXPECT_FALSE(relay_pre_buffering());
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayRelease, ::testing::ValuesIn(release_rows), row_name());

} // namespace
