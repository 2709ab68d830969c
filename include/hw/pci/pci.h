// The PCI core: functions with their configuration space, BARs, bus
// mastering and INTx, and the buses they sit on.
//
// A PCI function is a "pci-device".  Its class names the IDs that appear
// in the header and, optionally, its own realize, exit and configuration
// access hooks; realize registers the function in its bus slot (devfn =
// slot * 8 + function), allocates the five configuration arrays (what the
// guest sees, and the check, write, write-1-to-clear and used masks),
// runs the class's realize and loads an option ROM.  The guest then sizes
// and places the BARs registered with pci_register_bar() through the
// configuration space; this module maps the regions into the bus's memory
// and I/O regions when the command register allows.  INTx levels travel up
// through each bus's map_irq hook to the first bus with an interrupt sink,
// which counts the asserted sources of every pin.
//
// A concrete type implements the interface "conventional-pci-device" or
// "pci-express-device" (a PCI Express function has a 4096-byte space):
//
//     static void foo_realize(PCIDevice *dev, Error **errp)
//     {
//         pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);
//         dev->config[PCI_INTERRUPT_PIN] = 1;
//     }
//     static void foo_class_init(ObjectClass *klass, void *data)
//     {
//         PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
//         k->realize = foo_realize;
//         k->vendor_id = 0x10de; k->device_id = 0x01b4; k->class_id = 0x0c05;
//     }
//     static const InterfaceRegistration foo_interfaces[] = {
//         {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
//
// Everything here runs under the big lock.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/irq.h"
#include "hw/pci/pci_regs.h"
#include "hw/zdev-core.h"
#include "util/intrusive-list.h"
#include "util/notify.h"
#include "util/range.h"

struct Error;
struct NICSlot;
struct PCIBus;
struct PCIDevice;
struct PciInfoList;
struct VMChangeStateEntry;
struct VMStateDescription;
struct ZYVAFile;

// ---- Addressing ----

inline constexpr int PCI_SLOT_MAX = 32;
inline constexpr int PCI_FUNC_MAX = 8;
inline constexpr int PCI_DEVFN_MAX = 256;

constexpr uint8_t PCI_DEVFN(unsigned slot, unsigned func)
{
    return static_cast<uint8_t>(((slot & 0x1f) << 3) | (func & 0x07));
}
constexpr unsigned PCI_SLOT(unsigned devfn)
{
    return (devfn >> 3) & 0x1f;
}
constexpr unsigned PCI_FUNC(unsigned devfn)
{
    return devfn & 0x07;
}
// bus * 256 + devfn.
constexpr uint16_t PCI_BUILD_BDF(unsigned bus, unsigned devfn)
{
    return static_cast<uint16_t>((bus << 8) | (devfn & 0xff));
}

// ---- BARs ----

// BARs 0-5 and the expansion ROM.
inline constexpr int PCI_NUM_REGIONS = 7;
inline constexpr int PCI_ROM_SLOT = 6;
// pci_get_bar_addr() of a BAR that is not mapped.
inline constexpr uint64_t PCI_BAR_UNMAPPED = ~uint64_t{0};

struct PCIIORegion {
    // PCI_BAR_UNMAPPED while unmapped.
    uint64_t addr;
    // 0: the slot has no BAR.
    uint64_t size;
    // PCI_BASE_ADDRESS_SPACE_IO, _MEM_TYPE_64, _MEM_PREFETCH.
    uint8_t type;
    MemoryRegion *memory;
    // The bus's memory or I/O region that the BAR is mapped into.
    MemoryRegion *address_space;
};

// The legacy VGA windows of pci_register_vga(), in vga_regions order.
enum {
    PCI_VGA_MEM = 0,
    PCI_VGA_IO_LO = 1,
    PCI_VGA_IO_HI = 2,
    PCI_VGA_NUM_REGIONS = 3,
};
inline constexpr uint64_t PCI_VGA_MEM_BASE = 0xa0000;
inline constexpr uint64_t PCI_VGA_MEM_SIZE = 0x20000;
inline constexpr uint64_t PCI_VGA_IO_LO_BASE = 0x3b0;
inline constexpr uint64_t PCI_VGA_IO_LO_SIZE = 12;
inline constexpr uint64_t PCI_VGA_IO_HI_BASE = 0x3c0;
inline constexpr uint64_t PCI_VGA_IO_HI_SIZE = 32;

// ---- Capability flags (PCIDevice::cap_present) ----

enum : uint32_t {
    ZYVA_PCI_CAP_MSI = 1u << 0,
    ZYVA_PCI_CAP_MSIX = 1u << 1,
    ZYVA_PCI_CAP_EXPRESS = 1u << 2,
    ZYVA_PCI_CAP_MULTIFUNCTION_BITNR = 3,
    ZYVA_PCI_CAP_MULTIFUNCTION = 1u << ZYVA_PCI_CAP_MULTIFUNCTION_BITNR,
    ZYVA_PCI_CAP_SERR_BITNR = 4,
    ZYVA_PCI_CAP_SERR = 1u << ZYVA_PCI_CAP_SERR_BITNR,
    ZYVA_PCI_CAP_SHPC = 1u << 5,
    ZYVA_PCI_CAP_SLOTID = 1u << 6,
    ZYVA_PCIE_SLTCAP_PCP_BITNR = 7,
    ZYVA_PCIE_SLTCAP_PCP = 1u << ZYVA_PCIE_SLTCAP_PCP_BITNR,
    ZYVA_PCIE_LNKSTA_DLLLA_BITNR = 8,
    ZYVA_PCIE_LNKSTA_DLLLA = 1u << ZYVA_PCIE_LNKSTA_DLLLA_BITNR,
    ZYVA_PCIE_EXTCAP_INIT_BITNR = 9,
    ZYVA_PCIE_EXTCAP_INIT = 1u << ZYVA_PCIE_EXTCAP_INIT_BITNR,
};

// ---- Requester ID, INTx routes, MSI messages ----

enum PCIReqIDType : int32_t {
    PCI_REQ_ID_INVALID = 0,
    // The bus number and devfn of `dev`.
    PCI_REQ_ID_BDF = 1,
    // The bus number of the bus `dev` sits on, devfn 0.
    PCI_REQ_ID_SECONDARY_BUS = 2,
};

struct PCIReqIDCache {
    PCIDevice *dev;
    PCIReqIDType type;
};

enum PCIINTxMode : int32_t {
    PCI_INTX_ENABLED = 0,
    PCI_INTX_INVERTED = 1,
    PCI_INTX_DISABLED = 2,
};

struct PCIINTxRoute {
    PCIINTxMode mode;
    int irq;
};

struct MSIMessage {
    uint64_t address;
    uint32_t data;
};

// One error of Advanced Error Reporting, and the queue of a function's
// errors behind the logged one (hw/pci/pcie_aer.h).
struct PCIEErrorRecord;
struct PCIEErrorLog {
    uint16_t log_num;
    // Capacity of the queue (the port's "aer_log_max").
    uint16_t log_max;
    // log_max records, oldest first.
    PCIEErrorRecord *log;
};

// A PCI Express function's state of the PCI core and of the PCI Express
// capability code (hw/pci/pcie.h).
struct PCIExpressState {
    // Offset of the PCI Express capability, 0 while there is none.
    uint8_t exp_cap;
    // The slot's hot-plug interrupt condition as last evaluated.
    bool hotplug_notified;
    // Offsets of the Advanced Error Reporting and ATS capabilities.
    uint16_t aer_cap_offset;
    PCIEErrorLog aer_log;
    uint16_t ats_cap_offset;
};

// ---- Hooks ----

typedef void PCIConfigWriteFunc(PCIDevice *dev, uint32_t address, uint32_t data, int len);
typedef uint32_t PCIConfigReadFunc(PCIDevice *dev, uint32_t address, int len);
typedef void PCIUnregisterFunc(PCIDevice *dev);
// Sink of a bus's pins: the OR of the sources of pin, on every change.
typedef void (*pci_set_irq_fn)(void *opaque, int pin, int level);
// A device pin to a pin of the device's bus.
typedef int (*pci_map_irq_fn)(PCIDevice *dev, int pin);
typedef PCIINTxRoute (*pci_route_irq_fn)(void *opaque, int pin);
typedef AddressSpace *(*PCIIOMMUFunc)(PCIBus *bus, void *opaque, int devfn);
typedef void (*PCIINTxRoutingNotifier)(PCIDevice *dev);
typedef int (*MSIVectorUseNotifier)(PCIDevice *dev, unsigned int vector, MSIMessage msg);
typedef void (*MSIVectorReleaseNotifier)(PCIDevice *dev, unsigned int vector);
typedef void (*MSIVectorPollNotifier)(PCIDevice *dev, unsigned int vector_start,
                                      unsigned int vector_end);

// ---- Types ----

#define TYPE_PCI_DEVICE "pci-device"
#define TYPE_PCI_BUS "PCI"
#define TYPE_PCIE_BUS "PCIE"
#define INTERFACE_CONVENTIONAL_PCI_DEVICE "conventional-pci-device"
#define INTERFACE_PCIE_DEVICE "pci-express-device"

struct PCIDevice {
    Device zdev;

    // Each of pci_config_size() bytes; allocated at registration.
    uint8_t *config;
    // Bits whose loaded value must equal the running one.
    uint8_t *cmask;
    // Bits a configuration write may change.
    uint8_t *wmask;
    // Bits a configuration write clears where it writes 1.
    uint8_t *w1cmask;
    // Non-zero for every byte a capability occupies.
    uint8_t *used;

    // -1 until registration picks one (property "addr").
    int32_t devfn;
    PCIReqIDCache requester_id_cache;
    // The type name, cut to 63 characters.
    char name[64];
    PCIIORegion io_regions[PCI_NUM_REGIONS];
    AddressSpace bus_master_as;
    MemoryRegion bus_master_container_region;
    // Alias of the DMA address space's root, enabled by the bus-master bit.
    MemoryRegion bus_master_enable_region;

    PCIConfigReadFunc *config_read;
    PCIConfigWriteFunc *config_write;

    MemoryRegion *vga_regions[PCI_VGA_NUM_REGIONS];
    bool has_vga;

    // Level of INTx pin n (0: INTA#) in bit n.
    uint8_t irq_state;
    uint32_t cap_present;

    // MSI-X state.
    uint8_t msix_cap;
    int32_t msix_entry_count;
    uint8_t *msix_table;
    uint8_t *msix_pba;
    // The BAR that holds the table and the pending bits, when MSI-X made
    // one of its own.
    MemoryRegion msix_bar;
    MemoryRegion msix_table_mmio;
    MemoryRegion msix_pba_mmio;
    unsigned *msix_vector_uses;
    bool msix_fully_masked;

    // Of the saved state; 2 for the function's life.
    int32_t version_id;

    // Offset of the MSI capability.
    uint8_t msi_cap;
    PCIExpressState exp;
    // The standard hot-plug controller's state, when there is one.
    void *shpc;

    char *romfile;
    // romfile is the class's default name, not one the user gave: a
    // default that is not found leaves the function without a ROM.
    bool romfile_is_default;
    bool has_rom;
    MemoryRegion rom;
    // 0: the firmware gets the ROM instead of BAR 6.
    uint32_t rom_bar;

    PCIINTxRoutingNotifier intx_routing_notifier;
    MSIVectorUseNotifier msix_vector_use_notifier;
    MSIVectorReleaseNotifier msix_vector_release_notifier;
    MSIVectorPollNotifier msix_vector_poll_notifier;
};

struct PCIDeviceClass {
    DeviceClass parent_class;

    void (*realize)(PCIDevice *dev, Error **errp);
    PCIUnregisterFunc *exit;
    // Null: pci_default_read_config / pci_default_write_config.
    PCIConfigReadFunc *config_read;
    PCIConfigWriteFunc *config_write;

    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t revision;
    // Class and subclass, written to 0x0a.
    uint16_t class_id;
    // Left 0 for bridges.
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_id;
    // The function has a type-1 header.
    int is_bridge;
    // Default option ROM file name; when it is not found the function has
    // no ROM.
    const char *romfile;
};

struct PCIBus {
    Bus zbus;

    PCIIOMMUFunc iommu_fn;
    void *iommu_opaque;
    // Lowest devfn of automatic allocation; function 0 of a slot.
    uint8_t devfn_min;
    // Bit n set: slot n may not be used.
    uint32_t slot_reserved_mask;
    pci_set_irq_fn set_irq;
    pci_map_irq_fn map_irq;
    pci_route_irq_fn route_intx_to_irq;
    void *irq_opaque;
    PCIDevice *devices[PCI_DEVFN_MAX];
    // The bridge whose secondary bus this is; null for a root bus.
    PCIDevice *parent_dev;
    MemoryRegion *address_space_mem;
    MemoryRegion *address_space_io;

    // Secondary buses of bridges on this bus, newest first.
    IListHead<PCIBus> child;
    IListLink<PCIBus> sibling;

    // Pins counted at this bus (pci_bus_irqs).
    int32_t nirq;
    // Per pin, the asserted sources below.
    int32_t *irq_count;

    Notifier machine_done;
    // Recounts the pins when the machine starts (after a load).
    VMChangeStateEntry *vm_change;
};

struct PCIBusClass {
    BusClass parent_class;

    bool (*is_root)(PCIBus *bus);
    int (*bus_num)(PCIBus *bus);
    uint16_t (*numa_node)(PCIBus *bus);
};

static_assert(offsetof(PCIDevice, zdev) == 0 && offsetof(PCIDeviceClass, parent_class) == 0);
static_assert(offsetof(PCIBus, zbus) == 0 && offsetof(PCIBusClass, parent_class) == 0);

#define PCI_DEVICE(obj) OBJECT_CHECK(PCIDevice, (obj), TYPE_PCI_DEVICE)
#define PCI_DEVICE_CLASS(klass) OBJECT_CLASS_CHECK(PCIDeviceClass, (klass), TYPE_PCI_DEVICE)
#define PCI_DEVICE_GET_CLASS(obj) OBJECT_GET_CLASS(PCIDeviceClass, (obj), TYPE_PCI_DEVICE)
#define PCI_BUS(obj) OBJECT_CHECK(PCIBus, (obj), TYPE_PCI_BUS)
#define PCI_BUS_CLASS(klass) OBJECT_CLASS_CHECK(PCIBusClass, (klass), TYPE_PCI_BUS)
#define PCI_BUS_GET_CLASS(obj) OBJECT_GET_CLASS(PCIBusClass, (obj), TYPE_PCI_BUS)

// ---- Little-endian configuration-space accessors ----

inline void pci_set_byte(uint8_t *config, uint8_t val)
{
    config[0] = val;
}
inline uint8_t pci_get_byte(const uint8_t *config)
{
    return config[0];
}
inline void pci_set_word(uint8_t *config, uint16_t val)
{
    config[0] = static_cast<uint8_t>(val);
    config[1] = static_cast<uint8_t>(val >> 8);
}
inline uint16_t pci_get_word(const uint8_t *config)
{
    return static_cast<uint16_t>(config[0] | (config[1] << 8));
}
inline void pci_set_long(uint8_t *config, uint32_t val)
{
    pci_set_word(config, static_cast<uint16_t>(val));
    pci_set_word(config + 2, static_cast<uint16_t>(val >> 16));
}
inline uint32_t pci_get_long(const uint8_t *config)
{
    return pci_get_word(config) | (uint32_t{pci_get_word(config + 2)} << 16);
}
inline void pci_set_quad(uint8_t *config, uint64_t val)
{
    pci_set_long(config, static_cast<uint32_t>(val));
    pci_set_long(config + 4, static_cast<uint32_t>(val >> 32));
}
inline uint64_t pci_get_quad(const uint8_t *config)
{
    return pci_get_long(config) | (uint64_t{pci_get_long(config + 4)} << 32);
}
inline void pci_config_set_vendor_id(uint8_t *config, uint16_t val)
{
    pci_set_word(config + PCI_VENDOR_ID, val);
}
inline void pci_config_set_device_id(uint8_t *config, uint16_t val)
{
    pci_set_word(config + PCI_DEVICE_ID, val);
}
inline void pci_config_set_revision(uint8_t *config, uint8_t val)
{
    pci_set_byte(config + PCI_REVISION_ID, val);
}
inline void pci_config_set_class(uint8_t *config, uint16_t val)
{
    pci_set_word(config + PCI_CLASS_DEVICE, val);
}
inline void pci_config_set_prog_interface(uint8_t *config, uint8_t val)
{
    pci_set_byte(config + PCI_CLASS_PROG, val);
}
inline void pci_config_set_interrupt_pin(uint8_t *config, uint8_t val)
{
    pci_set_byte(config + PCI_INTERRUPT_PIN, val);
}

// ---- Configuration space (the device core) ----

// 256, or 4096 for a PCI Express function.
uint32_t pci_config_size(const PCIDevice *dev);
bool pci_is_express(const PCIDevice *dev);
PCIBus *pci_get_bus(const PCIDevice *dev);
// len bytes (1 to 4) from address, little-endian; the caller keeps the
// access inside the space.
uint32_t pci_default_read_config(PCIDevice *dev, uint32_t address, int len);
// Applies the write and write-1-to-clear masks, then remaps the BARs, the
// interrupt-disable and bus-master state as the bytes written require.
void pci_default_write_config(PCIDevice *dev, uint32_t address, uint32_t val, int len);

// offset 0 places the capability in the first free run of 0x40..0xff.
// Returns the offset, or -EINVAL with *errp set when a given offset
// overlaps a capability.
int pci_add_capability(PCIDevice *dev, uint8_t cap_id, uint8_t offset, uint8_t size, Error **errp);
// Nothing when the capability is absent.
void pci_del_capability(PCIDevice *dev, uint8_t cap_id, uint8_t cap_size);
// 0 when absent.
uint8_t pci_find_capability(PCIDevice *dev, uint8_t cap_id);

// The device tree below the function, then its PCI registers.
void pci_device_reset(PCIDevice *dev);
// The PCI registers alone: pins low, command and status cleared, BARs
// back to their type bits, MSI and MSI-X reset.
void pci_do_device_reset(PCIDevice *dev);

// The "PCIDevice" description, for device descriptions that embed it.
extern const VMStateDescription vmstate_pci_device;
#define VMSTATE_PCI_DEVICE(_field, _state)                                                         \
    VMSTATE_STRUCT(_field, _state, 0, vmstate_pci_device, PCIDevice)
// For device models that save their PCI part by hand: 0 or negative.
void pci_device_save(PCIDevice *dev, ZYVAFile *f);
int pci_device_load(PCIDevice *dev, ZYVAFile *f);

// ---- BARs and address spaces ----

// Records BAR region_num (0..6) over memory, whose size must be a power of
// two; the guest maps it.
void pci_register_bar(PCIDevice *dev, int region_num, uint8_t type, MemoryRegion *memory);
uint64_t pci_get_bar_addr(PCIDevice *dev, int region_num);
// Configuration offset of the BAR register of slot reg (0x30 or 0x38 for
// the ROM, by header type).
int pci_bar_offset(const PCIDevice *dev, int reg);
// The memory and I/O regions of the function's bus.
MemoryRegion *pci_address_space(PCIDevice *dev);
MemoryRegion *pci_address_space_io(PCIDevice *dev);
void pci_register_vga(PCIDevice *dev, MemoryRegion *mem, MemoryRegion *io_lo, MemoryRegion *io_hi);
void pci_unregister_vga(PCIDevice *dev);
// Recomputes every BAR's placement from the BAR and command registers.
void pci_update_mappings(PCIDevice *dev);
// The span above 4 GiB of the bus's 64-bit BARs and prefetchable windows.
void pci_bus_get_w64_range(PCIBus *bus, Range *range);

// ---- Bus mastering ----

AddressSpace *pci_device_iommu_address_space(PCIDevice *dev);
// The address space of the function's own DMA, through its bus-master
// enable.
inline AddressSpace *pci_get_address_space(PCIDevice *dev)
{
    return &dev->bus_master_as;
}
void pci_setup_iommu(PCIBus *bus, PCIIOMMUFunc fn, void *opaque);
uint16_t pci_requester_id(PCIDevice *dev);
// The "bus master" alias: run for each function once machine creation is
// done (at once for a hot-plugged one).
void pci_init_bus_master(PCIDevice *dev);

// ---- INTx ----

// The interrupt-pin register minus 1 (0: INTA#).
int pci_intx(PCIDevice *dev);
IrqLine *pci_allocate_irq(PCIDevice *dev);
void pci_set_irq(PCIDevice *dev, int level);
inline void pci_irq_assert(PCIDevice *dev)
{
    pci_set_irq(dev, 1);
}
inline void pci_irq_deassert(PCIDevice *dev)
{
    pci_set_irq(dev, 0);
}
void pci_device_deassert_intx(PCIDevice *dev);
void pci_bus_irqs(PCIBus *bus, pci_set_irq_fn set_irq, pci_map_irq_fn map_irq, void *irq_opaque,
                  int nirq);
int pci_bus_get_irq_level(PCIBus *bus, int irq_num);
void pci_bus_set_route_irq_fn(PCIBus *bus, pci_route_irq_fn route_intx_to_irq);
PCIINTxRoute pci_device_route_intx_to_irq(PCIDevice *dev, int pin);
bool pci_intx_route_changed(const PCIINTxRoute *old, const PCIINTxRoute *new_route);
void pci_device_set_intx_routing_notifier(PCIDevice *dev, PCIINTxRoutingNotifier notifier);
// Each function of the bus in devfn order, then each secondary bus.
void pci_bus_fire_intx_routing_notifier(PCIBus *bus);
// (pin + slot) mod 4: the pin mapping of bridge secondary buses.
int pci_swizzle_map_irq_fn(PCIDevice *dev, int pin);

// The MSI-X message when MSI-X is on, else the MSI message; with neither
// the program aborts.
MSIMessage pci_get_msi_message(PCIDevice *dev, int vector);

// ---- Buses ----

PCIBus *pci_root_bus_new(Device *parent, const char *name, MemoryRegion *address_space_mem,
                         MemoryRegion *address_space_io, uint8_t devfn_min, const char *typename_);
void pci_root_bus_init(PCIBus *bus, size_t bus_size, Device *parent, const char *name,
                       MemoryRegion *address_space_mem, MemoryRegion *address_space_io,
                       uint8_t devfn_min, const char *typename_);
PCIBus *pci_register_root_bus(Device *parent, const char *name, pci_set_irq_fn set_irq,
                              pci_map_irq_fn map_irq, void *irq_opaque,
                              MemoryRegion *address_space_mem, MemoryRegion *address_space_io,
                              uint8_t devfn_min, int nirq, const char *typename_);
// Adds the host bridge to the list that query-pci and the lookup by id
// walk; the newest first.
void pci_host_bus_register(Device *host);

bool pci_bus_is_root(PCIBus *bus);
int pci_bus_num(PCIBus *bus);
uint16_t pci_bus_numa_node(PCIBus *bus);
bool pci_bus_is_express(PCIBus *bus);
int pci_dev_bus_num(const PCIDevice *dev);
PCIBus *pci_device_root_bus(const PCIDevice *dev);
// The host bridge's name for the root bus above dev.
const char *pci_root_bus_path(PCIDevice *dev);
// Function 0 of dev's slot (devfn 0 below a PCI Express port), or null.
PCIDevice *pci_get_function_0(PCIDevice *dev);

// Every function of the bus, the bus's own reset hook.
void pci_bus_reset(Bus *zbus);

PCIBus *pci_find_bus_nr(PCIBus *bus, int bus_num);
PCIDevice *pci_find_device(PCIBus *bus, int bus_num, uint8_t devfn);
// Whether a bridge on the root bus decodes bus_num.
bool pci_root_bus_in_range(PCIBus *bus, int bus_num);
// The bridge forwards to bus_num: secondary <= bus_num <= subordinate and
// no secondary-bus reset.
bool pci_secondary_bus_in_range(PCIDevice *dev, int bus_num);

void pci_for_each_device_under_bus(PCIBus *bus,
                                   void (*fn)(PCIBus *bus, PCIDevice *dev, void *opaque),
                                   void *opaque);
void pci_for_each_device_under_bus_reverse(PCIBus *bus,
                                           void (*fn)(PCIBus *bus, PCIDevice *dev, void *opaque),
                                           void *opaque);
void pci_for_each_device(PCIBus *bus, int bus_num,
                         void (*fn)(PCIBus *bus, PCIDevice *dev, void *opaque), void *opaque);
void pci_for_each_device_reverse(PCIBus *bus, int bus_num,
                                 void (*fn)(PCIBus *bus, PCIDevice *dev, void *opaque),
                                 void *opaque);
void pci_for_each_bus_depth_first(PCIBus *bus, void *(*begin)(PCIBus *bus, void *parent_state),
                                  void (*end)(PCIBus *bus, void *state), void *parent_state);

// 0, -ENODEV, or -EINVAL when the device with that id is no PCI function.
int pci_find_device_by_id(const char *id, PCIDevice **pdev);
int pci_zdev_find_recursive(PCIBus *bus, const char *id, PCIDevice **pdev);

// ---- Creating functions ----

// devfn -1: the first free slot.  Unrealized.
PCIDevice *pci_create_multifunction(PCIBus *bus, int devfn, bool multifunction, const char *name);
PCIDevice *pci_create(PCIBus *bus, int devfn, const char *name);
// Realized; a failure ends the program.
PCIDevice *pci_create_simple_multifunction(PCIBus *bus, int devfn, bool multifunction,
                                           const char *name);
PCIDevice *pci_create_simple(PCIBus *bus, int devfn, const char *name);

// A realized NIC of nd's model (or default_model) at nd's address (or
// default_devaddr); every failure ends the program.
PCIDevice *pci_nic_init_nofail(NICSlot *nd, PCIBus *rootbus, const char *default_model,
                               const char *default_devaddr);
// A NIC on bus for every NIC slot of the command line that names a PCI
// model ("virtio" being "virtio-net-pci"); "help" lists board_model, when
// not null, before them.  Slots without a model get board_model; those of
// board_model, and on a board without one those without a model, are left
// to the board.  Any other model ends the program.
void pci_nics_init(PCIBus *bus, const char *board_model);
// The card that -vga chose, or null.
PCIDevice *pci_vga_init(PCIBus *bus);

// "[[domain:]bus:]slot" in hexadecimal; 0 or -1.
int pci_parse_devaddr(const char *addr, int *domp, int *busp, unsigned *slotp);
