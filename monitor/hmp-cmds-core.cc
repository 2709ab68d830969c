// The monitor core's own human-monitor commands: help, memory and I/O-port
// inspection, value printing, checksums, logging and tracing controls, the
// debugger switch, the boot order, the watchdog action, access-control
// lists, and the "info" listings of registers, history, memory tree,
// translator statistics, NUMA nodes and trace events.  The mouse and audio
// capture rows are the input layer's and the sound layer's.
#include "util/osdep.h"

#include <algorithm>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/exec-all.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "exec/target-page.h"
#include "exec/translator.h"
#include "hmp-internal.h"
#include "hw/core/cpu.h"
#include "monitor/hmp.h"
#include "monitor/monitor-internal.h"
#include "monitor/disas.h"
#include "monitor/gdbstub.h"
#include "sysemu/bootdevice.h"
#include "sysemu/cpus-monitor.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/numa.h"
#include "sysemu/tcg.h"
#include "sysemu/watchdog.h"
#include "util/acl.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/readline.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-commands-trace.h"
#include "zobject/zdict.h"

namespace {

constexpr const char *kDefaultGdbDevice = "tcp::1234";
constexpr uint32_t kPortMask = 0xffff;

// monitor_printf in the shape of the translator's statistics printers,
// which take their opaque as a FILE; f is the Monitor.
ZYVA_PRINTF(2, 3) int monitor_fprintf_file(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprintf(reinterpret_cast<Monitor *>(f), fmt, ap);
    va_end(ap);
    return 0;
}

} // namespace

void do_help_cmd(Monitor *mon, const ZDict *args)
{
    help_cmd(mon, zdict_get_try_str(args, "name"));
}

void hmp_info_help(Monitor *mon, const ZDict *args)
{
    help_cmd(mon, "info");
}

// ---- Memory and I/O ports ----

namespace {

// The character form: quoted, with escapes for the quote, the backslash,
// line ends and bytes outside printable ASCII.  Its length.
int format_char(char *out, size_t size, int c)
{
    switch (c) {
    case '\'':
        return snprintf(out, size, "'\\''");
    case '\\':
        return snprintf(out, size, "'\\\\'");
    case '\n':
        return snprintf(out, size, "'\\n'");
    case '\r':
        return snprintf(out, size, "'\\r'");
    default:
        if (c >= 32 && c <= 126) {
            return snprintf(out, size, "'%c'", c);
        }
        return snprintf(out, size, "'\\x%02x'", c);
    }
}

void monitor_printc(Monitor *mon, int c)
{
    char text[16];
    format_char(text, sizeof(text), c);
    monitor_printf(mon, "%s", text);
}

uint64_t load_le(const uint8_t *p, int size)
{
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

// The most text one dump or checksum may produce or walk.
constexpr int64_t MEMORY_DUMP_MAX_TEXT = int64_t(16) << 20;
constexpr int64_t MEMORY_DUMP_MIN_INSN_LINE = 16;

// count units of wsize bytes from addr, physical or virtual through the
// selected CPU, by format (o, x, u, d, c; i disassembles).
void memory_dump(Monitor *mon, int count, int format, int wsize, uint64_t addr, bool is_physical)
{
    CPUState *cs = mon_get_cpu();
    if (!cs && (format == 'i' || !is_physical)) {
        monitor_printf(mon, "Can not dump without CPU\n");
        return;
    }
    if (format == 'i') {
        // An instruction line holds at least its address and a mnemonic.
        if (int64_t(count) * MEMORY_DUMP_MIN_INSN_LINE > MEMORY_DUMP_MAX_TEXT) {
            monitor_printf(mon, "Refusing to dump: the text would pass 16 MiB\n");
            return;
        }
        monitor_disas(mon, cs, addr, count, is_physical);
        return;
    }
    if (wsize != 1 && wsize != 2 && wsize != 4 && wsize != 8) {
        wsize = 1;
    }
    int64_t len = int64_t(wsize) * count;
    const int line_size = wsize == 1 ? 8 : 16;
    int max_digits = 0;
    // The widest text of one value with its separating space.
    int value_text = 0;
    switch (format) {
    case 'o':
        max_digits = (wsize * 8 + 2) / 3;
        value_text = 1 + 1 + max_digits;
        break;
    case 'u':
    case 'd':
        max_digits = (wsize * 8 * 10 + 32) / 33;
        value_text = 1 + 1 + max_digits;
        break;
    case 'c':
        // Every byte of the length shows as a character.
        wsize = 1;
        value_text = 1 + 6;
        break;
    case 'x':
        max_digits = wsize * 2;
        value_text = 1 + 2 + max_digits;
        break;
    default:
        max_digits = wsize * 2;
        value_text = 1;
        break;
    }
    // The whole text is built before the monitor sends it: a dump that
    // would not fit a sane reply is refused before anything is read.
    const int64_t lines = (std::max<int64_t>(len, 0) + line_size - 1) / line_size;
    const int64_t line_text = 17 + 1 + int64_t(line_size / wsize) * value_text + 1;
    if (lines > MEMORY_DUMP_MAX_TEXT / line_text) {
        monitor_printf(mon, "Refusing to dump: the text would pass 16 MiB\n");
        return;
    }
    uint8_t buf[16];
    // One line at a time into the output: the address, at most 16 values
    // of at most 22 characters each (octal of 64 bits with its prefix), the
    // line end.
    char line[24 + 16 * 24 + 2];
    // A virtual dump translates on the vCPU's thread, a run of pages a
    // trip, up to the page of its last byte.
    VcpuPageWalk walk;
    const uint64_t last = (addr + uint64_t(std::max<int64_t>(len, 1)) - 1) & TARGET_PAGE_MASK;
    while (len > 0) {
        int n;
        if (is_physical) {
            n = snprintf(line, sizeof(line), "%016" PRIx64 ":", addr);
        } else {
            n = snprintf(line, sizeof(line), "%08x:", uint32_t(addr));
        }
        const int l = int(std::min<int64_t>(len, line_size));
        if (is_physical) {
            cpu_physical_memory_rw(addr, buf, l, false);
        } else if (!vcpu_read_virtual(cs, &walk, addr, buf, l, last)) {
            monitor_printf(mon, "%s Cannot access memory\n", line);
            break;
        }
        for (int i = 0; i < l; i += wsize) {
            const uint64_t v = load_le(buf + i, std::min(wsize, l - i));
            char *out = line + n;
            const size_t room = sizeof(line) - size_t(n);
            switch (format) {
            case 'o':
                n += snprintf(out, room, " %#*" PRIo64, max_digits, v);
                break;
            case 'x':
                n += snprintf(out, room, " 0x%0*" PRIx64, max_digits, v);
                break;
            case 'u':
                n += snprintf(out, room, " %*" PRIu64, max_digits, v);
                break;
            case 'd':
                n += snprintf(out, room, " %*" PRId64, max_digits, int64_t(v));
                break;
            case 'c':
                n += snprintf(out, room, " ");
                n += format_char(line + n, sizeof(line) - size_t(n), int(v));
                break;
            default:
                n += snprintf(out, room, " ");
                break;
            }
        }
        monitor_printf(mon, "%s\n", line);
        addr = is_physical ? addr + uint64_t(l) : uint32_t(addr + uint64_t(l));
        len -= l;
    }
}

// The host address of the guest-physical byte at addr, with the region
// (one reference taken) in *p_mr; null with the error.
void *gpa2hva(MemoryRegion **p_mr, uint64_t addr, Error **errp)
{
    MemoryRegionSection mrs = memory_region_find(get_system_memory(), addr, 1);
    if (!mrs.mr) {
        error_set_generic(errp, "No memory is mapped at address 0x%" PRIx64, addr);
        return nullptr;
    }
    if (!memory_region_is_ram(mrs.mr) && !memory_region_is_romd(mrs.mr)) {
        error_set_generic(errp, "Memory at address 0x%" PRIx64 "is not RAM", addr);
        memory_region_unref(mrs.mr);
        return nullptr;
    }
    *p_mr = mrs.mr;
    return static_cast<uint8_t *>(memory_region_get_ram_ptr(mrs.mr)) + mrs.offset_within_region;
}

} // namespace

void hmp_memory_dump(Monitor *mon, const ZDict *args)
{
    // Virtual addresses are the 32-bit guest's.
    memory_dump(mon, int(zdict_get_int(args, "count")), int(zdict_get_int(args, "format")),
                int(zdict_get_int(args, "size")), uint32_t(zdict_get_int(args, "addr")), false);
}

void hmp_physical_memory_dump(Monitor *mon, const ZDict *args)
{
    memory_dump(mon, int(zdict_get_int(args, "count")), int(zdict_get_int(args, "format")),
                int(zdict_get_int(args, "size")), uint64_t(zdict_get_int(args, "addr")), true);
}

void hmp_gpa2hva(Monitor *mon, const ZDict *args)
{
    const uint64_t addr = uint64_t(zdict_get_int(args, "addr"));
    Error *local_err = nullptr;
    MemoryRegion *mr = nullptr;
    void *ptr = gpa2hva(&mr, addr, &local_err);
    if (local_err) {
        error_report_err(local_err);
        return;
    }
    monitor_printf(mon, "Host virtual address for 0x%" PRIx64 " (%s) is %p\n", addr,
                   memory_region_name(mr), ptr);
    memory_region_unref(mr);
}

void hmp_print(Monitor *mon, const ZDict *args)
{
    const int format = int(zdict_get_int(args, "format"));
    const int64_t val = zdict_get_int(args, "val");
    switch (format) {
    case 'o':
        monitor_printf(mon, "%#" PRIo64, uint64_t(val));
        break;
    case 'x':
        monitor_printf(mon, "%#" PRIx64, uint64_t(val));
        break;
    case 'u':
        monitor_printf(mon, "%" PRIu64, uint64_t(val));
        break;
    case 'c':
        monitor_printc(mon, int(val));
        break;
    default:
        monitor_printf(mon, "%" PRId64, val);
        break;
    }
    monitor_printf(mon, "\n");
}

void hmp_ioport_read(Monitor *mon, const ZDict *args)
{
    const int size = int(zdict_get_int(args, "size"));
    uint32_t addr = uint32_t(zdict_get_int(args, "addr")) & kPortMask;
    if (zdict_haskey(args, "index")) {
        // An index register before its data port.
        cpu_outb(addr, uint8_t(zdict_get_int(args, "index")));
        addr = (addr + 1) & kPortMask;
    }
    uint32_t val;
    char suffix;
    switch (size) {
    case 2:
        val = cpu_inw(addr);
        suffix = 'w';
        break;
    case 4:
        val = cpu_inl(addr);
        suffix = 'l';
        break;
    default:
        val = cpu_inb(addr);
        suffix = 'b';
        break;
    }
    monitor_printf(mon, "port%c[0x%04x] = %#0*x\n", suffix, addr, size * 2, val);
}

void hmp_ioport_write(Monitor *mon, const ZDict *args)
{
    const int size = int(zdict_get_int(args, "size"));
    const uint32_t addr = uint32_t(zdict_get_int(args, "addr")) & kPortMask;
    const uint32_t val = uint32_t(zdict_get_int(args, "val"));
    switch (size) {
    case 2:
        cpu_outw(addr, uint16_t(val));
        break;
    case 4:
        cpu_outl(addr, val);
        break;
    default:
        cpu_outb(addr, uint8_t(val));
        break;
    }
}

void hmp_sum(Monitor *mon, const ZDict *args)
{
    const uint32_t start = uint32_t(zdict_get_int(args, "start"));
    const uint32_t size = uint32_t(zdict_get_int(args, "size"));
    // Byte by byte, a large region would hold the main loop for minutes.
    if (size > MEMORY_DUMP_MAX_TEXT) {
        monitor_printf(mon, "Refusing to sum more than 16 MiB at once\n");
        return;
    }
    uint16_t sum = 0;
    for (uint32_t addr = start; addr < uint32_t(start + size); addr++) {
        const uint8_t val = uint8_t(
            address_space_ldub(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, nullptr));
        // A 16-bit rotate right, then the byte.
        sum = uint16_t((sum >> 1) | (sum << 15));
        sum = uint16_t(sum + val);
    }
    monitor_printf(mon, "%05d\n", sum);
}

// ---- Logging, tracing, debugging ----

namespace {

// The optional "vcpu" argument into *has_vcpu and *vcpu; false, after
// saying so, for a negative one.
bool trace_vcpu_arg(Monitor *mon, const ZDict *args, bool *has_vcpu, int *vcpu)
{
    *has_vcpu = zdict_haskey(args, "vcpu");
    *vcpu = int(zdict_get_try_int(args, "vcpu", 0));
    if (*vcpu < 0) {
        monitor_printf(mon, "argument vcpu must be positive");
        return false;
    }
    return true;
}

} // namespace

void hmp_trace_event(Monitor *mon, const ZDict *args)
{
    const char *name = zdict_get_str(args, "name");
    const bool enable = zdict_get_bool(args, "option");
    bool has_vcpu;
    int vcpu;
    if (!trace_vcpu_arg(mon, args, &has_vcpu, &vcpu)) {
        return;
    }
    Error *err = nullptr;
    zmp_trace_event_set_state(name, enable, true, true, has_vcpu, vcpu, &err);
    if (err) {
        error_report_err(err);
    }
}

void hmp_info_trace_events(Monitor *mon, const ZDict *args)
{
    const char *name = zdict_get_try_str(args, "name");
    bool has_vcpu;
    int vcpu;
    if (!trace_vcpu_arg(mon, args, &has_vcpu, &vcpu)) {
        return;
    }
    Error *err = nullptr;
    TraceEventInfoList *events = zmp_trace_event_get_state(name ? name : "*", has_vcpu, vcpu, &err);
    if (err) {
        error_report_err(err);
        return;
    }
    for (TraceEventInfoList *e = events; e; e = e->next) {
        monitor_printf(mon, "%s : state %u\n", e->value->name,
                       e->value->state == TRACE_EVENT_STATE_ENABLED ? 1 : 0);
    }
    zapi_free_TraceEventInfoList(events);
}

void hmp_logfile(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zyva_set_log_filename(zdict_get_str(args, "filename"), &err);
    if (err) {
        error_report_err(err);
    }
}

void hmp_log(Monitor *mon, const ZDict *args)
{
    const char *items = zdict_get_str(args, "items");
    uint32_t mask = 0;
    if (strcmp(items, "none") != 0) {
        mask = zyva_str_to_log_mask(items);
        if (!mask) {
            help_cmd(mon, "log");
            return;
        }
    }
    zyva_set_log(mask);
}

void hmp_singlestep(Monitor *mon, const ZDict *args)
{
    const char *option = zdict_get_try_str(args, "option");
    if (!option || strcmp(option, "on") == 0) {
        singlestep = true;
    } else if (strcmp(option, "off") == 0) {
        singlestep = false;
    } else {
        monitor_printf(mon, "unexpected option %s\n", option);
    }
}

void hmp_gdbserver(Monitor *mon, const ZDict *args)
{
    const char *device = zdict_get_try_str(args, "device");
    if (!device) {
        device = kDefaultGdbDevice;
    }
    if (gdbserver_start(device) < 0) {
        monitor_printf(mon, "Could not open gdbserver on device '%s'\n", device);
    } else if (strcmp(device, "none") == 0) {
        monitor_printf(mon, "Disabled gdbserver\n");
    } else {
        monitor_printf(mon, "Waiting for gdb connection on device '%s'\n", device);
    }
}

void hmp_watchdog_action(Monitor *mon, const ZDict *args)
{
    const char *action = zdict_get_str(args, "action");
    if (watchdog_action_parse(action) < 0) {
        monitor_printf(mon, "Unknown watchdog action '%s'\n", action);
    }
}

void hmp_boot_set(Monitor *mon, const ZDict *args)
{
    const char *bootdevice = zdict_get_str(args, "bootdevice");
    Error *err = nullptr;
    zyva_boot_set(bootdevice, &err);
    if (err) {
        error_report_err(err);
        return;
    }
    monitor_printf(mon, "boot device list now set to %s\n", bootdevice);
}

// ---- Access-control lists ----

namespace {

ZyvaAcl *find_acl(Monitor *mon, const char *name)
{
    ZyvaAcl *acl = zyva_acl_find(name);
    if (!acl) {
        monitor_printf(mon, "acl: unknown list '%s'\n", name);
    }
    return acl;
}

// 0 allow, 1 deny, -1 (reported) anything else.
int acl_policy_deny(Monitor *mon, const char *policy)
{
    if (strcmp(policy, "allow") == 0) {
        return 0;
    }
    if (strcmp(policy, "deny") == 0) {
        return 1;
    }
    monitor_printf(mon, "acl: unknown policy '%s', expected 'deny' or 'allow'\n", policy);
    return -1;
}

// The outcome of a rule change: the rule's position, or -1 for failure.
void acl_rule_result(Monitor *mon, int ret, const char *failure, const char *done)
{
    if (ret < 0) {
        monitor_printf(mon, "acl: %s\n", failure);
        return;
    }
    monitor_printf(mon, "acl: %s rule at position %d\n", done, ret);
}

} // namespace

void hmp_acl_show(Monitor *mon, const ZDict *args)
{
    ZyvaAcl *acl = find_acl(mon, zdict_get_str(args, "aclname"));
    if (!acl) {
        return;
    }
    monitor_printf(mon, "policy: %s\n", acl->default_deny ? "deny" : "allow");
    int i = 0;
    for (ZyvaAclEntry *entry = acl->rules.first; entry; entry = entry->next.next) {
        i++;
        monitor_printf(mon, "%d: %s %s\n", i, entry->deny ? "deny" : "allow", entry->match);
    }
}

void hmp_acl_reset(Monitor *mon, const ZDict *args)
{
    ZyvaAcl *acl = find_acl(mon, zdict_get_str(args, "aclname"));
    if (!acl) {
        return;
    }
    zyva_acl_reset(acl);
    monitor_printf(mon, "acl: removed all rules\n");
}

void hmp_acl_policy(Monitor *mon, const ZDict *args)
{
    ZyvaAcl *acl = find_acl(mon, zdict_get_str(args, "aclname"));
    if (!acl) {
        return;
    }
    const char *policy = zdict_get_str(args, "policy");
    const int deny = acl_policy_deny(mon, policy);
    if (deny < 0) {
        return;
    }
    acl->default_deny = deny;
    monitor_printf(mon, "acl: policy set to '%s'\n", policy);
}

void hmp_acl_add(Monitor *mon, const ZDict *args)
{
    ZyvaAcl *acl = find_acl(mon, zdict_get_str(args, "aclname"));
    if (!acl) {
        return;
    }
    const int deny = acl_policy_deny(mon, zdict_get_str(args, "policy"));
    if (deny < 0) {
        return;
    }
    const char *match = zdict_get_str(args, "match");
    const int ret = zdict_haskey(args, "index")
                        ? zyva_acl_insert(acl, deny, match, int(zdict_get_int(args, "index")))
                        : zyva_acl_append(acl, deny, match);
    acl_rule_result(mon, ret, "unable to add acl entry", "added");
}

void hmp_acl_remove(Monitor *mon, const ZDict *args)
{
    ZyvaAcl *acl = find_acl(mon, zdict_get_str(args, "aclname"));
    if (!acl) {
        return;
    }
    acl_rule_result(mon, zyva_acl_remove(acl, zdict_get_str(args, "match")),
                    "no matching acl entry", "removed");
}

// ---- Listings ----

namespace {

// fprintf_function into a GString.
ZYVA_PRINTF(2, 3) int gstring_fprintf(void *opaque, const char *fmt, ...)
{
    auto *text = static_cast<GString *>(opaque);
    const size_t before = text->len;
    va_list ap;
    va_start(ap, fmt);
    g_string_append_vprintf(text, fmt, ap);
    va_end(ap);
    return int(text->len - before);
}

void dump_registers_on_cpu(CPUState *cs, RunOnCpuData data)
{
    cpu_dump_state(cs, data.host_ptr, gstring_fprintf, CPU_DUMP_FPU);
}

// The registers are read on the vCPU's thread, which a running guest
// changes them on; the monitor prints the text.
void print_registers(Monitor *mon, CPUState *cs)
{
    g_autoptr(GString) text = g_string_new(nullptr);
    run_on_vcpu_thread(cs, dump_registers_on_cpu, RunOnCpuData{.host_ptr = text});
    monitor_printf(mon, "%s", text->str);
}

} // namespace

void hmp_info_registers(Monitor *mon, const ZDict *args)
{
    if (zdict_get_try_bool(args, "cpustate_all", false)) {
        CPUState *cs;
        CPU_FOREACH(cs)
        {
            monitor_printf(mon, "\nCPU#%d\n", cs->cpu_index);
            print_registers(mon, cs);
        }
        return;
    }
    CPUState *cs = mon_get_cpu();
    if (!cs) {
        monitor_printf(mon, "No CPU available\n");
        return;
    }
    print_registers(mon, cs);
}

void hmp_info_cpustats(Monitor *mon, const ZDict *args)
{
    CPUState *cs = mon_get_cpu();
    if (!cs) {
        monitor_printf(mon, "No CPU available\n");
        return;
    }
    cpu_dump_statistics(cs, mon, monitor_fprintf, 0);
}

void hmp_info_jit(Monitor *mon, const ZDict *args)
{
    if (!tcg_enabled()) {
        error_report("JIT information is only available with accel=tcg");
        return;
    }
    dump_exec_info(reinterpret_cast<FILE *>(mon), monitor_fprintf_file);
    dump_drift_info(mon, monitor_fprintf);
}

void hmp_info_opcount(Monitor *mon, const ZDict *args)
{
    dump_opcount_info(reinterpret_cast<FILE *>(mon), monitor_fprintf_file);
}

void hmp_info_history(Monitor *mon, const ZDict *args)
{
    if (!mon->rs) {
        return;
    }
    for (unsigned i = 0;; i++) {
        const char *str = readline_get_history(mon->rs, i);
        if (!str) {
            break;
        }
        monitor_printf(mon, "%u: '%s'\n", i, str);
    }
}

void hmp_info_mtree(Monitor *mon, const ZDict *args)
{
    mtree_info(monitor_fprintf, mon, zdict_get_try_bool(args, "flatview", false),
               zdict_get_try_bool(args, "dispatch_tree", false));
}

void hmp_info_numa(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    CpuInfoList *cpus = zmp_query_cpus(&err);
    if (err) {
        error_report_err(err);
        return;
    }
    auto *node_mem = g_new0(NumaNodeMem, std::max(nb_numa_nodes, 1));
    query_numa_node_mem(node_mem);
    monitor_printf(mon, "%d nodes\n", nb_numa_nodes);
    for (int i = 0; i < nb_numa_nodes; i++) {
        monitor_printf(mon, "node %d cpus:", i);
        for (CpuInfoList *cpu = cpus; cpu; cpu = cpu->next) {
            const CpuInfo *info = cpu->value;
            if (info->has_props && info->props->has_node_id && info->props->node_id == i) {
                monitor_printf(mon, " %" PRIi64, info->CPU);
            }
        }
        monitor_printf(mon, "\n");
        monitor_printf(mon, "node %d size: %" PRId64 " MB\n", i,
                       int64_t(node_mem[i].node_mem >> 20));
        monitor_printf(mon, "node %d plugged: %" PRId64 " MB\n", i,
                       int64_t(node_mem[i].node_plugged_mem >> 20));
    }
    g_free(node_mem);
    zapi_free_CpuInfoList(cpus);
}

void hmp_info_profile(Monitor *mon, const ZDict *args)
{
    monitor_printf(mon, "Internal profiler not compiled\n");
}
