// The command FIFO and the graphics engine: the DMA pusher's commands and
// errors, its bounds (word budget, queue limit, push buffers past RAM),
// the puller's handle resolution and dispatch, the three handshakes
// answered by a "guest interrupt handler" thread, and the puller in
// lockstep with the main loop under record/replay.
//
// The 3D class's method table is this program's own: it records what
// reaches it, and its methods 0x100 and 0x130 run the notify interrupt and
// the flip stall.
#include "util/osdep.h"

#include "nv2a-fixture.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "block/aio.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "sysemu/replay.h"
#include "sysemu/runstate.h"
#include "util/main-loop.h"

namespace {

struct Delivered {
    unsigned subchannel;
    uint32_t method;
    uint32_t parameter;
    bool operator==(const Delivered &) const = default;
};

std::mutex delivered_lock;
std::vector<Delivered> delivered;

void record(NV2AState *d, unsigned subchannel, uint32_t method, uint32_t parameter)
{
    std::lock_guard<std::mutex> g(delivered_lock);
    delivered.push_back({subchannel, method, parameter});
}

void notify(NV2AState *d, unsigned subchannel, uint32_t method, uint32_t parameter)
{
    record(d, subchannel, method, parameter);
    if (parameter) {
        pgraph_notify_interrupt(d, subchannel, parameter);
    }
}

void flip(NV2AState *d, unsigned subchannel, uint32_t method, uint32_t parameter)
{
    pgraph_flip_stall(d);
    record(d, subchannel, method, parameter);
}

constexpr PgraphMethod test_kelvin[] = {
    {0x100, 1, 4, notify},
    {0x130, 1, 4, flip},
    {0x180, 32, 4, record},
    {0x1800, 16, 4, record},
};

size_t delivered_count()
{
    std::lock_guard<std::mutex> g(delivered_lock);
    return delivered.size();
}

std::vector<Delivered> delivered_copy()
{
    std::lock_guard<std::mutex> g(delivered_lock);
    return delivered;
}

} // namespace

// The graphics engine's dispatch looks the table up here.
std::span<const PgraphMethod> pgraph_class_methods(uint8_t graphics_class)
{
    if (graphics_class == NV_KELVIN_PRIMITIVE) {
        return test_kelvin;
    }
    return {};
}

namespace {

constexpr hwaddr PB_INST = 0x10; // the push buffer's DMA object
constexpr uint32_t PB_BASE = 0x200000;
constexpr uint32_t PB_LIMIT = 0x10000;
constexpr hwaddr KELVIN_INST = 0x1000; // a 3D object
constexpr hwaddr SURF_INST = 0x1010;   // a DMA object bound by handle
constexpr hwaddr OTHER_INST = 0x1020;  // an object of class 0x39
// Handles whose index fits the 4 KiB table (512 entries).
constexpr uint32_t H_KELVIN = 0x00010801;
constexpr uint32_t H_SURF = 0x00000102;
constexpr uint32_t H_OTHER = 0x00000103;

constexpr uint32_t incr(unsigned subch, uint32_t method, unsigned count)
{
    return (count << 18) | (subch << 13) | method;
}
constexpr uint32_t nonincr(unsigned subch, uint32_t method, unsigned count)
{
    return 0x40000000 | incr(subch, method, count);
}

class Nv2aFifoTest : public Nv2aTest {
protected:
    void SetUp() override
    {
        Nv2aTest::SetUp();
        if (!d) {
            return;
        }
        std::lock_guard<std::mutex> g(delivered_lock);
        delivered.clear();
    }

    // Channel 0 with pulling off: entries stay queued.
    void fifo(uint32_t limit = PB_LIMIT, uint32_t base = PB_BASE)
    {
        channel_setup(0, PB_INST, base, limit);
    }
    void run(const std::vector<uint32_t> &words)
    {
        push_words(PB_BASE, words);
        put(0, uint32_t(words.size() * 4));
    }
    uint32_t dma_state() { return rd(NV_PFIFO + 0x1228); }
    uint32_t pusher_error() { return dma_state() >> 29; }

    // The engine ready for methods on channel 0, objects in the table,
    // pulling on.
    void engine_ready(bool channel_valid = true)
    {
        wr(NV_PFIFO + 0x210, 0);
        hash_entry(H_KELVIN, KELVIN_INST, 1, 0);
        hash_entry(H_SURF, SURF_INST, 1, 0);
        hash_entry(H_OTHER, OTHER_INST, 1, 0);
        graphics_object(KELVIN_INST, NV_KELVIN_PRIMITIVE);
        graphics_object(OTHER_INST, 0x39);
        dma_object(SURF_INST, 0x3D, 0x1000, 0xFFF);
        if (channel_valid) {
            wr(NV_PGRAPH + 0x144, 1 << 16);
            wr(NV_PGRAPH + 0x148, 0);
        }
        wr(NV_PGRAPH + 0x720, 1);
        fifo();
        wr(NV_PFIFO + 0x1250, 1);
    }
    // Waits, with the big lock released, until n methods were delivered.
    bool delivered_reach(size_t n)
    {
        return nv2a_wait_for([n] { return delivered_count() >= n; });
    }
};

// ---- Pusher ----

TEST_F(Nv2aFifoTest, IncreasingAndNonIncreasingHeaders)
{
    fifo();
    run({incr(2, 0x1800, 3), 10, 11, 12, nonincr(1, 0x1800, 3), 20, 21, 22});
    const std::vector<Entry> expect = {
        {0x1800, 2, false, 10}, {0x1804, 2, false, 11}, {0x1808, 2, false, 12},
        {0x1800, 1, true, 20},  {0x1800, 1, true, 21},  {0x1800, 1, true, 22},
    };
    EXPECT_EQ(queued(), expect);
    EXPECT_EQ(get(0), 32u);
    EXPECT_EQ(rd(NV_PFIFO + 0x12AC), 22u);                   // last data
    EXPECT_EQ(rd(NV_PFIFO + 0x12A8), nonincr(1, 0x1800, 3)); // last header
    EXPECT_EQ(rd(NV_PFIFO + 0x12A0), 3u);                    // data count
    EXPECT_EQ(rd(NV_PFIFO + 0x1214), 0u);                    // queue not empty
}

TEST_F(Nv2aFifoTest, HeaderWithCountZeroYieldsNothing)
{
    fifo();
    run({incr(0, 0x1800, 0), incr(0, 0x1900, 1), 5});
    EXPECT_EQ(queued(), (std::vector<Entry>{{0x1900, 0, false, 5}}));
}

TEST_F(Nv2aFifoTest, JumpsFetchFromTheTarget)
{
    fifo();
    push_words(PB_BASE, {0x100 | 1});
    push_words(PB_BASE + 0x100, {0x20000000 | 0x200});
    push_words(PB_BASE + 0x200, {incr(0, 0x1800, 1), 7});
    put(0, 0x208);
    EXPECT_EQ(queued(), (std::vector<Entry>{{0x1800, 0, false, 7}}));
    // The shadow holds the offset after the last jump word.
    EXPECT_EQ(rd(NV_PFIFO + 0x12A4), 0x104u);
    EXPECT_EQ(pusher_error(), 0u);
}

TEST_F(Nv2aFifoTest, CallAndReturn)
{
    fifo();
    push_words(PB_BASE, {0x300 | 2, incr(0, 0x1804, 1), 2});
    push_words(PB_BASE + 0x300, {incr(0, 0x1800, 1), 1, 0x00020000});
    put(0, 12);
    EXPECT_EQ(queued(), (std::vector<Entry>{{0x1800, 0, false, 1}, {0x1804, 0, false, 2}}));
    EXPECT_EQ(rd(NV_PFIFO + 0x124C) & 1, 0u);
    EXPECT_EQ(pusher_error(), 0u);
}

struct ErrorCase {
    const char *what;
    std::vector<uint32_t> words;
    uint32_t error;
    uint32_t get_after;
};

TEST_F(Nv2aFifoTest, PusherErrorsSuspendAndInterrupt)
{
    const ErrorCase cases[] = {
        {"call in a subroutine", {0x8 | 2, 0, 0x10 | 2}, 1, 12},
        {"return without call", {0x00020000}, 3, 4},
        {"reserved command", {0x00020004}, 4, 4},
        {"reserved high bits", {0x80000000}, 4, 4},
    };
    for (const ErrorCase &c : cases) {
        TearDown();
        SetUp();
        fifo();
        wr(NV_PFIFO + 0x140, NV_PFIFO_INTR_DMA_PUSHER);
        wr(NV_PMC + 0x140, 1);
        run(c.words);
        EXPECT_EQ(pusher_error(), c.error) << c.what;
        EXPECT_EQ(get(0), c.get_after) << c.what;
        EXPECT_EQ(rd(NV_PFIFO + 0x1220) & 0x1000, 0x1000u) << c.what; // suspended
        EXPECT_EQ(rd(NV_PFIFO + 0x100), NV_PFIFO_INTR_DMA_PUSHER) << c.what;
        EXPECT_EQ(rd(NV_PMC + 0x100), 1u << 8) << c.what;
        EXPECT_EQ(irq_level(), 1) << c.what;
    }
}

TEST_F(Nv2aFifoTest, GetAtTheLimitIsAProtectionError)
{
    fifo(8);
    run({incr(0, 0x1800, 1), 1, incr(0, 0x1800, 1), 2});
    EXPECT_EQ(pusher_error(), 6u);
    EXPECT_EQ(get(0), 8u); // unchanged by the failed fetch
    EXPECT_EQ(queued().size(), 1u);
    // The guest clears the error and resumes: the pusher stops again at
    // once (get is still at the limit), without reading.
    wr(NV_PFIFO + 0x100, NV_PFIFO_INTR_DMA_PUSHER);
    wr(NV_PFIFO + 0x1228, 0);
    wr(NV_PFIFO + 0x1220, 1);
    EXPECT_EQ(pusher_error(), 6u);
    EXPECT_EQ(rd(NV_PFIFO + 0x100), NV_PFIFO_INTR_DMA_PUSHER);
}

TEST_F(Nv2aFifoTest, ResumeAfterAnErrorContinues)
{
    fifo();
    run({0x00020000});
    ASSERT_EQ(pusher_error(), 3u);
    // Put moves on while suspended: nothing runs.
    push_words(PB_BASE + 4, {incr(0, 0x1800, 1), 9});
    put(0, 12);
    EXPECT_TRUE(queued().empty());
    // A pending error on entry is a limit: the pusher does not run.
    wr(NV_PFIFO + 0x1220, 1);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_PUSH_ERROR), 1u);
    wr(NV_PFIFO + 0x1228, 0);
    wr(NV_PFIFO + 0x1220, 0x1001);
    wr(NV_PFIFO + 0x1220, 1);
    EXPECT_EQ(queued(), (std::vector<Entry>{{0x1800, 0, false, 9}}));
}

TEST_F(Nv2aFifoTest, PutWhilePushDisabledQueuesNothing)
{
    fifo();
    wr(NV_PFIFO + 0x1200, 0);
    run({incr(0, 0x1800, 2), 1, 2});
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(get(0), 0u);
    wr(NV_PFIFO + 0x1200, 1);
    put(0, 12);
    EXPECT_EQ(queued().size(), 2u);
}

TEST_F(Nv2aFifoTest, PioChannelIgnoresPut)
{
    fifo();
    wr(NV_PFIFO + 0x504, 0);
    run({incr(0, 0x1800, 1), 1});
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(rd(NV_USER + 0x40), 0u);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_USER_PIO), 1u);
}

TEST_F(Nv2aFifoTest, UserChannelPastTheTable)
{
    wr(NV_USER + (100 << 16) + 0x48, 0x1234);
    EXPECT_EQ(rd(NV_USER + (100 << 16) + 0x48), 0u);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_USER_CHANNEL), 2u);
    for (const ChannelPointers &c : d->channel_pointers) {
        EXPECT_EQ(c.reference, 0u);
    }
    // Channel 31 is the last one.
    wr(NV_USER + (31 << 16) + 0x48, 0x55);
    EXPECT_EQ(rd(NV_USER + (31 << 16) + 0x48), 0x55u);
}

TEST_F(Nv2aFifoTest, PushBufferPastGuestRamStopsWithProtectionError)
{
    // The window starts 8 bytes before the end of RAM; the guard page
    // after RAM would fault on a host read.
    uint32_t base = uint32_t(NV2A_TEST_RAM_SIZE - 8);
    fifo(0x1000, base);
    ram_write32(base, incr(0, 0x1800, 1));
    ram_write32(base + 4, 3);
    put(0, 16);
    EXPECT_EQ(pusher_error(), 6u);
    EXPECT_EQ(get(0), 8u);
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_PUSH_RAM), 1u);
}

TEST_F(Nv2aFifoTest, JumpToItselfReturnsWithoutGrowingMemory)
{
    fifo();
    int free_before = pfifo_free_count(d);
    run({0x00000001, 0});
    // The write returned; the pusher yields to the main loop and goes on
    // there, a budget at a time.
    EXPECT_EQ(get(0), 0u);
    EXPECT_EQ(rd(NV_PFIFO + 0x12A4), 4u);
    EXPECT_EQ(pfifo_free_count(d), free_before);
    main_loop_wait(true);
    EXPECT_EQ(pusher_error(), 0u);
    EXPECT_EQ(pfifo_free_count(d), free_before);
}

TEST_F(Nv2aFifoTest, QueueLimitPausesThePusherUntilThePullerDrains)
{
    engine_ready();
    wr(NV_PFIFO + 0x1250, 0);
    // One header of 0x7FF words, many times over, to method 0x1800 of an
    // unbound subchannel (dropped by the engine).
    std::vector<uint32_t> words;
    int total = 0;
    while (total < NV2A_QUEUE_LIMIT + 5000) {
        words.push_back(nonincr(3, 0x1800, 0x7FF));
        for (int i = 0; i < 0x7FF; i++) {
            words.push_back(uint32_t(total++));
        }
    }
    push_words(PB_BASE, words);
    wr(NV_PFIFO + 0x122C, PB_INST >> 4);
    dma_object(PB_INST, 0x3D, PB_BASE, uint32_t(words.size() * 4 + 4));
    put(0, uint32_t(words.size() * 4));
    size_t n = queued().size();
    EXPECT_GE(n, size_t(NV2A_QUEUE_LIMIT));
    EXPECT_LT(n, size_t(NV2A_QUEUE_LIMIT + NV2A_PUSH_RUN));
    // More put writes while the queue is full queue nothing.
    uint32_t stopped_at = get(0);
    for (int i = 0; i < 10; i++) {
        put(0, uint32_t(words.size() * 4));
    }
    EXPECT_EQ(queued().size(), n);
    EXPECT_EQ(get(0), stopped_at);
    EXPECT_LT(get(0), words.size() * 4);
    // Pulling drains the queue and restarts the pusher from the main loop.
    wr(NV_PFIFO + 0x1250, 1);
    EXPECT_TRUE(nv2a_wait_for([&] {
        main_loop_wait(true);
        return get(0) == words.size() * 4;
    }));
    EXPECT_TRUE(nv2a_wait_for([&] { return rd(NV_PFIFO + 0x1214) == 0x10; }));
    EXPECT_GE(pfifo_free_count(d) + 1, NV2A_PREALLOCATED_ENTRIES - 2 * NV2A_QUEUE_LIMIT);
}

// ---- Puller ----

TEST_F(Nv2aFifoTest, BindAndMethodsReachTheClass)
{
    engine_ready();
    run({incr(1, 0, 1), H_KELVIN, incr(1, 0x1800, 2), 5, 6, incr(1, 0x184, 1), H_SURF});
    ASSERT_TRUE(delivered_reach(3));
    // The handle method gets the object's instance address.
    const std::vector<Delivered> expect = {
        {1, 0x1800, 5}, {1, 0x1804, 6}, {1, 0x184, uint32_t(SURF_INST)}};
    EXPECT_EQ(delivered_copy(), expect);
    EXPECT_EQ(d->pgraph.subchannels[1].bound_instance, KELVIN_INST);
    EXPECT_EQ(rd(NV_PFIFO + 0x1280), 1u << 2);
}

TEST_F(Nv2aFifoTest, ObjectsOfOtherClassesBindAndIgnoreMethods)
{
    engine_ready();
    run({incr(2, 0, 1), H_OTHER, incr(2, 0x1800, 1), 5, incr(1, 0, 1), H_KELVIN, incr(1, 0x1800, 1),
         6});
    ASSERT_TRUE(delivered_reach(1));
    EXPECT_EQ(delivered_copy(), (std::vector<Delivered>{{1, 0x1800, 6}}));
    EXPECT_EQ(d->pgraph.subchannels[2].bound_object.graphics_class, 0x39);
}

TEST_F(Nv2aFifoTest, InvalidAndForeignHandlesAreDropped)
{
    engine_ready();
    hash_entry(0x21, KELVIN_INST, 1, 0, false);
    hash_entry(0x22, KELVIN_INST, 1, 5);
    hash_entry(0x23, KELVIN_INST, 0, 0);
    run({incr(1, 0, 1), 0x21, incr(1, 0, 1), 0x22, incr(1, 0, 1), 0x23, incr(1, 0, 1), H_KELVIN,
         incr(1, 0x1800, 1), 1});
    ASSERT_TRUE(delivered_reach(1));
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_HASH_INVALID), 1u);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_HASH_CHANNEL), 1u);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_ENGINE), 1u);
}

TEST_F(Nv2aFifoTest, MethodsWaitForFifoAccessAndPulling)
{
    engine_ready();
    wr(NV_PFIFO + 0x1250, 0);
    run({incr(1, 0, 1), H_KELVIN, incr(1, 0x1800, 1), 5});
    EXPECT_EQ(queued().size(), 2u);
    wr(NV_PGRAPH + 0x720, 0);
    wr(NV_PFIFO + 0x1250, 1);
    EXPECT_EQ(rd(NV_PFIFO + 0x1250), 1u);
    EXPECT_TRUE(nv2a_wait_for([&] { return queued().empty(); }));
    EXPECT_EQ(delivered_count(), 0u);
    wr(NV_PGRAPH + 0x720, 1);
    EXPECT_TRUE(delivered_reach(1));
}

// ---- Graphics engine registers and handshakes ----

TEST_F(Nv2aFifoTest, ContextWordAndFlipCounters)
{
    wr(NV_PGRAPH + 0x148, (5u << 24) | 1 | (1u << 13));
    EXPECT_EQ(d->pgraph.channel_id, 5u);
    EXPECT_TRUE(d->pgraph.channel_contexts[5].uses_3d);
    EXPECT_EQ(d->pgraph.channel_contexts[5].ctx_subchannel, 1u);
    EXPECT_EQ(rd(NV_PGRAPH + 0x148), (5u << 24) | 1 | (1u << 13) | 0x10);
    // Loading from instance memory through 0x784/0x788.
    ramin_write32(0x2340, (7u << 24) | (3u << 13));
    wr(NV_PGRAPH + 0x784, 0x234);
    EXPECT_EQ(rd(NV_PGRAPH + 0x784), 0x234u);
    wr(NV_PGRAPH + 0x788, 1);
    EXPECT_EQ(d->pgraph.channel_id, 7u);
    EXPECT_EQ(d->pgraph.channel_contexts[7].ctx_subchannel, 3u);

    // Read index 2, count 3: the next flip wraps to 0.
    wr(NV_PGRAPH + 0x710, (3u << 28) | (2u << 24) | (1u << 20));
    wr(NV_PGRAPH + 0x71C, 2);
    EXPECT_EQ(rd(NV_PGRAPH + 0x710), (3u << 28) | (0u << 24) | (1u << 20));
    // Count 0 changes nothing.
    wr(NV_PGRAPH + 0x710, (0u << 28) | (2u << 24));
    wr(NV_PGRAPH + 0x71C, 2);
    EXPECT_EQ(rd(NV_PGRAPH + 0x710), 2u << 24);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_FLIP_COUNT), 1u);
    // 0x71C stores nothing.
    EXPECT_EQ(rd(NV_PGRAPH + 0x71C), 0u);
}

// Runs answer on its own thread as the guest's interrupt handler: it takes
// the big lock, waits (bounded) until PGRAPH pending has bit, and answers.
class GuestHandler {
public:
    GuestHandler(Nv2aTest *t, uint32_t bit, std::function<void()> answer)
        : thread_([this, t, bit, answer] {
              for (int i = 0; i < 20000 && !stop_; i++) {
                  zyva_mutex_lock_iothread();
                  if (t->d->pgraph.pending_interrupts & bit) {
                      // Marked before the answer releases the puller, so
                      // that whoever sees the puller go on sees it too.
                      answered_ = true;
                      answer();
                      zyva_mutex_unlock_iothread();
                      return;
                  }
                  zyva_mutex_unlock_iothread();
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~GuestHandler()
    {
        stop_ = true;
        BigLockReleased unlocked;
        thread_.join();
    }
    bool answered() const { return answered_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> answered_{false};
    std::thread thread_;
};

class Nv2aHandshakeTest : public Nv2aFifoTest {
public:
    uint32_t reg(hwaddr off) { return rd(off); }
    void set(hwaddr off, uint32_t v) { wr(off, v); }
};

TEST_F(Nv2aHandshakeTest, ChannelSwitchWaitsForTheGuest)
{
    engine_ready(false);
    wr(NV_PGRAPH + 0x140, NV_PGRAPH_INTR_CONTEXT_SWITCH);
    wr(NV_PMC + 0x140, 1);
    uint32_t trapped = ~0u;
    int line_after_clear = -1;
    {
        GuestHandler h(this, NV_PGRAPH_INTR_CONTEXT_SWITCH, [&] {
            trapped = (reg(NV_PGRAPH + 0x704) >> 20) & 0x1F;
            EXPECT_EQ(irq_level(), 1);
            set(NV_PGRAPH + 0x144, 1 << 16);
            set(NV_PGRAPH + 0x148, 0);
            set(NV_PGRAPH + 0x100, NV_PGRAPH_INTR_CONTEXT_SWITCH);
            // Clearing releases the puller but leaves the line alone.
            line_after_clear = irq_level();
        });
        run({incr(1, 0, 1), H_KELVIN, incr(1, 0x1800, 1), 5});
        ASSERT_TRUE(delivered_reach(1));
        EXPECT_TRUE(h.answered());
    }
    EXPECT_EQ(trapped, 0u);
    EXPECT_EQ(line_after_clear, 1);
    EXPECT_EQ(rd(NV_PGRAPH + 0x100), 0u);
}

TEST_F(Nv2aHandshakeTest, NotifyTrapsTheMethod)
{
    engine_ready();
    uint32_t trap_addr = 0, trap_data = 0, source = 0;
    {
        GuestHandler h(this, NV_PGRAPH_INTR_ERROR, [&] {
            trap_addr = reg(NV_PGRAPH + 0x704);
            trap_data = reg(NV_PGRAPH + 0x708);
            source = reg(NV_PGRAPH + 0x108);
            set(NV_PGRAPH + 0x100, NV_PGRAPH_INTR_ERROR);
        });
        run({incr(3, 0, 1), H_KELVIN, incr(3, 0x100, 1), 0x1234, incr(3, 0x1800, 1), 9});
        ASSERT_TRUE(delivered_reach(2));
        EXPECT_TRUE(h.answered());
    }
    EXPECT_EQ(trap_addr, 0x100u | (3u << 16) | (0u << 20));
    EXPECT_EQ(trap_data, 0x1234u);
    EXPECT_EQ(source, 1u);
}

// The machine stops while the puller waits for the guest's answer to a
// notify: the entry and the one after it go back to the queue and through
// a saved state; started again, the entry waits for that answer instead
// of raising the interrupt a second time.
TEST_F(Nv2aHandshakeTest, PauseInANotifyGivesTheEntryBackAndOneAnswerLetsItGoOn)
{
    engine_ready();
    run({incr(3, 0, 1), H_KELVIN, incr(3, 0x100, 1), 0x1234, incr(3, 0x1800, 1), 9});
    ASSERT_TRUE(nv2a_wait_for([&] { return (rd(NV_PGRAPH + 0x100) & NV_PGRAPH_INTR_ERROR) != 0; }));
    pfifo_pause(d);
    const std::vector<Entry> given_back = {{0x100, 3, false, 0x1234}, {0x1800, 3, false, 9}};
    EXPECT_EQ(queued(), given_back);
    EXPECT_EQ(d->pgraph.resume_phase, NV2A_RESUME_NOTIFY_RAISED);

    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_nv2a, d, &bytes), 0);
    d->pgraph.resume_phase = NV2A_RESUME_NONE;
    ASSERT_TRUE(pfifo_load_words(d, {}));
    EXPECT_TRUE(queued().empty());
    // Loaded into a stopped machine, as a saved state is: a running one
    // starts the puller at the end of the load, and it would take the
    // queue before it is looked at.
    runstate_set(RUN_STATE_PAUSED);
    int loaded = vmstate_load_from_bytes(&vmstate_nv2a, d, bytes);
    runstate_set(RUN_STATE_RUNNING);
    ASSERT_EQ(loaded, 0);
    EXPECT_EQ(queued(), given_back);
    EXPECT_EQ(d->pgraph.resume_phase, NV2A_RESUME_NOTIFY_RAISED);

    pfifo_resume(d);
    {
        GuestHandler h(this, NV_PGRAPH_INTR_ERROR,
                       [&] { set(NV_PGRAPH + 0x100, NV_PGRAPH_INTR_ERROR); });
        EXPECT_TRUE(nv2a_wait_for([] {
            std::vector<Delivered> got = delivered_copy();
            return !got.empty() && got.back() == Delivered{3, 0x1800, 9};
        }));
        EXPECT_TRUE(h.answered());
    }
    EXPECT_EQ(rd(NV_PGRAPH + 0x100) & NV_PGRAPH_INTR_ERROR, 0u);
    EXPECT_EQ(rd(NV_PGRAPH + 0x708), 0x1234u);
    EXPECT_EQ(d->pgraph.resume_phase, NV2A_RESUME_NONE);
}

TEST_F(Nv2aHandshakeTest, FlipStallWaitsForTheReadIndex)
{
    engine_ready();
    // Write index 1 = read index 1, three buffers.
    wr(NV_PGRAPH + 0x710, (3u << 28) | (1u << 24) | (1u << 20));
    run({incr(1, 0, 1), H_KELVIN, incr(1, 0x130, 1), 0});
    EXPECT_TRUE(nv2a_wait_for([&] { return queued().empty(); }));
    {
        BigLockReleased unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(delivered_count(), 0u);
    wr(NV_PGRAPH + 0x71C, 2);
    EXPECT_TRUE(delivered_reach(1));
}

TEST_F(Nv2aHandshakeTest, TeardownEndsAStalledPuller)
{
    engine_ready(false);
    run({incr(1, 0, 1), H_KELVIN});
    EXPECT_TRUE(nv2a_wait_for(
        [&] { return (rd(NV_PGRAPH + 0x100) & NV_PGRAPH_INTR_CONTEXT_SWITCH) != 0; }));
    // Nobody answers: the fixture's teardown must still end the puller.
}

TEST_F(Nv2aHandshakeTest, MethodWithoutChannelIsDropped)
{
    engine_ready();
    run({incr(1, 0, 1), H_KELVIN});
    EXPECT_TRUE(nv2a_wait_for([&] {
        bool bound = false;
        engine_locked([&] { bound = d->pgraph.subchannels[1].bound_instance != 0; });
        return bound;
    }));
    wr(NV_PGRAPH + 0x144, 0);
    push_words(PB_BASE + 8, {incr(1, 0x1800, 1), 4});
    put(0, 16);
    EXPECT_TRUE(
        nv2a_wait_for([&] { return nv2a_limit_count(d, NV2A_LIMIT_CHANNEL_INVALID) == 1; }));
    EXPECT_EQ(delivered_count(), 0u);
}


// ---- Lockstep (record/replay) ----

// A device made while record/replay is on: its puller runs only in the
// main loop's turns.  The log is not on here, so a turn is a plain bottom
// half that main_loop_wait runs.
class Nv2aLockstepTest : public Nv2aFifoTest {
protected:
    void SetUp() override
    {
        replay_mode = REPLAY_MODE_RECORD;
        Nv2aFifoTest::SetUp();
        replay_mode = REPLAY_MODE_NONE;
        if (d) {
            ASSERT_TRUE(d->pfifo.lockstep);
        }
    }

    // Nothing happens between the main loop's turns, however long.
    void expect_no_progress_without_a_turn(size_t delivered_now)
    {
        {
            BigLockReleased unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        EXPECT_EQ(delivered_count(), delivered_now);
    }

    uint32_t notify_pending() { return rd(NV_PGRAPH + 0x100) & NV_PGRAPH_INTR_ERROR; }
};

TEST_F(Nv2aLockstepTest, TheQueueIsPulledInTheTurnAndTheTurnEndsWithIt)
{
    engine_ready();
    run({incr(1, 0, 1), H_KELVIN, incr(1, 0x1800, 2), 5, 6});
    EXPECT_EQ(queued().size(), 3u);
    expect_no_progress_without_a_turn(0);
    EXPECT_EQ(queued().size(), 3u);
    // The turn returns once the puller has run what was queued.
    main_loop_wait(true);
    EXPECT_EQ(delivered_copy(), (std::vector<Delivered>{{1, 0x1800, 5}, {1, 0x1804, 6}}));
    EXPECT_EQ(rd(NV_PFIFO + 0x1214), 0x10u);
}

// The notify's interrupt reaches the line when the turn ends, on the main
// loop; the guest's answer lets the puller go on only in the next turn.
// Stopped and started before the answer, the puller gives the entries back
// and the start asks for the turn that runs them again: the notify waits
// for the same answer.
class Nv2aLockstepNotify : public Nv2aLockstepTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Nv2aLockstepNotify, WaitsForItsAnswerAndThenForTheNextTurn)
{
    bool stop = GetParam();
    engine_ready();
    wr(NV_PGRAPH + 0x140, NV_PGRAPH_INTR_ERROR);
    wr(NV_PMC + 0x140, 1);
    run({incr(3, 0, 1), H_KELVIN, incr(3, 0x100, 1), 0x1234, incr(3, 0x1800, 1), 9});
    EXPECT_EQ(notify_pending(), 0u);
    EXPECT_EQ(irq_level(), 0);
    main_loop_wait(true);
    EXPECT_NE(notify_pending(), 0u);
    EXPECT_EQ(irq_level(), 1);
    const Delivered the_notify{3, 0x100, 0x1234};
    std::vector<Delivered> expected{the_notify};
    EXPECT_EQ(delivered_copy(), expected);

    if (stop) {
        pfifo_pause(d);
        EXPECT_EQ(queued(), (std::vector<Entry>{{0x100, 3, false, 0x1234}, {0x1800, 3, false, 9}}));
        pfifo_resume(d);
        main_loop_wait(true);
        // The method runs again and waits for the interrupt it raised.
        expected.push_back(the_notify);
        EXPECT_EQ(delivered_copy(), expected);
        EXPECT_NE(notify_pending(), 0u);
    }
    wr(NV_PGRAPH + 0x100, NV_PGRAPH_INTR_ERROR);
    expect_no_progress_without_a_turn(expected.size());
    main_loop_wait(true);
    expected.push_back({3, 0x1800, 9});
    EXPECT_EQ(delivered_copy(), expected);
    EXPECT_EQ(notify_pending(), 0u);
    EXPECT_EQ(rd(NV_PFIFO + 0x1214), 0x10u);
}

INSTANTIATE_TEST_SUITE_P(Answer, Nv2aLockstepNotify, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "AfterAStopAndStart" : "AtOnce";
                         });

} // namespace
