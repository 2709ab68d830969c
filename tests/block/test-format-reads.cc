// Reads of sparse vpc and vmdk images over a recording node: requests in
// flight read their data at the same time, each image's lock held only
// while its table is looked up.
#include "util/osdep.h"

#include "block-fixture.h"
#include "util/coroutine.h"
#include "util/iov.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Checks, for one image format after another, that two data reads are outstanding in the file
// layer together. An image created on the host is copied into a recording node's memory and opened
// from there, so that the test can hold and count the reads reaching the file. Writes and a
// warm-up read come first; then reads are held, both coroutines entered, the held reads released
// and the main loop polled until both results are in.
class FormatReadsTest : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        char tmpl[] = "/tmp/zyva-format-reads-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

    std::string dir_;
};

struct Read {
    BlockChild *child;
    int64_t offset;
    std::vector<uint8_t> buf;
    // Starts positive to mean "still running": the wait loop polls while it is above 0, and a
    // finished read is expected to set 0.
    int ret = 1;
};

void read_entry(void *opaque)
{
    auto *r = static_cast<Read *>(opaque);
    // The iovec and its vector live on the coroutine's stack, so they last while the read is
    // suspended; buf must not be resized meanwhile.
    struct iovec iov = {.iov_base = r->buf.data(), .iov_len = r->buf.size()};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    r->ret = bdrv_co_preadv(r->child, r->offset, unsigned(r->buf.size()), &qiov,
                            BlockRequestFlags(0));
}

TEST_F(FormatReadsTest, DataOfTwoRequestsIsReadTogether)
{
    constexpr int LEN = 65536;
    // Offsets in different vpc blocks (2 MiB) and vmdk grains (64 KiB).
    constexpr int64_t OFFSETS[2] = {0, 4 << 20};
    for (const char *format : {"vpc", "vmdk"}) {
        std::string path = dir_ + "/a." + format;
        Error *err = nullptr;
        bdrv_img_create(path.c_str(), format, nullptr, nullptr, nullptr, 8 << 20, 0, true, &err);
        ASSERT_EQ(take_error(err), "") << format;
        std::ifstream f(path, std::ios::binary);
        std::vector<uint8_t> image{std::istreambuf_iterator<char>(f),
                                   std::istreambuf_iterator<char>()};
        // These settings apply to the next node opened, so they come before recording_open. The
        // copy below checks no bounds, so the node's data must be at least as long as the image.
        recording_next().length = 16 << 20;
        recording_next().stored = 16 << 20;
        recording_next().grows = true;
        BlockNode *rec = recording_open("rec");
        RecordingState *rs = recording_state(rec);
        std::copy(image.begin(), image.end(), rs->data.begin());
        rs->cfg.length = image.size();
        BlockNode *bs = bdrv_open(nullptr, nullptr,
                                  opts((std::string("{\"driver\":\"") + format +
                                        "\",\"file\":\"rec\"}")
                                           .c_str()),
                                  BDRV_O_RDWR, &err);
        ASSERT_NE(bs, nullptr) << format << ": " << take_error(err);
        BlockChild *child = link(bs);
        Read reads[2] = {{child, OFFSETS[0], std::vector<uint8_t>(LEN)},
                         {child, OFFSETS[1], std::vector<uint8_t>(LEN)}};
        for (int i = 0; i < 2; i++) {
            std::vector<uint8_t> data(LEN, uint8_t(0x31 + i));
            ASSERT_EQ(bdrv_pwrite(child, OFFSETS[i], data.data(), LEN), LEN) << format;
            // Reading it once brings its table into memory.
            ASSERT_EQ(bdrv_pread(child, OFFSETS[i], reads[i].buf.data(), LEN), LEN) << format;
        }

        // Set only after the synchronous warm-up reads, which nothing would release.
        rs->hold_reads = true;
        rs->max_reads_running = 0;
        for (Read &r : reads) {
            // The warm-up left the expected bytes here; uncleared, the final comparison would pass
            // even if no data arrived.
            std::fill(r.buf.begin(), r.buf.end(), 0);
            zyva_coroutine_enter(zyva_coroutine_create(read_entry, &r));
        }
        // Both are in the file at once, neither waits on the other.
        EXPECT_EQ(rs->reads_running, 2) << format;
        recording_release(rec);
        // Bounded, so a stuck request leaves ret at 1 and fails the check for 0 instead of
        // hanging.
        for (int i = 0; i < 1000 && (reads[0].ret > 0 || reads[1].ret > 0); i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(reads[i].ret, 0) << format;
            EXPECT_EQ(reads[i].buf, std::vector<uint8_t>(LEN, uint8_t(0x31 + i))) << format;
        }
        EXPECT_EQ(rs->max_reads_running, 2) << format;
        unlink_child(child);
        bdrv_unref(rec);
        unlink(path.c_str());
    }
}

} // namespace
