// "pc-testdev" through its ports and its memory window.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "hw/isa/isa-fixture.h"
#include "log-capture.h"
#include "util/main-loop.h"

namespace {

// All tests share one device, made on first use because its ports are fixed. Its registers keep
// their values from test to test, so a test writes the word before reading it. The recorded line
// levels are cleared each time and then read as -1.
class PCTestdevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        static std::once_flag once;
        std::call_once(once, [] { isa_create_simple(isa_fixture_bus(), "pc-testdev"); });
        isa_fixture_clear_levels();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }
};

TEST_F(PCTestdevTest, ANativeWriteReplacesOnlyTheBytesItCovers)
{
    cpu_outl(0xe0, 0x11223344);
    // The write at offset 2 replaces the upper half of the word, and the later byte at offset 1
    // replaces only bits 8 to 15.
    cpu_outw(0xe2, 0xbeef);
    EXPECT_EQ(cpu_inl(0xe0), 0xbeef3344u);
    cpu_outb(0xe1, 0x55);
    EXPECT_EQ(cpu_inl(0xe0), 0xbeef5544u);
    EXPECT_EQ(cpu_inw(0xe2), 0xbeef);
    EXPECT_EQ(cpu_inb(0xe3), 0xbe);
}

TEST_F(PCTestdevTest, TheByteWindowSharesTheWordInMemoryOrder)
{
    cpu_outl(0xe8, 0xa1b2c3d4);
    EXPECT_EQ(cpu_inb(0xeb), 0xa1);
    EXPECT_EQ(cpu_inb(0xe8), 0xd4);
    EXPECT_EQ(cpu_inl(0xe0), 0xa1b2c3d4u);
    // An unaligned word covers bytes 1 and 2, low byte first: 0x77 goes to 0xe9 and 0x66 to 0xea.
    cpu_outw(0xe9, 0x6677);
    EXPECT_EQ(cpu_inl(0xe8), 0xa16677d4u);
}

TEST_F(PCTestdevTest, TheIrqWindowDrivesIsaLines)
{
    struct Case {
        uint32_t offset;
        uint8_t value;
        int level;
    } cases[] = {{3, 1, 1}, {3, 0, 0}, {15, 0x80, 1}, {0, 0, 0}};
    for (const Case &c : cases) {
        cpu_outb(0x2000 + c.offset, c.value);
        EXPECT_EQ(isa_fixture_level(int(c.offset)), c.level) << c.offset;
    }
}

TEST_F(PCTestdevTest, IrqWindowBytesBeyondTheIsaLinesDoNothing)
{
    LogCapture log(LOG_GUEST_ERROR);
    // Offsets 16 to 23 have no line behind them. The last one gives the message looked for.
    for (uint32_t offset = 16; offset < 24; offset++) {
        cpu_outb(0x2000 + offset, 1);
    }
    EXPECT_NE(log.text().find("pc-testdev: no ISA IRQ 23"), std::string::npos) << log.text();
    for (int irq = 0; irq < ISA_NUM_IRQS; irq++) {
        EXPECT_EQ(isa_fixture_level(irq), -1) << irq;
    }
}

TEST_F(PCTestdevTest, TheBufferIsLittleEndianMemory)
{
    const uint8_t bytes[4] = {0x01, 0x02, 0x03, 0x04};
    // The call takes one buffer type for both directions. With true it only reads from it, so the
    // cast is harmless.
    cpu_physical_memory_rw(0xff000100, const_cast<uint8_t *>(bytes), 4, true);
    uint8_t back[4] = {};
    cpu_physical_memory_rw(0xff000101, back, 2, false);
    EXPECT_EQ(back[0], 0x02);
    EXPECT_EQ(back[1], 0x03);
    // The last bytes of the buffer.
    uint8_t tail[2] = {0xaa, 0xbb};
    cpu_physical_memory_rw(0xff00fffe, tail, 2, true);
    uint8_t tail_back[2] = {};
    cpu_physical_memory_rw(0xff00fffe, tail_back, 2, false);
    EXPECT_EQ(tail_back[0], 0xaa);
    EXPECT_EQ(tail_back[1], 0xbb);
}

TEST_F(PCTestdevTest, TheFlushPortAcceptsAnyPage)
{
    // RAM or not, the page is mapped and unmapped and nothing else changes.
    cpu_outl(0xe0, 0x5a5a5a5a);
    cpu_outl(0xe4, 0x00001234);
    cpu_outl(0xe4, 0xfffff000);
    EXPECT_EQ(cpu_inl(0xe0), 0x5a5a5a5au);
    // The flush port does not give back the page last written; it reads as all ones.
    EXPECT_EQ(cpu_inl(0xe4), 0xffffffffu);
}

} // namespace
