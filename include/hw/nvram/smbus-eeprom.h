// The 256-byte SMBus EEPROM ("smbus-eeprom"): its memory array belongs to
// the board that creates it, so it has no saved state of its own and
// cannot be created from the command line.  Its byte pointer is 8 bits wide
// and wraps from 255 to 0; writes land at the command byte onward, wrap at
// the end of the array and leave the pointer alone.
#pragma once

#include "util/osdep.h"

struct I2CBus;

#define TYPE_SMBUS_EEPROM "smbus-eeprom"

inline constexpr int SMBUS_EEPROM_SIZE = 256;
// smbus_eeprom_init() makes at most this many, at 0x50 onward.
inline constexpr int SMBUS_EEPROM_MAX = 8;

// count EEPROMs at 0x50 + i over one zeroed buffer of 2048 bytes that lives
// as long as the program, the first len bytes copied from eeprom_buf (none
// when len <= 0).  count <= 8, len <= 2048.
void smbus_eeprom_init(I2CBus *bus, int count, const uint8_t *eeprom_buf, int len);
// One EEPROM at address over the caller's 256 bytes, realized.
void smbus_eeprom_create(I2CBus *bus, uint8_t address, uint8_t *data);
