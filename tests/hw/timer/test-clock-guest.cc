// The clock and the interval timer under guest code on the ISA-only PC:
// a BIOS image takes the clock's periodic interrupt through the 8259
// pair, waits for an update through register A, reads the date the -rtc
// start date (or a configuration file's) set, and reads counter 2
// counting down; it reports over the debug console and ends through the
// debug-exit port.
#include "program-run.h"

#include <string>

namespace {

TEST(ClockGuest, TheBiosSeesInterruptsUpdatesTheStartDateAndACountingTimer)
{
    zyva_test::TempDir dir("clock");
    for (const char *clock : {"vm", "host"}) {
        SCOPED_TRACE(clock);
        const zyva_test::BiosRun r =
            zyva_test::run_bios(dir.dir(), CLOCK_BIOS,
                                "-rtc base=2024-06-15T12:00:00,clock=" + std::string(clock) +
                                    " -device isa-debug-exit");
        ASSERT_NE(r.status, -1) << r.err;
        // The guest writes 0x10: (0x10 << 1) | 1.
        EXPECT_EQ(r.status, 0x21) << r.err;
        EXPECT_EQ(r.debugcon, "PU D 2024-06-15 K\n");
    }
}

// Start dates more than 68 years from today, from the option and from a
// configuration file's [rtc] section, reach the guest as given.
TEST(ClockGuest, TheBiosSeesStartDatesFarFromToday)
{
    zyva_test::TempDir dir("clock");
    ASSERT_TRUE(zyva_test::write_file(dir.path("rtc.cfg"),
                                      "[rtc]\n  base = \"2100-06-15T12:00:00\"\n"
                                      "  clock = \"vm\"\n"));
    struct Case {
        const char *args;
        const char *date;
    } cases[] = {
        {"-rtc base=1950-01-01T12:00:00,clock=vm", "PU D 1950-01-01 K\n"},
        {"-readconfig rtc.cfg", "PU D 2100-06-15 K\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const zyva_test::BiosRun r = zyva_test::run_bios(
            dir.dir(), CLOCK_BIOS, std::string(c.args) + " -device isa-debug-exit");
        EXPECT_EQ(r.status, 0x21) << r.err;
        EXPECT_EQ(r.debugcon, c.date);
    }
}

} // namespace
