// shutdown_connect_test.cpp - end-to-end test of SIGINT/SIGTERM while the connect itself is
// still waiting for the server's answer: the classic form, a URL, an https URL before its
// handshake, and the connect that a redirect or a playlist entry leads to

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

namespace
{

// connects_pending: how many TCP sockets of this machine are in SYN-SENT towards 127.0.0.1
// at `port` (state 02 in /proc/net/tcp, whose addresses are hexadecimal).
int connects_pending(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    char remote[32];
    (void)snprintf(remote, sizeof remote, "0100007F:%04X", port);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (peer == remote && state == "02") count++;
    }
    return count;
}

// wait_for_pending_connect: true once a connect to `port` is in progress (bounded).
bool wait_for_pending_connect(int port)
{
    for (int i = 0; i < 2000; i++) {
        if (connects_pending(port) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// How the recorder is led to the port that never answers.
enum connect_via {
    CLASSIC,        // -h and -p
    URL,            // http://127.0.0.1:PORT/live
    HTTPS_URL,      // https://127.0.0.1:PORT/live: the signal comes before any handshake
    REDIRECT,       // a station's 302 to http://127.0.0.1:PORT/live
    PLAYLIST_ENTRY, // a station's playlist whose one entry is http://127.0.0.1:PORT/live
};

struct ConnectRow {
    const char *name;
    int sig;
    connect_via via;
    std::string verbose; // what -v says before the signal, "{port}" the silent port's and
                         // "{station}" the station's
};

const ConnectRow connect_rows[] = {
    {"sigint", SIGINT, CLASSIC, ""},
    {"sigterm", SIGTERM, CLASSIC, ""},
    {"url", SIGINT, URL, ""},
    {"https_url", SIGTERM, HTTPS_URL, ""},
    {"after_a_redirect", SIGINT, REDIRECT, "redirected to http://127.0.0.1:{port}/live\n"},
    {"playlist_entry", SIGTERM, PLAYLIST_ENTRY,
     "playlist http://127.0.0.1:{station}/list.m3u: 1 entry\n"
     "trying playlist entry 1: http://127.0.0.1:{port}/live\n"},
};

// fill: text with "{port}" the silent port and "{station}" the station's.
std::string fill(std::string text, int silent, int station_at)
{
    const std::string token = "{station}";
    for (size_t at; (at = text.find(token)) != std::string::npos;)
        text.replace(at, token.size(), std::to_string(station_at));
    return expand(text, silent);
}

// PrintTo: a row shows in failure messages by its name, not as a byte dump.
void PrintTo(const ConnectRow &row, std::ostream *os)
{
    *os << row.name;
}

class ShutdownDuringConnect : public ::testing::TestWithParam<ConnectRow>
{
  protected:
    void TearDown() override
    {
        station_stop(station);
    }

    // arguments: the recorder's arguments that lead it to the port `silent` as `via` says,
    // -v among them. A row that goes through a station starts it first, answering its one
    // request with the way to http://127.0.0.1:silent/live. Empty when the station failed.
    std::vector<std::string> arguments(connect_via via, int silent)
    {
        const std::string port = std::to_string(silent);
        const std::string live = "http://127.0.0.1:" + port + "/live";
        if (via == CLASSIC) return {"-h", "127.0.0.1", "-p", port, "-v"};
        if (via == URL) return {live, "-v"};
        if (via == HTTPS_URL) return {"https://127.0.0.1:" + port + "/live", "-v"};
        const std::string target = via == REDIRECT ? "/go" : "/list.m3u";
        const std::string answer = via == REDIRECT
                                       ? "HTTP/1.0 302 Found\r\nLocation: " + live + "\r\n\r\n"
                                       : playlist_answer("audio/x-mpegurl", live + "\n");
        // The system picks the station's port from its ephemeral range: five digits.
        station = station_start({await_request((int)url_request(target, "127.0.0.1:00000").size()),
                                 send_bytes(answer), close_connection()});
        if (station == nullptr) return {};
        return {"http://127.0.0.1:" + std::to_string(station_port(station)) + target, "-v"};
    }

    station_t *station = nullptr; // the station that leads to the port, when the row has one
};

// A station that never answers the connect must not hold the recorder, however it was led
// there: the signal ends the wait at once, prints its line, says nothing else, touches no file
// and exits with status 0.
TEST_P(ShutdownDuringConnect, EndsTheWaitAtOnce)
{
    const ConnectRow &row = GetParam();
    int port = 0;
    int filler = -1;
    int listener = listen_full(&port, &filler);
    ASSERT_GE(listener, 0) << "cannot set up a listener with a full queue";
    const std::vector<std::string> args = arguments(row.via, port);
    ASSERT_FALSE(args.empty()) << "the station did not start";
    const std::string dir = make_temp_dir();

    child_t child = spawn_kestrune(args, dir);
    const bool pending = wait_for_pending_connect(port);
    const bool sent = pending && signal_child(child, row.sig);
    run_result result = wait_child(child, 20000);

    close(filler);
    close(listener);
    EXPECT_TRUE(list_files(dir).empty());
    remove_tree(dir);
    ASSERT_TRUE(pending) << "the recorder's connect never showed as in progress";
    EXPECT_TRUE(sent);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.status);
    const int station_at = station != nullptr ? station_port(station) : 0;
    EXPECT_EQ(fill(row.verbose, port, station_at) + "\ncaught sig: " + std::to_string(row.sig) +
                  ", bailing\nshutting down..\ndone shutting down..\n",
              result.out);
    EXPECT_EQ("", result.err);
}

INSTANTIATE_TEST_SUITE_P(Shutdown, ShutdownDuringConnect, ::testing::ValuesIn(connect_rows),
                         row_name());

} // namespace
