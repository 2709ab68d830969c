// The "hotplug-handler" interface: the object that decides how a device is
// plugged into and unplugged from a running machine (a bus, a bridge, a
// power-management device, the machine).
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "zom/object.h"

struct Device;

#define TYPE_HOTPLUG_HANDLER "hotplug-handler"

// An object that implements the interface; never a record of its own.
struct HotplugHandler;

typedef void HotplugFn(HotplugHandler *hotplug_dev, Device *plugged_dev, Error **errp);

struct HotplugHandlerClass {
    InterfaceClass parent;

    // Each may be null: the step is then skipped without error.
    // Before the device's own realize hook.
    HotplugFn *pre_plug;
    // After the device is realized.
    HotplugFn *plug;
    // Starts a removal that completes later (the guest's eject).
    HotplugFn *unplug_request;
    // Immediate removal.
    HotplugFn *unplug;
};
static_assert(std::is_standard_layout_v<HotplugHandlerClass> &&
              std::is_trivially_default_constructible_v<HotplugHandlerClass>);

#define HOTPLUG_HANDLER(obj) INTERFACE_CHECK(HotplugHandler, (obj), TYPE_HOTPLUG_HANDLER)
#define HOTPLUG_HANDLER_CLASS(klass)                                                               \
    OBJECT_CLASS_CHECK(HotplugHandlerClass, (klass), TYPE_HOTPLUG_HANDLER)
#define HOTPLUG_HANDLER_GET_CLASS(obj)                                                             \
    OBJECT_GET_CLASS(HotplugHandlerClass, (obj), TYPE_HOTPLUG_HANDLER)

void hotplug_handler_pre_plug(HotplugHandler *plug_handler, Device *plugged_dev, Error **errp);
void hotplug_handler_plug(HotplugHandler *plug_handler, Device *plugged_dev, Error **errp);
void hotplug_handler_unplug_request(HotplugHandler *plug_handler, Device *plugged_dev,
                                    Error **errp);
void hotplug_handler_unplug(HotplugHandler *plug_handler, Device *plugged_dev, Error **errp);
