// cli_test.cpp - the command line through the real binary: usage, --help and --version, options
// without their value, ignored arguments, host and port parsing, the log option, the status line
// switch, the exit status of a run and the log of a recording

#include "e2e_helpers.h"
#include "station.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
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
    "       kestrune http[s]://host[:port][/path][?query] [-d dir]\n"
    "Options:\n"
    "        <URL>          - the stream URL, instead of -h and -p (no -h or -p with it);\n"
    "                         redirects and .pls, .m3u, .xspf playlists are followed,\n"
    "                         https:// certificates verified\n"
    "        -h <host>      - Required: the host name\n"
    "        -p <port>      - Required: the host port, typically 8000\n"
    "        -d <dir>       - Optional: the destination directory\n"
    "        -l <logfile>   - Optional: output everything to a log file <logfile>\n"
    "        -v             - Optional: be extra verbose\n"
    "        -c             - Optional: don't display status counter\n"
    "        -q             - Optional: quiet mode, don't make mp3 files\n"
    "        -k             - Optional: write tracks in <dir>/incomplete, move whole songs\n"
    "                         out of it into <dir>\n"
    "        -s             - Optional: output stream to stdout for mpg123\n"
    "        -i             - Optional: begin each track with an ID3v2.4 tag\n"
    "        -r             - Optional: reconnect whenever the stream ends, until a signal\n"
    "        -t <seconds>   - Optional: a stream silent this long has stalled (30)\n"
    "        -o <ms>        - Optional: move every cut between tracks by this much audio,\n"
    "                         -30000 to 30000 (later when positive)\n"
    "        -T <seconds>   - Optional: end the run after this many seconds\n"
    "        -e <charset>   - Optional: the titles' charset (else UTF-8, or Windows-1252)\n"
    "        --help         - print this text and exit\n"
    "        --version      - print the version and exit\n"
    "Records MPEG audio into Title.mp3 and AAC in ADTS frames into Title.aac, from ICY\n"
    "streams and HLS playlists; Ogg, Opus, FLAC and fragmented MP4 are not recorded.\n";

// Host names that no resolver can know, refused before any query leaves the machine: an empty
// label ("..") or a label longer than 63 characters.
static const std::string host600(600, 'h');
static const std::string host511(511, 'h');
static const std::string log_host = "unknown host: log..invalid.\n";
static const std::string log_refused_then_host = "logfile path to long\n" + log_host;
static const std::string no_icy_name = "failed to find icy-name, not a shoutcast stream.\n";
static const std::string refused = std::string("connect failed: ") + strerror(ECONNREFUSED) + "\n";
static const std::string no_log_dir = std::string("[logfile] ") + strerror(ENOENT) + "\n";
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

// One row: the arguments and how the run must end. Only --help and --version write to stdout.
struct cli_row {
    const char *name;
    std::vector<std::string> args;
    listener_use listener;
    int status;
    std::string err;
    std::vector<expected_file> files;
    std::string out = ""; // standard output
};

static std::string requires_value(const char *arg)
{
    return std::string("option ") + arg + " requires an argument\n";
}

// The usage text, after the reason when there is one, and status 2: no connection is made.
static std::string usage_after(const std::string &reason)
{
    return reason + usage;
}

// clang-format off
static const cli_row cli_rows[] = {
    // Usage errors: status 2, the usage text, no connection.
    {"no_arguments", {}, NO_LISTENER, 2, usage, {}},
    {"h_last", {"-p", "{port}", "-h"}, NO_CONNECT, 2, usage_after(requires_value("-h")), {}},
    {"h_followed_by_p", {"-h", "-p", "{port}"}, NO_CONNECT, 2, usage_after(requires_value("-h")),
     {}},
    {"p_last", {"-h", "127.0.0.1", "-p"}, NO_LISTENER, 2, usage_after(requires_value("-p")), {}},
    {"d_last", {"-h", "127.0.0.1", "-p", "{port}", "-d"}, NO_CONNECT, 2,
     usage_after(requires_value("-d")), {}},
    {"l_last", {"-h", "127.0.0.1", "-p", "{port}", "-l"}, NO_CONNECT, 2,
     usage_after(requires_value("-l")), {}},
    {"d_value_beginning_with_a_dash", {"-h", "127.0.0.1", "-p", "{port}", "-d", "-music"},
     NO_CONNECT, 2, usage_after(requires_value("-d")), {}},
    {"l_value_beginning_with_a_dash", {"-l", "-run.log", "-h", "127.0.0.1", "-p", "{port}"},
     NO_CONNECT, 2, usage_after(requires_value("-l")), {{"-run.log", nullptr}}},
    {"hradio_alone_names_hradio", {"-hradio"}, NO_LISTENER, 2,
     usage_after(requires_value("-hradio")), {}},
    {"hradio_before_an_option", {"-hradio", "-v"}, NO_LISTENER, 2,
     usage_after(requires_value("-hradio")), {}},
    {"the_whole_argument_is_named", {"-pport"}, NO_LISTENER, 2,
     usage_after(requires_value("-pport")), {}},
    {"no_host", {"-p", "{port}"}, NO_CONNECT, 2, usage, {}},
    {"empty_host", {"-h", "", "-p", "{port}"}, NO_CONNECT, 2, usage, {}},
    {"flags_alone", {"-c", "-q", "-s", "-verbose"}, NO_LISTENER, 2, usage, {}},
    {"no_p", {"-h", "127.0.0.1"}, NO_LISTENER, 2, usage, {}},
    // A stall time is a whole number of seconds, 1 to a day.
    {"t_last", {"-h", "127.0.0.1", "-p", "{port}", "-t"}, NO_CONNECT, 2,
     usage_after(requires_value("-t")), {}},
    {"t_0", {"-h", "127.0.0.1", "-p", "{port}", "-t", "0"}, NO_CONNECT, 2,
     usage_after("invalid stall time: 0 (whole seconds, 1 to 86400)\n"), {}},
    {"t_with_trailing_letters", {"-t", "5s", "-h", "127.0.0.1", "-p", "{port}"}, NO_CONNECT, 2,
     usage_after("invalid stall time: 5s (whole seconds, 1 to 86400)\n"), {}},
    {"t_above_a_day", {"-t", "86401", "-h", "127.0.0.1", "-p", "{port}"}, NO_CONNECT, 2,
     usage_after("invalid stall time: 86401 (whole seconds, 1 to 86400)\n"), {}},
    // A cut offset is a whole number of milliseconds, -30000 to 30000; unlike any other value
    // it may begin with "-".
    {"o_last", {"-h", "127.0.0.1", "-p", "{port}", "-o"}, NO_CONNECT, 2,
     usage_after(requires_value("-o")), {}},
    {"o_below_the_bound", {"-o", "-30001", "-h", "127.0.0.1", "-p", "{port}"}, NO_CONNECT, 2,
     usage_after("invalid cut offset: -30001 (whole milliseconds, -30000 to 30000)\n"), {}},
    {"o_above_the_bound", {"-o", "30001", "-h", "127.0.0.1", "-p", "{port}"}, NO_CONNECT, 2,
     usage_after("invalid cut offset: 30001 (whole milliseconds, -30000 to 30000)\n"), {}},
    {"o_with_a_unit", {"-o", "-500ms", "-h", "127.0.0.1", "-p", "{port}"}, NO_CONNECT, 2,
     usage_after("invalid cut offset: -500ms (whole milliseconds, -30000 to 30000)\n"), {}},
    {"o_takes_an_option_as_its_value", {"-h", "127.0.0.1", "-p", "{port}", "-o", "-c"},
     NO_CONNECT, 2, usage_after("invalid cut offset: -c (whole milliseconds, -30000 to 30000)\n"),
     {}},
    // A time limit is a whole number of seconds, 1 to 31 days; one in range lets the run go on
    // to connect. A negative number begins with '-', so it is no value at all.
    {"T_last", {"-h", "127.0.0.1", "-p", "{port}", "-T"}, NO_CONNECT, 2,
     usage_after(requires_value("-T")), {}},
    {"T_0", {"-h", "127.0.0.1", "-p", "{port}", "-T", "0"}, NO_CONNECT, 2,
     usage_after("invalid time limit: 0 (whole seconds, 1 to 2678400)\n"), {}},
    {"T_1", {"-T", "1", "-h", "127.0.0.1", "-p", "{port}"}, CONNECT, 1, no_icy_name, {}},
    {"T_31_days", {"-T", "2678400", "-h", "127.0.0.1", "-p", "{port}"}, CONNECT, 1, no_icy_name,
     {}},
    {"T_above_31_days", {"-T", "2678401", "-h", "127.0.0.1", "-p", "{port}"}, NO_CONNECT, 2,
     usage_after("invalid time limit: 2678401 (whole seconds, 1 to 2678400)\n"), {}},
    {"T_far_above_any_number", {"-T", "99999999999999999999", "-h", "127.0.0.1", "-p", "{port}"},
     NO_CONNECT, 2,
     usage_after("invalid time limit: 99999999999999999999 (whole seconds, 1 to 2678400)\n"), {}},
    {"T_negative", {"-T", "-5", "-h", "127.0.0.1", "-p", "{port}"}, NO_CONNECT, 2,
     usage_after(requires_value("-T")), {}},
    {"T_with_trailing_letters", {"-T", "10x", "-h", "127.0.0.1", "-p", "{port}"}, NO_CONNECT, 2,
     usage_after("invalid time limit: 10x (whole seconds, 1 to 2678400)\n"), {}},
    {"T_empty", {"-T", "", "-h", "127.0.0.1", "-p", "{port}"}, NO_CONNECT, 2,
     usage_after("invalid time limit:  (whole seconds, 1 to 2678400)\n"), {}},
    {"T_is_not_t", {"-t", "5", "-T", "86401", "-h", "127.0.0.1", "-p", "{port}"}, CONNECT, 1,
     no_icy_name, {}},
    // A charset is one iconv knows; UTF-8 is always known.
    {"e_last", {"-h", "127.0.0.1", "-p", "{port}", "-e"}, NO_CONNECT, 2,
     usage_after(requires_value("-e")), {}},
    {"e_unknown", {"-e", "KLINGON-8", "-h", "127.0.0.1", "-p", "{port}"}, NO_CONNECT, 2,
     usage_after("unknown charset: KLINGON-8 (iconv -l lists the known ones)\n"), {}},
    {"e_empty", {"-h", "127.0.0.1", "-p", "{port}", "-e", ""}, NO_CONNECT, 2,
     usage_after("unknown charset:  (iconv -l lists the known ones)\n"), {}},
    {"e_known_charset_connects", {"-e", "cp1251", "-h", "127.0.0.1", "-p", "{port}"}, CONNECT, 1,
     no_icy_name, {}},
    {"e_utf8_connects", {"-h", "127.0.0.1", "-p", "{port}", "-e", "UTF-8"}, CONNECT, 1,
     no_icy_name, {}},
    // The usage text goes to standard error only; the refusal before it is logged.
    {"l_before_a_missing_value_logs_the_refusal", {"-l", "run.log", "-h"}, NO_LISTENER, 2,
     usage_after(requires_value("-h")), {{"run.log", "option -h requires an argument\n"}}},
    {"missing_value_before_l_nothing_logged", {"-h", "-l", "run.log"}, NO_LISTENER, 2,
     usage_after(requires_value("-h")), {{"run.log", nullptr}}},

    // --help and --version answer on standard output with status 0, wherever they stand, and
    // make no connection; the version is the project's, 1.0.0.
    {"help", {"--help"}, NO_LISTENER, 0, "", {}, usage},
    {"version", {"--version"}, NO_LISTENER, 0, "", {}, "kestrune 1.0.0\n"},
    {"help_after_a_whole_command_line", {"-h", "127.0.0.1", "-p", "{port}", "-s", "--help"},
     NO_CONNECT, 0, "", {}, usage},
    {"version_before_a_missing_value", {"--version", "-h"}, NO_LISTENER, 0, "", {},
     "kestrune 1.0.0\n"},
    {"help_as_the_value_of_h_is_a_missing_value", {"-h", "--help"}, NO_LISTENER, 2,
     usage_after(requires_value("-h")), {}},
    {"help_is_not_logged", {"-l", "run.log", "--help"}, NO_LISTENER, 0, "", {{"run.log", nullptr}},
     usage},

    // Only the second character counts; other letters and non-options are ignored. A failure
    // after the command line is status 1.
    {"hx_takes_the_next_argument", {"-hx", "glued..invalid", "-p", "8000"}, NO_LISTENER, 1,
     "unknown host: glued..invalid.\n", {}},
    {"ignored_arguments_around_the_options",
     {"-x", "radio", "-", "-h", "kept..invalid", "-y", "station", "-p", "8000", "-"}, NO_LISTENER,
     1, "unknown host: kept..invalid.\n", {}},
    {"ignored_arguments_consume_nothing",
     {"-h", "127.0.0.1", "-x", "-p", "{port}", "-", "radio"}, CONNECT, 1, no_icy_name, {}},
    {"empty_d_value_accepted", {"-d", "", "-h", "dir..invalid", "-p", "8000"}, NO_LISTENER, 1,
     "unknown host: dir..invalid.\n", {}},
    {"o_bounds_accepted", {"-o", "-30000", "-o", "30000", "-h", "off..invalid", "-p", "8000"},
     NO_LISTENER, 1, "unknown host: off..invalid.\n", {}},

    // Host.
    {"last_h_wins", {"-h", "first..invalid", "-h", "second..invalid", "-p", "8000"}, NO_LISTENER,
     1, "unknown host: second..invalid.\n", {}},
    {"host_of_600_characters_cut_to_511", {"-h", host600, "-p", "8000"}, NO_LISTENER, 1,
     "unknown host: " + host511 + ".\n", {}},
    {"host_of_511_characters_kept_whole", {"-h", host511, "-p", "8000"}, NO_LISTENER, 1,
     "unknown host: " + host511 + ".\n", {}},

    // Port: read as a decimal number, no range check; the connection uses its low 16 bits.
    {"port_with_trailing_letters_reads_its_digits", {"-h", "127.0.0.1", "-p", "{port}x"},
     CONNECT, 1, no_icy_name, {}},
    {"port_with_leading_blanks_and_a_plus_sign", {"-h", "127.0.0.1", "-p", "  +{port}"},
     CONNECT, 1, no_icy_name, {}},
    {"port_with_a_leading_zero_is_still_decimal", {"-h", "127.0.0.1", "-p", "0{port}"},
     CONNECT, 1, no_icy_name, {}},
    {"port_above_65535_uses_its_low_16_bits", {"-h", "127.0.0.1", "-p", "{port+65536}"},
     CONNECT, 1, no_icy_name, {}},
    {"port_abc_reads_as_0", {"-h", "127.0.0.1", "-p", "abc"}, NO_CONNECT, 1, refused, {}},
    {"last_p_wins_the_listener", {"-h", "127.0.0.1", "-p", "abc", "-p", "{port}"},
     CONNECT, 1, no_icy_name, {}},
    {"last_p_wins_port_0", {"-h", "127.0.0.1", "-p", "{port}", "-p", "abc"},
     NO_CONNECT, 1, refused, {}},

    // Log file.
    {"l_logs_the_failure", {"-l", "run.log", "-h", "log..invalid", "-p", "8000"}, NO_LISTENER, 1,
     log_host, {{"run.log", log_host.c_str()}}},
    {"last_l_wins", {"-l", "first.log", "-l", "run.log", "-h", "log..invalid", "-p", "8000"},
     NO_LISTENER, 1, log_host, {{"first.log", nullptr}, {"run.log", log_host.c_str()}}},
    {"l_inside_a_missing_directory",
     {"-l", "missing/run.log", "-h", "log..invalid", "-p", "8000"}, NO_LISTENER, 1,
     no_log_dir + log_host, {}},
    {"l_path_of_1024_characters_refused", {"-l", path1024, "-h", "log..invalid", "-p", "8000"},
     NO_LISTENER, 1, "logfile path to long\n" + log_host, {}},
    {"l_path_refused_keeps_the_earlier",
     {"-l", "run.log", "-l", path1024, "-h", "log..invalid", "-p", "8000"}, NO_LISTENER, 1,
     "logfile path to long\n" + log_host, {{"run.log", log_refused_then_host.c_str()}}},
};
// clang-format on

// PrintTo: a failing row is shown by its name, not as a dump of its bytes.
static void PrintTo(const cli_row &row, std::ostream *os)
{
    *os << row.name;
}

class CommandLineTable : public ::testing::TestWithParam<cli_row>
{
};

TEST_P(CommandLineTable, StatusMessagesAndFiles)
{
    const cli_row &row = GetParam();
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
    // The binary has ended: a connection it made would be waiting in the queue by now.
    if (row.listener == NO_CONNECT) {
        EXPECT_FALSE(readable(listen_fd, 0)) << "a connection was made to port " << port;
    }
    if (listen_fd >= 0) (void)close(listen_fd);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.status, row.status);
    EXPECT_TRUE(same_bytes(row.out, result.out)) << "stdout";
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

INSTANTIATE_TEST_SUITE_P(Cli, CommandLineTable, ::testing::ValuesIn(cli_rows), row_name());

TEST(CliTest, LogAppendsAcrossRuns)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        run_result result =
            run_kestrune({"-l", "run.log", "-h", "log..invalid", "-p", "8000"}, dir, HANG_GUARD_MS);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, log_host);
    }
    EXPECT_TRUE(same_bytes(log_host + log_host, read_file(dir + "/run.log")));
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
    EXPECT_EQ(result.status, 1); // the station closing ends the run as a failure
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

//==== Exit status of a run ====
// 0 after SIGINT/SIGTERM, 1 after any failure: the server closing the stream is one. Seen
// through a short quiet recording (-q -c: no files, no status line) of one titled block.

static const std::string one_block = icy_header("Radio X", 16) + junk(16, 1) +
                                     title_block("Song A") + junk(16, 2) + std::string(1, '\0');

// How the station ends the stream after one_block: an orderly close, a reset, or holding it
// open until the test's signal.
enum stream_end { END_CLOSE, END_RESET, END_SIGNAL };

struct exit_row {
    const char *name;
    stream_end end;
    int status;
    std::string out_tail; // what standard output ends with after the start and the track line
    std::string err;
};

static const exit_row exit_rows[] = {
    {"signal", END_SIGNAL, 0, caught_line(SIGTERM), ""},
    {"server_closes", END_CLOSE, 1, "", "error in read: the server closed the connection\n"},
    {"server_resets", END_RESET, 1, "",
     std::string("error in read: ") + strerror(ECONNRESET) + "\n"},
};

static void PrintTo(const exit_row &row, std::ostream *os)
{
    *os << row.name;
}

class ExitStatus : public RecorderTest, public ::testing::WithParamInterface<exit_row>
{
};

TEST_P(ExitStatus, OfHowTheRunEnds)
{
    const exit_row &row = GetParam();
    std::vector<station_step> script = {await_request(), send_bytes(one_block),
                                        raise_event("sent")};
    if (row.end == END_CLOSE) script.push_back(close_connection());
    if (row.end == END_RESET) script.push_back(reset_connection());
    if (row.end == END_SIGNAL) script.push_back(hold_open());
    start_station(script);
    spawn_recorder({"-q", "-c"});
    if (row.end == END_SIGNAL) {
        ASSERT_TRUE(station_wait_event(station, "sent", HANG_GUARD_MS));
        ASSERT_TRUE(wait_until([&] { return child_out().find("Song A\n") != std::string::npos; }));
        ASSERT_TRUE(signal_child(child, SIGTERM));
    }
    run_result r = finish_recorder();

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.term_signal);
    EXPECT_EQ(row.status, r.status);
    EXPECT_TRUE(same_bytes(console_start(16, icy_header("Radio X", 16)) +
                               "Current Track: Song A\n" + row.out_tail,
                           r.out));
    EXPECT_TRUE(same_bytes(row.err, r.err));
    expect_files("", {});
}

INSTANTIATE_TEST_SUITE_P(Cli, ExitStatus, ::testing::ValuesIn(exit_rows), row_name());

//==== The log of a recording ====

// A verbose recording with -l: the log holds every message, the verbose ones included, in the
// order the console got them, stdout and stderr interleaved. The stream has 24-byte frames
// from audio byte 0 to 480, 100 bytes of junk, frames again from 580 to 1300, blocks of 200,
// the title One after block 1 (at 200) and Two after block 4 (at 800), and ends after 100
// bytes of block 7:
//   One: frame 192..216 straddles its title and goes nowhere; 216..456 (240 bytes), the chain
//        breaks at 480, dropping the frame 456..480 that no header confirms, and resumes at 580
//        after 124 bytes, 580..796; Two's title at 800 ends it with 240 + 216 = 456 bytes, the
//        216 completed in block 4 (the resumed run).
//   Two: 796..1300, 504 bytes, the last 120 of them completed by the 100 bytes of block 7.
class CliRecording : public RecorderTest
{
};

TEST_F(CliRecording, LogHoldsTheConsoleOutputInOrder)
{
    const std::string audio = frames_24(20) + junk(100, 5) + frames_24(30, 1);
    const std::string header = icy_header("Logged", 200);
    start_station({await_request(),
                   send_bytes(header + icy_body(audio, 200,
                                                {{1, title_block("One")}, {4, title_block("Two")}}),
                              5, 2),
                   close_connection()});

    run_result r = run_recorder({"-v", "-l", "run.log"});

    const std::string before_close =
        console_start(200, header) + first_frame_lines(0, FRAME_24) + "Current Track: One\n" +
        "frame chain broken at audio byte 480, 1 damaged frame dropped\n" +
        first_frame_lines(580, FRAME_24) +
        "frame chain resumed at audio byte 580, 124 bytes skipped\n" +
        ending_lines(216, 200, 456, FRAME_24) + "Current Track: Two\n";
    const std::string closed = "error in read: the server closed the connection\n";
    const std::string after_close = ending_lines(120, 100, 504, FRAME_24);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(same_bytes(before_close + after_close, r.out)) << "standard output";
    EXPECT_TRUE(same_bytes(closed, r.err)) << "standard error";
    EXPECT_TRUE(same_bytes(before_close + closed + after_close, read_file(path("run.log"))))
        << "the log";
    expect_files("", {{"One.mp3", audio.substr(216, 240) + audio.substr(580, 216)},
                      {"Two.mp3", audio.substr(796, 504)},
                      {"run.log", before_close + closed + after_close}});
}
