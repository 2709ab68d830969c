// The OHCI host controller: a full- and low-speed USB controller after
// OpenHCI 1.0, as "pci-ohci" (BAR 0, 256 bytes) and "sysbus-ohci".
//
// The guest driver keeps its endpoint and transfer descriptors in guest
// memory; each 1 ms frame of virtual time an operational controller walks
// the periodic list of the frame's interrupt-table entry, then the control
// and bulk lists, turns TDs into packets for the devices behind its root
// ports and retires them to the done queue.  At most one general TD is in
// flight per controller.  Everything runs under the big lock.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/usb/usb.h"

struct IrqLine;
struct PCIDevice;
struct Timer;

#define TYPE_PCI_OHCI "pci-ohci"
#define TYPE_SYSBUS_OHCI "sysbus-ohci"

inline constexpr int OHCI_MAX_PORTS = 15;
inline constexpr size_t OHCI_USB_BUF = 8192;

// Register offsets.
inline constexpr hwaddr OHCI_HC_REVISION = 0x00;
inline constexpr hwaddr OHCI_HC_CONTROL = 0x04;
inline constexpr hwaddr OHCI_HC_COMMAND_STATUS = 0x08;
inline constexpr hwaddr OHCI_HC_INTERRUPT_STATUS = 0x0c;
inline constexpr hwaddr OHCI_HC_INTERRUPT_ENABLE = 0x10;
inline constexpr hwaddr OHCI_HC_INTERRUPT_DISABLE = 0x14;
inline constexpr hwaddr OHCI_HC_HCCA = 0x18;
inline constexpr hwaddr OHCI_HC_PERIOD_CURRENT_ED = 0x1c;
inline constexpr hwaddr OHCI_HC_CONTROL_HEAD_ED = 0x20;
inline constexpr hwaddr OHCI_HC_CONTROL_CURRENT_ED = 0x24;
inline constexpr hwaddr OHCI_HC_BULK_HEAD_ED = 0x28;
inline constexpr hwaddr OHCI_HC_BULK_CURRENT_ED = 0x2c;
inline constexpr hwaddr OHCI_HC_DONE_HEAD = 0x30;
inline constexpr hwaddr OHCI_HC_FM_INTERVAL = 0x34;
inline constexpr hwaddr OHCI_HC_FM_REMAINING = 0x38;
inline constexpr hwaddr OHCI_HC_FM_NUMBER = 0x3c;
inline constexpr hwaddr OHCI_HC_PERIODIC_START = 0x40;
inline constexpr hwaddr OHCI_HC_LS_THRESHOLD = 0x44;
inline constexpr hwaddr OHCI_HC_RH_DESCRIPTOR_A = 0x48;
inline constexpr hwaddr OHCI_HC_RH_DESCRIPTOR_B = 0x4c;
inline constexpr hwaddr OHCI_HC_RH_STATUS = 0x50;
inline constexpr hwaddr OHCI_HC_RH_PORT_STATUS = 0x54;
inline constexpr hwaddr OHCI_HOST_STATUS = 0x60;
inline constexpr hwaddr OHCI_HOST_RESET = 0x64;
inline constexpr hwaddr OHCI_HOST_MASK = 0x68;
inline constexpr hwaddr OHCI_HOST_TEST = 0x6c;

// HcControl.
inline constexpr uint32_t OHCI_CTL_PLE = 1 << 2;
inline constexpr uint32_t OHCI_CTL_IE = 1 << 3;
inline constexpr uint32_t OHCI_CTL_CLE = 1 << 4;
inline constexpr uint32_t OHCI_CTL_BLE = 1 << 5;
inline constexpr uint32_t OHCI_CTL_HCFS = 3 << 6;
inline constexpr uint32_t OHCI_USB_RESET = 0x00;
inline constexpr uint32_t OHCI_USB_RESUME = 0x40;
inline constexpr uint32_t OHCI_USB_OPERATIONAL = 0x80;
inline constexpr uint32_t OHCI_USB_SUSPEND = 0xc0;
inline constexpr uint32_t OHCI_CTL_IR = 1 << 8;

// HcCommandStatus.
inline constexpr uint32_t OHCI_STATUS_HCR = 1 << 0;
inline constexpr uint32_t OHCI_STATUS_CLF = 1 << 1;
inline constexpr uint32_t OHCI_STATUS_BLF = 1 << 2;

// HcInterruptStatus and HcInterruptEnable.
inline constexpr uint32_t OHCI_INTR_WDH = 1 << 1;
inline constexpr uint32_t OHCI_INTR_SF = 1 << 2;
inline constexpr uint32_t OHCI_INTR_RD = 1 << 3;
inline constexpr uint32_t OHCI_INTR_UE = 1 << 4;
inline constexpr uint32_t OHCI_INTR_RHSC = 1 << 6;
inline constexpr uint32_t OHCI_INTR_MIE = 1u << 31;

// HcRhStatus.
inline constexpr uint32_t OHCI_RHS_LPS = 1 << 0;
inline constexpr uint32_t OHCI_RHS_DRWE = 1 << 15;
inline constexpr uint32_t OHCI_RHS_LPSC = 1 << 16;
inline constexpr uint32_t OHCI_RHS_OCIC = 1 << 17;
inline constexpr uint32_t OHCI_RHS_CRWE = 1u << 31;

// HcRhPortStatus.
inline constexpr uint32_t OHCI_PORT_CCS = 1 << 0;
inline constexpr uint32_t OHCI_PORT_PES = 1 << 1;
inline constexpr uint32_t OHCI_PORT_PSS = 1 << 2;
inline constexpr uint32_t OHCI_PORT_POCI = 1 << 3;
inline constexpr uint32_t OHCI_PORT_PRS = 1 << 4;
inline constexpr uint32_t OHCI_PORT_PPS = 1 << 8;
inline constexpr uint32_t OHCI_PORT_LSDA = 1 << 9;
inline constexpr uint32_t OHCI_PORT_CSC = 1 << 16;
inline constexpr uint32_t OHCI_PORT_PESC = 1 << 17;
inline constexpr uint32_t OHCI_PORT_PSSC = 1 << 18;
inline constexpr uint32_t OHCI_PORT_OCIC = 1 << 19;
inline constexpr uint32_t OHCI_PORT_PRSC = 1 << 20;
inline constexpr uint32_t OHCI_PORT_WTC = 0x1f0000;

// Host controller communication area: the frame number and done head.
inline constexpr uint32_t OHCI_HCCA_SIZE = 0x100;
inline constexpr uint32_t OHCI_HCCA_FRAME = 0x80;
inline constexpr uint32_t OHCI_HCCA_DONE = 0x84;

// Completion codes.
inline constexpr int OHCI_CC_NOERROR = 0;
inline constexpr int OHCI_CC_STALL = 4;
inline constexpr int OHCI_CC_DEVICENOTRESPONDING = 5;
inline constexpr int OHCI_CC_UNEXPECTEDPID = 7;
inline constexpr int OHCI_CC_DATAOVERRUN = 8;
inline constexpr int OHCI_CC_DATAUNDERRUN = 9;
inline constexpr int OHCI_CC_NOTACCESSED = 0xf;

struct OHCIRootPort {
    USBPort port;
    uint32_t ctrl;
};

struct OHCICore {
    USBBus bus;
    IrqLine *irq;
    MemoryRegion mem;
    AddressSpace *as;
    uint32_t num_ports;
    const char *name;
    Timer *eof_timer;
    int64_t sof_time;

    uint32_t ctl, status;
    uint32_t intr_status;
    uint32_t intr;
    uint32_t hcca;
    uint32_t ctrl_head, ctrl_cur;
    uint32_t bulk_head, bulk_cur;
    uint32_t per_cur;
    uint32_t done;
    int32_t done_count;

    uint16_t fsmps;
    uint8_t fit;
    uint16_t fi;
    uint8_t frt;
    uint16_t frame_number;
    uint16_t padding;
    uint32_t pstart;
    uint32_t lst;

    uint32_t rhdesc_a, rhdesc_b;
    uint32_t rhstatus;
    OHCIRootPort rhport[OHCI_MAX_PORTS];

    uint32_t hstatus;
    uint32_t hmask;
    uint32_t hreset;
    uint32_t htest;

    uint64_t dma_offset;
    uint32_t old_ctl;

    USBPacket usb_packet;
    uint8_t usb_buf[OHCI_USB_BUF];
    uint32_t async_td;
    bool async_complete;

    // The PCI function holding the core, or null: only it has a status
    // register that a dying controller marks.
    PCIDevice *pci;
    // The caller's bus was given as a master bus.
    bool masterbus;
};

void usb_ohci_init(OHCICore *ohci, Device *dev, uint32_t num_ports, uint64_t dma_offset,
                   const char *masterbus, uint32_t firstport, AddressSpace *as, Error **errp);
// Undoes usb_ohci_init: stops the frames, cancels the packet in flight and
// frees what init allocated.  Once more, or without init, it does nothing.
void usb_ohci_unrealize(OHCICore *ohci);
void ohci_hard_reset(OHCICore *ohci);
void ohci_bus_stop(OHCICore *ohci);

extern const VMStateDescription vmstate_ohci_core;

// The USB bus of a "pci-ohci" function that has its own (no master bus).
USBBus *pci_ohci_bus(PCIDevice *dev);
