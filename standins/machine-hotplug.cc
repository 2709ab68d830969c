// Stand-in for the machine class's hotplug-handler hook.
#include "util/osdep.h"

#include "standins/machine-hotplug.h"

HotplugHandler *machine_get_hotplug_handler(Object *machine, Device *dev)
{
    return nullptr;
}
