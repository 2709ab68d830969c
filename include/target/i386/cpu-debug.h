// What the debugger reads of an x86 CPU besides its registers: a segment
// descriptor through the debugger's memory access.
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

struct X86DebugDescriptor {
    uint32_t base;
    uint32_t limit; // byte granular
    uint32_t flags; // the descriptor's second word
};

// The descriptor of selector from the LDT (selector bit 2) or the GDT,
// read through the debugger's memory access with no checks of its type or
// presence; false when (selector | 7) passes the table's limit or the
// descriptor cannot be read.
bool read_descriptor_debug(CPUX86State *env, uint32_t selector, X86DebugDescriptor *desc);
