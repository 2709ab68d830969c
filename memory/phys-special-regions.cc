// The special regions of the page map, with fixed section numbers in every
// dispatch: what nobody claims, RAM pages whose stores must be tracked,
// read-only RAM and pages with watchpoints.
#include "util/osdep.h"

#include "exec/phys-dispatch.h"
#include "exec/ram_addr.h"
#include "hw/core/cpu.h"

MemoryRegion io_mem_rom;
MemoryRegion io_mem_unassigned;
MemoryRegion io_mem_notdirty;
MemoryRegion io_mem_watch;

namespace {

bool io_mem_ready;

// Guest stores to ROM are dropped.
void readonly_mem_write(void *opaque, hwaddr addr, uint64_t val, unsigned size) {}

const MemoryRegionOps readonly_mem_ops = {
    .write = readonly_mem_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 8, .unaligned = false},
    .impl = {.min_access_size = 1, .max_access_size = 8, .unaligned = false},
};

// The guest's store itself, into its RAM: other vCPUs, devices and the
// migration sender read those bytes meanwhile, ordered by the guest alone.
// It touches no state of the emulator (the thread sanitizer's suppressions
// name it).  Guest and host are both little-endian.
void notdirty_store_guest_ram(void *host, uint64_t val, unsigned size)
{
    switch (size) {
    case 1:
        *static_cast<uint8_t *>(host) = uint8_t(val);
        break;
    case 2: {
        uint16_t v = GUINT16_TO_LE((uint16_t)val);
        memcpy(host, &v, 2);
        break;
    }
    case 4: {
        uint32_t v = GUINT32_TO_LE((uint32_t)val);
        memcpy(host, &v, 4);
        break;
    }
    case 8: {
        uint64_t v = GUINT64_TO_LE(val);
        memcpy(host, &v, 8);
        break;
    }
    default:
        abort();
    }
}

// A guest store to a RAM page that some client still has clean; ram_addr is
// the offset in the region, which is the RAM address.
void notdirty_mem_write(void *opaque, hwaddr ram_addr, uint64_t val, unsigned size)
{
    CPUState *cpu = current_cpu;
    NotDirtyWrite ndi;

    memory_notdirty_write_prepare(&ndi, cpu, cpu ? cpu->mem_io_vaddr : 0, ram_addr, size);

    rcu_read_lock();
    notdirty_store_guest_ram(ram_block_host_ptr(nullptr, ram_addr), val, size);
    rcu_read_unlock();

    memory_notdirty_write_complete(&ndi);
}

const MemoryRegionOps notdirty_mem_ops = {
    .write = notdirty_mem_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 8, .unaligned = false},
    .impl = {.min_access_size = 1, .max_access_size = 8, .unaligned = false},
};

} // namespace

void io_mem_init()
{
    if (io_mem_ready) {
        return;
    }
    io_mem_ready = true;
    memory_region_init_io(&io_mem_rom, nullptr, &readonly_mem_ops, nullptr, nullptr, UINT64_MAX);
    memory_region_init_io(&io_mem_unassigned, nullptr, &unassigned_mem_ops, nullptr, nullptr,
                          UINT64_MAX);
    memory_region_init_io(&io_mem_notdirty, nullptr, &notdirty_mem_ops, nullptr, nullptr,
                          UINT64_MAX);
    // Reached from the soft TLB's store path on a vCPU; the code
    // invalidation takes the translation-block lock instead.
    memory_region_clear_global_locking(&io_mem_notdirty);
    memory_region_init_io(&io_mem_watch, nullptr, &watch_mem_ops, nullptr, nullptr, UINT64_MAX);
}

bool region_is_unbacked(MemoryRegion *mr)
{
    return mr != &io_mem_rom && mr != &io_mem_notdirty && !mr->rom_device && mr != &io_mem_watch;
}

void coalesced_mmio_flush() {}
