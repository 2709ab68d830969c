// A test host that links to an emulated Bluetooth device directly on its
// scatternet and speaks L2CAP to it: it sends frames as ACL data and
// collects the frames the device answers with.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "../../command-output.h"
#include "hw/bt/bt.h"

using Bytes = std::vector<uint8_t>;

inline Bytes le16(unsigned v)
{
    return {uint8_t(v), uint8_t(v >> 8)};
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A basic L2CAP frame: payload length, channel id, payload.
inline Bytes l2cap_frame(uint16_t cid, const Bytes &payload)
{
    return cat({le16(unsigned(payload.size())), le16(cid), payload});
}

// One signalling command in a frame on CID 1.
inline Bytes l2cap_cmd(uint8_t code, uint8_t id, const Bytes &data)
{
    return l2cap_frame(1, cat({{code, id}, le16(unsigned(data.size())), data}));
}

inline std::string hex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

struct TestPeer {
    BtDevice dev; // first: the device's operations get this record
    BtLink *link = nullptr;
    BtDevice *slave = nullptr;
    std::vector<Bytes> frames; // ACL packets received, fragments joined
    bool refused = false;
    bool detached = false;
    bool joined = false; // in the scatternet since connect

    static TestPeer *of(BtDevice *d) { return reinterpret_cast<TestPeer *>(d); }

    static void complete(BtLink *link)
    {
        TestPeer *p = of(link->host);
        if (link->host->reject_reason) {
            p->refused = true;
            return;
        }
        p->link = link;
    }

    static void acl_resp(BtLink *link, const uint8_t *data, int start, int len)
    {
        TestPeer *p = of(link->host);
        if (start || p->frames.empty()) {
            p->frames.emplace_back();
        }
        p->frames.back().insert(p->frames.back().end(), data, data + len);
    }

    static void disconnect_master(BtLink *link) { of(link->host)->detached = true; }

    // Joins net and links to target.
    void connect(BtScatternet *net, BtDevice *target)
    {
        link = nullptr;
        frames.clear();
        refused = detached = false;
        bt_device_init(&dev, net);
        joined = true;
        dev.lmp_connection_complete = complete;
        dev.lmp_acl_resp = acl_resp;
        dev.lmp_disconnect_master = disconnect_master;
        slave = target;
        BtLink req{};
        req.slave = target;
        req.host = &dev;
        target->lmp_connection_request(&req);
        ASSERT_NE(link, nullptr);
    }

    void send(const Bytes &frame) { slave->lmp_acl_data(link, frame.data(), 1, int(frame.size())); }

    // Ends the link (the slave frees its record and closes its channels)
    // and leaves the scatternet; nothing when it has already left.
    void disconnect()
    {
        if (link) {
            slave->reject_reason = 0x13;
            slave->lmp_disconnect_slave(link);
            link = nullptr;
        }
        if (joined) {
            bt_device_done(&dev);
            joined = false;
        }
    }

    // The frames received since the last call.
    std::vector<Bytes> take()
    {
        std::vector<Bytes> out;
        out.swap(frames);
        return out;
    }

    // The payload of the only frame received since the last call.
    Bytes take_one(uint16_t cid)
    {
        std::vector<Bytes> f = take();
        if (f.size() != 1 || f[0].size() < 4 || (f[0][2] | f[0][3] << 8) != cid) {
            ADD_FAILURE() << "expected one frame on CID " << cid << ", got " << f.size();
            return {};
        }
        return Bytes(f[0].begin() + 4, f[0].end());
    }
};

// Debian's python3, which carries python3-scapy.
inline constexpr const char *bt_debian_python = "/usr/bin/python3";

inline bool bt_have_scapy()
{
    int status;
    command_output(std::string(bt_debian_python) + " -c 'import scapy.layers.bluetooth' 2>&1",
                   &status);
    return status == 0;
}

// Runs a decoder script over lines of hex and returns its output lines.
inline std::vector<std::string> bt_decode(const char *script, const std::vector<std::string> &lines)
{
    std::string input;
    for (const std::string &l : lines) {
        input += l + "\n";
    }
    char path[] = "/tmp/bt-decode-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    int status;
    const std::string out = command_output(
        std::string(bt_debian_python) + " " + script + " < " + path + " 2>&1", &status);
    unlink(path);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> result;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) {
            nl = out.size();
        }
        result.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return result;
}
