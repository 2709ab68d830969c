// What the 8259 base and the chip behaviour share: the per-IRQ statistics
// of the one pair a machine has.
#pragma once

#include "util/osdep.h"

#include "hw/intc/i8259.h"

// The last level reported and the rising edges seen per ISA IRQ: index n
// is master input n for n < 8, slave input n - 8 above.
extern int32_t pic_irq_level[16];
extern uint64_t pic_irq_count[16];

int pic_dispatch_pre_save(void *opaque);
