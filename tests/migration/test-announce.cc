// The self-announce on test NICs: the frame against python3's struct
// packing, the delay table and its bounds, and the rounds with two NICs
// and with none.  The count of rounds is process-wide, so each test that
// runs rounds runs in a process of its own (ctest starts one per test).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "migration/announce.h"
#include "net/net.h"
#include "program-run.h"
#include "util/timer.h"

namespace {

struct Frame {
    NetClientState *to;
    std::vector<uint8_t> bytes;
};

std::vector<Frame> received;

ssize_t take(NetClientState *nc, const uint8_t *buf, size_t size)
{
    received.push_back({nc, std::vector<uint8_t>(buf, buf + size)});
    return ssize_t(size);
}

const NetClientInfo backend_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NetClientState),
    .receive = take,
};

const NetClientInfo nic_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = take,
};

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    for (uint8_t b : bytes) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", b);
        s += two;
    }
    return s;
}

// The frame for mac as python3's struct module packs it.
std::string python_frame(const std::string &mac_hex)
{
    zyva_test::TempDir dir("announce-frame");
    const std::string cmd =
        std::string(PYTHON3) +
        " -c \"import struct, sys; m = bytes.fromhex(sys.argv[1]); "
        "print(struct.pack('!6s6sHHHBBH6s4s6s4s18x', b'\\xff' * 6, m, 0x8035, 1, 0x0800, 6, 4, "
        "3, m, bytes(4), m, bytes(4)).hex())\" " +
        mac_hex;
    zyva_test::ProgramRun r = zyva_test::run_command(dir.dir(), cmd, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

class Announce : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const bool clocks = (init_clocks(nullptr), true);
        (void)clocks;
        received.clear();
    }
    void TearDown() override { net_cleanup(); }

    // A NIC with mac whose queue 0 is peered with a new back-end; returns
    // the back-end.
    NetClientState *nic_with_backend(NICConf *conf, uint8_t last, const char *name)
    {
        NetClientState *backend = net_client_new(&backend_info, nullptr, "socket", name);
        conf->macaddr = {{0x52, 0x54, 0x00, 0xaa, 0xbb, last}};
        conf->peers.backends[0] = backend;
        net_nic_new(&nic_info, conf, "test-nic", name, nullptr);
        return backend;
    }

    // Outlive the NICs that net_cleanup deletes.
    NICConf conf_a = {};
    NICConf conf_b = {};
};

TEST_F(Announce, FrameMatchesPythonStructPacking)
{
    const struct {
        uint8_t mac[6];
    } cases[] = {
        {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},
        {{0xff, 0x00, 0x80, 0x01, 0xfe, 0x7f}},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> buf(SELF_ANNOUNCE_FRAME_SIZE + 4, 0xcc);
        ASSERT_EQ(announce_self_create(buf.data(), c.mac), 60);
        const std::vector<uint8_t> mac(c.mac, c.mac + 6);
        // Nothing written past the 60 bytes.
        EXPECT_EQ(hex({buf.begin() + 60, buf.end()}), "cccccccc");
        buf.resize(60);
        EXPECT_EQ(hex(buf), python_frame(hex(mac))) << hex(mac);
    }
}

TEST_F(Announce, DelayTableAndItsBounds)
{
    const struct {
        int round;
        int64_t ms;
    } cases[] = {{1, 350}, {2, 250}, {3, 150}, {4, 50}};
    for (const auto &c : cases) {
        EXPECT_EQ(self_announce_delay(c.round), c.ms) << c.round;
    }
    EXPECT_DEATH(self_announce_delay(0), "round < SELF_ANNOUNCE_ROUNDS && round > 0");
    EXPECT_DEATH(self_announce_delay(SELF_ANNOUNCE_ROUNDS),
                 "round < SELF_ANNOUNCE_ROUNDS && round > 0");
}

// Runs the five rounds on the test's own timer, checking after each that
// every NIC sent once and that the timer is due after the table's delay;
// the last round frees the timer.
void run_rounds(const std::vector<NetClientState *> &backends)
{
    // The delays after rounds 1 to 4: the rounds leave at 0, 50, 200, 450
    // and 800 ms.
    constexpr int64_t delays[] = {50, 150, 250, 350};
    Timer *timer = timer_new_ms(ZYVA_CLOCK_REALTIME, zyva_announce_self_once, &timer);
    for (int round = 0; round < SELF_ANNOUNCE_ROUNDS; round++) {
        received.clear();
        const int64_t before = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);
        zyva_announce_self_once(&timer);
        const int64_t after = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);

        ASSERT_EQ(received.size(), backends.size()) << "round " << round + 1;
        for (size_t i = 0; i < backends.size(); i++) {
            EXPECT_EQ(received[i].to, backends[i]) << "round " << round + 1;
            EXPECT_EQ(received[i].bytes.size(), 60u);
        }
        if (round == SELF_ANNOUNCE_ROUNDS - 1) {
            EXPECT_EQ(timer, nullptr);
            break;
        }
        ASSERT_NE(timer, nullptr) << "round " << round + 1;
        ASSERT_TRUE(timer_pending(timer));
        // Read around the call, so a slow machine cannot make it fail.
        const int64_t due = timer_expire_time_ns(timer) / SCALE_MS;
        EXPECT_GE(due, before + delays[round]) << "round " << round + 1;
        EXPECT_LE(due, after + delays[round]) << "round " << round + 1;
    }
}

TEST_F(Announce, TwoNicsSendTenFramesTwoInEachRound)
{
    NetClientState *a = nic_with_backend(&conf_a, 0x01, "a");
    NetClientState *b = nic_with_backend(&conf_b, 0x02, "b");
    run_rounds({a, b});

    // Each card's own MAC address, as source and in both hardware fields.
    received.clear();
    uint8_t frame[SELF_ANNOUNCE_FRAME_SIZE];
    announce_self_create(frame, conf_b.macaddr.a);
    zyva_announce_self_iter(net_client_get_nic(b->peer), nullptr);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].to, b);
    EXPECT_EQ(hex(received[0].bytes), hex({frame, frame + sizeof(frame)}));
}

TEST_F(Announce, NoNicsStillRunFiveRoundsAndFreeTheTimer)
{
    run_rounds({});
}

TEST_F(Announce, StartRunsTheRoundsOnTheMainLoop)
{
    NetClientState *a = nic_with_backend(&conf_a, 0x03, "a");
    zyva_announce_self();
    // The first round goes at once.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].to, a);
    // The others come from the timer; the clock is only waited on, bounded.
    const int64_t deadline = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + 60000;
    while (received.size() < size_t(SELF_ANNOUNCE_ROUNDS) &&
           zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) < deadline) {
        zyva_clock_run_timers(ZYVA_CLOCK_REALTIME);
        g_usleep(1000);
    }
    EXPECT_EQ(received.size(), size_t(SELF_ANNOUNCE_ROUNDS));
    // A second start finds the rounds spent and sends nothing.
    received.clear();
    zyva_announce_self();
    EXPECT_TRUE(received.empty());
}

} // namespace
