// The UHCI rig: a UHCI function on the PCI test machine, guest RAM for its
// frame list, queue heads, TDs and buffers, and the test accelerator's
// virtual clock, which moves only when the test steps frames.  The
// helpers build the schedule as a guest driver does.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/pci/pci-fixture.h"
#include "hw/timer/timer-clock.h"
#include "hw/usb/hcd-uhci.h"
#include "usb-fixture.h"

inline constexpr uint32_t URIG_RAM = 0x00100000;
inline constexpr uint64_t URIG_RAM_SIZE = 4 << 20;
inline constexpr uint32_t URIG_IO = 0xc000;
inline constexpr uint32_t URIG_FL = 0x00100000;
inline constexpr uint32_t URIG_QHS = 0x00101000;
inline constexpr uint32_t URIG_TDS = 0x00102000;
inline constexpr uint32_t URIG_BUFS = 0x00110000;
inline constexpr int URIG_DEVFN = 3 << 3;
inline constexpr int64_t UFRAME_NS = 1000000;

// A TD token word.
inline uint32_t uhci_token(int pid, int addr, int ep, int len, int toggle = 0)
{
    return uint32_t(pid) | uint32_t(addr) << 8 | uint32_t(ep) << 15 | uint32_t(toggle) << 19 |
           (uint32_t(len - 1) & 0x7ff) << 21;
}

struct RigUTd {
    uint32_t link, ctrl, token, buffer;
    bool active() const { return ctrl & UHCI_TD_ACTIVE; }
    // Bytes moved, from ActLen.
    int actlen() const { return int((ctrl + 1) & 0x7ff); }
};

class UhciRig : public PciTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The variant and its properties before realize.
    virtual const char *type() { return "piix3-usb-uhci"; }
    virtual std::vector<std::string> props() { return {}; }

    uint16_t reg(uint32_t off);
    void set_reg(uint32_t off, uint16_t v);

    void write32(uint32_t addr, uint32_t v);
    uint32_t read32(uint32_t addr);
    void write_ram(uint32_t addr, const std::vector<uint8_t> &b);
    std::vector<uint8_t> read_ram(uint32_t addr, size_t len);

    void td(uint32_t addr, uint32_t link, uint32_t ctrl, uint32_t token, uint32_t buffer);
    RigUTd read_td(uint32_t addr);
    void qh(uint32_t addr, uint32_t link, uint32_t element);
    // Every frame-list entry.
    void frame_list(uint32_t link);

    // Host-controller reset, the frame list (every entry terminated),
    // interrupts as given, run.
    void start(uint16_t intr = 0);
    void frames(int n = 1) { warp_to(vclock() + n * UFRAME_NS); }
    // Resets root port n (0-based) and enables it, as a driver does.
    void reset_port(int n);

    // A control transfer under a QH that every frame points at: TDs from
    // URIG_TDS on, depth first, data packets of mps bytes.  The TDs' ctrl
    // words, IN data in *in.
    std::vector<uint32_t> control(int addr, int reqtype, int req, int value, int index, int length,
                                  std::vector<uint8_t> *in = nullptr,
                                  const std::vector<uint8_t> &out = {}, int mps = 8);
    // True when every TD of control()'s answer completed without error.
    static bool ok(const std::vector<uint32_t> &ctrls);
    // A driver's enumeration: address 0 to addr, configuration 1.
    void enumerate(int addr, std::vector<uint8_t> *desc = nullptr);

    // A device of the type on the controller's bus.
    USBDevice *plug(const char *type, const char *port, std::vector<std::string> props = {});

    UHCIState *uhci() { return UHCI(dev); }

    PCIDevice *dev = nullptr;
    USBBus *usb = nullptr;
    UsbTestDevScript script;
};
