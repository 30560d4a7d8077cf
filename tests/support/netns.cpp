// netns.cpp - the test network: namespaces, veth pairs and bridges made with ip, faults with
// nft and vde, every command run to its end through spawn_program

#include "netns.h"

#include "testkit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Builds a bridged network out of three namespaces, puts faults on the middle one and takes it all
// down again. net_make comes first: it fills the test_net with namespace names, and names_of works
// the interface names out from them again whenever a function needs them. Setup steps stop at the
// first failure, and fields such as made, delayed and vde_dir tell net_remove what there is to
// undo. net_drop, net_dropped and net_heal share one nftables chain in the wire, while net_delay
// reroutes the recorder's link through user-space processes whose ids it keeps for the removal.
const char *const SERVER_ADDRESS = "10.0.0.1";
const char *const SERVER_SECOND_ADDRESS = "10.0.0.3";
const char *const RECORDER_ADDRESS = "10.0.0.2";

namespace
{

const char IP[] = "/usr/sbin/ip";
const char NFT[] = "/usr/sbin/nft";
const char VDE_SWITCH[] = "/usr/bin/vde_switch";
const char WIREFILTER[] = "/usr/bin/wirefilter";

// The wire's bridges, and the nftables table and chain of its drops.
const char BRIDGE[] = "br0";
const char DELAY_BRIDGE[] = "br1";
const char TABLE[] = "ktfaults";

// Interface names are at most 15 characters (IFNAMSIZ less its NUL).
const size_t MOST_NAME = 15;

// Names of the links, made unique per net from its namespace suffix.
struct link_names {
    // The host ends live in the hosts' namespaces; the wire ends and both taps live in the wire's.
    std::string server_host, server_wire, recorder_host, recorder_wire, tap_a, tap_b;
};

// suffix_of: the pid and counter part of the net's names, "PIDnCOUNT".
std::string suffix_of(const test_net &net)
{
    // For a wire named "ktdrop-4242n1w" the text after the last '-' is "4242n1w", and dropping the
    // final letter gives "4242n1". Searching from the end keeps a '-' inside the tag harmless.
    const std::string last = net.wire.substr(net.wire.rfind('-') + 1);
    return last.substr(0, last.size() - 1);
}

link_names names_of(const test_net &net)
{
    const std::string s = suffix_of(net);
    return {"hs" + s, "ws" + s, "hr" + s, "wr" + s, "ta" + s, "tb" + s};
}

// run: run `binary` with `args` to its end. Returns whether it exited with status 0; says what
// it wrote when it did not.
bool run(const std::string &binary, const std::vector<std::string> &args)
{
    child_t c = spawn_program(binary, args, "/");
    run_result r = wait_child(c);
    if (r.status != 0) {
        std::string line = binary;
        for (const std::string &a : args)
            line += " " + a;
        // ADD_FAILURE marks the test as failed but does not leave the function, so callers must
        // still act on the false result.
        ADD_FAILURE() << line << " failed (status " << r.status << "): " << r.err;
    }
    return r.status == 0;
}

bool ip(const std::vector<std::string> &args)
{
    return run(IP, args);
}

// quiet_ip: ip whose failure is expected in a removal and says nothing.
void quiet_ip(const std::vector<std::string> &args)
{
    child_t c = spawn_program(IP, args, "/");
    (void)wait_child(c);
}

bool nft(const test_net &net, const std::vector<std::string> &args)
{
    // Runs nft inside the wire's namespace, so the rules touch that namespace's tables and not the
    // machine's own.
    return ip(net_exec(net.wire, NFT, args));
}

bool executable(const char *path)
{
    return access(path, X_OK) == 0;
}

// read_pid: the process id written to `path`, waiting a while for the file; -1 when none came.
pid_t read_pid(const std::string &path)
{
    // Looks every 20 ms for about 5 seconds.
    for (int waited = 0; waited < 5000; waited += 20) {
        const std::string text = read_file(path);
        // The final newline shows that the whole number has been written; without this check a
        // half-written "42" of "4242" could be taken for the id.
        if (!text.empty() && text.back() == '\n') return (pid_t)std::stol(text);
        (void)usleep(20 * 1000);
    }
    return -1;
}

// stop_by_id: SIGTERM to `id` (a process, or a process group when negative), and a bounded
// wait until it is gone. The processes are daemons, not children: they are not reaped here.
void stop_by_id(pid_t id)
{
    // kill would signal the caller's own group for 0 and every process it may reach for -1, so
    // both are refused. -1 is also the mark for "not started" in test_net.
    if (id == 0 || id == -1 || kill(id, SIGTERM) != 0) return;
    // Signal 0 delivers nothing and only tests whether the process, or some member of the group,
    // still exists.
    for (int waited = 0; waited < 5000 && kill(id, 0) == 0; waited += 20)
        (void)usleep(20 * 1000);
    (void)kill(id, SIGKILL);
}

// add_host: namespace `host`, linked to the wire's bridge by the veth pair host_end - wire_end
// and holding `address`.
bool add_host(const test_net &net, const std::string &host, const std::string &host_end,
              const std::string &wire_end, const std::string &address)
{
    // The pair is created with its far end already in the host's namespace, so the address and
    // "up" steps after it can find host_end there.
    return ip({"-n", net.wire, "link", "add", wire_end, "type", "veth", "peer", "name", host_end,
               "netns", host}) &&
           ip({"-n", net.wire, "link", "set", wire_end, "master", BRIDGE, "up"}) &&
           ip({"-n", host, "addr", "add", address + "/24", "dev", host_end}) &&
           ip({"-n", host, "link", "set", host_end, "up"});
}

} // namespace

std::vector<std::string> net_exec(const std::string &ns, const std::string &program,
                                  const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"netns", "exec", ns, program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::string net_missing()
{
    if (geteuid() != 0) return "network namespaces need root";
    if (!executable(IP)) return std::string("no ") + IP + " (Debian's iproute2)";
    if (!executable(NFT)) return std::string("no ") + NFT + " (Debian's nftables)";
    if (!executable(VDE_SWITCH)) return std::string("no ") + VDE_SWITCH + " (Debian's vde-switch)";
    if (!executable(WIREFILTER))
        return std::string("no ") + WIREFILTER + " (Debian's vde-wirefilter)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun for the delay's taps";
    return "";
}

bool net_make(test_net *net, const std::string &tag, const std::string &hosts)
{
    static int counter = 0;
    const std::string base =
        "kt" + tag + "-" + std::to_string(getpid()) + "n" + std::to_string(++counter);
    net->server = base + "s";
    net->recorder = base + "r";
    net->wire = base + "w";
    const link_names n = names_of(*net);
    // All six names are a two-letter prefix plus the same suffix, so checking one covers the rest.
    // The suffix may have 13 characters: a 7-digit pid and the 'n' leave 5 digits for the counter.
    if (n.server_host.size() > MOST_NAME) {
        ADD_FAILURE() << "interface name " << n.server_host << " is too long";
        return false;
    }
    for (const std::string *ns : {&net->server, &net->recorder, &net->wire}) {
        if (!ip({"netns", "add", *ns})) return false;
        // Counted before the loopback step, so that net_remove also deletes a namespace whose
        // loopback could not be brought up. The order server, recorder, wire is what net_remove
        // relies on.
        net->made++;
        if (!ip({"-n", *ns, "link", "set", "lo", "up"})) return false;
    }
    net->etc = "/etc/netns/" + net->recorder;
    // The parent directory is shared with other networks, so finding it there is no failure.
    if (mkdir("/etc/netns", 0755) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "mkdir /etc/netns: " << strerror(errno);
        return false;
    }
    if (mkdir(net->etc.c_str(), 0755) != 0) {
        ADD_FAILURE() << "mkdir " << net->etc << ": " << strerror(errno);
        // The directory was not made by this net, so its path is forgotten; otherwise net_remove
        // would delete a hosts file belonging to something else.
        net->etc.clear();
        return false;
    }
    write_file(net->etc + "/hosts", hosts);
    // The bridge must exist before add_host attaches links to it. The chain states no policy, so
    // nftables accepts whatever no rule drops.
    return ip({"-n", net->wire, "link", "add", BRIDGE, "type", "bridge"}) &&
           ip({"-n", net->wire, "link", "set", BRIDGE, "up"}) &&
           add_host(*net, net->server, n.server_host, n.server_wire, SERVER_ADDRESS) &&
           ip({"-n", net->server, "addr", "add", std::string(SERVER_SECOND_ADDRESS) + "/24", "dev",
               n.server_host}) &&
           add_host(*net, net->recorder, n.recorder_host, n.recorder_wire, RECORDER_ADDRESS) &&
           nft(*net, {"add", "table", "bridge", TABLE}) &&
           nft(*net, {"add", "chain", "bridge", TABLE, "forward",
                      "{ type filter hook forward priority 0; }"});
}

void net_remove(test_net *net)
{
    stop_by_id(net->switch_pid);
    // A negative id makes kill address the whole group, which takes in both wirefilter and its
    // feeder.
    stop_by_id(net->filter_group > 0 ? -net->filter_group : -1);
    net->switch_pid = -1;
    net->filter_group = -1;
    if (net->delayed) {
        const link_names n = names_of(*net);
        // Quiet because net_delay may have failed before both taps were made.
        for (const std::string &tap : {n.tap_a, n.tap_b})
            quiet_ip({"-n", net->wire, "tuntap", "del", "dev", tap, "mode", "tap"});
        net->delayed = false;
    }
    if (!net->vde_dir.empty()) remove_tree(net->vde_dir);
    net->vde_dir.clear();
    // Deleting the wire takes its nftables table and every link with it.
    const std::string *order[] = {&net->wire, &net->recorder, &net->server};
    // Deletes the last made first. With made at 2 the loop starts at 1 and removes the recorder
    // and server, skipping the wire, which was not reached; with 0 it does nothing.
    for (int i = 3 - net->made; i < 3; i++)
        quiet_ip({"netns", "del", *order[i]});
    net->made = 0;
    if (!net->etc.empty()) {
        (void)unlink((net->etc + "/hosts").c_str());
        (void)rmdir(net->etc.c_str());
        net->etc.clear();
    }
}

bool net_drop(const test_net &net, const std::string &match)
{
    // Matching the IPv4 ether type first is what lets ARP through, so the hosts can still resolve
    // each other.
    std::vector<std::string> rule = {"add",     "rule",  "bridge", TABLE,
                                     "forward", "ether", "type",   "ip"};
    if (!match.empty()) rule.push_back(match);
    // The counter must stand before drop, since the verdict ends the rule's evaluation.
    rule.push_back("counter");
    rule.push_back("drop");
    return nft(net, rule);
}

long net_dropped(const test_net &net)
{
    child_t c = spawn_program(
        IP, net_exec(net.wire, NFT, {"list", "chain", "bridge", TABLE, "forward"}), "/");
    const run_result r = wait_child(c);
    if (r.status != 0) return -1;
    long packets = 0;
    const std::string key = "counter packets ";
    // Adds up the counters of all the rules: "counter packets 3 bytes 180" and "counter packets 4
    // bytes 240" give 7, as stol stops at the space after each number.
    for (size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + 1))
        packets += std::stol(r.out.substr(at + key.size()));
    return packets;
}

bool net_heal(const test_net &net)
{
    // Flushing empties the chain but keeps it, so net_drop can add rules again; the counters go
    // with their rules and net_dropped restarts from 0.
    return nft(net, {"flush", "chain", "bridge", TABLE, "forward"});
}

bool net_link(const test_net &net, bool up)
{
    return ip({"-n", net.wire, "link", "set", names_of(net).recorder_wire, up ? "up" : "down"});
}

bool net_mtu(const test_net &net, int mtu)
{
    const link_names n = names_of(net);
    const std::string value = std::to_string(mtu);
    return ip({"-n", net.server, "link", "set", n.server_host, "mtu", value}) &&
           ip({"-n", net.recorder, "link", "set", n.recorder_host, "mtu", value}) &&
           ip({"-n", net.wire, "link", "set", n.server_wire, "mtu", value}) &&
           ip({"-n", net.wire, "link", "set", n.recorder_wire, "mtu", value});
}

bool net_delay(test_net *net, int ms, int jitter_ms)
{
    const link_names n = names_of(*net);
    const std::string &w = net->wire;
    net->vde_dir = make_temp_dir();
    if (net->vde_dir.empty()) return false;
    // Set before the first ip command, so that net_remove clears up taps even after a partial
    // failure.
    net->delayed = true;
    // Frames will go from the recorder's link over the second bridge, tap A, the switch,
    // wirefilter and tap B to the first bridge. Once the link leaves its old bridge, nothing joins
    // the two until wirefilter runs.
    const bool linked = ip({"-n", w, "link", "add", DELAY_BRIDGE, "type", "bridge"}) &&
                        ip({"-n", w, "link", "set", DELAY_BRIDGE, "up"}) &&
                        ip({"-n", w, "tuntap", "add", "dev", n.tap_a, "mode", "tap"}) &&
                        ip({"-n", w, "tuntap", "add", "dev", n.tap_b, "mode", "tap"}) &&
                        ip({"-n", w, "link", "set", n.recorder_wire, "nomaster"}) &&
                        ip({"-n", w, "link", "set", n.recorder_wire, "master", DELAY_BRIDGE}) &&
                        ip({"-n", w, "link", "set", n.tap_a, "master", DELAY_BRIDGE, "up"}) &&
                        ip({"-n", w, "link", "set", n.tap_b, "master", BRIDGE, "up"});
    if (!linked) return false;
    const std::string sock = net->vde_dir + "/switch";
    // With --daemon the switch goes to the background and the command returns, so its id has to
    // come from the pid file.
    if (!ip(net_exec(w, "/bin/sh",
                     {"-c", std::string(VDE_SWITCH) + " --daemon --hub --tap " + n.tap_a +
                                " --sock " + sock + " --pidfile " + net->vde_dir +
                                "/switch.pid </dev/null >" + net->vde_dir + "/switch.log 2>&1"})))
        return false;
    net->switch_pid = read_pid(net->vde_dir + "/switch.pid");
    // wirefilter ends when its standard input does; the feeder never writes and never ends.
    // Its own session, so that its process group is stopped as one.
    const std::string filter = std::string(WIREFILTER) + " -v " + sock + ":tap://" + n.tap_b +
                               " -d " + std::to_string(ms) + "+" + std::to_string(jitter_ms);
    const std::string pid_file = net->vde_dir + "/filter.pid";
    // setsid -f forks, so ip returns while the filter runs on. The shell leads the new session, so
    // its $$ is also the group id, and exec keeps that id for the shell that runs the pipeline.
    if (!ip(net_exec(w, "/usr/bin/setsid",
                     {"-f", "/bin/sh", "-c",
                      "echo $$ >" + pid_file + "; exec /bin/sh -c 'sleep infinity | " + filter +
                          "' </dev/null >" + net->vde_dir + "/filter.log 2>&1"})))
        return false;
    net->filter_group = read_pid(pid_file);
    if (net->switch_pid <= 0 || net->filter_group <= 0) {
        ADD_FAILURE() << "vde_switch or wirefilter did not start: "
                      << read_file(net->vde_dir + "/switch.log")
                      << read_file(net->vde_dir + "/filter.log");
        return false;
    }
    return true;
}

bool net_hosts(const test_net &net, const std::string &hosts)
{
    const std::string path = net.etc + "/hosts";
    // Without O_CREAT the file must already exist from net_make; O_TRUNC empties it while keeping
    // its inode.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return false;
    }
    const bool written = write(fd, hosts.data(), hosts.size()) == (ssize_t)hosts.size();
    if (!written) ADD_FAILURE() << "write " << path << ": " << strerror(errno);
    // close comes first in the condition so that the descriptor is released even when the write
    // failed.
    return close(fd) == 0 && written;
}
