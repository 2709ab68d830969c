// Creating functions on a bus: the pci_create family for board code, the
// NICs of the command line and the VGA card that -vga chose.
#include "util/osdep.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "pci-internal.h"
#include "net/net.h"
#include "sysemu/default-devices.h"
#include "util/error-report.h"

namespace {

// Hexadecimal digits up to the next non-digit; false when there are none
// or the value exceeds max.
bool parse_hex(const char **p, unsigned long max, unsigned long *out)
{
    char *end;
    if (!g_ascii_isxdigit(**p)) {
        return false;
    }
    unsigned long val = strtoul(*p, &end, 16);
    if (val > max) {
        return false;
    }
    *p = end;
    *out = val;
    return true;
}

// The bus and devfn an address text names below the root bus; null with
// the reason printed when it names none.
PCIBus *pci_get_bus_devfn(int *devfnp, PCIBus *root, const char *devaddr)
{
    if (!root) {
        fprintf(stderr, "No primary PCI bus\n");
        return nullptr;
    }
    assert(!root->parent_dev);

    if (!devaddr) {
        *devfnp = -1;
        return pci_find_bus_nr(root, 0);
    }
    int dom, bus;
    unsigned slot;
    if (pci_parse_devaddr(devaddr, &dom, &bus, &slot) < 0) {
        return nullptr;
    }
    if (dom != 0) {
        fprintf(stderr, "No support for non-zero PCI domains\n");
        return nullptr;
    }
    *devfnp = PCI_DEVFN(slot, 0);
    return pci_find_bus_nr(root, bus);
}

// The PCI NIC models a user may name, sorted, after first when that is not
// null; the list ends in a null for net_nic_models_show.
std::vector<const char *> pci_nic_models(const char *first)
{
    std::vector<const char *> names;
    if (first) {
        names.push_back(first);
    }
    GSList *list = object_class_get_list_sorted(TYPE_PCI_DEVICE, false);
    for (GSList *el = list; el; el = el->next) {
        auto *klass = static_cast<ObjectClass *>(el->data);
        DeviceClass *dc =
            reinterpret_cast<DeviceClass *>(object_class_dynamic_cast(klass, TYPE_DEVICE));
        if (dc && dc->user_creatable && (dc->categories & (1ul << DEVICE_CATEGORY_NETWORK))) {
            names.push_back(object_class_get_name(klass));
        }
    }
    g_slist_free(list);
    names.push_back(nullptr);
    return names;
}

// The short name users write for the virtio NIC.
void nic_model_expand(NICSlot *nd)
{
    if (nd->model && strcmp(nd->model, "virtio") == 0) {
        g_free(nd->model);
        nd->model = g_strdup("virtio-net-pci");
    }
}

} // namespace

int pci_parse_devaddr(const char *addr, int *domp, int *busp, unsigned *slotp)
{
    // Up to three hexadecimal fields separated by ':': the last is the
    // slot, the one before it the bus, the first the domain.
    unsigned long fields[3];
    int n = 0;
    const char *p = addr;
    for (;;) {
        if (n == 3 || !parse_hex(&p, 0xffff, &fields[n])) {
            return -1;
        }
        n++;
        if (*p != ':') {
            break;
        }
        p++;
    }
    if (*p) {
        return -1;
    }
    unsigned long dom = 0, bus = 0, slot = fields[n - 1];
    if (n == 3) {
        dom = fields[0];
        bus = fields[1];
    } else if (n == 2) {
        bus = fields[0];
    }
    if (dom > 0xffff || bus > 0xff || slot > 0x1f) {
        return -1;
    }
    *domp = static_cast<int>(dom);
    *busp = static_cast<int>(bus);
    *slotp = static_cast<unsigned>(slot);
    return 0;
}

PCIDevice *pci_create_multifunction(PCIBus *bus, int devfn, bool multifunction, const char *name)
{
    Device *dev = zdev_create(&bus->zbus, name);
    zdev_prop_set_int32(dev, "addr", devfn);
    zdev_prop_set_bit(dev, "multifunction", multifunction);
    return PCI_DEVICE(dev);
}

PCIDevice *pci_create(PCIBus *bus, int devfn, const char *name)
{
    return pci_create_multifunction(bus, devfn, false, name);
}

PCIDevice *pci_create_simple_multifunction(PCIBus *bus, int devfn, bool multifunction,
                                           const char *name)
{
    PCIDevice *dev = pci_create_multifunction(bus, devfn, multifunction, name);
    zdev_realize_or_exit(DEVICE(dev));
    return dev;
}

PCIDevice *pci_create_simple(PCIBus *bus, int devfn, const char *name)
{
    return pci_create_simple_multifunction(bus, devfn, false, name);
}

PCIDevice *pci_nic_init_nofail(NICSlot *nd, PCIBus *rootbus, const char *default_model,
                               const char *default_devaddr)
{
    const char *devaddr = nd->devaddr ? nd->devaddr : default_devaddr;

    nic_model_expand(nd);
    std::vector<const char *> models = pci_nic_models(nullptr);
    if (net_nic_models_show(nd->model, models.data())) {
        exit(0);
    }
    const char *model = nd->model ? nd->model : default_model;
    bool known = false;
    for (const char *name : models) {
        if (name && strcmp(name, model) == 0) {
            known = true;
            break;
        }
    }
    if (!known) {
        error_report("Unsupported NIC model: %s", model);
        exit(1);
    }

    int devfn = -1;
    PCIBus *bus = pci_get_bus_devfn(&devfn, rootbus, devaddr);
    if (!bus) {
        error_report("Invalid PCI device address %s for device %s", devaddr ? devaddr : "", model);
        exit(1);
    }

    PCIDevice *pci_dev = pci_create(bus, devfn, model);
    zdev_set_nic_properties(DEVICE(pci_dev), nd);
    zdev_realize_or_exit(DEVICE(pci_dev));
    return pci_dev;
}

void pci_nics_init(PCIBus *bus, const char *board_model)
{
    std::vector<const char *> models = pci_nic_models(board_model);
    for (NICSlot &nd : nic_slot_table) {
        if (nd.used && net_nic_models_show(nd.model, models.data())) {
            exit(0);
        }
    }
    for (NICSlot &nd : nic_slot_table) {
        if (!nd.used || nd.instantiated) {
            continue;
        }
        if (!nd.model && board_model) {
            nd.model = g_strdup(board_model);
        }
        if (!nd.model || (board_model && strcmp(nd.model, board_model) == 0)) {
            continue;
        }
        pci_nic_init_nofail(&nd, bus, nd.model, nullptr);
    }
}

PCIDevice *pci_vga_init(PCIBus *bus)
{
    switch (vga_interface_type) {
    case VGA_CIRRUS:
        return pci_create_simple(bus, -1, "cirrus-vga");
    case VGA_QXL:
        return pci_create_simple(bus, -1, "qxl-vga");
    case VGA_STD:
        return pci_create_simple(bus, -1, "VGA");
    case VGA_VMWARE:
        return pci_create_simple(bus, -1, "vmware-svga");
    case VGA_VIRTIO:
        return pci_create_simple(bus, -1, "virtio-vga");
    default:
        // No card, or one that is no PCI function of this bus.
        return nullptr;
    }
}
