// The virtio PCI transport: a virtio device presented as a PCI function
// with the legacy I/O register block and the modern capabilities into a
// 64-bit memory BAR, MSI-X or INTx interrupts, and queue kicks bound to
// host notifiers.  Concrete proxy types embed their device as the child
// "virtio-backend" and plug it into the proxy's "virtio-bus".
#pragma once

#include "hw/pci/pci.h"
#include "zapi-gen/zapi-types-common.h"
#include "hw/virtio/virtio-bus.h"

#define TYPE_VIRTIO_PCI "virtio-pci"
#define TYPE_VIRTIO_PCI_BUS "virtio-pci-bus"
#define VIRTIO_PCI(obj) OBJECT_CHECK(VirtioPciProxy, (obj), TYPE_VIRTIO_PCI)
#define VIRTIO_PCI_CLASS(klass) OBJECT_CLASS_CHECK(VirtioPciClass, (klass), TYPE_VIRTIO_PCI)
#define VIRTIO_PCI_GET_CLASS(obj) OBJECT_GET_CLASS(VirtioPciClass, (obj), TYPE_VIRTIO_PCI)

constexpr uint16_t PCI_VENDOR_ID_REDHAT_QUMRANET = 0x1AF4;
constexpr uint16_t PCI_DEVICE_ID_VIRTIO_10_BASE = 0x1040;
constexpr uint16_t PCI_DEVICE_ID_VIRTIO_NET = 0x1000;
constexpr uint16_t PCI_DEVICE_ID_VIRTIO_BLOCK = 0x1001;
constexpr uint16_t PCI_DEVICE_ID_VIRTIO_SCSI = 0x1004;
constexpr uint16_t PCI_DEVICE_ID_VIRTIO_BALLOON = 0x1002;
constexpr uint16_t PCI_DEVICE_ID_VIRTIO_CONSOLE = 0x1003;
constexpr uint16_t PCI_DEVICE_ID_VIRTIO_RNG = 0x1005;
constexpr uint16_t PCI_SUBSYSTEM_ID_VIRTIO_DEFAULT = 0x1100;

// Flag bits of VirtioPciProxy::flags.
enum : unsigned {
    VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION_BIT = 0,
    VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT = 1,
    VIRTIO_PCI_FLAG_MIGRATE_EXTRA_BIT = 2,
    VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT = 3,
    VIRTIO_PCI_FLAG_DISABLE_PCIE_BIT = 4,
    VIRTIO_PCI_FLAG_PAGE_PER_VQ_BIT = 5,
    VIRTIO_PCI_FLAG_ATS_BIT = 6,
    VIRTIO_PCI_FLAG_INIT_DEVERR_BIT = 7,
    VIRTIO_PCI_FLAG_INIT_LNKCTL_BIT = 8,
    VIRTIO_PCI_FLAG_INIT_PM_BIT = 9,
};

// Legacy register block offsets.
constexpr uint32_t VIRTIO_PCI_HOST_FEATURES = 0;
constexpr uint32_t VIRTIO_PCI_GUEST_FEATURES = 4;
constexpr uint32_t VIRTIO_PCI_QUEUE_PFN = 8;
constexpr uint32_t VIRTIO_PCI_QUEUE_NUM = 12;
constexpr uint32_t VIRTIO_PCI_QUEUE_SEL = 14;
constexpr uint32_t VIRTIO_PCI_QUEUE_NOTIFY = 16;
constexpr uint32_t VIRTIO_PCI_STATUS = 18;
constexpr uint32_t VIRTIO_PCI_ISR = 19;
constexpr uint32_t VIRTIO_MSI_CONFIG_VECTOR = 20;
constexpr uint32_t VIRTIO_MSI_QUEUE_VECTOR = 22;
constexpr uint32_t VIRTIO_PCI_QUEUE_ADDR_SHIFT = 12;

// Modern common configuration offsets.
constexpr uint32_t VIRTIO_PCI_COMMON_DFSELECT = 0;
constexpr uint32_t VIRTIO_PCI_COMMON_DF = 4;
constexpr uint32_t VIRTIO_PCI_COMMON_GFSELECT = 8;
constexpr uint32_t VIRTIO_PCI_COMMON_GF = 12;
constexpr uint32_t VIRTIO_PCI_COMMON_MSIX = 16;
constexpr uint32_t VIRTIO_PCI_COMMON_NUMQ = 18;
constexpr uint32_t VIRTIO_PCI_COMMON_STATUS = 20;
constexpr uint32_t VIRTIO_PCI_COMMON_CFGGENERATION = 21;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_SELECT = 22;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_SIZE = 24;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_MSIX = 26;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_ENABLE = 28;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_NOFF = 30;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_DESCLO = 32;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_DESCHI = 36;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_AVAILLO = 40;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_AVAILHI = 44;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_USEDLO = 48;
constexpr uint32_t VIRTIO_PCI_COMMON_Q_USEDHI = 52;

// Capability types.
constexpr uint8_t VIRTIO_PCI_CAP_COMMON_CFG = 1;
constexpr uint8_t VIRTIO_PCI_CAP_NOTIFY_CFG = 2;
constexpr uint8_t VIRTIO_PCI_CAP_ISR_CFG = 3;
constexpr uint8_t VIRTIO_PCI_CAP_DEVICE_CFG = 4;
constexpr uint8_t VIRTIO_PCI_CAP_PCI_CFG = 5;
// Byte offsets inside a capability.
constexpr uint8_t VIRTIO_PCI_CAP_BAR = 4;
constexpr uint8_t VIRTIO_PCI_CAP_OFFSET = 8;
constexpr uint8_t VIRTIO_PCI_CAP_LENGTH = 12;
constexpr uint8_t VIRTIO_PCI_CAP_DATA = 16;

enum VirtioPciRegionIndex : unsigned {
    VIRTIO_PCI_REGION_COMMON,
    VIRTIO_PCI_REGION_ISR,
    VIRTIO_PCI_REGION_DEVICE,
    VIRTIO_PCI_REGION_NOTIFY,
    VIRTIO_PCI_REGION_NOTIFY_PIO,
};

struct VirtioPciRegion {
    MemoryRegion mr;
    uint32_t offset;
    uint32_t size;
    uint32_t type;
};

struct VirtioPciQueue {
    uint16_t num;
    bool enabled;
    uint32_t desc[2];
    uint32_t avail[2];
    uint32_t used[2];
};

struct VirtioPciProxy {
    PCIDevice pci_dev;
    MemoryRegion bar;
    // Indexed by VirtioPciRegionIndex; the configuration window searches
    // them in this order.
    VirtioPciRegion regs[5];
    MemoryRegion modern_bar;
    MemoryRegion io_bar;
    uint32_t legacy_io_bar_idx;
    uint32_t msix_bar_idx;
    uint32_t modern_io_bar_idx;
    uint32_t modern_mem_bar_idx;
    int config_cap;
    uint32_t flags;
    bool disable_modern;
    bool ignore_backend_features;
    OnOffAuto disable_legacy;
    uint32_t class_code;
    uint32_t nvectors;
    uint32_t dfselect;
    uint32_t gfselect;
    uint32_t guest_features[2];
    VirtioPciQueue vqs[VIRTIO_MAX_QUEUES];
    int nvqs_with_notifiers;
    // Offset of the power-management capability of an Express function.
    uint16_t pm_cap;
    VirtioBus bus;
};

struct VirtioPciClass {
    PCIDeviceClass parent_class;
    DeviceRealize *parent_dc_realize;
    void (*realize)(VirtioPciProxy *vpci_dev, Error **errp);
};

static inline bool virtio_pci_modern(const VirtioPciProxy *p)
{
    return !p->disable_modern;
}

static inline bool virtio_pci_legacy(const VirtioPciProxy *p)
{
    return p->disable_legacy == ON_OFF_AUTO_OFF;
}

static inline void virtio_pci_force_virtio_1(VirtioPciProxy *p)
{
    p->disable_modern = false;
    p->disable_legacy = ON_OFF_AUTO_ON;
}

extern const TypeRegistration virtio_pci_bus_info;
extern const TypeRegistration virtio_pci_info;

void virtio_pci_bus_new(VirtioBus *bus, size_t bus_size, VirtioPciProxy *dev);
void virtio_pci_reset(Device *dev);
