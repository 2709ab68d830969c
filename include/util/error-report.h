// Error, warning and information lines for the user, and the stack of
// locations (command-line arguments, configuration-file lines) that prefixes
// them.
//
// A report line is "[time ][progname:][location: ][warning: |info: ]message\n".
// Output goes to the current human monitor when one is current, else to the
// standard error stream.
#pragma once

#include "util/osdep.h"

#include <atomic>

enum LocationKind : int32_t {
    LOC_NOWHERE = 0, // no location
    LOC_ARGV = 1,    // a range of command-line arguments
    LOC_FILE = 2,    // a file and a line
};

// One entry of the location stack.  Records belong to their callers (usually
// on the caller's stack); the stack only links them while they are pushed.
struct Location {
    LocationKind kind = LOC_NOWHERE;
    // LOC_ARGV: number of arguments; LOC_FILE: line number (0: none known).
    int32_t num = 0;
    // LOC_ARGV: first argument of the range (const char *const *) inside the
    // program's argument vector; LOC_FILE: the file name (const char *).
    // Borrowed, never copied.
    const void *ptr = nullptr;
    // The enclosing location while this record is pushed, else null.
    Location *prev = nullptr;
};

// Location stack.  The stack is never empty: its bottom is a static
// LOC_NOWHERE record.  Push and pop must pair up, innermost first.
Location *loc_push(Location *loc);
Location *loc_push_none(Location *loc);
void loc_pop(Location *loc);
// Snapshot the current location into a record that is not pushed, and copy
// such a snapshot back into the current location (which keeps its link).
void loc_save(Location *loc);
void loc_restore(Location *loc);
void loc_set_none();
void loc_set_cmdline(const char *const *argv, int idx, int cnt);
// A null fname keeps the current file and changes only the line; allowed
// only while the current location already is a file.
void loc_set_file(const char *fname, int lno);

// The program name is the text after the last '/' of argv[0]; the text is
// borrowed.  Null before the first error_set_progname().
void error_set_progname(const char *argv0);
const char *error_get_progname();

// Print to the current human monitor, else to stderr.
void error_printf(const char *fmt, ...) ZYVA_PRINTF(1, 2);
// The same, but dropped while a machine-protocol monitor is current.
void error_print_hint(const char *fmt, ...) ZYVA_PRINTF(1, 2);
// The "progname:" and location prefix of a report line.
void error_print_loc();

void error_vreport(const char *fmt, va_list ap) ZYVA_PRINTF(1, 0);
void warn_vreport(const char *fmt, va_list ap) ZYVA_PRINTF(1, 0);
void info_vreport(const char *fmt, va_list ap) ZYVA_PRINTF(1, 0);
void error_report(const char *fmt, ...) ZYVA_PRINTF(1, 2);
void warn_report(const char *fmt, ...) ZYVA_PRINTF(1, 2);
void info_report(const char *fmt, ...) ZYVA_PRINTF(1, 2);

// Put the wall-clock time in ISO 8601 first on report lines printed while no
// monitor is current.  Set by start-up from "-msg timestamp=on".
extern std::atomic<bool> message_with_timestamp;
