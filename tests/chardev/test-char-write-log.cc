// The write path's log file holds exactly the bytes the back-end took.
#include "util/osdep.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "capture-chardev.h"
#include "frontend-recorder.h"
#include "locked-chardev-test.h"
#include "util/main-loop.h"

namespace {

class WriteLogTest : public LockedChardevTest {
protected:
    void SetUp() override
    {
        LockedChardevTest::SetUp();
        char tmpl[] = "/tmp/zyva-chardev-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = dir_ + "/log";
    }
    void TearDown() override
    {
        LockedChardevTest::TearDown();
        unlink(log_.c_str());
        rmdir(dir_.c_str());
    }

    // A capture device taking take bytes per call, logging to log_.
    CaptureChardev *logged(int take)
    {
        ChardevCommon common{};
        common.has_logfile = true;
        common.logfile = const_cast<char *>(log_.c_str());
        ChardevBackend backend{};
        backend.type = CHARDEV_BACKEND_KIND_NULL;
        backend.u.null.data = &common;
        Chardev *chr = zyva_chardev_new("c", TYPE_CHARDEV_CAPTURE, &backend, &error_abort);
        CaptureChardev *c = CAPTURE_CHARDEV(chr);
        c->take_limit = take;
        return c;
    }

    std::string log_text()
    {
        std::ifstream in(log_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
    std::string log_;
};

TEST_F(WriteLogTest, OneAttemptLogsWhatTheBackEndTook)
{
    CaptureChardev *c = logged(3);
    FrontendRecorder fe;
    fe.bind(CHARDEV(c));
    EXPECT_EQ(fe.write("0123456789"), 3);
    EXPECT_EQ(c->writes, 1);
    EXPECT_EQ(capture_text(c), "012");
    EXPECT_EQ(log_text(), "012");
}

TEST_F(WriteLogTest, WholeWritesKeepGoingAndLogEverything)
{
    CaptureChardev *c = logged(3);
    FrontendRecorder fe;
    fe.bind(CHARDEV(c));
    EXPECT_EQ(fe.write_all("0123456789"), 10);
    EXPECT_EQ(c->writes, 4);
    EXPECT_EQ(log_text(), "0123456789");
}

TEST_F(WriteLogTest, WritesWithoutAFrontEndAreLoggedToo)
{
    CaptureChardev *c = logged(0);
    EXPECT_EQ(zyva_chr_write(CHARDEV(c), reinterpret_cast<const uint8_t *>("xyz"), 3, false), 3);
    EXPECT_EQ(log_text(), "xyz");
}

} // namespace
