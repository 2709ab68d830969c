// A Microwire (93xx-family) serial EEPROM of 16-bit words, driven pin by
// pin: chip select, clock and data in, with data out read back.  Boards that
// carry one make the record, fill its words and forward the guest's pin
// writes; the record registers its saved state ("eeprom") for the device.
//
// A cycle runs while chip select is high: a start bit, a 2-bit opcode, the
// address (6 bits for 16 or 64 words, 8 for 128 or 256) and, for writes,
// 16 data bits, sampled on rising clock edges.  Reads shift out a zero and
// then the word, most significant bit first.  Erasing and writing need the
// erase/write-enable command first; writes only clear bits, erases set all
// of them; they take effect when chip select falls.
#pragma once

#include "util/osdep.h"

struct Device;
struct VMStateDescription;

inline constexpr int EEPROM93XX_MAX_WORDS = 256;

struct Eeprom93xx {
    // Clock edges counted in the current chip-select cycle.
    uint8_t tick;
    uint8_t address;
    // The 2-bit opcode: 0 extended, 1 write, 2 read, 3 erase.
    uint8_t command;
    // Erase/write enabled.
    uint8_t writable;
    // The last chip-select and clock levels, and the data-out level.
    uint8_t eecs;
    uint8_t eesk;
    uint8_t eedo;
    uint8_t addrbits;
    // Words in use, at the start of contents.
    uint16_t size;
    // The shift register.
    uint16_t data;
    uint16_t contents[EEPROM93XX_MAX_WORDS];
};

// "eeprom", registered by eeprom93xx_create() with instance number 0.
extern const VMStateDescription vmstate_eeprom93xx;

// nwords must be 16, 64, 128 or 256.
Eeprom93xx *eeprom93xx_create(Device *dev, uint16_t nwords);
// Unregisters the saved state and frees the record.
void eeprom93xx_destroy(Device *dev, Eeprom93xx *eeprom);
// The words, for the board to fill or read.
uint16_t *eeprom93xx_contents(Eeprom93xx *eeprom);
// Applies new pin levels (0 or 1).
void eeprom93xx_pins(Eeprom93xx *eeprom, int eecs, int eesk, int eedi);
// The data-out level.
uint8_t eeprom93xx_data_out(Eeprom93xx *eeprom);
