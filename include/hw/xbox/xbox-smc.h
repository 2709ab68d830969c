// The Xbox system management controller ("smbus-xbox-smc"), the small
// microcontroller on the board's SMBus (address 0x10) that reports the
// board's version, the AV pack and the tray, reads the temperatures and
// drives the fans, the front LED and the power.  Every register is one
// byte, addressed by the SMBus command; what the guest writes to a
// register without an effect of its own reads back.
//
// The version register yields the three characters of the version string
// one read after another and starts over after a write of 0.  A write of
// 0x01 or 0x40 to the power register resets the machine, 0x80 powers it
// off.
#pragma once

#include "util/osdep.h"

struct Device;
struct I2CBus;

#define TYPE_XBOX_SMC "smbus-xbox-smc"

enum XboxSmcRegister : uint8_t {
    SMC_REG_VERSION = 0x01,
    SMC_REG_POWER = 0x02,
    SMC_REG_TRAY_STATE = 0x03,
    SMC_REG_AV_PACK = 0x04,
    SMC_REG_FAN_MODE = 0x05,
    SMC_REG_FAN_SPEED = 0x06,
    SMC_REG_LED_OVERRIDE = 0x07,
    SMC_REG_LED_STATES = 0x08,
    SMC_REG_CPU_TEMP = 0x09,
    SMC_REG_BOARD_TEMP = 0x0a,
    SMC_REG_FAN_READBACK = 0x10,
    SMC_REG_INTERRUPT_REASON = 0x11,
    SMC_REG_SCRATCH = 0x1b,
};

// Values of SMC_REG_POWER.
inline constexpr uint8_t SMC_POWER_RESET = 0x01;
inline constexpr uint8_t SMC_POWER_CYCLE = 0x40;
inline constexpr uint8_t SMC_POWER_OFF = 0x80;

// What the board reports: the first retail version, a composite AV pack, a
// closed tray with no disc, the CPU at 45 and the board at 35 degrees C.
inline constexpr char SMC_VERSION_STRING[] = "P01";
inline constexpr uint8_t SMC_AV_PACK_COMPOSITE = 0x06;
inline constexpr uint8_t SMC_TRAY_CLOSED_NO_MEDIA = 0x40;
inline constexpr uint8_t SMC_CPU_TEMP_C = 45;
inline constexpr uint8_t SMC_BOARD_TEMP_C = 35;

// A realized controller on bus at address.
Device *xbox_smc_init(I2CBus *bus, uint8_t address);
