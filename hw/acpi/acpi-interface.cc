// The "acpi-device-interface" type and its event call.
#include "util/osdep.h"

#include "hw/acpi/acpi_dev_interface.h"

namespace {

// Registers the ACPI interface type and passes events on to the device class that implements it.
const TypeRegistration acpi_dev_if_info = {
    .name = TYPE_ACPI_DEVICE_IF,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(AcpiDeviceIfClass),
};

void acpi_dev_if_register_types()
{
    type_register_static(&acpi_dev_if_info);
}

} // namespace

type_init(acpi_dev_if_register_types)

    void acpi_send_event(Object *dev, AcpiEventStatusBits event)
{
    AcpiDeviceIfClass *adevc = ACPI_DEVICE_IF_GET_CLASS(dev);
    // The hook is optional; for a class without one the event is dropped.
    if (adevc->send_event) {
        adevc->send_event(ACPI_DEVICE_IF(dev), event);
    }
}
