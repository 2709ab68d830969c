// Scatternets, device records and their default link operations, the
// "-bt hci" controller texts and the virtual-HCI bridge (through a
// socketpair in place of the device file).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "hw/bt/bt.h"
#include "hw/bt/vhci.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(BtScatternet, UnknownIdIsCreatedEmptyAtTheTail)
{
    BtScatternet *zero = bt_scatternet_find(0);
    BtScatternet *five = bt_scatternet_find(105);
    EXPECT_EQ(five->id, 105);
    EXPECT_EQ(five->devices, nullptr);
    EXPECT_EQ(five->next, nullptr);
    EXPECT_EQ(bt_scatternet_find(105), five);
    BtScatternet *p = zero;
    while (p->next) {
        p = p->next;
    }
    EXPECT_EQ(p, five);
}

TEST(BtDevice, AddressesCountUpAndDevicesJoinAtTheHead)
{
    BtScatternet *net = bt_scatternet_find(110);
    BtDevice a, b;
    bt_device_init(&a, net);
    bt_device_init(&b, net);
    // Consecutive devices differ by one in the counter bytes.
    EXPECT_EQ(Bytes(a.bd_addr.b + 2, a.bd_addr.b + 6), (Bytes{0xd0, 0xba, 0xbe, 0xba}));
    EXPECT_EQ((b.bd_addr.b[0] | b.bd_addr.b[1] << 8), (a.bd_addr.b[0] | a.bd_addr.b[1] << 8) + 1);
    EXPECT_EQ(net->devices, &b);
    EXPECT_EQ(b.next, &a);
    EXPECT_EQ(a.inquiry_scan, 1);
    EXPECT_EQ(a.page_scan, 1);
    EXPECT_EQ(a.net, net);
    bt_device_done(&b);
    EXPECT_EQ(net->devices, &a);
    bt_device_done(&a);
    EXPECT_EQ(net->devices, nullptr);
}

TEST(BtDeviceDeathTest, DoneOnADeviceNotInItsScatternetEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BtScatternet *net = bt_scatternet_find(111);
    BtDevice a;
    bt_device_init(&a, net);
    bt_device_done(&a);
    EXPECT_EXIT(bt_device_done(&a), ::testing::ExitedWithCode(255),
                "bt_device_done: bad bt device \"\\(null\\)\"");
}

// A host that records the answer to its connection request.
BtLink *completed;
uint8_t completed_reason;
void record_completion(BtLink *link)
{
    completed = link;
    completed_reason = link->host->reject_reason;
}

TEST(BtDevice, TheDefaultSlaveAcceptsWithItsOwnLinkRecord)
{
    BtScatternet *net = bt_scatternet_find(112);
    BtDevice host, slave;
    bt_device_init(&host, net);
    bt_device_init(&slave, net);
    host.lmp_connection_complete = record_completion;
    host.reject_reason = 0x55;
    BtLink req{&slave, &host, 0, 0, 0};
    slave.lmp_connection_request(&req);
    ASSERT_NE(completed, nullptr);
    EXPECT_NE(completed, &req);
    EXPECT_EQ(completed->slave, &slave);
    EXPECT_EQ(completed->host, &host);
    EXPECT_EQ(completed_reason, 0);
    // The host ends the link; the default slave frees its record.
    slave.lmp_disconnect_slave(completed);
    bt_device_done(&slave);
    bt_device_done(&host);
}

TEST(BtHciOption, TextsThatGiveNoController)
{
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"host", "zyva: bluetooth passthrough not supported (yet)\n"},
        {"host:hci1", "zyva: bluetooth passthrough not supported (yet)\n"},
        {"hci,vlan=3x", "Unknown bluetooth HCI `hci,vlan=3x'."},
        {"hcix", "Unknown bluetooth HCI `hcix'."},
        {"hci,vlan=", "Unknown bluetooth HCI `hci,vlan='."},
        {"wifi", "Unknown bluetooth HCI `wifi'."},
    };
    for (const Case &c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(bt_hci_create_from_option(c.text), nullptr) << c.text;
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << ": " << err;
    }
    EXPECT_EQ(bt_hci_create_from_option("null"), bt_null_hci());
}

TEST(BtHciOption, NullControllerRefusesAnAddressAndDropsPackets)
{
    BtHciInterface *hci = bt_null_hci();
    const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(hci->bdaddr_set(hci, addr), -ENOTSUP);
    hci->cmd_send(hci, addr, 6);
    hci->acl_send(hci, addr, 6);
    hci->sco_send(hci, addr, 6);
}

// The bridge, with the device file replaced by one end of a socketpair.
int bridge_end = -1;
int peer_end = -1;
std::vector<std::string> opened;

int open_socketpair(const char *path)
{
    opened.push_back(path);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) < 0) {
        return -1;
    }
    bridge_end = sv[0];
    peer_end = sv[1];
    return bridge_end;
}

// What the bridge handed to the controller, as "kind: bytes".
std::vector<std::pair<char, Bytes>> delivered;

void deliver_cmd(BtHciInterface *, const uint8_t *d, int n)
{
    delivered.push_back({'c', Bytes(d, d + n)});
}
void deliver_acl(BtHciInterface *, const uint8_t *d, int n)
{
    delivered.push_back({'a', Bytes(d, d + n)});
}
void deliver_sco(BtHciInterface *, const uint8_t *d, int n)
{
    delivered.push_back({'s', Bytes(d, d + n)});
}

class BtVhciBridgeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        static int ret = zyva_init_main_loop(&error_abort);
        (void)ret;
        zyva_mutex_lock_iothread();
        bt_vhci_set_open_hook(open_socketpair);
        hci.bdaddr_set = nullptr;
        hci.cmd_send = deliver_cmd;
        hci.acl_send = deliver_acl;
        hci.sco_send = deliver_sco;
        bt_vhci_init(&hci);
        bt_vhci_set_open_hook(nullptr);
    }
    static void TearDownTestSuite() { zyva_mutex_unlock_iothread(); }

    // Writes one datagram to the bridge and runs the main loop until the
    // bridge has read it (bounded: the descriptor is readable at once).
    std::string feed(const Bytes &bytes)
    {
        delivered.clear();
        EXPECT_EQ(write(peer_end, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 100 && delivered.empty(); i++) {
            main_loop_wait(false);
            // Bad bytes alone deliver nothing: one pass that read is enough.
            if (!readable()) {
                break;
            }
        }
        return ::testing::internal::GetCapturedStderr();
    }
    static bool readable()
    {
        uint8_t b;
        return recv(bridge_end, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    Bytes read_peer()
    {
        uint8_t buf[512];
        ssize_t n = recv(peer_end, buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }

    static BtHciInterface hci;
};
BtHciInterface BtVhciBridgeTest::hci;

TEST_F(BtVhciBridgeTest, OpensTheFirstDeviceFile)
{
    EXPECT_EQ(opened, std::vector<std::string>{"/dev/vhci"});
}

TEST_F(BtVhciBridgeTest, ReadWalk)
{
    struct Case {
        const char *name;
        Bytes in;
        std::vector<std::pair<char, Bytes>> out;
        const char *errors;
    } cases[] = {
        {"command then bad types", {0x01, 0x03, 0x0c, 0x00, 0x04, 0x0e},
         {{'c', {0x03, 0x0c, 0x00}}},
         "zyva: bad HCI packet type 04\nzyva: bad HCI packet type 0e\n"},
        {"lone command type at the end", {0x01, 0x03, 0x0c, 0x00, 0x01},
         {{'c', {0x03, 0x0c, 0x00}}}, "zyva: bad HCI packet type 01\n"},
        {"truncated command", {0x01, 0x09, 0x10, 0x05, 0xaa},
         {{'c', {0x09, 0x10, 0x05, 0xaa}}}, ""},
        {"acl and sco", {0x02, 0x21, 0x20, 0x02, 0x00, 0xde, 0xad, 0x03, 0x21, 0x00, 0x01, 0x77},
         {{'a', {0x21, 0x20, 0x02, 0x00, 0xde, 0xad}}, {'s', {0x21, 0x00, 0x01, 0x77}}}, ""},
        {"acl header too short", {0x02, 0x21, 0x20, 0x02},
         {},
         "zyva: bad HCI packet type 02\nzyva: bad HCI packet type 21\n"
         "zyva: bad HCI packet type 20\nzyva: bad HCI packet type 02\n"},
    };
    for (const Case &c : cases) {
        std::string err = feed(c.in);
        EXPECT_EQ(delivered, c.out) << c.name;
        EXPECT_EQ(err, c.errors) << c.name;
    }
}

TEST_F(BtVhciBridgeTest, OutputIsOnePacketPerWriteWithItsTypeByte)
{
    const uint8_t evt[] = {0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};
    hci.evt_recv(hci.opaque, evt, sizeof(evt));
    EXPECT_EQ(read_peer(), (Bytes{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00}));
    const uint8_t acl[] = {0x21, 0x20, 0x01, 0x00, 0x42};
    hci.acl_recv(hci.opaque, acl, sizeof(acl));
    EXPECT_EQ(read_peer(), (Bytes{0x02, 0x21, 0x20, 0x01, 0x00, 0x42}));
}

TEST(BtVhciDeathTest, NeitherDeviceFileOpens)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bt_vhci_set_open_hook([](const char *path) {
        errno = ENOENT;
        return -1;
    });
    EXPECT_EXIT(bt_vhci_init(bt_null_hci()), ::testing::ExitedWithCode(1),
                "zyva: Can't open `/dev/vhci': No such file or directory \\(2\\)\n"
                "zyva: Can't open `/dev/hci_vhci': No such file or directory \\(2\\)\n");
    bt_vhci_set_open_hook(nullptr);
}

} // namespace
