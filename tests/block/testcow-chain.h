// A three-layer chain over host files for the chain tests: a raw base of
// 'b' bytes, a testcow middle over it and a testcow top over the middle,
// in a temporary directory of the test's own.
#pragma once

#include "util/osdep.h"

#include <glib.h>

#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/aio.h"

class TestcowChainTest : public BlockTest {
protected:
    static constexpr int64_t CLUSTER = 4096;
    static constexpr int64_t SIZE = 1 << 20;

    // Makes the chain: the middle holds mid_clusters clusters of 'm' from
    // cluster 1 on, the top cluster 2 of 't'.
    void make_chain(int64_t mid_clusters)
    {
        char tmpl[] = "/tmp/zyva-chain-XXXXXX";
        dir_ = mkdtemp(tmpl);
        base_ = dir_ + "/base.img";
        mid_ = dir_ + "/mid.cow";
        top_ = dir_ + "/top.cow";
        create(base_, "raw", nullptr, nullptr);
        create(mid_, "testcow", "base.img", "raw");
        create(top_, "testcow", "mid.cow", "testcow");
        fill(base_, "raw", 0, SIZE, 'b');
        fill(mid_, "testcow", CLUSTER, mid_clusters * CLUSTER, 'm');
        fill(top_, "testcow", 2 * CLUSTER, CLUSTER, 't');
    }
    void remove_chain() { system(("rm -rf " + dir_).c_str()); }

    static void create(const std::string &path, const char *fmt, const char *backing,
                       const char *backing_fmt)
    {
        Error *err = nullptr;
        bdrv_img_create(path.c_str(), fmt, backing, backing_fmt, nullptr, SIZE, 0, true, &err);
        ASSERT_EQ(take_error(err), "");
    }
    static BlockNode *open(const std::string &path, const char *fmt, int flags)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", fmt);
        return bdrv_open(path.c_str(), nullptr, options, flags, &error_abort);
    }
    // Writes bytes of value at offset into the image alone, its backing
    // file left closed.
    static void fill(const std::string &path, const char *fmt, int64_t offset, int64_t bytes,
                     uint8_t value)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", fmt);
        zdict_put_null(options, "backing");
        BlockNode *bs = bdrv_open(path.c_str(), nullptr, options, BDRV_O_RDWR, &error_abort);
        BlockChild *c = link(bs);
        std::vector<uint8_t> buf(size_t(bytes), value);
        ASSERT_EQ(bdrv_pwrite(c, offset, buf.data(), int(bytes)), int(bytes));
        unlink_child(c);
    }
    static std::vector<uint8_t> contents(BlockChild *c)
    {
        std::vector<uint8_t> buf(SIZE);
        EXPECT_EQ(bdrv_pread(c, 0, buf.data(), int(SIZE)), int(SIZE));
        return buf;
    }
    // Polls the main context until pred holds, 30 s at the most.
    template <typename P> static bool run_until(P pred)
    {
        int64_t deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        while (!pred() && g_get_monotonic_time() < deadline) {
            if (!aio_poll(zyva_get_aio_context(), false)) {
                g_usleep(100);
            }
        }
        return pred();
    }

    std::string dir_, base_, mid_, top_;
};
