// Firmware device paths: the names of devices as the firmware's boot order
// knows them, such as "/pci@i0cf8/ide@1,1/drive@0".
#pragma once

#include "util/osdep.h"

struct Bus;
struct Device;

// The class's firmware name, else the type name; not a copy.
const char *zdev_fw_name(Device *dev);
// The bus class's element for the device; owned, or null without a hook.
char *bus_get_fw_dev_path(Bus *bus, Device *dev);
// The first element that the device's ancestors in the object tree supply,
// from its parent object up; owned or null.
char *zdev_get_fw_dev_path_from_handler(Bus *bus, Device *dev);
// The element that the device itself supplies; owned or null.
char *zdev_get_own_fw_dev_path_from_handler(Bus *bus, Device *dev);
// "/" and the element of each level from the main system bus down; a level
// without an element is skipped.  The empty text for a device on no bus.
// Owned.
char *zdev_get_fw_dev_path(Device *dev);
