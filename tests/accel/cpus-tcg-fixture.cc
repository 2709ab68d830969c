#include "util/osdep.h"

#include "cpus-tcg-fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "exec/cpu-common.h"
#include "exec/exec-all.h"
#include "exec/memory.h"
#include "sysemu/sysemu.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "sysemu/tcg.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"

void cpus_tcg_init(bool multi_threaded)
{
    // Background threads run in every program: death tests re-execute.
    // (gtest restores its flags after every test.)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static std::once_flag once;
    std::call_once(once, [multi_threaded] {
        zyva_init_cpu_list();
        zyva_init_cpu_loop();
        module_call_init(MODULE_INIT_ZOM);
        // The clocks and timers that the kick timer uses.
        zyva_init_main_loop(&error_abort);
        zyva_mutex_lock_iothread();
        exec_memory_init();
        cpu_ticks_init();
        cpu_enable_ticks();
        zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
        zyva_mutex_unlock_iothread();
        // Room for every vCPU thread the program starts.
        max_cpus = 8;
        mttcg_enabled = multi_threaded;
        tcg_exec_init(1024 * 1024, &error_abort);
        tcg_allowed.store(true);
        toy_cpu_types_init();
    });
}

ToyVcpus::ToyVcpus()
{
    root_ = g_new0(MemoryRegion, 1);
    memory_region_init(root_, nullptr, "toy-root", UINT64_MAX);
    ram_ = g_new0(MemoryRegion, 1);
    memory_region_init_ram_nomigrate(ram_, nullptr, "toy-ram", 0x10000, &error_abort);
    memory_region_add_subregion(root_, 0, ram_);
    host_ = static_cast<uint8_t *>(memory_region_get_ram_ptr(ram_));
}

ToyVcpus::~ToyVcpus()
{
    while (!cpus.empty()) {
        remove_last();
    }
    // The regions stay: a view freed after a grace period may still look at
    // them.
}

void ToyVcpus::load(uint32_t addr, const std::vector<uint32_t> &words)
{
    // Straight into this machine's RAM (the host is little-endian like the
    // guest); no vCPU has translated code from it yet.
    g_assert(addr + words.size() * 4 <= 0x10000);
    memcpy(host_ + addr, words.data(), words.size() * 4);
}

uint32_t ToyVcpus::read32(uint32_t addr) const
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(host_ + addr)).load();
}

void ToyVcpus::map(uint32_t addr, MemoryRegion *mr)
{
    g_assert(addr >= 0x10000);
    memory_region_add_subregion(root_, addr, mr);
}

CPUState *ToyVcpus::add(uint32_t pc, uint32_t tvec)
{
    ToyCPU *toy = toy_cpu_new(root_, pc);
    toy->env.tvec = tvec;
    CPUState *cpu = CPU(toy);
    zyva_init_vcpu(cpu);
    cpus.push_back(cpu);
    return cpu;
}

void ToyVcpus::remove_last()
{
    CPUState *cpu = cpus.back();
    cpus.pop_back();
    cpu_remove_sync(cpu);
    toy_cpu_delete(reinterpret_cast<ToyCPU *>(cpu));
}

void ToyVcpus::run_for(int ms)
{
    for (int i = 0; i < ms; i++) {
        run_timers_unlocked();
    }
}

void ToyVcpus::run_timers_unlocked()
{
    zyva_mutex_unlock_iothread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    zyva_mutex_lock_iothread();
    zyva_clock_run_timers(ZYVA_CLOCK_VIRTUAL);
}

std::vector<uint32_t> toy_counting_loop(uint32_t base, uint32_t counter_addr)
{
    ToyAsm a(base);
    a.emit(TOY_LI, 1, 0, 0);
    a.label("loop");
    a.emit(TOY_ADDI, 1, 1, 1);
    a.emit(TOY_ST, 1, 0, int32_t(counter_addr));
    a.branch(TOY_J, 0, 0, "loop");
    return a.words();
}

namespace {

// A store to it stops the storing vCPU, then holds the vCPU in the callback
// until the test has the big lock.
struct SelfStopDevice {
    MemoryRegion mr{};
    std::atomic<int> stage{0};
};
constexpr int kSelfStopped = 1;
constexpr int kTestLocked = 2;
constexpr uint32_t kSelfStopAddr = 0x20000;

void self_stop_write(void *opaque, hwaddr, uint64_t, unsigned)
{
    auto *dev = static_cast<SelfStopDevice *>(opaque);
    cpu_stop_current();
    dev->stage.store(kSelfStopped);
    // Bounded, so that a failed test still lets the vCPU go.
    for (int i = 0; i < 10000 && dev->stage.load() != kTestLocked; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

const MemoryRegionOps self_stop_ops = {
    .write = self_stop_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

} // namespace

void expect_a_self_stopped_vcpu_paused_only_once_it_holds_the_big_lock(ToyVcpus &vcpus)
{
    // Mapped regions stay for the rest of the program (see ~ToyVcpus).
    // Never destroyed: the program's end must not free what a region
    // still names.
    static auto *devices = new std::deque<SelfStopDevice>;
    SelfStopDevice &dev = devices->emplace_back();
    memory_region_init_io(&dev.mr, nullptr, &self_stop_ops, &dev, "self-stop", 0x1000);
    memory_region_clear_global_locking(&dev.mr);
    vcpus.map(kSelfStopAddr, &dev.mr);

    ToyAsm a(0x1000);
    a.li32(1, kSelfStopAddr);
    a.emit(TOY_ST, 0, 1, 0);
    a.label("spin");
    a.branch(TOY_J, 0, 0, "spin");
    vcpus.load(0x1000, a.words());
    CPUState *cpu = vcpus.add(0x1000);
    resume_all_vcpus();
    ASSERT_TRUE(vcpus.wait_for([&] { return dev.stage.load() == kSelfStopped; }));

    dev.stage.store(kTestLocked);
    bool left = !cpu->running.load();
    for (int i = 0; i < 10000 && !left; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = !cpu->running.load();
    }
    ASSERT_TRUE(left) << "the vCPU never left generated code";
    EXPECT_TRUE(cpu->stopped);
    EXPECT_FALSE(all_vcpus_paused());

    pause_all_vcpus();
    EXPECT_TRUE(all_vcpus_paused());
}
