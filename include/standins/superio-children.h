// Stand-in for the ISA floppy controller ("isa-fdc") that the generic super
// I/O chips create, until the floppy-controller device lands.  (Their
// keyboard controller is the real "i8042", include/hw/input/i8042.h.)
//
// It is an ISA device with the properties the chips set and nothing behind
// it: it registers no ports and binds no interrupt, so the ports of a
// chip's floppy function read as unassigned.  It keeps "iobase" (0x3F0),
// "irq" (6), "dma" (2), "driveA" and "driveB"; an "irq" outside 0-15 fails
// its realize as the real controller's does.
//
// Programs and the tests' shared library hold the stand-ins whole, so the
// type is registered although nothing refers to this file.
#pragma once

#include "util/osdep.h"

#define TYPE_ISA_FDC "isa-fdc"
