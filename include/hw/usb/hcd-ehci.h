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

#include "block/dma-helpers.h"

struct BottomHalf;
struct EHCIQueue;
struct IrqLine;
struct Timer;
struct VMChangeStateEntry;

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
inline constexpr uint32_t EST_EXECUTING = 1002;
inline constexpr uint32_t EST_SLEEPING = 1003;
inline constexpr uint32_t EST_WAITLISTHEAD = 1004;
inline constexpr uint32_t EST_FETCHENTRY = 1005;
inline constexpr uint32_t EST_FETCHQH = 1006;
inline constexpr uint32_t EST_FETCHITD = 1007;
inline constexpr uint32_t EST_FETCHSITD = 1008;
inline constexpr uint32_t EST_ADVANCEQUEUE = 1009;
inline constexpr uint32_t EST_FETCHQTD = 1010;
inline constexpr uint32_t EST_EXECUTE = 1011;
inline constexpr uint32_t EST_WRITEBACK = 1012;
inline constexpr uint32_t EST_HORIZONTALQH = 1013;

// Link pointer types.
inline constexpr uint32_t NLPTR_TYPE_ITD = 0;
inline constexpr uint32_t NLPTR_TYPE_QH = 1;
inline constexpr uint32_t NLPTR_TYPE_STITD = 2;
inline constexpr uint32_t NLPTR_TYPE_FSTN = 3;

// qTD token.
inline constexpr uint32_t QTD_TOKEN_DTOGGLE = 1u << 31;
inline constexpr uint32_t QTD_TOKEN_TBYTES_SH = 16;
inline constexpr uint32_t QTD_TOKEN_TBYTES_MASK = 0x7fff0000;
inline constexpr uint32_t QTD_TOKEN_IOC = 1 << 15;
inline constexpr uint32_t QTD_TOKEN_CPAGE_SH = 12;
inline constexpr uint32_t QTD_TOKEN_CPAGE_MASK = 0x00007000;
inline constexpr uint32_t QTD_TOKEN_CERR_SH = 10;
inline constexpr uint32_t QTD_TOKEN_CERR_MASK = 0x00000c00;
inline constexpr uint32_t QTD_TOKEN_PID_SH = 8;
inline constexpr uint32_t QTD_TOKEN_PID_MASK = 0x00000300;
inline constexpr uint32_t QTD_TOKEN_ACTIVE = 1 << 7;
inline constexpr uint32_t QTD_TOKEN_HALT = 1 << 6;
inline constexpr uint32_t QTD_TOKEN_DBERR = 1 << 5;
inline constexpr uint32_t QTD_TOKEN_BABBLE = 1 << 4;
inline constexpr uint32_t QTD_TOKEN_XACTERR = 1 << 3;
inline constexpr uint32_t QTD_TOKEN_MISSEDUF = 1 << 2;
inline constexpr uint32_t QTD_TOKEN_SPLITXSTATE = 1 << 1;
inline constexpr uint32_t QTD_TOKEN_PING = 1 << 0;

// QH endpoint characteristics.
inline constexpr uint32_t QH_EPCHAR_RL_SH = 28;
inline constexpr uint32_t QH_EPCHAR_RL_MASK = 0xf0000000;
inline constexpr uint32_t QH_EPCHAR_C = 1 << 27;
inline constexpr uint32_t QH_EPCHAR_MPLEN_SH = 16;
inline constexpr uint32_t QH_EPCHAR_MPLEN_MASK = 0x07ff0000;
inline constexpr uint32_t QH_EPCHAR_H = 1 << 15;
inline constexpr uint32_t QH_EPCHAR_DTC = 1 << 14;
inline constexpr uint32_t QH_EPCHAR_EPS_SH = 12;
inline constexpr uint32_t QH_EPCHAR_EPS_MASK = 0x00003000;
inline constexpr uint32_t EHCI_QH_EPS_HIGH = 2;
inline constexpr uint32_t QH_EPCHAR_EP_SH = 8;
inline constexpr uint32_t QH_EPCHAR_EP_MASK = 0x00000f00;
inline constexpr uint32_t QH_EPCHAR_I = 1 << 7;
inline constexpr uint32_t QH_EPCHAR_DEVADDR_MASK = 0x7f;
inline constexpr uint32_t QH_EPCAP_MULT_SH = 30;
inline constexpr uint32_t QH_ALTNEXT_NAKCNT_SH = 1;
inline constexpr uint32_t QH_ALTNEXT_NAKCNT_MASK = 0x1e;

// iTD transaction words and buffer pointers.
inline constexpr uint32_t ITD_XACT_ACTIVE = 1u << 31;
inline constexpr uint32_t ITD_XACT_BABBLE = 1 << 29;
inline constexpr uint32_t ITD_XACT_XACTERR = 1 << 28;
inline constexpr uint32_t ITD_XACT_LENGTH_SH = 16;
inline constexpr uint32_t ITD_XACT_LENGTH_MASK = 0x0fff0000;
inline constexpr uint32_t ITD_XACT_IOC = 1 << 15;
inline constexpr uint32_t ITD_BUFPTR_DIRECTION = 1 << 11;
inline constexpr uint32_t SITD_RESULTS_ACTIVE = 1 << 7;

// A schedule packet moves at most five pages.
inline constexpr uint32_t EHCI_BUFF_SIZE = 5 * 4096;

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
    // Cached queue heads of the asynchronous and the periodic schedule,
    // newest first.
    ITailHead<EHCIQueue> aqueues;
    ITailHead<EHCIQueue> pqueues;
    uint32_t a_fetch_addr;
    uint32_t p_fetch_addr;
    // The packet of isochronous transactions and its scatter list.
    USBPacket ipacket;
    DmaSgList isgl;
    uint64_t last_run_ns;
    uint32_t async_stepdown;
    int periodic_sched_active;
    bool int_req_by_async;
    VMChangeStateEntry *vmstate;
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
