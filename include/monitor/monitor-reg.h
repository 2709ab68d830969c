// The target's register names for monitor expressions: its table of
// rows, and the hook for names the table does not hold.
#pragma once

#include "util/osdep.h"

#include <cstdint>

struct CPUState;

// Kinds of a register row's value; both are 32 bits wide in this build.
enum : int {
    MD_TLONG = 0, // guest width
    MD_I32 = 1,
};

struct MonitorRegisterRow {
    // Alternative names separated by "|"; null ends the table.
    const char *name;
    // The field's offset in the CPU state, unless get_value is set.
    int offset;
    // Computes the value from the row and the offset's value (may be null).
    uint32_t (*get_value)(const MonitorRegisterRow *row, CPUState *cs);
    int type;
};

// The target's rows, ended by a row without a name.
const MonitorRegisterRow *target_monitor_defs();

// 0 with the register's value in *pval, or -1 when the name is unknown.
int target_monitor_reg_lookup(CPUState *cs, const char *name, uint64_t *pval);
