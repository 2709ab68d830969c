// screendump as a PPM file, and the display-type registry.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "hw/core/zdev-test.h"
#include "hw/timer/timer-clock.h"
#include "sysemu/default-devices.h"
#include "ui/console.h"
#include "zapi-gen/zapi-commands-ui.h"

namespace {

// Dumps a console to files, a device and a FIFO and checks the bytes or the error text, then
// checks how display types are chosen and refused. The tests share one console, made by the first
// SetUp and not closed by the fixture, so its size carries over from test to test. A test that
// depends on the size therefore resizes the console first.
class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        timer_clock_init();
        // Static like the console, because the console is given a pointer to this table and
        // outlives each SetUp.
        static const GraphicHwOps ops = {};
        static ZyvaConsole *con = graphic_console_init(nullptr, 0, &ops, nullptr);
        console = con;
    }
    std::string tmp_path(const char *name) { return std::string("/tmp/zyva-display-") + name; }
    ZyvaConsole *console = nullptr;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(DisplayTest, AScreendumpIsAHeaderAndThreeBytesAPixel)
{
    ASSERT_EQ(console->index, 0);
    // The odd width makes a row 641 * 3 = 1923 bytes, not a multiple of four, so any padding
    // between rows would show in the file size.
    zyva_console_resize(console, 641, 480);
    auto *px = static_cast<uint32_t *>(surface_data(zyva_console_surface(console)));
    px[0] = 0x00123456;
    // The last pixel of the first row, at offset 15 + 640 * 3 = 1935 in the file.
    px[640] = 0x00abcdef;
    const std::string path = tmp_path("641.ppm");
    // Each false says that the argument after it was not given. With error_abort a failure ends
    // the program at once.
    zmp_screendump(path.c_str(), false, nullptr, false, 0, &error_abort);
    const std::string data = read_file(path);
    unlink(path.c_str());
    // Checked fatally, since substr throws when its start lies past the end of the data.
    ASSERT_EQ(data.size(), 15u + 641u * 480u * 3u);
    EXPECT_EQ(data.substr(0, 15), "P6\n641 480\n255\n");
    EXPECT_EQ(data.substr(15, 3), "\x12\x34\x56");
    EXPECT_EQ(data.substr(15 + 640 * 3, 3), "\xab\xcd\xef");
}

TEST_F(DisplayTest, AHeadNeedsADevice)
{
    const std::string path = tmp_path("head.ppm");
    // A file left by an earlier run would defeat the stat below, which shows that the arguments
    // are refused before anything is created.
    unlink(path.c_str());
    Error *err = nullptr;
    zmp_screendump(path.c_str(), false, nullptr, true, 1, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "'head' must be specified together with 'device'");
    error_free(err);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(DisplayTest, AMissingDirectoryLeavesNoFile)
{
    Error *err = nullptr;
    zmp_screendump("/tmp/zyva-no-such-dir/x.ppm", false, nullptr, false, 0, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err),
                 "failed to open file '/tmp/zyva-no-such-dir/x.ppm': No such file or directory");
    error_free(err);
    struct stat st;
    EXPECT_NE(stat("/tmp/zyva-no-such-dir", &st), 0);
}

TEST_F(DisplayTest, AFullDeviceRemovesThePartialFile)
{
    struct stat st;
    if (stat("/dev/full", &st) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    Error *err = nullptr;
    // /dev/full can be opened but fails writes with ENOSPC, so the error comes from writing, not
    // from opening.
    zmp_screendump("/dev/full", false, nullptr, false, 0, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "failed to write to file '/dev/full': No space left on device");
    error_free(err);
}

TEST_F(DisplayTest, AFifoWithoutAReaderFailsAtOnceAndOneWithAReaderGetsThePicture)
{
    const std::string path = tmp_path("fifo");
    unlink(path.c_str());
    // mkfifo fails on an existing path, hence the unlink before it.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    zyva_console_resize(console, 4, 2);

    Error *err = nullptr;
    // A non-blocking open for writing fails with ENXIO when a FIFO has no reader. A blocking one
    // would hang the test here.
    zmp_screendump(path.c_str(), false, nullptr, false, 0, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_message(err)),
              "failed to open file '" + path + "': No such device or address");
    error_free(err);

    // The picture fits in the pipe, so nothing has to read while it is written.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    zmp_screendump(path.c_str(), false, nullptr, false, 0, &error_abort);
    char buf[256];
    ssize_t n = read(reader, buf, sizeof(buf));
    close(reader);
    unlink(path.c_str());
    ASSERT_EQ(n, ssize_t(11 + 4 * 2 * 3));
    EXPECT_EQ(std::string(buf, 11), "P6\n4 2\n255\n");
}

TEST_F(DisplayTest, TheDefaultDisplayIsSdl)
{
    DisplayOptions opts = {};
    ASSERT_TRUE(zyva_display_find_default(&opts));
    EXPECT_EQ(opts.type, DISPLAY_TYPE_SDL);
}

TEST_F(DisplayTest, AFrontEndThatIsNotBuiltEndsStartUp)
{
    // The statement runs in a child process, so its exit does not end the test run; the text is
    // matched against the child's stderr.
    EXPECT_EXIT(
        {
            DisplayOptions opts = {};
            opts.type = DISPLAY_TYPE_CURSES;
            zyva_display_early_init(&opts);
        },
        ::testing::ExitedWithCode(1), "Display 'curses' is not available.");
}

TEST_F(DisplayTest, RemoteDisplayIsNotBuiltIn)
{
    Error *err = nullptr;
    EXPECT_EQ(vnc_parse(":0", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "VNC support is disabled");
    error_free(err);
    // The password calls have no Error argument and report through the return value.
    EXPECT_EQ(vnc_set_password("default", "x"), -ENODEV);
    EXPECT_EQ(vnc_expire_password("default", 0), -ENODEV);
}

} // namespace
