// Boot order: the legacy drive-letter order that the machine hands to its
// firmware, and the boot-index list that devices join through their
// "bootindex" property.
#pragma once

#include "util/osdep.h"

struct Device;
struct Error;
struct Object;

typedef void ZyvaBootSetHandler(void *opaque, const char *boot_order, Error **errp);

extern bool boot_strict;
extern bool boot_menu;

// The machine's handler of a new boot order.
void zyva_register_boot_set(ZyvaBootSetHandler *func, void *opaque);
// Letters 'a' to 'p', each at most once; the empty text is valid.
void validate_bootdevices(const char *devices, Error **errp);
// Validates the order and hands it to the machine's handler.
void zyva_boot_set(const char *boot_order, Error **errp);
// Reset handler that puts back the normal order (opaque, an owned copy)
// on the second reset after a one-time order; it then unregisters itself.
void restore_boot_order(void *opaque);

void check_boot_index(int32_t bootindex, Error **errp);
// Joins (or, for a negative index, leaves) the list sorted by index; a
// duplicate index ends the program with status 1.
void add_boot_device_path(int32_t bootindex, Device *dev, const char *suffix);
// Removes the device's first entry with that suffix (any suffix for null).
void del_boot_device_path(Device *dev, const char *suffix);
// The firmware's boot order text, one line per entry (with "HALT" last
// under strict boot); *size counts the terminating zero.  Caller frees.
char *get_boot_devices_list(size_t *size, bool ignore_suffixes);
// Adds an int32 property that keeps *bootindex on the list; starts at -1.
void device_add_bootindex_property(Object *obj, int32_t *bootindex, const char *name,
                                   const char *suffix, Device *dev, Error **errp);
