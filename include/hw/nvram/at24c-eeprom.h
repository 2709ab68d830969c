// "at24c-eeprom": a plain I2C EEPROM of "rom-size" bytes addressed by two
// address bytes (high byte first), optionally kept on a drive ("drive").
// Created like any I2C slave, e.g. i2c_slave_create(bus, TYPE_AT24C_EE,
// 0x50) after setting "rom-size"; "writable" (default true) makes it
// read-only when false.  Writes reach the drive at the next start or stop
// condition, as one write of the whole memory.
#pragma once

#define TYPE_AT24C_EE "at24c-eeprom"
