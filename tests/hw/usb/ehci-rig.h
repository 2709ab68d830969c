// The EHCI schedule rig: a stand-alone "usb-ehci" on the PCI test machine,
// guest RAM for its frame list, queue heads, qTDs and buffers, and the
// test accelerator's virtual clock, which moves only when the test pumps
// it.  The helpers build the schedules as a guest driver does.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/pci/pci-fixture.h"
#include "hw/timer/timer-clock.h"
#include "hw/usb/hcd-ehci.h"
#include "usb-fixture.h"

inline constexpr hwaddr ERIG_BAR = 0xe0000000;
inline constexpr hwaddr ERIG_OPREG = ERIG_BAR + 0x20;
inline constexpr hwaddr ERIG_PORTSC = ERIG_OPREG + 0x44;
inline constexpr uint32_t ERIG_RAM = 0x00100000;
inline constexpr uint32_t ERIG_FL = 0x00100000;
inline constexpr uint32_t ERIG_QH = 0x00101000;
inline constexpr uint32_t ERIG_QTD = 0x00102000;
inline constexpr uint32_t ERIG_BUF = 0x00110000;
inline constexpr uint32_t ERIG_ITC8 = 8u << EHCI_CMD_ITC_SH;
inline constexpr int64_t ERIG_UFRAME_NS = 125000;

inline constexpr uint32_t ERIG_PID_OUT = 0, ERIG_PID_IN = 1, ERIG_PID_SETUP = 2;

// An active qTD token with CERR 3.
inline uint32_t erig_token(uint32_t pid, uint32_t bytes, bool ioc = false, uint32_t toggle = 0)
{
    return toggle << 31 | bytes << 16 | (ioc ? QTD_TOKEN_IOC : 0) | 3u << 10 | pid << 8 |
           QTD_TOKEN_ACTIVE;
}

// No qTD of the transfer is active or halted any more.
bool erig_done_ok(const std::vector<uint32_t> &tokens);

class EhciScheduleRig : public PciTest {
protected:
    void SetUp() override;
    void TearDown() override;

    EHCICore *core() { return &PCI_EHCI(ehci)->ehci; }
    uint32_t rd(hwaddr a) { return mem_read(a); }
    void wr(hwaddr a, uint32_t v);
    uint32_t sts() { return rd(ERIG_OPREG + EHCI_USBSTS); }

    void write_ram(uint32_t addr, const std::vector<uint8_t> &b);
    std::vector<uint8_t> read_ram(uint32_t addr, size_t len);
    void w32(uint32_t addr, uint32_t v);
    uint32_t r32(uint32_t addr);

    // A qTD with its buffer at buf (the pages after it follow).
    void qtd(uint32_t addr, uint32_t next, uint32_t token, uint32_t buf);
    // A queue head of a high-speed endpoint, with its first qTD.
    void qh(uint32_t addr, uint32_t next, int dev, int ep, int mps, uint32_t first,
            bool head = true, uint32_t smask = 0);

    // One main-loop pass without moving the clock.
    void run_bh();
    // Runs the work bottom half once more, as the frame timer does.
    void kick();
    // Runs the controller for n ms of virtual time.
    void pump(int n = 1);
    void run_async(uint32_t list, uint32_t itc = ERIG_ITC8);
    void reset_port(int n);
    USBDevice *plug(const char *type, const char *port, std::vector<std::string> props = {});
    // A control transfer to dev through the asynchronous list; IN data
    // in *in; the qTD tokens.  Stops the controller afterwards.
    std::vector<uint32_t> control(int dev, std::vector<uint8_t> setup, int len,
                                  std::vector<uint8_t> *in = nullptr);
    // A high-speed "usb-test-dev" (or type) on port 1, reset and at
    // address addr.
    USBDevice *addressed_device(int addr, const char *type = TYPE_USB_TEST_DEV);

    PCIDevice *ehci = nullptr;
    UsbTestDevScript script;
};
