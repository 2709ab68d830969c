// The "user" back-end: its network options and their checks, host-forward
// rules from options, -redir and the monitor, hostfwd_remove, the client
// lookups of the forwarding commands and info usernet.
//
// Host-forward rules bind UDP sockets on 127.0.0.1 only.
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "monitor/hmp-run.h"
#include "net-test-clients.h"
#include "net/hub.h"
#include "net/net.h"
#include "net/slirp.h"
#include "take-error.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/option.h"
#include "util/timer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A member of hub 0 that keeps the frames it receives.
struct Listener {
    // Must stay the first member: listener_receive is given a pointer to it and casts that to the
    // whole record.
    NetClientState nc;
    // Points at the fixture's vector and owns nothing, which is why listener_info needs no cleanup
    // handler. It must be set before the first frame arrives.
    std::vector<Bytes> *frames;
};

ssize_t listener_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    reinterpret_cast<Listener *>(nc)->frames->emplace_back(buf, buf + size);
    // Returning the full size marks the frame as taken; 0 would mean that the client cannot take
    // it now.
    return ssize_t(size);
}

// The type differs from NET_CLIENT_DRIVER_USER, so a scan of the client list for the user back-end
// cannot match the listener.
const NetClientInfo listener_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Listener),
    .receive = listener_receive,
};

// A test creates back-ends with init, then looks at them from two sides: hmp runs monitor commands
// and returns their output, and answers_arp asks the stack itself from a neighbour on hub 0.
// Clients and option groups are global, so a test that creates the same id repeatedly has to clear
// both between rounds.
class UserNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs before every test, but the list may be registered just once per process. The
        // static's initializer gives that, and the comma turns the call into a bool.
        static const bool registered = (zyva_add_opts(&zyva_netdev_opts), true);
        (void)registered;
        // The stack's router-advertisement timer lives on the main loop's lists.
        static const bool clocks = (init_clocks(nullptr), true);
        (void)clocks;
    }
    void TearDown() override
    {
        net_cleanup();
        zyva_opts_reset(&zyva_netdev_opts);
        zyva_opts_reset(&zyva_net_opts);
    }

    // A -netdev (or, with legacy, a -net on hub 0) group created as start-up
    // would: its error, or "".
    std::string init(const char *text, bool legacy = false)
    {
        // legacy picks the option list here and, negated, tells net_client_init below whether the
        // group is a -netdev. The two must agree.
        ZyvaOptsList *list = legacy ? &zyva_net_opts : &zyva_netdev_opts;
        Error *err = nullptr;
        ZyvaOpts *opts = zyva_opts_from_string(list, text, true, &err);
        if (!opts) {
            // A text that does not parse gives no group to start, so the parser's error is the
            // result. Otherwise the result is that of net_client_init, with err still null on
            // success.
            return take_error(err);
        }
        net_client_init(opts, !legacy, &err);
        return take_error(err);
    }

    // Whether the stack on hub 0 answers ARP for addr.
    bool answers_arp(const char *addr)
    {
        // The listener is made on the first call and kept for later ones. net_cleanup deletes the
        // client but leaves this pointer set, so whoever calls it in mid-test must reset the
        // pointer before asking again.
        if (!listener) {
            NetClientState *port = net_hub_port_add(0, nullptr, nullptr);
            listener = reinterpret_cast<Listener *>(
                net_client_new(&listener_info, port, "listener", "listener"));
            listener->frames = &frames;
        }
        uint32_t tip;
        // The address is stored in network byte order, so its four bytes can be copied into the
        // request and compared with the answer unchanged. The result is not checked: addr must be
        // a valid dotted address.
        inet_pton(AF_INET, addr, &tip);
        // 42 bytes are a 14-byte Ethernet header and a 28-byte ARP body. What is not filled in
        // below stays 0, including the target's hardware address, which a request does not know.
        Bytes f(42, 0);
        memset(f.data(), 0xff, 6);
        const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
        memcpy(&f[6], mac, 6);
        // These bytes go to offsets 12 to 21: the EtherType, then the fixed start of an
        // IPv4-over-Ethernet ARP request. The sender's hardware address follows at 22, its IP
        // address at 28 and the address asked for at 38.
        const uint8_t arp_head[10] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
        memcpy(&f[12], arp_head, sizeof(arp_head));
        memcpy(&f[22], mac, 6);
        f[28] = 10;
        f[31] = 99;
        memcpy(&f[38], &tip, 4);
        // Frames of earlier questions go first, so that the count below is of this one's answers.
        frames.clear();
        net_send_packet(&listener->nc, f.data(), int(f.size()));
        // An answer is exactly one 64-byte frame whose sender address, at offset 28, is the one
        // asked for. No main loop pass comes between sending and this check, so the reply has to
        // be delivered from within net_send_packet. Any other frame count or content also reads as
        // no answer.
        return frames.size() == 1 && frames[0].size() == 64 && !memcmp(&frames[0][28], &tip, 4);
    }

    // Belongs to the net layer, which frees it in net_cleanup.
    Listener *listener = nullptr;
    std::vector<Bytes> frames;
    HmpRun hmp;
};

TEST_F(UserNetTest, TheNetworkOptionsPlaceHostDnsAndPool)
{
    struct Case {
        const char *opts;
        const char *host;
        const char *dns;
        const char *pool;
        const char *info;
    } cases[] = {
        {"user", "10.0.2.2", "10.0.2.3", "10.0.2.15", "net=10.0.2.0,restrict=off"},
        {"user,net=192.168.76.0/24", "192.168.76.2", "192.168.76.3", "192.168.76.15",
         "net=192.168.76.0,restrict=off"},
        {"user,net=172.16.0.0", "172.16.2.2", "172.16.2.3", "172.16.2.15",
         "net=172.16.0.0,restrict=off"},
        {"user,net=192.0.2.0", "192.0.2.2", "192.0.2.3", "192.0.2.15",
         "net=192.0.2.0,restrict=off"},
        {"user,net=10.9.0.0/255.255.0.0,restrict=on", "10.9.2.2", "10.9.2.3", "10.9.2.15",
         "net=10.9.0.0,restrict=on"},
        {"user,ip=10.1.2.0", "10.1.2.2", "10.1.2.3", "10.1.2.15", "net=10.1.2.0,restrict=off"},
        {"user,host=10.0.2.9,dns=10.0.2.8,dhcpstart=10.0.2.100", "10.0.2.9", "10.0.2.8",
         "10.0.2.100", "net=10.0.2.0,restrict=off"},
    };
    for (const Case &c : cases) {
        // Host port 0 lets the kernel choose a free port, so the cases cannot collide with one in
        // use. Guest port 7 is what the check of the info output looks for beside the pool
        // address.
        std::string opts = std::string(c.opts) + ",hostfwd=udp:127.0.0.1:0-:7";
        ASSERT_EQ(init(opts.c_str(), true), "") << c.opts;
        EXPECT_TRUE(answers_arp(c.host)) << c.opts;
        EXPECT_TRUE(answers_arp(c.dns)) << c.opts;
        // The pool address is meant for a guest, and there is none here. Had the stack answered
        // for it, a real guest could not use it.
        EXPECT_FALSE(answers_arp(c.pool)) << c.opts;
        std::string info = hmp("info usernet");
        EXPECT_NE(info.find(std::string(c.pool) + "     7"), std::string::npos) << info;
        // The client is a -net one and sits on hub 0, so the listing opens with that number; a
        // -netdev client is listed as VLAN -1.
        EXPECT_EQ(info.find("VLAN 0 ("), 0u) << info;
        bool found = false;
        // The member next holds the list links, hence next.next. Both the type and the whole info
        // text must match on the same client.
        for (NetClientState *nc = net_clients_first(); nc; nc = nc->next.next) {
            found |=
                nc->info->type == NET_CLIENT_DRIVER_USER && std::string(nc->info_text) == c.info;
        }
        EXPECT_TRUE(found) << c.opts;
        net_cleanup();
        zyva_opts_reset(&zyva_net_opts);
        // net_cleanup has freed the listener; with the old pointer the next case would send
        // through freed memory.
        listener = nullptr;
    }
}

TEST_F(UserNetTest, OptionErrors)
{
    // A row gets just one error, so the order of the checks matters too. The smallest networks
    // show it, with default offsets 2 and 3 cut to the host bits: in a /30 the DNS address is 3,
    // the broadcast address; in a /31 the host becomes 0, the network's own; in a /32 both become
    // 0, and their being equal is reported first.
    struct Case {
        const char *opts;
        const char *error;
    } cases[] = {
        {"user,id=u,net=10.0.2.0/3", "Invalid netmask provided (must be in range 4-32)"},
        {"user,id=u,net=10.0.2.0/33", "Invalid netmask provided (must be in range 4-32)"},
        {"user,id=u,net=10.0.2.0/255.255.0.x", "Failed to parse netmask (trailing chars)"},
        {"user,id=u,net=x/24", "Failed to parse netmask"},
        {"user,id=u,net=10.0.2.0x", "Failed to parse netmask"},
        {"user,id=u,host=10.0.3.2", "Host doesn't belong to network"},
        {"user,id=u,host=x", "Failed to parse host"},
        {"user,id=u,dns=10.0.2.2", "DNS must be different from host"},
        {"user,id=u,dns=10.1.2.3", "DNS doesn't belong to network"},
        {"user,id=u,dns=x", "Failed to parse DNS"},
        {"user,id=u,dhcpstart=10.0.3.15", "DHCP doesn't belong to network"},
        {"user,id=u,dhcpstart=x", "Failed to parse DHCP start address"},
        {"user,id=u,dhcpstart=10.0.2.2", "DHCP must be different from host"},
        {"user,id=u,dhcpstart=10.0.2.3", "DHCP must be different from DNS"},
        // A start the user gives must be a host address.
        {"user,id=u,dhcpstart=10.0.2.255",
         "DHCP start address must not be the network's or its broadcast address"},
        {"user,id=u,dhcpstart=10.0.2.0",
         "DHCP start address must not be the network's or its broadcast address"},
        {"user,id=u,net=10.0.2.0/28,dhcpstart=10.0.2.15",
         "DHCP start address must not be the network's or its broadcast address"},
        {"user,id=u,dns=10.0.2.255", "DNS must not be the network's or its broadcast address"},
        {"user,id=u,dns=10.0.2.0", "DNS must not be the network's or its broadcast address"},
        {"user,id=u,host=10.0.2.255", "Host must not be the network's or its broadcast address"},
        {"user,id=u,host=10.0.2.0", "Host must not be the network's or its broadcast address"},
        {"user,id=u,net=192.168.76.0/24,host=192.168.76.255",
         "Host must not be the network's or its broadcast address"},
        // No room for host, DNS and a guest.
        {"user,id=u,net=10.0.2.0/30", "DNS must not be the network's or its broadcast address"},
        {"user,id=u,net=10.0.2.0/31", "Host must not be the network's or its broadcast address"},
        {"user,id=u,net=10.0.2.0/32", "DNS must be different from host"},
        {"user,id=u,hostfwd=tcp::41899-10.0.2.255:22",
         "Invalid host forwarding rule 'tcp::41899-10.0.2.255:22' (Guest address must not be "
         "the network's or its broadcast address)"},
        {"user,id=u,ipv6=on,host=10.0.2.2", "IPv4 disabled but netmask/host/dns provided"},
        {"user,id=u,ipv4=off,net=10.0.2.0", "IPv4 disabled but netmask/host/dns provided"},
        {"user,id=u,ipv4=on,ipv6-host=fec0::9", "IPv6 disabled but prefix/host6/dns6 provided"},
        {"user,id=u,ipv4=off,ipv6=off", "IPv4 and IPv6 disabled"},
        {"user,id=u,ipv6-prefix=zz", "Failed to parse IPv6 prefix"},
        {"user,id=u,ipv6-host=zz", "Failed to parse IPv6 host"},
        {"user,id=u,ipv6-dns=zz", "Failed to parse IPv6 DNS"},
        {"user,id=u,ipv6-host=fec1::2", "IPv6 host doesn't belong to network"},
        {"user,id=u,ipv6-dns=fec1::3", "IPv6 DNS doesn't belong to network"},
        {"user,id=u,ipv6-prefixlen=127",
         "Invalid prefix provided (prefix len must be in range 0-126"},
        {"user,id=u,ipv6-prefixlen=-1",
         "Invalid prefix provided (prefix len must be in range 0-126"},
        {"user,id=u,smb=/tmp", "SMB shares are not supported in this build"},
        {"user,id=u,smbserver=10.0.2.4", "SMB shares are not supported in this build"},
        {"user,id=u,guestfwd=tcp:10.0.2.100:80-cmd:",
         "Invalid guest forwarding rule 'tcp:10.0.2.100:80-cmd:' (empty command)"},
        {"user,id=u,hostfwd=udp::41899-10.0.3.9:22",
         "Invalid host forwarding rule 'udp::41899-10.0.3.9:22' (Bad guest address)"},
        {"user,id=u,guestfwd=udp:10.0.2.100:80-cmd:true",
         "Invalid guest forwarding rule 'udp:10.0.2.100:80-cmd:true'"},
        {"user,id=u,guestfwd=tcp:10.0.2.100:0-cmd:true",
         "Invalid guest forwarding rule 'tcp:10.0.2.100:0-cmd:true'"},
        {"user,id=u,guestfwd=tcp:10.0.2.100:80x-cmd:true",
         "Invalid guest forwarding rule 'tcp:10.0.2.100:80x-cmd:true'"},
        {"user,id=u,guestfwd=tcp:10.0.2.2:80-cmd:true",
         "Conflicting/invalid host:port in guest forwarding rule 'tcp:10.0.2.2:80-cmd:true'"},
        {"user,id=u,guestfwd=tcp:10.0.3.1:80-cmd:true",
         "Conflicting/invalid host:port in guest forwarding rule 'tcp:10.0.3.1:80-cmd:true'"},
        {"user,id=u,hostfwd=icmp::5555-:22",
         "Invalid host forwarding rule 'icmp::5555-:22' (Bad protocol name)"},
        // No such address on this host: the listener cannot bind.
        {"user,id=u,hostfwd=tcp:203.0.113.1:5555-:22",
         "Could not set up host forwarding rule 'tcp:203.0.113.1:5555-:22'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(init(c.opts), c.error) << c.opts;
        // Nothing is left behind.
        EXPECT_EQ(net_find_netdev("u"), nullptr) << c.opts;
        // All rows use the id u, so the list is emptied before the next one.
        zyva_opts_reset(&zyva_netdev_opts);
    }
    // Prefixes that fit.
    for (const char *ok :
         {"user,id=u,ipv6-prefix=fd00::,ipv6-prefixlen=48,ipv6-host=fd00::2", "user,id=u,ipv6=on",
          "user,id=u,ipv4=on,ipv6=off", "user,id=u,tftp=/tmp,bootfile=pxe.bin"}) {
        // These mirror refusals above: fd00::2 lies inside fd00::/48 as fec1::2 did not lie in its
        // prefix. ipv6=on by itself turns IPv4 off, which is harmless here as no IPv4 address is
        // given.
        EXPECT_EQ(init(ok), "") << ok;
        net_cleanup();
        zyva_opts_reset(&zyva_netdev_opts);
    }
}

// A network too small for the default pool start still starts: a pool
// whose start leaves it no host address says so, once, and how to mend it.
TEST_F(UserNetTest, SmallNetworksStartAndSayWhenDhcpHasNothingToOffer)
{
    struct Case {
        const char *opts;
        // The last number of the pool's first address. The default of 15 is cut to the host bits:
        // in a /28 it stays 15, in a /29 it becomes 7, and both are the broadcast address. A start
        // of 4 leaves 4 to 14 or 4 to 6, and 250 in the default network leaves 250 to 254.
        const char *start; // of the warning; nullptr: no warning
    } cases[] = {
        {"user,id=u,net=10.0.2.0/28", "15"},
        {"user,id=u,net=10.0.2.0/29", "7"},
        {"user,id=u,net=10.0.2.0/28,dhcpstart=10.0.2.4", nullptr},
        {"user,id=u,net=10.0.2.0/29,dhcpstart=10.0.2.4", nullptr},
        {"user,id=u,dhcpstart=10.0.2.250", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        testing::internal::CaptureStderr();
        EXPECT_EQ(init(c.opts), "");
        const std::string err = testing::internal::GetCapturedStderr();
        // Stays empty for a row without a warning. The first search then succeeds at once, and the
        // second, for the warning's opening words, decides alone.
        std::string want;
        if (c.start) {
            want = "warning: DHCP has no address to offer on this network (from 10.0.2." +
                   std::string(c.start) +
                   " it has no host address left): dhcpstart= gives it one\n";
        }
        EXPECT_NE(err.find(want), std::string::npos) << err;
        EXPECT_EQ(err.find("DHCP has no address") != std::string::npos, c.start != nullptr) << err;
        // The warning must not stop the back-end from starting.
        EXPECT_NE(net_find_netdev("u"), nullptr);
        net_cleanup();
        zyva_opts_reset(&zyva_netdev_opts);
    }
}

TEST_F(UserNetTest, HostForwardRuleReasons)
{
    ASSERT_EQ(init("user,id=u"), "");
    // The reason names the first field that fails, read from left to right: protocol, host
    // address, host port, the "-" that ends it, guest address, guest port. Host port 0 is allowed
    // and guest port 0 is not. The guest addresses are judged against the default network,
    // 10.0.2.0.
    struct Case {
        const char *rule;
        const char *reason;
    } cases[] = {
        {"nothing", "No : separators"},
        {"icmp::5555-:22", "Bad protocol name"},
        {"udp:127.0.0.1", "Missing : separator"},
        {"udp:1.2.3.x:5555-:7", "Bad host address"},
        {"udp:127.0.0.1:5555:7", "Bad host port separator"},
        {"udp:127.0.0.1:65536-:7", "Bad host port"},
        {"udp:127.0.0.1:55x-:7", "Bad host port"},
        {"udp:127.0.0.1:-:7", "Bad host port"},
        {"udp:127.0.0.1:0-7", "Missing guest address"},
        {"udp:127.0.0.1:0-10.0.2.x:7", "Bad guest address"},
        // Outside the virtual network: nothing there could answer.
        {"udp:127.0.0.1:0-10.0.3.9:22", "Bad guest address"},
        {"tcp:127.0.0.1:0-10.0.3.5:22", "Bad guest address"},
        {"tcp:127.0.0.1:0-192.168.1.1:22", "Bad guest address"},
        {"tcp:127.0.0.1:0-10.0.2.255:22",
         "Guest address must not be the network's or its broadcast address"},
        {"tcp:127.0.0.1:0-10.0.2.0:22",
         "Guest address must not be the network's or its broadcast address"},
        {"udp:127.0.0.1:0-:0", "Bad guest port"},
        {"udp:127.0.0.1:0-:65536", "Bad guest port"},
        {"udp:127.0.0.1:0-:", "Bad guest port"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hmp(std::string("hostfwd_add ") + c.rule),
                  std::string("Invalid host forwarding rule '") + c.rule + "' (" + c.reason + ")\n")
            << c.rule;
    }
    // 0x15B3 is 5555; an empty guest address is the pool's first.
    EXPECT_EQ(hmp("hostfwd_add udp:127.0.0.1:0x15B3-:07"), "");
    std::string info = hmp("info usernet");
    EXPECT_NE(info.find("  UDP[HOST_FORWARD]"), std::string::npos) << info;
    EXPECT_NE(info.find("127.0.0.1  5555       10.0.2.15     7"), std::string::npos) << info;
    // This rule is well formed, and it is the bind that fails, as the address is not one of this
    // host. So the message differs and has no reason in brackets.
    EXPECT_EQ(hmp("hostfwd_add tcp:203.0.113.1:5555-:22"),
              "Could not set up host forwarding rule 'tcp:203.0.113.1:5555-:22'\n");
    EXPECT_EQ(hmp("hostfwd_add tcp:127.0.0.1:0-:22"), "");
    info = hmp("info usernet");
    EXPECT_NE(info.find("  TCP[HOST_FORWARD]"), std::string::npos) << info;
}

TEST_F(UserNetTest, RemovingARuleNeedsItsWholePortNumber)
{
    // The port is fixed here, not 0, because hostfwd_remove must name it.
    ASSERT_EQ(init("user,id=u,hostfwd=udp:127.0.0.1:5522-:7"), "");
    struct Case {
        const char *rule;
        const char *out;
    } cases[] = {
        // 5522 + 65536, and trailing characters: neither names port 5522.
        {"udp:127.0.0.1:71058", "invalid format\n"},
        {"udp:127.0.0.1:5522x", "invalid format\n"},
        {"udp:127.0.0.1:", "invalid format\n"},
        {"udp:127.0.0.1:-5522", "invalid format\n"},
        {"icmp:127.0.0.1:5522", "invalid format\n"},
        {"udp:1.2.3.x:5522", "invalid format\n"},
        {"udp", "invalid format\n"},
        {"tcp::22x", "invalid format\n"},
        {"udp:127.0.0.1:5523", "host forwarding rule for udp:127.0.0.1:5523 not found\n"},
        {"tcp:127.0.0.1:5522", "host forwarding rule for tcp:127.0.0.1:5522 not found\n"},
        {"udp:127.0.0.1:5522", "host forwarding rule for udp:127.0.0.1:5522 removed\n"},
        {"udp:127.0.0.1:5522", "host forwarding rule for udp:127.0.0.1:5522 not found\n"},
    };
    // The order of the rows matters. The malformed ones and the two near misses, another port and
    // another protocol, must leave the rule in place for the row that removes it; the same command
    // again then finds nothing.
    for (const Case &c : cases) {
        EXPECT_EQ(hmp(std::string("hostfwd_remove ") + c.rule), c.out) << c.rule;
    }
}

TEST_F(UserNetTest, TheForwardingCommandsFindTheirStack)
{
    EXPECT_EQ(hmp("hostfwd_add udp:127.0.0.1:0-:7"), "user mode network stack not in use\n");
    EXPECT_EQ(hmp("hostfwd_remove udp:127.0.0.1:0"), "user mode network stack not in use\n");
    // Three clients for the three ways to be found: u is a -netdev on no hub, h is a hub port and
    // no user stack, and onhub is a user stack on hub 0.
    ASSERT_EQ(init("user,id=u"), "");
    ASSERT_EQ(init("hubport,id=h,hubid=4"), "");
    ASSERT_EQ(init("user,id=onhub", true), "");
    // One word before the rule is a netdev id, two are a hub number and a client name. The rule
    // for port 5533 is added without a name and removed by naming u, which shows that u was the
    // first client. The pair "3 u" fails because u is not on hub 3.
    struct Case {
        const char *line;
        const char *out;
    } cases[] = {
        {"hostfwd_add nosuch udp:127.0.0.1:0-:7", "unrecognized netdev id 'nosuch'\n"},
        {"hostfwd_add h udp:127.0.0.1:0-:7", "invalid device specified\n"},
        {"hostfwd_add 3 u udp:127.0.0.1:0-:7", "unrecognized (vlan-id, stackname) pair\n"},
        {"hostfwd_add 0x0 onhub udp:127.0.0.1:5531-:7", ""},
        {"hostfwd_remove 0 onhub udp:127.0.0.1:5531",
         "host forwarding rule for udp:127.0.0.1:5531 removed\n"},
        {"hostfwd_add u udp:127.0.0.1:5532-:7", ""},
        {"hostfwd_remove u udp:127.0.0.1:5532",
         "host forwarding rule for udp:127.0.0.1:5532 removed\n"},
        // One argument: the first "user" client.
        {"hostfwd_add udp:127.0.0.1:5533-:7", ""},
        {"hostfwd_remove u udp:127.0.0.1:5533",
         "host forwarding rule for udp:127.0.0.1:5533 removed\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hmp(c.line), c.out) << c.line;
    }
    std::string info = hmp("info usernet");
    EXPECT_EQ(info.find("VLAN -1 (u):\n"), 0u) << info;
    EXPECT_NE(info.find("VLAN 0 (onhub):\n"), std::string::npos) << info;
}

TEST_F(UserNetTest, RedirBeforeAClientWaitsAndAfterIsInstalledAtOnce)
{
    // With no client yet the rule is just kept, and 0 says no more than that; it is parsed when a
    // client is created.
    EXPECT_EQ(usernet_redir_option("udp:5541:10.0.2.20:7"), 0);
    ASSERT_EQ(init("user,id=u"), "");
    std::string info = hmp("info usernet");
    // A -redir rule has no field for a host address, so the source column shows "*".
    EXPECT_NE(info.find("*  5541       10.0.2.20     7"), std::string::npos) << info;
    // Pending rules were consumed by that client: the next has none.
    ASSERT_EQ(init("user,id=v"), "");
    // The heading with no rows below it. v is listed last, so the output must end exactly here if
    // it has no rules.
    std::string tail = "VLAN -1 (v):\n  Protocol[State]    FD  Source Address  Port   Dest. "
                       "Address  Port RecvQ SendQ\n";
    info = hmp("info usernet");
    // Keeps the subtraction below from wrapping around, which would make substr throw.
    ASSERT_GE(info.size(), tail.size());
    EXPECT_EQ(info.substr(info.size() - tail.size()), tail);

    // With a client, on the first one at once.
    EXPECT_EQ(usernet_redir_option("udp:5542:10.0.2.21:7"), 0);
    info = hmp("info usernet");
    EXPECT_NE(info.find("*  5542       10.0.2.21     7"), std::string::npos) << info;
    // With a client present the rule is parsed at once, so a bad one returns -1 and is reported on
    // stderr. This text ends after the host port, where a separator is due.
    testing::internal::CaptureStderr();
    EXPECT_EQ(usernet_redir_option("udp:5543"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid host forwarding rule 'udp:5543' (Bad host port separator)"),
              std::string::npos)
        << err;
}

TEST_F(UserNetTest, AFailingPendingRuleDeletesTheClient)
{
    // Guest port 0 is invalid, yet the call returns 0 because there is no client to try the rule
    // on. The error surfaces from init below and takes the new client with it.
    EXPECT_EQ(usernet_redir_option("udp:5551:10.0.2.20:0"), 0);
    EXPECT_EQ(init("user,id=u"),
              "Invalid host forwarding rule 'udp:5551:10.0.2.20:0' (Bad guest port)");
    EXPECT_EQ(net_find_netdev("u"), nullptr);
    // The bad rule went with it.
    EXPECT_EQ(init("user,id=w"), "");
}

} // namespace
