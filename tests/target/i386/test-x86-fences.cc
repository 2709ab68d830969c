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
#include <climits>
#include <cstdio>
#include <cstdint>
#include <string>
#include <thread>

#include <sched.h>

#include "target/i386/x86-fixture.h"
#include "target/i386/x86-snippet.h"

namespace {

// Guest physical addresses, each on its own cache line.
constexpr uint32_t kRound = 0x200000;      // written by the host: the round to run, or kStop
constexpr uint32_t kDone = 0x200040;       // written by the guest: the round it ran
constexpr uint32_t kX = 0x200080;          // the guest's flag
constexpr uint32_t kY = 0x2000c0;          // the host's flag
constexpr uint32_t kSeen = 0x200100;       // what the guest read of the host's flag
constexpr uint32_t kGuestDelay = 0x200140; // written by the host: the guest's delay
constexpr uint32_t kStop = 0xffffffff;
constexpr uint32_t kRounds = 10000000;

std::atomic_ref<uint32_t> word(X86Machine &m, uint32_t addr)
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(m.ram() + addr));
}

// Each round: wait for the host's go, store X, fence, load Y; until the
// host says stop.
std::string guest(const std::string &fence)
{
    char head[256];
    snprintf(head, sizeof head,
             "ROUND equ %#x\nDONE equ %#x\nX equ %#x\nY equ %#x\n"
             "SEEN equ %#x\nSTOP equ %#x\nGDELAY equ %#x\n",
             kRound, kDone, kX, kY, kSeen, kStop, kGuestDelay);
    return std::string(head) + R"(
        mov ecx, 1
next:   mov eax, [ROUND]
        cmp eax, ecx
        je go
        cmp eax, STOP
        jne next
        EXIT 0
go:     mov eax, [GDELAY]
delay:  dec eax
        jns delay
        mov dword [X], 1
)" + fence +
           R"(
        mov eax, [Y]
        mov [SEEN], eax
        mov [DONE], ecx
        inc ecx
        jmp next
)";
}

struct HostResult {
    uint32_t rounds = 0;
    uint32_t both_old = 0; // rounds where neither side saw the other's store
};

// The host's side of the rounds for about 2 s, then it tells the guest to
// stop.  Each side waits a varying time after the go, so that over the
// rounds their stores and loads meet at every offset.
HostResult host_side(X86Machine &m)
{
    HostResult res;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (uint32_t i = 1; i <= kRounds && std::chrono::steady_clock::now() < deadline; i++) {
        word(m, kX).store(0, std::memory_order_relaxed);
        word(m, kY).store(0, std::memory_order_relaxed);
        word(m, kGuestDelay).store((i / 7) % 16, std::memory_order_relaxed);
        word(m, kRound).store(i, std::memory_order_release);
        for (volatile uint32_t d = (i * 37) % 800; d;) {
            d = d - 1;
        }
        word(m, kY).store(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint32_t x = word(m, kX).load(std::memory_order_relaxed);
        // Spin, then give way to the vCPU thread on a crowded host.
        for (unsigned spins = 0; word(m, kDone).load(std::memory_order_acquire) != i; spins++) {
            if (spins > 1000 && std::chrono::steady_clock::now() > deadline) {
                word(m, kRound).store(kStop, std::memory_order_release);
                return res;
            }
            if (spins > 1000) {
                std::this_thread::yield();
            }
        }
        res.rounds = i;
        if (x == 0 && word(m, kSeen).load(std::memory_order_relaxed) == 0) {
            res.both_old++;
        }
    }
    word(m, kRound).store(kStop, std::memory_order_release);
    return res;
}

class LoneVcpuFence : public testing::TestWithParam<const char *> {};

TEST_P(LoneVcpuFence, OrdersItsStoreBeforeItsLoadForAnotherThread)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 2) {
        GTEST_SKIP() << "the two sides need two host CPUs to meet";
    }
    X86Machine m(4 << 20, "core2duo");
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, guest(GetParam())));
    HostResult res;
    std::thread host([&] { res = host_side(m); });
    // The host side ends at its own deadline whatever the guest does.
    X86RunResult r = m.run(INT32_MAX, 60000);
    host.join();
    EXPECT_EQ(r.stop, X86Stop::Exit) << x86_stop_name(r.stop);
    EXPECT_GT(res.rounds, 0u);
    EXPECT_EQ(res.both_old, 0u) << "rounds where neither side saw the other's store, of "
                                << res.rounds;
}

INSTANTIATE_TEST_SUITE_P(Fences, LoneVcpuFence,
                         testing::Values("lock add dword [esp], 0", "mfence", "xchg [esp], eax",
                                         "lock or dword [esp], 0", "lock cmpxchg [esp], eax",
                                         "lock cmpxchg8b [esp]"));

} // namespace
