// The self-announce: reverse-ARP broadcasts from every NIC after an
// incoming migration, in five rounds at 0, 50, 200, 450 and 800 ms.
// Everything runs on the main thread: the start from a bottom half, the
// later rounds from the timer.
#include "util/osdep.h"

#include "migration/announce.h"

#include <cassert>
#include <cstring>

#include "net/net.h"
#include "util/timer.h"

#include "trace/trace-migration.h"

namespace {

constexpr uint16_t ETH_P_RARP = 0x8035;
constexpr uint16_t ARPHRD_ETHER = 1;
constexpr uint16_t ETH_P_IPV4 = 0x0800;
constexpr uint16_t ARPOP_RREQUEST = 3;

// Field offsets of the frame.
constexpr int OFF_DEST = 0;
constexpr int OFF_SOURCE = 6;
constexpr int OFF_ETHERTYPE = 12;
constexpr int OFF_HTYPE = 14;
constexpr int OFF_PTYPE = 16;
constexpr int OFF_HLEN = 18;
constexpr int OFF_PLEN = 19;
constexpr int OFF_OPER = 20;
constexpr int OFF_SHA = 22;
constexpr int OFF_THA = 32;

// Rounds still to run in this process.
int announce_rounds_left = SELF_ANNOUNCE_ROUNDS;

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

} // namespace

int announce_self_create(uint8_t buf[SELF_ANNOUNCE_FRAME_SIZE], const uint8_t mac[6])
{
    // Both protocol addresses and the padding stay zero.
    memset(buf, 0, SELF_ANNOUNCE_FRAME_SIZE);
    memset(buf + OFF_DEST, 0xff, 6);
    memcpy(buf + OFF_SOURCE, mac, 6);
    put_be16(buf + OFF_ETHERTYPE, ETH_P_RARP);
    put_be16(buf + OFF_HTYPE, ARPHRD_ETHER);
    put_be16(buf + OFF_PTYPE, ETH_P_IPV4);
    buf[OFF_HLEN] = 6;
    buf[OFF_PLEN] = 4;
    put_be16(buf + OFF_OPER, ARPOP_RREQUEST);
    memcpy(buf + OFF_SHA, mac, 6);
    memcpy(buf + OFF_THA, mac, 6);
    return SELF_ANNOUNCE_FRAME_SIZE;
}

int64_t self_announce_delay(int round)
{
    assert(round < SELF_ANNOUNCE_ROUNDS && round > 0);
    return 50 + (SELF_ANNOUNCE_ROUNDS - round - 1) * 100;
}

void zyva_announce_self_iter(NICState *nic, void *opaque)
{
    const MacAddr &mac = nic->conf->macaddr;
    g_autofree char *text = net_macaddr_to_string(&mac);
    trace_zyva_announce_self_iter(text);
    uint8_t buf[SELF_ANNOUNCE_FRAME_SIZE];
    const int len = announce_self_create(buf, mac.a);
    net_send_packet_raw(net_nic_get_subqueue(nic, 0), buf, len);
}

void zyva_announce_self_once(void *opaque)
{
    auto *timer = static_cast<Timer **>(opaque);
    net_foreach_nic(zyva_announce_self_iter, nullptr);
    if (--announce_rounds_left > 0) {
        timer_mod(*timer, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) +
                              self_announce_delay(announce_rounds_left));
        return;
    }
    timer_del(*timer);
    timer_free(*timer);
    *timer = nullptr;
}

void zyva_announce_self()
{
    static Timer *timer;
    // A second incoming migration in the same process announces nothing:
    // the rounds are spent.
    if (announce_rounds_left != SELF_ANNOUNCE_ROUNDS) {
        return;
    }
    timer = timer_new_ms(ZYVA_CLOCK_REALTIME, zyva_announce_self_once, &timer);
    zyva_announce_self_once(&timer);
}
