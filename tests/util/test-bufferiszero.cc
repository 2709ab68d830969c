// The zero-buffer test: every routine the host offers, at every length up to
// 300 bytes and every alignment, against a plain byte loop.
#include "util/osdep.h"

#include "util/buffer-is-zero.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

bool plain_is_zero(const unsigned char *p, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (p[i]) {
            return false;
        }
    }
    return true;
}

// The buffer under test sits between bytes of 0xff, so a routine that reads
// outside it answers "not zero" for a zero buffer.
constexpr size_t GUARD = 64;
constexpr size_t MAX_LEN = 300;
constexpr size_t ALIGNS = 64;

void check_current_routine(void)
{
    alignas(64) static unsigned char area[GUARD + ALIGNS + MAX_LEN + GUARD];
    memset(area, 0xff, sizeof(area));

    for (size_t align = 0; align < ALIGNS; align++) {
        unsigned char *buf = area + GUARD + align;
        for (size_t len = 0; len <= MAX_LEN; len++) {
            memset(buf, 0, len);
            ASSERT_EQ(buffer_is_zero(buf, len), plain_is_zero(buf, len))
                << "zero buffer, len " << len << " align " << align;
            for (size_t pos = 0; pos < len; pos++) {
                // Every bit position shows up, the sign bit included.
                buf[pos] = static_cast<unsigned char>(1u << (pos % 8));
                ASSERT_EQ(buffer_is_zero(buf, len), plain_is_zero(buf, len))
                    << "len " << len << " align " << align << " non-zero at " << pos;
                buf[pos] = 0;
            }
            memset(buf, 0xff, len);
        }
    }
}

void check_large_buffers(void)
{
    for (size_t len : {size_t{4096}, size_t{65536 + 7}, size_t{1} << 20}) {
        std::vector<unsigned char> v(len + 1, 0);
        unsigned char *buf = v.data() + 1;  // odd start
        EXPECT_TRUE(buffer_is_zero(buf, len)) << len;
        for (size_t pos : {size_t{0}, len / 2, len - 129, len - 1}) {
            buf[pos] = 0x80;
            EXPECT_FALSE(buffer_is_zero(buf, len)) << len << " at " << pos;
            buf[pos] = 0;
        }
    }
}

TEST(BufferIsZeroTest, SixtyThreeAndSixtyFourBytesWithOnlyTheLastSet)
{
    // 63 bytes take the integer routine, 64 the vector routine's unaligned tail.
    unsigned char buf[64] = {};
    buf[62] = 1;
    EXPECT_FALSE(buffer_is_zero(buf, 63));
    buf[62] = 0;
    buf[63] = 1;
    EXPECT_FALSE(buffer_is_zero(buf, 64));
    EXPECT_TRUE(buffer_is_zero(buf, 63));
    EXPECT_TRUE(buffer_is_zero(nullptr, 0));
}

// The self-test hook walks from the best routine down to the integer one;
// it must offer exactly the accelerations the host CPU reports.
TEST(BufferIsZeroTest, EveryRoutineAgreesWithAPlainLoop)
{
    __builtin_cpu_init();
    int want_dropped = !!__builtin_cpu_supports("sse2") + !!__builtin_cpu_supports("sse4.1") +
                       !!__builtin_cpu_supports("avx2");
    int dropped = 0;
    for (;;) {
        SCOPED_TRACE(testing::Message() << "after dropping " << dropped << " accelerations");
        check_current_routine();
        check_large_buffers();
        if (HasFatalFailure() || !test_buffer_is_zero_next_accel()) {
            break;
        }
        dropped++;
    }
    EXPECT_EQ(dropped, want_dropped);
    EXPECT_FALSE(test_buffer_is_zero_next_accel());
}

} // namespace
