// The buffered saved-state stream: write vector and flushes, big-endian
// forms, reads with refills and look-ahead, the error latch, rate
// limiting, compressed blocks and the RAM hooks.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zlib.h>

#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// A writing channel that records every vectored write.
struct WriteLog {
    // One vectored write: the length of each entry, in order, and the stream position passed with
    // it.
    struct Call {
        std::vector<size_t> lengths;
        int64_t pos;
    };
    std::vector<Call> calls;
    // Everything offered, in order, including bytes that a capped or failing write did not accept.
    std::vector<uint8_t> bytes;
    // Bytes the next writes accept in total (-1: all); a negative code to
    // return instead.
    ssize_t accept = -1;
    // Takes precedence over accept when it is not zero.
    int fail_with = 0;
    int close_result = 0;
    bool closed = false;
};

ssize_t log_writev(void *opaque, struct iovec *iov, int iovcnt, int64_t pos)
{
    auto *log = static_cast<WriteLog *>(opaque);
    WriteLog::Call call{{}, pos};
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; i++) {
        call.lengths.push_back(iov[i].iov_len);
        auto *p = static_cast<const uint8_t *>(iov[i].iov_base);
        log->bytes.insert(log->bytes.end(), p, p + iov[i].iov_len);
        total += ssize_t(iov[i].iov_len);
    }
    // Recorded before the outcome is chosen, so a failing write also leaves its call and bytes in
    // the log.
    log->calls.push_back(call);
    if (log->fail_with) {
        return log->fail_with;
    }
    // The cap applies to each call's sum over all entries and is not used up: with accept at 3, an
    // 8-byte write returns 3, and so would the next one.
    if (log->accept >= 0 && total > log->accept) {
        total = log->accept;
    }
    return total;
}

int log_close(void *opaque)
{
    auto *log = static_cast<WriteLog *>(opaque);
    log->closed = true;
    return log->close_result;
}

// The operations left out are null, which the shutdown and return path test relies on.
const ZYVAFileOps log_ops = {.close = log_close, .writev_buffer = log_writev};
// Without a write operation a stream is just a buffer: it cannot flush and does not count as
// writable.
const ZYVAFileOps no_ops = {};

class ZyvaFileWriteTest : public testing::Test {
protected:
    void SetUp() override { f = zyva_file_open_ops(&log, &log_ops); }
    void TearDown() override
    {
        // Null when the test has already closed the stream through close(), which keeps it from
        // being closed twice.
        if (f) {
            zyva_file_close(f);
        }
    }
    // For tests that check the result of closing. It clears f so that TearDown leaves the stream
    // alone.
    int close()
    {
        int ret = zyva_file_close(f);
        f = nullptr;
        return ret;
    }

    WriteLog log;
    ZYVAFile *f = nullptr;
};

TEST_F(ZyvaFileWriteTest, AFullBufferOfSingleBytesGoesOutAsOneEntry)
{
    for (int i = 0; i < IO_BUF_SIZE; i++) {
        zyva_file_put_byte(f, i);
    }
    // The byte that fills the buffer triggers the write itself; the stream does not wait for the
    // next one. Each byte lies right after the last in the buffer, so all of them share one entry.
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_THAT(log.calls[0].lengths, ElementsAre(size_t(IO_BUF_SIZE)));
    EXPECT_EQ(log.calls[0].pos, 0);
    // The loop counter is cut to a byte: 1000 is stored as 232.
    EXPECT_EQ(log.bytes[1000], uint8_t(1000));

    zyva_file_put_byte(f, 0xab);
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(f->buf_index, 1);
    EXPECT_EQ(zyva_file_tell_fast(f), IO_BUF_SIZE + 1);
    // Nobody flushed explicitly, yet a second write follows: asking for the position this way
    // sends the buffered byte first.
    EXPECT_EQ(zyva_file_tell(f), IO_BUF_SIZE + 1);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].pos, IO_BUF_SIZE);
    EXPECT_EQ(f->bytes_xfer, IO_BUF_SIZE + 1);
}

TEST_F(ZyvaFileWriteTest, TheSixtyFourthEntryFlushesTheVector)
{
    // Guest pages far apart, each followed by a copied byte: every piece is
    // its own entry.
    static uint8_t pages[40][64];
    // Each turn adds two entries, so 31 turns make 62, and the page after the loop makes 63. The
    // copied bytes are neighbours in the stream's buffer but do not merge, because a page entry
    // stands between them and only the last entry can grow.
    for (int i = 0; i < 31; i++) {
        zyva_file_put_buffer_async(f, pages[i], 16, false);
        zyva_file_put_byte(f, i);
    }
    zyva_file_put_buffer_async(f, pages[31], 16, false);
    EXPECT_EQ(f->iovcnt, 63u);
    EXPECT_TRUE(log.calls.empty());

    // The 64th entry: the byte just copied goes out with the flush.
    zyva_file_put_byte(f, 0x55);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].lengths.size(), 64u);
    EXPECT_EQ(log.bytes.back(), 0x55);
    // Vector and buffer are reset together, since the entries of copied bytes point into the
    // buffer.
    EXPECT_EQ(f->iovcnt, 0u);
    EXPECT_EQ(f->buf_index, 0);
}

TEST_F(ZyvaFileWriteTest, AdjacentPiecesMergeOnlyWithTheSameReleaseFlag)
{
    static uint8_t page[64];
    zyva_file_put_buffer_async(f, page, 16, false);
    // Starts where the first piece ended, so the entry grows to 32 bytes instead of a second one
    // being added.
    zyva_file_put_buffer_async(f, page + 16, 16, false);
    EXPECT_EQ(f->iovcnt, 1u);
    // Adjacent as well, but the flag applies to a whole entry, so a different flag needs a new
    // one.
    zyva_file_put_buffer_async(f, page + 32, 16, true);
    EXPECT_EQ(f->iovcnt, 2u);
    // Copied writes are adjacent in the buffer and merge too.
    zyva_file_put_be32(f, 1);
    zyva_file_put_be16(f, 2);
    EXPECT_EQ(f->iovcnt, 3u);
    zyva_file_flush(f);
    ASSERT_EQ(log.calls.size(), 1u);
    // 16 + 16 merged, 16 with the other flag, then 4 + 2 copied bytes.
    EXPECT_THAT(log.calls[0].lengths, ElementsAre(32u, 16u, 6u));
    EXPECT_EQ(f->may_free, 0u);
}

TEST_F(ZyvaFileWriteTest, PagesThatMayBeFreedAreOfferedBackAfterSending)
{
    // This host gives no memory advice, so the offer is reported and the
    // stream goes on; adjacent pages are offered as one run.
    static uint8_t pages[3][4096];
    zyva_file_put_buffer_async(f, pages[0], 4096, true);
    zyva_file_put_buffer_async(f, pages[1], 4096, true);
    zyva_file_put_byte(f, 1);
    // The offer is made during the flush, after the write, so capturing has to begin before it.
    testing::internal::CaptureStderr();
    zyva_file_flush(f);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("migrate: madvise DONTNEED failed"));
    // 2 * 4096 = 8192, the length of the joined run. The single newline checked next rules out one
    // report per page.
    EXPECT_THAT(err, HasSubstr(" 8192: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(zyva_file_get_error(f), 0);
    EXPECT_EQ(log.bytes.size(), 8193u);
}

TEST_F(ZyvaFileWriteTest, IntegersAreBigEndianAndStringsCounted)
{
    zyva_file_put_be16(f, 0x1234);
    zyva_file_put_be32(f, 0x89abcdef);
    zyva_file_put_be64(f, 0x0102030405060708ull);
    // The string goes out as one length byte, 3, and its characters, without a terminator.
    zyva_file_put_counted_string(f, "ram");
    zyva_file_flush(f);
    EXPECT_THAT(log.bytes, ElementsAreArray<uint8_t>({0x12, 0x34, 0x89, 0xab, 0xcd, 0xef, 1, 2, 3,
                                                      4, 5, 6, 7, 8, 3, 'r', 'a', 'm'}));
}

TEST_F(ZyvaFileWriteTest, AShortWriteLatchesEioAndCountsWhatWasWritten)
{
    log.accept = 3;
    zyva_file_put_be64(f, 1);
    // Eight bytes are offered and three accepted. The rest is not retried: the position moves by 3
    // and the stream fails for good.
    zyva_file_flush(f);
    EXPECT_EQ(zyva_file_get_error(f), -EIO);
    EXPECT_EQ(f->pos, 3);
    // Once latched, writes do nothing and the limit counts as reached.
    zyva_file_put_byte(f, 1);
    // The byte was dropped, not buffered for later.
    EXPECT_EQ(f->buf_index, 0);
    EXPECT_TRUE(zyva_file_rate_limit(f));
    // The first error stays.
    zyva_file_set_error(f, -EPIPE);
    EXPECT_EQ(zyva_file_get_error(f), -EIO);
}

TEST_F(ZyvaFileWriteTest, CloseReturnsTheLatchedErrorOverACleanClose)
{
    log.fail_with = -EPIPE;
    zyva_file_put_byte(f, 1);
    // The byte is still buffered, so the write fails inside close. The channel's close runs all
    // the same, and its 0 does not hide the earlier error.
    EXPECT_EQ(close(), -EPIPE);
    EXPECT_TRUE(log.closed);
}

TEST_F(ZyvaFileWriteTest, CloseFlushesAndReturnsTheChannelsResult)
{
    log.close_result = -EBADF;
    zyva_file_put_byte(f, 7);
    // The flush succeeds and nothing is latched, so the result of the channel's close is what
    // comes back.
    EXPECT_EQ(close(), -EBADF);
    EXPECT_THAT(log.bytes, ElementsAre(7));
}

TEST_F(ZyvaFileWriteTest, RateLimitCountsBytesAboveTheLimit)
{
    struct Case {
        int64_t limit;
        int bytes;
        bool reset;
        bool limited;
    };
    // The limit itself is still allowed: 1000 bytes against 1000 pass and 1001 do not. A reset
    // after writing clears the count, and limits of 0 and -1 never hold the stream back.
    const Case cases[] = {
        {1000, 1000, false, false}, {1000, 1001, false, true}, {1000, 1001, true, false},
        {0, 5000, false, false},    {-1, 5000, false, false},
    };
    for (const Case &c : cases) {
        // All cases share one stream, so the bytes counted for the previous case have to be
        // cleared first.
        zyva_file_reset_rate_limit(f);
        zyva_file_set_rate_limit(f, c.limit);
        EXPECT_EQ(zyva_file_get_rate_limit(f), c.limit);
        std::vector<uint8_t> data(size_t(c.bytes));
        zyva_file_put_buffer(f, data.data(), data.size());
        if (c.reset) {
            zyva_file_reset_rate_limit(f);
        }
        EXPECT_EQ(zyva_file_rate_limit(f), c.limited) << c.limit << " " << c.bytes;
    }
    // Any latched error reports the limit as reached.
    zyva_file_set_rate_limit(f, 0);
    // With the limit at 0 no byte count could make the check true, so the latched error alone
    // does.
    zyva_file_set_error(f, -EIO);
    EXPECT_TRUE(zyva_file_rate_limit(f));
}

TEST_F(ZyvaFileWriteTest, ShutdownAndReturnPathNeedTheirOperations)
{
    // log_ops has neither operation: shutdown reports that as an error, the return path as null,
    // and setting the blocking mode passes silently.
    EXPECT_EQ(zyva_file_shutdown(f), -ENOSYS);
    EXPECT_EQ(zyva_file_get_return_path(f), nullptr);
    zyva_file_set_blocking(f, false);
    EXPECT_TRUE(zyva_file_is_writable(f));
}

// Undoes one block: a big-endian 32-bit length, then that many bytes of zlib data. The given size
// must be at least that of the original data, or uncompress fails.
std::vector<uint8_t> inflate_block(const uint8_t *block, size_t size)
{
    std::vector<uint8_t> out(size);
    // Goes in as the room available and comes back as the bytes produced, to which the result is
    // then cut.
    uLongf out_len = size;
    // The first byte is widened before the shift, because a value of 128 or more shifted by 24
    // would overflow a signed int. Bytes 0, 0, 1, 2 give 258.
    uint32_t len = (uint32_t(block[0]) << 24) | (block[1] << 16) | (block[2] << 8) | block[3];
    EXPECT_EQ(uncompress(out.data(), &out_len, block + 4, len), Z_OK);
    out.resize(out_len);
    return out;
}

TEST_F(ZyvaFileWriteTest, ACompressedBlockIsItsLengthAndAZlibStream)
{
    std::vector<uint8_t> page(4096);
    for (size_t i = 0; i < page.size(); i++) {
        // 64 runs of 64 equal bytes, which compress well but still differ from run to run.
        page[i] = uint8_t(i / 64);
    }
    zyva_file_put_byte(f, 0xee);
    ssize_t used = zyva_file_put_compression_data(f, page.data(), page.size(), 1);
    // The result includes the four length bytes, so anything above 4 means that compressed data
    // follows.
    ASSERT_GT(used, 4);
    // Only the length word counts toward the limit.
    EXPECT_EQ(f->bytes_xfer, 1 + 4);
    zyva_file_flush(f);
    ASSERT_EQ(log.bytes.size(), size_t(1 + used));
    // Skips the 0xee byte that was put ahead of the block.
    EXPECT_EQ(inflate_block(log.bytes.data() + 1, page.size()), page);
}

TEST_F(ZyvaFileWriteTest, ACompressedBlockWithoutRoomFlushesFirst)
{
    // Leaves 100 bytes free. The page below holds one repeated value and would compress into less
    // than that, yet the stream flushes: room is judged before the compressed size is known.
    std::vector<uint8_t> filler(IO_BUF_SIZE - 100);
    zyva_file_put_buffer(f, filler.data(), filler.size());
    std::vector<uint8_t> page(4096, 0x5a);
    ssize_t used = zyva_file_put_compression_data(f, page.data(), page.size(), 6);
    ASSERT_GT(used, 4);
    ASSERT_EQ(log.calls.size(), 1u);
    // Only the filler has been sent. The block waits at the start of the emptied buffer, which is
    // why the index equals its size.
    EXPECT_EQ(log.bytes.size(), filler.size());
    EXPECT_EQ(f->buf_index, used);
}

TEST(ZyvaFileMemoryOnlyTest, CompressesIntoItsBufferAndCopiesOut)
{
    ZYVAFile *mem = zyva_file_open_ops(nullptr, &no_ops);
    EXPECT_FALSE(zyva_file_is_writable(mem));
    std::vector<uint8_t> page(4096, 0x11);
    ssize_t used = zyva_file_put_compression_data(mem, page.data(), page.size(), 1);
    ASSERT_GT(used, 4);
    EXPECT_EQ(mem->buf_index, used);

    WriteLog log;
    ZYVAFile *out = zyva_file_open_ops(&log, &log_ops);
    // Moves the buffered bytes to the other stream and empties the source, so the second call
    // finds nothing and returns 0.
    EXPECT_EQ(zyva_file_put_file(out, mem), used);
    EXPECT_EQ(mem->buf_index, 0);
    EXPECT_EQ(zyva_file_put_file(out, mem), 0);
    // Closing flushes, and only then is the block sure to be in the log.
    EXPECT_EQ(zyva_file_close(out), 0);
    EXPECT_EQ(inflate_block(log.bytes.data(), page.size()), page);

    // Without room a memory-only stream cannot flush: -1.
    mem->buf_index = IO_BUF_SIZE - 100;
    EXPECT_EQ(zyva_file_put_compression_data(mem, page.data(), page.size(), 1), -1);
    // The refusal was a return value only; no error was latched, so close still gives 0.
    EXPECT_EQ(zyva_file_close(mem), 0);
}

TEST(ZyvaFileMemoryOnlyTest, AFullBufferRefusesMoreBytes)
{
    // Copying writes into a stream that cannot flush stop at the end of
    // its buffer instead of running past it.
    ZYVAFile *mem = zyva_file_open_ops(nullptr, &no_ops);
    std::vector<uint8_t> data(IO_BUF_SIZE + 10, 1);
    zyva_file_put_buffer(mem, data.data(), data.size());
    // The buffer is filled to its last byte, and the 10 bytes beyond it are dropped with -ENOSPC
    // latched.
    EXPECT_EQ(mem->buf_index, IO_BUF_SIZE);
    EXPECT_EQ(zyva_file_get_error(mem), -ENOSPC);
    zyva_file_put_byte(mem, 1);
    EXPECT_EQ(mem->buf_index, IO_BUF_SIZE);
    EXPECT_EQ(zyva_file_close(mem), -ENOSPC);
}

// ---- Reading ----

ZYVAFile *reader(std::vector<uint8_t> bytes, size_t max_chunk = 0)
{
    return zyva_file_new_input_buffer(bytes, max_chunk);
}

TEST(ZyvaFileReadTest, IntegersReadBigEndian)
{
    ZYVAFile *f = reader({0x12, 0x34, 0x89, 0xab, 0xcd, 0xef, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(zyva_file_get_be16(f), 0x1234u);
    EXPECT_EQ(zyva_file_get_be32(f), 0x89abcdefu);
    EXPECT_EQ(zyva_file_get_be64(f), 0x0102030405060708ull);
    // 2 + 4 + 8 uses up exactly the 14 bytes given; reaching the end is no error until a read goes
    // past it.
    EXPECT_EQ(zyva_file_get_error(f), 0);
    EXPECT_EQ(zyva_file_close(f), 0);
}

TEST(ZyvaFileReadTest, ReadingPastTheEndGivesZerosAndLatchesEio)
{
    ZYVAFile *f = reader({0xaa, 0xbb});
    // The two bytes that exist take the high places, and the missing low ones read as zero.
    EXPECT_EQ(zyva_file_get_be32(f), 0xaabb0000u);
    EXPECT_EQ(zyva_file_get_error(f), -EIO);
    EXPECT_EQ(zyva_file_get_byte(f), 0);
    EXPECT_EQ(zyva_file_close(f), -EIO);
}

TEST(ZyvaFileReadTest, ACountedStringCutShortReturnsZeroWithWhatArrived)
{
    // The count promises five characters, but three follow.
    ZYVAFile *f = reader({5, 'a', 'b', 'c'});
    // A one-byte count allows 255 characters, plus the terminator.
    char buf[256];
    // With no zeros beforehand, the terminator found after "abc" must have been written by the
    // call.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(zyva_file_get_counted_string(f, buf), 0u);
    EXPECT_STREQ(buf, "abc");
    zyva_file_close(f);

    f = reader({3, 'r', 'a', 'm'});
    EXPECT_EQ(zyva_file_get_counted_string(f, buf), 3u);
    EXPECT_STREQ(buf, "ram");
    zyva_file_close(f);
}

TEST(ZyvaFileReadTest, BuffersRefillAcrossSmallChunks)
{
    // Not a multiple of the buffer size, so the last refill is a short one.
    std::vector<uint8_t> bytes(3 * IO_BUF_SIZE + 17);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = uint8_t(i * 7);
    }
    ZYVAFile *f = reader(bytes, 1000);
    uint8_t *peeked;
    // Offset 10 plus 2500 bytes needs 2510 buffered, which takes at least three chunks of 1000.
    EXPECT_EQ(zyva_file_peek_buffer(f, &peeked, 2500, 10), 2500u);
    EXPECT_EQ(peeked[0], bytes[10]);
    EXPECT_EQ(zyva_file_peek_byte(f, 3), bytes[3]);

    std::vector<uint8_t> got(bytes.size());
    // Returns the whole data from its first byte, which shows that the peeks consumed nothing.
    EXPECT_EQ(zyva_file_get_buffer(f, got.data(), got.size()), bytes.size());
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(zyva_file_get_error(f), 0);
    EXPECT_EQ(f->pos, int64_t(bytes.size()));
    zyva_file_close(f);
}

TEST(ZyvaFileReadTest, GetBufferInPlacePointsIntoTheBufferOrCopies)
{
    std::vector<uint8_t> bytes(IO_BUF_SIZE + 100, 9);
    bytes[0] = 1;
    ZYVAFile *f = reader(bytes);
    uint8_t own[IO_BUF_SIZE + 100];
    uint8_t *p = own;
    EXPECT_EQ(zyva_file_get_buffer_in_place(f, &p, 16), 16u);
    // The caller's pointer was redirected to the stream's own memory, so it has to be set back to
    // own before the next call.
    EXPECT_EQ(p, f->buf);
    EXPECT_EQ(p[0], 1);
    // Larger than the buffer: copied to the caller's storage.
    p = own;
    // 16 bytes are gone, and 16 + IO_BUF_SIZE + 50 stays within the IO_BUF_SIZE + 100 available,
    // so the read is complete.
    EXPECT_EQ(zyva_file_get_buffer_in_place(f, &p, IO_BUF_SIZE + 50), size_t(IO_BUF_SIZE + 50));
    EXPECT_EQ(p, own);
    EXPECT_EQ(own[IO_BUF_SIZE + 49], 9);
    zyva_file_close(f);
}

TEST(ZyvaFileReadTest, SkipConsumesOnlyBufferedBytes)
{
    ZYVAFile *f = reader({1, 2, 3, 4});
    // The peek fills the buffer; without it there would be nothing to skip.
    EXPECT_EQ(zyva_file_peek_byte(f, 0), 1);
    // Ten is more than the four buffered bytes, so the skip does nothing at all instead of
    // stopping at the end; the next byte is still 1.
    zyva_file_skip(f, 10);
    EXPECT_EQ(zyva_file_get_byte(f), 1);
    // Passes over 2 and 3.
    zyva_file_skip(f, 2);
    EXPECT_EQ(zyva_file_get_byte(f), 4);
    zyva_file_close(f);
}

ssize_t again_get_buffer(void *opaque, uint8_t *buf, int64_t pos, size_t size)
{
    return -EAGAIN;
}

TEST(ZyvaFileReadTest, NothingReadableNowLatchesNothing)
{
    static const ZYVAFileOps ops = {.get_buffer = again_get_buffer};
    ZYVAFile *f = zyva_file_open_ops(nullptr, &ops);
    uint8_t buf[8];
    // Unlike end of stream, which latches -EIO, would-block just gives a short count, here 0.
    EXPECT_EQ(zyva_file_get_buffer(f, buf, sizeof(buf)), 0u);
    EXPECT_EQ(zyva_file_get_error(f), 0);
    EXPECT_EQ(zyva_file_close(f), 0);
}

// ---- RAM hooks ----

int hook_result;
// The hooks are plain functions, so they exchange values with the tests through these globals;
// hook_result must be set before the call that uses it.
uint64_t hook_flags;

int record_hook(ZYVAFile *f, void *opaque, uint64_t flags, void *data)
{
    hook_flags = flags;
    return hook_result;
}

int save_page_hook(ZYVAFile *f, void *opaque, ram_addr_t block_offset, ram_addr_t offset,
                   size_t size, uint64_t *bytes_sent)
{
    // Reports half the size, so that a test can tell the bytes sent from the bytes asked for.
    if (bytes_sent) {
        *bytes_sent = size / 2;
    }
    return hook_result;
}

TEST(ZyvaFileRamHooksTest, WithoutHooksOnlyAHookRecordFails)
{
    WriteLog log;
    ZYVAFile *f = zyva_file_open_ops(&log, &log_ops);
    ram_control_before_iterate(f, RAM_CONTROL_SETUP);
    ram_control_load_hook(f, RAM_CONTROL_SETUP, nullptr);
    EXPECT_EQ(zyva_file_get_error(f), 0);
    EXPECT_EQ(ram_control_save_page(f, 0, 0, 4096, nullptr), RAM_SAVE_CONTROL_NOT_SUPP);
    // The load hook passed quietly for the setup flag above. This flag needs a hook to handle it,
    // so its absence is latched as -EINVAL.
    ram_control_load_hook(f, RAM_CONTROL_HOOK, nullptr);
    EXPECT_EQ(zyva_file_get_error(f), -EINVAL);
    zyva_file_close(f);
}

TEST(ZyvaFileRamHooksTest, HooksAreCalledAndTheirFailuresLatched)
{
    static const ZYVAFileHooks hooks = {record_hook, record_hook, record_hook, save_page_hook};
    WriteLog log;
    ZYVAFile *f = zyva_file_open_ops(&log, &log_ops);
    zyva_file_set_hooks(f, &hooks);

    hook_result = 0;
    ram_control_after_iterate(f, RAM_CONTROL_FINISH);
    EXPECT_EQ(hook_flags, RAM_CONTROL_FINISH);
    uint64_t sent = 0;
    EXPECT_EQ(ram_control_save_page(f, 0, 0, 4096, &sent), 0);
    EXPECT_EQ(f->bytes_xfer, 4096);
    // The two counters differ on purpose: the rate limit is charged the full 4096 bytes, while the
    // position moves by the 2048 reported as sent.
    EXPECT_EQ(f->pos, 2048);

    hook_result = RAM_SAVE_CONTROL_DELAYED;
    EXPECT_EQ(ram_control_save_page(f, 0, 0, 4096, &sent), RAM_SAVE_CONTROL_DELAYED);
    // The hook reported 2048 bytes again, but a delayed page does not move the position.
    EXPECT_EQ(f->pos, 2048);
    EXPECT_EQ(zyva_file_get_error(f), 0);

    // A negative result is latched unchanged, here from the load hook; the recorded flag proves
    // that it ran.
    hook_result = -ENOSPC;
    ram_control_load_hook(f, RAM_CONTROL_BLOCK_REG, nullptr);
    EXPECT_EQ(hook_flags, RAM_CONTROL_BLOCK_REG);
    EXPECT_EQ(zyva_file_get_error(f), -ENOSPC);
    zyva_file_close(f);
}

} // namespace
