// shutdown_connect_test.cpp - end-to-end test of SIGINT/SIGTERM while the connect itself is
// still waiting for the server's answer

#include "testkit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace
{

// listen_full: a listening socket on 127.0.0.1 whose accept queue is already full (backlog 0,
// one connection of our own waiting in it), so the kernel drops every further SYN and a
// connect to it stays in progress. Sets *port; returns the listener, with *filler the socket
// that fills the queue, or -1.
int listen_full(int *port, int *filler)
{
    int listener = listen_loopback(0, port);
    if (listener < 0) return -1;
    *filler = connect_loopback(*port);
    if (*filler < 0) {
        close(listener);
        return -1;
    }
    return listener;
}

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

struct ConnectRow {
    const char *name;
    int sig;
};

const ConnectRow connect_rows[] = {
    {"sigint", SIGINT},
    {"sigterm", SIGTERM},
};

class ShutdownDuringConnect : public ::testing::TestWithParam<ConnectRow>
{
};

// A station that never answers the connect must not hold the recorder: the signal ends the
// wait at once, prints its line, touches no file and exits with status 0.
TEST_P(ShutdownDuringConnect, EndsTheWaitAtOnce)
{
    const ConnectRow &row = GetParam();
    int port = 0;
    int filler = -1;
    int listener = listen_full(&port, &filler);
    ASSERT_GE(listener, 0) << "cannot set up a listener with a full queue";
    const std::string dir = make_temp_dir();

    child_t child = spawn_kestrune({"-h", "127.0.0.1", "-p", std::to_string(port), "-v"}, dir);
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
    EXPECT_EQ("\ncaught sig: " + std::to_string(row.sig) +
                  ", bailing\nshutting down..\ndone shutting down..\n",
              result.out);
    EXPECT_EQ("", result.err);
}

INSTANTIATE_TEST_SUITE_P(Shutdown, ShutdownDuringConnect, ::testing::ValuesIn(connect_rows),
                         row_name());

} // namespace
