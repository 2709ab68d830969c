// A thread for a test vCPU that serves the work queued to it, as the
// thread of a running, halted or stopped vCPU does between blocks: what
// runs "on the vCPU's thread" in a test without an accelerator.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "hw/core/cpu.h"
#include "util/main-loop.h"
#include "util/thread.h"

// Gives `cpu` the thread while it lives; the vCPU has none again after.
class ServingThread {
public:
    // The caller holds the big lock.
    explicit ServingThread(CPUState *cpu) : cpu_(cpu)
    {
        zyva_thread_create(&thread_, "test-vcpu", serve, this, ZYVA_THREAD_JOINABLE);
        cpu->thread = &thread_;
        cpu->created.store(true, std::memory_order_release);
    }
    ~ServingThread()
    {
        quit_.store(true);
        zyva_mutex_unlock_iothread();
        zyva_thread_join(&thread_);
        zyva_mutex_lock_iothread();
        cpu_->created.store(false, std::memory_order_release);
        cpu_->thread = nullptr;
    }
    ServingThread(const ServingThread &) = delete;
    ServingThread &operator=(const ServingThread &) = delete;

private:
    static void *serve(void *arg)
    {
        auto *self = static_cast<ServingThread *>(arg);
        while (!self->quit_.load()) {
            zyva_mutex_lock_iothread();
            process_queued_cpu_work(self->cpu_);
            zyva_mutex_unlock_iothread();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }

    CPUState *cpu_;
    ZyvaThread thread_{};
    std::atomic<bool> quit_{false};
};
