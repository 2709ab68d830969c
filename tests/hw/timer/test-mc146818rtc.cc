// The MC146818 clock through ports 0x70/0x71 with the RTC clock on the
// ztest virtual clock: BCD and binary registers, 12- and 24-hour mode,
// the century and base year 2000, SET, the divider, update-in-progress,
// update-ended, alarm and periodic interrupts with register C, the slew
// policy's owed interrupts and their reset through the machine protocol,
// the CMOS memory calls, resets, and the saved state with the index and
// the owed-interrupt period a load refuses.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "exec/ioport.h"
#include "hw/core/zdev-test.h"
#include "hw/i386/apic.h"
#include "hw/irq.h"
#include "hw/isa/isa-fixture.h"
#include "hw/reset.h"
#include "hw/timer/mc146818rtc.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "sysemu/rtc-options.h"
#include "take-error.h"
#include "timer-clock.h"
#include "util/main-loop.h"
#include "zapi-gen/zapi-events.h"
#include "zapi/zmp-event.h"
#include "zmp-reply.h"
#include "zobject/zdict.h"

// Whether a CPU takes the clock's interrupts: the line plays a local APIC
// that accepts the vector and counts it as delivered.
bool test_irq_accepted = true;

namespace {

constexpr int64_t SEC = 1000000000;

int line_level;
// Calls that drove the line high.
int raises;

void record_irq(void *opaque, int n, int level)
{
    if (level && test_irq_accepted) {
        apic_report_irq_delivered(1);
    }
    line_level = level;
    raises += level != 0;
}

// The board's clock: base year 2000, the slew policy (as -rtc
// driftfix=slew gives), and the host date fixed at a day of 2024.
ISADevice *the_rtc()
{
    static ISADevice *rtc = [] {
        rtc_clock = ZYVA_CLOCK_VIRTUAL;
        configure_rtc_date_offset("2024-06-15T12:00:00", false);
        static GlobalPropertyDefault slew = {TYPE_MC146818_RTC, "lost_tick_policy", "slew"};
        zdev_prop_register_global(&slew);
        IrqLine *line = zyva_allocate_irq(record_irq, nullptr, 0);
        return mc146818_rtc_init(isa_fixture_bus(), 2000, line);
    }();
    return rtc;
}

void cmos_write(int index, int value)
{
    cpu_outb(RTC_ISA_BASE, uint8_t(index));
    cpu_outb(RTC_ISA_BASE + 1, uint8_t(value));
}

int cmos_read(int index)
{
    cpu_outb(RTC_ISA_BASE, uint8_t(index));
    return cpu_inb(RTC_ISA_BASE + 1);
}

struct ClockTime {
    int sec, min, hour, dow, mday, mon, year, century;
};

class RtcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        zyva_mutex_lock_iothread();
        timer_clock_init();
        the_rtc();
        test_irq_accepted = true;
        reset_handlers_run();
        // No interrupt source left over: an alarm at noon, which no test
        // reaches, and a periodic timer that a rate change with PIE clear
        // stops (a reset leaves it to expire once more).
        cmos_write(RTC_REG_B, 0x02);
        cmos_write(RTC_HOURS_ALARM, 0x12);
        cmos_write(RTC_MINUTES_ALARM, 0x00);
        cmos_write(RTC_SECONDS_ALARM, 0x00);
        cmos_write(RTC_REG_A, 0x20);
        cmos_write(RTC_REG_A, 0x26);
        cmos_read(RTC_REG_C);
        ASSERT_TRUE(zmp_reply_is(R"({"execute": "rtc-reset-reinjection"})", R"({"return": {}})"));
        raises = 0;
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // Stops the clock, writes the time registers (register form of the
    // mode in reg_b, which must not hold SET) and starts the clock from
    // them through the divider: the first update comes half a second on.
    void start_clock_at(const ClockTime &t, int reg_b)
    {
        cmos_write(RTC_REG_B, 0x80 | reg_b);
        cmos_write(RTC_SECONDS, t.sec);
        cmos_write(RTC_MINUTES, t.min);
        cmos_write(RTC_HOURS, t.hour);
        cmos_write(RTC_DAY_OF_WEEK, t.dow);
        cmos_write(RTC_DAY_OF_MONTH, t.mday);
        cmos_write(RTC_MONTH, t.mon);
        cmos_write(RTC_YEAR, t.year);
        cmos_write(RTC_CENTURY, t.century);
        cmos_write(RTC_REG_A, 0x66);
        cmos_write(RTC_REG_B, reg_b);
        cmos_write(RTC_REG_A, 0x26);
        start = vclock();
    }
    // 2024-03-05 23:59:58, a Tuesday, in BCD and 24-hour mode.
    void start_bcd_24h() { start_clock_at({0x58, 0x59, 0x23, 3, 0x05, 0x03, 0x24, 0x20}, 0x02); }

    // Moves the clock to the next whole half second, where the 2 Hz
    // periodic interrupt's ticks begin, and returns it.
    int64_t align_to_half_second()
    {
        int64_t t = (vclock() / (SEC / 2) + 1) * (SEC / 2);
        warp_to(t);
        return t;
    }

    ClockTime read_time()
    {
        return {cmos_read(RTC_SECONDS),     cmos_read(RTC_MINUTES), cmos_read(RTC_HOURS),
                cmos_read(RTC_DAY_OF_WEEK), cmos_read(RTC_DAY_OF_MONTH), cmos_read(RTC_MONTH),
                cmos_read(RTC_YEAR),        cmos_read(RTC_CENTURY)};
    }

    int64_t start = 0;
};

#define EXPECT_TIME(got, ...)                                                                      \
    do {                                                                                           \
        ClockTime want_ = {__VA_ARGS__};                                                           \
        ClockTime got_ = (got);                                                                    \
        EXPECT_EQ(got_.sec, want_.sec);                                                            \
        EXPECT_EQ(got_.min, want_.min);                                                            \
        EXPECT_EQ(got_.hour, want_.hour);                                                          \
        EXPECT_EQ(got_.dow, want_.dow);                                                            \
        EXPECT_EQ(got_.mday, want_.mday);                                                          \
        EXPECT_EQ(got_.mon, want_.mon);                                                            \
        EXPECT_EQ(got_.year, want_.year);                                                          \
        EXPECT_EQ(got_.century, want_.century);                                                    \
    } while (0)

TEST_F(RtcTest, TheTimeRunsInBcdAcrossMidnightAndTheCenturyByteCarriesTheCentury)
{
    start_bcd_24h();
    EXPECT_TIME(read_time(), 0x58, 0x59, 0x23, 3, 0x05, 0x03, 0x24, 0x20);
    warp_to(start + 2 * SEC);
    // Half a second of the first second was gone at the start.
    EXPECT_TIME(read_time(), 0x00, 0x00, 0x00, 4, 0x06, 0x03, 0x24, 0x20);
}

TEST_F(RtcTest, YearsFarBeyondTheNanosecondRangeStillCount)
{
    // 9999-12-31 23:59:58: 2.5e20 ns since 1970, beyond 64 bits.
    start_clock_at({0x58, 0x59, 0x23, 6, 0x31, 0x12, 0x99, 0x99}, 0x02);
    EXPECT_TIME(read_time(), 0x58, 0x59, 0x23, 6, 0x31, 0x12, 0x99, 0x99);
    warp_to(start + 2 * SEC);
    // Year 10000: the century 100 has no BCD digit of its own.
    EXPECT_TIME(read_time(), 0x00, 0x00, 0x00, 7, 0x01, 0x01, 0x00, 0xa0);
}

TEST_F(RtcTest, BinaryModeShowsTheSameTimeAsPlainNumbers)
{
    start_bcd_24h();
    cmos_write(RTC_REG_B, 0x06);
    EXPECT_TIME(read_time(), 58, 59, 23, 3, 5, 3, 24, 20);
    // A guest-set binary time reads back in BCD once the mode changes.
    start_clock_at({7, 30, 9, 1, 31, 12, 99, 19}, 0x06);
    cmos_write(RTC_REG_B, 0x02);
    // 1999-12-31 was a Friday: the day of the week follows the date.
    EXPECT_TIME(read_time(), 0x07, 0x30, 0x09, 6, 0x31, 0x12, 0x99, 0x19);
}

TEST_F(RtcTest, TwelveHourModeMarksTheAfternoonInBitSeven)
{
    struct HourCase {
        int hour24;
        int hour12;
    };
    constexpr HourCase cases[] = {{0x00, 0x12}, {0x01, 0x01}, {0x11, 0x11},
                                  {0x12, 0x92}, {0x15, 0x83}, {0x23, 0x91}};
    for (const HourCase &c : cases) {
        SCOPED_TRACE(c.hour24);
        start_clock_at({0x10, 0x20, c.hour24, 2, 0x01, 0x07, 0x24, 0x20}, 0x02);
        cmos_write(RTC_REG_B, 0x00);
        EXPECT_EQ(cmos_read(RTC_HOURS), c.hour12);
        // And a time written in 12-hour form reads back in 24-hour form.
        start_clock_at({0x10, 0x20, c.hour12, 2, 0x01, 0x07, 0x24, 0x20}, 0x00);
        cmos_write(RTC_REG_B, 0x02);
        EXPECT_EQ(cmos_read(RTC_HOURS), c.hour24);
    }
}

TEST_F(RtcTest, TheDatePropertyAndTheMachinesAliasReadTheGuestTime)
{
    start_bcd_24h();
    ZObject *v = object_property_get_as_value(zdev_get_machine(), "rtc-time", &error_abort);
    ZDict *d = zobject_to<ZDict>(v);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(zdict_get_int(d, "tm_year"), 124);
    EXPECT_EQ(zdict_get_int(d, "tm_mon"), 2);
    EXPECT_EQ(zdict_get_int(d, "tm_mday"), 5);
    EXPECT_EQ(zdict_get_int(d, "tm_hour"), 23);
    EXPECT_EQ(zdict_get_int(d, "tm_min"), 59);
    EXPECT_EQ(zdict_get_int(d, "tm_sec"), 58);
    zobject_unref(v);
}

std::vector<int64_t> rtc_change_offsets;

void record_event(int event, ZDict *dict, Error **errp)
{
    if (event == ZAPI_EVENT_RTC_CHANGE) {
        rtc_change_offsets.push_back(zdict_get_int(zdict_get_zdict(dict, "data"), "offset"));
    }
}

TEST_F(RtcTest, SettingTheTimeSendsItsDistanceFromTheStartDate)
{
    rtc_change_offsets.clear();
    zmp_event_set_emitter(record_event);
    // One hour after the start date 2024-06-15T12:00:00, a Saturday.
    start_clock_at({0x00, 0x00, 0x13, 7, 0x15, 0x06, 0x24, 0x20}, 0x02);
    ASSERT_EQ(rtc_change_offsets.size(), 1u);
    // Less the host seconds gone since the start date was set.
    EXPECT_LE(rtc_change_offsets[0], 3600);
    EXPECT_GE(rtc_change_offsets[0], 3600 - 60);
    // A time register written while the clock runs sets the time again.
    cmos_write(RTC_MINUTES, 0x01);
    ASSERT_EQ(rtc_change_offsets.size(), 2u);
    EXPECT_NEAR(rtc_change_offsets[1] - rtc_change_offsets[0], 60, 1);
    zmp_event_set_emitter(nullptr);
}

TEST_F(RtcTest, IndexSelectionDropsBitSevenAndTheCenturyHasAnAlias)
{
    cpu_outb(RTC_ISA_BASE, 0x8f);
    cpu_outb(RTC_ISA_BASE + 1, 0x5a);
    EXPECT_EQ(rtc_get_memory(the_rtc(), 0x0f), 0x5a);
    EXPECT_EQ(cpu_inb(RTC_ISA_BASE), 0xff);

    start_bcd_24h();
    EXPECT_EQ(cmos_read(RTC_CENTURY_ALIAS), 0x20);
    // The alias left the index at the century byte itself.
    cpu_outb(RTC_ISA_BASE + 1, 0x19);
    EXPECT_EQ(rtc_get_memory(the_rtc(), RTC_CENTURY), 0x19);
    EXPECT_EQ(cmos_read(RTC_YEAR), 0x24);
}

TEST_F(RtcTest, SetFreezesTheRegistersDropsUieAndClearingItKeepsThePhase)
{
    start_bcd_24h();
    warp_to(start + SEC / 4);
    cmos_write(RTC_REG_B, 0x80 | 0x10 | 0x02);
    EXPECT_EQ(cmos_read(RTC_REG_B), 0x82);
    warp_to(start + 5 * SEC + SEC / 4);
    EXPECT_EQ(cmos_read(RTC_SECONDS), 0x58);
    cmos_write(RTC_SECONDS, 0x10);
    cmos_write(RTC_REG_B, 0x02);
    // The guest was 0.75 s into its second; the next one comes 0.25 s on.
    int64_t restart = vclock();
    warp_to(restart + SEC / 4 - 1);
    EXPECT_EQ(cmos_read(RTC_SECONDS), 0x10);
    warp_to(restart + SEC / 4);
    EXPECT_EQ(cmos_read(RTC_SECONDS), 0x11);
}

TEST_F(RtcTest, UpdateInProgressShowsInTheLastEightTicksOfASecondAndCannotBeWritten)
{
    start_bcd_24h();
    int64_t update = start + SEC / 2;
    constexpr int64_t hold = 244140;
    warp_to(update - hold - 1);
    EXPECT_EQ(cmos_read(RTC_REG_A), 0x26);
    warp_to(update - hold);
    EXPECT_EQ(cmos_read(RTC_REG_A), 0xa6);
    // Latched until the update.
    cmos_write(RTC_REG_A, 0x26);
    EXPECT_EQ(rtc_get_memory(the_rtc(), RTC_REG_A), 0xa6);
    warp_to(update);
    EXPECT_EQ(cmos_read(RTC_REG_A), 0x26);
    cmos_write(RTC_REG_A, 0xa6);
    EXPECT_EQ(rtc_get_memory(the_rtc(), RTC_REG_A), 0x26);
    // A divider in reset shows none.
    cmos_write(RTC_REG_A, 0x66);
    warp_to(update + SEC - hold);
    EXPECT_EQ(cmos_read(RTC_REG_A), 0x66);
}

TEST_F(RtcTest, UpdateEndedInterruptsAndRegisterCReportsOnce)
{
    start_bcd_24h();
    cmos_write(RTC_REG_B, 0x12);
    warp_to(start + SEC / 2 - 1);
    EXPECT_EQ(line_level, 0);
    // Leaving the divider reset delays the first update by half a second.
    warp_to(start + SEC / 2);
    EXPECT_EQ(line_level, 1);
    EXPECT_EQ(cmos_read(RTC_REG_C), 0x90);
    EXPECT_EQ(line_level, 0);
    EXPECT_EQ(cmos_read(RTC_REG_C), 0x00);
    warp_to(start + 3 * SEC / 2);
    EXPECT_EQ(raises, 2);
}

TEST_F(RtcTest, AnAlarmFiresAtItsTimeAndDontCareBytesMatchEverySecond)
{
    start_bcd_24h();
    // 00:00:01 of the next day.
    cmos_write(RTC_HOURS_ALARM, 0x00);
    cmos_write(RTC_MINUTES_ALARM, 0x00);
    cmos_write(RTC_SECONDS_ALARM, 0x01);
    cmos_write(RTC_REG_B, 0x22);
    // The updates at 23:59:59 and 00:00:00 bring no alarm.
    warp_to(start + SEC / 2 + 2 * SEC - 1);
    EXPECT_EQ(raises, 0);
    EXPECT_EQ(cmos_read(RTC_REG_C) & 0x20, 0);
    warp_to(start + SEC / 2 + 2 * SEC);
    EXPECT_EQ(raises, 1);
    EXPECT_EQ(cmos_read(RTC_REG_C), 0xb0);
    EXPECT_EQ(cmos_read(RTC_SECONDS), 0x01);

    cmos_write(RTC_HOURS_ALARM, 0xc0);
    cmos_write(RTC_MINUTES_ALARM, 0xff);
    cmos_write(RTC_SECONDS_ALARM, 0xc5);
    raises = 0;
    for (int i = 1; i <= 3; i++) {
        warp_to(start + SEC / 2 + (2 + i) * SEC);
        EXPECT_EQ(raises, i);
        EXPECT_EQ(cmos_read(RTC_REG_C) & 0xa0, 0xa0);
    }
}

TEST_F(RtcTest, InTwelveHourModeTheHoursAlarmReadsLikeTheHoursRegister)
{
    // 12:59:58 PM; the alarm at 1 PM.
    start_clock_at({0x58, 0x59, 0x92, 3, 0x05, 0x03, 0x24, 0x20}, 0x00);
    cmos_write(RTC_HOURS_ALARM, 0x81);
    cmos_write(RTC_MINUTES_ALARM, 0x00);
    cmos_write(RTC_SECONDS_ALARM, 0x00);
    cmos_write(RTC_REG_B, 0x20);
    warp_to(start + SEC / 2 + SEC - 1);
    EXPECT_EQ(raises, 0);
    warp_to(start + SEC / 2 + SEC);
    EXPECT_EQ(raises, 1);
    EXPECT_EQ(cmos_read(RTC_HOURS), 0x81);
    EXPECT_EQ(cmos_read(RTC_REG_C) & 0xa0, 0xa0);
}

TEST_F(RtcTest, PeriodicInterruptsFollowTheRateAndPieWithPfSetRaisesAtOnce)
{
    struct RateCase {
        int rate;
        int64_t ticks;
    };
    constexpr RateCase cases[] = {{1, 128}, {2, 256}, {3, 4}, {6, 32}, {15, 16384}};
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.rate);
        cmos_write(RTC_REG_B, 0x02);
        cmos_write(RTC_REG_A, 0x20 | c.rate);
        cmos_read(RTC_REG_C);
        raises = 0;
        int64_t from = vclock();
        cmos_write(RTC_REG_B, 0x42);
        // Eight periods of the 32,768 Hz clock on.
        warp_to(from + c.ticks * 8 * SEC / 32768 + 2);
        EXPECT_GE(raises, 7);
        EXPECT_LE(raises, 8);
        EXPECT_EQ(cmos_read(RTC_REG_C) & 0xc0, 0xc0);
    }
    // PF is set without PIE; enabling PIE then raises at once.
    cmos_write(RTC_REG_B, 0x02);
    cmos_write(RTC_REG_A, 0x2f);
    cmos_read(RTC_REG_C);
    cmos_write(RTC_REG_B, 0x42);
    cmos_write(RTC_REG_B, 0x02);
    int64_t from = vclock();
    warp_to(from + SEC);
    EXPECT_EQ(rtc_get_memory(the_rtc(), RTC_REG_C) & 0x40, 0);
    raises = 0;
    rtc_set_memory(the_rtc(), RTC_REG_C, 0x40);
    cmos_write(RTC_REG_B, 0x42);
    EXPECT_EQ(raises, 1);
    EXPECT_EQ(line_level, 1);
    // A rate of 0 stops the interrupt.
    cmos_write(RTC_REG_A, 0x20);
    cmos_read(RTC_REG_C);
    raises = 0;
    warp_to(vclock() + SEC);
    EXPECT_EQ(raises, 0);
}

TEST_F(RtcTest, UnacceptedPeriodicInterruptsAreOwedAndPaidBack)
{
    cmos_write(RTC_REG_A, 0x2f);
    cmos_read(RTC_REG_C);
    test_irq_accepted = false;
    int64_t from = align_to_half_second();
    cmos_write(RTC_REG_B, 0x42);
    // Two periods of 0.5 s: two owed, re-offered between the expiries.
    warp_to(from + SEC + SEC / 8);
    int offered = raises;
    EXPECT_GT(offered, 2);

    // Taken now: the debt is paid back within the next period, then only
    // the periodic interrupts remain.
    test_irq_accepted = true;
    warp_to(from + SEC + SEC / 2 - 1);
    raises = 0;
    warp_to(from + 3 * SEC - 1);
    EXPECT_EQ(raises, 3);
}

// Each expiry nobody takes adds one to what is owed, and the debt outlives
// the expiries that follow: six at 2 Hz are all paid back once a CPU
// takes the interrupt, besides the periodic ones.
TEST_F(RtcTest, OwedInterruptsAddUpAcrossExpiries)
{
    cmos_write(RTC_REG_A, 0x2f);
    cmos_read(RTC_REG_C);
    test_irq_accepted = false;
    const int64_t from = align_to_half_second();
    cmos_write(RTC_REG_B, 0x42);
    warp_to(from + 3 * SEC + SEC / 4);
    test_irq_accepted = true;
    raises = 0;
    // Four periodic interrupts in two seconds, and the six owed.
    warp_to(from + 5 * SEC + SEC / 4);
    EXPECT_EQ(raises, 10);
}

// Going from the slowest rate to the fastest (4 ticks) owes the ticks
// since the last interrupt in periods of the new rate, re-offered in up to
// eight slots of a period: a slot is never shorter than one tick, or an
// interrupt nobody takes would be offered at the same instant for ever.
// In a child, as the clock step never returned.
TEST_F(RtcTest, OwedInterruptsAtTheFastestRateAreReOfferedAtLeastATickApart)
{
    auto run = [this] {
        alarm(20);
        cmos_write(RTC_REG_A, 0x2f);
        cmos_read(RTC_REG_C);
        test_irq_accepted = false;
        const int64_t from = align_to_half_second();
        cmos_write(RTC_REG_B, 0x42);
        // 0.25 s into the 0.5 s period: 2048 periods of 4 ticks owed.
        warp_to(from + SEC / 4);
        cmos_write(RTC_REG_A, 0x23);
        raises = 0;
        warp_to(from + SEC / 4 + SEC / 1000);
        // In 1 ms (32 ticks, 8 periods): one offer a tick, at most, and
        // one at each period.
        _exit(raises >= 8 && raises <= 45 ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

TEST_F(RtcTest, RegisterCReadsReOfferOwedInterruptsAtMostTwentyTimesAPeriod)
{
    cmos_write(RTC_REG_A, 0x2f);
    cmos_read(RTC_REG_C);
    test_irq_accepted = false;
    int64_t from = align_to_half_second();
    cmos_write(RTC_REG_B, 0x42);
    // The expiries of 15 s owe 29 interrupts (the 30th is due just after).
    warp_to(from + 15 * SEC);
    raises = 0;
    for (int i = 0; i < 30; i++) {
        cmos_read(RTC_REG_C);
    }
    EXPECT_EQ(raises, 20);
    // The read-triggered count travels in a subsection while it is not 0.
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(the_rtc()));
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, the_rtc(), &bytes), 0);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("mc146818rtc/irq_reinject_on_ack_count"), std::string::npos);
    // The machine-protocol command drops the debt.
    ASSERT_TRUE(zmp_reply_is(R"({"execute": "rtc-reset-reinjection"})", R"({"return": {}})"));
    raises = 0;
    for (int i = 0; i < 5; i++) {
        cmos_read(RTC_REG_C);
    }
    EXPECT_EQ(raises, 0);
    test_irq_accepted = true;
    warp_to(from + 17 * SEC);
    // Only the periodic ones, four in two seconds.
    EXPECT_EQ(raises, 4);
}

TEST_F(RtcTest, CmosMemoryCallsStoreBytesAndIgnoreIndexesBeyondTheEnd)
{
    rtc_set_memory(the_rtc(), 0x40, 0xab);
    EXPECT_EQ(rtc_get_memory(the_rtc(), 0x40), 0xab);
    EXPECT_EQ(cmos_read(0x40), 0xab);
    cmos_write(0x41, 0xcd);
    EXPECT_EQ(rtc_get_memory(the_rtc(), 0x41), 0xcd);
    // Register D cannot be written.
    cmos_write(RTC_REG_D, 0x00);
    EXPECT_EQ(cmos_read(RTC_REG_D), 0x80);
    std::vector<int> before;
    for (int i = 0; i < RTC_CMOS_SIZE; i++) {
        before.push_back(rtc_get_memory(the_rtc(), i));
    }
    for (int index : {128, 200, 255, -1}) {
        rtc_set_memory(the_rtc(), index, 0x77);
    }
    for (int i = 0; i < RTC_CMOS_SIZE; i++) {
        EXPECT_EQ(rtc_get_memory(the_rtc(), i), before[size_t(i)]);
    }
}

TEST_F(RtcTest, ResetsClearInterruptSourcesAndKeepOnlyTheSuspendMarker)
{
    start_bcd_24h();
    cmos_write(RTC_REG_B, 0x7a);
    rtc_set_memory(the_rtc(), RTC_REG_C, 0xf0);
    line_level = 1;
    reset_handlers_run();
    EXPECT_EQ(cmos_read(RTC_REG_B), 0x12);
    EXPECT_EQ(rtc_get_memory(the_rtc(), RTC_REG_C), 0x00);
    EXPECT_EQ(line_level, 0);

    Device *dev = DEVICE(the_rtc());
    for (int marker : {0xfe, 0x05}) {
        rtc_set_memory(the_rtc(), RTC_SHUTDOWN_STATUS, marker);
        DEVICE_GET_CLASS(dev)->reset(dev);
        EXPECT_EQ(rtc_get_memory(the_rtc(), RTC_SHUTDOWN_STATUS), marker == 0xfe ? 0xfe : 0);
    }
}

TEST_F(RtcTest, TheSavedStateComesBackAndAnIndexBeyondTheMemoryIsRefused)
{
    start_bcd_24h();
    cpu_outb(RTC_ISA_BASE, 0x31);
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(the_rtc()));
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, the_rtc(), &bytes), 0);
    ASSERT_GT(bytes.size(), 129u);
    EXPECT_EQ(bytes[128], 0x31);
    EXPECT_EQ(bytes[RTC_SECONDS], 0x58);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("irq_reinject_on_ack_count"), std::string::npos);

    cmos_write(0x50, 0x99);
    cpu_outb(RTC_ISA_BASE, 0x10);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, the_rtc(), bytes), 0);
    EXPECT_EQ(rtc_get_memory(the_rtc(), 0x50), bytes[0x50]);
    // The index came back too.
    EXPECT_EQ(cpu_inb(RTC_ISA_BASE + 1), bytes[0x31]);
    EXPECT_EQ(cmos_read(RTC_MINUTES), 0x59);

    for (uint8_t bad : {0x80, 0xff}) {
        SCOPED_TRACE(bad);
        std::vector<uint8_t> b = bytes;
        b[128] = bad;
        EXPECT_EQ(vmstate_load_from_bytes(vmsd, the_rtc(), b), -EINVAL);
    }

    // The owed interrupts and their period follow the 28 unused bytes,
    // the periodic timer, the next periodic time and 24 unused bytes.
    constexpr size_t owed_at = 128 + 1 + 28 + 8 + 8 + 24;
    struct PeriodCase {
        uint32_t owed;
        uint32_t period;
        int result;
    };
    constexpr PeriodCase cases[] = {
        {0, 0, 0}, {3, 4, 0}, {3, 16384, 0}, {0, 3, -EINVAL}, {0, 32768, -EINVAL},
        {5, 0, -EINVAL}, {5, 100, -EINVAL},
    };
    for (const PeriodCase &c : cases) {
        SCOPED_TRACE(c.period);
        std::vector<uint8_t> b = bytes;
        for (int i = 0; i < 4; i++) {
            b[owed_at + size_t(i)] = uint8_t(c.owed >> (24 - 8 * i));
            b[owed_at + 4 + size_t(i)] = uint8_t(c.period >> (24 - 8 * i));
        }
        EXPECT_EQ(vmstate_load_from_bytes(vmsd, the_rtc(), b), c.result);
    }
    // A refused load leaves what it read: put the good state back.
    EXPECT_EQ(vmstate_load_from_bytes(vmsd, the_rtc(), bytes), 0);
}

TEST_F(RtcTest, AStreamWithoutTheTimeBaseRestartsTheClockFromItsRegisters)
{
    start_bcd_24h();
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(the_rtc()));
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, the_rtc(), &bytes), 0);
    // The fields of version 2 end with the owed interrupts and the period.
    bytes.resize(128 + 1 + 28 + 8 + 8 + 24 + 4 + 4);

    start_clock_at({0x00, 0x30, 0x08, 2, 0x01, 0x01, 0x24, 0x20}, 0x02);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, the_rtc(), bytes, 2), 0);
    // 23:59:58 again, now at the start of its second.
    int64_t loaded = vclock();
    warp_to(loaded + SEC - 1);
    EXPECT_TIME(read_time(), 0x58, 0x59, 0x23, 3, 0x05, 0x03, 0x24, 0x20);
    warp_to(loaded + SEC);
    EXPECT_EQ(cmos_read(RTC_SECONDS), 0x59);
}

TEST_F(RtcTest, OnlyTheDiscardAndSlewPoliciesRealize)
{
    ISADevice *dev = isa_create(isa_fixture_bus(), TYPE_MC146818_RTC);
    zdev_prop_set_string(DEVICE(dev), "lost_tick_policy", "delay");
    Error *err = nullptr;
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    EXPECT_EQ(take_error(err), "Invalid lost tick policy.");
    // The failed realize released the device it had adopted.
    // The board's clock still answers at its ports.
    EXPECT_EQ(cmos_read(RTC_REG_D), 0x80);
}

// A second clock would share the ports: each base year gets a process of
// its own.
TEST_F(RtcTest, TheBaseYearDecidesTheYearAndCenturyBytes)
{
    struct YearCase {
        int base_year;
        int year;
        int century;
    };
    constexpr YearCase cases[] = {{2000, 0x24, 0x20}, {1980, 0x44, 0x00}};
    for (const YearCase &c : cases) {
        SCOPED_TRACE(c.base_year);
        EXPECT_EXIT(
            {
                ISADevice *dev = isa_create(isa_fixture_bus(), TYPE_MC146818_RTC);
                zdev_prop_set_int32(DEVICE(dev), "base_year", c.base_year);
                zdev_realize_or_exit(DEVICE(dev));
                bool ok = rtc_get_memory(dev, RTC_YEAR) == c.year &&
                          rtc_get_memory(dev, RTC_CENTURY) == c.century;
                _exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
