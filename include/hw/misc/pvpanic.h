// "pvpanic": a one-port ISA device through which a guest reports that it
// panicked.  Firmware learns the port from the firmware-configuration file
// "etc/pvpanic-port"; a read of the port gives the events the device knows
// (bit 0, "panicked"), a write reports events.
#pragma once

#include "util/osdep.h"

#define TYPE_PVPANIC "pvpanic"

inline constexpr uint16_t PVPANIC_DEFAULT_IOPORT = 0x505;

// Event bits.
inline constexpr uint8_t PVPANIC_PANICKED = 1u << 0;

// The "ioport" property of the machine's "pvpanic" device, 0 when there is
// none (or more than one).
uint16_t pvpanic_port();
