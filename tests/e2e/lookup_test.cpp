// lookup_test.cpp - a name look-up that the resolver never answers holds up neither a signal
// nor the run: SIGINT ends it at once with status 0, and -t bounds it
//
// The resolver is made silent in a network namespace of the test's own: its resolv.conf
// (/etc/netns/NAME/resolv.conf, which `ip netns exec` puts in place of /etc/resolv.conf) names
// 127.0.0.1, where a UDP socket takes the queries and answers none, with a timeout longer than
// the test. The recorder runs inside that namespace.

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The listener: bind the DNS port, say so, then tell each query as it comes, answering none.
const char silent_dns[] = "import socket, sys\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "s.bind(('127.0.0.1', 53))\n"
                          "print('ready', flush=True)\n"
                          "while True:\n"
                          "    s.recvfrom(4096)\n"
                          "    print('query', flush=True)\n";

const char station_name[] = "station.kestrune.test";

class LookupTest : public RecorderTest
{
  protected:
    void SetUp() override
    {
        RecorderTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ns = "ktlookup" + std::to_string(getpid());
        if (!run_ip({"netns", "add", ns})) GTEST_SKIP() << "cannot make a network namespace";
        made = true;
        ASSERT_TRUE(run_ip({"-n", ns, "link", "set", "lo", "up"}));
        etc = "/etc/netns/" + ns;
        if (mkdir("/etc/netns", 0755) != 0) {
            ASSERT_EQ(EEXIST, errno);
        }
        ASSERT_EQ(0, mkdir(etc.c_str(), 0755));
        write_file(etc + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        dns =
            spawn_program("/usr/sbin/ip", {"netns", "exec", ns, "python3", "-c", silent_dns}, dir);
        ASSERT_GT(dns.pid, 0);
        ASSERT_TRUE(wait_for_text(dns.out_path, "ready")) << "the silent resolver did not start";
    }

    void TearDown() override
    {
        if (dns.pid > 0) {
            (void)signal_child(dns, SIGKILL);
            (void)wait_child(dns);
        }
        if (!etc.empty()) {
            (void)unlink((etc + "/resolv.conf").c_str());
            (void)rmdir(etc.c_str());
        }
        if (made) (void)run_ip({"netns", "del", ns});
        RecorderTest::TearDown();
    }

    // run_ip: run ip with args to its end. Returns whether it succeeded.
    bool run_ip(const std::vector<std::string> &args)
    {
        child_t c = spawn_program("/usr/sbin/ip", args, dir);
        return wait_child(c).status == 0;
    }

    // wait_for_text: wait until the file at path holds text, at most 10 s.
    static bool wait_for_text(const std::string &path, const std::string &text)
    {
        for (int waited = 0; waited < 10000; waited += 20) {
            if (read_file(path).find(text) != std::string::npos) return true;
            (void)usleep(20 * 1000);
        }
        return false;
    }

    // spawn_inside: the recorder with args, in the namespace.
    void spawn_inside(const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {"netns", "exec", ns, kestrune_binary()};
        all.insert(all.end(), args.begin(), args.end());
        child = spawn_program("/usr/sbin/ip", all, dir);
        ASSERT_GT(child.pid, 0);
    }

    std::string ns;  // the namespace's name
    std::string etc; // its /etc/netns directory
    bool made = false;
    child_t dns{-1, "", "", ""};
};

TEST_F(LookupTest, SignalEndsAHungLookUpAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(spawn_inside({"-h", station_name, "-p", "8000", "-r"}));
    ASSERT_TRUE(wait_for_text(dns.out_path, "query")) << "the look-up never reached the resolver";
    ASSERT_TRUE(signal_child(child, SIGINT));
    run_result r = finish_recorder();

    expect_clean_end(r);
    EXPECT_EQ(caught_line(SIGINT), r.out);
    EXPECT_EQ("", r.err);
    expect_files("", {});
}

TEST_F(LookupTest, StallTimeBoundsAHungLookUp)
{
    ASSERT_NO_FATAL_FAILURE(spawn_inside({"-h", station_name, "-p", "8000", "-t", "1"}));
    run_result r = finish_recorder();

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::string("unknown host: ") + station_name +
                  " (no answer from the resolver for 1 s).\n",
              r.err);
    EXPECT_NE(std::string::npos, read_file(dns.out_path).find("query"));
}

} // namespace
