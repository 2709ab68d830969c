// Fibers: switching, control-word isolation, alignment, the guard page and
// resuming on another thread.
#include "util/osdep.h"

#include "host/fiber.h"

#include <gtest/gtest.h>

#include "fault-death.h"

#include <cfenv>
#include <cmath>
#include <thread>

#include <pthread.h>

namespace {

// One fiber and the thread fiber it returns to.
struct PingPong {
    ZyvaFiber *thread = nullptr;
    ZyvaFiber *fiber = nullptr;
    int rounds = 0;
};

void ping_pong_body(void *opaque)
{
    auto *pp = static_cast<PingPong *>(opaque);
    for (;;) {
        pp->rounds++;
        zyva_fiber_switch(pp->fiber, pp->thread);
    }
}

TEST(FiberTest, SwitchesBackAndForthKeepingLocals)
{
    PingPong pp;
    pp.thread = zyva_fiber_new_thread();
    pp.fiber = zyva_fiber_new(ping_pong_body, &pp);
    int local = 42;
    for (int i = 1; i <= 1000; i++) {
        zyva_fiber_switch(pp.thread, pp.fiber);
        ASSERT_EQ(pp.rounds, i);
    }
    EXPECT_EQ(local, 42);
    zyva_fiber_delete(pp.fiber);
    zyva_fiber_delete(pp.thread);
}

TEST(FiberTest, StackIsOneMebibyteAndFullyUsable)
{
    auto *fiber = zyva_fiber_new(ping_pong_body, nullptr);
    EXPECT_EQ(zyva_fiber_stack_size(fiber), size_t{1} << 20);
    // The initial frame sits at the top; the rest is free to write.
    memset(zyva_fiber_stack_base(fiber), 0xa5, zyva_fiber_stack_size(fiber) - 4096);
    zyva_fiber_delete(fiber);
}

TEST(FiberDeathTest, GuardPageBelowTheStackFaults)
{
    // The process has other threads, which makes a plain fork unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto *fiber = zyva_fiber_new(ping_pong_body, nullptr);
    volatile char *below = static_cast<char *>(zyva_fiber_stack_base(fiber)) - 1;
    EXPECT_FAULT_AT(*below = 1, below);
    zyva_fiber_delete(fiber);
}

// SSE rounding as the host's division shows it: 1/10 is inexact, rounded
// up to nearest and down toward zero.
bool sse_rounds_to_nearest()
{
    volatile double one = 1.0, ten = 10.0;
    return one / ten == 0.1;
}

bool sse_rounds_toward_zero()
{
    volatile double one = 1.0, ten = 10.0;
    return one / ten == std::nextafter(0.1, 0.0);
}

// What the fiber observed of its SSE modes and stack.
struct FpProbe {
    ZyvaFiber *thread = nullptr;
    ZyvaFiber *fiber = nullptr;
    bool nearest_at_start = false;
    bool upward_kept = false;
    char text[64] = "";
};

void fp_probe_body(void *opaque)
{
    auto *p = static_cast<FpProbe *>(opaque);
    p->nearest_at_start = sse_rounds_to_nearest();
    // glibc formats doubles with aligned SSE stores: a stack that is not
    // 16-byte aligned at calls would fault here.
    snprintf(p->text, sizeof(p->text), "%.3f %Lg", 2.5, 1.25L);
    fesetround(FE_UPWARD);
    zyva_fiber_switch(p->fiber, p->thread);
    p->upward_kept = sse_rounds_to_nearest();
    for (;;) {
        zyva_fiber_switch(p->fiber, p->thread);
    }
}

TEST(FiberTest, SseRoundingModeStaysWithEachFiber)
{
    FpProbe p;
    p.thread = zyva_fiber_new_thread();
    p.fiber = zyva_fiber_new(fp_probe_body, &p);
    ASSERT_EQ(fesetround(FE_TOWARDZERO), 0);
    ASSERT_TRUE(sse_rounds_toward_zero());
    zyva_fiber_switch(p.thread, p.fiber);
    // A new fiber starts with the default modes, and the mode it chose
    // does not leak into the thread that switched to it ...
    EXPECT_TRUE(p.nearest_at_start);
    EXPECT_TRUE(sse_rounds_toward_zero());
    EXPECT_STREQ(p.text, "2.500 1.25");
    // ... nor the thread's into the fiber (upward rounds 1/10 up too).
    zyva_fiber_switch(p.thread, p.fiber);
    EXPECT_TRUE(p.upward_kept);
    EXPECT_TRUE(sse_rounds_toward_zero());
    fesetround(FE_TONEAREST);
    zyva_fiber_delete(p.fiber);
    zyva_fiber_delete(p.thread);
}

// A fiber that records the thread it runs on, twice.
struct Traveller {
    ZyvaFiber *back = nullptr;
    ZyvaFiber *fiber = nullptr;
    pthread_t seen[2]{};
};

// pthread_self() is declared const, so the compiler may keep its value
// across a switch; this call is always made again.
[[gnu::noipa]] pthread_t running_thread()
{
    return pthread_self();
}

void traveller_body(void *opaque)
{
    auto *t = static_cast<Traveller *>(opaque);
    t->seen[0] = running_thread();
    zyva_fiber_switch(t->fiber, t->back);
    // Resumed by another thread: `t->back` was updated by it.
    t->seen[1] = running_thread();
    for (;;) {
        zyva_fiber_switch(t->fiber, t->back);
    }
}

TEST(FiberTest, SuspendedFiberResumesOnAnotherThread)
{
    Traveller t;
    t.fiber = zyva_fiber_new(traveller_body, &t);
    t.back = zyva_fiber_new_thread();
    zyva_fiber_switch(t.back, t.fiber);
    ZyvaFiber *main_fiber = t.back;

    std::thread other([&t] {
        t.back = zyva_fiber_new_thread();
        zyva_fiber_switch(t.back, t.fiber);
        zyva_fiber_delete(t.back);
    });
    other.join();

    EXPECT_TRUE(pthread_equal(t.seen[0], pthread_self()));
    EXPECT_FALSE(pthread_equal(t.seen[1], pthread_self()));
    EXPECT_FALSE(pthread_equal(t.seen[1], t.seen[0]));
    zyva_fiber_delete(t.fiber);
    zyva_fiber_delete(main_fiber);
}

} // namespace
