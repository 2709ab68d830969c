// Choosing the accelerator from the machine's "accel" option: the order of
// the list, the messages of unavailable, failing and missing accelerators,
// the name length limit, and the accelerators of this build.
//
// configure_accelerator runs once per process and may exit, so each case
// runs in a child process and is judged by its exit status and output.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "hw/boards.h"
#include "hw/core/cpu.h"
#include "sysemu/accel.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/tcg.h"
#include "sysemu/ztest.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-misc.h"

namespace {

// Start-up's "machine" group as far as the accelerator choice reads it.
ZyvaOptsList test_machine_opts = {
    .name = "machine",
    .implied_opt_name = "type",
    .merge_lists = true,
    .head = {},
    .desc = {{}},
};

std::atomic<bool> failing_allowed{false};
std::atomic<bool> unavailable_allowed{false};
std::atomic<bool> nine_allowed{false};

// Starts with -ENODEV, as a hardware accelerator without its driver does.
int failing_init(Machine *ms)
{
    return -ENODEV;
}

int unavailable()
{
    return 0;
}

int nine_init(Machine *ms)
{
    return 0;
}

template <const char *Name, int (*Init)(Machine *), std::atomic<bool> *Allowed,
          int (*Available)() = nullptr>
void test_accel_class_init(ObjectClass *oc, void *data)
{
    AccelClass *ac = ACCEL_CLASS(oc);
    ac->name = Name;
    ac->init_machine = Init;
    ac->allowed = Allowed;
    ac->available = Available;
}

constexpr char failing_name[] = "FAILING";
constexpr char unavailable_name[] = "Unavailable";
constexpr char nine_name[] = "Nine";

const TypeRegistration test_accel_types[] = {
    {.name = "failing-accel",
     .parent = TYPE_ACCEL,
     .class_init = test_accel_class_init<failing_name, failing_init, &failing_allowed>},
    {.name = "unavail-accel",
     .parent = TYPE_ACCEL,
     .class_init =
         test_accel_class_init<unavailable_name, nine_init, &unavailable_allowed, unavailable>},
    // The longest name that survives the 10-byte name buffer.
    {.name = "abcdefghi-accel",
     .parent = TYPE_ACCEL,
     .class_init = test_accel_class_init<nine_name, nine_init, &nine_allowed>},
    // A type with an accelerator's name that is not one.
    {.name = "plain-accel", .parent = TYPE_OBJECT},
};

void setup_process()
{
    static bool done = [] {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        module_call_init(MODULE_INIT_ZOM);
        for (const TypeRegistration &t : test_accel_types) {
            type_register_static(&t);
        }
        zyva_add_opts(&test_machine_opts);
        EXPECT_EQ(zyva_init_main_loop(&error_abort), 0);
        return true;
    }();
    (void)done;
}

// Runs configure_accelerator with the option (null: none) and reports
// which accelerator is in use by the exit status: 10 tcg, 11 ztest, 12
// the nine-character test accelerator.
[[noreturn]] void choose(const char *accel)
{
    setup_process();
    if (accel) {
        zyva_opts_set(&test_machine_opts, nullptr, "accel", accel, &error_abort);
    }
    auto *ms = g_new0(Machine, 1);
    zyva_mutex_lock_iothread();
    configure_accelerator(ms);
    fflush(stdout);
    if (!ms->accelerator) {
        exit(3);
    }
    if (tcg_enabled()) {
        exit(10);
    }
    if (ztest_enabled()) {
        exit(use_icount.load() == 1 && icount_shift.load() == 0 ? 11 : 4);
    }
    if (nine_allowed.load()) {
        exit(12);
    }
    exit(5);
}

class AccelTest : public ::testing::Test {
protected:
    // Background threads run in every program: death tests re-execute.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// configure_accelerator without an exit, for tests that go on.
void choose_quietly(const char *accel)
{
    setup_process();
    zyva_opts_set(&test_machine_opts, nullptr, "accel", accel, &error_abort);
    zyva_mutex_lock_iothread();
    configure_accelerator(g_new0(Machine, 1));
}

TEST_F(AccelTest, WithoutTheOptionTheTranslatorStarts)
{
    EXPECT_EXIT(choose(nullptr), ::testing::ExitedWithCode(10), ::testing::IsEmpty());
}

TEST_F(AccelTest, KvmIsNotInThisBuild)
{
    EXPECT_EXIT(choose("kvm"), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr("-machine accel=kvm: No accelerator found\n"));
}

TEST_F(AccelTest, UnknownNamesAreSkippedSilently)
{
    EXPECT_EXIT(choose("kvm:tcg"), ::testing::ExitedWithCode(10), ::testing::IsEmpty());
    EXPECT_EXIT(choose("xen::tcg"), ::testing::ExitedWithCode(10), ::testing::IsEmpty());
}

TEST_F(AccelTest, AFailingAcceleratorFallsBackWithBothMessages)
{
    EXPECT_EXIT(choose("failing:tcg"), ::testing::ExitedWithCode(10),
                ::testing::ContainsRegex("failed to initialize FAILING: No such device\n"
                                         "(.*\n)?.*Back to tcg accelerator\n"));
}

TEST_F(AccelTest, WhenEveryAcceleratorFailsOnlyTheirMessagesAreShown)
{
    EXPECT_EXIT(choose("failing"), ::testing::ExitedWithCode(1),
                ::testing::AllOf(::testing::HasSubstr("failed to initialize FAILING"),
                                 ::testing::Not(::testing::HasSubstr("No accelerator found"))));
}

TEST_F(AccelTest, AnUnavailableAcceleratorIsReportedOnStandardOutput)
{
    EXPECT_EXIT(
        {
            // The child's standard output goes where the death test reads
            // its standard error.
            dup2(2, 1);
            choose("unavail:tcg");
        },
        ::testing::ExitedWithCode(10),
        ::testing::HasSubstr("Unavailable not supported for this target\n"));
}

TEST_F(AccelTest, NamesAreCutToNineCharacters)
{
    EXPECT_EXIT(choose("abcdefghijkl"), ::testing::ExitedWithCode(12), ::testing::IsEmpty());
    EXPECT_EXIT(choose("abcdefghi"), ::testing::ExitedWithCode(12), ::testing::IsEmpty());
}

TEST_F(AccelTest, TheZtestAcceleratorRunsWithOneNanosecondPerInstruction)
{
    EXPECT_EXIT(choose("ztest"), ::testing::ExitedWithCode(11), ::testing::IsEmpty());
}

TEST_F(AccelTest, FindReturnsAcceleratorClassesOnly)
{
    setup_process();
    AccelClass *tcg = accel_find("tcg");
    ASSERT_NE(tcg, nullptr);
    EXPECT_STREQ(tcg->name, "tcg");
    EXPECT_EQ(tcg->available, nullptr);
    EXPECT_EQ(tcg->allowed, &tcg_allowed);
    AccelClass *zt = accel_find("ztest");
    ASSERT_NE(zt, nullptr);
    EXPECT_STREQ(zt->name, "ZTest");
    ASSERT_NE(zt->available, nullptr);
    EXPECT_EQ(zt->available(), 1);
    EXPECT_EQ(accel_find("kvm"), nullptr);
    EXPECT_DEATH(accel_find("plain"), "accel");
}

TEST_F(AccelTest, AFailedInitialisationLeavesNoTrace)
{
    setup_process();
    auto *ms = g_new0(Machine, 1);
    AccelClass *ac = accel_find("failing");
    ASSERT_NE(ac, nullptr);
    EXPECT_EQ(accel_init_machine(ac, ms), -ENODEV);
    EXPECT_EQ(ms->accelerator, nullptr);
    EXPECT_FALSE(failing_allowed.load());
    g_free(ms);
}

// The translator's interrupt hook, raised from the vCPU's own thread: the
// running chain is told to stop at the next block start.
TEST_F(AccelTest, AnInterruptFromTheVcpusOwnThreadStopsTheChain)
{
    EXPECT_EXIT(
        {
            choose_quietly("tcg");
            auto cpu = std::make_unique<CPUState>();
            ZyvaThread self;
            zyva_thread_get_self(&self);
            cpu->thread = &self;
            cpu_interrupt(cpu.get(), CPU_INTERRUPT_HARD);
            bool ok = cpu->icount_decr.u16.high == 0xffff &&
                      cpu->interrupt_request == CPU_INTERRUPT_HARD;
            // Under instruction counting, a new bit while I/O is not
            // allowed is fatal.
            use_icount.store(1);
            cpu->can_do_io = 0;
            // Bits already set are not new.
            cpu_interrupt(cpu.get(), CPU_INTERRUPT_HARD);
            fprintf(stderr, ok ? "chain stopped\n" : "chain running\n");
            cpu_interrupt(cpu.get(), CPU_INTERRUPT_SMI);
            exit(0);
        },
        ::testing::KilledBySignal(SIGABRT),
        ::testing::ContainsRegex("chain stopped\n(.*\n)*.*Raised interrupt while not in I/O "
                                 "function"));
}

TEST_F(AccelTest, FixedAnswersOfTheTarget)
{
    EXPECT_EQ(kvm_available(), 0);
    EXPECT_EQ(xen_available(), 0);
    TargetInfo *info = zmp_query_target(&error_abort);
    EXPECT_STREQ(info->arch, "i386");
    g_free(info->arch);
    g_free(info);
}

} // namespace
