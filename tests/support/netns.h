// netns.h - a test network of three network namespaces: a server host and a recorder host, each
// on a veth pair to a wire that bridges them, and the faults the wire can put between them:
// silent drops and loss (nftables in the wire's bridge forward chain), the link down, a smaller
// MTU, and delay with jitter (vde_switch and wirefilter between two taps). The recorder host's
// hosts file is the test's own, rewritten in place to move a name.
#ifndef KESTRUNE_NETNS_H
#define KESTRUNE_NETNS_H

#include <string>
#include <vector>

#include <sys/types.h>

// The server host's two addresses and the recorder host's, on one /24. Each test network is
// apart from every other, so parallel tests use the same ones.
extern const char *const SERVER_ADDRESS;
extern const char *const SERVER_SECOND_ADDRESS;
extern const char *const RECORDER_ADDRESS;

struct test_net {
    std::string server, recorder, wire; // the namespaces' names, unique to the process and net
    std::string etc;                    // /etc/netns/<recorder>, which holds its hosts file
    std::string vde_dir;                // the delay's vde socket and logs, "" when not delayed
    pid_t switch_pid = -1;              // vde_switch, once the delay is on
    pid_t filter_group = -1;            // the process group of wirefilter and its feeder
    int made = 0;                       // namespaces made so far, for the removal
    bool delayed = false;               // the taps and the second bridge are there
};

// net_missing: why a test network cannot be made here ("" when it can): not root, or no ip,
// nft, vde_switch, wirefilter or /dev/net/tun.
std::string net_missing();

// net_make: make the three namespaces, named after `tag`, the process and a counter, linked and
// addressed, the wire forwarding everything, and the recorder's hosts file holding `hosts`.
// Returns false after recording a test failure; net_remove then removes what was made.
bool net_make(test_net *net, const std::string &tag, const std::string &hosts);

// net_remove: stop the delay's processes by their ids and remove its taps, the namespaces (and
// with them the nftables table) and /etc/netns/<recorder>. Safe on a half-made net, and again.
void net_remove(test_net *net);

// net_drop: add a rule to the wire's forward chain that silently drops the IPv4 packets that
// `match` selects, in nft's words ("" for every one; ARP passes always), both ways, counting
// them.
bool net_drop(const test_net &net, const std::string &match);

// net_dropped: the packets the drop rules have dropped so far, or -1 when nft cannot tell.
long net_dropped(const test_net &net);

// net_heal: remove every drop rule.
bool net_heal(const test_net &net);

// net_link: set the wire's end of the recorder's link down or up; the recorder host loses its
// carrier while it is down.
bool net_link(const test_net &net, bool up);

// net_mtu: set the MTU of every link between the hosts, both hosts' ends included.
bool net_mtu(const test_net &net, int mtu);

// net_delay: delay every frame between the hosts by `ms` plus or minus `jitter_ms`, each way:
// the recorder's link moves to a second bridge with tap A, and tap B goes on the first one;
// vde_switch (a hub on A) and wirefilter carry the frames between A and B.
bool net_delay(test_net *net, int ms, int jitter_ms);

// net_hosts: rewrite the recorder's hosts file in place, the same inode, since `ip netns exec`
// bind-mounts that very file over /etc/hosts.
bool net_hosts(const test_net &net, const std::string &hosts);

// net_exec: the arguments of ip that run `program` inside namespace `ns`, with `args` after.
std::vector<std::string> net_exec(const std::string &ns, const std::string &program,
                                  const std::vector<std::string> &args);

#endif
