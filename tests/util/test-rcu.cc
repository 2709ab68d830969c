// Read-copy-update: grace periods against readers, deferred callbacks, and
// readers racing a writer that swaps and frees a shared object.
#include "util/osdep.h"

#include "util/rcu.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <semaphore>
#include <thread>
#include <vector>

#include "util/main-loop.h"

#if !defined(ZYVA_TSAN) && !defined(__SANITIZE_THREAD__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#endif

namespace {

bool yield_until(const std::function<bool()> &pred, int budget = 10000000)
{
    for (int i = 0; i < budget; i++) {
        if (pred()) {
            return true;
        }
        std::this_thread::yield();
    }
    return pred();
}

// A registered reader thread that enters and leaves its read-side section
// (nested `depth` times) when told to.
class Reader {
public:
    explicit Reader(int depth = 1) : depth_(depth)
    {
        thread_ = std::thread([this] { run(); });
        registered_.acquire();
    }

    ~Reader()
    {
        if (thread_.joinable()) {
            quit_ = true;
            go_.release();
            thread_.join();
        }
    }

    // Returns once the reader is inside.
    void enter()
    {
        go_.release();
        done_.acquire();
    }

    // Leaves one nesting level; returns once it has.
    void leave_one()
    {
        go_.release();
        done_.acquire();
    }

    void leave()
    {
        for (int i = 0; i < depth_; i++) {
            leave_one();
        }
    }

    // The reader's own record, for looking at from outside.
    rcu_reader_data *record() const { return record_; }
    bool waited_for() const { return record_->waiting.load(); }

private:
    void run()
    {
        rcu_register_thread();
        record_ = &rcu_reader;
        registered_.release();
        go_.acquire();
        if (!quit_) {
            for (int i = 0; i < depth_; i++) {
                rcu_read_lock();
            }
            done_.release();
            for (int i = 0; i < depth_; i++) {
                go_.acquire();
                rcu_read_unlock();
                done_.release();
            }
        }
        rcu_unregister_thread();
    }

    int depth_;
    std::thread thread_;
    rcu_reader_data *record_ = nullptr;
    std::atomic<bool> quit_{false};
    std::binary_semaphore registered_{0}, go_{0}, done_{0};
};

// synchronize_rcu on its own thread.
class Writer {
public:
    Writer()
        : thread_([this] {
              synchronize_rcu();
              done_ = true;
          })
    {
    }
    ~Writer() { join(); }
    bool done() const { return done_; }
    void join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(RcuTest, GracePeriodWithNoReaderInsideEndsAtOnce)
{
    Reader idle;
    uint32_t before = rcu_gp_ctr.load();
    synchronize_rcu();
    // Both phases flipped: back to the same counter.
    EXPECT_EQ(rcu_gp_ctr.load(), before);
    EXPECT_EQ(before & RCU_GP_LOCKED, RCU_GP_LOCKED);
    EXPECT_FALSE(idle.waited_for());
}

TEST(RcuTest, NestedSectionsEndAtTheOutermostUnlock)
{
    rcu_read_lock();
    uint32_t ctr = rcu_reader.ctr;
    EXPECT_EQ(ctr, rcu_gp_ctr.load());
    rcu_read_lock();
    rcu_read_unlock();
    EXPECT_EQ(rcu_reader.ctr, ctr);
    rcu_read_unlock();
    EXPECT_EQ(rcu_reader.ctr, 0u);
    EXPECT_EQ(rcu_reader.depth, 0u);
}

TEST(RcuTest, AReaderInsideHoldsTheWriterUntilItsOutermostUnlock)
{
    Reader reader(2);
    reader.enter();
    Writer writer;
    // The writer marks the readers it waits for before it sleeps.
    ASSERT_TRUE(yield_until([&] { return reader.waited_for() || writer.done(); }));
    EXPECT_FALSE(writer.done());
    reader.leave_one();
    EXPECT_NE(reader.record()->ctr.load(), 0u);
    EXPECT_FALSE(writer.done());
    reader.leave_one();
    writer.join();
    EXPECT_TRUE(writer.done());
}

// A reader that entered during the first phase is old for the second; one
// that entered after the second flip is new and is not waited for.
TEST(RcuTest, ReadersThatEnterAfterTheLastFlipDoNotHoldTheWriter)
{
    Reader first, second, late;
    uint32_t start = rcu_gp_ctr.load();
    first.enter();
    Writer writer;
    ASSERT_TRUE(yield_until([&] { return first.waited_for(); }));
    ASSERT_EQ(rcu_gp_ctr.load(), start ^ RCU_GP_CTR);

    second.enter();
    first.leave();
    ASSERT_TRUE(yield_until([&] { return rcu_gp_ctr.load() == start && second.waited_for(); }));
    EXPECT_FALSE(writer.done());

    late.enter();
    second.leave();
    writer.join();
    EXPECT_TRUE(writer.done());
    EXPECT_NE(late.record()->ctr.load(), 0u);
    late.leave();
}

struct Probe {
    RcuHead rcu;
    std::atomic<bool> ran{false};
    std::atomic<bool> big_lock_held{false};
    std::atomic<bool> on_main_thread{true};
    pthread_t main_thread;
    std::binary_semaphore done{0};
};

void probe_cb(RcuHead *head)
{
    auto *p = container_of(head, Probe, rcu);
    p->big_lock_held = zyva_mutex_iothread_locked();
    p->on_main_thread = pthread_equal(pthread_self(), p->main_thread);
    p->ran = true;
    p->done.release();
}

TEST(RcuTest, CallbacksRunWithTheBigLockOnTheirOwnThread)
{
    Probe p;
    p.main_thread = pthread_self();
    call_rcu(&p.rcu, probe_cb);
    p.done.acquire();
    EXPECT_TRUE(p.ran);
    EXPECT_TRUE(p.big_lock_held);
    EXPECT_FALSE(p.on_main_thread);
    EXPECT_FALSE(zyva_mutex_iothread_locked());
}

TEST(RcuTest, ACallbackQueuedInsideASectionWaitsForItsEnd)
{
    Probe p;
    p.main_thread = pthread_self();
    Reader reader;
    reader.enter();
    call_rcu(&p.rcu, probe_cb);
    // The callback thread's grace period waits for the reader.
    ASSERT_TRUE(yield_until([&] { return reader.waited_for() || p.ran; }, 100000000));
    EXPECT_FALSE(p.ran);
    reader.leave();
    p.done.acquire();
    EXPECT_TRUE(p.ran);
}

TEST(RcuDeathTest, RegisteringInsideASectionAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            rcu_read_lock();
            rcu_register_thread();
        },
        "rcu_reader.ctr == 0");
}

// A second insertion would link the record to itself, and every later
// grace period would walk that loop forever.
TEST(RcuDeathTest, RegisteringTwiceAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(rcu_register_thread(), "!rcu_reader.registered");
}

TEST(RcuDeathTest, UnregisteringAnUnregisteredThreadAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            rcu_unregister_thread();
            rcu_unregister_thread();
        },
        "rcu_reader.registered");
}

TEST(RcuDeathTest, UnlockOutsideASectionAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(rcu_read_unlock(), "p_rcu_reader->depth != 0");
}

// Where the kernel offers the process-wide barrier, readers go without
// fences; the thread sanitizer does not model it, so its builds keep them.
TEST(RcuTest, ReadersGoWithoutFencesWhereTheKernelOffersTheBarrier)
{
#if defined(ZYVA_TSAN) || defined(__SANITIZE_THREAD__)
    EXPECT_TRUE(rcu_readers_fence.load());
#else
    const long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) ||
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        EXPECT_TRUE(rcu_readers_fence.load());
        GTEST_SKIP() << "no expedited process-wide barrier here";
    }
    EXPECT_FALSE(rcu_readers_fence.load());
#endif
}

// The two read sides: without fences (where the kernel barrier is there)
// and forced onto the full fences of the fall-back.
enum class ReadSide { FenceFree, Fenced };

class RcuReadSideTest : public testing::TestWithParam<ReadSide> {
protected:
    void SetUp() override
    {
        rcu_force_fences_for_testing(GetParam() == ReadSide::Fenced);
        if (GetParam() == ReadSide::Fenced) {
            ASSERT_TRUE(rcu_readers_fence.load());
        }
    }
    void TearDown() override { rcu_force_fences_for_testing(false); }
};

INSTANTIATE_TEST_SUITE_P(Modes, RcuReadSideTest,
                         testing::Values(ReadSide::FenceFree, ReadSide::Fenced),
                         [](const testing::TestParamInfo<ReadSide> &info) {
                             return info.param == ReadSide::Fenced ? "Fenced" : "FenceFree";
                         });

// A writer waiting for a reader in the middle of its section is woken by
// the reader's unlock in either mode.
TEST_P(RcuReadSideTest, AReaderLeavingWakesTheWaitingWriter)
{
    for (int round = 0; round < 20; round++) {
        Reader reader;
        reader.enter();
        Writer writer;
        ASSERT_TRUE(yield_until([&] { return reader.waited_for() || writer.done(); }));
        EXPECT_FALSE(writer.done());
        reader.leave();
        writer.join();
        EXPECT_TRUE(writer.done());
    }
}

// Readers keep dereferencing a shared object while a writer replaces it,
// freeing old copies alternately through call_rcu and at once after its own
// synchronize_rcu.  A copy freed under a reader shows as a bad magic value,
// or as a use after free under the sanitizer.
TEST_P(RcuReadSideTest, ReadersNeverSeeAFreedObject)
{
    struct Obj {
        RcuHead rcu;
        uint32_t magic;
        uint32_t serial;
    };
    constexpr uint32_t kAlive = 0xa11fe;
    constexpr int kReaders = 4, kReads = 200000, kSwaps = 2000;

    static std::atomic<int> freed;
    static std::counting_semaphore<kSwaps> all_freed{0};
    freed = 0;
    auto free_obj = [](Obj *o) {
        std::atomic_ref<uint32_t>(o->magic).store(0, std::memory_order_relaxed);
        delete o;
        if (++freed == kSwaps) {
            all_freed.release();
        }
    };
    static void (*free_fn)(Obj *) = free_obj;

    std::atomic<Obj *> shared{new Obj{{}, kAlive, 0}};
    std::atomic<bool> bad{false};
    std::atomic<bool> writer_done{false};

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++) {
        readers.emplace_back([&] {
            rcu_register_thread();
            uint32_t last = 0;
            // At least kReads, and on until the writer is done, so reads
            // overlap every swap.
            for (int r = 0; r < kReads || !writer_done; r++) {
                rcu_read_lock();
                Obj *o = shared.load(std::memory_order_acquire);
                if (o->serial < last) {
                    bad = true;
                }
                last = o->serial;
                // Hold on to the object a while, as real readers do.
                for (int k = 0; k < 64; k++) {
                    if (std::atomic_ref<uint32_t>(o->magic).load(std::memory_order_relaxed) !=
                        kAlive) {
                        bad = true;
                    }
                }
                rcu_read_unlock();
            }
            rcu_unregister_thread();
        });
    }

    for (uint32_t s = 1; s <= kSwaps; s++) {
        Obj *old = shared.exchange(new Obj{{}, kAlive, s}, std::memory_order_acq_rel);
        if (s % 2 == 0) {
            synchronize_rcu();
            free_fn(old);
        } else {
            call_rcu(&old->rcu, [](RcuHead *h) { free_fn(container_of(h, Obj, rcu)); });
        }
    }
    writer_done = true;
    for (auto &t : readers) {
        t.join();
    }
    all_freed.acquire();
    EXPECT_FALSE(bad);
    EXPECT_EQ(freed, kSwaps);
    delete shared.load();
}

} // namespace
