// Hubs: flooding without echo, the can-receive rule when the other ports'
// peers are blocked, port names, hub lookups and the start-up checks.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/hub.h"
#include "net/net.h"
#include "net/queue.h"
#include "util/error.h"

namespace {

struct Member {
    NetClientState nc;
    std::vector<std::string> *got;
    bool refusing;
};

ssize_t member_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    auto *m = reinterpret_cast<Member *>(nc);
    if (m->refusing) {
        return 0;
    }
    m->got->emplace_back(reinterpret_cast<const char *>(buf), size);
    return size;
}

int member_can_receive(NetClientState *nc)
{
    return !reinterpret_cast<Member *>(nc)->refusing;
}

const NetClientInfo member_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Member),
    .receive = member_receive,
    .can_receive = member_can_receive,
};

class NetHubTest : public ::testing::Test {
protected:
    void TearDown() override { net_cleanup(); }

    Member *member(int hub, const char *name, std::vector<std::string> *got)
    {
        NetClientState *port = net_hub_port_add(hub, nullptr, nullptr);
        auto *m = reinterpret_cast<Member *>(net_client_new(&member_info, port, "member", name));
        m->got = got;
        return m;
    }
    ssize_t send(Member *m, const char *s)
    {
        return net_send_packet(&m->nc, reinterpret_cast<const uint8_t *>(s), strlen(s));
    }
};

TEST_F(NetHubTest, APacketReachesEveryOtherPortOnceAndNeverTheSender)
{
    std::vector<std::string> a, b, c;
    Member *ma = member(30, "a", &a);
    member(30, "b", &b);
    member(30, "c", &c);
    // Another hub hears nothing.
    std::vector<std::string> other;
    member(31, "o", &other);
    EXPECT_EQ(send(ma, "frame"), 5);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b, std::vector<std::string>{"frame"});
    EXPECT_EQ(c, std::vector<std::string>{"frame"});
    EXPECT_TRUE(other.empty());
}

// An empty packet goes nowhere and blocks no port: what follows, from
// either side, floods as before.
TEST_F(NetHubTest, AnEmptyPacketDoesNotStallTheHub)
{
    std::vector<std::string> a, b, c;
    Member *ma = member(32, "a", &a);
    Member *mb = member(32, "b", &b);
    member(32, "c", &c);
    EXPECT_EQ(send(ma, ""), 0);
    EXPECT_EQ(send(ma, "frame"), 5);
    EXPECT_EQ(send(mb, "reply"), 5);
    EXPECT_EQ(a, std::vector<std::string>{"reply"});
    EXPECT_EQ(b, std::vector<std::string>{"frame"});
    EXPECT_EQ(c, (std::vector<std::string>{"frame", "reply"}));
    for (NetClientState *nc = net_clients_first(); nc; nc = nc->next.next) {
        EXPECT_FALSE(nc->receive_blocked) << nc->name;
        EXPECT_EQ(net_queue_count(nc->incoming), 0u) << nc->name;
    }
}

TEST_F(NetHubTest, APortRefusesOnlyWhileEveryOtherPeerIsBlocked)
{
    std::vector<std::string> a, b, c;
    Member *ma = member(32, "a", &a);
    Member *mb = member(32, "b", &b);
    Member *mc = member(32, "c", &c);
    mb->refusing = true;
    EXPECT_TRUE(net_can_send_packet(&ma->nc));
    EXPECT_EQ(send(ma, "1"), 1);
    EXPECT_EQ(c, std::vector<std::string>{"1"});
    mc->refusing = true;
    EXPECT_FALSE(net_can_send_packet(&ma->nc));
    // Held in the sender's port until a flush.
    EXPECT_EQ(send(ma, "2"), 0);
    EXPECT_EQ(net_queue_count(ma->nc.peer->incoming), 1u);
    // The receiver that can take packets again flushes its hub's ports.
    mc->refusing = false;
    net_flush_queued_packets(&mc->nc);
    EXPECT_EQ(c, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(net_queue_count(ma->nc.peer->incoming), 0u);
}

TEST_F(NetHubTest, PortNamesAndLookups)
{
    NetClientState *p0 = net_hub_port_add(2, nullptr, nullptr);
    NetClientState *p1 = net_hub_port_add(2, nullptr, nullptr);
    EXPECT_STREQ(p0->name, "hub2port0");
    EXPECT_STREQ(p1->name, "hub2port1");
    EXPECT_STREQ(p1->model, "hub");
    NetClientState *named = net_hub_port_add(2, "mine", nullptr);
    EXPECT_STREQ(named->name, "mine");

    // Newest port first.
    EXPECT_EQ(net_hub_free_port_or_new(2), named);
    std::vector<std::string> got;
    auto *m = reinterpret_cast<Member *>(net_client_new(&member_info, named, "member", "m"));
    m->got = &got;
    EXPECT_EQ(net_hub_free_port_or_new(2), p1);
    EXPECT_EQ(net_hub_client_by_name(2, "m"), &m->nc);
    EXPECT_EQ(net_hub_client_by_name(3, "m"), nullptr);
    int id = -1;
    EXPECT_EQ(net_hub_id_of_client(&m->nc, &id), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(net_hub_id_of_client(p0, nullptr), 0);
    NetClientState *alone = net_client_new(&member_info, nullptr, "member", "alone");
    EXPECT_EQ(net_hub_id_of_client(alone, &id), -ENOENT);

    NetClientState *fresh = net_hub_free_port_or_new(77);
    EXPECT_STREQ(fresh->name, "hub77port0");
}

TEST_F(NetHubTest, HubportBackendJoinsAnExistingNetdev)
{
    std::vector<std::string> got;
    auto *m = reinterpret_cast<Member *>(net_client_new(&member_info, nullptr, "member", "be"));
    m->got = &got;
    Netdev nd = {};
    nd.id = const_cast<char *>("hp");
    nd.type = NET_CLIENT_DRIVER_HUBPORT;
    nd.u.hubport.hubid = 40;
    nd.u.hubport.has_netdev = true;
    nd.u.hubport.netdev = const_cast<char *>("be");
    Error *err = nullptr;
    EXPECT_EQ(net_init_hubport(&nd, "hp", nullptr, &err), 0);
    EXPECT_STREQ(m->nc.peer->name, "hp");
    // The back-end has its peer now.
    EXPECT_EQ(net_init_hubport(&nd, "hp1", nullptr, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "netdev 'be' is already in use");
    error_free(err);
    err = nullptr;
    nd.u.hubport.netdev = const_cast<char *>("gone");
    EXPECT_EQ(net_init_hubport(&nd, "hp2", nullptr, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "netdev 'gone' not found");
    error_free(err);
}

} // namespace
