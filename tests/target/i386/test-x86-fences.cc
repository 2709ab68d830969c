// A lone vCPU's fences against another host thread.  Device threads (an
// I/O thread completing virtqueue requests, the main loop) read and write
// guest memory while the vCPU runs, and drivers order their side with a
// full fence: store, fence, load on each side (the store-buffering
// pattern), where at least one side must see the other's store.  Without
// a host fence the vCPU's load can pass its own buffered store and both
// sides read the old values, as a virtio driver re-enabling interrupts
// misses the completion the device just chose not to signal.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <thread>

#include "target/i386/x86-fixture.h"
#include "target/i386/x86-snippet.h"

namespace {

// Guest physical addresses, each on its own cache line.
constexpr uint32_t kRound = 0x200000; // written by the host: the round to run
constexpr uint32_t kDone = 0x200040;  // written by the guest: the round it ran
constexpr uint32_t kX = 0x200080;     // the guest's flag
constexpr uint32_t kY = 0x2000c0;     // the host's flag
constexpr uint32_t kSeen = 0x200100;  // what the guest read of the host's flag
constexpr uint32_t kRounds = 1000000;

std::atomic_ref<uint32_t> word(X86Machine &m, uint32_t addr)
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(m.ram() + addr));
}

// Each round: wait for the host's go, store X, fence, load Y.
std::string guest(const std::string &fence)
{
    char head[256];
    snprintf(head, sizeof head,
             "ROUND equ %#x\nDONE equ %#x\nX equ %#x\nY equ %#x\nSEEN equ %#x\n"
             "ROUNDS equ %u\n",
             kRound, kDone, kX, kY, kSeen, kRounds);
    return std::string(head) + R"(
        mov ecx, 1
next:   cmp [ROUND], ecx
        jne next
        mov dword [X], 1
)" + fence +
           R"(
        mov eax, [Y]
        mov [SEEN], eax
        mov [DONE], ecx
        inc ecx
        cmp ecx, ROUNDS + 1
        jne next
        EXIT 0
)";
}

// The host's side of every round, with a varying delay so that the two
// sides meet; the rounds in which neither side saw the other's store.
uint32_t host_side(X86Machine &m, std::atomic<bool> &gave_up)
{
    uint32_t both_old = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint32_t i = 1; i <= kRounds; i++) {
        word(m, kX).store(0, std::memory_order_relaxed);
        word(m, kY).store(0, std::memory_order_relaxed);
        word(m, kRound).store(i, std::memory_order_release);
        for (volatile uint32_t d = (i * 37) % 200; d;) {
            d = d - 1;
        }
        word(m, kY).store(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint32_t x = word(m, kX).load(std::memory_order_relaxed);
        while (word(m, kDone).load(std::memory_order_acquire) != i) {
            if (std::chrono::steady_clock::now() > deadline) {
                gave_up = true;
                return both_old;
            }
        }
        if (x == 0 && word(m, kSeen).load(std::memory_order_relaxed) == 0) {
            both_old++;
        }
    }
    return both_old;
}

class LoneVcpuFence : public testing::TestWithParam<const char *> {};

TEST_P(LoneVcpuFence, OrdersItsStoreBeforeItsLoadForAnotherThread)
{
    X86Machine m(4 << 20, "core2duo");
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, guest(GetParam())));
    std::atomic<bool> gave_up{false};
    uint32_t both_old = 0;
    std::thread host([&] { both_old = host_side(m, gave_up); });
    X86RunResult r = m.run(100000000, 90000);
    if (r.stop != X86Stop::Exit) {
        // Let the host side end on its deadline rather than wait for ever.
        gave_up = true;
    }
    host.join();
    ASSERT_FALSE(gave_up) << "the rounds did not finish: stop " << x86_stop_name(r.stop);
    EXPECT_EQ(r.stop, X86Stop::Exit);
    EXPECT_EQ(both_old, 0u) << "rounds where neither side saw the other's store, of " << kRounds;
}

INSTANTIATE_TEST_SUITE_P(Fences, LoneVcpuFence,
                         testing::Values("lock add dword [esp], 0", "mfence", "xchg [esp], eax",
                                         "lock or dword [esp], 0", "lock cmpxchg [esp], eax",
                                         "lock cmpxchg8b [esp]"));

} // namespace
