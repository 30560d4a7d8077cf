// testkit.cpp - files, child processes, loopback sockets, byte comparison and MPEG frame builders
// for tests

#include "testkit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

//==== Files ====

std::string make_temp_dir()
{
    char path[] = "/tmp/kestrune-test-XXXXXX";
    if (mkdtemp(path) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return "";
    }
    return path;
}

// remove_entry: nftw callback for remove_tree; deletes one entry, its contents already gone.
static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    if (remove(path) < 0) ADD_FAILURE() << "remove " << path << ": " << strerror(errno);
    return 0;
}

void remove_tree(const std::string &dir)
{
    const std::string root = "/tmp/";
    if (dir.size() <= root.size() || dir.compare(0, root.size(), root) != 0 ||
        dir.find("..") != std::string::npos) {
        ADD_FAILURE() << "remove_tree refuses " << dir;
        return;
    }
    if (!file_exists(dir)) return;
    if (nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) < 0)
        ADD_FAILURE() << "nftw " << dir << ": " << strerror(errno);
}

std::string read_file(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) return "";
    std::string bytes;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, got);
    (void)fclose(file);
    return bytes;
}

bool file_exists(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> list_files(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) return names;
    struct dirent *entry;
    while ((entry = readdir(listing)) != nullptr) {
        struct stat info;
        if (fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode))
            names.push_back(entry->d_name);
    }
    (void)closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

void write_file(const std::string &path, const std::string &bytes)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        ADD_FAILURE() << "fopen " << path << ": " << strerror(errno);
        return;
    }
    if (fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        ADD_FAILURE() << "fwrite " << path << ": " << strerror(errno);
    if (fclose(file) != 0) ADD_FAILURE() << "fclose " << path << ": " << strerror(errno);
}

//==== Child processes ====

// redirect: open `path` with `flags` onto descriptor `target`. Runs in the forked child, so it
// makes only async-signal-safe calls. Returns false on failure.
static bool redirect(const char *path, int flags, int target)
{
    int fd = open(path, flags, 0644);
    if (fd < 0) return false;
    if (fd != target) {
        if (dup2(fd, target) < 0) return false;
        (void)close(fd);
    }
    return true;
}

// child_exec: the forked child's part of spawn_program; never returns. Standard output goes
// to out_fd when it is not -1, else to out_path. Only async-signal-safe calls, since the test
// process has other threads (the station) at the time of the fork.
[[noreturn]] static void child_exec(char *const argv[], const char *dir, const char *out_path,
                                    int out_fd, const char *err_path)
{
    if (!redirect(err_path, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO)) _exit(126);
    static const char no_start[] = "spawn_program: cannot set up or execute the child\n";
    // Give the program the signal handling it would get from a shell, whatever gtest set.
    sigset_t none;
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    const int reset_signals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD};
    for (int sig : reset_signals)
        (void)sigaction(sig, &default_action, nullptr);
    if (sigemptyset(&none) == 0) (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    const bool out_ready = out_fd >= 0
                               ? dup2(out_fd, STDOUT_FILENO) >= 0
                               : redirect(out_path, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
    if (chdir(dir) == 0 && redirect("/dev/null", O_RDONLY, STDIN_FILENO) && out_ready)
        (void)execv(argv[0], argv);
    (void)!write(STDERR_FILENO, no_start, sizeof no_start - 1);
    _exit(127);
}

child_t spawn_program(const std::string &binary, const std::vector<std::string> &args,
                      const std::string &dir)
{
    return spawn_program_onto(binary, args, dir, -1);
}

child_t spawn_program_onto(const std::string &binary, const std::vector<std::string> &args,
                           const std::string &dir, int out_fd)
{
    child_t c{-1, "", "", ""};
    char io_dir[] = "/tmp/kestrune-io-XXXXXX";
    if (mkdtemp(io_dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return c;
    }
    c.io_dir = io_dir;
    c.out_path = c.io_dir + "/stdout";
    c.err_path = c.io_dir + "/stderr";

    // Everything the child needs is built before the fork; afterwards it may not allocate.
    std::vector<std::string> words;
    words.push_back(binary);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        remove_tree(c.io_dir);
        c.io_dir.clear();
        return c;
    }
    if (pid == 0)
        child_exec(argv.data(), dir.c_str(), c.out_path.c_str(), out_fd, c.err_path.c_str());
    c.pid = pid;
    return c;
}

// wait_exit: wait at most `timeout_ms` until `pid` has ended, without reaping it. Uses a
// process descriptor, which becomes readable at the child's end; without one (old kernels), a
// bounded check every few milliseconds. Returns whether the child has ended.
static bool wait_exit(pid_t pid, int timeout_ms)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        struct pollfd watch;
        watch.fd = pidfd;
        watch.events = POLLIN;
        watch.revents = 0;
        int ready;
        do
            ready = poll(&watch, 1, timeout_ms);
        while (ready < 0 && errno == EINTR);
        (void)close(pidfd);
        return ready > 0;
    }
    const int slice_ms = 5;
    for (int waited = 0; waited <= timeout_ms; waited += slice_ms) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        struct timespec slice = {0, slice_ms * 1000000L};
        (void)nanosleep(&slice, nullptr);
    }
    return false;
}

run_result wait_child(child_t &c, int timeout_ms)
{
    run_result result{-1, false, 0, "", ""};
    if (c.pid <= 0) return result;
    if (!wait_exit(c.pid, timeout_ms)) {
        result.timed_out = true;
        if (kill(c.pid, SIGKILL) < 0) ADD_FAILURE() << "kill: " << strerror(errno);
    }
    int status = 0;
    pid_t reaped;
    do
        reaped = waitpid(c.pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    if (reaped != c.pid) {
        ADD_FAILURE() << "waitpid: " << strerror(errno);
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    c.pid = -1;
    result.out = read_file(c.out_path);
    result.err = read_file(c.err_path);
    if (!c.io_dir.empty()) remove_tree(c.io_dir);
    c.io_dir.clear();
    return result;
}

bool signal_child(const child_t &c, int sig)
{
    if (c.pid <= 0) return false;
    return kill(c.pid, sig) == 0;
}

//==== Loopback sockets ====

int listen_loopback(int backlog, int *port)
{
    int fd = station_listen(0, backlog, port);
    if (fd < 0) ADD_FAILURE() << "listen on 127.0.0.1: " << strerror(errno);
    return fd;
}

int bind_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << strerror(errno);
        return -1;
    }
    const int on = 1;
    struct sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) {
        ADD_FAILURE() << "bind on 127.0.0.1: " << strerror(errno);
        (void)close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in address = loopback_address(port);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

//==== Byte comparison ====

// hex_window: the bytes of `bytes` from `from` to before `to` (clipped to its size) in hex,
// with the byte at `mark` in brackets and "<end>" where the data ends inside the window.
static std::string hex_window(const std::string &bytes, size_t from, size_t to, size_t mark)
{
    std::string text;
    char hex[8];
    for (size_t i = from; i < to && i < bytes.size(); i++) {
        unsigned value = static_cast<unsigned char>(bytes[i]);
        if (i == mark)
            (void)snprintf(hex, sizeof hex, "[%02x]", value);
        else
            (void)snprintf(hex, sizeof hex, "%02x", value);
        if (!text.empty()) text += ' ';
        text += hex;
    }
    if (to > bytes.size()) text += text.empty() ? "<end>" : " <end>";
    return text;
}

::testing::AssertionResult same_bytes(const std::string &expected, const std::string &actual)
{
    if (expected == actual) return ::testing::AssertionSuccess();
    const size_t context = 8;
    size_t common = std::min(expected.size(), actual.size());
    size_t offset = 0;
    while (offset < common && expected[offset] == actual[offset])
        offset++;
    size_t from = offset > context ? offset - context : 0;
    size_t to = offset + context;
    return ::testing::AssertionFailure()
           << "bytes differ: expected " << expected.size() << " bytes, actual " << actual.size()
           << " bytes; first difference at offset " << offset << "\n  expected @" << from << ": "
           << hex_window(expected, from, to, offset) << "\n  actual   @" << from << ": "
           << hex_window(actual, from, to, offset);
}

//==== MPEG frame builders ====

// Filler bytes are taken modulo this, so they run from 0x00 to 0xFE and never reach 0xFF.
static const int FILL_MODULUS = 255;

std::string mpeg_frames(int count, int frame_length, unsigned char b1, unsigned char b2,
                        unsigned char b3, unsigned char fill_seed)
{
    const int header_length = 4;
    if (count < 0 || frame_length < header_length) {
        ADD_FAILURE() << "mpeg_frames: " << count << " frames of " << frame_length << " bytes";
        return "";
    }
    std::string frames;
    frames.reserve(static_cast<size_t>(count) * static_cast<size_t>(frame_length));
    for (int frame = 0; frame < count; frame++) {
        frames += '\xFF';
        frames += static_cast<char>(b1);
        frames += static_cast<char>(b2);
        frames += static_cast<char>(b3);
        // The frame number (two digits in base 255) and the seed, then a frame-dependent ramp.
        const int mark[] = {frame % FILL_MODULUS, frame / FILL_MODULUS % FILL_MODULUS,
                            fill_seed % FILL_MODULUS};
        for (int i = 0; i < frame_length - header_length; i++) {
            int value = i < 3 ? mark[i] : (frame * 131 + i * 7 + fill_seed * 29) % FILL_MODULUS;
            frames += static_cast<char>(value);
        }
    }
    return frames;
}

std::string junk(int length, unsigned char seed)
{
    std::string bytes;
    for (int i = 0; i < length; i++)
        bytes += static_cast<char>((i * 37 + (i >> 5) + seed * 11) % FILL_MODULUS);
    return bytes;
}
