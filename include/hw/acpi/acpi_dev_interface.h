// The "acpi-device-interface": what a chipset's power-management device
// offers the rest of the machine: the OSPM status of its hot-plug slots,
// raising a general-purpose event, and the MADT entry of one CPU for the
// table builder.
#pragma once

#include "util/osdep.h"

#include "zom/object.h"

struct ACPIOSTInfoList;

#define TYPE_ACPI_DEVICE_IF "acpi-device-interface"

// The GPE0 status bits that events set.
enum AcpiEventStatusBits : uint8_t {
    ACPI_NO_EVENT = 0,
    ACPI_PCI_HOTPLUG_STATUS = 2,
    ACPI_CPU_HOTPLUG_STATUS = 4,
    ACPI_MEMORY_HOTPLUG_STATUS = 8,
    ACPI_NVDIMM_HOTPLUG_STATUS = 16,
    ACPI_VMGENID_CHANGE_STATUS = 32,
};

// An object that implements the interface; never a record of its own.
struct AcpiDeviceIf;

struct AcpiDeviceIfClass {
    InterfaceClass parent_class;

    // Appends the status of each hot-plug slot to *list_tail's list.
    void (*ospm_status)(AcpiDeviceIf *adev, ACPIOSTInfoList ***list_tail);
    void (*send_event)(AcpiDeviceIf *adev, AcpiEventStatusBits ev);
    // Appends CPU uid's MADT entry (apic_ids: the machine's CpuSlotList,
    // entry: a GArray of bytes).
    void (*madt_cpu)(AcpiDeviceIf *adev, int uid, const void *apic_ids, void *entry);
};

#define ACPI_DEVICE_IF(obj) INTERFACE_CHECK(AcpiDeviceIf, (obj), TYPE_ACPI_DEVICE_IF)
#define ACPI_DEVICE_IF_CLASS(klass)                                                                \
    OBJECT_CLASS_CHECK(AcpiDeviceIfClass, (klass), TYPE_ACPI_DEVICE_IF)
#define ACPI_DEVICE_IF_GET_CLASS(obj)                                                              \
    OBJECT_GET_CLASS(AcpiDeviceIfClass, (obj), TYPE_ACPI_DEVICE_IF)

// Raises the event through dev's class, when it has a send_event.
void acpi_send_event(Object *dev, AcpiEventStatusBits event);
