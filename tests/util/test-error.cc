// Error records: setters, propagation, prefixes, hints, copies and the two
// special destinations.
#include "util/osdep.h"
#include "util/error.h"
#include "util/error-report.h"
#include "capture-monitor.h"
#include "monitor/monitor.h"

#include <csignal>
#include <functional>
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

// The C library is the oracle for the host's error texts.
std::string with_strerror(const std::string &msg, int err)
{
    return msg + ": " + strerror(err);
}

class ErrorTest : public testing::Test {
protected:
    void SetUp() override
    {
        error_set_progname("zyva-test");
        monitor_set_cur(nullptr);
        loc_push_none(&loc_);
    }

    void TearDown() override
    {
        loc_pop(&loc_);
        monitor_set_cur(nullptr);
    }

    Location loc_;
};

TEST_F(ErrorTest, SettersBuildMessageAndClass)
{
    const struct {
        const char *name;
        std::function<void(Error **)> set;
        ErrorClass err_class;
        std::string msg;
    } cases[] = {
        { "error_set", [](Error **e) { error_set(e, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", "d0"); },
          ERROR_CLASS_DEVICE_NOT_FOUND, "Device 'd0' not found" },
        { "error_set other class", [](Error **e) { error_set(e, ERROR_CLASS_COMMAND_NOT_FOUND, "cmd"); },
          ERROR_CLASS_COMMAND_NOT_FOUND, "cmd" },
        { "error_set_generic", [](Error **e) { error_set_generic(e, "bad value %d", -3); },
          ERROR_CLASS_GENERIC_ERROR, "bad value -3" },
        { "errno 0 appends nothing", [](Error **e) { error_set_errno(e, 0, "op %s", "x"); },
          ERROR_CLASS_GENERIC_ERROR, "op x" },
        { "errno text appended", [](Error **e) { error_set_errno(e, ENOENT, "open %s", "a"); },
          ERROR_CLASS_GENERIC_ERROR, with_strerror("open a", ENOENT) },
        { "unknown errno", [](Error **e) { error_set_errno(e, 4321, "odd"); },
          ERROR_CLASS_GENERIC_ERROR, with_strerror("odd", 4321) },
        { "file open", [](Error **e) { error_set_file_open(e, EACCES, "/tmp/f.img"); },
          ERROR_CLASS_GENERIC_ERROR, with_strerror("Could not open '/tmp/f.img'", EACCES) },
        { "system code 0", [](Error **e) { error_set_win32(e, 0, "sys %d", 1); },
          ERROR_CLASS_GENERIC_ERROR, "sys 1" },
        { "system code text", [](Error **e) { error_set_win32(e, EIO, "sys %d", 2); },
          ERROR_CLASS_GENERIC_ERROR, with_strerror("sys 2", EIO) },
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        errno = ERANGE;
        c.set(&err);
        EXPECT_EQ(errno, ERANGE) << c.name;
        ASSERT_NE(err, nullptr) << c.name;
        EXPECT_EQ(error_get_class(err), c.err_class) << c.name;
        EXPECT_EQ(error_get_message(err), c.msg) << c.name;
        error_free(err);
    }
}

TEST_F(ErrorTest, SettersWithNullDestinationBuildNothingAndKeepErrno)
{
    const std::function<void()> setters[] = {
        [] { error_set(nullptr, ERROR_CLASS_DEVICE_NOT_ACTIVE, "x"); },
        [] { error_set_generic(nullptr, "x %d", 1); },
        [] { error_set_errno(nullptr, EINVAL, "x"); },
        [] { error_set_file_open(nullptr, ENOENT, "f"); },
        [] { error_set_win32(nullptr, EIO, "x"); },
        [] { error_prepend(nullptr, "p: "); },
        [] { error_append_hint(nullptr, "h\n"); },
    };
    for (const auto &set : setters) {
        errno = EDOM;
        EXPECT_EQ(capture_stderr(set), "");
        EXPECT_EQ(errno, EDOM);
    }
}

void setv_with_suffix(Error **errp, const char *fmt, ...) ZYVA_PRINTF(2, 3);

void setv_with_suffix(Error **errp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, __FILE__, __LINE__, __func__, ERROR_CLASS_DEVICE_NOT_ACTIVE, fmt, ap,
               "the suffix");
    va_end(ap);
}

TEST_F(ErrorTest, SetvAddsSuffix)
{
    Error *err = nullptr;
    setv_with_suffix(&err, "n=%u", 7u);
    EXPECT_STREQ(error_get_message(err), "n=7: the suffix");
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_ACTIVE);
    error_free(err);
}

TEST_F(ErrorTest, PropagateMovesOrDropsTheLocalError)
{
    // A null local error leaves the destination as it was.
    Error *dst = nullptr;
    error_propagate(&dst, nullptr);
    EXPECT_EQ(dst, nullptr);

    // An empty destination takes the record itself.
    Error *local = nullptr;
    error_set_generic(&local, "first");
    Error *first = local;
    error_propagate(&dst, local);
    EXPECT_EQ(dst, first);

    // The first error wins; the second is freed (the leak checker of the
    // sanitizer build would report it otherwise).
    local = nullptr;
    error_set_generic(&local, "second");
    error_propagate(&dst, local);
    EXPECT_EQ(dst, first);
    EXPECT_STREQ(error_get_message(dst), "first");

    // No destination: the error is dropped.
    local = nullptr;
    error_set_generic(&local, "third");
    error_propagate(nullptr, local);

    error_free_and_clear(&dst);
    EXPECT_EQ(dst, nullptr);
}

TEST_F(ErrorTest, PrependTwicePutsLatestFirst)
{
    Error *err = nullptr;
    error_set_generic(&err, "disk full");
    error_prepend(&err, "write %s: ", "a.img");
    error_prepend(&err, "job %d: ", 4);
    EXPECT_STREQ(error_get_message(err), "job 4: write a.img: disk full");
    error_free(err);
}

TEST_F(ErrorTest, ReportErrPrintsMessageThenHintVerbatim)
{
    Error *err = nullptr;
    error_set_generic(&err, "no such %s", "thing");
    errno = EBADF;
    error_append_hint(&err, "Try %s\n", "this");
    error_append_hint(&err, "or that");
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(capture_stderr([err] { error_report_err(err); }),
              "zyva-test: no such thing\nTry this\nor that");

    err = nullptr;
    error_set_generic(&err, "careful");
    EXPECT_EQ(capture_stderr([err] { warn_report_err(err); }), "zyva-test: warning: careful\n");
}

TEST_F(ErrorTest, ReportfErrPrependsContext)
{
    const char *const argv[] = { "-m", "lots" };
    loc_set_cmdline(argv, 0, 2);
    Error *err = nullptr;
    error_set_generic(&err, "not a size");
    error_append_hint(&err, "hint\n");
    EXPECT_EQ(capture_stderr([err] { error_reportf_err(err, "option %s: ", "-m"); }),
              "zyva-test: -m lots: option -m: not a size\nhint\n");

    err = nullptr;
    error_set_generic(&err, "ignored");
    EXPECT_EQ(capture_stderr([err] { warn_reportf_err(err, "%d: ", 5); }),
              "zyva-test: -m lots: warning: 5: ignored\n");
}

TEST_F(ErrorTest, HintDroppedWhileMachineProtocolMonitorIsCurrent)
{
    CaptureMonitor zmp(CaptureMonitor::MachineProtocol);
    monitor_set_cur(zmp.get());
    Error *err = nullptr;
    error_set_generic(&err, "refused");
    error_append_hint(&err, "a hint\n");
    EXPECT_EQ(capture_stderr([err] { error_report_err(err); }), "refused\n");
    EXPECT_EQ(zmp.out(), "");

    // A human monitor gets both, without the program name.
    CaptureMonitor human;
    monitor_set_cur(human.get());
    err = nullptr;
    error_set_generic(&err, "refused");
    error_append_hint(&err, "a hint\n");
    EXPECT_EQ(capture_stderr([err] { error_report_err(err); }), "");
    EXPECT_EQ(human.out(), "refused\r\na hint\r\n");
}

TEST_F(ErrorTest, CopyKeepsEverythingAndOwnsItsTexts)
{
    Error *err = nullptr;
    error_set(&err, ERROR_CLASS_DEVICE_NOT_FOUND, "gone");
    error_append_hint(&err, "look elsewhere\n");
    Error *copy = error_copy(err);
    error_free(err);
    EXPECT_EQ(error_get_class(copy), ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_EQ(capture_stderr([copy] { error_report_err(copy); }),
              "zyva-test: gone\nlook elsewhere\n");

    err = nullptr;
    error_set_generic(&err, "bare");
    copy = error_copy(err);
    error_free(err);
    EXPECT_EQ(capture_stderr([copy] { error_report_err(copy); }), "zyva-test: bare\n");
}

TEST_F(ErrorTest, FreeIgnoresNull)
{
    error_free(nullptr);
}

using ErrorDeathTest = ErrorTest;

TEST_F(ErrorDeathTest, FatalPrintsWithLocationAndExitsWithOne)
{
    const char *const argv[] = { "-drive", "if=bogus" };
    loc_set_cmdline(argv, 0, 2);
    EXPECT_EXIT(error_set_generic(&error_fatal, "bad interface %s", "bogus"),
                testing::ExitedWithCode(1), "^zyva-test: -drive if=bogus: bad interface bogus\n$");

    EXPECT_EXIT(
        {
            Error *local = nullptr;
            error_set_generic(&local, "late");
            error_append_hint(&local, "a hint");
            error_propagate(&error_fatal, local);
        },
        testing::ExitedWithCode(1), "^zyva-test: -drive if=bogus: late\na hint$");
}

TEST_F(ErrorDeathTest, AbortPrintsRaisingSiteThenMessage)
{
    auto raise_here = [](Error **errp) {
        error_set_generic_internal(errp, __FILE__, __LINE__, "raise_here", "boom %d", 9);
    };
    int line = __LINE__ - 2;
    std::string want = "^Unexpected error in raise_here\\(\\) at [^\n]*test-error\\.cc:" +
                       std::to_string(line) + ":\nzyva-test: boom 9\n$";
    EXPECT_EXIT(raise_here(&error_abort), testing::KilledBySignal(SIGABRT), want);

    // The setter macros supply the caller's own site.
    int macro_line = __LINE__ + 1;
    EXPECT_EXIT(error_set_generic(&error_abort, "direct"), testing::KilledBySignal(SIGABRT),
                "^Unexpected error in TestBody\\(\\) at [^\n]*test-error\\.cc:" +
                    std::to_string(macro_line) + ":\nzyva-test: direct\n$");

    // Propagating reports the site where the error was raised, kept by a copy.
    Error *err = nullptr;
    raise_here(&err);
    Error *copy = error_copy(err);
    error_free(err);
    EXPECT_EXIT(error_propagate(&error_abort, copy), testing::KilledBySignal(SIGABRT), want);
    error_free(copy);
}

TEST_F(ErrorDeathTest, ContractViolationsAreAssertions)
{
    Error *err = nullptr;
    error_set_generic(&err, "held");
    EXPECT_DEATH(error_set_generic(&err, "again"), "\\*errp == NULL");

    Error *empty = nullptr;
    EXPECT_DEATH(error_append_hint(&empty, "h"), "err && errp != &error_abort");
    EXPECT_DEATH(error_append_hint(&error_abort, "h"), "err && errp != &error_abort");
    EXPECT_DEATH(error_append_hint(&error_fatal, "h"), "err && errp != &error_abort");
    EXPECT_DEATH(error_prepend(&empty, "p"), "assertion failed: \\(err\\)");
    EXPECT_DEATH(error_free_and_clear(&empty), "errp && \\*errp");
    EXPECT_DEATH(error_free_and_clear(nullptr), "errp && \\*errp");
    error_free(err);
}

} // namespace
