// Net clients and NICs: names, default MAC addresses, lookups, both
// deletion orders, capability forwarders and the CRC routines.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net.h"

namespace {

// A device's NIC record: the NICState first, then the device's own state.
struct TestNic {
    // This member has to stay at offset 0: nic_new and test_nic_link_changed cast between NICState
    // and TestNic pointers, and any field placed before it would make both casts point at the
    // wrong bytes.
    NICState nic;
    int link_changes;
};

void test_nic_link_changed(NetClientState *nc)
{
    reinterpret_cast<TestNic *>(net_client_get_nic(nc))->link_changes++;
}

ssize_t take_all(NetClientState *, const uint8_t *, size_t size)
{
    // Reporting the full size tells the sender that the packet was taken whole.
    return size;
}

// The size is that of the whole TestNic, so the link_changes counter is allocated with the
// NICState. The NIC's clients begin right after that many bytes, which
// NicQueuesFollowTheRecordAndFindTheirNic checks.
const NetClientInfo test_nic_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(TestNic),
    .receive = take_all,
    .link_status_changed = test_nic_link_changed,
};

const NetClientInfo backend_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NetClientState),
    .receive = take_all,
};

// The body is empty on purpose for the capability test: the length found in the client afterwards
// can only have been stored by net_client_set_vnet_hdr_len itself.
void set_vnet_hdr_len_noop(NetClientState *, int) {}

const NetClientInfo vnet_backend_info = {
    .type = NET_CLIENT_DRIVER_TAP,
    .size = sizeof(NetClientState),
    .receive = take_all,
    .set_vnet_hdr_len = set_vnet_hdr_len_noop,
};

std::string mac_text(const MacAddr &mac)
{
    // The returned std::string copies the text before g_autofree releases the buffer.
    g_autofree char *s = net_macaddr_to_string(&mac);
    return s;
}

class NetClient : public ::testing::Test {
protected:
    // Tests may end with clients still on the list. Clearing it here lets the next one start its
    // model numbers at 0 and compare net_clients_first with null.
    void TearDown() override { net_cleanup(); }

    // Outlives the NICs that net_cleanup deletes.
    NICConf conf = {};

    // The fixture itself is passed as the opaque pointer, which a test can read back with
    // net_client_get_nic_opaque. The cast relies on the NICState being the first member.
    TestNic *nic_new(NICConf *conf, const char *name = "nic")
    {
        return reinterpret_cast<TestNic *>(
            net_nic_new(&test_nic_info, conf, "test-nic", name, this));
    }
};

TEST_F(NetClient, DefaultMacAddressesCountTheDefaultPrefixOnly)
{
    std::vector<MacAddr> given;
    auto next_default = [&] {
        MacAddr mac = {};
        net_macaddr_default_if_unset(&mac);
        given.push_back(mac);
        return mac_text(mac);
    };
    EXPECT_EQ(next_default(), "52:54:00:12:34:56");
    // Given explicitly, 0x57 counts as used; a foreign prefix does not.
    MacAddr explicit_57 = {{0x52, 0x54, 0x00, 0x12, 0x34, 0x57}};
    net_macaddr_default_if_unset(&explicit_57);
    EXPECT_EQ(mac_text(explicit_57), "52:54:00:12:34:57");
    MacAddr foreign = {{0x02, 0x54, 0x00, 0x12, 0x34, 0x58}};
    net_macaddr_default_if_unset(&foreign);
    // The last byte 0x57 is held by the explicit address, while the foreign one, although it ends
    // in 0x58, reserved nothing, so 0x58 comes next.
    EXPECT_EQ(next_default(), "52:54:00:12:34:58");

    // Freeing the first makes it the next again.
    net_macaddr_set_free(&given[0]);
    EXPECT_EQ(next_default(), "52:54:00:12:34:56");
    // given[0] was freed above and given[2] is the same 0x56 address handed out again, so each
    // address in use is freed once. The next test expects the count to start from 0x56.
    net_macaddr_set_free(&explicit_57);
    net_macaddr_set_free(&given[1]);
    net_macaddr_set_free(&given[2]);
}

TEST_F(NetClient, AllDefaultAddressesInUseGive0xFF)
{
    std::vector<MacAddr> used;
    // The range 0x56 to 0xfe holds 169 addresses, given out in ascending order. After this loop no
    // default address is free.
    for (int i = 0x56; i <= 0xfe; i++) {
        MacAddr mac = {};
        net_macaddr_default_if_unset(&mac);
        ASSERT_EQ(mac.a[5], i);
        used.push_back(mac);
    }
    // Asking twice shows that the fallback address is not reserved: the second request gets the
    // same one.
    for (int i = 0; i < 2; i++) {
        MacAddr mac = {};
        net_macaddr_default_if_unset(&mac);
        EXPECT_EQ(mac_text(mac), "52:54:00:12:34:ff");
        // Never counted, so freeing it changes nothing.
        net_macaddr_set_free(&mac);
    }
    // used[3] ends in 0x56 + 3 = 0x59, the one gap, so the next request must return it.
    net_macaddr_set_free(&used[3]);
    MacAddr mac = {};
    net_macaddr_default_if_unset(&mac);
    EXPECT_EQ(mac.a[5], 0x59);
    // This also covers the address handed out again above, since used[3] is equal to it. A
    // separate free of mac would release it twice.
    for (const MacAddr &m : used) {
        net_macaddr_set_free(&m);
    }
}

TEST_F(NetClient, UnnamedClientsAreNumberedByModel)
{
    NetClientState *a = net_client_new(&backend_info, nullptr, "socket", nullptr);
    NetClientState *b = net_client_new(&backend_info, nullptr, "socket", nullptr);
    NetClientState *c = net_client_new(&backend_info, nullptr, "tap", nullptr);
    EXPECT_STREQ(a->name, "socket.0");
    EXPECT_STREQ(b->name, "socket.1");
    EXPECT_STREQ(c->name, "tap.0");
    // The count covers only the clients on the list now.
    net_client_delete(a);
    // One socket client is left, b, so the number is 1 and the new client gets the name b still
    // has. Generated names are therefore not unique after a deletion.
    NetClientState *d = net_client_new(&backend_info, nullptr, "socket", nullptr);
    EXPECT_STREQ(d->name, "socket.1");
}

TEST_F(NetClient, FindExceptCountsEveryMatchBeyondTheMaximum)
{
    NetClientState *q0 = net_client_new(&backend_info, nullptr, "socket", "mq");
    NetClientState *q1 = net_client_new(&backend_info, nullptr, "socket", "mq");
    // The queue count stays 0 here, yet the NIC still gets one client, as the total of 3 below
    // shows.
    conf.peers.backends[0] = q0;
    nic_new(&conf, "mq");

    NetClientState *found[2] = {};
    // The third argument is the type to leave out and the last is the room in the array. Both
    // back-ends match, so 2 is returned, but only found[0] is written.
    EXPECT_EQ(net_clients_find_except("mq", found, NET_CLIENT_DRIVER_NIC, 1), 2);
    EXPECT_EQ(found[0], q0);
    EXPECT_EQ(found[1], nullptr);
    // NET_CLIENT_DRIVER__MAX leaves no type out, so the NIC counts as well: 3 matches with room
    // for 2.
    EXPECT_EQ(net_clients_find_except("mq", found, NET_CLIENT_DRIVER__MAX, 2), 3);
    // A null name matches any name. Without the two sockets only the NIC remains.
    EXPECT_EQ(net_clients_find_except(nullptr, found, NET_CLIENT_DRIVER_SOCKET, 2), 1);
    EXPECT_EQ(net_clients_find_except("nope", found, NET_CLIENT_DRIVER__MAX, 2), 0);
    EXPECT_EQ(net_find_netdev("mq"), q0);
    EXPECT_EQ(q1->queue_index, 0u);
    // No NIC takes the second back-end of the name: it goes here.
    net_client_delete(q1);
}

TEST_F(NetClient, NicQueuesFollowTheRecordAndFindTheirNic)
{
    NetClientState *b0 = net_client_new(&backend_info, nullptr, "socket", "b");
    NetClientState *b1 = net_client_new(&backend_info, nullptr, "socket", "b");
    conf.peers.backends[0] = b0;
    conf.peers.backends[1] = b1;
    // With two queues the NIC gets two clients, and client i is paired with backends[i].
    conf.peers.queues = 2;
    TestNic *nic = nic_new(&conf);
    NetClientState *q1 = net_nic_get_subqueue(&nic->nic, 1);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(nic->nic.clients),
              reinterpret_cast<uint8_t *>(nic) + sizeof(TestNic));
    EXPECT_EQ(q1->queue_index, 1u);
    EXPECT_EQ(q1->peer, b1);
    EXPECT_EQ(b1->peer, q1);
    EXPECT_EQ(net_client_get_nic(q1), &nic->nic);
    EXPECT_EQ(net_client_get_nic_opaque(q1), this);

    std::vector<NICState *> seen;
    // The lambda captures nothing, so that it converts to a plain function pointer; the vector
    // travels through the opaque argument.
    net_foreach_nic(
        [](NICState *n, void *opaque) {
            static_cast<std::vector<NICState *> *>(opaque)->push_back(n);
        },
        &seen);
    // One entry for two queues: the walk visits a NIC once, not once per client.
    EXPECT_EQ(seen, std::vector<NICState *>{&nic->nic});
}

TEST_F(NetClient, DeletingTheBackendFirstKeepsItUntilTheNicGoes)
{
    NetClientState *backend = net_client_new(&backend_info, nullptr, "socket", "be");
    conf.peers.backends[0] = backend;
    TestNic *nic = nic_new(&conf);
    NetClientState *nc = net_nic_get_client(&nic->nic);

    // The NIC still points at this back-end, so deletion only takes it off the list, marks the
    // peer deleted and reports the link down once. The memory stays valid for the checks that
    // follow.
    net_client_delete(backend);
    EXPECT_TRUE(nic->nic.peer_deleted);
    EXPECT_EQ(nc->link_down, 1);
    EXPECT_EQ(nic->link_changes, 1);
    EXPECT_EQ(net_find_netdev("be"), nullptr);
    // Still linked both ways, off the list.
    EXPECT_EQ(nc->peer, backend);
    EXPECT_EQ(backend->peer, nc);

    // The back-end pointer is not used after this call, since the kept client goes with the NIC.
    net_nic_delete(&nic->nic);
    EXPECT_EQ(net_clients_first(), nullptr);
}

TEST_F(NetClient, DeletingTheNicFirstLeavesTheBackendWithoutPeer)
{
    NetClientState *backend = net_client_new(&backend_info, nullptr, "socket", "be");
    conf.peers.backends[0] = backend;
    TestNic *nic = nic_new(&conf);
    // In this order nothing is deferred: the back-end stays on the list with its peer cleared and
    // needs a deletion of its own.
    net_nic_delete(&nic->nic);
    EXPECT_EQ(backend->peer, nullptr);
    EXPECT_EQ(net_clients_first(), backend);
    net_client_delete(backend);
    EXPECT_EQ(net_clients_first(), nullptr);
}

TEST_F(NetClient, CapabilityForwardersWithoutClientOrSlot)
{
    NetClientState *plain = net_client_new(&backend_info, nullptr, "socket", "p");
    NetClientState *vnet = net_client_new(&vnet_backend_info, nullptr, "tap", "v");
    EXPECT_FALSE(net_client_has_ufo(nullptr));
    EXPECT_FALSE(net_client_has_vnet_hdr(plain));
    EXPECT_FALSE(net_client_has_vnet_hdr_len(plain, 12));
    // Without a slot the call is ignored, and the recorded length stays 0.
    net_client_set_vnet_hdr_len(plain, 12);
    EXPECT_EQ(plain->vnet_hdr_len, 0);
    net_client_set_vnet_hdr_len(vnet, 12);
    EXPECT_EQ(vnet->vnet_hdr_len, 12);
    // The plain client has no slot for either byte order. Asking for little-endian still succeeds,
    // while big-endian is refused with -ENOSYS.
    EXPECT_EQ(net_client_set_vnet_le(plain, true), 0);
    EXPECT_EQ(net_client_set_vnet_be(plain, true), -ENOSYS);
}

TEST_F(NetClient, InfoTextAndMulticast)
{
    NetClientState *nc = net_client_new(&backend_info, nullptr, "e1000", "n");
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
    net_nic_format_info_str(nc, mac);
    EXPECT_STREQ(nc->info_text, "model=e1000,macaddr=52:54:00:ab:cd:ef");
    // The lowest bit of the first byte marks a group address: 0x52 has it clear, 0x01 has it set.
    EXPECT_FALSE(macaddr_is_multicast(mac));
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
    EXPECT_TRUE(macaddr_is_multicast(group));
}

TEST_F(NetClient, ModelListingAndLookup)
{
    // The null entry ends the list; the lookups get no separate count.
    const char *const models[] = {"nvnet", "ne2k_pci", nullptr};
    testing::internal::CaptureStderr();
    // The capture spans all four calls, so the two expected lines also prove that a model name and
    // a null argument print nothing.
    EXPECT_EQ(net_nic_models_show("help", models), 1);
    EXPECT_EQ(net_nic_models_show("?", models), 1);
    EXPECT_EQ(net_nic_models_show("nvnet", models), 0);
    EXPECT_EQ(net_nic_models_show(nullptr, models), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zyva: Supported NIC models: nvnet,ne2k_pci\n"
              "zyva: Supported NIC models: nvnet,ne2k_pci\n");

    // With no model in the slot the default is used, and the result is its index in the list. The
    // slot then owns an allocated copy, hence the g_free.
    NICSlot slot = {};
    EXPECT_EQ(net_nic_model_find(&slot, models, "ne2k_pci"), 1);
    EXPECT_STREQ(slot.model, "ne2k_pci");
    g_free(slot.model);
    slot.model = g_strdup("rtl8139");
    testing::internal::CaptureStderr();
    // A model that is set but unknown fails; the default does not replace it.
    EXPECT_EQ(net_nic_model_find(&slot, models, "nvnet"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unsupported NIC model: rtl8139\n"), std::string::npos) << err;
    g_free(slot.model);
}

// The little-endian CRC is the complement of zlib's CRC-32 (values from
// python3's zlib.crc32(data) ^ 0xffffffff); the big-endian one is its bit
// reversal.
TEST(NetCrc, MatchesZlibAndItsBitReversal)
{
    struct Case {
        std::vector<uint8_t> data;
        uint32_t le;
    } cases[] = {
        {{}, 0xffffffff},
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x340bc6d9},
        {{'a'}, 0x174841bc},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0xbe2612ff},
        {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 0xd9b4c5fe},
    };
    for (const Case &c : cases) {
        int len = c.data.size();
        EXPECT_EQ(net_crc32_le(c.data.data(), len), c.le) << len;
        uint32_t reversed = 0;
        for (int bit = 0; bit < 32; bit++) {
            // Bit 0 moves to bit 31, bit 1 to bit 30 and so on: 0x340bc6d9 becomes 0x9b63d02c.
            reversed |= ((c.le >> bit) & 1u) << (31 - bit);
        }
        EXPECT_EQ(net_crc32_be(c.data.data(), len), reversed) << len;
    }
}

} // namespace
