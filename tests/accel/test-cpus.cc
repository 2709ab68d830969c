// vCPU threads without the translator (the dummy thread of an accelerator
// that runs no guest code), work run on them, their pause, resume and
// removal, the machine's stop and start with its events and notifications,
// the translator's thread model option and the fatal hardware error.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <string>
#include <thread>
#include <vector>

#include "cpus-fixture.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "machine-run-state.h"
#include "sysemu/runstate.h"
#include "sysemu/tcg.h"
#include "thread-name.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/oslib.h"
#include "zapi/zmp-event.h"
#include "zapi-gen/zapi-events.h"
#include "zapi/util.h"

namespace {

// The emitter gets no opaque pointer, so the event names land in a file-level vector. SetUp
// empties it, and tests compare the whole vector, so an extra or reordered event fails them.
std::vector<std::string> events;

// Keeps just the event's name, looked up from its number, so that tests can compare with strings
// such as "STOP"; the event's data is ignored.
void record_event(int event, ZDict *dict, Error **errp)
{
    events.push_back(zapi_enum_lookup(&ZapiEvent_lookup, event));
}

// The defaulted comparison lets EXPECT_EQ match whole vectors: {0, RUN_STATE_PAUSED} is a stop
// into the paused state, {1, RUN_STATE_RUNNING} a start.
struct Notification {
    int running;
    RunState state;
    bool operator==(const Notification &) const = default;
};
std::vector<Notification> notifications;

void record_state(void *opaque, int running, RunState state)
{
    notifications.push_back({running, state});
}

// A test body runs with the big lock held, from SetUp to TearDown. A test that gives the lock up
// must take it back before it ends, since TearDown unlocks it.
class CpusTest : public testing::Test {
protected:
    void SetUp() override
    {
        cpus_test_init();
        zmp_event_set_emitter(record_event);
        zyva_mutex_lock_iothread();
        entry_ = zyva_add_vm_change_state_handler(record_state, nullptr);
        events.clear();
        notifications.clear();
    }

    // The vCPUs go first, with the big lock still held. The state handler goes before the machine
    // is set running again, so nothing from that reset reaches record_state.
    void TearDown() override
    {
        while (!cpus_.empty()) {
            cpus_test_cpu_delete(cpus_.back());
            cpus_.pop_back();
        }
        zyva_del_vm_change_state_handler(entry_);
        // The machine counts as running between tests.
        test_machine_set_running();
        zyva_mutex_unlock_iothread();
        zmp_event_set_emitter(nullptr);
    }

    // Returns the CPUState embedded in the new test vCPU. The fixture keeps the outer object in
    // cpus_ and deletes it in TearDown, so tests must not free what they get.
    CPUState *add()
    {
        cpus_.push_back(cpus_test_cpu_new());
        return &cpus_.back()->parent_obj;
    }

    std::vector<CpusTestCPU *> cpus_;
    VMChangeStateEntry *entry_ = nullptr;
};

struct ThreadSeen {
    int tid;
    CPUState *current;
    bool big_lock;
    bool in_vcpu_thread;
};

// Runs as a work item on the vCPU's thread and writes through host_ptr, so the ThreadSeen there
// must outlive the item.
void note_thread(CPUState *cpu, RunOnCpuData d)
{
    auto *seen = static_cast<ThreadSeen *>(d.host_ptr);
    seen->tid = zyva_get_thread_id();
    seen->current = current_cpu;
    seen->big_lock = zyva_mutex_iothread_locked();
    seen->in_vcpu_thread = zyva_in_vcpu_thread();
}

// The checks follow add() without any wait: the thread must have reported itself created, with its
// id set, by the time add() returns.
TEST_F(CpusTest, VcpuStartsStoppedOnItsOwnNamedThread)
{
    CPUState *cpu = add();
    EXPECT_TRUE(cpu->created.load());
    EXPECT_TRUE(cpu->stopped);
    EXPECT_TRUE(cpu_is_stopped(cpu));
    EXPECT_NE(cpu->thread_id, zyva_get_thread_id());
    EXPECT_EQ(thread_name(cpu->thread_id), "CPU " + std::to_string(cpu->cpu_index) + "/DUMMY");
    EXPECT_FALSE(zyva_cpu_is_self(cpu));
    EXPECT_FALSE(zyva_in_vcpu_thread());
    // Its address space 0 is the memory root.
    EXPECT_EQ(cpu->num_ases, 1);
    EXPECT_NE(cpu->as, nullptr);
}

TEST_F(CpusTest, RunOnCpuRunsOnTheVcpuThreadWithTheBigLockAndWaits)
{
    CPUState *cpu = add();
    ThreadSeen seen{};
    // The item sees the big lock held on its own thread although this thread held it at the call,
    // so run_on_cpu has to give it up while it waits. As it waits, seen can live on the stack.
    run_on_cpu(cpu, note_thread, RunOnCpuData{.host_ptr = &seen});
    EXPECT_EQ(seen.tid, cpu->thread_id);
    EXPECT_EQ(seen.current, cpu);
    EXPECT_TRUE(seen.big_lock);
    EXPECT_TRUE(seen.in_vcpu_thread);
    // The caller holds the big lock again.
    EXPECT_TRUE(zyva_mutex_iothread_locked());
}

TEST_F(CpusTest, AsyncAndSafeWorkRunOnTheVcpuThread)
{
    CPUState *cpu = add();
    ThreadSeen async_seen{}, safe_seen{};
    async_run_on_cpu(cpu, note_thread, RunOnCpuData{.host_ptr = &async_seen});
    async_safe_run_on_cpu(cpu, note_thread, RunOnCpuData{.host_ptr = &safe_seen});
    // The async item needs the big lock, which this thread holds: a plain loop here would keep it
    // from ever running.
    ASSERT_TRUE(cpus_test_wait_unlocked([&] { return safe_seen.tid != 0; }));
    EXPECT_EQ(async_seen.tid, cpu->thread_id);
    EXPECT_TRUE(async_seen.big_lock);
    EXPECT_EQ(safe_seen.tid, cpu->thread_id);
    // Exclusive work runs without the big lock.
    EXPECT_FALSE(safe_seen.big_lock);
}

// The queuing thread holds no lock: its wake-up must not fall between the
// vCPU thread's look at its queue and its sleep.
TEST_F(CpusTest, WorkQueuedWithoutTheBigLockAlwaysWakesTheSleepingVcpu)
{
    CPUState *cpu = add();
    // Static because the captureless work function can't reach a local of the test. It outlives
    // the test body, hence the explicit reset for a repeated run.
    static std::atomic<int> done;
    done.store(0);
    bool all_ran = true;
    // The work items take the big lock on the vCPU thread, so holding it across the join would
    // block them all.
    zyva_mutex_unlock_iothread();
    std::thread producer([&] {
        // One item at a time: the next is queued as soon as the last has run, just when the vCPU
        // thread is heading back to sleep. Many rounds are needed to hit that short window.
        for (int i = 1; i <= 2000 && all_ran; i++) {
            async_run_on_cpu(cpu, [](CPUState *, RunOnCpuData) { done++; }, RunOnCpuData{});
            // A lost wake-up would otherwise hang the test. If item 37 never runs, done stays at
            // 36, the loop ends after five seconds and the message names work 37.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (done.load() < i) {
                if (std::chrono::steady_clock::now() > deadline) {
                    all_ran = false;
                    break;
                }
            }
        }
    });
    producer.join();
    zyva_mutex_lock_iothread();
    EXPECT_TRUE(all_ran) << "work " << done.load() + 1 << " was not run";
    EXPECT_EQ(done.load(), 2000);
}

TEST_F(CpusTest, ResumeAndPauseAllVcpus)
{
    CPUState *a = add();
    CPUState *b = add();
    resume_all_vcpus();
    EXPECT_FALSE(a->stopped);
    EXPECT_FALSE(b->stopped);
    EXPECT_FALSE(all_vcpus_paused());
    pause_all_vcpus();
    EXPECT_TRUE(all_vcpus_paused());
    EXPECT_TRUE(a->stopped && b->stopped);
    // stop is the request and stopped the outcome: once the pause is complete, no request may be
    // left over.
    EXPECT_FALSE(a->stop || b->stop);
    // Paused vCPUs still run work.
    ThreadSeen seen{};
    run_on_cpu(b, note_thread, RunOnCpuData{.host_ptr = &seen});
    EXPECT_EQ(seen.tid, b->thread_id);
}

TEST_F(CpusTest, PauseFromAVcpuThreadStopsThatVcpuAtOnce)
{
    CPUState *cpu = add();
    resume_all_vcpus();
    // Starts false, so that true can come just from the lambda, which reads the flag right after
    // pause_all_vcpus, still on the vCPU's own thread.
    bool stopped_inside = false;
    run_on_cpu(
        cpu,
        [](CPUState *c, RunOnCpuData d) {
            pause_all_vcpus();
            *static_cast<bool *>(d.host_ptr) = c->stopped;
        },
        RunOnCpuData{.host_ptr = &stopped_inside});
    EXPECT_TRUE(stopped_inside);
    EXPECT_TRUE(all_vcpus_paused());
}

TEST_F(CpusTest, RemoveSyncJoinsTheThread)
{
    CPUState *cpu = add();
    resume_all_vcpus();
    // Read before the removal, while the thread still exists; it is needed afterwards to look for
    // the thread's entry.
    int tid = cpu->thread_id;
    cpu_remove_sync(cpu);
    EXPECT_FALSE(cpu->created.load());
    EXPECT_EQ(cpu->thread, nullptr);
    // The thread is gone.  The kernel wakes the joiner as the thread exits,
    // a little before it drops the thread's entry: wait for that, bounded.
    std::string entry = "/proc/self/task/" + std::to_string(tid) + "/comm";
    // At most 1000 sleeps of 10 ms, so about 10 seconds, and none if the entry is already gone.
    for (int i = 0; i < 1000 && std::ifstream(entry).good(); i++) {
        g_usleep(10000);
    }
    EXPECT_FALSE(std::ifstream(entry).good());
}

TEST_F(CpusTest, VmStopPausesNotifiesAndSendsStopThenVmStartResumes)
{
    CPUState *cpu = add();
    vm_start();
    // Running already and nothing asked for: no event, nothing resumed.
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(cpu->stopped);
    // vm_start left the vCPU stopped, so it is resumed by hand to give the vm_stop below something
    // to pause.
    resume_all_vcpus();

    EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
    EXPECT_EQ(runstate_get(), RUN_STATE_PAUSED);
    EXPECT_TRUE(cpu->stopped);
    EXPECT_EQ(events, (std::vector<std::string>{"STOP"}));
    EXPECT_EQ(notifications, (std::vector<Notification>{{0, RUN_STATE_PAUSED}}));

    // Stopping a stopped machine only flushes.
    EXPECT_EQ(vm_stop(RUN_STATE_DEBUG), 0);
    EXPECT_EQ(events.size(), 1u);

    vm_start();
    EXPECT_TRUE(runstate_is_running());
    EXPECT_FALSE(cpu->stopped);
    EXPECT_EQ(events, (std::vector<std::string>{"STOP", "RESUME"}));
    // Two entries for three changes asked for: the second vm_stop, on the stopped machine,
    // notified nobody.
    EXPECT_EQ(notifications,
              (std::vector<Notification>{{0, RUN_STATE_PAUSED}, {1, RUN_STATE_RUNNING}}));
}

TEST_F(CpusTest, VmStopOnAVcpuThreadOnlyRequestsTheStop)
{
    CPUState *cpu = add();
    resume_all_vcpus();
    // Not a value the test expects, so 0 proves that vm_stop ran and returned on the vCPU thread.
    int result = -1;
    run_on_cpu(
        cpu, [](CPUState *, RunOnCpuData d) { *static_cast<int *>(d.host_ptr) = vm_stop(RUN_STATE_PAUSED); },
        RunOnCpuData{.host_ptr = &result});
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(runstate_is_running());
    EXPECT_TRUE(cpu->stopped);
    EXPECT_TRUE(events.empty());

    // vm_start finds the request: management sees the stop and the resume,
    // and nothing is resumed.
    vm_start();
    EXPECT_EQ(events, (std::vector<std::string>{"STOP", "RESUME"}));
    EXPECT_TRUE(cpu->stopped);
    EXPECT_TRUE(notifications.empty());
    RunState st;
    // vm_start has used up the request; one left pending would stop the machine later.
    EXPECT_FALSE(zyva_vmstop_requested(&st));
}

TEST_F(CpusTest, ForceStateOnAStoppedMachineSetsTheState)
{
    add();
    EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
    EXPECT_EQ(vm_stop_force_state(RUN_STATE_FINISH_MIGRATE), 0);
    EXPECT_EQ(runstate_get(), RUN_STATE_FINISH_MIGRATE);
    // Still the one notification from vm_stop: forcing the state of a stopped machine changes it
    // without telling the handlers.
    EXPECT_EQ(notifications.size(), 1u);
    // Running: the same as vm_stop.
    vm_start();
    EXPECT_EQ(vm_stop_force_state(RUN_STATE_PAUSED), 0);
    EXPECT_EQ(runstate_get(), RUN_STATE_PAUSED);
    EXPECT_EQ(events, (std::vector<std::string>{"STOP", "RESUME", "STOP"}));
}

TEST_F(CpusTest, ShutdownStopsWithoutTheStopEvent)
{
    add();
    EXPECT_EQ(vm_shutdown(), 0);
    EXPECT_EQ(runstate_get(), RUN_STATE_SHUTDOWN);
    // Just the event is left out; the handlers still hear of the stop, as the next check shows.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(notifications, (std::vector<Notification>{{0, RUN_STATE_SHUTDOWN}}));
}

TEST_F(CpusTest, IdlePredicates)
{
    CPUState *cpu = add();
    auto *t = reinterpret_cast<CpusTestCPU *>(cpu);
    // Stopped: idle.
    EXPECT_TRUE(cpu_thread_is_idle(cpu));
    EXPECT_FALSE(cpu_can_run(cpu));
    // The fields are set by hand, one condition at a time, while the test holds the big lock.
    // Neither stopped nor halted: the vCPU can run and is not idle.
    cpu->stopped = false;
    EXPECT_TRUE(cpu_can_run(cpu));
    EXPECT_FALSE(cpu_thread_is_idle(cpu));
    cpu->halted = 1;
    EXPECT_TRUE(cpu_thread_is_idle(cpu));
    // Pending work outweighs halted: the same halted vCPU no longer counts as idle.
    t->has_work.store(true);
    EXPECT_FALSE(cpu_thread_is_idle(cpu));
    t->has_work.store(false);
    // The machine's state counts as well: cpu->stopped is still false here, yet the vCPU is taken
    // as stopped.
    runstate_set(RUN_STATE_PAUSED);
    EXPECT_TRUE(cpu_is_stopped(cpu));
    EXPECT_FALSE(cpu_can_run(cpu));
    runstate_set(RUN_STATE_RUNNING);
    cpu->halted = 0;
    cpu->stopped = true;
}

TEST(CpusThreadModel, ThreadOption)
{
    struct Case {
        const char *value;
        int icount;
        const char *error;
        bool mttcg;
    } cases[] = {
        {nullptr, 0, nullptr, false},
        {nullptr, 1, nullptr, false},
        {"single", 0, nullptr, false},
        {"multi", 1, "No MTTCG when icount is enabled", false},
        {"multi", 0, nullptr, true},
        {"many", 0, "Invalid 'thread' setting many", false},
    };
    for (const Case &c : cases) {
        // Cleared for each case, or the true left by "multi" without icount would carry over into
        // "many", which expects false.
        mttcg_enabled = false;
        use_icount.store(c.icount);
        Error *err = nullptr;
        zyva_tcg_configure_thread(c.value, &err);
        if (c.error) {
            ASSERT_NE(err, nullptr) << c.value;
            EXPECT_STREQ(error_get_message(err), c.error);
            error_free(err);
        } else {
            EXPECT_EQ(err, nullptr);
        }
        EXPECT_EQ(mttcg_enabled, c.mttcg) << (c.value ? c.value : "(none)");
    }
    // Both are globals of the process, so they are put back for the tests that run after this one.
    use_icount.store(0);
    mttcg_enabled = false;
}

TEST(CpusThreadModel, MultiWarnsThatTheGuestIsNotConverted)
{
    testing::internal::CaptureStderr();
    // With error_abort an error would end the process, so this also shows that the message is a
    // warning and the option is accepted.
    zyva_tcg_configure_thread("multi", &error_abort);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("Guest not yet converted to MTTCG - you may get unexpected results"));
    mttcg_enabled = false;
}

TEST_F(CpusTest, HardwareErrorDumpsEveryVcpuInListOrderAndAborts)
{
    add();
    add();
    // The dying statement takes the big lock itself, so it must be free here. That happens in a
    // child process, so this one takes the lock again afterwards for TearDown.
    zyva_mutex_unlock_iothread();
    EXPECT_DEATH(
        {
            zyva_mutex_lock_iothread();
            hw_error("bad register %d", 7);
        },
        "zyva: hardware error: bad register 7\nCPU #0:\n.*CPU #1:\n");
    zyva_mutex_lock_iothread();
}

} // namespace
