// Devices from the command line and the monitor: -device and device_add
// create user devices on the buses their "bus=" paths name (or the first
// free bus of their type), with the driver aliases; device_del unplugs
// them; -global sets property defaults; the help listings of device types
// and their properties.  User devices live under the machine's containers
// "/peripheral" (by id) and "/peripheral-anon" ("device[N]").
#pragma once

#include "util/option.h"

struct BlockBackend;
struct Bus;
struct Device;
struct DeviceClass;
struct Error;

// The "-global" option group: "driver", "property", "value".
extern ZyvaOptsList zyva_global_opts;

// Whether the set names a driver, a property and a value; an error names
// the first one missing.
bool zyva_global_check(ZyvaOpts *opts, Error **errp);

// Reads one "-global" argument into a new set of the "global" group: either
// DRIVER.PROPERTY=VALUE or an option string of the group.  0, or -1 after
// reporting the error.
int zyva_global_parse(const char *str);

// ---- Aliases ----

// The type an alias names in this build, or null.
const char *zdev_type_of_alias(const char *alias);
// Whether the class has an alias in this build, and which.
bool zdev_class_aliased(DeviceClass *dc);
const char *zdev_alias_of_class(DeviceClass *dc);

// ---- Creation and removal ----

// The device of a set of the "device" group, realized, with one reference
// for the caller; null with the error, leaving nothing behind.
Device *zdev_device_add(ZyvaOpts *opts, Error **errp);
// 1 after printing help for "driver=help" (the device types) or a "help"
// key (the driver's properties), or a help error; else 0.
int zdev_device_help(ZyvaOpts *opts);
// The device of an id (under "/peripheral") or an absolute path; null with
// the error.
Device *find_device_state(const char *id, Error **errp);
// Asks the device's hotplug handler to remove it.
void zdev_unplug(Device *dev, Error **errp);
// The block backend of the device of an id or path; null with the error.
BlockBackend *blk_by_zdev_id(const char *id, Error **errp);

// The bus a "bus=" path names, which is not full; null with the error.
Bus *zbus_find(const char *path, Error **errp);

// The device types by category on the error stream (the current human
// monitor, else standard error); show_no_user adds the types users cannot
// create.
void zdev_print_devinfos(bool show_no_user);

// Makes the machine's two containers of user devices, the anonymous one
// first; at start-up, once the machine exists.
void zdev_machine_init();
