// The debugger stub's packet interpreter: run control, registers, memory,
// breakpoints and watchpoints, thread selection and the queries with
// which a debugger negotiates.  Every packet arrives whole and checked
// (gdbstub.cc), with the machine stopped.
//
// Numbers are hexadecimal and read leniently: reading stops at the first
// non-hex character and a missing number is 0.  Only vCont validates.
#include "util/osdep.h"

#include "gdbstub-internal.h"

#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "sysemu/cpus.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "trace/trace-monitor.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/timer.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Debugger kinds of breakpoint, the first field of Z and z.
enum GdbBreakpointKind : int {
    // The values carry meaning: gdb_change_breakpoint treats those up to GDB_BREAKPOINT_HW as
    // breakpoints and the others as watchpoints, and xlat_gdb_type indexes its table with the
    // value less 2.
    GDB_BREAKPOINT_SW = 0,
    GDB_BREAKPOINT_HW = 1,
    GDB_WATCHPOINT_WRITE = 2,
    GDB_WATCHPOINT_READ = 3,
    GDB_WATCHPOINT_ACCESS = 4,
};

constexpr int GDB_SIGNAL_INT = 2;
constexpr int GDB_SIGNAL_TRAP = 5;

// Reads hex digits from *p on; 0 when there are none.
uint64_t read_hex(const char **p)
{
    // *p is left on the character that ended the number, so callers can chain this with skip:
    // "1f,4" gives 0x1f and leaves ",4". After 16 digits the leading ones are shifted out.
    uint64_t v = 0;
    while (g_ascii_isxdigit(**p)) {
        v = v << 4 | uint64_t(gdb_hex_digit_value(**p));
        (*p)++;
    }
    return v;
}

void skip(const char **p, char sep)
{
    if (**p == sep) {
        (*p)++;
    }
}

int gdb_signal_from_debugger(unsigned long sig)
{
    return sig == GDB_SIGNAL_INT || sig == GDB_SIGNAL_TRAP ? int(sig) : -1;
}

// name followed by the end of the text or by sep.
bool gdb_is_query(const char *text, const char *name, char sep)
{
    const size_t n = strlen(name);
    // text[n] is read only after n characters have matched, so it is at most the terminator.
    // "zyva.sstep" thus accepts "zyva.sstep=7" but not "zyva.sstepbits".
    return strncmp(text, name, n) == 0 && (text[n] == '\0' || text[n] == sep);
}

int target_memory_rw_debug(CPUState *cpu, uint64_t addr, uint8_t *buf, int len, bool is_write)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc->memory_rw_debug) {
        return cc->memory_rw_debug(cpu, addr, buf, len, is_write);
    }
    return cpu_memory_rw_debug(cpu, addr, buf, len, is_write);
}

int xlat_gdb_type(CPUState *cpu, int kind)
{
    // kind must be 2 to 4, which gdb_change_breakpoint has checked: a read watchpoint, 3, takes
    // flags[1].
    static constexpr int flags[] = {
        [GDB_WATCHPOINT_WRITE - 2] = BP_ACCESS_WRITE,
        [GDB_WATCHPOINT_READ - 2] = BP_ACCESS_READ,
        [GDB_WATCHPOINT_ACCESS - 2] = BP_ACCESS_READ | BP_ACCESS_WRITE,
    };
    // BP_DEBUGGER is the mark that gdb_remove_all_breakpoints goes by. Z and z both take their
    // flags from here, so they describe the same watchpoint.
    int f = BP_DEBUGGER | flags[kind - 2];
    if (CPU_GET_CLASS(cpu)->gdb_stop_before_watchpoint) {
        f |= BP_STOP_BEFORE_ACCESS;
    }
    return f;
}

int gdb_change_breakpoint(uint64_t addr, uint64_t len, int kind, bool insert)
{
    // This check keeps xlat_gdb_type's index in range. -ENOSYS becomes the empty reply, meaning an
    // unsupported kind; other errors become E22.
    if (kind < GDB_BREAKPOINT_SW || kind > GDB_WATCHPOINT_ACCESS) {
        return -ENOSYS;
    }
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        int err;
        if (kind <= GDB_BREAKPOINT_HW) {
            err = insert ? cpu_breakpoint_insert(cpu, addr, BP_DEBUGGER, nullptr)
                         : cpu_breakpoint_remove(cpu, addr, BP_DEBUGGER);
        } else {
            const int flags = xlat_gdb_type(cpu, kind);
            err = insert ? cpu_watchpoint_insert(cpu, addr, len, flags, nullptr)
                         : cpu_watchpoint_remove(cpu, addr, len, flags);
        }
        if (err) {
            return err;
        }
    }
    return 0;
}

void gdb_set_continue_pc(GDBState *s, uint64_t pc)
{
    cpu_synchronize_state(s->c_cpu);
    CPU_GET_CLASS(s->c_cpu)->set_pc(s->c_cpu, pc);
}

// The vCont action array: one entry per possible vCPU index.
size_t gdb_max_cpus()
{
    size_t n = size_t(std::max(max_cpus, 1));
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        // gdb_vcont and gdb_resume_selected index the array by cpu_index without a bounds check,
        // so it has to reach past the highest index in use: with max_cpus 4 and a vCPU of index 5
        // it gets 6 entries.
        n = std::max(n, size_t(cpu->cpu_index) + 1);
    }
    return n;
}

// Resumes the vCPUs whose entry is 's' (stepping) or 'c'; the others stay
// stopped while the machine counts as running.
void gdb_resume_selected(const std::vector<char> &actions)
{
    if (runstate_needs_reset() || vm_prepare_start()) {
        return;
    }
    bool resumed = false;
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        switch (actions[size_t(cpu->cpu_index)]) {
        case 's':
            trace_gdbstub_op_stepping(cpu->cpu_index);
            cpu_single_step(cpu, int(gdb_sstep_flags));
            cpu_resume(cpu);
            resumed = true;
            break;
        case 'c':
            trace_gdbstub_op_continue_cpu(cpu->cpu_index);
            cpu_resume(cpu);
            resumed = true;
            break;
        default:
            break;
        }
    }
    if (resumed) {
        zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    }
}

// The text after "vCont": 0, -EINVAL or -ERANGE ("E22"), or -ENOTSUP
// (empty reply).
int gdb_vcont(GDBState *s, const char *p)
{
    // gdb uses vCont only when c, C, s and S are all offered.
    if (*p == '?') {
        gdb_put_packet(s, "vCont;c;C;s;S");
        return 0;
    }
    // An entry is 0 where no vCPU has that index, 1 for a vCPU that has no action yet, and then
    // the letter chosen for it. Nothing is resumed until the whole text has been parsed, so a bad
    // action at the end leaves the earlier ones without effect.
    std::vector<char> actions(gdb_max_cpus(), 0);
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        actions[size_t(cpu->cpu_index)] = 1;
    }
    while (*p) {
        if (*p++ != ';') {
            return -ENOTSUP;
        }
        char action = *p++;
        if (action == 'C' || action == 'S') {
            action = char(g_ascii_tolower(action));
            uint32_t sig;
            const int err = zyva_strtoul(p, &p, 16, &sig);
            if (err) {
                return err;
            }
            gdb_signal_from_debugger(sig);
        } else if (action != 'c' && action != 's') {
            return -ENOTSUP;
        }
        if (*p == ':' && p[1] == '-' && p[2] == '1') {
            p += 3;
        } else if (*p == ':') {
            p++;
            uint32_t id;
            const int err = zyva_strtoul(p, &p, 16, &id);
            if (err) {
                return err;
            }
            cpu = id ? gdb_find_cpu(id) : first_cpu.load(std::memory_order_acquire);
            if (!cpu) {
                return -EINVAL;
            }
            // An earlier action for the same vCPU wins.
            if (actions[size_t(cpu->cpu_index)] == 1) {
                actions[size_t(cpu->cpu_index)] = action;
            }
            continue;
        }
        // An action without a thread is the default for vCPUs still at 1. In "vCont;s:1;c" thread
        // 1 has become 's' by now and keeps it, while the others get 'c'.
        for (char &a : actions) {
            if (a == 1) {
                a = action;
            }
        }
    }
    gdb_resume_selected(actions);
    return 0;
}

// "qXfer:features:read:annex:offset,length".
void gdb_xfer_features(GDBState *s, const char *p)
{
    CPUClass *cc = CPU_GET_CLASS(first_cpu.load(std::memory_order_acquire));
    if (!cc->gdb_core_xml_file) {
        gdb_put_packet(s, "");
        return;
    }
    // From now on the p and P packets are answered, since the debugger is taken to know the
    // register numbering once it asks for the description.
    gdb_xml_requested = true;
    const char *xml = gdb_feature_xml(p, &p, cc);
    if (!xml) {
        gdb_put_packet(s, "E00");
        return;
    }
    skip(&p, ':');
    const uint64_t offset = read_hex(&p);
    skip(&p, ',');
    uint64_t len = read_hex(&p);
    const size_t total = strlen(xml);
    // An offset equal to the total is allowed and gives an 'l' with no data, which ends the
    // transfer.
    if (offset > total) {
        gdb_put_packet(s, "E00");
        return;
    }
    // The most that fits a packet after escaping and the leading letter.
    len = std::min<uint64_t>(len, (GDB_MAX_PACKET - 5) / 2);
    const size_t rest = total - size_t(offset);
    static uint8_t buf[GDB_MAX_PACKET];
    int n;
    // 'm' promises more, 'l' marks the last piece. For a document of 100 bytes read 0x40 at a
    // time, the first request gets 'm' and 64 bytes; the second, at offset 0x40, finds 36 left and
    // gets 'l'.
    if (len < rest) {
        buf[0] = 'm';
        n = gdb_escape_binary(buf + 1, reinterpret_cast<const uint8_t *>(xml + offset), int(len));
    } else {
        buf[0] = 'l';
        n = gdb_escape_binary(buf + 1, reinterpret_cast<const uint8_t *>(xml + offset), int(rest));
    }
    gdb_put_packet_binary(s, buf, n + 1, true);
}

void gdb_put_hex(GDBState *s, const uint8_t *data, int len)
{
    static char hex[GDB_MAX_PACKET + 1];
    gdb_mem_to_hex(hex, data, len);
    gdb_put_packet(s, hex);
}

void gdb_handle_query(GDBState *s, const char *p)
{
    CPUState *first = first_cpu.load(std::memory_order_acquire);
    const char *rest;
    char buf[GDB_MAX_PACKET + 1];
    if (strcmp(p, "zyva.sstepbits") == 0) {
        snprintf(buf, sizeof(buf), "ENABLE=%x,NOIRQ=%x,NOTIMER=%x", GDB_SSTEP_ENABLE,
                 GDB_SSTEP_NOIRQ, GDB_SSTEP_NOTIMER);
        gdb_put_packet(s, buf);
    } else if (gdb_is_query(p, "zyva.sstep", '=')) {
        p += strlen("zyva.sstep");
        if (*p != '=') {
            snprintf(buf, sizeof(buf), "0x%x", gdb_sstep_flags);
            gdb_put_packet(s, buf);
            return;
        }
        p++;
        gdb_sstep_flags = uint32_t(read_hex(&p));
        gdb_put_packet(s, "OK");
    } else if (strcmp(p, "C") == 0) {
        // The current thread is always reported as 1.
        gdb_put_packet(s, "QC1");
    } else if (strcmp(p, "fThreadInfo") == 0 || strcmp(p, "sThreadInfo") == 0) {
        // Threads are listed one per reply, with query_cpu as the cursor: f starts it at the first
        // vCPU and s goes on from there. Two vCPUs give two 'm' replies, and then 'l' once
        // CPU_NEXT has run off the end.
        if (p[0] == 'f') {
            s->query_cpu = first;
        }
        if (!s->query_cpu) {
            gdb_put_packet(s, "l");
            return;
        }
        snprintf(buf, sizeof(buf), "m%x", gdb_thread_id(s->query_cpu));
        gdb_put_packet(s, buf);
        s->query_cpu = CPU_NEXT(s->query_cpu);
    } else if (strstart(p, "ThreadExtraInfo,", &rest)) {
        CPUState *cpu = gdb_find_cpu(uint32_t(read_hex(&rest)));
        if (!cpu) {
            // An unknown thread gets an error, as elsewhere, rather than a
            // silence the debugger waits out.
            gdb_put_packet(s, "E22");
            return;
        }
        cpu_synchronize_state(cpu);
        char info[2048];
        snprintf(info, sizeof(info), "CPU#%d [%s]", cpu->cpu_index,
                 cpu->halted ? "halted " : "running");
        trace_gdbstub_op_extra_info(info);
        gdb_put_hex(s, reinterpret_cast<const uint8_t *>(info), int(strlen(info)));
    } else if (strstart(p, "Rcmd,", &rest)) {
        const size_t hexlen = strlen(rest);
        if (hexlen % 2) {
            gdb_put_packet(s, "E01");
            return;
        }
        const int len = int(hexlen / 2);
        uint8_t cmd[GDB_MAX_PACKET / 2 + 1];
        gdb_hex_to_mem(cmd, rest, len);
        cmd[len] = 0;
        // The terminating zero is sent along, hence len + 1. What the monitor prints returns
        // through gdb_console_write as O packets.
        zyva_chr_be_write(s->mon_chr, cmd, len + 1);
        gdb_put_packet(s, "OK");
    } else if (gdb_is_query(p, "Supported", ':')) {
        snprintf(buf, sizeof(buf), "PacketSize=%x", GDB_MAX_PACKET);
        if (CPU_GET_CLASS(first)->gdb_core_xml_file) {
            g_strlcat(buf, ";qXfer:features:read+", sizeof(buf));
        }
        gdb_put_packet(s, buf);
    } else if (strstart(p, "Xfer:features:read:", &rest)) {
        gdb_xfer_features(s, rest);
    } else if (gdb_is_query(p, "Attached", ':')) {
        // 1 tells the debugger that it attached to something already running, so that gdb detaches
        // on quitting instead of killing it.
        gdb_put_packet(s, "1");
    } else {
        gdb_put_packet(s, "");
    }
}

// Thread id of an H or T packet: -1 stays -1.
int64_t read_thread_id(const char **p)
{
    // The 64-bit result keeps -1 apart from a thread id of ffffffff, which reads as 4294967295.
    if (**p == '-' && (*p)[1] == '1') {
        *p += 2;
        return -1;
    }
    return int64_t(read_hex(p));
}

// The number of registers in the g packet, and the bytes of each.
int gdb_g_regs(CPUState *cpu)
{
    // The count is 0 until gdb_add_register_set has run for this vCPU; until then the class's core
    // registers make up the packet.
    return cpu->gdb_num_g_regs ? cpu->gdb_num_g_regs : CPU_GET_CLASS(cpu)->gdb_num_core_regs;
}

} // namespace

// ---- Extra register sets ----

struct GDBRegisterState {
    // One block of registers beyond the class's own, covering the numbers base_reg to base_reg +
    // num_regs - 1. The callbacks get the number within the block.
    int base_reg;
    int num_regs;
    gdb_get_reg_cb get_reg;
    gdb_set_reg_cb set_reg;
    // The name of the block's description, which also identifies the block: a second registration
    // under the same name is ignored. The pointer is kept without copying, so the text must
    // outlive the list.
    const char *xml;
    GDBRegisterState *next;
};

void gdb_add_register_set(CPUState *cpu, gdb_get_reg_cb get_reg, gdb_set_reg_cb set_reg,
                          int num_regs, const char *xml, int g_pos)
{
    auto **link = reinterpret_cast<GDBRegisterState **>(&cpu->gdb_regs);
    // The first call seeds both counts with the class's core registers, so added blocks are
    // numbered after them. With 41 core registers a block of 8 gets numbers 41 to 48, and
    // gdb_num_regs becomes 49.
    if (!cpu->gdb_num_regs) {
        cpu->gdb_num_regs = CPU_GET_CLASS(cpu)->gdb_num_core_regs;
        cpu->gdb_num_g_regs = cpu->gdb_num_regs;
    }
    for (; *link; link = &(*link)->next) {
        if (strcmp((*link)->xml, xml) == 0) {
            return;
        }
    }
    auto *set = g_new0(GDBRegisterState, 1);
    set->base_reg = cpu->gdb_num_regs;
    set->num_regs = num_regs;
    set->get_reg = get_reg;
    set->set_reg = set_reg;
    set->xml = xml;
    *link = set;
    cpu->gdb_num_regs += num_regs;
    // A nonzero g_pos asks for the block to be part of the g packet, which sends registers from 0
    // up without gaps. It has to equal the number just assigned; on a mismatch the block stays
    // registered for p and P, but g is not extended.
    if (g_pos) {
        if (g_pos == set->base_reg) {
            cpu->gdb_num_g_regs = cpu->gdb_num_regs;
        } else {
            error_report("Error: Bad gdb register numbering for '%s', expected %d got %d", xml,
                         g_pos, set->base_reg);
        }
    }
}

const char *gdb_register_set_xml(CPUState *cpu, int index)
{
    auto *set = static_cast<GDBRegisterState *>(cpu->gdb_regs);
    for (; set && index > 0; index--) {
        set = set->next;
    }
    return set ? set->xml : nullptr;
}

int gdb_read_register(CPUState *cpu, uint8_t *buf, int reg)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (reg < 0) {
        return 0;
    }
    // Core numbers go to the class unchanged; higher ones are looked up in the blocks and made
    // relative, so 43 in a block based at 41 becomes 2. The result is the register's size in
    // bytes, and 0 means no such register.
    if (reg < cc->gdb_num_core_regs) {
        return cc->gdb_read_register ? cc->gdb_read_register(cpu, buf, reg) : 0;
    }
    for (auto *set = static_cast<GDBRegisterState *>(cpu->gdb_regs); set; set = set->next) {
        if (reg >= set->base_reg && reg < set->base_reg + set->num_regs) {
            return set->get_reg(cpu->env_ptr, buf, reg - set->base_reg);
        }
    }
    return 0;
}

int gdb_write_register(CPUState *cpu, uint8_t *buf, int reg)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (reg < 0) {
        return 0;
    }
    // The buffer comes without a length, so the caller has to supply as many bytes as the register
    // holds: G makes sure with a trial read, P by zero-filling.
    if (reg < cc->gdb_num_core_regs) {
        return cc->gdb_write_register ? cc->gdb_write_register(cpu, buf, reg) : 0;
    }
    for (auto *set = static_cast<GDBRegisterState *>(cpu->gdb_regs); set; set = set->next) {
        if (reg >= set->base_reg && reg < set->base_reg + set->num_regs) {
            return set->set_reg(cpu->env_ptr, buf, reg - set->base_reg);
        }
    }
    return 0;
}

void gdb_remove_all_breakpoints()
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        cpu_breakpoint_remove_all(cpu, BP_DEBUGGER);
        cpu_watchpoint_remove_all(cpu, BP_DEBUGGER);
    }
}

void gdb_resume_all()
{
    if (runstate_needs_reset()) {
        return;
    }
    trace_gdbstub_op_continue();
    vm_start();
}

GdbRxState gdb_handle_packet(GDBState *s, const char *line)
{
    trace_gdbstub_io_command(line);
    const char *p = line;
    const char ch = *p++;
    // Large replies are built here; the machine is stopped and the main
    // thread alone runs the stub.
    static uint8_t mem_buf[GDB_MAX_PACKET];
    char buf[GDB_MAX_PACKET + 1];

    switch (ch) {
    case '?':
        snprintf(buf, sizeof(buf), "T%02xthread:%02x;", GDB_SIGNAL_TRAP, gdb_thread_id(s->c_cpu));
        gdb_put_packet(s, buf);
        // A debugger asks this when it connects: the breakpoints of an
        // earlier connection go.
        gdb_remove_all_breakpoints();
        break;
    case 'c':
        // Without an address the vCPU goes on from its present pc. No reply is sent now: the
        // answer is the stop report that gdb_vm_state_change sends at the next stop.
        if (*p) {
            gdb_set_continue_pc(s, uint32_t(read_hex(&p)));
        }
        gdb_resume_all();
        break;
    case 'C':
        gdb_signal_from_debugger(read_hex(&p));
        gdb_resume_all();
        break;
    case 's':
        if (*p) {
            gdb_set_continue_pc(s, uint32_t(read_hex(&p)));
        }
        // Stepping is set before the machine starts, and gdb_vm_state_change switches it off again
        // when it reports the stop.
        cpu_single_step(s->c_cpu, int(gdb_sstep_flags));
        gdb_resume_all();
        break;
    case 'D':
        // Breakpoints go and gdb_syscall_mode changes before the guest runs on, since after a
        // detach no debugger would answer such a stop.
        gdb_remove_all_breakpoints();
        gdb_syscall_mode = GDB_SYSCALL_DISABLED;
        gdb_resume_all();
        gdb_put_packet(s, "OK");
        break;
    case 'k':
        // A shutdown request rather than an exit from inside the channel's
        // callback: the orderly clean-up after the main loop still runs.
        error_report("ZYVA: Terminated via GDBstub");
        zyva_system_shutdown_request(SHUTDOWN_CAUSE_HOST_ZMP);
        break;
    case 'g': {
        cpu_synchronize_state(s->g_cpu);
        int len = 0;
        for (int reg = 0; reg < gdb_g_regs(s->g_cpu); reg++) {
            len += gdb_read_register(s->g_cpu, mem_buf + len, reg);
        }
        gdb_put_hex(s, mem_buf, len);
        break;
    }
    case 'G': {
        cpu_synchronize_state(s->g_cpu);
        int len = int(strlen(p) / 2);
        gdb_hex_to_mem(mem_buf, p, len);
        uint8_t *regs = mem_buf;
        uint8_t probe[GDB_MAX_PACKET];
        // Only registers whose bytes all arrived are written.
        for (int reg = 0; reg < gdb_g_regs(s->g_cpu); reg++) {
            // The trial read tells the register's size, and goes to probe because mem_buf still
            // holds the values to write. With 10 bytes and 4-byte registers two are written, and
            // the 2 bytes left over end the loop.
            const int size = gdb_read_register(s->g_cpu, probe, reg);
            if (size <= 0 || size > len) {
                break;
            }
            gdb_write_register(s->g_cpu, regs, reg);
            regs += size;
            len -= size;
        }
        gdb_put_packet(s, "OK");
        break;
    }
    case 'p': {
        // Refused until the description has been asked for; gdb then works with g and G instead.
        if (!gdb_xml_requested) {
            gdb_put_packet(s, "");
            break;
        }
        const int reg = int(read_hex(&p));
        const int len = gdb_read_register(s->g_cpu, mem_buf, reg);
        if (len <= 0) {
            gdb_put_packet(s, "E14");
            break;
        }
        gdb_put_hex(s, mem_buf, len);
        break;
    }
    case 'P': {
        if (!gdb_xml_requested) {
            gdb_put_packet(s, "");
            break;
        }
        const int reg = int(read_hex(&p));
        skip(&p, '=');
        // A short value leaves the rest of the register zero.
        memset(mem_buf, 0, sizeof(mem_buf));
        gdb_hex_to_mem(mem_buf, p, int(strlen(p) / 2));
        gdb_write_register(s->g_cpu, mem_buf, reg);
        gdb_put_packet(s, "OK");
        break;
    }
    case 'm': {
        const uint32_t addr = uint32_t(read_hex(&p));
        skip(&p, ',');
        const uint32_t len = uint32_t(read_hex(&p));
        // The reply needs two digits for each byte. The test is made on the unsigned value, so a
        // huge length cannot turn negative in the int conversions below.
        if (len > GDB_MAX_PACKET / 2) {
            gdb_put_packet(s, "E22");
            break;
        }
        if (target_memory_rw_debug(s->g_cpu, addr, mem_buf, int(len), false)) {
            gdb_put_packet(s, "E14");
            break;
        }
        gdb_put_hex(s, mem_buf, int(len));
        break;
    }
    case 'M': {
        const uint32_t addr = uint32_t(read_hex(&p));
        skip(&p, ',');
        const int32_t len = int32_t(read_hex(&p));
        skip(&p, ':');
        // The length must be backed by digits that arrived, or stale bytes of mem_buf would reach
        // the guest. Digits beyond it are ignored; ffffffff reads as -1 and is refused.
        if (len < 0 || size_t(len) > strlen(p) / 2) {
            gdb_put_packet(s, "E22");
            break;
        }
        gdb_hex_to_mem(mem_buf, p, len);
        if (target_memory_rw_debug(s->g_cpu, addr, mem_buf, len, true)) {
            gdb_put_packet(s, "E14");
            break;
        }
        gdb_put_packet(s, "OK");
        break;
    }
    case 'Z':
    case 'z': {
        const int kind = int(read_hex(&p));
        skip(&p, ',');
        const uint32_t addr = uint32_t(read_hex(&p));
        skip(&p, ',');
        const int32_t len = int32_t(read_hex(&p));
        // A negative length is a range that wraps.
        const int res =
            len < 0 ? -EINVAL : gdb_change_breakpoint(addr, uint64_t(len), kind, ch == 'Z');
        gdb_put_packet(s, res >= 0 ? "OK" : res == -ENOSYS ? "" : "E22");
        break;
    }
    case 'H': {
        const char op = *p++;
        const int64_t id = read_thread_id(&p);
        // 0 is any thread and -1 all threads: both keep the present selection and are accepted
        // before op is looked at.
        if (id == 0 || id == -1) {
            gdb_put_packet(s, "OK");
            break;
        }
        CPUState *cpu = gdb_find_cpu(uint32_t(id));
        // c picks the vCPU for run control, g the one for registers and memory.
        if (!cpu || (op != 'c' && op != 'g')) {
            gdb_put_packet(s, "E22");
            break;
        }
        (op == 'c' ? s->c_cpu : s->g_cpu) = cpu;
        gdb_put_packet(s, "OK");
        break;
    }
    case 'T': {
        const int64_t id = read_thread_id(&p);
        gdb_put_packet(s, id >= 0 && gdb_find_cpu(uint32_t(id)) ? "OK" : "E22");
        break;
    }
    case 'q':
    case 'Q':
        gdb_handle_query(s, p);
        break;
    case 'v':
        if (strstart(p, "Cont", &p)) {
            const int res = gdb_vcont(s, p);
            // Success sends nothing here: "vCont?" has had its reply already, and a resume is
            // answered by the next stop report.
            if (res == -ENOTSUP) {
                gdb_put_packet(s, "");
            } else if (res) {
                gdb_put_packet(s, "E22");
            }
            break;
        }
        gdb_put_packet(s, "");
        break;
    case 'F':
        gdb_handle_syscall_reply(s, p);
        break;
    default:
        gdb_put_packet(s, "");
        break;
    }
    return GDB_RX_IDLE;
}
