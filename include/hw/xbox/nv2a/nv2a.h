// The NV2A graphics processor: the Xbox's GPU, a PCI function behind the
// board's AGP bridge.  The board creates it once with nv2a_init.
#pragma once

#include "util/osdep.h"

struct MemoryRegion;
struct PCIBus;

#define TYPE_NV2A "nv2a"

inline constexpr uint16_t PCI_DEVICE_ID_NVIDIA_NV2A = 0x02a0;

// Creates and realises the "nv2a" function at devfn of bus over the guest
// RAM region, which the GPU uses as its video memory.  Needs an OpenGL 3.3
// core context: without one the program ends with a message (exit 1).
void nv2a_init(PCIBus *bus, int devfn, MemoryRegion *guest_ram);
