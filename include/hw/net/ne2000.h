// The NE2000 network controller: a DP8390 register set with RTL8029
// identification bytes, 48 KiB of buffer memory reached through a remote
// DMA port, and the network layer's NIC on the other side.  Two cards
// carry the core: "ne2k_pci" (I/O BAR 0) and "ne2k_isa" (0x20 ports at
// "iobase", ISA line "irq").
//
// Everything here runs under the big lock: register accesses on vCPU
// threads, frames from the network layer on the main loop.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/irq.h"
#include "net/net.h"

struct Object;
struct VMStateDescription;

#define TYPE_NE2K_PCI "ne2k_pci"
#define TYPE_NE2K_ISA "ne2k_isa"

// The buffer memory: the address PROM at 0x00-0x1F, nothing at 0x20-0x3FFF,
// the 32 KiB ring and transmit area at 0x4000-0xBFFF (pages 0x40-0xBF).
inline constexpr uint32_t NE2000_MEM_SIZE = 0xc000;
inline constexpr uint32_t NE2000_PROM_SIZE = 0x20;
inline constexpr uint32_t NE2000_RAM_START = 0x4000;
inline constexpr uint32_t NE2000_PAGE_SIZE = 0x100;

// The ports each card maps, and the PCI card's BAR size.
inline constexpr uint64_t NE2000_ISA_IO_SIZE = 0x20;
inline constexpr uint64_t NE2000_PCI_IO_SIZE = 0x100;

// Offsets in the port window.
inline constexpr hwaddr NE2000_DATA_PORT = 0x10;
inline constexpr hwaddr NE2000_RESET_PORT = 0x1f;

// Command register bits.
inline constexpr uint8_t E8390_STOP = 0x01;
inline constexpr uint8_t E8390_START = 0x02;
inline constexpr uint8_t E8390_TRANS = 0x04;
inline constexpr uint8_t E8390_RREAD = 0x08;
inline constexpr uint8_t E8390_RWRITE = 0x10;
inline constexpr uint8_t E8390_NODMA = 0x20;
inline constexpr uint8_t E8390_PAGE_MASK = 0xc0;

// Interrupt status bits.
inline constexpr uint8_t ENISR_RX = 0x01;
inline constexpr uint8_t ENISR_TX = 0x02;
inline constexpr uint8_t ENISR_TX_ERR = 0x08;
inline constexpr uint8_t ENISR_RDC = 0x40;
inline constexpr uint8_t ENISR_RESET = 0x80;

// Transmit status: sent, aborted.
inline constexpr uint8_t ENTSR_PTX = 0x01;
inline constexpr uint8_t ENTSR_ABT = 0x08;

// Receive status: intact, group destination.
inline constexpr uint8_t ENRSR_RXOK = 0x01;
inline constexpr uint8_t ENRSR_PHY = 0x20;

// Receive configuration: broadcasts, multicasts by hash, everything.
inline constexpr uint8_t ENRCR_BCAST = 0x04;
inline constexpr uint8_t ENRCR_MCAST = 0x08;
inline constexpr uint8_t ENRCR_PROMISC = 0x10;

// Data configuration: word-wide remote DMA.
inline constexpr uint8_t ENDCFG_WTS = 0x01;

struct NE2000State {
    MemoryRegion io;
    uint8_t cmd;
    // Byte addresses (page number * 256), at most NE2000_MEM_SIZE.
    uint32_t start;
    uint32_t stop;
    uint8_t boundary;
    uint8_t tsr;
    uint8_t tpsr;
    uint16_t tcnt;
    uint16_t rcnt;
    uint32_t rsar;
    uint8_t rsr;
    uint8_t rxcr;
    uint8_t isr;
    uint8_t dcfg;
    uint8_t imr;
    uint8_t phys[6];
    uint8_t curpag;
    uint8_t mult[8];
    IrqLine *irq;
    NICState *nic;
    NICConf conf;
    uint8_t mem[NE2000_MEM_SIZE];
};

extern const VMStateDescription vmstate_ne2000;

// The port window of size bytes over the core, owned by owner.
void ne2000_setup_io(NE2000State *s, Object *owner, uint64_t size);
// The card's own reset (a read of the reset port): RST set, PROM refilled.
void ne2000_reset(NE2000State *s);
// The operations both cards give their NIC: a frame from the peer is taken
// (or filtered out) with its size as result, or refused with -1 when the
// card is stopped or the ring cannot hold it.
extern const NetClientInfo ne2000_net_info;
