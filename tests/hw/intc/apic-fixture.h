// Two x86 CPUs with local APICs (ids 0 and 1) on the ztest virtual clock,
// for the tests of the local APIC and the I/O APIC.  The first CPU maps
// its APIC window at 0xfee00000; a register access reaches the APIC of the
// CPU that the access names (the test plays that CPU's thread by setting
// current_cpu).  Tests hold the big lock from SetUp to TearDown.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include "../core/zdev-test.h"
#include "../timer/timer-clock.h"
#include "exec/cpu-common.h"
#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/i386/apic_internal.h"
#include "target/i386/cpu-object.h"
#include "util/error.h"
#include "util/main-loop.h"

inline constexpr hwaddr APIC_BASE = 0xfee00000;

// Register offsets.
inline constexpr uint32_t APIC_ID = 0x020;
inline constexpr uint32_t APIC_VERSION = 0x030;
inline constexpr uint32_t APIC_TPR = 0x080;
inline constexpr uint32_t APIC_PPR = 0x0a0;
inline constexpr uint32_t APIC_EOI_REG = 0x0b0;
inline constexpr uint32_t APIC_LDR = 0x0d0;
inline constexpr uint32_t APIC_DFR = 0x0e0;
inline constexpr uint32_t APIC_SVR = 0x0f0;
inline constexpr uint32_t APIC_ESR = 0x280;
inline constexpr uint32_t APIC_ICR_LO = 0x300;
inline constexpr uint32_t APIC_ICR_HI = 0x310;
inline constexpr uint32_t APIC_LVT_TIMER_REG = 0x320;
inline constexpr uint32_t APIC_LVT_LINT0_REG = 0x350;
inline constexpr uint32_t APIC_TIMER_INITIAL = 0x380;
inline constexpr uint32_t APIC_TIMER_CURRENT = 0x390;
inline constexpr uint32_t APIC_TIMER_DIVIDE = 0x3e0;

class ApicFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (cpus_[0]) {
            return;
        }
        zdev_test_init();
        exec_memory_init();
        timer_clock_init();
        zyva_mutex_lock_iothread();
        for (int i = 0; i < 2; i++) {
            X86CPUOptions options;
            options.apic_id = uint32_t(i);
            cpus_[i] = x86_cpu_new("zyva32", get_system_memory(), &error_abort, options);
        }
        zyva_mutex_unlock_iothread();
    }

    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        for (int i = 0; i < 2; i++) {
            device_reset(DEVICE(cpus_[i]->lapic));
            // Software-enabled, spurious vector 0xff.
            write(i, APIC_SVR, 0x1ff);
            CPU(cpus_[i])->interrupt_request = 0;
        }
    }

    void TearDown() override
    {
        current_cpu = nullptr;
        zyva_mutex_unlock_iothread();
    }

    static APICCommonState *apic(int i) { return APIC_COMMON(cpus_[i]->lapic); }
    static CPUState *cpu(int i) { return CPU(cpus_[i]); }

    // A 32-bit register access by CPU i.
    static uint32_t read(int i, uint32_t offset)
    {
        current_cpu = cpu(i);
        const uint32_t v = ldl_le_phys(&address_space_memory, APIC_BASE + offset);
        current_cpu = nullptr;
        return v;
    }
    static void write(int i, uint32_t offset, uint32_t value)
    {
        current_cpu = cpu(i);
        stl_le_phys(&address_space_memory, APIC_BASE + offset, value);
        current_cpu = nullptr;
    }

    static bool irr_has(int i, int vector)
    {
        return (apic(i)->irr[vector >> 5] >> (vector & 31)) & 1;
    }
    static bool isr_has(int i, int vector)
    {
        return (apic(i)->isr[vector >> 5] >> (vector & 31)) & 1;
    }
    static bool tmr_has(int i, int vector)
    {
        return (apic(i)->tmr[vector >> 5] >> (vector & 31)) & 1;
    }
    static uint32_t requests(int i) { return cpu(i)->interrupt_request; }

    // Acknowledge on CPU i's own thread.
    static int acknowledge(int i)
    {
        current_cpu = cpu(i);
        const int v = apic_get_interrupt(cpus_[i]->lapic);
        current_cpu = nullptr;
        return v;
    }

    static inline X86CPU *cpus_[2];
};
