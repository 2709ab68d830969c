// Throttle groups on the test accelerator's virtual clock: the object's
// properties and completion, groups made on first use, and the round-robin
// turns of members reached through "throttle" filter nodes over recording
// nodes.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "block-fixture.h"
#include "block/throttle-groups.h"
#include "exec/cpu-common.h"
#include "hw/timer/timer-clock.h"
#include "util/coroutine.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "zobject/zjson.h"
#include "zom/object-interfaces.h"

namespace {

// One second in the nanoseconds of the virtual clock; 9 * SEC / 10 is exactly 900,000,000 in
// integer arithmetic.
constexpr int64_t SEC = 1000000000;

// Tests start reads with start_read, move the clock with warp_to and then look at done_, which
// holds the tags in the order in which the reads finished. No real time has to pass for a
// throttled read to go on.
class ThrottleTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        static std::once_flag once;
        // Module and memory initialisation run once per process, even if the suite is set up
        // again, as under --gtest_repeat. The clock initialisation below is outside the guard and
        // runs at each set-up.
        std::call_once(once, [] {
            module_call_init(MODULE_INIT_ZOM);
            exec_memory_init();
        });
        ztest_clock_init();
    }
    void SetUp() override
    {
        BlockTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test measures waits
        // without the test accelerator.
        ASSERT_TRUE(ztest_enabled());
    }

    static int64_t now() { return vclock(); }

    // A user's group: an object under /objects with the given options,
    // held only there.
    static Object *make_group(const char *text, Error **errp)
    {
        // On success the reference returned by the add is dropped here, so the pointer handed back
        // is good only until user_creatable_del removes the object. On a refusal obj is null,
        // passes through the same unref, and the caller gets null with errp set.
        ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_object_opts, text, true);
        EXPECT_NE(opts, nullptr) << text;
        Object *obj = user_creatable_add_opts(opts, errp);
        zyva_opts_del(opts);
        object_unref(obj);
        return obj;
    }

    // A "throttle" node in group over a new recording node; the test's link.
    BlockChild *filter(const char *group, const char *rec_name)
    {
        // The filter finds the recording node by its name, so that node has to be open first. Once
        // the filter is open it keeps its file node alive and the local reference can go. The
        // reference to the filter passes to the link, so unlink_child is all the clean-up a test
        // needs.
        BlockNode *rec = recording_open(rec_name);
        std::string json = std::string("{\"driver\": \"throttle\", \"throttle-group\": \"") +
                           group + "\", \"file\": \"" + rec_name + "\"}";
        BlockNode *bs = bdrv_open(nullptr, nullptr, opts(json.c_str()), BDRV_O_RDWR, &error_abort);
        bdrv_unref(rec);
        return link(bs);
    }

    // One read in flight. It lives on the heap because a throttled read outlasts the start_read
    // call that made it; read_entry deletes it at its end.
    struct Read {
        ThrottleTest *t;
        BlockChild *child;
        std::string tag;
        uint8_t buf[512];
    };
    // Coroutine body of start_read. The throttled read yields inside bdrv_co_preadv and is resumed
    // later, so the tag is added when the data has arrived and not when the read was asked for.
    // iov and qiov stay valid meanwhile, being on the coroutine's own stack.
    static void read_entry(void *opaque)
    {
        auto *r = static_cast<Read *>(opaque);
        struct iovec iov = {r->buf, sizeof(r->buf)};
        IOVector qiov;
        zyva_iovec_init_external(&qiov, &iov, 1);
        EXPECT_EQ(bdrv_co_preadv(r->child, 0, 512, &qiov, BlockRequestFlags(0)), 0);
        r->t->done_.push_back(r->tag);
        delete r;
    }
    // Starts a read that records tag when it is done.
    void start_read(BlockChild *child, std::string tag)
    {
        // The enter returns when the coroutine finishes or first yields. A read that is let
        // through at once has therefore already added its tag and freed r by then, so r must not
        // be touched after the enter.
        auto *r = new Read{this, child, std::move(tag), {}};
        zyva_coroutine_enter(zyva_coroutine_create(read_entry, r));
    }

    // Tags of the finished reads, oldest first; reads still waiting in the group are absent.
    std::vector<std::string> done_;
};

TEST_F(ThrottleTest, IntegerPropertiesAreCheckedOneByOne)
{
    Object *obj = object_new(TYPE_THROTTLE_GROUP);
    Error *err = nullptr;
    object_property_set_int(obj, -1, "x-iops-size", &err);
    EXPECT_EQ(take_error(err), "Property values cannot be negative");
    // 4294967296 is 2^32, one past the largest accepted length; 4294967295 just below is taken.
    object_property_set_int(obj, 4294967296, "x-bps-total-max-length", &err);
    EXPECT_EQ(take_error(err), "x-bps-total-max-length value must be in therange [0, 4294967295]");
    object_property_set_int(obj, 4294967295, "x-bps-total-max-length", &err);
    EXPECT_EQ(take_error(err), "");
    object_property_set_int(obj, 300, "x-iops-read", &error_abort);
    EXPECT_EQ(object_property_get_int(obj, "x-iops-read", &error_abort), 300);
    // Consistency is completion's business: a burst length without a burst
    // rate is refused there.
    object_property_set_str(obj, "lonely", "id", nullptr);
    // This object is dropped without being completed, so its burst length without a burst rate is
    // not refused here.
    object_unref(obj);

    Object *g = make_group("throttle-group,id=tgbad,x-bps-total-max-length=2", &err);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(take_error(err), "burst length set without burst rate");
    EXPECT_FALSE(throttle_group_exists("tgbad"));
}

TEST_F(ThrottleTest, CompletedGroupsTakeLimitsOnlyThroughLimits)
{
    Error *err = nullptr;
    Object *g = make_group("throttle-group,id=tg1,x-iops-total=100", &err);
    ASSERT_EQ(take_error(err), "");
    EXPECT_TRUE(throttle_group_exists("tg1"));
    object_property_set_int(g, 5, "x-iops-total", &err);
    EXPECT_EQ(take_error(err), "Property cannot be set after initialization");

    // A total and a read limit may stand together when they are of different kinds, here
    // operations and bytes. The second set below gives both for operations and is refused.
    ZObject *limits = zobject_from_json("{\"iops-total\": 7, \"bps-read\": 1000}", &error_abort);
    object_property_set_from_value(g, limits, "limits", &error_abort);
    zobject_unref(limits);
    EXPECT_EQ(object_property_get_int(g, "x-iops-total", &error_abort), 7);
    EXPECT_EQ(object_property_get_int(g, "x-bps-read", &error_abort), 1000);
    limits = zobject_from_json("{\"iops-total\": 7, \"iops-read\": 1}", &error_abort);
    object_property_set_from_value(g, limits, "limits", &err);
    zobject_unref(limits);
    EXPECT_EQ(take_error(err),
              "bps/iops/max total values and read/write values cannot be used at the same time");
    // The refused set leaves the earlier limits in place: iops-read is still 0, not 1.
    EXPECT_EQ(object_property_get_int(g, "x-iops-read", &error_abort), 0);

    user_creatable_del("tg1", &error_abort);
    EXPECT_FALSE(throttle_group_exists("tg1"));
}

TEST_F(ThrottleTest, AUserGroupCannotTakeTheNameOfOneMadeOnFirstUse)
{
    // The first incref of an unknown name makes the group, and this reference alone keeps it. It
    // occupies the name although nothing of it is under /objects, and the name is free again after
    // the unref.
    ThrottleState *ts = throttle_group_incref("tgdup");
    Error *err = nullptr;
    EXPECT_EQ(make_group("throttle-group,id=tgdup", &err), nullptr);
    EXPECT_EQ(take_error(err), "A group with this name already exists");
    // The refused object left nothing under /objects.
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "tgdup"), nullptr);
    throttle_group_unref(ts);
    EXPECT_FALSE(throttle_group_exists("tgdup"));
}

TEST_F(ThrottleTest, GroupsOnFirstUseAreUnlimitedButTheFilterWantsAnExistingOne)
{
    Error *err = nullptr;
    // Both opens below fail, so the recording node stays open under this reference for the second
    // attempt and is released at the end of the test.
    BlockNode *rec = recording_open("tgrec0");
    EXPECT_EQ(bdrv_open(nullptr, nullptr,
                        opts("{\"driver\": \"throttle\", \"throttle-group\": \"tgnew\", "
                             "\"file\": \"tgrec0\"}"),
                        BDRV_O_RDWR, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Throttle group 'tgnew' does not exist");
    EXPECT_EQ(bdrv_open(nullptr, nullptr, opts("{\"driver\": \"throttle\", \"file\": \"tgrec0\"}"),
                        BDRV_O_RDWR, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Please specify a throttle group");

    // Unlike the filter's open, an incref makes the missing group, and its copied configuration
    // has no limit switched on.
    ThrottleState *ts = throttle_group_incref("tgnew");
    EXPECT_TRUE(throttle_group_exists("tgnew"));
    ThrottleConfig cfg;
    throttle_config_copy(ts, &cfg);
    EXPECT_FALSE(throttle_enabled(&cfg));
    throttle_group_unref(ts);
    EXPECT_FALSE(throttle_group_exists("tgnew"));
    bdrv_unref(rec);
}

TEST_F(ThrottleTest, OneMemberWaitsForItsOwnTimer)
{
    Error *err = nullptr;
    make_group("throttle-group,id=tg2,x-iops-total=1", &err);
    ASSERT_EQ(take_error(err), "");
    BlockChild *a = filter("tg2", "tgrec2");
    warp_to(now() + 10 * SEC);
    // The start time is read before the first read is started, so the 0.9 s count from a1, which
    // fills the bucket.
    int64_t t0 = now();
    start_read(a, "a1");
    start_read(a, "a2");
    EXPECT_EQ(done_, (std::vector<std::string>{"a1"}));
    // 1 operation per second with a bucket of a tenth: the second read
    // waits 0.9 s.
    warp_to(t0 + 9 * SEC / 10 - 1);
    EXPECT_EQ(done_.size(), 1u);
    // The two warps bracket the wait to the nanosecond: nothing new at 899,999,999 ns after t0,
    // the second read at 900,000,000.
    warp_to(t0 + 9 * SEC / 10);
    EXPECT_EQ(done_, (std::vector<std::string>{"a1", "a2"}));
    // The filter goes before its group, so no member is left when the delete runs under
    // error_abort.
    unlink_child(a);
    user_creatable_del("tg2", &error_abort);
}

TEST_F(ThrottleTest, MembersWithWaitingRequestsTakeTurns)
{
    Error *err = nullptr;
    make_group("throttle-group,id=tg3,x-iops-total=1", &err);
    ASSERT_EQ(take_error(err), "");
    BlockChild *a = filter("tg3", "tgrec3a");
    BlockChild *b = filter("tg3", "tgrec3b");
    // At one operation per second a1 passes at once and a2 after 0.9 s; the other four follow a
    // second apart, the last at 4.9 s. The later warp of 10 s thus covers all six.
    warp_to(now() + 10 * SEC);
    for (int i = 1; i <= 3; i++) {
        start_read(a, "a" + std::to_string(i));
    }
    for (int i = 1; i <= 3; i++) {
        start_read(b, "b" + std::to_string(i));
    }
    warp_to(now() + 10 * SEC);
    // a holds the turn with its timer armed when b's reads arrive; then
    // the turn passes to the other member with waiting reads each time.
    EXPECT_EQ(done_, (std::vector<std::string>{"a1", "a2", "b1", "a3", "b2", "b3"}));
    unlink_child(a);
    unlink_child(b);
    user_creatable_del("tg3", &error_abort);
}

TEST_F(ThrottleTest, HundredOperationsPerSecondHoldOverTime)
{
    Error *err = nullptr;
    make_group("throttle-group,id=tg4,x-iops-total=100", &err);
    ASSERT_EQ(take_error(err), "");
    BlockChild *a = filter("tg4", "tgrec4");
    warp_to(now() + 10 * SEC);
    int64_t t0 = now();
    // All reads share one tag because just their number matters. 400 are enough to keep some
    // waiting through the third second, when about 311 are done; with an empty queue the counts
    // would no longer show the rate.
    for (int i = 0; i < 400; i++) {
        start_read(a, "r");
    }
    // The tenth-of-a-second bucket lets a burst through at once.
    size_t burst = done_.size();
    // The bucket holds 100 / 10 = 10 operations and a read passes while the level is not above
    // that. Levels 0 to 10 let 11 reads through, and the twelfth finds 11 and waits.
    EXPECT_EQ(burst, 11u);
    warp_to(t0 + SEC);
    size_t at1 = done_.size();
    warp_to(t0 + 2 * SEC);
    size_t at2 = done_.size();
    warp_to(t0 + 3 * SEC);
    size_t at3 = done_.size();
    // Differences between whole seconds leave the opening burst out; the tolerance of 1 covers a
    // read that falls on the edge of a second.
    EXPECT_NEAR(double(at2 - at1), 100, 1);
    EXPECT_NEAR(double(at3 - at2), 100, 1);
    warp_to(t0 + 10 * SEC);
    // The 389 reads left after the burst need 3.89 s at 100 per second, well inside the 10 s.
    EXPECT_EQ(done_.size(), 400u);
    unlink_child(a);
    user_creatable_del("tg4", &error_abort);
}

TEST_F(ThrottleTest, ADrainedFilterLetsItsWaitingRequestsGo)
{
    Error *err = nullptr;
    make_group("throttle-group,id=tg5,x-iops-total=1", &err);
    ASSERT_EQ(take_error(err), "");
    BlockChild *a = filter("tg5", "tgrec5");
    warp_to(now() + 10 * SEC);
    start_read(a, "a1");
    start_read(a, "a2");
    start_read(a, "a3");
    EXPECT_EQ(done_.size(), 1u);
    // The clock is not moved here, so a2 and a3 finish because of the drain and not because their
    // 0.9 s and 1.9 s have passed.
    bdrv_drained_begin(a->bs);
    EXPECT_EQ(done_.size(), 3u);
    // A read started inside the drained section is not held back either, though the bucket is over
    // its level.
    start_read(a, "a4");
    EXPECT_EQ(done_.size(), 4u);
    // The section is closed before the link goes, as each drained begin needs its end.
    bdrv_drained_end(a->bs);
    unlink_child(a);
    user_creatable_del("tg5", &error_abort);
}

} // namespace
