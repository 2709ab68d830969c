// The PC's 8042-compatible keyboard controller: a data port (0x60) and a
// status/command port (0x64) in front of a PS/2 keyboard and mouse, their
// interrupts on ISA IRQ 1 and 12, a command byte, and an output port whose
// bits drive the A20 gate (the device's "a20" output) and the CPU reset.
//
// The ISA device "i8042" is what the PC machines and the super I/O chips
// create; i8042_mm_init builds the same controller behind one memory-mapped
// region for boards without an ISA bus.
#pragma once

#include "util/osdep.h"

#include "exec/hwaddr.h"

struct ISADevice;
struct IrqLine;
struct MemoryRegion;

#define TYPE_I8042 "i8042"

// Connects the controller's A20 output to line (the A20 gate of the CPU).
void i8042_setup_a20_line(ISADevice *dev, IrqLine *a20_out);
// Makes the mouse report one unit of motion so that the guest's driver
// polls it.  dev must be an "i8042": anything else aborts.
void i8042_isa_mouse_fake_event(ISADevice *dev);
// A controller behind region (initialised here, size bytes, for the caller
// to map): an address with any bit of mask set reaches the status/command
// register, any other the data register.  Its state is saved as "pckbd"
// and it lives as long as the program.
void i8042_mm_init(IrqLine *kbd_irq, IrqLine *mouse_irq, MemoryRegion *region, uint64_t size,
                   hwaddr mask);
