// The board's video encoder ("smbus-cx25871"), a CX25871 on the SMBus
// (address 0x45).  The firmware programs its 256 byte-wide registers,
// addressed by the SMBus command, and reads them back; nothing is encoded
// here, the graphics processor shows the picture.  A read byte or word
// starts at the register the command names; a receive byte reads the
// register that the last command or sent byte named.
#pragma once

#include "util/osdep.h"

struct Device;
struct I2CBus;

#define TYPE_CX25871 "smbus-cx25871"

// A realized encoder on bus at address.
Device *cx25871_init(I2CBus *bus, uint8_t address);
