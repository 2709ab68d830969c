// Stand-in for the human monitor's command tables, parser and completion
// until the human monitor lands.  The tables hold only the guest target's
// rows and those that device subsystems add; a command line is not run but
// answered with one line saying so, and completion offers nothing.  That is
// safe: a human session still gets its banner, prompt and line editing,
// and human-monitor-command returns the same line to a machine client.
#include "util/osdep.h"

#include "monitor/hmp.h"

#include <cassert>
#include <cstring>

#include "monitor/monitor.h"
#include "trace/trace-monitor.h"

namespace {

const HmpCommand *find_row(const HmpCommand *rows, const char *name)
{
    for (; rows && rows->name; rows++) {
        if (strcmp(rows->name, name) == 0) {
            return rows;
        }
    }
    return nullptr;
}

// Rows that device subsystems add to the command table at start-up.
constexpr int max_added_tables = 8;
const HmpCommand *added_tables[max_added_tables];
int n_added_tables;
const HmpCommand *added_info_tables[max_added_tables];
int n_added_info_tables;

} // namespace

const HmpCommand hmp_cmds[] = {
    {},
};

void hmp_register_commands(const HmpCommand *rows)
{
    assert(n_added_tables < max_added_tables);
    added_tables[n_added_tables++] = rows;
}

void hmp_register_info_commands(const HmpCommand *rows)
{
    assert(n_added_info_tables < max_added_tables);
    added_info_tables[n_added_info_tables++] = rows;
}

namespace {

// The target's row of that name, else the first of the added tables'.
const HmpCommand *find_in(const HmpCommand *target_rows, const HmpCommand *const *added,
                          int n_added, const char *name)
{
    if (const HmpCommand *row = find_row(target_rows, name)) {
        return row;
    }
    for (int i = 0; i < n_added; i++) {
        if (const HmpCommand *row = find_row(added[i], name)) {
            return row;
        }
    }
    return nullptr;
}

} // namespace

const HmpCommand *hmp_find_command(const char *name)
{
    return find_in(target_hmp_commands(), added_tables, n_added_tables, name);
}

const HmpCommand *hmp_find_info_command(const char *name)
{
    return find_in(target_hmp_info_commands(), added_info_tables, n_added_info_tables, name);
}

void handle_hmp_command(Monitor *mon, const char *cmdline)
{
    trace_handle_hmp_command(mon, cmdline);
    if (cmdline[strspn(cmdline, " \t\r\n")] == '\0') {
        return;
    }
    monitor_printf(mon, "human-monitor commands are not available in this build yet\n");
}

void monitor_find_completion(void *opaque, const char *cmdline) {}
