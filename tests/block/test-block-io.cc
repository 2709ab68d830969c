// The request path on the recording driver: padding with read-modify-write,
// serialisation, splitting to the driver's limits, forced unit access,
// flush generations, discard pieces and reads past the end.
#include "util/osdep.h"

#include <algorithm>
#include <vector>

#include "block-fixture.h"
#include "util/coroutine.h"
#include "util/iov.h"

namespace {

using Log = std::vector<RecordingEntry>;

class BlockIoTest : public BlockTest {
protected:
    BlockNode *open(const char *json = nullptr)
    {
        ZDict *options = opts(json ? json : "{}");
        zdict_put_str(options, "driver", "recording");
        return bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    }
};

struct Watch {
    NotifierWithReturn notifier;
    bool serialising;
    int64_t overlap_offset;
    unsigned overlap_bytes;
};

int watch_write(NotifierWithReturn *n, void *data)
{
    auto *w = container_of(n, Watch, notifier);
    auto *req = static_cast<TrackedRequest *>(data);
    w->serialising = req->serialising;
    w->overlap_offset = req->overlap_offset;
    w->overlap_bytes = req->overlap_bytes;
    return 0;
}

TEST_F(BlockIoTest, AnUnalignedWriteReadsBlockZeroOnceAndSerialisesItWhole)
{
    BlockNode *bs = open();
    BlockChild *c = link(bs);
    Watch w = {};
    w.notifier.notify = watch_write;
    bdrv_add_before_write_notifier(bs, &w.notifier);

    uint8_t byte = 0x5a;
    ASSERT_EQ(bdrv_pwrite(c, 1, &byte, 1), 1);
    EXPECT_EQ(recording_state(bs)->log, (Log{{REC_READ, 0, 512, 0}, {REC_WRITE, 0, 512, 0}}));
    EXPECT_TRUE(w.serialising);
    EXPECT_EQ(w.overlap_offset, 0);
    EXPECT_EQ(w.overlap_bytes, 512u);
    EXPECT_EQ(recording_state(bs)->data[1], 0x5a);
    notifier_with_return_remove(&w.notifier);
    unlink_child(c);
}

TEST_F(BlockIoTest, RequestsTakeTheirPiecesFromTheLimits)
{
    struct Case {
        const char *what;
        uint32_t max_transfer, pdiscard_alignment;
        bool write, discard, fua;
        int64_t offset, bytes;
        Log log;
    };
    const Case cases[] = {
        {"a write across two unaligned blocks reads both, writes once",
         0,
         0,
         true,
         false,
         false,
         500,
         100,
         {{REC_READ, 0, 512, 0}, {REC_READ, 512, 512, 0}, {REC_WRITE, 0, 1024, 0}}},
        {"a long write goes in pieces of the transfer limit",
         65536,
         0,
         true,
         false,
         false,
         0,
         131072,
         {{REC_WRITE, 0, 65536, 0}, {REC_WRITE, 65536, 65536, 0}}},
        {"a forced-unit-access write split in three flushes once",
         65536,
         0,
         true,
         false,
         true,
         0,
         196608,
         {{REC_WRITE, 0, 65536, 0},
          {REC_WRITE, 65536, 65536, 0},
          {REC_WRITE, 131072, 65536, 0},
          {REC_FLUSH_DISK, 0, 0, 0}}},
        {"a discard of 4096 at 512 is 3584 and 512",
         0,
         4096,
         false,
         true,
         false,
         512,
         4096,
         {{REC_DISCARD, 512, 3584, 0}, {REC_DISCARD, 4096, 512, 0}}},
    };
    for (const Case &k : cases) {
        recording_next().max_transfer = k.max_transfer;
        recording_next().pdiscard_alignment = k.pdiscard_alignment;
        recording_next().has_discard = true;
        BlockNode *bs = open("{\"discard\": \"unmap\"}");
        BlockChild *c = link(bs);
        std::vector<uint8_t> buf(size_t(k.bytes), 0xab);
        if (k.discard) {
            EXPECT_EQ(bdrv_pdiscard(bs, k.offset, int(k.bytes)), 0) << k.what;
        } else {
            struct iovec iov = {buf.data(), buf.size()};
            IOVector qiov;
            zyva_iovec_init_external(&qiov, &iov, 1);
            EXPECT_EQ(
                bdrv_prwv_co(c, k.offset, &qiov, true, k.fua ? BDRV_REQ_FUA : BlockRequestFlags(0)),
                0)
                << k.what;
        }
        EXPECT_EQ(recording_state(bs)->log, k.log) << k.what;
        unlink_child(c);
        recording_reset_config();
    }
}

TEST_F(BlockIoTest, ADiscardWithoutUnmapDoesNothing)
{
    recording_next().has_discard = true;
    BlockNode *bs = open();
    BlockChild *c = link(bs);
    uint32_t gen = bs->write_gen.load();
    EXPECT_EQ(bdrv_pdiscard(bs, 0, 4096), 0);
    EXPECT_TRUE(recording_state(bs)->log.empty());
    EXPECT_EQ(bs->write_gen.load(), gen);
    unlink_child(c);
}

TEST_F(BlockIoTest, ASecondFlushWithoutWritesSkipsTheDiskFlush)
{
    recording_next().has_flush_to_os = true;
    BlockNode *bs = open();
    BlockChild *c = link(bs);
    uint8_t buf[512] = {};
    ASSERT_EQ(bdrv_pwrite(c, 0, buf, 512), 512);
    EXPECT_EQ(bdrv_flush(bs), 0);
    EXPECT_EQ(bdrv_flush(bs), 0);
    EXPECT_EQ(recording_count(bs, REC_FLUSH_OS), 2);
    EXPECT_EQ(recording_count(bs, REC_FLUSH_DISK), 1);
    // A failed flush leaves the generation, so the next one tries again.
    ASSERT_EQ(bdrv_pwrite(c, 0, buf, 512), 512);
    recording_state(bs)->inject[REC_FLUSH_DISK] = -EIO;
    EXPECT_EQ(bdrv_flush(bs), -EIO);
    recording_state(bs)->inject[REC_FLUSH_DISK] = 0;
    EXPECT_EQ(bdrv_flush(bs), 0);
    EXPECT_EQ(recording_count(bs, REC_FLUSH_DISK), 3);
    unlink_child(c);
}

struct WriteCo {
    BlockChild *child;
    int64_t offset;
    uint8_t byte;
    int ret;
    bool done;
};

void write_co(void *opaque)
{
    auto *w = static_cast<WriteCo *>(opaque);
    struct iovec iov = {&w->byte, 1};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    w->ret = bdrv_co_pwritev(w->child, w->offset, 1, &qiov, BlockRequestFlags(0));
    w->done = true;
}

TEST_F(BlockIoTest, OverlappingUnalignedWritesNeverModifyWriteAtOnce)
{
    BlockNode *bs = open();
    BlockChild *c = link(bs);
    RecordingState *s = recording_state(bs);
    s->hold_writes = true;

    WriteCo a = {c, 10, 0xaa, 0, false};
    WriteCo b = {c, 20, 0xbb, 0, false};
    zyva_coroutine_enter(zyva_coroutine_create(write_co, &a));
    zyva_coroutine_enter(zyva_coroutine_create(write_co, &b));
    // The first waits in the driver, the second before its own read.
    EXPECT_EQ(s->log, (Log{{REC_READ, 0, 512, 0}, {REC_WRITE, 0, 512, 0}}));
    EXPECT_FALSE(a.done || b.done);

    recording_release(bs);
    AioContext *ctx = zyva_get_aio_context();
    for (int i = 0; i < 1000 && !(a.done && b.done); i++) {
        aio_poll(ctx, false);
    }
    ASSERT_TRUE(a.done && b.done);
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(b.ret, 0);
    EXPECT_EQ(s->max_writes_running, 1);
    // The second read saw the first write: both bytes stay.
    EXPECT_EQ(s->data[10], 0xaa);
    EXPECT_EQ(s->data[20], 0xbb);
    EXPECT_EQ(s->log.size(), 4u);
    unlink_child(c);
}

TEST_F(BlockIoTest, ReadsPastTheEndAreZeroes)
{
    recording_next().length = 4096;
    BlockNode *bs = open();
    BlockChild *c = link(bs);
    memset(recording_state(bs)->data.data(), 0x11, 4096);

    std::vector<uint8_t> buf(8192, 0xff);
    ASSERT_EQ(bdrv_pread(c, 0, buf.data(), 8192), 8192);
    EXPECT_EQ(buf[4095], 0x11);
    EXPECT_EQ(std::count(buf.begin() + 4096, buf.end(), 0), 4096);
    EXPECT_EQ(recording_state(bs)->log, (Log{{REC_READ, 0, 4096, 0}}));

    // Wholly past the end: the driver is not asked.
    std::fill(buf.begin(), buf.end(), 0xff);
    ASSERT_EQ(bdrv_pread(c, 8192, buf.data(), 512), 512);
    EXPECT_EQ(std::count(buf.begin(), buf.begin() + 512, 0), 512);
    EXPECT_EQ(recording_state(bs)->log.size(), 1u);
    unlink_child(c);
}

TEST_F(BlockIoTest, RequestsBeyondTheLimitOrBeforeZeroAreIoErrors)
{
    BlockNode *bs = open();
    BlockChild *c = link(bs);
    // Never touched: the check comes first.
    struct iovec iov = {nullptr, size_t(3) << 30};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    EXPECT_EQ(bdrv_prwv_co(c, 0, &qiov, false, BlockRequestFlags(0)), -EIO);
    uint8_t buf[512];
    EXPECT_EQ(bdrv_pread(c, -512, buf, 512), -EIO);
    EXPECT_EQ(bdrv_pread(c, 0, buf, -1), -EINVAL);
    EXPECT_EQ(bdrv_read(c, 0, buf, 0x400000), -EINVAL);
    EXPECT_TRUE(recording_state(bs)->log.empty());
    unlink_child(c);
}

TEST_F(BlockIoTest, ZeroWritesPadTheirEndsAndFallBackToData)
{
    // 1 byte at 1: the block is read, the byte cleared and the block
    // written as data.
    recording_next().has_zeroes = true;
    BlockNode *bs = open();
    BlockChild *c = link(bs);
    memset(recording_state(bs)->data.data(), 0x22, 1024);
    ASSERT_EQ(bdrv_pwrite_zeroes(c, 1, 1, BlockRequestFlags(0)), 0);
    EXPECT_EQ(recording_state(bs)->log, (Log{{REC_READ, 0, 512, 0}, {REC_WRITE, 0, 512, 0}}));
    EXPECT_EQ(recording_state(bs)->data[1], 0);
    EXPECT_EQ(recording_state(bs)->data[2], 0x22);
    unlink_child(c);

    // A driver that refuses zero writes gets zeroed data in bounce-sized
    // pieces, and forced unit access is one flush at the end.
    recording_next().has_zeroes = true;
    recording_next().zeroes_unsupported = true;
    recording_next().length = 64 << 20;
    recording_next().stored = 64 << 20;
    bs = open();
    c = link(bs);
    ASSERT_EQ(bdrv_pwrite_zeroes(c, 0, 40 << 20, BDRV_REQ_FUA), 0);
    Log want = {{REC_ZEROES, 0, 40 << 20, 0},
                {REC_WRITE, 0, 16 << 20, 0},
                {REC_ZEROES, 16 << 20, 24 << 20, 0},
                {REC_WRITE, 16 << 20, 16 << 20, 0},
                {REC_ZEROES, 32 << 20, 8 << 20, 0},
                {REC_WRITE, 32 << 20, 8 << 20, 0},
                {REC_FLUSH_DISK, 0, 0, 0}};
    EXPECT_EQ(recording_state(bs)->log, want);
    unlink_child(c);
}

TEST_F(BlockIoTest, DetectZeroesTurnsZeroDataIntoZeroWrites)
{
    recording_next().has_zeroes = true;
    recording_next().supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
    BlockNode *bs = open("{\"detect-zeroes\": \"unmap\", \"discard\": \"unmap\"}");
    BlockChild *c = link(bs);
    uint8_t zeroes[1024] = {};
    ASSERT_EQ(bdrv_pwrite(c, 0, zeroes, 1024), 1024);
    EXPECT_EQ(recording_state(bs)->log, (Log{{REC_ZEROES, 0, 1024, BDRV_REQ_ALLOW_UNMAP}}));
    unlink_child(c);
}

TEST_F(BlockIoTest, InjectedErrorsReachTheCaller)
{
    BlockNode *bs = open();
    BlockChild *c = link(bs);
    uint8_t buf[512] = {};
    recording_state(bs)->inject[REC_WRITE] = -ENOSPC;
    EXPECT_EQ(bdrv_pwrite(c, 0, buf, 512), -ENOSPC);
    recording_state(bs)->inject[REC_READ] = -EIO;
    EXPECT_EQ(bdrv_pread(c, 0, buf, 512), -EIO);
    unlink_child(c);
}

} // namespace
