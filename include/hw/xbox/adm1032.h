// The board's temperature monitor ("smbus-adm1032"), an ADM1032 on the
// SMBus (address 0x4C).  It reports a fixed local (board) temperature in
// register 0x00 and a fixed remote (CPU) temperature in register 0x01, in
// whole degrees C, and its manufacturer code 0x41 in register 0xFE.  The
// configuration and conversion-rate registers read back what was written
// to their write addresses; other registers read as 0.
#pragma once

#include "util/osdep.h"

struct Device;
struct I2CBus;

#define TYPE_ADM1032 "smbus-adm1032"

enum Adm1032Register : uint8_t {
    ADM1032_LOCAL_TEMP = 0x00,
    ADM1032_REMOTE_TEMP = 0x01,
    ADM1032_STATUS = 0x02,
    ADM1032_CONFIG_READ = 0x03,
    ADM1032_RATE_READ = 0x04,
    ADM1032_CONFIG_WRITE = 0x09,
    ADM1032_RATE_WRITE = 0x0a,
    ADM1032_MANUFACTURER = 0xfe,
};

inline constexpr uint8_t ADM1032_LOCAL_TEMP_C = 35;
inline constexpr uint8_t ADM1032_REMOTE_TEMP_C = 45;
inline constexpr uint8_t ADM1032_MANUFACTURER_ID = 0x41;

// A realized monitor on bus at address.
Device *adm1032_init(I2CBus *bus, uint8_t address);
