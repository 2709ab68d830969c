// The backup job between recording nodes: a full backup while the guest
// writes equals the source as it was at the start, an incremental one
// copies only the clusters dirtied since the bitmap was added, and a
// failure gives the bitmap back with its bits.  Background copies overlap
// when no speed is set; a cancel or a failure among them is handled as if
// the clusters were copied one after the other.
#include "util/osdep.h"

#include "block/backup.h"

#include <algorithm>
#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/aio.h"
#include "block/block-backend.h"
#include "block/dirty-bitmap.h"
#include "event-log.h"

namespace {

// The nodes here have the default length of 1 MiB, so they hold 16 clusters, 0 to 15. Tests divide
// logged offsets by this value to get cluster numbers.
constexpr int64_t CLUSTER = 65536;

// The guest writes to src through blk, the job "b" copies src to dst, and the tests judge it by
// dst's log and bytes and by the event log. Job and test share the test's thread, so a started job
// moves on only while something polls the AIO context, as run_until() does.
class BackupTest : public BlockTest {
protected:
    BlockNode *src = nullptr;
    BlockNode *dst = nullptr;
    BlockBackend *blk = nullptr;

    void SetUp() override
    {
        BlockTest::SetUp();
        src = recording_open("src");
        dst = recording_open("dst");
        std::vector<uint8_t> &data = recording_state(src)->data;
        for (size_t i = 0; i < data.size(); i++) {
            // Bytes run from 1 to 251 and are not zero, so a copied byte differs from the zeroes
            // dst starts with. 65536 is not a multiple of 251, so neighbouring clusters differ
            // too: cluster 0 begins with 1, cluster 1 with 26.
            data[i] = uint8_t(1 + i % 251);
        }
        // Sharing all permissions keeps the guest's hold on src from ruling out the job's own use
        // of that node.
        blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(blk, src, &error_abort), 0);
        // Logging starts after the setup, so that tests can count the events of their job alone.
        event_log_start();
    }
    void TearDown() override
    {
        // A test that ended early on a failed ASSERT may leave its job behind. It has to end
        // before the nodes it works on are given up.
        if (BlockJob *job = block_job_find("b")) {
            block_job_cancel_sync(job);
        }
        event_log_stop();
        blk_unref(blk);
        bdrv_unref(src);
        bdrv_unref(dst);
    }
    // Polls without blocking until pred holds or 30 seconds have passed, sleeping 100 microseconds
    // when a poll made no progress. pred runs many times and once more for the result, so it must
    // have no side effects.
    template <typename P> static bool run_until(P pred)
    {
        int64_t deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        while (!pred() && g_get_monotonic_time() < deadline) {
            if (!aio_poll(zyva_get_aio_context(), false)) {
                g_usleep(100);
            }
        }
        return pred();
    }
    // Creates the job but does not start it, so a test can look at the bitmap or the length first.
    // Source errors are reported; the caller chooses the policy for target errors. A creation
    // failure aborts through error_abort.
    BlockJob *create(MirrorSyncMode mode, DirtyBitmap *bitmap = nullptr, int64_t speed = 0,
                     BlockdevOnError on_target_error = BLOCKDEV_ON_ERROR_REPORT)
    {
        return backup_job_create("b", src, dst, speed, mode, bitmap, false,
                                 BLOCKDEV_ON_ERROR_REPORT, on_target_error, BLOCK_JOB_DEFAULT,
                                 nullptr, nullptr, nullptr, &error_abort);
    }
    // rfind() with position 0 matches only at the start of an entry. A short prefix such as
    // "BLOCK_JOB_ERROR" therefore counts the errors of all actions, a longer one just those with
    // the given fields.
    static int count(const std::string &prefix)
    {
        return int(std::count_if(event_log().begin(), event_log().end(),
                                 [&](const std::string &e) { return e.rfind(prefix, 0) == 0; }));
    }
    // The driver's list takes held reads as well, so this counts writes only while no test holds
    // reads on dst.
    size_t held_writes() { return recording_state(dst)->held.size(); }
    void stop_once_among_copies_in_flight(MirrorSyncMode mode, DirtyBitmap *bitmap);
    // With the target's writes held: polls until the job has no room left
    // for another copy and waits for one of those running.
    void until_no_copy_starts()
    {
        // Fifty polls in a row without a new held write count as quiet; one more write sets the
        // count back to 0. No deadline is needed, because a job can have only so many copies
        // waiting.
        for (int quiet = 0; quiet < 50;) {
            const size_t before = held_writes();
            aio_poll(zyva_get_aio_context(), false);
            quiet = held_writes() == before ? quiet + 1 : 0;
        }
    }
    // Goes through blk, not straight into the node's memory, so that the write is seen by dirty
    // bitmaps and by a running job. It returns when the write is done; a failed ASSERT leaves only
    // this helper, not the test.
    void guest_write(int64_t offset, int64_t bytes, uint8_t value)
    {
        std::vector<uint8_t> buf(size_t(bytes), value);
        ASSERT_GE(blk_pwrite(blk, offset, buf.data(), int(bytes), 0), 0);
    }
    // Gives the first cluster of each logged write or zero write on dst. Duplicates stay in, so a
    // cluster tried twice appears twice.
    std::vector<int64_t> target_write_clusters()
    {
        std::vector<int64_t> out;
        for (const RecordingEntry &e : recording_state(dst)->log) {
            if (e.op == REC_WRITE || e.op == REC_ZEROES) {
                out.push_back(e.offset / CLUSTER);
            }
        }
        // Overlapping copies may reach the target in another order than their offsets, so tests
        // compare sorted lists.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(BackupTest, FullBackupWhileTheGuestWritesIsThePointInTimeCopy)
{
    // This must be a copy, not a reference, since the guest writes below change the source's
    // bytes.
    std::vector<uint8_t> before = recording_state(src)->data;
    BlockJob *job = create(MIRROR_SYNC_MODE_FULL);
    block_job_start(job);
    // The job has yielded before its first cluster: these writes copy the
    // old contents first.
    guest_write(0, 4096, 0xee);
    // Runs from 512 bytes into cluster 5 to 512 bytes into cluster 7, so it touches three clusters
    // and covers only the middle one whole. The old contents of all three must reach dst.
    guest_write(5 * CLUSTER + 512, 2 * CLUSTER, 0xdd);
    ASSERT_TRUE(run_until([] { return block_job_find("b") == nullptr; }));
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_EQ(event_log()[0].rfind("BLOCK_JOB_COMPLETED device=\"b\"", 0), 0u) << event_log()[0];
    EXPECT_TRUE(recording_state(dst)->data == before);
    // Shows that the guest writes did land; without them the comparison above would prove nothing.
    EXPECT_FALSE(recording_state(src)->data == before);
}

TEST_F(BackupTest, IncrementalCopiesOnlyTheDirtiedClusters)
{
    // The bitmap tracks 4 KiB pieces while the job copies 64 KiB clusters. One dirty piece, such
    // as the second of cluster 3 below, makes the whole cluster due.
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(src, 4096, "inc", &error_abort);
    guest_write(3 * CLUSTER + 4096, 512, 0x11);
    guest_write(7 * CLUSTER, 512, 0x22);
    BlockJob *job = create(MIRROR_SYNC_MODE_INCREMENTAL, bm);
    // Creating the job already freezes the bitmap, before the job is started.
    EXPECT_EQ(bdrv_dirty_bitmap_status(bm), DIRTY_BITMAP_STATUS_FROZEN);
    block_job_start(job);
    // Progress starts with what needs no copy (the job waits before its
    // first cluster).
    EXPECT_EQ(job->offset, job->len - 2 * CLUSTER);
    ASSERT_TRUE(run_until([] { return block_job_find("b") == nullptr; }));
    EXPECT_EQ(target_write_clusters(), (std::vector<int64_t>{3, 7}));
    // Looked up again by name: the test does not count on bm being the same object after a
    // successful job.
    DirtyBitmap *after = bdrv_find_dirty_bitmap(src, "inc");
    ASSERT_NE(after, nullptr);
    // Only writes made during the job are left.
    EXPECT_EQ(bdrv_get_dirty_count(after), 0);
    EXPECT_EQ(bdrv_dirty_bitmap_status(after), DIRTY_BITMAP_STATUS_ACTIVE);
}

TEST_F(BackupTest, AFailureGivesTheBitmapBack)
{
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(src, 4096, "inc", &error_abort);
    guest_write(2 * CLUSTER, 512, 0x11);
    guest_write(9 * CLUSTER, 512, 0x22);
    // Taken before the job exists, to compare with what the bitmap holds after the failure.
    int64_t count = bdrv_get_dirty_count(bm);
    // Fails each write to dst, so the first copied cluster already ends the job under the "report"
    // policy.
    recording_state(dst)->inject[REC_WRITE] = -EIO;
    BlockJob *job = create(MIRROR_SYNC_MODE_INCREMENTAL, bm);
    block_job_start(job);
    ASSERT_TRUE(run_until([] { return block_job_find("b") == nullptr; }));
    EXPECT_NE(event_log().back().find("error=\"Input/output error\""), std::string::npos)
        << event_log().back();
    EXPECT_EQ(bdrv_find_dirty_bitmap(src, "inc"), bm);
    EXPECT_EQ(bdrv_get_dirty_count(bm), count);
    EXPECT_EQ(bdrv_dirty_bitmap_status(bm), DIRTY_BITMAP_STATUS_ACTIVE);
}

// Each refused call returns null and leaves no job, which is why the id "b" can be used again and
// again.
TEST_F(BackupTest, CreationErrors)
{
    Error *err = nullptr;
    EXPECT_EQ(backup_job_create("b", src, src, 0, MIRROR_SYNC_MODE_FULL, nullptr, false,
                                BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT, 0, nullptr,
                                nullptr, nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Source and target cannot be the same");
    EXPECT_EQ(backup_job_create("b", src, dst, 0, MIRROR_SYNC_MODE_INCREMENTAL, nullptr, false,
                                BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT, 0, nullptr,
                                nullptr, nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "must provide a valid bitmap name for \"incremental\" sync mode");
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(src, 4096, "x", &error_abort);
    EXPECT_EQ(backup_job_create("b", src, dst, 0, MIRROR_SYNC_MODE_FULL, bm, false,
                                BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT, 0, nullptr,
                                nullptr, nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "a sync_bitmap was provided to backup_run, but received an "
                               "incompatible sync_mode (full)");
}

TEST_F(BackupTest, NoneCopiesOnlyOverwrittenClustersAndEndsOnCancel)
{
    BlockJob *job = create(MIRROR_SYNC_MODE_NONE);
    block_job_start(job);
    guest_write(4 * CLUSTER, 512, 0x44);
    // Checked without polling: the old contents of the whole cluster are on dst by the time the
    // 512-byte guest write returns.
    EXPECT_EQ(target_write_clusters(), (std::vector<int64_t>{4}));
    // In this mode the job waits for guest writes and has no end of its own, so the test has to
    // cancel it.
    block_job_cancel_sync(job);
    EXPECT_EQ(event_log().back().rfind("BLOCK_JOB_CANCELLED device=\"b\"", 0), 0u);
}

TEST_F(BackupTest, ACancelAmongCopiesInFlightStartsNoFurtherCluster)
{
    std::vector<uint8_t> &target = recording_state(dst)->data;
    // Set before the start, so that the very first write already waits.
    recording_state(dst)->hold_writes = true;
    BlockJob *job = create(MIRROR_SYNC_MODE_FULL);
    block_job_start(job);
    // Unlimited, the job goes on reading while earlier writes still wait.
    ASSERT_TRUE(run_until([&] { return held_writes() >= 2; }));
    until_no_copy_starts();
    const size_t in_flight = held_writes();
    // Some clusters must still be uncopied, or finding that no other copy starts would prove
    // nothing.
    ASSERT_LT(int64_t(in_flight) * CLUSTER, job->len);
    // Only asks for the cancel. Waiting for the job's end here would hang, as its writes are held
    // until the next line.
    block_job_cancel(job, false);
    recording_release(dst);
    ASSERT_TRUE(run_until([] { return block_job_find("b") == nullptr; }));
    EXPECT_EQ(event_log().back().rfind("BLOCK_JOB_CANCELLED device=\"b\"", 0), 0u)
        << event_log().back();
    // The copies that were running end; no other starts.
    std::vector<int64_t> written = target_write_clusters();
    ASSERT_EQ(written.size(), in_flight);
    for (size_t i = 0; i < written.size(); i++) {
        // The copies must be the first clusters without a gap. With four in flight they are 0 to
        // 3, and the event below has offset=262144.
        EXPECT_EQ(written[i], int64_t(i));
    }
    EXPECT_NE(event_log().back().find("offset=" + std::to_string(in_flight * CLUSTER)),
              std::string::npos)
        << event_log().back();
    const std::vector<uint8_t> &source = recording_state(src)->data;
    const size_t copied = in_flight * size_t(CLUSTER);
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + long(copied), target.begin()));
    EXPECT_TRUE(std::all_of(target.begin() + long(copied), target.end(),
                            [](uint8_t b) { return b == 0; }));
}

// A drain that begins while the job waits for room among its copies lets
// those end and starts no other copy before the drained section ends.
TEST_F(BackupTest, ADrainAmongCopiesInFlightStartsNoFurtherCluster)
{
    RecordingState *d = recording_state(dst);
    d->hold_writes = true;
    BlockJob *job = create(MIRROR_SYNC_MODE_FULL);
    block_job_start(job);
    ASSERT_TRUE(run_until([&] { return held_writes() >= 2; }));
    until_no_copy_starts();
    bdrv_drained_begin(src);
    // Counted after the drain has begun, so a copy that started meanwhile is included. The drain
    // returns although these writes are still held.
    const size_t in_flight = held_writes();
    recording_release(dst);
    ASSERT_TRUE(run_until([&] { return job->paused; }));
    // Twenty more polls give a job that wrongly ignores the drain the chance to start a copy and
    // be caught.
    for (int i = 0; i < 20; i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    EXPECT_EQ(target_write_clusters().size(), in_flight);
    bdrv_drained_end(src);
    ASSERT_TRUE(run_until([] { return block_job_find("b") == nullptr; }));
    EXPECT_TRUE(d->data == recording_state(src)->data);
}

TEST_F(BackupTest, ALimitedBackupCopiesOneClusterAtATime)
{
    RecordingState *d = recording_state(dst);
    d->hold_writes = true;
    // Fast enough that the limiter never makes the job sleep.
    BlockJob *job = create(MIRROR_SYNC_MODE_FULL, nullptr, int64_t(1) << 40);
    block_job_start(job);
    // Each round lets one held cluster through, so the 1 MiB node takes 16 rounds; the loop ends
    // when the job is gone.
    for (;;) {
        ASSERT_TRUE(
            run_until([&] { return held_writes() > 0 || block_job_find("b") == nullptr; }));
        if (!block_job_find("b")) {
            break;
        }
        // Give a second copy every chance to start beside the held one.
        for (int i = 0; i < 20; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        recording_release(dst);
        // The release ended the holding, so it is set again for the next cluster.
        d->hold_writes = true;
    }
    EXPECT_EQ(d->max_writes_running, 1);
    EXPECT_TRUE(d->data == recording_state(src)->data);
}

// Two copies in flight fail; under "stop" the job reports the first one
// only, as a cluster-by-cluster copy would, and after resuming copies both
// failed clusters again.
void BackupTest::stop_once_among_copies_in_flight(MirrorSyncMode mode, DirtyBitmap *bitmap)
{
    RecordingState *d = recording_state(dst);
    d->hold_writes = true;
    // Clusters 3 and 5, at offsets 196608 and 327680.
    d->fail_write_at = {{3 * CLUSTER, -EIO}, {5 * CLUSTER, -EIO}};
    BlockJob *job = create(mode, bitmap, 0, BLOCKDEV_ON_ERROR_STOP);
    // Kept because the job no longer exists when the final event is checked.
    const int64_t len = job->len;
    block_job_start(job);
    // Six waiting writes are clusters 0 to 5 when copies start in order, so both failing ones are
    // in flight together.
    ASSERT_TRUE(run_until([&] { return held_writes() >= 6; }));
    recording_release(dst);
    ASSERT_TRUE(run_until([&] { return job->paused; }));
    EXPECT_EQ(count("BLOCK_JOB_ERROR"), 1);
    EXPECT_EQ(count("BLOCK_JOB_ERROR action=\"stop\" device=\"b\" operation=\"write\""), 1)
        << event_log().back();
    // Has to come before the resume, or the repeated copies would fail again.
    d->fail_write_at.clear();
    block_job_user_resume(job, &error_abort);
    ASSERT_TRUE(run_until([] { return block_job_find("b") == nullptr; }));
    EXPECT_EQ(count("BLOCK_JOB_ERROR"), 1);
    EXPECT_EQ(event_log().back().rfind("BLOCK_JOB_COMPLETED device=\"b\"", 0), 0u);
    EXPECT_EQ(event_log().back().find("error="), std::string::npos) << event_log().back();
    // The offset ends exactly at the length: the repeated clusters are counted once, not once per
    // attempt.
    EXPECT_NE(event_log().back().find("offset=" + std::to_string(len)), std::string::npos)
        << event_log().back();
    EXPECT_TRUE(d->data == recording_state(src)->data);
}

TEST_F(BackupTest, FullFailuresAmongCopiesInFlightStopOnceAndAreCopiedAgain)
{
    stop_once_among_copies_in_flight(MIRROR_SYNC_MODE_FULL, nullptr);
}

TEST_F(BackupTest, IncrementalFailuresAmongCopiesInFlightStopOnceAndAreCopiedAgain)
{
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(src, 4096, "inc", &error_abort);
    // Dirties every cluster, so the incremental job has as much to copy as a full one and the
    // whole of dst can be compared with src.
    guest_write(0, recording_state(src)->cfg.length, 0x77);
    stop_once_among_copies_in_flight(MIRROR_SYNC_MODE_INCREMENTAL, bm);
}

TEST_F(BackupTest, AReportedFailureAmongCopiesInFlightEndsTheJob)
{
    RecordingState *d = recording_state(dst);
    d->hold_writes = true;
    d->fail_write_at = {{2 * CLUSTER, -EIO}};
    BlockJob *job = create(MIRROR_SYNC_MODE_FULL);
    // Read before the start, while the job is sure to exist.
    const int64_t clusters = job->len / CLUSTER;
    block_job_start(job);
    // Four held writes take in cluster 2, the one that fails, with other copies still beside it.
    ASSERT_TRUE(run_until([&] { return held_writes() >= 4; }));
    recording_release(dst);
    ASSERT_TRUE(run_until([] { return block_job_find("b") == nullptr; }));
    EXPECT_EQ(count("BLOCK_JOB_ERROR action=\"report\" device=\"b\" operation=\"write\""), 1);
    EXPECT_NE(event_log().back().find("error=\"Input/output error\""), std::string::npos)
        << event_log().back();
    // Cluster 2 was tried once, and the job ended well before the end.
    std::vector<int64_t> written = target_write_clusters();
    EXPECT_EQ(std::count(written.begin(), written.end(), 2), 1);
    // At most 14 of the 16 clusters may have been written.
    EXPECT_LT(int64_t(written.size()), clusters - 1);
}

} // namespace
