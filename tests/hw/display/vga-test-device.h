// The smallest display device over the VGA core, for its tests: an ISA
// device with the legacy window at 0xA0000, the ports 0x3B0-0x3DF, the VBE
// ports 0x1CE/0x1CF and the frame buffer at 0xE0000000, 16 MiB of video
// memory, and a graphic console.
#pragma once

#include "util/osdep.h"

#include "hw/display/vga.h"
#include "hw/isa/isa.h"

#define TYPE_VGA_TEST_DEVICE "vga-test-device"

struct VgaTestDevice {
    ISADevice parent_obj;
    VgaCommonState vga;
};

// Made once per process on the ISA fixture's bus, with the id "vga0";
// the caller holds the big lock.
VgaTestDevice *vga_test_device();
