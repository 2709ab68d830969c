// Back-end configuration and the network monitor commands, in process:
// the parsers, the ipv6-net rewrite, NIC slots of -net nic, info network,
// set_link, netdev_add and netdev_del, query-rx-filter.
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <string>

#include "monitor/hmp-run.h"
#include "net-test-clients.h"
#include "net/hub.h"
#include "net/net.h"
#include "take-error.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/option.h"
#include "util/timer.h"
#include "zapi-gen/zapi-commands-net.h"
#include "zapi-gen/zapi-types-net.h"

namespace {

// Every row is parsed into a fresh sockaddr_in. The first character of the error field picks the
// branch: a row with a message must return -1 with exactly that text, while a row without one must
// return 0 and yield the listed family, address and port.
TEST(NetParsers, HostPort)
{
    struct Case {
        const char *text;
        const char *error;
        uint32_t addr;
        // Also host order. The number's prefix chooses its base, so 0x50 is 5 * 16 = 80 and 010 is
        // octal 8, not ten.
        uint16_t port;
    } cases[] = {
        {":1234", "", 0, 1234},
        {"127.0.0.1:80", "", 0x7f000001, 80},
        {"localhost:0x50", "", 0x7f000001, 80},
        {"127.0.0.1:010", "", 0x7f000001, 8},
        {"127.0.0.1:65535", "", 0x7f000001, 65535},
        {"1.2.3:80", "host address '1.2.3' is not a valid IPv4 address", 0, 0},
        {"1234", "host address '1234' doesn't contain ':' separating host from port", 0, 0},
        {"127.0.0.1:", "port number '' is invalid", 0, 0},
        {"127.0.0.1:x", "port number 'x' is invalid", 0, 0},
        // Refused, not cut to 16 bits.
        {"127.0.0.1:65536", "port number '65536' is invalid", 0, 0},
        {"127.0.0.1:70000", "port number '70000' is invalid", 0, 0},
        {"127.0.0.1:-1", "port number '-1' is invalid", 0, 0},
    };
    for (const Case &c : cases) {
        struct sockaddr_in sa = {};
        Error *err = nullptr;
        int ret = parse_host_port(&sa, c.text, &err);
        EXPECT_EQ(take_error(err), c.error) << c.text;
        EXPECT_EQ(ret, c.error[0] ? -1 : 0) << c.text;
        // On refused rows the contents of sa are not looked at, so the parser is free to leave
        // them half filled.
        if (!c.error[0]) {
            EXPECT_EQ(sa.sin_family, AF_INET) << c.text;
            EXPECT_EQ(ntohl(sa.sin_addr.s_addr), c.addr) << c.text;
            EXPECT_EQ(ntohs(sa.sin_port), c.port) << c.text;
        }
    }
}

// A plain number sets only the last three bytes and keeps the first three of the buffer: 1193046
// is 0x123456, which gives 12:34:56 behind 52:54:00. 0x1000000 needs a 25th bit and is refused.
// The separated form needs exactly six groups, of one or two hex digits here, with ':' or '-'
// between them.
TEST(NetParsers, MacAddress)
{
    struct Case {
        const char *text;
        int ret;
        const char *mac; // from a buffer holding 52:54:00:00:00:00
    } cases[] = {
        {"0x123456", 0, "52:54:00:12:34:56"},
        {"1193046", 0, "52:54:00:12:34:56"},
        {"0", 0, "52:54:00:00:00:00"},
        {"52-54-00-aa-bb-cc", 0, "52:54:00:aa:bb:cc"},
        {"02:00:00:00:00:01", 0, "02:00:00:00:00:01"},
        {"2:0:0:0:0:1", 0, "02:00:00:00:00:01"},
        {"52:54:00:aa:bb", -1, nullptr},
        {"52:54:00:aa:bb:cc:dd", -1, nullptr},
        {"52:54:00:aa:bb:c_", -1, nullptr},
        {"52:54:00:aa:bb:1cc", -1, nullptr},
        {"0x1000000", -1, nullptr},
        {"", -1, nullptr},
    };
    for (const Case &c : cases) {
        // Set again for every row, because the number forms keep this prefix; a buffer carried
        // over would still hold 02:00:00 from an earlier row.
        MacAddr mac = {{0x52, 0x54, 0x00, 0, 0, 0}};
        EXPECT_EQ(net_parse_macaddr(mac.a, c.text), c.ret) << c.text;
        if (c.mac) {
            g_autofree char *s = net_macaddr_to_string(&mac);
            EXPECT_STREQ(s, c.mac) << c.text;
        }
    }
}

// The splitter copies the text before the separator and moves the caller's pointer past it, so
// repeated calls walk through a string field by field.
TEST(NetParsers, SplitAtChar)
{
    // Room for three characters and the terminator: "ab" fits, while "abcdef" further down is cut
    // to "abc".
    char buf[4];
    const char *p = "ab:cd";
    EXPECT_EQ(net_split_at_char(buf, sizeof(buf), &p, ':'), 0);
    EXPECT_STREQ(buf, "ab");
    EXPECT_STREQ(p, "cd");
    // "cd" has no separator left: the call fails and p stays put, so a caller can still read the
    // last field from it.
    EXPECT_EQ(net_split_at_char(buf, sizeof(buf), &p, ':'), -1);
    EXPECT_STREQ(p, "cd");
    p = "abcdef:x";
    // Cutting the copy is not an error. The result is 0 and p still skips the whole field, not
    // just the part that fitted.
    EXPECT_EQ(net_split_at_char(buf, sizeof(buf), &p, ':'), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_STREQ(p, "x");
}

// Fixture that takes an option string through parsing and client creation. The slot count is not
// reset here, so tests that use NIC slots read nic_slot_count first and index from that base.
class NetOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A user back-end's router-advertisement timer lives on the main
        // loop's lists.
        static const bool clocks = (init_clocks(nullptr), true);
        (void)clocks;
    }
    // Clients go before the option groups, and the emptied lists let the next test use the same
    // ids. The -nic list is not among them; a test that fills it must reset it itself.
    void TearDown() override
    {
        net_cleanup();
        zyva_opts_reset(&zyva_netdev_opts);
        zyva_opts_reset(&zyva_net_opts);
    }

    // One group of the list, created as start-up would.
    std::string init(ZyvaOptsList *list, const char *text, ZyvaOpts **out = nullptr)
    {
        Error *err = nullptr;
        ZyvaOpts *opts = zyva_opts_from_string(list, text, true, &err);
        // A string that does not parse ends here with the parser's message, before any client is
        // made.
        if (!opts) {
            return take_error(err);
        }
        // Handed out before the client is made, so the caller can look at the group afterwards
        // whether or not creation succeeds.
        if (out) {
            *out = opts;
        }
        // The list decides between -netdev and -net treatment. The result is judged by the error
        // text alone, and a group whose client failed is not removed here.
        net_client_init(opts, list == &zyva_netdev_opts, &err);
        return take_error(err);
    }
};

// The rewrite changes the group in place, which is why the test reads the options after init.
// "fec0::/48" is split at the slash into prefix and length; without a slash the length becomes 64.
// The original ipv6-net option is gone in both cases.
TEST_F(NetOptions, Ipv6NetBecomesPrefixAndLength)
{
    struct Case {
        const char *text;
        const char *prefix;
        const char *len;
    } cases[] = {
        {"user,id=a,ipv6-net=fec0::/48", "fec0::", "48"},
        {"user,id=b,ipv6-net=fec0::", "fec0::", "64"},
    };
    for (const Case &c : cases) {
        ZyvaOpts *opts = nullptr;
        EXPECT_EQ(init(&zyva_netdev_opts, c.text, &opts), "");
        ASSERT_NE(opts, nullptr);
        EXPECT_STREQ(zyva_opt_get(opts, "ipv6-prefix"), c.prefix) << c.text;
        EXPECT_STREQ(zyva_opt_get(opts, "ipv6-prefixlen"), c.len) << c.text;
        EXPECT_EQ(zyva_opt_get(opts, "ipv6-net"), nullptr) << c.text;
    }
}

// The length 'x' is no number. A hubport has no use for IPv6 options, so an error here shows that
// the rewrite runs for other types too, ahead of the back-end's own creation.
TEST_F(NetOptions, BadIpv6LengthStopsBeforeTheBackend)
{
    // A hub port would be made and named if creation went on.
    EXPECT_EQ(init(&zyva_netdev_opts, "hubport,id=h,hubid=3,ipv6-net=fec0::/x"),
              "Parameter 'ipv6-prefix' expects a number");
    EXPECT_EQ(net_find_netdev("h"), nullptr);
}

TEST_F(NetOptions, NetNicFillsASlotOnHubZero)
{
    // Slots are counted from here, so the test does not depend on how many are already in use.
    int first = nic_slot_count;
    EXPECT_EQ(init(&zyva_net_opts, "nic,model=nvnet,macaddr=0x123456,addr=05.0,vectors=3"), "");
    ASSERT_EQ(nic_slot_count, first + 1);
    NICSlot *slot = &nic_slot_table[first];
    g_autofree char *mac = net_macaddr_to_string(&slot->macaddr);
    // The number form sets only the low three bytes. The slot's address started as zeros, so the
    // 52:54:00 prefix does not appear.
    EXPECT_STREQ(mac, "00:00:00:12:34:56");
    EXPECT_STREQ(slot->model, "nvnet");
    EXPECT_STREQ(slot->devaddr, "05.0");
    EXPECT_EQ(slot->nvectors, 3);
    EXPECT_TRUE(slot->used);
    // Starts at -1 so that the 0 checked below must have been written by the lookup.
    int hub = -1;
    ASSERT_NE(slot->netdev, nullptr);
    EXPECT_EQ(net_hub_id_of_client(slot->netdev, &hub), 0);
    EXPECT_EQ(hub, 0);

    EXPECT_EQ(init(&zyva_net_opts, "nic,name=second"), "");
    NICSlot *second = &nic_slot_table[first + 1];
    g_autofree char *mac2 = net_macaddr_to_string(&second->macaddr);
    // No macaddr was given, so the slot takes the default address, here the first one handed out.
    EXPECT_STREQ(mac2, "52:54:00:12:34:56");
    EXPECT_STREQ(second->name, "second");
    // -1 stands for "vectors not given", as distinct from an explicit count such as the 3 above.
    EXPECT_EQ(second->nvectors, -1);
    // Each -net nic gets a hub port of its own; the two NICs meet through hub 0 and do not share a
    // peer.
    EXPECT_NE(second->netdev, slot->netdev);
}

// With no id in the string, the back-end is named NIC_ID_PREFIX followed by the index of its slot.
// NIC properties such as model move into the slot and leave the group, so that only back-end
// options remain in it.
TEST_F(NetOptions, NicGroupsWithoutIdGetAnInternalOne)
{
    int first = nic_slot_count;
    ZyvaOptsList *list = &zyva_netdev_opts;
    Error *err = nullptr;
    ZyvaOpts *opts =
        zyva_opts_from_string(&zyva_nic_opts, "hubport,hubid=4,model=nvnet", true, &err);
    ASSERT_NE(opts, nullptr);
    ASSERT_EQ(zyva_opts_foreach(
                  &zyva_nic_opts, [](void *, ZyvaOpts *, Error **) { return 0; }, nullptr, nullptr),
              0);
    // net_init_clients runs every group of the three lists.
    ASSERT_EQ(net_init_clients(&err), 0) << take_error(err);
    ASSERT_EQ(nic_slot_count, first + 1);
    NICSlot *slot = &nic_slot_table[first];
    std::string id = std::string(NIC_ID_PREFIX) + std::to_string(first);
    ASSERT_NE(slot->netdev, nullptr);
    EXPECT_EQ(slot->netdev->name, id);
    EXPECT_STREQ(slot->model, "nvnet");
    EXPECT_EQ(zyva_opt_get(opts, "model"), nullptr);
    (void)list;
    // The fixture leaves this list alone; a group left in it would be created again by the next
    // net_init_clients.
    zyva_opts_reset(&zyva_nic_opts);
}

// The internal id of a -nic back-end is a name the monitor takes as
// typed: set_link and netdev_del find it, info network keeps it on one
// line.
TEST_F(NetOptions, NicBackendAnswersToItsInternalId)
{
    Error *err = nullptr;
    ASSERT_NE(zyva_opts_from_string(&zyva_nic_opts, "hubport,hubid=5", true, &err), nullptr);
    int first = nic_slot_count;
    // The streamed take_error runs only when the assertion fails, so it is never reached with a
    // null error.
    ASSERT_EQ(net_init_clients(&err), 0) << take_error(err);
    ASSERT_EQ(nic_slot_count, first + 1);
    const std::string id = std::string(NIC_ID_PREFIX) + std::to_string(first);
    NetClientState *be = net_find_netdev(id.c_str());
    ASSERT_NE(be, nullptr);
    // The slot and the lookup by name lead to the same client, so the commands below act on the
    // NIC's own back-end.
    ASSERT_EQ(be, nic_slot_table[first].netdev);

    HmpRun hmp;
    // Hubs of earlier tests may be listed too.
    const std::string listing = hmp("info network");
    // The newline straight after the id shows that the name is printed whole and that nothing is
    // listed behind this port.
    EXPECT_NE(listing.find("hub 5\n \\ " + id + "\n"), std::string::npos) << listing;
    EXPECT_EQ(hmp("set_link " + id + " off"), "");
    EXPECT_EQ(be->link_down, 1);
    EXPECT_EQ(hmp("netdev_del " + id), "");
    EXPECT_EQ(net_find_netdev(id.c_str()), nullptr);
    // The string carried no id, so creation must have given the group one; deletion has to remove
    // that group as well as the client.
    EXPECT_EQ(zyva_opts_find(&zyva_nic_opts, id.c_str()), nullptr);
    EXPECT_EQ(hmp("netdev_del " + id), "Device '" + id + "' not found\n");
    zyva_opts_reset(&zyva_nic_opts);
}

// "no" and the empty value ask for no script, which this back-end never
// runs; any other script is refused, not silently skipped.  Without an
// interface name the accepted lines stop before anything is opened.
TEST_F(NetOptions, TapTakesOnlyNoScript)
{
    // Rows ending in "could not be initialized" have passed the script checks and fail later for
    // want of an interface name. The match is exact, so "NO" is refused, and each option is judged
    // separately: script=no does not excuse a bad downscript.
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"tap,id=t,script=no,downscript=no", "Device 'tap' could not be initialized"},
        {"tap,id=t,script=,downscript=", "Device 'tap' could not be initialized"},
        {"tap,id=t,script=no", "Device 'tap' could not be initialized"},
        {"tap,id=t,downscript=", "Device 'tap' could not be initialized"},
        {"tap,id=t,script=/etc/zyva-ifup", "tap: option 'script' is not supported"},
        {"tap,id=t,script=NO", "tap: option 'script' is not supported"},
        {"tap,id=t,script=no,downscript=/etc/zyva-ifdown",
         "tap: option 'downscript' is not supported"},
        {"tap,id=t,script=,downscript=yes", "tap: option 'downscript' is not supported"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(init(&zyva_netdev_opts, c.text), c.error) << c.text;
        EXPECT_EQ(net_find_netdev("t"), nullptr) << c.text;
        // All rows use the id t, and a failed group stays in the list; without the reset the next
        // row would fail as a duplicate.
        zyva_opts_reset(&zyva_netdev_opts);
    }
}

// A NIC kind that answers query-rx-filter.
RxFilterInfo *query_filter(NetClientState *nc)
{
    // The result belongs to the caller, who frees it with its strings, so both are heap copies and
    // not pointers into the client.
    RxFilterInfo *info = g_new0(RxFilterInfo, 1);
    info->name = g_strdup(nc->name);
    info->main_mac = g_strdup("52:54:00:12:34:56");
    return info;
}

// Returning the full size means the packet was taken; 0 would block the client.
ssize_t take_all(NetClientState *, const uint8_t *, size_t size)
{
    return size;
}

int nic_link_changes;

void count_link_change(NetClientState *)
{
    nic_link_changes++;
}

// The size is that of NICState because net_nic_new builds the client as one. The filter callback
// is what sets this NIC apart from the plain test NIC, for which the query reports no support.
const NetClientInfo filtering_nic_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = take_all,
    .link_status_changed = count_link_change,
    .query_rx_filter = query_filter,
};

// Fixture with a small network: hub 1 joins hp, with nic0 behind it, to a second port with be2
// behind it; nic1 sits directly on be1, and lonely has no peer. Creation order matters to the
// tests: nic0 takes the default address ending in 56 and nic1 the one ending in 57, and be2's
// unnamed port becomes hub1port1.
class NetMonitor : public NetOptions {
protected:
    void SetUp() override
    {
        // Start-up registers the group that the human monitor looks up.
        static const bool registered = (zyva_add_opts(&zyva_netdev_opts), true);
        (void)registered;
        nic_link_changes = 0;
        // A -netdev hub port with a NIC behind it.
        ASSERT_EQ(init(&zyva_netdev_opts, "hubport,id=hp,hubid=1"), "");
        NetClientState *hp = net_find_netdev("hp");
        ASSERT_NE(hp, nullptr);
        nic0 = nic_new("nic0", hp, &filtering_nic_info);
        // A back-end alone, and a NIC straight on a back-end.
        lonely = zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_SOCKET, "lonely");
        // info network prints this text after the type, so a fixed value makes the listing exact.
        snprintf(lonely->info_text, sizeof(lonely->info_text), "socket: test");
        be1 = zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_TAP, "be1");
        snprintf(be1->info_text, sizeof(be1->info_text), "tap: ifname=x");
        nic1 = nic_new("nic1", be1, zyva_test::net_test_info(NET_CLIENT_DRIVER_NIC));
        // A back-end behind a port of hub 1.
        be2 = zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_TAP, "be2",
                                              net_hub_port_add(1, nullptr, nullptr));
        snprintf(be2->info_text, sizeof(be2->info_text), "tap: ifname=y");
    }

    NetClientState *nic_new(const char *name, NetClientState *peer, const NetClientInfo *info)
    {
        // Compares the characters, not the pointers. Any name but nic0 gets the second entry, so a
        // third NIC would need an entry of its own.
        NICConf *conf = &confs[name == std::string("nic0") ? 0 : 1];
        // The peer must be in the configuration before net_nic_new, which links the NIC to it.
        conf->peers.backends[0] = peer;
        // Fills the zeroed address with the next default; it has to come before the info text
        // below is formatted from it.
        net_macaddr_default_if_unset(&conf->macaddr);
        NICState *nic = net_nic_new(info, conf, "test-nic", name, nullptr);
        NetClientState *nc = net_nic_get_client(nic);
        net_nic_format_info_str(nc, conf->macaddr.a);
        return nc;
    }

    NICConf confs[2] = {};
    NetClientState *nic0 = nullptr;
    NetClientState *nic1 = nullptr;
    NetClientState *lonely = nullptr;
    NetClientState *be1 = nullptr;
    NetClientState *be2 = nullptr;
    HmpRun hmp;
};

// Port lines show the port, then its peer with the peer's details. Outside the hubs a NIC leads
// and its back-end is indented beneath it. The whole output is compared, so a change to the
// fixture's order, names or info text shows up here.
TEST_F(NetMonitor, InfoNetworkListsHubsThenUnhubbedClients)
{
    EXPECT_EQ(hmp("info network"),
              "hub 1\n"
              " \\ hub1port1: be2: index=0,type=tap,tap: ifname=y\n"
              " \\ hp: nic0: index=0,type=nic,model=test-nic,macaddr=52:54:00:12:34:56\n"
              "lonely: index=0,type=socket,socket: test\n"
              "nic1: index=0,type=nic,model=test-nic,macaddr=52:54:00:12:34:57\n"
              " \\ be1: index=0,type=tap,tap: ifname=x\n");
}

TEST_F(NetMonitor, SetLinkDownsANicPeerButNotAHubPort)
{
    EXPECT_EQ(hmp("set_link be1 off"), "");
    EXPECT_EQ(be1->link_down, 1);
    EXPECT_EQ(nic1->link_down, 1);
    EXPECT_EQ(hmp("set_link be1 on"), "");
    EXPECT_EQ(be1->link_down, 0);
    EXPECT_EQ(nic1->link_down, 0);

    EXPECT_EQ(hmp("set_link be2 off"), "");
    EXPECT_EQ(be2->link_down, 1);
    // The peer of be2 is a hub port, whose link stays up: one member going down must not look like
    // a failure of the hub.
    EXPECT_EQ(be2->peer->link_down, 0);

    // The hub port hp has a NIC behind it, which is told.
    EXPECT_EQ(hmp("set_link hp off"), "");
    EXPECT_EQ(nic0->link_down, 1);
    // Exactly one call: the count starts at 0 in SetUp, and be1 and be2 were switched without
    // touching nic0.
    EXPECT_EQ(nic_link_changes, 1);

    Error *err = nullptr;
    // Called directly because the human monitor returns only text, which would hide the error
    // class.
    zmp_set_link("nope", false, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_EQ(take_error(err), "Device 'nope' not found");
}

// The refusals differ by cause. lonely is a back-end but has no option group, so it is "not a
// netdev"; nic1 is a NIC, which the lookup for back-ends does not find, so it is reported like a
// name that does not exist.
TEST_F(NetMonitor, NetdevDelTakesOnlyNetdevGroups)
{
    EXPECT_EQ(hmp("netdev_del lonely"), "Device 'lonely' is not a netdev\n");
    EXPECT_EQ(hmp("netdev_del nic1"), "Device 'nic1' not found\n");
    EXPECT_EQ(hmp("netdev_del gone"), "Device 'gone' not found\n");
    EXPECT_EQ(hmp("netdev_del hp"), "");
    EXPECT_EQ(net_find_netdev("hp"), nullptr);
    EXPECT_EQ(zyva_opts_find(&zyva_netdev_opts, "hp"), nullptr);
    // Its NIC stays, link down.
    EXPECT_EQ(nic0->link_down, 1);
    EXPECT_EQ(hmp("netdev_del hp"), "Device 'hp' not found\n");
}

// A back-end made outside the -netdev list (as -nic makes its own) keeps
// its name from a second back-end.
TEST_F(NetMonitor, NetdevAddRefusesTheNameOfABackEndMadeElsewhere)
{
    // The line is valid apart from its id. No group is called be1, so the clash can only be found
    // among the existing clients.
    EXPECT_EQ(hmp("netdev_add hubport,id=be1,hubid=3"), "Duplicate ID 'be1' for netdev\n");
    // The group parsed from the command must be dropped again, or be1 would stay taken in the
    // option list.
    EXPECT_EQ(zyva_opts_find(&zyva_netdev_opts, "be1"), nullptr);
    EXPECT_EQ(net_find_netdev("be1"), be1);
}

TEST_F(NetMonitor, NetdevAddThenDelThenAddAgain)
{
    // The second pass succeeds only if netdev_del released the id both as a client and as an
    // option group.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(hmp("netdev_add hubport,id=h9,hubid=9"), "") << i;
        ASSERT_NE(net_find_netdev("h9"), nullptr) << i;
        // Here the id is already in the option list, so parsing itself refuses it and the help
        // hint follows, unlike the clash with a client made elsewhere.
        EXPECT_EQ(hmp("netdev_add hubport,id=h9,hubid=9"),
                  "Duplicate ID 'h9' for netdev\nTry \"help netdev_add\" for more information\n");
        EXPECT_EQ(hmp("netdev_del h9"), "") << i;
        EXPECT_EQ(net_find_netdev("h9"), nullptr) << i;
    }
    // A failing add leaves no group behind.
    EXPECT_EQ(hmp("netdev_add user,id=u1,net=10.0.2.0/40"),
              "Invalid netmask provided (must be in range 4-32)\n");
    EXPECT_EQ(zyva_opts_find(&zyva_netdev_opts, "u1"), nullptr);
    EXPECT_EQ(hmp("netdev_add nic,id=n1"), "Parameter 'type' expects a netdev backend type\n");
    EXPECT_EQ(zyva_opts_find(&zyva_netdev_opts, "n1"), nullptr);
}

// Naming a client that cannot answer is an error with its own text for each cause. Asking without
// a name passes over the same clients silently: nic1 is left out and err stays null.
TEST_F(NetMonitor, QueryRxFilter)
{
    struct Case {
        const char *name;
        const char *error;
    } cases[] = {
        {"lonely", "net client(lonely) isn't a NIC"},
        {"nic1", "net client(nic1) doesn't support rx-filter querying"},
        {"nope", "invalid net client name: nope"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(zmp_query_rx_filter(true, c.name, &err), nullptr);
        EXPECT_EQ(take_error(err), c.error);
    }
    Error *err = nullptr;
    RxFilterInfoList *list = zmp_query_rx_filter(true, "nic0", &err);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->value->name, "nic0");
    EXPECT_EQ(list->next, nullptr);
    // The caller owns the list; this frees the entries along with their strings.
    zapi_free_RxFilterInfoList(list);
    // Without a name: only the NICs that answer.
    list = zmp_query_rx_filter(false, nullptr, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->value->name, "nic0");
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(err, nullptr);
    zapi_free_RxFilterInfoList(list);
}

} // namespace
