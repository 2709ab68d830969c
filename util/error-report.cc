// Report lines for the user and the location stack that prefixes them.
#include "util/osdep.h"
#include "util/error-report.h"
#include "monitor/monitor.h"

#include <atomic>
#include <mutex>

std::atomic<bool> message_with_timestamp;

namespace {

enum class ReportKind { error, warning, info };

// Start-up and option processing move the location stack on the main
// thread while any thread may print a report, so the current location and
// the fields of every pushed record are guarded by loc_lock.  A record that
// is not pushed belongs to its owner alone.
std::mutex loc_lock;
Location std_loc; // the bottom of the stack: never popped
Location *cur_loc = &std_loc;

std::atomic<const char *> progname;

void vreport(ReportKind kind, const char *fmt, va_list ap) ZYVA_PRINTF(2, 0);

void vreport(ReportKind kind, const char *fmt, va_list ap)
{
    if (message_with_timestamp.load(std::memory_order_relaxed) && !monitor_cur()) {
        GDateTime *now = g_date_time_new_now_utc();
        g_autofree char *ts = g_date_time_format_iso8601(now);
        g_date_time_unref(now);
        error_printf("%s ", ts);
    }

    error_print_loc();

    switch (kind) {
    case ReportKind::warning:
        error_printf("warning: ");
        break;
    case ReportKind::info:
        error_printf("info: ");
        break;
    case ReportKind::error:
        break;
    }

    error_vprintf(fmt, ap);
    error_printf("\n");
}

} // namespace

Location *loc_push(Location *loc)
{
    std::lock_guard guard(loc_lock);
    g_assert(!loc->prev);
    loc->prev = cur_loc;
    cur_loc = loc;
    return loc;
}

Location *loc_push_none(Location *loc)
{
    loc->kind = LOC_NOWHERE;
    loc->prev = nullptr;
    return loc_push(loc);
}

void loc_pop(Location *loc)
{
    std::lock_guard guard(loc_lock);
    g_assert(cur_loc == loc && loc->prev);
    cur_loc = loc->prev;
    loc->prev = nullptr;
}

void loc_save(Location *loc)
{
    std::lock_guard guard(loc_lock);
    loc->kind = cur_loc->kind;
    loc->num = cur_loc->num;
    loc->ptr = cur_loc->ptr;
    loc->prev = nullptr;
}

void loc_restore(Location *loc)
{
    std::lock_guard guard(loc_lock);
    g_assert(!loc->prev);
    cur_loc->kind = loc->kind;
    cur_loc->num = loc->num;
    cur_loc->ptr = loc->ptr;
}

void loc_set_none()
{
    std::lock_guard guard(loc_lock);
    cur_loc->kind = LOC_NOWHERE;
}

void loc_set_cmdline(const char *const *argv, int idx, int cnt)
{
    std::lock_guard guard(loc_lock);
    cur_loc->kind = LOC_ARGV;
    cur_loc->num = cnt;
    cur_loc->ptr = argv + idx;
}

void loc_set_file(const char *fname, int lno)
{
    std::lock_guard guard(loc_lock);
    g_assert(fname || cur_loc->kind == LOC_FILE);
    cur_loc->kind = LOC_FILE;
    cur_loc->num = lno;
    if (fname) {
        cur_loc->ptr = fname;
    }
}

// Only '/' separates directories here: a backslash is part of the name.
void error_set_progname(const char *argv0)
{
    const char *p = strrchr(argv0, '/');
    progname.store(p ? p + 1 : argv0, std::memory_order_relaxed);
}

const char *error_get_progname()
{
    return progname.load(std::memory_order_relaxed);
}

void error_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprintf(fmt, ap);
    va_end(ap);
}

void error_print_hint(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprintf_unless_zmp(fmt, ap);
    va_end(ap);
}

void error_print_loc()
{
    const char *sep = "";
    const char *name = progname.load(std::memory_order_relaxed);

    // The program name only makes sense on the terminal, never in a monitor.
    if (!monitor_cur() && name) {
        fprintf(stderr, "%s:", name);
        sep = " ";
    }

    // Held while printing: the borrowed file name and argument range stay
    // valid only as long as their record is pushed and unchanged.  The output
    // path must not report errors itself while the lock is held.
    std::lock_guard guard(loc_lock);
    switch (cur_loc->kind) {
    case LOC_ARGV: {
        auto argp = static_cast<const char *const *>(cur_loc->ptr);
        for (int32_t i = 0; i < cur_loc->num; i++) {
            error_printf("%s%s", sep, argp[i]);
            sep = " ";
        }
        error_printf(": ");
        break;
    }
    case LOC_FILE:
        // After the program name comes a blank, as before a command-line location.
        error_printf("%s%s:", sep, static_cast<const char *>(cur_loc->ptr));
        if (cur_loc->num) {
            error_printf("%d:", cur_loc->num);
        }
        error_printf(" ");
        break;
    default:
        error_printf("%s", sep);
        break;
    }
}

void error_vreport(const char *fmt, va_list ap)
{
    vreport(ReportKind::error, fmt, ap);
}

void warn_vreport(const char *fmt, va_list ap)
{
    vreport(ReportKind::warning, fmt, ap);
}

void info_vreport(const char *fmt, va_list ap)
{
    vreport(ReportKind::info, fmt, ap);
}

void error_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(ReportKind::error, fmt, ap);
    va_end(ap);
}

void warn_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(ReportKind::warning, fmt, ap);
    va_end(ap);
}

void info_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(ReportKind::info, fmt, ap);
    va_end(ap);
}
