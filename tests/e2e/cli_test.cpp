// cli_test.cpp - the command line through the real binary: usage, options without their value,
// ignored arguments, host and port parsing, the log option and the status line switch

#include "station.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

//==== A plain listener ====
// The port options are observed through the connection they make: a socket listening on
// 127.0.0.1, accepted by the test itself, that reads the request and closes without a reply.

constexpr int HANG_GUARD_MS = 20000; // longest wait for the binary's connection or its request

static const std::string icy_request = "GET / HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n";

// readable: whether fd becomes readable (for a listening socket: a connection waits) within
// timeout_ms.
static bool readable(int fd, int timeout_ms)
{
    struct pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, timeout_ms) == 1;
}

// accept_request: accept one connection on listen_fd, read what the client sends until the
// request is complete, the client closes or the hang guard ends, then close the connection
// without a reply. Sets *accepted; returns the bytes read.
static std::string accept_request(int listen_fd, bool *accepted)
{
    *accepted = false;
    std::string request;
    if (!readable(listen_fd, HANG_GUARD_MS)) return request;
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return request;
    *accepted = true;
    char chunk[256];
    while (request.size() < icy_request.size() && readable(fd, HANG_GUARD_MS)) {
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<size_t>(got));
    }
    (void)close(fd);
    return request;
}

// expand_port: arg with "{port+65536}" and "{port}" replaced by the listener's port numbers.
static std::string expand_port(std::string arg, int port)
{
    const std::pair<std::string, int> tokens[] = {{"{port+65536}", port + 65536}, {"{port}", port}};
    for (const auto &token : tokens) {
        size_t at;
        while ((at = arg.find(token.first)) != std::string::npos)
            arg.replace(at, token.first.size(), std::to_string(token.second));
    }
    return arg;
}

//==== The table ====

static const std::string usage =
    "Usage: kestrune -h <host> -p <port> [-d dir]\n"
    "Options:\n"
    "        -h <host>      - Required: the host name\n"
    "        -p <port>      - Required: the host port, typically 8000\n"
    "        -d <dir>       - Optional: the destination directory\n"
    "        -l <logfile>   - Optional: output everything to a log file <logfile>\n"
    "        -v             - Optional: be extra verbose\n"
    "        -c             - Optional: don't display status counter\n"
    "        -q             - Optional: quiet mode, don't make mp3 files\n"
    "        -s             - Optional: output stream to stdout for mpg123\n";

// Host names that no resolver can know, refused before any query leaves the machine: an empty
// label ("..") or a label longer than 63 characters.
static const std::string host600(600, 'h');
static const std::string host511(511, 'h');
static const std::string empty_host = "unknown host: .\n";
static const std::string no_icy_name = "failed to find icy-name, not a shoutcast stream.\n";
static const std::string refused = std::string("connect failed: ") + strerror(ECONNREFUSED) + "\n";
static const std::string no_log_dir = std::string("[logfile] ") + strerror(ENOENT);
static const std::string path1024(1024, 'l');

// One file the run may leave in its directory: its name and bytes, or nullptr when it must not
// exist. Beyond the files a row names, the run directory must stay empty.
struct expected_file {
    const char *name;
    const char *bytes;
};

// What a row needs of a listener on 127.0.0.1, whose port "{port}" and "{port+65536}" in an
// argument stand for.
enum listener_use {
    NO_LISTENER, // none is started
    NO_CONNECT,  // one is started, and the binary must not connect to it
    CONNECT      // the binary must connect to it and send the ICY request
};

// One row: the arguments and how the run must end. No run of the table writes to stdout.
struct cli_row {
    const char *name;
    std::vector<std::string> args;
    listener_use listener;
    int status;
    std::string err;
    std::vector<expected_file> files;
};

static std::string requires_value(const char *arg)
{
    return std::string("option ") + arg + " requires an argument\n";
}

// clang-format off
static const cli_row cli_rows[] = {
    // Usage.
    {"no arguments print the usage", {}, NO_LISTENER, 2, usage, {}},

    // A value-taking option without its value: status 0, and no connection is made.
    {"-h alone", {"-h"}, NO_LISTENER, 0, requires_value("-h"), {}},
    {"-p last", {"-h", "127.0.0.1", "-p"}, NO_LISTENER, 0, requires_value("-p"), {}},
    {"-d last, no connection made", {"-h", "127.0.0.1", "-p", "{port}", "-d"},
     NO_CONNECT, 0, requires_value("-d"), {}},
    {"-l last", {"-l"}, NO_LISTENER, 0, requires_value("-l"), {}},
    {"-h followed by -p 8000", {"-h", "-p", "8000"}, NO_LISTENER, 0, requires_value("-h"), {}},
    {"-d value beginning with a dash", {"-h", "127.0.0.1", "-p", "{port}", "-d", "-music"},
     NO_CONNECT, 0, requires_value("-d"), {}},
    {"-l value beginning with a dash", {"-l", "-run.log"}, NO_LISTENER, 0, requires_value("-l"),
     {{"-run.log", nullptr}}},
    {"-hradio alone names -hradio", {"-hradio"}, NO_LISTENER, 0, requires_value("-hradio"), {}},
    {"-hradio before an option", {"-hradio", "-v"}, NO_LISTENER, 0, requires_value("-hradio"), {}},
    {"the whole argument is named", {"-pport"}, NO_LISTENER, 0, requires_value("-pport"), {}},

    // Only the second character counts; other letters and non-options are ignored.
    {"-hx takes the next argument", {"-hx", "glued..invalid"}, NO_LISTENER, 0,
     "unknown host: glued..invalid.\n", {}},
    {"ignored arguments around the options",
     {"-x", "radio", "-", "-h", "kept..invalid", "-y", "station", "-"}, NO_LISTENER, 0,
     "unknown host: kept..invalid.\n", {}},
    {"ignored arguments consume nothing", {"-h", "127.0.0.1", "-x", "-p", "{port}", "-", "radio"},
     CONNECT, 0, no_icy_name, {}},
    {"only -v: empty host", {"-v"}, NO_LISTENER, 0, empty_host, {}},
    {"flags alone: empty host", {"-c", "-q", "-s", "-verbose"}, NO_LISTENER, 0, empty_host, {}},
    {"empty -h value", {"-h", ""}, NO_LISTENER, 0, empty_host, {}},
    {"empty -d value accepted", {"-d", "", "-h", "dir..invalid"}, NO_LISTENER, 0,
     "unknown host: dir..invalid.\n", {}},

    // Host.
    {"last -h wins", {"-h", "first..invalid", "-h", "second..invalid"}, NO_LISTENER, 0,
     "unknown host: second..invalid.\n", {}},
    {"host of 600 characters cut to 511", {"-h", host600}, NO_LISTENER, 0,
     "unknown host: " + host511 + ".\n", {}},
    {"host of 511 characters kept whole", {"-h", host511}, NO_LISTENER, 0,
     "unknown host: " + host511 + ".\n", {}},

    // Port: read as a decimal number, no range check; the connection uses its low 16 bits.
    {"port with trailing letters reads its digits", {"-h", "127.0.0.1", "-p", "{port}x"},
     CONNECT, 0, no_icy_name, {}},
    {"port with leading blanks and a plus sign", {"-h", "127.0.0.1", "-p", "  +{port}"},
     CONNECT, 0, no_icy_name, {}},
    {"port with a leading zero is still decimal", {"-h", "127.0.0.1", "-p", "0{port}"},
     CONNECT, 0, no_icy_name, {}},
    {"port above 65535 uses its low 16 bits", {"-h", "127.0.0.1", "-p", "{port+65536}"},
     CONNECT, 0, no_icy_name, {}},
    {"port abc reads as 0", {"-h", "127.0.0.1", "-p", "abc"}, NO_CONNECT, 0, refused, {}},
    {"no -p: port 0", {"-h", "127.0.0.1"}, NO_CONNECT, 0, refused, {}},
    {"last -p wins: the listener", {"-h", "127.0.0.1", "-p", "abc", "-p", "{port}"},
     CONNECT, 0, no_icy_name, {}},
    {"last -p wins: port 0", {"-h", "127.0.0.1", "-p", "{port}", "-p", "abc"},
     NO_CONNECT, 0, refused, {}},

    // Log file.
    {"-l logs the failure", {"-l", "run.log", "-h", ""}, NO_LISTENER, 0, empty_host,
     {{"run.log", "unknown host: .\n"}}},
    {"-l before a missing value logs the refusal", {"-l", "run.log", "-h"}, NO_LISTENER, 0,
     requires_value("-h"), {{"run.log", "option -h requires an argument\n"}}},
    {"missing value before -l: nothing logged", {"-h", "-l", "run.log"}, NO_LISTENER, 0,
     requires_value("-h"), {{"run.log", nullptr}}},
    {"last -l wins", {"-l", "first.log", "-l", "run.log", "-h", ""}, NO_LISTENER, 0, empty_host,
     {{"first.log", nullptr}, {"run.log", "unknown host: .\n"}}},
    {"-l inside a missing directory", {"-l", "missing/run.log", "-h", ""}, NO_LISTENER, 0,
     no_log_dir + empty_host, {}},
    {"-l path of 1024 characters refused", {"-l", path1024, "-h", ""}, NO_LISTENER, 0,
     "logfile path to long\n" + empty_host, {}},
    {"-l path refused keeps the earlier", {"-l", "run.log", "-l", path1024, "-h", ""},
     NO_LISTENER, 0, "logfile path to long\n" + empty_host,
     {{"run.log", "logfile path to long\nunknown host: .\n"}}},
};
// clang-format on

TEST(CliTest, CommandLineTable)
{
    for (const cli_row &row : cli_rows) {
        SCOPED_TRACE(row.name);
        std::string dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        int port = 0;
        int listen_fd = -1;
        if (row.listener != NO_LISTENER) {
            listen_fd = listen_loopback(4, &port);
            ASSERT_GE(listen_fd, 0);
        }
        std::vector<std::string> args;
        for (const std::string &arg : row.args)
            args.push_back(expand_port(arg, port));

        child_t child = spawn_kestrune(args, dir);
        if (row.listener == CONNECT) {
            bool accepted = false;
            std::string request = accept_request(listen_fd, &accepted);
            EXPECT_TRUE(accepted) << "no connection to port " << port;
            EXPECT_TRUE(same_bytes(icy_request, request));
        }
        run_result result = wait_child(child, HANG_GUARD_MS);
        if (row.listener == NO_CONNECT) {
            EXPECT_FALSE(readable(listen_fd, 0)) << "a connection was made to port " << port;
        }
        if (listen_fd >= 0) (void)close(listen_fd);

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.term_signal, 0);
        EXPECT_EQ(result.status, row.status);
        EXPECT_TRUE(same_bytes("", result.out)) << "stdout";
        EXPECT_TRUE(same_bytes(row.err, result.err)) << "stderr";
        std::vector<std::string> present;
        for (const expected_file &file : row.files) {
            std::string path = dir + "/" + file.name;
            if (file.bytes == nullptr) {
                EXPECT_FALSE(file_exists(path)) << file.name;
                continue;
            }
            EXPECT_TRUE(same_bytes(file.bytes, read_file(path))) << file.name;
            present.push_back(file.name);
        }
        std::sort(present.begin(), present.end());
        EXPECT_EQ(list_files(dir), present);
        remove_tree(dir);
    }
}

TEST(CliTest, LogAppendsAcrossRuns)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        run_result result = run_kestrune({"-l", "run.log", "-h", ""}, dir, HANG_GUARD_MS);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, empty_host);
    }
    EXPECT_TRUE(same_bytes(empty_host + empty_host, read_file(dir + "/run.log")));
    remove_tree(dir);
}

//==== The status line switch ====
// -l turns the status line off exactly as -c does. Seen through a short stream with one title,
// recorded in quiet mode (no track files): with the counter on, the track shows as a status line
// on stderr; with it off, as one line on stdout.

// run_against_station: run kestrune -q against a station that plays one titled block and closes,
// with `extra` arguments before the host and port.
static run_result run_against_station(const std::vector<std::string> &extra, const std::string &dir)
{
    std::string stream = icy_header("Radio X", 16) + junk(16, 1) + title_block("Song A") +
                         junk(16, 2) + std::string(1, '\0');
    station_t *station = station_start({await_request(), send_bytes(stream), close_connection()});
    if (station == nullptr) {
        ADD_FAILURE() << "station_start failed";
        return run_result{-1, false, 0, "", ""};
    }
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-h", "127.0.0.1", "-p", std::to_string(station_port(station))});
    run_result result = run_kestrune(args, dir, HANG_GUARD_MS);
    EXPECT_TRUE(same_bytes(icy_request, station_request(station)));
    station_stop(station);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    return result;
}

TEST(CliTest, LogOptionTurnsTheStatusLineOffAsCounterOptionDoes)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    run_result counter_on = run_against_station({}, dir);
    run_result with_c = run_against_station({"-c"}, dir);
    run_result with_l = run_against_station({"-l", "run.log"}, dir);

    EXPECT_NE(counter_on.err.find("Current Track: Song A ["), std::string::npos) << counter_on.err;
    EXPECT_EQ(counter_on.out.find("Current Track:"), std::string::npos) << counter_on.out;
    EXPECT_NE(with_c.out.find("Current Track: Song A\n"), std::string::npos) << with_c.out;
    EXPECT_EQ(with_c.err.find("Current Track:"), std::string::npos) << with_c.err;
    EXPECT_TRUE(same_bytes(with_c.out, with_l.out)) << "stdout of -l against -c";
    EXPECT_TRUE(same_bytes(with_c.err, with_l.err)) << "stderr of -l against -c";
    EXPECT_TRUE(file_exists(dir + "/run.log"));
    remove_tree(dir);
}
