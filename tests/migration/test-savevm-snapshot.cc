// Internal snapshots in-process, on a disk whose driver keeps snapshots
// and VM state in memory: a flush that fails after the VM state is
// written makes no snapshot, and the machine runs again either way.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "block/block-fixture.h"
#include "block/block-backend.h"
#include "block/snapshot.h"
#include "block/aio.h"
#include "migration/global-state.h"
#include "migration/register.h"
#include "migration/snapshot.h"
#include "block/named-backend.h"
#include "block/recording-driver.h"
#include "sysemu/runstate.h"
#include "take-error.h"
#include "util/iov.h"
#include "migration-object-env.h"

namespace {

// What the driver keeps for one node. There is a single VM state buffer per node, not one per
// snapshot.
struct VmsNode {
    std::vector<BlockSnapshotInfo> snapshots;
    std::vector<uint8_t> vmstate;
};
// Keyed by the node's address, and an entry springs up empty on first use. TearDown clears the
// map, so a later node at the same address does not inherit old data.
std::map<BlockNode *, VmsNode> nodes;

int vms_create(BlockNode *bs, BlockSnapshotInfo *sn)
{
    VmsNode &n = nodes[bs];
    // The id is the count of snapshots plus one as decimal text, so the first becomes "1". It is
    // written into the caller's record before the copy is stored, so both carry it.
    snprintf(sn->id_str, sizeof(sn->id_str), "%zu", n.snapshots.size() + 1);
    n.snapshots.push_back(*sn);
    return 0;
}

int vms_list(BlockNode *bs, BlockSnapshotInfo **tab)
{
    VmsNode &n = nodes[bs];
    *tab = n.snapshots.empty() ? nullptr : g_new(BlockSnapshotInfo, n.snapshots.size());
    // The array goes to the caller and the count is the return value. With no snapshots the
    // pointer is null, the copied range is empty and nothing is written.
    std::copy(n.snapshots.begin(), n.snapshots.end(), *tab);
    return int(n.snapshots.size());
}

// A null id or name matches anything, and if both are given both must match. The result is 0 even
// when no snapshot matched.
int vms_delete(BlockNode *bs, const char *id, const char *name, Error **errp)
{
    VmsNode &n = nodes[bs];
    std::erase_if(n.snapshots, [&](const BlockSnapshotInfo &sn) {
        return (!id || !strcmp(sn.id_str, id)) && (!name || !strcmp(sn.name, name));
    });
    return 0;
}

int vms_save(BlockNode *bs, IOVector *qiov, int64_t pos)
{
    VmsNode &n = nodes[bs];
    // The buffer only grows. A write of 100 bytes at 4096 makes it 4196 long, a gap before pos
    // reads as zeros, and a write inside the old size replaces bytes in place.
    if (n.vmstate.size() < size_t(pos) + qiov->size) {
        n.vmstate.resize(size_t(pos) + qiov->size);
    }
    zyva_iovec_to_buf(qiov, 0, n.vmstate.data() + pos, qiov->size);
    // Written data, as a format writing into its file leaves it: unflushed.
    bs->write_gen.fetch_add(1);
    return 0;
}

int vms_load(BlockNode *bs, IOVector *qiov, int64_t pos)
{
    VmsNode &n = nodes[bs];
    // Gives the bytes left after pos, or 0 past the end, so the subtraction cannot wrap. With 100
    // bytes stored, a request for 32 at 90 is cut to 10, and that is the count returned.
    size_t have = size_t(pos) < n.vmstate.size() ? n.vmstate.size() - size_t(pos) : 0;
    size_t len = MIN(have, qiov->size);
    zyva_iovec_from_buf(qiov, 0, n.vmstate.data() + pos, len);
    return int(len);
}

BlockDriver vms_driver;

// The recording driver's per-node record, whose first member points at the
// node's state.
RecordingState *recording_state_of_copy(BlockNode *bs)
{
    return *static_cast<RecordingState **>(bs->opaque);
}

class SnapshotSaveTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        // The initializer of a local static runs once per process, so the driver is put on the
        // driver list a single time however often the suite is set up.
        static bool once = [] {
            vms_driver = bdrv_recording;
            // The copy brings along the list link of the original driver. It is reset before
            // bdrv_register() links this one on its own.
            vms_driver.list = {};
            vms_driver.format_name = "vmsproto";
            vms_driver.protocol_name = "vmsproto";
            vms_driver.probe = nullptr;
            vms_driver.snapshot_create = vms_create;
            vms_driver.snapshot_list = vms_list;
            vms_driver.snapshot_delete = vms_delete;
            vms_driver.save_vmstate = vms_save;
            vms_driver.load_vmstate = vms_load;
            bdrv_register(&vms_driver);
            register_global_state();
            return true;
        }();
        (void)once;
    }
    void SetUp() override
    {
        BlockTest::SetUp();
        // As on the main thread, which runs the monitor commands.
        zyva_mutex_lock_iothread();
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "vmsproto");
        zdict_put_str(options, "node-name", "vms0");
        bs_ = bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
        blk_ = named_backend("disk0", bs_);
        // The backend holds its own reference, which keeps bs_ valid for the tests until TearDown
        // drops the backend.
        bdrv_unref(bs_);
    }
    void TearDown() override
    {
        // The name is taken back before the last use of the backend. The big lock taken in SetUp
        // is released only after the node's records are gone.
        monitor_remove_blk(blk_);
        blk_unref(blk_);
        nodes.clear();
        zyva_mutex_unlock_iothread();
    }
    BlockNode *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

TEST_F(SnapshotSaveTest, ASavedSnapshotHoldsTheVmState)
{
    Error *err = nullptr;
    ASSERT_EQ(save_snapshot("s1", &err), 0) << take_error(err);
    ASSERT_EQ(nodes[bs_].snapshots.size(), 1u);
    const BlockSnapshotInfo &sn = nodes[bs_].snapshots[0];
    EXPECT_STREQ(sn.name, "s1");
    // The size recorded in the snapshot must equal the bytes that reached the driver. More than 8
    // means that there is something beyond the magic and version of the stream header.
    EXPECT_EQ(sn.vm_state_size, nodes[bs_].vmstate.size());
    EXPECT_GT(sn.vm_state_size, 8u);
    EXPECT_EQ(memcmp(nodes[bs_].vmstate.data(), "ZYVM", 4), 0);
    EXPECT_TRUE(runstate_is_running());
}

TEST_F(SnapshotSaveTest, AFailedFlushOfTheVmStateMakesNoSnapshot)
{
    // Only the flush fails, while the writes of the VM state succeed. vms_save() raises write_gen,
    // so the node has unflushed data when the flush comes.
    recording_state_of_copy(bs_)->inject[REC_FLUSH_DISK] = -EIO;
    Error *err = nullptr;
    EXPECT_EQ(save_snapshot("s1", &err), -EIO);
    EXPECT_EQ(take_error(err), std::string("Error while writing VM state: ") + strerror(EIO));
    EXPECT_TRUE(nodes[bs_].snapshots.empty());
    EXPECT_TRUE(runstate_is_running());
}

// The state save drops the big lock while its live handlers set up.  The
// node's context is taken only inside the big lock, so the saving thread
// holds none there: another thread may take it meanwhile.
AioContext *probed_context;
bool probed_context_free;

// Runs as a save_setup handler. The lock is recursive, so a try from the saving thread itself
// would succeed even if it held the lock, and only another thread can tell. The join comes before
// the return, so the plain bool is settled when the test reads it.
int probe_context_from_another_thread(ZYVAFile *, void *)
{
    std::thread other([] {
        probed_context_free = zyva_rec_mutex_trylock(&probed_context->lock) == 0;
        if (probed_context_free) {
            zyva_rec_mutex_unlock(&probed_context->lock);
        }
    });
    other.join();
    return 0;
}

TEST_F(SnapshotSaveTest, NoContextIsHeldWhileTheStateSaveDropsTheBigLock)
{
    probed_context = bdrv_get_aio_context(bs_);
    // Starts as false, so the test also fails if the handler does not run.
    probed_context_free = false;
    static const SaveVMHandlers probe = {.save_setup = probe_context_from_another_thread};
    int opaque = 0;
    ASSERT_EQ(register_savevm_live(nullptr, "context-probe", 0, 1, &probe, &opaque), 0);
    Error *err = nullptr;
    // An EXPECT and not an ASSERT, so that a failed save still reaches the removal below. The
    // handler's opaque is a local variable and its entry must not outlive it.
    EXPECT_EQ(save_snapshot("s1", &err), 0) << take_error(err);
    unregister_savevm(nullptr, "context-probe", &opaque);
    EXPECT_TRUE(probed_context_free);
    EXPECT_EQ(nodes[bs_].snapshots.size(), 1u);
}

} // namespace
