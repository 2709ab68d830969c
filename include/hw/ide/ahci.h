// The AHCI host bus adapter: the register interface, one IDE bus per port
// whose drive the HBA feeds from command lists in guest memory, FIS
// posting, port and HBA interrupts, and native command queuing that goes
// to the drive's backend directly.  "ich9-ahci" (hw/ide/ich.cc) and
// "sysbus-ahci" (hw/ide/ahci-sysbus.cc) embed the core.
//
// Everything runs under the big lock: register accesses on vCPU threads,
// block completions and the check bottom half on the main loop.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/ide/internal.h"
#include "hw/pci/pci.h"
#include "hw/sysbus.h"

struct AHCIState;
struct AHCIDevice;

#define TYPE_ICH9_AHCI "ich9-ahci"
#define TYPE_SYSBUS_AHCI "sysbus-ahci"

inline constexpr int AHCI_MAX_CMDS = 32;
inline constexpr int AHCI_MAX_PORTS = 32;
inline constexpr uint32_t AHCI_MEM_BAR_SIZE = 0x1000;
inline constexpr uint32_t AHCI_IDP_BAR_SIZE = 0x20;
inline constexpr uint32_t AHCI_PORT_REGS_START_ADDR = 0x100;
inline constexpr uint32_t AHCI_PORT_ADDR_OFFSET_LEN = 0x80;
inline constexpr uint32_t AHCI_CMD_HDR_SIZE = 32;
inline constexpr uint32_t AHCI_CMDTBL_HDR_SIZE = 0x80;
inline constexpr uint32_t AHCI_CL_SIZE = 1024;
inline constexpr uint32_t AHCI_RX_FIS_SIZE = 256;

// Generic host control registers.
inline constexpr uint32_t HOST_CAP = 0x00;
inline constexpr uint32_t HOST_CTL = 0x04;
inline constexpr uint32_t HOST_IRQ_STAT = 0x08;
inline constexpr uint32_t HOST_PORTS_IMPL = 0x0c;
inline constexpr uint32_t HOST_VERSION = 0x10;
inline constexpr uint32_t HOST_CTL_RESET = 1u << 0;
inline constexpr uint32_t HOST_CTL_IRQ_EN = 1u << 1;
inline constexpr uint32_t HOST_CTL_AHCI_EN = 1u << 31;
inline constexpr uint32_t HOST_CAP_AHCI = 0xc0141f00;
inline constexpr uint32_t AHCI_VERSION_1_0 = 0x00010000;

// Port registers, offsets within a port.
enum AHCIPortReg : uint32_t {
    AHCI_PORT_REG_LST_ADDR = 0,
    AHCI_PORT_REG_LST_ADDR_HI = 1,
    AHCI_PORT_REG_FIS_ADDR = 2,
    AHCI_PORT_REG_FIS_ADDR_HI = 3,
    AHCI_PORT_REG_IRQ_STAT = 4,
    AHCI_PORT_REG_IRQ_MASK = 5,
    AHCI_PORT_REG_CMD = 6,
    AHCI_PORT_REG_TFDATA = 8,
    AHCI_PORT_REG_SIG = 9,
    AHCI_PORT_REG_SCR_STAT = 10,
    AHCI_PORT_REG_SCR_CTL = 11,
    AHCI_PORT_REG_SCR_ERR = 12,
    AHCI_PORT_REG_SCR_ACT = 13,
    AHCI_PORT_REG_CMD_ISSUE = 14,
    AHCI_PORT_REG_MAX = 0x20,
};

// PxCMD bits.
inline constexpr uint32_t PORT_CMD_START = 1u << 0;
inline constexpr uint32_t PORT_CMD_SPIN_UP = 1u << 1;
inline constexpr uint32_t PORT_CMD_POWER_ON = 1u << 2;
inline constexpr uint32_t PORT_CMD_FIS_RX = 1u << 4;
inline constexpr uint32_t PORT_CMD_FIS_ON = 1u << 14;
inline constexpr uint32_t PORT_CMD_LIST_ON = 1u << 15;

// PxIS bits the HBA raises.
enum AHCIPortIRQ : int {
    AHCI_PORT_IRQ_BIT_DHRS = 0,
    AHCI_PORT_IRQ_BIT_PSS = 1,
    AHCI_PORT_IRQ_BIT_DSS = 2,
    AHCI_PORT_IRQ_BIT_SDBS = 3,
    AHCI_PORT_IRQ_BIT_OFS = 24,
    AHCI_PORT_IRQ_BIT_HBFS = 29,
    AHCI_PORT_IRQ_BIT_TFES = 30,
};

inline constexpr uint32_t SATA_SIGNATURE_CDROM = 0xeb140101;
inline constexpr uint32_t SATA_SIGNATURE_DISK = 0x00000101;
inline constexpr uint32_t AHCI_SCR_SCTL_DET = 0xf;

// Command header options.
inline constexpr uint16_t AHCI_CMD_ATAPI = 1u << 5;
inline constexpr uint16_t AHCI_CMD_WRITE = 1u << 6;

// Received-FIS area offsets.
inline constexpr uint32_t RES_FIS_PSFIS = 0x20;
inline constexpr uint32_t RES_FIS_RFIS = 0x40;
inline constexpr uint32_t RES_FIS_SDBFIS = 0x58;

inline constexpr uint8_t SATA_FIS_TYPE_REGISTER_H2D = 0x27;
inline constexpr uint8_t SATA_FIS_REG_H2D_UPDATE_COMMAND_REGISTER = 0x80;
inline constexpr uint8_t SATA_FIS_TYPE_REGISTER_D2H = 0x34;
inline constexpr uint8_t SATA_FIS_TYPE_PIO_SETUP = 0x5f;
inline constexpr uint8_t SATA_FIS_TYPE_SDB = 0xa1;

inline constexpr uint8_t READ_FPDMA_QUEUED = 0x60;
inline constexpr uint8_t WRITE_FPDMA_QUEUED = 0x61;
inline constexpr uint8_t NCQ_NON_DATA = 0x63;
inline constexpr uint8_t SEND_FPDMA_QUEUED = 0x64;
inline constexpr uint8_t RECEIVE_FPDMA_QUEUED = 0x65;

inline constexpr uint32_t STATE_RUN = 0;
inline constexpr uint32_t STATE_RESET = 1;

struct AHCIControlRegs {
    uint32_t cap;
    uint32_t ghc;
    uint32_t irqstatus;
    uint32_t impl;
    uint32_t version;
};

struct AHCIPortRegs {
    uint32_t lst_addr;
    uint32_t lst_addr_hi;
    uint32_t fis_addr;
    uint32_t fis_addr_hi;
    uint32_t irq_stat;
    uint32_t irq_mask;
    uint32_t cmd;
    uint32_t unused0;
    uint32_t tfdata;
    uint32_t sig;
    uint32_t scr_stat;
    uint32_t scr_ctl;
    uint32_t scr_err;
    uint32_t scr_act;
    uint32_t cmd_issue;
};

// A command header as stored in guest memory (little-endian).
struct AHCICmdHdr {
    uint16_t opts;
    uint16_t prdtl;
    uint32_t status;
    uint64_t tbl_addr;
    uint32_t reserved[4];
} __attribute__((packed));

struct NCQTransferState {
    AHCIDevice *drive;
    BlockAcb *aiocb;
    AHCICmdHdr *cmdh;
    DmaSgList sglist;
    BlockAcctCookie acct;
    uint32_t sector_count;
    uint64_t lba;
    uint8_t tag;
    uint8_t cmd;
    uint8_t slot;
    bool used;
    bool halt;
};

struct AHCIDevice {
    IDEDMA dma;
    IDEBus port;
    int port_no;
    uint32_t port_state;
    uint32_t finished;
    AHCIPortRegs port_regs;
    AHCIState *hba;
    BottomHalf *check_bh;
    uint8_t *lst;
    uint8_t *res_fis;
    bool done_atapi_packet;
    int32_t busy_slot;
    bool init_d2h_sent;
    AHCICmdHdr *cur_cmd;
    // A host bus fatal error (a command list or table that could not be
    // fetched) stopped the port: it takes no command until PxCMD.ST is
    // cleared.
    bool fatal;
    NCQTransferState ncq_tfs[AHCI_MAX_CMDS];
};

struct AHCIState {
    Device *container;
    AHCIDevice *dev;
    AHCIControlRegs control_regs;
    MemoryRegion mem;
    MemoryRegion idp;
    uint32_t idp_offset;
    uint32_t idp_index;
    int32_t ports;
    IrqLine *irq;
    AddressSpace *as;
};

struct AHCIPCIState {
    PCIDevice parent_obj;
    AHCIState ahci;
};

struct SysbusAHCIState {
    SysBusDevice parent_obj;
    AHCIState ahci;
    uint32_t num_ports;
};

#define ICH9_AHCI(obj) OBJECT_CHECK(AHCIPCIState, (obj), TYPE_ICH9_AHCI)
#define SYSBUS_AHCI(obj) OBJECT_CHECK(SysbusAHCIState, (obj), TYPE_SYSBUS_AHCI)

extern const VMStateDescription vmstate_ahci;
#define VMSTATE_AHCI(_field, _state) VMSTATE_STRUCT(_field, _state, 1, vmstate_ahci, AHCIState)

void ahci_init(AHCIState *s, Device *container);
// False with the error for a port count outside 1..32.
bool ahci_realize(AHCIState *s, Device *container, AddressSpace *as, uint32_t ports, Error **errp);
void ahci_uninit(AHCIState *s);
void ahci_reset(AHCIState *s);

// The register region's size for a port count: 4096, or more when the
// ports reach beyond it.
uint64_t ahci_mem_size(int ports);

// For the boards that carry "ich9-ahci".
int ahci_get_num_ports(PCIDevice *dev);
void ahci_ide_create_devs(PCIDevice *dev, DriveInfo **hd);
