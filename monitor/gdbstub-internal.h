// The debugger stub's own record and the operations its files share: the
// transport (gdbstub.cc), the packet interpreter (gdbstub-packets.cc), the
// stop reports, monitor channel and system calls (gdbstub-stop.cc) and the
// target description (gdbstub-xml.cc).  Everything here runs on the main
// thread under the big lock, unless noted.
#pragma once

#include "util/osdep.h"

#include "chardev/char-fe.h"
#include "monitor/gdbstub.h"
#include "zapi-gen/zapi-types-run-state.h"

struct CPUClass;

// The packet size on which the buffers rest.
inline constexpr int GDB_MAX_PACKET = 4096;

enum GdbRxState : int32_t {
    GDB_RX_INACTIVE = 0, // no debugger channel
    GDB_RX_IDLE = 1,     // between packets
    GDB_RX_LINE = 2,     // packet data
    GDB_RX_LINE_ESC = 3, // after '}'
    GDB_RX_LINE_RLE = 4, // after '*'
    GDB_RX_CSUM1 = 5,
    GDB_RX_CSUM2 = 6,
};

struct GDBState {
    CPUState *c_cpu;     // continue and step; the one whose stop is reported
    CPUState *g_cpu;     // register and memory packets
    CPUState *query_cpu; // cursor of the thread-list queries
    GdbRxState state;
    // Unescaped, run-lengths expanded; NUL-terminated before it is read.
    char line_buf[GDB_MAX_PACKET];
    int32_t line_buf_index;
    // Sum of the data characters as they came on the wire.
    int32_t line_sum;
    int32_t line_csum;
    // '$', data, '#', two digits: kept until the debugger acknowledges.
    uint8_t last_packet[GDB_MAX_PACKET + 4];
    // 0: no acknowledgement awaited.
    int32_t last_packet_len;
    CharFrontEnd chr;
    // The "chardev-gdb" device of the monitor channel; kept by restarts.
    Chardev *mon_chr;
    char syscall_buf[256];
    gdb_syscall_complete_cb current_syscall_cb;
};

// Null until the first start; never freed.
extern GDBState *gdb_stub_state;

// Single-step flags handed to cpu_single_step when the debugger steps.
enum : uint32_t {
    GDB_SSTEP_ENABLE = 0x1,
    GDB_SSTEP_NOIRQ = 0x2,
    GDB_SSTEP_NOTIMER = 0x4,
};
extern uint32_t gdb_sstep_flags;

// Set by a feature transfer, cleared when a debugger connects; the
// single-register packets are served only while it is set.
extern bool gdb_xml_requested;

enum GdbSyscallMode : int {
    GDB_SYSCALL_UNKNOWN = 0,
    GDB_SYSCALL_ENABLED = 1,
    GDB_SYSCALL_DISABLED = 2,
};
extern GdbSyscallMode gdb_syscall_mode;

// ---- Transport (gdbstub.cc) ----

void gdb_put_packet(GDBState *s, const char *text);
void gdb_put_packet_binary(GDBState *s, const uint8_t *data, int len, bool dump);
void gdb_write_bytes(GDBState *s, const uint8_t *bytes, int len);
void gdb_read_byte(GDBState *s, uint8_t ch);

// 0-15 for a hex digit of either case, 0 for any other character.
int gdb_hex_digit_value(int c);
char gdb_hex_digit(int nibble);
// Two lowercase digits per byte, then a NUL (out holds 2 * len + 1).
void gdb_mem_to_hex(char *out, const uint8_t *mem, int len);
// len bytes from 2 * len digits, without validation.
void gdb_hex_to_mem(uint8_t *out, const char *text, int len);
// '#', '$', '*' and '}' become '}' and the byte ^ 0x20; the output length.
int gdb_escape_binary(uint8_t *out, const uint8_t *data, int len);

int gdb_thread_id(const CPUState *cpu);
// The vCPU of a thread id, or null.
CPUState *gdb_find_cpu(uint32_t thread_id);

// ---- Packets (gdbstub-packets.cc) ----

GdbRxState gdb_handle_packet(GDBState *s, const char *line);
int gdb_read_register(CPUState *cpu, uint8_t *buf, int reg);
int gdb_write_register(CPUState *cpu, uint8_t *buf, int reg);
// The document name of the cpu's index-th extra register set, or null.
const char *gdb_register_set_xml(CPUState *cpu, int index);
void gdb_remove_all_breakpoints();
void gdb_resume_all();

// ---- Stop reports, monitor channel, system calls (gdbstub-stop.cc) ----

void gdb_vm_state_change(void *opaque, int running, RunState state);
// Hex-encoded "O" packets of monitor output, 2047 bytes a packet.
void gdb_send_console_output(GDBState *s, const uint8_t *data, int len);
// The "F" packet: the debugger's answer to a system-call request.
void gdb_handle_syscall_reply(GDBState *s, const char *args);

// ---- Target description (gdbstub-xml.cc) ----

// The document named by the annex (ending at ':' or the end of the text;
// *end points there), or null.
const char *gdb_feature_xml(const char *annex, const char **end, CPUClass *cc);
