// The SMBus host controller register block of the PC chipsets' power
// management functions: 64 bytes of byte-wide I/O through which the guest
// runs one SMBus transaction at a time on the block's I2C bus.
//
// The guest writes address, command, data and protocol, starts the
// transaction with bit 6 of host control and polls the host status: the
// read that finds the busy bit runs the transaction (and still shows busy),
// the next read shows the result.  No interrupt line is raised.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/i2c/i2c.h"

// Register offsets in the block.
inline constexpr uint8_t SMBHSTSTS = 0x00;
inline constexpr uint8_t SMBHSTCNT = 0x02;
inline constexpr uint8_t SMBHSTCMD = 0x03;
inline constexpr uint8_t SMBHSTADD = 0x04;
inline constexpr uint8_t SMBHSTDAT0 = 0x05;
inline constexpr uint8_t SMBHSTDAT1 = 0x06;
inline constexpr uint8_t SMBBLKDAT = 0x07;

// Host status bits.
inline constexpr uint8_t STS_HOST_BUSY = 0x01;
inline constexpr uint8_t STS_INTR = 0x02;
inline constexpr uint8_t STS_DEV_ERR = 0x04;
inline constexpr uint8_t STS_BYTE_DONE = 0x80;

// Host control: the start bit and the protocol field.
inline constexpr uint8_t CTL_START = 0x40;
inline constexpr uint8_t CTL_PROTOCOL_SHIFT = 2;

inline constexpr unsigned PM_SMBUS_BLOCK_SIZE = 32;

struct PMSMBusRegisters {
    I2CBus *smbus;
    MemoryRegion io;

    uint8_t smb_stat;
    uint8_t smb_ctl;
    uint8_t smb_cmd;
    uint8_t smb_addr;
    uint8_t smb_data0;
    uint8_t smb_data1;
    uint8_t smb_data[PM_SMBUS_BLOCK_SIZE];
    uint8_t smb_index;
};

// Creates the bus "i2c" under parent and the region "pm-smbus" owned by
// parent; the owner maps the region.
void pm_smbus_init(Device *parent, PMSMBusRegisters *smb);
