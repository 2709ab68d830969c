// The 8254 through its ports on the ztest clock: the output and the count
// of every mode, count and status latches, read-back, the access modes,
// the gate, counter 0's output line (also through an 8259 pair) and its
// enable input, reset, and the saved state with the counts a load refuses.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "exec/ioport.h"
#include "hw/core/zdev-test.h"
#include "hw/intc/i8259.h"
#include "hw/irq.h"
#include "hw/isa/isa-fixture.h"
#include "hw/timer/i8254.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "timer-clock.h"
#include "util/main-loop.h"

namespace {

constexpr int PIT_BASE = 0x40;
constexpr int PIT_CONTROL = PIT_BASE + 3;

// Counter 0's output line: every level driven, with the clock.
std::vector<std::pair<int64_t, int>> out_calls;
// The 8259 input the line also drives once a test has made the pair.
IrqLine *pic_input0;

void record_out(void *opaque, int n, int level)
{
    out_calls.emplace_back(vclock(), level);
    if (pic_input0) {
        irq_set_level(pic_input0, level);
    }
}

// The CPU's interrupt line from the pair: the clock at each raise.
std::vector<int64_t> cpu_raises;

void record_cpu(void *opaque, int n, int level)
{
    if (level) {
        cpu_raises.push_back(vclock());
    }
}

ISADevice *the_pit()
{
    static ISADevice *pit = [] {
        IrqLine *line = zyva_allocate_irq(record_out, nullptr, 0);
        return pit_init(isa_fixture_bus(), PIT_BASE, 0, line);
    }();
    return pit;
}

PITCommonState *pit_state()
{
    return PIT_COMMON(the_pit());
}

// The first virtual-clock offset from the load at which d input ticks
// have elapsed: ceil(d * 10^9 / 1193182).
int64_t tick_offset(int64_t d)
{
    return (d * 1000000000 + PIT_FREQ - 1) / PIT_FREQ;
}

class I8254Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        zyva_mutex_lock_iothread();
        timer_clock_init();
        // Reset keeps the access states and latches: start each test from
        // none, as after power-on.
        for (PITChannelState &c : pit_state()->channels) {
            c.count_latched = 0;
            c.status_latched = 0;
            c.read_state = 0;
            c.write_state = 0;
            c.rw_mode = 0;
            c.bcd = 0;
        }
        pit_state()->channels[0].irq_disabled = 0;
        DEVICE_GET_CLASS(the_pit())->reset(DEVICE(the_pit()));
        out_calls.clear();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // Programs counter ch with mode and a two-byte count.
    void program(int ch, int mode, int count)
    {
        cpu_outb(PIT_CONTROL, uint8_t((ch << 6) | 0x30 | (mode << 1)));
        cpu_outb(PIT_BASE + ch, uint8_t(count));
        cpu_outb(PIT_BASE + ch, uint8_t(count >> 8));
    }
    int64_t load_time(int ch) { return pit_state()->channels[ch].count_load_time; }
    // Latches and reads a word-mode counter's count.
    int latched_count(int ch)
    {
        cpu_outb(PIT_CONTROL, uint8_t(ch << 6));
        int lo = cpu_inb(PIT_BASE + ch);
        int hi = cpu_inb(PIT_BASE + ch);
        return lo | (hi << 8);
    }
    // The status byte of a read-back of counter ch alone (count not
    // latched).
    int status(int ch)
    {
        cpu_outb(PIT_CONTROL, uint8_t(0xc0 | 0x20 | (2 << ch)));
        return cpu_inb(PIT_BASE + ch);
    }
    int output(int ch) { return status(ch) >> 7; }
};

struct ModeCase {
    int mode;
    // Output and count after 0, 1, 4, 5, 9, 10, 11 and 20 ticks of a
    // count of 10.
    int out[8];
    int count[8];
};

constexpr int64_t TICKS[8] = {0, 1, 4, 5, 9, 10, 11, 20};

constexpr ModeCase MODE_CASES[] = {
    {0, {0, 0, 0, 0, 0, 1, 1, 1}, {10, 9, 6, 5, 1, 0, 0xffff, 0xfff6}},
    {1, {1, 1, 1, 1, 1, 0, 0, 0}, {10, 9, 6, 5, 1, 0, 0xffff, 0xfff6}},
    {2, {0, 0, 0, 0, 0, 1, 0, 1}, {10, 9, 6, 5, 1, 10, 9, 10}},
    {3, {1, 1, 1, 0, 0, 1, 1, 1}, {10, 8, 2, 10, 2, 10, 8, 10}},
    {4, {0, 0, 0, 0, 0, 1, 0, 0}, {10, 9, 6, 5, 1, 0, 0xffff, 0xfff6}},
    {5, {0, 0, 0, 0, 0, 1, 0, 0}, {10, 9, 6, 5, 1, 0, 0xffff, 0xfff6}},
    // Modes 6 and 7 give the output of mode 0 and the count of mode 2.
    {6, {0, 0, 0, 0, 0, 1, 1, 1}, {10, 9, 6, 5, 1, 10, 9, 10}},
    {7, {0, 0, 0, 0, 0, 1, 1, 1}, {10, 9, 6, 5, 1, 10, 9, 10}},
};

TEST_F(I8254Test, EveryModeGivesItsOutputAndCountAsTimeGoesOn)
{
    for (const ModeCase &c : MODE_CASES) {
        SCOPED_TRACE(c.mode);
        // Counter 1 has no timer: only the clock moves it.
        program(1, c.mode, 10);
        int64_t load = load_time(1);
        for (int i = 0; i < 8; i++) {
            SCOPED_TRACE(TICKS[i]);
            warp_to(load + tick_offset(TICKS[i]));
            EXPECT_EQ(output(1), c.out[i]);
            EXPECT_EQ(latched_count(1), c.count[i]);
        }
    }
}

TEST_F(I8254Test, ACountOfZeroProgramsAFullPeriodThatReadsZeroAtItsStart)
{
    program(2, 2, 0);
    PITChannelInfo info;
    pit_get_channel_info(the_pit(), 2, &info);
    EXPECT_EQ(info.initial_count, 65536);
    EXPECT_EQ(info.mode, 2);
    EXPECT_EQ(latched_count(2), 0x0000);
    warp_to(load_time(2) + tick_offset(1));
    EXPECT_EQ(latched_count(2), 0xffff);
    warp_to(load_time(2) + tick_offset(65536));
    EXPECT_EQ(latched_count(2), 0x0000);
}

TEST_F(I8254Test, AWordWriteLoadsOnlyWithItsSecondByteWhateverIsReadBetween)
{
    program(1, 0, 1000);
    int64_t load = load_time(1);
    warp_to(load + tick_offset(100));
    cpu_outb(PIT_BASE + 1, 0x34);
    // A read in between takes its own word sequence.
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), 900 & 0xff);
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), 900 >> 8);
    EXPECT_EQ(load_time(1), load);
    cpu_outb(PIT_BASE + 1, 0x12);
    EXPECT_EQ(pit_state()->channels[1].count, 0x1234);
    EXPECT_EQ(latched_count(1), 0x1234);
}

TEST_F(I8254Test, SingleByteAccessModesReadAndWriteOneHalf)
{
    // LSB only.
    cpu_outb(PIT_CONTROL, 0x40 | 0x10 | (0 << 1));
    cpu_outb(PIT_BASE + 1, 0x55);
    EXPECT_EQ(pit_state()->channels[1].count, 0x55);
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), 0x55);
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), 0x55);
    // MSB only.
    cpu_outb(PIT_CONTROL, 0x40 | 0x20 | (0 << 1));
    cpu_outb(PIT_BASE + 1, 0x12);
    EXPECT_EQ(pit_state()->channels[1].count, 0x1200);
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), 0x12);
    // The control port reads 0.
    EXPECT_EQ(cpu_inb(PIT_CONTROL), 0);
}

TEST_F(I8254Test, ASecondLatchBeforeTheReadKeepsTheFirstValue)
{
    program(1, 0, 1000);
    int64_t load = load_time(1);
    warp_to(load + tick_offset(10));
    cpu_outb(PIT_CONTROL, 0x40);
    warp_to(load + tick_offset(20));
    cpu_outb(PIT_CONTROL, 0x40);
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), 990 & 0xff);
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), 990 >> 8);
    // Once read, the next latch takes the count of its own moment.
    EXPECT_EQ(latched_count(1), 980);
}

TEST_F(I8254Test, ReadBackLatchesStatusAndCountAndTheStatusComesFirst)
{
    // Mode 4, BCD flag set: the flag is reported, counting stays binary.
    cpu_outb(PIT_CONTROL, 0x40 | 0x30 | (4 << 1) | 1);
    cpu_outb(PIT_BASE + 1, 50);
    cpu_outb(PIT_BASE + 1, 0);
    int64_t load = load_time(1);
    warp_to(load + tick_offset(8));
    // Bits 4 and 5 clear: both latched.
    cpu_outb(PIT_CONTROL, 0xc0 | (2 << 1));
    warp_to(load + tick_offset(30));
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), (0 << 7) | (3 << 4) | (4 << 1) | 1);
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), 42);
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), 0);
    // Latching the count alone (bit 4 set) latches no status.
    cpu_outb(PIT_CONTROL, 0xc0 | 0x10 | (2 << 1));
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), 20);
    EXPECT_EQ(cpu_inb(PIT_BASE + 1), 0);
    // A second status latch before the read keeps the first status.
    warp_to(load + tick_offset(50));
    cpu_outb(PIT_CONTROL, 0xc0 | 0x20 | (2 << 1));
    warp_to(load + tick_offset(51));
    cpu_outb(PIT_CONTROL, 0xc0 | 0x20 | (2 << 1));
    EXPECT_EQ(cpu_inb(PIT_BASE + 1) >> 7, 1);
}

TEST_F(I8254Test, ReadBackReachesSeveralCountersAtOnce)
{
    program(1, 0, 300);
    program(2, 0, 200);
    int64_t load = load_time(2);
    warp_to(load + tick_offset(10));
    cpu_outb(PIT_CONTROL, 0xc0 | 0x10 | (2 << 1) | (2 << 2));
    warp_to(load + tick_offset(40));
    int c1 = cpu_inb(PIT_BASE + 1) | (cpu_inb(PIT_BASE + 1) << 8);
    int c2 = cpu_inb(PIT_BASE + 2) | (cpu_inb(PIT_BASE + 2) << 8);
    EXPECT_EQ(c2, 190);
    EXPECT_EQ(c1, 290);
}

TEST_F(I8254Test, CounterZeroDrivesItsLineAtEachTransition)
{
    program(0, 0, 100);
    int64_t load = load_time(0);
    // Loading drives the level of that moment.
    ASSERT_EQ(out_calls.size(), 1u);
    EXPECT_EQ(out_calls[0], std::make_pair(load, 0));
    warp_to(load + tick_offset(100) - 1);
    EXPECT_EQ(out_calls.back().second, 0);
    warp_to(load + tick_offset(100));
    EXPECT_EQ(out_calls.back(), std::make_pair(load + tick_offset(100), 1));
    // Mode 0 has no further transition.
    size_t calls = out_calls.size();
    warp_to(load + tick_offset(100000));
    EXPECT_EQ(out_calls.size(), calls);
    EXPECT_FALSE(timer_pending(pit_state()->channels[0].irq_timer));
}

TEST_F(I8254Test, EachTransitionDrivesItsNewLevelOnceAtItsTime)
{
    struct TransitionCase {
        int mode;
        int count;
        // The ticks of the first four transitions; the levels alternate
        // from the one after the load.
        int64_t ticks[4];
    };
    // A count of 0 is 65536, as after reset.
    constexpr TransitionCase cases[] = {
        {3, 0, {32768, 65536, 98304, 131072}},
        {3, 5, {3, 5, 8, 10}},
        {2, 1000, {1000, 1001, 2000, 2001}},
    };
    for (const TransitionCase &c : cases) {
        SCOPED_TRACE(c.count);
        program(0, c.mode, c.count);
        int64_t load = load_time(0);
        ASSERT_EQ(out_calls.size(), 1u);
        int level = out_calls[0].second;
        out_calls.clear();
        warp_to(load + tick_offset(c.ticks[3]));
        ASSERT_EQ(out_calls.size(), 4u);
        for (int i = 0; i < 4; i++) {
            level = !level;
            EXPECT_EQ(out_calls[size_t(i)], std::make_pair(load + tick_offset(c.ticks[i]), level))
                << i;
        }
        out_calls.clear();
    }
}

TEST_F(I8254Test, ACountOfOneInModesTwoAndThreeArmsNoTimerOnceTheOutputIsHigh)
{
    for (int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        program(0, mode, 1);
        int64_t load = load_time(0);
        // About a millisecond: a tick's timer would drive the line 1193
        // times.
        warp_to(load + tick_offset(1193));
        EXPECT_LE(out_calls.size(), 2u);
        EXPECT_EQ(out_calls.back().second, 1);
        EXPECT_FALSE(timer_pending(pit_state()->channels[0].irq_timer));
        out_calls.clear();
    }
}

TEST_F(I8254Test, ANewModeWithoutACountLeavesTheOutputAlone)
{
    program(0, 0, 100);
    int64_t load = load_time(0);
    warp_to(load + tick_offset(200));
    ASSERT_EQ(out_calls.back().second, 1);
    size_t calls = out_calls.size();
    // Mode 1 would drive low after the count; nothing moves until one is
    // written.
    cpu_outb(PIT_CONTROL, 0x30 | (1 << 1));
    warp_to(load + tick_offset(400));
    EXPECT_EQ(out_calls.size(), calls);
    cpu_outb(PIT_BASE, 100);
    cpu_outb(PIT_BASE, 0);
    // Mode 1 is high while counting.
    EXPECT_EQ(out_calls.back().second, 1);
    warp_to(load_time(0) + tick_offset(100));
    EXPECT_EQ(out_calls.back().second, 0);
}

TEST_F(I8254Test, AfterResetCounterZeroSquaresAtFullPeriodAndCounterTwoIsGatedOff)
{
    PITCommonState *s = pit_state();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s->channels[i].mode, 3);
        EXPECT_EQ(s->channels[i].count, 65536);
        EXPECT_EQ(s->channels[i].gate, i != 2);
    }
    // Not driven until the timer first fires, about half a period on.
    int64_t load = load_time(0);
    warp_to(load + tick_offset(32767));
    EXPECT_TRUE(out_calls.empty());
    warp_to(load + tick_offset(32768));
    ASSERT_FALSE(out_calls.empty());
    EXPECT_EQ(out_calls.back().second, 0);
    warp_to(load + tick_offset(65536) - 1);
    EXPECT_EQ(out_calls.back().second, 0);
    warp_to(load + tick_offset(65536));
    EXPECT_EQ(out_calls.back().second, 1);
    // 65536 ticks, about 54.9 ms a period.
    EXPECT_EQ(out_calls.back().first - load, tick_offset(65536));
    EXPECT_EQ(tick_offset(65536) / 100000, 549);
}

// Counter 0 into input 0 of an 8259 pair programmed as a PC's: vectors
// 0x08 and 0x70, only the timer unmasked.
class I8254PicTest : public I8254Test {
protected:
    void SetUp() override
    {
        I8254Test::SetUp();
        static IrqLine **lines =
            i8259_init(isa_fixture_bus(), zyva_allocate_irq(record_cpu, nullptr, 0));
        pic_input0 = lines[0];
        irq_set_level(pic_input0, 0);
        // ICW1 to ICW4, then the mask.
        constexpr uint8_t init[2][6] = {
            {0x20, 0x11, 0x08, 0x04, 0x01, 0xfe},
            {0xa0, 0x11, 0x70, 0x02, 0x01, 0xff},
        };
        for (const uint8_t *chip : init) {
            cpu_outb(chip[0], chip[1]);
            for (int i = 2; i < 6; i++) {
                cpu_outb(chip[0] + 1, chip[i]);
            }
        }
        cpu_raises.clear();
    }
    void TearDown() override
    {
        pic_input0 = nullptr;
        I8254Test::TearDown();
    }
    int ack() { return pic_read_irq(pic_master_device); }
    bool requested() { return pic_get_output(pic_master_device); }
    void eoi() { cpu_outb(0x20, 0x20); }
};

TEST_F(I8254PicTest, FromResetTheFirstTimerInterruptComesWithTheFirstRisingEdge)
{
    // Mode 3, count 65536: low after half a period, high again after the
    // whole, about 54.9 ms.
    int64_t load = load_time(0);
    warp_to(load + tick_offset(65536) - 1);
    EXPECT_EQ(cpu_raises, std::vector<int64_t>{});
    EXPECT_FALSE(requested());
    warp_to(load + tick_offset(65536));
    ASSERT_EQ(cpu_raises.size(), 1u);
    EXPECT_EQ(cpu_raises[0] - load, tick_offset(65536));
    EXPECT_EQ(ack(), 0x08);
    eoi();
    EXPECT_FALSE(requested());
}

TEST_F(I8254PicTest, ATimerInterruptIsKeptWhenTheLineFallsBeforeTheAcknowledge)
{
    struct ShotCase {
        int mode;
        int count;
        // A tick by which the output has risen and fallen again.
        int64_t fallen;
    };
    // 1193 is about 1 kHz.
    constexpr ShotCase cases[] = {
        {4, 100, 101},
        {5, 100, 101},
        {2, 1193, 1194},
        {3, 1193, 1193 + 597},
    };
    for (const ShotCase &c : cases) {
        SCOPED_TRACE(c.mode);
        program(0, c.mode, c.count);
        int64_t load = load_time(0);
        // What loading itself requested.
        if (requested()) {
            ack();
            eoi();
        }
        warp_to(load + tick_offset(c.fallen));
        ASSERT_EQ(out_calls.back().second, 0);
        EXPECT_TRUE(requested());
        EXPECT_EQ(ack(), 0x08);
        eoi();
        EXPECT_FALSE(requested());
    }
}

TEST_F(I8254Test, TheEnableInputHoldsCounterZerosInterruptOff)
{
    program(0, 0, 100);
    int64_t load = load_time(0);
    IrqLine *enable = zdev_get_gpio_in(DEVICE(the_pit()), 0);
    irq_set_level(enable, 0);
    EXPECT_FALSE(timer_pending(pit_state()->channels[0].irq_timer));
    size_t calls = out_calls.size();
    warp_to(load + tick_offset(150));
    EXPECT_EQ(out_calls.size(), calls);
    // Raising it drives the level of the moment at once.
    irq_set_level(enable, 1);
    EXPECT_EQ(out_calls.back(), std::make_pair(vclock(), 1));
}

TEST_F(I8254Test, ARisingGateRestartsCountingOnlyInModesOneTwoThreeAndFive)
{
    struct GateCase {
        int mode;
        bool restarts;
    };
    constexpr GateCase cases[] = {{0, false}, {1, true}, {2, true}, {3, true},
                                  {4, false}, {5, true}};
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.mode);
        pit_set_gate(the_pit(), 2, 0);
        program(2, c.mode, 1000);
        int64_t load = load_time(2);
        warp_to(load + tick_offset(100));
        pit_set_gate(the_pit(), 2, 1);
        PITChannelInfo info;
        pit_get_channel_info(the_pit(), 2, &info);
        EXPECT_EQ(info.gate, 1);
        EXPECT_EQ(load_time(2) != load, c.restarts);
        // A gate that stays high restarts nothing.
        int64_t after = load_time(2);
        warp_to(vclock() + tick_offset(5));
        pit_set_gate(the_pit(), 2, 1);
        EXPECT_EQ(load_time(2), after);
    }
}

TEST_F(I8254Test, TheSavedStateComesBackAndReArmsCounterZero)
{
    program(0, 2, 500);
    program(1, 4, 77);
    cpu_outb(PIT_CONTROL, 0x40);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_pit_common, pit_state(), &bytes), 0);

    PITChannelState saved[3];
    memcpy(saved, pit_state()->channels, sizeof(saved));
    program(1, 0, 5);
    timer_del(pit_state()->channels[0].irq_timer);
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_pit_common, pit_state(), bytes), 0);
    const PITChannelState &c1 = pit_state()->channels[1];
    EXPECT_EQ(c1.count, 77);
    EXPECT_EQ(c1.mode, 4);
    EXPECT_EQ(c1.count_latched, saved[1].count_latched);
    EXPECT_EQ(c1.latched_count, saved[1].latched_count);
    EXPECT_EQ(timer_expire_time_ns(pit_state()->channels[0].irq_timer),
              saved[0].next_transition_time);
}

TEST_F(I8254Test, ALoadRefusesACountOutsideOneTo65536)
{
    std::vector<uint8_t> good;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_pit_common, pit_state(), &good), 0);
    // irq_disabled, then 32 bytes per counter starting with its count.
    for (int ch = 0; ch < 3; ch++) {
        for (uint32_t bad : {0u, 65537u, 0x80000000u}) {
            SCOPED_TRACE(ch);
            SCOPED_TRACE(bad);
            std::vector<uint8_t> bytes = good;
            size_t at = 4 + 32 * size_t(ch);
            bytes[at] = uint8_t(bad >> 24);
            bytes[at + 1] = uint8_t(bad >> 16);
            bytes[at + 2] = uint8_t(bad >> 8);
            bytes[at + 3] = uint8_t(bad);
            EXPECT_EQ(vmstate_load_from_bytes(&vmstate_pit_common, pit_state(), bytes), -EINVAL);
        }
    }
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_pit_common, pit_state(), good), 0);
}

// The first saved form, field after field in big-endian order.
std::vector<uint8_t> old_stream(int32_t count0)
{
    std::vector<uint8_t> b;
    auto be = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; i--) {
            b.push_back(uint8_t(v >> (8 * i)));
        }
    };
    for (int ch = 0; ch < 3; ch++) {
        be(uint32_t(ch == 0 ? count0 : 1000 + ch), 4);
        be(0x1234, 2);
        // count_latched .. gate.
        for (uint8_t v : {0, 0, 0, 3, 3, 0, 3, 2, 0, 1}) {
            b.push_back(v);
        }
        be(uint64_t(5000 + ch), 8);
        if (ch == 0) {
            be(uint64_t(-1), 8);
        }
    }
    return b;
}

TEST_F(I8254Test, TheFirstSavedFormIsReadByItsOwnLoader)
{
    pit_state()->channels[0].irq_disabled = 1;
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_pit_common, pit_state(), old_stream(400), 1), 0);
    const PITCommonState *s = pit_state();
    EXPECT_EQ(s->channels[0].count, 400);
    EXPECT_EQ(s->channels[2].count, 1002);
    EXPECT_EQ(s->channels[1].latched_count, 0x1234);
    EXPECT_EQ(s->channels[1].mode, 2);
    EXPECT_EQ(s->channels[2].count_load_time, 5002);
    EXPECT_EQ(s->channels[0].irq_disabled, 0u);
    EXPECT_EQ(s->channels[0].next_transition_time, -1);
    EXPECT_FALSE(timer_pending(s->channels[0].irq_timer));

    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_pit_common, pit_state(), old_stream(0), 1),
              -EINVAL);
}

} // namespace
