// What the soft TLB's sources share: slot arithmetic, the copies of live
// entries, and the way from env to its vCPU.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "exec/cpu-defs.h"
#include "hw/core/cpu.h"
#include "util/bswap.h"

// The vCPU record is the CPUState followed, 16-byte aligned, by env.
inline constexpr size_t CPU_ENV_DISTANCE = (sizeof(CPUState) + 15) & ~size_t(15);

inline CPUState *cputlb_env_cpu(CPUArchState *env)
{
    return reinterpret_cast<CPUState *>(reinterpret_cast<char *>(env) - CPU_ENV_DISTANCE);
}

// Null for a vCPU without architectural state (the bare records of
// memory-system tests): it has no soft TLB, and flushes of it do nothing.
inline CPUTLB *cpu_tlb(CPUState *cpu)
{
    return cpu->env_ptr ? env_tlb(cpu->env_ptr) : nullptr;
}

inline constexpr uint32_t TLB_PAGE_BYTES = 4096;

inline unsigned tlb_index(uint32_t addr)
{
    return (addr >> 12) & (TLB_SIZE - 1);
}

inline std::atomic_ref<uint32_t> tlb_write_tag(CPUTLBEntry *e)
{
    return std::atomic_ref<uint32_t>(e->addr_write);
}

inline uint32_t tlb_read_write_tag(CPUTLBEntry *e)
{
    return tlb_write_tag(e).load(std::memory_order_relaxed);
}

// Other vCPUs read the addend of a live entry in their dirty walks.
inline std::atomic_ref<uint64_t> tlb_addend(CPUTLBEntry *e)
{
    return std::atomic_ref<uint64_t>(e->addend);
}

// Into a live entry: the write tag last, by an atomic exchange (a full
// barrier), so a concurrent not-dirty marker is either overwritten whole or
// applies to the new contents, and a walker that reads the new tag with
// acquire reads the new addend.
inline void tlb_entry_publish(CPUTLBEntry *d, const CPUTLBEntry *s)
{
    d->addr_read = s->addr_read;
    d->addr_code = s->addr_code;
    tlb_addend(d).store(s->addend, std::memory_order_relaxed);
    tlb_write_tag(d).exchange(s->addr_write);
}

// Into a temporary.
inline void tlb_entry_copy(CPUTLBEntry *d, CPUTLBEntry *s)
{
    d->addr_read = s->addr_read;
    d->addr_write = tlb_read_write_tag(s);
    d->addr_code = s->addr_code;
    d->addend = s->addend;
}

// An entry with every byte 0xFF: no access allowed.  The write tag is
// stored atomically since another thread may be marking it not-dirty.
inline void tlb_entry_invalidate(CPUTLBEntry *e)
{
    e->addr_read = TLB_TAG_NONE;
    e->addr_code = TLB_TAG_NONE;
    e->pad0 = TLB_TAG_NONE;
    tlb_addend(e).store(~uint64_t(0), std::memory_order_relaxed);
    e->pad1 = ~uint64_t(0);
    tlb_write_tag(e).store(TLB_TAG_NONE, std::memory_order_relaxed);
}

// The tag of an access kind.
inline uint32_t tlb_entry_tag(CPUTLBEntry *e, int which)
{
    switch (which) {
    case 0:
        return e->addr_read;
    case 1:
        return tlb_read_write_tag(e);
    default:
        return e->addr_code;
    }
}

// Whether the tag's page (with TLB_INVALID) is addr's page.
inline bool tlb_hit(uint32_t tag, uint32_t addr)
{
    return (addr & TLB_PAGE_MASK) == (tag & TLB_HIT_MASK);
}
