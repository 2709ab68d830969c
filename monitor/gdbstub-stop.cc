// What the debugger stub sends of its own accord: the stop report at every
// stop of the machine, the output of the monitor channel ("chardev-gdb")
// as "O" packets, the guest's system-call requests ("F") and the exit
// report.
#include "util/osdep.h"

#include <algorithm>

#include "gdbstub-internal.h"

#include "chardev/char.h"
#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "sysemu/cpus.h"
#include "sysemu/option-groups.h"
#include "sysemu/runstate.h"
#include "trace/trace-monitor.h"
#include "util/error-report.h"
#include "zom/object.h"

namespace {

// Debugger signal numbers of the stop reports.
enum GdbSignal : int {
    // These are the debugger's own numbers, not the host's: SIGIO is 29 on x86 Linux but 23 here.
    // They are printed in hex, so GDB_SIGNAL_UNKNOWN, 143, goes out as T8f.
    GDB_SIGNAL_INT = 2,
    GDB_SIGNAL_QUIT = 3,
    GDB_SIGNAL_TRAP = 5,
    GDB_SIGNAL_ABRT = 6,
    GDB_SIGNAL_ALRM = 14,
    GDB_SIGNAL_IO = 23,
    GDB_SIGNAL_XCPU = 24,
    GDB_SIGNAL_UNKNOWN = 143,
};

// The semihosting targets of -semihosting-config.
enum : int {
    SEMIHOSTING_TARGET_AUTO = 0,
    SEMIHOSTING_TARGET_NATIVE = 1,
    SEMIHOSTING_TARGET_GDB = 2,
};

} // namespace

void gdb_vm_state_change(void *opaque, int running, RunState state)
{
    GDBState *s = gdb_stub_state;
    if (running || !s || s->state == GDB_RX_INACTIVE) {
        return;
    }
    // A pending system-call request takes the place of the stop report.
    if (s->current_syscall_cb) {
        gdb_put_packet(s, s->syscall_buf);
        return;
    }
    CPUState *cpu = s->c_cpu;
    char buf[256];
    int sig;
    switch (state) {
    case RUN_STATE_DEBUG:
        if (cpu->watchpoint_hit) {
            CPUWatchpoint *wp = cpu->watchpoint_hit;
            const int rw = wp->flags & (BP_ACCESS_READ | BP_ACCESS_WRITE);
            // A write gives "watch", a read "rwatch" and both "awatch": a write watchpoint hit at
            // 0x1000 on thread 1 becomes "T05thread:01;watch:00001000;".
            const char *kind = rw == BP_ACCESS_READ                       ? "r"
                               : rw == (BP_ACCESS_READ | BP_ACCESS_WRITE) ? "a"
                                                                          : "";
            trace_gdbstub_hit_watchpoint(kind, gdb_thread_id(cpu), wp->hitaddr);
            snprintf(buf, sizeof(buf), "T%02xthread:%02x;%swatch:%08x;", GDB_SIGNAL_TRAP,
                     gdb_thread_id(cpu), kind, uint32_t(wp->hitaddr));
            // The hit is cleared so that the next debug stop is not taken for the same watchpoint.
            cpu->watchpoint_hit = nullptr;
            gdb_put_packet(s, buf);
            // Stepping is switched off with the report, here as at the end of the function, so
            // that the next c runs freely; an s packet sets it anew.
            cpu_single_step(cpu, 0);
            return;
        }
        trace_gdbstub_hit_break();
        tb_flush(cpu);
        sig = GDB_SIGNAL_TRAP;
        break;
    case RUN_STATE_PAUSED:
        trace_gdbstub_hit_paused();
        sig = GDB_SIGNAL_INT;
        break;
    case RUN_STATE_SHUTDOWN:
        trace_gdbstub_hit_shutdown();
        sig = GDB_SIGNAL_QUIT;
        break;
    case RUN_STATE_IO_ERROR:
        trace_gdbstub_hit_io_error();
        sig = GDB_SIGNAL_IO;
        break;
    case RUN_STATE_WATCHDOG:
        trace_gdbstub_hit_watchdog();
        sig = GDB_SIGNAL_ALRM;
        break;
    case RUN_STATE_INTERNAL_ERROR:
        trace_gdbstub_hit_internal_error();
        sig = GDB_SIGNAL_ABRT;
        break;
    case RUN_STATE_FINISH_MIGRATE:
        sig = GDB_SIGNAL_XCPU;
        break;
    case RUN_STATE_SAVE_VM:
    case RUN_STATE_RESTORE_VM:
        // Saving or restoring the state stops the machine without a report: the debugger goes on
        // waiting for the answer to its last resume.
        return;
    default:
        trace_gdbstub_hit_unknown(int(state));
        sig = GDB_SIGNAL_UNKNOWN;
        break;
    }
    gdb_set_stop_cpu(cpu);
    snprintf(buf, sizeof(buf), "T%02xthread:%02x;", sig, gdb_thread_id(cpu));
    gdb_put_packet(s, buf);
    cpu_single_step(cpu, 0);
}

// ---- The monitor channel ----

void gdb_send_console_output(GDBState *s, const uint8_t *data, int len)
{
    char buf[GDB_MAX_PACKET];
    buf[0] = 'O';
    gdb_mem_to_hex(buf + 1, data, len);
    gdb_put_packet(s, buf);
}

namespace {

// The 2 stands for the letter 'O' and the terminator. Were GDB_MAX_PACKET 4096, a piece would be
// 2047 bytes, making 1 + 4094 + 1 = 4096.
constexpr int GDB_CONSOLE_PIECE = (GDB_MAX_PACKET - 2) / 2;

int gdb_console_write(Chardev *chr, const uint8_t *buf, int len)
{
    GDBState *s = gdb_stub_state;
    // Long output goes out in several O packets. Without a stub the loop does not run; the text is
    // dropped but still counted as written, so the writer sees no short write.
    for (int done = 0; s && done < len; done += GDB_CONSOLE_PIECE) {
        gdb_send_console_output(s, buf + done, std::min(len - done, GDB_CONSOLE_PIECE));
    }
    return len;
}

// No opened event: the monitor prints no greeting to the debugger.
void gdb_console_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    *be_opened = false;
}

void char_gdb_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->internal = true;
    cc->open = gdb_console_open;
    cc->chr_write = gdb_console_write;
}

const TypeRegistration char_gdb_type_info = {
    .name = TYPE_CHARDEV_GDB,
    .parent = TYPE_CHARDEV,
    .class_init = char_gdb_class_init,
};

void register_types()
{
    type_register_static(&char_gdb_type_info);
}

} // namespace

type_init(register_types)

    // ---- Guest system calls ----

    bool gdb_syscalls_enabled()
{
    switch (semihosting_get_target()) {
    case SEMIHOSTING_TARGET_NATIVE:
        return false;
    case SEMIHOSTING_TARGET_GDB:
        return true;
    default:
        // The answer is settled at the first question and then kept. The D packet sets
        // GDB_SYSCALL_DISABLED, and since only UNKNOWN is decided here, the guest's calls stay
        // away from the debugger after a detach.
        if (gdb_syscall_mode == GDB_SYSCALL_UNKNOWN) {
            gdb_syscall_mode = gdb_stub_state ? GDB_SYSCALL_ENABLED : GDB_SYSCALL_DISABLED;
        }
        return gdb_syscall_mode == GDB_SYSCALL_ENABLED;
    }
}

void gdb_request_syscall_va(gdb_syscall_complete_cb cb, const char *fmt, va_list va)
{
    GDBState *s = gdb_stub_state;
    if (!s) {
        return;
    }
    // Setting the callback marks the request as pending: gdb_vm_state_change then sends
    // syscall_buf in place of the stop report, and gdb_handle_syscall_reply calls it. It must
    // therefore be set before vm_stop.
    s->current_syscall_cb = cb;
    // The text is complete before the stop that sends it.
    char *p = s->syscall_buf;
    char *const end = s->syscall_buf + sizeof(s->syscall_buf);
    *p++ = 'F';
    // Each conversion is bounded by the room left.
    while (*fmt && p < end - 1) {
        // The conversions are the stub's own: %x takes a 32-bit value, %lx a 64-bit one, and %s
        // two arguments, a guest address and a length. "write,%x,%s" with 1, 0x2000 and 5 gives
        // "Fwrite,00000001,00002000/5".
        if (*fmt != '%') {
            *p++ = *fmt++;
            continue;
        }
        const char *conv = fmt++;
        if (*fmt == 'x') {
            fmt++;
            p += snprintf(p, size_t(end - p), "%08x", va_arg(va, uint32_t));
        } else if (fmt[0] == 'l' && fmt[1] == 'x') {
            fmt += 2;
            p += snprintf(p, size_t(end - p), "%llx",
                          static_cast<unsigned long long>(va_arg(va, uint64_t)));
        } else if (*fmt == 's') {
            fmt++;
            const uint32_t addr = va_arg(va, uint32_t);
            const uint32_t len = va_arg(va, uint32_t);
            p += snprintf(p, size_t(end - p), "%08x/%x", addr, len);
        } else {
            error_report("gdbstub: Bad syscall format string '%s'", conv);
            if (*fmt) {
                fmt++;
            }
        }
        // snprintf reports what it would have written.
        p = std::min(p, end - 1);
    }
    *p = '\0';
    // The stop is what sends the request, by way of gdb_vm_state_change; cpu_exit makes the vCPU
    // leave the guest code it is running.
    vm_stop(RUN_STATE_DEBUG);
    cpu_exit(s->c_cpu);
}

void gdb_request_syscall(gdb_syscall_complete_cb cb, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    gdb_request_syscall_va(cb, fmt, va);
    va_end(va);
}

void gdb_handle_syscall_reply(GDBState *s, const char *p)
{
    // Unsigned conversions, which take a sign as C's strtoul does: the
    // debugger answers a failed call with -1.
    auto hex = [](const char **q) {
        const bool negative = **q == '-';
        if (negative) {
            (*q)++;
        }
        uint64_t v = 0;
        while (g_ascii_isxdigit(**q)) {
            v = v << 4 | uint64_t(gdb_hex_digit_value(**q));
            (*q)++;
        }
        return negative ? 0 - v : v;
    };
    // For the reply "F-1,4,C" p starts at "-1": ret becomes 0xffffffff once cut to 32 bits, err 4
    // and flag 'C'.
    const uint32_t ret = uint32_t(hex(&p));
    uint32_t err = 0;
    if (*p == ',') {
        p++;
        err = uint32_t(hex(&p));
    }
    if (*p == ',') {
        p++;
    }
    const char flag = *p;
    if (s->current_syscall_cb) {
        gdb_syscall_complete_cb cb = s->current_syscall_cb;
        // The callback is cleared before it is called, so that a new request made from inside it
        // is not wiped out afterwards.
        s->current_syscall_cb = nullptr;
        cb(s->c_cpu, ret, err);
    }
    if (flag == 'C') {
        // The user interrupted the call.
        gdb_put_packet(s, "T02");
        return;
    }
    gdb_resume_all();
}

void gdb_report_exit(int code)
{
    GDBState *s = gdb_stub_state;
    if (!s || !zyva_chr_fe_has_chardev(&s->chr)) {
        return;
    }
    trace_gdbstub_op_exiting(uint8_t(code));
    char buf[4];
    // Four bytes hold the 'W', two digits and the terminator. The code is cut to its low 8 bits:
    // -1 gives "Wff" and 256 gives "W00".
    snprintf(buf, sizeof(buf), "W%02x", unsigned(uint8_t(code)));
    gdb_put_packet(s, buf);
    // The channel is given up after the packet has been handed over, because the exit report is
    // the last message of the session.
    zyva_chr_fe_deinit(&s->chr, true);
}
