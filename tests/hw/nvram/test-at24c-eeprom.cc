// "at24c-eeprom" through raw I2C transfers, with and without a drive.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/recording-driver.h"
#include "hw/i2c/i2c-fixture.h"
#include "hw/i2c/i2c.h"
#include "hw/nvram/at24c-eeprom.h"
#include "hw/zdev-properties-system.h"
#include "block/block-backend.h"
#include "block/named-backend.h"
#include "util/main-loop.h"

namespace {

constexpr uint8_t ADDR = 0x50;

class At24cTest : public I2CBoardTest {
protected:
    static void SetUpTestSuite()
    {
        // The drive kind locks the backend's context, the main loop's.
        static bool once = (zyva_init_main_loop(&error_abort), true);
        (void)once;
        bdrv_init();
    }
    Device *make(uint32_t size, bool writable = true, BlockBackend *blk = nullptr)
    {
        Device *dev = create(TYPE_AT24C_EE, ADDR);
        zdev_prop_set_uint32(dev, "rom-size", size);
        zdev_prop_set_bit(dev, "writable", writable);
        if (blk) {
            zdev_prop_set_drive(dev, "drive", blk, &error_abort);
        }
        return dev;
    }
    Device *realized(uint32_t size, bool writable = true, BlockBackend *blk = nullptr)
    {
        Device *dev = make(size, writable, blk);
        EXPECT_EQ(realize(dev), "");
        device_reset(dev);
        return dev;
    }
    // A backend named uniquely over a medium of size bytes.
    static BlockBackend *drive(size_t size, bool read_only, BlockNode **bs_out = nullptr)
    {
        static int n;
        std::string name = "ee" + std::to_string(n++);
        recording_reset_config();
        recording_next().length = size;
        recording_next().stored = size;
        BlockNode *bs = recording_open(nullptr, read_only);
        if (bs_out) {
            *bs_out = bs;
        }
        BlockBackend *blk = named_backend(name.c_str(), bs, nullptr);
        bdrv_unref(bs);
        return blk;
    }
    static uint8_t *medium(BlockNode *bs) { return recording_state(bs)->data.data(); }
    static int writes(BlockNode *bs) { return recording_count(bs, REC_WRITE); }

    void write(std::vector<uint8_t> bytes)
    {
        ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 0), 0);
        for (uint8_t b : bytes) {
            EXPECT_EQ(i2c_send_byte(bus_, b), 0);
        }
        i2c_end_transfer(bus_);
    }
    // A random read of n bytes at the two address bytes.
    std::vector<int> read(uint8_t hi, uint8_t lo, int n)
    {
        std::vector<int> out;
        EXPECT_EQ(i2c_start_transfer(bus_, ADDR, 0), 0);
        i2c_send_byte(bus_, hi);
        i2c_send_byte(bus_, lo);
        EXPECT_EQ(i2c_start_transfer(bus_, ADDR, 1), 0);
        for (int i = 0; i < n; i++) {
            out.push_back(i2c_receive_byte(bus_));
        }
        i2c_nack(bus_);
        i2c_end_transfer(bus_);
        return out;
    }
};

using Bytes = std::vector<int>;

TEST_F(At24cTest, WritesAndRandomReads)
{
    realized(256);
    write({0x00, 0x10, 0xa1, 0xa2, 0xa3});
    EXPECT_EQ(read(0x00, 0x10, 3), (Bytes{0xa1, 0xa2, 0xa3}));
    // A read without an address write continues at the counter.
    ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 1), 0);
    EXPECT_EQ(i2c_receive_byte(bus_), 0);
    i2c_end_transfer(bus_);
}

struct WrapCase {
    const char *name;
    uint32_t size;
    std::vector<uint8_t> write;
    uint8_t hi, lo;
    Bytes read;
};

TEST_F(At24cTest, AddressesAndTheCounterWrapAtTheSize)
{
    const WrapCase cases[] = {
        // 0x0123 modulo 256 is 0x23.
        {"address beyond the size", 256, {0x01, 0x23, 0x77}, 0x00, 0x23, {0x77}},
        {"counter past the last byte", 256, {0x00, 0xff, 0x11, 0x22}, 0x00, 0xff, {0x11, 0x22}},
        {"read past the last byte", 256, {0x00, 0x00, 0x33}, 0x00, 0xff, {0, 0x33}},
        {"odd size", 100, {0x00, 0x63, 0x44, 0x55}, 0x00, 0x00, {0x55}},
        {"16-bit address", 0x10000, {0xfe, 0xdc, 0x66}, 0xfe, 0xdc, {0x66}},
    };
    for (const WrapCase &c : cases) {
        Device *dev = realized(c.size);
        write(c.write);
        EXPECT_EQ(read(c.hi, c.lo, int(c.read.size())), c.read) << c.name;
        object_unparent(OBJECT(dev));
    }
}

TEST_F(At24cTest, ReadOnlyAcknowledgesAndAdvancesWithoutStoring)
{
    // Drives are whole 512-byte sectors long.
    BlockNode *bs;
    BlockBackend *blk = drive(512, false, &bs);
    for (int i = 0; i < 256; i++) {
        medium(bs)[i] = uint8_t(0x80 + i);
    }
    realized(512, false, blk);
    write({0x00, 0x40, 0x01, 0x02});
    // The counter moved past both data bytes.
    ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 1), 0);
    EXPECT_EQ(i2c_receive_byte(bus_), 0xc2);
    i2c_end_transfer(bus_);
    EXPECT_EQ(read(0x00, 0x40, 2), (Bytes{0xc0, 0xc1}));
    EXPECT_EQ(writes(bs), 0);
}

TEST_F(At24cTest, ASingleAddressByteThenAReadStaysInTheMemory)
{
    realized(16);
    write({0x00, 0x05, 0x99});
    // 0xf5 is beyond the 16 bytes: the read wraps to byte 5.
    ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 0), 0);
    i2c_send_byte(bus_, 0xf5);
    ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 1), 0);
    EXPECT_EQ(i2c_receive_byte(bus_), 0x99);
    i2c_end_transfer(bus_);
}

TEST_F(At24cTest, RomSizeZeroIsRefused)
{
    EXPECT_EQ(realize(make(0)), "at24c-eeprom : at24c-eeprom : rom-size must not be 0");
}

TEST_F(At24cTest, BackingFileOfTheWrongSizeIsRefused)
{
    EXPECT_EQ(realize(make(256, true, drive(512, false))),
              "at24c-eeprom : at24c-eeprom : Backing file size 512 != 256");
}

TEST_F(At24cTest, ReadOnlyBackingFileIsRefused)
{
    EXPECT_EQ(realize(make(512, true, drive(512, true))), "Block node is read-only");
}

TEST_F(At24cTest, ResetLoadsTheDriveAndWritesReachItAtTheNextCondition)
{
    BlockNode *bs;
    BlockBackend *blk = drive(512, false, &bs);
    medium(bs)[7] = 0x5e;
    realized(512, true, blk);
    EXPECT_EQ(read(0x00, 0x07, 1), Bytes{0x5e});

    ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 0), 0);
    for (uint8_t b : {0x00, 0x20, 0xc1, 0xc2}) {
        i2c_send_byte(bus_, b);
    }
    EXPECT_EQ(writes(bs), 0);
    i2c_end_transfer(bus_);
    // One write of the whole memory, at the stop.
    EXPECT_EQ(writes(bs), 1);
    EXPECT_EQ(medium(bs)[0x20], 0xc1);
    EXPECT_EQ(medium(bs)[0x21], 0xc2);
    EXPECT_EQ(medium(bs)[7], 0x5e);
    // Nothing written since: no more writes.
    EXPECT_EQ(read(0x00, 0x20, 2), (Bytes{0xc1, 0xc2}));
    EXPECT_EQ(writes(bs), 1);
}

} // namespace
