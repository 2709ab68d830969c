// GLruCache: recency, eviction at the bound, shrinking, load errors,
// the failed checks on something that is not a cache, and the frees.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/xbox/nv2a/lru-cache.h"

namespace {

// Drives a GLruCache with integer keys packed into pointers and records what its callbacks do. The
// loader turns key k into the value k * 10, so a returned or freed value can be traced back to its
// key. Loads reach the record through the user data, while the free callbacks go through a global
// pointer that the fixture sets for each test. The tests then compare the order of loads and frees
// with the order of use.
struct Counts {
    std::vector<int> loads;
    std::vector<int> freed_values;
    int user_destroyed = 0;
};
Counts *counts;

// Negative keys fail with an error and a null value, which gives the tests a load error on demand.
gpointer load(gpointer key, gpointer user_data, GError **error)
{
    int k = GPOINTER_TO_INT(key);
    static_cast<Counts *>(user_data)->loads.push_back(k);
    if (k < 0) {
        g_set_error(error, g_quark_from_static_string("test"), 1, "no value for %d", k);
        return nullptr;
    }
    return GINT_TO_POINTER(k * 10);
}

// A destroy callback receives only the value, hence the global; dividing by 10 recovers the key.
void free_value(gpointer v)
{
    counts->freed_values.push_back(GPOINTER_TO_INT(v) / 10);
}

void destroy_user(gpointer)
{
    counts->user_destroyed++;
}

class LruCacheTest : public testing::Test {
public:
    void SetUp() override
    {
        counts = &c;
        cache = g_lru_cache_new(G_TYPE_NONE, nullptr, nullptr, G_TYPE_NONE, nullptr, free_value,
                                g_direct_hash, g_direct_equal, load, &c, destroy_user);
    }
    void TearDown() override
    {
        // A test that has already dropped the cache sets it to null. The global is cleared only
        // after the unref, because finalisation still calls the free callbacks.
        if (cache) {
            g_object_unref(cache);
        }
        counts = nullptr;
    }
    // Gives back the key when the right value was found, and 0 when the cache returns null.
    int get(int k)
    {
        return GPOINTER_TO_INT(g_lru_cache_get(cache, GINT_TO_POINTER(k), nullptr)) / 10;
    }

    Counts c;
    GLruCache *cache = nullptr;
};

TEST_F(LruCacheTest, StartsWithItsDefaults)
{
    EXPECT_EQ(g_lru_cache_get_max_size(cache), 1024u);
    EXPECT_FALSE(g_lru_cache_get_fast_get(cache));
    EXPECT_EQ(g_lru_cache_get_size(cache), 0u);
    EXPECT_STREQ(g_type_name(G_TYPE_FROM_INSTANCE(cache)), "GLruCache");
}

TEST_F(LruCacheTest, AHitDoesNotLoadAgain)
{
    EXPECT_EQ(get(1), 1);
    EXPECT_EQ(get(1), 1);
    EXPECT_EQ(get(2), 2);
    EXPECT_EQ(get(1), 1);
    EXPECT_EQ(c.loads, (std::vector<int>{1, 2}));
    EXPECT_EQ(g_lru_cache_get_size(cache), 2u);
}

TEST_F(LruCacheTest, TheLeastRecentlyUsedEntryGoesAtTheBound)
{
    g_lru_cache_set_max_size(cache, 2);
    get(1); // A
    get(2); // B
    get(1); // A again: B is now the oldest
    get(3); // C evicts B
    EXPECT_EQ(c.freed_values, (std::vector<int>{2}));
    // Forgets the first loads, so that the two hits below must leave the list empty and only the
    // evicted key 2 is loaded again.
    c.loads.clear();
    get(1);
    get(3);
    EXPECT_TRUE(c.loads.empty());
    get(2);
    EXPECT_EQ(c.loads, (std::vector<int>{2}));
}

TEST_F(LruCacheTest, FastGetDoesNotRefresh)
{
    g_lru_cache_set_max_size(cache, 2);
    g_lru_cache_set_fast_get(cache, TRUE);
    EXPECT_TRUE(g_lru_cache_get_fast_get(cache));
    get(1);
    get(2);
    get(1); // not refreshed: A stays the oldest
    get(3);
    EXPECT_EQ(c.freed_values, (std::vector<int>{1}));
}

TEST_F(LruCacheTest, The513thEntryEvictsTheOldest)
{
    g_lru_cache_set_max_size(cache, 512);
    for (int k = 1; k <= 512; k++) {
        get(k);
    }
    get(1); // refreshed
    get(513);
    // Refreshing 1 made 2 the oldest, so 2 is what the 513th entry pushes out.
    EXPECT_EQ(c.freed_values, (std::vector<int>{2}));
    EXPECT_EQ(g_lru_cache_get_size(cache), 512u);
}

TEST_F(LruCacheTest, ShrinkingEvictsTheDifferenceOfTheBounds)
{
    for (int k = 1; k <= 600; k++) {
        get(k);
    }
    g_lru_cache_set_max_size(cache, 512);
    // The number evicted is the old bound minus the new one, not the excess over the new bound:
    // 1024 - 512 = 512 entries go, and 600 - 512 = 88 stay.
    EXPECT_EQ(g_lru_cache_get_size(cache), 88u);
    EXPECT_EQ(c.freed_values.front(), 1);
    EXPECT_EQ(c.freed_values.back(), 512);
    // The difference is 512 again but only 88 entries are left, so eviction has to stop at an
    // empty cache.
    g_lru_cache_set_max_size(cache, 0);
    EXPECT_EQ(g_lru_cache_get_size(cache), 0u);
    // Growing evicts nothing.
    g_lru_cache_set_max_size(cache, 10);
    get(1);
    EXPECT_EQ(g_lru_cache_get_size(cache), 1u);
}

TEST_F(LruCacheTest, EvictAndClearFreeTheValues)
{
    g_lru_cache_evict(cache, GINT_TO_POINTER(5)); // empty: nothing
    get(1);
    get(2);
    get(3);
    g_lru_cache_evict(cache, GINT_TO_POINTER(2)); // in the middle
    g_lru_cache_evict(cache, GINT_TO_POINTER(1)); // the oldest
    g_lru_cache_evict(cache, GINT_TO_POINTER(9)); // absent
    // Frees follow the order of the evict calls, and the absent key 9 adds none.
    EXPECT_EQ(c.freed_values, (std::vector<int>{2, 1}));
    EXPECT_EQ(g_lru_cache_get_size(cache), 1u);
    get(4);
    g_lru_cache_clear(cache);
    EXPECT_EQ(g_lru_cache_get_size(cache), 0u);
    // 2 and 1 were freed by eviction, 3 and 4 by the clear.
    EXPECT_EQ(c.freed_values.size(), 4u);
    // Still usable, with a recency list that starts over.
    g_lru_cache_set_max_size(cache, 1);
    get(5);
    get(6);
    EXPECT_EQ(c.freed_values.back(), 5);
}

TEST_F(LruCacheTest, ALoadErrorStoresNothing)
{
    GError *err = nullptr;
    // The failed load must leave the size at 0, so the null result is not cached as a value. The
    // error belongs to the caller, who frees it.
    EXPECT_EQ(g_lru_cache_get(cache, GINT_TO_POINTER(-3), &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, "no value for -3");
    g_error_free(err);
    EXPECT_EQ(g_lru_cache_get_size(cache), 0u);
}

TEST_F(LruCacheTest, FinalisationFreesEverything)
{
    get(1);
    get(2);
    // This drops the last reference, so both values and the user data are released here. Without
    // the null below, TearDown would unref a dead object.
    g_object_unref(cache);
    cache = nullptr;
    EXPECT_EQ(c.freed_values.size(), 2u);
    EXPECT_EQ(c.user_destroyed, 1);
}

std::vector<std::string> criticals;

void record_critical(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    criticals.push_back(message);
}

TEST_F(LruCacheTest, CallsOnSomethingElseWarnAndReturnTheirDefaults)
{
    // A null domain catches messages logged without a log domain.
    guint id =
        g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_CRITICAL), record_critical, nullptr);
    criticals.clear();
    // A plain GObject behind a cache pointer: the static type fits, but the run-time type check in
    // each call fails.
    auto *other = static_cast<GLruCache *>(g_object_new(G_TYPE_OBJECT, nullptr));
    EXPECT_EQ(g_lru_cache_get_size(other), 0xFFFFFFFFu);
    EXPECT_EQ(g_lru_cache_get_max_size(other), 0xFFFFFFFFu);
    EXPECT_FALSE(g_lru_cache_get_fast_get(other));
    EXPECT_EQ(g_lru_cache_get(other, GINT_TO_POINTER(1), nullptr), nullptr);
    g_lru_cache_clear(other);
    g_log_remove_handler(nullptr, id);
    g_object_unref(other);
    // One critical for each of the five calls, in call order, so the first names the size getter
    // and the check that failed.
    ASSERT_EQ(criticals.size(), 5u);
    EXPECT_NE(criticals[0].find("g_lru_cache_get_size"), std::string::npos) << criticals[0];
    EXPECT_NE(criticals[0].find("G_IS_LRU_CACHE (self)"), std::string::npos) << criticals[0];
}

TEST_F(LruCacheTest, BasicCacheWorksWithoutFreeFunctions)
{
    // No free function is passed for keys or values, so free_value plays no part here.
    GLruCache *basic = g_lru_cache_new_basic(g_direct_hash, g_direct_equal, load, &c, nullptr);
    EXPECT_EQ(GPOINTER_TO_INT(g_lru_cache_get(basic, GINT_TO_POINTER(7), nullptr)), 70);
    g_object_unref(basic);
}

} // namespace
