// Inclusive 64-bit ranges and the merging range lists.
#include "util/osdep.h"

#include "util/range.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <utility>
#include <vector>

namespace {

// Checks inclusive [lob, upb] ranges over the 64-bit space, first one at a time and then as
// ordered lists that merge whatever overlaps or touches. The list tests build a GList through
// insert, turn it into plain Bounds with contents for comparison, and release it with free_list.
// An insertion can change the head, so the returned pointer has to replace the old one each time.
// The last test repeats this with random insertions against an array of covered points, at both
// ends of the space, where adding or subtracting one can wrap.
constexpr uint64_t MAX = UINT64_MAX;

struct Bounds {
    uint64_t lob, upb;
    bool operator==(const Bounds &) const = default;
};

// gtest picks this up to print readable bounds when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Bounds &b)
{
    return os << "[" << b.lob << ", " << b.upb << "]";
}

// The range is heap-allocated because free_list hands the elements still in the list to g_free.
// lob must not exceed upb, since range_set_bounds asserts on an empty pair.
GList *insert(GList *list, uint64_t lob, uint64_t upb)
{
    Range *r = g_new(Range, 1);
    range_set_bounds(r, lob, upb);
    return range_list_insert(list, r);
}

// Copies in list order, so one comparison checks order, count and merging together. A null list
// gives an empty vector.
std::vector<Bounds> contents(GList *list)
{
    std::vector<Bounds> v;
    for (GList *l = list; l; l = l->next) {
        auto *r = static_cast<Range *>(l->data);
        v.push_back({r->lob, r->upb});
    }
    return v;
}

void free_list(GList *list)
{
    g_list_free_full(list, g_free);
}

TEST(RangeTest, EmptyRangeIsTheOnePairWithLobAboveUpb)
{
    Range empty;
    range_make_empty(&empty);
    EXPECT_TRUE(range_is_empty(&empty));

    Range top = range_make(MAX, MAX);
    EXPECT_FALSE(range_is_empty(&top));
    EXPECT_TRUE(range_contains(&top, MAX));
    EXPECT_FALSE(range_contains(&top, MAX - 1));

    // lob = 0, upb = MAX is the whole space, not an empty range.
    Range all = range_make(0, MAX);
    // In 64-bit arithmetic upb + 1 wraps to 0 here and equals lob, so an emptiness test written as
    // lob == upb + 1 would call the full space empty.
    EXPECT_FALSE(range_is_empty(&all));
    EXPECT_TRUE(range_contains(&all, 0));
    EXPECT_TRUE(range_contains(&all, MAX));
    // An empty pair may sit anywhere, the top of the space included.
    Range empty_at_top{MAX, MAX - 1};
    EXPECT_TRUE(range_is_empty(&empty_at_top));
}

TEST(RangeDeathTest, InvalidPairsAndEmptyInsertionsAreAssertions)
{
    // lob is more than one above upb, so this is not even the empty form. The pair 5, 4 below is a
    // well-formed empty one, which range_set_bounds still refuses.
    Range invalid{10, 5};
    EXPECT_DEATH(range_is_empty(&invalid), "range->lob <= range->upb");
    Range r;
    EXPECT_DEATH(range_set_bounds(&r, 5, 4), "!range_is_empty");

    Range *empty = g_new(Range, 1);
    range_make_empty(empty);
    EXPECT_DEATH(range_list_insert(nullptr, empty), "!range_is_empty\\(data\\)");
    // The death test statement runs in a child process, so this process still owns the range.
    g_free(empty);
}

TEST(RangeTest, ExtendCoversTheAddition)
{
    Range empty;
    range_make_empty(&empty);
    struct Case {
        Range range, by;
        Bounds want;
    } cases[] = {
        {{10, 20}, {30, 40}, {10, 40}},
        {{30, 40}, {10, 20}, {10, 40}},
        {{10, 40}, {20, 30}, {10, 40}},
        {{20, 30}, {10, 40}, {10, 40}},
        {{10, 20}, empty, {10, 20}},     // an empty addition changes nothing
        {empty, {7, 9}, {7, 9}},         // an empty range takes the addition
        {{0, 0}, {MAX, MAX}, {0, MAX}},  // both ends of the space
    };
    for (const Case &c : cases) {
        Range r = c.range;
        range_extend(&r, &c.by);
        EXPECT_EQ((Bounds{r.lob, r.upb}), c.want);
    }

    // Only emptiness is checked, not which empty pair results.
    Range e = empty;
    range_extend(&e, &empty);
    EXPECT_TRUE(range_is_empty(&e));
}

TEST(RangeListTest, InsertKeepsOrderAndMergesTouchingRanges)
{
    GList *list = nullptr;
    list = insert(list, 11, 20);
    list = insert(list, 0, 3);
    EXPECT_EQ(contents(list), (std::vector<Bounds>{{0, 3}, {11, 20}}));

    // 4 and 10 stay uncovered, and a gap of a single point is enough to keep neighbours apart.
    list = insert(list, 5, 9);
    EXPECT_EQ(contents(list), (std::vector<Bounds>{{0, 3}, {5, 9}, {11, 20}}));

    // [4, 10] touches all three, so they become one.
    list = insert(list, 4, 10);
    EXPECT_EQ(contents(list), (std::vector<Bounds>{{0, 20}}));
    free_list(list);
}

TEST(RangeListTest, InsertPlacesAndMergesAtEveryPosition)
{
    struct Case {
        const char *what;
        Bounds add;
        std::vector<Bounds> want;
    } cases[] = {
        {"new head", {0, 5}, {{0, 5}, {10, 20}, {30, 40}, {50, 60}}},
        {"new tail", {70, 80}, {{10, 20}, {30, 40}, {50, 60}, {70, 80}}},
        {"middle gap", {24, 26}, {{10, 20}, {24, 26}, {30, 40}, {50, 60}}},
        {"touches below head", {0, 9}, {{0, 20}, {30, 40}, {50, 60}}},
        {"touches above tail", {61, 61}, {{10, 20}, {30, 40}, {50, 61}}},
        {"inside one", {12, 13}, {{10, 20}, {30, 40}, {50, 60}}},
        {"bridges a gap", {21, 29}, {{10, 40}, {50, 60}}},
        {"swallows all", {0, 100}, {{0, 100}}},
        {"spans from inside first to inside last", {15, 55}, {{10, 60}}},
        {"overlaps two", {35, 52}, {{10, 20}, {30, 60}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GList *list = nullptr;
        // The middle range goes in first, so the setup itself inserts once before and once after
        // an existing range.
        list = insert(list, 30, 40);
        list = insert(list, 10, 20);
        list = insert(list, 50, 60);
        list = insert(list, c.add.lob, c.add.upb);
        EXPECT_EQ(contents(list), c.want);
        free_list(list);
    }
}

TEST(RangeListTest, EndsOfTheSpaceNeitherWrapNorMerge)
{
    // Inserted in both orders: [0, 5] must never count as touching a range
    // that ends at the top of the space.
    for (bool low_first : {true, false}) {
        GList *list = nullptr;
        if (low_first) {
            list = insert(list, 0, 5);
        }
        // MAX + 1 is 0 and 0 - 1 is MAX in uint64_t, so an unguarded adjacency test would join the
        // two ranges. Each order makes a different one the newcomer.
        list = insert(list, MAX - 9, MAX);
        if (!low_first) {
            list = insert(list, 0, 5);
        }
        EXPECT_EQ(contents(list), (std::vector<Bounds>{{0, 5}, {MAX - 9, MAX}}));
        free_list(list);
    }

    struct Case {
        std::vector<Bounds> inserts;
        std::vector<Bounds> want;
    } cases[] = {
        {{{0, 0}, {1, 1}}, {{0, 1}}},
        {{{1, 1}, {0, 0}}, {{0, 1}}},
        {{{MAX, MAX}, {MAX - 1, MAX - 1}}, {{MAX - 1, MAX}}},
        {{{MAX - 1, MAX - 1}, {MAX, MAX}}, {{MAX - 1, MAX}}},
        {{{MAX, MAX}, {0, 0}}, {{0, 0}, {MAX, MAX}}},
        {{{0, 0}, {MAX, MAX}, {1, MAX - 1}}, {{0, MAX}}},
        {{{5, 6}, {0, MAX}}, {{0, MAX}}},
        {{{0, MAX}, {MAX, MAX}}, {{0, MAX}}},
    };
    for (const Case &c : cases) {
        GList *list = nullptr;
        for (const Bounds &b : c.inserts) {
            list = insert(list, b.lob, b.upb);
        }
        EXPECT_EQ(contents(list), c.want);
        free_list(list);
    }
}

// The covered points of a small window, kept as a plain array, against the
// list: random insertions at the bottom and at the top of the space.
TEST(RangeListTest, RandomInsertionsMatchAPointModel)
{
    constexpr unsigned N = 48;
    std::mt19937_64 rng(20240611);
    // The second base puts the last point of the window, base + 47, exactly at MAX.
    for (uint64_t base : {uint64_t{0}, MAX - (N - 1)}) {
        for (int round = 0; round < 200; round++) {
            bool covered[N] = {};
            GList *list = nullptr;
            int n = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < n; i++) {
                unsigned a = rng() % N, b = rng() % N;
                // insert needs ordered bounds; equal draws give a one-point range.
                if (a > b) {
                    std::swap(a, b);
                }
                for (unsigned k = a; k <= b; k++) {
                    covered[k] = true;
                }
                list = insert(list, base + a, base + b);
            }
            std::vector<Bounds> want;
            for (unsigned k = 0; k < N; k++) {
                // A covered point with no covered left neighbour opens a run, and each covered
                // point then moves the end of the current run. Points 2, 3, 4 and 7 give [2, 4]
                // and [7, 7]. The k == 0 test comes first so that covered[k - 1] is not read below
                // the array, and the push guarantees that want.back() exists.
                if (covered[k] && (k == 0 || !covered[k - 1])) {
                    want.push_back({base + k, base + k});
                }
                if (covered[k]) {
                    want.back().upb = base + k;
                }
            }
            ASSERT_EQ(contents(list), want) << "base " << base << " round " << round;
            free_list(list);
        }
    }
}

} // namespace
