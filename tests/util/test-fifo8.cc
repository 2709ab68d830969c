// Byte rings: wrap-around of pushes and pops, contiguous runs, counters and
// the abort on misuse.
#include "util/osdep.h"
#include "util/fifo8.h"

#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct TestFifo : Fifo8 {
    explicit TestFifo(uint32_t capacity) { fifo8_create(this, capacity); }
    ~TestFifo() { fifo8_destroy(this); }
};

// A ring of capacity 4 whose two bytes 0xa0, 0xa1 sit at indexes 3 and 0.
void make_wrapped(Fifo8 *f)
{
    const uint8_t pad[3] = {1, 2, 3};
    fifo8_push_all(f, pad, 3);
    for (int i = 0; i < 3; i++) {
        fifo8_pop(f);
    }
    fifo8_push(f, 0xa0);
    fifo8_push(f, 0xa1);
}

TEST(Fifo8, NewRingIsEmpty)
{
    TestFifo f(8);
    EXPECT_TRUE(fifo8_is_empty(&f));
    EXPECT_FALSE(fifo8_is_full(&f));
    EXPECT_EQ(fifo8_num_free(&f), 8u);
    EXPECT_EQ(fifo8_num_used(&f), 0u);
    EXPECT_EQ(f.head, 0u);
}

TEST(Fifo8, PopsComeOutInPushOrderAcrossTheEnd)
{
    TestFifo f(3);
    for (int round = 0; round < 5; round++) {
        fifo8_push(&f, static_cast<uint8_t>(round));
        fifo8_push(&f, static_cast<uint8_t>(round + 100));
        EXPECT_EQ(fifo8_pop(&f), round);
        EXPECT_EQ(fifo8_pop(&f), round + 100);
    }
    EXPECT_TRUE(fifo8_is_empty(&f));
}

TEST(Fifo8, FullRingReportsNoFreeRoom)
{
    TestFifo f(2);
    fifo8_push(&f, 1);
    fifo8_push(&f, 2);
    EXPECT_TRUE(fifo8_is_full(&f));
    EXPECT_EQ(fifo8_num_free(&f), 0u);
    EXPECT_EQ(fifo8_num_used(&f), 2u);
}

TEST(Fifo8, PushAllWrapsInTwoCopies)
{
    TestFifo f(4);
    // Head 2 with one byte held.
    fifo8_push(&f, 0);
    fifo8_push(&f, 0);
    fifo8_pop(&f);
    fifo8_pop(&f);
    fifo8_push(&f, 0x11);
    ASSERT_EQ(f.head, 2u);
    memset(f.data, 0, 2);
    f.data[3] = 0;

    const uint8_t more[3] = {0x22, 0x33, 0x44};
    fifo8_push_all(&f, more, 3);
    EXPECT_EQ(f.data[3], 0x22);
    EXPECT_EQ(f.data[0], 0x33);
    EXPECT_EQ(f.data[1], 0x44);
    EXPECT_TRUE(fifo8_is_full(&f));
    for (uint8_t want : {0x11, 0x22, 0x33, 0x44}) {
        EXPECT_EQ(fifo8_pop(&f), want);
    }
}

TEST(Fifo8, PushAllOfNothingChangesNothing)
{
    TestFifo f(2);
    fifo8_push(&f, 1);
    fifo8_push(&f, 2);
    fifo8_push_all(&f, nullptr, 0);
    EXPECT_EQ(fifo8_num_used(&f), 2u);
}

TEST(Fifo8, PopBufStopsAtTheEndOfTheStorage)
{
    TestFifo f(4);
    make_wrapped(&f);
    ASSERT_EQ(f.head, 3u);

    uint32_t n = 0;
    const uint8_t *p = fifo8_pop_buf(&f, 2, &n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(p, f.data + 3);
    EXPECT_EQ(p[0], 0xa0);
    EXPECT_EQ(f.head, 0u);

    p = fifo8_pop_buf(&f, 1, &n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(p, f.data);
    EXPECT_EQ(p[0], 0xa1);
    EXPECT_TRUE(fifo8_is_empty(&f));
}

TEST(Fifo8, PopBufTakesNoMoreThanAsked)
{
    TestFifo f(8);
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    fifo8_push_all(&f, data, 6);
    uint32_t n = 0;
    const uint8_t *p = fifo8_pop_buf(&f, 4, &n);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(memcmp(p, data, 4), 0);
    EXPECT_EQ(fifo8_num_used(&f), 2u);
    EXPECT_EQ(fifo8_pop(&f), 5);
}

TEST(Fifo8, ResetEmptiesAndRewinds)
{
    TestFifo f(4);
    make_wrapped(&f);
    fifo8_reset(&f);
    EXPECT_TRUE(fifo8_is_empty(&f));
    EXPECT_EQ(f.head, 0u);
    fifo8_push(&f, 9);
    EXPECT_EQ(f.data[0], 9);
}

// Any mix of operations that respects the counters behaves like a queue.
TEST(Fifo8, RandomUseMatchesAQueue)
{
    std::mt19937 rng(1234);
    TestFifo f(13);
    std::deque<uint8_t> model;
    for (int step = 0; step < 20000; step++) {
        switch (rng() % 4) {
        case 0:
            if (!fifo8_is_full(&f)) {
                uint8_t b = static_cast<uint8_t>(rng());
                fifo8_push(&f, b);
                model.push_back(b);
            }
            break;
        case 1: {
            uint32_t n = rng() % (fifo8_num_free(&f) + 1);
            std::vector<uint8_t> v(n);
            for (auto &b : v) {
                b = static_cast<uint8_t>(rng());
            }
            fifo8_push_all(&f, v.data(), n);
            model.insert(model.end(), v.begin(), v.end());
            break;
        }
        case 2:
            if (!fifo8_is_empty(&f)) {
                EXPECT_EQ(fifo8_pop(&f), model.front());
                model.pop_front();
            }
            break;
        case 3:
            if (!fifo8_is_empty(&f)) {
                uint32_t max = 1 + rng() % fifo8_num_used(&f), n = 0;
                const uint8_t *p = fifo8_pop_buf(&f, max, &n);
                ASSERT_GE(n, 1u);
                ASSERT_LE(n, max);
                for (uint32_t i = 0; i < n; i++) {
                    EXPECT_EQ(p[i], model.front());
                    model.pop_front();
                }
            }
            break;
        }
        ASSERT_EQ(fifo8_num_used(&f), model.size());
        ASSERT_EQ(fifo8_num_free(&f), 13 - model.size());
    }
}

TEST(Fifo8DeathTest, MisuseEndsTheProgram)
{
    EXPECT_DEATH(
        {
            TestFifo f(1);
            fifo8_push(&f, 1);
            fifo8_push(&f, 2);
        },
        "fifo8_push: FIFO is full");
    EXPECT_DEATH(
        {
            TestFifo f(4);
            const uint8_t data[3] = {};
            fifo8_push(&f, 1);
            fifo8_push(&f, 2);
            fifo8_push_all(&f, data, 3);
        },
        "fifo8_push_all: more bytes than the FIFO has free");
    EXPECT_DEATH(
        {
            TestFifo f(4);
            fifo8_pop(&f);
        },
        "fifo8_pop: FIFO is empty");
    EXPECT_DEATH(
        {
            TestFifo f(4);
            uint32_t n;
            fifo8_push(&f, 1);
            fifo8_pop_buf(&f, 0, &n);
        },
        "more than the FIFO holds");
}

TEST(Fifo8DeathTest, PopBufOfMoreThanIsHeldEndsTheProgram)
{
    // The wrapped ring after its first byte was taken holds only one byte.
    EXPECT_DEATH(
        {
            TestFifo f(4);
            uint32_t n;
            make_wrapped(&f);
            fifo8_pop_buf(&f, 2, &n);
            fifo8_pop_buf(&f, 2, &n);
        },
        "more than the FIFO holds");
}

} // namespace
