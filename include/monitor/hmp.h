// Rows of the human monitor's command tables: the command table and the
// "info" table.  Until the monitor lands its tables are not built; the
// targets publish their rows through these types.
#pragma once

#include "util/osdep.h"

struct Monitor;
struct ZDict;

struct HmpCommand {
    const char *name;
    // The argument types, as "name:type" items separated by commas.
    const char *args_type;
    // The parameters shown by "help".
    const char *params;
    const char *help;
    // The handler, with the parsed arguments by name.
    void (*cmd)(Monitor *mon, const ZDict *args);
};
