// The log: item masks, the usage text, the log file and the address filter.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "trace/control.h"
#include "trace/trace-util.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

using testing::HasSubstr;

namespace {

// Drives the log through its public calls and checks the masks, return values, messages and file
// contents that come back. The stream, the mask, the address filter and the trace event states
// belong to the whole process, so one test can affect the next. The LogTest fixture therefore
// closes the log and removes its files after each test, but it does not reset the mask or the
// filter. Tests that depend on a log never opened or a filter never set are death tests, whose
// child process reports its verdict through the exit status and stderr.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    // If the file could not be opened, nothing is copied and the result is an empty string, so the
    // caller's comparison shows the failure.
    ss << in.rdbuf();
    return ss.str();
}

// Takes ownership of err: the message is copied before the error is freed. Null gives an empty
// string, so callers can compare with "" to require success.
std::string take_error(Error *err)
{
    std::string msg = err ? error_get_message(err) : "";
    error_free(err);
    return msg;
}

// SetUp calls this before each fixture test, and the static flag keeps the registration to one per
// process. A death test child that starts afresh has the flag clear and registers again.
void register_events_once()
{
    static bool done;
    if (!done) {
        module_call_init(MODULE_INIT_TRACE);
        done = true;
    }
}

// Gives each test a temporary directory of its own. Files made in it must be named through path(),
// because TearDown removes only the names recorded there and rmdir fails on a directory that is
// not empty.
class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        register_events_once();
        // GLib replaces the X's with a unique suffix and returns an allocated string, which
        // TearDown releases with g_free.
        dir_ = g_dir_make_tmp("test-log-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }

    void TearDown() override
    {
        zyva_log_close();
        for (const auto &f : files_) {
            // Some recorded names were never created, such as the one still holding "%d"; unlink
            // just fails on those and the result is ignored.
            unlink(f.c_str());
        }
        rmdir(dir_);
        g_free(dir_);
    }

    // Only builds and records the name; the file itself comes into being when the log opens it.
    std::string path(const std::string &name)
    {
        std::string p = std::string(dir_) + "/" + name;
        files_.push_back(p);
        return p;
    }

    char *dir_ = nullptr;
    std::vector<std::string> files_;
};

// The mask is the OR of the items' bits, so "in_asm,int" gives 0x2 | 0x10 = 0x12. One unknown or
// empty item voids the whole list, wherever it stands: "in_asm," gives 0, not 0x2. Names are
// case-sensitive.
TEST_F(LogTest, MaskFromItemList)
{
    // Every item of the table, by its bit.
    const uint32_t all = 0x1 | 0x2 | 0x4 | 0x8 | 0x10000 | 0x10 | 0x20 | 0x100 | 0x1000 | 0x40 |
                         0x200 | 0x400 | 0x800 | 0x4000 | 0x2000;
    const struct {
        const char *list;
        uint32_t mask;
    } cases[] = {
        {"in_asm,int", 0x12},
        {"all", all},
        {"all,guest_errors", all},
        {"op_ind", 0x10000},
        {"nochain,unimp", 0x2400},
        {"int,bogus", 0},
        {"bogus,int", 0},
        {"INT", 0},
        {"in_asm,", 0},
        {"", 0},
        {"trace:", 0},
        {"int,trace:", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zyva_str_to_log_mask(c.list), c.mask) << c.list;
    }
}

// Parsing a trace item has a side effect: it switches the matching events at once, besides setting
// LOG_TRACE in the result. The steps build on each other, as events enabled by one call stay on
// until the last pattern.
TEST_F(LogTest, TraceItemsEnableEventsAndTheTraceBit)
{
    EXPECT_EQ(zyva_str_to_log_mask("trace:zyva_memalign,int"), LOG_TRACE | CPU_LOG_INT);
    EXPECT_TRUE(trace_event_state_on(&TRACE_ZYVA_MEMALIGN_EV));
    EXPECT_EQ(zyva_str_to_log_mask("trace:zyva_anon_ram_*"), LOG_TRACE);
    EXPECT_TRUE(trace_event_state_on(&TRACE_ZYVA_ANON_RAM_ALLOC_EV));
    EXPECT_TRUE(trace_event_state_on(&TRACE_ZYVA_ANON_RAM_FREE_EV));
    EXPECT_FALSE(trace_event_state_on(&TRACE_ZYVA_VFREE_EV));
    // A leading minus turns the matching events off, yet the mask still carries LOG_TRACE. This
    // also leaves no event enabled for later tests, which the zero counter below confirms.
    EXPECT_EQ(zyva_str_to_log_mask("trace:-zyva_*"), LOG_TRACE);
    EXPECT_FALSE(trace_event_state_on(&TRACE_ZYVA_MEMALIGN_EV));
    EXPECT_EQ(trace_enabled_pairs.load(), 0u);
}

TEST_F(LogTest, UsageText)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    zyva_print_log_usage(f);
    // The stream must be closed before buf and len are read, since open_memstream brings them up
    // to date only on a flush or close. The buffer then belongs to the caller and is released with
    // free.
    fclose(f);
    std::string text(buf, len);
    free(buf);
    EXPECT_THAT(text, testing::StartsWith(
                          "Log items (comma separated):\n"
                          "out_asm         show generated host assembly code for each compiled TB\n"
                          "in_asm          show target assembly code for each compiled TB\n"));
    EXPECT_THAT(text, HasSubstr("\nguest_errors    log when the guest OS does something invalid "
                                "(eg accessing a\nnon-existent register)\n"));
    EXPECT_THAT(text, testing::EndsWith(
                          "nochain         do not chain compiled TBs so that \"exec\" and \"cpu\" "
                          "show\ncomplete traces\n"
                          "trace:PATTERN   enable trace events\n"
                          "\nUse \"-d trace:help\" to get a list of trace events.\n\n"));
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // One heading, 15 items, 2 extra breaks inside help texts, the trace line, and 3 newlines
    // around the closing hint make 22.
    EXPECT_EQ(lines, 1u + 15u + 2u + 1u + 3u); // two help texts span two lines
}

TEST_F(LogTest, FileNameWithProcessId)
{
    std::string name = path("log%d.txt");
    // The %d in the name becomes the process id. Both names go through path(), but only this one
    // should exist afterwards.
    std::string expect = path("log" + std::to_string(getpid()) + ".txt");
    zyva_set_log_filename(name.c_str(), &error_abort);
    zyva_log("hello %d\n", 42);
    // The file is read back through a separate stream, so buffered text has to be pushed out
    // first.
    zyva_log_flush();
    EXPECT_EQ(read_file(expect), "hello 42\n");
}

TEST_F(LogTest, BadFileNameKeepsTheOpenStream)
{
    std::string good = path("good");
    zyva_set_log_filename(good.c_str(), &error_abort);
    // The names cover a wrong conversion, two %d, a lone percent sign at the end, and a wrong
    // conversion ahead of a valid %d.
    for (const char *bad : {"log%s", "a%d%d", "a%", "%x%d"}) {
        Error *err = nullptr;
        zyva_set_log_filename(bad, &err);
        EXPECT_EQ(take_error(err), std::string("Bad logfile format: ") + bad);
    }
    // zyva_log returns the number of characters printed: ten and the newline make 11. A lost
    // stream would give 0.
    EXPECT_EQ(zyva_log("still here\n"), 11);
    zyva_log_flush();
    EXPECT_EQ(read_file(good), "still here\n");
}

TEST_F(LogTest, AFileThatCannotBeOpenedKeepsTheOpenStream)
{
    std::string good = path("good");
    zyva_set_log_filename(good.c_str(), &error_abort);
    ASSERT_EQ(zyva_log("first\n"), 6);
    // The parent directory is never created, so the open fails with ENOENT whatever rights the
    // test runs with.
    std::string missing = path("no-such-dir") + "/log";
    Error *err = nullptr;
    zyva_set_log_filename(missing.c_str(), &err);
    EXPECT_EQ(take_error(err), "Could not open '" + missing + "': No such file or directory");
    EXPECT_EQ(zyva_log("still here\n"), 11);
    zyva_log_flush();
    EXPECT_EQ(read_file(good), "first\nstill here\n");

    // A name that opens takes over; what was logged stays in the old file.
    std::string next = path("next");
    zyva_set_log_filename(next.c_str(), &error_abort);
    zyva_log("moved\n");
    zyva_log_flush();
    EXPECT_EQ(read_file(good), "first\nstill here\n");
    EXPECT_EQ(read_file(next), "moved\n");
}

TEST_F(LogTest, RecordsOfTwoThreadsDoNotInterleave)
{
    std::string file = path("records");
    zyva_set_log_filename(file.c_str(), &error_abort);
    // Holds the second thread back until A1 is written under the lock, so record A is sure to come
    // first.
    std::atomic<bool> first_line_out{false};
    std::thread other([&] {
        while (!first_line_out) {
            std::this_thread::yield();
        }
        zyva_log_lock();
        zyva_log("B1\n");
        zyva_log("B2\n");
        zyva_log_unlock();
    });
    zyva_log_lock();
    zyva_log("A1\n");
    first_line_out = true;
    // The other record waits meanwhile; the lock nests within a record.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // If this inner unlock released the lock outright, the waiting thread could slip B1 in before
    // A3. Only the outermost unlock may let it go.
    zyva_log_lock();
    zyva_log("A2\n");
    zyva_log_unlock();
    zyva_log("A3\n");
    zyva_log_unlock();
    other.join();
    zyva_log_flush();
    EXPECT_EQ(read_file(file), "A1\nA2\nA3\nB1\nB2\n");
}

TEST_F(LogTest, NoStreamPrintsNothing)
{
    zyva_log_close();
    EXPECT_EQ(zyva_logfile.load(), nullptr);
    EXPECT_EQ(zyva_log("lost\n"), 0);
}

// The three forms differ in which end they fix. 0x1000+0x100 starts at 0x1000 and ends at 0x10ff,
// 0x1000-0x100 ends at 0x1000 and starts at 0xf01, and 0x1000..0x2000 includes both ends. Numbers
// follow C prefixes, so 010..011 means 8 to 9. A range may end at the top address but not run past
// it or below 0.
TEST_F(LogTest, AddressFilterRanges)
{
    const uint64_t top = UINT64_MAX;
    const struct {
        const char *spec;
        // Empty means that no error is expected, matching what take_error returns for null.
        const char *error;
        // Addresses inside and just outside the filter.
        std::vector<uint64_t> in;
        std::vector<uint64_t> out;
    } cases[] = {
        {"0x1000+0x100", "", {0x1000, 0x10ff}, {0xfff, 0x1100}},
        {"0x1000-0x100", "", {0xf01, 0x1000}, {0xf00, 0x1001}},
        {"0x1000..0x2000", "", {0x1000, 0x2000}, {0xfff, 0x2001}},
        {"4096+1,010..011", "", {0x1000, 8, 9}, {0xfff, 0x1001, 7, 10}},
        {"5..5", "", {5}, {4, 6}},
        {"0xffffffffffffffff+1", "", {top}, {top - 1}},
        {"0..0xffffffffffffffff", "", {0, top}, {}},
        {"0x2000..0x1000", "Invalid range", {}, {0x1000, 0x2000}},
        // A size of 0 is no range, not one that wraps to cover everything.
        {"0+0", "Invalid range", {}, {0, 1, top}},
        {"0-0", "Invalid range", {}, {0, top}},
        {"5+0", "Invalid range", {}, {4, 5}},
        {"0xfffffffffffffff0+0x20", "Invalid range", {}, {top, 0}},
        {"0x10-0x20", "Invalid range", {}, {0, 0x10, top}},
        {"5", "Bad range specifier", {}, {5}},
        {"x+1", "Invalid number to the left of +", {}, {}},
        {"+1", "Invalid number to the left of +", {}, {}},
        {"1+x", "Invalid number to the right of +", {}, {1}},
        {"1-", "Invalid number to the right of -", {}, {1}},
        {"1..2x", "Invalid number to the right of ..", {}, {1}},
        {"1 ..2", "Invalid number to the left of ..", {}, {1}},
        // The ranges before a failing item stay in force.
        {"0x10+2,bogus,0x20+1", "Bad range specifier", {0x10, 0x11}, {0x12, 0x20}},
        // An empty list passes nothing.
        {"", "", {}, {0, top}},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        // Each call replaces the previous filter, so a row is judged by its own ranges alone.
        zyva_set_dfilter_ranges(c.spec, &err);
        EXPECT_EQ(take_error(err), c.error) << c.spec;
        for (uint64_t a : c.in) {
            EXPECT_TRUE(zyva_log_in_addr_range(a)) << c.spec << " holds " << a;
        }
        for (uint64_t a : c.out) {
            EXPECT_FALSE(zyva_log_in_addr_range(a)) << c.spec << " lacks " << a;
        }
    }
}

TEST_F(LogTest, SetLogAlwaysKeepsTheTraceBit)
{
    std::string name = path("mask");
    zyva_set_log_filename(name.c_str(), &error_abort);
    zyva_set_log(0);
    // Even a mask of 0 is stored with LOG_TRACE added.
    EXPECT_EQ(zyva_loglevel.load(), LOG_TRACE);
    EXPECT_TRUE(zyva_log_mask_has(LOG_TRACE));
    EXPECT_FALSE(zyva_log_mask_has(CPU_LOG_INT | LOG_GUEST_ERROR));
    zyva_set_log(CPU_LOG_INT);
    // The check is true when at least one of the given bits is set; LOG_GUEST_ERROR is not set
    // here.
    EXPECT_TRUE(zyva_log_mask_has(CPU_LOG_INT | LOG_GUEST_ERROR));
    // The stream stays open.
    EXPECT_NE(zyva_logfile.load(), nullptr);
}

// Each in a fresh process (threadsafe style reruns the test from the start),
// so that no earlier test has opened the log or set a filter.

// Opens name twice around two prints; exits 0 when the file holds just
// them, the old contents truncated by the first open.
void open_twice_and_exit()
{
    char *dir = g_dir_make_tmp("test-log-XXXXXX", nullptr);
    std::string name = std::string(dir) + "/log";
    // The temporary stream closes at the end of this statement, so the old contents are in the
    // file before the log opens it.
    std::ofstream(name) << "old contents\n";
    zyva_set_log_filename(name.c_str(), &error_abort);
    zyva_log("one\n");
    zyva_set_log_filename(name.c_str(), &error_abort);
    zyva_log("two\n");
    zyva_log_close();
    // The verdict is taken before the file is removed, and the exit status carries it to the
    // parent.
    bool ok = read_file(name) == "one\ntwo\n";
    unlink(name.c_str());
    rmdir(dir);
    exit(ok ? 0 : 1);
}

TEST(LogDeathTest, FirstOpenTruncatesLaterOpensAppend)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(open_twice_and_exit(), testing::ExitedWithCode(0), testing::IsEmpty());
}

TEST(LogDeathTest, FileThatCannotBeOpenedEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string name = "/nonexistent-zyva-test-dir/log";
    // Requires a normal exit with status 1, not death by a signal, and the file name with the
    // system's reason on stderr.
    EXPECT_EXIT(zyva_set_log_filename(name.c_str(), &error_abort), testing::ExitedWithCode(1),
                name + ": " + strerror(ENOENT));
}

TEST(LogDeathTest, WithoutAFileTheLogIsStderrAndTraceLinesShow)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Events must be registered before the child can enable zyva_vfree by name.
    register_events_once();
    // The pattern is anchored at both ends, so stderr must hold this one trace line and nothing
    // else. "(nil)" is how glibc prints a null pointer.
    EXPECT_EXIT(
        {
            zyva_set_log(0);
            trace_apply_event_spec("zyva_vfree");
            trace_zyva_vfree(nullptr);
            exit(zyva_logfile.load() == stderr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^[0-9]+@[0-9]+\\.[0-9]{6}:zyva_vfree ptr \\(nil\\)\n$");
}

TEST(LogDeathTest, StderrIsNeverClosed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Closing the log only clears zyva_logfile when the stream is stderr; the line printed
    // afterwards must still get through.
    EXPECT_EXIT(
        {
            zyva_set_log(0);
            zyva_log_close();
            fprintf(stderr, "stderr works\n");
            exit(zyva_logfile.load() == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^stderr works\n$");
}

// A filter that was never set passes every address, while one set from an empty list passes none.
// AddressFilterRanges leaves the latter behind, hence the fresh process.
TEST(LogDeathTest, NoFilterPassesEverything)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = zyva_log_in_addr_range(0) && zyva_log_in_addr_range(UINT64_MAX);
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), testing::IsEmpty());
}

} // namespace
