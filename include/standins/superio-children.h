// Stand-in for the keyboard controller ("i8042") and the ISA floppy
// controller ("isa-fdc") that the generic super I/O chips create, until the
// keyboard-controller and floppy-controller devices land.
//
// Both are ISA devices with the properties the chips set and nothing
// behind them: they register no ports and bind no interrupt, so the ports
// of a chip's keyboard and floppy functions read as unassigned.  The
// floppy controller keeps "iobase" (0x3F0), "irq" (6), "dma" (2),
// "driveA" and "driveB"; an "irq" outside 0-15 fails its realize as the
// real controller's does.
//
// Programs link the stand-ins whole; a test that creates these types links
// standins/superio-children.cc itself, as nothing else refers to it.
#pragma once

#include "util/osdep.h"

#define TYPE_I8042 "i8042"
#define TYPE_ISA_FDC "isa-fdc"
