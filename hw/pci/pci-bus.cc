// PCI buses and the life of a function on them: the bus and device types,
// root buses and the host-bridge list, registration of a function in its
// slot, realize and unrealize, the option ROM, bus-number lookup, walks,
// device paths and the monitor's device lines.
#include "util/osdep.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>

#include "exec/address-spaces.h"
#include "hw/pci/pci_host.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "monitor/monitor.h"
#include "pci-internal.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/rcu.h"
#include "util/module.h"

namespace {

// Every host bridge that owns a root bus, the newest first.
IListHead<PCIHostBridge> pci_host_bridges;

// ---- Saved state of a bus ----

// The loaded counts are checked but not trusted: the bus's section may
// come before its functions' (it is registered first), so the counts are
// rebuilt from the functions' pin levels when the machine starts, once
// every section is in whatever their order, and again at reset.
int pcibus_post_load(void *opaque, int version_id)
{
    PCIBus *bus = static_cast<PCIBus *>(opaque);
    for (int i = 0; i < bus->nirq; i++) {
        if (bus->irq_count[i] < 0) {
            error_report("PCIBUS: pin %d has a negative interrupt count %d", i,
                         bus->irq_count[i]);
            return -EINVAL;
        }
    }
    return 0;
}

void pci_bus_vm_change(void *opaque, int running, RunState state)
{
    if (running) {
        pci_bus_rebuild_irq_counts(static_cast<PCIBus *>(opaque));
    }
}

const VMStateField vmstate_pcibus_fields[] = {
    VMSTATE_INT32_EQUAL(nirq, PCIBus),
    VMSTATE_VARRAY_INT32(irq_count, PCIBus, nirq, 0, vmstate_info_int32, int32_t),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_pcibus = {
    .name = "PCIBUS",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = pcibus_post_load,
    .fields = vmstate_pcibus_fields,
};

// ---- Bus class ----

void pci_bus_machine_done(Notifier *notifier, void *data)
{
    PCIBus *bus = container_of(notifier, PCIBus, machine_done);
    for (int i = 0; i < PCI_DEVFN_MAX; ++i) {
        if (bus->devices[i]) {
            pci_init_bus_master(bus->devices[i]);
        }
    }
}

void pci_bus_realize(Bus *zbus, Error **errp)
{
    PCIBus *bus = PCI_BUS(zbus);
    bus->machine_done.notify = pci_bus_machine_done;
    zyva_add_machine_init_done_notifier(&bus->machine_done);
    vmstate_register(nullptr, -1, &vmstate_pcibus, bus);
    bus->vm_change = zyva_add_vm_change_state_handler(pci_bus_vm_change, bus);
}

bool pcibus_is_root(PCIBus *bus);

void pci_bus_unrealize(Bus *zbus, Error **errp)
{
    PCIBus *bus = PCI_BUS(zbus);
    zyva_remove_machine_init_done_notifier(&bus->machine_done);
    vmstate_unregister(nullptr, &vmstate_pcibus, bus);
    zyva_del_vm_change_state_handler(bus->vm_change);
    bus->vm_change = nullptr;
    // A host bridge that goes takes its root bus with it: the list must
    // not keep the host.
    Device *parent = zbus->parent;
    if (pcibus_is_root(bus) && parent &&
        object_dynamic_cast(OBJECT(parent), TYPE_PCI_HOST_BRIDGE)) {
        pci_host_bus_unregister(parent);
    }
}

bool pcibus_is_root(PCIBus *bus)
{
    return !bus->parent_dev;
}

int pcibus_num(PCIBus *bus)
{
    if (pcibus_is_root(bus)) {
        return 0;
    }
    return bus->parent_dev->config[PCI_SECONDARY_BUS];
}

uint16_t pcibus_numa_node(PCIBus *bus)
{
    // No NUMA node.
    return 128;
}

void pci_bus_dev_print(Monitor *mon, Device *dev, int indent);
char *pci_bus_get_dev_path(Device *dev);
char *pci_bus_get_fw_dev_path(Device *dev);

void pci_bus_class_init(ObjectClass *klass, void *data)
{
    BusClass *k = BUS_CLASS(klass);
    PCIBusClass *pbc = PCI_BUS_CLASS(klass);

    k->print_dev = pci_bus_dev_print;
    k->get_dev_path = pci_bus_get_dev_path;
    k->get_fw_dev_path = pci_bus_get_fw_dev_path;
    k->reset = pci_bus_reset;
    k->realize = pci_bus_realize;
    k->unrealize = pci_bus_unrealize;

    pbc->is_root = pcibus_is_root;
    pbc->bus_num = pcibus_num;
    pbc->numa_node = pcibus_numa_node;
}

void pci_bus_finalize(Object *obj)
{
    PCIBus *bus = PCI_BUS(obj);
    g_free(bus->irq_count);
    bus->irq_count = nullptr;
}

// ---- Device class ----

void pci_zdev_realize(Device *zdev, Error **errp);
void pci_zdev_unrealize(Device *zdev, Error **errp);

const DeviceProperty pci_props[] = {
    DEFINE_PROP_PCI_DEVFN("addr", PCIDevice, devfn, -1),
    DEFINE_PROP_STRING("romfile", PCIDevice, romfile),
    DEFINE_PROP_UINT32("rombar", PCIDevice, rom_bar, 1),
    DEFINE_PROP_BIT("multifunction", PCIDevice, cap_present, ZYVA_PCI_CAP_MULTIFUNCTION_BITNR,
                    false),
    DEFINE_PROP_BIT("command_serr_enable", PCIDevice, cap_present, ZYVA_PCI_CAP_SERR_BITNR, true),
    DEFINE_PROP_BIT("x-pcie-lnksta-dllla", PCIDevice, cap_present, ZYVA_PCIE_LNKSTA_DLLLA_BITNR,
                    true),
    DEFINE_PROP_BIT("x-pcie-extcap-init", PCIDevice, cap_present, ZYVA_PCIE_EXTCAP_INIT_BITNR,
                    true),
    DEFINE_PROP_END_OF_LIST(),
};

void pci_device_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *k = DEVICE_CLASS(klass);

    k->realize = pci_zdev_realize;
    k->unrealize = pci_zdev_unrealize;
    k->bus_type = TYPE_PCI_BUS;
    device_class_set_props(k, pci_props);
}

void pci_device_class_base_init(ObjectClass *klass, void *data)
{
    if (object_class_is_abstract(klass)) {
        return;
    }
    [[maybe_unused]] ObjectClass *conventional =
        object_class_dynamic_cast(klass, INTERFACE_CONVENTIONAL_PCI_DEVICE);
    [[maybe_unused]] ObjectClass *pcie = object_class_dynamic_cast(klass, INTERFACE_PCIE_DEVICE);
    assert(conventional || pcie);
}

const TypeRegistration pci_types[] = {
    {
        .name = TYPE_PCI_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(PCIBus),
        .instance_finalize = pci_bus_finalize,
        .class_size = sizeof(PCIBusClass),
        .class_init = pci_bus_class_init,
    },
    {
        .name = TYPE_PCIE_BUS,
        .parent = TYPE_PCI_BUS,
    },
    {
        .name = INTERFACE_CONVENTIONAL_PCI_DEVICE,
        .parent = TYPE_INTERFACE,
    },
    {
        .name = INTERFACE_PCIE_DEVICE,
        .parent = TYPE_INTERFACE,
    },
    {
        .name = TYPE_PCI_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(PCIDevice),
        .abstract = true,
        .class_size = sizeof(PCIDeviceClass),
        .class_init = pci_device_class_init,
        .class_base_init = pci_device_class_base_init,
    },
};

void pci_register_types()
{
    type_register_static_array(pci_types, ARRAY_SIZE(pci_types));
}

// ---- Root buses ----

void pci_root_bus_setup(PCIBus *bus, Device *parent, MemoryRegion *address_space_mem,
                        MemoryRegion *address_space_io, uint8_t devfn_min)
{
    assert(PCI_FUNC(devfn_min) == 0);
    bus->devfn_min = devfn_min;
    bus->slot_reserved_mask = 0;
    bus->address_space_mem = address_space_mem;
    bus->address_space_io = address_space_io;
    bus->child.first = nullptr;
    pci_host_bus_register(parent);
}

// ---- Registration ----

bool pci_bus_devfn_available(PCIBus *bus, int devfn)
{
    return !bus->devices[devfn];
}

bool pci_bus_devfn_reserved(PCIBus *bus, int devfn)
{
    return bus->slot_reserved_mask & (1u << PCI_SLOT(devfn));
}

// Function 0 of a slot must say multifunction before other functions of
// the slot may appear, and a single-function device fills its slot.
void pci_init_multifunction(PCIBus *bus, PCIDevice *dev, Error **errp)
{
    uint8_t slot = static_cast<uint8_t>(PCI_SLOT(dev->devfn));

    if (dev->cap_present & ZYVA_PCI_CAP_MULTIFUNCTION) {
        dev->config[PCI_HEADER_TYPE] |= PCI_HEADER_TYPE_MULTI_FUNCTION;
    }
    if (PCI_FUNC(dev->devfn)) {
        PCIDevice *f0 = bus->devices[PCI_DEVFN(slot, 0)];
        if (f0 && !(f0->cap_present & ZYVA_PCI_CAP_MULTIFUNCTION)) {
            error_set_generic(errp,
                              "PCI: single function device can't be populated in function "
                              "%x.%x",
                              slot, PCI_FUNC(dev->devfn));
        }
        return;
    }
    if (dev->cap_present & ZYVA_PCI_CAP_MULTIFUNCTION) {
        return;
    }
    for (unsigned func = 1; func < PCI_FUNC_MAX; ++func) {
        if (bus->devices[PCI_DEVFN(slot, func)]) {
            error_set_generic(errp,
                              "PCI: %x.0 indicates single function, but %x.%x is already "
                              "populated.",
                              slot, slot, func);
            return;
        }
    }
}

void pci_config_alloc(PCIDevice *pci_dev)
{
    uint32_t config_size = pci_config_size(pci_dev);
    pci_dev->config = static_cast<uint8_t *>(g_malloc0(config_size));
    pci_dev->cmask = static_cast<uint8_t *>(g_malloc0(config_size));
    pci_dev->wmask = static_cast<uint8_t *>(g_malloc0(config_size));
    pci_dev->w1cmask = static_cast<uint8_t *>(g_malloc0(config_size));
    pci_dev->used = static_cast<uint8_t *>(g_malloc0(config_size));
}

void pci_config_free(PCIDevice *pci_dev)
{
    g_free(pci_dev->config);
    g_free(pci_dev->cmask);
    g_free(pci_dev->wmask);
    g_free(pci_dev->w1cmask);
    g_free(pci_dev->used);
    pci_dev->config = pci_dev->cmask = pci_dev->wmask = pci_dev->w1cmask = pci_dev->used = nullptr;
}

// ---- Paths and printing ----

PCIHostBridge *pci_host_of_root_bus(PCIBus *rootbus)
{
    Device *parent = rootbus->zbus.parent;
    if (!parent || !object_dynamic_cast(OBJECT(parent), TYPE_PCI_HOST_BRIDGE)) {
        return nullptr;
    }
    return PCI_HOST_BRIDGE(parent);
}

} // namespace

PCIBus *pci_root_bus_new(Device *parent, const char *name, MemoryRegion *address_space_mem,
                         MemoryRegion *address_space_io, uint8_t devfn_min, const char *typename_)
{
    PCIBus *bus = PCI_BUS(zbus_create(typename_, parent, name));
    pci_root_bus_setup(bus, parent, address_space_mem, address_space_io, devfn_min);
    return bus;
}

void pci_root_bus_init(PCIBus *bus, size_t bus_size, Device *parent, const char *name,
                       MemoryRegion *address_space_mem, MemoryRegion *address_space_io,
                       uint8_t devfn_min, const char *typename_)
{
    zbus_init(bus, bus_size, typename_, parent, name);
    pci_root_bus_setup(bus, parent, address_space_mem, address_space_io, devfn_min);
}

PCIBus *pci_register_root_bus(Device *parent, const char *name, pci_set_irq_fn set_irq,
                              pci_map_irq_fn map_irq, void *irq_opaque,
                              MemoryRegion *address_space_mem, MemoryRegion *address_space_io,
                              uint8_t devfn_min, int nirq, const char *typename_)
{
    PCIBus *bus =
        pci_root_bus_new(parent, name, address_space_mem, address_space_io, devfn_min, typename_);
    pci_bus_irqs(bus, set_irq, map_irq, irq_opaque, nirq);
    return bus;
}

void pci_host_bus_register(Device *host)
{
    if (!object_dynamic_cast(OBJECT(host), TYPE_PCI_HOST_BRIDGE)) {
        // Only host bridges are listed; a root bus below another kind of
        // device (an expander) is reached through its parent's bus.
        return;
    }
    PCIHostBridge *host_bridge = PCI_HOST_BRIDGE(host);
    if (!ilist_is_linked<&PCIHostBridge::next>(host_bridge)) {
        ilist_insert_head<&PCIHostBridge::next>(&pci_host_bridges, host_bridge);
    }
}

void pci_host_bus_unregister(Device *host)
{
    PCIHostBridge *host_bridge = PCI_HOST_BRIDGE(host);
    if (ilist_is_linked<&PCIHostBridge::next>(host_bridge)) {
        ilist_remove<&PCIHostBridge::next>(host_bridge);
    }
}

PCIHostBridge *pci_host_bridges_first()
{
    return pci_host_bridges.first;
}

bool pci_bus_is_root(PCIBus *bus)
{
    return PCI_BUS_GET_CLASS(bus)->is_root(bus);
}

int pci_bus_num(PCIBus *bus)
{
    return PCI_BUS_GET_CLASS(bus)->bus_num(bus);
}

uint16_t pci_bus_numa_node(PCIBus *bus)
{
    return PCI_BUS_GET_CLASS(bus)->numa_node(bus);
}

bool pci_bus_is_express(PCIBus *bus)
{
    return object_dynamic_cast(OBJECT(bus), TYPE_PCIE_BUS);
}

int pci_dev_bus_num(const PCIDevice *dev)
{
    return pci_bus_num(pci_get_bus(dev));
}

PCIBus *pci_device_root_bus(const PCIDevice *d)
{
    PCIBus *bus = pci_get_bus(d);
    while (!pci_bus_is_root(bus)) {
        d = bus->parent_dev;
        assert(d != nullptr);
        bus = pci_get_bus(d);
    }
    return bus;
}

const char *pci_root_bus_path(PCIDevice *dev)
{
    PCIBus *rootbus = pci_device_root_bus(dev);
    PCIHostBridge *host_bridge = pci_host_of_root_bus(rootbus);
    assert(host_bridge);
    assert(host_bridge->bus == rootbus);
    PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_GET_CLASS(host_bridge);
    if (hc->root_bus_path) {
        return hc->root_bus_path(host_bridge, rootbus);
    }
    return rootbus->zbus.name;
}

int pcie_port_type(const PCIDevice *dev)
{
    if (!pci_is_express(dev) || !dev->exp.exp_cap) {
        return -1;
    }
    return (pci_get_word(dev->config + dev->exp.exp_cap + PCI_EXP_FLAGS) & PCI_EXP_FLAGS_TYPE) >> 4;
}

bool pcie_has_upstream_port(PCIDevice *dev)
{
    PCIDevice *parent_dev = pci_get_bus(dev)->parent_dev;
    // Only a root or downstream port has a single device below it: there
    // the device number is always 0.
    if (!parent_dev || !pci_is_express(parent_dev) || !parent_dev->exp.exp_cap) {
        return false;
    }
    int type = pcie_port_type(parent_dev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
}

PCIDevice *pci_get_function_0(PCIDevice *pci_dev)
{
    PCIBus *bus = pci_get_bus(pci_dev);
    if (pcie_has_upstream_port(pci_dev)) {
        return bus->devices[0];
    }
    return bus->devices[PCI_DEVFN(PCI_SLOT(pci_dev->devfn), 0)];
}

void pci_bus_reset(Bus *zbus)
{
    PCIBus *bus = PCI_BUS(zbus);
    for (int i = 0; i < PCI_DEVFN_MAX; ++i) {
        if (bus->devices[i]) {
            pci_do_device_reset(bus->devices[i]);
        }
    }
    // Counts a bad load left are mended here rather than trusted.
    pci_bus_rebuild_irq_counts(bus);
}

// ---- Registration ----

PCIDevice *do_pci_register_device(PCIDevice *pci_dev, const char *name, int devfn, Error **errp)
{
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(pci_dev);
    PCIConfigReadFunc *config_read = pc->config_read;
    PCIConfigWriteFunc *config_write = pc->config_write;
    PCIBus *bus = pci_get_bus(pci_dev);
    Device *zdev = DEVICE(pci_dev);

    if (pci_bus_is_root(bus) && bus->parent_dev && !pc->is_bridge) {
        error_set_generic(errp, "PCI: Only PCI/PCIe bridges can be plugged into %s",
                          bus->parent_dev->name);
        return nullptr;
    }

    if (devfn < 0) {
        for (devfn = bus->devfn_min; devfn < PCI_DEVFN_MAX; devfn += PCI_FUNC_MAX) {
            if (pci_bus_devfn_available(bus, devfn) && !pci_bus_devfn_reserved(bus, devfn)) {
                break;
            }
        }
        if (devfn >= PCI_DEVFN_MAX) {
            error_set_generic(errp,
                              "PCI: no slot/function available for %s, all in use or "
                              "reserved",
                              name);
            return nullptr;
        }
    } else if (devfn >= PCI_DEVFN_MAX) {
        // The "addr" property accepts no such value; keep the table safe.
        error_set_generic(errp, "PCI: no slot/function available for %s, all in use or reserved",
                          name);
        return nullptr;
    } else if (pci_bus_devfn_reserved(bus, devfn)) {
        error_set_generic(errp, "PCI: slot %d function %d not available for %s, reserved",
                          PCI_SLOT(devfn), PCI_FUNC(devfn), name);
        return nullptr;
    } else if (!pci_bus_devfn_available(bus, devfn)) {
        error_set_generic(errp, "PCI: slot %d function %d not available for %s, in use by %s",
                          PCI_SLOT(devfn), PCI_FUNC(devfn), name, bus->devices[devfn]->name);
        return nullptr;
    } else if (zdev->hotplugged) {
        pci_dev->devfn = devfn;
        if (PCIDevice *f0 = pci_get_function_0(pci_dev)) {
            error_set_generic(errp,
                              "PCI: slot %d function 0 already ocuppied by %s, new func %s "
                              "cannot be exposed to guest.",
                              PCI_SLOT(f0->devfn), f0->name, name);
            return nullptr;
        }
    }

    pci_dev->devfn = devfn;
    pci_dev->requester_id_cache = pci_req_id_cache_get(pci_dev);
    g_strlcpy(pci_dev->name, name, sizeof(pci_dev->name));

    // Realized before: the regions the last realize made go once no reader
    // of the old views can see them (this also runs the queued freeing of
    // the old bus-master space).
    if (OBJECT(&pci_dev->bus_master_container_region)->parent) {
        drain_call_rcu();
        if (OBJECT(&pci_dev->bus_master_enable_region)->parent) {
            object_unparent(OBJECT(&pci_dev->bus_master_enable_region));
        }
        object_unparent(OBJECT(&pci_dev->bus_master_container_region));
    }
    memory_region_init(&pci_dev->bus_master_container_region, OBJECT(pci_dev),
                       "bus master container", UINT64_MAX);
    address_space_init(&pci_dev->bus_master_as, &pci_dev->bus_master_container_region,
                       pci_dev->name);
    if (machine_init_done) {
        pci_init_bus_master(pci_dev);
    }

    pci_dev->irq_state = 0;
    pci_config_alloc(pci_dev);

    pci_config_set_vendor_id(pci_dev->config, pc->vendor_id);
    pci_config_set_device_id(pci_dev->config, pc->device_id);
    pci_config_set_revision(pci_dev->config, pc->revision);
    pci_config_set_class(pci_dev->config, pc->class_id);

    if (!pc->is_bridge) {
        if (pc->subsystem_vendor_id || pc->subsystem_id) {
            pci_set_word(pci_dev->config + PCI_SUBSYSTEM_VENDOR_ID, pc->subsystem_vendor_id);
            pci_set_word(pci_dev->config + PCI_SUBSYSTEM_ID, pc->subsystem_id);
        } else {
            pci_set_default_subsystem_id(pci_dev);
        }
    } else {
        // A bridge's type-1 header has no subsystem IDs there.
        assert(!pc->subsystem_vendor_id);
        assert(!pc->subsystem_id);
    }
    pci_init_cmask(pci_dev);
    pci_init_wmask(pci_dev);
    pci_init_w1cmask(pci_dev);
    if (pc->is_bridge) {
        pci_init_mask_bridge(pci_dev);
    }

    Error *local_err = nullptr;
    pci_init_multifunction(bus, pci_dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        do_pci_unregister_device(pci_dev);
        return nullptr;
    }

    pci_dev->config_read = config_read ? config_read : pci_default_read_config;
    pci_dev->config_write = config_write ? config_write : pci_default_write_config;
    bus->devices[devfn] = pci_dev;
    pci_dev->version_id = 2;
    return pci_dev;
}

void do_pci_unregister_device(PCIDevice *pci_dev)
{
    PCIBus *bus = pci_get_bus(pci_dev);
    if (bus->devices[pci_dev->devfn] == pci_dev) {
        bus->devices[pci_dev->devfn] = nullptr;
    }
    pci_config_free(pci_dev);

    if (memory_region_is_mapped(&pci_dev->bus_master_enable_region)) {
        memory_region_del_subregion(&pci_dev->bus_master_container_region,
                                    &pci_dev->bus_master_enable_region);
    }
    address_space_destroy(&pci_dev->bus_master_as);
}

namespace {

void pci_zdev_unrealize(Device *zdev, Error **errp)
{
    PCIDevice *pci_dev = PCI_DEVICE(zdev);
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(pci_dev);

    pci_unregister_io_regions(pci_dev);
    pci_del_option_rom(pci_dev);
    if (pc->exit) {
        pc->exit(pci_dev);
    }
    pci_device_deassert_intx(pci_dev);
    do_pci_unregister_device(pci_dev);
}

void pci_zdev_realize(Device *zdev, Error **errp)
{
    PCIDevice *pci_dev = PCI_DEVICE(zdev);
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(pci_dev);
    ObjectClass *klass = OBJECT_CLASS(pc);

    // The interfaces fix the configuration-space size before anything is
    // allocated.
    if (object_class_dynamic_cast(klass, INTERFACE_PCIE_DEVICE) &&
        !object_class_dynamic_cast(klass, INTERFACE_CONVENTIONAL_PCI_DEVICE)) {
        pci_dev->cap_present |= ZYVA_PCI_CAP_EXPRESS;
    }

    Error *local_err = nullptr;
    if (!do_pci_register_device(pci_dev, object_get_type_name(OBJECT(zdev)), pci_dev->devfn,
                                &local_err)) {
        error_propagate(errp, local_err);
        return;
    }

    if (pc->realize) {
        pc->realize(pci_dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            do_pci_unregister_device(pci_dev);
            return;
        }
    }

    if (!pci_dev->romfile && pc->romfile) {
        pci_dev->romfile = g_strdup(pc->romfile);
        pci_dev->romfile_is_default = true;
    }
    pci_add_option_rom(pci_dev, pci_dev->romfile_is_default, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        pci_zdev_unrealize(DEVICE(pci_dev), nullptr);
    }
}

// ---- Bus-number lookup ----

// A root bus hung below another bus (an expander) decodes the number when
// a bridge on it does.
bool pci_bus_in_range_of_child(PCIBus *child, int bus_num)
{
    if (pci_bus_is_root(child)) {
        return pci_root_bus_in_range(child, bus_num);
    }
    return pci_secondary_bus_in_range(child->parent_dev, bus_num);
}

} // namespace

bool pci_secondary_bus_in_range(PCIDevice *dev, int bus_num)
{
    return !(pci_get_word(dev->config + PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_BUS_RESET) &&
           dev->config[PCI_SECONDARY_BUS] <= bus_num && bus_num <= dev->config[PCI_SUBORDINATE_BUS];
}

bool pci_root_bus_in_range(PCIBus *bus, int bus_num)
{
    for (int i = 0; i < PCI_DEVFN_MAX; ++i) {
        PCIDevice *dev = bus->devices[i];
        if (dev && PCI_DEVICE_GET_CLASS(dev)->is_bridge &&
            pci_secondary_bus_in_range(dev, bus_num)) {
            return true;
        }
    }
    return false;
}

PCIBus *pci_find_bus_nr(PCIBus *bus, int bus_num)
{
    if (!bus) {
        return nullptr;
    }
    if (pci_bus_num(bus) == bus_num) {
        return bus;
    }
    if (!pci_bus_is_root(bus) && !pci_secondary_bus_in_range(bus->parent_dev, bus_num)) {
        return nullptr;
    }

    // Each step descends one level, and the tree is finite.
    for (;;) {
        PCIBus *next = nullptr;
        for (PCIBus *sec = bus->child.first; sec; sec = sec->sibling.next) {
            if (pci_bus_num(sec) == bus_num) {
                return sec;
            }
            if (pci_bus_in_range_of_child(sec, bus_num)) {
                next = sec;
                break;
            }
        }
        if (!next) {
            return nullptr;
        }
        bus = next;
    }
}

PCIDevice *pci_find_device(PCIBus *bus, int bus_num, uint8_t devfn)
{
    bus = pci_find_bus_nr(bus, bus_num);
    if (!bus) {
        return nullptr;
    }
    return bus->devices[devfn];
}

// ---- Walks ----

void pci_for_each_device_under_bus(PCIBus *bus,
                                   void (*fn)(PCIBus *bus, PCIDevice *dev, void *opaque),
                                   void *opaque)
{
    for (int d = 0; d < PCI_DEVFN_MAX; d++) {
        if (PCIDevice *dev = bus->devices[d]) {
            fn(bus, dev, opaque);
        }
    }
}

void pci_for_each_device_under_bus_reverse(PCIBus *bus,
                                           void (*fn)(PCIBus *bus, PCIDevice *dev, void *opaque),
                                           void *opaque)
{
    for (int d = PCI_DEVFN_MAX - 1; d >= 0; d--) {
        if (PCIDevice *dev = bus->devices[d]) {
            fn(bus, dev, opaque);
        }
    }
}

void pci_for_each_device(PCIBus *bus, int bus_num,
                         void (*fn)(PCIBus *bus, PCIDevice *dev, void *opaque), void *opaque)
{
    bus = pci_find_bus_nr(bus, bus_num);
    if (bus) {
        pci_for_each_device_under_bus(bus, fn, opaque);
    }
}

void pci_for_each_device_reverse(PCIBus *bus, int bus_num,
                                 void (*fn)(PCIBus *bus, PCIDevice *dev, void *opaque),
                                 void *opaque)
{
    bus = pci_find_bus_nr(bus, bus_num);
    if (bus) {
        pci_for_each_device_under_bus_reverse(bus, fn, opaque);
    }
}

void pci_for_each_bus_depth_first(PCIBus *bus, void *(*begin)(PCIBus *bus, void *parent_state),
                                  void (*end)(PCIBus *bus, void *state), void *parent_state)
{
    if (!bus) {
        return;
    }
    void *state = begin ? begin(bus, parent_state) : parent_state;
    for (PCIBus *sec = bus->child.first; sec; sec = sec->sibling.next) {
        pci_for_each_bus_depth_first(sec, begin, end, state);
    }
    if (end) {
        end(bus, state);
    }
}

// ---- Lookup by id ----

int pci_zdev_find_recursive(PCIBus *bus, const char *id, PCIDevice **pdev)
{
    Device *zdev = zdev_find_recursive(&bus->zbus, id);
    if (!zdev) {
        return -ENODEV;
    }
    if (!object_dynamic_cast(OBJECT(zdev), TYPE_PCI_DEVICE)) {
        return -EINVAL;
    }
    *pdev = PCI_DEVICE(zdev);
    return 0;
}

int pci_find_device_by_id(const char *id, PCIDevice **pdev)
{
    int rc = -ENODEV;
    for (PCIHostBridge *host = pci_host_bridges.first; host; host = host->next.next) {
        if (!host->bus) {
            continue;
        }
        int tmp = pci_zdev_find_recursive(host->bus, id, pdev);
        if (!tmp) {
            return 0;
        }
        if (tmp != -ENODEV) {
            rc = tmp;
        }
    }
    return rc;
}

// ---- Paths and printing ----

namespace {

char *pci_bus_get_dev_path(Device *dev)
{
    PCIDevice *d = PCI_DEVICE(dev);
    PCIBus *rootbus = pci_device_root_bus(d);
    const char *root_bus_path = pci_root_bus_path(d);

    // Each level from the root down: ":SS.F".
    constexpr int slot_len = 5;
    int depth = 0;
    for (PCIDevice *t = d; t; t = pci_get_bus(t)->parent_dev) {
        depth++;
        if (pci_get_bus(t) == rootbus) {
            break;
        }
    }
    size_t path_len = strlen(root_bus_path) + slot_len * depth;
    char *path = static_cast<char *>(g_malloc(path_len + 1));
    path[path_len] = '\0';
    memcpy(path, root_bus_path, strlen(root_bus_path));

    // Fill from the device up, so the root's level lands first.
    size_t pos = path_len;
    for (PCIDevice *t = d; t; t = pci_get_bus(t)->parent_dev) {
        pos -= slot_len;
        char slot[slot_len + 1];
        [[maybe_unused]] int s =
            snprintf(slot, sizeof(slot), ":%02x.%x", PCI_SLOT(t->devfn), PCI_FUNC(t->devfn));
        assert(s == slot_len);
        memcpy(path + pos, slot, slot_len);
        if (pci_get_bus(t) == rootbus) {
            break;
        }
    }
    return path;
}

char *pci_bus_get_fw_dev_path(Device *dev)
{
    PCIDevice *d = PCI_DEVICE(dev);
    char name[33];
    pci_dev_fw_name(d, name, sizeof(name));
    char path[50];
    int off = snprintf(path, sizeof(path), "%s@%x", name, PCI_SLOT(d->devfn));
    if (PCI_FUNC(d->devfn) && off >= 0 && static_cast<size_t>(off) < sizeof(path)) {
        snprintf(path + off, sizeof(path) - off, ",%x", PCI_FUNC(d->devfn));
    }
    return g_strdup(path);
}

void pci_bus_dev_print(Monitor *mon, Device *dev, int indent)
{
    PCIDevice *d = PCI_DEVICE(dev);
    uint16_t class_id = pci_get_word(d->config + PCI_CLASS_DEVICE);
    const char *desc = pci_class_description(class_id);
    char ctxt[16];
    if (!desc) {
        snprintf(ctxt, sizeof(ctxt), "Class %04x", class_id);
        desc = ctxt;
    }
    monitor_printf(mon, "%*sclass %s, addr %02x:%02x.%x, pci id %04x:%04x (sub %04x:%04x)\n",
                   indent, "", desc, pci_dev_bus_num(d), PCI_SLOT(d->devfn), PCI_FUNC(d->devfn),
                   pci_get_word(d->config + PCI_VENDOR_ID), pci_get_word(d->config + PCI_DEVICE_ID),
                   pci_get_word(d->config + PCI_SUBSYSTEM_VENDOR_ID),
                   pci_get_word(d->config + PCI_SUBSYSTEM_ID));
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        PCIIORegion *r = &d->io_regions[i];
        if (!r->size) {
            continue;
        }
        monitor_printf(mon, "%*sbar %d: %s at 0x%llx [0x%llx]\n", indent, "", i,
                       (r->type & PCI_BASE_ADDRESS_SPACE_IO) ? "i/o" : "mem",
                       static_cast<unsigned long long>(r->addr),
                       static_cast<unsigned long long>(r->addr + r->size - 1));
    }
}

} // namespace

type_init(pci_register_types)
