// A PCI function's windows: its BARs and expansion ROM, the legacy VGA
// windows, bus mastering (its DMA address space), the requester ID and the
// INTx pins.
//
// A BAR is registered once with its region; the guest sizes it (writing
// all ones reads back NOT (size - 1) with the type bits) and places it,
// and pci_update_mappings() moves the region into the bus's memory or I/O
// region whenever the BAR, ROM or command registers change.
//
// INTx: a pin's level change travels up through each bus's map_irq hook to
// the first bus with an interrupt sink, whose per-pin count of asserted
// sources is updated; the sink hears count != 0 on every change.
#include "util/osdep.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <vector>

#include "exec/address-spaces.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "pci-internal.h"
#include "trace/trace-hw_pci.h"
#include "util/error-report.h"

namespace {

constexpr int PCI_NUM_PINS = 4;

int pci_irq_state(PCIDevice *d, int irq_num)
{
    return (d->irq_state >> irq_num) & 1;
}

void pci_set_irq_state(PCIDevice *d, int irq_num, int level)
{
    d->irq_state = static_cast<uint8_t>((d->irq_state & ~(1u << irq_num)) | (level << irq_num));
}

bool pci_irq_disabled(PCIDevice *d)
{
    return pci_get_word(d->config + PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE;
}

// The bus that counts pin *irq_num of pci_dev, with *irq_num become the
// pin there: the first bus up the bridges that has a sink.
PCIBus *pci_irq_sink(PCIDevice *pci_dev, int *irq_num)
{
    for (;;) {
        PCIBus *bus = pci_get_bus(pci_dev);
        *irq_num = bus->map_irq(pci_dev, *irq_num);
        if (bus->set_irq) {
            // A map_irq hook answers within the sink's pins; a broken
            // board hook must not index past the counts.
            assert(*irq_num >= 0 && *irq_num < bus->nirq);
            return bus;
        }
        pci_dev = bus->parent_dev;
    }
}

void pci_change_irq_level(PCIDevice *pci_dev, int irq_num, int change)
{
    PCIBus *bus = pci_irq_sink(pci_dev, &irq_num);
    bus->irq_count[irq_num] += change;
    bus->set_irq(bus->irq_opaque, irq_num, bus->irq_count[irq_num] != 0);
}

void pci_irq_handler(void *opaque, int irq_num, int level)
{
    PCIDevice *pci_dev = static_cast<PCIDevice *>(opaque);

    assert(irq_num >= 0 && irq_num < PCI_NUM_PINS);
    int change = level - pci_irq_state(pci_dev, irq_num);
    if (!change) {
        return;
    }
    pci_set_irq_state(pci_dev, irq_num, level);
    pci_update_irq_status(pci_dev);
    if (pci_irq_disabled(pci_dev)) {
        return;
    }
    pci_change_irq_level(pci_dev, irq_num, change);
}

// The address the BAR decodes to, or PCI_BAR_UNMAPPED.
uint64_t pci_bar_address(PCIDevice *d, int reg, uint8_t type, uint64_t size)
{
    uint16_t cmd = pci_get_word(d->config + PCI_COMMAND);
    int bar = pci_bar_offset(d, reg);
    // No machine of this system lets a BAR decode at address 0.
    constexpr bool allow_0_address = false;

    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        if (!(cmd & PCI_COMMAND_IO)) {
            return PCI_BAR_UNMAPPED;
        }
        uint64_t new_addr = pci_get_long(d->config + bar) & ~(size - 1);
        uint64_t last_addr = new_addr + size - 1;
        if (last_addr <= new_addr || last_addr >= UINT32_MAX ||
            (!allow_0_address && new_addr == 0)) {
            return PCI_BAR_UNMAPPED;
        }
        return new_addr;
    }

    if (!(cmd & PCI_COMMAND_MEMORY)) {
        return PCI_BAR_UNMAPPED;
    }
    uint64_t new_addr;
    if (type & PCI_BASE_ADDRESS_MEM_TYPE_64) {
        new_addr = pci_get_quad(d->config + bar);
    } else {
        new_addr = pci_get_long(d->config + bar);
    }
    if (reg == PCI_ROM_SLOT && !(new_addr & PCI_ROM_ADDRESS_ENABLE)) {
        return PCI_BAR_UNMAPPED;
    }
    new_addr &= ~(size - 1);
    uint64_t last_addr = new_addr + size - 1;
    if (last_addr <= new_addr || last_addr == PCI_BAR_UNMAPPED ||
        (!allow_0_address && new_addr == 0)) {
        return PCI_BAR_UNMAPPED;
    }
    // A 32-bit BAR cannot reach the top byte of the 4 GiB space.
    if (!(type & PCI_BASE_ADDRESS_MEM_TYPE_64) && last_addr >= UINT32_MAX) {
        return PCI_BAR_UNMAPPED;
    }
    return new_addr;
}

void pci_update_vga(PCIDevice *pci_dev)
{
    if (!pci_dev->has_vga) {
        return;
    }
    uint16_t cmd = pci_get_word(pci_dev->config + PCI_COMMAND);
    memory_region_set_enabled(pci_dev->vga_regions[PCI_VGA_MEM], cmd & PCI_COMMAND_MEMORY);
    memory_region_set_enabled(pci_dev->vga_regions[PCI_VGA_IO_LO], cmd & PCI_COMMAND_IO);
    memory_region_set_enabled(pci_dev->vga_regions[PCI_VGA_IO_HI], cmd & PCI_COMMAND_IO);
}

void pci_dev_get_w64(PCIBus *b, PCIDevice *dev, void *opaque)
{
    Range *range = static_cast<Range *>(opaque);
    uint16_t cmd = pci_get_word(dev->config + PCI_COMMAND);

    if (!(cmd & PCI_COMMAND_MEMORY)) {
        return;
    }
    auto extend = [range](uint64_t lob, uint64_t upb) {
        if (range_is_empty(range)) {
            range_set_bounds(range, lob, upb);
            return;
        }
        range_set_bounds(range, std::min(range->lob, lob), std::max(range->upb, upb));
    };
    if (PCI_DEVICE_GET_CLASS(dev)->is_bridge) {
        uint64_t base = pci_bridge_get_base(dev, PCI_BASE_ADDRESS_MEM_PREFETCH);
        uint64_t limit = pci_bridge_get_limit(dev, PCI_BASE_ADDRESS_MEM_PREFETCH);
        base = std::max<uint64_t>(base, 0x1ULL << 32);
        if (limit >= base) {
            extend(base, limit);
        }
    }
    for (int i = 0; i < PCI_ROM_SLOT; ++i) {
        PCIIORegion *r = &dev->io_regions[i];
        if (!r->size || (r->type & PCI_BASE_ADDRESS_SPACE_IO) ||
            !(r->type & PCI_BASE_ADDRESS_MEM_TYPE_64)) {
            continue;
        }
        uint64_t addr = pci_bar_address(dev, i, r->type, r->size);
        if (addr == PCI_BAR_UNMAPPED) {
            continue;
        }
        uint64_t lob = std::max<uint64_t>(addr, 0x1ULL << 32);
        uint64_t upb = addr + r->size - 1;
        if (upb >= lob) {
            extend(lob, upb);
        }
    }
}

} // namespace

// ---- BARs ----

int pci_bar_offset(const PCIDevice *d, int reg)
{
    if (reg != PCI_ROM_SLOT) {
        return PCI_BASE_ADDRESS_0 + reg * 4;
    }
    return pci_has_bridge_header(d) ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS;
}

void pci_register_bar(PCIDevice *pci_dev, int region_num, uint8_t type, MemoryRegion *memory)
{
    uint64_t size = memory_region_size(memory);

    assert(region_num >= 0);
    assert(region_num < PCI_NUM_REGIONS);
    if (size & (size - 1)) {
        error_report("ERROR: PCI region size must be pow2 type=0x%x, size=0x%llx", type,
                     static_cast<unsigned long long>(size));
        exit(1);
    }

    PCIIORegion *r = &pci_dev->io_regions[region_num];
    r->addr = PCI_BAR_UNMAPPED;
    r->size = size;
    r->type = type;
    r->memory = memory;
    r->address_space = (type & PCI_BASE_ADDRESS_SPACE_IO) ? pci_get_bus(pci_dev)->address_space_io
                                                          : pci_get_bus(pci_dev)->address_space_mem;

    int addr = pci_bar_offset(pci_dev, region_num);
    pci_set_long(pci_dev->config + addr, type);

    uint64_t wmask = ~(size - 1);
    if (region_num == PCI_ROM_SLOT) {
        wmask |= PCI_ROM_ADDRESS_ENABLE;
    }
    if (!(type & PCI_BASE_ADDRESS_SPACE_IO) && (type & PCI_BASE_ADDRESS_MEM_TYPE_64)) {
        pci_set_quad(pci_dev->wmask + addr, wmask);
        pci_set_quad(pci_dev->cmask + addr, ~0ULL);
    } else {
        pci_set_long(pci_dev->wmask + addr, static_cast<uint32_t>(wmask));
        pci_set_long(pci_dev->cmask + addr, 0xffffffff);
    }
}

uint64_t pci_get_bar_addr(PCIDevice *pci_dev, int region_num)
{
    return pci_dev->io_regions[region_num].addr;
}

MemoryRegion *pci_address_space(PCIDevice *dev)
{
    return pci_get_bus(dev)->address_space_mem;
}

MemoryRegion *pci_address_space_io(PCIDevice *dev)
{
    return pci_get_bus(dev)->address_space_io;
}

void pci_update_mappings(PCIDevice *d)
{
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        PCIIORegion *r = &d->io_regions[i];
        if (!r->size) {
            continue;
        }
        uint64_t new_addr = pci_bar_address(d, i, r->type, r->size);
        if (new_addr == r->addr) {
            continue;
        }
        if (r->addr != PCI_BAR_UNMAPPED) {
            trace_pci_update_mappings_del(d, pci_dev_bus_num(d), PCI_SLOT(d->devfn),
                                          PCI_FUNC(d->devfn), i, r->addr, r->size);
            memory_region_del_subregion(r->address_space, r->memory);
        }
        r->addr = new_addr;
        if (r->addr != PCI_BAR_UNMAPPED) {
            trace_pci_update_mappings_add(d, pci_dev_bus_num(d), PCI_SLOT(d->devfn),
                                          PCI_FUNC(d->devfn), i, r->addr, r->size);
            memory_region_add_subregion_overlap(r->address_space, r->addr, r->memory, 1);
        }
    }
    pci_update_vga(d);
}

void pci_unregister_io_regions(PCIDevice *pci_dev)
{
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        PCIIORegion *r = &pci_dev->io_regions[i];
        if (!r->size || r->addr == PCI_BAR_UNMAPPED) {
            continue;
        }
        memory_region_del_subregion(r->address_space, r->memory);
        r->addr = PCI_BAR_UNMAPPED;
    }
    pci_unregister_vga(pci_dev);
}

void pci_register_vga(PCIDevice *pci_dev, MemoryRegion *mem, MemoryRegion *io_lo,
                      MemoryRegion *io_hi)
{
    PCIBus *bus = pci_get_bus(pci_dev);

    assert(!pci_dev->has_vga);
    assert(memory_region_size(mem) == PCI_VGA_MEM_SIZE);
    pci_dev->vga_regions[PCI_VGA_MEM] = mem;
    memory_region_add_subregion_overlap(bus->address_space_mem, PCI_VGA_MEM_BASE, mem, 1);
    assert(memory_region_size(io_lo) == PCI_VGA_IO_LO_SIZE);
    pci_dev->vga_regions[PCI_VGA_IO_LO] = io_lo;
    memory_region_add_subregion_overlap(bus->address_space_io, PCI_VGA_IO_LO_BASE, io_lo, 1);
    assert(memory_region_size(io_hi) == PCI_VGA_IO_HI_SIZE);
    pci_dev->vga_regions[PCI_VGA_IO_HI] = io_hi;
    memory_region_add_subregion_overlap(bus->address_space_io, PCI_VGA_IO_HI_BASE, io_hi, 1);
    pci_dev->has_vga = true;
    pci_update_vga(pci_dev);
}

void pci_unregister_vga(PCIDevice *pci_dev)
{
    if (!pci_dev->has_vga) {
        return;
    }
    PCIBus *bus = pci_get_bus(pci_dev);
    memory_region_del_subregion(bus->address_space_mem, pci_dev->vga_regions[PCI_VGA_MEM]);
    memory_region_del_subregion(bus->address_space_io, pci_dev->vga_regions[PCI_VGA_IO_LO]);
    memory_region_del_subregion(bus->address_space_io, pci_dev->vga_regions[PCI_VGA_IO_HI]);
    pci_dev->has_vga = false;
}

void pci_bus_get_w64_range(PCIBus *bus, Range *range)
{
    range_make_empty(range);
    pci_for_each_device_under_bus(bus, pci_dev_get_w64, range);
}

// ---- Bus mastering ----

AddressSpace *pci_device_iommu_address_space(PCIDevice *dev)
{
    PCIBus *bus = pci_get_bus(dev);
    PCIBus *iommu_bus = bus;

    while (iommu_bus && !iommu_bus->iommu_fn && iommu_bus->parent_dev) {
        iommu_bus = pci_get_bus(iommu_bus->parent_dev);
    }
    if (iommu_bus && iommu_bus->iommu_fn) {
        return iommu_bus->iommu_fn(bus, iommu_bus->iommu_opaque, dev->devfn);
    }
    return &address_space_memory;
}

void pci_setup_iommu(PCIBus *bus, PCIIOMMUFunc fn, void *opaque)
{
    bus->iommu_fn = fn;
    bus->iommu_opaque = opaque;
}

void pci_init_bus_master(PCIDevice *pci_dev)
{
    AddressSpace *dma_as = pci_device_iommu_address_space(pci_dev);

    memory_region_init_alias(&pci_dev->bus_master_enable_region, OBJECT(pci_dev), "bus master",
                             dma_as->root, 0, memory_region_size(dma_as->root));
    memory_region_set_enabled(&pci_dev->bus_master_enable_region, false);
    memory_region_add_subregion(&pci_dev->bus_master_container_region, 0,
                                &pci_dev->bus_master_enable_region);
}

PCIReqIDCache pci_req_id_cache_get(PCIDevice *dev)
{
    PCIReqIDCache cache = {.dev = dev, .type = PCI_REQ_ID_BDF};

    while (!pci_bus_is_root(pci_get_bus(dev))) {
        PCIDevice *parent = pci_get_bus(dev)->parent_dev;
        if (pci_is_express(parent)) {
            if (pcie_port_type(parent) == PCI_EXP_TYPE_PCI_BRIDGE) {
                // A PCI Express to PCI bridge takes ownership of the
                // transactions of the devices behind it.
                cache.dev = dev;
                cache.type = PCI_REQ_ID_SECONDARY_BUS;
            }
        } else {
            // A conventional bridge takes the requests over with its own ID.
            cache.dev = parent;
            cache.type = PCI_REQ_ID_BDF;
        }
        dev = parent;
    }
    return cache;
}

uint16_t pci_requester_id(PCIDevice *dev)
{
    const PCIReqIDCache *cache = &dev->requester_id_cache;
    switch (cache->type) {
    case PCI_REQ_ID_BDF:
        return PCI_BUILD_BDF(pci_bus_num(pci_get_bus(cache->dev)), cache->dev->devfn);
    case PCI_REQ_ID_SECONDARY_BUS:
        return PCI_BUILD_BDF(pci_bus_num(pci_get_bus(cache->dev)), 0);
    default:
        error_printf("Invalid PCI requester ID cache type: %d\n", cache->type);
        exit(1);
    }
}

// ---- INTx ----

void pci_update_irq_status(PCIDevice *dev)
{
    if (dev->irq_state) {
        dev->config[PCI_STATUS] |= PCI_STATUS_INTERRUPT;
    } else {
        dev->config[PCI_STATUS] &= static_cast<uint8_t>(~PCI_STATUS_INTERRUPT);
    }
}

void pci_update_irq_disabled(PCIDevice *d, bool was_irq_disabled)
{
    bool disabled = pci_irq_disabled(d);
    if (disabled == was_irq_disabled) {
        return;
    }
    for (int i = 0; i < PCI_NUM_PINS; ++i) {
        int state = pci_irq_state(d, i);
        pci_change_irq_level(d, i, disabled ? -state : state);
    }
}

int pci_intx(PCIDevice *pci_dev)
{
    return pci_get_byte(pci_dev->config + PCI_INTERRUPT_PIN) - 1;
}

IrqLine *pci_allocate_irq(PCIDevice *pci_dev)
{
    // Numbered with the pin the model wrote before allocating; a line of a
    // function without a pin must never be driven.
    return zyva_allocate_irq(pci_irq_handler, pci_dev, pci_intx(pci_dev));
}

void pci_set_irq(PCIDevice *pci_dev, int level)
{
    int intx = pci_intx(pci_dev);
    if (intx < 0 || intx >= PCI_NUM_PINS) {
        // A device model without an interrupt pin must not raise INTx.
        error_report("%s: INTx raised without an interrupt pin", pci_dev->name);
        return;
    }
    pci_irq_handler(pci_dev, intx, level);
}

void pci_device_deassert_intx(PCIDevice *dev)
{
    for (int i = 0; i < PCI_NUM_PINS; ++i) {
        pci_irq_handler(dev, i, 0);
    }
}

void pci_bus_irqs(PCIBus *bus, pci_set_irq_fn set_irq, pci_map_irq_fn map_irq, void *irq_opaque,
                  int nirq)
{
    bus->set_irq = set_irq;
    bus->map_irq = map_irq;
    bus->irq_opaque = irq_opaque;
    bus->nirq = nirq;
    g_free(bus->irq_count);
    bus->irq_count = g_new0(int32_t, nirq);
}

namespace {

// Adds to counts the asserted, enabled pins of the functions on bus and
// below it that sink counts.
void pci_bus_count_irqs(PCIBus *bus, PCIBus *sink, int32_t *counts)
{
    for (PCIDevice *dev : bus->devices) {
        if (!dev || pci_irq_disabled(dev)) {
            continue;
        }
        for (int pin = 0; pin < PCI_NUM_PINS; pin++) {
            int irq_num = pin;
            if (pci_irq_state(dev, pin) && pci_irq_sink(dev, &irq_num) == sink) {
                counts[irq_num]++;
            }
        }
    }
    for (PCIBus *sec = bus->child.first; sec; sec = sec->sibling.next) {
        pci_bus_count_irqs(sec, sink, counts);
    }
}

} // namespace

void pci_bus_rebuild_irq_counts(PCIBus *bus)
{
    if (!bus->set_irq) {
        return;
    }
    std::vector<int32_t> counts(bus->nirq, 0);
    pci_bus_count_irqs(bus, bus, counts.data());
    for (int i = 0; i < bus->nirq; i++) {
        bool was = bus->irq_count[i] != 0;
        bus->irq_count[i] = counts[i];
        if (was != (counts[i] != 0)) {
            bus->set_irq(bus->irq_opaque, i, counts[i] != 0);
        }
    }
}

int pci_bus_get_irq_level(PCIBus *bus, int irq_num)
{
    assert(irq_num >= 0);
    assert(irq_num < bus->nirq);
    return !!bus->irq_count[irq_num];
}

void pci_bus_set_route_irq_fn(PCIBus *bus, pci_route_irq_fn route_intx_to_irq)
{
    assert(pci_bus_is_root(bus));
    bus->route_intx_to_irq = route_intx_to_irq;
}

PCIINTxRoute pci_device_route_intx_to_irq(PCIDevice *dev, int pin)
{
    PCIBus *bus;
    do {
        bus = pci_get_bus(dev);
        pin = bus->map_irq(dev, pin);
        dev = bus->parent_dev;
    } while (dev);

    if (!bus->route_intx_to_irq) {
        error_report("PCI: Bug - unimplemented PCI INTx routing (%s)",
                     object_get_type_name(OBJECT(bus->zbus.parent)));
        return PCIINTxRoute{PCI_INTX_DISABLED, -1};
    }
    return bus->route_intx_to_irq(bus->irq_opaque, pin);
}

bool pci_intx_route_changed(const PCIINTxRoute *old, const PCIINTxRoute *new_route)
{
    return old->mode != new_route->mode || old->irq != new_route->irq;
}

void pci_device_set_intx_routing_notifier(PCIDevice *dev, PCIINTxRoutingNotifier notifier)
{
    dev->intx_routing_notifier = notifier;
}

void pci_bus_fire_intx_routing_notifier(PCIBus *bus)
{
    for (int i = 0; i < PCI_DEVFN_MAX; ++i) {
        PCIDevice *dev = bus->devices[i];
        if (dev && dev->intx_routing_notifier) {
            dev->intx_routing_notifier(dev);
        }
    }
    for (PCIBus *sec = bus->child.first; sec; sec = sec->sibling.next) {
        pci_bus_fire_intx_routing_notifier(sec);
    }
}

int pci_swizzle_map_irq_fn(PCIDevice *pci_dev, int pin)
{
    return (pin + PCI_SLOT(pci_dev->devfn)) % PCI_NUM_PINS;
}

MSIMessage pci_get_msi_message(PCIDevice *dev, int vector)
{
    if (msix_enabled(dev)) {
        return msix_get_message(dev, vector);
    }
    if (msi_enabled(dev)) {
        return msi_get_message(dev, vector);
    }
    error_report("%s: unknown interrupt type", "pci_get_msi_message");
    abort();
}
