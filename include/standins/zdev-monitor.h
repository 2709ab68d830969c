// What start-up uses of device creation from option sets (-device).
//
// Stand-in: help requests list the device types; a device is created
// from "driver", "id" and its properties on the first bus of its class's
// bus type ("bus" is refused).  The monitor's device creation replaces
// this file.
#pragma once

#include "util/osdep.h"

struct Device;
struct Error;
struct ZyvaOpts;

// 1 after printing help for "driver=help" (the device types) or a
// "help" key; else 0.
int zdev_device_help(ZyvaOpts *opts);
// The device of a "device" set; null with an error.
Device *zdev_device_add(ZyvaOpts *opts, Error **errp);
