// What the device and bus halves of the device tree share.
#pragma once

#include "util/osdep.h"

#include "zom/object.h"

// The unparent hooks of "device" and "bus": they also detach an element
// that has no parent in the object tree, which object_unparent() skips.
void device_unparent(Object *obj);
void bus_unparent(Object *obj);
