// Buffer channels: positions, growth (by doubling), zero-filled gaps, the refused seeks
// and writes, and the always-ready watch.
#include "util/osdep.h"

#include "io/channel-buffer.h"

#include <gtest/gtest.h>

#include <sys/uio.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "io-test.h"

// One test asks for more memory than exists; under the sanitizers that
// allocation must fail as it does without it, not end the program.
#ifdef __SANITIZE_ADDRESS__
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif
#ifdef __SANITIZE_THREAD__
extern "C" const char *__tsan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

ZIOChannel *chan(ZIOChannelBuffer *bioc)
{
    return ZIO_CHANNEL(bioc);
}

// Seeks to pos before reading and so moves the channel's position; a test that checks offset must
// do so before it calls this. The result is one read's worth, cut to the bytes delivered: asking
// for 256 bytes at position 1 of "abc" gives "bc", and a position at or past the end gives an
// empty string.
std::string read_from(ZIOChannelBuffer *bioc, off_t pos, size_t max = 256)
{
    std::string out(max, '\0');
    EXPECT_EQ(zio_channel_io_seek(chan(bioc), pos, SEEK_SET, &error_abort), pos);
    ssize_t n = zio_channel_read(chan(bioc), out.data(), out.size(), &error_abort);
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : n);
    return out;
}

TEST(ChannelBuffer, CapacityZeroHasNoDataUntilTheFirstWrite)
{
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(0);
    EXPECT_EQ(bioc->data, nullptr);
    EXPECT_EQ(bioc->capacity, 0u);
    EXPECT_EQ(zio_channel_write(chan(bioc), "abc", 3, &error_abort), 3);
    ASSERT_NE(bioc->data, nullptr);
    EXPECT_EQ(bioc->usage, 3u);
    object_unref(OBJECT(bioc));

    bioc = zio_channel_buffer_new(16);
    EXPECT_EQ(bioc->capacity, 16u);
    EXPECT_EQ(bioc->usage, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bioc->data), 16), std::string(16, '\0'));
    object_unref(OBJECT(bioc));
}

// Each case: writes at positions, then the valid bytes and the position.
struct SeekCase {
    const char *name;
    std::vector<std::pair<off_t, std::string>> writes;
    std::string contents;
    // Position after the last write, which is that write's start plus its length, not the end of
    // the contents.
    size_t offset;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside SeekCase;
// otherwise a failure would print the struct's raw bytes.
void PrintTo(const SeekCase &c, std::ostream *os)
{
    *os << c.name;
}

class ChannelBufferSeek : public testing::TestWithParam<SeekCase> {};

TEST_P(ChannelBufferSeek, WritesAtPositions)
{
    const SeekCase &c = GetParam();
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(0);
    for (const auto &[pos, bytes] : c.writes) {
        ASSERT_EQ(zio_channel_io_seek(chan(bioc), pos, SEEK_SET, &error_abort), pos);
        ASSERT_EQ(zio_channel_write(chan(bioc), bytes.data(), bytes.size(), &error_abort),
                  static_cast<ssize_t>(bytes.size()));
    }
    EXPECT_EQ(bioc->usage, c.contents.size());
    EXPECT_LE(bioc->usage, bioc->capacity);
    EXPECT_EQ(bioc->offset, c.offset);
    EXPECT_EQ(read_from(bioc, 0), c.contents);
    object_unref(OBJECT(bioc));
}

// In GapReadsAsZero ten bytes at 0 and five at 20 make 25 valid bytes, with 10 to 19 zero.
// OverwriteInside shows usage and offset apart: three bytes at 4 leave the position at 7 while all
// ten bytes stay valid. The name of each case becomes part of the test's name, so it must be
// unique and hold just letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelBufferSeek,
    testing::Values(
        SeekCase{"GapReadsAsZero", {{0, "0123456789"}, {20, "abcde"}},
                 std::string("0123456789") + std::string(10, '\0') + "abcde", 25},
        SeekCase{"OverwriteInside", {{0, "0123456789"}, {4, "xyz"}}, "0123xyz789", 7},
        SeekCase{"AppendAtEnd", {{0, "abc"}, {3, "def"}}, "abcdef", 6},
        SeekCase{"FirstWriteBeyondStart", {{5, "ab"}}, std::string(5, '\0') + "ab", 7}),
    [](const testing::TestParamInfo<SeekCase> &info) { return info.param.name; });

TEST(ChannelBuffer, ReadsAtOrPastTheEndReturnZero)
{
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(0);
    zio_channel_write(chan(bioc), "abc", 3, &error_abort);
    EXPECT_EQ(read_from(bioc, 3), "");
    EXPECT_EQ(read_from(bioc, 100), "");
    EXPECT_EQ(read_from(bioc, 1), "bc");
    object_unref(OBJECT(bioc));
}

TEST(ChannelBuffer, ReadAllStopsWithEndOfFileInsideTheContents)
{
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(0);
    zio_channel_write(chan(bioc), "abc", 3, &error_abort);
    zio_channel_io_seek(chan(bioc), 0, SEEK_SET, &error_abort);
    char buf[8];
    Error *err = nullptr;
    // Eight bytes are asked for and three are there, so a further read returns zero and the
    // transfer fails instead of reporting a short count.
    EXPECT_EQ(zio_channel_read_all(chan(bioc), buf, sizeof(buf), &err), -1);
    EXPECT_EQ(take_error(err), "Unexpected end-of-file before all bytes were read");
    object_unref(OBJECT(bioc));
}

TEST(ChannelBuffer, NegativeSeekFailsAndKeepsThePosition)
{
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(0);
    zio_channel_write(chan(bioc), "abcdef", 6, &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_io_seek(chan(bioc), -1, SEEK_SET, &err), -1);
    EXPECT_EQ(take_error(err), "Unable to seek to negative buffer offset -1");
    EXPECT_EQ(bioc->offset, 6u);
    // A later write lands where it should, inside the array.
    EXPECT_EQ(zio_channel_write(chan(bioc), "g", 1, &error_abort), 1);
    EXPECT_EQ(read_from(bioc, 0), "abcdefg");
    object_unref(OBJECT(bioc));
}

// A stream of small writes (a saved state flushed in pieces) doubles the
// array: it is reallocated, and its bytes copied, a logarithmic number of
// times, not once per write.
TEST(ChannelBuffer, SmallWritesGrowTheArrayByDoubling)
{
    // The first four writes fit in 4096 bytes; the fifth needs 5000 and takes the array to 8192.
    // Eight doublings reach 1048576, the first of these sizes that holds 1000000 bytes, which with
    // the starting size makes nine recorded capacities.
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(4096);
    const std::string piece(1000, 'p');
    std::vector<size_t> capacities;
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(zio_channel_write(chan(bioc), piece.data(), piece.size(), &error_abort), 1000);
        if (capacities.empty() || capacities.back() != bioc->capacity) {
            capacities.push_back(bioc->capacity);
        }
    }
    EXPECT_EQ(bioc->usage, 1000000u);
    // 4096 to 1048576.
    EXPECT_EQ(capacities.size(), 9u);
    EXPECT_EQ(capacities.back(), 1048576u);
    EXPECT_EQ(read_from(bioc, 999000, 2000), piece);
    object_unref(OBJECT(bioc));
}

TEST(ChannelBuffer, WriteWhoseEndOverflowsFailsWithoutTouchingMemory)
{
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(0);
    zio_channel_write(chan(bioc), "abc", 3, &error_abort);
    // The lengths are checked before any byte is read from the elements.
    char byte = 'x';
    // The two lengths add up to SIZE_MAX - 1, which still fits in a size_t; the overflow comes
    // from adding the offset 3, where the end would wrap round to 1. Checking the sum of the
    // lengths alone would let this write through.
    struct iovec iov[2] = {{&byte, SIZE_MAX / 2}, {&byte, SIZE_MAX / 2}};
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_writev(chan(bioc), iov, 2, &err), -1);
    EXPECT_EQ(take_error(err), "Unable to write " + std::to_string(SIZE_MAX - 1) +
                                   " bytes at buffer offset 3");
    EXPECT_EQ(bioc->usage, 3u);
    object_unref(OBJECT(bioc));
}

TEST(ChannelBuffer, WriteFarBeyondWhatCanBeAllocatedFails)
{
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(0);
    off_t far = off_t(1) << 62;
    // The seek allocates nothing, so even this position is accepted; the write is what needs 2^62
    // + 1 bytes and fails.
    ASSERT_EQ(zio_channel_io_seek(chan(bioc), far, SEEK_SET, &error_abort), far);
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_write(chan(bioc), "a", 1, &err), -1);
    EXPECT_EQ(take_error(err),
              "Unable to grow buffer to " + std::to_string((size_t(1) << 62) + 1) + " bytes");
    // The failed growth leaves the channel as empty as before, with no array and no valid bytes.
    EXPECT_EQ(bioc->usage, 0u);
    EXPECT_EQ(bioc->data, nullptr);
    object_unref(OBJECT(bioc));
}

TEST(ChannelBuffer, CloseEmptiesAndTheChannelCanBeWrittenAgain)
{
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(8);
    zio_channel_write(chan(bioc), "abc", 3, &error_abort);
    EXPECT_EQ(zio_channel_close(chan(bioc), &error_abort), 0);
    EXPECT_EQ(bioc->data, nullptr);
    // The fields are unsigned and small here, so the sum is zero just when each of the three is.
    EXPECT_EQ(bioc->capacity + bioc->usage + bioc->offset, 0u);
    zio_channel_write(chan(bioc), "xy", 2, &error_abort);
    EXPECT_EQ(read_from(bioc, 0), "xy");
    object_unref(OBJECT(bioc));
}

TEST(ChannelBuffer, ShutdownIsNotSupported)
{
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(0);
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_shutdown(chan(bioc), ZIO_SHUTDOWN_BOTH, &err), -1);
    EXPECT_EQ(take_error(err), "Data path shutdown not supported");
    object_unref(OBJECT(bioc));
}

// Stores the condition it is called with, not a count. Returning FALSE makes glib remove the
// source, so a watch reports at most once and later iterations cannot overwrite the stored value.
gboolean count_and_stop(ZIOChannel *, GIOCondition cond, void *opaque)
{
    *static_cast<int *>(opaque) = cond;
    return FALSE;
}

TEST(ChannelBuffer, WatchFiresAtOnceForInOutAndNeverForPri)
{
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(0);
    GMainContext *ctx = g_main_context_new();

    int got_in = 0, got_pri = 0;
    zio_channel_add_watch_full(chan(bioc), G_IO_IN, count_and_stop, &got_in, nullptr, ctx);
    zio_channel_add_watch_full(chan(bioc), G_IO_PRI, count_and_stop, &got_pri, nullptr, ctx);
    for (int i = 0; i < 3; i++) {
        g_main_context_iteration(ctx, FALSE);
    }
    EXPECT_EQ(got_in, G_IO_IN);
    EXPECT_EQ(got_pri, 0);

    int got_both = 0;
    zio_channel_add_watch_full(chan(bioc), GIOCondition(G_IO_IN | G_IO_OUT | G_IO_PRI),
                               count_and_stop, &got_both, nullptr, ctx);
    g_main_context_iteration(ctx, FALSE);
    // PRI was asked for too but is not among the ready conditions, so it is left out of what the
    // callback receives.
    EXPECT_EQ(got_both, G_IO_IN | G_IO_OUT);

    // The PRI watch has not fired and is still attached; dropping the last reference to the
    // context destroys it, before the test gives up its own reference to the channel.
    g_main_context_unref(ctx);
    object_unref(OBJECT(bioc));
}

} // namespace
