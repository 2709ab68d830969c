// "pc-testdev": a device for guest-level tests of the port and memory
// paths.  A 32-bit scratch word behind ports 0xE0-0xE3 (native accesses)
// and 0xE8-0xEB (split into bytes), a page-flush port at 0xE4, a window at
// 0x2000 whose byte n drives ISA IRQ n, and a 64 KiB buffer at physical
// 0xFF000000.  The word and the buffer start at zero and survive resets.
#include "util/osdep.h"

#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

#define TYPE_TESTDEV "pc-testdev"

inline constexpr uint32_t IOMEM_LEN = 0x10000;
inline constexpr uint64_t TESTDEV_PAGE_SIZE = 0x1000;
// The IRQ window is wider than the ISA bus: 24 lines, as an I/O APIC has.
inline constexpr uint32_t IRQ_WINDOW_LEN = 24;

struct PCTestdevState {
    ISADevice parent_obj;

    MemoryRegion ioport;
    MemoryRegion ioport_byte;
    MemoryRegion flush;
    MemoryRegion irq;
    MemoryRegion iomem;
    uint32_t ioport_data;
    uint8_t iomem_buf[IOMEM_LEN];
};

#define TESTDEV(obj) OBJECT_CHECK(PCTestdevState, (obj), TYPE_TESTDEV)

uint64_t unassigned_value(unsigned size)
{
    return UINT64_MAX >> (64 - 8 * size);
}

// The bytes of the scratch word that an access of size bytes at offset
// addr & 3 covers.
uint32_t port_mask(hwaddr addr, unsigned size)
{
    return (0xffffffffu >> (32 - 8 * size)) << (8 * (addr & 3));
}

void testdev_port_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    PCTestdevState *dev = static_cast<PCTestdevState *>(opaque);
    uint32_t mask = port_mask(addr, size);
    dev->ioport_data = (dev->ioport_data & ~mask) | ((uint32_t(val) << (8 * (addr & 3))) & mask);
}

uint64_t testdev_port_read(void *opaque, hwaddr addr, unsigned size)
{
    PCTestdevState *dev = static_cast<PCTestdevState *>(opaque);
    return (dev->ioport_data & port_mask(addr, size)) >> (8 * (addr & 3));
}

const MemoryRegionOps test_ioport_ops = {
    .read = testdev_port_read,
    .write = testdev_port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// Every access is cut to bytes, so any alignment is taken.
const MemoryRegionOps test_ioport_byte_ops = {
    .read = testdev_port_read,
    .write = testdev_port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// Mapping and unmapping the page makes the memory core resolve it, which
// is all the guest asks for.
void test_flush_page_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    hwaddr page = hwaddr(val) & ~(TESTDEV_PAGE_SIZE - 1);
    hwaddr len = TESTDEV_PAGE_SIZE;
    void *a = cpu_physical_memory_map(page, &len, false);
    if (a) {
        cpu_physical_memory_unmap(a, len, false, 0);
    }
}

uint64_t test_write_only_read(void *opaque, hwaddr addr, unsigned size)
{
    return unassigned_value(size);
}

const MemoryRegionOps test_flush_ops = {
    .read = test_write_only_read,
    .write = test_flush_page_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void test_irq_line(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    PCTestdevState *dev = static_cast<PCTestdevState *>(opaque);
    int n = int(addr);

    // Lines 16 to 23 exist only with an I/O APIC, which the ISA bus has
    // not: such writes do nothing.
    if (!isa_irq_valid(n)) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("pc-testdev: no ISA IRQ %d\n", n);
        }
        return;
    }
    irq_set_level(isa_get_irq(&dev->parent_obj, n), val != 0);
}

const MemoryRegionOps test_irq_ops = {
    .read = test_write_only_read,
    .write = test_irq_line,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

uint64_t test_iomem_read(void *opaque, hwaddr addr, unsigned size)
{
    PCTestdevState *dev = static_cast<PCTestdevState *>(opaque);
    uint64_t v = 0;
    // Bytes past the buffer's end read as zero.
    for (unsigned i = 0; i < size && addr + i < IOMEM_LEN; i++) {
        v |= uint64_t(dev->iomem_buf[addr + i]) << (8 * i);
    }
    return v;
}

void test_iomem_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    PCTestdevState *dev = static_cast<PCTestdevState *>(opaque);
    for (unsigned i = 0; i < size && addr + i < IOMEM_LEN; i++) {
        dev->iomem_buf[addr + i] = uint8_t(val >> (8 * i));
    }
}

const MemoryRegionOps test_iomem_ops = {
    .read = test_iomem_read,
    .write = test_iomem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};

void testdev_realizefn(Device *d, Error **errp)
{
    ISADevice *isa = ISA_DEVICE(d);
    PCTestdevState *dev = TESTDEV(d);
    MemoryRegion *io = isa_address_space_io(isa);
    MemoryRegion *mem = isa_address_space(isa);

    memory_region_init_io(&dev->ioport, OBJECT(dev), &test_ioport_ops, dev, "pc-testdev-ioport", 4);
    memory_region_init_io(&dev->ioport_byte, OBJECT(dev), &test_ioport_byte_ops, dev,
                          "pc-testdev-ioport-byte", 4);
    memory_region_init_io(&dev->flush, OBJECT(dev), &test_flush_ops, dev, "pc-testdev-flush-page",
                          4);
    memory_region_init_io(&dev->irq, OBJECT(dev), &test_irq_ops, dev, "pc-testdev-irq-line",
                          IRQ_WINDOW_LEN);
    memory_region_init_io(&dev->iomem, OBJECT(dev), &test_iomem_ops, dev, "pc-testdev-iomem",
                          IOMEM_LEN);

    memory_region_add_subregion(io, 0xe0, &dev->ioport);
    memory_region_add_subregion(io, 0xe4, &dev->flush);
    memory_region_add_subregion(io, 0xe8, &dev->ioport_byte);
    memory_region_add_subregion(io, 0x2000, &dev->irq);
    memory_region_add_subregion(mem, 0xff000000, &dev->iomem);
}

void testdev_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = testdev_realizefn;
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
}

const TypeRegistration testdev_info = {
    .name = TYPE_TESTDEV,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(PCTestdevState),
    .class_init = testdev_class_init,
};

void testdev_register_types()
{
    type_register_static(&testdev_info);
}

} // namespace

type_init(testdev_register_types)
