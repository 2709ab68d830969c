// Rows of the human monitor's command tables: the command table and the
// "info" table, and the entry points of the human monitor's commands.
// Until the human monitor lands its tables are not built (the stand-in is
// standins/hmp.cc); the targets publish their rows through these types.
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

// The guest target's rows of the command table and of the "info" table,
// each ended by a row without a name.
const HmpCommand *target_hmp_commands();
const HmpCommand *target_hmp_info_commands();

// Adds rows (ended by a row without a name) to the command table; for
// device subsystems' commands, at start-up.
void hmp_register_commands(const HmpCommand *rows);
// The same for the "info" table.
void hmp_register_info_commands(const HmpCommand *rows);

// The row of the command table, or of the "info" table, with that name;
// null when there is none.
const HmpCommand *hmp_find_command(const char *name);
const HmpCommand *hmp_find_info_command(const char *name);

// The main command table, ended by a row without a name.
extern const HmpCommand hmp_cmds[];

// Runs one command line for mon (its output goes to mon).
void handle_hmp_command(Monitor *mon, const char *cmdline);
// The line editor's completion callback; opaque is the Monitor.
void monitor_find_completion(void *opaque, const char *cmdline);
