// "x86-iommu": the abstract base of the PC boards' IOMMUs.  It holds the
// settings every model shares ("intremap", "device-iotlb", "pt"), the
// listeners of interrupt-entry-cache invalidations, and the machine's one
// IOMMU, which the ACPI tables and the machine-done check look up.
//
// A board takes the device only when its class lists the subtype among
// its dynamic system-bus devices; realize fails on any machine that is not
// a PC board with a PCI bus.  A second IOMMU ends the program.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "hw/pci/pci.h"
#include "hw/sysbus.h"

#define TYPE_X86_IOMMU_DEVICE "x86-iommu"
#define X86_IOMMU_DEVICE(obj) OBJECT_CHECK(X86IommuDevice, (obj), TYPE_X86_IOMMU_DEVICE)
#define X86_IOMMU_CLASS(klass) OBJECT_CLASS_CHECK(X86IommuDeviceClass, (klass), TYPE_X86_IOMMU_DEVICE)
#define X86_IOMMU_GET_CLASS(obj) OBJECT_GET_CLASS(X86IommuDeviceClass, (obj), TYPE_X86_IOMMU_DEVICE)

// The PCI requester id that stands for "unknown": no source check.
inline constexpr uint16_t X86_IOMMU_SID_INVALID = 0xffff;

// Stored in the ACPI tables' choice: a DMAR table for Intel, IVRS for AMD.
enum IommuKind : int {
    IOMMU_KIND_INTEL = 0,
    IOMMU_KIND_AMD = 1,
};

struct X86IommuDevice;

// An interrupt-entry-cache invalidation: global, or 2^mask entries from
// index, as the guest gave them.
using IecNotifyFn = void (*)(void *opaque, bool global, uint32_t index, uint32_t mask);

struct IecListener {
    IecNotifyFn fn;
    void *opaque;
    IecListener *next;
};

// The interrupt an interrupt-remapping entry describes.
struct RemappedIrq {
    uint8_t trigger_mode;      // 0 edge, 1 level
    uint8_t vector;
    uint8_t delivery_mode;     // 3 bits
    uint32_t dest;             // 8-bit xAPIC or 32-bit x2APIC id
    uint8_t dest_mode;         // 0 physical, 1 logical
    uint8_t redir_hint;
    uint8_t msi_addr_last_bits; // bits 1:0 of the incoming address
};

struct X86IommuDevice {
    SysBusDevice busdev;
    bool intr_supported;   // "intremap"
    bool dt_supported;     // "device-iotlb"
    bool pt_supported;     // "pt"
    IommuKind kind;
    // Newest first.
    IecListener *iec_listeners;
};

struct X86IommuDeviceClass {
    SysBusDeviceClass parent;
    // The model's own realize, run once the machine has been accepted.
    void (*realize)(Device *dev, Error **errp);
    // Remaps one message; 0 or a negative remapping fault reason.
    int (*remap_interrupt)(X86IommuDevice *iommu, MSIMessage *src, MSIMessage *dst, uint16_t sid);
};

static_assert(std::is_standard_layout_v<X86IommuDevice> && offsetof(X86IommuDevice, busdev) == 0);

// The machine's IOMMU, or null.
X86IommuDevice *x86_iommu_default_get();
// The kind of the machine's IOMMU; one must exist.
IommuKind x86_iommu_default_kind();

void x86_iommu_add_iec_notifier(X86IommuDevice *iommu, IecNotifyFn fn, void *opaque);
// Calls every listener, newest first.
void x86_iommu_notify_iec(X86IommuDevice *iommu, bool global, uint32_t index, uint32_t mask);
