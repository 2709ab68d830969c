// A test front end of "chardev-hci": it binds to a new device serving a new
// emulated controller, raises both control lines, writes H4 packets and
// collects what comes back, split into packets without the CSR padding.
// The virtual clock belongs to the test; one byte leaves per nanosecond.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chardev/char-fe.h"
#include "hw/bt/bt.h"

struct Chardev;
struct IrqLine;

using Bytes = std::vector<uint8_t>;

Bytes hex_bytes(const char *hex);
std::string bytes_hex(const Bytes &b);

class HciFront : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the bytes; the count taken.
    int write(const Bytes &h4);
    // Runs the clock until the output FIFO can have drained.
    void drain();
    // write() and drain(), then the packets that came back (each a type
    // byte and the packet), taken from the collected stream.
    std::vector<Bytes> exchange(const Bytes &h4);
    // The collected stream split into packets; what is left of an
    // incomplete one stays.
    std::vector<Bytes> packets();
    // The lines decode-hci.py prints for the packets (scapy's view).
    std::vector<std::string> decode(const std::vector<Bytes> &pkts);
    void set_pin(int line, int level);

    static int can_read(void *opaque);
    static void read(void *opaque, const uint8_t *buf, int size);

    Chardev *chr = nullptr;
    CharFrontEnd fe = {};
    IrqLine **pins = nullptr;
    Bytes rx;
    // What can_read answers.
    bool accepting = true;
    // The controller's scatternet, one per test.
    BtScatternet *net = nullptr;
    int vlan = 0;
};
