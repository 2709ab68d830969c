// The thread sanitizer's suppression file drops races on the guest's bytes
// only: a race on a buffer of ours that a copy to or from guest memory
// reads or writes is still reported, a race between two copies of guest
// bytes is not.  Each case runs as a child program under the sanitizer with
// the file, two threads and no order between them: the first thread's
// access is made, then the second's, seen through a relaxed flag, which
// orders nothing for the sanitizer.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "exec/memory.h"
#include "hw/xbox/nv2a/nv2a-swizzle.h"
#include "memory/physmem-fixture.h"
#include "program-run.h"
#include "util/main-loop.h"
#include "util/rcu.h"

namespace {

constexpr hwaddr RAM_SIZE = 0x2000;
constexpr size_t LEN = 256;
// The child's exit status when the sanitizer reports.
constexpr int REPORTED = 66;

MemoryRegion *probe_ram;

AddressSpace *probe_space()
{
    static AddressSpace *as = [] {
        physmem_test_init();
        zyva_mutex_lock_iothread();
        MemoryRegion *root = make_container("probe", RAM_SIZE);
        probe_ram = make_ram("probe-ram", RAM_SIZE);
        memory_region_add_subregion(root, 0, probe_ram);
        AddressSpace *space = make_address_space(root, "probe");
        zyva_mutex_unlock_iothread();
        return space;
    }();
    return as;
}

// Stores through a call the sanitizer intercepts: a fill of a size known
// at compile time may be expanded in place, where it goes unseen.
void fill(std::vector<uint8_t> &buf, uint8_t byte)
{
    volatile size_t len = buf.size();
    memset(buf.data(), byte, len);
}

// first runs on a thread of its own, then second on this one, with no order
// between them that the sanitizer knows.
void unordered(const std::function<void()> &first, const std::function<void()> &second)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        rcu_register_thread();
        first();
        done.store(true, std::memory_order_relaxed);
        rcu_unregister_thread();
    });
    while (!done.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
    }
    second();
    t.join();
}

// Our buffer is written by one thread while another reads guest RAM into it.
void race_on_buffer_read_from_guest_ram()
{
    AddressSpace *as = probe_space();
    std::vector<uint8_t> ours(LEN);
    unordered(
        [&] { fill(ours, 1); },
        [&] { address_space_read_full(as, 0x100, MEMTXATTRS_UNSPECIFIED, ours.data(), LEN); });
}

// Our buffer is written by one thread while another writes it to guest RAM.
void race_on_buffer_written_to_guest_ram()
{
    AddressSpace *as = probe_space();
    std::vector<uint8_t> ours(LEN);
    unordered([&] { fill(ours, 2); },
              [&] { address_space_write(as, 0x100, MEMTXATTRS_UNSPECIFIED, ours.data(), LEN); });
}

// The linear box of a surface written back is ours; the swizzled side
// stands for guest memory.
void race_on_linear_box_swizzled()
{
    std::vector<uint8_t> linear(16 * 16 * 4), swizzled(linear.size());
    unordered([&] { fill(linear, 3); },
              [&] { swizzle_rect_copy(linear.data(), 16, 16, swizzled.data(), 64, 4); });
}

// Guest RAM written by one copy and read by another: the guest's bytes,
// which the file drops.  Each thread's own buffer is its own.
void guest_bytes_copied_both_ways()
{
    AddressSpace *as = probe_space();
    std::vector<uint8_t> in(LEN, 4), out(LEN);
    unordered([&] { address_space_write(as, 0x100, MEMTXATTRS_UNSPECIFIED, in.data(), LEN); },
              [&] { address_space_read_full(as, 0x100, MEMTXATTRS_UNSPECIFIED, out.data(), LEN); });
}

} // namespace

// The cases, run only as the child of the test below: each races.
TEST(DISABLED_TsanProbe, BufferReadFromGuestRam)
{
    race_on_buffer_read_from_guest_ram();
}
TEST(DISABLED_TsanProbe, BufferWrittenToGuestRam)
{
    race_on_buffer_written_to_guest_ram();
}
TEST(DISABLED_TsanProbe, LinearBoxSwizzled)
{
    race_on_linear_box_swizzled();
}
TEST(DISABLED_TsanProbe, GuestBytesCopiedBothWays)
{
    guest_bytes_copied_both_ways();
}

namespace {

struct ProbeCase {
    const char *name;
    bool reported;
};

constexpr ProbeCase probe_cases[] = {
    {"BufferReadFromGuestRam", true},
    {"BufferWrittenToGuestRam", true},
    {"LinearBoxSwizzled", true},
    {"GuestBytesCopiedBothWays", false},
};

void PrintTo(const ProbeCase &c, std::ostream *os)
{
    *os << c.name;
}

class TsanSuppressions : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(TsanSuppressions, DropOnlyTheGuestsBytes)
{
#ifndef ZYVA_TSAN
    GTEST_SKIP() << "the cases race on purpose: only the thread sanitizer's build runs them";
#endif
    const ProbeCase &c = GetParam();
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    ASSERT_NE(self, nullptr);
    zyva_test::TempDir dir("tsan-probe");
    const std::string options = std::string("suppressions=") + ZYVA_TSAN_SUPPRESSIONS +
                                " halt_on_error=1 exitcode=" + std::to_string(REPORTED);
    const std::string command =
        "env TSAN_OPTIONS='" + options + "' G_SLICE=always-malloc '" + self +
        "' --gtest_also_run_disabled_tests --gtest_filter=" + "DISABLED_TsanProbe." + c.name;
    zyva_test::ProgramRun r = zyva_test::run_command(dir.dir(), command, 120);
    const bool warned = r.err.find("WARNING: ThreadSanitizer: data race") != std::string::npos;
    if (c.reported) {
        EXPECT_EQ(r.status, REPORTED) << r.err;
        EXPECT_TRUE(warned) << r.err;
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(warned) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TsanSuppressions, ::testing::ValuesIn(probe_cases),
                         [](const ::testing::TestParamInfo<ProbeCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
