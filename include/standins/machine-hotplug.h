// The machine's hotplug handler for a device.
//
// Stand-in: the machine base type will answer through its class's
// get-hotplug-handler hook; until it exists no machine has a handler.
#pragma once

#include "util/osdep.h"

struct Device;
struct HotplugHandler;
struct Object;

// The handler that machine (the object at "/machine") gives for dev, or
// null when it is no machine or its class has no hook.
HotplugHandler *machine_get_hotplug_handler(Object *machine, Device *dev);
