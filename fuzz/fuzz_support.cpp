// fuzz_support.cpp - the fed socket, the private directory and the state reset of the fuzzers

#include "fuzz_support.h"

#include "kestrune_lib.h"
#include "reset_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

static char private_dir_path[] = "/tmp/kestrune-fuzz-XXXXXX"; // set by fuzz_init
static bool want_private_dir = false;                         // fuzz_init asked for it
static bool have_private_dir = false;                         // fuzz_begin made it

// remove_entry: nftw callback that deletes one entry below the private directory (its
// contents are already gone), leaving the directory itself in place.
static int remove_entry(const char *path, const struct stat *, int, struct FTW *where)
{
    if (where->level > 0) (void)remove(path);
    return 0;
}

// remove_private_dir: the atexit handler that removes the private directory entirely.
static void remove_private_dir()
{
    if (!have_private_dir) return;
    clear_private_dir();
    (void)chdir("/");
    (void)rmdir(private_dir_path);
}

void fuzz_init(bool private_dir)
{
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        (void)dup2(null_fd, STDOUT_FILENO);
        (void)close(null_fd);
    }
    want_private_dir = private_dir;
}

void fuzz_begin()
{
    reset_shared_state();
    // Entered at the first input, not at start-up: libFuzzer reads the corpus paths given on
    // the command line after the initializer has run.
    if (!want_private_dir || have_private_dir) return;
    if (mkdtemp(private_dir_path) == nullptr || chdir(private_dir_path) != 0) {
        fprintf(stderr, "fuzz_begin: cannot set up %s: %s\n", private_dir_path, strerror(errno));
        abort();
    }
    have_private_dir = true;
    (void)atexit(remove_private_dir);
}

bool feed_socket(const uint8_t *data, size_t size)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        fprintf(stderr, "feed_socket: socketpair: %s\n", strerror(errno));
        abort();
    }
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += (size_t)n;
    }
    (void)close(ends[1]);
    if (sent < size) {
        (void)close(ends[0]);
        return false;
    }
    socket_handle = ends[0];
    return true;
}

std::string drain_socket()
{
    std::string rest;
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(socket_handle, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        rest.append(chunk, (size_t)n);
    }
    return rest;
}

void clear_private_dir()
{
    if (!have_private_dir) return;
    (void)nftw(private_dir_path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void fuzz_check(bool ok, const char *what)
{
    if (ok) return;
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}
