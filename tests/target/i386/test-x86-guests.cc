// Guest programs on the x86 test machine: each sets up what it needs
// (descriptor tables, page tables, handlers) from real mode and reports what
// it saw through the report port; the table gives the expected reports.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "target/i386/x86-fixture.h"

namespace {

// Guests are loaded at 0x10000 and entered in real mode at 1000:0000.
constexpr uint32_t GUEST_BASE = 0x10000;

struct GuestCase {
    const char *name;
    int status;                     // the exit status expected
    std::vector<uint32_t> reports;  // the reports expected, in order
};

void PrintTo(const GuestCase &c, std::ostream *os)
{
    *os << c.name;
}

class GuestTest : public ::testing::TestWithParam<GuestCase> {};

TEST_P(GuestTest, RunsToItsExitWithTheExpectedReports)
{
    const GuestCase &c = GetParam();
    X86Machine m;
    ASSERT_TRUE(m.load_guest(c.name, GUEST_BASE));
    m.enter_real(GUEST_BASE >> 4, 0);
    X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exit) << x86_stop_name(r.stop) << " at eip 0x" << std::hex
                                     << r.eip << " vector " << std::dec << r.vector;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(m.reports(), c.reports);
}

const GuestCase guest_cases[] = {
    {"real-hello", 0, {0x1234, 0x1000}},
};

INSTANTIATE_TEST_SUITE_P(Guests, GuestTest, ::testing::ValuesIn(guest_cases),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n) {
                                 if (ch == '-') {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

} // namespace
