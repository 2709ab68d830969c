// The soft TLB's records: the per-vCPU software cache of guest virtual to
// host translations that generated code reads inline.
//
// Every tag is a 32-bit guest address word:
//
//   bits 31-12  guest page address
//   bit  11     TLB_INVALID   refill before the next access of this kind
//   bit  10     TLB_NOTDIRTY  (write tag only) stores take the not-dirty path
//   bit   9     TLB_MMIO      accesses of this kind take the I/O path
//   bits  8-0   always zero
//
// A tag of all ones means accesses of that kind are not allowed through the
// entry; it never equals a page-masked address.  Any flag makes the inline
// compare of generated code fail: the flags lie above every alignment
// requirement a memory op can carry.
//
// Layout contract with the targets: the TLB block (CPUTLB) lies at
// TLB_ENV_OFFSET bytes from the target's architectural state (env), whose
// address generated code keeps in R14; the tables of the MMU indexes follow
// one another, so an entry is reached with constant displacements only.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "exec/memattrs.h"

inline constexpr uint32_t TLB_INVALID = 0x800;
inline constexpr uint32_t TLB_NOTDIRTY = 0x400;
inline constexpr uint32_t TLB_MMIO = 0x200;
// The page plus TLB_INVALID: what a hit test compares.
inline constexpr uint32_t TLB_HIT_MASK = 0xfffff800;
inline constexpr uint32_t TLB_PAGE_MASK = 0xfffff000;
// The tag of an access kind the entry does not allow.
inline constexpr uint32_t TLB_TAG_NONE = 0xffffffff;

// Page protection bits given to tlb_set_page_with_attrs.
inline constexpr int PAGE_READ = 0x1;
inline constexpr int PAGE_WRITE = 0x2;
inline constexpr int PAGE_EXEC = 0x4;
// Writable, but the next store must refill the entry.
inline constexpr int PAGE_WRITE_INV = 0x40;

// The kind of a guest access, as the page walk and the CPU hooks see it.
enum AccessKind : int {
    ACCESS_LOAD = 0,
    ACCESS_STORE = 1,
    ACCESS_FETCH = 2,
};

// MMU indexes of the guest: 0 supervisor with SMAP enforced, 1 user,
// 2 supervisor without SMAP.
inline constexpr int MMU_INDEX_COUNT = 3;
inline constexpr uint16_t ALL_MMU_INDEXES = (1u << MMU_INDEX_COUNT) - 1;

inline constexpr int TLB_BITS = 8;
inline constexpr int TLB_SIZE = 1 << TLB_BITS;
inline constexpr int VICTIM_TLB_SIZE = 8;
inline constexpr int TLB_ENTRY_BITS = 5;

// One guest page for one MMU index.  addr_write is the only field another
// thread may change (it ORs in TLB_NOTDIRTY), so it is read and written
// atomically (std::atomic_ref).
struct CPUTLBEntry {
    uint32_t addr_read;
    uint32_t addr_write;
    uint32_t addr_code;
    uint32_t pad0;
    // Host address minus guest virtual address: host byte = zero-extended
    // guest address + addend.  Meaningful for RAM, ROM and ROM devices in
    // ROM mode only.
    uint64_t addend;
    uint64_t pad1;
};
static_assert(sizeof(CPUTLBEntry) == 1 << TLB_ENTRY_BITS);
static_assert(offsetof(CPUTLBEntry, addr_read) == 0);
static_assert(offsetof(CPUTLBEntry, addr_write) == 4);
static_assert(offsetof(CPUTLBEntry, addr_code) == 8);
static_assert(offsetof(CPUTLBEntry, addend) == 16);

// The slow paths' companion of each entry.
struct CPUIOTLBEntry {
    // The page's I/O value minus its guest virtual address (mod 2^64): the
    // section number in the low 12 bits; the rest plus a guest address gives
    // the offset in the region, the RAM address or the physical address.
    uint64_t io_addr;
    MemTxAttrs attrs;
};

// The per-vCPU TLB block.  Each vCPU's own thread alone installs, looks up,
// swaps and flushes it; others may only set TLB_NOTDIRTY in addr_write and
// read tlb_flush_count.
struct CPUTLB {
    CPUTLBEntry tlb_table[MMU_INDEX_COUNT][TLB_SIZE];
    CPUTLBEntry victim_tlb[MMU_INDEX_COUNT][VICTIM_TLB_SIZE];
    CPUIOTLBEntry iotlb_table[MMU_INDEX_COUNT][TLB_SIZE];
    CPUIOTLBEntry victim_iotlb[MMU_INDEX_COUNT][VICTIM_TLB_SIZE];
    // Full flushes of this vCPU; written by its own thread only.
    std::atomic<uint64_t> tlb_flush_count;
    // The region covering every large page installed since the last full
    // flush: address all ones and mask 0 when there is none.
    uint32_t large_page_addr;
    uint32_t large_page_mask;
    // Round-robin victim slot counter, shared by the MMU indexes.
    uint32_t victim_next;
};
static_assert(offsetof(CPUTLB, tlb_table) == 0);

// Where the TLB block lies in every target's architectural state: after
// room for the target's registers, which generated code reaches with short
// displacements.
inline constexpr intptr_t TLB_ENV_OFFSET = 0x4000;
// Displacement from env of MMU index m's table.
inline constexpr intptr_t tlb_table_env_offset(int mmu_idx)
{
    return TLB_ENV_OFFSET + intptr_t(mmu_idx) * TLB_SIZE * intptr_t(sizeof(CPUTLBEntry));
}

struct CPUArchState;

inline CPUTLB *env_tlb(CPUArchState *env)
{
    return reinterpret_cast<CPUTLB *>(reinterpret_cast<char *>(env) + TLB_ENV_OFFSET);
}
