// NUMA configuration: "-numa" option sets applied to a small test machine,
// the start-up checks, RAM splitting, distance completion, the system RAM
// region, CPU pre-plug, the queries and the RAM-block notifiers.
#include "util/osdep.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/zdev-core.h"
#include "sysemu/sysemu.h"
#include "sysemu/hostmem.h"
#include "sysemu/numa.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi/visitor.h"
#include "zmp-reply.h"
#include "zom/object-interfaces.h"

using ::testing::HasSubstr;

namespace {

// Two machine types and a CPU type are registered with the object model, and the fixture builds a
// fresh four-CPU machine for each test. Tests queue option text with numa() and let
// parse_numa_opts() apply the whole set, or push a single set through parse_numa() with apply()
// and read what it printed. Results are read back from globals such as numa_info, nb_numa_nodes
// and have_memdevs, and from the machine's CPU slots. Because those globals outlive a test,
// reset_numa_state() runs before and after each fixture test. Checks that exit the process run in
// the child that EXPECT_EXIT starts.
constexpr uint64_t MiB = 1024 * 1024;

#define TYPE_NUMA_TEST_MACHINE MACHINE_TYPE_NAME("numa-test")
#define TYPE_NUMA_BARE_MACHINE MACHINE_TYPE_NAME("numa-bare")
#define TYPE_NUMA_TEST_CPU "numa-test-cpu"

// One slot per possible CPU, slot i on socket i.
const CpuSlotList *test_possible_cpu_arch_ids(Machine *ms)
{
    // The table is built on the first call and cached on the machine, so its length is fixed by
    // max_cpus at that moment. Later calls return the same table, which lets a test read the node
    // ids that option handling wrote into it.
    if (!ms->possible_cpus) {
        // One block holds the header and max_cpus trailing slots. The zero fill matters:
        // has_node_id starts out false, which is how a CPU without a node is recognised.
        ms->possible_cpus = static_cast<CpuSlotList *>(
            g_malloc0(sizeof(CpuSlotList) + sizeof(CpuSlot) * max_cpus));
        ms->possible_cpus->len = max_cpus;
        for (int i = 0; i < max_cpus; i++) {
            CpuSlot &slot = ms->possible_cpus->cpus[i];
            slot.arch_id = i;
            slot.vcpus_count = 1;
            slot.props.has_socket_id = true;
            slot.props.socket_id = i;
            slot.type = TYPE_NUMA_TEST_CPU;
        }
    }
    return ms->possible_cpus;
}

// Fetching the slots through the builder means the table exists even if this hook is called first.
// An index equal to the table length, 4 in the fixture, already fails the assertion.
CpuSlotProperties test_cpu_index_to_props(Machine *ms, unsigned cpu_index)
{
    const CpuSlotList *slots = test_possible_cpu_arch_ids(ms);
    g_assert(cpu_index < static_cast<unsigned>(slots->len));
    return slots->cpus[cpu_index].props;
}

// Deals CPUs out to the nodes in turn: with two nodes, CPU 3 gives 3 % 2 = node 1. At least one
// node must exist, or the remainder is a division by zero.
int64_t test_default_cpu_node_id(const Machine *ms, int idx)
{
    return idx % nb_numa_nodes;
}

void test_machine_init(Machine *ms) {}

// The CPU hooks are what sets this board apart from the bare one. No RAM-splitting hook is set, so
// the machine keeps the one inherited from its parent class.
void test_machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->init = test_machine_init;
    mc->possible_cpu_arch_ids = test_possible_cpu_arch_ids;
    mc->cpu_index_to_instance_props = test_cpu_index_to_props;
    mc->get_default_cpu_node_id = test_default_cpu_node_id;
    mc->auto_enable_numa_with_memhp = true;
}

// A board without CPU-to-node hooks.
void bare_machine_class_init(ObjectClass *oc, void *data)
{
    MACHINE_CLASS(oc)->init = test_machine_init;
}

// The slot table is a plain allocation owned by the machine, so it goes when the last reference
// does. g_free() accepts null, which covers a machine whose table was never built.
void test_machine_finalize(Object *obj)
{
    g_free(MACHINE(obj)->possible_cpus);
}

// A CPU stand-in with just the "node-id" property that pre-plug reads.
struct TestCpu {
    // Must stay the first member: the property accessors cast the Object pointer straight to
    // TestCpu.
    Device parent_obj;
    // -1 means that no node has been chosen. test_cpu_init() has to set it, because the 0 of
    // cleared memory is a valid node id.
    int64_t node_id;
};

void cpu_get_node_id(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit_type_int64(v, name, &reinterpret_cast<TestCpu *>(obj)->node_id, errp);
}

// The same visitor call as in the getter; the visitor decides the direction. The value is not
// range-checked, so a test can write -1 to make the CPU unset again.
void cpu_set_node_id(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit_type_int64(v, name, &reinterpret_cast<TestCpu *>(obj)->node_id, errp);
}

void test_cpu_init(Object *obj)
{
    reinterpret_cast<TestCpu *>(obj)->node_id = -1;
}

// The property sits on the class, so each instance has it without further work in test_cpu_init().
void test_cpu_class_init(ObjectClass *oc, void *data)
{
    object_class_property_add(oc, "node-id", "int", cpu_get_node_id, cpu_set_node_id, nullptr,
                              nullptr, &error_abort);
}

// The CPU type needs its own instance_size because TestCpu adds a field after Device; with the
// parent's size node_id would lie outside the allocation. The machine types add no fields and
// leave the size to their parent.
const TypeRegistration test_types[] = {
    {.name = TYPE_NUMA_TEST_MACHINE,
     .parent = TYPE_MACHINE,
     .instance_finalize = test_machine_finalize,
     .class_init = test_machine_class_init},
    {.name = TYPE_NUMA_BARE_MACHINE, .parent = TYPE_MACHINE, .class_init = bare_machine_class_init},
    {.name = TYPE_NUMA_TEST_CPU,
     .parent = TYPE_DEVICE,
     .instance_size = sizeof(TestCpu),
     .instance_init = test_cpu_init,
     .class_init = test_cpu_class_init},
};

void register_test_types()
{
    type_register_static_array(test_types, ARRAY_SIZE(test_types));
}

} // namespace

// This only queues the function. The types exist once numa_test_init() has run the queued
// initialisers.
type_init(register_test_types)

namespace {

// Registers the object-model types, once per process.
void numa_test_init()
{
    // The fixture and the plain split test both call this, since either may be the first to run. A
    // second registration of the same types is what the flag prevents.
    static std::once_flag once;
    std::call_once(once, [] { module_call_init(MODULE_INIT_ZOM); });
}

// Puts the NUMA globals back to where they stand before the first option. The machine's slot table
// and the back-ends themselves are left alone, so callers deal with those separately.
void reset_numa_state()
{
    // The references have to be dropped before memset() wipes the pointers, or the back-ends would
    // be leaked.
    for (NodeInfo &info : numa_info) {
        object_unref(OBJECT(info.node_memdev));
    }
    memset(numa_info, 0, sizeof(numa_info));
    nb_numa_nodes = 0;
    // Holds one past the highest id in use, so 0 stands for no nodes.
    max_numa_nodeid = 0;
    have_numa_distance = false;
    // -1 means undecided between mem= and memdev= nodes; a memdev= node makes it 1. A value left
    // from an earlier test could get the first node of the next one refused for mixing the two.
    have_memdevs = -1;
    zyva_opts_reset(&zyva_numa_opts);
}

class NumaTest : public ::testing::Test {
protected:
    // The iothread lock is held from here to the end of TearDown(), so the test bodies run under
    // it as main-loop code does.
    void SetUp() override
    {
        numa_test_init();
        zyva_mutex_lock_iothread();
        saved_ram_size_ = ram_size;
        saved_max_cpus_ = max_cpus;
        // Has to be set before the slot table is first built. Options can then name CPUs 0 to 3.
        max_cpus = 4;
        reset_numa_state();
        machine_ = MACHINE(object_new(TYPE_NUMA_TEST_MACHINE));
    }

    void TearDown() override
    {
        // The order is machine, then the nodes' references to their back-ends, then the back-ends,
        // so that user_creatable_cleanup() no longer finds nodes holding on to them.
        object_unref(OBJECT(machine_));
        reset_numa_state();
        user_creatable_cleanup();
        zyva_opts_reset(&zyva_object_opts);
        ram_size = saved_ram_size_;
        max_cpus = saved_max_cpus_;
        // MemPathIsRefused sets this; left in place it would make later system RAM allocations
        // exit.
        mem_path = nullptr;
        zyva_mutex_unlock_iothread();
    }

    // Adds one "-numa" set, as the command line does.
    static void numa(const char *text)
    {
        // Only stores the set; it takes effect when parse_numa_opts() runs. A failing ASSERT_NE
        // returns from this helper alone, so the test is marked failed but its body goes on.
        ASSERT_NE(zyva_opts_parse_noisily(&zyva_numa_opts, text, true), nullptr) << text;
    }

    // Creates a back-end the way "-object" does. The reference handed back is dropped at once, so
    // the returned pointer is borrowed and depends on the object staying in the tree, which it
    // does until TearDown().
    static Object *backend(const char *text)
    {
        ZyvaOpts *opts = zyva_opts_from_string(&zyva_object_opts, text, true, &error_abort);
        Object *obj = user_creatable_add_opts(opts, &error_abort);
        object_unref(obj);
        return obj;
    }

    // Applies one set with parse_numa(); returns its result and what it
    // reported.
    int apply(const char *text, std::string *report)
    {
        ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_numa_opts, text, true);
        EXPECT_NE(opts, nullptr) << text;
        // ASSERT macros need a function returning void, hence EXPECT_NE plus this return. It comes
        // before the capture starts, so stderr is not left redirected.
        if (!opts) {
            return 0;
        }
        ::testing::internal::CaptureStderr();
        // parse_numa() returns -1 for a refused set where parse_numa_opts() would exit, which is
        // what lets whole tables of errors run in one process.
        int ret = parse_numa(machine_, opts, nullptr);
        *report = ::testing::internal::GetCapturedStderr();
        return ret;
    }

    // Reads the first nb_numa_nodes entries. That is the full set only when the ids have no holes,
    // a rule that parse_numa_opts() enforces.
    std::vector<uint64_t> node_sizes() const
    {
        std::vector<uint64_t> sizes;
        for (int i = 0; i < nb_numa_nodes; i++) {
            sizes.push_back(numa_info[i].node_mem);
        }
        return sizes;
    }

    Machine *machine_ = nullptr;
    // ram_size and max_cpus are process-wide, so their values are kept here for the length of one
    // test.
    uint64_t saved_ram_size_ = 0;
    int saved_max_cpus_ = 0;
};

using NumaDeathTest = NumaTest;

TEST_F(NumaTest, NodesWithoutIdsTakeTheNextIds)
{
    ram_size = 128 * MiB;
    numa("node");
    numa("node");
    parse_numa_opts(machine_);
    EXPECT_EQ(nb_numa_nodes, 2);
    // One past the highest id rather than the id itself: ids 0 and 1 give 2.
    EXPECT_EQ(max_numa_nodeid, 2);
    EXPECT_TRUE(numa_info[0].present);
    EXPECT_TRUE(numa_info[1].present);
    EXPECT_EQ(node_sizes(), (std::vector<uint64_t>{64 * MiB, 64 * MiB}));
}

TEST_F(NumaTest, MemWithoutSuffixCountsInMiB)
{
    // Given sizes must add up to ram_size or parse_numa_opts() exits: 64 + 32 = 96.
    ram_size = 96 * MiB;
    numa("node,mem=64");
    numa("node,mem=32M");
    parse_numa_opts(machine_);
    EXPECT_EQ(node_sizes(), (std::vector<uint64_t>{64 * MiB, 32 * MiB}));
    // Given sizes are taken as they are: nothing is split.
    EXPECT_EQ(numa_info[0].node_memdev, nullptr);
}

struct SplitCase {
    uint64_t ram;
    int nodes;
    // Each share is rounded down to a multiple of two to this power: 23 means 8 MiB, 0 means
    // single bytes.
    int align_shift;
    // Sizes from numa_legacy_auto_assign_ram(). For 100 MiB on two nodes the share of 50 MiB
    // rounds down to 48, and the last node takes 100 - 48 = 52.
    std::vector<uint64_t> legacy;
    // Sizes from numa_default_auto_assign_ram(). For 12 MiB on three nodes the share is 4 MiB:
    // node 0 gets 0 and carries 4, node 1 reaches 8, and node 2 takes the 4 that remain.
    std::vector<uint64_t> def;
};

// The shares, rounded down to the alignment, with the last node taking the
// rest; the default hook carries the rounded-off part to the next node.
const SplitCase split_cases[] = {
    {128 * MiB, 2, 23, {64 * MiB, 64 * MiB}, {64 * MiB, 64 * MiB}},
    {100 * MiB, 2, 23, {48 * MiB, 52 * MiB}, {48 * MiB, 52 * MiB}},
    {100 * MiB, 3, 23, {32 * MiB, 32 * MiB, 36 * MiB}, {32 * MiB, 32 * MiB, 36 * MiB}},
    // 30 MiB shares: the carry (6, then 12 MiB) reaches the alignment.
    {120 * MiB, 4, 23, {24 * MiB, 24 * MiB, 24 * MiB, 48 * MiB},
     {24 * MiB, 32 * MiB, 32 * MiB, 32 * MiB}},
    // Smaller than one alignment unit per node: all of it on the last node.
    {12 * MiB, 3, 23, {0, 0, 12 * MiB}, {0, 8 * MiB, 4 * MiB}},
    {128 * MiB, 1, 23, {128 * MiB}, {128 * MiB}},
    // Byte alignment splits exactly; the rest of the division goes last.
    {1001, 4, 0, {250, 250, 250, 251}, {250, 250, 250, 251}},
};

TEST(NumaSplitTest, AutoAssignRamTable)
{
    numa_test_init();
    MachineClass *mc = MACHINE_CLASS(object_class_by_name(TYPE_NUMA_TEST_MACHINE));
    // The class object is shared by every machine of this type in the process, so the shift is put
    // back after the loop.
    int saved_shift = mc->numa_mem_align_shift;
    for (const SplitCase &c : split_cases) {
        mc->numa_mem_align_shift = c.align_shift;
        NodeInfo nodes[MAX_NODES] = {};
        std::vector<uint64_t> got;

        numa_legacy_auto_assign_ram(mc, nodes, c.nodes, c.ram);
        for (int i = 0; i < c.nodes; i++) {
            got.push_back(nodes[i].node_mem);
        }
        EXPECT_EQ(got, c.legacy) << "legacy " << c.ram << "/" << c.nodes;

        got.clear();
        // The array still holds the legacy sizes, so this splitter has to write each node afresh.
        // For 120 MiB on four nodes: 30 rounds to 24 and carries 6, 36 rounds to 32 and carries 4,
        // 34 rounds to 32, and the last node takes 120 - 88 = 32.
        numa_default_auto_assign_ram(mc, nodes, c.nodes, c.ram);
        for (int i = 0; i < c.nodes; i++) {
            got.push_back(nodes[i].node_mem);
        }
        EXPECT_EQ(got, c.def) << "default " << c.ram << "/" << c.nodes;
    }
    mc->numa_mem_align_shift = saved_shift;
}

TEST_F(NumaTest, MachineSplitsWithItsDefaultHook)
{
    // A third is a little over 33 MiB. Node 0 rounds down to 32, node 1 still rounds to 32 with
    // the carry added, and node 2 takes the other 36.
    ram_size = 100 * MiB;
    numa("node");
    numa("node");
    numa("node");
    parse_numa_opts(machine_);
    EXPECT_EQ(node_sizes(), (std::vector<uint64_t>{32 * MiB, 32 * MiB, 36 * MiB}));
}

TEST_F(NumaTest, OneDistanceCompletesTheTable)
{
    ram_size = 128 * MiB;
    numa("node");
    numa("node");
    // One direction is enough while no pair has two different values: 1 to 0 is copied from 0 to
    // 1, and the distance of a node to itself becomes 10.
    numa("dist,src=0,dst=1,val=20");
    parse_numa_opts(machine_);
    EXPECT_TRUE(have_numa_distance);
    EXPECT_EQ(numa_info[0].distance[0], 10);
    EXPECT_EQ(numa_info[0].distance[1], 20);
    EXPECT_EQ(numa_info[1].distance[0], 20);
    EXPECT_EQ(numa_info[1].distance[1], 10);
}

TEST_F(NumaTest, AsymmetricTableGivenInFullIsKept)
{
    ram_size = 128 * MiB;
    numa("node");
    numa("node");
    numa("dist,src=0,dst=1,val=20");
    // A second, different value makes the table asymmetric, so neither direction may overwrite the
    // other. The local distances are still filled in with 10.
    numa("dist,src=1,dst=0,val=30");
    parse_numa_opts(machine_);
    EXPECT_EQ(numa_info[0].distance[1], 20);
    EXPECT_EQ(numa_info[1].distance[0], 30);
    EXPECT_EQ(numa_info[0].distance[0], 10);
}

TEST_F(NumaTest, WithoutDistancesTheTableStaysEmpty)
{
    ram_size = 128 * MiB;
    numa("node");
    numa("node");
    parse_numa_opts(machine_);
    EXPECT_FALSE(have_numa_distance);
    // Completion takes place only if some distance was given, and 0 marks an entry that was not
    // set.
    EXPECT_EQ(numa_info[0].distance[1], 0);
}

TEST_F(NumaTest, OptionErrors)
{
    struct Case {
        std::vector<const char *> before; // applied first, must succeed
        const char *text;
        const char *message;
    };
    // The order of the checks is part of what is expected. No back-end m0 exists here, so the rows
    // naming it pass only if the conflict between mem= and memdev= is found before the lookup.
    // Limits are tested at the first bad value: node id 128 when ids end at 127, CPU index 4 when
    // there are four CPUs.
    const Case cases[] = {
        {{}, "node,nodeid=128", "Max number of NUMA nodes reached: 128"},
        {{"node,nodeid=0"}, "node,nodeid=0", "Duplicate NUMA nodeid: 0"},
        {{}, "node,cpus=4", "CPU index (4) should be smaller than maxcpus (4)"},
        {{}, "node,mem=64,memdev=m0", "cannot specify both mem= and memdev="},
        {{"node,mem=64"}, "node,memdev=m0",
         "memdev option must be specified for either all or no nodes"},
        {{}, "node,memdev=nowhere", "memdev=nowhere not found"},
        {{}, "dist,src=0,dst=200,val=20", "Invalid node 200, max possible could be 128"},
        {{"node"}, "dist,src=0,dst=1,val=20",
         "Source/Destination NUMA node is missing. Please use '-numa node' option to declare "
         "it first."},
        {{"node", "node"}, "dist,src=0,dst=1,val=9",
         "NUMA distance (9) is invalid, it shouldn't be less than 10."},
        {{"node"}, "dist,src=0,dst=0,val=11", "Local distance of node 0 should be 10."},
        {{}, "cpu,socket-id=0", "Missing mandatory node-id property"},
        {{"node"}, "cpu,node-id=1,socket-id=0",
         "Invalid node-id=1, NUMA node must be defined with -numa node,nodeid=ID before it's "
         "used with -numa cpu,node-id=ID"},
        {{"node"}, "cpu,node-id=-1,socket-id=0",
         "Invalid node-id=-1, NUMA node must be defined with -numa node,nodeid=ID before it's "
         "used with -numa cpu,node-id=ID"},
        {{}, "node,bogus=1", "Invalid parameter 'bogus'"},
        // 2^44 MiB is past 2^64 bytes.
        {{}, "node,mem=17592186044416", "Parameter 'mem' expects a size value"},
    };
    for (const Case &c : cases) {
        // Clears the globals only; machine_ and its slots are shared by the whole loop, so a row
        // that did assign a CPU would be visible to the rows after it.
        reset_numa_state();
        std::string report;
        for (const char *text : c.before) {
            ASSERT_EQ(apply(text, &report), 0) << text << ": " << report;
        }
        EXPECT_EQ(apply(c.text, &report), -1) << c.text;
        // The added newline checks that the message ends there, with nothing appended.
        EXPECT_THAT(report, HasSubstr(std::string(c.message) + "\n")) << c.text;
    }
}

TEST_F(NumaTest, RefusedNodeLeavesNothingBehind)
{
    std::string report;
    // The CPU would be assigned and the memdev choice made before the
    // missing back-end is found.
    EXPECT_EQ(apply("node,cpus=1,memdev=nowhere", &report), -1);
    // Still undecided: a refused memdev= node must not commit later nodes to memdev=.
    EXPECT_EQ(have_memdevs, -1);
    EXPECT_FALSE(numa_info[0].present);
    EXPECT_EQ(nb_numa_nodes, 0);
    const CpuSlotList *slots = test_possible_cpu_arch_ids(machine_);
    // "cpus=1" names the CPU with index 1, not a count of one, so slot 1 is the one to look at.
    EXPECT_FALSE(slots->cpus[1].props.has_node_id);
    // Now a size-only node is still allowed.
    EXPECT_EQ(apply("node,mem=64", &report), 0) << report;
}

TEST_F(NumaTest, AmbiguousMemdevIsReported)
{
    backend("memory-backend-ram,id=m0,size=1M");
    // A second back-end of the same name elsewhere in the tree makes the
    // partial path match twice.
    Object *other = object_new_with_props(TYPE_MEMORY_BACKEND_RAM,
                                          container_get(object_get_root(), "/numa-test"), "m0",
                                          &error_abort, "size", "1M", nullptr);
    std::string report;
    EXPECT_EQ(apply("node,memdev=m0", &report), -1);
    EXPECT_THAT(report, HasSubstr("memdev=m0 is ambiguous\n"));
    // This one sits under /numa-test and not under /objects with the other back-ends, so it is
    // taken out by hand.
    object_unparent(other);
}

TEST_F(NumaTest, NodeCpusGoToTheirSlots)
{
    ram_size = 128 * MiB;
    // A range and a repeated key are two ways to name several CPUs. Repeated values add up; if the
    // last one won, slot 2 would have no node.
    numa("node,cpus=0-1");
    numa("node,cpus=2,cpus=3");
    parse_numa_opts(machine_);
    const CpuSlotList *slots = test_possible_cpu_arch_ids(machine_);
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(slots->cpus[i].props.has_node_id) << i;
        EXPECT_EQ(slots->cpus[i].props.node_id, i < 2 ? 0 : 1) << i;
    }
}

TEST_F(NumaTest, CpuOptionAssignsBySocket)
{
    ram_size = 128 * MiB;
    numa("node");
    numa("node");
    // The slot is found by its socket id. Slot i is on socket i, so socket 2 is also index 2
    // below.
    numa("cpu,node-id=1,socket-id=2");
    parse_numa_opts(machine_);
    const CpuSlotList *slots = test_possible_cpu_arch_ids(machine_);
    EXPECT_TRUE(slots->cpus[2].props.has_node_id);
    EXPECT_EQ(slots->cpus[2].props.node_id, 1);
    // CPUs that no option names stay without a node in the table; the default from
    // test_default_cpu_node_id() is not written into it.
    EXPECT_FALSE(slots->cpus[0].props.has_node_id);
}

TEST_F(NumaTest, MemdevNodesTakeTheBackendSize)
{
    // The node sizes come from the back-ends here, and their sum of 1 + 2 MiB still has to equal
    // the RAM size.
    ram_size = 3 * MiB;
    Object *m0 = backend("memory-backend-ram,id=m0,size=1M");
    Object *m1 = backend("memory-backend-ram,id=m1,size=2M");
    numa("node,memdev=m0");
    // A full object path is accepted as well as the bare id used for the first node.
    numa("node,memdev=/objects/m1");
    parse_numa_opts(machine_);
    EXPECT_EQ(have_memdevs, 1);
    EXPECT_EQ(node_sizes(), (std::vector<uint64_t>{1 * MiB, 2 * MiB}));
    EXPECT_EQ(OBJECT(numa_info[0].node_memdev), m0);
    EXPECT_EQ(OBJECT(numa_info[1].node_memdev), m1);
}

TEST_F(NumaTest, SystemMemoryOfBackendsIsMappedInNodeOrder)
{
    ram_size = 3 * MiB;
    backend("memory-backend-ram,id=m0,size=1M");
    backend("memory-backend-ram,id=m1,size=2M");
    // The nodes are given in reverse, so mapping them in option order would put m1 at address 0
    // and fail the checks below.
    numa("node,memdev=m1,nodeid=1");
    numa("node,memdev=m0,nodeid=0");
    parse_numa_opts(machine_);

    MemoryRegion ram{};
    memory_region_allocate_system_memory(&ram, OBJECT(machine_), "numa-test.ram", ram_size);
    EXPECT_EQ(memory_region_size(&ram), 3 * MiB);
    // The region is only a container here; the RAM belongs to the back-end regions inside it.
    EXPECT_FALSE(memory_region_is_ram(&ram));
    MemoryRegion *seg0 = host_memory_backend_get_region(numa_info[0].node_memdev);
    MemoryRegion *seg1 = host_memory_backend_get_region(numa_info[1].node_memdev);
    EXPECT_EQ(seg0->container, &ram);
    EXPECT_EQ(seg0->addr, 0u);
    EXPECT_EQ(seg1->container, &ram);
    // Node 1 starts where the 1 MiB of node 0 ends.
    EXPECT_EQ(seg1->addr, 1 * MiB);
    EXPECT_TRUE(host_memory_backend_is_mapped(numa_info[0].node_memdev));
    EXPECT_TRUE(host_memory_backend_is_mapped(numa_info[1].node_memdev));

    // Let the back-ends go again so that clean-up can delete them.
    memory_region_del_subregion(&ram, seg0);
    memory_region_del_subregion(&ram, seg1);
    host_memory_backend_set_mapped(numa_info[0].node_memdev, false);
    host_memory_backend_set_mapped(numa_info[1].node_memdev, false);
    // The region is a local variable but a child of the machine in the object tree, so it has to
    // leave the tree before this function returns.
    object_unparent(OBJECT(&ram));
}

TEST_F(NumaTest, SystemMemoryWithoutBackendsIsOneRamRegion)
{
    ram_size = 4 * MiB;
    numa("node,mem=2");
    numa("node,mem=2");
    parse_numa_opts(machine_);
    MemoryRegion ram{};
    memory_region_allocate_system_memory(&ram, OBJECT(machine_), "numa-test.ram", ram_size);
    // Sizes given with mem= only describe how the nodes share the memory; the memory itself is one
    // block of the full size.
    EXPECT_TRUE(memory_region_is_ram(&ram));
    EXPECT_EQ(memory_region_size(&ram), 4 * MiB);
    object_unparent(OBJECT(&ram));
}

TEST_F(NumaTest, CpuPrePlug)
{
    CpuSlot slot{};
    slot.props.has_node_id = true;
    slot.props.node_id = 1;

    // Unset: the slot's node is taken.
    Object *cpu = object_new(TYPE_NUMA_TEST_CPU);
    // &error_abort ends the program on an unexpected error, so getting past this call, and past
    // the next one, is itself a check.
    numa_cpu_pre_plug(&slot, DEVICE(cpu), &error_abort);
    EXPECT_EQ(object_property_get_int(cpu, "node-id", &error_abort), 1);
    // Set and equal: accepted.
    numa_cpu_pre_plug(&slot, DEVICE(cpu), &error_abort);
    // Set and different: refused.
    object_property_set_int(cpu, 0, "node-id", &error_abort);
    Error *err = nullptr;
    // The CPU now says 0 while the slot says 1. The refusal goes into a local Error so that the
    // test can go on and read it.
    numa_cpu_pre_plug(&slot, DEVICE(cpu), &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err),
                 "node-id=0 must match numa node specified with -numa option");
    error_free(err);
    // A slot without a node leaves an unset CPU unset.
    CpuSlot bare{};
    // The CPU was set to 0 for the refused case. The bare slot also holds a node_id of 0 from its
    // initialisation, and only has_node_id being false tells that this 0 is not a node, so -1 must
    // survive.
    object_property_set_int(cpu, -1, "node-id", &error_abort);
    numa_cpu_pre_plug(&bare, DEVICE(cpu), &error_abort);
    EXPECT_EQ(object_property_get_int(cpu, "node-id", &error_abort), -1);
    object_unref(cpu);
}

TEST_F(NumaTest, NodeMemoryQuery)
{
    ram_size = 96 * MiB;
    numa("node,mem=64");
    numa("node,mem=32");
    parse_numa_opts(machine_);
    // The query is given no length, so the caller must supply nb_numa_nodes entries, a number that
    // is final only after the options are parsed.
    std::vector<NumaNodeMem> mem(nb_numa_nodes);
    query_numa_node_mem(mem.data());
    EXPECT_EQ(mem[0].node_mem, 64 * MiB);
    EXPECT_EQ(mem[1].node_mem, 32 * MiB);
    EXPECT_EQ(mem[0].node_plugged_mem, 0u);
}

TEST_F(NumaTest, QueryMemdevListsBackendsInReverseChildOrder)
{
    backend("memory-backend-ram,id=m0,size=1M,dump=off");
    backend("memory-backend-ram,id=m1,size=2M,merge=off");
    // Not a back-end: left out.
    object_new_with_props(TYPE_CONTAINER, object_get_objects_root(), "box", &error_abort,
                          nullptr);

    Error *err = nullptr;
    MemdevList *list = zmp_query_memdev(&err);
    EXPECT_EQ(err, nullptr);
    std::vector<std::string> ids;
    for (MemdevList *e = list; e; e = e->next) {
        Memdev *m = e->value;
        // Checked first because id is null when has_id is false, and building a string from null
        // is not allowed.
        ASSERT_TRUE(m->has_id);
        ids.push_back(m->id);
        EXPECT_EQ(m->policy, HOST_MEM_POLICY_DEFAULT);
        EXPECT_EQ(m->host_nodes, nullptr);
        EXPECT_FALSE(m->prealloc);
        // Each back-end switches off a different flag, so both merge and dump are seen once turned
        // off and once at their default of on. Telling entries apart by id makes the checks
        // independent of list order.
        if (!strcmp(m->id, "m0")) {
            EXPECT_EQ(m->size, 1 * MiB);
            EXPECT_TRUE(m->merge);
            EXPECT_FALSE(m->dump);
        } else {
            EXPECT_EQ(m->size, 2 * MiB);
            EXPECT_FALSE(m->merge);
            EXPECT_TRUE(m->dump);
        }
    }
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre("m0", "m1"));
    zapi_free_MemdevList(list);
}

TEST_F(NumaTest, QueryMemdevLeavesOutTheIdOfABackendWithoutOne)
{
    // Made in place rather than by "-object", so no id is ever set.
    Object *anon = object_new_with_props(TYPE_MEMORY_BACKEND_RAM, object_get_objects_root(),
                                         "anon", &error_abort, "size", "1M", nullptr);
    MemdevList *list = zmp_query_memdev(&error_abort);
    ASSERT_NE(list, nullptr);
    // The flag and the pointer go together: without an id the back-end is still listed, with
    // has_id false and id null.
    EXPECT_FALSE(list->value->has_id);
    EXPECT_EQ(list->value->id, nullptr);
    EXPECT_EQ(list->value->size, 1 * MiB);
    EXPECT_EQ(list->next, nullptr);
    zapi_free_MemdevList(list);
    object_unparent(anon);
}

TEST_F(NumaTest, QueryMemdevWithoutBackendsIsEmpty)
{
    EXPECT_EQ(zmp_query_memdev(&error_abort), nullptr);
}

TEST_F(NumaTest, QueryMemdevAsTheMachineProtocolAnswersIt)
{
    backend("memory-backend-ram,id=m0,size=1M");
    // The same query through command dispatch and JSON output: 1M is printed as 1048576 bytes, the
    // policy as a string, and the null list of host nodes as an empty array.
    EXPECT_TRUE(zmp_reply_is(
        "{'execute': 'query-memdev'}",
        R"({"return": [{"id": "m0", "size": 1048576, "merge": true, "dump": true, )"
        R"("prealloc": false, "host-nodes": [], "policy": "default"}]})"));
}

TEST_F(NumaTest, RamBlockNotifiersHearInListOrder)
{
    struct Recorder {
        // Must be the first member, because the callbacks receive a pointer to it and cast that
        // back to the Recorder.
        RAMBlockNotifier n{};
        const char *name;
        // The callbacks are lambdas without captures, so that they convert to plain function
        // pointers; the log has to travel with the notifier.
        std::vector<std::string> *log;
    };
    std::vector<std::string> log;
    auto added = [](RAMBlockNotifier *n, void *host, size_t size) {
        auto *r = reinterpret_cast<Recorder *>(n);
        r->log->push_back(std::string(r->name) + "+" + std::to_string(size));
    };
    auto removed = [](RAMBlockNotifier *n, void *host, size_t size) {
        auto *r = reinterpret_cast<Recorder *>(n);
        r->log->push_back(std::string(r->name) + "-" + std::to_string(size));
    };
    Recorder a{{added, removed, {}}, "a", &log};
    Recorder b{{added, removed, {}}, "b", &log};
    ram_block_notifier_add(&a.n);
    ram_block_notifier_add(&b.n);
    char host[16];
    // The newest is at the head.
    ram_block_notify_add(host, 16);
    // Each notify call uses its own size, so a log entry also tells which call produced it.
    ram_block_notify_remove(host, 8);
    ram_block_notifier_remove(&b.n);
    ram_block_notify_add(host, 4);
    // Both recorders are local variables and must be off the notifier list before the function
    // returns.
    ram_block_notifier_remove(&a.n);
    // With the list empty this call reaches nobody, so no entry with size 2 may appear in the log.
    ram_block_notify_add(host, 2);
    EXPECT_EQ(log, (std::vector<std::string>{"b+16", "a+16", "b-8", "a-8", "a+4"}));
}

// ---- Start-up checks that end the program ----

TEST_F(NumaDeathTest, NodeIdsMustBeDense)
{
    numa("node,nodeid=1");
    // The statement runs in a child process, so its exit does not stop the test program, and
    // whatever it changes in the globals is not seen here.
    EXPECT_EXIT(parse_numa_opts(machine_), ::testing::ExitedWithCode(1),
                "numa: Node ID missing: 0\n");
}

TEST_F(NumaDeathTest, NodeIdsMustBeDenseReportsTheHighestGap)
{
    // Ids 1 and 2 are both missing; a message naming 2 shows that the search runs from the top
    // down.
    numa("node,nodeid=3");
    numa("node,nodeid=0");
    EXPECT_EXIT(parse_numa_opts(machine_), ::testing::ExitedWithCode(1),
                "numa: Node ID missing: 2\n");
}

TEST_F(NumaDeathTest, NodeMemoryMustAddUpToRam)
{
    ram_size = 128 * MiB;
    // 64 + 32 = 96 MiB is the 0x6000000 of the message, against 128 MiB or 0x8000000 of RAM.
    numa("node,mem=64");
    numa("node,mem=32");
    EXPECT_EXIT(parse_numa_opts(machine_), ::testing::ExitedWithCode(1),
                "total memory for NUMA nodes \\(0x6000000\\) should equal RAM size "
                "\\(0x8000000\\)\n");
}

TEST_F(NumaDeathTest, NodeMemoryPastTwoToThe64IsNotWrapped)
{
    // 2^64 - 64 MiB + 128 MiB would wrap to the 64 MiB of RAM.
    ram_size = 64 * MiB;
    numa("node,mem=17592186044352");
    numa("node,mem=128");
    // A sum that does not fit is held at the largest 64-bit value, so it still differs from the
    // RAM size and is reported.
    EXPECT_EXIT(parse_numa_opts(machine_), ::testing::ExitedWithCode(1),
                "total memory for NUMA nodes \\(0xffffffffffffffff\\) should equal RAM size "
                "\\(0x4000000\\)\n");
}

TEST_F(NumaDeathTest, FailingOptionEndsStartUp)
{
    // In apply() such an error only comes back as -1; parse_numa_opts() turns it into an exit with
    // status 1.
    numa("node,nodeid=200");
    EXPECT_EXIT(parse_numa_opts(machine_), ::testing::ExitedWithCode(1),
                "Max number of NUMA nodes reached: 200\n");
}

TEST_F(NumaDeathTest, MachineWithoutNumaHooks)
{
    // The fixture's machine has the CPU hooks, so this test makes one without them and releases it
    // itself.
    Machine *bare = MACHINE(object_new(TYPE_NUMA_BARE_MACHINE));
    numa("node");
    EXPECT_EXIT(parse_numa_opts(bare), ::testing::ExitedWithCode(1),
                "NUMA is not supported by this machine-type\n");
    object_unref(OBJECT(bare));
}

struct DistanceErrorCase {
    int nodes;
    std::vector<const char *> dists;
    const char *message;
};

// In the first row the pair 0-1 differs by direction, which calls for both directions everywhere,
// yet 0-2 and 1-2 have only one. The second row is asymmetric too but lacks 1-2 altogether, and
// the missing pair is what gets reported. In the third, a local distance alone is enough to start
// the check, and the pair 0-1 has no value.
const DistanceErrorCase distance_error_cases[] = {
    {3,
     {"dist,src=0,dst=1,val=20", "dist,src=1,dst=0,val=30", "dist,src=0,dst=2,val=20",
      "dist,src=1,dst=2,val=20"},
     "At least one asymmetrical pair of distances is given, please provide distances for "
     "both directions of all node pairs.\n"},
    {3,
     {"dist,src=0,dst=1,val=20", "dist,src=1,dst=0,val=30", "dist,src=0,dst=2,val=20"},
     "The distance between node 1 and 2 is missing, at least one distance value between "
     "each nodes should be provided.\n"},
    {2, {"dist,src=0,dst=0,val=10"},
     "The distance between node 0 and 1 is missing, at least one distance value between "
     "each nodes should be provided.\n"},
};

TEST_F(NumaDeathTest, DistanceCompletionErrors)
{
    for (const DistanceErrorCase &c : distance_error_cases) {
        // The options are queued in this process and only consumed in the child, so those of the
        // previous row have to be cleared here.
        reset_numa_state();
        ram_size = 128 * MiB;
        for (int i = 0; i < c.nodes; i++) {
            numa("node");
        }
        for (const char *d : c.dists) {
            numa(d);
        }
        // The matcher compares literal text; a plain string would be taken as a regular
        // expression.
        EXPECT_EXIT(parse_numa_opts(machine_), ::testing::ExitedWithCode(1),
                    ::testing::HasSubstr(c.message));
    }
}

TEST_F(NumaDeathTest, MemPathIsRefused)
{
    mem_path = "/dev/hugepages";
    MemoryRegion ram{};
    EXPECT_EXIT(memory_region_allocate_system_memory(&ram, OBJECT(machine_), "r", 4 * MiB),
                ::testing::ExitedWithCode(1), "-mem-path not supported on this host\n");
}

TEST_F(NumaDeathTest, BackendUsedByTwoNodes)
{
    ram_size = 2 * MiB;
    backend("memory-backend-ram,id=m0,size=1M");
    numa("node,memdev=m0");
    numa("node,memdev=m0");
    // Sharing a back-end passes option parsing, since 1 + 1 MiB equals the RAM size. The clash
    // shows only when the back-end is about to be mapped a second time.
    parse_numa_opts(machine_);
    MemoryRegion ram{};
    EXPECT_EXIT(memory_region_allocate_system_memory(&ram, OBJECT(machine_), "r", ram_size),
                ::testing::ExitedWithCode(1),
                "memory backend m0 is used multiple times. Each -numa option must use a "
                "different memdev value.\n");
}

} // namespace
