// The log stream, its item mask and the address filter of the code logs.
#include "util/osdep.h"

#include <atomic>
#include <cassert>
#include <mutex>
#include <string>
#include <string_view>

#include "trace/control.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/log.h"
#include "util/range.h"

std::atomic<uint32_t> zyva_loglevel{0};
std::atomic<FILE *> zyva_logfile{nullptr};

const ZyvaLogItem zyva_log_items[] = {
    {CPU_LOG_TB_OUT_ASM, "out_asm", "show generated host assembly code for each compiled TB"},
    {CPU_LOG_TB_IN_ASM, "in_asm", "show target assembly code for each compiled TB"},
    {CPU_LOG_TB_OP, "op", "show micro ops for each compiled TB"},
    {CPU_LOG_TB_OP_OPT, "op_opt", "show micro ops after optimization"},
    {CPU_LOG_TB_OP_IND, "op_ind", "show micro ops before indirect lowering"},
    {CPU_LOG_INT, "int", "show interrupts/exceptions in short format"},
    {CPU_LOG_EXEC, "exec", "show trace before each executed TB (lots of logs)"},
    {CPU_LOG_TB_CPU, "cpu", "show CPU registers before entering a TB (lots of logs)"},
    {CPU_LOG_MMU, "mmu", "log MMU-related activities"},
    {CPU_LOG_PCALL, "pcall", "x86 only: show protected mode far calls/returns/exceptions"},
    {CPU_LOG_RESET, "cpu_reset", "show CPU state before CPU resets"},
    {LOG_UNIMP, "unimp", "log unimplemented functionality"},
    {LOG_GUEST_ERROR, "guest_errors",
     "log when the guest OS does something invalid (eg accessing a\n"
     "non-existent register)"},
    {CPU_LOG_PAGE, "page", "dump pages at beginning of user mode emulation"},
    {CPU_LOG_TB_NOCHAIN, "nochain",
     "do not chain compiled TBs so that \"exec\" and \"cpu\" show\n"
     "complete traces"},
    {0, nullptr, nullptr},
};

namespace {

// Main-thread state: changed only at start-up and by monitor commands.
char *logfilename;
// The next open appends: set once a file was opened, so that reopening the
// same name does not truncate what was logged.
bool log_append;
bool log_uses_own_buffers;
// Held while one record of several prints is written.
constinit std::recursive_mutex log_record_lock;
// Ranges of "-dfilter", or null for no filter.  Published whole; readers on
// vCPU threads never see one half built.
std::atomic<GArray *> debug_regions{nullptr};

} // namespace

bool is_daemonized()
{
    return false;
}

int zyva_log_vprintf(const char *fmt, va_list ap)
{
    FILE *f = zyva_logfile.load(std::memory_order_acquire);
    if (!f) {
        return 0;
    }
    int ret = vfprintf(f, fmt, ap);
    return ret < 0 ? 0 : ret;
}

int zyva_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = zyva_log_vprintf(fmt, ap);
    va_end(ap);
    return ret;
}

namespace {

// Makes f the log stream, with the buffering the program asked for.
void log_install(FILE *f)
{
    if (log_uses_own_buffers) {
        static char logfile_buf[4096];
        setvbuf(f, logfile_buf, _IOLBF, sizeof(logfile_buf));
    } else {
        // Each print reaches the file before the next one.
        setvbuf(f, nullptr, _IONBF, 0);
    }
    log_append = true;
    zyva_logfile.store(f, std::memory_order_release);
}

} // namespace

void zyva_set_log(uint32_t log_flags)
{
    // The trace bit keeps the mask non-zero, so an open stream stays open.
    zyva_loglevel.store(log_flags | LOG_TRACE, std::memory_order_relaxed);
    bool need_open = is_daemonized() ? logfilename != nullptr
                                     : zyva_loglevel.load(std::memory_order_relaxed) != 0;
    if (!zyva_logfile.load(std::memory_order_relaxed) && need_open) {
        FILE *f;
        if (logfilename) {
            f = fopen(logfilename, log_append ? "a" : "w");
            if (!f) {
                perror(logfilename);
                _exit(1);
            }
            if (is_daemonized()) {
                dup2(fileno(f), STDERR_FILENO);
                fclose(f);
                f = stderr;
            }
        } else {
            assert(!is_daemonized());
            f = stderr;
        }
        log_install(f);
    }
    bool need_close = is_daemonized() ? logfilename == nullptr
                                      : zyva_loglevel.load(std::memory_order_relaxed) == 0;
    if (zyva_logfile.load(std::memory_order_relaxed) && need_close) {
        zyva_log_close();
    }
}

void zyva_set_log_filename(const char *filename, Error **errp)
{
    std::string name(filename);
    size_t pct = name.find('%');
    if (pct != std::string::npos) {
        // Only one "%d", standing for the process id.
        if (name.compare(pct, 2, "%d") != 0 || name.find('%', pct + 2) != std::string::npos) {
            g_free(logfilename);
            logfilename = nullptr;
            error_set_generic(errp, "Bad logfile format: %s", filename);
            return;
        }
        name.replace(pct, 2, std::to_string(getpid()));
    }

    // Once logging runs, the new file is opened before the old stream is
    // given up, so a name that cannot be opened leaves logging as it was.
    if (zyva_logfile.load(std::memory_order_relaxed) && !is_daemonized()) {
        FILE *f = fopen(name.c_str(), log_append ? "a" : "w");
        if (!f) {
            error_set_file_open(errp, errno, name.c_str());
            return;
        }
        zyva_log_close();
        g_free(logfilename);
        logfilename = g_strdup(name.c_str());
        log_install(f);
        return;
    }

    g_free(logfilename);
    logfilename = g_strdup(name.c_str());
    zyva_log_close();
    zyva_set_log(zyva_loglevel.load(std::memory_order_relaxed));
}

void zyva_log_needs_buffers()
{
    log_uses_own_buffers = true;
}

void zyva_log_flush()
{
    if (FILE *f = zyva_logfile.load(std::memory_order_acquire)) {
        fflush(f);
    }
}

void zyva_log_lock()
{
    log_record_lock.lock();
}

void zyva_log_unlock()
{
    log_record_lock.unlock();
}

void zyva_log_close()
{
    FILE *f = zyva_logfile.exchange(nullptr, std::memory_order_acq_rel);
    if (f && f != stderr) {
        fclose(f);
    }
}

uint32_t zyva_str_to_log_mask(const char *str)
{
    uint32_t mask = 0;
    gchar **parts = g_strsplit(str, ",", 0);
    for (gchar **p = parts; *p; p++) {
        const char *piece = *p;
        if (g_str_equal(piece, "all")) {
            for (const ZyvaLogItem *item = zyva_log_items; item->mask; item++) {
                mask |= item->mask;
            }
            continue;
        }
        if (g_str_has_prefix(piece, "trace:") && piece[6] != '\0') {
            trace_apply_event_spec(piece + 6);
            mask |= LOG_TRACE;
            continue;
        }
        const ZyvaLogItem *item = zyva_log_items;
        while (item->mask && !g_str_equal(piece, item->name)) {
            item++;
        }
        if (!item->mask) {
            mask = 0;
            break;
        }
        mask |= item->mask;
    }
    g_strfreev(parts);
    return mask;
}

void zyva_print_log_usage(FILE *f)
{
    fprintf(f, "Log items (comma separated):\n");
    for (const ZyvaLogItem *item = zyva_log_items; item->mask; item++) {
        fprintf(f, "%-15s %s\n", item->name, item->help);
    }
    fprintf(f, "trace:PATTERN   enable trace events\n");
    fprintf(f, "\nUse \"-d trace:help\" to get a list of trace events.\n\n");
}

namespace {

// Parses one "a+size", "a-size" or "a..b" item into *range.
bool parse_dfilter_range(const char *r, Range *range, Error **errp)
{
    const char *op = strchr(r, '-');
    int op_len = 1;
    if (!op) {
        op = strchr(r, '+');
    }
    if (!op) {
        op = strstr(r, "..");
        op_len = 2;
    }
    if (!op) {
        error_set_generic(errp, "Bad range specifier");
        return false;
    }

    uint64_t r1, r2;
    const char *e = nullptr;
    if (zyva_strtou64(r, &e, 0, &r1) != 0 || e != op) {
        error_set_generic(errp, "Invalid number to the left of %.*s", op_len, op);
        return false;
    }
    if (zyva_strtou64(op + op_len, nullptr, 0, &r2) != 0) {
        error_set_generic(errp, "Invalid number to the right of %.*s", op_len, op);
        return false;
    }

    uint64_t lob, upb;
    switch (*op) {
    case '+':
        lob = r1;
        upb = r1 + r2 - 1;
        break;
    case '-':
        upb = r1;
        lob = r1 - (r2 - 1);
        break;
    default:
        lob = r1;
        upb = r2;
        break;
    }
    // A size of 0 would wrap ("0+0" to everything): it describes no range.
    if (lob > upb || ((*op == '+' || *op == '-') && r2 == 0)) {
        error_set_generic(errp, "Invalid range");
        return false;
    }
    range_set_bounds(range, lob, upb);
    return true;
}

} // namespace

void zyva_set_dfilter_ranges(const char *filter_spec, Error **errp)
{
    GArray *regions = g_array_new(FALSE, FALSE, sizeof(Range));
    gchar **ranges = g_strsplit(filter_spec, ",", 0);
    for (gchar **r = ranges; *r; r++) {
        Range range;
        if (!parse_dfilter_range(*r, &range, errp)) {
            break;
        }
        g_array_append_val(regions, range);
    }
    g_strfreev(ranges);

    // The ranges before a failing item stay in force.
    if (GArray *old = debug_regions.exchange(regions, std::memory_order_acq_rel)) {
        g_array_unref(old);
    }
}

bool zyva_log_in_addr_range(uint64_t addr)
{
    GArray *regions = debug_regions.load(std::memory_order_acquire);
    if (!regions) {
        return true;
    }
    for (guint i = 0; i < regions->len; i++) {
        const Range *range = &g_array_index(regions, Range, i);
        if (range_contains(range, addr)) {
            return true;
        }
    }
    return false;
}
