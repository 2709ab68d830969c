// Block requests of a device under record/replay, in-process: a request is
// numbered as it is issued, its completion waits for a checkpoint (where
// the recorder logs it), the player completes requests in the log's order
// whatever the host's, and a drain or a cancel with a completion still
// waiting for the log ends, having run it.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "block/block-fixture.h"
#include "block/block-backend.h"
#include "hw/zdev-core.h"
#include "replay/replay-internal.h"
#include "temp-file.h"
#include "util/iov.h"
#include "util/module.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first four bytes are the log version, high byte first, and eight zero bytes follow. Expected
// logs start from this value, so the comparisons cover the file from its first byte.
const Bytes header = {0x00, 0xE0, 0x20, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};

// A checkpoint carries no payload: its number is added to the base event kind, so a single byte
// says both that it is a checkpoint and which one.
uint8_t checkpoint_event(ReplayCheckpoint checkpoint)
{
    return uint8_t(EVENT_CHECKPOINT + int(checkpoint));
}

// Eleven bytes: the async marker, the checkpoint it belongs to, the kind, then the request's
// number high byte first. For id 1 the last eight bytes are seven zeros and a 1.
Bytes block_event(uint64_t id)
{
    Bytes b = {EVENT_ASYNC, CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_BLOCK};
    // The shift must be signed: it runs 56, 48, down to 0 and ends the loop at -8.
    for (int shift = 56; shift >= 0; shift -= 8) {
        b.push_back(uint8_t(id >> shift));
    }
    return b;
}

// A bare device type, needed because requests go through the log when the backend has a device
// attached; the last test here shows the other case.
const TypeRegistration replay_block_dev_info = {
    .name = "replay-block-dev",
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(Device),
};

// The order in which completions reached the device.
std::vector<int> completed;

// Must stay in place until its completion has run: iov points at buf, qiov at iov, and the
// callback receives the request's own address.
struct Request {
    int tag;
    uint8_t buf[512];
    struct iovec iov;
    IOVector qiov;
    // The handle of the issued read, which the cancelling test passes to blk_aio_cancel while the
    // read is still held.
    BlockAcb *acb;
};

// Runs when the completion reaches the device, not when the host finishes the read, so the tags in
// completed show the order the replay layer chose.
void request_done(void *opaque, int ret)
{
    EXPECT_EQ(ret, 0);
    completed.push_back(static_cast<Request *>(opaque)->tag);
}

// Gives each test a backend over a block node whose reads can be held back, with a device
// attached. A test calls start or play, issues reads, and lets completions through with
// replay_checkpoint.
class ReplayBlockTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        // The derived suite calls this function again; the static's initializer still runs a
        // single time, so the type is registered once. The comma operator keeps the module
        // initialisation ahead of the registration.
        static bool once =
            (module_call_init(MODULE_INIT_ZOM), type_register_static(&replay_block_dev_info), true);
        (void)once;
    }
    void SetUp() override
    {
        BlockTest::SetUp();
        completed.clear();
        bs_ = recording_open();
        blk_ = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        blk_insert_bs(blk_, bs_, &error_abort);
        // The backend keeps the node alive from here on, so the test gives up its own reference
        // and goes on using bs_ as a plain pointer.
        bdrv_unref(bs_);
        dev_ = DEVICE(object_new("replay-block-dev"));
        ASSERT_EQ(blk_attach_dev(blk_, dev_), 0);
        // Every wait of these tests ends at once or not at all.
        alarm(60);
    }
    // The replay ends first, while the backend and device its requests refer to still exist; then
    // the device is detached before either is released.
    void TearDown() override
    {
        alarm(0);
        finish();
        blk_detach_dev(blk_, dev_);
        object_unref(OBJECT(dev_));
        blk_unref(blk_);
    }

    // On return the calling thread holds the replay lock, which finish gives up.
    void start(const std::string &path, ReplayMode mode)
    {
        // Numbered from 0, as in a new process.
        replay_state.block_request_id = 0;
        replay_enable(path.c_str(), mode);
        replay_enable_events();
    }
    // Can be called twice: a test ends the recording early to read the log, and TearDown then
    // finds the mode already NONE and returns.
    void finish()
    {
        if (replay_mode.load() == REPLAY_MODE_NONE) {
            return;
        }
        replay_finish();
        replay_mutex_unlock();
        replay_mode = REPLAY_MODE_NONE;
    }
    // The log file is held in a member because the player goes on reading it after this function
    // returns.
    void play(const Bytes &events)
    {
        Bytes log = header;
        log.insert(log.end(), events.begin(), events.end());
        log_ = std::make_unique<zyva_test::TempFile>("replay-block", log);
        start(log_->path(), REPLAY_MODE_PLAY);
    }
    void read(Request *r, int tag)
    {
        r->tag = tag;
        r->iov = {r->buf, sizeof(r->buf)};
        zyva_iovec_init_external(&r->qiov, &r->iov, 1);
        r->acb = blk_aio_preadv(blk_, 0, &r->qiov, 0, request_done, r);
    }
    // Runs what the main loop has ready.
    static void poll()
    {
        // The false argument means no waiting: the loop ends at the first pass that makes no
        // progress, so a held read cannot block it.
        while (aio_poll(zyva_get_aio_context(), false)) {
        }
    }
    static Bytes log_bytes(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    BlockNode *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
    Device *dev_ = nullptr;
    std::unique_ptr<zyva_test::TempFile> log_;
};

TEST_F(ReplayBlockTest, RecordingLogsEachCompletionWithItsNumberAtTheNextCheckpoint)
{
    zyva_test::TempFile log("replay-block-rec", "");
    start(log.path(), REPLAY_MODE_RECORD);
    // One request done before its start returns, one the host finishes
    // later.
    Request first, second;
    read(&first, 0);
    // Set after the first read, so just the second one stays with the host until
    // recording_release.
    recording_state(bs_)->hold_reads = true;
    read(&second, 1);
    poll();
    recording_release(bs_);
    poll();
    EXPECT_TRUE(completed.empty()) << "a completion reached the device before its checkpoint";
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(completed, (std::vector<int>{0, 1}));
    finish();
    Bytes want = header;
    want.push_back(checkpoint_event(CHECKPOINT_CLOCK_VIRTUAL));
    // The numbers are 0 and 1 because start set the request counter back to 0 and the reads were
    // issued in that order.
    for (uint64_t id : {0, 1}) {
        Bytes e = block_event(id);
        want.insert(want.end(), e.begin(), e.end());
    }
    want.push_back(EVENT_END);
    EXPECT_EQ(log_bytes(log.path()), want);
}

TEST_F(ReplayBlockTest, ReplayCompletesInTheLogsOrderAtItsCheckpoint)
{
    // The events belong to the virtual clock's checkpoint, which the log
    // has after the host clock's.
    Bytes events = {checkpoint_event(CHECKPOINT_CLOCK_HOST),
                    checkpoint_event(CHECKPOINT_CLOCK_VIRTUAL)};
    // The log has request 1 before request 0, the reverse of the order in which they are issued
    // below, so the result shows whose order wins.
    for (uint64_t id : {1, 0}) {
        Bytes e = block_event(id);
        events.insert(events.end(), e.begin(), e.end());
    }
    events.push_back(EVENT_END);
    play(events);
    Request first, second;
    read(&first, 0);
    read(&second, 1);
    poll();
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(completed, (std::vector<int>{1, 0}));
}

TEST_F(ReplayBlockTest, ACompletionTheHostHasNotDeliveredHoldsItsCheckpoint)
{
    Bytes events = {checkpoint_event(CHECKPOINT_CLOCK_VIRTUAL)};
    Bytes e = block_event(0);
    events.insert(events.end(), e.begin(), e.end());
    events.push_back(EVENT_END);
    play(events);
    recording_state(bs_)->hold_reads = true;
    Request r;
    read(&r, 0);
    poll();
    // The log names request 0 but its completion is not queued yet, so the checkpoint cannot be
    // passed and the caller has to try again later.
    EXPECT_FALSE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_TRUE(completed.empty());
    recording_release(bs_);
    poll();
    // Releasing the read merely queues the completion; it still takes the repeated checkpoint to
    // run it.
    EXPECT_TRUE(completed.empty());
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(completed, std::vector<int>{0});
}

// A drain or a cancel made by the guest completes what waits for the log
// there (and logs nothing of it), in both runs alike.
struct SyncWait {
    const char *name;
    ReplayMode mode;
    bool cancel;
};

class ReplayBlockWaitTest : public ReplayBlockTest,
                            public ::testing::WithParamInterface<SyncWait> {};

// The log has no events but its end, so no checkpoint could ever let the completions through. The
// wait itself has to run them, both the one already queued and the one the host still holds.
TEST_P(ReplayBlockWaitTest, EndsHavingRunTheCompletionsThatWaitForTheLog)
{
    Bytes empty = header;
    empty.push_back(EVENT_END);
    zyva_test::TempFile log("replay-block-wait", empty);
    start(log.path(), GetParam().mode);
    Request queued, held;
    read(&queued, 0);
    poll();
    recording_state(bs_)->hold_reads = true;
    read(&held, 1);
    // The release runs as a bottom half, so the held read can finish only if the cancel or drain
    // polls the context while it waits.
    aio_bh_schedule_oneshot(
        zyva_get_aio_context(),
        [](void *opaque) { recording_release(static_cast<BlockNode *>(opaque)); }, bs_);
    if (GetParam().cancel) {
        blk_aio_cancel(held.acb);
    } else {
        blk_drain(blk_);
    }
    EXPECT_EQ(completed, (std::vector<int>{0, 1}));
    EXPECT_FALSE(replay_has_events());
    // The unlogged completions leave a recording with nothing but header and end. A replay writes
    // no log, so there is nothing to compare.
    if (GetParam().mode == REPLAY_MODE_RECORD) {
        finish();
        Bytes want = header;
        want.push_back(EVENT_END);
        EXPECT_EQ(log_bytes(log.path()), want);
    }
}

// The names become part of the test names, for which gtest accepts letters, digits and
// underscores.
const SyncWait sync_waits[] = {
    {"DrainRecording", REPLAY_MODE_RECORD, false},
    {"DrainReplaying", REPLAY_MODE_PLAY, false},
    {"CancelRecording", REPLAY_MODE_RECORD, true},
    {"CancelReplaying", REPLAY_MODE_PLAY, true},
};

INSTANTIATE_TEST_SUITE_P(Waits, ReplayBlockWaitTest, ::testing::ValuesIn(sync_waits),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReplayBlockTest, ABackendWithoutADeviceCompletesAsUsual)
{
    zyva_test::TempFile log("replay-block-nodev", "");
    start(log.path(), REPLAY_MODE_RECORD);
    blk_detach_dev(blk_, dev_);
    Request r;
    read(&r, 0);
    poll();
    EXPECT_EQ(completed, std::vector<int>{0});
    EXPECT_FALSE(replay_has_events());
    // TearDown detaches the device, so it has to be attached again.
    ASSERT_EQ(blk_attach_dev(blk_, dev_), 0);
}

} // namespace
