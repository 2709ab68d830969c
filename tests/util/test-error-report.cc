// Report lines: program name, location prefix, kind prefix, timestamp and
// where the output goes while a monitor is current.
#include "util/osdep.h"
#include "util/error-report.h"
#include "capture-monitor.h"
#include "monitor/monitor.h"

#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string capture_stderr(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

void vreport_with(void (*vreport)(const char *, va_list), const char *fmt, ...)
    ZYVA_PRINTF(2, 3);

void vreport_with(void (*vreport)(const char *, va_list), const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(fmt, ap);
    va_end(ap);
}

// Runs before the program name is first recorded: each death-test child
// re-executes this test alone, so its program name is still unset.
TEST(ErrorReportNoProgname, LineIsJustMessageAndNewline)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (error_get_progname()) {
                _exit(2);
            }
            error_report("plain %d", 42);
            _exit(0);
        },
        testing::ExitedWithCode(0), "^plain 42\n$");
}

// Every test runs with the program name "zyva-test" and its own location
// pushed on the stack, and with no monitor current.
class ErrorReportTest : public testing::Test {
protected:
    void SetUp() override
    {
        error_set_progname("/usr/local/bin/zyva-test");
        message_with_timestamp = false;
        monitor_set_cur(nullptr);
        loc_push_none(&loc_);
    }

    void TearDown() override
    {
        loc_pop(&loc_);
        monitor_set_cur(nullptr);
        message_with_timestamp = false;
    }

    Location loc_;
};

const char *const test_argv[] = { "zyva", "-drive", "file=x", "-m", "64" };

struct LocationCase {
    const char *name;
    std::function<void()> set;
    const char *line;
};

TEST_F(ErrorReportTest, LocationPrefixByKind)
{
    const LocationCase cases[] = {
        { "nowhere", [] { loc_set_none(); }, "zyva-test: msg 1\n" },
        { "two arguments", [] { loc_set_cmdline(test_argv, 1, 2); },
          "zyva-test: -drive file=x: msg 1\n" },
        { "one argument", [] { loc_set_cmdline(test_argv, 4, 1); }, "zyva-test: 64: msg 1\n" },
        { "zero arguments", [] { loc_set_cmdline(test_argv, 1, 0); }, "zyva-test:: msg 1\n" },
        { "file and line", [] { loc_set_file("vm.cfg", 12); }, "zyva-test: vm.cfg:12: msg 1\n" },
        { "file without line", [] { loc_set_file("vm.cfg", 0); }, "zyva-test: vm.cfg: msg 1\n" },
        { "new line, same file",
          [] {
              loc_set_file("vm.cfg", 12);
              loc_set_file(nullptr, 30);
          },
          "zyva-test: vm.cfg:30: msg 1\n" },
        { "cleared after arguments",
          [] {
              loc_set_cmdline(test_argv, 1, 2);
              loc_set_none();
          },
          "zyva-test: msg 1\n" },
    };
    for (const auto &c : cases) {
        c.set();
        EXPECT_EQ(capture_stderr([] { error_report("msg %d", 1); }), c.line) << c.name;
    }
}

TEST_F(ErrorReportTest, KindPrefixFollowsLocation)
{
    struct {
        std::function<void()> report;
        const char *line;
    } const cases[] = {
        { [] { error_report("m%s", "sg"); }, "zyva-test: -m 64: msg\n" },
        { [] { warn_report("m%s", "sg"); }, "zyva-test: -m 64: warning: msg\n" },
        { [] { info_report("m%s", "sg"); }, "zyva-test: -m 64: info: msg\n" },
        { [] { vreport_with(error_vreport, "m%s", "sg"); }, "zyva-test: -m 64: msg\n" },
        { [] { vreport_with(warn_vreport, "m%s", "sg"); }, "zyva-test: -m 64: warning: msg\n" },
        { [] { vreport_with(info_vreport, "m%s", "sg"); }, "zyva-test: -m 64: info: msg\n" },
    };
    loc_set_cmdline(test_argv, 3, 2);
    for (const auto &c : cases) {
        EXPECT_EQ(capture_stderr(c.report), c.line);
    }
}

TEST_F(ErrorReportTest, WarningWithoutLocation)
{
    EXPECT_EQ(capture_stderr([] { warn_report("low on %s", "disk"); }),
              "zyva-test: warning: low on disk\n");
}

TEST_F(ErrorReportTest, ProgramNameIsTextAfterLastSlash)
{
    const struct {
        const char *argv0;
        const char *name;
    } cases[] = {
        { "/usr/bin/zyva", "zyva" },
        { "zyva", "zyva" },
        { "./build/zyva-x", "zyva-x" },
        { "C:\\emu\\zyva.exe", "C:\\emu\\zyva.exe" },
        { "dir\\sub/zyva", "zyva" },
        { "a/b\\c", "b\\c" },
    };
    for (const auto &c : cases) {
        error_set_progname(c.argv0);
        EXPECT_STREQ(error_get_progname(), c.name) << c.argv0;
    }
    error_set_progname("C:\\emu\\zyva.exe");
    EXPECT_EQ(capture_stderr([] { error_report("x"); }), "C:\\emu\\zyva.exe: x\n");
}

TEST_F(ErrorReportTest, NestedLocationsRestoreTheOuterOne)
{
    loc_set_file("outer.cfg", 3);
    Location inner;
    EXPECT_EQ(loc_push_none(&inner), &inner);
    EXPECT_EQ(capture_stderr([] { error_report("a"); }), "zyva-test: a\n");
    loc_set_cmdline(test_argv, 1, 1);
    EXPECT_EQ(capture_stderr([] { error_report("b"); }), "zyva-test: -drive: b\n");
    loc_pop(&inner);
    EXPECT_EQ(inner.prev, nullptr);
    EXPECT_EQ(capture_stderr([] { error_report("c"); }), "zyva-test: outer.cfg:3: c\n");

    // A record that was used before is pushed again with its own kind.
    inner.kind = LOC_FILE;
    inner.num = 9;
    inner.ptr = "again.cfg";
    EXPECT_EQ(loc_push(&inner), &inner);
    EXPECT_EQ(capture_stderr([] { error_report("d"); }), "zyva-test: again.cfg:9: d\n");
    loc_pop(&inner);
}

TEST_F(ErrorReportTest, SaveAndRestoreCopyTheCurrentLocation)
{
    Location saved;
    loc_set_cmdline(test_argv, 1, 2);
    loc_save(&saved);
    EXPECT_EQ(saved.prev, nullptr);
    EXPECT_EQ(saved.kind, LOC_ARGV);
    EXPECT_EQ(saved.num, 2);

    loc_set_file("other.cfg", 5);
    loc_restore(&saved);
    EXPECT_EQ(capture_stderr([] { error_report("r"); }), "zyva-test: -drive file=x: r\n");

    // Restoring keeps the current record's own link: popping still works.
    Location inner;
    loc_push_none(&inner);
    loc_restore(&saved);
    loc_pop(&inner);
    loc_set_none();
    EXPECT_EQ(capture_stderr([] { error_report("s"); }), "zyva-test: s\n");
}

TEST_F(ErrorReportTest, TimestampComesFirst)
{
    message_with_timestamp = true;
    loc_set_file("vm.cfg", 2);
    GDateTime *before = g_date_time_new_now_utc();
    std::string out = capture_stderr([] { warn_report("tick"); });
    GDateTime *after = g_date_time_new_now_utc();

    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        out, m, std::regex(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z) zyva-test: vm\.cfg:2: warning: tick\n$)")))
        << out;
    GDateTime *stamp = g_date_time_new_from_iso8601(m[1].str().c_str(), nullptr);
    ASSERT_NE(stamp, nullptr);
    // Whole seconds: the printed time may drop its fraction.
    EXPECT_GE(g_date_time_to_unix(stamp), g_date_time_to_unix(before));
    EXPECT_LE(g_date_time_to_unix(stamp), g_date_time_to_unix(after));
    g_date_time_unref(stamp);
    g_date_time_unref(before);
    g_date_time_unref(after);
}

TEST_F(ErrorReportTest, HumanMonitorGetsLineWithoutProgramNameOrTimestamp)
{
    CaptureMonitor mon;
    message_with_timestamp = true;
    monitor_set_cur(mon.get());
    loc_set_cmdline(test_argv, 1, 2);
    EXPECT_EQ(capture_stderr([] { error_report("in monitor"); }), "");
    EXPECT_EQ(mon.out(), "-drive file=x: in monitor\r\n");

    mon.clear();
    loc_set_none();
    EXPECT_EQ(capture_stderr([] { info_report("i"); }), "");
    EXPECT_EQ(mon.out(), "info: i\r\n");
}

TEST_F(ErrorReportTest, MachineProtocolMonitorSendsLineToStderrWithoutProgramName)
{
    CaptureMonitor mon(CaptureMonitor::MachineProtocol);
    monitor_set_cur(mon.get());
    message_with_timestamp = true;
    EXPECT_EQ(capture_stderr([] { error_report("zmp %s", "side"); }), "zmp side\n");
    loc_set_file("f.cfg", 1);
    EXPECT_EQ(capture_stderr([] { error_report("x"); }), "f.cfg:1: x\n");
    EXPECT_EQ(mon.out(), "");
}

TEST_F(ErrorReportTest, PrintfAndHintRouting)
{
    CaptureMonitor human;
    CaptureMonitor zmp(CaptureMonitor::MachineProtocol);
    const struct {
        const char *name;
        Monitor *mon;
        const char *printf_stderr;
        const char *hint_stderr;
        const char *human_out;
    } cases[] = {
        { "no monitor", nullptr, "p=1", "h=2", "" },
        { "human monitor", human.get(), "", "", "p=1h=2" },
        { "machine-protocol monitor", zmp.get(), "p=1", "", "" },
    };
    for (const auto &c : cases) {
        human.clear();
        monitor_set_cur(c.mon);
        EXPECT_EQ(capture_stderr([] { error_printf("p=%d", 1); }), c.printf_stderr) << c.name;
        EXPECT_EQ(capture_stderr([] { error_print_hint("h=%d", 2); }), c.hint_stderr) << c.name;
        EXPECT_EQ(human.out(), c.human_out) << c.name;
    }
}

TEST_F(ErrorReportTest, PrintLocAlone)
{
    loc_set_cmdline(test_argv, 1, 2);
    EXPECT_EQ(capture_stderr(error_print_loc), "zyva-test: -drive file=x: ");
    loc_set_none();
    EXPECT_EQ(capture_stderr(error_print_loc), "zyva-test: ");
}

using ErrorReportDeathTest = ErrorReportTest;

TEST_F(ErrorReportDeathTest, StackMisuseIsAssertion)
{
    Location other;
    EXPECT_DEATH(loc_pop(&other), "cur_loc == loc");

    Location inner;
    loc_push_none(&inner);
    EXPECT_DEATH(loc_push(&inner), "!loc->prev");
    EXPECT_DEATH(loc_pop(&loc_), "cur_loc == loc");
    EXPECT_DEATH(loc_restore(&inner), "!loc->prev");
    loc_pop(&inner);

    loc_set_cmdline(test_argv, 1, 1);
    EXPECT_DEATH(loc_set_file(nullptr, 3), "fname \\|\\| cur_loc->kind == LOC_FILE");
}

} // namespace
