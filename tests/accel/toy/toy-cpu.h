// The toy guest target of the execution tests: eight 32-bit registers and a
// pc, fixed 4-byte little-endian instructions, one MMU index with an
// identity page walk below a limit, and exceptions that either jump to a
// handler or halt the vCPU.
//
// Instruction word: bits 0-7 opcode, 8-11 register a, 12-15 register b,
// 16-31 a 16-bit immediate (signed unless noted).  See toy-asm.h.
#pragma once

#include "util/osdep.h"

#include "exec/cpu-defs.h"
#include "hw/core/cpu.h"

#define TYPE_TOY_CPU "toy-cpu"

inline constexpr int TOY_NUM_REGS = 8;

// Guest vectors.
inline constexpr int32_t TOY_EXCP_ILLEGAL = 6;
inline constexpr int32_t TOY_EXCP_PAGE_FAULT = 14;

// The toy's architectural state ("env"): its registers, then, at the offset
// every target keeps it at, the soft-TLB block.
struct CPUArchState {
    uint32_t regs[TOY_NUM_REGS];
    uint32_t pc;
    // Block-key flags: none are used, so every block has 0.
    uint32_t flags;
    // The last exception: its vector, the pc of the instruction that raised
    // it, and for page faults the address.  exceptions counts them.
    uint32_t cause;
    uint32_t epc;
    uint32_t fault_addr;
    uint32_t exceptions;
    // Where exceptions continue; 0: the vCPU halts instead.
    uint32_t tvec;
    // Guest addresses at or above this fault (the walk maps the rest 1:1).
    uint32_t map_limit;
    uint8_t pad[TLB_ENV_OFFSET - 16 * sizeof(uint32_t)];
    CPUTLB tlb;
};
static_assert(offsetof(CPUArchState, tlb) == TLB_ENV_OFFSET);

struct ToyCPU {
    CPUState parent_obj;
    CPUArchState env;
};
ZYVA_CPU_LAYOUT_CHECK(ToyCPU, parent_obj, env);

#define TOY_CPU(obj) OBJECT_CHECK(ToyCPU, (obj), TYPE_TOY_CPU)

static inline CPUArchState *toy_env(CPUState *cpu)
{
    return &reinterpret_cast<ToyCPU *>(cpu)->env;
}

static inline CPUState *toy_cpu_of(CPUArchState *env)
{
    return reinterpret_cast<CPUState *>(reinterpret_cast<char *>(env) - offsetof(ToyCPU, env));
}

// Registers the type (once per process).
void toy_cpu_types_init();

// A new toy vCPU, realized, whose address space 0 is root; the caller holds
// the big lock.  Its registers are 0, its pc is pc, nothing is mapped above
// map_limit.
ToyCPU *toy_cpu_new(MemoryRegion *root, uint32_t pc, uint32_t map_limit = 0xfffff000);
void toy_cpu_delete(ToyCPU *cpu);
