// "cfi.pflash01" through guest physical accesses, on the recording driver:
// the query and identifier answers, program, erase and write-to-buffer with
// their write-backs, saved state and the realize checks.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "block/block-backend.h"
#include "block/named-backend.h"
#include "block/recording-driver.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/block/pflash-cfi01.h"
#include "hw/sysbus.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "log-capture.h"
#include "take-error.h"

namespace {

constexpr uint32_t SECTOR = 4096;
constexpr uint32_t BLOCKS = 256;
constexpr uint64_t FLASH_SIZE = uint64_t(SECTOR) * BLOCKS;

struct Geometry {
    uint8_t width = 1;
    uint8_t device_width = 0;
    uint8_t max_device_width = 0;
    bool big_endian = false;
    bool secure = false;
    bool old_multiple_chip_handling = false;
    uint32_t sector_len = SECTOR;
    uint32_t blocks = BLOCKS;
};

class PflashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            module_call_init(MODULE_INIT_ZOM);
            zyva_init_main_loop(&error_abort);
            bdrv_init();
            zyva_mutex_lock_iothread();
            exec_memory_init();
            zyva_mutex_unlock_iothread();
        });
    }
    void SetUp() override { zyva_mutex_lock_iothread(); }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // A backend over a recording medium of size bytes holding pattern().
    BlockBackend *drive(uint64_t size, bool read_only = false)
    {
        static int n;
        std::string name = "flash" + std::to_string(n++);
        recording_reset_config();
        recording_next().length = size;
        recording_next().stored = size;
        bs_ = recording_open(nullptr, read_only);
        for (uint64_t i = 0; i < size; i++) {
            medium()[i] = pattern(i);
        }
        BlockBackend *blk = named_backend(name.c_str(), bs_, nullptr);
        bdrv_unref(bs_);
        return blk;
    }
    static uint8_t pattern(uint64_t i) { return uint8_t(i * 7 + 1); }
    uint8_t *medium() { return recording_state(bs_)->data.data(); }
    int writes() { return recording_count(bs_, REC_WRITE); }

    // Region names are unique: they name the RAM in saved states.
    Device *make(const Geometry &g, BlockBackend *blk, bool named = true)
    {
        static int n;
        Device *dev = zdev_create(nullptr, TYPE_PFLASH_CFI01);
        if (blk) {
            zdev_prop_set_drive(dev, "drive", blk, &error_abort);
        }
        zdev_prop_set_uint32(dev, "num-blocks", g.blocks);
        zdev_prop_set_uint64(dev, "sector-length", g.sector_len);
        zdev_prop_set_uint8(dev, "width", g.width);
        zdev_prop_set_uint8(dev, "device-width", g.device_width);
        zdev_prop_set_uint8(dev, "max-device-width", g.max_device_width);
        zdev_prop_set_bit(dev, "big-endian", g.big_endian);
        zdev_prop_set_bit(dev, "secure", g.secure);
        zdev_prop_set_bit(dev, "old-multiple-chip-handling", g.old_multiple_chip_handling);
        zdev_prop_set_uint16(dev, "id0", 0x89);
        zdev_prop_set_uint16(dev, "id1", 0x18);
        zdev_prop_set_uint16(dev, "id2", 0x01);
        zdev_prop_set_uint16(dev, "id3", 0x02);
        if (named) {
            zdev_prop_set_string(dev, "name", ("test.flash" + std::to_string(n++)).c_str());
        }
        return dev;
    }
    static std::string realize(Device *dev)
    {
        Error *err = nullptr;
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        return take_error(err);
    }
    // A realized flash mapped at a base of its own.
    Device *flash(const Geometry &g = {}, BlockBackend *blk = nullptr)
    {
        static hwaddr next_base = 0x40000000;
        Device *dev = make(g, blk);
        EXPECT_EQ(realize(dev), "");
        base_ = next_base;
        next_base += 0x01000000;
        sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base_);
        return dev;
    }

    MemTxResult wr(hwaddr off, uint64_t v, unsigned w = 1,
                   MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED)
    {
        uint8_t buf[8];
        memcpy(buf, &v, sizeof(buf));
        return address_space_write(&address_space_memory, base_ + off, attrs, buf, int32_t(w));
    }
    uint64_t rd(hwaddr off, unsigned w = 1, MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED)
    {
        uint8_t buf[8] = {};
        EXPECT_EQ(
            address_space_read_full(&address_space_memory, base_ + off, attrs, buf, int32_t(w)),
            MEMTX_OK);
        uint64_t v = 0;
        memcpy(&v, buf, sizeof(v));
        return v;
    }
    uint8_t status()
    {
        wr(0, 0x70);
        return uint8_t(rd(0));
    }
    bool block_is(uint64_t block, uint8_t erased_or_pattern_0xff)
    {
        for (uint64_t i = block * SECTOR; i < (block + 1) * SECTOR; i++) {
            uint8_t want = erased_or_pattern_0xff == 0xff ? 0xff : pattern(i);
            if (rd(i) != want || medium()[i] != want) {
                return false;
            }
        }
        return true;
    }

    BlockNode *bs_ = nullptr;
    hwaddr base_ = 0;
};

TEST_F(PflashTest, QueryTableDescribesTheGeometry)
{
    struct Case {
        const char *name;
        Geometry g;
        // Offsets 0x27, 0x2A, 0x2D-0x30 of the table.
        uint8_t size_log2, buffer_log2, blocks_lo, blocks_hi, sector_lo, sector_hi;
    };
    const Case cases[] = {
        {"1 MiB of 4 KiB blocks, width 1", {}, 20, 0x08, 0xff, 0x00, 0x10, 0x00},
        {"width 2, no device width", {.width = 2}, 20, 0x0b, 0xff, 0x00, 0x10, 0x00},
        // Two x8 chips share each block.
        {"two chips", {.width = 2, .device_width = 1}, 19, 0x0b, 0xff, 0x00, 0x08, 0x00},
        {"two chips, old handling",
         {.width = 2, .device_width = 1, .old_multiple_chip_handling = true},
         19,
         0x0b,
         0x7f,
         0x00,
         0x10,
         0x00},
        {"64 KiB blocks", {.sector_len = 0x10000, .blocks = 16}, 20, 0x08, 0x0f, 0x00, 0x00, 0x01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        flash(c.g);
        // Bus bytes per query index.
        const hwaddr step = c.g.width;
        wr(0x55 * step, 0x98, c.g.width);
        const unsigned w = c.g.width;
        EXPECT_EQ(rd(0x10 * step, w) & 0xff, 'Q');
        EXPECT_EQ(rd(0x11 * step, w) & 0xff, 'R');
        EXPECT_EQ(rd(0x12 * step, w) & 0xff, 'Y');
        EXPECT_EQ(rd(0x27 * step, w) & 0xff, c.size_log2);
        EXPECT_EQ(rd(0x2a * step, w) & 0xff, c.buffer_log2);
        EXPECT_EQ(rd(0x2d * step, w) & 0xff, c.blocks_lo);
        EXPECT_EQ(rd(0x2e * step, w) & 0xff, c.blocks_hi);
        EXPECT_EQ(rd(0x2f * step, w) & 0xff, c.sector_lo);
        EXPECT_EQ(rd(0x30 * step, w) & 0xff, c.sector_hi);
    }
}

TEST_F(PflashTest, QueryModeAnswersUntilReset)
{
    flash({}, drive(FLASH_SIZE));
    EXPECT_EQ(rd(0x10), pattern(0x10));
    wr(0x55, 0x98);
    EXPECT_EQ(rd(0x10) | rd(0x11) << 8 | rd(0x12) << 16, 0x595251u);
    EXPECT_EQ(rd(0x31), 'P');
    EXPECT_EQ(rd(0x3f), 0x01u);
    EXPECT_EQ(rd(0x51), 0u);
    EXPECT_EQ(rd(0x52), 0u);
    EXPECT_EQ(rd(0xff), 0u);
    // Other bytes written in query mode leave it there.
    wr(0, 0x42);
    EXPECT_EQ(rd(0x10), 'Q');
    wr(0, 0xff);
    EXPECT_EQ(rd(0x10), pattern(0x10));
}

TEST_F(PflashTest, IdentifierWithoutDeviceWidth)
{
    flash({.width = 2});
    wr(0, 0x90, 2);
    EXPECT_EQ(rd(0, 2), 0x8918u);
    EXPECT_EQ(rd(2, 2), 0x0102u);
    EXPECT_EQ(rd(4, 2), 0u);
}

TEST_F(PflashTest, AnswersAreReplicatedAcrossChips)
{
    struct Case {
        const char *name;
        Geometry g;
        uint8_t command;
        hwaddr offset;
        unsigned access;
        uint64_t want;
    };
    const Case cases[] = {
        {"status, two x16 chips", {.width = 4, .device_width = 2}, 0x70, 0, 4, 0x00800080},
        {"status, no device width", {.width = 4}, 0x70, 0, 4, 0x00800080},
        {"status, one byte", {.width = 1}, 0x70, 0, 1, 0x80},
        {"identifier, two x16 chips", {.width = 4, .device_width = 2}, 0x90, 0, 4, 0x00890089},
        {"device code, two x16 chips", {.width = 4, .device_width = 2}, 0x90, 4, 4, 0x00180018},
        {"query, four x8 chips", {.width = 4, .device_width = 1}, 0x98, 0x40, 4, 0x51515151},
        {"query, one x16 chip", {.width = 2, .device_width = 2}, 0x98, 0x20, 2, 0x0051},
        // An x8 chip in x16 mode repeats its byte in both lanes.
        {"query, x8 chips in x16 mode",
         {.width = 2, .device_width = 1, .max_device_width = 2},
         0x98,
         0x40,
         2,
         0x5151},
        {"query, two cycles of width 1", {.width = 1, .device_width = 1}, 0x98, 0x10, 2, 0x5251},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        flash(c.g);
        // Status reads need a status to show.
        wr(0, 0x60, c.g.width);
        wr(0, 0xd0, c.g.width);
        wr(0, c.command, c.g.width);
        EXPECT_EQ(rd(c.offset, c.access), c.want);
    }
}

TEST_F(PflashTest, BlockEraseAtTheConfirmByte)
{
    flash({}, drive(FLASH_SIZE));
    const int before = writes();
    wr(0x3123, 0x20);
    wr(0x3123, 0xd0);
    // Any read while the erase command is in effect is the status.
    EXPECT_EQ(rd(0x3000), 0x80u);
    EXPECT_EQ(rd(0x5555), 0x80u);
    wr(0, 0xff);
    EXPECT_TRUE(block_is(3, 0xff));
    EXPECT_TRUE(block_is(2, 0));
    EXPECT_TRUE(block_is(4, 0));
    EXPECT_EQ(writes(), before + 1);
}

TEST_F(PflashTest, CancelledEraseLeavesTheBlock)
{
    flash({}, drive(FLASH_SIZE));
    const int before = writes();
    wr(0x3000, 0x20);
    wr(0x3000, 0xff);
    EXPECT_TRUE(block_is(3, 0));
    EXPECT_EQ(writes(), before);
}

TEST_F(PflashTest, ProgramStoresAndWritesBack)
{
    struct Case {
        const char *name;
        bool big_endian;
        uint8_t first, second;
    };
    const Case cases[] = {
        {"little-endian", false, 0x34, 0x12},
        {"big-endian", true, 0x12, 0x34},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        flash({.width = 2, .big_endian = c.big_endian}, drive(FLASH_SIZE));
        wr(0x200, 0x40, 2);
        wr(0x200, 0x1234, 2);
        EXPECT_EQ(rd(0x200, 2), 0x80u);
        EXPECT_EQ(medium()[0x200], c.first);
        EXPECT_EQ(medium()[0x201], c.second);
        wr(0, 0xff, 2);
        EXPECT_EQ(rd(0x200), c.first);
        EXPECT_EQ(rd(0x201), c.second);
    }
}

TEST_F(PflashTest, ReadOnlyImageRefusesProgramAndErase)
{
    flash({}, drive(FLASH_SIZE, true));
    wr(0x10, 0x40);
    wr(0x10, 0x55);
    EXPECT_EQ(rd(0x10), 0x90u);
    wr(0x1000, 0x20);
    wr(0x1000, 0xd0);
    EXPECT_EQ(rd(0), 0xb0u);
    wr(0, 0xff);
    EXPECT_EQ(medium()[0x10], pattern(0x10));
    EXPECT_EQ(rd(0x10), pattern(0x10));
    EXPECT_TRUE(block_is(1, 0));
    EXPECT_EQ(writes(), 0);
    // Clear status drops the error bits.
    wr(0, 0x50);
    EXPECT_EQ(status(), 0x00u);
}

// The data waits in the buffer until the confirm byte, which programs it
// and writes it back in one go.
TEST_F(PflashTest, WriteToBufferIsWrittenBackOnce)
{
    flash({}, drive(FLASH_SIZE));
    const int before = writes();
    wr(0x1000, 0xe8);
    EXPECT_EQ(rd(0x1000), 0x80u);
    wr(0x1000, 3);
    for (hwaddr i = 0; i < 4; i++) {
        wr(0x1000 + i, 0xa0 + i);
    }
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(medium()[0x1000], pattern(0x1000));
    wr(0x1000, 0xd0);
    EXPECT_EQ(writes(), before + 1);
    EXPECT_EQ(rd(0x1000), 0x80u);
    wr(0, 0xff);
    for (hwaddr i = 0; i < 4; i++) {
        EXPECT_EQ(rd(0x1000 + i), 0xa0 + i);
        EXPECT_EQ(medium()[0x1000 + i], 0xa0 + i);
    }
    EXPECT_EQ(medium()[0x1004], pattern(0x1004));
}

// Data cycles anywhere in the write block of the first one (256 bytes
// for a byte-wide chip) store what they carry and leave the bytes between.
TEST_F(PflashTest, WriteToBufferWritesBackTheStoredRangeOfItsBlock)
{
    flash({}, drive(FLASH_SIZE));
    wr(0x200, 0xe8);
    wr(0x200, 1);
    wr(0x2f0, 0x22);
    wr(0x210, 0x11);
    wr(0x200, 0xd0);
    EXPECT_EQ(status(), 0x80u);
    wr(0, 0xff);
    for (hwaddr i = 0x200; i < 0x300; i++) {
        const uint8_t want = i == 0x210 ? 0x11 : i == 0x2f0 ? 0x22 : pattern(i);
        ASSERT_EQ(rd(i), want) << i;
        ASSERT_EQ(medium()[i], want) << i;
    }
}

// A write-to-buffer that does not end with its confirm byte programs
// nothing: neither the array nor the drive change.
TEST_F(PflashTest, AbortedWriteToBufferLeavesArrayAndDrive)
{
    struct Case {
        const char *name;
        std::vector<std::pair<hwaddr, uint8_t>> cycles;
        const char *log;
    };
    const Case cases[] = {
        {"0x55 for the confirm", {{0x100, 0xe8}, {0x100, 1}, {0x100, 0x5a}, {0x101, 0xa5},
                                  {0x100, 0x55}},
         "write-to-buffer not confirmed"},
        {"read array for the confirm", {{0x100, 0xe8}, {0x100, 0}, {0x100, 0x5a}, {0x100, 0x00}},
         "write-to-buffer not confirmed"},
        {"data outside the write block", {{0x100, 0xe8}, {0x100, 1}, {0x100, 0x5a}, {0x8000, 0x22}},
         "write-to-buffer data outside the write block"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        flash({}, drive(FLASH_SIZE));
        LogCapture log(LOG_GUEST_ERROR);
        for (auto [off, b] : c.cycles) {
            wr(off, b);
        }
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        EXPECT_EQ(writes(), 0);
        // Back in read-array mode with nothing stored.
        for (hwaddr off : {hwaddr(0x100), hwaddr(0x101), hwaddr(0x8000)}) {
            EXPECT_EQ(rd(off), pattern(off));
            EXPECT_EQ(medium()[off], pattern(off));
        }
        EXPECT_EQ(status(), 0xb0u);
    }
}

TEST_F(PflashTest, WriteBackFailuresSetTheErrorBits)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint8_t want;
    };
    const Case cases[] = {
        {"program", {0x40, 0x66}, 0x90},
        {"erase", {0x20, 0xd0}, 0xa0},
        {"write to buffer", {0xe8, 0, 0x66, 0xd0}, 0x90},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        flash({}, drive(FLASH_SIZE));
        recording_state(bs_)->inject[REC_WRITE] = -EIO;
        testing::internal::CaptureStderr();
        for (int round = 0; round < 2; round++) {
            for (uint8_t b : c.bytes) {
                wr(0x2000, b);
            }
            EXPECT_EQ(rd(0x2000), c.want);
            wr(0, 0x50);
        }
        std::string err = testing::internal::GetCapturedStderr();
        const std::string msg = "failed to write the flash back to its drive";
        const size_t at = err.find(msg);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(msg, at + 1), std::string::npos) << err;
    }
}

TEST_F(PflashTest, UnknownCommandIsLoggedAndResets)
{
    flash({}, drive(FLASH_SIZE));
    LogCapture log(LOG_UNIMP);
    wr(0x20, 0x98);
    wr(0x21, 0x42);
    EXPECT_EQ(rd(0x10), 'Q');
    wr(0x0, 0xff);
    wr(0x0, 0x20);
    wr(0x1234, 0x33);
    EXPECT_EQ(rd(0x10), pattern(0x10));
    wr(0x10, 0x42);
    EXPECT_EQ(rd(0x10), pattern(0x10));
    EXPECT_EQ(log.text(), "pflash_write: Unimplemented flash cmd sequence (offset "
                          "0000000000001234, wcycle 0x1 cmd 0x20 value 0x33)\n"
                          "pflash_write: Unimplemented flash cmd sequence (offset "
                          "0000000000000010, wcycle 0x0 cmd 0x0 value 0x42)\n");
    EXPECT_TRUE(block_is(1, 0));
}

TEST_F(PflashTest, SecureFlashHidesCommandsFromNonSecureAccesses)
{
    flash({.secure = true}, drive(FLASH_SIZE));
    const MemTxAttrs secure = {.secure = 1};
    EXPECT_NE(wr(0x10, 0x98), MEMTX_OK);
    EXPECT_EQ(rd(0x10), pattern(0x10));
    EXPECT_EQ(wr(0x10, 0x98, 1, secure), MEMTX_OK);
    EXPECT_EQ(rd(0x10, 1, secure), 'Q');
    EXPECT_EQ(rd(0x10), pattern(0x10));
}

std::vector<uint8_t> save(Device *dev)
{
    GByteArray *bytes = g_byte_array_new();
    ZYVAFile *out = zyva_file_new_output_buffer(bytes);
    EXPECT_EQ(vmstate_save_state(out, zdev_get_vmsd(dev), dev, nullptr), 0);
    zyva_file_close(out);
    std::vector<uint8_t> v(bytes->data, bytes->data + bytes->len);
    g_byte_array_free(bytes, true);
    return v;
}

int load(Device *dev, const std::vector<uint8_t> &state)
{
    ZYVAFile *in = zyva_file_new_input_buffer(std::span<const uint8_t>(state));
    int ret = vmstate_load_state(in, zdev_get_vmsd(dev), dev, 1);
    zyva_file_close(in);
    return ret;
}

TEST_F(PflashTest, LoadedStateKeepsItsReadMode)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> commands;
        uint64_t want;
    };
    const Case cases[] = {
        {"read array", {}, pattern(0x10)},
        {"query", {0x98}, 'Q'},
        {"status", {0x60, 0xd0, 0x70}, 0x80},
        {"identifier", {0x90}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device *dev = flash({}, drive(FLASH_SIZE, true));
        for (uint8_t b : c.commands) {
            wr(0, b);
        }
        std::vector<uint8_t> state = save(dev);
        wr(0, 0xff);
        ASSERT_EQ(load(dev, state), 0);
        EXPECT_EQ(rd(0x10), c.want);
    }
}

// A buffer held between its data and its confirm byte travels in a
// subsection of its own, which no other saved state carries.
TEST_F(PflashTest, SavedStateKeepsAPendingBuffer)
{
    const std::string subsection = "pflash_cfi01/write_buffer";
    auto carries = [&](const std::vector<uint8_t> &state) {
        return std::search(state.begin(), state.end(), subsection.begin(), subsection.end()) !=
               state.end();
    };
    Device *dev = flash({.width = 2, .device_width = 1}, drive(FLASH_SIZE));
    const std::vector<uint8_t> idle = save(dev);
    EXPECT_FALSE(carries(idle));
    // Count 1 per chip: two 16-bit cycles.
    wr(0x3000, 0xe8e8, 2);
    EXPECT_FALSE(carries(save(dev)));
    wr(0x3000, 0x0101, 2);
    EXPECT_FALSE(carries(save(dev)));
    wr(0x3000, 0x1234, 2);
    wr(0x3002, 0x5678, 2);
    const std::vector<uint8_t> pending = save(dev);
    EXPECT_TRUE(carries(pending));

    // Another sequence in between is forgotten by the load.
    wr(0, 0xffff, 2);
    ASSERT_EQ(load(dev, pending), 0);
    EXPECT_EQ(rd(0x3000, 2), 0x8080u);
    EXPECT_EQ(medium()[0x3000], pattern(0x3000));
    wr(0x3000, 0xd0d0, 2);
    EXPECT_EQ(rd(0x3000, 2), 0x8080u);
    wr(0, 0xffff, 2);
    EXPECT_EQ(rd(0x3000, 2), 0x1234u);
    EXPECT_EQ(rd(0x3002, 2), 0x5678u);
    EXPECT_EQ(medium()[0x3000], 0x34);
    EXPECT_EQ(medium()[0x3003], 0x56);
    EXPECT_EQ(medium()[0x3004], pattern(0x3004));

    // Once confirmed, the state is as without one again.
    EXPECT_EQ(save(dev).size(), idle.size());
    // A held range outside one write block is refused.
    wr(0x3000, 0xe8e8, 2);
    wr(0x3000, 0x0101, 2);
    wr(0x3000, 0x1234, 2);
    std::vector<uint8_t> bad = save(dev);
    auto at = std::search(bad.begin(), bad.end(), subsection.begin(), subsection.end());
    ASSERT_NE(at, bad.end());
    // The subsection's name, its version, then buffer_hi after buffer_lo.
    const size_t hi = size_t(at - bad.begin()) + subsection.size() + 4 + 8;
    bad[hi + 5] = 0x01; // buffer_hi 0x013002, far past the block
    EXPECT_EQ(load(dev, bad), -EINVAL);
}

TEST_F(PflashTest, LoadedStateIsWrittenBackAtTheNextRunStateChange)
{
    Device *dev = flash({}, drive(FLASH_SIZE));
    std::vector<uint8_t> state = save(dev);
    ASSERT_EQ(load(dev, state), 0);
    const int before = writes();
    // The drive on the loading side does not hold the contents yet.
    memset(medium(), 0, FLASH_SIZE);
    vm_state_notify(1, RUN_STATE_RUNNING);
    EXPECT_EQ(writes(), before + 1);
    for (uint64_t i = 0; i < FLASH_SIZE; i += 4093) {
        ASSERT_EQ(medium()[i], pattern(i)) << i;
    }
    vm_state_notify(0, RUN_STATE_PAUSED);
    EXPECT_EQ(writes(), before + 1);

    // A read-only flash has nothing to write.
    Device *ro = flash({}, drive(FLASH_SIZE, true));
    ASSERT_EQ(load(ro, save(ro)), 0);
    vm_state_notify(1, RUN_STATE_RUNNING);
    EXPECT_EQ(writes(), 0);
}

TEST_F(PflashTest, RealizeRefusesBadProperties)
{
    struct Case {
        const char *name;
        Geometry g;
        bool has_name;
        const char *error;
    };
    const Case cases[] = {
        {"no sector length",
         {.sector_len = 0},
         true,
         "attribute \"sector-length\" not specified or zero."},
        {"no blocks", {.blocks = 0}, true, "attribute \"num-blocks\" not specified or zero."},
        {"no name", {}, false, "attribute \"name\" not specified."},
        {"width 0", {.width = 0}, true, "\"width\""},
        {"width 3", {.width = 3}, true, "\"width\""},
        {"device wider than the bank", {.width = 1, .device_width = 4}, true, "\"device-width\""},
        {"device width 3", {.width = 4, .device_width = 3}, true, "\"device-width\""},
        {"max below the device width",
         {.width = 4, .device_width = 2, .max_device_width = 1},
         true,
         "\"max-device-width\""},
        {"max width 8",
         {.width = 4, .device_width = 2, .max_device_width = 8},
         true,
         "\"max-device-width\""},
        {"too large", {.sector_len = 0x40000000, .blocks = 4}, true, "too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device *dev = make(c.g, nullptr, c.has_name);
        std::string err = realize(dev);
        EXPECT_NE(err, "");
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}

TEST_F(PflashTest, RealizeFailsWhenTheImageCannotBeRead)
{
    BlockBackend *blk = drive(FLASH_SIZE);
    recording_state(bs_)->inject[REC_READ] = -EIO;
    Device *dev = make({}, blk);
    EXPECT_EQ(realize(dev), "failed to read the initial flash content");
}

} // namespace
