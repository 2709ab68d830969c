// RAM-backed regions (RAM, ROM, ROM devices, RAM devices): their
// initialisers, the queries that lead from a region to its RAM, and the
// region side of dirty logging.
#include "util/osdep.h"

#include <atomic>

#include "exec/ram_addr.h"
#include "exec/ramblock.h"
#include "hw/zdev-core.h"
#include "migration/vmstate.h"
#include "sysemu/tcg.h"
#include "util/error.h"

namespace {

void memory_region_destructor_ram(MemoryRegion *mr)
{
    ram_block_free(mr->ram_block);
}

// Translated code must learn of writes to RAM it may have been built from.
uint8_t initial_dirty_log_mask()
{
    return tcg_enabled() ? 1 << DIRTY_MEMORY_CODE : 0;
}

void ram_region_setup(MemoryRegion *mr)
{
    mr->ram = true;
    mr->terminates = true;
    mr->destructor = memory_region_destructor_ram;
    mr->dirty_log_mask = initial_dirty_log_mask();
}

// Follows aliases to the region at the end of the chain, adding each
// alias_offset to *addr.
MemoryRegion *alias_target(MemoryRegion *mr, hwaddr *addr)
{
    while (mr->alias) {
        *addr += mr->alias_offset;
        mr = mr->alias;
    }
    return mr;
}

// Clamps [*addr, *addr + *size) to the first `limit` bytes; false when addr
// lies beyond them.
bool clamp_range(hwaddr *addr, hwaddr *size, uint64_t limit)
{
    if (*addr >= limit) {
        return false;
    }
    *size = MIN(*size, limit - *addr);
    return true;
}

// The RAM range of a guest-sized range of a region, for the GPU's per-client
// operations: the range is clamped to each region of the alias chain and to
// the RAM behind it, and a region without RAM gives nothing.  False when
// no byte of RAM is left.
bool client_ram_range(MemoryRegion *mr, hwaddr addr, hwaddr size, ram_addr_t *ram_addr,
                      hwaddr *ram_size)
{
    for (;;) {
        if (!clamp_range(&addr, &size, memory_region_size(mr))) {
            return false;
        }
        if (!mr->alias) {
            break;
        }
        addr += mr->alias_offset;
        mr = mr->alias;
    }
    g_assert(mr->terminates);
    RAMBlock *block = mr->ram_block;
    if (!block || !clamp_range(&addr, &size, block->used_length.load(std::memory_order_relaxed))) {
        return false;
    }
    *ram_addr = block->offset + addr;
    *ram_size = size;
    return true;
}

} // namespace

void memory_region_init_ram_shared_nomigrate(MemoryRegion *mr, Object *owner, const char *name,
                                             uint64_t size, bool share, Error **errp)
{
    memory_region_init(mr, owner, name, size);
    ram_region_setup(mr);
    mr->ram_block = ram_block_alloc_fixed(size, share, mr, errp);
}

void memory_region_init_ram_nomigrate(MemoryRegion *mr, Object *owner, const char *name,
                                      uint64_t size, Error **errp)
{
    memory_region_init_ram_shared_nomigrate(mr, owner, name, size, false, errp);
}

void memory_region_init_resizeable_ram(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, uint64_t max_size,
                                       void (*resized)(const char *, uint64_t length, void *host),
                                       Error **errp)
{
    memory_region_init(mr, owner, name, size);
    ram_region_setup(mr);
    mr->ram_block = ram_block_alloc_resizeable(size, max_size, resized, mr, errp);
}

void memory_region_init_ram_ptr(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                                void *ptr)
{
    memory_region_init(mr, owner, name, size);
    ram_region_setup(mr);
    g_assert(ptr != NULL);
    mr->ram_block = ram_block_alloc_from_ptr(size, ptr, mr, &error_fatal);
}

void memory_region_init_ram_device_ptr(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, void *ptr)
{
    memory_region_init(mr, owner, name, size);
    ram_region_setup(mr);
    mr->ram_device = true;
    mr->ops = &ram_device_mem_ops;
    mr->opaque = mr;
    mr->ram_block = ram_block_alloc_from_ptr(size, ptr, mr, &error_fatal);
}

void memory_region_init_rom_nomigrate(MemoryRegion *mr, Object *owner, const char *name,
                                      uint64_t size, Error **errp)
{
    memory_region_init(mr, owner, name, size);
    ram_region_setup(mr);
    mr->readonly = true;
    mr->ram_block = ram_block_alloc_fixed(size, false, mr, errp);
}

void memory_region_init_rom_device_nomigrate(MemoryRegion *mr, Object *owner,
                                             const MemoryRegionOps *ops, void *opaque,
                                             const char *name, uint64_t size, Error **errp)
{
    g_assert(ops);
    memory_region_init(mr, owner, name, size);
    mr->ops = ops;
    mr->opaque = opaque;
    mr->terminates = true;
    mr->rom_device = true;
    mr->destructor = memory_region_destructor_ram;
    mr->ram_block = ram_block_alloc_fixed(size, false, mr, errp);
}

void memory_region_init_ram(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp)
{
    Error *err = nullptr;
    memory_region_init_ram_nomigrate(mr, owner, name, size, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    vmstate_register_ram(mr, owner ? DEVICE(owner) : nullptr);
}

void memory_region_init_rom(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp)
{
    Error *err = nullptr;
    memory_region_init_rom_nomigrate(mr, owner, name, size, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    vmstate_register_ram(mr, owner ? DEVICE(owner) : nullptr);
}

void memory_region_init_rom_device(MemoryRegion *mr, Object *owner, const MemoryRegionOps *ops,
                                   void *opaque, const char *name, uint64_t size, Error **errp)
{
    Error *err = nullptr;
    memory_region_init_rom_device_nomigrate(mr, owner, ops, opaque, name, size, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    vmstate_register_ram(mr, owner ? DEVICE(owner) : nullptr);
}

void *memory_region_get_ram_ptr(MemoryRegion *mr)
{
    hwaddr offset = 0;
    mr = alias_target(mr, &offset);
    g_assert(mr->ram_block);

    rcu_read_lock();
    void *ptr = static_cast<uint8_t *>(ram_block_host_ptr(mr->ram_block, 0)) + offset;
    rcu_read_unlock();
    return ptr;
}

ram_addr_t memory_region_get_ram_addr(MemoryRegion *mr)
{
    return mr->ram_block ? mr->ram_block->offset : RAM_ADDR_INVALID;
}

MemoryRegion *memory_region_from_host(void *ptr, ram_addr_t *offset)
{
    RAMBlock *block = ram_block_from_host(ptr, false, offset);
    return block ? block->mr : nullptr;
}

int memory_region_get_fd(MemoryRegion *mr)
{
    hwaddr unused = 0;
    rcu_read_lock();
    mr = alias_target(mr, &unused);
    g_assert(mr->ram_block);
    int fd = mr->ram_block->fd;
    rcu_read_unlock();
    return fd;
}

void memory_region_ram_resize(MemoryRegion *mr, uint64_t newsize, Error **errp)
{
    g_assert(mr->ram_block);
    zyva_ram_resize(mr->ram_block, newsize, errp);
}

uint8_t memory_region_get_dirty_log_mask(MemoryRegion *mr)
{
    uint8_t mask = std::atomic_ref<uint8_t>(mr->dirty_log_mask).load(std::memory_order_relaxed);
    if (global_dirty_log.load(std::memory_order_relaxed) && mr->ram_block) {
        mask |= 1 << DIRTY_MEMORY_MIGRATION;
    }
    return mask;
}

bool memory_region_is_logging(MemoryRegion *mr, uint8_t client)
{
    return memory_region_get_dirty_log_mask(mr) & (1 << client);
}

void memory_region_set_log(MemoryRegion *mr, bool log, unsigned client)
{
    if (mr->alias) {
        memory_region_set_log(mr->alias, log, client);
        return;
    }

    uint8_t mask = 1 << client;
    memory_region_transaction_begin();
    std::atomic_ref<uint8_t> field(mr->dirty_log_mask);
    field.store((field.load(std::memory_order_relaxed) & ~mask) | (log ? mask : 0),
                std::memory_order_relaxed);
    if (mr->enabled) {
        memory_region_mark_map_changed();
    }
    memory_region_transaction_commit();
}

bool memory_region_get_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size, unsigned client)
{
    mr = alias_target(mr, &addr);
    g_assert(mr->ram_block);
    return cpu_physical_memory_get_dirty(memory_region_get_ram_addr(mr) + addr, size, client);
}

void memory_region_set_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size)
{
    mr = alias_target(mr, &addr);
    g_assert(mr->ram_block);
    cpu_physical_memory_set_dirty_range(memory_region_get_ram_addr(mr) + addr, size,
                                        memory_region_get_dirty_log_mask(mr));
}

void memory_region_set_client_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size, unsigned client)
{
    g_assert(client < DIRTY_MEMORY_NUM);
    ram_addr_t ram_addr;
    hwaddr ram_size;
    if (client_ram_range(mr, addr, size, &ram_addr, &ram_size)) {
        cpu_physical_memory_set_dirty_range(ram_addr, ram_size, (uint8_t)(1 << client));
    }
}

bool memory_region_test_and_clear_client_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size,
                                               unsigned client)
{
    g_assert(client < DIRTY_MEMORY_NUM);
    ram_addr_t ram_addr;
    hwaddr ram_size;
    if (!client_ram_range(mr, addr, size, &ram_addr, &ram_size)) {
        return false;
    }
    return cpu_physical_memory_test_and_clear_dirty(ram_addr, ram_size, client);
}

void memory_region_reset_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size, unsigned client)
{
    mr = alias_target(mr, &addr);
    g_assert(mr->ram_block);
    cpu_physical_memory_test_and_clear_dirty(memory_region_get_ram_addr(mr) + addr, size, client);
}

DirtyBitmapSnapshot *memory_region_snapshot_and_clear_dirty(MemoryRegion *mr, hwaddr addr,
                                                            hwaddr size, unsigned client)
{
    mr = alias_target(mr, &addr);
    g_assert(mr->ram_block);
    memory_region_sync_dirty_bitmap(mr);
    return cpu_physical_memory_snapshot_and_clear_dirty(memory_region_get_ram_addr(mr) + addr, size,
                                                        client);
}

bool memory_region_snapshot_get_dirty(MemoryRegion *mr, DirtyBitmapSnapshot *snap, hwaddr addr,
                                      hwaddr size)
{
    mr = alias_target(mr, &addr);
    g_assert(mr->ram_block);
    return cpu_physical_memory_snapshot_get_dirty(snap, memory_region_get_ram_addr(mr) + addr,
                                                  size);
}
