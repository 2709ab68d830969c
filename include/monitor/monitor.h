// Monitors: management sessions on character devices, either a human
// monitor (text commands, optionally with a line editor) or a
// machine-protocol monitor (JSON requests, replies and events).  This is
// what other subsystems use of them: the printing calls, the current
// monitor, the selected CPU, creation, and the descriptors that clients
// hand over.  The session record lives in monitor/monitor-internal.h.
#pragma once

#include "util/osdep.h"

struct AddFdInfo;
struct Chardev;
struct CPUArchState;
struct CPUState;
struct Error;
struct Monitor;
struct ZyvaOptsList;

// Flags of monitor_init(); the values are fixed.
enum : int {
    MONITOR_USE_READLINE = 0x02, // an interactive human monitor
    MONITOR_USE_CONTROL = 0x04,  // the machine protocol
    MONITOR_USE_PRETTY = 0x08,   // pretty-printed JSON
    MONITOR_USE_OOB = 0x10,      // out-of-band requests, served by the monitor I/O thread
};

// The option group "mon" (-mon, -monitor, -zmp, -zmp-pretty).
extern ZyvaOptsList zyva_mon_opts;

// ---- The current monitor ----

// The monitor whose command this thread is handling, or null.  Each
// thread has its own: an out-of-band request on the monitor I/O thread
// runs beside an in-band one on the main thread.
Monitor *monitor_cur();
// Makes mon (or none) current on this thread; returns the previous one.
Monitor *monitor_set_cur(Monitor *mon);
bool monitor_is_zmp(const Monitor *mon);
// The current monitor is set and runs the machine protocol.
bool monitor_cur_is_zmp();
// A human monitor without a line editor: one whole command per read.
bool monitor_is_hmp_non_interactive(const Monitor *mon);

// ---- Printing ----

// To a human monitor; nothing on a machine-protocol or null monitor, which
// never receive free text.  Lines leave as CR LF; text after the last
// newline stays buffered until the next newline or monitor_flush().
int monitor_vprintf(Monitor *mon, const char *fmt, va_list ap) ZYVA_PRINTF(2, 0);
int monitor_printf(Monitor *mon, const char *fmt, ...) ZYVA_PRINTF(2, 3);
// monitor_printf in the shape of fprintf_function (util/fprintf-fn.h), for
// the dumps that print through a callback; opaque is the Monitor.  Returns 0.
int monitor_fprintf(void *opaque, const char *fmt, ...) ZYVA_PRINTF(2, 3);
void monitor_puts(Monitor *mon, const char *text);
// Writes what the device takes now; the rest waits for it to drain.
void monitor_flush(Monitor *mon);

// To the current human monitor, else to stderr.
int error_vprintf(const char *fmt, va_list ap) ZYVA_PRINTF(1, 0);
// Like error_vprintf(), but prints nothing while a machine-protocol monitor
// is current.
int error_vprintf_unless_zmp(const char *fmt, va_list ap) ZYVA_PRINTF(1, 0);

// ---- Life ----

// Before any monitor: the human and machine command tables, the event hook, the lock and the
// monitor I/O thread "mon_iothread".  Needs the main loop.
void monitor_init_globals();
// Creates a monitor on chr.  False, and no monitor, when chr cannot take
// another front end ("Device '%s' is in use").  Out-of-band on a
// multiplexer, or together with MONITOR_USE_READLINE, is a configuration
// error that ends the program with status 1.
bool monitor_init(Chardev *chr, int flags, Error **errp);
// At exit, after the machine stopped: writes what is queued and frees
// every monitor and the I/O thread.
void monitor_cleanup();

// ---- Input ----

// Stops reading input; pairs with monitor_resume().  -ENOTTY on a
// non-interactive human monitor (and nothing changes).
int monitor_suspend(Monitor *mon);
void monitor_resume(Monitor *mon);
// Starts reading a command line with the prompt "(zyva) ", printed at once
// with show_prompt.
void monitor_read_command(Monitor *mon, bool show_prompt);
// Reads a hidden line for cb; -ENOTTY, with a message, without a line
// editor.
using MonitorReadLineFunc = void (*)(void *opaque, const char *line, void *readline_opaque);
int monitor_read_password(Monitor *mon, MonitorReadLineFunc cb, void *opaque);

// ---- The selected CPU of the current monitor ----

// Selects the CPU of that index; -1 when there is none.
int monitor_set_cpu(int cpu_index);
// The selected CPU, or the first one when none is selected or it went;
// null without CPUs.  With synchronize the accelerator's state is read
// back first.  Without a current monitor, the first CPU.
CPUState *mon_get_cpu_sync(bool synchronize);
CPUState *mon_get_cpu();
CPUArchState *mon_get_cpu_env();
// The index of mon_get_cpu_sync(false), or -1 (no CPU, or no current
// monitor).
int monitor_get_cpu_index();

// ---- Descriptors handed over by clients ----

// Takes the descriptor stored under fdname out of mon; the caller owns
// it.  -1 with "File descriptor named '%s' has not been found".
int monitor_get_fd(Monitor *mon, const char *fdname, Error **errp);
// A name (first character not a decimal digit, with a monitor given) goes
// to monitor_get_fd(); anything else is a descriptor number.  -1 exactly
// when an error is set.
int monitor_fd_param(Monitor *mon, const char *fdname, Error **errp);
// Adds fd to set id (a new set: the given id, or the lowest free one
// continuing 0, 1, 2 ...).  Null with an error for a negative id.
AddFdInfo *monitor_fdset_add_fd(int fd, bool has_fdset_id, int64_t fdset_id, bool has_opaque,
                                const char *opaque, Error **errp);
// A close-on-exec duplicate of a descriptor of the set whose access mode
// fits flags, recorded as handed out; -1 with errno ENOENT (no such set)
// or EACCES (no descriptor fits).
int monitor_fdset_get_fd(int64_t fdset_id, int flags);
// Records dup_fd as handed out by the set; -1 when there is no such set
// or it is recorded already.
int monitor_fdset_dup_fd_add(int64_t fdset_id, int dup_fd);
// The id of the set that handed out dup_fd, or -1.
int64_t monitor_fdset_dup_fd_find(int dup_fd);
// Forgets dup_fd after it was closed.
void monitor_fdset_dup_fd_remove(int dup_fd);
// Closes what may be closed now: removed descriptors while the machine
// runs, and every descriptor of a set nobody uses once no session is open.
void monitor_fdsets_cleanup();
