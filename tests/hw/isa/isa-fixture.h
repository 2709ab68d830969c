// The ISA bus of a device test: a process has one bus, so every test of a
// program shares it.  It sits over the system memory and I/O spaces (so
// cpu_inb/cpu_outb reach what its devices register) and, until a test
// wires its own controllers with isa_bus_irqs, its 16 lines only record
// the level last driven on each.
#pragma once

#include "util/osdep.h"

#include "hw/isa/isa.h"

// Made on first use below a new "isabus-bridge"; the caller holds the big
// lock.
ISABus *isa_fixture_bus();
// The fixture's own lines and their last levels (-1: never driven).
IrqLine **isa_fixture_lines();
int isa_fixture_level(int isairq);
void isa_fixture_clear_levels();
