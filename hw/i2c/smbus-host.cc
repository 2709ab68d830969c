// The host side of SMBus: each transaction is one whole sequence of I2C
// bus operations, as the SMBus host controllers start them for the guest.
//
// Only addressing is reported: when nobody answers the first start the
// transaction returns -1 at once, with nothing to end.  Acknowledgements of
// bytes the host sends are not looked at.
#include "util/osdep.h"

#include <algorithm>

#include "hw/i2c/smbus.h"

namespace {

constexpr int SMBUS_RECV = 1;
constexpr int SMBUS_SEND = 0;

// The command phase of the writes: the slave addressed for writing, then
// the command byte.  False when nobody answers (nothing to end).
bool smbus_start_command(I2CBus *bus, uint8_t addr, uint8_t command)
{
    if (i2c_start_transfer(bus, addr, SMBUS_SEND)) {
        return false;
    }
    i2c_send_byte(bus, command);
    return true;
}

// The command phase of the reads: the command phase of a write, then a
// repeated start for reading.  False when either start was refused; a
// refused repeated start ends the transfer.
bool smbus_start_read(I2CBus *bus, uint8_t addr, uint8_t command)
{
    if (!smbus_start_command(bus, addr, command)) {
        return false;
    }
    if (i2c_start_transfer(bus, addr, SMBUS_RECV)) {
        i2c_end_transfer(bus);
        return false;
    }
    return true;
}

} // namespace

int smbus_quick_command(I2CBus *bus, uint8_t addr, int read)
{
    if (i2c_start_transfer(bus, addr, read)) {
        return -1;
    }
    i2c_end_transfer(bus);
    return 0;
}

int smbus_send_byte(I2CBus *bus, uint8_t addr, uint8_t data)
{
    if (i2c_start_transfer(bus, addr, SMBUS_SEND)) {
        return -1;
    }
    i2c_send_byte(bus, data);
    i2c_end_transfer(bus);
    return 0;
}

int smbus_receive_byte(I2CBus *bus, uint8_t addr)
{
    if (i2c_start_transfer(bus, addr, SMBUS_RECV)) {
        return -1;
    }
    uint8_t data = uint8_t(i2c_receive_byte(bus));
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return data;
}

int smbus_write_byte(I2CBus *bus, uint8_t addr, uint8_t command, uint8_t data)
{
    if (!smbus_start_command(bus, addr, command)) {
        return -1;
    }
    i2c_send_byte(bus, data);
    i2c_end_transfer(bus);
    return 0;
}

int smbus_read_byte(I2CBus *bus, uint8_t addr, uint8_t command)
{
    if (!smbus_start_read(bus, addr, command)) {
        return -1;
    }
    uint8_t data = uint8_t(i2c_receive_byte(bus));
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return data;
}

int smbus_write_word(I2CBus *bus, uint8_t addr, uint8_t command, uint16_t data)
{
    if (!smbus_start_command(bus, addr, command)) {
        return -1;
    }
    i2c_send_byte(bus, uint8_t(data));
    i2c_send_byte(bus, uint8_t(data >> 8));
    i2c_end_transfer(bus);
    return 0;
}

int smbus_read_word(I2CBus *bus, uint8_t addr, uint8_t command)
{
    if (!smbus_start_read(bus, addr, command)) {
        return -1;
    }
    // A failed byte is all ones: a failed low byte carries into the high one.
    uint16_t data = uint16_t(i2c_receive_byte(bus));
    data |= uint16_t(i2c_receive_byte(bus) << 8);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return data;
}

int smbus_write_block(I2CBus *bus, uint8_t addr, uint8_t command, const uint8_t *data, int len)
{
    len = std::clamp(len, 0, SMBUS_BLOCK_MAX);
    if (!smbus_start_command(bus, addr, command)) {
        return -1;
    }
    i2c_send_byte(bus, uint8_t(len));
    for (int i = 0; i < len; i++) {
        i2c_send_byte(bus, data[i]);
    }
    i2c_end_transfer(bus);
    return 0;
}

int smbus_read_block(I2CBus *bus, uint8_t addr, uint8_t command, uint8_t *data)
{
    if (!smbus_start_read(bus, addr, command)) {
        return -1;
    }
    int len = i2c_receive_byte(bus);
    if (len > SMBUS_BLOCK_MAX) {
        len = 0;
    }
    for (int i = 0; i < len; i++) {
        data[i] = uint8_t(i2c_receive_byte(bus));
    }
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return len;
}
