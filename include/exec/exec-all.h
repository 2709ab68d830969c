// Translated code: the translation-block record and its compile flags, the
// block cache (lookup by guest key, by host address, by physical page), block
// generation and the restore of the guest state from a host address inside a
// block, block invalidation and the flush of all translated code.  The soft
// TLB's operations come with it (exec/cputlb.h).
//
// Locking: the block lock serialises every change of the cache (page lists,
// jump lists, hash-table membership, the host-address tree, block
// generation).  Lookups by guest key and the jump cache take no lock.  The
// functions that need the lock say so and assert it ("have_tb_lock").
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "exec/cputlb.h"
#include "exec/memattrs.h"
#include "exec/memory.h"

struct CPUState;
struct Error;

// ---------------------------------------------------------------------------
// Compile flags of a block.

// Maximum number of guest instructions; 0: the translator's own limit.
inline constexpr uint32_t CF_COUNT_MASK = 0x7fff;
// The last instruction may do I/O under instruction counting.
inline constexpr uint32_t CF_LAST_IO = 0x8000;
// One-shot block: run once, then invalidated and removed.
inline constexpr uint32_t CF_NOCACHE = 0x10000;
// The block's code debits the instruction budget.
inline constexpr uint32_t CF_USE_ICOUNT = 0x20000;
// The block was invalidated; never part of a lookup mask, so it never
// matches again.
inline constexpr uint32_t CF_INVALID = 0x40000;
// vCPUs may run guest code at the same time: barriers and atomics must be
// real.
inline constexpr uint32_t CF_PARALLEL = 0x80000;
// The flags that belong to a block's key.
inline constexpr uint32_t CF_HASH_MASK = CF_COUNT_MASK | CF_LAST_IO | CF_USE_ICOUNT | CF_PARALLEL;
static_assert(CF_HASH_MASK == 0xaffff);

// cflags_next_tb of a vCPU when no flags are imposed on its next block
// (0 is a valid set of flags).
inline constexpr uint32_t CF_NEXT_NONE = 0xffffffff;

// Flags of blocks made for the current configuration: CF_PARALLEL while
// vCPUs run in parallel, CF_USE_ICOUNT while instructions are counted.
uint32_t curr_cflags();

// ---------------------------------------------------------------------------
// The block record.

// A RAM address of guest code; -1 (all ones) for none.
using tb_page_addr_t = ram_addr_t;
inline constexpr tb_page_addr_t TB_PAGE_ADDR_NONE = ~tb_page_addr_t(0);

// jmp_reset_offset of a jump slot the block does not use.
inline constexpr uint16_t TB_JMP_RESET_OFFSET_INVALID = 0xffff;

// One translated block: this header in the code buffer, followed by its host
// code and the restore data.  Headers are at least 4-byte aligned, so list
// links carry a tag in their two low bits (below).
struct TranslationBlock {
    uint32_t pc;       // guest virtual address of the first instruction
    uint32_t cs_base;  // code segment base at translation
    uint32_t flags;    // target state bits the code depends on
    uint16_t size;     // guest code bytes
    uint16_t icount;   // guest instructions
    // Read and written atomically (tb_cflags, tb_set_cflags): invalidation
    // sets CF_INVALID while lookups run.
    uint32_t cflags;
    uint32_t trace_vcpu_dstate;
    struct tb_tc {
        uint8_t *ptr;  // host code
        size_t size;   // host code bytes, without the restore data
    } tc;
    // For a one-shot block, the cached block whose key it was made from.
    TranslationBlock *orig_tb;
    // Page lists: element (tb | n) is tb listed in its n-th page; the next
    // element is page_next[n] of tb; null ends the list.
    uintptr_t page_next[2];
    // RAM address of the first page; of the second, or TB_PAGE_ADDR_NONE.
    tb_page_addr_t page_addr[2];
    // Offset from tc.ptr that direct jump n reaches when unchained;
    // TB_JMP_RESET_OFFSET_INVALID when the block has no such jump.
    uint16_t jmp_reset_offset[2];
    // Offset from tc.ptr of the 32-bit displacement of direct jump n.
    uintptr_t jmp_target_arg[2];
    // Incoming jumps, a circular list: jmp_list_first holds (S | n) when jump
    // n of block S leads here; the next element is S's jmp_list_next[n]; the
    // element (this | 2) closes the circle.  jmp_list_next[n] is 0 while
    // jump n of this block is not chained.
    uintptr_t jmp_list_next[2];
    uintptr_t jmp_list_first;
};

static inline uint32_t tb_cflags(const TranslationBlock *tb)
{
    return std::atomic_ref<const uint32_t>(tb->cflags).load(std::memory_order_relaxed);
}
static inline void tb_set_cflags(TranslationBlock *tb, uint32_t cflags)
{
    std::atomic_ref<uint32_t>(tb->cflags).store(cflags, std::memory_order_relaxed);
}

// Tagged links of the page and jump lists.
static inline TranslationBlock *tb_link_ptr(uintptr_t link)
{
    return reinterpret_cast<TranslationBlock *>(link & ~uintptr_t(3));
}
static inline unsigned tb_link_tag(uintptr_t link)
{
    return unsigned(link & 3);
}
static inline uintptr_t tb_link_make(const TranslationBlock *tb, unsigned tag)
{
    return reinterpret_cast<uintptr_t>(tb) | tag;
}

// ---------------------------------------------------------------------------
// Guest-target hooks.  Defined once by the guest target that the program
// links (the toy target of the tests, the x86 target of the emulator); every
// call is a direct call.

// The key of the block to run now: pc (guest virtual, CS base included), CS
// base and the state flags the code depends on.
void cpu_get_tb_cpu_state(CPUState *cpu, uint32_t *pc, uint32_t *cs_base, uint32_t *flags);
// Puts the vCPU at the start of an instruction from the two words the
// translator recorded at that start (insn_start).
void restore_state_to_opc(CPUState *cpu, TranslationBlock *tb, const uint32_t *data);
// Emits the ops of the block that starts at tb->pc; sets tb->size and
// tb->icount.
void gen_intermediate_code(CPUState *cpu, TranslationBlock *tb);

// ---------------------------------------------------------------------------
// The block lock.

// How often this thread holds the block lock: 0 or 1.
extern thread_local int have_tb_lock;

#define assert_tb_locked() g_assert(have_tb_lock)
#define assert_tb_unlocked() g_assert(!have_tb_lock)

// Not recursive: the caller of tb_lock must not hold it, the caller of
// tb_unlock must.
void tb_lock();
void tb_unlock();
// Releases the lock when this thread holds it; after a long jump back into
// the execution loop.
void tb_lock_reset();
// Whether the calling thread holds the block lock.
bool tb_lock_held();

// ---------------------------------------------------------------------------
// Lookup.

// The block to run for the vCPU's current state (read with
// cpu_get_tb_cpu_state into pc, cs_base, flags): the jump-cache entry when it
// matches, else the hash table's block, which then fills the jump cache;
// null when none is cached.  May raise a guest fault through the code
// address translation: the caller has its long-jump target ready.
TranslationBlock *tb_lookup_cpu_state(CPUState *cpu, uint32_t *pc, uint32_t *cs_base,
                                      uint32_t *flags, uint32_t cf_mask);
// The cached block with this key, or null; no lock needed.  May fault as
// above.
TranslationBlock *tb_htable_lookup(CPUState *cpu, uint32_t pc, uint32_t cs_base, uint32_t flags,
                                   uint32_t cf_mask);
// The block whose host code [tc.ptr, tc.ptr + tc.size) contains host_pc,
// or null.
TranslationBlock *tb_find_by_tc(uintptr_t host_pc);
// Empties the vCPU's jump cache.
void cpu_tb_jmp_cache_clear(CPUState *cpu);

// Requires the block lock.  Makes a new block findable: lists it in its
// pages (write-protecting a page's code when it is the page's first block)
// and enters it in the hash table.  phys_page2 is the RAM page of its last
// byte when that lies in another page than phys_pc, else TB_PAGE_ADDR_NONE.
void tb_link_page(TranslationBlock *tb, tb_page_addr_t phys_pc, tb_page_addr_t phys_page2);
// Requires the block lock.  Takes the block out of the host-address tree.
void tb_remove(TranslationBlock *tb);

// ---------------------------------------------------------------------------
// Generation and restore.

// Starts the translator: the code-generator context, the block caches, the
// code buffer of tb_size bytes (0: a quarter of guest RAM, clamped to
// [1 MiB, 2 GiB]) and the prologue.  Refuses, before anything is set up, a
// buffer too small for its code regions; exits with status 1 when the host
// cannot map the buffer.
bool tcg_exec_init(uint64_t tb_size, Error **errp);

// Requires the block lock.  Translates the block with this key; never
// returns null: when the code buffer is full it requests a flush and leaves
// to the execution loop with EXCP_INTERRUPT.  A guest fault while fetching
// code also leaves by a long jump, the lock still held.
TranslationBlock *tb_gen_code(CPUState *cpu, uint32_t pc, uint32_t cs_base, uint32_t flags,
                              uint32_t cflags);

// Restores the guest state at the instruction whose code contains host_pc,
// the return address of a call from generated code; with will_exit, also
// gives the instructions the block did not complete back to the budget.
// False (nothing changed) when host_pc is in no block.
bool cpu_restore_state(CPUState *cpu, uintptr_t host_pc, bool will_exit);
// The same from a known block: 0 when the instruction was found, else -1.
int cpu_restore_state_from_tb(CPUState *cpu, TranslationBlock *tb, uintptr_t host_pc,
                              bool reset_icount);
// Restores the state of the I/O instruction at host_pc and leaves to run it
// alone in a block that may do I/O.  Never returns.
ZYVA_NORETURN void cpu_io_recompile(CPUState *cpu, uintptr_t host_pc);

// Restore data: signed LEB128 numbers.  encode writes at most 5 bytes and
// returns the byte after them; decode advances *pp.
uint8_t *encode_sleb128(uint8_t *p, int32_t val);
int32_t decode_sleb128(const uint8_t **pp);

// The monitor's "info jit" and "info opcount".
void dump_exec_info(FILE *f, int (*cpu_fprintf)(FILE *f, const char *fmt, ...));
void dump_opcount_info(FILE *f, int (*cpu_fprintf)(FILE *f, const char *fmt, ...));

// Flushes the vCPU's soft TLB (for the generic CPU reset).
void tcg_flush_softmmu_tlb(CPUState *cpu);

// ---------------------------------------------------------------------------
// Invalidation and flush.

// Requires the block lock.  Invalidates one block; page_addr is a RAM page
// whose list the caller walks itself, or TB_PAGE_ADDR_NONE.
void tb_phys_invalidate(TranslationBlock *tb, tb_page_addr_t page_addr);
// Requires the block lock.  Invalidates the blocks that overlap [start, end)
// within one page.  is_cpu_write_access: the write comes from the current
// vCPU's generated code, which must not go on running a block it modified
// (it may then leave by a long jump).
void tb_invalidate_phys_page_range(tb_page_addr_t start, tb_page_addr_t end,
                                   bool is_cpu_write_access);
// Requires the block lock.  The same for any RAM range (non-CPU writes).
void tb_invalidate_phys_range(ram_addr_t start, ram_addr_t end);
// Requires the block lock.  A guest CPU write of len (1 to 8) bytes at RAM
// address start into a page that holds code.
void tb_invalidate_phys_page_fast(ram_addr_t start, uint32_t len);
// Invalidates translated code at the byte's RAM address when addr is RAM or
// a ROM device in ROM mode; takes the block lock itself.
void tb_invalidate_phys_addr(AddressSpace *as, hwaddr addr);
// Requires the block lock.  A watchpoint hit stops the block that made the
// access: its state is restored and it is invalidated.
void tb_check_watchpoint(CPUState *cpu);
// Requests that all translated code be discarded (as exclusive work on
// cpu) before the vCPUs run on; no lock needed.
void tb_flush(CPUState *cpu);
// Empties the jump-cache groups of the guest page of addr and of the page
// before it.
void tb_flush_jmp_cache(CPUState *cpu, uint32_t addr);

// On a running vCPU's thread, leaves and re-enters the RCU read-side
// section so that a newly published dispatch can be read.
void cpu_reloading_memory_map();

// The check on every access to a page with a watchpoint, on the current
// vCPU: offset is within the page, flags BP_ACCESS_READ or BP_ACCESS_WRITE.
// A hit leaves guest code (cpu_loop_exit) with the block lock held.
void check_watchpoint(int offset, int len, MemTxAttrs attrs, int flags);
