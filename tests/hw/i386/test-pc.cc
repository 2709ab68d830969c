// The PC machine base's CPU glue: the time-stamp counter, the CPU
// interrupt line and the acknowledge through a real 8259 pair, the x87
// error line on IRQ 13, the A20 line, and the APIC ids of the topology.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>

#include "exec/address-spaces.h"
#include "exec/ioport.h"
#include "hw/boards.h"
#include "hw/core/cpu.h"
#include "hw/hotplug.h"
#include "hw/i386/pc.h"
#include "hw/intc/i8259.h"
#include "isa-pic-fixture.h"
#include "sysemu/sysemu.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-fixture.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zom/object.h"

namespace {

// ---- Time-stamp counter ----

struct TscCase {
    int64_t ns;
    uint64_t tsc;
};

// Expected values from python3: ns * 733333333 // 10**9 in exact integers.
// The naive 64-bit product wraps from 2**64 / 733333333 ns, 25.15 s on.
constexpr TscCase tsc_cases[] = {
    {0, 0},
    {3, 2}, // 2.19999999 cycles
    {1000000000, 733333333},
    {25000000000, 18333333325},
    {25155000000, 18446999991}, // just past the 64-bit wrap (255917 wrapped)
    {25200000000, 18479999991},
    {3600000000000, 2639999998800},
    {315360000000000000, 231263999894880000}, // ten years
    {INT64_MAX, 6763806157285711579},
    {-5, 0}, // a time before the clock's start counts as 0
};

TEST(PcTsc, TheVirtualClockScalesTo733MHzWithoutWrapping)
{
    for (const TscCase &c : tsc_cases) {
        EXPECT_EQ(pc_tsc_of_ns(c.ns), c.tsc) << c.ns << " ns";
    }
}

TEST(PcTsc, TheCounterFollowsTheVirtualClock)
{
    CPUX86State env{};
    const int64_t before = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    const uint64_t tsc = pc_cpu_get_tsc(&env);
    const int64_t after = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    EXPECT_GE(tsc, pc_tsc_of_ns(before));
    EXPECT_LE(tsc, pc_tsc_of_ns(after));
}

// ---- APIC ids of the -smp topology ----

struct TopoCase {
    int cores, threads;
    unsigned index;
    uint32_t apic_id;
};

// Each level takes the bits its count needs: 3 cores take 2 bits, so the
// second socket starts at id 4, not 3.
constexpr TopoCase topo_cases[] = {
    {1, 1, 0, 0}, {1, 1, 3, 3}, {2, 2, 3, 3}, {2, 2, 5, 5},
    {3, 1, 2, 2}, {3, 1, 3, 4}, {3, 2, 5, 5}, {3, 2, 6, 8},
};

TEST(PcTopology, ApicIdsLeaveRoomForEachLevel)
{
    const int saved_cores = smp_cores;
    const int saved_threads = smp_threads;
    for (const TopoCase &c : topo_cases) {
        smp_cores = c.cores;
        smp_threads = c.threads;
        EXPECT_EQ(pc_apic_id_from_cpu_index(c.index), c.apic_id)
            << c.cores << " cores, " << c.threads << " threads, index " << c.index;
    }
    smp_cores = saved_cores;
    smp_threads = saved_threads;
}

// ---- CPU glue on a real CPU and 8259 pair; the machine types ----

// One 486 (no local APIC, as the boards' default CPU) on the x86 test
// machine (which also registers the types), whose hard-interrupt request
// the PC base's CPU line drives.  The 8259 pair of the fixture stays; each
// test re-initialises it and hands its output to the CPU line.
class PcBase : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        machine_ = new X86Machine(1 << 20, "486");
        cpu_ = X86_CPU(machine_->cs());
        cpu_line_ = pc_allocate_cpu_irq(nullptr);
        test_pic::connect_output(cpu_line_);
    }
    static void TearDownTestSuite()
    {
        test_pic::connect_output(nullptr);
        irq_free(cpu_line_);
        cpu_line_ = nullptr;
        delete machine_;
        machine_ = nullptr;
    }

    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        test_pic::clear();
        cpu_reset_interrupt(CPU(cpu_), CPU_INTERRUPT_HARD);
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    CPUX86State *env() { return &cpu_->env; }
    bool hard_requested()
    {
        return (std::atomic_ref<uint32_t>(CPU(cpu_)->interrupt_request).load() &
                CPU_INTERRUPT_HARD) != 0;
    }
    void set_isa_irq(int n, int level) { irq_set_level(test_pic::isa_irqs()[n], level); }

    static X86Machine *machine_;
    static IrqLine *cpu_line_;
    static X86CPU *cpu_;
};

X86Machine *PcBase::machine_;
IrqLine *PcBase::cpu_line_;
X86CPU *PcBase::cpu_;

TEST_F(PcBase, TheMasterOutputRaisesAndWithdrawsTheHardInterrupt)
{
    EXPECT_FALSE(hard_requested());
    set_isa_irq(4, 1);
    EXPECT_TRUE(hard_requested());
    // Masking the input withdraws the request before any acknowledge.
    cpu_outb(0x21, 0x10);
    EXPECT_FALSE(hard_requested());
    cpu_outb(0x21, 0x00);
    EXPECT_TRUE(hard_requested());
}

TEST_F(PcBase, TheAcknowledgeAnswersTheVectorOfTheRequestTaken)
{
    // Master vectors 0x08-0x0f, slave 0x70-0x77 (clear()).
    struct {
        int irq;
        int vector;
    } cases[] = {{0, 0x08}, {3, 0x0b}, {8, 0x70}, {10, 0x72}, {15, 0x77}};
    for (auto &c : cases) {
        test_pic::clear();
        set_isa_irq(c.irq, 1);
        EXPECT_TRUE(hard_requested()) << "IRQ " << c.irq;
        EXPECT_EQ(pc_cpu_get_pic_interrupt(env()), c.vector) << "IRQ " << c.irq;
        // Edge-triggered and acknowledged: nothing is left to request.
        EXPECT_FALSE(hard_requested()) << "IRQ " << c.irq;
        set_isa_irq(c.irq, 0);
    }
}

TEST_F(PcBase, TheHigherPriorityRequestIsAcknowledgedFirst)
{
    set_isa_irq(5, 1);
    set_isa_irq(1, 1);
    EXPECT_EQ(pc_cpu_get_pic_interrupt(env()), 0x09);
    EXPECT_TRUE(hard_requested());
    EXPECT_EQ(pc_cpu_get_pic_interrupt(env()), 0x0d);
    EXPECT_FALSE(hard_requested());
}

TEST_F(PcBase, WithoutAnInterruptControllerNothingIsAcknowledged)
{
    test_pic::NoPic no_pic;
    EXPECT_EQ(pc_cpu_get_pic_interrupt(env()), -1);
}

TEST_F(PcBase, TheX87ErrorLineIsIsaIrq13)
{
    pc_register_ferr_isa_irq(test_pic::isa_irqs());
    cpu_set_ferr(env());
    EXPECT_TRUE(hard_requested());
    // IRQ 13 is slave input 5.
    EXPECT_EQ(pc_cpu_get_pic_interrupt(env()), 0x75);
    pc_register_ferr_irq(nullptr);
    set_isa_irq(13, 0);
    // With no line registered the error reaches nobody.
    cpu_set_ferr(env());
    EXPECT_FALSE(hard_requested());
}

TEST_F(PcBase, TheA20LineGatesAddressBit20)
{
    IrqLine *a20 = pc_allocate_a20_line();
    irq_set_level(a20, 0);
    EXPECT_EQ(uint32_t(env()->a20_mask), 0xffefffffu);
    irq_set_level(a20, 1);
    EXPECT_EQ(env()->a20_mask, -1);
    irq_free(a20);
}

// ---- CPU slots and the CPU hot-plug handler ----

// A CPU plugs into the slot of its APIC id; topology ids it leaves unset
// come from the slot, ids that disagree with the slot are refused, and a
// taken slot refuses a second CPU.
TEST_F(PcBase, ACpuTakesTheSlotOfItsApicId)
{
    const int saved[] = {max_cpus, smp_cores, smp_threads};
    max_cpus = 4;
    smp_cores = 2;
    smp_threads = 1;
    Object *machine = object_new(MACHINE_TYPE_NAME("isapc"));
    MACHINE(machine)->cpu_type = PC_DEFAULT_CPU_TYPE;
    HotplugHandler *handler = HOTPLUG_HANDLER(machine);

    struct {
        uint32_t apic_id;
        int32_t core_id; // -1: unset
        const char *error;
        int32_t socket, core;
    } cases[] = {
        {1, -1, nullptr, 0, 1},
        {2, 0, nullptr, 1, 0},
        {2, 1, "property core-id: 1 doesn't match set apic-id 2 (core-id 0)", 0, 0},
        {9, -1, "Invalid CPU apic-id 9: no such CPU slot (max_cpus 4)", 0, 0},
    };
    for (auto &c : cases) {
        Object *obj = object_new(PC_DEFAULT_CPU_TYPE);
        X86CPU *cpu = X86_CPU(obj);
        cpu->apic_id = c.apic_id;
        cpu->core_id = c.core_id;
        Error *err = nullptr;
        hotplug_handler_pre_plug(handler, DEVICE(obj), &err);
        if (c.error) {
            ASSERT_NE(err, nullptr) << c.apic_id;
            EXPECT_STREQ(error_get_message(err), c.error);
            error_free(err);
        } else {
            EXPECT_EQ(err, nullptr) << c.apic_id;
            EXPECT_EQ(cpu->socket_id, c.socket) << c.apic_id;
            EXPECT_EQ(cpu->core_id, c.core) << c.apic_id;
            EXPECT_EQ(cpu->thread_id, 0) << c.apic_id;
        }
        object_unref(obj);
    }

    Object *first = object_new(PC_DEFAULT_CPU_TYPE);
    X86_CPU(first)->apic_id = 3;
    hotplug_handler_plug(handler, DEVICE(first), &error_abort);
    Object *second = object_new(PC_DEFAULT_CPU_TYPE);
    X86_CPU(second)->apic_id = 3;
    Error *err = nullptr;
    hotplug_handler_pre_plug(handler, DEVICE(second), &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "CPU with apic-id 3 exists");
    error_free(err);
    object_unref(second);
    object_unref(first);

    object_unref(machine);
    max_cpus = saved[0];
    smp_cores = saved[1];
    smp_threads = saved[2];
}

// ---- The machine types ----

TEST_F(PcBase, TheIsaPcIsTheDefaultMachineOnTheBase)
{
    ObjectClass *oc = object_class_by_name(MACHINE_TYPE_NAME("isapc"));
    ASSERT_NE(oc, nullptr);
    ASSERT_NE(object_class_dynamic_cast(oc, TYPE_PC_MACHINE), nullptr);
    MachineClass *mc = MACHINE_CLASS(oc);
    EXPECT_TRUE(mc->is_default);
    EXPECT_STREQ(mc->default_cpu_type, PC_DEFAULT_CPU_TYPE);
    EXPECT_EQ(mc->max_cpus, 1);
    EXPECT_TRUE(PC_MACHINE_CLASS(oc)->save_tsc_khz);
    EXPECT_NE(object_class_dynamic_cast(oc, "nmi"), nullptr);
    EXPECT_NE(object_class_dynamic_cast(oc, "hotplug-handler"), nullptr);
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name(TYPE_PC_MACHINE)));
}

} // namespace
