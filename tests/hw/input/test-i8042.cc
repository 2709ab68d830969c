// The "i8042" keyboard controller through its ports 0x60 and 0x64 on the
// test ISA bus: reset values, the controller's commands and their replies,
// status and interrupt lines with keyboard and mouse data, translation by
// the command byte, the output port with its A20 and reset lines, the
// saved state's output port, and the memory-mapped variant.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <vector>

#include "chardev/input-events.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/input/i8042.h"
#include "hw/irq.h"
#include "hw/isa/isa-fixture.h"
#include "hw/reset.h"
#include "hw/zdev-core.h"
#include "log-capture.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "ui/input.h"
#include "sysemu/runstate.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "zom/object.h"

namespace {

using Bytes = std::vector<uint8_t>;

int a20_level = -1;

void record_a20(void *opaque, int n, int level)
{
    a20_level = level;
}

// The program's one controller, on the fixture's bus with its A20 output
// recorded.
ISADevice *controller()
{
    static ISADevice *dev = [] {
        ISADevice *d = isa_create_simple(isa_fixture_bus(), TYPE_I8042);
        i8042_setup_a20_line(d, zyva_allocate_irq(record_a20, nullptr, 0));
        return d;
    }();
    return dev;
}

class I8042Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        controller();
        reset_handlers_run();
        a20_level = -1;
        (void)zyva_reset_requested();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    static uint8_t status() { return uint8_t(cpu_inb(0x64)); }
    static void command(uint8_t cmd) { cpu_outb(0x64, cmd); }
    static void data(uint8_t val) { cpu_outb(0x60, val); }
    // Reads port 0x60 while the status shows data.
    static Bytes drain()
    {
        Bytes out;
        for (int i = 0; i < 32 && (status() & 0x01); i++) {
            out.push_back(uint8_t(cpu_inb(0x60)));
        }
        return out;
    }
};

TEST_F(I8042Test, ResetValues)
{
    EXPECT_EQ(status(), 0x18);
    command(0x20);
    EXPECT_EQ(status(), 0x19);
    EXPECT_EQ(drain(), Bytes{0x03});
    command(0xd0);
    EXPECT_EQ(drain(), Bytes{0xcf});
    // With keyboard data waiting the output port shows its buffer-full bit.
    command(0xd2);
    data(0x5a);
    command(0xd0);
    EXPECT_EQ(drain(), (Bytes{0x5a, 0xdf}));
    command(0xc0);
    EXPECT_EQ(drain(), Bytes{0x80});
}

TEST_F(I8042Test, MachineResetEmptiesBothQueuesAndLowersTheLines)
{
    command(0xd2);
    data(0x01);
    command(0xd3);
    data(0x02);
    command(0xdd);
    ASSERT_EQ(isa_fixture_level(1), 1);
    reset_handlers_run();
    EXPECT_EQ(status(), 0x18);
    EXPECT_EQ(isa_fixture_level(1), 0);
    EXPECT_EQ(isa_fixture_level(12), 0);
    command(0xd0);
    EXPECT_EQ(drain(), Bytes{0xcf});
}

TEST_F(I8042Test, ControllerCommandsAndTheirReplies)
{
    struct Case {
        uint8_t cmd;
        Bytes replies;
        uint8_t status_after; // once the replies are read
    } cases[] = {
        {0xa9, {0x00}, 0x18},
        {0xab, {0x00}, 0x18},
        {0xaa, {0x55}, 0x1c},
        {0xa7, {}, 0x18},
        {0xa8, {}, 0x18},
        {0xff, {}, 0x18},
        {0xf1, {}, 0x18},
    };
    for (const Case &c : cases) {
        reset_handlers_run();
        command(c.cmd);
        EXPECT_EQ(drain(), c.replies) << std::hex << int(c.cmd);
        EXPECT_EQ(status(), c.status_after) << std::hex << int(c.cmd);
    }
    // The mouse's disable bit is only stored.
    command(0xa7);
    command(0x20);
    EXPECT_EQ(drain(), Bytes{0x23});
}

TEST_F(I8042Test, SelfTestRaisesTheKeyboardLine)
{
    command(0xaa);
    EXPECT_EQ(status() & 0x05, 0x05);
    EXPECT_EQ(isa_fixture_level(1), 1);
    EXPECT_EQ(isa_fixture_level(12), 0);
    EXPECT_EQ(cpu_inb(0x60), 0x55);
    EXPECT_EQ(isa_fixture_level(1), 0);
    // The data port keeps its last byte.
    EXPECT_EQ(cpu_inb(0x60), 0x55);
}

TEST_F(I8042Test, KeyboardDataGoesFirstAndMouseDataShowsInBitFive)
{
    command(0xd3);
    data(0x61);
    EXPECT_EQ(status() & 0x21, 0x21);
    EXPECT_EQ(isa_fixture_level(12), 1);
    command(0xd2);
    data(0x11);
    command(0xd2);
    data(0x12);
    EXPECT_EQ(status() & 0x21, 0x01);
    EXPECT_EQ(isa_fixture_level(1), 1);
    EXPECT_EQ(isa_fixture_level(12), 0);
    EXPECT_EQ(cpu_inb(0x60), 0x11);
    EXPECT_EQ(cpu_inb(0x60), 0x12);
    EXPECT_EQ(status() & 0x21, 0x21);
    EXPECT_EQ(isa_fixture_level(1), 0);
    EXPECT_EQ(isa_fixture_level(12), 1);
    EXPECT_EQ(cpu_inb(0x60), 0x61);
    EXPECT_EQ(status(), 0x18);
    EXPECT_EQ(isa_fixture_level(12), 0);
}

TEST_F(I8042Test, CommandByteGatesTheLines)
{
    struct Case {
        uint8_t mode;
        bool mouse;
        int kbd_level, mouse_level;
    } cases[] = {
        {0x03, false, 1, 0},
        // Keyboard disabled: the data shows, the line stays low.
        {0x13, false, 0, 0},
        {0x02, false, 0, 0},
        {0x01, true, 0, 0},
        // The mouse's disable bit gates nothing.
        {0x23, true, 0, 1},
    };
    for (const Case &c : cases) {
        reset_handlers_run();
        command(0x60);
        data(c.mode);
        command(c.mouse ? 0xd3 : 0xd2);
        data(0x42);
        EXPECT_EQ(status() & 0x01, 0x01);
        EXPECT_EQ(isa_fixture_level(1), c.kbd_level) << std::hex << int(c.mode);
        EXPECT_EQ(isa_fixture_level(12), c.mouse_level) << std::hex << int(c.mode);
        EXPECT_EQ(drain(), Bytes{0x42});
    }
    // Re-enabling the keyboard raises the line for data already there.
    reset_handlers_run();
    command(0xad);
    command(0xd2);
    data(0x42);
    EXPECT_EQ(isa_fixture_level(1), 0);
    command(0xae);
    EXPECT_EQ(isa_fixture_level(1), 1);
}

TEST_F(I8042Test, TheCommandByteTurnsTranslationOn)
{
    controller();
    send_zcode(Z_KEY_CODE_A, true);
    send_zcode(Z_KEY_CODE_A, false);
    EXPECT_EQ(drain(), (Bytes{0x1c, 0xf0, 0x1c}));
    command(0x60);
    data(0x61);
    send_zcode(Z_KEY_CODE_A, true);
    send_zcode(Z_KEY_CODE_A, false);
    EXPECT_EQ(drain(), (Bytes{0x1e, 0x9e}));
    // The keyboard's id as a translated keyboard gives it.
    data(0xf2);
    EXPECT_EQ(drain(), (Bytes{0xfa, 0xab, 0x41}));
}

TEST_F(I8042Test, MouseCommandsGoThroughD4)
{
    command(0xd4);
    data(0xf2);
    EXPECT_EQ(status() & 0x21, 0x21);
    EXPECT_EQ(drain(), (Bytes{0xfa, 0x00}));
    // Without D4 the byte is the keyboard's.
    data(0xf2);
    EXPECT_EQ(drain(), (Bytes{0xfa, 0xab, 0x83}));
}

TEST_F(I8042Test, APendingCommandWaitsForTheNextDataByte)
{
    command(0xd1);
    command(0x20);
    EXPECT_EQ(drain(), Bytes{0x03});
    data(0xcd); // still the output-port write: A20 off
    EXPECT_EQ(a20_level, 0);
    command(0xd0);
    EXPECT_EQ(drain(), Bytes{0xcd});
}

TEST_F(I8042Test, TheOutputPortDrivesA20AndTheResetLine)
{
    command(0xd1);
    data(0xdd);
    EXPECT_EQ(a20_level, 0);
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_NONE);
    command(0xd1);
    data(0xdf);
    EXPECT_EQ(a20_level, 1);
    command(0xd1);
    data(0xfe);
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_GUEST_RESET);

    reset_handlers_run();
    command(0xdd);
    EXPECT_EQ(a20_level, 0);
    command(0xd0);
    EXPECT_EQ(drain(), Bytes{0xcd});
    command(0xdf);
    EXPECT_EQ(a20_level, 1);
    command(0xd0);
    EXPECT_EQ(drain(), Bytes{0xcf});
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_NONE);
}

TEST_F(I8042Test, PulseCommandsResetOnEvenValuesOnly)
{
    for (int cmd = 0xf0; cmd <= 0xff; cmd++) {
        command(uint8_t(cmd));
        EXPECT_EQ(zyva_reset_requested(),
                  (cmd & 1) ? SHUTDOWN_CAUSE_NONE : SHUTDOWN_CAUSE_GUEST_RESET)
            << std::hex << cmd;
    }
}

// A guest looping on one can print millions of lines: they are guest
// errors, never on the standard error stream.
TEST_F(I8042Test, UnsupportedCommandsAreGuestErrorsAndIgnored)
{
    for (uint8_t cmd : {0xa1, 0xc8}) {
        for (uint32_t mask : {0u, uint32_t(LOG_GUEST_ERROR)}) {
            SCOPED_TRACE(testing::Message() << std::hex << int(cmd) << " mask " << mask);
            char want[64];
            snprintf(want, sizeof(want), "zyva: unsupported keyboard cmd=0x%02x\n", cmd);
            EXPECT_EQ(log_under(mask, [&] { command(cmd); }), mask ? want : "");
            EXPECT_EQ(status(), 0x18);
        }
    }
}

TEST_F(I8042Test, RepliesShareTheKeyboardQueue)
{
    for (int i = 0; i < 20; i++) {
        command(0xab);
    }
    EXPECT_EQ(drain(), Bytes(15, 0x00));
}

TEST_F(I8042Test, WiderPortAccessesAreSplitIntoBytes)
{
    command(0xd2);
    data(0x77);
    // A 16-bit read at 0x60 reads the data byte and then 0x61, which the
    // controller does not decode.
    EXPECT_EQ(cpu_inw(0x60) & 0xff, 0x77u);
}

TEST_F(I8042Test, SavedStateRestoresOrDerivesTheOutputPort)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(controller())->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "pckbd");

    // A20 off is not what the status implies: the subsection carries it.
    command(0xdd);
    command(0x60);
    data(0x47);
    std::vector<uint8_t> with_outport;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, controller(), &with_outport), 0);
    reset_handlers_run();
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, controller(), with_outport), 0);
    command(0x20);
    EXPECT_EQ(drain(), Bytes{0x47});
    command(0xd0);
    EXPECT_EQ(drain(), Bytes{0xcd});

    // Without it the output port follows the loaded status: keyboard data
    // pending sets its buffer-full bit.
    reset_handlers_run();
    command(0xd2);
    data(0x33);
    std::vector<uint8_t> plain;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, controller(), &plain), 0);
    EXPECT_LT(plain.size(), with_outport.size());
    command(0xdd);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, controller(), plain), 0);
    command(0xd0);
    EXPECT_EQ(drain(), (Bytes{0x33, 0xdf}));
}

TEST_F(I8042Test, FakeMouseEventOnTheController)
{
    command(0xd4);
    data(0xf4);
    EXPECT_EQ(drain(), Bytes{0xfa});
    i8042_isa_mouse_fake_event(controller());
    EXPECT_EQ(isa_fixture_level(12), 1);
    EXPECT_EQ(drain(), (Bytes{0x08, 0x01, 0x00}));
}

// ---- The memory-mapped variant ----

struct MmLines {
    int kbd = -1;
    int mouse = -1;
};

void record_mm(void *opaque, int n, int level)
{
    auto *lines = static_cast<MmLines *>(opaque);
    (n == 0 ? lines->kbd : lines->mouse) = level;
}

TEST(I8042MmTest, RegistersByTheMaskAndEveryWidth)
{
    zyva_mutex_lock_iothread();
    // The ISA controller's keyboard stays first on the input list.
    controller();
    static MmLines lines;
    static MemoryRegion region;
    i8042_mm_init(zyva_allocate_irq(record_mm, &lines, 0), zyva_allocate_irq(record_mm, &lines, 1),
                  &region, 8, 4);
    reset_handlers_run();

    auto rd = [](hwaddr addr, unsigned size) {
        uint64_t v = 0;
        EXPECT_EQ(memory_region_dispatch_read(&region, addr, &v, size, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_OK);
        return v;
    };
    auto wr = [](hwaddr addr, uint64_t v, unsigned size) {
        EXPECT_EQ(memory_region_dispatch_write(&region, addr, v, size, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_OK);
    };
    // Address bit 2 selects the status/command register.
    EXPECT_EQ(rd(4, 1), 0x18u);
    EXPECT_EQ(rd(4, 4), 0x18u);
    EXPECT_EQ(rd(6, 2), 0x18u);
    wr(4, 0xffffffaa, 4); // only the low byte counts
    EXPECT_EQ(rd(4, 2), 0x1du);
    EXPECT_EQ(lines.kbd, 1);
    EXPECT_EQ(rd(0, 4), 0x55u);
    EXPECT_EQ(lines.kbd, 0);
    wr(4, 0xd3, 2);
    wr(1, 0x9a, 1);
    EXPECT_EQ(lines.mouse, 1);
    EXPECT_EQ(rd(2, 2), 0x9au);
    EXPECT_EQ(lines.mouse, 0);
    zyva_mutex_unlock_iothread();
}

} // namespace
