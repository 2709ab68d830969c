// External snapshots through the machine-protocol dispatcher: a disk over
// a raw host file gets a testcow overlay, created or existing; the old
// node becomes the overlay's read-only backing node, a failing request
// puts everything back, and the refusals come in their order.
#include "util/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/block-backend.h"
#include "command-output.h"
#include "zmp-reply.h"

namespace {

// Sends snapshot commands as JSON and checks the exact reply, then the state behind it: which node
// each drive sits on, its read-only flag, its quiesce counter, the bytes in the host file and the
// lock another process sees on it. The fixture supplies two drives over writable raw files in a
// temporary directory, filled with 'a' and 'b'. It keeps its own references to the base nodes and
// backends, so a test can still inspect a base node after its drive has moved to an overlay. Nodes
// a test opens itself are released by that test.
constexpr const char *OK = R"({"return": {}})";
constexpr int64_t SIZE = 1 << 20;

// desc is pasted into the JSON as it is, so it must hold no double quote or backslash; the single
// quotes of the device messages are fine.
std::string error_reply(const std::string &desc)
{
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + R"("}})";
}

// Asks a separate process which lock is held on the file, since the holder would not see its own
// lock as a conflict. The trailing newline is cut so that the answer compares equal to "read" or
// "write".
std::string lock_probe(const std::string &path)
{
    std::string out =
        command_output(std::string("python3 ") + OFD_LOCK_SCRIPT + " probe " + path);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Reads the host file directly, past the block layer, so it shows what the base file itself holds
// and not what a drive with an overlay on top would return.
std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::vector<uint8_t> buf(SIZE);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, buf.data(), buf.size(), 0), ssize_t(SIZE));
    close(fd);
    return buf;
}

class ExternalSnapshotTest : public BlockTest {
protected:
    std::string dir;
    // The fixture's own references, kept apart from those of the backends, which may be moved to
    // another node by a snapshot.
    BlockNode *base[2] = {};
    BlockBackend *blk[2] = {};

    std::string path(const char *name) const { return dir + "/" + name; }

    void SetUp() override
    {
        BlockTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zyva-extsnap-XXXXXX";
        dir = mkdtemp(tmpl);
        for (int i = 0; i < 2; i++) {
            const std::string file = path(i ? "base1.img" : "base0.img");
            Error *err = nullptr;
            bdrv_img_create(file.c_str(), "raw", nullptr, nullptr, nullptr, SIZE, 0, true, &err);
            ASSERT_EQ(take_error(err), "");
            ZDict *options = zdict_new();
            zdict_put_str(options, "driver", "raw");
            // The node name differs from the drive name given below, so that a command can address
            // the same disk either as a node or as a device.
            zdict_put_str(options, "node-name", i ? "base1" : "base0");
            base[i] = bdrv_open(file.c_str(), nullptr, options, BDRV_O_RDWR, &error_abort);
            blk[i] = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
            ASSERT_EQ(blk_insert_bs(blk[i], base[i], &error_abort), 0);
            // Gives the backend the name that "device" in the commands refers to.
            ASSERT_TRUE(monitor_add_blk(blk[i], i ? "drive1" : "drive0", &error_abort));
            write(i, 0, SIZE, uint8_t('a' + i));
        }
    }
    void TearDown() override
    {
        // A backend may sit on an overlay by now. Dropping it first releases that chain, and the
        // base node's extra reference goes last, before the files are removed.
        for (int i = 0; i < 2; i++) {
            monitor_remove_blk(blk[i]);
            blk_unref(blk[i]);
            bdrv_unref(base[i]);
        }
        system(("rm -rf " + dir).c_str());
    }
    // Writes through the backend, so the data lands in whichever node is on top at the time: the
    // base before a snapshot, the overlay after it.
    void write(int i, int64_t offset, int64_t bytes, uint8_t value)
    {
        std::vector<uint8_t> buf(size_t(bytes), value);
        // Success is the byte count, not 0. The casts to int hold because a request here covers at
        // most 1 MiB.
        ASSERT_EQ(blk_pwrite(blk[i], offset, buf.data(), int(bytes), 0), int(bytes));
    }
    std::vector<uint8_t> read(int i)
    {
        std::vector<uint8_t> buf(SIZE);
        EXPECT_EQ(blk_pread(blk[i], 0, buf.data(), int(SIZE)), int(SIZE));
        return buf;
    }
    // args are the bare members of the arguments object, without the braces around them.
    std::string sync(const std::string &args)
    {
        return R"({"execute": "blockdev-snapshot-sync", "arguments": {)" + args + "}}";
    }
    // A testcow overlay opened without its backing chain; the test keeps
    // the reference.
    BlockNode *add_overlay(const char *name, const char *file)
    {
        Error *err = nullptr;
        bdrv_img_create(path(file).c_str(), "testcow", nullptr, nullptr, nullptr, SIZE, 0, true,
                        &err);
        EXPECT_EQ(take_error(err), "");
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "testcow");
        zdict_put_str(options, "node-name", name);
        // A null backing opens the overlay with nothing beneath it. blockdev-snapshot requires
        // that, as the "backed" case in Refusals shows.
        zdict_put_null(options, "backing");
        return bdrv_open(path(file).c_str(), nullptr, options, BDRV_O_RDWR, &error_abort);
    }
};

TEST_F(ExternalSnapshotTest, SyncCreatesAnOverlayThatTakesTheDisksWrites)
{
    const std::string overlay = path("o.cow");
    // No mode is given here, and the overlay file does not exist beforehand, so the command has to
    // create it.
    ASSERT_TRUE(zmp_reply_is(sync(R"("device": "drive0", "snapshot-file": ")" + overlay +
                                  R"(", "snapshot-node-name": "ov", "format": "testcow")")
                                 .c_str(),
                             OK));
    BlockNode *ov = blk_bs(blk[0]);
    ASSERT_EQ(ov, bdrv_find_node("ov"));
    ASSERT_NE(ov->backing, nullptr);
    EXPECT_EQ(ov->backing->bs, base[0]);
    EXPECT_EQ(ov->backing_file, base[0]->filename);
    // The old node is read-only now, its file share-locked for reading only.
    EXPECT_TRUE(bdrv_is_read_only(base[0]));
    EXPECT_EQ(lock_probe(path("base0.img")), "read");
    // A counter left above 0 would mean that the drain around the switch was not ended and the
    // node's I/O still held back.
    EXPECT_EQ(base[0]->quiesce_counter, 0);

    // One 4 KiB block changes in the overlay. The read of the whole disk then takes this block
    // from the overlay and the rest from the base.
    write(0, 4096, 4096, 'z');
    std::vector<uint8_t> want(SIZE, 'a');
    std::fill_n(want.begin() + 4096, 4096, 'z');
    EXPECT_EQ(read(0), want);
    // The old file holds the disk as it was at the snapshot.
    EXPECT_EQ(file_bytes(path("base0.img")), std::vector<uint8_t>(SIZE, 'a'));
}

TEST_F(ExternalSnapshotTest, ExistingModeOpensTheGivenFileWithoutCreatingIt)
{
    const std::string missing = path("missing.cow");
    // Just the failure is checked, not the wording of the message, since the open of a missing
    // file produces it.
    EXPECT_FALSE(zmp_reply_is(sync(R"("device": "drive0", "snapshot-file": ")" + missing +
                                   R"(", "format": "testcow", "mode": "existing")")
                                  .c_str(),
                              OK));
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    EXPECT_EQ(blk_bs(blk[0]), base[0]);
    // The attempt must leave the drive as it was: same node, still writable, and no file made at
    // the path.
    EXPECT_FALSE(bdrv_is_read_only(base[0]));

    Error *err = nullptr;
    const std::string existing = path("e.cow");
    bdrv_img_create(existing.c_str(), "testcow", nullptr, nullptr, nullptr, SIZE, 0, true, &err);
    ASSERT_EQ(take_error(err), "");
    EXPECT_TRUE(zmp_reply_is(sync(R"("device": "drive0", "snapshot-file": ")" + existing +
                                  R"(", "format": "testcow", "mode": "existing")")
                                 .c_str(),
                             OK));
    // An ASSERT, because the next line follows the backing link, which the base node need not
    // have.
    ASSERT_NE(blk_bs(blk[0]), base[0]);
    EXPECT_EQ(blk_bs(blk[0])->backing->bs, base[0]);
    EXPECT_EQ(read(0), std::vector<uint8_t>(SIZE, 'a'));
}

TEST_F(ExternalSnapshotTest, Refusals)
{
    BlockNode *busy = add_overlay("busy", "busy.cow");
    // This backend asks for no permissions and shares all of them, so the refusal comes from the
    // node having a user at all, not from a permission conflict.
    BlockBackend *holder = blk_new(0, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(holder, busy, &error_abort), 0);
    ZDict *backed = zdict_new();
    zdict_put_str(backed, "driver", "testcow");
    zdict_put_str(backed, "node-name", "backed");
    Error *err = nullptr;
    // backed.cow names this file as its backing image and is opened with its chain below, so the
    // file has to exist first.
    bdrv_img_create(path("other.img").c_str(), "raw", nullptr, nullptr, nullptr, SIZE, 0, true,
                    &err);
    ASSERT_EQ(take_error(err), "");
    bdrv_img_create(path("backed.cow").c_str(), "testcow", path("other.img").c_str(), "raw",
                    nullptr, SIZE, 0, true, &err);
    ASSERT_EQ(take_error(err), "");
    BlockNode *backed_bs = bdrv_open(path("backed.cow").c_str(), nullptr, backed, 0, &error_abort);
    // This driver needs no file and cannot take a backing node, which is the point of the last
    // case.
    BlockNode *lone =
        bdrv_open(nullptr, nullptr, opts(R"({"driver": "null-co", "node-name": "lone"})"), 0,
                  &error_abort);

    const std::string file = path("x.cow");
    // The first case names the disk by node and gives no name for the overlay, which is refused.
    // The next two show that a new node name may clash with a backend ("drive1") as well as with
    // another node ("base1"). The other three hand over an overlay node that is unsuitable.
    const struct {
        std::string request;
        std::string error;
    } cases[] = {
        {sync(R"("node-name": "base0", "snapshot-file": ")" + file + R"(", "format": "testcow")"),
         "New snapshot node name missing"},
        {sync(R"("device": "drive0", "snapshot-file": ")" + file +
              R"(", "snapshot-node-name": "drive1", "format": "testcow")"),
         "New snapshot node name already in use"},
        {sync(R"("device": "drive0", "snapshot-file": ")" + file +
              R"(", "snapshot-node-name": "base1", "format": "testcow")"),
         "New snapshot node name already in use"},
        {R"({"execute": "blockdev-snapshot", "arguments": {"node": "base0", "overlay": "busy"}})",
         "The snapshot is already in use"},
        {R"({"execute": "blockdev-snapshot", "arguments": {"node": "base0", "overlay": "backed"}})",
         "The snapshot already has a backing image"},
        {R"({"execute": "blockdev-snapshot", "arguments": {"node": "base0", "overlay": "lone"}})",
         "The snapshot does not support backing images"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_TRUE(zmp_reply_is(c.request.c_str(), error_reply(c.error).c_str()));
        // A refusal must change nothing, and the following cases rely on that, since they run on
        // the same drive.
        EXPECT_EQ(blk_bs(blk[0]), base[0]);
        EXPECT_FALSE(bdrv_is_read_only(base[0]));
        EXPECT_EQ(base[0]->quiesce_counter, 0);
    }
    // The checks on names come before the overlay file is created, so no refused request leaves
    // one behind.
    EXPECT_NE(access(file.c_str(), F_OK), 0);

    bdrv_unref(lone);
    bdrv_unref(backed_bs);
    blk_unref(holder);
    bdrv_unref(busy);
}

TEST_F(ExternalSnapshotTest, AnEmptyDriveNamesTheNodeOrDeviceGiven)
{
    BlockBackend *empty = blk_new(0, BLK_PERM_ALL);
    ASSERT_TRUE(monitor_add_blk(empty, "empty", &error_abort));
    // The directory does not exist, so creating the overlay would fail with a different message.
    // Getting this one shows that the missing medium is noticed first.
    EXPECT_TRUE(zmp_reply_is(sync(R"("device": "empty", "snapshot-file": "/nonexistent/x")")
                                 .c_str(),
                             error_reply("Device 'empty' has no medium").c_str()));
    monitor_remove_blk(empty);
    blk_unref(empty);

    // Only a node named: the message names it, not the absent device.
    BlockNode *bare = bdrv_new();
    // A node made by bdrv_new alone has no driver opened on it, which counts as having no medium.
    ASSERT_EQ(bdrv_assign_node_name(bare, "bare", &error_abort), 0);
    // A command that addresses the disk by node-name needs a name for the overlay as well, so one
    // is given to get past that refusal.
    EXPECT_TRUE(zmp_reply_is(sync(R"("node-name": "bare", "snapshot-file": "/nonexistent/x",
                                      "snapshot-node-name": "x")")
                                 .c_str(),
                             error_reply("Device 'bare' has no medium").c_str()));
    bdrv_unref(bare);
}

// The second snapshot fails once the first overlay is in place: the first
// disk gets its old node back, writable, and the overlay is closed.
TEST_F(ExternalSnapshotTest, AFailingSecondActionPutsTheFirstDiskBack)
{
    // Both actions ask for the name "ov0". It is free for the first one and is taken as soon as
    // that overlay exists, so the failure falls in the second action, with the first already done.
    const std::string req =
        R"({"execute": "transaction", "arguments": {"actions": [
            {"type": "blockdev-snapshot-sync", "data": {"device": "drive0",
             "snapshot-file": ")" +
        path("o0.cow") + R"(", "snapshot-node-name": "ov0", "format": "testcow"}},
            {"type": "blockdev-snapshot-sync", "data": {"device": "drive1",
             "snapshot-file": ")" +
        path("o1.cow") + R"(", "snapshot-node-name": "ov0", "format": "testcow"}}]}})";
    EXPECT_TRUE(zmp_reply_is(req.c_str(), error_reply("New snapshot node name already in use")
                                              .c_str()));
    EXPECT_EQ(blk_bs(blk[0]), base[0]);
    EXPECT_EQ(bdrv_find_node("ov0"), nullptr);
    EXPECT_FALSE(bdrv_is_read_only(base[0]));
    // The base file is locked for writing again, so the rollback restored the open file too and
    // not just the node's flag.
    EXPECT_EQ(lock_probe(path("base0.img")), "write");
    EXPECT_EQ(base[0]->quiesce_counter, 0);
    // With the overlay gone this write goes into the base node, and the host file shows it.
    write(0, 0, 4096, 'q');
    EXPECT_EQ(file_bytes(path("base0.img"))[0], 'q');
}

// An overlay added by the monitor goes on top; the old node's file can
// then be opened read-only by another process.
TEST_F(ExternalSnapshotTest, ACommittedOverlayLeavesTheOldFileReadOnly)
{
    BlockNode *top = add_overlay("top", "top.cow");
    EXPECT_EQ(lock_probe(path("base0.img")), "write");
    // "drive0" is a device name given where a node is expected; it resolves to the node the drive
    // is on.
    EXPECT_TRUE(zmp_reply_is(
        R"({"execute": "blockdev-snapshot", "arguments": {"node": "drive0", "overlay": "top"}})",
        OK));
    EXPECT_EQ(blk_bs(blk[0]), bdrv_find_node("top"));
    EXPECT_EQ(lock_probe(path("base0.img")), "read");
    int fd = open(path("base0.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    // Opening a file does not test its locks, so a second process also tries to take a read lock,
    // which has to go along with the one the base node holds.
    EXPECT_EQ(command_output(std::string("python3 ") + OFD_LOCK_SCRIPT + " try " +
                             path("base0.img") + " r"),
              "ok\n");
    EXPECT_EQ(read(0), std::vector<uint8_t>(SIZE, 'a'));
    // Drops the test's own reference; the drive keeps the overlay until TearDown.
    bdrv_unref(top);
}

} // namespace
