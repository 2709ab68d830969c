// The clock and the interval timer under guest code on the ISA-only PC:
// a BIOS image takes the clock's periodic interrupt through the 8259
// pair, waits for an update through register A, reads the date the -rtc
// start date set, and reads counter 2 counting down; it reports over the
// debug console and ends through the debug-exit port.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

namespace {

std::string read_file(const std::string &path)
{
    gchar *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
        return "<missing>";
    }
    std::string s(text, len);
    g_free(text);
    return s;
}

TEST(ClockGuest, TheBiosSeesInterruptsUpdatesTheStartDateAndACountingTimer)
{
    char tmpl[] = "/tmp/zyva-clock-XXXXXX";
    ASSERT_NE(g_mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string out = dir + "/out.txt";
    const std::string err = dir + "/err.txt";
    for (const char *clock : {"vm", "host"}) {
        SCOPED_TRACE(clock);
        const std::string cmd = "timeout -s KILL 60 " ZYVA_BINARY " -nodefaults -display none -bios " CLOCK_BIOS
                                " -rtc base=2024-06-15T12:00:00,clock=" +
                                std::string(clock) + " -debugcon file:" + out +
                                " -device isa-debug-exit </dev/null >/dev/null 2>" + err;
        int st = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st)) << read_file(err);
        // The guest writes 0x10: (0x10 << 1) | 1.
        EXPECT_EQ(WEXITSTATUS(st), 0x21) << read_file(err);
        EXPECT_EQ(read_file(out), "PU D 06-15 K\n");
    }
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir.c_str());
}

} // namespace
