// The UHCI controller: a PCI function with a 32-byte I/O window and two
// root ports that walks the guest's frame list of queue heads and transfer
// descriptors once a millisecond of virtual time.  Nine chipset variants
// share the abstract "pci-uhci-usb"; the ICH9 ones may lend their ports to
// an EHCI controller's bus ("masterbus", "firstport").
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/pci/pci.h"
#include "hw/usb/usb.h"

struct BottomHalf;
struct Timer;
struct UHCIState;

#define TYPE_UHCI "pci-uhci-usb"

// Registers of the I/O window.
inline constexpr hwaddr UHCI_USBCMD = 0x00;
inline constexpr hwaddr UHCI_USBSTS = 0x02;
inline constexpr hwaddr UHCI_USBINTR = 0x04;
inline constexpr hwaddr UHCI_FRNUM = 0x06;
inline constexpr hwaddr UHCI_FLBASEADD = 0x08;
inline constexpr hwaddr UHCI_SOFMOD = 0x0c;
inline constexpr hwaddr UHCI_PORTSC1 = 0x10;

inline constexpr uint16_t UHCI_CMD_FGR = 1 << 4;
inline constexpr uint16_t UHCI_CMD_EGSM = 1 << 3;
inline constexpr uint16_t UHCI_CMD_GRESET = 1 << 2;
inline constexpr uint16_t UHCI_CMD_HCRESET = 1 << 1;
inline constexpr uint16_t UHCI_CMD_RS = 1 << 0;

inline constexpr uint16_t UHCI_STS_HCHALTED = 1 << 5;
inline constexpr uint16_t UHCI_STS_HCPERR = 1 << 4;
inline constexpr uint16_t UHCI_STS_HSERR = 1 << 3;
inline constexpr uint16_t UHCI_STS_RD = 1 << 2;
inline constexpr uint16_t UHCI_STS_USBERR = 1 << 1;
inline constexpr uint16_t UHCI_STS_USBINT = 1 << 0;

inline constexpr uint16_t UHCI_INTR_TIMEOUT_CRC = 1 << 0;
inline constexpr uint16_t UHCI_INTR_RESUME = 1 << 1;
inline constexpr uint16_t UHCI_INTR_IOC = 1 << 2;
inline constexpr uint16_t UHCI_INTR_SPD = 1 << 3;

inline constexpr uint16_t UHCI_PORT_SUSPEND = 1 << 12;
inline constexpr uint16_t UHCI_PORT_RESET = 1 << 9;
inline constexpr uint16_t UHCI_PORT_LSDA = 1 << 8;
inline constexpr uint16_t UHCI_PORT_RSVD1 = 1 << 7;
inline constexpr uint16_t UHCI_PORT_RD = 1 << 6;
inline constexpr uint16_t UHCI_PORT_ENC = 1 << 3;
inline constexpr uint16_t UHCI_PORT_EN = 1 << 2;
inline constexpr uint16_t UHCI_PORT_CSC = 1 << 1;
inline constexpr uint16_t UHCI_PORT_CCS = 1 << 0;

// TD control and status word.
inline constexpr uint32_t UHCI_TD_SPD = 1u << 29;
inline constexpr uint32_t UHCI_TD_ERROR_SHIFT = 27;
inline constexpr uint32_t UHCI_TD_IOS = 1u << 25;
inline constexpr uint32_t UHCI_TD_IOC = 1u << 24;
inline constexpr uint32_t UHCI_TD_ACTIVE = 1u << 23;
inline constexpr uint32_t UHCI_TD_STALL = 1u << 22;
inline constexpr uint32_t UHCI_TD_BABBLE = 1u << 20;
inline constexpr uint32_t UHCI_TD_NAK = 1u << 19;
inline constexpr uint32_t UHCI_TD_TIMEOUT = 1u << 18;

// Link pointers.
inline constexpr uint32_t UHCI_LINK_TERM = 1u << 0;
inline constexpr uint32_t UHCI_LINK_QH = 1u << 1;
inline constexpr uint32_t UHCI_LINK_DEPTH = 1u << 2;

struct UHCIPort {
    USBPort port;
    uint16_t ctrl;
};

struct UHCIQueue;

struct UHCIState {
    PCIDevice dev;
    MemoryRegion io_bar;
    USBBus bus;
    uint16_t cmd;
    uint16_t status;
    uint16_t intr;
    uint16_t frnum;
    uint32_t fl_base_addr;
    uint8_t sof_timing;
    // Causes behind USBINT: bit 0 an IOC TD completed, bit 1 a short packet.
    uint8_t status2;
    // Virtual time (ns) at which the next frame to process ends.
    int64_t expire_time;
    Timer *frame_timer;
    BottomHalf *bh;
    uint32_t frame_bytes;
    uint32_t frame_bandwidth;
    bool completions_only;
    UHCIPort ports[2];
    uint32_t pending_int_mask;
    // Newest first.
    ITailHead<UHCIQueue> queues;
    uint8_t num_ports_vmstate;
    char *masterbus;
    uint32_t firstport;
    uint32_t maxframes;
};

#define UHCI(obj) OBJECT_CHECK(UHCIState, (obj), TYPE_UHCI)

// The controller's own bus; null for a companion of a master bus.
USBBus *uhci_bus(PCIDevice *dev);
// How many endpoint queues are in flight (for the tests).
int uhci_queue_count(PCIDevice *dev);
