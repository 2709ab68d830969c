// The x86 I/O port space: ports nobody claims, the port access entry points
// and port lists.
//
// A port list turns a device's table of port ranges into as few I/O regions
// as possible: entries whose ports touch or overlap share one region, whose
// accesses are matched against the entries by offset and size.
#include "util/osdep.h"

#include <cassert>

#include "exec/address-spaces.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "trace/trace-root.h"
#include "util/rcu.h"
#include "zom/object.h"

namespace {

uint64_t unassigned_io_read(void *opaque, hwaddr addr, unsigned size)
{
    // Cut to the access width by the dispatch.
    return UINT64_MAX;
}

void unassigned_io_write(void *opaque, hwaddr addr, uint64_t val, unsigned size) {}

// One region made by a port list, with its share of the table.
struct MemoryRegionPortioList {
    MemoryRegion mr;
    void *portio_opaque;
    // Freed after the views that may still name mr are gone.
    RcuHead rcu;
    // Offsets relative to the region's first port, base set to that port;
    // ends with an entry of zeros.
    MemoryRegionPortio ports[];
};

uint64_t all_ones(unsigned size)
{
    return size >= 8 ? UINT64_MAX : (UINT64_C(1) << (size * 8)) - 1;
}

const MemoryRegionPortio *portio_find(const MemoryRegionPortioList *mrpio, hwaddr offset,
                                      unsigned width, bool write)
{
    for (const MemoryRegionPortio *mrp = mrpio->ports; mrp->size; ++mrp) {
        if (offset >= mrp->offset && offset < static_cast<hwaddr>(mrp->offset) + mrp->len &&
            width == mrp->size && (write ? mrp->write != nullptr : mrp->read != nullptr)) {
            return mrp;
        }
    }
    return nullptr;
}

// Callbacks get the absolute port: the entry's base plus the offset in the
// region.
uint64_t portio_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *mrpio = static_cast<MemoryRegionPortioList *>(opaque);
    const MemoryRegionPortio *mrp = portio_find(mrpio, addr, size, false);

    if (mrp) {
        return mrp->read(mrpio->portio_opaque, mrp->base + addr);
    }
    if (size == 2) {
        // A word from a byte-wide entry: low byte first; past the entry's
        // last port the high byte floats.
        mrp = portio_find(mrpio, addr, 1, false);
        if (mrp) {
            uint64_t data = mrp->read(mrpio->portio_opaque, mrp->base + addr);
            if (addr + 1 < static_cast<hwaddr>(mrp->offset) + mrp->len) {
                data |= static_cast<uint64_t>(mrp->read(mrpio->portio_opaque, mrp->base + addr + 1))
                        << 8;
            } else {
                data |= 0xff00;
            }
            return data;
        }
    }
    return all_ones(size);
}

void portio_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    auto *mrpio = static_cast<MemoryRegionPortioList *>(opaque);
    const MemoryRegionPortio *mrp = portio_find(mrpio, addr, size, true);

    if (mrp) {
        mrp->write(mrpio->portio_opaque, mrp->base + addr, data);
        return;
    }
    if (size == 2) {
        mrp = portio_find(mrpio, addr, 1, true);
        if (mrp) {
            mrp->write(mrpio->portio_opaque, mrp->base + addr, data & 0xff);
            if (addr + 1 < static_cast<hwaddr>(mrp->offset) + mrp->len) {
                mrp->write(mrpio->portio_opaque, mrp->base + addr + 1, data >> 8);
            }
        }
    }
}

const MemoryRegionOps portio_ops = {
    .read = portio_read,
    .write = portio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.unaligned = true},
    .impl = {.unaligned = true},
};

// Maps entries [pio_init, pio_init + count) as one region covering ports
// off_low .. off_high - 1 of the list's base.
void portio_list_add_group(PortioList *piolist, const MemoryRegionPortio *pio_init, unsigned count,
                           unsigned start, unsigned off_low, unsigned off_high)
{
    auto *mrpio = static_cast<MemoryRegionPortioList *>(
        g_malloc0(sizeof(MemoryRegionPortioList) + sizeof(MemoryRegionPortio) * (count + 1)));

    mrpio->portio_opaque = piolist->opaque;
    memcpy(mrpio->ports, pio_init, sizeof(MemoryRegionPortio) * count);
    for (unsigned i = 0; i < count; ++i) {
        mrpio->ports[i].offset -= off_low;
        mrpio->ports[i].base = start + off_low;
    }

    memory_region_init_io(&mrpio->mr, piolist->owner, &portio_ops, mrpio, piolist->name,
                          off_high - off_low);
    if (piolist->flush_coalesced_mmio) {
        memory_region_set_flush_coalesced(&mrpio->mr);
    }
    memory_region_add_subregion(piolist->address_space, start + off_low, &mrpio->mr);
    piolist->regions[piolist->nr] = &mrpio->mr;
    ++piolist->nr;
}

void portio_list_free_rcu(RcuHead *head)
{
    g_free(container_of(head, MemoryRegionPortioList, rcu));
}

} // namespace

// An unclaimed port floats high whatever the width and alignment.
const MemoryRegionOps unassigned_io_ops = {
    .read = unassigned_io_read,
    .write = unassigned_io_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.unaligned = true},
    .impl = {.unaligned = true},
};

// One access of the width, as the CPU's IN and OUT make it: not a buffer
// transfer cut at alignment or region boundaries.
void cpu_outb(uint32_t addr, uint8_t val)
{
    trace_cpu_out(addr, 'b', val);
    address_space_stb(&address_space_io, addr, val, MEMTXATTRS_UNSPECIFIED, nullptr);
}

void cpu_outw(uint32_t addr, uint16_t val)
{
    trace_cpu_out(addr, 'w', val);
    address_space_stw(&address_space_io, addr, val, MEMTXATTRS_UNSPECIFIED, nullptr);
}

void cpu_outl(uint32_t addr, uint32_t val)
{
    trace_cpu_out(addr, 'l', val);
    address_space_stl(&address_space_io, addr, val, MEMTXATTRS_UNSPECIFIED, nullptr);
}

uint8_t cpu_inb(uint32_t addr)
{
    auto val = static_cast<uint8_t>(
        address_space_ldub(&address_space_io, addr, MEMTXATTRS_UNSPECIFIED, nullptr));
    trace_cpu_in(addr, 'b', val);
    return val;
}

uint16_t cpu_inw(uint32_t addr)
{
    auto val = static_cast<uint16_t>(
        address_space_lduw(&address_space_io, addr, MEMTXATTRS_UNSPECIFIED, nullptr));
    trace_cpu_in(addr, 'w', val);
    return val;
}

uint32_t cpu_inl(uint32_t addr)
{
    uint32_t val = address_space_ldl(&address_space_io, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
    trace_cpu_in(addr, 'l', val);
    return val;
}

void portio_list_init(PortioList *piolist, Object *owner, const MemoryRegionPortio *callbacks,
                      void *opaque, const char *name)
{
    unsigned n = 0;

    while (callbacks[n].size) {
        ++n;
    }
    piolist->ports = callbacks;
    piolist->nr = 0;
    piolist->regions = g_new0(MemoryRegion *, n);
    piolist->address_space = nullptr;
    piolist->opaque = opaque;
    piolist->owner = owner;
    piolist->name = name;
    piolist->flush_coalesced_mmio = false;
}

void portio_list_set_flush_coalesced(PortioList *piolist)
{
    piolist->flush_coalesced_mmio = true;
}

void portio_list_destroy(PortioList *piolist)
{
    for (unsigned i = 0; i < piolist->nr; ++i) {
        auto *mrpio = container_of(piolist->regions[i], MemoryRegionPortioList, mr);
        object_unparent(OBJECT(&mrpio->mr));
        // A view replaced when the regions were unmapped may still be
        // waiting for its grace period, and it names the region.
        call_rcu(&mrpio->rcu, portio_list_free_rcu);
    }
    g_free(piolist->regions);
}

void portio_list_add(PortioList *piolist, MemoryRegion *address_space, uint32_t start)
{
    const MemoryRegionPortio *pio_start = piolist->ports;

    piolist->address_space = address_space;

    // The first entry opens the first group.
    unsigned off_last = pio_start->offset;
    unsigned off_low = off_last;
    unsigned off_high = off_low + pio_start->len + pio_start->size - 1;
    unsigned count = 1;

    for (const MemoryRegionPortio *pio = pio_start + 1; pio->size != 0; pio++, count++) {
        // The table is sorted by offset.
        assert(pio->offset >= off_last);
        off_last = pio->offset;

        if (off_last > off_high) {
            // A hole: close the group and open the next with this entry.
            portio_list_add_group(piolist, pio_start, count, start, off_low, off_high);
            pio_start = pio;
            off_low = off_last;
            off_high = off_low + pio->len + pio_start->size - 1;
            count = 0;
        } else if (off_last + pio->len > off_high) {
            // Extended with the group's first entry's size.
            off_high = off_last + pio->len + pio_start->size - 1;
        }
    }

    portio_list_add_group(piolist, pio_start, count, start, off_low, off_high);
}

void portio_list_del(PortioList *piolist)
{
    for (unsigned i = 0; i < piolist->nr; ++i) {
        memory_region_del_subregion(piolist->address_space, piolist->regions[i]);
    }
}
