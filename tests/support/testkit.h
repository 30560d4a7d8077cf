// testkit.h - files, child processes, case names, loopback sockets, byte comparison and MPEG
// frame builders for tests; the ICY builders (icy_header, meta_block, title_block) come with
// station.h
#ifndef KESTRUNE_TESTKIT_H
#define KESTRUNE_TESTKIT_H

#include "station.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/types.h>

//==== Files ====

// make_temp_dir: create a fresh, empty directory under /tmp. Returns its path (no trailing
// "/"), or "" after a test failure is recorded.
std::string make_temp_dir();

// remove_tree: delete `dir` and everything below it, without following symbolic links. Only
// paths under /tmp/ are touched, so a bad path in a test can never remove anything else.
void remove_tree(const std::string &dir);

// read_file: the whole file at `path`, byte for byte; "" when it cannot be read.
std::string read_file(const std::string &path);

// file_exists: whether `path` names anything (a dangling symbolic link counts).
bool file_exists(const std::string &path);

// list_files: the names of the regular files directly in `dir`, sorted bytewise. Empty when the
// directory cannot be read.
std::vector<std::string> list_files(const std::string &dir);

// write_file: create or truncate `path` and write `bytes`; a failure is recorded as a test
// failure.
void write_file(const std::string &path, const std::string &bytes);

//==== Child processes ====

// How a child ended and what it wrote.
struct run_result {
    int status;      // exit code, or -1 when ended by a signal
    bool timed_out;  // the hang guard killed it
    int term_signal; // the signal that ended it, else 0
    std::string out; // everything it wrote to standard output
    std::string err; // everything it wrote to standard error
};

// A running child, as spawn_program leaves it for wait_child.
struct child_t {
    pid_t pid;            // -1 when the spawn failed or the child has been reaped
    std::string out_path; // its standard output, in a private directory
    std::string err_path; // its standard error, in the same directory
    std::string io_dir;   // that private directory, removed by wait_child
};

// spawn_program: start `binary` with `args` (not counting the program name) in the working
// directory `dir`, stdin from /dev/null, stdout and stderr to files in a private temporary
// directory (so `dir` holds only what the program writes), with default signal handling and
// no blocked signals. A failed spawn is recorded as a test failure and gives pid -1; a binary
// that cannot be executed ends the child with status 127.
child_t spawn_program(const std::string &binary, const std::vector<std::string> &args,
                      const std::string &dir);

// wait_child: wait for the child to end, at most `timeout_ms` (a hang guard, not a speed
// check: on time-out the child is killed with SIGKILL, reaped, and timed_out is true). Collects
// its output and removes the private directory. Safe to call again: a reaped child gives
// status -1 and no output.
run_result wait_child(child_t &c, int timeout_ms = 20000);

// signal_child: send `sig` to the running child. Returns whether it was sent.
bool signal_child(const child_t &c, int sig);

// kestrune_binary: the kestrune program under test: KESTRUNE_BIN as compiled into the end-to-end
// tests, else the environment variable KESTRUNE_BIN, else "". Defined in this header because
// only the end-to-end test sources are compiled with the definition.
static inline std::string kestrune_binary()
{
#ifdef KESTRUNE_BIN
    return KESTRUNE_BIN;
#else
    const char *from_environment = getenv("KESTRUNE_BIN");
    return from_environment != nullptr ? from_environment : "";
#endif
}

// spawn_program_onto: spawn_program with the child's standard output on out_fd (a pipe or
// socket end the test reads) in place of a file; out_path then stays empty. -1: a file, as
// spawn_program.
child_t spawn_program_onto(const std::string &binary, const std::vector<std::string> &args,
                           const std::string &dir, int out_fd);

// spawn_kestrune: spawn_program with kestrune_binary().
static inline child_t spawn_kestrune(const std::vector<std::string> &args, const std::string &dir)
{
    return spawn_program(kestrune_binary(), args, dir);
}

// run_kestrune: run kestrune to its end (or the hang guard) and return how it ended.
static inline run_result run_kestrune(const std::vector<std::string> &args, const std::string &dir,
                                      int timeout_ms = 20000)
{
    child_t c = spawn_kestrune(args, dir);
    return wait_child(c, timeout_ms);
}

//==== Parameterised cases ====

// row_name: names a parameterised case after the `name` member of its row.
struct row_name {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row> &case_info) const
    {
        return case_info.param.name;
    }
};

//==== Loopback sockets ====

// listen_loopback: station_listen(0, backlog, port), a close-on-exec TCP socket listening on
// 127.0.0.1 at a port the system chose, stored in *port. Returns the socket, or -1 after
// recording a test failure.
int listen_loopback(int backlog, int *port);

// bind_loopback: a close-on-exec TCP socket bound to 127.0.0.1 at a port the system chose,
// stored in *port, that never listens. While the caller holds it, connects to the port are
// refused and no socket bound to port 0 is given the port, so the port stays reserved for as
// long as a test needs it, with no window between choosing it and using it. The socket has
// SO_REUSEADDR, so a server that sets SO_REUSEADDR too (icecast2 does) can still bind and
// listen on the port while it is held; Linux lets a listening socket share a port only with
// such bound, non-listening ones. Returns the socket, or -1 after recording a test failure.
int bind_loopback(int *port);

// connect_loopback: a close-on-exec TCP socket connected to 127.0.0.1:port, or -1 (nothing is
// recorded: a refused connect is what some callers wait for).
int connect_loopback(int port);

//==== Byte comparison ====

// same_bytes: success when `actual` equals `expected`; otherwise a failure that gives both
// lengths, the first differing offset and a hex window of each around it, the differing byte
// in brackets, so a mismatch in a megabyte of audio is still readable.
::testing::AssertionResult same_bytes(const std::string &expected, const std::string &actual);

//==== MPEG frame builders ====

// The default header bytes FF FB 90 64 are MPEG-1 Layer III, 128 kbit/s, 44100 Hz, no CRC, no
// padding: their frames are this many bytes long.
constexpr int MPEG_DEFAULT_FRAME_LENGTH = 417;

// mpeg_frames: `count` frames of `frame_length` bytes (at least 4), each the header FF b1 b2 b3
// followed by payload. The payload never holds 0xFF, so no false frame sync appears anywhere;
// its first bytes encode the frame number and the seed, so every frame differs from every other
// and a byte out of place is caught.
std::string mpeg_frames(int count, int frame_length, unsigned char b1 = 0xFB,
                        unsigned char b2 = 0x90, unsigned char b3 = 0x64,
                        unsigned char fill_seed = 0);

// junk: `length` bytes of deterministic filler, varying with `seed`, that never contain 0xFF.
std::string junk(int length, unsigned char seed = 0);

#endif
