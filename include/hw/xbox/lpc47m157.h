// The Xbox board's super I/O chip, a member of the LPC47M15x family, on the
// ISA bus of the LPC bridge.  Of its logical devices only the two serial
// ports exist: logical device 4 and 5, 16550A UART cores clocked for
// 115200 bits per second at divisor 1, bound to serial_hds[0] and
// serial_hds[1] (an empty entry gets a "null" back-end of its own,
// "discarding-serial0" or "discarding-serial1"; a back-end that already
// has its front end fails the realize).
//
// Configuration, at ports 0x2E (index) and 0x2F (data):
//   0x55 to port 0x2E enters configuration mode, 0xAA leaves it;
//   register 0x07 selects the logical device;
//   in a logical device, 0x30 bit 0 activates it, 0x60/0x61 hold the I/O
//   base (high, low byte) and 0x70 the ISA IRQ (0: none).
// Both serial ports come out of reset active at their usual places, 0x3F8
// with IRQ 4 and 0x2F8 with IRQ 3, so firmware that never configures the
// chip still finds them.  An IRQ the guest programs outside 1-15 leaves the
// port's interrupt unconnected; a base the guest programs moves the port.
#pragma once

#include "util/osdep.h"

struct ISABus;
struct ISADevice;

#define TYPE_LPC47M157 "lpc47m157"

inline constexpr uint16_t LPC47M157_CONFIG_PORT = 0x2e;
inline constexpr int LPC47M157_SERIAL_PORTS = 2;

// A realized chip on bus (the program ends when the realize fails).
ISADevice *lpc47m157_init(ISABus *bus);
