// Backing chains on the testcow format: reads and block status through the
// chain, allocation above a base, copy-on-read, backing names, dropping the
// middle of a chain, appending an overlay, reopen of several nodes, and
// handing images over and back.
#include "util/osdep.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/named-backend.h"
#include "testcow-chain.h"

namespace {

// Runs the block layer over three stacked images, base, mid and top, which SetUp builds anew for
// each test and TearDown removes. The layers hold different letters, 'b', 'm' and 't', so one byte
// read through the top tells which layer answered. Tests open a node and then either link it or
// attach it to a backend. link takes over the caller's reference and unlink_child gives it up, so
// a linked node gets no bdrv_unref of its own. A backend holds its own reference, so the test
// drops the one from opening. Pointers to mid and base are borrowed from the chain and last only
// while something above holds them.
class BlockCowTest : public TestcowChainTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        // Base: cluster n holds the byte 'b'; mid has cluster 1, top cluster 2.
        make_chain(1);
    }
    void TearDown() override { remove_chain(); }

    static uint8_t byte_at(BlockChild *c, int64_t offset)
    {
        // Zero is none of the layer letters, so a failed read that leaves b alone also fails the
        // caller's comparison.
        uint8_t b = 0;
        EXPECT_EQ(bdrv_pread(c, offset, &b, 1), 1);
        return b;
    }
};

TEST_F(BlockCowTest, ReadsComeFromTheLayerThatHoldsTheData)
{
    BlockNode *top = open(top_, "testcow", 0);
    // Opened without BDRV_O_RDWR, so the link asks for consistent read only.
    BlockChild *c = link(top, BLK_PERM_CONSISTENT_READ);
    EXPECT_EQ(byte_at(c, 0), 'b');
    EXPECT_EQ(byte_at(c, CLUSTER + 5), 'm');
    EXPECT_EQ(byte_at(c, 2 * CLUSTER + 5), 't');
    // The image records "mid.cow"; once linked, the name is the backing
    // node's own.
    EXPECT_EQ(top->backing_file, mid_);
    // Fatal on failure, since the lines below dereference the link.
    ASSERT_TRUE(top->backing);
    EXPECT_EQ(top->backing->bs->backing_file, base_);
    EXPECT_EQ(top->backing_format, "testcow");
    // By the name the overlay records, and by its absolute name.
    BlockNode *mid = top->backing->bs;
    BlockNode *base = mid->backing->bs;
    EXPECT_EQ(bdrv_find_backing_image(top, "mid.cow"), mid);
    EXPECT_EQ(bdrv_find_backing_image(top, base_.c_str()), base);
    EXPECT_EQ(bdrv_find_base(top), base);
    // The overlay found is the node directly above base, so mid and not top.
    EXPECT_EQ(bdrv_find_overlay(top, base), mid);
    EXPECT_TRUE(bdrv_chain_contains(top, base));
    unlink_child(c);
}

TEST_F(BlockCowTest, BlockStatusAndAllocationFollowTheChain)
{
    BlockNode *top = open(top_, "testcow", 0);
    BlockChild *c = link(top, BLK_PERM_CONSISTENT_READ);
    BlockNode *mid = top->backing->bs;
    BlockNode *base = mid->backing->bs;
    struct Case {
        int64_t offset;
        int64_t pnum;
        int flags;
        BlockNode *file;
    };
    const int here = BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_ALLOCATED_HERE;
    // Each query asks for the whole rest of the image, so pnum shows where the answer changes
    // layer. From 0 the base's run stops at CLUSTER because mid holds the next cluster; from 3 *
    // CLUSTER nothing above the base has data, so the run reaches the end and carries the EOF
    // flag.
    const Case cases[] = {
        {0, CLUSTER, here, base->file->bs},
        {CLUSTER, CLUSTER, here, mid->file->bs},
        {2 * CLUSTER, CLUSTER, here, top->file->bs},
        {3 * CLUSTER, SIZE - 3 * CLUSTER, here | BDRV_BLOCK_AT_EOF, base->file->bs},
    };
    for (const Case &k : cases) {
        int64_t pnum, map;
        BlockNode *file;
        int ret =
            bdrv_block_status_above(top, nullptr, k.offset, SIZE - k.offset, &pnum, &map, &file);
        // Raw under the chain answers for the whole rest at once.
        int64_t want_pnum = k.file == base->file->bs ? (k.offset ? k.pnum : CLUSTER) : k.pnum;
        EXPECT_EQ(ret, k.flags) << k.offset;
        EXPECT_EQ(pnum, want_pnum) << k.offset;
        EXPECT_EQ(file, k.file) << k.offset;
    }

    int64_t pnum;
    // Looks at top alone: clusters 0 and 1 are both absent there, mid's cluster included, so the
    // unallocated run is 2 * CLUSTER long.
    EXPECT_EQ(bdrv_is_allocated(top, 0, SIZE, &pnum), 0);
    EXPECT_EQ(pnum, 2 * CLUSTER);
    // SIZE counted from here reaches past the end of the image; the answer is still just top's one
    // cluster.
    EXPECT_EQ(bdrv_is_allocated(top, 2 * CLUSTER, SIZE, &pnum), 1);
    EXPECT_EQ(pnum, CLUSTER);
    // Above the base: mid's cluster counts, the base's does not.
    EXPECT_EQ(bdrv_is_allocated_above(top, base, 0, SIZE, &pnum), 0);
    EXPECT_EQ(pnum, CLUSTER);
    // Clusters 1 and 2 are both allocated above the base, but in different layers, so the run ends
    // after mid's cluster.
    EXPECT_EQ(bdrv_is_allocated_above(top, base, CLUSTER, SIZE, &pnum), 1);
    EXPECT_EQ(pnum, CLUSTER);
    unlink_child(c);
}

TEST_F(BlockCowTest, CopyOnReadFillsTheTopLayer)
{
    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR | BDRV_O_COPY_ON_READ);
    BlockChild *c = link(top);
    EXPECT_FALSE(testcow_allocated(top, 5 * CLUSTER));
    // Reading a single byte is enough to make cluster 5 allocated in top, while cluster 6, which
    // was not read, stays absent.
    EXPECT_EQ(byte_at(c, 5 * CLUSTER + 1), 'b');
    EXPECT_TRUE(testcow_allocated(top, 5 * CLUSTER));
    EXPECT_FALSE(testcow_allocated(top, 6 * CLUSTER));
    unlink_child(c);
    // A read-only node cannot copy.
    Error *err = nullptr;
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "testcow");
    EXPECT_EQ(bdrv_open(top_.c_str(), nullptr, options, BDRV_O_COPY_ON_READ, &err), nullptr);
    EXPECT_EQ(take_error(err), "Can't use copy-on-read on read-only device");
}

TEST_F(BlockCowTest, DroppingTheMiddleRelinksTheOverlay)
{
    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR);
    BlockChild *c = link(top);
    BlockNode *mid = top->backing->bs;
    BlockNode *base = mid->backing->bs;
    BlockNode *stranger = bdrv_open("null-co://", nullptr, nullptr, BDRV_O_PROTOCOL, &error_abort);
    // A base outside mid's chain is refused; the successful drop below starts from the same links.
    EXPECT_EQ(bdrv_drop_intermediate(mid, stranger, nullptr), -EIO);
    bdrv_unref(stranger);

    // With no backing name passed, the overlay gets the base's own file name.
    EXPECT_EQ(bdrv_drop_intermediate(mid, base, nullptr), 0);
    EXPECT_EQ(top->backing->bs, base);
    EXPECT_EQ(top->backing_file, base_);
    // This byte was 'm' before the drop. Dropping only relinks and copies no data, so what mid
    // held is gone from the guest's view; keeping it would take a commit or a copy first.
    EXPECT_EQ(byte_at(c, CLUSTER), 'b');
    unlink_child(c);

    // The overlay's image now records the base.
    top = open(top_, "testcow", 0);
    EXPECT_EQ(top->backing_file, base_);
    EXPECT_EQ(top->backing->bs->backing, nullptr);
    bdrv_unref(top);
}

TEST_F(BlockCowTest, ANullBackingOpensNoChain)
{
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "testcow");
    zdict_put_null(options, "backing");
    BlockNode *top = bdrv_open(top_.c_str(), nullptr, options, 0, &error_abort);
    EXPECT_EQ(top->backing, nullptr);
    // With no backing node linked, the name stays as the image records it, not the absolute path
    // seen when the chain is open.
    EXPECT_EQ(top->backing_file, "mid.cow");
    bdrv_unref(top);
}

TEST_F(BlockCowTest, AFailingSecondPrepareLeavesTheFirstUnchanged)
{
    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR);
    BlockNode *mid = top->backing->bs;
    // The backing node inherits its options from the overlay and is queued
    // after it.
    ASSERT_EQ(mid->inherits_from, top);
    // Since mid is queued after top, top's prepare has already succeeded when mid's fails, and
    // that is the state to be rolled back.
    testcow_fail_reopen(mid, true);
    int flags = bdrv_get_flags(top);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_reopen(top, flags & ~BDRV_O_RDWR, &err), -1);
    EXPECT_EQ(take_error(err), "testcow refuses the reopen of '" + mid->node_name + "'");
    EXPECT_EQ(bdrv_get_flags(top), flags);
    EXPECT_FALSE(bdrv_is_read_only(top));
    // An extra reference, because unlink_child gives up the one link takes over and top is
    // reopened again below.
    bdrv_ref(top);
    BlockChild *c = link(top);
    uint8_t byte = 'x';
    // A real write shows that top still accepts data after the rollback, beyond what its flags
    // say.
    EXPECT_EQ(bdrv_pwrite(c, 0, &byte, 1), 1);
    unlink_child(c);

    testcow_fail_reopen(mid, false);
    EXPECT_EQ(bdrv_reopen(top, flags & ~BDRV_O_RDWR, &error_abort), 0);
    EXPECT_TRUE(bdrv_is_read_only(top));
    // The reopen reaches the file node under top too, not just the format node.
    EXPECT_TRUE(bdrv_is_read_only(top->file->bs));
    bdrv_unref(top);
}

TEST_F(BlockCowTest, AnAppendedOverlayTakesTheBackendsRoot)
{
    BlockNode *base = open(base_, "raw", 0);
    BlockBackend *blk = named_backend("cow-dev", base, nullptr);
    bdrv_unref(base);
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "testcow");
    // Keeps the image's recorded chain closed, so that bdrv_append can put base in the empty
    // backing link.
    zdict_put_null(options, "backing");
    BlockNode *overlay = bdrv_open(mid_.c_str(), nullptr, options, BDRV_O_RDWR, &error_abort);
    bdrv_append(overlay, base, &error_abort);
    EXPECT_EQ(blk_bs(blk), overlay);
    ASSERT_TRUE(overlay->backing);
    EXPECT_EQ(overlay->backing->bs, base);
    // The base is blocked as a backing node, except for what may use it.
    EXPECT_TRUE(bdrv_op_is_blocked(base, BLOCK_OP_TYPE_RESIZE, nullptr));
    EXPECT_FALSE(bdrv_op_is_blocked(base, BLOCK_OP_TYPE_COMMIT_TARGET, nullptr));
    uint8_t b;
    EXPECT_EQ(blk_pread(blk, CLUSTER, &b, 1), 1);
    // Base holds 'b' at this offset, so 'm' proves that the backend now reads through the overlay.
    EXPECT_EQ(b, 'm');
    blk_remove_bs(blk);
}

TEST_F(BlockCowTest, AFormatTakesWriteOnItsFileOnlyWhenWritable)
{
    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR);
    EXPECT_TRUE(top->file->perm & BLK_PERM_WRITE);
    EXPECT_FALSE(top->file->shared_perm & BLK_PERM_WRITE);
    // Apart from consistent read, which is masked out, the overlay takes no permission on its
    // backing node, even when it is writable itself.
    EXPECT_EQ(top->backing->perm & ~BLK_PERM_CONSISTENT_READ, 0u);
    bdrv_unref(top);
    top = open(top_, "testcow", 0);
    EXPECT_FALSE(top->file->perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE));
    bdrv_unref(top);
}

TEST_F(BlockCowTest, InactivationHandsImagesOverAndInvalidationTakesThemBack)
{
    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR);
    BlockBackend *blk = named_backend("cow-mig", top, nullptr);
    bdrv_unref(top);
    // The backend must hold write before the handover for the last check to show that the
    // permission survives it.
    ASSERT_EQ(
        blk_set_perm(blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort),
        0);
    EXPECT_EQ(bdrv_inactivate_all(), 0);
    EXPECT_TRUE(bdrv_get_flags(top) & BDRV_O_INACTIVE);
    EXPECT_TRUE(bdrv_get_flags(top->file->bs) & BDRV_O_INACTIVE);
    // An inactive format node shares writing its file.
    EXPECT_TRUE(top->file->shared_perm & BLK_PERM_WRITE);

    bdrv_invalidate_cache_all(&error_abort);
    EXPECT_FALSE(bdrv_get_flags(top) & BDRV_O_INACTIVE);
    EXPECT_FALSE(top->file->shared_perm & BLK_PERM_WRITE);
    uint64_t perm, shared;
    blk_get_perm(blk, &perm, &shared);
    // The backend gets its write permission back without setting it again.
    EXPECT_TRUE(perm & BLK_PERM_WRITE);
    blk_remove_bs(blk);
}

} // namespace

namespace {

TEST_F(BlockCowTest, CommitAllCommitsAMediumWithABackingFile)
{
    BlockNode *base = open(base_, "raw", 0);
    BlockBackend *plain = named_backend("cow-plain", base);
    bdrv_unref(base);
    // A medium without a backing file has nothing to commit and is no error.
    EXPECT_EQ(blk_commit_all(), 0);
    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR);
    BlockBackend *blk = named_backend("cow-commit", top);
    bdrv_unref(top);
    // The top's cluster goes down into the middle layer.
    BlockNode *mid = top->backing->bs;
    EXPECT_FALSE(testcow_allocated(mid, 2 * CLUSTER));
    EXPECT_EQ(blk_commit_all(), 0);
    EXPECT_TRUE(testcow_allocated(mid, 2 * CLUSTER));
    // The commit wrote into mid, yet mid is read-only once it is done.
    EXPECT_TRUE(bdrv_is_read_only(mid));
    blk_remove_bs(blk);
    blk_remove_bs(plain);
    // With both media removed there is nothing to commit, and that also counts as success.
    EXPECT_EQ(blk_commit_all(), 0);
}

} // namespace
