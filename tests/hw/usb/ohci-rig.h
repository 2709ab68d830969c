// The OHCI rig: a "pci-ohci" function with four root ports on the PCI test
// machine, guest RAM for its communication area, descriptors and buffers,
// and the test accelerator's virtual clock, which moves only when the test
// steps frames.  The helpers build EDs and TDs as a guest driver does.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "hw/pci/pci-fixture.h"
#include "hw/timer/timer-clock.h"
#include "hw/usb/hcd-ohci.h"
#include "usb-fixture.h"

inline constexpr hwaddr RIG_RAM = 0x00100000;
inline constexpr uint64_t RIG_RAM_SIZE = 4 << 20;
inline constexpr hwaddr RIG_BAR = 0xe0000000;
inline constexpr uint32_t RIG_HCCA = 0x00100000;
inline constexpr uint32_t RIG_EDS = 0x00101000;
inline constexpr uint32_t RIG_TDS = 0x00102000;
inline constexpr uint32_t RIG_BUFS = 0x00110000;
inline constexpr int RIG_DEVFN = 2 << 3;
inline constexpr int64_t FRAME_NS = 1000000;

// ED word 0.
inline constexpr uint32_t ED_DIR_OUT = 1 << 11;
inline constexpr uint32_t ED_DIR_IN = 2 << 11;
inline constexpr uint32_t ED_SKIP = 1 << 14;
inline constexpr uint32_t ED_ISO = 1 << 15;
// TD word 0.
inline constexpr uint32_t TD_ROUND = 1 << 18;
inline constexpr uint32_t TD_SETUP = 0 << 19;
inline constexpr uint32_t TD_OUT = 1 << 19;
inline constexpr uint32_t TD_IN = 2 << 19;
inline constexpr uint32_t TD_NO_INTR = 7 << 21;
inline constexpr uint32_t TD_CC_NOT_ACCESSED = 0xfu << 28;

struct RigTd {
    uint32_t flags, cbp, next, be;
    int cc() const { return int(flags >> 28); }
};

class OhciRig : public PciTest {
protected:
    void SetUp() override;
    void TearDown() override;

    uint32_t reg(hwaddr off);
    void set_reg(hwaddr off, uint32_t v);

    void write32(uint32_t addr, uint32_t v);
    uint32_t read32(uint32_t addr);
    void write_ram(uint32_t addr, const std::vector<uint8_t> &b);
    std::vector<uint8_t> read_ram(uint32_t addr, size_t len);

    // An ED at addr; dir is ED_DIR_* or 0 (the TDs say).
    void ed(uint32_t addr, int fa, int en, uint32_t flags, int mps, uint32_t head, uint32_t tail,
            uint32_t next = 0);
    void td(uint32_t addr, uint32_t flags, uint32_t cbp, uint32_t be, uint32_t next);
    RigTd read_td(uint32_t addr);
    uint32_t ed_head(uint32_t addr) { return read32(addr + 8); }

    // Hard reset, HCCA, MIE and the given interrupts, lists enabled,
    // operational; every interrupt-table entry points at periodic_ed.
    void start(uint32_t intr = 0, uint32_t periodic_ed = 0);
    void frames(int n = 1) { warp_to(vclock() + n * FRAME_NS); }
    // Resets root port n (0-based) as a driver does.
    void reset_port(int n);

    // A control transfer on the control list to address fa; its TDs from
    // RIG_TDS on, data from RIG_BUFS.  The CC of every TD (-1 for a TD
    // still queued after the frames allowed), IN data in *in.
    std::vector<int> control(int fa, int reqtype, int req, int value, int index, int length,
                             std::vector<uint8_t> *in = nullptr,
                             const std::vector<uint8_t> &out = {}, int mps = 8);
    // A driver's enumeration of the device on a reset port: address 0 to
    // addr, configuration 1; the device descriptor in *desc.
    void enumerate(int addr, std::vector<uint8_t> *desc = nullptr, int mps0 = 8);

    // A device of the type on the controller's bus.
    USBDevice *plug(const char *type, const char *port, std::vector<std::string> props = {});

    PCIDevice *ohci = nullptr;
    USBBus *usb = nullptr;
    UsbTestDevScript script;
};
