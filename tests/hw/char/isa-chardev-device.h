// For tests of the ISA devices on a character back-end: one device made
// the way a board makes it, with the realize error kept for the checks.
#pragma once

#include "util/osdep.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "hw/isa/isa.h"
#include "hw/zdev-properties-system.h"
#include "take-error.h"
#include "util/error.h"
#include "zom/object.h"

using IsaIntProps = std::initializer_list<std::pair<const char *, int64_t>>;

// Creates a device of type on bus with chr on its "chardev" (none when
// null) and the integer properties, and realizes it: null with the
// message in *error when the realize fails.
inline Device *isa_add_chardev_device(ISABus *bus, const char *type, Chardev *chr,
                                      IsaIntProps props, std::string *error)
{
    Device *dev = DEVICE(isa_create(bus, type));
    if (chr) {
        zdev_prop_set_chr(dev, "chardev", chr, &error_abort);
    }
    for (auto &[name, value] : props) {
        object_property_set_int(OBJECT(dev), value, name, &error_abort);
    }
    Error *err = nullptr;
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    if (err) {
        // A failed realize already dropped the device.
        *error = take_error(err);
        return nullptr;
    }
    return dev;
}
