// The I/O APIC of the PC boards: 24 interrupt inputs routed through the
// redirection table into the local APICs' message window.
//
// The board creates "ioapic", maps its 4 KiB register window (MMIO region
// 0, at IO_APIC_DEFAULT_ADDRESS) and wires GSI n to its input n.  Messages
// go into the PC machine's I/O APIC address space (system memory when the
// machine sets none).  One I/O APIC per process.
#pragma once

#include "util/osdep.h"

#define TYPE_IOAPIC_COMMON "ioapic-common"
#define TYPE_IOAPIC "ioapic"

inline constexpr int IOAPIC_NUM_PINS = 24;
inline constexpr uint64_t IO_APIC_DEFAULT_ADDRESS = 0xfec00000u;
inline constexpr uint8_t IOAPIC_VER_DEF = 0x20;

// A local APIC's EOI of a level-triggered vector (or the EOI register):
// clears remote IRR of the entries with that vector and delivers the
// inputs still asserted.  Does nothing without an I/O APIC.
void ioapic_eoi_broadcast(int vector);

// The monitor's "info ioapic": each I/O APIC's registers and pins.
void ioapic_print_all();
