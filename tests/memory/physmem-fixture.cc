#include "util/osdep.h"

#include "physmem-fixture.h"

#include <mutex>

#include "exec/cpu-common.h"
#include "sysemu/tcg.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace {

ByteDevice *device_of(void *opaque)
{
    return static_cast<ByteDevice *>(opaque);
}

uint64_t device_load(const ByteDevice *d, hwaddr addr, unsigned size)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        unsigned shift = d->ops.endianness == DEVICE_BIG_ENDIAN ? (size - 1 - i) * 8 : i * 8;
        v |= uint64_t(d->mem.at(addr + i)) << shift;
    }
    return v;
}

void device_store(ByteDevice *d, hwaddr addr, uint64_t v, unsigned size)
{
    for (unsigned i = 0; i < size; i++) {
        unsigned shift = d->ops.endianness == DEVICE_BIG_ENDIAN ? (size - 1 - i) * 8 : i * 8;
        d->mem.at(addr + i) = uint8_t(v >> shift);
    }
}

MemTxResult device_read(void *opaque, hwaddr addr, uint64_t *data, unsigned size, MemTxAttrs)
{
    ByteDevice *d = device_of(opaque);
    d->log.push_back({false, addr, size});
    d->saw_big_lock = zyva_mutex_iothread_locked();
    *data = device_load(d, addr, size);
    return d->result;
}

MemTxResult device_write(void *opaque, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs)
{
    ByteDevice *d = device_of(opaque);
    d->log.push_back({true, addr, size});
    d->saw_big_lock = zyva_mutex_iothread_locked();
    device_store(d, addr, data, size);
    return d->result;
}

bool device_accepts(void *opaque, hwaddr addr, unsigned size, bool is_write)
{
    return !is_write;
}

} // namespace

void physmem_test_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Background threads run in every program: death tests re-execute.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        module_call_init(MODULE_INIT_ZOM);
        tcg_allowed.store(true);
        zyva_mutex_lock_iothread();
        exec_memory_init();
        zyva_mutex_unlock_iothread();
    });
}

void PhysTest::SetUp()
{
    physmem_test_init();
    zyva_mutex_lock_iothread();
}

void PhysTest::TearDown()
{
    zyva_mutex_unlock_iothread();
}

ByteDevice *make_device(const char *name, uint64_t size, const ByteDeviceConfig &config)
{
    auto *d = new ByteDevice();
    d->ops.read_with_attrs = device_read;
    d->ops.write_with_attrs = device_write;
    d->ops.endianness = config.endianness;
    d->ops.valid.max_access_size = config.valid_max;
    d->ops.valid.unaligned = config.unaligned;
    d->ops.valid.accepts = config.read_only ? device_accepts : nullptr;
    d->ops.impl.min_access_size = config.impl_min;
    d->ops.impl.max_access_size = config.impl_max;
    d->ops.impl.unaligned = config.unaligned;
    d->mem.resize(size);
    for (uint64_t i = 0; i < size; i++) {
        d->mem[i] = uint8_t(0x80 + (i & 0x7f));
    }
    memory_region_init_io(&d->mr, nullptr, &d->ops, d, name, size);
    return d;
}

MemoryRegion *make_container(const char *name, uint64_t size)
{
    MemoryRegion *mr = g_new0(MemoryRegion, 1);
    memory_region_init(mr, nullptr, name, size);
    return mr;
}

MemoryRegion *make_ram(const char *name, uint64_t size)
{
    MemoryRegion *mr = g_new0(MemoryRegion, 1);
    memory_region_init_ram_nomigrate(mr, nullptr, name, size, &error_abort);
    return mr;
}

MemoryRegion *make_rom(const char *name, uint64_t size)
{
    MemoryRegion *mr = g_new0(MemoryRegion, 1);
    memory_region_init_rom_nomigrate(mr, nullptr, name, size, &error_abort);
    return mr;
}

MemoryRegion *make_alias(const char *name, MemoryRegion *orig, hwaddr offset, uint64_t size)
{
    MemoryRegion *mr = g_new0(MemoryRegion, 1);
    memory_region_init_alias(mr, nullptr, name, orig, offset, size);
    return mr;
}

AddressSpace *make_address_space(MemoryRegion *root, const char *name)
{
    AddressSpace *as = g_new0(AddressSpace, 1);
    address_space_init(as, root, name);
    return as;
}

uint8_t *ram_bytes(MemoryRegion *mr)
{
    return static_cast<uint8_t *>(memory_region_get_ram_ptr(mr));
}
