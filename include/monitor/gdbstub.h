// The debugger stub: a GDB remote-protocol server on a character device,
// through which a debugger reads and writes the guest's registers and
// memory, sets breakpoints and watchpoints, runs, steps and stops the
// vCPUs, and runs monitor commands.
//
// There is one stub per process, created by the first gdbserver_start; it
// runs on the main thread under the big lock.
#pragma once

#include "util/osdep.h"

#include <cstdarg>

struct CPUState;

// Starts the stub on the character device of a legacy device text
// ("tcp:" texts listen without waiting; "chardev:ID" names an existing
// device), moves it to another device, or with "none" leaves it without a
// channel.  0, or -1 when the machine has no vCPU or the device cannot be
// had (the reason is reported).
int gdbserver_start(const char *device);

// At the end of the program: a connected debugger hears that the program
// exited with status 0.  Nothing before the first start.
void gdb_exit();

// Makes cpu the vCPU whose stop is reported and whose registers are read
// next.  The caller holds the big lock; the stub exists (only its
// breakpoints and steps stop a vCPU for the debugger).
void gdb_set_stop_cpu(CPUState *cpu);

// Reports that the guest program exited with code (for targets that run
// user programs): "W" with the code, then the channel is closed.
void gdb_report_exit(int code);

// ---- Register sets beyond the core ones ----

// Reads or writes register reg of a set into or from buf; bytes moved.
using gdb_get_reg_cb = int (*)(void *env, uint8_t *buf, int reg);
using gdb_set_reg_cb = int (*)(void *env, uint8_t *buf, int reg);

// Adds a register set described by the document xml (once per name).
// With g_pos non-zero the set must start at that register number, and it
// then joins the registers of the "g" packet.
void gdb_add_register_set(CPUState *cpu, gdb_get_reg_cb get_reg, gdb_set_reg_cb set_reg,
                          int num_regs, const char *xml, int g_pos);

// ---- Guest system calls run by the debugger ----

// Completion of a request: the vCPU, the call's return value and errno.
using gdb_syscall_complete_cb = void (*)(CPUState *cpu, uint64_t ret, uint32_t err);

// Whether system calls go to the debugger (the semihosting target).
bool gdb_syscalls_enabled();
// Asks the debugger to run a call: fmt is the call's name and its
// arguments ("%x" 32-bit, "%lx" 64-bit, "%s" address and length); the
// machine stops until the debugger answers.  Called on a vCPU thread with
// the big lock held; nothing without a stub.
void gdb_request_syscall(gdb_syscall_complete_cb cb, const char *fmt, ...);
void gdb_request_syscall_va(gdb_syscall_complete_cb cb, const char *fmt, va_list va);
