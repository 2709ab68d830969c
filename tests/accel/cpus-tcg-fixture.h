// Toy vCPUs on real vCPU threads under the translator: RAM at guest
// address 0 shared by every vCPU, and helpers that start, stop and remove
// them.  One thread model per test program (the code buffer is split for
// it when the first vCPU starts).
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <vector>

#include "sysemu/cpus.h"
#include "toy/toy-asm.h"
#include "toy/toy-cpu.h"
#include "util/main-loop.h"

// Object types, the memory system, guest ticks and the translator; the
// thread model (multi-threaded or round-robin) must be chosen before.
void cpus_tcg_init(bool multi_threaded);

class ToyVcpus {
  public:
    // The caller holds the big lock in every method.
    ToyVcpus();
    ~ToyVcpus();
    ToyVcpus(const ToyVcpus &) = delete;
    ToyVcpus &operator=(const ToyVcpus &) = delete;

    // Before the vCPUs that run it start.
    void load(uint32_t addr, const std::vector<uint32_t> &words);
    uint32_t read32(uint32_t addr) const;
    // Maps a region above RAM, before the vCPUs that reach it start; it
    // stays mapped with the machine's other regions.
    void map(uint32_t addr, MemoryRegion *mr);
    // A vCPU starting at pc, on its thread, stopped until resumed.
    CPUState *add(uint32_t pc, uint32_t tvec = 0);
    // Removes the last vCPU added: off its thread, then unrealized.
    void remove_last();

    // Polls pred with the big lock released, running the virtual-clock
    // timers as the main loop would, for at most about 10 s.
    template <typename Pred> bool wait_for(Pred pred);
    // The same for about ms milliseconds, whatever happens.
    void run_for(int ms);

    std::vector<CPUState *> cpus;

  private:
    void run_timers_unlocked();
    MemoryRegion *root_;
    MemoryRegion *ram_;
    uint8_t *host_;
};

template <typename Pred> bool ToyVcpus::wait_for(Pred pred)
{
    for (int i = 0; i < 10000; i++) {
        if (pred()) {
            return true;
        }
        run_timers_unlocked();
    }
    return pred();
}

// A program that counts in r1 and stores the count to counter_addr forever.
std::vector<uint32_t> toy_counting_loop(uint32_t base, uint32_t counter_addr);

// A vCPU stops itself from a device callback run without the big lock (as
// a guest resets the board); while the test holds the big lock, the vCPU's
// thread leaves generated code and waits for the lock.  It must not count
// as paused before it has the lock: a reset made then races the end of its
// block.  Expects that, then a pause that completes.  With the big lock
// held; the program runs at 0x1000.
void expect_a_self_stopped_vcpu_paused_only_once_it_holds_the_big_lock(ToyVcpus &vcpus);

// Each test with the big lock held and a fresh set of toy vCPUs on the
// thread model of the program.
template <bool MultiThreaded> class ToyVcpusTest : public testing::Test {
protected:
    void SetUp() override
    {
        cpus_tcg_init(MultiThreaded);
        zyva_mutex_lock_iothread();
        vcpus_ = new ToyVcpus();
    }

    void TearDown() override
    {
        delete vcpus_;
        zyva_mutex_unlock_iothread();
    }

    // Two vCPUs counting to 0x200 and 0x204, running until the second has
    // counted; returns the second, for a test that removes it, or null
    // (with a failure) when it never counts.
    CPUState *run_two_counters()
    {
        vcpus_->load(0x1000, toy_counting_loop(0x1000, 0x200));
        vcpus_->load(0x2000, toy_counting_loop(0x2000, 0x204));
        vcpus_->add(0x1000);
        CPUState *second = vcpus_->add(0x2000);
        resume_all_vcpus();
        if (!vcpus_->wait_for([&] { return vcpus_->read32(0x204) > 0; })) {
            ADD_FAILURE() << "the second vCPU never counted";
            return nullptr;
        }
        return second;
    }

    // Once the second is removed, the first still counts and the second's
    // count stays where it was.
    void expect_only_the_first_counts()
    {
        uint32_t frozen_second = vcpus_->read32(0x204);
        uint32_t first_count = vcpus_->read32(0x200);
        EXPECT_TRUE(vcpus_->wait_for([&] { return vcpus_->read32(0x200) > first_count + 1000; }));
        EXPECT_EQ(vcpus_->read32(0x204), frozen_second);
    }

    ToyVcpus *vcpus_ = nullptr;
};
