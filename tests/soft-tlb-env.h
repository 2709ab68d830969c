// A soft TLB for the vCPU records of tests outside the execution tests: an
// architectural state that holds only the TLB block, and a way to put a
// RAM entry into it without a page walk.
#pragma once

#include "util/osdep.h"

#include <memory>

#include "exec/cpu-defs.h"
#include "hw/core/cpu.h"

struct CPUArchState {
    uint8_t regs[TLB_ENV_OFFSET];
    CPUTLB tlb;
};

// Every entry invalid, as after the vCPU's reset; attached to cpu.
inline std::unique_ptr<CPUArchState> soft_tlb_env_attach(CPUState *cpu)
{
    auto env = std::make_unique<CPUArchState>();
    memset(env->tlb.tlb_table, 0xff, sizeof(env->tlb.tlb_table));
    memset(env->tlb.victim_tlb, 0xff, sizeof(env->tlb.victim_tlb));
    env->tlb.large_page_addr = TLB_TAG_NONE;
    env->tlb.large_page_mask = 0;
    env->tlb.victim_next = 0;
    env->tlb.tlb_flush_count.store(0);
    cpu->env_ptr = env.get();
    return env;
}

// The entry of MMU index 0 for vpage.
inline CPUTLBEntry *soft_tlb_entry(CPUArchState *env, uint32_t vpage)
{
    return &env->tlb.tlb_table[0][(vpage >> 12) & (TLB_SIZE - 1)];
}

// Maps vpage to the host page in MMU index 0 with all access kinds.
inline CPUTLBEntry *soft_tlb_put_ram(CPUArchState *env, uint32_t vpage, void *host)
{
    CPUTLBEntry *e = soft_tlb_entry(env, vpage);
    e->addr_read = e->addr_write = e->addr_code = vpage;
    e->addend = uintptr_t(host) - vpage;
    return e;
}

inline bool soft_tlb_entry_invalid(const CPUTLBEntry *e)
{
    return e->addr_read == TLB_TAG_NONE && e->addr_write == TLB_TAG_NONE &&
           e->addr_code == TLB_TAG_NONE;
}
