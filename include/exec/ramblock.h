// RAM blocks: the host memory behind every RAM-kind region (RAM, ROM, ROM
// device, RAM over memory the creator supplies).
//
// All blocks share one linear RAM address space of 64-bit RAM addresses,
// separate from guest physical addresses.  The dirty bitmaps, the soft TLB
// and RAM migration index pages by RAM address; a page number is the RAM
// address shifted right by 12 and fits 32 bits, so the RAM address space
// holds at most 2^32 pages.  A block's RAM range never moves while it
// exists.
//
// Writers (add, free) hold ram_list.mutex.  Readers walk the list and look
// blocks up inside RCU read-side sections (their own or the caller's); a
// block and its host memory are freed only after a grace period.
#pragma once

#include "util/osdep.h"

#include "util/fprintf-fn.h"

#include <atomic>

#include "exec/memory.h"
#include "util/rcu.h"
#include "util/thread.h"

struct Device;
struct DirtyMemoryBlocks;
struct Error;

// No RAM: the RAM address of a region without a block, or of a host pointer
// outside every block.
inline constexpr ram_addr_t RAM_ADDR_INVALID = ~(ram_addr_t)0;

// RAMBlock::flags.
// The creator supplied the host memory; the RAM layer never frees it.
inline constexpr uint32_t RAM_HOST_SUPPLIED = 0x1;
// Queried by accessors; never set on this host.
inline constexpr uint32_t RAM_SHARED = 0x2;
// The used length may change up to max_length.
inline constexpr uint32_t RAM_RESIZEABLE = 0x4;
// A marker with a setter and a query and no other user.
inline constexpr uint32_t RAM_MIGRATABLE = 0x8;

// Called after a resize with the block id, the new used length and the
// host pointer.
using RAMBlockResized = void(const char *idstr, uint64_t length, void *host);

struct RAMBlock {
    RcuHead rcu;
    // The region that owns the block.
    MemoryRegion *mr;
    // Host address of the block's first byte; null until allocated.
    uint8_t *host;
    // RAM address of the first byte.
    ram_addr_t offset;
    // A multiple of the host page size.  Changed by a resize while readers
    // on other threads test offsets against it.
    std::atomic<ram_addr_t> used_length;
    // Reserved in the RAM address space and in host memory; equals the used
    // length unless the block is resizeable.
    ram_addr_t max_length;
    RAMBlockResized *resized;
    uint32_t flags;
    // The owning device's path, "/" and the name, or the name alone; empty
    // until set.
    char idstr[256];
    // RCU list of ram_list.blocks: readers follow next with acquire loads;
    // pprev (the previous element's next, or the head) is for writers.
    std::atomic<RAMBlock *> next;
    std::atomic<RAMBlock *> *pprev;
    // Host descriptor of file-backed memory, which maps the file from
    // offset 0; -1 for anonymous memory.
    int32_t fd;
    // The host page size at creation.
    size_t page_size;
    // Owned by RAM migration.
    uint32_t *bmap;
    uint32_t *unsentmap;
    uint32_t *receivedmap;
};

// The global list of RAM blocks.
struct RAMList {
    // Serialises the writers (add, free).  Ready at load time.
    ZyvaMutex mutex;
    // The block last found by RAM address; a hint written by readers
    // without the mutex and reset by every add and free.
    std::atomic<RAMBlock *> mru_block;
    // Sorted by max_length, largest first; equal lengths keep their
    // creation order.
    std::atomic<RAMBlock *> blocks;
    // One table of bitmap blocks per dirty-memory client (exec/ram_addr.h),
    // replaced under the mutex and read under RCU.
    std::atomic<DirtyMemoryBlocks *> dirty_memory[4];
    // Incremented by every add and free, so that observers (migration) see
    // that the set of blocks changed.
    std::atomic<uint32_t> version;
};

extern RAMList ram_list;

// Inside an RCU read-side section (or holding the mutex).
#define RAMBLOCK_FOREACH(block)                                                                    \
    for ((block) = ram_list.blocks.load(std::memory_order_acquire); (block);                       \
         (block) = (block)->next.load(std::memory_order_acquire))

// The host page size used for RAM and its mask (the negated size).  Set by
// page_size_init, which runs at load time and may run again.
extern uintptr_t ram_host_page_size;
extern intptr_t ram_host_page_mask;
void page_size_init();

// The host allocator of guest RAM; it may fill *align.
using RAMHostAllocator = void *(size_t size, uint64_t *align, bool shared);
void ram_set_host_allocator(RAMHostAllocator *alloc);
// The default: anonymous memory from the host layer (zyva_anon_ram_alloc),
// starting on a 2 MiB boundary so that the host can use large pages;
// released with zyva_anon_ram_free.
void *ram_anon_alloc_aligned(size_t size, uint64_t *align, bool shared);

void ram_list_lock();
void ram_list_unlock();

// Creation.  Both sizes are rounded up to the host page size.  Null on
// error, with *errp set and nothing changed.
RAMBlock *ram_block_alloc(ram_addr_t size, ram_addr_t max_size, RAMBlockResized *resized,
                          void *host, bool resizeable, bool share, MemoryRegion *mr, Error **errp);
// A fixed block over memory that the caller supplies and keeps.
RAMBlock *ram_block_alloc_from_ptr(ram_addr_t size, void *host, MemoryRegion *mr, Error **errp);
RAMBlock *ram_block_alloc_fixed(ram_addr_t size, bool share, MemoryRegion *mr, Error **errp);
// Host memory is reserved for the maximum size.
RAMBlock *ram_block_alloc_resizeable(ram_addr_t size, ram_addr_t max_size, RAMBlockResized *resized,
                                     MemoryRegion *mr, Error **errp);
// Places the block in the RAM address space, allocates its host memory
// when it has none, and publishes it; new RAM is dirty for every client.
void ram_block_add(RAMBlock *new_block, Error **errp, bool shared);
// The RAM address for a new block of size bytes (not 0); aborts when no
// gap fits.
ram_addr_t find_ram_offset(ram_addr_t size);
// The largest block end (offset plus max_length) >> 12; 0 without blocks.
uint32_t ram_end_page();

// 0, or -EINVAL with *errp set and the block unchanged.
int zyva_ram_resize(RAMBlock *block, ram_addr_t newsize, Error **errp);
// Null is ignored.  The record and its host memory go after a grace
// period; memory the creator supplied is left alone.
void ram_block_free(RAMBlock *block);

// Lookups (inside an RCU read-side section).
// The block whose [offset, offset + max_length) holds addr; aborts with
// "Bad ram offset" when none does.
RAMBlock *zyva_get_ram_block(ram_addr_t addr);
// With a block, addr is an offset in it; with null, a RAM address whose
// block is looked up first.  The offset must be below the used length.
void *ram_block_host_ptr(RAMBlock *block, ram_addr_t addr);
// Also clamps *size to the end of the block's max_length; a size of 0 gives
// null.
void *ram_block_host_range(RAMBlock *block, ram_addr_t addr, hwaddr *size);
// The block whose host memory holds ptr, or null; *offset is the offset in
// it, rounded down to 4096 when round_offset.  Never updates the hint.
RAMBlock *ram_block_from_host(void *ptr, bool round_offset, ram_addr_t *offset);
// All ones when no block holds ptr.
ram_addr_t ram_addr_from_host(void *ptr);
ram_addr_t ram_block_host_offset(RAMBlock *rb, void *host);
RAMBlock *ram_block_by_name(const char *name);

void ram_block_set_idstr(RAMBlock *new_block, const char *name, Device *dev);
void ram_block_unset_idstr(RAMBlock *block);
const char *ram_block_idstr(RAMBlock *rb);
void ram_block_set_migratable(RAMBlock *rb);
bool ram_block_is_migratable(RAMBlock *rb);
bool ram_block_is_shared(RAMBlock *rb);

size_t ram_block_page_size(RAMBlock *rb);
// 0 without blocks.
size_t ram_block_largest_page_size();
size_t ram_page_size_host();

using RAMBlockIterFunc = int(const char *block_name, void *host_addr, ram_addr_t offset,
                             ram_addr_t length, void *opaque);
// In list order inside an RCU read-side section; stops at and returns the
// first non-zero result.
int ram_block_foreach(RAMBlockIterFunc *func, void *opaque);

// Gives the host memory of a range back, so that it reads as zeroes (or
// the file's hole) and the next touch faults: 0, -1 for a range that is
// unaligned or leaves the used length, or the host's -errno.
int ram_block_discard_range(RAMBlock *rb, uint64_t start, size_t length);

// The table of the monitor's "info ramblock", through print with opaque.
void ram_block_print_table(fprintf_function print, void *opaque);

// The block exists, has host memory and offset is below its used length.
static inline bool offset_in_ramblock(RAMBlock *b, ram_addr_t offset)
{
    return b && b->host && offset < b->used_length.load(std::memory_order_relaxed);
}
