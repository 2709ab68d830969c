// Machine selection, the -m memory options, the -smp topology with the
// class limits, and query-machines.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hw/boards.h"
#include "sysemu/machine-select.h"
#include "sysemu/option-groups.h"
#include "sysemu/sysemu.h"
#include "util/config-file.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zom/object.h"

namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GiB = 1 << 30;

struct TestMachine {
    const char *type;
    const char *family;
    const char *alias;
    int is_default;
    int max_cpus;
};

// Registered in this order; the list order below is what -machine help
// prints.
constexpr TestMachine test_machines[] = {
    {MACHINE_TYPE_NAME("ms-plain-b"), nullptr, nullptr, 0, 4},
    {MACHINE_TYPE_NAME("ms-fam-1.0"), "ms-fam", nullptr, 0, 0},
    {MACHINE_TYPE_NAME("ms-fam-2.0"), "ms-fam", "ms-alias", 1, 255},
    {MACHINE_TYPE_NAME("ms-plain-a"), nullptr, nullptr, 0, 1},
    {MACHINE_TYPE_NAME("ms-afam-1"), "ms-afam", nullptr, 0, 2},
};

void test_machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    auto *t = static_cast<const TestMachine *>(data);
    mc->family = t->family;
    mc->alias = t->alias;
    mc->desc = "test machine";
    mc->is_default = t->is_default;
    mc->max_cpus = t->max_cpus;
}

void register_test_machines()
{
    static TypeRegistration regs[ARRAY_SIZE(test_machines)];
    for (size_t i = 0; i < ARRAY_SIZE(test_machines); i++) {
        regs[i] = {};
        regs[i].name = test_machines[i].type;
        regs[i].parent = TYPE_MACHINE;
        regs[i].class_init = test_machine_class_init;
        regs[i].class_data = const_cast<TestMachine *>(&test_machines[i]);
        type_register_static(&regs[i]);
    }
}

class MachineSelectTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        register_test_machines();
        module_call_init(MODULE_INIT_ZOM);
        zyva_add_opts(&zyva_mem_opts);
        zyva_add_opts(&zyva_smp_opts);
    }
    void SetUp() override
    {
        zyva_opts_reset(&zyva_mem_opts);
        zyva_opts_reset(&zyva_smp_opts);
        ram_size = 0;
    }
};

MachineClass *cls(const char *type)
{
    return MACHINE_CLASS(object_class_by_name(type));
}

TEST_F(MachineSelectTest, ListOrderPutsFamiliesFirstNewestFirstThenPlainByName)
{
    std::vector<MachineClass *> v;
    for (const TestMachine &t : test_machines) {
        v.push_back(cls(t.type));
    }
    std::sort(v.begin(), v.end(),
              [](MachineClass *a, MachineClass *b) { return machine_class_cmp(a, b) < 0; });
    std::vector<std::string> names;
    for (MachineClass *mc : v) {
        names.push_back(mc->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ms-afam-1", "ms-fam-2.0", "ms-fam-1.0",
                                               "ms-plain-a", "ms-plain-b"}));
}

TEST_F(MachineSelectTest, FindsByNameOrAliasAndTheDefault)
{
    EXPECT_EQ(find_machine("ms-plain-a"), cls(MACHINE_TYPE_NAME("ms-plain-a")));
    EXPECT_EQ(find_machine("ms-alias"), cls(MACHINE_TYPE_NAME("ms-fam-2.0")));
    EXPECT_EQ(find_machine("ms-plain-a-machine"), nullptr);
    // The program's own default machine steps aside for the test's.
    MachineClass *own = cls(MACHINE_TYPE_NAME("ms-fam-2.0"));
    std::vector<MachineClass *> stepped_aside;
    GSList *list = object_class_get_list(TYPE_MACHINE, false);
    for (GSList *el = list; el; el = el->next) {
        MachineClass *mc = MACHINE_CLASS(static_cast<ObjectClass *>(el->data));
        if (mc != own && mc->is_default) {
            mc->is_default = 0;
            stepped_aside.push_back(mc);
        }
    }
    g_slist_free(list);
    EXPECT_EQ(find_default_machine(), own);
    for (MachineClass *mc : stepped_aside) {
        mc->is_default = 1;
    }
}

TEST_F(MachineSelectTest, UnknownTypeAndHelpEndTheProgram)
{
    EXPECT_EXIT(machine_parse("no_such_type"), ::testing::ExitedWithCode(1),
                "unsupported machine type\nUse -machine help to list supported machines\n");
    EXPECT_EXIT(
        {
            machine_parse("help");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MachineSelectTest, QueryMachinesListsTheClassesInReverseOrder)
{
    std::vector<std::string> expected;
    GSList *list = object_class_get_list(TYPE_MACHINE, false);
    for (GSList *el = list; el; el = el->next) {
        expected.insert(expected.begin(), MACHINE_CLASS(static_cast<ObjectClass *>(el->data))->name);
    }
    g_slist_free(list);

    MachineInfoList *info = zmp_query_machines(nullptr);
    std::vector<std::string> got;
    for (MachineInfoList *e = info; e; e = e->next) {
        got.push_back(e->value->name);
        EXPECT_GE(e->value->cpu_max, 1);
        if (got.back() == "ms-fam-2.0") {
            EXPECT_TRUE(e->value->has_alias);
            EXPECT_STREQ(e->value->alias, "ms-alias");
            EXPECT_TRUE(e->value->has_is_default && e->value->is_default);
            EXPECT_EQ(e->value->cpu_max, 255);
        }
        if (got.back() == "ms-fam-1.0") {
            EXPECT_FALSE(e->value->has_alias);
            EXPECT_FALSE(e->value->has_is_default);
            EXPECT_EQ(e->value->cpu_max, 1); // a class maximum of 0 counts as 1
        }
    }
    EXPECT_EQ(got, expected);
    zapi_free_MachineInfoList(info);
}

TEST_F(MachineSelectTest, MachineKeysBecomePropertiesWithDashes)
{
    Object *m = object_new(MACHINE_TYPE_NAME("ms-plain-a"));
    EXPECT_EQ(machine_set_property(m, "type", "ignored", nullptr), 0);
    EXPECT_EQ(machine_set_property(m, "dump_guest_core", "off", nullptr), 0);
    EXPECT_FALSE(MACHINE(m)->dump_guest_core);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(machine_set_property(m, "no_such_key", "1", nullptr), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("no-such-key"), std::string::npos);
    object_unref(m);
}

// ---- -m ----

struct MemCase {
    const char *text;
    uint64_t ram;
    uint64_t maxram;
    uint64_t slots;
};

TEST_F(MachineSelectTest, MemorySizes)
{
    MachineClass mc = {};
    mc.default_ram_size = 128 * MiB;
    const MemCase cases[] = {
        {"64", 64 * MiB, 64 * MiB, 0},
        {"64M", 64 * MiB, 64 * MiB, 0},
        {"1G", 1 * GiB, 1 * GiB, 0},
        // A unit suffix counts bytes, rounded up to 8 KiB.
        {"100K", 106496, 106496, 0},
        {"8193B", 16384, 16384, 0},
        {"0", 128 * MiB, 128 * MiB, 0},
        {"size=128,maxmem=256M,slots=2", 128 * MiB, 256 * MiB, 2},
    };
    for (const MemCase &c : cases) {
        SetUp();
        ASSERT_NE(zyva_opts_parse_noisily(&zyva_mem_opts, c.text, true), nullptr) << c.text;
        uint64_t slots = 0, maxram = 0;
        set_memory_options(&slots, &maxram, &mc);
        EXPECT_EQ(ram_size, c.ram) << c.text;
        EXPECT_EQ(maxram, c.maxram) << c.text;
        EXPECT_EQ(slots, c.slots) << c.text;
        // The set is rewritten with the final byte count.
        EXPECT_EQ(zyva_opt_get_size(zyva_opts_find(&zyva_mem_opts, nullptr), "size", 0), c.ram);
    }
    // Without -m the class default applies.
    SetUp();
    uint64_t slots = 0, maxram = 0;
    set_memory_options(&slots, &maxram, &mc);
    EXPECT_EQ(ram_size, 128 * MiB);
}

struct BadCase {
    const char *text;
    const char *message;
};

TEST_F(MachineSelectTest, BadMemoryOptionsEndTheProgram)
{
    MachineClass mc = {};
    mc.default_ram_size = 128 * MiB;
    const BadCase cases[] = {
        {"size=128,maxmem=128M,slots=2",
         "memory slots were specified but maximum memory size \\(0x8000000\\) is equal to the "
         "initial memory size \\(0x8000000\\)"},
        {"128,maxmem=256M", "missing 'slots' option"},
        {"128,slots=2", "missing 'maxmem' option"},
        {"size=256,maxmem=128M,slots=1", "must be at least the initial memory size"},
        {"size=128,maxmem=256M,slots=0", "maxmem was specified, but no hotplug slots"},
        // 2^44 MiB does not fit in 64 bits of bytes.
        {"17592186044416", "too large 'size' option value"},
        // Rounding up to 8 KiB would wrap to a tiny size.
        {"18446744073709549568B", "too large 'size' option value"},
    };
    for (const BadCase &c : cases) {
        SetUp();
        ASSERT_NE(zyva_opts_parse_noisily(&zyva_mem_opts, c.text, true), nullptr) << c.text;
        uint64_t slots = 0, maxram = 0;
        EXPECT_EXIT(set_memory_options(&slots, &maxram, &mc), ::testing::ExitedWithCode(1),
                    c.message)
            << c.text;
    }
}

// ---- -smp ----

struct SmpCase {
    const char *text;
    int cpus, max, cores, threads;
};

TEST_F(MachineSelectTest, Topologies)
{
    const SmpCase cases[] = {
        // Without sockets every missing count is 1.
        {"4", 4, 4, 1, 1},
        {"4,sockets=2", 4, 4, 2, 1},
        {"4,sockets=2,cores=2", 4, 4, 2, 1},
        {"8,sockets=2,threads=2", 8, 8, 2, 2},
        {"sockets=2,cores=2", 4, 4, 2, 1},
        {"4,maxcpus=8", 4, 8, 1, 1},
        {"5,sockets=2", 5, 5, 2, 1},
    };
    for (const SmpCase &c : cases) {
        SetUp();
        ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_smp_opts, c.text, true);
        ASSERT_NE(opts, nullptr) << c.text;
        smp_parse(opts);
        EXPECT_EQ(smp_cpus, c.cpus) << c.text;
        EXPECT_EQ(max_cpus, c.max) << c.text;
        EXPECT_EQ(smp_cores, c.cores) << c.text;
        EXPECT_EQ(smp_threads, c.threads) << c.text;
    }
}

TEST_F(MachineSelectTest, BadTopologiesEndTheProgram)
{
    const BadCase cases[] = {
        {"4,sockets=1,cores=1,threads=1",
         "cpu topology: sockets \\(1\\) \\* cores \\(1\\) \\* threads \\(1\\) < smp_cpus \\(4\\)"},
        {"2,maxcpus=1", "maxcpus must be equal to or greater than smp"},
        {"2,sockets=2,cores=2,threads=1,maxcpus=3",
         "cpu topology: sockets \\(2\\) \\* cores \\(2\\) \\* threads \\(1\\) > maxcpus \\(3\\)"},
        // 2^33 would wrap to 0 CPUs in 32 bits.
        {"sockets=65536,cores=65536,threads=2", "cpu topology: sockets \\(65536\\) \\* cores "
                                                "\\(65536\\) \\* threads \\(2\\) is above"},
        // The divisor 2^32 would wrap to 0.
        {"4,sockets=65536,threads=65536", "cpu topology: .* is above 2147483647"},
        {"4,sockets=65536,cores=65536", "cpu topology: .* is above 2147483647"},
        {"4294967297", "cpu topology: cpus \\(4294967297\\) is above 2147483647"},
        {"2,maxcpus=2147483648", "cpu topology: maxcpus \\(2147483648\\) is above"},
    };
    for (const BadCase &c : cases) {
        SetUp();
        ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_smp_opts, c.text, true);
        ASSERT_NE(opts, nullptr) << c.text;
        EXPECT_EXIT(smp_parse(opts), ::testing::ExitedWithCode(1), c.message) << c.text;
    }
}

TEST_F(MachineSelectTest, ClassLimitsBoundTheCounts)
{
    MachineClass mc = {};
    char name[] = "ms-limits";
    mc.name = name;
    mc.max_cpus = 0; // counts as 1
    machine_apply_smp(&mc);
    EXPECT_EQ(mc.max_cpus, 1);
    EXPECT_EQ(mc.min_cpus, 1);
    EXPECT_EQ(smp_cpus, 1);
    EXPECT_EQ(max_cpus, 1);

    ASSERT_NE(zyva_opts_parse_noisily(&zyva_smp_opts, "2", true), nullptr);
    EXPECT_EXIT(machine_apply_smp(&mc), ::testing::ExitedWithCode(1),
                "Invalid SMP CPUs 2. The max CPUs supported by machine 'ms-limits' is 1");

    mc.max_cpus = 8;
    mc.min_cpus = 2;
    mc.default_cpus = 2;
    zyva_opts_reset(&zyva_smp_opts);
    machine_apply_smp(&mc);
    EXPECT_EQ(smp_cpus, 2);
    ASSERT_NE(zyva_opts_parse_noisily(&zyva_smp_opts, "1", true), nullptr);
    EXPECT_EXIT(machine_apply_smp(&mc), ::testing::ExitedWithCode(1),
                "Invalid SMP CPUs 1. The min CPUs supported by machine 'ms-limits' is 2");
}

} // namespace
