// The EHCI controller core: a USB 2.0 host controller with capability,
// operational and port register windows, an interrupt threshold, root
// ports that hand low- and full-speed devices to companion controllers by
// the port-owner bit, and the frame timer and work bottom half that drive
// the schedules.  The PCI variants ("usb-ehci", "ich9-usb-ehci1",
// "ich9-usb-ehci2") wrap it; ehci_ich9_create_with_companions builds the
// ICH9 arrangement of one EHCI and three UHCI companion functions.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/pci/pci.h"
#include "hw/usb/usb.h"

struct BottomHalf;
struct IrqLine;
struct Timer;

#define TYPE_PCI_EHCI "pci-ehci-usb"
#define TYPE_EHCI "usb-ehci"
#define TYPE_ICH9_EHCI1 "ich9-usb-ehci1"
#define TYPE_ICH9_EHCI2 "ich9-usb-ehci2"

inline constexpr int EHCI_NUM_PORTS = 6;

// Operational registers.
inline constexpr hwaddr EHCI_USBCMD = 0x00;
inline constexpr hwaddr EHCI_USBSTS = 0x04;
inline constexpr hwaddr EHCI_USBINTR = 0x08;
inline constexpr hwaddr EHCI_FRINDEX = 0x0c;
inline constexpr hwaddr EHCI_PERIODICLISTBASE = 0x14;
inline constexpr hwaddr EHCI_ASYNCLISTADDR = 0x18;
inline constexpr hwaddr EHCI_CONFIGFLAG = 0x40;

inline constexpr uint32_t EHCI_CMD_RUNSTOP = 1 << 0;
inline constexpr uint32_t EHCI_CMD_HCRESET = 1 << 1;
inline constexpr uint32_t EHCI_CMD_FLS = 3 << 2;
inline constexpr uint32_t EHCI_CMD_PSE = 1 << 4;
inline constexpr uint32_t EHCI_CMD_ASE = 1 << 5;
inline constexpr uint32_t EHCI_CMD_IAAD = 1 << 6;
inline constexpr uint32_t EHCI_CMD_ITC_SH = 16;
inline constexpr uint32_t EHCI_CMD_ITC_MASK = 0xff << EHCI_CMD_ITC_SH;

inline constexpr uint32_t EHCI_STS_INT = 1 << 0;
inline constexpr uint32_t EHCI_STS_ERRINT = 1 << 1;
inline constexpr uint32_t EHCI_STS_PCD = 1 << 2;
inline constexpr uint32_t EHCI_STS_FLR = 1 << 3;
inline constexpr uint32_t EHCI_STS_HSE = 1 << 4;
inline constexpr uint32_t EHCI_STS_IAA = 1 << 5;
inline constexpr uint32_t EHCI_STS_HALT = 1 << 12;
inline constexpr uint32_t EHCI_STS_REC = 1 << 13;
inline constexpr uint32_t EHCI_STS_PSS = 1 << 14;
inline constexpr uint32_t EHCI_STS_ASS = 1 << 15;

inline constexpr uint32_t EHCI_PORT_CONNECT = 1 << 0;
inline constexpr uint32_t EHCI_PORT_CSC = 1 << 1;
inline constexpr uint32_t EHCI_PORT_PED = 1 << 2;
inline constexpr uint32_t EHCI_PORT_PEDC = 1 << 3;
inline constexpr uint32_t EHCI_PORT_OCC = 1 << 5;
inline constexpr uint32_t EHCI_PORT_FPRES = 1 << 6;
inline constexpr uint32_t EHCI_PORT_SUSPEND = 1 << 7;
inline constexpr uint32_t EHCI_PORT_PRESET = 1 << 8;
inline constexpr uint32_t EHCI_PORT_PPOWER = 1 << 12;
inline constexpr uint32_t EHCI_PORT_POWNER = 1 << 13;

// Schedule states.
inline constexpr uint32_t EST_INACTIVE = 1000;
inline constexpr uint32_t EST_ACTIVE = 1001;

struct EHCICore {
    USBBus bus;
    int companion_count;
    bool companion_enable;
    uint16_t capsbase;
    uint16_t opregbase;
    uint16_t portscbase;
    uint16_t portnr;
    uint32_t maxframes;
    uint8_t caps[16];
    Device *device;
    IrqLine *irq;
    MemoryRegion mem;
    MemoryRegion mem_caps;
    MemoryRegion mem_opreg;
    MemoryRegion mem_ports;
    AddressSpace *as;
    // The operational registers 0x00-0x40, word by word.
    union {
        uint32_t opreg[0x44 / 4];
        struct {
            uint32_t usbcmd;
            uint32_t usbsts;
            uint32_t usbintr;
            uint32_t frindex;
            uint32_t ctrldssegment;
            uint32_t periodiclistbase;
            uint32_t asynclistaddr;
            uint32_t notused[9];
            uint32_t configflag;
        };
    };
    uint32_t portsc[EHCI_NUM_PORTS];
    Timer *frame_timer;
    BottomHalf *async_bh;
    bool working;
    uint32_t astate;
    uint32_t pstate;
    USBPort ports[EHCI_NUM_PORTS];
    USBPort *companion_ports[EHCI_NUM_PORTS];
    // Status bits waiting for the interrupt threshold.
    uint32_t usbsts_pending;
    // Frame index from which pending status may be committed.
    uint32_t usbsts_frindex;
    uint32_t a_fetch_addr;
    uint32_t p_fetch_addr;
    uint64_t last_run_ns;
    uint32_t async_stepdown;
    int periodic_sched_active;
    bool int_req_by_async;
    // The guest was told once that the schedules do not run yet.
    bool schedule_warned;
};

struct EHCIPciDevice {
    PCIDevice pcidev;
    EHCICore ehci;
};

#define PCI_EHCI(obj) OBJECT_CHECK(EHCIPciDevice, (obj), TYPE_PCI_EHCI)

void usb_ehci_init(EHCICore *s, Device *dev);
void usb_ehci_realize(EHCICore *s, Device *dev, Error **errp);
void usb_ehci_unrealize(EHCICore *s, Device *dev);
void usb_ehci_finalize(EHCICore *s);
void ehci_reset(EHCICore *s);

extern const VMStateDescription vmstate_ehci;

// The ICH9 EHCI function at (slot, 7) with its three UHCI companions at
// functions 0-2; slot 0x1D or 0x1A, else -1 with nothing created.
int ehci_ich9_create_with_companions(PCIBus *bus, int slot);
