// The PCI-to-PCI bridge core: "base-pci-bridge", its secondary bus and
// spaces, the windows into the parent bus, the secondary-bus reset and the
// bridge reset, and the two capabilities that bridges may carry.
#include "util/osdep.h"

#include "hw/pci/pci_bridge.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "zom/object.h"

namespace {

// Size of the subsystem-vendor capability and its fields.
constexpr uint8_t PCI_SSVID_SIZEOF = 8;
constexpr uint32_t PCI_SSVID_SVID = 4;
constexpr uint32_t PCI_SSVID_SSID = 6;

// The resource-reserve capability: vendor specific, type 1, 32 bytes.
constexpr uint8_t RESERVE_CAP_SIZE = 32;
constexpr uint8_t RESERVE_CAP_TYPE = 1;
constexpr uint32_t RESERVE_CAP_LEN = 2;
constexpr uint32_t RESERVE_CAP_TYPE_OFF = 3;
constexpr uint32_t RESERVE_CAP_BUS = 4;
constexpr uint32_t RESERVE_CAP_IO = 8;
constexpr uint32_t RESERVE_CAP_MEM = 16;
constexpr uint32_t RESERVE_CAP_PREF32 = 20;
constexpr uint32_t RESERVE_CAP_PREF64 = 24;

bool ranges_overlap(uint64_t first1, uint64_t len1, uint64_t first2, uint64_t len2)
{
    uint64_t last1 = first1 + len1 - 1;
    uint64_t last2 = first2 + len2 - 1;
    return !(last2 < first1 || last1 < first2);
}

void pci_word_set_mask(uint8_t *config, uint16_t mask)
{
    pci_set_word(config, pci_get_word(config) | mask);
}

void pci_word_clear_mask(uint8_t *config, uint16_t mask)
{
    pci_set_word(config, uint16_t(pci_get_word(config) & ~mask));
}

// One window: base..limit of the bridge's space, at base of the parent's,
// above the parent's own regions.  Empty unless enabled and limit >= base.
void pci_bridge_init_alias(PCIBridge *bridge, MemoryRegion *alias, uint8_t type, const char *name,
                           MemoryRegion *space, MemoryRegion *parent_space, bool enabled)
{
    PCIDevice *bridge_dev = &bridge->parent_obj;
    uint64_t base = pci_bridge_get_base(bridge_dev, type);
    uint64_t limit = pci_bridge_get_limit(bridge_dev, type);
    uint64_t size = enabled && limit >= base ? limit + 1 - base : 0;

    memory_region_init_alias(alias, OBJECT(bridge), name, space, base, size);
    memory_region_add_subregion_overlap(parent_space, base, alias, 1);
}

void pci_bridge_init_vga_aliases(PCIBridge *br, MemoryRegion *alias_vga)
{
    PCIDevice *pd = &br->parent_obj;
    uint16_t brctl = pci_get_word(pd->config + PCI_BRIDGE_CONTROL);

    memory_region_init_alias(&alias_vga[PCI_VGA_IO_LO], OBJECT(br), "pci_bridge_vga_io_lo",
                             &br->address_space_io, PCI_VGA_IO_LO_BASE, PCI_VGA_IO_LO_SIZE);
    memory_region_init_alias(&alias_vga[PCI_VGA_IO_HI], OBJECT(br), "pci_bridge_vga_io_hi",
                             &br->address_space_io, PCI_VGA_IO_HI_BASE, PCI_VGA_IO_HI_SIZE);
    memory_region_init_alias(&alias_vga[PCI_VGA_MEM], OBJECT(br), "pci_bridge_vga_mem",
                             &br->address_space_mem, PCI_VGA_MEM_BASE, PCI_VGA_MEM_SIZE);
    if (brctl & PCI_BRIDGE_CTL_VGA) {
        pci_register_vga(pd, &alias_vga[PCI_VGA_MEM], &alias_vga[PCI_VGA_IO_LO],
                         &alias_vga[PCI_VGA_IO_HI]);
    }
}

PCIBridgeWindows *pci_bridge_region_init(PCIBridge *br)
{
    PCIDevice *pd = &br->parent_obj;
    PCIBus *parent = pci_get_bus(pd);
    auto *w = g_new0(PCIBridgeWindows, 1);
    uint16_t cmd = pci_get_word(pd->config + PCI_COMMAND);

    pci_bridge_init_alias(br, &w->alias_pref_mem, PCI_BASE_ADDRESS_MEM_PREFETCH,
                          "pci_bridge_pref_mem", &br->address_space_mem, parent->address_space_mem,
                          cmd & PCI_COMMAND_MEMORY);
    pci_bridge_init_alias(br, &w->alias_mem, PCI_BASE_ADDRESS_SPACE_MEMORY, "pci_bridge_mem",
                          &br->address_space_mem, parent->address_space_mem,
                          cmd & PCI_COMMAND_MEMORY);
    pci_bridge_init_alias(br, &w->alias_io, PCI_BASE_ADDRESS_SPACE_IO, "pci_bridge_io",
                          &br->address_space_io, parent->address_space_io, cmd & PCI_COMMAND_IO);
    pci_bridge_init_vga_aliases(br, w->alias_vga);
    return w;
}

void pci_bridge_region_del(PCIBridge *br, PCIBridgeWindows *w)
{
    PCIDevice *pd = &br->parent_obj;
    PCIBus *parent = pci_get_bus(pd);

    memory_region_del_subregion(parent->address_space_io, &w->alias_io);
    memory_region_del_subregion(parent->address_space_mem, &w->alias_mem);
    memory_region_del_subregion(parent->address_space_mem, &w->alias_pref_mem);
    pci_unregister_vga(pd);
}

void pci_bridge_windows_free_rcu(RcuHead *head)
{
    g_free(container_of(head, PCIBridgeWindows, rcu));
}

// The aliases go at once; their storage outlives the old flat views, which
// are released on the same queue before it.
void pci_bridge_region_cleanup(PCIBridge *br, PCIBridgeWindows *w)
{
    object_unparent(OBJECT(&w->alias_io));
    object_unparent(OBJECT(&w->alias_mem));
    object_unparent(OBJECT(&w->alias_pref_mem));
    object_unparent(OBJECT(&w->alias_vga[PCI_VGA_IO_LO]));
    object_unparent(OBJECT(&w->alias_vga[PCI_VGA_IO_HI]));
    object_unparent(OBJECT(&w->alias_vga[PCI_VGA_MEM]));
    call_rcu(&w->rcu, pci_bridge_windows_free_rcu);
}

// The exit step takes the secondary bus with the devices on it.
void pci_bridge_class_init(ObjectClass *klass, void *)
{
    DEVICE_CLASS(klass)->unrealize_destroys_buses = true;
}

const TypeRegistration pci_bridge_type_info = {
    .name = TYPE_PCI_BRIDGE,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(PCIBridge),
    .abstract = true,
    .class_init = pci_bridge_class_init,
};

void pci_bridge_register_types()
{
    type_register_static(&pci_bridge_type_info);
}

} // namespace

namespace {

// Where one end of the windows stands: the base registers or the limit
// registers.
struct WindowRegs {
    int io;
    int io_upper16;
    int pref;
    int pref_upper32;
    int mem;
};

constexpr WindowRegs window_base_regs = {PCI_IO_BASE, PCI_IO_BASE_UPPER16, PCI_PREF_MEMORY_BASE,
                                         PCI_PREF_BASE_UPPER32, PCI_MEMORY_BASE};
constexpr WindowRegs window_limit_regs = {PCI_IO_LIMIT, PCI_IO_LIMIT_UPPER16, PCI_PREF_MEMORY_LIMIT,
                                          PCI_PREF_LIMIT_UPPER32, PCI_MEMORY_LIMIT};

// The window end that regs hold, as its registers give it: the low address
// bits are 0, also for a limit.  The upper halves count only where the low
// register announces the wide type.
uint64_t window_end(const uint8_t *config, uint8_t type, const WindowRegs &regs)
{
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        uint64_t end = uint64_t(config[regs.io] & PCI_IO_RANGE_MASK) << 8;
        if (config[regs.io] & PCI_IO_RANGE_TYPE_32) {
            end |= uint64_t(pci_get_word(config + regs.io_upper16)) << 16;
        }
        return end;
    }
    if (type & PCI_BASE_ADDRESS_MEM_PREFETCH) {
        uint16_t reg = pci_get_word(config + regs.pref);
        uint64_t end = uint64_t(reg & PCI_PREF_RANGE_MASK) << 16;
        if (reg & PCI_PREF_RANGE_TYPE_64) {
            end |= uint64_t(pci_get_long(config + regs.pref_upper32)) << 32;
        }
        return end;
    }
    return uint64_t(pci_get_word(config + regs.mem) & PCI_MEMORY_RANGE_MASK) << 16;
}

} // namespace

uint64_t pci_bridge_get_base(const PCIDevice *bridge, uint8_t type)
{
    return window_end(bridge->config, type, window_base_regs);
}

// A limit covers its last 4 KiB (I/O) or 1 MiB (memory) granule.
uint64_t pci_bridge_get_limit(const PCIDevice *bridge, uint8_t type)
{
    uint64_t granule = (type & PCI_BASE_ADDRESS_SPACE_IO) ? 0xfff : 0xfffff;
    return window_end(bridge->config, type, window_limit_regs) | granule;
}

PCIBus *pci_bridge_get_sec_bus(PCIBridge *br)
{
    return &br->sec_bus;
}

PCIDevice *pci_bridge_get_device(PCIBus *bus)
{
    return bus->parent_dev;
}

void pci_bridge_update_mappings(PCIBridge *br)
{
    PCIBridgeWindows *w = br->windows;

    // The guest sees the old windows or the new ones, never a mix; the old
    // aliases are released only once the new ones are in place.
    memory_region_transaction_begin();
    pci_bridge_region_del(br, w);
    br->windows = pci_bridge_region_init(br);
    memory_region_transaction_commit();
    pci_bridge_region_cleanup(br, w);
}

void pci_bridge_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    PCIBridge *s = PCI_BRIDGE(d);
    uint16_t oldctl = pci_get_word(d->config + PCI_BRIDGE_CONTROL);

    pci_default_write_config(d, address, val, len);

    // The command word, the I/O base and limit, the memory, prefetchable
    // and upper-half registers (0x20-0x33), and bridge control.
    if (ranges_overlap(address, uint64_t(len), PCI_COMMAND, 2) ||
        ranges_overlap(address, uint64_t(len), PCI_IO_BASE, 2) ||
        ranges_overlap(address, uint64_t(len), PCI_MEMORY_BASE,
                       PCI_IO_LIMIT_UPPER16 + 2 - PCI_MEMORY_BASE) ||
        ranges_overlap(address, uint64_t(len), PCI_BRIDGE_CONTROL, 2)) {
        pci_bridge_update_mappings(s);
    }

    uint16_t newctl = pci_get_word(d->config + PCI_BRIDGE_CONTROL);
    // Only the rising edge of the bit resets the secondary side.
    if (~oldctl & newctl & PCI_BRIDGE_CTL_BUS_RESET) {
        zbus_reset_all(BUS(&s->sec_bus));
    }
}

void pci_bridge_disable_base_limit(PCIDevice *dev)
{
    uint8_t *conf = dev->config;

    conf[PCI_IO_BASE] |= PCI_IO_RANGE_MASK;
    conf[PCI_IO_LIMIT] &= uint8_t(~PCI_IO_RANGE_MASK);
    pci_word_set_mask(conf + PCI_MEMORY_BASE, PCI_MEMORY_RANGE_MASK);
    pci_word_clear_mask(conf + PCI_MEMORY_LIMIT, PCI_MEMORY_RANGE_MASK);
    pci_word_set_mask(conf + PCI_PREF_MEMORY_BASE, PCI_PREF_RANGE_MASK);
    pci_word_clear_mask(conf + PCI_PREF_MEMORY_LIMIT, PCI_PREF_RANGE_MASK);
    pci_set_long(conf + PCI_PREF_BASE_UPPER32, 0);
    pci_set_long(conf + PCI_PREF_LIMIT_UPPER32, 0);
}

// The windows keep their type bits; they are not rebuilt here.
void pci_bridge_reset(Device *dev)
{
    PCIDevice *pci_dev = PCI_DEVICE(dev);
    uint8_t *conf = pci_dev->config;

    conf[PCI_PRIMARY_BUS] = 0;
    conf[PCI_SECONDARY_BUS] = 0;
    conf[PCI_SUBORDINATE_BUS] = 0;
    conf[PCI_SEC_LATENCY_TIMER] = 0;
    conf[PCI_IO_BASE] &= uint8_t(~PCI_IO_RANGE_MASK);
    conf[PCI_IO_LIMIT] &= uint8_t(~PCI_IO_RANGE_MASK);
    pci_word_clear_mask(conf + PCI_MEMORY_BASE, PCI_MEMORY_RANGE_MASK);
    pci_word_clear_mask(conf + PCI_MEMORY_LIMIT, PCI_MEMORY_RANGE_MASK);
    pci_word_clear_mask(conf + PCI_PREF_MEMORY_BASE, PCI_PREF_RANGE_MASK);
    pci_word_clear_mask(conf + PCI_PREF_MEMORY_LIMIT, PCI_PREF_RANGE_MASK);
    pci_set_long(conf + PCI_PREF_BASE_UPPER32, 0);
    pci_set_long(conf + PCI_PREF_LIMIT_UPPER32, 0);
    pci_set_word(conf + PCI_BRIDGE_CONTROL, 0);
}

void pci_bridge_initfn(PCIDevice *dev, const char *typename_)
{
    PCIBus *parent = pci_get_bus(dev);
    PCIBridge *br = PCI_BRIDGE(dev);
    PCIBus *sec_bus = &br->sec_bus;

    // Realized before: the spaces the last realize made go once no reader
    // of the old views can see them.
    if (OBJECT(&br->address_space_mem)->parent) {
        drain_call_rcu();
        object_unparent(OBJECT(&br->address_space_mem));
        object_unparent(OBJECT(&br->address_space_io));
    }
    pci_word_set_mask(dev->config + PCI_STATUS, PCI_STATUS_66MHZ | PCI_STATUS_FAST_BACK);
    pci_config_set_class(dev->config, PCI_CLASS_BRIDGE_PCI);
    dev->config[PCI_HEADER_TYPE] = uint8_t(
        (dev->config[PCI_HEADER_TYPE] & PCI_HEADER_TYPE_MULTI_FUNCTION) | PCI_HEADER_TYPE_BRIDGE);
    pci_set_word(dev->config + PCI_SEC_STATUS, PCI_STATUS_66MHZ | PCI_STATUS_FAST_BACK);

    // Users can then name the secondary bus by the bridge's id.
    if (!br->bus_name && dev->zdev.id && *dev->zdev.id) {
        br->bus_name = dev->zdev.id;
    }

    zbus_init(sec_bus, sizeof(br->sec_bus), typename_, DEVICE(dev), br->bus_name);
    sec_bus->parent_dev = dev;
    sec_bus->map_irq = br->map_irq ? br->map_irq : pci_swizzle_map_irq_fn;
    sec_bus->address_space_mem = &br->address_space_mem;
    memory_region_init(&br->address_space_mem, OBJECT(br), "pci_bridge_pci", UINT64_MAX);
    sec_bus->address_space_io = &br->address_space_io;
    memory_region_init(&br->address_space_io, OBJECT(br), "pci_bridge_io", 0xffffffff);
    br->windows = pci_bridge_region_init(br);
    sec_bus->child.first = nullptr;
    ilist_insert_head<&PCIBus::sibling>(&parent->child, sec_bus);
}

void pci_bridge_exitfn(PCIDevice *pci_dev)
{
    PCIBridge *s = PCI_BRIDGE(pci_dev);

    g_assert(ilist_empty(&s->sec_bus.child));
    ilist_remove<&PCIBus::sibling>(&s->sec_bus);
    pci_bridge_region_del(s, s->windows);
    pci_bridge_region_cleanup(s, s->windows);
    s->windows = nullptr;
    // The secondary bus is made again by the next realize: it leaves the
    // bridge's bus list and its children now.  Its two spaces may still be
    // seen by readers of the old views: they go at the next realize.
    object_unparent(OBJECT(&s->sec_bus));
}

void pci_bridge_map_irq(PCIBridge *br, const char *bus_name, pci_map_irq_fn map_irq)
{
    br->map_irq = map_irq;
    br->bus_name = bus_name;
}

int pci_bridge_ssvid_init(PCIDevice *dev, uint8_t offset, uint16_t svid, uint16_t ssid,
                          Error **errp)
{
    int pos = pci_add_capability(dev, PCI_CAP_ID_SSVID, offset, PCI_SSVID_SIZEOF, errp);
    if (pos < 0) {
        return pos;
    }
    pci_set_word(dev->config + pos + PCI_SSVID_SVID, svid);
    pci_set_word(dev->config + pos + PCI_SSVID_SSID, ssid);
    return pos;
}

int pci_bridge_zyva_reserve_cap_init(PCIDevice *dev, int cap_offset, uint32_t bus_reserve,
                                     uint64_t io_reserve, uint64_t mem_non_pref_reserve,
                                     uint64_t mem_pref_32_reserve, uint64_t mem_pref_64_reserve,
                                     Error **errp)
{
    constexpr uint64_t NONE = PCI_BRIDGE_RES_RESERVE_NONE;

    if (mem_pref_32_reserve != NONE && mem_pref_64_reserve != NONE) {
        error_set_generic(errp, "PCI resource reserve cap: PREF32 and PREF64 conflict");
        return -EINVAL;
    }
    if (mem_non_pref_reserve != NONE && mem_non_pref_reserve >= (1ull << 32)) {
        error_set_generic(errp, "PCI resource reserve cap: mem-reserve must be less than 4G");
        return -EINVAL;
    }
    if (mem_pref_32_reserve != NONE && mem_pref_32_reserve >= (1ull << 32)) {
        error_set_generic(errp, "PCI resource reserve cap: pref32-reserve  must be less than 4G");
        return -EINVAL;
    }
    if (bus_reserve == PCI_BRIDGE_RES_RESERVE_NONE32 && io_reserve == NONE &&
        mem_non_pref_reserve == NONE && mem_pref_32_reserve == NONE &&
        mem_pref_64_reserve == NONE) {
        return 0;
    }

    int offset =
        pci_add_capability(dev, PCI_CAP_ID_VNDR, uint8_t(cap_offset), RESERVE_CAP_SIZE, errp);
    if (offset < 0) {
        return offset;
    }
    uint8_t *cap = dev->config + offset;
    cap[RESERVE_CAP_LEN] = RESERVE_CAP_SIZE;
    cap[RESERVE_CAP_TYPE_OFF] = RESERVE_CAP_TYPE;
    pci_set_long(cap + RESERVE_CAP_BUS, bus_reserve);
    pci_set_quad(cap + RESERVE_CAP_IO, io_reserve);
    // The 32-bit fields show a reserve that is not given as all ones too.
    pci_set_long(cap + RESERVE_CAP_MEM, uint32_t(mem_non_pref_reserve));
    pci_set_long(cap + RESERVE_CAP_PREF32, uint32_t(mem_pref_32_reserve));
    pci_set_quad(cap + RESERVE_CAP_PREF64, mem_pref_64_reserve);
    return 0;
}

type_init(pci_bridge_register_types)
