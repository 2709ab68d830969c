// Direct host pointers into I/O regions: a region may offer host memory for
// a piece of itself, which is then mapped over it as read-only RAM (an
// "mmio_interface" device) so that code can run from it; the mapping is
// dropped again while no vCPU runs translated code.
#include "util/osdep.h"

#include <atomic>

#include "exec/ram_addr.h"
#include "hw/core/cpu.h"
#include "hw/misc/mmio_interface.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

// A pending invalidation.
struct MMIOPtrInvalidate {
    MemoryRegion *mr;
    hwaddr offset;
    uint32_t size;
    // 1 while a static record is taken.
    std::atomic<int32_t> busy;
    // Allocated on demand, freed when done.
    int32_t allocated;
};

constexpr int MAX_MMIO_INVALIDATE = 10;
MMIOPtrInvalidate mmio_ptr_invalidate_list[MAX_MMIO_INVALIDATE];

void memory_region_do_invalidate_mmio_ptr(CPUState *cpu, RunOnCpuData data)
{
    auto *invalidate = static_cast<MMIOPtrInvalidate *>(data.host_ptr);
    MemoryRegion *mr = invalidate->mr;

    MemoryRegionSection section = memory_region_find(mr, invalidate->offset, invalidate->size);

    zyva_mutex_lock_iothread();

    // Translated code built from the window is dropped: the code client's
    // bits of the window's RAM, at the RAM address of the region found.
    if (section.mr && section.mr->ram_block) {
        cpu_physical_memory_test_and_clear_dirty(memory_region_get_ram_addr(section.mr) +
                                                     section.offset_within_region,
                                                 int128_get64(section.size), DIRTY_MEMORY_CODE);
    }

    if (section.mr) {
        Object *owner = section.mr->owner;
        bool window = section.mr != mr && owner && object_dynamic_cast(owner, TYPE_MMIO_INTERFACE);
        // The lookup's reference is dropped whatever was found.
        memory_region_unref(section.mr);
        if (window) {
            // The removal unrealizes it, taking the window out of its container.
            object_unref(owner);
            object_unparent(owner);
        }
    }

    zyva_mutex_unlock_iothread();

    if (invalidate->allocated) {
        g_free(invalidate);
    } else {
        invalidate->busy.store(0, std::memory_order_release);
    }
}

} // namespace

bool memory_region_request_mmio_ptr(MemoryRegion *mr, hwaddr addr)
{
    if (!mr || !mr->ops->request_ptr) {
        return false;
    }

    memory_region_transaction_begin();

    unsigned size = 0;
    unsigned offset = 0;
    void *host = mr->ops->request_ptr(mr->opaque, addr - mr->addr, &size, &offset);
    if (!host || !size) {
        memory_region_transaction_commit();
        return false;
    }

    Object *obj = object_new(TYPE_MMIO_INTERFACE);
    object_property_set_uint(obj, offset, "start", &error_abort);
    object_property_set_uint(obj, (uint64_t)offset + size - 1, "end", &error_abort);
    object_property_set_bool(obj, true, "ro", &error_abort);
    mmio_interface_set_pointers(MMIO_INTERFACE(obj), host, mr);
    object_property_set_bool(obj, true, "realized", nullptr);

    memory_region_transaction_commit();
    return true;
}

void memory_region_invalidate_mmio_ptr(MemoryRegion *mr, hwaddr offset, unsigned size)
{
    MMIOPtrInvalidate *invalidate = nullptr;

    for (MMIOPtrInvalidate &slot : mmio_ptr_invalidate_list) {
        int32_t expected = 0;
        if (slot.busy.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            invalidate = &slot;
            break;
        }
    }
    if (!invalidate) {
        invalidate = g_new0(MMIOPtrInvalidate, 1);
        invalidate->allocated = 1;
    }

    invalidate->mr = mr;
    invalidate->offset = offset;
    invalidate->size = size;

    RunOnCpuData data;
    data.host_ptr = invalidate;
    async_safe_run_on_cpu(first_cpu.load(std::memory_order_acquire),
                          memory_region_do_invalidate_mmio_ptr, data);
}
