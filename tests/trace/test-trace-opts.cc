// The "-trace" option: enabling events by name or pattern, event files,
// the log file, and malformed arguments.
#include "util/osdep.h"
#include "trace/trace-opts.h"

#include <string>

#include <gtest/gtest.h>

#include "trace/control.h"
#include "util/module.h"

namespace {

// Passes argument strings to trace_opt_parse and reads the result back through the state of named
// events. The fixture writes a small event file for the events= cases and switches the zyva_
// events off after each test, because event state belongs to the process and would carry over.
// Malformed arguments end the process, so those cases run in death-test children.
bool enabled(const char *name)
{
    TraceEvent *ev = trace_find_event(name);
    EXPECT_NE(ev, nullptr) << name;
    return ev && trace_event_state_on(ev);
}

class TraceOptsTest : public testing::Test {
protected:
    static void SetUpTestSuite() { module_call_init(MODULE_INIT_TRACE); }

    void SetUp() override
    {
        char tmpl[] = "/tmp/zyva-trace-events-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // The middle line is commented out, so EventFile can expect zyva_memalign to stay off
        // while the entries around it take effect.
        const char text[] = "zyva_vfree\n# zyva_memalign\nzyva_anon_ram_*\n";
        ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        close(fd);
        events_path_ = tmpl;
    }

    void TearDown() override
    {
        trace_apply_event_spec("-zyva_*");
        unlink(events_path_.c_str());
        // Every parse leaves the group empty.
        EXPECT_EQ(zyva_trace_opts.head.first, nullptr);
    }

    std::string events_path_;
};

TEST_F(TraceOptsTest, ImpliedEnableAndFile)
{
    EXPECT_EQ(trace_opt_parse("zyva_memalign"), nullptr);
    EXPECT_TRUE(enabled("zyva_memalign"));

    // The leading '-' disables the event again. The file value is returned as a string that the
    // caller frees with g_free.
    char *file = trace_opt_parse("enable=-zyva_memalign,file=/tmp/zyva-trace.log");
    EXPECT_STREQ(file, "/tmp/zyva-trace.log");
    g_free(file);
    EXPECT_FALSE(enabled("zyva_memalign"));
}

TEST_F(TraceOptsTest, EventFile)
{
    std::string arg = "events=" + events_path_;
    EXPECT_EQ(trace_opt_parse(arg.c_str()), nullptr);
    EXPECT_TRUE(enabled("zyva_vfree"));
    EXPECT_TRUE(enabled("zyva_anon_ram_alloc"));
    EXPECT_TRUE(enabled("zyva_anon_ram_free"));
    EXPECT_FALSE(enabled("zyva_memalign"));

    // Clears what the first parse enabled, so the later checks depend on the second parse alone.
    trace_apply_event_spec("-zyva_*");
    arg = "zyva_memalign,events=" + events_path_ + ",file=out";
    char *file = trace_opt_parse(arg.c_str());
    EXPECT_STREQ(file, "out");
    g_free(file);
    EXPECT_TRUE(enabled("zyva_memalign"));
    EXPECT_TRUE(enabled("zyva_vfree"));
}

TEST(TraceOptsDeathTest, MalformedArgumentEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(trace_opt_parse("zyva_vfree,bogus=1"), testing::ExitedWithCode(1),
                "Invalid parameter 'bogus'");
    EXPECT_EXIT(trace_opt_parse("events=/nonexistent/events"), testing::ExitedWithCode(1),
                "^/nonexistent/events: No such file or directory\n$");
}

} // namespace
