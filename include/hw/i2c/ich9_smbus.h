// "ICH9 SMB": the SMBus host controller function of the Q35 board's
// southbridge, carrying the PM SMBus register block in I/O BAR 4.
#pragma once

#include "util/osdep.h"

#include "hw/i2c/i2c.h"
#include "hw/i2c/pm_smbus.h"
#include "hw/pci/pci.h"

#define TYPE_ICH9_SMB_DEVICE "ICH9 SMB"

// Host configuration and its bits.
inline constexpr uint8_t ICH9_SMB_HOSTC = 0x40;
inline constexpr uint8_t ICH9_SMB_HOSTC_HST_EN = 0x01;
inline constexpr uint8_t ICH9_SMB_HOSTC_I2C_EN = 0x04;
inline constexpr int ICH9_SMB_SMB_BASE_BAR = 4;

struct ICH9SMBState {
    PCIDevice dev;
    PMSMBusRegisters smb;
};

// Creates and realizes the function at devfn as part of a multifunction
// device; returns its I2C bus.  smb_io_base is unused: the guest places
// the registers through BAR 4.
I2CBus *ich9_smb_init(PCIBus *bus, int devfn, uint32_t smb_io_base);
