// Small device and bus types shared by the device-tree tests, and a board
// to put them on.
//
// "zt-dev" logs its realize, unrealize, reset and finalisation into
// zt_log, named by its id; knobs in the instance make its hooks fail.
// "zt-bus" logs its realize, unrealize and reset.
#pragma once

#include "util/osdep.h"

#include <string>
#include <vector>

#include "hw/zdev-core.h"
#include "zdev-test.h"

#define TYPE_ZT_DEV "zt-dev"
#define TYPE_ZT_BUS "zt-bus"

struct ZtDev {
    Device parent_obj;
    bool fail_realize;
    bool fail_unrealize;
    // Output line slots for GPIO tests.
    IrqLine *out[3];
};

#define ZT_DEV(obj) OBJECT_CHECK(ZtDev, (obj), TYPE_ZT_DEV)

extern std::vector<std::string> zt_log;
// Makes the next realize of any "zt-bus" fail.
extern bool zt_bus_fail_realize;

// The device's id, or "?" for none.
std::string zt_name(Device *dev);

// A device of the type on bus with the given id (none when null).
Device *zt_create(Bus *bus, const char *type, const char *id);
// Sets "realized" and returns the error message ("" on success).
std::string zt_set_realized(Device *dev, bool value);

// A realized "zt-dev" below "/machine" that owns one "zt-bus"; unparenting
// the board releases everything below it.
struct ZtBoard {
    Device *root;
    Bus *bus;
};
ZtBoard zt_board_new(const char *name);
void zt_board_free(ZtBoard board);
