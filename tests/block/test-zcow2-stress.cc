// zcow2 under concurrent requests: 32 coroutines run 1000 random writes,
// zero writes and discards (unaligned, across clusters and L2 slices) over
// a patterned raw backing file, with an L2 cache of 2 entries, and every
// read equals a shadow copy, during the run and after a reopen.
//
// Requests in flight never share bytes, so the shadow is exact whatever
// the order of completion; they do share clusters, L2 slices and refcount
// blocks, which is what the driver must serialise.
#include "util/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "util/iov.h"
#include "zcow2-test.h"

namespace {

// Both counts are totals for one test case: the 32 coroutines draw from a common pool of 1000
// requests, about 31 each.
constexpr int COROUTINES = 32;
constexpr int OPERATIONS = 1000;

// entry_size stays text because it is pasted into the JSON open options; the test parses it again
// to work out slice_bytes.
struct StressParam {
    int cluster_bits;
    uint64_t size;
    const char *entry_size;
};

class Zcow2StressTest : public Zcow2Test, public ::testing::WithParamInterface<StressParam> {};

struct Range {
    uint64_t start, end;
};

// State shared by all workers without a lock. This relies on coroutines switching only inside the
// blk_co_* calls, so a check and the update that follows it must have no such call between them.
struct Stress {
    BlockBackend *blk;
    std::vector<uint8_t> shadow;
    std::vector<Range> busy;
    std::mt19937_64 rng{12345};
    uint64_t cluster;
    uint64_t slice_bytes;
    int started = 0;
    int running = 0;
    int failures = 0;
    size_t max_busy = 0;
    std::string first_failure;

    // Ranges are half-open: [0, 512) and [512, 1024) do not overlap, so neighbouring requests may
    // run together.
    bool overlaps_busy(uint64_t start, uint64_t end) const
    {
        for (const Range &r : busy) {
            if (start < r.end && r.start < end) {
                return true;
            }
        }
        return false;
    }
    // The start alone identifies a range, because busy ranges are disjoint and at least one byte
    // long.
    void release(uint64_t start)
    {
        for (size_t i = 0; i < busy.size(); i++) {
            if (busy[i].start == start) {
                busy.erase(busy.begin() + long(i));
                return;
            }
        }
    }
    void fail(const std::string &what)
    {
        if (!failures++) {
            first_failure = what;
        }
    }
};

void stress_worker(void *opaque)
{
    auto *st = static_cast<Stress *>(opaque);
    const uint64_t size = st->shadow.size();
    // Gives 1536 bytes for 512-byte clusters and 192 KiB for both 64 KiB and 2 MiB clusters. At
    // most 31 other requests are in flight, covering under 6 MiB of a 64 MiB image, so the search
    // below finds a free place.
    const uint64_t max_len = std::min<uint64_t>(3 * st->cluster, 192 * 1024);
    while (st->started < OPERATIONS) {
        // Counted before the first yield; otherwise several workers could pass the loop test for
        // the same last operation.
        st->started++;
        uint64_t len = 1 + st->rng() % max_len;
        uint64_t off;
        do {
            // One in eight straddles an L2 slice boundary.
            if (st->rng() % 8 == 0 && size > st->slice_bytes) {
                // Picks an inner boundary. With 512-byte clusters a slice maps 32 KiB and 4 MiB
                // holds 128 of them, so the factor is 1 to 127; with 64 KiB clusters it is 1, for
                // 32 MiB. With 2 MiB clusters one slice maps 128 MiB, more than the image, and the
                // size test above skips this branch.
                uint64_t boundary = st->slice_bytes * (1 + st->rng() % (size / st->slice_bytes - 1));
                off = boundary - std::min(boundary, 1 + st->rng() % len);
            } else {
                off = st->rng() % (size - 1);
            }
            // Clips at the end of the image. A retry keeps the shortened length, which stays at
            // least 1 because off is below size.
            len = std::min(len, size - off);
        } while (st->overlaps_busy(off, off + len));
        // Claims the range before anything can yield, so no other worker can choose overlapping
        // bytes.
        st->busy.push_back({off, off + len});
        st->max_busy = std::max(st->max_busy, st->busy.size());

        int kind = int(st->rng() % 10);
        int ret = 0;
        if (kind < 6) {
            std::vector<uint8_t> data(len);
            for (auto &b : data) {
                b = uint8_t(st->rng());
            }
            // The shadow may change ahead of the request, since no read of these bytes can be in
            // flight until release().
            std::copy(data.begin(), data.end(), st->shadow.begin() + long(off));
            struct iovec iov = {data.data(), len};
            IOVector qiov;
            zyva_iovec_init_external(&qiov, &iov, 1);
            ret = blk_co_pwritev(st->blk, int64_t(off), unsigned(len), &qiov, BlockRequestFlags(0));
        } else if (kind < 8) {
            std::fill(st->shadow.begin() + long(off), st->shadow.begin() + long(off + len), 0);
            // Half of the zero writes let the driver unmap; the bytes must read as zeroes either
            // way.
            BlockRequestFlags flags = (st->rng() & 1) ? BDRV_REQ_ALLOW_UNMAP : BlockRequestFlags(0);
            ret = blk_co_pwrite_zeroes(st->blk, int64_t(off), int(len), flags);
        } else if (kind < 9) {
            // Only whole clusters are dropped; the rest keeps its data.
            uint64_t first = ROUND_UP(off, st->cluster);
            // With 64 KiB clusters, off 1000 and len 150000 give first 65536 and last 131072: one
            // cluster becomes zero, not the backing pattern. Inside a single cluster first is not
            // below last and the shadow stays as it is, which is the case for every discard with 2
            // MiB clusters.
            uint64_t last = ZYVA_ALIGN_DOWN(off + len, st->cluster);
            if (first < last) {
                std::fill(st->shadow.begin() + long(first), st->shadow.begin() + long(last), 0);
            }
            ret = blk_co_pdiscard(st->blk, int64_t(off), int(len));
        } else {
            std::vector<uint8_t> back(len);
            struct iovec iov = {back.data(), len};
            IOVector qiov;
            zyva_iovec_init_external(&qiov, &iov, 1);
            ret = blk_co_preadv(st->blk, int64_t(off), unsigned(len), &qiov, BlockRequestFlags(0));
            if (ret >= 0 && !std::equal(back.begin(), back.end(), st->shadow.begin() + long(off))) {
                st->fail("read of " + std::to_string(len) + " at " + std::to_string(off) +
                         " differs from the shadow");
            }
        }
        if (ret < 0) {
            st->fail("request " + std::to_string(kind) + " at " + std::to_string(off) +
                     " failed: " + strerror(-ret));
        }
        st->release(off);
    }
    // The last touch of the shared state: once the count reaches zero the test goes on to compare
    // and close.
    st->running--;
}

std::string write_pattern(const std::string &file, uint64_t size)
{
    std::vector<uint8_t> buf(size);
    for (uint64_t i = 0; i < size; i++) {
        // Mixing in the sector number makes neighbouring sectors differ: byte 0 is 0 and byte 512
        // is 31. The pattern repeats every 128 KiB.
        buf[i] = uint8_t((i >> 9) * 31 + i);
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, buf.data(), size) != ssize_t(size)) {
        return "cannot write " + file;
    }
    close(fd);
    return "";
}

TEST_P(Zcow2StressTest, ConcurrentRequestsMatchAShadowFile)
{
    const StressParam p = GetParam();
    ASSERT_EQ(write_pattern(path("base.raw"), p.size), "");
    Zcow2Fixture f;
    f.cluster_bits = p.cluster_bits;
    f.size = p.size;
    f.backing_file = "base.raw";
    f.backing_fmt = "raw";
    make("top.zcow2", f);

    // A cache size of 1 is far below one entry; the assertion on l2_table_cache->size checks that
    // the driver ends up with 2.
    std::string options = std::string("{\"driver\": \"zcow2\", \"l2-cache-size\": \"1\", "
                                      "\"l2-cache-entry-size\": \"") +
                          p.entry_size + "\"}";
    auto open_blk = [&]() {
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(path("top.zcow2").c_str(), nullptr, opts(options.c_str()),
                                         BDRV_O_RDWR | BDRV_O_UNMAP, &err);
        EXPECT_EQ(take_error(err), "");
        return blk;
    };

    Stress st;
    st.blk = open_blk();
    ASSERT_NE(st.blk, nullptr);
    st.cluster = uint64_t(1) << p.cluster_bits;
    // An L2 entry takes 8 bytes, so "4096" means 512 entries, which map 32 MiB with 64 KiB
    // clusters.
    st.slice_bytes = (strtoull(p.entry_size, nullptr, 10) / 8) * st.cluster;
    // The new overlay holds no data yet, so its expected content is the backing file's.
    st.shadow = zcow2_fixture_read(path("base.raw"));
    ASSERT_EQ(zcow2_state(blk_bs(st.blk))->l2_table_cache->size, 2);

    BlockNode *bs = blk_bs(st.blk);
    for (int i = 0; i < COROUTINES; i++) {
        // Raised before entering, because the coroutine runs at once and could finish before
        // control returns here.
        st.running++;
        bdrv_coroutine_enter(bs, zyva_coroutine_create(stress_worker, &st));
    }
    bdrv_poll_while(bs, [&] { return st.running > 0; });
    EXPECT_EQ(st.failures, 0) << st.first_failure;
    // Guards the test itself: requests that ran one after another would match the shadow without
    // exercising any concurrency.
    EXPECT_GT(st.max_busy, size_t(COROUTINES / 2)) << "requests ran concurrently";

    // A failed ASSERT leaves only this lambda, not the test. Data is read in 1 MiB steps but
    // compared by cluster, so that a mismatch names the cluster.
    auto compare_all = [&](BlockBackend *blk) {
        std::vector<uint8_t> back(st.shadow.size());
        for (uint64_t off = 0; off < back.size(); off += 1 << 20) {
            int n = int(std::min<uint64_t>(1 << 20, back.size() - off));
            ASSERT_EQ(blk_pread(blk, int64_t(off), back.data() + off, n), n);
        }
        for (uint64_t off = 0; off < back.size(); off += st.cluster) {
            ASSERT_TRUE(std::equal(back.begin() + long(off),
                                   back.begin() + long(std::min<uint64_t>(off + st.cluster, back.size())),
                                   st.shadow.begin() + long(off)))
                << "cluster at " << off;
        }
    };
    compare_all(st.blk);
    // Closed before the second open, so that the next comparison depends on what reached the image
    // file.
    blk_unref(st.blk);

    BlockBackend *again = open_blk();
    ASSERT_NE(again, nullptr);
    compare_all(again);
    blk_unref(again);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, Zcow2StressTest,
                         ::testing::Values(StressParam{9, 4 << 20, "512"},
                                           StressParam{16, 64 << 20, "4096"},
                                           StressParam{21, 64 << 20, "512"}),
                         [](const ::testing::TestParamInfo<StressParam> &info) {
                             return "Cluster" + std::to_string(1 << info.param.cluster_bits);
                         });

} // namespace
