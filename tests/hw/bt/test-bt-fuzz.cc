// A host stack gone wrong: a bounded stream of mangled HCI commands, ACL
// fragments and L2CAP, SDP and HID traffic from a fixed seed, written
// through "chardev-hci" to a controller linked to the keyboard.  Nothing
// it sends may crash the controller or read outside a buffer (run it
// under the sanitizer build), and what comes back stays well-formed H4.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "chardev/char-serial-ioctl.h"
#include "hci-front.h"
#include "l2cap-peer.h"
#include "sysemu/device-lists.h"

namespace {

class BtFuzzTest : public HciFront {
protected:
    void SetUp() override
    {
        HciFront::SetUp();
        const std::string opt = "device:keyboard,vlan=" + std::to_string(vlan);
        ASSERT_EQ(bt_parse(opt.c_str()), 0);
        kb = net->devices;
    }

    // Drops the old links, resets the controller, pages the keyboard and
    // opens its three channels; the link handle, or 0 when paging failed.
    uint16_t connect()
    {
        // Every handle: the stream may have paged the keyboard itself.
        for (uint16_t old = 0x20; old < 0x30; old++) {
            exchange({0x01, 0x06, 0x04, 0x03, uint8_t(old), uint8_t(old >> 8), 0x13});
        }
        exchange(hex_bytes("01 03 0c 00"));
        const Bytes page = cat({{0x01, 0x05, 0x04, 0x0d},
                                Bytes(kb->bd_addr.b, kb->bd_addr.b + 6),
                                {0x18, 0xcc, 0x02, 0x00, 0x00, 0x00, 0x01}});
        uint16_t h = 0;
        for (const Bytes &p : exchange(page)) {
            if (p.size() >= 6 && p[0] == 4 && p[1] == 0x03 && p[3] == 0) {
                h = uint16_t(p[4] | p[5] << 8);
            }
        }
        if (h) {
            const unsigned psms[] = {0x01, 0x11, 0x13};
            for (unsigned i = 0; i < 3; i++) {
                acl(h, l2cap_cmd(0x02, uint8_t(i + 1), cat({le16(psms[i]), le16(0x50 + i)})), 2);
            }
        }
        return h;
    }

    // An ACL packet with the given packet-boundary flags.
    void acl(uint16_t h, const Bytes &payload, int flags)
    {
        Bytes h4 = {0x02, uint8_t(h), uint8_t((h >> 8 & 0xf) | flags << 4), uint8_t(payload.size()),
                    uint8_t(payload.size() >> 8)};
        h4.insert(h4.end(), payload.begin(), payload.end());
        write(h4);
        drain();
        received += packets().size();
    }

    // Drops a half-received packet as the chip's reset line does.
    void resync()
    {
        rx.clear();
        set_pin(0, 0);
        set_pin(0, 1);
        ZyvaSerialSetParams params = {1000000000, 'N', 8, 1};
        ASSERT_EQ(zyva_chr_fe_ioctl(&fe, CHR_IOCTL_SERIAL_SET_PARAMS, &params), 0);
    }

    size_t received = 0;
    BtDevice *kb = nullptr;
};

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (uint8_t &c : b) {
        c = uint8_t(rng());
    }
    return b;
}

// An SDP request of the three kinds, built from data elements whose
// headers and lengths are often wrong.
Bytes random_sdp(std::mt19937 &rng)
{
    Bytes params;
    const int elements = int(rng() % 4);
    for (int i = 0; i < elements; i++) {
        const uint8_t type = uint8_t(rng() % 10);
        const uint8_t size_index = uint8_t(rng() % 8);
        params.push_back(uint8_t(type << 3 | size_index));
        const size_t n = size_index < 5 ? 0 : size_t(1) << (size_index - 5);
        Bytes len = random_bytes(rng, n);
        if (n && rng() % 2) {
            len[0] &= 0x01; // a plausible length
        }
        params.insert(params.end(), len.begin(), len.end());
        Bytes body = random_bytes(rng, rng() % 24);
        params.insert(params.end(), body.begin(), body.end());
    }
    if (rng() % 2) {
        params.push_back(0);
    }
    const uint8_t ids[] = {0x02, 0x04, 0x06, uint8_t(rng())};
    const unsigned plen = rng() % 8 ? unsigned(params.size()) : unsigned(rng() & 0xffff);
    return cat({{ids[rng() % 4], uint8_t(rng()), uint8_t(rng()), uint8_t(plen >> 8), uint8_t(plen)},
                params});
}

// Signalling commands, several to a frame, lengths often wrong.
Bytes random_signalling(std::mt19937 &rng)
{
    Bytes out;
    const int commands = 1 + int(rng() % 3);
    for (int i = 0; i < commands; i++) {
        Bytes data = random_bytes(rng, rng() % 40);
        if (data.size() >= 2 && rng() % 2) {
            data[0] = uint8_t(0x40 + rng() % 4); // one of our channels
            data[1] = 0;
        }
        const unsigned len = rng() % 6 ? unsigned(data.size()) : unsigned(rng() & 0xffff);
        out = cat({out, {uint8_t(1 + rng() % 12), uint8_t(rng())}, le16(len), data});
    }
    return out;
}

TEST_F(BtFuzzTest, MangledHostTrafficNeverBreaksTheControllerOrTheKeyboard)
{
    std::mt19937 rng(20261228);
    uint16_t h = connect();
    ASSERT_NE(h, 0);
    // Opcodes the controller knows, with a few it does not.
    const uint16_t opcodes[] = {
        0x0401, 0x0402, 0x0403, 0x0404, 0x0405, 0x0406, 0x0408, 0x0409, 0x040a, 0x0411,
        0x0413, 0x0419, 0x041a, 0x041b, 0x041c, 0x041d, 0x041f, 0x0420, 0x0801, 0x0805,
        0x0806, 0x0809, 0x0c01, 0x0c03, 0x0c05, 0x0c08, 0x0c13, 0x0c14, 0x0c15, 0x0c16,
        0x0c19, 0x0c1a, 0x0c23, 0x0c24, 0x0c25, 0x0c26, 0x0c35, 0x0c44, 0x0c45, 0x1001,
        0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1009, 0x1403, 0xfc00, 0x0000, 0x3fff};
    for (int round = 0; round < 3000; round++) {
        if (round % 250 == 249) {
            h = connect();
            if (!h) {
                h = 0x20;
            }
        }
        const unsigned kind = rng() % 10;
        if (kind < 2) {
            const uint16_t op = opcodes[rng() % std::size(opcodes)];
            Bytes params = random_bytes(rng, rng() % 20);
            if (params.size() >= 6 && rng() % 2) {
                memcpy(params.data(), kb->bd_addr.b, 6);
            }
            const unsigned plen = rng() % 8 ? unsigned(params.size()) : unsigned(rng() & 0xff);
            write(cat({{0x01, uint8_t(op), uint8_t(op >> 8), uint8_t(plen)}, params}));
            drain();
            packets();
        } else if (kind < 8) {
            static const uint16_t cids[] = {0x0001, 0x0002, 0x0040, 0x0041, 0x0042, 0x0043};
            const uint16_t cid = rng() % 8 ? cids[rng() % std::size(cids)] : uint16_t(rng());
            Bytes payload = cid == 0x0001   ? random_signalling(rng)
                            : cid == 0x0040 ? random_sdp(rng)
                                            : random_bytes(rng, rng() % 64);
            if ((cid == 0x0041 || cid == 0x0042) && !payload.empty()) {
                payload[0] = uint8_t((rng() % 12) << 4 | (payload[0] & 0xf));
            }
            Bytes frame = l2cap_frame(cid, payload);
            if (rng() % 6 == 0) {
                frame[0] = uint8_t(rng()); // a frame length that disagrees
                frame[1] = uint8_t(rng());
            }
            // Sent whole or in up to three fragments, now and then on a
            // stale or broadcast handle.
            const uint16_t on = rng() % 16 ? h : uint16_t(rng() & 0xfff);
            size_t pos = 0;
            int pieces = 1 + int(rng() % 3);
            while (pos < frame.size() || pieces > 0) {
                size_t n = pieces > 1 ? std::min(frame.size() - pos, size_t(rng() % 16))
                                      : frame.size() - pos;
                Bytes piece(frame.begin() + long(pos), frame.begin() + long(pos + n));
                int flags = pos == 0 ? 2 : 1;
                if (rng() % 20 == 0) {
                    flags = int(rng() % 16);
                }
                acl(on, piece, flags);
                pos += n;
                if (--pieces <= 0) {
                    break;
                }
            }
        } else {
            // Bytes that need not be a packet at all.
            Bytes junk = random_bytes(rng, 1 + rng() % 32);
            if (rng() % 2) {
                junk[0] = uint8_t(1 + rng() % 7);
            }
            write(junk);
            drain();
            packets();
            resync();
        }
    }
    EXPECT_GT(received, 1000u) << "the stream hardly reached the keyboard";
    // The transport and the controller still answer.
    resync();
    std::vector<Bytes> got = exchange(hex_bytes("01 09 10 00"));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()[1], 0x0e);
}

} // namespace
