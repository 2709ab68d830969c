// "chardev-hci": the UART of a CSR BlueCore chip as a character device.
// Its front end (an emulated serial port) writes H4 packets that go to the
// next -bt controller; the controller's events and ACL data come back one
// byte per character time.  The chip runs while both control lines are
// high.  The class is internal: only csrhci_chardev_create makes one.
#pragma once

#include "util/osdep.h"

struct Chardev;
struct IrqLine;

enum : int {
    CSRHCI_PIN_RESET = 0,
    CSRHCI_PIN_WAKEUP = 1,
    CSRHCI_PINS = 2,
};

// A new device without id, holding the caller's reference.
Chardev *csrhci_chardev_create();
// Its two control lines, indexed by CSRHCI_PIN_*.
IrqLine **csrhci_get_pins(Chardev *chr);
