// The class-code table (descriptions and firmware node names) and the
// records of "query-pci": every host bridge's root bus with its functions,
// each bridge with the functions of its secondary bus.
#include "util/osdep.h"

#include <algorithm>
#include <vector>

#include "hw/pci/pci_host.h"
#include "pci-internal.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-types-misc.h"

namespace {

// Builds the record tree for "query-pci" and names functions by class code. pci_query_info walks
// the host bridges; for each root bus, pci_query_devices lists the functions, and pci_query_bridge
// calls it again for the bus behind a bridge, so the tree follows the topology the guest has
// programmed. A BusPath shared by the whole descent holds the buses currently open and stops
// loops. The class table serves two lookups with different rules: descriptions need an exact class
// match, firmware names may ignore some bits.
struct PCIClassDesc {
    uint16_t class_id;
    const char *desc;
    // Null: the firmware name falls back to the IDs.
    const char *fw_name;
    // Bits of the class word that the firmware-name match ignores.
    uint16_t fw_ign_bits;
};

// Order matters to pci_dev_fw_name, which stops at the first match. The 0x0300 row ignores the low
// byte, so class 0x0302 matches it before its own row and is named "display", while its
// description is still "3D controller".
constexpr PCIClassDesc pci_class_descriptions[] = {
    {0x0001, "VGA controller", "display", 0},
    {0x0100, "SCSI controller", "scsi", 0},
    {0x0101, "IDE controller", "ide", 0},
    {0x0102, "Floppy controller", "fdc", 0},
    {0x0103, "IPI controller", "ipi", 0},
    {0x0104, "RAID controller", "raid", 0},
    {0x0106, "SATA controller", nullptr, 0},
    {0x0107, "SAS controller", nullptr, 0},
    {0x0180, "Storage controller", nullptr, 0},
    {0x0200, "Ethernet controller", "ethernet", 0},
    {0x0201, "Token Ring controller", "token-ring", 0},
    {0x0202, "FDDI controller", "fddi", 0},
    {0x0203, "ATM controller", "atm", 0},
    {0x0280, "Network controller", nullptr, 0},
    {0x0300, "VGA controller", "display", 0x00ff},
    {0x0301, "XGA controller", nullptr, 0},
    {0x0302, "3D controller", nullptr, 0},
    {0x0380, "Display controller", nullptr, 0},
    {0x0400, "Video controller", "video", 0},
    {0x0401, "Audio controller", "sound", 0},
    {0x0402, "Phone", nullptr, 0},
    {0x0403, "Audio controller", "sound", 0},
    {0x0480, "Multimedia controller", nullptr, 0},
    {0x0500, "RAM controller", "memory", 0},
    {0x0501, "Flash controller", "flash", 0},
    {0x0580, "Memory controller", nullptr, 0},
    {0x0600, "Host bridge", "host", 0},
    {0x0601, "ISA bridge", "isa", 0},
    {0x0602, "EISA bridge", "eisa", 0},
    {0x0603, "MC bridge", "mca", 0},
    {0x0604, "PCI bridge", "pci-bridge", 0},
    {0x0605, "PCMCIA bridge", "pcmcia", 0},
    {0x0606, "NUBUS bridge", "nubus", 0},
    {0x0607, "CARDBUS bridge", "cardbus", 0},
    {0x0608, "RACEWAY bridge", nullptr, 0},
    {0x0680, "Bridge", nullptr, 0},
    {0x0700, "Serial port", "serial", 0},
    {0x0701, "Parallel port", "parallel", 0},
    {0x0800, "Interrupt controller", "interrupt-controller", 0},
    {0x0801, "DMA controller", "dma-controller", 0},
    {0x0802, "Timer", "timer", 0},
    {0x0803, "RTC", "rtc", 0},
    {0x0900, "Keyboard", "keyboard", 0},
    {0x0901, "Pen", "pen", 0},
    {0x0902, "Mouse", "mouse", 0},
    {0x0a00, "Dock station", "dock", 0x00ff},
    {0x0b00, "i386 cpu", "cpu", 0x00ff},
    {0x0c00, "Fireware contorller", "fireware", 0},
    {0x0c01, "Access bus controller", "access-bus", 0},
    {0x0c02, "SSA controller", "ssa", 0},
    {0x0c03, "USB controller", "usb", 0},
    {0x0c04, "Fibre channel controller", "fibre-channel", 0},
    {0x0c05, "SMBus", nullptr, 0},
};

// ---- query-pci ----

// The buses of the walk from the root down to the bus being listed: a
// bridge whose secondary number names one of them (the guest programs the
// number) lists no devices, so the walk cannot go round for ever.
using BusPath = std::vector<PCIBus *>;

PciDeviceInfoList *pci_query_devices(PCIBus *bus, int bus_num, BusPath *path);

PciMemoryRange *pci_query_range(PCIDevice *dev, uint8_t type)
{
    auto *range = g_new0(PciMemoryRange, 1);
    // The window is decoded from the bridge's registers by type, so it shows what the guest
    // programmed.
    range->base = static_cast<int64_t>(pci_bridge_get_base(dev, type));
    range->limit = static_cast<int64_t>(pci_bridge_get_limit(dev, type));
    return range;
}

PciMemoryRegionList *pci_query_regions(PCIDevice *dev)
{
    PciMemoryRegionList *head = nullptr;
    // tail points at the link to fill next, so entries are appended in order and the first needs
    // no special case; with no entries head stays null, the empty list.
    PciMemoryRegionList **tail = &head;

    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        const PCIIORegion *r = &dev->io_regions[i];
        // Size 0 marks an unused region. The bar number is still the array index, so a function
        // with regions 0 and 2 reports bars 0 and 2.
        if (!r->size) {
            continue;
        }
        auto *region = g_new0(PciMemoryRegion, 1);
        region->bar = i;
        region->address = static_cast<int64_t>(r->addr);
        region->size = static_cast<int64_t>(r->size);
        if (r->type & PCI_BASE_ADDRESS_SPACE_IO) {
            region->type = g_strdup("io");
        } else {
            region->type = g_strdup("memory");
            // The has_ flags mark optional members as present; an I/O region leaves both at the
            // false that g_new0 gave them.
            region->has_prefetch = true;
            region->prefetch = r->type & PCI_BASE_ADDRESS_MEM_PREFETCH;
            region->has_mem_type_64 = true;
            region->mem_type_64 = r->type & PCI_BASE_ADDRESS_MEM_TYPE_64;
        }
        auto *entry = g_new0(PciMemoryRegionList, 1);
        entry->value = region;
        *tail = entry;
        tail = &entry->next;
    }
    return head;
}

// Call it only for a function with a bridge header: in another header type these offsets hold
// something else. The bus numbers and windows are filled in even when the devices behind the
// bridge cannot be listed.
PciBridgeInfo *pci_query_bridge(PCIBus *bus, PCIDevice *dev, BusPath *path)
{
    auto *info = g_new0(PciBridgeInfo, 1);
    auto *range = g_new0(PciBusInfo, 1);
    info->bus = range;

    range->number = dev->config[PCI_PRIMARY_BUS];
    range->secondary = dev->config[PCI_SECONDARY_BUS];
    range->subordinate = dev->config[PCI_SUBORDINATE_BUS];
    range->io_range = pci_query_range(dev, PCI_BASE_ADDRESS_SPACE_IO);
    range->memory_range = pci_query_range(dev, PCI_BASE_ADDRESS_SPACE_MEMORY);
    range->prefetchable_range = pci_query_range(dev, PCI_BASE_ADDRESS_MEM_PREFETCH);

    int secondary = dev->config[PCI_SECONDARY_BUS];
    // Secondary number 0 means the guest has not numbered the bus behind the bridge yet.
    if (!secondary) {
        return info;
    }
    PCIBus *child_bus = pci_find_bus_nr(bus, secondary);
    // Example: on a path of buses 0 and 1, a bridge on bus 1 whose secondary number resolves to
    // bus 0 is returned without devices instead of starting the walk again.
    if (!child_bus || std::find(path->begin(), path->end(), child_bus) != path->end()) {
        return info;
    }
    info->has_devices = true;
    // The bus is on the path only while its own subtree is listed. Without the pop, a second
    // bridge that names the same bus from a sibling position would be mistaken for a loop.
    path->push_back(child_bus);
    info->devices = pci_query_devices(child_bus, secondary, path);
    path->pop_back();
    return info;
}

PciDeviceInfo *pci_query_device(PCIBus *bus, PCIDevice *dev, int bus_num, BusPath *path)
{
    auto *info = g_new0(PciDeviceInfo, 1);
    // The number comes from the caller: for a bus behind a bridge it is the secondary number just
    // read from the bridge.
    info->bus = bus_num;
    info->slot = PCI_SLOT(dev->devfn);
    info->function = PCI_FUNC(dev->devfn);

    uint16_t class_id = pci_get_word(dev->config + PCI_CLASS_DEVICE);
    info->class_info = g_new0(PciDeviceClassInfo, 1);
    info->class_info->z_class = class_id;
    if (const char *desc = pci_class_description(class_id)) {
        info->class_info->has_desc = true;
        info->class_info->desc = g_strdup(desc);
    }

    info->id = g_new0(PciDeviceId, 1);
    info->id->vendor = pci_get_word(dev->config + PCI_VENDOR_ID);
    info->id->device = pci_get_word(dev->config + PCI_DEVICE_ID);
    info->regions = pci_query_regions(dev);
    // A device without an ID reports an empty string, not a null pointer.
    info->zdev_id = g_strdup(dev->zdev.id ? dev->zdev.id : "");

    // Interrupt pin 0 means the function uses no INTx pin, so its interrupt line value is left
    // out.
    if (dev->config[PCI_INTERRUPT_PIN] != 0) {
        info->has_irq = true;
        info->irq = dev->config[PCI_INTERRUPT_LINE];
    }
    if (pci_has_bridge_header(dev)) {
        info->has_pci_bridge = true;
        info->pci_bridge = pci_query_bridge(bus, dev, path);
    }
    return info;
}

PciDeviceInfoList *pci_query_devices(PCIBus *bus, int bus_num, BusPath *path)
{
    PciDeviceInfoList *head = nullptr;
    PciDeviceInfoList **tail = &head;

    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *dev = bus->devices[devfn];
        if (!dev) {
            continue;
        }
        auto *entry = g_new0(PciDeviceInfoList, 1);
        entry->value = pci_query_device(bus, dev, bus_num, path);
        *tail = entry;
        tail = &entry->next;
    }
    return head;
}

PciInfo *pci_query_bus(PCIBus *bus)
{
    int bus_num = pci_bus_num(bus);
    // The bus is looked up again by its own number; if that finds nothing, pci_query_info leaves
    // this host bridge out of the list.
    bus = pci_find_bus_nr(bus, bus_num);
    if (!bus) {
        return nullptr;
    }
    auto *info = g_new0(PciInfo, 1);
    info->bus = bus_num;
    // The root bus starts on the path, so a bridge that points back to it is caught at once.
    BusPath path{bus};
    info->devices = pci_query_devices(bus, bus_num, &path);
    return info;
}

} // namespace

const char *pci_class_description(uint16_t class_id)
{
    for (const PCIClassDesc &desc : pci_class_descriptions) {
        if (desc.class_id == class_id) {
            return desc.desc;
        }
    }
    return nullptr;
}

void pci_dev_fw_name(PCIDevice *dev, char *buf, size_t len)
{
    uint16_t class_id = pci_get_word(dev->config + PCI_CLASS_DEVICE);
    for (const PCIClassDesc &desc : pci_class_descriptions) {
        if (desc.class_id == (class_id & ~desc.fw_ign_bits)) {
            if (desc.fw_name) {
                g_strlcpy(buf, desc.fw_name, len);
                return;
            }
            // A matching row without a firmware name ends the search and falls through to the IDs:
            // class 0x0106 with vendor 0x1234 and device 0x1111 gives "pci1234,1111".
            break;
        }
    }
    snprintf(buf, len, "pci%04x,%04x", pci_get_word(dev->config + PCI_VENDOR_ID),
             pci_get_word(dev->config + PCI_DEVICE_ID));
}

// Reports no error through errp; when no host bridge yields a record, the result is null, the
// empty list.
PciInfoList *pci_query_info(Error **errp)
{
    PciInfoList *head = nullptr;
    PciInfoList **tail = &head;

    for (PCIHostBridge *host = pci_host_bridges_first(); host; host = host->next.next) {
        if (!host->bus) {
            continue;
        }
        PciInfo *info = pci_query_bus(host->bus);
        if (!info) {
            continue;
        }
        auto *entry = g_new0(PciInfoList, 1);
        entry->value = info;
        *tail = entry;
        tail = &entry->next;
    }
    return head;
}
