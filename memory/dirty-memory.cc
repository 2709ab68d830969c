// Dirty-memory tracking: the per-client page bitmaps of the RAM address
// space, their growth, the range queries and updates, snapshots, and the
// marking of writes to RAM with the invalidation of translated code.
#include "util/osdep.h"

#include <atomic>

#include "exec/exec-all.h"
#include "exec/ram_addr.h"
#include "hw/core/cpu.h"
#include "hw/xen/xen.h"
#include "sysemu/tcg.h"
#include "util/bitmap.h"

namespace {

// Keeps one bit per 4096-byte page of RAM for each client, set when the page has been written
// since that client last cleared it. Queries, marks and clears turn a byte range into page
// numbers, then walk a client's table of bitmap blocks piece by piece inside an RCU read section,
// so the table can be replaced by a larger one meanwhile. Clearing bits also resets the vCPUs' TLB
// entries, which brings later stores back to the notdirty pair at the end. That pair brackets one
// store: prepare drops translated code, complete marks the page and may reopen the direct path.
constexpr ram_addr_t PAGE_MASK = ~(ram_addr_t)4095;
// Bytes covered by one 32-page bitmap word.
constexpr ram_addr_t SNAPSHOT_ALIGN = (ram_addr_t)4096 * BITS_PER_WORD;

// The pages [first, end) of a byte range; the end is rounded up from start
// plus length, computed without wrapping.
struct PageRange {
    uint64_t first;
    uint64_t end;
};

PageRange page_range(ram_addr_t start, ram_addr_t length)
{
    // Start 0x1800 with length 0x1000 gives last = 0x37ff, so the range is [1, 3): both partly
    // touched pages count. The sum is 128 bits wide because a range near the top of the address
    // space would otherwise wrap to a small end and look empty.
    unsigned __int128 last = (unsigned __int128)start + length + 4095;
    return {start >> 12, (uint64_t)(last >> 12)};
}

// Calls fn(block index, bit offset, bit count) for each piece of the pages
// [first, end) that a table of num_blocks covers, cut at block boundaries;
// pages past the table have no RAM and are skipped.  fn returns false to
// stop.
template <typename Fn> void for_each_piece(uint32_t num_blocks, uint64_t first, uint64_t end, Fn fn)
{
    // Clipping here keeps idx below num_blocks; a range wholly past the table makes no call at
    // all.
    end = MIN(end, (uint64_t)num_blocks * DIRTY_MEMORY_BLOCK_SIZE);
    for (uint64_t page = first; page < end;) {
        uint32_t idx = page / DIRTY_MEMORY_BLOCK_SIZE;
        uint32_t offset = page % DIRTY_MEMORY_BLOCK_SIZE;
        // With B pages per block, the pages [B - 2, B + 3) arrive as (0, B - 2, 2) and then (1, 0,
        // 3), so a callback never has to cross from one bitmap into the next.
        uint32_t num = MIN(end - page, (uint64_t)(DIRTY_MEMORY_BLOCK_SIZE - offset));
        if (!fn(idx, offset, num)) {
            return;
        }
        page += num;
    }
}

// The same over one client's bitmap blocks: fn(map, bit offset, bit count).
template <typename Fn>
void for_each_map_piece(DirtyMemoryBlocks *blocks, uint64_t first, uint64_t end, Fn fn)
{
    // Before the first extension there is no table, and callers then see no pieces, the same as
    // for pages without RAM.
    if (!blocks) {
        return;
    }
    for_each_piece(blocks->num_blocks, first, end,
                   [&](uint32_t idx, uint32_t offset, uint32_t num) {
                       return fn(blocks->blocks[idx], offset, num);
                   });
}

// The acquire pairs with the release store in dirty_memory_extend, so a reader that sees a new
// table also sees its block pointers. Call it inside an RCU read section and stay there while
// using the result, since the table may be retired at any moment.
DirtyMemoryBlocks *client_blocks(unsigned client)
{
    return ram_list.dirty_memory[client].load(std::memory_order_acquire);
}

// Frees only the table of pointers. The bitmaps it points to were carried over into its successor
// and stay in use.
void free_dirty_memory_blocks(RcuHead *head)
{
    g_free(container_of(head, DirtyMemoryBlocks, rcu));
}

} // namespace

// Grows each client's table by copying the old block pointers and adding zeroed bitmaps for the
// new blocks. Because old and new tables share the existing bitmaps, a bit set through the old
// table during the switch is not lost. Tables never shrink.
void dirty_memory_extend(uint32_t old_num_pages, uint32_t new_num_pages)
{
    uint32_t old_num_blocks = DIV_ROUND_UP((uint64_t)old_num_pages, DIRTY_MEMORY_BLOCK_SIZE);
    uint32_t new_num_blocks = DIV_ROUND_UP((uint64_t)new_num_pages, DIRTY_MEMORY_BLOCK_SIZE);

    if (new_num_blocks <= old_num_blocks) {
        return;
    }

    for (unsigned client = 0; client < DIRTY_MEMORY_NUM; client++) {
        DirtyMemoryBlocks *old_blocks =
            ram_list.dirty_memory[client].load(std::memory_order_relaxed);
        // The tables may already cover more than the old page count.
        uint32_t have = old_blocks ? old_blocks->num_blocks : 0;
        if (new_num_blocks <= have) {
            continue;
        }

        auto *new_blocks = static_cast<DirtyMemoryBlocks *>(
            g_malloc0(sizeof(DirtyMemoryBlocks) + sizeof(uint32_t *) * new_num_blocks));
        new_blocks->num_blocks = new_num_blocks;
        if (have) {
            memcpy(new_blocks->blocks, old_blocks->blocks, sizeof(uint32_t *) * have);
        }
        for (uint32_t j = have; j < new_num_blocks; j++) {
            new_blocks->blocks[j] = g_new0(uint32_t, DIRTY_MEMORY_BLOCK_SIZE / BITS_PER_WORD);
        }

        // Publish only once every block pointer is filled in; readers take no lock and may use the
        // table at once. The old one waits for a grace period because readers may still be walking
        // it.
        ram_list.dirty_memory[client].store(new_blocks, std::memory_order_release);
        if (old_blocks) {
            call_rcu(&old_blocks->rcu, free_dirty_memory_blocks);
        }
    }
}

bool cpu_physical_memory_get_dirty(ram_addr_t start, ram_addr_t length, unsigned client)
{
    g_assert(client < DIRTY_MEMORY_NUM);

    PageRange r = page_range(start, length);
    bool dirty = false;

    rcu_read_lock();
    for_each_map_piece(client_blocks(client), r.first, r.end,
                       [&](uint32_t *map, uint32_t offset, uint32_t num) {
                           // The search returns its limit when it finds no set bit, so a result
                           // below offset + num means a dirty page, and the walk stops there.
                           dirty = find_next_bit(map, offset + num, offset) < offset + num;
                           return !dirty;
                       });
    rcu_read_unlock();
    return dirty;
}

bool cpu_physical_memory_all_dirty(ram_addr_t start, ram_addr_t length, unsigned client)
{
    g_assert(client < DIRTY_MEMORY_NUM);

    PageRange r = page_range(start, length);
    bool dirty = true;
    // Counts up from the first page as pieces are visited. It reaches r.end only if the table
    // covered the whole range and no clean page ended the walk early.
    uint64_t covered = r.first;

    rcu_read_lock();
    for_each_map_piece(client_blocks(client), r.first, r.end,
                       [&](uint32_t *map, uint32_t offset, uint32_t num) {
                           dirty = find_next_zero_bit(map, offset + num, offset) >= offset + num;
                           covered += num;
                           return dirty;
                       });
    rcu_read_unlock();
    // Pages without RAM are never dirty.
    return dirty && covered == r.end;
}

bool cpu_physical_memory_get_dirty_flag(ram_addr_t addr, unsigned client)
{
    return cpu_physical_memory_get_dirty(addr, 1, client);
}

// True as soon as one client lacks the bit, so false means that all clients have the page dirty.
// memory_notdirty_write_complete relies on that sense.
bool cpu_physical_memory_is_clean(ram_addr_t addr)
{
    for (unsigned client = 0; client < DIRTY_MEMORY_NUM; client++) {
        if (!cpu_physical_memory_get_dirty_flag(addr, client)) {
            return true;
        }
    }
    return false;
}

// Narrows mask to the clients that still have at least one clean page in the range. A client whose
// pages are all dirty drops out, which spares the caller a needless marking or code invalidation.
uint8_t cpu_physical_memory_range_includes_clean(ram_addr_t start, ram_addr_t length, uint8_t mask)
{
    uint8_t ret = 0;
    for (unsigned client = 0; client < DIRTY_MEMORY_NUM; client++) {
        if ((mask & (1 << client)) && !cpu_physical_memory_all_dirty(start, length, client)) {
            ret |= 1 << client;
        }
    }
    return ret;
}

void cpu_physical_memory_set_dirty_range(ram_addr_t start, ram_addr_t length, uint8_t mask)
{
    // The order in which each piece is marked for the clients.
    static constexpr unsigned order[] = {DIRTY_MEMORY_MIGRATION, DIRTY_MEMORY_VGA,
                                         DIRTY_MEMORY_NV2A, DIRTY_MEMORY_CODE};

    // With no client to mark, the Xen notification below is skipped as well.
    if (!mask) {
        return;
    }

    PageRange r = page_range(start, length);

    rcu_read_lock();
    DirtyMemoryBlocks *blocks[DIRTY_MEMORY_NUM];
    for (unsigned client = 0; client < DIRTY_MEMORY_NUM; client++) {
        blocks[client] = client_blocks(client);
    }
    // Every client's table has the same number of blocks.
    uint32_t num_blocks = blocks[DIRTY_MEMORY_VGA] ? blocks[DIRTY_MEMORY_VGA]->num_blocks : 0;
    for_each_piece(num_blocks, r.first, r.end, [&](uint32_t idx, uint32_t offset, uint32_t num) {
        for (unsigned client : order) {
            if (mask & (1 << client)) {
                bitmap_set_atomic(blocks[client]->blocks[idx], offset, num);
            }
        }
        return true;
    });
    rcu_read_unlock();

    xen_stub_modified_memory(start, length);
}

bool cpu_physical_memory_test_and_clear_dirty(ram_addr_t start, ram_addr_t length, unsigned client)
{
    g_assert(client < DIRTY_MEMORY_NUM);

    // page_range rounds up, so an empty range at 0x1800 would still give page 1 and clear its bit.
    if (length == 0) {
        return false;
    }

    PageRange r = page_range(start, length);
    bool dirty = false;

    rcu_read_lock();
    for_each_map_piece(client_blocks(client), r.first, r.end,
                       [&](uint32_t *map, uint32_t offset, uint32_t num) {
                           // The walk goes on after a dirty piece, unlike in the plain query,
                           // because every piece has to be cleared.
                           dirty |= bitmap_test_and_clear_atomic(map, offset, num);
                           return true;
                       });
    rcu_read_unlock();

    // The bits must be cleared before the TLB reset. The other way round, a store between the two
    // could mark the page and regain the direct path, and the clear would then wipe its mark while
    // later stores went unrecorded.
    if (dirty && tcg_enabled()) {
        tlb_reset_dirty_range_all(start, length);
    }
    return dirty;
}

void cpu_physical_memory_clear_dirty_range(ram_addr_t start, ram_addr_t length)
{
    cpu_physical_memory_test_and_clear_dirty(start, length, DIRTY_MEMORY_MIGRATION);
    cpu_physical_memory_test_and_clear_dirty(start, length, DIRTY_MEMORY_VGA);
    cpu_physical_memory_test_and_clear_dirty(start, length, DIRTY_MEMORY_NV2A);
    cpu_physical_memory_test_and_clear_dirty(start, length, DIRTY_MEMORY_CODE);
}

// Copies a client's bits into a private bitmap and clears those of the requested pages. The range
// is widened to whole words so that words can be copied without shifting. The allocation is
// zeroed, so pages past the table read as clean; the caller owns the result.
DirtyBitmapSnapshot *
cpu_physical_memory_snapshot_and_clear_dirty(ram_addr_t start, ram_addr_t length, unsigned client)
{
    g_assert(client < DIRTY_MEMORY_NUM);

    ram_addr_t first = ZYVA_ALIGN_DOWN(start, SNAPSHOT_ALIGN);
    ram_addr_t last = ZYVA_ALIGN_UP(start + length, SNAPSHOT_ALIGN);
    uint64_t nwords = (last - first) / SNAPSHOT_ALIGN;

    auto *snap = static_cast<DirtyBitmapSnapshot *>(
        g_malloc0(sizeof(DirtyBitmapSnapshot) + nwords * sizeof(uint32_t)));
    snap->start = first;
    snap->end = last;

    // The snapshot holds whole words, but only the requested pages are
    // consumed: the others of the first and last word stay dirty for the
    // next caller.
    PageRange want = page_range(start, length);
    if (length == 0) {
        want.end = want.first;
    }
    uint64_t first_page = first >> 12;
    uint64_t snap_pages_done = 0;

    rcu_read_lock();
    for_each_map_piece(client_blocks(client), first_page, last >> 12,
                       [&](uint32_t *map, uint32_t offset, uint32_t num) {
                           g_assert(ZYVA_IS_ALIGNED(offset, BITS_PER_WORD));
                           g_assert(ZYVA_IS_ALIGNED(num, BITS_PER_WORD));
                           // Page number of bit `offset`.
                           uint64_t base = first_page + snap_pages_done;
                           for (uint32_t w = 0; w < num / BITS_PER_WORD; w++) {
                               uint64_t word_page = base + (uint64_t)w * BITS_PER_WORD;
                               uint32_t mask = 0;
                               if (word_page < want.end && word_page + BITS_PER_WORD > want.first) {
                                   uint64_t lo = MAX(want.first, word_page) - word_page;
                                   uint64_t hi =
                                       MIN(want.end, word_page + BITS_PER_WORD) - word_page;
                                   // For pages [3, 5) in the word starting at page 0, lo is 3 and
                                   // hi is 5, giving 0x3 << 3 = 0x18. A full word is handled apart
                                   // because shifting a 32-bit value by 32 is undefined.
                                   mask = (hi - lo == BITS_PER_WORD)
                                              ? UINT32_MAX
                                              : ((UINT32_C(1) << (hi - lo)) - 1) << lo;
                               }
                               std::atomic_ref<uint32_t> word(map[offset / BITS_PER_WORD + w]);
                               uint32_t old;
                               if (mask == UINT32_MAX) {
                                   old = word.exchange(0);
                               } else if (mask) {
                                   // Fetching and clearing in one atomic step means a bit set
                                   // concurrently lands either in the snapshot or in the live map,
                                   // never in neither.
                                   old = word.fetch_and(~mask);
                               } else {
                                   old = word.load(std::memory_order_relaxed);
                               }
                               snap->dirty[(word_page - first_page) / BITS_PER_WORD] = old;
                           }
                           snap_pages_done += num;
                           return true;
                       });
    rcu_read_unlock();

    if (length && tcg_enabled()) {
        tlb_reset_dirty_range_all(start, length);
    }
    return snap;
}

// Reads only the snapshot, so it needs no RCU section and later writes do not change the answer.
// Bit 0 stands for the page at snap->start, hence the subtraction before the shift.
bool cpu_physical_memory_snapshot_get_dirty(DirtyBitmapSnapshot *snap, ram_addr_t start,
                                            ram_addr_t length)
{
    g_assert(start >= snap->start);
    g_assert(start + length <= snap->end);

    uint64_t first = (start - snap->start) >> 12;
    uint64_t end = (start + length - snap->start + 4095) >> 12;
    return find_next_bit(snap->dirty, end, first) < end;
}

// Start 0x1800 with length 0x1000 becomes 0x1000 up to 0x3000. The range must lie within one RAM
// block, as a single host address and length describe it to each vCPU.
void tlb_reset_dirty_range_all(ram_addr_t start, ram_addr_t length)
{
    g_assert(tcg_enabled());

    ram_addr_t end = (start + length + 4095) & PAGE_MASK;
    start &= PAGE_MASK;

    rcu_read_lock();
    RAMBlock *block = zyva_get_ram_block(start);
    // The last byte is looked up rather than end, which may already belong to the next block.
    g_assert(block == zyva_get_ram_block(end - 1));
    auto start1 = reinterpret_cast<uintptr_t>(ram_block_host_ptr(block, start - block->offset));
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        // The whole pages: the aligned start may lie below the requested one.
        tlb_reset_dirty(cpu, start1, end - start);
    }
    rcu_read_unlock();
}

void invalidate_and_set_dirty(MemoryRegion *mr, hwaddr addr, hwaddr length)
{
    uint8_t dirty_log_mask = memory_region_get_dirty_log_mask(mr);
    addr += memory_region_get_ram_addr(mr);

    if (dirty_log_mask) {
        dirty_log_mask = cpu_physical_memory_range_includes_clean(addr, length, dirty_log_mask);
    }
    // Set only if code tracking was asked for and some page in the range is still clean for it.
    // The bit is then taken out of the mask, so the marking below leaves the code client alone.
    if (dirty_log_mask & (1 << DIRTY_MEMORY_CODE)) {
        g_assert(tcg_enabled());
        tb_lock();
        tb_invalidate_phys_range(addr, addr + length);
        tb_unlock();
        dirty_log_mask &= ~(1 << DIRTY_MEMORY_CODE);
    }
    cpu_physical_memory_set_dirty_range(addr, length, dirty_log_mask);
}

// Call before the store, and always follow it with memory_notdirty_write_complete. If the page is
// clean for the code client, the translation lock is taken here and held across the store until
// complete releases it; locked records which case applied.
void memory_notdirty_write_prepare(NotDirtyWrite *ndi, CPUState *cpu, uint64_t mem_vaddr,
                                   ram_addr_t ram_addr, uint32_t size)
{
    ndi->cpu = cpu;
    ndi->ram_addr = ram_addr;
    ndi->mem_vaddr = mem_vaddr;
    ndi->size = size;
    ndi->locked = false;

    g_assert(tcg_enabled());
    if (!cpu_physical_memory_get_dirty_flag(ram_addr, DIRTY_MEMORY_CODE)) {
        ndi->locked = true;
        tb_lock();
        tb_invalidate_phys_page_fast(ram_addr, size);
    }
}

// Runs after the store, so a client that sees the dirty bit does not miss data still to be
// written. The code client's bit is not set here, and while it stays clear the page keeps taking
// the slow path.
void memory_notdirty_write_complete(NotDirtyWrite *ndi)
{
    if (ndi->locked) {
        tb_unlock();
    }
    cpu_physical_memory_set_dirty_range(ndi->ram_addr, ndi->size, DIRTY_CLIENTS_NOCODE);
    // Once every client has the page dirty, stores may go straight to RAM.
    if (!cpu_physical_memory_is_clean(ndi->ram_addr)) {
        tlb_set_dirty(ndi->cpu, ndi->mem_vaddr);
    }
}
