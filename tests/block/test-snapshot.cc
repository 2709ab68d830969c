// Internal snapshots over nodes: a format without snapshot operations over
// a protocol node that has them, the refusals, the operations over every
// disk at once, and the machine-protocol commands and transaction action
// over zcow2 images.
#include "util/osdep.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/block-backend.h"
#include "block/block-info.h"
#include "block/blockdev.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "block/zcow2-fixture.h"
#include "named-backend.h"
#include "zapi-gen/zapi-commands-block.h"
#include "zmp-reply.h"

namespace {

// ---- Test drivers ----

// The snapshots each "snapproto" node holds, and what it was asked.
struct ProtoSnapshots {
    // Kept in creation order; proto_create derives the ids from the length.
    std::vector<BlockSnapshotInfo> list;
    std::vector<std::string> reverted_to;
};
// Keyed by node address and filled on first lookup. SetUp clears it, since a later node could get
// the address of a freed one and inherit its snapshots.
std::map<BlockNode *, ProtoSnapshots> proto_state;
// While set, "snapfmt" nodes fail to open.
bool fmt_open_fails;

int proto_create(BlockNode *bs, BlockSnapshotInfo *sn)
{
    ProtoSnapshots &p = proto_state[bs];
    // The id is the list length plus one, so the first snapshot gets "1" and the second "2". It is
    // written into the caller's structure before the copy, so that both the caller and the list
    // have it.
    snprintf(sn->id_str, sizeof(sn->id_str), "%zu", p.list.size() + 1);
    p.list.push_back(*sn);
    return 0;
}

int proto_list(BlockNode *bs, BlockSnapshotInfo **tab)
{
    ProtoSnapshots &p = proto_state[bs];
    *tab = p.list.empty() ? nullptr : g_new(BlockSnapshotInfo, p.list.size());
    // With no snapshots the table is null and this copies nothing. Otherwise the caller owns the
    // array and releases it with g_free.
    std::copy(p.list.begin(), p.list.end(), *tab);
    return int(p.list.size());
}

int proto_goto(BlockNode *bs, const char *id)
{
    ProtoSnapshots &p = proto_state[bs];
    for (const BlockSnapshotInfo &sn : p.list) {
        // Matches ids and not names. The revert itself is just a note in reverted_to, which the
        // tests read to see that the request got this far.
        if (!strcmp(sn.id_str, id)) {
            p.reverted_to.push_back(id);
            return 0;
        }
    }
    return -ENOENT;
}

int proto_delete(BlockNode *bs, const char *id, const char *name, Error **errp)
{
    ProtoSnapshots &p = proto_state[bs];
    for (auto it = p.list.begin(); it != p.list.end(); ++it) {
        // A null id or name matches anything, and when both are given both must match. With a null
        // id and the name "s1", the first snapshot called s1 goes. The erase invalidates the
        // iterator, hence the immediate return.
        if ((!id || !strcmp(it->id_str, id)) && (!name || !strcmp(it->name, name))) {
            p.list.erase(it);
            return 0;
        }
    }
    error_set_generic(errp, "No such snapshot");
    return -ENOENT;
}

int fmt_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    // Checked before raw's open runs, so a refused node has had nothing set up. A test can open a
    // node first, then set the flag to make just the reopen fail.
    if (fmt_open_fails) {
        error_set_generic(errp, "snapfmt refuses to open");
        return -EIO;
    }
    return bdrv_raw.open(bs, options, flags, errp);
}

BlockDriver snapproto_driver;
BlockDriver snapfmt_driver;

void register_test_drivers()
{
    // The drivers are static objects that stay registered for the whole process, while SetUp calls
    // this for every test, so later calls must do nothing.
    static bool done;
    if (done) {
        return;
    }
    done = true;
    // Starts as a copy of the recording driver, so whatever isn't replaced below behaves as it
    // does there. The list field is cleared because registration must not start from the
    // original's value.
    snapproto_driver = bdrv_recording;
    snapproto_driver.list = {};
    snapproto_driver.format_name = "snapproto";
    snapproto_driver.protocol_name = "snapproto";
    // The tests ask for this driver by name, so it needs no part in format probing.
    snapproto_driver.probe = nullptr;
    snapproto_driver.snapshot_create = proto_create;
    snapproto_driver.snapshot_list = proto_list;
    snapproto_driver.snapshot_goto = proto_goto;
    snapproto_driver.snapshot_delete = proto_delete;
    bdrv_register(&snapproto_driver);

    // Raw supplies the behaviour and just the open is replaced. No snapshot operations are set,
    // which is what makes requests fall through to the file child.
    snapfmt_driver = bdrv_raw;
    snapfmt_driver.list = {};
    snapfmt_driver.format_name = "snapfmt";
    snapfmt_driver.probe = nullptr;
    snapfmt_driver.open = fmt_open;
    bdrv_register(&snapfmt_driver);
}

BlockSnapshotInfo named(const char *name)
{
    // Zeroing leaves the id empty and the machine state size at 0; the create operation fills in
    // the id.
    BlockSnapshotInfo sn = {};
    g_strlcpy(sn.name, name, sizeof(sn.name));
    return sn;
}

class SnapshotTest : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        register_test_drivers();
        // These are globals, so a test that stops early with the flag set would otherwise break
        // the opens of the next one.
        fmt_open_fails = false;
        proto_state.clear();
    }

    static BlockNode *open_proto(const char *node_name, bool writable = true)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "snapproto");
        zdict_put_str(options, "node-name", node_name);
        return bdrv_open(nullptr, nullptr, options, writable ? BDRV_O_RDWR : 0, &error_abort);
    }
    // A "snapfmt" node over a new "snapproto" node.
    static BlockNode *open_fmt(const char *node_name, const char *proto_name,
                               bool writable = true)
    {
        BlockNode *proto = open_proto(proto_name, writable);
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "snapfmt");
        zdict_put_str(options, "node-name", node_name);
        // The file child is given as a node name, so it refers to the node opened above and
        // doesn't open another.
        zdict_put_str(options, "file", proto_name);
        BlockNode *bs = bdrv_open(nullptr, nullptr, options, writable ? BDRV_O_RDWR : 0,
                                  &error_abort);
        // The format node's file child holds its own reference now. Dropping this one lets a
        // single bdrv_unref of the returned node release both.
        bdrv_unref(proto);
        return bs;
    }
};

TEST_F(SnapshotTest, AFormatWithoutSnapshotsPassesThemToItsFile)
{
    BlockNode *bs = open_fmt("fmt", "proto");
    BlockNode *proto = bs->file->bs;
    EXPECT_TRUE(bdrv_can_snapshot(bs));

    BlockSnapshotInfo sn = named("s1");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    // The id set by proto_create travels back through the format node into the caller's structure.
    EXPECT_STREQ(sn.id_str, "1");
    sn = named("s2");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    ASSERT_EQ(proto_state[proto].list.size(), 2u);

    BlockSnapshotInfo *tab = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(bs, &tab), 2);
    EXPECT_STREQ(tab[1].name, "s2");
    g_free(tab);

    // The format node is closed around the file's revert and opened again
    // over the same file node.
    Error *err = nullptr;
    // Success needs two things: the file's revert and a new open of the format node, so the checks
    // below look at both the record and the node's pointers.
    ASSERT_EQ(bdrv_snapshot_goto(bs, "1", &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(proto_state[proto].reverted_to, std::vector<std::string>{"1"});
    ASSERT_NE(bs->drv, nullptr);
    ASSERT_NE(bs->file, nullptr);
    EXPECT_EQ(bs->file->bs, proto);

    // proto_goto's -ENOENT comes back as the return value and is turned into the text of the
    // message.
    EXPECT_EQ(bdrv_snapshot_goto(bs, "9", &err), -ENOENT);
    EXPECT_EQ(take_error(err), "Failed to load snapshot: No such file or directory");

    // An id that is no id is tried as a name.
    ASSERT_EQ(bdrv_snapshot_delete_by_id_or_name(bs, "s1", &err), 0);
    EXPECT_EQ(take_error(err), "");
    // "s9" is neither an id nor a name in the list, so both attempts fail and the snapshot that is
    // left stays.
    EXPECT_EQ(bdrv_snapshot_delete_by_id_or_name(bs, "s9", &err), -ENOENT);
    EXPECT_EQ(take_error(err), "No such snapshot");
    ASSERT_EQ(proto_state[proto].list.size(), 1u);
    EXPECT_STREQ(proto_state[proto].list[0].name, "s2");
    bdrv_unref(bs);

    // Temporary loads never go to the file.
    bs = open_fmt("ro", "ro-proto", false);
    // The file node's driver has the operations, but both nodes were opened read-only, and that
    // alone rules out snapshots.
    EXPECT_FALSE(bdrv_can_snapshot(bs));
    EXPECT_EQ(bdrv_snapshot_load_tmp(bs, "1", nullptr, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Block format 'snapfmt' used by device '' does not support "
                               "temporarily loading internal snapshots");
    bdrv_unref(bs);
}

TEST_F(SnapshotTest, ARevertWhoseReopenFailsLeavesTheNodeClosed)
{
    BlockNode *bs = open_fmt("fmt", "proto");
    BlockNode *proto = bs->file->bs;
    BlockSnapshotInfo sn = named("s");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);

    // Set after the node was opened and its snapshot taken, so the one open it can hit is the one
    // that ends the revert.
    fmt_open_fails = true;
    Error *err = nullptr;
    // The code and message are those of the failed reopen, even though the file's revert
    // succeeded.
    EXPECT_EQ(bdrv_snapshot_goto(bs, "1", &err), -EIO);
    EXPECT_EQ(take_error(err), "snapfmt refuses to open");
    // The file's revert ran; the format node has no driver now.
    EXPECT_EQ(proto_state[proto].reverted_to, std::vector<std::string>{"1"});
    EXPECT_EQ(bs->drv, nullptr);
    EXPECT_EQ(bs->file, nullptr);

    // Opening would work again from here, yet the node stays closed: later calls don't try to
    // reopen it but report the missing medium.
    fmt_open_fails = false;
    EXPECT_EQ(bdrv_snapshot_goto(bs, "1", &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), "Block driver is closed");
    EXPECT_EQ(bdrv_snapshot_delete(bs, "1", nullptr, &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), "Device '' has no medium");
    EXPECT_FALSE(bdrv_can_snapshot(bs));
    EXPECT_EQ(bdrv_snapshot_create(bs, &sn), -ENOMEDIUM);
    // A node without a driver is still released in the usual way.
    bdrv_unref(bs);
}

TEST_F(SnapshotTest, RefusalsOfNodesWithoutSnapshots)
{
    BlockNode *bs = recording_open("plain");
    Error *err = nullptr;
    BlockSnapshotInfo sn = named("s");
    EXPECT_FALSE(bdrv_can_snapshot(bs));
    EXPECT_EQ(bdrv_snapshot_create(bs, &sn), -ENOTSUP);
    BlockSnapshotInfo *tab = nullptr;
    EXPECT_EQ(bdrv_snapshot_list(bs, &tab), -ENOTSUP);
    // The find call reports plain -ENOENT and hides that listing isn't supported; the variant
    // below passes that reason on in its error.
    EXPECT_EQ(bdrv_snapshot_find(bs, &sn, "s"), -ENOENT);
    EXPECT_FALSE(bdrv_snapshot_find_by_id_and_name(bs, nullptr, "s", &sn, &err));
    EXPECT_EQ(take_error(err), "Failed to get a snapshot list: Operation not supported");
    EXPECT_EQ(bdrv_snapshot_goto(bs, "1", &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Block driver does not support snapshots");
    // The missing arguments are noticed before the missing driver support: the same node gives
    // -EINVAL with neither id nor name, and -ENOTSUP once an id is given.
    EXPECT_EQ(bdrv_snapshot_delete(bs, nullptr, nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "snapshot_id and name are both NULL");
    EXPECT_EQ(bdrv_snapshot_delete(bs, "1", nullptr, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Block format 'recording' used by device '' does not support "
                               "internal snapshot deletion");
    // None of the refused calls may leave the node quiesced.
    EXPECT_EQ(bs->quiesce_counter, 0);
    bdrv_unref(bs);

    // A node with dirty bitmaps is not reverted.
    bs = open_fmt("fmt", "proto");
    // Snapshot "1" really exists, so the refusal below can come from the bitmap and not from a
    // failed lookup.
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 4096, "bm", &error_abort);
    EXPECT_EQ(bdrv_snapshot_goto(bs, "1", &err), -EBUSY);
    EXPECT_EQ(take_error(err), "Device has active dirty bitmaps");
    // The bitmap is released before the node that owns it.
    bdrv_release_dirty_bitmap(bs, bm);
    bdrv_unref(bs);
}

TEST_F(SnapshotTest, EveryDiskAtOnce)
{
    // The three disks cover three cases: snapshots passed on to a file child, snapshots held by
    // the node itself, and a read-only disk that the set operations should leave out.
    BlockNode *d0 = open_fmt("d0", "p0");
    BlockNode *d1 = open_proto("d1");
    BlockNode *ro = open_proto("ro", false);
    BlockBackend *b0 = named_backend("disk0", d0);
    BlockBackend *b1 = named_backend("disk1", d1);
    BlockBackend *b2 = named_backend("disk2", ro);
    // The first disk's snapshots are recorded under its file node, so its state is looked up with
    // p0 and not d0.
    BlockNode *p0 = d0->file->bs;

    BlockNode *bad = nullptr;
    EXPECT_TRUE(bdrv_all_can_snapshot(&bad));
    EXPECT_EQ(bad, nullptr);
    BlockNode *vm_state_bs = bdrv_all_find_vmstate_bs();
    // The first disk that can take snapshots is chosen to hold the machine state.
    EXPECT_EQ(vm_state_bs, d0);

    // The machine state goes to the first disk; the read-only one is left.
    BlockSnapshotInfo sn = named("vm1");
    // The size of 1000 is recorded just on the node chosen for the machine state; the other
    // writable disk gets the same snapshot with size 0.
    ASSERT_EQ(bdrv_all_create_snapshot(&sn, vm_state_bs, 1000, &bad), 0);
    EXPECT_EQ(bad, nullptr);
    ASSERT_EQ(proto_state[p0].list.size(), 1u);
    EXPECT_EQ(proto_state[p0].list[0].vm_state_size, 1000u);
    ASSERT_EQ(proto_state[d1].list.size(), 1u);
    EXPECT_EQ(proto_state[d1].list[0].vm_state_size, 0u);
    EXPECT_TRUE(proto_state[ro].list.empty());

    EXPECT_EQ(bdrv_all_find_snapshot("vm1", &bad), 0);
    EXPECT_EQ(bad, nullptr);
    Error *err = nullptr;
    // One id works for both disks because each protocol node numbers its own list, and both were
    // empty before.
    EXPECT_EQ(bdrv_all_goto_snapshot("1", &bad, &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(proto_state[p0].reverted_to, std::vector<std::string>{"1"});
    EXPECT_EQ(proto_state[d1].reverted_to, std::vector<std::string>{"1"});

    // Missing on the second disk: that disk is named.
    proto_state[d1].list.clear();
    EXPECT_EQ(bdrv_all_find_snapshot("vm1", &bad), -ENOENT);
    EXPECT_EQ(bad, d1);
    EXPECT_EQ(bdrv_all_goto_snapshot("1", &bad, &err), -ENOENT);
    EXPECT_EQ(bad, d1);
    EXPECT_EQ(take_error(err), "Failed to load snapshot: No such file or directory");
    // Deleting skips the disks without it.
    EXPECT_EQ(bdrv_all_delete_snapshot("vm1", &bad, &err), 0);
    EXPECT_EQ(take_error(err), "");
    // bad still pointed to d1 from the calls above, so this also shows that success resets it.
    EXPECT_EQ(bad, nullptr);
    EXPECT_TRUE(proto_state[p0].list.empty());

    // A writable disk that cannot snapshot spoils the set.
    BlockNode *plain = recording_open("plain");
    BlockBackend *b3 = named_backend("disk3", plain);
    EXPECT_FALSE(bdrv_all_can_snapshot(&bad));
    EXPECT_EQ(bad, plain);

    for (BlockBackend *b : {b0, b1, b2, b3}) {
        // The backend leaves the monitor's names before its reference is dropped. The nodes are
        // released separately below, because the test kept the references it got from opening
        // them.
        monitor_remove_blk(b);
        blk_unref(b);
    }
    for (BlockNode *bs : {d0, d1, ro, plain}) {
        bdrv_unref(bs);
    }
}

// ---- Commands over zcow2 images ----

std::string error_reply(const std::string &desc)
{
    // The text goes into the JSON as it is, without escaping, so a description with a double quote
    // or backslash wouldn't work here.
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + R"("}})";
}

class SnapshotCommandTest : public SnapshotTest {
protected:
    void SetUp() override
    {
        SnapshotTest::SetUp();
        char tmpl[] = "/tmp/zyva-snapcmd-XXXXXX";
        // mkdtemp fills in the template and returns that same local array, so the path is copied
        // into a string that outlives this function. It must be set before open_disk builds a file
        // name from it.
        dir_ = mkdtemp(tmpl);
        disk = open_disk("disk0", BDRV_O_RDWR);
    }
    void TearDown() override
    {
        // The backends go first so that the images are closed before their directory is removed.
        for (BlockBackend *b : backends) {
            monitor_remove_blk(b);
            blk_unref(b);
        }
        system(("rm -rf " + dir_).c_str());
    }
    // A new image of its own.
    BlockBackend *open_disk(const char *name, int flags)
    {
        std::string file = dir_ + "/" + name + ".zcow2";
        // An empty string from the fixture means that the image was written; anything else is
        // shown as the failure.
        EXPECT_EQ(zcow2_fixture_write(file, Zcow2Fixture{}), "");
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "zcow2");
        BlockBackend *blk = blk_new_open(file.c_str(), nullptr, options, flags, &error_abort);
        // The commands find the disk by this name. Adding the backend to the list hands its
        // release to TearDown.
        monitor_add_blk(blk, name, &error_abort);
        backends.push_back(blk);
        return blk;
    }
    static std::string snapshot(const char *device, const char *name)
    {
        return std::string(R"({"execute": "blockdev-snapshot-internal-sync", "arguments": {"device": ")") +
               device + R"(", "name": ")" + name + R"("}})";
    }
    std::vector<BlockSnapshotInfo> list()
    {
        BlockSnapshotInfo *tab = nullptr;
        int n = bdrv_snapshot_list(blk_bs(disk), &tab);
        EXPECT_GE(n, 0);
        // EXPECT_GE doesn't stop the function, so a negative error code is raised to 0 here and
        // gives an empty vector instead of a reversed range.
        std::vector<BlockSnapshotInfo> out(tab, tab + std::max(n, 0));
        g_free(tab);
        return out;
    }

    std::string dir_;
    BlockBackend *disk = nullptr;
    std::vector<BlockBackend *> backends;
};

TEST_F(SnapshotCommandTest, TakeListAndDeleteThroughTheProtocol)
{
    // Cut down to whole seconds like date_sec, so a snapshot taken within the same second still
    // passes the comparison.
    const int64_t before = g_get_real_time() / G_USEC_PER_SEC;
    EXPECT_TRUE(zmp_reply_is(snapshot("disk0", "snap0").c_str(), R"({"return": {}})"));
    std::vector<BlockSnapshotInfo> sns = list();
    ASSERT_EQ(sns.size(), 1u);
    EXPECT_STREQ(sns[0].id_str, "1");
    EXPECT_STREQ(sns[0].name, "snap0");
    EXPECT_GE(int64_t(sns[0].date_sec), before);
    EXPECT_EQ(sns[0].vm_state_size, 0u);
    // The command has to end the quiescing it needed, or the disk would stay stopped.
    EXPECT_EQ(blk_bs(disk)->quiesce_counter, 0);

    // The image information lists it.
    ImageInfo *info = nullptr;
    ASSERT_EQ(bdrv_query_image_info(blk_bs(disk), &info, &error_abort), 0);
    ASSERT_TRUE(info->has_snapshots);
    ASSERT_NE(info->snapshots, nullptr);
    EXPECT_STREQ(info->snapshots->value->name, "snap0");
    EXPECT_EQ(info->snapshots->next, nullptr);
    zapi_free_ImageInfo(info);

    // The refusals assume that snap0 with id 1 is present. The last one shows that id and name
    // must both match: id 1 exists, but not under the name "other". A missing name is printed as
    // 'null'.
    const struct {
        std::string request;
        std::string error;
    } refusals[] = {
        {snapshot("disk0", "snap0"), "Snapshot with name 'snap0' already exists on device 'disk0'"},
        {snapshot("disk0", ""), "Name is empty"},
        {snapshot("nodisk", "x"), "Cannot find device=nodisk nor node_name=nodisk"},
        {R"({"execute": "blockdev-snapshot-delete-internal-sync", "arguments": {"device": "disk0"}})",
         "Name or id must be provided"},
        {R"({"execute": "blockdev-snapshot-delete-internal-sync",
             "arguments": {"device": "disk0", "id": "9"}})",
         "Snapshot with id '9' and name 'null' does not exist on device 'disk0'"},
        {R"({"execute": "blockdev-snapshot-delete-internal-sync",
             "arguments": {"device": "disk0", "id": "1", "name": "other"}})",
         "Snapshot with id '1' and name 'other' does not exist on device 'disk0'"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.request);
        EXPECT_TRUE(zmp_reply_is(r.request.c_str(), error_reply(r.error).c_str()));
    }
    // A refused request must neither add a snapshot nor delete one.
    EXPECT_EQ(list().size(), 1u);

    const BlockSnapshotInfo &sn = sns[0];
    char want[512];
    // Deleting replies with a description of the removed snapshot. Its times differ on every run,
    // so the expected text is built from the earlier listing. The clock is split into seconds and
    // remainder: 1500000000 ns would give 1 and 500000000.
    snprintf(want, sizeof(want),
             R"({"return": {"id": "1", "name": "snap0", "vm-state-size": 0, "date-sec": %u,
                             "date-nsec": %u, "vm-clock-sec": %llu, "vm-clock-nsec": %llu}})",
             sn.date_sec, sn.date_nsec, (unsigned long long)(sn.vm_clock_nsec / 1000000000),
             (unsigned long long)(sn.vm_clock_nsec % 1000000000));
    EXPECT_TRUE(zmp_reply_is(R"({"execute": "blockdev-snapshot-delete-internal-sync",
                                 "arguments": {"device": "disk0", "name": "snap0"}})",
                             want));
    EXPECT_TRUE(list().empty());
}

TEST_F(SnapshotCommandTest, DevicesThatCannotTakeOne)
{
    BlockNode *plain = recording_open("plain");
    BlockBackend *rec = named_backend("rec0", plain);
    // TearDown releases this backend with the others. It holds its own reference to the node, so
    // plain can still be read after the unref below.
    backends.push_back(rec);
    bdrv_unref(plain);
    EXPECT_TRUE(zmp_reply_is(
        snapshot("rec0", "s").c_str(),
        error_reply("Block format 'recording' used by device 'rec0' does not support internal "
                    "snapshots")
            .c_str()));
    // The request was refused, and the node must not be left quiesced by it.
    EXPECT_EQ(plain->quiesce_counter, 0);

    // Flags of 0 open the image read-only. The format does support snapshots, so the refusal is
    // about write access alone.
    BlockBackend *ro = open_disk("ro0", 0);
    EXPECT_TRUE(zmp_reply_is(snapshot("ro0", "s").c_str(),
                             error_reply("Device 'ro0' is read only").c_str()));
    EXPECT_EQ(blk_bs(ro)->quiesce_counter, 0);
}

TEST_F(SnapshotCommandTest, AnAbortedTransactionDeletesTheSnapshotAgain)
{
    // The snapshot action comes first, so there is something to undo when the abort action makes
    // the transaction fail.
    const char *request = R"({"execute": "transaction", "arguments": {"actions": [
        {"type": "blockdev-snapshot-internal-sync", "data": {"device": "disk0", "name": "t"}},
        {"type": "abort", "data": {}}]}})";
    EXPECT_TRUE(
        zmp_reply_is(request, error_reply("Transaction aborted using Abort action").c_str()));
    // Undoing the action has to remove the snapshot from the image and also end the quiescing,
    // which the next check covers.
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(blk_bs(disk)->quiesce_counter, 0);

    // Without the abort it stays.
    EXPECT_TRUE(zmp_reply_is(R"({"execute": "transaction", "arguments": {"actions": [
        {"type": "blockdev-snapshot-internal-sync", "data": {"device": "disk0", "name": "t"}}]}})",
                             R"({"return": {}})"));
    // The same name was accepted this time, which also confirms that the aborted attempt left no
    // "t" behind.
    ASSERT_EQ(list().size(), 1u);
    EXPECT_STREQ(list()[0].name, "t");
}

} // namespace
