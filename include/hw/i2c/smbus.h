// SMBus over the I2C bus: the device side ("smbus-device", an I2C slave
// that turns raw bus events and bytes into SMBus transactions) and the host
// side (the nine transactions that SMBus host controllers run on a bus).
//
// A device fills only the SMBus class operations; the state machine of
// "smbus-device" calls them:
//
//   quick write / read          quick_cmd(0) / quick_cmd(1) at the stop
//   send byte                   send_byte(b) at the stop
//   receive byte                receive_byte() at the byte
//   write byte / word / block   write_data(cmd, bytes after cmd) at the stop
//   read byte / word / block    read_data(cmd, 0), read_data(cmd, 1), ...
//
// Protocol errors are printed to the standard error stream and put the
// device in the error state until the next stop; they never stop the bus.
#pragma once

#include "util/osdep.h"

#include "hw/i2c/i2c.h"

#define TYPE_SMBUS_DEVICE "smbus-device"

// The largest transfer a device buffers: command, count and 32 data bytes.
inline constexpr int SMBUS_BUFFER_SIZE = 34;
inline constexpr int SMBUS_BLOCK_MAX = 32;

// The numbers appear in the error messages.
enum SMBusState : int {
    SMBUS_STATE_IDLE = 0,
    SMBUS_STATE_WRITING = 1,
    SMBUS_STATE_RECEIVE_BYTE = 2,
    SMBUS_STATE_READING = 3,
    SMBUS_STATE_DONE = 4,
    SMBUS_STATE_ERROR = -1,
};

struct SMBusDevice {
    I2CSlave i2c;

    // An SMBusState.
    int32_t state;
    // Bytes buffered while writing; bytes read so far in a read after a
    // write.
    int32_t length;
    uint8_t buffer[SMBUS_BUFFER_SIZE];
    // Of the current or last transaction.
    uint8_t command;
};

// Every operation but init may be left empty: the transaction is then a
// no-op and a read through it yields 0.
struct SMBusDeviceClass {
    I2CSlaveClass parent_class;

    int (*init)(SMBusDevice *dev);
    // read: 1 for a quick read, 0 for a quick write.
    void (*quick_cmd)(SMBusDevice *dev, uint8_t read);
    void (*send_byte)(SMBusDevice *dev, uint8_t val);
    uint8_t (*receive_byte)(SMBusDevice *dev);
    // len >= 1; a block write's count byte is buf[0].
    void (*write_data)(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len);
    // n counts the bytes already read in this read (0 for the first).
    uint8_t (*read_data)(SMBusDevice *dev, uint8_t cmd, int n);
};

#define SMBUS_DEVICE(obj) OBJECT_CHECK(SMBusDevice, (obj), TYPE_SMBUS_DEVICE)
#define SMBUS_DEVICE_CLASS(klass) OBJECT_CLASS_CHECK(SMBusDeviceClass, (klass), TYPE_SMBUS_DEVICE)
#define SMBUS_DEVICE_GET_CLASS(obj) OBJECT_GET_CLASS(SMBusDeviceClass, (obj), TYPE_SMBUS_DEVICE)

// ---- Host transactions ----
//
// Each runs one whole transaction with the 7-bit address addr and returns
// -1 when the first start is not answered (against SMBus devices: no device
// at addr).  Whether the device acknowledged sent bytes does not change the
// result.  A failed receive reads as 0xff.

int smbus_quick_command(I2CBus *bus, uint8_t addr, int read);
int smbus_send_byte(I2CBus *bus, uint8_t addr, uint8_t data);
// The byte (0..255).
int smbus_receive_byte(I2CBus *bus, uint8_t addr);
int smbus_write_byte(I2CBus *bus, uint8_t addr, uint8_t command, uint8_t data);
// The byte (0..255).
int smbus_read_byte(I2CBus *bus, uint8_t addr, uint8_t command);
int smbus_write_word(I2CBus *bus, uint8_t addr, uint8_t command, uint16_t data);
// Low byte first; a failed low byte makes the whole word 0xffff.
int smbus_read_word(I2CBus *bus, uint8_t addr, uint8_t command);
// len is clamped to 32.
int smbus_write_block(I2CBus *bus, uint8_t addr, uint8_t command, const uint8_t *data, int len);
// Reads the count and that many bytes into data (32 bytes); returns the
// count, 0 for a count above 32 (then nothing is stored) and the negative
// failure value for a failed count.
int smbus_read_block(I2CBus *bus, uint8_t addr, uint8_t command, uint8_t *data);
