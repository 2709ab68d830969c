// zcow2 refcounts and tables: the refcount table moving when the image
// outgrows it, freeing what is already free, the discard queue merging
// neighbours, the L1 table's growth steps, and the packing of narrow
// refcounts.
#include "util/osdep.h"

#include <random>
#include <utility>
#include <vector>

#include "zcow2-test.h"

namespace {

class Zcow2RefcountTest : public Zcow2Test {
protected:
    // Runs f() in a coroutine with the driver lock held.
    template <typename F> static int locked(BlockNode *bs, F f)
    {
        return run_co(bs, [&] {
            Zcow2State *s = zcow2_state(bs);
            zyva_co_mutex_lock(&s->lock);
            int ret = f();
            zyva_co_mutex_unlock(&s->lock);
            return ret;
        });
    }
};

TEST_F(Zcow2RefcountTest, TheRefcountTableMovesWhenTheImageOutgrowsIt)
{
    // 512-byte clusters: one table cluster of 64 entries covers 8 MiB.
    Zcow2Fixture f;
    f.cluster_bits = 9;
    f.size = 16 << 20;
    make("g.zcow2", f);
    BlockNode *bs = open("g.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    std::vector<uint8_t> data(10 << 20);
    std::mt19937 rng(1);
    for (auto &b : data) {
        b = uint8_t(rng());
    }
    ASSERT_EQ(bdrv_pwrite(c, 0, data.data(), int(data.size())), int(data.size()));
    unlink_child(c);

    std::vector<uint8_t> file = zcow2_fixture_read(path("g.zcow2"));
    uint64_t table = zc_be64(file.data() + ZH_REFCOUNT_TABLE_OFFSET);
    uint32_t clusters = zc_be32(file.data() + ZH_REFCOUNT_TABLE_CLUSTERS);
    EXPECT_NE(table, 512u);
    EXPECT_GT(clusters, 1u);

    bs = open("g.zcow2", 0);
    ASSERT_NE(bs, nullptr);
    // The old table's cluster is free again; the new one is counted.
    uint64_t rc = 99;
    ASSERT_EQ(locked(bs, [&] { return zcow2_get_refcount(bs, 1, &rc); }), 0);
    EXPECT_EQ(rc, 0u);
    ASSERT_EQ(locked(bs, [&] { return zcow2_get_refcount(bs, int64_t(table / 512), &rc); }), 0);
    EXPECT_EQ(rc, 1u);
    c = link(bs, BLK_PERM_CONSISTENT_READ);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(bdrv_pread(c, 0, back.data(), int(back.size())), int(back.size()));
    EXPECT_TRUE(back == data);
    unlink_child(c);
}

TEST_F(Zcow2RefcountTest, FreeingAFreeClusterChangesNothingAndSaysSo)
{
    make("f.zcow2", Zcow2Fixture{});
    BlockNode *bs = open("f.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    testing::internal::CaptureStderr();
    // Clusters 3 (the L1 table) and 4 (free): the drop of cluster 3 is
    // undone.
    locked(bs, [&] {
        zcow2_free_clusters(bs, 3 * 65536, 2 * 65536, ZCOW2_DISCARD_NEVER);
        return 0;
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("zcow2_free_clusters failed: ") + strerror(EINVAL) + "\n");
    uint64_t rc = 0;
    ASSERT_EQ(locked(bs, [&] { return zcow2_get_refcount(bs, 3, &rc); }), 0);
    EXPECT_EQ(rc, 1u);
    // Beyond the table's reach a refcount is 0 and no error.
    ASSERT_EQ(locked(bs, [&] { return zcow2_get_refcount(bs, int64_t(1) << 40, &rc); }), 0);
    EXPECT_EQ(rc, 0u);
    bdrv_unref(bs);
}

TEST_F(Zcow2RefcountTest, TouchingFreedRangesQueueOneDiscard)
{
    make("d.zcow2", Zcow2Fixture{});
    BlockNode *bs = open("d.zcow2", BDRV_O_RDWR, R"({"pass-discard-other": "on"})");
    ASSERT_NE(bs, nullptr);
    Zcow2State *s = zcow2_state(bs);
    std::vector<std::pair<uint64_t, uint64_t>> queued;
    locked(bs, [&] {
        int64_t a = zcow2_alloc_clusters(bs, 5 * 65536);
        EXPECT_GT(a, 0);
        s->cache_discards = true;
        zcow2_free_clusters(bs, a, 65536, ZCOW2_DISCARD_OTHER);
        zcow2_free_clusters(bs, a + 2 * 65536, 65536, ZCOW2_DISCARD_OTHER);
        zcow2_free_clusters(bs, a + 65536, 65536, ZCOW2_DISCARD_OTHER);
        zcow2_free_clusters(bs, a + 4 * 65536, 65536, ZCOW2_DISCARD_OTHER);
        for (Zcow2DiscardRegion *d = s->discards; d; d = d->next) {
            queued.push_back({uint64_t(d->offset - uint64_t(a)), d->bytes});
        }
        s->cache_discards = false;
        zcow2_process_discards(bs, 0);
        return 0;
    });
    // The bridge merged three regions into one; the fifth stands alone.
    EXPECT_EQ(queued, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 3 * 65536},
                                                                   {4 * 65536, 65536}}));
    bdrv_unref(bs);
}

TEST_F(Zcow2RefcountTest, TheL1TableGrowsByHalvesOrExactly)
{
    Zcow2Fixture f;
    f.size = 0;
    for (bool exact : {false, true}) {
        make("l.zcow2", f);
        BlockNode *bs = open("l.zcow2", BDRV_O_RDWR);
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(zcow2_state(bs)->l1_size, 0);
        ASSERT_EQ(locked(bs, [&] { return zcow2_grow_l1_table(bs, 6, exact); }), 0);
        EXPECT_EQ(zcow2_state(bs)->l1_size, exact ? 6 : 8);
        EXPECT_EQ(locked(bs, [&] { return zcow2_grow_l1_table(bs, 268435456, false); }), -EFBIG);
        bdrv_unref(bs);
        std::vector<uint8_t> file = zcow2_fixture_read(path("l.zcow2"));
        EXPECT_EQ(zc_be32(file.data() + ZH_L1_SIZE), exact ? 6u : 8u);
    }
}

TEST_F(Zcow2RefcountTest, NarrowRefcountsPackLowBitsFirst)
{
    for (int order : {0, 1, 2, 3, 5, 6}) {
        SCOPED_TRACE(order);
        Zcow2Fixture f;
        f.refcount_order = order;
        f.size = 1 << 20;
        make("n.zcow2", f);
        BlockNode *bs = open("n.zcow2", BDRV_O_RDWR);
        ASSERT_NE(bs, nullptr);
        BlockChild *c = link(bs);
        uint8_t buf[512] = {3};
        ASSERT_EQ(bdrv_pwrite(c, 0, buf, sizeof(buf)), 512);
        // A second reference is more than one bit holds.
        uint64_t rc = 0;
        int raise = locked(bs, [&] {
            return zcow2_update_cluster_refcount(bs, 4, 1, false, ZCOW2_DISCARD_NEVER);
        });
        EXPECT_EQ(raise, order == 0 ? -EINVAL : 0);
        ASSERT_EQ(locked(bs, [&] { return zcow2_get_refcount(bs, 4, &rc); }), 0);
        EXPECT_EQ(rc, order == 0 ? 1u : 2u);
        unlink_child(c);
        // Clusters 0-3 (fixture), 4 and 5 (L2 table and data) have refcount 1
        // or 2, in the block at cluster 2.
        std::vector<uint8_t> file = zcow2_fixture_read(path("n.zcow2"));
        const uint8_t *block = file.data() + 2 * 65536;
        switch (order) {
        case 0:
            EXPECT_EQ(block[0], 0x3f);
            break;
        case 1:
            EXPECT_EQ(block[0], 0x55);
            EXPECT_EQ(block[1], 0x06);
            break;
        case 2:
            EXPECT_EQ(block[0], 0x11);
            EXPECT_EQ(block[2], 0x12);
            break;
        case 3:
            EXPECT_EQ(block[4], 2);
            break;
        case 5:
            EXPECT_EQ(zc_be32(block + 16), 2u);
            break;
        case 6:
            EXPECT_EQ(zc_be64(block + 32), 2u);
            break;
        }
    }
}

} // namespace
