// zcow2 runtime options: cache sizes, overlap-check masks, the refused
// combinations with their messages, and the reopen that joins old and new
// options.
#include "util/osdep.h"

#include <string>

#include "zcow2-test.h"

namespace {

constexpr int CS = 65536;

class Zcow2OptionsTest : public Zcow2Test {
protected:
    // Builds new images for each test, because some tests change the header of o.zcow2. The
    // version 2 image serves the option that needs a newer format.
    void SetUp() override
    {
        Zcow2Test::SetUp();
        make("o.zcow2", Zcow2Fixture{});
        Zcow2Fixture v2;
        v2.version = 2;
        make("v2.zcow2", v2);
    }
    // Widens before multiplying, so the product is computed in 64 bits: 64 tables of 65536 bytes
    // give 4194304.
    static int64_t bytes_of(const Zcow2Cache *c) { return int64_t(c->size) * c->table_size; }
    // A reopen of bs alone with new options (JSON), drained as the block
    // layer's own reopen is.
    static int reopen(BlockNode *bs, const char *json, std::string *err)
    {
        bdrv_subtree_drained_begin(bs);
        // A null queue starts a new one with just this node. The flags are fixed to read/write,
        // and the tests that call this open their image the same way.
        BlockReopenQueue *queue = bdrv_reopen_queue(nullptr, bs, opts(json), BDRV_O_RDWR);
        Error *local_err = nullptr;
        int ret = bdrv_reopen_multiple(bdrv_get_aio_context(bs), queue, &local_err);
        bdrv_subtree_drained_end(bs);
        *err = take_error(local_err);
        return ret;
    }
};

TEST_F(Zcow2OptionsTest, TheDefaultsAt64KiBAre16TablesAnd4Blocks)
{
    BlockNode *bs = open("o.zcow2", 0);
    Zcow2State *s = zcow2_state(bs);
    EXPECT_EQ(s->l2_table_cache->size, 16);
    EXPECT_EQ(s->l2_table_cache->table_size, CS);
    EXPECT_EQ(s->refcount_block_cache->size, 4);
    // One L2 entry takes 8 bytes, so a 64 KiB table holds 8192 of them.
    EXPECT_EQ(s->l2_slice_size, CS / 8);
    EXPECT_EQ(s->overlap_check, ZCOW2_OL_CACHED);
    EXPECT_FALSE(s->discard_passthrough[ZCOW2_DISCARD_REQUEST]);
    EXPECT_TRUE(s->discard_passthrough[ZCOW2_DISCARD_SNAPSHOT]);
    bdrv_unref(bs);
}

struct SizeCase {
    const char *json;
    int l2_tables;
    // Bytes per cached L2 table. It can be smaller than a cluster, and the slice then has l2_entry
    // / 8 entries, such as 512 for 4096.
    int l2_entry;
    int refcount_blocks;
};

// A total of 5M is 80 tables of 64 KiB, split into 64 for L2 and 16 for refcounts. If one part is
// given along with the total, the other gets the rest: 5M less 1M of L2 leaves 64 blocks. One part
// given alone sets the other at a ratio of four to one, so 2M of L2 brings 8 blocks. A size of one
// byte is raised to the minimum of 2 tables, and 4096-byte entries turn the default 1 MiB into 256
// tables.
const SizeCase size_cases[] = {
    {R"({"cache-size": "5M"})", 64, CS, 16},
    {R"({"cache-size": "5M", "l2-cache-size": "1M"})", 16, CS, 64},
    {R"({"cache-size": "5M", "refcount-cache-size": "1M"})", 64, CS, 16},
    {R"({"l2-cache-size": "2M"})", 32, CS, 8},
    {R"({"refcount-cache-size": "1M"})", 64, CS, 16},
    {R"({"l2-cache-size": "1"})", 2, CS, 4},
    {R"({"l2-cache-entry-size": "4096"})", 256, 4096, 4},
    {R"({"cache-clean-interval": "0"})", 16, CS, 4},
};

TEST_F(Zcow2OptionsTest, CacheSizesFollowTheOptions)
{
    for (const SizeCase &c : size_cases) {
        SCOPED_TRACE(c.json);
        BlockNode *bs = open("o.zcow2", 0, c.json);
        ASSERT_NE(bs, nullptr);
        Zcow2State *s = zcow2_state(bs);
        EXPECT_EQ(s->l2_table_cache->size, c.l2_tables);
        EXPECT_EQ(s->l2_table_cache->table_size, c.l2_entry);
        EXPECT_EQ(s->l2_slice_size, c.l2_entry / 8);
        EXPECT_EQ(s->refcount_block_cache->size, c.refcount_blocks);
        bdrv_unref(bs);
    }
}

TEST_F(Zcow2OptionsTest, CacheSize5MGives4MiBOfL2And1MiBOfRefcounts)
{
    BlockNode *bs = open("o.zcow2", 0, R"({"cache-size": "5M"})");
    Zcow2State *s = zcow2_state(bs);
    EXPECT_EQ(bytes_of(s->l2_table_cache), 4 << 20);
    EXPECT_EQ(bytes_of(s->refcount_block_cache), 1 << 20);
    bdrv_unref(bs);
}

TEST_F(Zcow2OptionsTest, OverlapChecksComeFromTheTemplateAndTheBitOptions)
{
    // The template gives the starting mask and the single options then change it: none plus
    // refcount-block leaves just 0x10. Without a template the default set is the start, and
    // switching main-header off clears its lowest bit. Naming the template under both keys is
    // accepted as long as the values agree.
    struct {
        const char *json;
        int mask;
    } cases[] = {
        {R"({"overlap-check": "constant", "overlap-check.active-l2": "on"})", 0x2F},
        {R"({"overlap-check.template": "none", "overlap-check.refcount-block": "on"})", 0x10},
        {R"({"overlap-check": "all", "overlap-check.template": "all"})", 0xFF},
        {R"({"overlap-check.main-header": "off"})", 0x7E},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        BlockNode *bs = open("o.zcow2", 0, c.json);
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(zcow2_state(bs)->overlap_check, c.mask);
        bdrv_unref(bs);
    }
}

TEST_F(Zcow2OptionsTest, ConflictingOptionsAreRefusedWithTheirMessages)
{
    // The first case is refused although 512K and 256K would fit into 1M, since setting all three
    // sizes is itself the conflict. For the entry size, 256 is a power of two but too small, while
    // 3000 is in range but not a power of two.
    struct {
        const char *image;
        const char *json;
        const char *error;
    } cases[] = {
        {"o.zcow2", R"({"cache-size": "1M", "l2-cache-size": "512K", "refcount-cache-size": "256K"})",
         "cache-size, l2-cache-size and refcount-cache-size may not be set the same time"},
        {"o.zcow2", R"({"cache-size": "1M", "l2-cache-size": "2M"})",
         "l2-cache-size may not exceed cache-size"},
        {"o.zcow2", R"({"cache-size": "1M", "refcount-cache-size": "2M"})",
         "refcount-cache-size may not exceed cache-size"},
        {"o.zcow2", R"({"l2-cache-entry-size": "256"})",
         "L2 cache entry size must be a power of two between 512 and the cluster size (65536)"},
        {"o.zcow2", R"({"l2-cache-entry-size": "3000"})",
         "L2 cache entry size must be a power of two between 512 and the cluster size (65536)"},
        {"o.zcow2", R"({"cache-clean-interval": "5"})",
         "cache-clean-interval not supported on this host"},
        {"o.zcow2", R"({"overlap-check": "all", "overlap-check.template": "none"})",
         "Conflicting values for zcow2 options 'overlap-check' ('all') and "
         "'overlap-check.template' ('none')"},
        {"o.zcow2", R"({"overlap-check": "some"})",
         "Unsupported value 'some' for zcow2 option 'overlap-check'. Allowed are any of the "
         "following: none, constant, cached, all"},
        {"v2.zcow2", R"({"lazy-refcounts": "on"})",
         "Lazy refcounts require a zcow2 image with at least zyva 1.1 compatibility level"},
        {"o.zcow2", R"({"encrypt.format": "luks"})",
         "No encryption in image header, but options specified format 'luks'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(open_fails(c.image, 0, c.json), c.error);
    }
}

TEST_F(Zcow2OptionsTest, AReopenWithOnlyL2CacheSizeDropsCacheSize)
{
    BlockNode *bs = open("o.zcow2", BDRV_O_RDWR, R"({"cache-size": "5M"})");
    ASSERT_NE(bs, nullptr);
    std::string err;
    ASSERT_EQ(reopen(bs, R"({"l2-cache-size": "2M"})", &err), 0) << err;
    Zcow2State *s = zcow2_state(bs);
    EXPECT_EQ(bytes_of(s->l2_table_cache), 2 << 20);
    // The 512 KiB is a quarter of the new 2M. Had the old total of 5M survived the reopen, the
    // refcount cache would have received the remaining 3M.
    EXPECT_EQ(bytes_of(s->refcount_block_cache), 512 << 10);
    bdrv_unref(bs);
}

TEST_F(Zcow2OptionsTest, AFailedReopenKeepsTheOldCaches)
{
    BlockNode *bs = open("o.zcow2", BDRV_O_RDWR, R"({"l2-cache-size": "2M"})");
    ASSERT_NE(bs, nullptr);
    // The pointer is kept to show that the failed reopen leaves the very same cache object in
    // place, not an equal one built again.
    Zcow2Cache *before = zcow2_state(bs)->l2_table_cache;
    std::string err;
    EXPECT_LT(reopen(bs, R"({"overlap-check": "bogus"})", &err), 0);
    EXPECT_EQ(err, "Unsupported value 'bogus' for zcow2 option 'overlap-check'. Allowed are any "
                   "of the following: none, constant, cached, all");
    EXPECT_EQ(zcow2_state(bs)->l2_table_cache, before);
    EXPECT_EQ(bytes_of(before), 2 << 20);
    bdrv_unref(bs);
}

TEST_F(Zcow2OptionsTest, TurningLazyRefcountsOffWritesTheCleanHeaderDuringPrepare)
{
    BlockNode *bs = open("o.zcow2", BDRV_O_RDWR, R"({"lazy-refcounts": "on"})");
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    uint8_t buf[4096] = {7};
    ASSERT_EQ(bdrv_pwrite(c, 0, buf, sizeof(buf)), int(sizeof(buf)));
    // The first lazily counted allocation set the dirty bit on disk.
    EXPECT_EQ(zcow2_fixture_read(path("o.zcow2"))[79] & 1, 1);
    std::string err;
    ASSERT_EQ(reopen(bs, R"({"lazy-refcounts": "off"})", &err), 0) << err;
    // The file is read while the node is still open, so the cleared bit must have been written by
    // the reopen and not by a later close.
    EXPECT_EQ(zcow2_fixture_read(path("o.zcow2"))[79] & 1, 0);
    EXPECT_FALSE(zcow2_state(bs)->use_lazy_refcounts);
    unlink_child(c);
}

} // namespace
