// The monitor core: the session record and the list of monitors, output
// buffered per monitor and written without blocking, the printing calls of
// every subsystem, suspension of input, the human session (banner, prompt,
// lines), the selected CPU, and the global start-up and clean-up with the
// monitor I/O thread.
//
// Output: monitor_puts() turns every newline into CR LF and tries a write at
// each one; what the device does not take stays in outbuf behind one write
// watch, so a slow client never stalls the printing code.  A device error
// other than EAGAIN drops the pending text.
#include "util/osdep.h"

#include "monitor/monitor-internal.h"

#include <new>

#include "hw/core/cpu.h"
#include "monitor/hmp.h"
#include "sysemu/hax.h"
#include "sysemu/iothread.h"
#include "trace/trace-monitor.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/readline.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"

namespace {

// Per thread: the main thread and the monitor I/O thread each dispatch
// their own requests.
thread_local Monitor *cur_mon;

constexpr char kMonitorVersion[] = "2.12.0";

} // namespace

ZyvaMutex monitor_lock;
// Ready from load on, so that monitors made before the global start-up (or
// in tests without it) can be listed.
[[maybe_unused]] const bool monitor_lock_ready = (zyva_mutex_init(&monitor_lock), true);
ITailHead<Monitor> mon_list;
std::atomic<int> mon_refcount;
IOThread *mon_iothread;
BottomHalf *zmp_dispatcher_bh;
BottomHalf *zmp_respond_bh;

ZyvaOptsList zyva_mon_opts = {
    .name = "mon",
    .implied_opt_name = "chardev",
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "mode", .type = ZYVA_OPT_STRING},
        {.name = "chardev", .type = ZYVA_OPT_STRING},
        {.name = "default", .type = ZYVA_OPT_BOOL},
        {.name = "pretty", .type = ZYVA_OPT_BOOL},
        {.name = "x-oob", .type = ZYVA_OPT_BOOL},
        {},
    },
};

Monitor *monitor_cur()
{
    return cur_mon;
}

Monitor *monitor_set_cur(Monitor *mon)
{
    Monitor *old = cur_mon;
    cur_mon = mon;
    return old;
}

bool monitor_is_zmp(const Monitor *mon)
{
    return mon->flags & MONITOR_USE_CONTROL;
}

bool monitor_cur_is_zmp()
{
    return cur_mon && monitor_is_zmp(cur_mon);
}

bool monitor_is_hmp_non_interactive(const Monitor *mon)
{
    return !monitor_is_zmp(mon) && !(mon->flags & MONITOR_USE_READLINE);
}

// ---- The record ----

void monitor_data_init(Monitor *mon, bool skip_flush, bool use_io_thread)
{
    new (mon) Monitor();
    zyva_mutex_init(&mon->out_lock);
    zyva_mutex_init(&mon->zmp_queue_lock);
    mon->outbuf = zstring_new();
    mon->cmd_table = hmp_cmds;
    mon->skip_flush = skip_flush;
    mon->use_io_thread = use_io_thread;
    mon->zmp_requests = g_queue_new();
    mon->zmp_responses = g_queue_new();
}

void monitor_data_destroy(Monitor *mon)
{
    g_free(mon->mon_cpu_path);
    mon->mon_cpu_path = nullptr;
    if (mon->out_watch && mon->chr.chr) {
        // Its callback would find the record gone.
        GSource *watch =
            g_main_context_find_source_by_id(mon->chr.chr->main_context, mon->out_watch);
        if (watch) {
            g_source_destroy(watch);
        }
        mon->out_watch = 0;
    }
    zyva_chr_fe_deinit(&mon->chr, false);
    if (monitor_is_zmp(mon)) {
        json_message_parser_destroy(&mon->parser);
    }
    readline_free(mon->rs);
    mon->rs = nullptr;
    zobject_unref(mon->outbuf);
    mon->outbuf = nullptr;
    monitor_fds_free(mon);
    monitor_zmp_cleanup_queues(mon);
    g_queue_free(mon->zmp_requests);
    g_queue_free(mon->zmp_responses);
    mon->zmp_requests = mon->zmp_responses = nullptr;
    zyva_mutex_destroy(&mon->zmp_queue_lock);
    zyva_mutex_destroy(&mon->out_lock);
}

void monitor_list_append(Monitor *mon)
{
    zyva_mutex_lock(&monitor_lock);
    itailq_insert_head<&Monitor::link>(&mon_list, mon);
    zyva_mutex_unlock(&monitor_lock);
}

const char *monitor_outbuf(Monitor *mon)
{
    return zstring_get_str(mon->outbuf);
}

// ---- Output ----

namespace {

void monitor_flush_locked(Monitor *mon);

gboolean monitor_unblocked(void *, GIOCondition, void *opaque)
{
    auto *mon = static_cast<Monitor *>(opaque);
    zyva_mutex_lock(&mon->out_lock);
    mon->out_watch = 0;
    monitor_flush_locked(mon);
    zyva_mutex_unlock(&mon->out_lock);
    return false;
}

// The caller holds out_lock.
void monitor_flush_locked(Monitor *mon)
{
    if (mon->skip_flush) {
        return;
    }
    size_t len = zstring_get_length(mon->outbuf);
    if (len == 0 || mon->mux_out) {
        return;
    }
    const char *buf = zstring_get_str(mon->outbuf);
    int rc = zyva_chr_fe_write(&mon->chr, reinterpret_cast<const uint8_t *>(buf), int(len));
    if ((rc >= 0 && size_t(rc) == len) || (rc < 0 && errno != EAGAIN)) {
        zobject_unref(mon->outbuf);
        mon->outbuf = zstring_new();
        return;
    }
    if (rc > 0) {
        ZString *tail = zstring_from_str(buf + rc);
        zobject_unref(mon->outbuf);
        mon->outbuf = tail;
    }
    if (mon->out_watch == 0) {
        mon->out_watch = zyva_chr_fe_add_watch(&mon->chr, GIOCondition(G_IO_OUT | G_IO_HUP),
                                               monitor_unblocked, mon);
    }
}

} // namespace

void monitor_flush(Monitor *mon)
{
    zyva_mutex_lock(&mon->out_lock);
    monitor_flush_locked(mon);
    zyva_mutex_unlock(&mon->out_lock);
}

void monitor_puts(Monitor *mon, const char *text)
{
    zyva_mutex_lock(&mon->out_lock);
    for (const char *p = text; *p;) {
        const char *nl = strchrnul(p, '\n');
        zstring_append_len(mon->outbuf, p, size_t(nl - p));
        if (*nl == '\0') {
            break;
        }
        zstring_append_len(mon->outbuf, "\r\n", 2);
        monitor_flush_locked(mon);
        p = nl + 1;
    }
    zyva_mutex_unlock(&mon->out_lock);
}

int monitor_vprintf(Monitor *mon, const char *fmt, va_list ap)
{
    if (!mon || monitor_is_zmp(mon)) {
        return -1;
    }
    g_autofree char *buf = g_strdup_vprintf(fmt, ap);
    monitor_puts(mon, buf);
    return int(strlen(buf));
}

int monitor_printf(Monitor *mon, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = monitor_vprintf(mon, fmt, ap);
    va_end(ap);
    return ret;
}

int monitor_fprintf(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprintf(static_cast<Monitor *>(opaque), fmt, ap);
    va_end(ap);
    return 0;
}

int error_vprintf(const char *fmt, va_list ap)
{
    if (cur_mon && !monitor_is_zmp(cur_mon)) {
        return monitor_vprintf(cur_mon, fmt, ap);
    }
    return vfprintf(stderr, fmt, ap);
}

int error_vprintf_unless_zmp(const char *fmt, va_list ap)
{
    if (!cur_mon) {
        return vfprintf(stderr, fmt, ap);
    }
    if (!monitor_is_zmp(cur_mon)) {
        return monitor_vprintf(cur_mon, fmt, ap);
    }
    return 0;
}

// ---- Input ----

int monitor_suspend(Monitor *mon)
{
    if (monitor_is_hmp_non_interactive(mon)) {
        return -ENOTTY;
    }
    std::atomic_ref(mon->suspend_cnt).fetch_add(1);
    if (monitor_is_zmp(mon) && mon_iothread) {
        // A read pending in the I/O thread re-checks monitor_can_read.
        aio_notify(iothread_get_aio_context(mon_iothread));
    }
    trace_monitor_suspend(mon, 1);
    return 0;
}

void monitor_resume(Monitor *mon)
{
    if (monitor_is_hmp_non_interactive(mon)) {
        return;
    }
    if (std::atomic_ref(mon->suspend_cnt).fetch_sub(1) == 1) {
        if (monitor_is_zmp(mon)) {
            if (mon->use_io_thread && mon_iothread) {
                aio_notify(iothread_get_aio_context(mon_iothread));
            }
        } else {
            g_assert(mon->rs);
            readline_show_prompt(mon->rs);
        }
    }
    trace_monitor_suspend(mon, -1);
}

int monitor_can_read(void *opaque)
{
    auto *mon = static_cast<Monitor *>(opaque);
    return std::atomic_ref(mon->suspend_cnt).load() == 0 ? 1 : 0;
}

// ---- The human session ----

namespace {

void monitor_command_cb(void *opaque, const char *cmdline, void *)
{
    auto *mon = static_cast<Monitor *>(opaque);
    monitor_suspend(mon);
    handle_hmp_command(mon, cmdline);
    // Descriptors belong to the line they came with.
    monitor_close_passed_fds(mon);
    monitor_resume(mon);
}

ZYVA_PRINTF(2, 3) void monitor_readline_printf(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprintf(static_cast<Monitor *>(opaque), fmt, ap);
    va_end(ap);
}

void monitor_readline_flush(void *opaque)
{
    monitor_flush(static_cast<Monitor *>(opaque));
}

void monitor_read(void *opaque, const uint8_t *buf, int size)
{
    auto *mon = static_cast<Monitor *>(opaque);
    Monitor *old = monitor_set_cur(mon);
    if (mon->rs) {
        for (int i = 0; i < size; i++) {
            readline_handle_byte(mon->rs, buf[i]);
        }
    } else if (size == 0 || buf[size - 1] != 0) {
        monitor_printf(mon, "corrupted command\n");
    } else {
        handle_hmp_command(mon, reinterpret_cast<const char *>(buf));
        monitor_close_passed_fds(mon);
    }
    monitor_set_cur(old);
}

void monitor_event(void *opaque, ChrEvent event)
{
    auto *mon = static_cast<Monitor *>(opaque);
    switch (event) {
    case CHR_EVENT_MUX_IN:
        zyva_mutex_lock(&mon->out_lock);
        mon->mux_out = 0;
        zyva_mutex_unlock(&mon->out_lock);
        if (mon->reset_seen) {
            if (mon->rs) {
                readline_restart(mon->rs);
            }
            monitor_resume(mon);
            monitor_flush(mon);
        } else {
            std::atomic_ref(mon->suspend_cnt).exchange(0);
        }
        break;
    case CHR_EVENT_MUX_OUT:
        if (mon->reset_seen) {
            if (std::atomic_ref(mon->suspend_cnt).load() == 0) {
                monitor_printf(mon, "\n");
            }
            monitor_flush(mon);
            monitor_suspend(mon);
        } else {
            std::atomic_ref(mon->suspend_cnt).fetch_add(1);
        }
        zyva_mutex_lock(&mon->out_lock);
        mon->mux_out = 1;
        zyva_mutex_unlock(&mon->out_lock);
        break;
    case CHR_EVENT_OPENED:
        monitor_printf(mon, "ZYVA %s monitor - type 'help' for more information\n",
                       kMonitorVersion);
        if (!mon->mux_out && mon->rs) {
            readline_restart(mon->rs);
            readline_show_prompt(mon->rs);
        }
        mon->reset_seen = 1;
        mon_refcount++;
        break;
    case CHR_EVENT_CLOSED:
        mon_refcount--;
        monitor_fdsets_cleanup();
        break;
    case CHR_EVENT_BREAK:
        break;
    }
}

} // namespace

void monitor_read_command(Monitor *mon, bool show_prompt)
{
    if (!mon->rs) {
        return;
    }
    readline_start(mon->rs, "(zyva) ", false, monitor_command_cb, nullptr);
    if (show_prompt) {
        readline_show_prompt(mon->rs);
    }
}

int monitor_read_password(Monitor *mon, MonitorReadLineFunc cb, void *opaque)
{
    if (!mon->rs) {
        monitor_printf(mon, "terminal does not support password prompting\n");
        return -ENOTTY;
    }
    // The prompt shows when the running command returns and resumes.
    readline_start(mon->rs, "Password: ", true, cb, opaque);
    return 0;
}

// ---- The selected CPU ----

int monitor_set_cpu(int cpu_index)
{
    CPUState *cpu = cpu_by_index(cpu_index);
    if (!cpu || !cur_mon) {
        return -1;
    }
    g_free(cur_mon->mon_cpu_path);
    cur_mon->mon_cpu_path = object_get_canonical_path(OBJECT(cpu));
    return 0;
}

CPUState *mon_get_cpu_sync(bool synchronize)
{
    CPUState *cpu = nullptr;
    if (!cur_mon) {
        cpu = first_cpu.load(std::memory_order_acquire);
    } else {
        if (cur_mon->mon_cpu_path) {
            cpu = reinterpret_cast<CPUState *>(
                object_resolve_path_type(cur_mon->mon_cpu_path, TYPE_CPU, nullptr));
            if (!cpu) {
                // Unplugged: fall back to the first CPU below.
                g_free(cur_mon->mon_cpu_path);
                cur_mon->mon_cpu_path = nullptr;
            }
        }
        if (!cur_mon->mon_cpu_path) {
            CPUState *first = first_cpu.load(std::memory_order_acquire);
            if (!first) {
                return nullptr;
            }
            monitor_set_cpu(first->cpu_index);
            cpu = first;
        }
    }
    if (cpu && synchronize && hax_enabled()) {
        hax_cpu_synchronize_state(cpu);
    }
    return cpu;
}

CPUState *mon_get_cpu()
{
    return mon_get_cpu_sync(true);
}

CPUArchState *mon_get_cpu_env()
{
    CPUState *cs = mon_get_cpu();
    return cs ? cs->env_ptr : nullptr;
}

int monitor_get_cpu_index()
{
    if (!cur_mon) {
        return -1;
    }
    CPUState *cs = mon_get_cpu_sync(false);
    return cs ? cs->cpu_index : -1;
}

// ---- Creation ----

bool monitor_init(Chardev *chr, int flags, Error **errp)
{
    if (flags & MONITOR_USE_OOB) {
        if (CHARDEV_IS_MUX(chr)) {
            error_report("Monitor Out-Of-Band is not supported with MUX typed chardev backend");
            exit(1);
        }
        if (flags & MONITOR_USE_READLINE) {
            error_report("Monitor Out-Of-band is only supported by ZMP");
            exit(1);
        }
    }

    auto *mon = g_new(Monitor, 1);
    monitor_data_init(mon, false, flags & MONITOR_USE_OOB);
    if (!zyva_chr_fe_init(&mon->chr, chr, errp)) {
        monitor_data_destroy(mon);
        g_free(mon);
        return false;
    }
    mon->flags = flags;

    if (flags & MONITOR_USE_READLINE) {
        mon->rs = readline_init(monitor_readline_printf, monitor_readline_flush, mon,
                                monitor_find_completion);
        monitor_read_command(mon, false);
    }
    if (monitor_is_zmp(mon)) {
        monitor_zmp_setup(mon);
        return true;
    }
    zyva_chr_fe_set_handlers(&mon->chr, monitor_can_read, monitor_read, monitor_event, nullptr, mon,
                             nullptr, true);
    monitor_list_append(mon);
    return true;
}

// ---- Global life ----

namespace {

void monitor_iothread_init()
{
    mon_iothread = iothread_create("mon_iothread", &error_fatal);
    zmp_dispatcher_bh = aio_bh_new(iohandler_get_aio_context(), monitor_zmp_bh_dispatcher, nullptr);
    zmp_respond_bh =
        aio_bh_new(iothread_get_aio_context(mon_iothread), monitor_zmp_bh_responder, nullptr);
}

} // namespace

void monitor_init_globals()
{
    hmp_init_tables();
    monitor_init_zmp_commands();
    monitor_zapi_event_init();
    monitor_iothread_init();
}

void monitor_cleanup()
{
    if (!mon_iothread) {
        return;
    }
    // The thread goes first, so nothing writes beside the flush below; its
    // object stays until the bottom halves are gone.
    iothread_stop(mon_iothread);
    monitor_zmp_bh_responder(nullptr);

    zyva_mutex_lock(&monitor_lock);
    while (Monitor *mon = mon_list.first) {
        itailq_remove<&Monitor::link>(&mon_list, mon);
        monitor_flush(mon);
        monitor_data_destroy(mon);
        g_free(mon);
    }
    zyva_mutex_unlock(&monitor_lock);

    bh_delete(zmp_dispatcher_bh);
    zmp_dispatcher_bh = nullptr;
    bh_delete(zmp_respond_bh);
    zmp_respond_bh = nullptr;
    iothread_destroy(mon_iothread);
    mon_iothread = nullptr;
}
