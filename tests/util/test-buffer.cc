// Byte buffers: growth to powers of two, shrinking back after use, moves
// between buffers and their trace lines.
#include "util/osdep.h"
#include "util/buffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trace-capture.h"

namespace {

// Owns a buffer for one test.
struct TestBuffer : Buffer {
    // Runs at the end of the scope, also when a failed ASSERT leaves the test early. Many tests
    // skip buffer_init, so they count on a default-constructed Buffer being empty; such a buffer
    // is traced as "unnamed".
    ~TestBuffer() { buffer_free(this); }
};

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15. As 7 is odd, the values repeat only
// after 256 bytes, and a lost or shifted stretch shows up in a comparison.
std::vector<uint8_t> pattern(size_t len, uint8_t seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; i++) {
        v[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return v;
}

// Appends, so a second call extends what is there. The reserve has to come first because
// buffer_append does not grow the buffer; it asserts that the room exists.
void fill(Buffer *b, const std::vector<uint8_t> &data)
{
    buffer_reserve(b, data.size());
    buffer_append(b, data.data(), data.size());
}

// offset is both the number of bytes in use and the place of the next append; what lies between it
// and capacity is not content.
std::vector<uint8_t> contents(const Buffer *b)
{
    return std::vector<uint8_t>(b->buffer, b->buffer + b->offset);
}

struct ReserveCase {
    size_t used;     // bytes already in the buffer
    size_t reserve;  // then reserved
    size_t capacity; // expected afterwards
};

TEST(Buffer, ReserveGrowsToThePowerOfTwoAtOrAboveTheNeed)
{
    // The need is used + reserve: 10000 + 6384 is exactly 16384 and stays there, while one byte
    // more doubles the capacity to 32768. The smallest allocation is 4096.
    const ReserveCase cases[] = {
        {0, 0, 0}, // nothing asked, nothing allocated
        {0, 1, 4096},
        {0, 4096, 4096},
        {0, 4097, 8192},
        {0, 5000, 8192},
        {4000, 96, 4096}, // still fits
        {4000, 97, 8192},
        {10000, 6384, 16384},
        {10000, 6385, 32768},
        {0, 1 << 20, 1 << 20},
        {0, (1 << 20) + 1, 2 << 20},
    };
    for (const ReserveCase &c : cases) {
        TestBuffer b;
        // Rows without used bytes skip the fill, so the reserve under test is the first call made
        // on a fresh buffer.
        if (c.used) {
            fill(&b, pattern(c.used, 1));
        }
        buffer_reserve(&b, c.reserve);
        EXPECT_EQ(b.capacity, c.capacity) << "used " << c.used << " reserve " << c.reserve;
        EXPECT_EQ(b.offset, c.used);
        EXPECT_GE(b.capacity - b.offset, c.reserve);
    }
}

TEST(Buffer, ReserveWithinTheFreeRoomKeepsTheStorage)
{
    TestBuffer b;
    buffer_reserve(&b, 100);
    uint8_t *storage = b.buffer;
    // The first reserve of 100 already gave 4096 bytes and used none. Reservations do not add up:
    // each is measured from offset, so 4096 still fits and the pointer must not change.
    buffer_reserve(&b, 4096);
    EXPECT_EQ(b.buffer, storage);
    EXPECT_EQ(b.capacity, 4096u);
}

TEST(Buffer, AppendAddsAtTheEndAndGrowthKeepsTheContents)
{
    TestBuffer b;
    EXPECT_TRUE(buffer_empty(&b));
    auto first = pattern(3000, 1), second = pattern(9000, 2);
    fill(&b, first);
    EXPECT_FALSE(buffer_empty(&b));
    EXPECT_EQ(buffer_end(&b), b.buffer + 3000);
    fill(&b, second);
    // 3000 + 9000 bytes need 12000, which rounds up to 16384, so the second fill had to resize
    // with data in place.
    EXPECT_EQ(b.capacity, 16384u);

    auto want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(contents(&b), want);
}

TEST(Buffer, AdvanceDropsTheFrontAndKeepsTheRestInOrder)
{
    TestBuffer b;
    auto data = pattern(10000, 3);
    fill(&b, data);
    buffer_advance(&b, 1234);
    EXPECT_EQ(contents(&b), std::vector<uint8_t>(data.begin() + 1234, data.end()));
    // The capacity follows what is left: 8766 bytes fit in 16384.
    EXPECT_EQ(b.capacity, 16384u);
}

TEST(Buffer, AdvanceOfEverythingLeavesAnEmptyMinimalBuffer)
{
    TestBuffer b;
    fill(&b, pattern(100000, 4));
    buffer_advance(&b, b.offset);
    EXPECT_EQ(b.offset, 0u);
    // Emptying the buffer does not release the storage: the capacity falls from 131072 to the 4096
    // minimum, not to 0.
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_TRUE(buffer_empty(&b));
}

TEST(Buffer, ResetShrinksToTheSmallestCapacityWhateverItWas)
{
    for (size_t size : {size_t(1), size_t(4096), size_t(70000), size_t(3) << 20}) {
        TestBuffer b;
        fill(&b, pattern(size, 5));
        buffer_reset(&b);
        EXPECT_EQ(b.offset, 0u);
        EXPECT_EQ(b.capacity, 4096u) << size;
    }
}

TEST(Buffer, ShrinkEndsAtTheCeilingOfTheBytesInUse)
{
    TestBuffer b;
    // Reserving 1 MiB up front gives the shrink something to do. 70000 bytes do not fit in 65536,
    // so it must stop at 131072.
    buffer_reserve(&b, 1 << 20);
    auto data = pattern(70000, 6);
    buffer_append(&b, data.data(), data.size());
    buffer_shrink(&b);
    EXPECT_EQ(b.capacity, 131072u);
    EXPECT_EQ(contents(&b), data);
}

TEST(Buffer, GrowingRaisesTheAverageAndShrinkingDecaysIt)
{
    TestBuffer b;
    buffer_reserve(&b, 5000);
    // avg_size is held scaled by 128. Reserving 5000 gives a capacity of 8192, and growth sets the
    // average to that at once instead of approaching it slowly.
    EXPECT_EQ(b.avg_size, 8192u * 128);
    buffer_shrink(&b);
    // 127/128 of the old average plus the 4096 bytes now needed.
    EXPECT_EQ(b.avg_size, 8192u * 127 + 4096);
    EXPECT_EQ(b.capacity, 4096u);
}

TEST(Buffer, ShrinkStepsThroughTheAverageWhenItIsFarBelowTheCapacity)
{
    TestBuffer b;
    fill(&b, pattern(70000, 7));
    buffer_reserve(&b, 2 << 20);
    // 70000 + 2097152 bytes are just over 2 MiB, so the capacity becomes 4 MiB.
    ASSERT_EQ(b.capacity, 4u << 20);
    // Growth has just raised the average to the new capacity. Clearing it makes the next update
    // yield 0 + 131072, which at the scale of 128 stands for 1024 bytes.
    b.avg_size = 0;

    // Capturing starts only now, so the resizes made by the setup do not appear among the lines.
    TraceCapture trace({"buffer_resize"});
    buffer_shrink(&b);
    auto lines = trace_lines(trace.stop(), "buffer_resize");
    // The average (131072 bytes, 1024 more than in use) asks for less than
    // an eighth of the capacity, so the buffer first shrinks to fit it; the
    // final step then fits the 70000 bytes in use.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "buffer_resize unnamed: old 4194304, new 131072",
                         "buffer_resize unnamed: old 131072, new 131072",
                     }));
    EXPECT_EQ(b.capacity, 131072u);
}

TEST(Buffer, MoveIntoAnEmptyBufferTakesTheStorageWithoutCopying)
{
    TestBuffer to, from;
    buffer_init(&to, "to-%d", 1);
    buffer_init(&from, "from");
    fill(&to, pattern(10, 8));
    buffer_reset(&to); // empty, but with storage of its own
    auto data = pattern(20000, 9);
    fill(&from, data);
    // Pointer and capacity are saved now because the move clears them in the source.
    uint8_t *storage = from.buffer;
    size_t capacity = from.capacity;

    // Both events are captured to show which path was taken: the one that hands over storage and
    // not the one that copies.
    TraceCapture trace({"buffer_move_empty", "buffer_move"});
    buffer_move(&to, &from);
    std::string log = trace.stop();

    EXPECT_EQ(to.buffer, storage);
    EXPECT_EQ(to.capacity, capacity);
    EXPECT_EQ(contents(&to), data);
    EXPECT_EQ(from.buffer, nullptr);
    EXPECT_EQ(from.offset, 0u);
    EXPECT_EQ(from.capacity, 0u);
    // The names stay with their buffers; only storage, offset and capacity change hands.
    EXPECT_STREQ(to.name, "to-1");
    EXPECT_STREQ(from.name, "from");
    EXPECT_EQ(trace_lines(log, "buffer_move_empty"),
              std::vector<std::string>{"buffer_move_empty to-1: 20000 bytes from from"});
    // buffer_move is a prefix of buffer_move_empty, so this also relies on trace_lines matching
    // the whole event name.
    EXPECT_TRUE(trace_lines(log, "buffer_move").empty());
}

TEST(Buffer, MoveIntoAFilledBufferAppends)
{
    TestBuffer to, from;
    buffer_init(&to, "dst");
    auto head = pattern(100, 10), tail = pattern(5000, 11);
    fill(&to, head);
    fill(&from, tail);

    TraceCapture trace({"buffer_move"});
    // The target holds 100 bytes and cannot simply take over the storage, so the bytes are
    // appended. The source still ends up with no storage, as in the empty case.
    buffer_move(&to, &from);
    std::string log = trace.stop();

    auto want = head;
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(contents(&to), want);
    EXPECT_EQ(from.buffer, nullptr);
    EXPECT_EQ(from.offset, 0u);
    EXPECT_EQ(from.capacity, 0u);
    EXPECT_EQ(trace_lines(log, "buffer_move"),
              std::vector<std::string>{"buffer_move dst: 5000 bytes from unnamed"});
}

TEST(Buffer, FreeClearsEveryField)
{
    // A plain Buffer, because the test frees it itself and then inspects the fields.
    Buffer b;
    buffer_init(&b, "vnc-output");
    fill(&b, pattern(9000, 12));

    TraceCapture trace({"buffer_free"});
    buffer_free(&b);
    EXPECT_EQ(trace_lines(trace.stop(), "buffer_free"),
              std::vector<std::string>{"buffer_free vnc-output: capacity 16384"});
    EXPECT_EQ(b.name, nullptr);
    EXPECT_EQ(b.buffer, nullptr);
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.avg_size, 0u);
}

TEST(BufferDeathTest, MoveEmptyIntoAFilledBufferIsAnInternalError)
{
    auto move_into_filled = [] {
        Buffer to;
        Buffer from;
        // One byte in the target is enough to break the precondition of buffer_move_empty, which
        // would otherwise replace storage that holds data.
        fill(&to, pattern(1, 13));
        buffer_move_empty(&to, &from);
    };
    EXPECT_DEATH(move_into_filled(), "to->offset == 0");
}

TEST(BufferDeathTest, AppendBeyondTheReservedRoomIsAnInternalError)
{
    // The check is against the capacity, not the amount asked for: reserving 10 gives 4096, so it
    // takes more than 4096 bytes, here 5000, to trip it.
    EXPECT_DEATH(
        {
            Buffer b;
            buffer_reserve(&b, 10);
            auto big = pattern(5000, 14);
            buffer_append(&b, big.data(), big.size());
        },
        "len <= buffer->capacity - buffer->offset");
}

} // namespace
