// RAM blocks: creation, placement in the RAM address space, resizing,
// freeing and the lookups between RAM addresses, host pointers and names.
#include "util/osdep.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>

#include "exec/ram_addr.h"
#include "exec/ramblock.h"
#include "hw/boards.h"
#include "hw/zdev-core.h"
#include "sysemu/numa.h"
#include "trace/trace-root.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/oslib.h"

constinit RAMList ram_list{};

uintptr_t ram_host_page_size;
intptr_t ram_host_page_mask;

namespace {

// Guest RAM starts on a 2 MiB boundary so that the host can back it with
// large pages.
constexpr size_t RAM_HOST_ALIGN = 2 * 1024 * 1024;

// One bitmap word of every client covers 32 pages; new blocks start on such
// a boundary.
constexpr ram_addr_t RAM_BLOCK_PLACEMENT_ALIGN = 0x20000;

// Page numbers of the RAM address space are 32 bits wide: no block may end
// past this.
constexpr ram_addr_t RAM_ADDR_SPACE_END = ram_addr_t(UINT32_MAX) << 12;

RAMHostAllocator *phys_mem_alloc = ram_anon_alloc_aligned;

// Whether size bytes from offset end inside the RAM address space; else
// the error names the memory.
bool ram_space_fits(ram_addr_t offset, ram_addr_t size, MemoryRegion *mr, Error **errp)
{
    if (offset <= RAM_ADDR_SPACE_END && size <= RAM_ADDR_SPACE_END - offset) {
        return true;
    }
    error_set_generic(errp,
                      "cannot set up guest memory '%s': the RAM address space (0x%" PRIx64
                      " bytes) has no room for 0x%" PRIx64 " bytes",
                      mr ? memory_region_name(mr) : "", RAM_ADDR_SPACE_END, size);
    return false;
}

// Configured host page size for RAM; 0 means the real one.
uintptr_t ram_configured_page_size;

void ram_list_init()
{
    zyva_mutex_init(&ram_list.mutex);
    page_size_init();
}

__attribute__((constructor)) void ram_list_ctor()
{
    ram_list_init();
}

ram_addr_t host_page_align(ram_addr_t size)
{
    return (size + ram_host_page_size - 1) & ram_host_page_mask;
}

void reclaim_ramblock_memory(RcuHead *head);

// After one grace period no reader can find the block in the list any more,
// so none can store it into the hint again; clear the hint if a reader
// stored it late and free only after a second grace period, when no reader
// that read the hint can still hold the block.
void reclaim_ramblock(RcuHead *head)
{
    RAMBlock *block = container_of(head, RAMBlock, rcu);
    RAMBlock *expected = block;
    ram_list.mru_block.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    call_rcu(&block->rcu, reclaim_ramblock_memory);
}

void reclaim_ramblock_memory(RcuHead *head)
{
    RAMBlock *block = container_of(head, RAMBlock, rcu);
    if (!(block->flags & RAM_HOST_SUPPLIED)) {
        zyva_anon_ram_free(block->host, block->max_length);
    }
    g_free(block);
}

// The caller holds the list mutex.
void ram_list_insert(RAMBlock *new_block)
{
    std::atomic<RAMBlock *> *slot = &ram_list.blocks;
    RAMBlock *block;
    while ((block = slot->load(std::memory_order_relaxed)) &&
           block->max_length >= new_block->max_length) {
        slot = &block->next;
    }
    new_block->next.store(block, std::memory_order_relaxed);
    new_block->pprev = slot;
    if (block) {
        block->pprev = &new_block->next;
    }
    // Publishes the filled record to RCU readers.
    slot->store(new_block, std::memory_order_release);
}

// The caller holds the list mutex.  The removed block keeps its next link,
// so a reader standing on it continues the walk.
void ram_list_remove(RAMBlock *block)
{
    RAMBlock *next = block->next.load(std::memory_order_relaxed);
    if (next) {
        next->pprev = block->pprev;
    }
    block->pprev->store(next, std::memory_order_release);
    block->pprev = nullptr;
}

} // namespace

// The host layer aligns the start, to the region's own alignment where that
// is larger.
void *ram_anon_alloc_aligned(size_t size, uint64_t *align, bool shared)
{
    uint64_t want = std::max<uint64_t>(align ? *align : 0, RAM_HOST_ALIGN);
    void *ptr = zyva_anon_ram_alloc(size, &want, shared);
    if (ptr && align) {
        *align = want;
    }
    return ptr;
}

void page_size_init()
{
    uintptr_t real = zyva_getpagesize();
    if (ram_configured_page_size == 0) {
        ram_configured_page_size = real;
    }
    if (ram_configured_page_size < 4096) {
        ram_configured_page_size = 4096;
    }
    ram_host_page_size = ram_configured_page_size;
    ram_host_page_mask = -(intptr_t)ram_host_page_size;
}

void ram_set_host_allocator(RAMHostAllocator *alloc)
{
    phys_mem_alloc = alloc;
}

void ram_list_lock()
{
    zyva_mutex_lock(&ram_list.mutex);
}

void ram_list_unlock()
{
    zyva_mutex_unlock(&ram_list.mutex);
}

ram_addr_t find_ram_offset(ram_addr_t size)
{
    g_assert(size != 0);

    RAMBlock *block = ram_list.blocks.load(std::memory_order_acquire);
    if (!block) {
        return 0;
    }

    ram_addr_t offset = RAM_ADDR_INVALID;
    ram_addr_t mingap = RAM_ADDR_INVALID;
    RAMBLOCK_FOREACH(block) {
        ram_addr_t candidate =
            ZYVA_ALIGN_UP(block->offset + block->max_length, RAM_BLOCK_PLACEMENT_ALIGN);
        ram_addr_t next = RAM_ADDR_INVALID;
        RAMBlock *next_block;
        RAMBLOCK_FOREACH(next_block) {
            if (next_block->offset >= candidate) {
                next = MIN(next, next_block->offset);
            }
        }
        if (next - candidate >= size && next - candidate < mingap) {
            offset = candidate;
            mingap = next - candidate;
        }
        trace_find_ram_offset_loop(size, candidate, offset, next, mingap);
    }

    if (offset == RAM_ADDR_INVALID) {
        fprintf(stderr, "Failed to find gap of requested size: %" PRIu64 "\n", size);
        abort();
    }
    trace_find_ram_offset(size, offset);
    return offset;
}

uint32_t ram_end_page()
{
    ram_addr_t last = 0;
    RAMBlock *block;

    rcu_read_lock();
    RAMBLOCK_FOREACH(block) {
        last = MAX(last, block->offset + block->max_length);
    }
    rcu_read_unlock();
    return last >> 12;
}

void ram_block_add(RAMBlock *new_block, Error **errp, bool shared)
{
    uint32_t old_ram_size = ram_end_page();

    // Checked before the search, which finds no gap for a size past the end.
    if (!ram_space_fits(0, new_block->max_length, new_block->mr, errp)) {
        return;
    }
    ram_list_lock();
    new_block->offset = find_ram_offset(new_block->max_length);
    if (!ram_space_fits(new_block->offset, new_block->max_length, new_block->mr, errp)) {
        ram_list_unlock();
        return;
    }

    if (!new_block->host) {
        uint64_t unused_align = 0;
        uint64_t *align = new_block->mr ? &new_block->mr->align : &unused_align;
        new_block->host =
            static_cast<uint8_t *>(phys_mem_alloc(new_block->max_length, align, shared));
        if (!new_block->host) {
            error_set_errno(errp, errno, "cannot set up guest memory '%s'",
                            new_block->mr ? memory_region_name(new_block->mr) : "");
            ram_list_unlock();
            return;
        }
        // Merging identical pages is only a request; its result is ignored.
        if (!current_machine || machine_mem_merge_enabled(current_machine)) {
            madvise(new_block->host, new_block->max_length, MADV_MERGEABLE);
        }
    }

    ram_addr_t end = new_block->offset + new_block->max_length;
    uint32_t new_ram_size = MAX(old_ram_size, (uint32_t)(end >> 12));
    if (new_ram_size > old_ram_size) {
        dirty_memory_extend(old_ram_size, new_ram_size);
    }

    ram_list_insert(new_block);
    ram_list.mru_block.store(nullptr, std::memory_order_release);
    ram_list.version.fetch_add(1, std::memory_order_release);
    ram_list_unlock();

    cpu_physical_memory_set_dirty_range(new_block->offset,
                                        new_block->used_length.load(std::memory_order_relaxed),
                                        DIRTY_CLIENTS_ALL);

    if (new_block->host) {
        if (current_machine && !machine_dump_guest_core_enabled(current_machine) &&
            madvise(new_block->host, new_block->max_length, MADV_DONTDUMP) != 0) {
            perror("zyva_madvise");
            fprintf(stderr, "madvise doesn't support MADV_DONTDUMP, "
                            "but dump_guest_core=off specified\n");
        }
        ram_block_notify_add(new_block->host, new_block->max_length);
    }
}

RAMBlock *ram_block_alloc(ram_addr_t size, ram_addr_t max_size, RAMBlockResized *resized,
                          void *host, bool resizeable, bool share, MemoryRegion *mr, Error **errp)
{
    // Checked before the rounding, which would wrap a size near 2^64.
    if (!ram_space_fits(0, max_size, mr, errp)) {
        return nullptr;
    }
    size = host_page_align(size);
    max_size = host_page_align(max_size);
    g_assert(max_size >= size);

    RAMBlock *new_block = g_new0(RAMBlock, 1);
    new_block->mr = mr;
    new_block->resized = resized;
    new_block->used_length.store(size, std::memory_order_relaxed);
    new_block->max_length = max_size;
    new_block->fd = -1;
    new_block->page_size = zyva_getpagesize();
    new_block->host = static_cast<uint8_t *>(host);
    if (host) {
        new_block->flags |= RAM_HOST_SUPPLIED;
    }
    if (resizeable) {
        new_block->flags |= RAM_RESIZEABLE;
    }
    if (share) {
        new_block->flags |= RAM_SHARED;
    }

    Error *local_err = nullptr;
    ram_block_add(new_block, &local_err, share);
    if (local_err) {
        g_free(new_block);
        error_propagate(errp, local_err);
        return nullptr;
    }
    return new_block;
}

RAMBlock *ram_block_alloc_from_ptr(ram_addr_t size, void *host, MemoryRegion *mr, Error **errp)
{
    return ram_block_alloc(size, size, nullptr, host, false, false, mr, errp);
}

RAMBlock *ram_block_alloc_fixed(ram_addr_t size, bool share, MemoryRegion *mr, Error **errp)
{
    return ram_block_alloc(size, size, nullptr, nullptr, false, share, mr, errp);
}

RAMBlock *ram_block_alloc_resizeable(ram_addr_t size, ram_addr_t max_size, RAMBlockResized *resized,
                                     MemoryRegion *mr, Error **errp)
{
    return ram_block_alloc(size, max_size, resized, nullptr, true, false, mr, errp);
}

int zyva_ram_resize(RAMBlock *block, ram_addr_t newsize, Error **errp)
{
    g_assert(block);

    newsize = host_page_align(newsize);
    ram_addr_t used = block->used_length.load(std::memory_order_relaxed);
    if (used == newsize) {
        return 0;
    }
    if (!(block->flags & RAM_RESIZEABLE)) {
        error_set_errno(errp, EINVAL, "Length mismatch: %s: 0x%" PRIx64 " in != 0x%" PRIx64,
                        block->idstr, newsize, used);
        return -EINVAL;
    }
    if (block->max_length < newsize) {
        error_set_errno(errp, EINVAL, "Length too large: %s: 0x%" PRIx64 " > 0x%" PRIx64,
                        block->idstr, newsize, block->max_length);
        return -EINVAL;
    }

    cpu_physical_memory_clear_dirty_range(block->offset, used);
    block->used_length.store(newsize, std::memory_order_relaxed);
    cpu_physical_memory_set_dirty_range(block->offset, newsize, DIRTY_CLIENTS_ALL);
    memory_region_set_size(block->mr, newsize);
    if (block->resized) {
        block->resized(block->idstr, newsize, block->host);
    }
    return 0;
}

void ram_block_free(RAMBlock *block)
{
    if (!block) {
        return;
    }
    if (block->host) {
        ram_block_notify_remove(block->host, block->max_length);
    }

    ram_list_lock();
    ram_list_remove(block);
    ram_list.mru_block.store(nullptr, std::memory_order_release);
    ram_list.version.fetch_add(1, std::memory_order_release);
    call_rcu(&block->rcu, reclaim_ramblock);
    ram_list_unlock();
}

RAMBlock *zyva_get_ram_block(ram_addr_t addr)
{
    RAMBlock *block = ram_list.mru_block.load(std::memory_order_acquire);
    if (block && addr - block->offset < block->max_length) {
        return block;
    }
    RAMBLOCK_FOREACH(block) {
        if (addr - block->offset < block->max_length) {
            ram_list.mru_block.store(block, std::memory_order_release);
            return block;
        }
    }
    fprintf(stderr, "Bad ram offset %" PRIx64 "\n", addr);
    abort();
}

void *ram_block_host_ptr(RAMBlock *block, ram_addr_t addr)
{
    if (!block) {
        block = zyva_get_ram_block(addr);
        addr -= block->offset;
    }
    g_assert(offset_in_ramblock(block, addr));
    return block->host + addr;
}

void *ram_block_host_range(RAMBlock *block, ram_addr_t addr, hwaddr *size)
{
    if (*size == 0) {
        return nullptr;
    }
    if (!block) {
        block = zyva_get_ram_block(addr);
        addr -= block->offset;
    }
    *size = MIN(*size, block->max_length - addr);
    g_assert(offset_in_ramblock(block, addr));
    return block->host + addr;
}

RAMBlock *ram_block_from_host(void *ptr, bool round_offset, ram_addr_t *offset)
{
    auto *host = static_cast<uint8_t *>(ptr);
    RAMBlock *found = nullptr;

    rcu_read_lock();
    RAMBlock *block = ram_list.mru_block.load(std::memory_order_acquire);
    if (block && block->host && (uintptr_t)(host - block->host) < block->max_length) {
        found = block;
    } else {
        RAMBLOCK_FOREACH(block) {
            // Blocks whose memory is not allocated yet hold nothing.
            if (block->host && (uintptr_t)(host - block->host) < block->max_length) {
                found = block;
                break;
            }
        }
    }
    if (found) {
        *offset = host - found->host;
        if (round_offset) {
            *offset &= ~(ram_addr_t)4095;
        }
    }
    rcu_read_unlock();
    return found;
}

ram_addr_t ram_addr_from_host(void *ptr)
{
    ram_addr_t offset;
    RAMBlock *block = ram_block_from_host(ptr, false, &offset);
    if (!block) {
        return RAM_ADDR_INVALID;
    }
    return block->offset + offset;
}

ram_addr_t ram_block_host_offset(RAMBlock *rb, void *host)
{
    ram_addr_t res = static_cast<uint8_t *>(host) - rb->host;
    g_assert((uintptr_t)host >= (uintptr_t)rb->host);
    g_assert(res < rb->max_length);
    return res;
}

RAMBlock *ram_block_by_name(const char *name)
{
    RAMBlock *block;
    RAMBLOCK_FOREACH(block) {
        if (!strcmp(name, block->idstr)) {
            return block;
        }
    }
    return nullptr;
}

void ram_block_set_idstr(RAMBlock *new_block, const char *name, Device *dev)
{
    g_assert(new_block);
    g_assert(!new_block->idstr[0]);

    if (dev) {
        char *id = zdev_get_dev_path(dev);
        if (id) {
            snprintf(new_block->idstr, sizeof(new_block->idstr), "%s/", id);
            g_free(id);
        }
    }
    g_strlcat(new_block->idstr, name, sizeof(new_block->idstr));

    rcu_read_lock();
    RAMBlock *block;
    RAMBLOCK_FOREACH(block) {
        if (block != new_block && !strcmp(block->idstr, new_block->idstr)) {
            fprintf(stderr, "RAMBlock \"%s\" already registered, abort!\n", new_block->idstr);
            abort();
        }
    }
    rcu_read_unlock();
}

void ram_block_unset_idstr(RAMBlock *block)
{
    if (block) {
        memset(block->idstr, 0, sizeof(block->idstr));
    }
}

const char *ram_block_idstr(RAMBlock *rb)
{
    return rb->idstr;
}

void ram_block_set_migratable(RAMBlock *rb)
{
    rb->flags |= RAM_MIGRATABLE;
}

bool ram_block_is_migratable(RAMBlock *rb)
{
    return rb->flags & RAM_MIGRATABLE;
}

bool ram_block_is_shared(RAMBlock *rb)
{
    return rb->flags & RAM_SHARED;
}

size_t ram_block_page_size(RAMBlock *rb)
{
    return rb->page_size;
}

size_t ram_block_largest_page_size()
{
    size_t largest = 0;
    RAMBlock *block;

    rcu_read_lock();
    RAMBLOCK_FOREACH(block) {
        largest = MAX(largest, block->page_size);
    }
    rcu_read_unlock();
    return largest;
}

size_t ram_page_size_host()
{
    return zyva_getpagesize();
}

int ram_block_foreach(RAMBlockIterFunc *func, void *opaque)
{
    int ret = 0;
    RAMBlock *block;

    rcu_read_lock();
    RAMBLOCK_FOREACH(block) {
        ret = func(block->idstr, block->host, block->offset,
                   block->used_length.load(std::memory_order_relaxed), opaque);
        if (ret) {
            break;
        }
    }
    rcu_read_unlock();
    return ret;
}

int ram_block_discard_range(RAMBlock *rb, uint64_t start, size_t length)
{
    uint8_t *host_startaddr = rb->host + start;
    ram_addr_t used = rb->used_length.load(std::memory_order_relaxed);

    if (!ZYVA_PTR_IS_ALIGNED(host_startaddr, rb->page_size)) {
        error_report("ram_block_discard_range: Unaligned start address: %p", host_startaddr);
        return -1;
    }
    // Both come from the migration source: their sum may wrap.
    if (start > used || length > used - start) {
        error_report("ram_block_discard_range: Overrun block '%s' (%" PRIu64 "/%zx/%" PRIx64 ")",
                     rb->idstr, start, length, used);
        return -1;
    }
    if (!ZYVA_PTR_IS_ALIGNED(host_startaddr + length, rb->page_size)) {
        error_report("ram_block_discard_range: Unaligned end address: %p", host_startaddr + length);
        return -1;
    }

    // A file keeps its pages until a hole is punched in it; the mapping
    // then drops its pages too: a private mapping its copies (DONTNEED),
    // a shared one the file's pages (REMOVE).  Shared anonymous memory we
    // mapped is a file of its own, whose pages only REMOVE frees.
    bool need_fallocate = rb->fd != -1;
    bool shared_object = (rb->flags & RAM_SHARED) &&
                         (need_fallocate || !(rb->flags & RAM_HOST_SUPPLIED));
    int advice = shared_object ? MADV_REMOVE : MADV_DONTNEED;
    constexpr int PUNCH_HOLE = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
    int ret = 0;
    if (need_fallocate && fallocate(rb->fd, PUNCH_HOLE, off_t(start), off_t(length))) {
        ret = -errno;
        error_report("ram_block_discard_range: Failed to fallocate %s:%" PRIx64 " +%zx (%d)",
                     rb->idstr, start, length, ret);
    }
    if (!ret && madvise(host_startaddr, length, advice)) {
        ret = -errno;
        error_report("ram_block_discard_range: Failed to discard range %s:%" PRIx64 " +%zx (%d)",
                     rb->idstr, start, length, ret);
    }
    trace_ram_block_discard_range(rb->idstr, host_startaddr, length, true, need_fallocate, ret);
    return ret;
}

void ram_block_print_table(fprintf_function print, void *opaque)
{
    print(opaque, "%24s %8s  %18s %18s %18s\n", "Block Name", "PSize", "Offset", "Used", "Total");
    rcu_read_lock();
    RAMBlock *block;
    RAMBLOCK_FOREACH(block) {
        char *psize = size_to_str(block->page_size);
        print(opaque, "%24s %8s  0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64 "\n", block->idstr,
                psize, block->offset, block->used_length.load(std::memory_order_relaxed),
                block->max_length);
        g_free(psize);
    }
    rcu_read_unlock();
}
