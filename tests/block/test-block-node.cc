// Nodes, names and lookup, opening with its options and texts, and the
// permission checks between the users of a node.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/block-backend.h"
#include "block/named-backend.h"
#include "zapi-gen/zapi-commands-block-core.h"

namespace {

class BlockNodeTest : public BlockTest {
protected:
    static BlockNode *null_node(const char *node_name, int flags = BDRV_O_RDWR)
    {
        ZDict *options = opts("{\"driver\": \"null-co\"}");
        if (node_name) {
            zdict_put_str(options, "node-name", node_name);
        }
        return bdrv_open(nullptr, nullptr, options, flags, &error_abort);
    }
    static bool in_all_nodes(BlockNode *bs)
    {
        for (BlockNode *n = bdrv_next_all_states(nullptr); n; n = bdrv_next_all_states(n)) {
            if (n == bs) {
                return true;
            }
        }
        return false;
    }
};

void collect(void *opaque, const char *name)
{
    static_cast<std::vector<std::string> *>(opaque)->push_back(name);
}

TEST_F(BlockNodeTest, DriversAreFoundByNameAndListedOnceInOrder)
{
    EXPECT_EQ(bdrv_find_format("raw"), &bdrv_raw);
    EXPECT_EQ(bdrv_find_format("file"), &bdrv_file);
    EXPECT_EQ(bdrv_find_format("nothing"), nullptr);
    std::vector<std::string> names;
    bdrv_iterate_format(collect, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"bochs", "cloop", "dmg", "file", "host_device",
                                               "luks", "null-aio", "null-co", "raw", "recording",
                                               "recording-bytes", "testcow", "throttle", "vdi",
                                               "vmdk", "vpc", "vvfat", "zcow", "zcow2"}));
}

TEST_F(BlockNodeTest, NodeNamesAreCheckedAndStoredWhole)
{
    struct Case {
        const char *name;
        const char *error;
    };
    named_backend("nb-dev", nullptr, nullptr);
    const Case cases[] = {
        {"disk0", ""},
        {"a-b.c_d", ""},
        {"0disk", "Invalid node name"},
        {"-x", "Invalid node name"},
        {"", "Invalid node name"},
        {"a b", "Invalid node name"},
        {"nb-dev", "node-name=nb-dev is conflicting with a device id"},
        {"disk0", "Duplicate node name"},
    };
    std::vector<BlockNode *> opened;
    for (const Case &c : cases) {
        ZDict *options = opts("{\"driver\": \"null-co\"}");
        zdict_put_str(options, "node-name", c.name);
        Error *err = nullptr;
        BlockNode *bs = bdrv_open(nullptr, nullptr, options, 0, &err);
        EXPECT_EQ(take_error(err), c.error) << c.name;
        if (bs) {
            EXPECT_EQ(bdrv_find_node(c.name), bs);
            opened.push_back(bs);
        }
    }
    for (BlockNode *bs : opened) {
        bdrv_unref(bs);
    }

    // Names that share their first 31 characters stay apart.
    std::string a = "long-name-of-forty-characters-aaaaaaaaaa";
    std::string b = "long-name-of-forty-characters-bbbbbbbbbb";
    ASSERT_EQ(a.size(), 40u);
    BlockNode *na = null_node(a.c_str());
    BlockNode *nb = null_node(b.c_str());
    EXPECT_EQ(bdrv_find_node(a.c_str()), na);
    EXPECT_EQ(bdrv_find_node(b.c_str()), nb);
    EXPECT_EQ(bdrv_get_node_name(na), a);
    bdrv_unref(na);
    bdrv_unref(nb);
}

TEST_F(BlockNodeTest, AnOpenWithoutNameGetsAGeneratedOne)
{
    BlockNode *bs = null_node(nullptr);
    std::string name = bdrv_get_node_name(bs);
    EXPECT_EQ(name.rfind("#block", 0), 0u) << name;
    EXPECT_EQ(bdrv_find_node(name.c_str()), bs);
    EXPECT_EQ(bdrv_get_device_or_node_name(bs), name);
    bdrv_unref(bs);
}

TEST_F(BlockNodeTest, LookupPrefersTheDeviceAndSaysWhatItMisses)
{
    BlockNode *bs = null_node("lk-node");
    named_backend("lk-empty", nullptr, nullptr);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_lookup_bs("lk-empty", "lk-node", &err), nullptr);
    EXPECT_EQ(take_error(err), "Device 'lk-empty' has no medium");
    EXPECT_EQ(bdrv_lookup_bs("lk-none", "lk-node", &err), bs);
    EXPECT_EQ(bdrv_lookup_bs(nullptr, "lk-nothing", &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot find device= nor node_name=lk-nothing");

    BlockBackend *blk = named_backend("lk-dev", bs, nullptr);
    EXPECT_EQ(bdrv_lookup_bs("lk-dev", nullptr, &error_abort), bs);
    EXPECT_STREQ(bdrv_get_device_or_node_name(bs), "lk-dev");
    (void)blk;
    bdrv_unref(bs);
}

TEST_F(BlockNodeTest, TheLastReferenceDeletesTheNode)
{
    BlockNode *bs = null_node("rc-node");
    bdrv_ref(bs);
    bdrv_unref(bs);
    EXPECT_TRUE(in_all_nodes(bs));
    EXPECT_EQ(bdrv_find_node("rc-node"), bs);
    bdrv_unref(bs);
    EXPECT_FALSE(in_all_nodes(bs));
    EXPECT_EQ(bdrv_find_node("rc-node"), nullptr);
}

TEST_F(BlockNodeTest, ReadOnlyChangesFollowCopyOnReadAndTheAllowFlag)
{
    BlockNode *rw = null_node("ro-rw");
    bdrv_copy_on_read_on(rw);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_set_read_only(rw, true, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Can't set node 'ro-rw' to r/o with copy-on-read enabled");
    bdrv_copy_on_read_off(rw);

    BlockNode *ro = null_node("ro-ro", 0);
    EXPECT_EQ(bdrv_set_read_only(ro, false, &err), -EPERM);
    EXPECT_EQ(take_error(err), "Node 'ro-ro' is read only");
    EXPECT_EQ(bdrv_can_set_read_only(ro, false, true, &error_abort), 0);
    bdrv_unref(rw);
    bdrv_unref(ro);
}

TEST_F(BlockNodeTest, OpenErrorsSayWhatIsWrong)
{
    std::string long_protocol(200, 'p');
    std::string long_name = long_protocol + ":x";
    struct Case {
        const char *filename;
        const char *json;
        int flags;
        std::string error;
    };
    const Case cases[] = {
        {"json:[1, 2]", nullptr, 0, "Invalid JSON object given"},
        {"nope:x", nullptr, BDRV_O_PROTOCOL, "Unknown protocol 'nope'"},
        {long_name.c_str(), nullptr, BDRV_O_PROTOCOL,
         "Unknown protocol '" + long_protocol.substr(0, 127) + "'"},
        {nullptr, "{\"driver\": \"raw\", \"file\": {\"driver\": \"null-co\"}, \"bogus\": \"1\"}", 0,
         "Block format 'raw' does not support the option 'bogus'"},
        {nullptr, "{\"driver\": \"null-co\", \"bogus\": \"1\"}", 0,
         "Block protocol 'null-co' doesn't support the option 'bogus'"},
        {nullptr, "{\"driver\": \"nothing\"}", 0, "Unknown driver 'nothing'"},
        {nullptr, "{}", 0, "Must specify either driver or file"},
        {nullptr, "{\"driver\": \"file\"}", 0, "The 'file' block driver requires a file name"},
        {nullptr, "{\"driver\": \"null-co\", \"force-share\": true}", BDRV_O_RDWR,
         "force-share=on can only be used with read-only images"},
        {nullptr, "{\"driver\": \"null-co\", \"detect-zeroes\": \"unmap\"}", 0,
         "setting detect-zeroes to unmap is not allowed without setting discard operation to "
         "unmap"},
        {nullptr, "{\"driver\": \"null-co\", \"discard\": \"sometimes\"}", 0,
         "Invalid discard option"},
        {"null-co://x", nullptr, BDRV_O_PROTOCOL,
         "The only allowed filename for this driver is 'null-co://'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(open_error(c.filename, c.json ? opts(c.json) : nullptr, c.flags), c.error)
            << (c.filename ? c.filename : c.json);
    }
    std::string cut = open_error("json:{\"driver\": ", nullptr);
    EXPECT_EQ(cut.rfind("Could not parse the JSON options", 0), 0u) << cut;
}

TEST_F(BlockNodeTest, OptionsThatAgreeOpen)
{
    const char *good[] = {
        "{\"driver\": \"null-co\", \"read-only\": \"on\", \"force-share\": \"on\"}",
        "{\"driver\": \"null-co\", \"detect-zeroes\": \"unmap\", \"discard\": \"unmap\"}",
    };
    for (const char *json : good) {
        Error *err = nullptr;
        BlockNode *bs = bdrv_open(nullptr, nullptr, opts(json), 0, &err);
        EXPECT_EQ(take_error(err), "") << json;
        bdrv_unref(bs);
    }
}

TEST_F(BlockNodeTest, AJsonNameOpensWhatItsOptionsSayAndDirectOptionsWin)
{
    BlockNode *bs = bdrv_open("json:{\"driver\": \"null-co\", \"size\": 4096}", nullptr,
                              opts("{\"driver\": \"null-aio\"}"), 0, &error_abort);
    EXPECT_STREQ(bdrv_get_format_name(bs), "null-aio");
    EXPECT_EQ(bdrv_getlength(bs), 4096);
    EXPECT_EQ(bs->filename, "json:{\"driver\": \"null-aio\", \"size\": 4096}");
    bdrv_unref(bs);

    BlockNode *plain = bdrv_open("null-co://", nullptr, nullptr, BDRV_O_PROTOCOL, &error_abort);
    EXPECT_EQ(plain->filename, "null-co://");
    EXPECT_EQ(bdrv_getlength(plain), int64_t(1) << 30);
    bdrv_unref(plain);
}

TEST_F(BlockNodeTest, AnEmptyFileProbesRawUnread)
{
    recording_next().length = 0;
    BlockNode *bs = bdrv_open(nullptr, nullptr, opts("{\"file\": {\"driver\": \"recording\"}}"), 0,
                              &error_abort);
    EXPECT_STREQ(bdrv_get_format_name(bs), "raw");
    EXPECT_TRUE(bs->probed);
    EXPECT_TRUE(recording_state(bs->file->bs)->log.empty());
    bdrv_unref(bs);
}

TEST_F(BlockNodeTest, AProbedRawImageGuardsItsFirstSector)
{
    BlockNode *bs = bdrv_open(nullptr, nullptr, opts("{\"file\": {\"driver\": \"recording\"}}"),
                              BDRV_O_RDWR, &error_abort);
    ASSERT_STREQ(bdrv_get_format_name(bs), "raw");
    BlockChild *c = link(bs);
    uint8_t sector[512] = {};
    memcpy(sector, RECORDING_MAGIC, strlen(RECORDING_MAGIC));
    EXPECT_EQ(bdrv_pwrite(c, 0, sector, 512), -EPERM);
    // A 1-byte write is widened to the whole sector, and guarded.
    uint8_t byte = 'Z';
    EXPECT_EQ(bdrv_pwrite(c, 0, &byte, 1), 1);
    EXPECT_EQ(recording_state(bs->file->bs)->data[0], 'Z');
    memset(sector, 0x42, sizeof(sector));
    EXPECT_EQ(bdrv_pwrite(c, 0, sector, 512), 512);
    EXPECT_EQ(recording_state(bs->file->bs)->data[511], 0x42);
    unlink_child(c);

    // Named raw has no guard.
    bs = bdrv_open(nullptr, nullptr,
                   opts("{\"driver\": \"raw\", \"file\": {\"driver\": \"recording\"}}"),
                   BDRV_O_RDWR, &error_abort);
    c = link(bs);
    memcpy(sector, RECORDING_MAGIC, strlen(RECORDING_MAGIC));
    EXPECT_EQ(bdrv_pwrite(c, 0, sector, 512), 512);
    unlink_child(c);
}

TEST_F(BlockNodeTest, AReferenceTakesNoFurtherOptions)
{
    BlockNode *bs = null_node("ref-node");
    Error *err = nullptr;
    EXPECT_EQ(bdrv_open(nullptr, "ref-node", opts("{\"size\": \"1\"}"), 0, &err), nullptr);
    EXPECT_EQ(take_error(err),
              "Cannot reference an existing block device with additional options or a new "
              "filename");
    EXPECT_EQ(bdrv_open(nullptr, "ref-nothing", nullptr, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot find device=ref-nothing nor node_name=ref-nothing");
    BlockNode *same = bdrv_open(nullptr, "ref-node", nullptr, 0, &error_abort);
    EXPECT_EQ(same, bs);
    EXPECT_EQ(bs->refcnt, 2);
    bdrv_unref(same);
    bdrv_unref(bs);
}

TEST_F(BlockNodeTest, PermissionConflictsNameTheUserAndThePermission)
{
    BlockNode *bs = null_node("perm-node");
    BlockBackend *a = named_backend("perm-a", bs, nullptr);
    ASSERT_EQ(blk_set_perm(a, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                           BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, &error_abort),
              0);
    BlockBackend *b = named_backend("perm-b", bs, nullptr);
    Error *err = nullptr;
    EXPECT_EQ(blk_set_perm(b, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &err),
              -EPERM);
    EXPECT_EQ(take_error(err),
              "Conflicts with use by perm-a as 'root', which does not allow 'write' on perm-node");
    EXPECT_EQ(blk_set_perm(b, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort), 0);
    EXPECT_EQ(blk_set_perm(b, BLK_PERM_CONSISTENT_READ,
                           BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, &err),
              -EPERM);
    EXPECT_EQ(take_error(err),
              "Conflicts with use by perm-a as 'root', which uses 'write' on perm-node");
    bdrv_unref(bs);
}

TEST_F(BlockNodeTest, AReadOnlyNodeRefusesWritersEvenWhenItShares)
{
    BlockNode *bs = bdrv_open(nullptr, nullptr,
                              opts("{\"driver\": \"null-co\", \"force-share\": true, "
                                   "\"read-only\": true}"),
                              0, &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_root_attach_child(bs, "w", &test_parent_role, BLK_PERM_WRITE, BLK_PERM_ALL,
                                     nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Block node is read-only");
    bdrv_unref(bs);
}

TEST_F(BlockNodeTest, BlockersReportTheNewestReason)
{
    BlockNode *bs = null_node("blk-node");
    Error *first = nullptr;
    Error *second = nullptr;
    error_set_generic(&first, "first reason");
    error_set_generic(&second, "second reason");
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESIZE, first);
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESIZE, second);
    Error *err = nullptr;
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, &err));
    EXPECT_EQ(take_error(err), "Node 'blk-node' is busy: second reason");
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_RESIZE, second);
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, &err));
    EXPECT_EQ(take_error(err), "Node 'blk-node' is busy: first reason");
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_RESIZE, first);
    EXPECT_FALSE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, nullptr));
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));
    error_free(first);
    error_free(second);
    bdrv_unref(bs);
}

TEST_F(BlockNodeTest, SnapshotModeOverlaysATemporaryZcow2Image)
{
    // The overlay is a zcow2 image in a temporary file over the node.
    Error *err = nullptr;
    BlockNode *bs = bdrv_open(nullptr, nullptr,
                              opts("{\"driver\": \"raw\", \"file\": {\"driver\": \"null-co\"}}"),
                              BDRV_O_SNAPSHOT, &err);
    ASSERT_EQ(take_error(err), "");
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->drv->format_name, "zcow2");
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_STREQ(bs->backing->bs->drv->format_name, "raw");
    std::string tmp = bs->file->bs->filename;
    EXPECT_NE(tmp.find("/zyv"), std::string::npos) << tmp;
    bdrv_unref(bs);
    // The temporary file goes with the node.
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
}

TEST_F(BlockNodeTest, TheCreationCommandNeedsADriverThatCreatesFromARecord)
{
    struct Case {
        BlockdevDriver driver;
        const char *error;
    };
    const Case cases[] = {
        {BLOCKDEV_DRIVER_FILE, "Driver does not support blockdev-create"},
        {BLOCKDEV_DRIVER_NULL_CO, "Driver does not support blockdev-create"},
        {BLOCKDEV_DRIVER_VMDK, "Driver does not support blockdev-create"},
        {BLOCKDEV_DRIVER_VHDX, "Block driver 'vhdx' not found"},
    };
    for (const Case &c : cases) {
        BlockdevCreateOptions options = {};
        options.driver = c.driver;
        Error *err = nullptr;
        zmp_x_blockdev_create(&options, &err);
        EXPECT_EQ(take_error(err), c.error);
    }
}

} // namespace
