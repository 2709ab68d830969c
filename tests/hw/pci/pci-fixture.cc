// The PCI test machine: a host bridge, its root bus and the test functions.
#include "util/osdep.h"

#include "pci-fixture.h"

#include <mutex>
#include <vector>

#include "hw/zdev-properties.h"
#include "exec/cpu-common.h"
#include "sysemu/runstate.h"
#include "util/main-loop.h"
#include "take-error.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"

// Builds the PCI machine that each test runs on and registers the function types that tests plug
// into it. SetUp takes the iothread lock, then creates the regions, their address spaces, the host
// bridge and the root bus; TearDown dismantles them and drops the lock last. In between, add and
// add_with create and realize functions on a bus, and mem_read and io_read show where their BARs
// respond. Interrupts that reach the root bus land in tp_sink_calls, a global that SetUp empties
// so that one test does not see another's calls.
std::vector<std::pair<int, int>> tp_sink_calls;

namespace {

// The opaque is an integer tag, not a pointer, and is never dereferenced. A read at offset 4 of
// the region tagged 0x11000000 answers 0x11000004, so one value shows both which region was hit
// and at what offset.
uint64_t tag_read(void *opaque, hwaddr addr, unsigned size)
{
    return reinterpret_cast<uintptr_t>(opaque) + addr;
}

void tag_write(void *opaque, hwaddr addr, uint64_t data, unsigned size) {}

} // namespace

const MemoryRegionOps tp_tag_ops = {
    .read = tag_read,
    .write = tag_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

namespace {

void *tag(uint64_t t)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(t));
}

void tp_sink(void *opaque, int pin, int level)
{
    tp_sink_calls.emplace_back(pin, level);
}

// Ignores the slot, so the pin the sink records is the pin that arrived at the root bus. Any
// rotation seen in tp_sink_calls therefore comes from a bridge's swizzle.
int tp_map_identity(PCIDevice *dev, int pin)
{
    return pin;
}

// ---- tp-dev ----

void tp_dev_init(Object *obj)
{
    auto *s = reinterpret_cast<TpDev *>(obj);
    // The regions are set up at instance creation with the device as owner; tp_dev_realize only
    // attaches them to BARs.
    memory_region_init_io(&s->mmio, obj, &tp_tag_ops, tag(TP_MMIO_TAG), "tp-mmio", 0x1000);
    memory_region_init_io(&s->io, obj, &tp_tag_ops, tag(TP_IO_TAG), "tp-io", 8);
    memory_region_init_io(&s->mmio64, obj, &tp_tag_ops, tag(TP_MMIO64_TAG), "tp-mmio64", 0x100000);
    memory_region_init_io(&s->rom_bar, obj, &tp_tag_ops, tag(TP_ROM_TAG), "tp-rom", 0x800);
}

void tp_dev_realize(PCIDevice *dev, Error **errp)
{
    auto *s = reinterpret_cast<TpDev *>(dev);
    // The register counts from 1 (INTA#) while the sink's pins count from 0, so this function's
    // interrupt shows up as pin 0.
    dev->config[PCI_INTERRUPT_PIN] = 1;
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);
    pci_register_bar(dev, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    // A 64-bit BAR takes two registers, so this one also uses up BAR 3.
    pci_register_bar(dev, 2, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH,
                     &s->mmio64);
    pci_register_bar(dev, PCI_ROM_SLOT, 0, &s->rom_bar);
}

void tp_dev_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = tp_dev_realize;
    k->vendor_id = 0x1234;
    k->device_id = 0x5678;
    k->revision = 3;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
}

void tp_bare_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = 0x1234;
    k->device_id = 0x0001;
    k->class_id = PCI_CLASS_SYSTEM_OTHER;
    k->subsystem_vendor_id = 0xabcd;
    k->subsystem_id = 0x0042;
}

// ---- tp-bridge ----

void tp_bridge_realize(PCIDevice *dev, Error **errp)
{
    auto *s = reinterpret_cast<TpBridge *>(dev);
    PCIBus *parent = pci_get_bus(dev);

    // Switches the header layout to type 1 but keeps the multifunction bit: 0x80 becomes 0x81.
    dev->config[PCI_HEADER_TYPE] =
        (dev->config[PCI_HEADER_TYPE] & PCI_HEADER_TYPE_MULTI_FUNCTION) | PCI_HEADER_TYPE_BRIDGE;
    // The bus is embedded in TpBridge, so it is initialised in place and lives exactly as long as
    // the device.
    zbus_init(&s->sec_bus, sizeof(s->sec_bus), TYPE_PCI_BUS, DEVICE(dev), nullptr);
    s->sec_bus.parent_dev = dev;
    s->sec_bus.map_irq = pci_swizzle_map_irq_fn;
    // With the parent's regions shared, BARs of functions behind the bridge map straight into the
    // spaces that mem_read and io_read use.
    s->sec_bus.address_space_mem = parent->address_space_mem;
    s->sec_bus.address_space_io = parent->address_space_io;
    ilist_insert_head<&PCIBus::sibling>(&parent->child, &s->sec_bus);
}

void tp_bridge_exit(PCIDevice *dev)
{
    auto *s = reinterpret_cast<TpBridge *>(dev);
    // The list link sits inside the device's own memory, so it must be removed before the device
    // is freed or the parent's child list would dangle.
    ilist_remove<&PCIBus::sibling>(&s->sec_bus);
}

void tp_bridge_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = tp_bridge_realize;
    k->exit = tp_bridge_exit;
    k->vendor_id = 0x1b36;
    k->device_id = 0x0001;
    k->class_id = PCI_CLASS_BRIDGE_PCI;
    k->is_bridge = 1;
}

// ---- tp-nic ----

const DeviceProperty tp_nic_props[] = {
    DEFINE_PROP_MACADDR("mac", TpDev, mac),
    DEFINE_PROP_END_OF_LIST(),
};

void tp_nic_class_init(ObjectClass *klass, void *data)
{
    // Realize, IDs and instance size are inherited from "tp-dev"; only the device class settings
    // are added here.
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->user_creatable = true;
    dc->categories |= 1ul << DEVICE_CATEGORY_NETWORK;
    device_class_set_props(dc, tp_nic_props);
}

// ---- tp-host ----

void tp_host_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->user_creatable = false;
}

// The empty entry ends each interface list.
const InterfaceRegistration conventional[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
const InterfaceRegistration express[] = {{INTERFACE_PCIE_DEVICE}, {}};

const TypeRegistration tp_types[] = {
    {
        .name = TYPE_TP_HOST,
        .parent = TYPE_PCI_HOST_BRIDGE,
        .instance_size = sizeof(PCIHostBridge),
        .class_init = tp_host_class_init,
    },
    {
        .name = TYPE_TP_DEV,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(TpDev),
        .instance_init = tp_dev_init,
        .class_init = tp_dev_class_init,
        .interfaces = conventional,
    },
    {
        // Not derived from "tp-dev": it would inherit the conventional
        // interface too.
        .name = TYPE_TP_PCIE_DEV,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(TpDev),
        .instance_init = tp_dev_init,
        .class_init = tp_dev_class_init,
        .interfaces = express,
    },
    {
        .name = TYPE_TP_BARE,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(TpDev),
        .class_init = tp_bare_class_init,
        .interfaces = conventional,
    },
    {
        .name = TYPE_TP_BRIDGE,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(TpBridge),
        .class_init = tp_bridge_class_init,
        .interfaces = conventional,
    },
    {
        .name = TYPE_TP_NIC,
        .parent = TYPE_TP_DEV,
        .class_init = tp_nic_class_init,
    },
};

void tp_register_types()
{
    type_register_static_array(tp_types, ARRAY_SIZE(tp_types));
}

} // namespace

type_init(tp_register_types)

    void tp_machine_done()
{
    // The effect lasts for the whole process, so tests that run later start with the notifiers
    // already run.
    static std::once_flag once;
    std::call_once(once, [] { zyva_run_machine_init_done_notifiers(); });
}

void PciTest::SetUp()
{
    static std::once_flag once;
    zdev_test_init();
    // Held through the test body until the end of TearDown, so tests run as if on the main loop's
    // thread.
    zyva_mutex_lock_iothread();
    std::call_once(once, [] { exec_memory_init(); });
    tp_sink_calls.clear();

    mem = static_cast<MemoryRegion *>(g_malloc0(sizeof(MemoryRegion)));
    io = static_cast<MemoryRegion *>(g_malloc0(sizeof(MemoryRegion)));
    memory_region_init(mem, nullptr, "tp-pci-mem", UINT64_MAX);
    memory_region_init(io, nullptr, "tp-pci-io", 0x10000);
    mem_as = g_new0(AddressSpace, 1);
    io_as = g_new0(AddressSpace, 1);
    address_space_init(mem_as, mem, "tp-pci-mem");
    address_space_init(io_as, io, "tp-pci-io");

    host = PCI_HOST_BRIDGE(zdev_create(nullptr, TYPE_TP_HOST));
    bus = pci_register_root_bus(DEVICE(host), nullptr, tp_sink, tp_map_identity, nullptr, mem, io,
                                0, 4, TYPE_PCI_BUS);
    host->bus = bus;
    zdev_realize_or_exit(DEVICE(host));
}

void PciTest::TearDown()
{
    // The host and what hangs off it go first, while the address spaces they are mapped into still
    // exist.
    pci_host_bus_unregister(DEVICE(host));
    object_unparent(OBJECT(host));
    address_space_destroy(mem_as);
    address_space_destroy(io_as);
    // The spaces and regions stay, reachable from here: deferred
    // flat-view releases may still reference them.
    static auto *retired = new std::vector<void *>;
    retired->insert(retired->end(), {mem_as, io_as, mem, io});
    // The functions go once the views that reference their regions are
    // released: within the test, however late the RCU thread runs.
    drain_call_rcu();
    zyva_mutex_unlock_iothread();
}

PCIDevice *PciTest::add(const char *type, int devfn, PCIBus *on, bool multifunction)
{
    // The root bus stands in when no bus is given. A devfn of -1 lets the bus pick a free slot.
    PCIDevice *dev = pci_create_multifunction(on ? on : bus, devfn, multifunction, type);
    Error *err = nullptr;
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    // Overwritten on every call, so it is empty after a success and describes only the latest add.
    last_error = take_error(err);
    if (!last_error.empty()) {
        // A failed realize has already unparented the adopted device.
        return nullptr;
    }
    return dev;
}

PCIDevice *PciTest::add_with(const char *type, int devfn, const char *prop, const char *value,
                             PCIBus *on)
{
    PCIDevice *dev = pci_create(on ? on : bus, devfn, type);
    Error *err = nullptr;
    // Set before realize because realize consumes the properties. A value that fails to parse
    // marks the test as failed but does not stop it.
    object_property_parse(OBJECT(dev), value, prop, &err);
    EXPECT_EQ(take_error(err), "");
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    last_error = take_error(err);
    if (!last_error.empty()) {
        // A failed realize has already unparented the adopted device.
        return nullptr;
    }
    return dev;
}

void PciTest::set_bus_numbers(PCIDevice *bridge, uint8_t primary, uint8_t secondary,
                              uint8_t subordinate)
{
    // Goes through the config write handler one byte at a time, as a guest would. A bridge on bus
    // 0 leading to buses 1 and 2 takes 0, 1, 2.
    cfg_write(bridge, PCI_PRIMARY_BUS, primary, 1);
    cfg_write(bridge, PCI_SECONDARY_BUS, secondary, 1);
    cfg_write(bridge, PCI_SUBORDINATE_BUS, subordinate, 1);
}

PCIBus *PciTest::secondary_bus(PCIDevice *bridge)
{
    // The cast is unchecked, so the argument must be a "tp-bridge". The bus belongs to the bridge;
    // callers must not free it.
    return &reinterpret_cast<TpBridge *>(bridge)->sec_bus;
}

uint32_t PciTest::mem_read(uint64_t addr)
{
    MemTxResult r;
    return address_space_ldl(mem_as, addr, MEMTXATTRS_UNSPECIFIED, &r);
}

uint32_t PciTest::io_read(uint64_t addr)
{
    // Only one byte is read, so offset 3 of the "tp-io" region gives 0x03, the low byte of 0x2203.
    // The transaction result is dropped.
    MemTxResult r;
    return address_space_ldub(io_as, addr, MEMTXATTRS_UNSPECIFIED, &r);
}
