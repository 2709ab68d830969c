// The CPU base type: instance set-up, the base reset, the class defaults,
// the feature parser, the exit request and the dispatch helpers.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "cpus-fixture.h"
#include "exec/address-spaces.h"
#include "hw/zdev-core.h"
#include "sysemu/cpus.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

// Checks a CPU base type through toy vCPUs: what a new object holds, what reset, exit and
// interrupt calls change, what the class answers by default, and how creation, feature parsing and
// lookup fail. The tests share the big lock and the list of vCPUs: SetUp takes the lock and
// TearDown gives it back, so a test that drops it has to take it again before it ends. What add()
// creates is kept in cpus_ and deleted at the end, last one first, while an object made directly
// has to be released by its own test.
class CpuTypeTest : public testing::Test {
protected:
    void SetUp() override
    {
        cpus_test_init();
        zyva_mutex_lock_iothread();
    }

    void TearDown() override
    {
        // The list allows removal of the last vCPU only.
        while (!cpus_.empty()) {
            cpus_test_cpu_delete(cpus_.back());
            cpus_.pop_back();
        }
        zyva_mutex_unlock_iothread();
    }

    CpusTestCPU *add(const char *type = TYPE_CPUS_TEST_CPU)
    {
        cpus_.push_back(cpus_test_cpu_new(type, false));
        return cpus_.back();
    }

    std::vector<CpusTestCPU *> cpus_;
};

TEST_F(CpuTypeTest, FreshCpuHasNoIndexOneCoreOneThreadAndTheSystemMemory)
{
    // Made directly and not through add(), so cpu_index still has its initial -1 and the test has
    // to drop the reference itself.
    Object *obj = object_new(TYPE_CPUS_TEST_CPU);
    CPUState *cpu = CPU(obj);
    EXPECT_EQ(cpu->cpu_index, -1);
    EXPECT_EQ(cpu->nr_cores, 1);
    EXPECT_EQ(cpu->nr_threads, 1);
    EXPECT_EQ(object_property_get_link(obj, "memory", &error_abort),
              OBJECT(get_system_memory()));
    EXPECT_TRUE(DEVICE_GET_CLASS(obj)->categories & (1ul << DEVICE_CATEGORY_CPU));
    EXPECT_FALSE(DEVICE_GET_CLASS(obj)->user_creatable);
    object_unref(obj);
}

TEST_F(CpuTypeTest, ResetClearsTheRunStateAndCountsOnTheClass)
{
    CpusTestCPU *t = add();
    CPUState *cpu = &t->parent_obj;
    // Each field gets a value that differs from the one reset leaves, so the checks below can tell
    // a written field from an untouched one.
    cpu->interrupt_request = CPU_INTERRUPT_HARD;
    cpu->halted = 1;
    cpu->exception_index = 13;
    cpu->crash_occurred = true;
    cpu->cflags_next_tb = 0;
    // Both halves are set, 0xffff above and 0x0010 below, so a reset that cleared only the exit
    // half would be noticed.
    cpu->icount_decr.u32 = 0xffff0010;
    cpu->can_do_io = 0;
    cpu->mem_io_pc = 0x1234;

    cpu_reset(cpu);

    EXPECT_EQ(t->resets, 1);
    EXPECT_EQ(cpu->interrupt_request, 0u);
    EXPECT_EQ(cpu->halted, 0u);
    EXPECT_EQ(cpu->exception_index, -1);
    EXPECT_FALSE(cpu->crash_occurred);
    EXPECT_EQ(cpu->cflags_next_tb, UINT32_MAX);
    EXPECT_EQ(cpu->icount_decr.u32, 0u);
    EXPECT_EQ(cpu->can_do_io, 1u);
    EXPECT_EQ(cpu->mem_io_pc, 0u);
}

TEST_F(CpuTypeTest, ResetWithoutAClassResetChangesNothing)
{
    CpusTestCPU *t = add(TYPE_CPUS_TEST_CPU_NORESET);
    t->parent_obj.halted = 1;
    cpu_reset(&t->parent_obj);
    EXPECT_EQ(t->parent_obj.halted, 1u);
    EXPECT_EQ(t->resets, 0);
}

TEST_F(CpuTypeTest, ExitSetsTheRequestAndTheExitHalfOfTheCounter)
{
    CpusTestCPU *t = add();
    CPUState *cpu = &t->parent_obj;
    // The low half is filled first to show that cpu_exit leaves it alone: the whole word becomes
    // 0xffff1234, whose top bit is set.
    cpu->icount_decr.u16.low = 0x1234;
    cpu_exit(cpu);
    EXPECT_TRUE(cpu->exit_request.load());
    EXPECT_EQ(cpu->icount_decr.u16.high, 0xffff);
    EXPECT_EQ(cpu->icount_decr.u16.low, 0x1234);
    // What every block prologue reads: negative, so it leaves.
    EXPECT_LT(int32_t(cpu->icount_decr.u32), 0);
}

TEST_F(CpuTypeTest, InterruptSetsBitsAndResetInterruptClearsThemWithOrWithoutTheLock)
{
    CpusTestCPU *t = add();
    CPUState *cpu = &t->parent_obj;
    cpu_interrupt(cpu, CPU_INTERRUPT_HARD | CPU_INTERRUPT_NMI);
    EXPECT_EQ(cpu->interrupt_request, uint32_t(CPU_INTERRUPT_HARD | CPU_INTERRUPT_NMI));
    cpu_reset_interrupt(cpu, CPU_INTERRUPT_HARD);
    EXPECT_EQ(cpu->interrupt_request, uint32_t(CPU_INTERRUPT_NMI));

    // cpu_reset_interrupt has to leave the lock as it found it: it is called unlocked here and
    // must return unlocked. The lock is then taken again because TearDown releases it.
    zyva_mutex_unlock_iothread();
    cpu_reset_interrupt(cpu, CPU_INTERRUPT_NMI);
    EXPECT_FALSE(zyva_mutex_iothread_locked());
    zyva_mutex_lock_iothread();
    EXPECT_EQ(cpu->interrupt_request, 0u);
}

TEST_F(CpuTypeTest, ClassDefaults)
{
    CpusTestCPU *t = add();
    CPUState *cpu = &t->parent_obj;
    CPUClass *cc = CPU_GET_CLASS(cpu);

    // The default id is the vCPU's index, which is why the lookup by arch id can be tested with
    // cpu_index.
    EXPECT_EQ(cc->get_arch_id(cpu), cpu->cpu_index);
    EXPECT_FALSE(cpu_paging_enabled(cpu));
    EXPECT_FALSE(cc->virtio_is_big_endian(cpu));
    EXPECT_FALSE(cc->cpu_exec_interrupt(cpu, CPU_INTERRUPT_HARD));
    EXPECT_EQ(cc->adjust_watchpoint_address(cpu, 0x1235, 4), 0x1235u);
    EXPECT_EQ(cpu_write_elf64_note(nullptr, cpu, 1, nullptr), -1);
    EXPECT_EQ(cpu_write_elf32_note(nullptr, cpu, 1, nullptr), -1);
    EXPECT_EQ(cpu_write_elf64_zyvanote(nullptr, cpu, nullptr), 0);
    EXPECT_EQ(cpu_write_elf32_zyvanote(nullptr, cpu, nullptr), 0);
    EXPECT_EQ(cpu_get_crash_info(cpu), nullptr);
    uint8_t buf[8];
    EXPECT_EQ(cc->gdb_read_register(cpu, buf, 0), 0);

    Error *err = nullptr;
    cpu_get_memory_mapping(cpu, nullptr, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "Obtaining memory mappings is unsupported on this CPU.");
    error_free(err);
}

TEST_F(CpuTypeTest, CpuByArchIdFindsTheVcpuOrNothing)
{
    CpusTestCPU *a = add();
    CpusTestCPU *b = add();
    EXPECT_EQ(cpu_by_arch_id(a->parent_obj.cpu_index), &a->parent_obj);
    EXPECT_EQ(cpu_by_arch_id(b->parent_obj.cpu_index), &b->parent_obj);
    EXPECT_EQ(cpu_by_arch_id(12345), nullptr);
}

// The parser runs once per process, so one test holds every case.
TEST_F(CpuTypeTest, FeatureParserRegistersItemsUntilOneHasNoValue)
{
    // a=1 is registered, b has no value and ends the parse with the error, and c=2 is not reached,
    // so prop_c keeps 9.
    char text[] = "a=1,b,c=2";
    Error *err = nullptr;
    CPUClass *cc = CPU_CLASS(object_class_by_name(TYPE_CPUS_TEST_CPU));
    cc->parse_features(TYPE_CPUS_TEST_CPU, text, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "Expected key=value format, found b.");
    error_free(err);

    CpusTestCPU *t = add();
    EXPECT_EQ(t->prop_a, 1u);
    // Registered before the failing item only.
    EXPECT_EQ(t->prop_c, 9u);

    char again[] = "c=3";
    EXPECT_DEATH(cc->parse_features(TYPE_CPUS_TEST_CPU, again, nullptr), "cpu_globals_initialized");
}

TEST_F(CpuTypeTest, CreateReportsARealizeFailureAndExits)
{
    // The statement run in the child takes the big lock itself, so the hold from SetUp is given up
    // first and restored afterwards for TearDown.
    zyva_mutex_unlock_iothread();
    EXPECT_EXIT(
        {
            zyva_mutex_lock_iothread();
            cpu_create(TYPE_CPUS_TEST_CPU_BROKEN);
        },
        testing::ExitedWithCode(1), "test realize failure");
    zyva_mutex_lock_iothread();
}

TEST_F(CpuTypeTest, ClassByNameNeedsACpuTypeAndItsLookup)
{
    EXPECT_EQ(cpu_class_by_name("no-such-type", "x"), nullptr);
    EXPECT_EQ(cpu_class_by_name(TYPE_DEVICE, "x"), nullptr);
    EXPECT_DEATH(cpu_class_by_name(TYPE_CPUS_TEST_CPU, "x"), "class_by_name");
}

} // namespace
