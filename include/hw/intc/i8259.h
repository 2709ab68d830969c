// The cascaded 8259A interrupt controller pair of the PC and of the Xbox
// southbridge.  i8259_init creates both chips on the ISA bus and returns the
// 16 ISA lines (0-7 into the master, 8-15 into the slave, whose output
// drives master input 2); the master's output drives the CPU line the
// board passes in.  The CPU's interrupt acknowledge calls pic_read_irq.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/isa/isa.h"


#define TYPE_PIC_COMMON "pic-common"
#define TYPE_I8259 "isa-i8259"

struct PICCommonState {
    ISADevice parent_obj;

    // Per input, the last level seen (edge detection).
    uint8_t last_irr;
    uint8_t irr;
    // 1 = masked.
    uint8_t imr;
    uint8_t isr;
    // Input priority_add has the highest priority, (priority_add + 7) & 7
    // the lowest.
    uint8_t priority_add;
    uint8_t irq_base;
    // 0: the command port reads IRR; 1: it reads ISR.
    uint8_t read_reg_select;
    // The next read of either port is a poll.
    uint8_t poll;
    uint8_t special_mask;
    // 0: normal operation; 1-3: ICW2-ICW4 expected next.
    uint8_t init_state;
    uint8_t auto_eoi;
    uint8_t rotate_on_auto_eoi;
    uint8_t special_fully_nested_mode;
    // ICW4 expected (ICW1 bit 0).
    uint8_t init4;
    // No ICW3 (ICW1 bit 1).
    uint8_t single_mode;
    // Bit n set: input n is level-triggered.
    uint8_t elcr;
    // Writable bits of elcr.
    uint8_t elcr_mask;
    IrqLine *int_out[1];
    bool master;
    uint32_t iobase;
    // 0xFFFFFFFF: no ELCR port.
    uint32_t elcr_addr;
    MemoryRegion base_io;
    MemoryRegion elcr_io;
};

struct PICCommonClass {
    DeviceClass parent_class;

    void (*pre_save)(PICCommonState *s);
    void (*post_load)(PICCommonState *s);
};

struct PICClass {
    PICCommonClass parent_class;

    DeviceRealize *parent_realize;
};

#define PIC_COMMON(obj) OBJECT_CHECK(PICCommonState, (obj), TYPE_PIC_COMMON)
#define PIC_COMMON_CLASS(klass) OBJECT_CLASS_CHECK(PICCommonClass, (klass), TYPE_PIC_COMMON)
#define PIC_COMMON_GET_CLASS(obj) OBJECT_GET_CLASS(PICCommonClass, (obj), TYPE_PIC_COMMON)
#define PIC_CLASS(klass) OBJECT_CLASS_CHECK(PICClass, (klass), TYPE_I8259)
#define PIC_GET_CLASS(obj) OBJECT_GET_CLASS(PICClass, (obj), TYPE_I8259)

// The master and the slave that i8259_init created; null before.
extern Device *pic_master_device;
extern PICCommonState *pic_slave_state;

// Creates the pair on bus; the caller owns the returned array of 16 lines.
IrqLine **i8259_init(ISABus *bus, IrqLine *parent_irq);
// One realized chip of the type: ports 0x20/0x4D0 (master) or 0xA0/0x4D1.
ISADevice *i8259_init_chip(const char *name, ISABus *bus, bool master);

// The acknowledge cycle of both chips: the vector of the request taken,
// or the spurious vector (irq_base + 7) of the chip that has none.
int pic_read_irq(Device *d);
// 1 when the chip would present a request now, else 0.
int pic_get_output(Device *d);
