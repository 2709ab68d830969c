// The zcow2 metadata cache on its own: eviction by LRU stamp, failed
// write-backs, dependencies between the two caches, emptying, and an
// unaligned table offset.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "event-log.h"
#include "zcow2-test.h"

namespace {

constexpr int64_t CS = 65536;

class Zcow2CacheTest : public Zcow2Test {
protected:
    void SetUp() override
    {
        Zcow2Test::SetUp();
        make("c.zcow2", Zcow2Fixture{});
        rec_ = recording_from_file(path("c.zcow2"), "rec-c");
        bs_ = open_over("rec-c");
        ASSERT_NE(bs_, nullptr);
        rs_ = recording_state(rec_);
    }
    void TearDown() override
    {
        rs_->fail_write_at.clear();
        bdrv_unref(bs_);
        bdrv_unref(rec_);
        Zcow2Test::TearDown();
    }
    // A table at cluster k, dirty or not, released.
    void touch(Zcow2Cache *c, int64_t k, bool dirty, bool empty = true)
    {
        void *t;
        ASSERT_EQ(empty ? zcow2_cache_get_empty(bs_, c, uint64_t(k * CS), &t)
                        : zcow2_cache_get(bs_, c, uint64_t(k * CS), &t),
                  0);
        if (dirty) {
            memset(t, int('A' + k % 26), size_t(CS));
            zcow2_cache_entry_mark_dirty(c, t);
        }
        zcow2_cache_put(c, &t);
    }
    int slot_of(Zcow2Cache *c, int64_t k)
    {
        for (int i = 0; i < c->size; i++) {
            if (c->entries[i].offset == k * CS) {
                return i;
            }
        }
        return -1;
    }
    BlockNode *rec_ = nullptr;
    BlockNode *bs_ = nullptr;
    RecordingState *rs_ = nullptr;
};

TEST_F(Zcow2CacheTest, AMissEvictsTheLeastRecentlyReleasedUnreferencedSlot)
{
    Zcow2Cache *c = zcow2_cache_create(bs_, 4, unsigned(CS));
    ASSERT_NE(c, nullptr);
    // Clusters 100..103 start at slots 0, 0, 0, 0 (×4 mod 4): they fill
    // the slots in visiting order, empty ones being equal.
    for (int64_t k = 100; k < 104; k++) {
        touch(c, k, false);
    }
    EXPECT_EQ(slot_of(c, 100), 0);
    EXPECT_EQ(slot_of(c, 101), 1);
    EXPECT_EQ(slot_of(c, 103), 3);
    // Hold 100 (the oldest); the next miss takes 101, the next oldest.
    void *held;
    ASSERT_EQ(zcow2_cache_get(bs_, c, 100 * CS, &held), 0);
    touch(c, 200, false);
    EXPECT_EQ(slot_of(c, 100), 0);
    EXPECT_EQ(slot_of(c, 101), -1);
    EXPECT_EQ(slot_of(c, 200), 1);
    zcow2_cache_put(c, &held);
    EXPECT_EQ(held, nullptr);
    zcow2_cache_destroy(c);
}

TEST_F(Zcow2CacheTest, AFailedEvictionKeepsTheSlotCachedAndDirty)
{
    Zcow2Cache *c = zcow2_cache_create(bs_, 1, unsigned(CS));
    ASSERT_NE(c, nullptr);
    touch(c, 100, true);
    rs_->fail_write_at = {{100 * CS, -EIO}};
    void *t;
    EXPECT_EQ(zcow2_cache_get_empty(bs_, c, 101 * CS, &t), -EIO);
    EXPECT_EQ(c->entries[0].offset, 100 * CS);
    EXPECT_TRUE(c->entries[0].dirty);
    rs_->fail_write_at.clear();
    touch(c, 101, false);
    EXPECT_EQ(rs_->data[size_t(100 * CS)], 'A' + 100 % 26);
    zcow2_cache_destroy(c);
}

TEST_F(Zcow2CacheTest, CrossedDependenciesFlushTheOtherCacheFirst)
{
    Zcow2State *s = zcow2_state(bs_);
    Zcow2Cache *l2 = s->l2_table_cache, *rc = s->refcount_block_cache;
    touch(l2, 100, true);
    ASSERT_EQ(zcow2_cache_set_dependency(bs_, rc, l2), 0);
    EXPECT_EQ(rc->depends, l2);
    rs_->log.clear();
    // The L2 cache now depends on the refcount cache, which depends on it:
    // the L2 cache is flushed and the old dependency dropped.
    ASSERT_EQ(zcow2_cache_set_dependency(bs_, l2, rc), 0);
    EXPECT_EQ(rc->depends, nullptr);
    EXPECT_EQ(l2->depends, rc);
    ASSERT_FALSE(rs_->log.empty());
    EXPECT_EQ(rs_->log[0].op, REC_WRITE);
    EXPECT_EQ(rs_->log[0].offset, 100 * CS);
    EXPECT_FALSE(l2->entries[slot_of(l2, 100)].dirty);

    // A dirty L2 slot now writes the refcount cache back first.
    touch(rc, 101, true);
    touch(l2, 102, true);
    rs_->log.clear();
    ASSERT_EQ(zcow2_cache_write(bs_, l2), 0);
    std::vector<int64_t> writes;
    for (const RecordingEntry &e : rs_->log) {
        if (e.op == REC_WRITE) {
            writes.push_back(e.offset / CS);
        }
    }
    EXPECT_EQ(writes, (std::vector<int64_t>{101, 102}));
    EXPECT_EQ(l2->depends, nullptr);
}

TEST_F(Zcow2CacheTest, EmptyingForgetsEverySlotAndRestartsTheStamps)
{
    Zcow2Cache *c = zcow2_cache_create(bs_, 4, unsigned(CS));
    ASSERT_NE(c, nullptr);
    touch(c, 100, true);
    touch(c, 101, false);
    EXPECT_EQ(c->lru_counter, 2u);
    ASSERT_EQ(zcow2_cache_empty(bs_, c), 0);
    EXPECT_EQ(c->lru_counter, 0u);
    for (int i = 0; i < c->size; i++) {
        EXPECT_EQ(c->entries[i].offset, 0);
        EXPECT_EQ(c->entries[i].lru_counter, 0u);
    }
    EXPECT_EQ(rs_->data[size_t(100 * CS)], 'A' + 100 % 26);
    zcow2_cache_destroy(c);
}

TEST_F(Zcow2CacheTest, CleaningForgetsOnlyWhatWasNotUsedSinceTheLastCleaning)
{
    Zcow2Cache *c = zcow2_cache_create(bs_, 4, unsigned(CS));
    ASSERT_NE(c, nullptr);
    touch(c, 100, false);
    touch(c, 101, true);
    // The first cleaning only sets the mark: everything was used since.
    zcow2_cache_clean_unused(c);
    EXPECT_NE(slot_of(c, 100), -1);
    // 100 is clean and unused since: forgotten; 101 is dirty: kept.
    zcow2_cache_clean_unused(c);
    EXPECT_EQ(slot_of(c, 100), -1);
    EXPECT_NE(slot_of(c, 101), -1);
    touch(c, 102, false);
    zcow2_cache_clean_unused(c);
    EXPECT_NE(slot_of(c, 102), -1);
    zcow2_cache_clean_unused(c);
    EXPECT_EQ(slot_of(c, 102), -1);
    ASSERT_EQ(zcow2_cache_write(bs_, c), 0);
    zcow2_cache_destroy(c);
}

TEST_F(Zcow2CacheTest, AnUnalignedOffsetIsAFatalCorruptionNamingTheCache)
{
    Zcow2State *s = zcow2_state(bs_);
    event_log_start();
    testing::internal::CaptureStderr();
    void *t;
    EXPECT_EQ(zcow2_cache_get(bs_, s->l2_table_cache, 100 * CS + 8, &t), -EIO);
    std::string err = testing::internal::GetCapturedStderr();
    event_log_stop();
    EXPECT_EQ(err, "zcow2: Marking image as corrupt: Cannot get entry from L2 table cache: Offset "
                   "0x640008 is unaligned; further corruption events will be suppressed\n");
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_EQ(event_log()[0], "BLOCK_IMAGE_CORRUPTED device=\"\" fatal=true msg=\"Cannot get "
                              "entry from L2 table cache: Offset 0x640008 is unaligned\" "
                              "node-name=\"" +
                                  bs_->node_name + "\"");
    // The corrupt bit is on disk; the node has no driver any more.
    EXPECT_EQ(rs_->data[79] & 2, 2);
    EXPECT_EQ(bs_->drv, nullptr);
}

} // namespace
