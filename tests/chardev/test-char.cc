// The character device core: the write path and its log, delivery to the
// front end, record and replay, creation and the "/chardevs" container,
// the machine-done hook and timers.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "char-fixture.h"
#include "replay-session.h"
#include "sysemu/runstate.h"
#include "sysemu/replay.h"

namespace {

// Drives a fixture character device from both sides and checks what reaches the back-end, the log,
// the front end and the replay log. The device answers each write attempt from write_script and
// keeps the bytes it took in written; once the script is empty it takes whatever it is offered.
// with_log, path and contents make a device with a log file and read that file back. Unlabelled
// devices belong to the test and end with object_unref, while labelled ones belong to the
// container and end with object_unparent. Tests that exit or finalize process-wide state run in a
// child process.
class CharCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        char_test_init();
        dir_ = g_dir_make_tmp("zyva-char-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override
    {
        // These three globals outlive the test object, so a value left behind would change how the
        // next test's devices open or write.
        replay_mode = REPLAY_MODE_NONE;
        fixture_open_error = nullptr;
        fixture_open_closed = false;
        // rmdir removes only an empty directory, so the files go first. A registered file that was
        // never created merely makes unlink fail, and that result is ignored.
        for (const std::string &f : files_) {
            unlink(f.c_str());
        }
        rmdir(dir_);
        g_free(dir_);
    }

    // Handing out a name also registers it for removal in TearDown, so a file created under dir_
    // by any other route would keep the directory from being removed.
    std::string path(const char *name)
    {
        std::string p = std::string(dir_) + "/" + name;
        files_.push_back(p);
        return p;
    }

    // A fixture opened with a log file.
    Chardev *with_log(const std::string &log, bool append = false, Error **errp = &error_abort)
    {
        // Both structures are locals and logfile points into the caller's string, so they are good
        // only for the duration of the creation call below.
        ChardevBackend backend = {};
        ChardevCommon common = {};
        common.has_logfile = true;
        common.logfile = const_cast<char *>(log.c_str());
        common.has_logappend = true;
        common.logappend = append;
        // The kind says null although a fixture is made: the type name passed to zyva_chardev_new
        // picks the class, and the null kind is just a carrier for the common log options.
        backend.type = CHARDEV_BACKEND_KIND_NULL;
        backend.u.null.data = &common;
        return zyva_chardev_new(nullptr, TYPE_CHARDEV_FIXTURE, &backend, errp);
    }

    static std::string contents(const std::string &file)
    {
        gchar *text = nullptr;
        gsize len = 0;
        if (!g_file_get_contents(file.c_str(), &text, &len, nullptr)) {
            // A distinct text lets a comparison tell a log that was never created from one that is
            // empty.
            return "<missing>";
        }
        // The string is built from the length, so a zero byte in the log would not cut it short.
        std::string s(text, len);
        g_free(text);
        return s;
    }

    char *dir_ = nullptr;
    std::vector<std::string> files_;
};

int write_str(Chardev *chr, const std::string &s, bool all)
{
    return zyva_chr_write(chr, reinterpret_cast<const uint8_t *>(s.data()), int(s.size()), all);
}

// The log holds exactly the bytes the back-end took, written straight to
// the device or through a front end, in one attempt or whole.
TEST_F(CharCore, TheLogHoldsWhatTheBackendTook)
{
    enum class Via { Device, FrontEnd };
    struct Write {
        const char *text;
        bool whole;
        int returned;
    };
    struct Case {
        const char *name;
        Via via;
        std::deque<int> script; // the back-end's answers
        std::vector<Write> writes;
        const char *taken;  // by the back-end, and so in the log
        size_t script_left; // answers not asked for
    };
    // An answer is the most one attempt takes. The whole write of 10 bytes under answers of 3 goes
    // 3, 3, 3, 1 and uses four of them, so five answers leave none after an earlier single attempt
    // and one without it. With an empty script "hello" is taken at once.
    const Case cases[] = {
        {"without a front end", Via::Device, {}, {{"hello", false, 5}}, "hello", 0},
        {"one attempt", Via::Device, {3, 3}, {{"0123456789", false, 3}}, "012", 1},
        // Whole mode keeps going until every byte is taken.
        {"one attempt, then a whole write",
         Via::Device,
         {3, 3, 3, 3, 3},
         {{"0123456789", false, 3}, {"abcdefghij", true, 10}},
         "012abcdefghij",
         0},
        {"front end, one attempt", Via::FrontEnd, {3, 3}, {{"0123456789", false, 3}}, "012", 1},
        {"front end, whole",
         Via::FrontEnd,
         {3, 3, 3, 3, 3},
         {{"0123456789", true, 10}},
         "0123456789",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = path(c.name);
        Chardev *chr = with_log(log);
        *fixture(chr)->write_script = c.script;
        FrontendRecorder fe;
        if (c.via == Via::FrontEnd) {
            fe.bind(chr);
        }
        for (const Write &w : c.writes) {
            int n = c.via == Via::Device ? write_str(chr, w.text, w.whole)
                    : w.whole            ? fe.write_all(w.text)
                                         : fe.write(w.text);
            EXPECT_EQ(n, w.returned) << w.text;
        }
        EXPECT_EQ(*fixture(chr)->written, c.taken);
        EXPECT_EQ(contents(log), c.taken);
        EXPECT_EQ(fixture(chr)->write_script->size(), c.script_left);
        // The recorder is unbound before the device goes. This also runs for the cases that wrote
        // to the device directly and never bound it.
        zyva_chr_fe_deinit(&fe.fe, false);
        object_unref(OBJECT(chr));
    }
}

TEST_F(CharCore, EagainIsRetriedOnlyInWholeMode)
{
    Chardev *chr = new_fixture();
    *fixture(chr)->write_script = {-EAGAIN, -EAGAIN, 2};
    // The two EAGAIN answers cost nothing but a retry, the third takes "xy", and the empty script
    // then takes "z", which makes 3.
    EXPECT_EQ(write_str(chr, "xyz", true), 3);
    EXPECT_EQ(*fixture(chr)->written, "xyz");

    *fixture(chr)->write_script = {-EAGAIN};
    // Cleared first so that the EAGAIN checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(write_str(chr, "q", false), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Other errors end even a whole write, after what was taken.
    *fixture(chr)->write_script = {1, -EIO};
    // The result is -1 even though "u" was taken before EIO, so a caller cannot learn the partial
    // count from it. The "q" refused above is missing from written for the same reason: an EAGAIN
    // attempt takes no byte.
    EXPECT_EQ(write_str(chr, "uvw", true), -1);
    EXPECT_EQ(*fixture(chr)->written, "xyzu");
    object_unref(OBJECT(chr));
}

TEST_F(CharCore, BaseClassDiscardsEveryByte)
{
    Chardev *chr = zyva_chardev_new(nullptr, TYPE_CHARDEV_BARE, nullptr, &error_abort);
    // All 7 bytes count as written although nothing keeps them, so a caller sees success and does
    // not retry.
    EXPECT_EQ(write_str(chr, "dropped", false), 7);
    EXPECT_STREQ(chr->filename, "bare");
    object_unref(OBJECT(chr));
}

TEST_F(CharCore, LogAppendKeepsAndTruncateDropsEarlierContent)
{
    std::string log = path("log");
    ASSERT_TRUE(g_file_set_contents(log.c_str(), "old|", -1, nullptr));
    Chardev *chr = with_log(log, true);
    write_str(chr, "new", true);
    // The first device is released before its log is read and opened again, so the two devices
    // never have the file open together.
    object_unref(OBJECT(chr));
    EXPECT_EQ(contents(log), "old|new");

    chr = with_log(log, false);
    write_str(chr, "x", true);
    object_unref(OBJECT(chr));
    EXPECT_EQ(contents(log), "x");
}

TEST_F(CharCore, UnopenableLogFileFailsCreation)
{
    // Built by hand instead of with path(), as nothing gets created here that TearDown would have
    // to remove. The missing directory is what makes the open fail; a missing file alone would be
    // created.
    std::string log = std::string(dir_) + "/no/such/dir/log";
    Error *err = nullptr;
    EXPECT_EQ(with_log(log, false, &err), nullptr);
    EXPECT_EQ(take_error(err), "Unable to open logfile " + log + ": No such file or directory");
}

// Every pass holds the write lock through its log append: concurrent whole
// writes of distinct records, each taken in pieces, never interleave.
TEST_F(CharCore, ConcurrentWholeWritesStayIntactInBackendAndLog)
{
    std::string log = path("log");
    Chardev *chr = with_log(log);
    constexpr int kThreads = 4;
    // Each 16-byte record is taken as 5, 5, 5 and 1, which is four answers, so 4 * 500 * 4 = 8000
    // answers last exactly to the end and no record goes through in one piece.
    constexpr int kWrites = 500;
    // The script is consumed under the write lock: pieces of 5 bytes.
    fixture(chr)->write_script->assign(size_t(kThreads * kWrites * 4), 5);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([chr, t] {
            // Every thread writes its own letter, so a mixed record shows up as two letters within
            // one 16-byte slot.
            std::string rec(16, char('A' + t));
            for (int i = 0; i < kWrites; i++) {
                write_str(chr, rec, true);
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    std::string all = contents(log);
    EXPECT_EQ(all, *fixture(chr)->written);
    // This has to stop the test on failure, since the loop below relies on whole 16-byte slots: 4
    // * 500 * 16 = 32000 bytes.
    ASSERT_EQ(all.size(), size_t(kThreads * kWrites * 16));
    for (size_t i = 0; i < all.size(); i += 16) {
        EXPECT_EQ(all.substr(i, 16), std::string(16, all[i])) << "record at " << i;
    }
    object_unref(OBJECT(chr));
}

TEST_F(CharCore, ReceivedBytesAndCanReadGoToTheBoundFrontEnd)
{
    Chardev *chr = new_fixture();
    // With no front end bound there is no room and input is discarded, not kept for later: "lost"
    // does not turn up in fe.in after the attach.
    EXPECT_EQ(zyva_chr_be_can_write(chr), 0);
    zyva_chr_be_write(chr, reinterpret_cast<const uint8_t *>("lost"), 4);

    RecordingFrontEnd fe;
    fe.room = 7;
    fe.attach(chr);
    EXPECT_EQ(zyva_chr_be_can_write(chr), 7);
    zyva_chr_be_write(chr, reinterpret_cast<const uint8_t *>("in"), 2);
    EXPECT_EQ(fe.in, "in");
    zyva_chr_fe_deinit(&fe.fe, false);
    object_unref(OBJECT(chr));
}

TEST_F(CharCore, EventsRecordTheOpenState)
{
    // Makes the fixture open without reporting itself open, so the test sees be_open go from 0 to
    // 1 and the attach below adds no OPENED event of its own to the list.
    fixture_open_closed = true;
    Chardev *chr = new_fixture();
    EXPECT_EQ(chr->be_open, 0);
    RecordingFrontEnd fe;
    fe.attach(chr);
    zyva_chr_be_event(chr, CHR_EVENT_OPENED);
    EXPECT_EQ(chr->be_open, 1);
    zyva_chr_be_event(chr, CHR_EVENT_BREAK);
    // A break is passed on to the front end but leaves the open state alone; only OPENED and
    // CLOSED change it.
    EXPECT_EQ(chr->be_open, 1);
    zyva_chr_be_event(chr, CHR_EVENT_CLOSED);
    EXPECT_EQ(chr->be_open, 0);
    EXPECT_EQ(fe.events,
              (std::vector<ChrEvent>{CHR_EVENT_OPENED, CHR_EVENT_BREAK, CHR_EVENT_CLOSED}));
    zyva_chr_fe_deinit(&fe.fe, false);
    object_unref(OBJECT(chr));
}

TEST_F(CharCore, RecordThenPlayReturnsTheRecordedResults)
{
    Chardev *chr = new_fixture();
    zyva_chr_set_feature(chr, CHR_FEATURE_REPLAY);
    ReplaySession session;
    session.record();
    replay_register_char_driver(chr);
    RecordingFrontEnd fe;
    fe.attach(chr);

    *fixture(chr)->write_script = {2, -EIO};
    // Two results go into the log here, a count of 2 and an error. The play half below must ask
    // for them in the same order.
    EXPECT_EQ(write_str(chr, "abcd", false), 2);
    EXPECT_EQ(write_str(chr, "efgh", false), -1);
    // Input from the host waits to be logged at the next checkpoint.
    zyva_chr_be_write(chr, reinterpret_cast<const uint8_t *>("rec"), 3);
    EXPECT_EQ(fe.in, "");
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    EXPECT_EQ(fe.in, "rec");

    // Play: the device passes the recorded count through, whatever it
    // would answer now, and host input is dropped.
    session.play();
    // Emptied so that the checks below see only bytes passed through during play.
    fixture(chr)->written->clear();
    *fixture(chr)->write_script = {1, 1, 1, 1};
    // The script would take one byte at a time, but the log says 2, so the device is offered bytes
    // until both "A" and "B" are through.
    EXPECT_EQ(write_str(chr, "ABCD", false), 2);
    EXPECT_EQ(*fixture(chr)->written, "AB");
    // A recorded error is returned without offering the device anything, which is why written
    // stays "AB" although the script still has answers.
    EXPECT_EQ(write_str(chr, "EFGH", false), -1);
    EXPECT_EQ(*fixture(chr)->written, "AB");
    zyva_chr_be_write(chr, reinterpret_cast<const uint8_t *>("host"), 4);
    // "rec" is what the recording half delivered; "host" has not been added to it.
    EXPECT_EQ(fe.in, "rec");

    zyva_chr_fe_deinit(&fe.fe, false);
    object_unref(OBJECT(chr));
}

// A whole write taken in pieces returns its count in play mode too, not
// the size of the last piece; a log that claims more than the caller now
// writes never reads past the caller's bytes.
TEST_F(CharCore, PlayedWholeWriteReturnsTheRecordedCount)
{
    Chardev *chr = new_fixture();
    zyva_chr_set_feature(chr, CHR_FEATURE_REPLAY);
    ReplaySession session;
    session.record();
    *fixture(chr)->write_script = {3, 3, 3, 3};
    // The first write uses all four answers as 3, 3, 3, 1. The second finds the script empty and
    // goes in one piece, so the log covers both ways to reach 10.
    EXPECT_EQ(write_str(chr, "0123456789", true), 10);
    EXPECT_EQ(write_str(chr, "0123456789", true), 10);

    session.play();
    fixture(chr)->written->clear();
    EXPECT_EQ(write_str(chr, "abcdefghij", true), 10);
    // The log says 10 but the caller has only 2 bytes, so the result is cut to 2.
    EXPECT_EQ(write_str(chr, "xy", true), 2);
    EXPECT_EQ(*fixture(chr)->written, "abcdefghijxy");
    object_unref(OBJECT(chr));
}

TEST_F(CharCore, CreationNamesTheDeviceAndTheContainerOwnsIt)
{
    Chardev *chr = new_fixture("core-owned");
    EXPECT_STREQ(chr->label, "core-owned");
    EXPECT_STREQ(chr->filename, "fixture");
    // Opened at creation, before any front end exists.
    EXPECT_EQ(chr->be_open, 1);
    EXPECT_EQ(zyva_chr_find("core-owned"), chr);
    // The container is the parent and holds the device, so the test drops it with object_unparent;
    // an object_unref here would take away a reference the test does not own.
    EXPECT_EQ(OBJECT(chr)->parent, zyva_chr_get_chardevs_root());
    char *path = object_get_canonical_path(OBJECT(chr));
    EXPECT_STREQ(path, "/chardevs/core-owned");
    g_free(path);
    object_unparent(OBJECT(chr));
    EXPECT_EQ(zyva_chr_find("core-owned"), nullptr);
}

TEST_F(CharCore, DuplicateIdFailsAndTheSecondIsNotKept)
{
    Chardev *first = new_fixture("core-dup");
    Error *err = nullptr;
    EXPECT_EQ(zyva_chardev_new("core-dup", TYPE_CHARDEV_FIXTURE, nullptr, &err), nullptr);
    EXPECT_NE(take_error(err), "");
    // The label still leads to the first device, so the failed creation neither replaced nor
    // removed it.
    EXPECT_EQ(zyva_chr_find("core-dup"), first);
    object_unparent(OBJECT(first));
}

TEST_F(CharCore, FailedOpenLeavesNothingBehind)
{
    // The fixture refuses to open with this text, and the same text must come back unchanged
    // through the Error.
    fixture_open_error = "no such backend";
    Error *err = nullptr;
    EXPECT_EQ(zyva_chardev_new("core-fails", TYPE_CHARDEV_FIXTURE, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "no such backend");
    EXPECT_EQ(zyva_chr_find("core-fails"), nullptr);
}

TEST_F(CharCore, FinalizingTheDeviceUnbindsItsFrontEnd)
{
    Chardev *chr = new_fixture();
    RecordingFrontEnd fe;
    fe.attach(chr);
    // The device goes while still bound, so it has to clear the front end's pointer itself. Later
    // writes then return 0 instead of reaching a freed object, and no deinit is needed.
    object_unref(OBJECT(chr));
    EXPECT_EQ(fe.fe.chr, nullptr);
    EXPECT_EQ(zyva_chr_fe_write(&fe.fe, reinterpret_cast<const uint8_t *>("x"), 1), 0);
}

TEST_F(CharCore, FeaturesAreBitsAndBusyMeansBound)
{
    Chardev *chr = new_fixture();
    EXPECT_FALSE(zyva_chr_has_feature(chr, CHR_FEATURE_FD_PASS));
    zyva_chr_set_feature(chr, CHR_FEATURE_FD_PASS);
    EXPECT_TRUE(zyva_chr_has_feature(chr, CHR_FEATURE_FD_PASS));
    EXPECT_FALSE(zyva_chr_has_feature(chr, CHR_FEATURE_REPLAY));
    // The feature's number is a bit position, not a mask.
    EXPECT_EQ(chr->features, 1ul << CHR_FEATURE_FD_PASS);

    EXPECT_FALSE(zyva_chr_is_busy(chr));
    RecordingFrontEnd fe;
    fe.attach(chr);
    EXPECT_TRUE(zyva_chr_is_busy(chr));
    zyva_chr_fe_deinit(&fe.fe, false);
    EXPECT_FALSE(zyva_chr_is_busy(chr));

    // Slots the class does not fill have their documented answers.
    EXPECT_EQ(zyva_chr_add_client(chr, 0), -1);
    EXPECT_EQ(zyva_chr_wait_connected(chr, &error_abort), 0);
    object_unref(OBJECT(chr));
}

TEST_F(CharCore, TimeoutRunsInTheDevicesContext)
{
    Chardev *chr = new_fixture();
    GMainContext *ctx = g_main_context_new();
    // The context has to be set before the timer is added, since the timer is attached to the
    // context the device has at that moment.
    zyva_chr_be_update_read_handlers(chr, ctx);
    EXPECT_EQ(fixture(chr)->update_read_handler_calls, 1);
    int fired = 0;
    GSource *src = zyva_chr_timeout_add_ms(
        chr, 1,
        [](void *opaque) -> gboolean {
            ++*static_cast<int *>(opaque);
            return G_SOURCE_REMOVE;
        },
        &fired);
    EXPECT_EQ(g_source_get_context(src), ctx);
    for (int i = 0; i < 1000 && !fired; i++) {
        // The iteration may block, so the loop sleeps until the timer is due instead of using up
        // its 1000 rounds within the first millisecond.
        g_main_context_iteration(ctx, true);
    }
    EXPECT_EQ(fired, 1);
    // The test holds its own reference to the source, apart from the context's, and drops it after
    // the callback has removed the source.
    g_source_unref(src);
    g_main_context_unref(ctx);
    object_unref(OBJECT(chr));
}

TEST_F(CharCore, FailingMachineDoneHookEndsTheProgram)
{
    // The hook ends the process, so it runs in a child; the parent checks its exit status and what
    // it printed to standard error.
    EXPECT_EXIT(
        {
            Chardev *chr = new_fixture("core-machine-done");
            fixture(chr)->machine_done_result = 1;
            zyva_run_machine_init_done_notifiers();
        },
        ::testing::ExitedWithCode(1), "Failed to call chardev machine_done hooks");
}

TEST_F(CharCore, MachineDoneHookReachesEveryDevice)
{
    // Status 3 means the notifiers returned and machine_init_done was set, 4 that it was not.
    // Running in a child keeps that global unchanged for the other tests.
    EXPECT_EXIT(
        {
            Chardev *chr = new_fixture("core-machine-ok");
            fixture(chr)->machine_done_result = 0;
            zyva_run_machine_init_done_notifiers();
            exit(machine_init_done ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST_F(CharCore, CleanupFinalizesTheDevicesOfTheContainer)
{
    // Status 5 needs both results at once: the front end was unbound and the label is gone.
    // Cleanup hits every device in the container, so it too stays in a child.
    EXPECT_EXIT(
        {
            Chardev *chr = new_fixture("core-cleanup");
            RecordingFrontEnd fe;
            fe.attach(chr);
            zyva_chr_cleanup();
            exit(fe.fe.chr == nullptr && !zyva_chr_find("core-cleanup") ? 5 : 6);
        },
        ::testing::ExitedWithCode(5), "");
}

} // namespace
