// The code buffer: its size, its placement near the program's text, the
// split into regions with guard pages, block-header placement, hand-out,
// reset and statistics, and the refusal of a buffer too small to split.
#include "util/osdep.h"

#include "tcg/tcg-code-buffer.h"
#include "tcg/tcg-region.h"

#include "sysemu/sysemu.h"
#include "sysemu/cpus.h"
#include "exec/exec-all.h"
#include "util/cacheinfo.h"
#include "util/error.h"
#include "util/log.h"
#include "util/pagesize.h"

#include <gtest/gtest.h>

#include "fault-death.h"

#include <sys/mman.h>

#include <chrono>
#include <ios>
#include <string>
#include <thread>

namespace {

constexpr size_t MiB = 1024 * 1024;

// Sets the machine configuration the region count reads, and puts it back.
class ConfigGuard {
  public:
    ConfigGuard(int cpus, bool mttcg) : cpus_(max_cpus), mttcg_(mttcg_enabled)
    {
        max_cpus = cpus;
        mttcg_enabled = mttcg;
    }
    ~ConfigGuard()
    {
        max_cpus = cpus_;
        mttcg_enabled = mttcg_;
    }

  private:
    int cpus_;
    bool mttcg_;
};

// True when the byte at p cannot be read: write() reports EFAULT instead of
// faulting.
bool inaccessible(const void *p)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    ssize_t n = write(fds[1], p, 1);
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return n < 0 && err == EFAULT;
}

TEST(CodeBufferSize, FollowsTbSizeAndRam)
{
    struct {
        uint64_t tb_size, ram;
        size_t want;
    } cases[] = {
        {0, 64 * MiB, 16 * MiB},
        {0, 2 * MiB, 1 * MiB},
        {0xfffff, 128 * MiB, 1 * MiB},
        {5 * MiB, 128 * MiB, 5 * MiB},
        {uint64_t(4096) * MiB, 128 * MiB, size_t(2048) * MiB},
        // -tb-size values past 4 GiB must not wrap.
        {uint64_t(8192) * MiB + 1, 128 * MiB, size_t(2048) * MiB},
    };
    uint64_t saved = ram_size;
    for (const auto &c : cases) {
        ram_size = c.ram;
        EXPECT_EQ(size_code_gen_buffer(c.tb_size), c.want) << c.tb_size << " " << c.ram;
    }
    ram_size = saved;
}

TEST(RegionCount, DependsOnCpusThreadModeAndSize)
{
    struct {
        int cpus;
        bool mttcg;
        size_t split;
        size_t want;
    } cases[] = {
        {1, true, 256 * MiB, 1},
        {4, false, 256 * MiB, 1},
        {4, true, 256 * MiB, 32},
        {4, true, 16 * MiB, 8},
        {4, true, 16 * MiB - 1, 4},
        {4, true, 1 * MiB, 4},
    };
    for (const auto &c : cases) {
        ConfigGuard g(c.cpus, c.mttcg);
        EXPECT_EQ(tcg_region_count(c.split), c.want) << c.cpus << " " << c.mttcg << " " << c.split;
    }
}

TEST(CodeBufferMap, PlacesBufferWithinRel32OfText)
{
    const size_t size = 64 * MiB;
    uint8_t *buf = tcg_code_buffer_map(size);
    ASSERT_NE(buf, nullptr);
    // Both ends of the buffer reach this function, which is in the text.
    intptr_t text = intptr_t(reinterpret_cast<uintptr_t>(&tcg_code_buffer_map));
    for (intptr_t end : {intptr_t(buf), intptr_t(buf + size)}) {
        intptr_t d = end - text;
        EXPECT_EQ(d, int32_t(d)) << std::hex << end << " " << text;
    }
    // Writable and executable: a RET placed at its start can be called.
    buf[0] = 0xc3;
    reinterpret_cast<void (*)()>(buf)();
    munmap(buf, size);
}

TEST(ExecInit, RefusesBufferTooSmallForItsRegions)
{
    ConfigGuard g(255, true);
    Error *err = nullptr;
    EXPECT_FALSE(tcg_exec_init(1 * MiB, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err),
                 "Translation buffer of 1048576 bytes is too small for 255 code regions");
    error_free(err);
    // Nothing was set up.
    EXPECT_EQ(tcg_code_buffer.base, nullptr);
    EXPECT_EQ(tcg_init_ctx.code_gen_prologue, nullptr);
}

// Splits a hand-made buffer as if a prologue of `head` bytes preceded it.
class RegionSplitTest : public ::testing::Test {
  protected:
    void split(size_t total, size_t head)
    {
        total_ = total;
        void *p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        base_ = static_cast<uint8_t *>(p);
        saved_buf_ = tcg_init_ctx.code_gen_buffer;
        saved_size_ = tcg_init_ctx.code_gen_buffer_size;
        tcg_init_ctx.code_gen_buffer = base_ + head;
        tcg_init_ctx.code_gen_buffer_size = total - head;
        tcg_region_init();
        initialized_ = true;
    }
    void TearDown() override
    {
        if (initialized_) {
            zyva_mutex_destroy(&tcg_region_state.lock);
            tcg_init_ctx.code_gen_buffer = saved_buf_;
            tcg_init_ctx.code_gen_buffer_size = saved_size_;
            munmap(base_, total_);
        }
    }

    uint8_t *base_ = nullptr;
    size_t total_ = 0;
    uint8_t *saved_buf_ = nullptr;
    size_t saved_size_ = 0;
    bool initialized_ = false;
};

TEST_F(RegionSplitTest, OneRegionEndsOnePageBeforeTheBuffer)
{
    ConfigGuard g(1, false);
    const size_t page = host_page_size;
    split(4 * MiB + 3 * page + 100, 42);
    const TCGRegionState &r = tcg_region_state;
    ASSERT_EQ(r.count, 1u);
    uint8_t *start, *end;
    tcg_region_bounds(0, &start, &end);
    EXPECT_EQ(start, base_ + 42);
    uint8_t *buf_end = base_ + total_;
    EXPECT_EQ(end, reinterpret_cast<uint8_t *>(ZYVA_ALIGN_DOWN(uintptr_t(buf_end), page)) - page);
    EXPECT_TRUE(inaccessible(end));
    EXPECT_FALSE(inaccessible(end - 1));
}

TEST_F(RegionSplitTest, RegionsAreStridesWithGuardPages)
{
    ConfigGuard g(4, true);
    const size_t page = host_page_size;
    // 16 MiB plus some pages that the stride rounding leaves to the last
    // region.
    split(16 * MiB + 5 * page + 300, 42);
    const TCGRegionState &r = tcg_region_state;
    ASSERT_EQ(r.count, 8u);
    EXPECT_EQ(r.stride % page, 0u);
    EXPECT_EQ(r.stride - r.size, page);
    EXPECT_EQ(r.start_aligned, base_ + page);

    size_t usable = 0;
    for (size_t i = 0; i < r.count; i++) {
        uint8_t *start, *end;
        tcg_region_bounds(i, &start, &end);
        usable += size_t(end - start) - 1024;
        SCOPED_TRACE(i);
        if (i == 0) {
            // Region 0 also owns the unaligned head.
            EXPECT_EQ(start, base_ + 42);
            EXPECT_EQ(size_t(end - start), r.size + (page - 42));
        } else {
            EXPECT_EQ(start, r.start_aligned + i * r.stride);
        }
        if (i == r.count - 1) {
            EXPECT_EQ(end, r.end);
            EXPECT_GT(size_t(end - start), r.size);
        } else if (i != 0) {
            EXPECT_EQ(size_t(end - start), r.size);
        }
        EXPECT_TRUE(inaccessible(end));
        EXPECT_FALSE(inaccessible(end - 1));
        EXPECT_FALSE(inaccessible(start));
    }
    // Capacity: every region without its high-water margin.
    EXPECT_EQ(tcg_code_capacity(), usable);
}

using RegionSplitDeathTest = RegionSplitTest;

TEST_F(RegionSplitDeathTest, WritingIntoAGuardPageFaults)
{
    ConfigGuard g(2, true);
    split(8 * MiB, 64);
    uint8_t *start, *end;
    tcg_region_bounds(0, &start, &end);
    volatile uint8_t *guard = end;
    EXPECT_FAULT_AT(*guard = 1, guard);
}

// The whole life of the regions through the translator's start-up: two
// translating threads, block headers until the regions run out, the
// statistics, and the reset after a flush.  The translator starts once
// per program, so this is one test.
TEST(RegionLife, HandOutStatisticsAndReset)
{
    ConfigGuard g(2, true);
    // The prologue is logged with out_asm.
    char log_name[] = "/tmp/test-tcg-code-buffer-XXXXXX";
    int fd = mkstemp(log_name);
    ASSERT_GE(fd, 0);
    close(fd);
    zyva_set_log_filename(log_name, &error_abort);
    zyva_set_log(CPU_LOG_TB_OUT_ASM);
    // Started by another thread while this one writes a log record of its
    // own: the prologue's dump is a record too, and waits for it.
    zyva_log_lock();
    std::thread starter([] { ASSERT_TRUE(tcg_exec_init(9 * MiB, &error_abort)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    zyva_log("MARK\n");
    zyva_log_unlock();
    starter.join();
    // What the start made current on its own thread.
    tcg_ctx = &tcg_init_ctx;
    zyva_log_close();
    zyva_set_log(0);
    gchar *log = nullptr;
    ASSERT_TRUE(g_file_get_contents(log_name, &log, nullptr, nullptr));
    unlink(log_name);
    size_t prologue = size_t(tcg_init_ctx.code_gen_buffer - tcg_init_ctx.code_gen_prologue);
    EXPECT_TRUE(g_str_has_prefix(
        log, ("MARK\nPROLOGUE: [size=" + std::to_string(prologue) + "]\n").c_str()))
        << log;
    EXPECT_TRUE(g_str_has_suffix(log, "\n\n")) << log;
    g_free(log);

    ASSERT_NE(tcg_init_ctx.code_gen_prologue, nullptr);
    EXPECT_EQ(tcg_init_ctx.code_gen_prologue, tcg_code_buffer.base);
    tcg_region_init();
    const TCGRegionState &r = tcg_region_state;
    // 9 MiB for 2 vCPUs: two regions of more than 2 MiB each.
    ASSERT_EQ(r.count, 4u);

    TCGContext *ctx[2];
    for (auto &c : ctx) {
        std::thread([&c] {
            tcg_register_thread();
            c = tcg_ctx;
        }).join();
    }
    uint8_t *start, *end;
    tcg_region_bounds(0, &start, &end);
    EXPECT_EQ(ctx[0]->code_gen_buffer, start);
    EXPECT_EQ(ctx[0]->code_gen_highwater, end - 1024);
    tcg_region_bounds(1, &start, &end);
    EXPECT_EQ(ctx[1]->code_gen_buffer, start);
    EXPECT_EQ(tcg_code_size(), 0u);

    // Headers at instruction-cache line boundaries; the code follows at the
    // next line after the header.
    const uintptr_t line = zyva_icache_linesize > 0 ? uintptr_t(zyva_icache_linesize) : 64;
    TCGContext *s = ctx[0];
    s->code_gen_ptr += 5;
    TranslationBlock *tb = tcg_tb_alloc(s);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(uintptr_t(tb) % line, 0u);
    EXPECT_EQ(s->code_gen_ptr, reinterpret_cast<uint8_t *>(ROUND_UP(uintptr_t(tb + 1), line)));
    EXPECT_EQ(tcg_code_size(), size_t(s->code_gen_ptr - s->code_gen_buffer));

    // Fill the rest of region 0: the next header goes to region 2, the one
    // after that fills it and moves on to region 3, then none is left.
    size_t region0 = s->code_gen_buffer_size;
    s->code_gen_ptr = s->code_gen_highwater;
    tb = tcg_tb_alloc(s);
    ASSERT_NE(tb, nullptr);
    tcg_region_bounds(2, &start, &end);
    EXPECT_EQ(s->code_gen_buffer, start);
    EXPECT_EQ(r.retired_size, region0 - 1024);
    EXPECT_EQ(tcg_code_size(), region0 - 1024 + size_t(s->code_gen_ptr - s->code_gen_buffer));

    size_t region2 = s->code_gen_buffer_size;
    s->code_gen_ptr = s->code_gen_highwater;
    ASSERT_NE(tcg_tb_alloc(s), nullptr);
    tcg_region_bounds(3, &start, &end);
    EXPECT_EQ(s->code_gen_buffer, start);
    EXPECT_EQ(r.retired_size, region0 + region2 - 2048);

    s->code_gen_ptr = s->code_gen_highwater;
    EXPECT_EQ(tcg_tb_alloc(s), nullptr);

    // After a flush every context starts again in the first regions.
    tcg_region_reset_all();
    tcg_region_bounds(0, &start, &end);
    EXPECT_EQ(ctx[0]->code_gen_buffer, start);
    EXPECT_EQ(ctx[0]->code_gen_ptr, start);
    tcg_region_bounds(1, &start, &end);
    EXPECT_EQ(ctx[1]->code_gen_buffer, start);
    EXPECT_EQ(tcg_code_size(), 0u);
    EXPECT_EQ(r.current, 2u);
}

}  // namespace
