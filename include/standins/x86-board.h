// What the x86 CPU asks of the PC board until the board lands: the vector
// of a pending external interrupt, the time-stamp counter, and the x87
// error (FERR) line.
//
// Stand-in: there is no interrupt controller; a test sets the vector that
// the next interrupt acknowledge answers.
#pragma once

#include "util/osdep.h"

#include "hw/irq.h"
#include "target/i386/cpu.h"

// The vector to service for CPU_INTERRUPT_HARD: the one the test set, or
// -1 (nothing to deliver) when none is set.  Each answer is used once.
int pc_cpu_get_pic_interrupt(CPUX86State *env);
// The time-stamp counter: the virtual clock in nanoseconds scaled to
// 733,333,333 Hz.
uint64_t pc_cpu_get_tsc(CPUX86State *env);

// The counter value of a virtual-clock time: ns scaled to 733,333,333 Hz
// without overflowing for any non-negative time.
uint64_t pc_tsc_of_ns(int64_t ns);

// Sets the vector of the next acknowledge (-1: nothing pending); does not
// raise CPU_INTERRUPT_HARD itself.
void x86_board_set_pic_vector(int vector);
// How many acknowledges were answered since the process started.
int x86_board_pic_acks();

// The x87 error line: FWAIT raises it for a pending unmasked exception
// while CR0.NE is clear.  The machine registers the line it wires to its
// interrupt controller (IRQ 13 on PC-compatible boards); with none
// registered cpu_set_ferr does nothing.
void pc_register_ferr_irq(IrqLine *irq);
void cpu_set_ferr(CPUX86State *env);
