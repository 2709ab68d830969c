// Host glue: the process-id file, memory locking, the data directories and
// the file search, and the real-time clock's options.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "sysemu/datadir.h"
#include "sysemu/host-glue.h"
#include "sysemu/option-groups.h"
#include "sysemu/rtc-options.h"
#include "sysemu/sysemu.h"
#include "util/config-file.h"
#include "util/option.h"

namespace {

class TempDir {
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/zyva-glue-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string file(const std::string &name, const char *contents = "x") const
    {
        std::string p = path_ + "/" + name;
        gchar *dir = g_path_get_dirname(p.c_str());
        g_mkdir_with_parents(dir, 0755);
        g_free(dir);
        EXPECT_TRUE(g_file_set_contents(p.c_str(), contents, -1, nullptr));
        return p;
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

std::string read_file(const std::string &path)
{
    gchar *text = nullptr;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr));
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

TEST(PidFile, ReplacesALongerStaleFile)
{
    TempDir dir;
    std::string pidfile = dir.file("zyva.pid", "123456789012345678901234567890\n");
    ASSERT_EQ(zyva_create_pidfile(pidfile.c_str()), 0);
    EXPECT_EQ(read_file(pidfile), std::to_string(getpid()) + "\n");
}

TEST(PidFile, UnwritablePlaceFails)
{
    errno = 0;
    EXPECT_EQ(zyva_create_pidfile("/no/such/dir/zyva.pid"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Realtime, LockingMemoryIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enable_mlock = false;
    realtime_init();
    enable_mlock = true;
    EXPECT_EXIT(realtime_init(), ::testing::ExitedWithCode(1), "locking memory failed");
    enable_mlock = false;
}

// The data directories are process-wide: one test walks through them.
TEST(DataDirs, SearchOrderDuplicatesAndLimit)
{
    TempDir a, b;
    std::string in_b = b.file("bios.bin");
    std::string keymap = a.file("keymaps/fr");
    std::string in_both_a = a.file("both.rom");
    b.file("both.rom");

    zyva_add_data_dir(a.path().c_str());
    zyva_add_data_dir(a.path().c_str());
    zyva_add_data_dir(nullptr);
    zyva_add_data_dir(b.path().c_str());
    int n;
    const char *const *dirs = zyva_data_dirs(&n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(dirs[0], a.path());
    EXPECT_EQ(dirs[1], b.path());

    char *f = zyva_find_file(ZYVA_FILE_TYPE_BIOS, "bios.bin");
    EXPECT_EQ(f, b.path() + "/bios.bin");
    g_free(f);
    f = zyva_find_file(ZYVA_FILE_TYPE_BIOS, "both.rom");
    EXPECT_EQ(f, in_both_a); // the first directory wins
    g_free(f);
    f = zyva_find_file(ZYVA_FILE_TYPE_KEYMAP, "fr");
    EXPECT_EQ(f, a.path() + "/keymaps/fr");
    g_free(f);
    EXPECT_EQ(zyva_find_file(ZYVA_FILE_TYPE_BIOS, "fr"), nullptr);
    EXPECT_EQ(zyva_find_file(ZYVA_FILE_TYPE_KEYMAP, "bios.bin"), nullptr);
    // A readable path is taken as it is, without a search.
    f = zyva_find_file(ZYVA_FILE_TYPE_KEYMAP, in_b.c_str());
    EXPECT_EQ(f, in_b);
    g_free(f);

    for (int i = 0; i < 20; i++) {
        zyva_add_data_dir(("/tmp/zyva-extra-" + std::to_string(i)).c_str());
    }
    zyva_data_dirs(&n);
    EXPECT_EQ(n, MAX_DATA_DIRS);
}

class RtcTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        zyva_add_opts(&zyva_rtc_opts);
    }
    void SetUp() override
    {
        rtc_date_offset = -1;
        rtc_utc = 1;
        rtc_clock = ZYVA_CLOCK_HOST;
    }
    static void configure(const char *text)
    {
        ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_rtc_opts, text, false);
        ASSERT_NE(opts, nullptr) << text;
        configure_rtc(opts);
        zyva_opts_del(opts);
    }
};

TEST_F(RtcTest, StartDatesSetTheGuestClock)
{
    struct Case {
        const char *text;
        int year, mon, mday, hour, min, sec;
    } cases[] = {
        {"base=2006-06-17", 106, 5, 17, 0, 0, 0},
        {"base=2006-06-17T16:01:21", 106, 5, 17, 16, 1, 21},
        {"base=1999-12-31T23:59:50", 99, 11, 31, 23, 59, 50},
        // More than 68 years from now either way: the offset passes 2^31
        // seconds.
        {"base=1950-01-01", 50, 0, 1, 0, 0, 0},
        {"base=1901-12-13T20:45:52", 1, 11, 13, 20, 45, 52},
        {"base=2100-06-15T12:00:00", 200, 5, 15, 12, 0, 0},
    };
    for (const Case &c : cases) {
        SetUp();
        configure(c.text);
        ASSERT_NE(rtc_date_offset, -1);
        struct tm tm;
        zyva_get_timedate(&tm, 0);
        // At most a second or two has passed since the option applied.
        struct tm want = {};
        want.tm_year = c.year;
        want.tm_mon = c.mon;
        want.tm_mday = c.mday;
        want.tm_hour = c.hour;
        want.tm_min = c.min;
        want.tm_sec = c.sec;
        time_t w = timegm(&want), got = timegm(&tm);
        EXPECT_GE(got, w) << c.text;
        EXPECT_LE(got, w + 2) << c.text;
        // Reading the date back as the clock reads it gives no difference.
        int64_t diff = zyva_timedate_diff(&tm);
        EXPECT_GE(diff, -2);
        EXPECT_LE(diff, 0);
    }
}

TEST_F(RtcTest, BaseAndClockChoices)
{
    configure("base=localtime,clock=vm");
    EXPECT_EQ(rtc_utc, 0);
    EXPECT_EQ(rtc_clock, ZYVA_CLOCK_VIRTUAL);
    configure("base=utc,clock=rt,driftfix=none");
    EXPECT_EQ(rtc_utc, 1);
    EXPECT_EQ(rtc_clock, ZYVA_CLOCK_REALTIME);
    EXPECT_EQ(rtc_date_offset, -1);
    // Without a start date the clock follows the host's.
    struct tm tm;
    zyva_get_timedate(&tm, 0);
    time_t now = time(nullptr);
    EXPECT_LE(std::abs(static_cast<long>(timegm(&tm) - now)), 2);
}

// A guest that sets its clock far from the host's date reads that
// difference back whole, past 2^31 seconds.
TEST_F(RtcTest, DifferenceOfADateFarFromTheHostsIsWhole)
{
    for (int year : {50, 1, 200}) {
        struct tm tm = {};
        tm.tm_year = year;
        tm.tm_mday = 1;
        time_t want = timegm(&tm) - time(nullptr);
        int64_t diff = zyva_timedate_diff(&tm);
        EXPECT_LE(std::abs(diff - int64_t(want)), 2) << year;
    }
}

TEST_F(RtcTest, LegacyStartdateAcceptsNow)
{
    configure_rtc_date_offset("2006-06-17", true);
    EXPECT_NE(rtc_date_offset, -1);
    configure_rtc_date_offset("now", true);
    EXPECT_EQ(rtc_date_offset, -1);
}

TEST_F(RtcTest, BadValuesEndTheProgram)
{
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"base=17/06/2006",
         "invalid date format\nvalid formats: '2006-06-17T16:01:21' or '2006-06-17'\n"},
        {"base=now", "invalid date format"},
        {"base=2006-06-17x", "invalid date format"},
        {"clock=xyz", "invalid option value 'xyz'"},
        {"driftfix=fast", "invalid option value 'fast'"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(configure(c.text), ::testing::ExitedWithCode(1), c.message) << c.text;
    }
}

} // namespace
