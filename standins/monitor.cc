// Stand-in for the monitor's printing services: tracks which monitor is
// current on each thread and routes error output to it or to stderr.
#include "util/osdep.h"
#include "monitor/monitor.h"

#include <cassert>
#include <cstring>
#include <vector>

#include "chardev/char-fe.h"
#include "hw/core/cpu.h"
#include "monitor/hmp.h"

namespace {

thread_local Monitor *cur_mon;

} // namespace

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

bool monitor_cur_is_zmp()
{
    return cur_mon && cur_mon->zmp;
}

int monitor_get_cpu_index()
{
    return cur_mon ? cur_mon->cpu_index : -1;
}

CPUState *mon_get_cpu()
{
    CPUState *cpu = cur_mon && cur_mon->cpu_index >= 0 ? cpu_by_index(cur_mon->cpu_index) : nullptr;
    return cpu ? cpu : first_cpu.load(std::memory_order_acquire);
}

CPUArchState *mon_get_cpu_env()
{
    CPUState *cpu = mon_get_cpu();
    return cpu ? cpu->env_ptr : nullptr;
}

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

} // namespace

namespace {

// Rows that device subsystems add to the command table at start-up.
constexpr int max_added_tables = 8;
const HmpCommand *added_tables[max_added_tables];
int n_added_tables;
const HmpCommand *added_info_tables[max_added_tables];
int n_added_info_tables;

} // namespace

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

// Until the monitor lands its tables hold only the guest target's rows
// and those the subsystems added.
const HmpCommand *hmp_find_command(const char *name)
{
    if (const HmpCommand *row = find_row(target_hmp_commands(), name)) {
        return row;
    }
    for (int i = 0; i < n_added_tables; i++) {
        if (const HmpCommand *row = find_row(added_tables[i], name)) {
            return row;
        }
    }
    return nullptr;
}

const HmpCommand *hmp_find_info_command(const char *name)
{
    if (const HmpCommand *row = find_row(target_hmp_info_commands(), name)) {
        return row;
    }
    for (int i = 0; i < n_added_info_tables; i++) {
        if (const HmpCommand *row = find_row(added_info_tables[i], name)) {
            return row;
        }
    }
    return nullptr;
}

int monitor_vprintf(Monitor *mon, const char *fmt, va_list ap)
{
    // A machine-protocol monitor has no free-text output.
    if (!mon || mon->zmp) {
        return -1;
    }
    g_autofree char *buf = g_strdup_vprintf(fmt, ap);
    mon->out += buf;
    return static_cast<int>(strlen(buf));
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
    int ret = monitor_vprintf(static_cast<Monitor *>(opaque), fmt, ap);
    va_end(ap);
    return ret;
}

int error_vprintf(const char *fmt, va_list ap)
{
    if (cur_mon && !cur_mon->zmp) {
        return monitor_vprintf(cur_mon, fmt, ap);
    }
    return vfprintf(stderr, fmt, ap);
}

int error_vprintf_unless_zmp(const char *fmt, va_list ap)
{
    if (monitor_cur_is_zmp()) {
        return 0;
    }
    return error_vprintf(fmt, ap);
}

namespace {

struct StandinMonitor {
    CharFrontEnd fe;
    MonitorStandin info;
};

std::vector<MonitorStandin> &standin_monitors()
{
    static auto *list = new std::vector<MonitorStandin>;
    return *list;
}

int standin_monitor_can_read(void *opaque)
{
    return 1;
}

void standin_monitor_read(void *opaque, const uint8_t *buf, int size) {}

void standin_monitor_event(void *opaque, ChrEvent event) {}

} // namespace

bool monitor_init(Chardev *chr, int flags, Error **errp)
{
    auto *mon = new StandinMonitor{};
    mon->info = {chr, flags};
    if (!zyva_chr_fe_init(&mon->fe, chr, errp)) {
        delete mon;
        return false;
    }
    zyva_chr_fe_set_handlers(&mon->fe, standin_monitor_can_read, standin_monitor_read,
                             standin_monitor_event, nullptr, mon, nullptr, true);
    standin_monitors().push_back(mon->info);
    return true;
}

const MonitorStandin *monitor_standin_list(size_t *count)
{
    *count = standin_monitors().size();
    return standin_monitors().data();
}
