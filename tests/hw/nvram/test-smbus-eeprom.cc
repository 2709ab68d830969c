// The 256-byte SMBus EEPROM through the host transactions.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <array>

#include "hw/i2c/smbus.h"
#include "hw/nvram/smbus-eeprom.h"
#include "hw/i2c/i2c-fixture.h"

namespace {

constexpr uint8_t ADDR = 0x54;

class SMBusEEPROMTest : public I2CBoardTest {
protected:
    void SetUp() override
    {
        I2CBoardTest::SetUp();
        for (int i = 0; i < 256; i++) {
            mem_[i] = uint8_t(i ^ 0x5a);
        }
        smbus_eeprom_create(bus_, ADDR, mem_.data());
    }
    uint8_t expected(int i) const { return uint8_t(i ^ 0x5a); }

    std::array<uint8_t, 256> mem_;
};

TEST_F(SMBusEEPROMTest, ReceiveByteWrapsFrom255To0)
{
    ASSERT_EQ(smbus_send_byte(bus_, ADDR, 0xff), 0);
    EXPECT_EQ(smbus_receive_byte(bus_, ADDR), expected(0xff));
    EXPECT_EQ(smbus_receive_byte(bus_, ADDR), expected(0));
}

TEST_F(SMBusEEPROMTest, ReadByteSetsTheOffsetForTheNextReceive)
{
    EXPECT_EQ(smbus_read_byte(bus_, ADDR, 0x40), expected(0x40));
    EXPECT_EQ(smbus_receive_byte(bus_, ADDR), expected(0x41));
}

TEST_F(SMBusEEPROMTest, ReadWordWrapsAtTheEnd)
{
    EXPECT_EQ(smbus_read_word(bus_, ADDR, 0x10), expected(0x10) | expected(0x11) << 8);
    EXPECT_EQ(smbus_read_word(bus_, ADDR, 0xff), expected(0xff) | expected(0) << 8);
}

TEST_F(SMBusEEPROMTest, WritesStoreAtTheCommandAndLeaveTheOffset)
{
    ASSERT_EQ(smbus_send_byte(bus_, ADDR, 0x80), 0);
    ASSERT_EQ(smbus_write_byte(bus_, ADDR, 0x20, 0xaa), 0);
    ASSERT_EQ(smbus_write_word(bus_, ADDR, 0x30, 0xbbcc), 0);
    EXPECT_EQ(mem_[0x20], 0xaa);
    EXPECT_EQ(mem_[0x30], 0xcc);
    EXPECT_EQ(mem_[0x31], 0xbb);
    // The receive continues where the send byte left the offset.
    EXPECT_EQ(smbus_receive_byte(bus_, ADDR), expected(0x80));
}

TEST_F(SMBusEEPROMTest, BlockWriteWrapsPastTheEnd)
{
    uint8_t data[32];
    for (int i = 0; i < 32; i++) {
        data[i] = uint8_t(0xc0 + i);
    }
    ASSERT_EQ(smbus_write_block(bus_, ADDR, 0xf0, data, 32), 0);
    // The count byte, then 15 data bytes up to 0xff and 17 from 0.
    EXPECT_EQ(mem_[0xf0], 32);
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(mem_[0xf1 + i], 0xc0 + i) << i;
    }
    for (int i = 15; i < 32; i++) {
        EXPECT_EQ(mem_[i - 15], 0xc0 + i) << i;
    }
    EXPECT_EQ(mem_[0x11], expected(0x11));
}

TEST_F(SMBusEEPROMTest, InitMakesEEPROMsOverOneBuffer)
{
    uint8_t image[3 * 256];
    for (int i = 0; i < int(sizeof(image)); i++) {
        image[i] = uint8_t(i / 256 + 1);
    }
    I2CBus *bus = i2c_init_bus(board_, "i2c-spd");
    smbus_eeprom_init(bus, 8, image, int(sizeof(image)));
    for (int i = 0; i < 8; i++) {
        int expect = i < 3 ? i + 1 : 0;
        EXPECT_EQ(smbus_read_byte(bus, uint8_t(0x50 + i), 0x7f), expect) << i;
    }
    EXPECT_EQ(smbus_read_byte(bus, 0x58, 0), -1);
}

TEST_F(SMBusEEPROMTest, TypeIsNotUserCreatable)
{
    EXPECT_FALSE(DEVICE_CLASS(object_class_by_name(TYPE_SMBUS_EEPROM))->user_creatable);
}

} // namespace
