// Block backends over recording nodes: the byte-range check and its order,
// the asynchronous completions from bottom halves, aborted and cancelled
// requests, the error policies with their event and stop, the tray events,
// names, the node walk, device callbacks and hooks, and throttling.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/block-backend.h"
#include "block/blockdev.h"
#include "block/named-backend.h"
#include "event-log.h"
#include "hw/zdev-core.h"
#include "machine-run-state.h"
#include "sysemu/runstate.h"
#include "util/coroutine.h"
#include "util/iov.h"
#include "util/module.h"

namespace {

#define TYPE_BLK_TEST_DEV "blk-test-dev"

const TypeRegistration blk_test_dev_info = {
    .name = TYPE_BLK_TEST_DEV,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(Device),
};

class BackendTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        static bool once =
            (module_call_init(MODULE_INIT_ZOM), type_register_static(&blk_test_dev_info), true);
        (void)once;
    }
    void SetUp() override
    {
        BlockTest::SetUp();
        test_machine_set_running();
        event_log_start();
    }
    void TearDown() override { event_log_stop(); }

    // A new anonymous backend over a new recording node of len bytes.
    static BlockBackend *backend(uint64_t len = 1 << 20, BlockNode **bs_out = nullptr)
    {
        recording_next().length = len;
        recording_next().stored = len;
        BlockNode *bs = recording_open();
        BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        blk_insert_bs(blk, bs, &error_abort);
        if (bs_out) {
            *bs_out = bs;
        }
        bdrv_unref(bs);
        return blk;
    }

    struct Done {
        int calls = 0;
        int ret = 1;
        uint32_t in_flight_at_cb = 99;
        BlockBackend *blk = nullptr;
    };
    static void done_cb(void *opaque, int ret)
    {
        auto *d = static_cast<Done *>(opaque);
        d->calls++;
        d->ret = ret;
    }
};

struct CoRead {
    BlockBackend *blk;
    int64_t offset;
    unsigned bytes;
    int ret;
};

void co_read_entry(void *opaque)
{
    auto *r = static_cast<CoRead *>(opaque);
    std::vector<uint8_t> buf(r->bytes > (1 << 20) ? 0 : r->bytes);
    struct iovec iov = {buf.data(), buf.size()};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    r->ret = blk_co_preadv(r->blk, r->offset, r->bytes, &qiov, BlockRequestFlags(0));
}

int co_read(BlockBackend *blk, int64_t offset, unsigned bytes)
{
    CoRead r = {blk, offset, bytes, 1};
    zyva_coroutine_enter(zyva_coroutine_create(co_read_entry, &r));
    return r.ret;
}

TEST_F(BackendTest, TheByteRangeCheckTestsSizeThenMediumThenOffsetThenLength)
{
    BlockBackend *blk = backend(4096);
    BlockBackend *empty = blk_new(0, BLK_PERM_ALL);
    struct Case {
        BlockBackend *blk;
        int64_t offset;
        unsigned bytes;
        int ret;
    };
    const Case cases[] = {
        {blk, 4096, 0, 0},          {blk, 4096, 1, -EIO},        {blk, 4095, 1, 0},
        {blk, -1, 1, -EIO},         {blk, 0, 0x80000000u, -EIO}, {empty, 0, 0x80000000u, -EIO},
        {empty, -1, 1, -ENOMEDIUM}, {empty, 0, 512, -ENOMEDIUM},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(co_read(c.blk, c.offset, c.bytes), c.ret) << c.offset << "+" << c.bytes;
    }
    uint8_t b = 0;
    EXPECT_EQ(blk_pwrite(blk, 8192, &b, 1, 0), -EIO);
    blk_set_allow_write_beyond_eof(blk, true);
    ASSERT_EQ(blk_set_perm(blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                           BLK_PERM_ALL, &error_abort),
              0);
    // The check passes; the node then grows or refuses as its driver does.
    EXPECT_NE(blk_pwrite(blk, 8192, &b, 1, 0), -EIO);
    EXPECT_EQ(blk_getlength(empty), -ENOMEDIUM);
    EXPECT_EQ(blk_get_max_transfer(empty), uint32_t(INT_MAX));
    EXPECT_EQ(blk_get_max_transfer(blk), uint32_t(INT_MAX));
    blk_unref(blk);
    blk_unref(empty);
}

TEST_F(BackendTest, AsynchronousCompletionsRunAfterTheStartingCallWithTheCountDropped)
{
    BlockBackend *blk = backend();
    uint8_t buf[512];
    struct iovec iov = {buf, sizeof(buf)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    Done d;
    // The recording node answers at once: the coroutine ends before the
    // call returns, and the completion waits for a bottom half.
    blk_aio_preadv(blk, 0, &qiov, 0, done_cb, &d);
    EXPECT_EQ(d.calls, 0);
    blk_drain(blk);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, 0);

    BlockBackend *empty = blk_new(0, BLK_PERM_ALL);
    Done a;
    blk_abort_aio_request(empty, done_cb, &a, -EROFS);
    EXPECT_EQ(a.calls, 0);
    // Aborted requests count in the drain even without a node.
    blk_drain(empty);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.ret, -EROFS);
    blk_unref(empty);
    blk_unref(blk);
}

TEST_F(BackendTest, CancellingWaitsForTheRequestsOwnCompletion)
{
    BlockNode *bs;
    BlockBackend *blk = backend(1 << 20, &bs);
    recording_state(bs)->hold_writes = true;
    uint8_t buf[512] = {};
    struct iovec iov = {buf, sizeof(buf)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    Done d;
    BlockAcb *acb = blk_aio_pwritev(blk, 0, &qiov, 0, done_cb, &d);
    EXPECT_EQ(d.calls, 0);
    // The held write goes on from a bottom half while the cancel waits.
    aio_bh_schedule_oneshot(
        zyva_get_aio_context(),
        [](void *opaque) { recording_release(static_cast<BlockNode *>(opaque)); }, bs);
    blk_aio_cancel(acb);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, 0);
    blk_unref(blk);
}

TEST_F(BackendTest, ErrorPoliciesChooseByErrnoAndDirection)
{
    BlockBackend *blk = backend();
    struct Case {
        BlockdevOnError policy;
        int error;
        BlockErrorAction action;
    };
    constexpr Case cases[] = {
        {BLOCKDEV_ON_ERROR_REPORT, ENOSPC, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_REPORT, EIO, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_IGNORE, ENOSPC, BLOCK_ERROR_ACTION_IGNORE},
        {BLOCKDEV_ON_ERROR_IGNORE, EIO, BLOCK_ERROR_ACTION_IGNORE},
        {BLOCKDEV_ON_ERROR_ENOSPC, ENOSPC, BLOCK_ERROR_ACTION_STOP},
        {BLOCKDEV_ON_ERROR_ENOSPC, EIO, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_STOP, ENOSPC, BLOCK_ERROR_ACTION_STOP},
        {BLOCKDEV_ON_ERROR_STOP, EIO, BLOCK_ERROR_ACTION_STOP},
    };
    for (const Case &c : cases) {
        blk_set_on_error(blk, c.policy, BLOCKDEV_ON_ERROR_REPORT);
        EXPECT_EQ(blk_get_error_action(blk, true, c.error), c.action) << c.policy << c.error;
        blk_set_on_error(blk, BLOCKDEV_ON_ERROR_REPORT, c.policy);
        EXPECT_EQ(blk_get_error_action(blk, false, c.error), c.action) << c.policy << c.error;
    }
    blk_unref(blk);
}

TEST_F(BackendTest, AStopRecordsTheFirstFailureSendsTheEventAndStopsTheMachine)
{
    BlockNode *bs;
    BlockBackend *blk = backend(1 << 20, &bs);
    monitor_add_blk(blk, "bk-stop", &error_abort);
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_ENOSPC);
    blk_iostatus_enable(blk);
    EXPECT_TRUE(blk_iostatus_is_enabled(blk));

    blk_error_action(blk, BLOCK_ERROR_ACTION_STOP, true, EIO);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_FAILED);
    RunState state;
    ASSERT_TRUE(zyva_vmstop_requested(&state));
    EXPECT_EQ(state, RUN_STATE_IO_ERROR);
    std::string node = bdrv_get_node_name(bs);
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_EQ(event_log()[0], "BLOCK_IO_ERROR action=\"stop\" device=\"bk-stop\" node-name=\"" +
                                  node +
                                  "\" nospace=false operation=\"read\" reason=\"Input/output "
                                  "error\"");

    // The first failure wins until a reset.
    blk_error_action(blk, BLOCK_ERROR_ACTION_STOP, false, ENOSPC);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_FAILED);
    ASSERT_TRUE(zyva_vmstop_requested(&state));
    blk_iostatus_reset(blk);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_OK);
    blk_error_action(blk, BLOCK_ERROR_ACTION_STOP, false, ENOSPC);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_NOSPACE);
    ASSERT_TRUE(zyva_vmstop_requested(&state));
    EXPECT_NE(event_log().back().find("nospace=true operation=\"write\" reason=\"No space left "
                                      "on device\""),
              std::string::npos)
        << event_log().back();
    monitor_remove_blk(blk);
    blk_unref(blk);
}

TEST_F(BackendTest, ReportsCarryNoStatusMembersWithoutStatusOrNode)
{
    BlockBackend *empty = blk_new(0, BLK_PERM_ALL);
    blk_error_action(empty, BLOCK_ERROR_ACTION_REPORT, false, EIO);
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_EQ(event_log()[0], "BLOCK_IO_ERROR action=\"report\" device=\"\" operation=\"write\" "
                              "reason=\"Input/output error\"");
    RunState state;
    EXPECT_FALSE(zyva_vmstop_requested(&state));
    // Status reporting needs a policy that stops.
    blk_iostatus_enable(empty);
    EXPECT_FALSE(blk_iostatus_is_enabled(empty));
    blk_unref(empty);
}

struct TrayDev {
    bool tray_open = false;
    bool fail_load = false;
    int quiesced = 0;
};

void tray_change_media(void *opaque, bool load, Error **errp)
{
    auto *t = static_cast<TrayDev *>(opaque);
    if (t->fail_load && load) {
        error_set_generic(errp, "no tray today");
        return;
    }
    t->tray_open = !load;
}

bool tray_is_open(void *opaque)
{
    return static_cast<TrayDev *>(opaque)->tray_open;
}

void tray_drained_begin(void *opaque)
{
    static_cast<TrayDev *>(opaque)->quiesced++;
}

void tray_drained_end(void *opaque)
{
    static_cast<TrayDev *>(opaque)->quiesced--;
}

const BlockDevOps tray_ops = {
    .change_media_cb = tray_change_media,
    .eject_request_cb = nullptr,
    .is_tray_open = tray_is_open,
    .is_medium_locked = nullptr,
    .resize_cb = nullptr,
    .drained_begin = tray_drained_begin,
    .drained_end = tray_drained_end,
};

TEST_F(BackendTest, TrayEventsFollowRealChangesWhileEjectAlwaysSendsOne)
{
    BlockBackend *blk = backend();
    monitor_add_blk(blk, "bk-tray", &error_abort);
    Device *dev = DEVICE(object_new(TYPE_BLK_TEST_DEV));
    dev->id = g_strdup("cd0");
    ASSERT_EQ(blk_attach_dev(blk, dev), 0);
    EXPECT_EQ(blk_attach_dev(blk, dev), -EBUSY);
    TrayDev t;
    blk_set_dev_ops(blk, &tray_ops, &t);
    EXPECT_TRUE(blk_dev_has_tray(blk));

    blk_dev_change_media_cb(blk, true, &error_abort);
    EXPECT_TRUE(event_log().empty());
    blk_dev_change_media_cb(blk, false, &error_abort);
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_EQ(event_log()[0], "DEVICE_TRAY_MOVED device=\"bk-tray\" id=\"cd0\" tray-open=true");
    EXPECT_FALSE(blk_is_available(blk));
    EXPECT_EQ(blk_getlength(blk), -ENOMEDIUM);

    t.fail_load = true;
    Error *err = nullptr;
    blk_dev_change_media_cb(blk, true, &err);
    EXPECT_EQ(take_error(err), "no tray today");
    EXPECT_EQ(event_log().size(), 1u);

    blk_eject(blk, false);
    ASSERT_EQ(event_log().size(), 2u);
    EXPECT_EQ(event_log()[1], "DEVICE_TRAY_MOVED device=\"bk-tray\" id=\"cd0\" tray-open=false");

    // A device that sets its callbacks on a quiesced backend hears the
    // drain at once; detaching resets what the device set.
    blk_set_dev_ops(blk, nullptr, nullptr);
    bdrv_drained_begin(blk_bs(blk));
    blk_set_dev_ops(blk, &tray_ops, &t);
    EXPECT_EQ(t.quiesced, 1);
    bdrv_drained_end(blk_bs(blk));
    EXPECT_EQ(t.quiesced, 0);
    blk_set_guest_block_size(blk, 2048);
    blk_detach_dev(blk, dev);
    uint64_t perm, shared;
    blk_get_perm(blk, &perm, &shared);
    EXPECT_EQ(perm, 0u);
    EXPECT_EQ(shared, BLK_PERM_ALL);
    EXPECT_FALSE(blk_dev_has_tray(blk));
    object_unref(OBJECT(dev));
    monitor_remove_blk(blk);
    blk_unref(blk);
}

TEST_F(BackendTest, NamesMustBeWellFormedAndFree)
{
    BlockBackend *a = blk_new(0, BLK_PERM_ALL);
    BlockBackend *b = blk_new(0, BLK_PERM_ALL);
    BlockNode *bs = recording_open("bk-node");
    Error *err = nullptr;
    EXPECT_FALSE(monitor_add_blk(a, "0disk", &err));
    EXPECT_EQ(take_error(err), "Invalid device name");
    EXPECT_FALSE(monitor_add_blk(a, "bk-node", &err));
    EXPECT_EQ(take_error(err), "Device name 'bk-node' conflicts with an existing node name");
    EXPECT_TRUE(monitor_add_blk(a, "bk-a", &error_abort));
    EXPECT_FALSE(monitor_add_blk(b, "bk-a", &err));
    EXPECT_EQ(take_error(err), "Device with id 'bk-a' already exists");
    EXPECT_EQ(blk_by_name("bk-a"), a);
    EXPECT_STREQ(blk_name(b), "");
    monitor_remove_blk(a);
    EXPECT_EQ(blk_by_name("bk-a"), nullptr);
    blk_unref(a);
    blk_unref(b);
    bdrv_unref(bs);
}

TEST_F(BackendTest, TheNodeWalkYieldsEachRootOnceThenTheMonitorsNodes)
{
    BlockNode *shared = recording_open("bk-shared");
    BlockBackend *b1 = blk_new(0, BLK_PERM_ALL);
    BlockBackend *none = blk_new(0, BLK_PERM_ALL);
    BlockBackend *b2 = blk_new(0, BLK_PERM_ALL);
    blk_insert_bs(b1, shared, &error_abort);
    blk_insert_bs(b2, shared, &error_abort);
    BlockNode *owned = recording_open("bk-owned");
    itailq_insert_tail<&BlockNode::monitor_list>(&monitor_bdrv_states, owned);

    std::vector<BlockNode *> seen;
    BdrvNextIterator it;
    for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        seen.push_back(bs);
    }
    int shared_count = 0;
    for (BlockNode *bs : seen) {
        shared_count += bs == shared;
    }
    EXPECT_EQ(shared_count, 1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), owned);
    // The newest link comes first among a node's parents.
    EXPECT_EQ(bdrv_first_blk(shared), b2);
    EXPECT_TRUE(bdrv_is_root_node(shared));

    itailq_remove<&BlockNode::monitor_list>(&monitor_bdrv_states, owned);
    bdrv_unref(owned);
    blk_unref(b1);
    blk_unref(b2);
    blk_unref(none);
    bdrv_unref(shared);
}

TEST_F(BackendTest, ThrottlingAGroupNameMadeOnFirstUse)
{
    BlockBackend *blk = backend();
    blk_io_limits_enable(blk, "bk-group");
    EXPECT_TRUE(throttle_group_exists("bk-group"));
    EXPECT_STREQ(throttle_group_get_name(&blk_get_public(blk)->throttle_group_member), "bk-group");
    blk_io_limits_update_group(blk, "bk-other");
    EXPECT_FALSE(throttle_group_exists("bk-group"));
    EXPECT_TRUE(throttle_group_exists("bk-other"));
    uint8_t buf[512];
    EXPECT_EQ(blk_pread(blk, 0, buf, 512), 512);
    blk_unref(blk);
    EXPECT_FALSE(throttle_group_exists("bk-other"));
}

TEST_F(BackendTest, CommitAllCommitsOnlyMediaWithABackingFile)
{
    BlockBackend *blk = backend();
    EXPECT_EQ(blk_commit_all(), 0);
    blk_unref(blk);
}

} // namespace
