// The system-bus device type and the main system bus.
//
// Stand-in: the system bus will add regions, ports and interrupt outputs;
// until then the types exist with no fields of their own.
#pragma once

#include "util/osdep.h"

#include "hw/zdev-core.h"

#define TYPE_SYS_BUS_DEVICE "sys-bus-device"
#define TYPE_SYSTEM_BUS "System"

struct SysBusDevice {
    Device parent_obj;
};

#define SYS_BUS_DEVICE(obj) OBJECT_CHECK(SysBusDevice, (obj), TYPE_SYS_BUS_DEVICE)

// The main system bus "main-system-bus", made on first use as the child
// "sysbus" of "/machine/unattached".
Bus *sysbus_get_default();
