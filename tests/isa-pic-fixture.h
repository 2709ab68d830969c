// A real 8259 pair on the ISA bus for tests in which a CPU acknowledges an
// external interrupt: the PC board's acknowledge (pc_cpu_get_pic_interrupt)
// reads it like any board's pair.  Created on first use and kept for the
// rest of the program (a program has one ISA bus).  Its output drives a
// line that records the level, and forwards it only to a line the test
// connects: tests raise the CPU's hard-interrupt request themselves.
#pragma once

#include "util/osdep.h"

#include "hw/irq.h"

struct Device;

namespace test_pic {

// The first call creates the program's ISA bus over the system memory and
// I/O spaces as they are then (a test machine sets them up first) and the
// pair on it.  Each call takes the big lock unless the caller holds it.

// Initialises the pair again through its ports (master vectors
// (vector & 0xf8) .. +7, slave on input 2, auto EOI, nothing masked) and
// gives master input (vector & 7) a rising edge: the next acknowledge
// answers vector.
void request_vector(int vector);
// Initialises the pair again with nothing requested (master vectors
// 0x08-0x0f, slave 0x70-0x77).
void clear();
// The 16 ISA lines of the pair.
IrqLine **isa_irqs();
// The level the master drives on its output now.
int output_level();
// Forwards the master's output to line from now on as well (null: to
// nothing more), as a board's CPU line.
void connect_output(IrqLine *line);

// While one lives, the board has no 8259 pair, as on a board without one:
// the acknowledge answers -1.
class NoPic {
public:
    NoPic();
    ~NoPic();
    NoPic(const NoPic &) = delete;
    NoPic &operator=(const NoPic &) = delete;

private:
    Device *saved_;
};

} // namespace test_pic
