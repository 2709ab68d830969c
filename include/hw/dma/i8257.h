// The 8257 DMA controller pair of the PC: two cascaded controllers, the
// first moving bytes on channels 0-3, the second 16-bit words on channels
// 4-7.  The guest programs them through their ports; ISA devices register
// a transfer handler per channel and, while they hold the channel's
// request, are called on every transfer pass to move data between their
// buffers and guest memory (the "isa-dma" interface of hw/isa/isa.h).
#pragma once

#include "util/osdep.h"

#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/isa/isa.h"

struct BottomHalf;

#define TYPE_I8257 "i8257"

// One channel.
struct I8257Regs {
    // [0]: current address (the base address << dshift, in bytes);
    // [1]: bytes moved in the current block.
    int32_t now[2];
    // [0]: base address (bytes on the 8-bit controller, words on the
    // 16-bit one); [1]: base count (block length in those units minus 1).
    uint16_t base[2];
    // Bits 2-3 transfer type, 4 autoinitialisation, 5 address decrement,
    // 6-7 mode.
    uint8_t mode;
    // Address bits 16-23.
    uint8_t page;
    // Address bits 24-30 (bit 7 is ignored).
    uint8_t pageh;
    // Kept in the saved state only.
    uint8_t dack;
    uint8_t eop;
    IsaDmaTransferHandler transfer_handler;
    void *opaque;
};

struct I8257State {
    ISADevice parent_obj;

    int32_t base;
    int32_t page_base;
    // Negative: no high page registers.
    int32_t pageh_base;
    // 0 for the 8-bit controller, 1 for the 16-bit one: the spacing of its
    // ports, the unit of its addresses and counts, its channel numbers.
    int32_t dshift;

    // Bits 0-3: terminal count reached on channel 0-3; bits 4-7: request
    // pending on channel 0-3.
    uint8_t status;
    uint8_t command;
    // Bits 0-3: channel masked.
    uint8_t mask;
    // 0: the low byte of a channel register is next, 1: the high byte.
    uint8_t flip_flop;
    I8257Regs regs[4];

    MemoryRegion channel_io;
    MemoryRegion cont_io;
    PortioList portio_page;
    PortioList portio_pageh;

    BottomHalf *dma_bh;
    // Set by every pass that scheduled the bottom half; never cleared.
    bool dma_bh_scheduled;
    // A transfer pass is in progress (a handler re-entering it only
    // schedules another).
    int running;
};

#define I8257(obj) OBJECT_CHECK(I8257State, (obj), TYPE_I8257)

// Creates and realizes the pair (ports 0x00 and 0xC0, pages at 0x80 and
// 0x88, high pages at 0x480 and 0x488 when high_page_enable) and installs
// it as the bus's DMA controllers.
void i8257_dma_init(ISABus *bus, bool high_page_enable);
