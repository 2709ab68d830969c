// The PC parallel (printer) port and its ISA wrapper "isa-parallel".
//
// In its usual mode the port emulates a printer's handshake and writes each
// strobed data byte to its character device; when the device understands
// the parallel-port control requests (chardev/char-serial-ioctl.h), every
// register access, the EPP cycles included, passes through to it instead.
#pragma once

#include "util/osdep.h"

#include "exec/hwaddr.h"

struct Chardev;
struct IrqLine;
struct ISABus;
struct MemoryRegion;

#define TYPE_ISA_PARALLEL "isa-parallel"

// "isa-parallel" number index on bus, bound to chr; ends the program when
// chr already has its front end or the realize fails.
void parallel_init(ISABus *bus, int index, Chardev *chr);
// One "isa-parallel" for each configured parallel back-end below n.
void parallel_hds_isa_init(ISABus *bus, int n);
// An emulated port at base in address_space with register spacing
// 1 << it_shift; ends the program when chr already has its front end.
bool parallel_mm_init(MemoryRegion *address_space, hwaddr base, int it_shift, IrqLine *irq,
                      Chardev *chr);
