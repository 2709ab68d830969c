// The null drivers, and nodes moved to an I/O thread's context.
#include "util/osdep.h"

#include <fcntl.h>

#include <string>
#include <vector>

#include "block-fixture.h"
#include "sysemu/iothread.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

class NullTest : public BlockTest {
protected:
    static BlockNode *open_null(const char *json, int flags = BDRV_O_RDWR)
    {
        return bdrv_open(nullptr, nullptr, opts(json), flags, &error_abort);
    }
};

TEST_F(NullTest, ReadsLeaveTheBufferOrClearItAndStatusSaysWhich)
{
    for (const char *drv : {"null-co", "null-aio"}) {
        std::string base = std::string("{\"driver\": \"") + drv + "\"";
        BlockNode *plain = open_null((base + "}").c_str());
        BlockNode *zeroes = open_null((base + ", \"read-zeroes\": true}").c_str());
        EXPECT_EQ(bdrv_getlength(plain), int64_t(1) << 30) << drv;
        EXPECT_EQ(plain->exact_filename, std::string(drv) + "://");
        BlockChild *cp = link(plain);
        BlockChild *cz = link(zeroes);
        std::vector<uint8_t> buf(4096, 0xcc);
        EXPECT_EQ(bdrv_pread(cp, 0, buf.data(), 4096), 4096);
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xcc), 4096) << drv;
        EXPECT_EQ(bdrv_pread(cz, 0, buf.data(), 4096), 4096);
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 4096) << drv;
        EXPECT_EQ(bdrv_pwrite(cp, 0, buf.data(), 4096), 4096);
        EXPECT_EQ(bdrv_flush(plain), 0);

        int64_t pnum, map;
        BlockNode *file;
        EXPECT_EQ(bdrv_block_status(plain, 4096, 8192, &pnum, &map, &file),
                  BDRV_BLOCK_OFFSET_VALID);
        EXPECT_EQ(file, plain);
        EXPECT_EQ(map, 4096);
        EXPECT_EQ(bdrv_is_allocated(plain, 0, 4096, &pnum), 0);
        EXPECT_EQ(bdrv_block_status(zeroes, 0, 4096, &pnum, &map, &file),
                  BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_READS_ZERO | BDRV_BLOCK_ALLOCATED_HERE);
        EXPECT_EQ(bdrv_is_allocated(zeroes, 0, 4096, &pnum), 1);
        unlink_child(cp);
        unlink_child(cz);
    }
}

TEST_F(NullTest, StatusAtTheEndAndForNothing)
{
    BlockNode *bs = open_null("{\"driver\": \"null-co\", \"size\": 8192}");
    int64_t pnum = -1;
    EXPECT_EQ(bdrv_block_status(bs, 8192, 512, &pnum, nullptr, nullptr), BDRV_BLOCK_AT_EOF);
    EXPECT_EQ(pnum, 0);
    EXPECT_EQ(bdrv_block_status(bs, 0, 0, &pnum, nullptr, nullptr), 0);
    EXPECT_EQ(pnum, 0);
    bdrv_unref(bs);
}

TEST_F(NullTest, LatencyDelaysEveryRequest)
{
    for (const char *json : {"{\"driver\": \"null-co\", \"latency-ns\": 2000000}",
                             "{\"driver\": \"null-aio\", \"latency-ns\": 2000000}"}) {
        BlockNode *bs = open_null(json);
        BlockChild *c = link(bs);
        uint8_t buf[512];
        int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME);
        EXPECT_EQ(bdrv_pread(c, 0, buf, 512), 512);
        EXPECT_GE(zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) - start, 2000000) << json;
        unlink_child(c);
    }
    EXPECT_EQ(open_error(nullptr, opts("{\"driver\": \"null-co\", "
                                       "\"latency-ns\": 9223372036854775808}")),
              "latency-ns is invalid");
}

TEST_F(NullTest, ANodeMovedToAnIoThreadServesItsRequestsThere)
{
    static bool types = (module_call_init(MODULE_INIT_ZOM), true);
    (void)types;
    IOThread *iothread = iothread_create("null-io", &error_abort);
    AioContext *ctx = iothread_get_aio_context(iothread);
    char path[] = "/tmp/zyva-iothread-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);

    for (const char *aio : {"threads", "native"}) {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "raw");
        zdict_put_str(options, "file.driver", "file");
        zdict_put_str(options, "file.filename", path);
        zdict_put_str(options, "file.aio", aio);
        Error *err = nullptr;
        BlockNode *bs = bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &err);
        if (!bs) {
            EXPECT_EQ(take_error(err), "Could not initialize AIO");
            continue;
        }
        BlockChild *c = link(bs);
        bdrv_set_aio_context(bs, ctx);
        EXPECT_EQ(bdrv_get_aio_context(bs->file->bs), ctx);

        aio_context_acquire(ctx);
        uint8_t out[4096], in[4096];
        memset(out, 0x3c, sizeof(out));
        EXPECT_EQ(bdrv_pwrite(c, 8192, out, 4096), 4096) << aio;
        EXPECT_EQ(bdrv_pread(c, 8192, in, 4096), 4096) << aio;
        EXPECT_EQ(memcmp(in, out, 4096), 0) << aio;
        bdrv_set_aio_context(bs, zyva_get_aio_context());
        aio_context_release(ctx);
        unlink_child(c);
    }
    unlink(path);
    iothread_destroy(iothread);
}

} // namespace
