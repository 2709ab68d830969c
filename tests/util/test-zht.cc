// Concurrent hash table: sizing, chains and their compaction, growth and
// resizes, statistics, and lookups racing inserts, removals and resizes.
#include "util/osdep.h"

#include "util/zht.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "util/rcu.h"

namespace {

struct Item {
    uint32_t key;
};

bool item_has_key(const void *entry, const void *userp)
{
    return static_cast<const Item *>(entry)->key == *static_cast<const uint32_t *>(userp);
}

bool never(const void *, const void *)
{
    return false;
}

Item *find(zht *ht, uint32_t key, uint32_t hash)
{
    return static_cast<Item *>(zht_lookup(ht, item_has_key, &key, hash));
}

// Every entry in the order zht_iter visits them, which is chain order.
std::vector<std::pair<void *, uint32_t>> entries_of(zht *ht)
{
    std::vector<std::pair<void *, uint32_t>> v;
    zht_iter(
        ht,
        [](zht *, void *p, uint32_t hash, void *userp) {
            static_cast<std::vector<std::pair<void *, uint32_t>> *>(userp)->emplace_back(p, hash);
        },
        &v);
    return v;
}

std::vector<std::pair<double, uint32_t>> dist_entries(const ZDist &d)
{
    std::vector<std::pair<double, uint32_t>> v;
    for (size_t i = 0; i < d.n_used; i++) {
        v.emplace_back(d.entries[i].x, d.entries[i].count);
    }
    return v;
}

struct Shape {
    uint64_t n_heads;
    uint64_t n_used_heads;
    uint64_t n_entries;
    std::vector<std::pair<double, uint32_t>> chain_len;
    std::vector<std::pair<double, uint32_t>> chain_fill;
};

Shape shape_of(const zht *ht)
{
    ZhtStats st;
    zht_statistics_init(ht, &st);
    Shape s{st.n_heads, st.n_used_heads, st.n_entries, dist_entries(st.chain_len),
            dist_entries(st.chain_fill)};
    zht_statistics_destroy(&st);
    return s;
}

uint64_t heads_of(const zht *ht)
{
    return shape_of(ht).n_heads;
}

class ZhtTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (initialised_) {
            zht_destroy(&ht_);
        }
    }

    void init(size_t n_elems, uint32_t mode = 0)
    {
        zht_init(&ht_, n_elems, mode);
        initialised_ = true;
    }

    zht ht_{};
    bool initialised_ = false;
};

TEST_F(ZhtTest, BucketCountIsTheNextPowerOfTwoOfAQuarterOfTheElements)
{
    struct Case {
        size_t elems;
        uint64_t heads;
    };
    constexpr Case cases[] = {
        {0, 1}, {3, 1}, {7, 1}, {8, 2}, {9, 2}, {12, 4}, {17, 4}, {8192, 2048}, {32768, 8192},
    };
    for (const Case &c : cases) {
        zht ht{};
        zht_init(&ht, c.elems, 0);
        EXPECT_EQ(heads_of(&ht), c.heads) << c.elems << " elements";
        zht_destroy(&ht);
    }
}

TEST_F(ZhtTest, LookupComparesOnlyEntriesOfTheSameHash)
{
    init(64);
    Item a{1}, b{2}, c{3};
    ASSERT_TRUE(zht_insert(&ht_, &a, 100));
    // b and c collide on one hash: the comparison tells them apart.
    ASSERT_TRUE(zht_insert(&ht_, &b, 200));
    ASSERT_TRUE(zht_insert(&ht_, &c, 200));

    EXPECT_EQ(find(&ht_, 1, 100), &a);
    EXPECT_EQ(find(&ht_, 2, 200), &b);
    EXPECT_EQ(find(&ht_, 3, 200), &c);
    EXPECT_EQ(find(&ht_, 1, 200), nullptr);
    EXPECT_EQ(find(&ht_, 4, 200), nullptr);
    EXPECT_EQ(zht_lookup(&ht_, never, nullptr, 200), nullptr);
}

TEST_F(ZhtTest, LookupReturnsTheFirstAcceptedEntryInChainOrder)
{
    init(0);
    Item a{7}, b{7};
    ASSERT_TRUE(zht_insert(&ht_, &a, 5));
    ASSERT_TRUE(zht_insert(&ht_, &b, 5));
    EXPECT_EQ(find(&ht_, 7, 5), &a);
}

TEST_F(ZhtTest, InsertingTheSamePointerTwiceFails)
{
    init(64);
    Item a{1};
    Item twin{1};
    EXPECT_TRUE(zht_insert(&ht_, &a, 9));
    EXPECT_FALSE(zht_insert(&ht_, &a, 9));
    // Identity, not the comparison: an equal entry is another entry.
    EXPECT_TRUE(zht_insert(&ht_, &twin, 9));
    EXPECT_EQ(shape_of(&ht_).n_entries, 2u);
}

TEST_F(ZhtTest, TheSamePointerIsRefusedAnywhereInItsChain)
{
    init(0); // one bucket: every hash shares the chain
    Item a{1};
    EXPECT_TRUE(zht_insert(&ht_, &a, 1));
    EXPECT_FALSE(zht_insert(&ht_, &a, 2));
}

TEST_F(ZhtTest, RemoveFindsThePointerOnly)
{
    init(64);
    Item a{1}, b{2};
    ASSERT_TRUE(zht_insert(&ht_, &a, 3));
    EXPECT_FALSE(zht_remove(&ht_, &b, 3));
    EXPECT_FALSE(zht_remove(&ht_, nullptr, 3));
    EXPECT_TRUE(zht_remove(&ht_, &a, 3));
    EXPECT_FALSE(zht_remove(&ht_, &a, 3));
    EXPECT_EQ(find(&ht_, 1, 3), nullptr);
    // Removed entries may go in again.
    EXPECT_TRUE(zht_insert(&ht_, &a, 3));
    EXPECT_EQ(find(&ht_, 1, 3), &a);
}

TEST_F(ZhtTest, AFifthEntryTakesSlotZeroOfAChainedBucket)
{
    init(0);
    Item e[5] = {{0}, {1}, {2}, {3}, {4}};
    for (Item &i : e) {
        ASSERT_TRUE(zht_insert(&ht_, &i, i.key));
    }
    Shape s = shape_of(&ht_);
    EXPECT_EQ(s.n_heads, 1u);
    EXPECT_EQ(s.n_used_heads, 1u);
    EXPECT_EQ(s.n_entries, 5u);
    EXPECT_EQ(s.chain_len, (std::vector<std::pair<double, uint32_t>>{{2.0, 1}}));
    EXPECT_EQ(s.chain_fill, (std::vector<std::pair<double, uint32_t>>{{5.0 / 8, 1}}));
    for (Item &i : e) {
        EXPECT_EQ(find(&ht_, i.key, i.key), &i);
    }
}

TEST_F(ZhtTest, RemovalMovesTheLastEntryIntoTheHole)
{
    init(0);
    Item e[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(zht_insert(&ht_, &e[i], e[i].key));
    }
    ASSERT_TRUE(zht_remove(&ht_, &e[0], 0));

    using Order = std::vector<std::pair<void *, uint32_t>>;
    EXPECT_EQ(entries_of(&ht_), (Order{{&e[4], 4}, {&e[1], 1}, {&e[2], 2}, {&e[3], 3}}));
    // The emptied bucket stays linked.
    Shape s = shape_of(&ht_);
    EXPECT_EQ(s.chain_len, (std::vector<std::pair<double, uint32_t>>{{2.0, 1}}));
    EXPECT_EQ(s.chain_fill, (std::vector<std::pair<double, uint32_t>>{{0.5, 1}}));
    EXPECT_EQ(find(&ht_, 4, 4), &e[4]);
    EXPECT_EQ(find(&ht_, 0, 0), nullptr);

    // The next insert reuses the linked bucket.
    ASSERT_TRUE(zht_insert(&ht_, &e[5], 5));
    EXPECT_EQ(entries_of(&ht_),
              (Order{{&e[4], 4}, {&e[1], 1}, {&e[2], 2}, {&e[3], 3}, {&e[5], 5}}));
    EXPECT_EQ(shape_of(&ht_).chain_len, (std::vector<std::pair<double, uint32_t>>{{2.0, 1}}));
}

TEST_F(ZhtTest, RemovingTheLastEntryOfAChainOnlyClearsIt)
{
    init(0);
    Item e[4] = {{0}, {1}, {2}, {3}};
    for (Item &i : e) {
        ASSERT_TRUE(zht_insert(&ht_, &i, i.key));
    }
    // Slot 3 with no next bucket, then slot 2 with a used slot 3 gone.
    ASSERT_TRUE(zht_remove(&ht_, &e[3], 3));
    ASSERT_TRUE(zht_remove(&ht_, &e[1], 1));
    using Order = std::vector<std::pair<void *, uint32_t>>;
    EXPECT_EQ(entries_of(&ht_), (Order{{&e[0], 0}, {&e[2], 2}}));
}

TEST_F(ZhtTest, RemovingFromTheSecondBucketKeepsTheChainCompact)
{
    init(0);
    Item e[7] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}};
    for (Item &i : e) {
        ASSERT_TRUE(zht_insert(&ht_, &i, i.key));
    }
    ASSERT_TRUE(zht_remove(&ht_, &e[3], 3)); // slot 3: e[6] moves up from bucket 2
    ASSERT_TRUE(zht_remove(&ht_, &e[4], 4)); // slot 0 of bucket 2: e[5] moves
    using Order = std::vector<std::pair<void *, uint32_t>>;
    EXPECT_EQ(entries_of(&ht_), (Order{{&e[0], 0}, {&e[1], 1}, {&e[2], 2}, {&e[6], 6}, {&e[5], 5}}));
    for (uint32_t k : {0u, 1u, 2u, 5u, 6u}) {
        EXPECT_EQ(find(&ht_, k, k), &e[k]) << k;
    }
}

// 32 elements give 8 buckets, whose threshold is 1 added bucket.
class ZhtGrowthTest : public ZhtTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    // Five entries with hashes that all land on head bucket `head` of an
    // 8-bucket map, which needs one chained bucket.
    void fill_chain(Item *items, uint32_t head)
    {
        for (uint32_t i = 0; i < 5; i++) {
            items[i].key = head + 8 * i;
            ASSERT_TRUE(zht_insert(&ht_, &items[i], items[i].key));
        }
    }
};

TEST_P(ZhtGrowthTest, TheSecondChainedBucketDoublesTheMapOnlyInAutoResizeMode)
{
    uint32_t mode = GetParam();
    init(32, mode);
    Item a[5], b[5];
    fill_chain(a, 0);
    EXPECT_EQ(heads_of(&ht_), 8u);
    fill_chain(b, 1);
    EXPECT_EQ(heads_of(&ht_), mode & ZHT_MODE_AUTO_RESIZE ? 16u : 8u);
    for (Item *set : {a, b}) {
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(find(&ht_, set[i].key, set[i].key), &set[i]);
        }
    }
    EXPECT_EQ(shape_of(&ht_).n_entries, 10u);
}

TEST_F(ZhtGrowthTest, GrowthGivesUpWhileTheTableMutexIsBusy)
{
    init(32, ZHT_MODE_AUTO_RESIZE);
    Item a[5], b[5], c[5];
    fill_chain(a, 0);
    zyva_mutex_lock(&ht_.lock); // as a resize under way would
    fill_chain(b, 1);
    zyva_mutex_unlock(&ht_.lock);
    EXPECT_EQ(heads_of(&ht_), 8u);
    // The next chained bucket finds the map still over its threshold.
    fill_chain(c, 2);
    EXPECT_EQ(heads_of(&ht_), 16u);
    EXPECT_EQ(shape_of(&ht_).n_entries, 15u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZhtGrowthTest, ::testing::Values(0u, ZHT_MODE_AUTO_RESIZE));

TEST_F(ZhtTest, WithoutAutoResizeChainsJustGrowLonger)
{
    init(0);
    std::vector<Item> items(100);
    for (uint32_t i = 0; i < items.size(); i++) {
        items[i].key = i;
        ASSERT_TRUE(zht_insert(&ht_, &items[i], i));
    }
    Shape s = shape_of(&ht_);
    EXPECT_EQ(s.n_heads, 1u);
    EXPECT_EQ(s.chain_len, (std::vector<std::pair<double, uint32_t>>{{25.0, 1}}));
    for (Item &i : items) {
        EXPECT_EQ(find(&ht_, i.key, i.key), &i);
    }
}

TEST_F(ZhtTest, AutoResizeKeepsChainsShortUnderManyInserts)
{
    init(0, ZHT_MODE_AUTO_RESIZE);
    std::vector<Item> items(10000);
    for (uint32_t i = 0; i < items.size(); i++) {
        items[i].key = i;
        ASSERT_TRUE(zht_insert(&ht_, &items[i], i * 2654435761u));
    }
    Shape s = shape_of(&ht_);
    EXPECT_EQ(s.n_entries, items.size());
    EXPECT_GE(s.n_heads, 1024u);
    for (Item &i : items) {
        ASSERT_EQ(find(&ht_, i.key, i.key * 2654435761u), &i);
    }
}

TEST_F(ZhtTest, ResetEmptiesEveryChainAndKeepsTheSize)
{
    init(64);
    Item e[20];
    for (uint32_t i = 0; i < 20; i++) {
        e[i].key = i;
        ASSERT_TRUE(zht_insert(&ht_, &e[i], i % 3));
    }
    zht_reset(&ht_);
    Shape s = shape_of(&ht_);
    EXPECT_EQ(s.n_heads, 16u);
    EXPECT_EQ(s.n_entries, 0u);
    EXPECT_TRUE(entries_of(&ht_).empty());
    EXPECT_EQ(find(&ht_, 0, 0), nullptr);
    // Cleared chains take entries again.
    EXPECT_TRUE(zht_insert(&ht_, &e[0], 0));
    EXPECT_EQ(find(&ht_, 0, 0), &e[0]);
}

TEST_F(ZhtTest, ResetSizeToTheSameSizeEmptiesAndReportsNoResize)
{
    init(64);
    Item a{1};
    ASSERT_TRUE(zht_insert(&ht_, &a, 1));
    EXPECT_FALSE(zht_reset_size(&ht_, 64));
    EXPECT_EQ(heads_of(&ht_), 16u);
    EXPECT_EQ(find(&ht_, 1, 1), nullptr);
}

TEST_F(ZhtTest, ResetSizeToAnotherSizeEmptiesAndSwitchesMaps)
{
    init(64);
    Item a{1};
    ASSERT_TRUE(zht_insert(&ht_, &a, 1));
    EXPECT_TRUE(zht_reset_size(&ht_, 1024));
    EXPECT_EQ(heads_of(&ht_), 256u);
    EXPECT_EQ(find(&ht_, 1, 1), nullptr);
    EXPECT_TRUE(entries_of(&ht_).empty());
}

TEST_F(ZhtTest, ResizeKeepsTheEntries)
{
    init(64);
    std::vector<Item> items(300);
    for (uint32_t i = 0; i < items.size(); i++) {
        items[i].key = i;
        ASSERT_TRUE(zht_insert(&ht_, &items[i], i));
    }
    EXPECT_FALSE(zht_resize(&ht_, 64));
    for (size_t elems : {4096u, 8u, 64u}) {
        ASSERT_TRUE(zht_resize(&ht_, elems));
        EXPECT_EQ(heads_of(&ht_), elems / 4);
        EXPECT_EQ(shape_of(&ht_).n_entries, items.size());
        for (Item &i : items) {
            ASSERT_EQ(find(&ht_, i.key, i.key), &i);
        }
    }
    // The duplicate check works on the new map too.
    EXPECT_FALSE(zht_insert(&ht_, &items[7], 7));
}

TEST_F(ZhtTest, IterVisitsEveryEntryOnceWithItsHash)
{
    init(16);
    std::vector<Item> items(50);
    for (uint32_t i = 0; i < items.size(); i++) {
        items[i].key = i;
        ASSERT_TRUE(zht_insert(&ht_, &items[i], i * 7));
    }
    auto seen = entries_of(&ht_);
    ASSERT_EQ(seen.size(), items.size());
    std::vector<int> visits(items.size());
    for (auto [p, hash] : seen) {
        auto *item = static_cast<Item *>(p);
        EXPECT_EQ(hash, item->key * 7);
        visits[item->key]++;
    }
    for (int v : visits) {
        EXPECT_EQ(v, 1);
    }
}

TEST_F(ZhtTest, StatisticsCountUsedHeadsAndOccupancy)
{
    init(16); // 4 buckets
    Item e[6];
    // Head 0: one entry; head 1: five entries (two buckets); 2 and 3 unused.
    e[0].key = 0;
    ASSERT_TRUE(zht_insert(&ht_, &e[0], 0));
    for (uint32_t i = 1; i < 6; i++) {
        e[i].key = i;
        ASSERT_TRUE(zht_insert(&ht_, &e[i], 1 + 4 * i));
    }
    Shape s = shape_of(&ht_);
    EXPECT_EQ(s.n_heads, 4u);
    EXPECT_EQ(s.n_used_heads, 2u);
    EXPECT_EQ(s.n_entries, 6u);
    EXPECT_EQ(s.chain_len, (std::vector<std::pair<double, uint32_t>>{{1.0, 1}, {2.0, 1}}));
    EXPECT_EQ(s.chain_fill,
              (std::vector<std::pair<double, uint32_t>>{{0.0, 2}, {0.25, 1}, {5.0 / 8, 1}}));
}

TEST_F(ZhtTest, StatisticsOfATableWithoutMapAreEmpty)
{
    zht never_initialised{};
    Shape s = shape_of(&never_initialised);
    EXPECT_EQ(s.n_heads, 0u);
    EXPECT_EQ(s.n_used_heads, 0u);
    EXPECT_EQ(s.n_entries, 0u);
    EXPECT_TRUE(s.chain_len.empty());
    EXPECT_TRUE(s.chain_fill.empty());

    zht ht{};
    zht_init(&ht, 64, ZHT_MODE_AUTO_RESIZE);
    zht_destroy(&ht);
    EXPECT_EQ(ht.map.load(), nullptr);
    EXPECT_EQ(ht.mode, 0u);
    EXPECT_EQ(heads_of(&ht), 0u);
}

TEST(ZhtDeathTest, InsertingNullAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zht ht{};
    zht_init(&ht, 0, 0);
    EXPECT_DEATH(zht_insert(&ht, nullptr, 0), "assertion failed: \\(p\\)");
    zht_destroy(&ht);
}

// Readers look entries up while writers insert and remove others and a
// resizer switches maps.  Stable entries stay in for the whole run and must
// always be found.  Each churn entry cycles through the phases below, and a
// reader that sees the same phase before and after its lookup knows what it
// must have found.
enum Phase : uint32_t { REMOVED, INSERTING, PRESENT, REMOVING };

struct StressItem {
    uint32_t key;
    std::atomic<uint32_t> phase; // count of phase changes; Phase = phase % 4
};

bool stress_item_has_key(const void *entry, const void *userp)
{
    return static_cast<const StressItem *>(entry)->key == *static_cast<const uint32_t *>(userp);
}

struct StressConfig {
    const char *name;
    size_t initial_elems;
    uint32_t mode;
    // Keys with equal key / keys_per_hash share a hash, so chains hold
    // collisions and lookups lean on the comparison.
    uint32_t keys_per_hash;
    uint32_t n_stable;
    uint32_t churn_per_writer;
    bool resizes;

    uint32_t hash(uint32_t key) const { return (key / keys_per_hash) * 0x9e3779b1u; }
};

void PrintTo(const StressConfig &cfg, std::ostream *os)
{
    *os << cfg.name;
}

class ZhtStressTest : public ::testing::TestWithParam<StressConfig> {};

// The stable entries seen by zht_iter, counted per key.
struct IterCount {
    uint32_t n_stable;
    std::vector<uint32_t> seen;
};

TEST_P(ZhtStressTest, ReadersNeverMissPresentEntriesNorSeeRemovedOnes)
{
    const StressConfig cfg = GetParam();
    constexpr int kWriters = 2;
    constexpr int kReaders = 4;
    constexpr auto kRunTime = std::chrono::milliseconds(800);

    zht ht{};
    zht_init(&ht, cfg.initial_elems, cfg.mode);

    const uint32_t n_items = cfg.n_stable + kWriters * cfg.churn_per_writer;
    std::vector<StressItem> items(n_items);
    for (uint32_t i = 0; i < n_items; i++) {
        items[i].key = i;
        items[i].phase = REMOVED;
    }
    for (uint32_t i = 0; i < cfg.n_stable; i++) {
        ASSERT_TRUE(zht_insert(&ht, &items[i], cfg.hash(i)));
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> missed{0}, stale{0}, wrong{0}, writer_failures{0}, iter_failures{0};
    std::atomic<uint64_t> lookups{0}, writes{0}, resizes{0};

    auto reader = [&](unsigned seed) {
        rcu_register_thread();
        std::mt19937 rng(seed);
        std::uniform_int_distribution<uint32_t> pick(0, n_items - 1);
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            uint32_t key = pick(rng);
            StressItem *item = &items[key];
            uint32_t before = item->phase.load(std::memory_order_acquire);
            void *found = zht_lookup(&ht, stress_item_has_key, &key, cfg.hash(key));
            uint32_t after = item->phase.load(std::memory_order_acquire);
            n++;
            if (found && found != item) {
                wrong++;
            }
            if (key < cfg.n_stable) {
                missed += found != item;
                continue;
            }
            if (before != after) {
                continue;
            }
            if (before % 4 == PRESENT && found != item) {
                missed++;
            }
            if (before % 4 == REMOVED && found) {
                stale++;
            }
        }
        lookups += n;
        rcu_unregister_thread();
    };

    auto writer = [&](int w) {
        rcu_register_thread();
        std::mt19937 rng(1000 + w);
        uint32_t first = cfg.n_stable + w * cfg.churn_per_writer;
        std::uniform_int_distribution<uint32_t> pick(first, first + cfg.churn_per_writer - 1);
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            StressItem *item = &items[pick(rng)];
            uint32_t hash = cfg.hash(item->key);
            uint32_t phase = item->phase.load(std::memory_order_relaxed);
            item->phase.store(phase + 1, std::memory_order_release);
            if (phase % 4 == REMOVED) {
                writer_failures += !zht_insert(&ht, item, hash);
            } else {
                writer_failures += !zht_remove(&ht, item, hash);
            }
            item->phase.store(phase + 2, std::memory_order_release);
            n++;
        }
        writes += n;
        rcu_unregister_thread();
    };

    // Switches between small and large maps, and checks that iteration and
    // statistics always see every stable entry exactly once.
    auto resizer = [&] {
        rcu_register_thread();
        constexpr size_t sizes[] = {64, 8192, 16, 2048};
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (cfg.resizes) {
                n += zht_resize(&ht, sizes[n % 4]);
            }
            IterCount count{cfg.n_stable, std::vector<uint32_t>(cfg.n_stable)};
            zht_iter(
                &ht,
                [](zht *, void *p, uint32_t, void *userp) {
                    auto *c = static_cast<IterCount *>(userp);
                    uint32_t key = static_cast<StressItem *>(p)->key;
                    if (key < c->n_stable) {
                        c->seen[key]++;
                    }
                },
                &count);
            for (uint32_t v : count.seen) {
                iter_failures += v != 1;
            }
            ZhtStats st;
            zht_statistics_init(&ht, &st);
            iter_failures += st.n_entries < cfg.n_stable;
            zht_statistics_destroy(&st);
        }
        resizes += n;
        rcu_unregister_thread();
    };

    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; r++) {
        threads.emplace_back(reader, 1 + r);
    }
    for (int w = 0; w < kWriters; w++) {
        threads.emplace_back(writer, w);
    }
    threads.emplace_back(resizer);
    std::this_thread::sleep_for(kRunTime);
    stop = true;
    for (auto &t : threads) {
        t.join();
    }

    EXPECT_EQ(missed, 0u);
    EXPECT_EQ(stale, 0u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(writer_failures, 0u);
    EXPECT_EQ(iter_failures, 0u);
    EXPECT_GT(lookups, 0u);
    EXPECT_GT(writes, 0u);
    EXPECT_EQ(resizes > 0, cfg.resizes);

    // What is left is exactly the stable entries and the churn entries
    // last inserted.
    uint64_t expected = cfg.n_stable;
    for (uint32_t i = cfg.n_stable; i < n_items; i++) {
        bool present = items[i].phase % 4 == PRESENT;
        expected += present;
        EXPECT_EQ(zht_lookup(&ht, stress_item_has_key, &i, cfg.hash(i)),
                  present ? &items[i] : nullptr);
    }
    EXPECT_EQ(entries_of(&ht).size(), expected);
    zht_destroy(&ht);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, ZhtStressTest,
    ::testing::Values(
        // Many chains, growth and resizes.
        StressConfig{"resizing", 16, ZHT_MODE_AUTO_RESIZE, 4, 2000, 500, true},
        // One long chain where every removal moves entries under the
        // readers.
        StressConfig{"one_chain", 0, 0, 1, 6, 5, false}),
    [](const ::testing::TestParamInfo<StressConfig> &info) { return info.param.name; });

} // namespace
