// "isa-parallel": the emulated printer handshake through its ports, the
// pass-through mode on a back-end that answers the port requests, the
// realize errors and the saved state.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/char/parallel.h"
#include "hw/core/zdev-test.h"
#include "hw/isa/isa-fixture.h"
#include "hw/reset.h"
#include "isa-chardev-device.h"
#include "hw/zdev-properties-system.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "sysemu/device-lists.h"
#include "uart-chardev.h"
#include "util/main-loop.h"

namespace {

// Offsets from the port's base. A pass-through port takes EPP_DATA cycles of one, two or four
// bytes; an emulated one reads 0xFF at offsets 3 to 7.
enum : uint16_t { DATA = 0, STATUS = 1, CONTROL = 2, EPP_ADDR = 3, EPP_DATA = 4 };

// TearDown releases the lock but unrealizes no port, so a new test should take a base range that
// no other test uses.
class ParallelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zdev_test_init();
        register_line_chardev();
    }
    void SetUp() override
    {
        // Held from here to TearDown, so port accesses, reset handlers and realize all run under
        // the lock, and an ASSERT that leaves a test early still releases it.
        zyva_mutex_lock_iothread();
        bus = isa_fixture_bus();
        isa_fixture_clear_levels();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // Realizes one port on the bus. A null line means no back-end, which is itself an error case;
    // on failure the result is null and last_error holds the message. An iobase property overrides
    // the default that goes with index, which lets many ports here share index 0.
    Device *add(LineChardev *line, std::initializer_list<std::pair<const char *, int64_t>> props)
    {
        return isa_add_chardev_device(bus, TYPE_ISA_PARALLEL, line ? CHARDEV(line) : nullptr, props,
                                      &last_error);
    }

    ISABus *bus = nullptr;
    std::string last_error;
};

TEST_F(ParallelTest, ResetValuesAndUnusedRegisters)
{
    LineChardev *line = line_new("reset");
    const uint16_t base = 0x1100;
    ASSERT_NE(add(line, {{"index", 0}, {"iobase", base}}), nullptr);
    // Reset runs with the machine's, not at realize.
    EXPECT_EQ(cpu_inb(base + CONTROL), 0x00);
    reset_handlers_run();
    EXPECT_EQ(cpu_inb(base + STATUS), 0xD9);
    EXPECT_EQ(cpu_inb(base + CONTROL), 0xCC);
    EXPECT_EQ(cpu_inb(base + DATA), 0xFF);
    // The window is eight ports wide, but the emulated printer uses three of them.
    for (uint16_t reg = 3; reg < 8; reg++) {
        EXPECT_EQ(cpu_inb(base + reg), 0xFF) << reg;
    }
    cpu_outb(base + DATA, 0x37);
    EXPECT_EQ(cpu_inb(base + DATA), 0x37);
    // With the direction bit set, the data register reads the input latch.
    cpu_outb(base + CONTROL, 0x2C);
    EXPECT_EQ(cpu_inb(base + DATA), 0xFF);
    // The top two control bits read as ones: 0x2C | 0xC0 = 0xEC, just as the reset value 0x0C
    // reads 0xCC.
    EXPECT_EQ(cpu_inb(base + CONTROL), 0xEC);
}

// The control bits at work are 0x01 strobe, 0x04 initialise (active when clear), 0x08 select and
// 0x10 interrupt enable. Each status read may move the handshake on a step, so the number and
// order of the reads matter.
TEST_F(ParallelTest, StrobeHandshake)
{
    LineChardev *line = line_new("strobe");
    const uint16_t base = 0x1110;
    ASSERT_NE(add(line, {{"index", 0}, {"iobase", base}, {"irq", 5}}), nullptr);
    reset_handlers_run();

    cpu_outb(base + DATA, 'P');
    cpu_outb(base + CONTROL, 0x0C);
    EXPECT_EQ(*line->out, "");
    // The rising strobe sends the byte once and makes the printer busy.
    cpu_outb(base + CONTROL, 0x0D);
    // The strobe bit is already set, so this write has no rising edge and sends no second byte.
    cpu_outb(base + CONTROL, 0x0D);
    EXPECT_EQ(*line->out, "P");
    cpu_outb(base + CONTROL, 0x0C);
    // Busy, then acknowledge dropped, then ready again.
    EXPECT_EQ(cpu_inb(base + STATUS), 0x59);
    EXPECT_EQ(cpu_inb(base + STATUS), 0x19);
    EXPECT_EQ(cpu_inb(base + STATUS), 0xD9);
    EXPECT_EQ(cpu_inb(base + STATUS), 0xD9);

    // Initialising puts the status to 0xD8 whatever it was.
    cpu_outb(base + CONTROL, 0x0D);
    // Clears strobe and initialise together. The status becomes 0xD8, not the 0xD9 of a reset.
    cpu_outb(base + CONTROL, 0x08);
    EXPECT_EQ(cpu_inb(base + STATUS), 0xD8);
    // The second P comes from the strobe just before the initialise; the data register still held
    // the byte.
    EXPECT_EQ(*line->out, "PP");
    // Without select, a strobe sends nothing.
    cpu_outb(base + CONTROL, 0x04);
    cpu_outb(base + CONTROL, 0x05);
    EXPECT_EQ(*line->out, "PP");
    EXPECT_EQ(isa_fixture_level(5), 0);
}

// With bit 0x10 set, the interrupt rises when the strobe falls, not when the byte is sent.
TEST_F(ParallelTest, AcknowledgeInterrupt)
{
    LineChardev *line = line_new("irq");
    const uint16_t base = 0x1120;
    ASSERT_NE(add(line, {{"index", 0}, {"iobase", base}, {"irq", 5}}), nullptr);
    reset_handlers_run();

    cpu_outb(base + CONTROL, 0x1C);
    cpu_outb(base + CONTROL, 0x1D);
    EXPECT_EQ(isa_fixture_level(5), 0);
    cpu_outb(base + CONTROL, 0x1C);
    EXPECT_EQ(isa_fixture_level(5), 1);
    // Read for its side effect: it moves the handshake on and lowers the line.
    cpu_inb(base + STATUS);
    EXPECT_EQ(isa_fixture_level(5), 0);
}

TEST_F(ParallelTest, PassThroughToABackEndThatDrivesAPort)
{
    LineChardev *line = line_new("hw");
    // Set before the port is added, because realize asks the back-end whether it drives a port and
    // reads its status then.
    line->has_parallel = true;
    line->pp_status = 0x5A;
    line->pp_data = 0x77;
    line->pp_control = 0x0C;
    line->epp_in = 0x44332211;
    const uint16_t base = 0x1200;
    ASSERT_NE(add(line, {{"index", 0}, {"iobase", base}, {"irq", 6}}), nullptr);

    // The status the realize read, then the back-end's own with the
    // timeout bit replaced.
    EXPECT_EQ(cpu_inb(base + STATUS), 0x5A);
    line->pp_status = 0x81;
    // The back-end's bit 0 gives way to the port's own timeout flag, still clear: 0x81 becomes
    // 0x80.
    EXPECT_EQ(cpu_inb(base + STATUS), 0x80);
    EXPECT_EQ(cpu_inb(base + DATA), 0x77);
    // The control register comes from the back-end until it is written.
    EXPECT_EQ(cpu_inb(base + CONTROL), 0x0C);
    // The value of the first read is kept, so this change in the back-end does not show at the
    // port.
    line->pp_control = 0x00;
    EXPECT_EQ(cpu_inb(base + CONTROL), 0x0C);

    // Drops the requests made so far, so that the lists below hold just what the guest's writes
    // cause.
    line->requests->clear();
    cpu_outb(base + DATA, 0x41);
    // Repeats the byte already latched, so no second request goes out.
    cpu_outb(base + DATA, 0x41);
    EXPECT_EQ(line_requests(line, CHR_IOCTL_PP_WRITE_DATA), (std::vector<int>{0x41}));
    // A direction change goes as its own request, the bit cleared in the
    // control byte passed on.
    cpu_outb(base + CONTROL, 0x24);
    // With the fixed top bits, 0x24 is stored as 0xE4, so this write changes nothing and makes no
    // request. The first one gave direction 1 and then control 0x24 & ~0x20 = 0x04.
    cpu_outb(base + CONTROL, 0xE4);
    EXPECT_EQ(line_requests(line, CHR_IOCTL_PP_DATA_DIR), (std::vector<int>{1}));
    EXPECT_EQ(line_requests(line, CHR_IOCTL_PP_WRITE_CONTROL), (std::vector<int>{0x04}));
    EXPECT_EQ(cpu_inb(base + CONTROL), 0xE4);

    // EPP reads are allowed now (direction in, initialise set).
    EXPECT_EQ(cpu_inb(base + EPP_ADDR), 0x11);
    EXPECT_EQ(cpu_inb(base + EPP_DATA), 0x11);
    EXPECT_EQ(cpu_inw(base + EPP_DATA), 0x2211);
    EXPECT_EQ(cpu_inl(base + EPP_DATA), 0x44332211u);
    // ...writes are not.
    cpu_outb(base + EPP_ADDR, 0x99);
    cpu_outw(base + EPP_DATA, 0x9999);
    EXPECT_TRUE(line_requests(line, CHR_IOCTL_PP_EPP_WRITE_ADDR).empty());
    EXPECT_TRUE(line_requests(line, CHR_IOCTL_PP_EPP_WRITE).empty());

    // Turns the direction to output, which swaps the rule: EPP reads now give all ones in their
    // width, and writes reach the back-end.
    cpu_outb(base + CONTROL, 0x04);
    EXPECT_EQ(cpu_inb(base + EPP_DATA), 0xFF);
    EXPECT_EQ(cpu_inw(base + EPP_DATA), 0xFFFF);
    EXPECT_EQ(cpu_inl(base + EPP_DATA), 0xFFFFFFFFu);
    cpu_outb(base + EPP_ADDR, 0x12);
    cpu_outb(base + EPP_DATA, 0x34);
    cpu_outw(base + EPP_DATA, 0x5678);
    cpu_outl(base + EPP_DATA, 0x9ABCDEF0);
    EXPECT_EQ(line_requests(line, CHR_IOCTL_PP_EPP_WRITE_ADDR), (std::vector<int>{0x12}));
    // Each write is one request whatever its width. Requests are recorded as int, hence the cast
    // of the value above INT_MAX.
    EXPECT_EQ(line_requests(line, CHR_IOCTL_PP_EPP_WRITE),
              (std::vector<int>{0x34, 0x5678, int(0x9ABCDEF0)}));

    // A failed cycle shows as the timeout bit until the guest clears it.
    line->epp_fails = true;
    cpu_outb(base + EPP_DATA, 0x01);
    line->pp_status = 0x80;
    // The back-end reports 0x80; the port adds its own timeout bit to it. Writing 1 to that bit
    // clears it.
    EXPECT_EQ(cpu_inb(base + STATUS), 0x81);
    cpu_outb(base + STATUS, 0x01);
    EXPECT_EQ(cpu_inb(base + STATUS), 0x80);

    // The ECP registers are not modelled; the line is never raised.
    EXPECT_EQ(cpu_inb(base + 0x400), 0xFF);
    // -1 means the line was not driven since SetUp cleared the levels, which is stricter than a
    // level of 0.
    EXPECT_EQ(isa_fixture_level(6), -1);
}

TEST_F(ParallelTest, RealizeErrors)
{
    enum Chr { NONE, EMULATED, DRIVES_PORT };
    struct Case {
        Chr chr;
        // Only a view: the arrays behind it live as long as the cases array, so a copy must not
        // outlive this function.
        std::initializer_list<std::pair<const char *, int64_t>> props;
        const char *message;
    };
    const Case cases[] = {
        {NONE, {{"index", 0}, {"iobase", 0x1300}}, "Can't create parallel device, empty char device"},
        {EMULATED, {{"index", 3}}, "Max. supported number of parallel ports is 3."},
        {EMULATED, {{"index", 0}, {"iobase", 0x1300}, {"irq", 16}}, "isa irq 16 invalid"},
        {EMULATED, {{"index", 0}, {"iobase", 0x1300}, {"irq", 0xFFFFFFFF}}, "isa irq -1 invalid"},
        // Not cut to 16 bits (0x2345).
        {EMULATED,
         {{"index", 0}, {"iobase", 0x12345}},
         "isa-parallel: a window of 0x8 ports at 0x12345 does not fit the I/O space"},
        {EMULATED,
         {{"index", 0}, {"iobase", 0xFFF9}},
         "isa-parallel: a window of 0x8 ports at 0xfff9 does not fit the I/O space"},
        // Passed through, the port also has the ECP registers 0x400 above.
        {DRIVES_PORT,
         {{"index", 0}, {"iobase", 0xFBF9}},
         "isa-parallel: a window of 0x408 ports at 0xfbf9 does not fit the I/O space"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const std::string id = "err" + std::to_string(n++);
        LineChardev *line = c.chr == NONE ? nullptr : line_new(id.c_str());
        if (c.chr == DRIVES_PORT) {
            line->has_parallel = true;
        }
        EXPECT_EQ(add(line, c.props), nullptr);
        EXPECT_EQ(last_error, c.message);
    }
    // A failed realize must leave no ports behind, not even at 0x2345, the low 16 bits of 0x12345.
    // The bases 0xFFF9 and 0xFBF9 lie inside windows that the next test maps, so this test has to
    // run before it.
    for (uint16_t base : {0x1300, 0x2345, 0xFFF9, 0xFBF9}) {
        EXPECT_EQ(cpu_inb(base + STATUS), 0xFF) << base;
    }
}

// The highest bases that fit: 0x10000 - 0x8 = 0xFFF8 for the emulated port and 0x10000 - 0x408 =
// 0xFBF8 for pass-through.
TEST_F(ParallelTest, WindowsUpToTheLastPortFit)
{
    ASSERT_NE(add(line_new("lastsw"), {{"index", 0}, {"iobase", 0xFFF8}}), nullptr) << last_error;
    cpu_outb(0xFFF8 + DATA, 0x37);
    EXPECT_EQ(cpu_inb(0xFFF8 + DATA), 0x37);

    // This port's upper registers start at 0xFBF8 + 0x400 = 0xFFF8, on top of the first port, so
    // that one is checked before this one is added.
    LineChardev *line = line_new("lasthw");
    line->has_parallel = true;
    line->pp_status = 0x5A;
    ASSERT_NE(add(line, {{"index", 1}, {"iobase", 0xFBF8}}), nullptr) << last_error;
    EXPECT_EQ(cpu_inb(0xFBF8 + STATUS), 0x5A);
}

TEST_F(ParallelTest, ConfiguredBackEndsGetTheDefaultPorts)
{
    LineChardev *line = line_new("hds");
    // Entry 0 stays empty, so 0x378 reads as unused, while entry 1 keeps its own default of 0x278
    // instead of moving up.
    parallel_hds[1] = CHARDEV(line);
    parallel_hds_isa_init(bus, 2);
    // The list is global; clearing the entry keeps later users from picking up this back-end.
    parallel_hds[1] = nullptr;
    reset_handlers_run();
    EXPECT_EQ(cpu_inb(0x378 + STATUS), 0xFF);
    EXPECT_EQ(cpu_inb(0x278 + STATUS), 0xD9);
}

TEST_F(ParallelTest, SavedStateRoundTrip)
{
    Device *a = add(line_new("save-a"), {{"index", 0}, {"iobase", 0x1400}});
    Device *b = add(line_new("save-b"), {{"index", 0}, {"iobase", 0x1410}});
    ASSERT_TRUE(a && b);
    // Has to come before the writes, since a reset afterwards would wipe the state to be saved.
    reset_handlers_run();
    cpu_outb(0x1400 + DATA, 0x5C);
    cpu_outb(0x1400 + CONTROL, 0x1D);
    // Dropping the strobe leaves the first port in the middle of a handshake, a state that a fresh
    // port cannot show by chance.
    cpu_outb(0x1400 + CONTROL, 0x1C);

    const VMStateDescription *vmsd = zdev_get_vmsd(a);
    // The name identifies the device in a saved stream, so changing it would stop existing streams
    // from loading.
    ASSERT_STREQ(vmsd->name, "parallel_isa");
    ASSERT_EQ(vmstate_save_then_load(vmsd, a, b), 0);
    EXPECT_EQ(cpu_inb(0x1410 + DATA), 0x5C);
    EXPECT_EQ(cpu_inb(0x1410 + CONTROL), 0xDC);
    // Still the first, busy step. Reading the status of the first port before the save would have
    // moved it on.
    EXPECT_EQ(cpu_inb(0x1410 + STATUS), 0x59);
}

TEST_F(ParallelTest, MemoryMappedPortUsesTheRegisterShift)
{
    // Board-made ports live as long as the program.
    static MemoryRegion *space = g_new0(MemoryRegion, 1);
    static AddressSpace *as = g_new0(AddressSpace, 1);
    memory_region_init(space, nullptr, "parallel-mm-space", 0x1000);
    address_space_init(as, space, "parallel-mm");
    LineChardev *line = line_new("mm");
    // With a shift of 2, register n sits at 0x100 + (n << 2), so control is at 0x108.
    ASSERT_TRUE(parallel_mm_init(space, 0x100, 2, nullptr, CHARDEV(line)));
    reset_handlers_run();

    auto write8 = [&](unsigned reg, uint8_t v) {
        address_space_rw(as, 0x100 + (reg << 2), MEMTXATTRS_UNSPECIFIED, &v, 1, true);
    };
    auto read = [&](unsigned reg, int len) {
        // Starts as all ones so that bytes the access does not fill stay visible: a one-byte read
        // of 0xCC gives 0xFFFFFFCC.
        uint32_t v = 0xFFFFFFFF;
        address_space_rw(as, 0x100 + (reg << 2), MEMTXATTRS_UNSPECIFIED,
                         reinterpret_cast<uint8_t *>(&v), len, false);
        return v;
    };
    EXPECT_EQ(read(CONTROL, 1), 0xFFFFFFCCu);
    write8(DATA, 'M');
    write8(CONTROL, 0x0C);
    write8(CONTROL, 0x0D);
    write8(CONTROL, 0x0C);
    EXPECT_EQ(*line->out, "M");
    // Wider reads return the register in their low bits.
    EXPECT_EQ(read(STATUS, 2), 0xFFFF0059u);
    // The next handshake step after 0x59, which shows that the two-byte read counted as a single
    // status read.
    EXPECT_EQ(read(STATUS, 4), 0x00000019u);
}

} // namespace
