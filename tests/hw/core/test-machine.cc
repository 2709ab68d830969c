// The machine base type: class names and defaults, the machine properties,
// board init with its CPU-type check, NUMA completion of the CPU slots and
// their assignment to nodes, the list of hot-pluggable CPUs, compatibility
// defaults, the machine's hotplug handler and the check of user-created
// system-bus devices.
//
// The check of system-bus devices runs once machine creation is declared
// done, which cannot be undone in a process: those tests run in death-test
// children.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/boards.h"
#include "hw/hotplug.h"
#include "hw/sysbus.h"
#include "hw/zdev-properties.h"
#include "sysemu/runstate.h"
#include "sysemu/numa.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zdev-test.h"

namespace {

// MACHINE_TYPE_NAME adds the suffix that the class setup takes off again, so this type's machine
// name is plain "test". The CPU, sysbus and device types below have no such rule and use their
// names as they stand.
#define TYPE_TEST_MACHINE MACHINE_TYPE_NAME("test")
#define TYPE_TM_NOSLOTS_MACHINE MACHINE_TYPE_NAME("tm-noslots")
#define TYPE_TM_CPU_A "tm-cpu-a"
#define TYPE_TM_CPU_B "tm-cpu-b"
#define TYPE_TM_CPU_B_CHILD "tm-cpu-b-child"
#define TYPE_TM_CPU_X "tm-cpu-x"
#define TYPE_TM_SBD "tm-sbd"
#define TYPE_TM_SBD_CHILD "tm-sbd-child"
#define TYPE_TM_SBD_OTHER "tm-sbd-other"
#define TYPE_TM_DEV "tm-dev"

// ---- The test board ----

// The ids of the board's CPU slots, read when the slots are first built.
std::vector<CpuSlotProperties> slot_ids;
// The machine that the last board init ran for.
Machine *init_ran_for;
// The device that the board's hotplug hook was last asked about, recorded so that a test can check
// that the very device it passed in got there.
Device *hotplug_asked_for;
// What the board's hotplug hook answers: null, so that devices plug
// without a handler, unless a test sets it.
HotplugHandler *hotplug_answer;
// Only the address of this variable matters. A test casts it to a HotplugHandler pointer to get a
// recognisable non-null answer, and only compares that pointer, so no real handler object is
// needed.
int hotplug_handler_token;

// The hook builds nothing and only leaves a trace. A test that nulls init_ran_for first can tell
// from it whether board init got past its checks, and for which machine.
void tm_init(Machine *machine)
{
    init_ran_for = machine;
}

// The list is built on the first call and kept in the machine; later calls return the same one. So
// a test must fill slot_ids before anything asks for the slots, and node ids written into the list
// stay there for later reads.
const CpuSlotList *tm_possible_cpu_arch_ids(Machine *machine)
{
    if (!machine->possible_cpus) {
        size_t n = slot_ids.size();
        // Header and slots share one zeroed block, so one g_free releases them and each slot
        // starts with a null cpu. With no ids the result is still a non-null list, of length 0,
        // which differs from a board that has no slot hook at all.
        auto *list =
            static_cast<CpuSlotList *>(g_malloc0(sizeof(CpuSlotList) + n * sizeof(CpuSlot)));
        list->len = static_cast<int32_t>(n);
        for (size_t i = 0; i < n; i++) {
            list->cpus[i].arch_id = i;
            // Each slot gets its own count, 1 for slot 0 up to 4 for slot 3, so a test can tell
            // from the count which slot an entry came from.
            list->cpus[i].vcpus_count = 1 + static_cast<int64_t>(i);
            list->cpus[i].props = slot_ids[i];
            // Even slots are of type A and odd ones of type B. The names are string literals that
            // the list only points to, so freeing the list must not free them.
            list->cpus[i].type = i % 2 ? TYPE_TM_CPU_B : TYPE_TM_CPU_A;
        }
        machine->possible_cpus = list;
    }
    return machine->possible_cpus;
}

// Two slots per node.
int64_t tm_get_default_cpu_node_id(const Machine *, int idx)
{
    // Slots 0 and 1 give node 0, slots 2 and 3 give node 1.
    return idx / 2;
}

// The answer is the same for every device; the argument is only recorded.
HotplugHandler *tm_get_hotplug_handler(Machine *, Device *dev)
{
    hotplug_asked_for = dev;
    return hotplug_answer;
}

// These hooks also reach the tm-noslots type, which derives from this one and must clear the ones
// it does not want.
void tm_class_init(ObjectClass *oc, void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->desc = "test board";
    mc->init = tm_init;
    mc->possible_cpu_arch_ids = tm_possible_cpu_arch_ids;
    mc->get_default_cpu_node_id = tm_get_default_cpu_node_id;
    mc->get_hotplug_handler = tm_get_hotplug_handler;
}

// The board owns the slot list it built.
void tm_finalize(Object *obj)
{
    // The pointer is still null if nobody asked for the slots, which g_free accepts. A CPU object
    // put into a slot is not released here; the test that put it there does that.
    g_free(MACHINE(obj)->possible_cpus);
}

// Runs after the parent's hooks have been inherited, and takes two of them away. Without
// possible_cpu_arch_ids, NUMA mapping is refused as unsupported and the hot-pluggable CPU list is
// null. The init hook and the default node mapping stay.
void tm_noslots_class_init(ObjectClass *oc, void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->possible_cpu_arch_ids = nullptr;
    mc->get_hotplug_handler = nullptr;
}

// A minimal device with one settable number, used to see which compatibility default wins. The
// parent must stay the first member, because the object casts treat a Device pointer and a TmDev
// pointer as the same address.
struct TmDev {
    Device parent_obj;
    uint32_t level;
};

// The table carries no length, so the end marker must stay last. Without any override, level is 0.
const DeviceProperty tm_dev_properties[] = {
    DEFINE_PROP_UINT32("level", TmDev, level, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void tm_dev_class_init(ObjectClass *oc, void *)
{
    device_class_set_props(DEVICE_CLASS(oc), tm_dev_properties);
}

// Types that leave out instance_size add no fields of their own and take the parent's size. The
// CPU types are bare objects, since these tests need only their names and their ancestry:
// tm-cpu-b-child is there to match through its parent, tm-cpu-x to match nothing.
const TypeRegistration tm_types[] = {
    {
        .name = TYPE_TEST_MACHINE,
        .parent = TYPE_MACHINE,
        .instance_finalize = tm_finalize,
        .class_init = tm_class_init,
    },
    {
        .name = TYPE_TM_NOSLOTS_MACHINE,
        .parent = TYPE_TEST_MACHINE,
        .class_init = tm_noslots_class_init,
    },
    {.name = TYPE_TM_CPU_A, .parent = TYPE_OBJECT},
    {.name = TYPE_TM_CPU_B, .parent = TYPE_OBJECT},
    {.name = TYPE_TM_CPU_B_CHILD, .parent = TYPE_TM_CPU_B},
    {.name = TYPE_TM_CPU_X, .parent = TYPE_OBJECT},
    {.name = TYPE_TM_SBD, .parent = TYPE_SYS_BUS_DEVICE, .instance_size = sizeof(SysBusDevice)},
    {.name = TYPE_TM_SBD_CHILD, .parent = TYPE_TM_SBD},
    {.name = TYPE_TM_SBD_OTHER,
     .parent = TYPE_SYS_BUS_DEVICE,
     .instance_size = sizeof(SysBusDevice)},
    {
        .name = TYPE_TM_DEV,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(TmDev),
        .class_init = tm_dev_class_init,
    },
};

void tm_register_types()
{
    type_register_static_array(tm_types, ARRAY_SIZE(tm_types));
}

type_init(tm_register_types)

MachineClass *test_machine_class()
{
    return MACHINE_CLASS(object_class_by_name(TYPE_TEST_MACHINE));
}

// ---- Fixture ----

class MachineTest : public ::testing::Test {
protected:
    // Clears what earlier tests left in the globals before the new machine exists. hotplug_answer
    // is not among them: the one test that sets it does so in a death-test child, so the change
    // never reaches this process.
    void SetUp() override
    {
        zdev_test_init();
        slot_ids.clear();
        init_ran_for = nullptr;
        hotplug_asked_for = nullptr;
        // The machine has not built its slot list yet, so a test can still choose slot_ids after
        // this point.
        ms = MACHINE(object_new(TYPE_TEST_MACHINE));
    }

    // Node count and current machine are process-wide and would change how the next test's board
    // init and queries behave. The machine pointer is cleared before the unref so that it never
    // refers to a freed machine. Class fields are not restored here; a test that changes one has
    // to put it back itself.
    void TearDown() override
    {
        nb_numa_nodes = 0;
        current_machine = nullptr;
        // Drops the fixture's reference, and the finalize hook then frees the slot list. A test
        // that swaps ms for another machine must unref the old one first, because only the current
        // one is released here.
        object_unref(OBJECT(ms));
    }

    // The slots' node ids, -1 for a slot without one.
    std::vector<int64_t> slot_nodes()
    {
        std::vector<int64_t> nodes;
        // Calls the board's function directly, so this also builds the list if nothing has yet. It
        // therefore suits the test board, not the one without slots.
        const CpuSlotList *slots = tm_possible_cpu_arch_ids(ms);
        for (int i = 0; i < slots->len; i++) {
            const CpuSlotProperties &p = slots->cpus[i].props;
            // Node 0 is a real node, so a slot without a node needs a value outside the valid
            // range.
            nodes.push_back(p.has_node_id ? p.node_id : -1);
        }
        return nodes;
    }

    // The fixture owns one reference to this machine.
    Machine *ms = nullptr;
};

// The fields not named here are zeroed, so the slot has neither a node nor a thread id.
CpuSlotProperties socket_core(int64_t socket, int64_t core)
{
    return {.has_socket_id = true, .socket_id = socket, .has_core_id = true, .core_id = core};
}

// A request for node with the given ids (-1: not given).
CpuSlotProperties request(int64_t node, int64_t socket = -1, int64_t core = -1, int64_t thread = -1)
{
    // Whether an id was given is kept apart from its value, because 0 is a valid id. For example,
    // request(1, 0, 1) asks for node 1 with socket 0 and core 1 and leaves the thread open, while
    // request(0) names a node and nothing else.
    return {
        .has_node_id = true,
        .node_id = node,
        .has_socket_id = socket >= 0,
        .socket_id = socket >= 0 ? socket : 0,
        .has_core_id = core >= 0,
        .core_id = core >= 0 ? core : 0,
        .has_thread_id = thread >= 0,
        .thread_id = thread >= 0 ? thread : 0,
    };
}

// Four slots: sockets 0 and 1 with cores 0 and 1 each, no thread ids.
void four_slots()
{
    // The order gives the slot numbers: slot 1 is socket 0 core 1, and slot 2 is socket 1 core 0.
    slot_ids = {socket_core(0, 0), socket_core(0, 1), socket_core(1, 0), socket_core(1, 1)};
}

// ---- Class ----

TEST_F(MachineTest, ClassNameIsTheTypeNameWithoutItsSuffix)
{
    EXPECT_STREQ(test_machine_class()->name, "test");
    EXPECT_STREQ(MACHINE_CLASS(object_class_by_name(TYPE_TM_NOSLOTS_MACHINE))->name, "tm-noslots");
    // The abstract base has no machine name and no instances.
    EXPECT_EQ(MACHINE_CLASS(object_class_by_name(TYPE_MACHINE))->name, nullptr);
    // Being abstract is what exempts the base from the suffix rule that concrete machine types
    // must meet.
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name(TYPE_MACHINE)));
}

// Meant to run in a death-test child, so the badly named type is never registered in the test
// process itself.
void build_board_without_suffix()
{
    static const TypeRegistration bad = {.name = "tm-board", .parent = TYPE_TEST_MACHINE};
    type_register_static(&bad);
    // Registering only records the type. Looking it up builds the class, and that is where the
    // name is checked.
    object_class_by_name("tm-board");
}

TEST_F(MachineTest, ConcreteTypeWithoutTheSuffixIsAnInternalFailure)
{
    // The pattern quotes the asserted expression, so renaming cname or suffix in the machine code
    // breaks this test too. The parentheses and dots are escaped because the text is a regular
    // expression.
    EXPECT_DEATH(build_board_without_suffix(),
                 "assertion failed: \\(cname\\.ends_with\\(suffix\\)\\)");
}

// Reads the class as its base set it up, since the test board overrides none of these fields. It
// relies on other tests restoring compat_props, and on the sysbus types being allowed only in
// child processes.
TEST_F(MachineTest, ClassDefaults)
{
    MachineClass *mc = test_machine_class();
    // This is 128 MiB.
    EXPECT_EQ(mc->default_ram_size, 0x8000000u);
    EXPECT_TRUE(mc->rom_file_has_mr);
    EXPECT_FALSE(mc->option_rom_has_mr);
    // A shift of 23 corresponds to 8 MiB.
    EXPECT_EQ(mc->numa_mem_align_shift, 23);
    EXPECT_EQ(mc->numa_auto_assign_ram, numa_default_auto_assign_ram);
    EXPECT_EQ(mc->compat_props, nullptr);
    EXPECT_EQ(mc->allowed_dynamic_sysbus_devices, nullptr);
}

TEST_F(MachineTest, AllowedSysbusTypesArePrependedCopies)
{
    // A local, zeroed class keeps the additions out of the real test machine class, which all
    // tests in the process share.
    MachineClass mc{};
    std::string name = "first-type";
    machine_class_allow_dynamic_sysbus_dev(&mc, name.c_str());
    machine_class_allow_dynamic_sysbus_dev(&mc, "second-type");
    // Overwrites the caller's text after the call. If the list had kept the pointer instead of a
    // copy, the check of "first-type" below would fail.
    name = "changed";
    ASSERT_NE(mc.allowed_dynamic_sysbus_devices, nullptr);
    EXPECT_STREQ(mc.allowed_dynamic_sysbus_devices->value, "second-type");
    ASSERT_NE(mc.allowed_dynamic_sysbus_devices->next, nullptr);
    EXPECT_STREQ(mc.allowed_dynamic_sysbus_devices->next->value, "first-type");
    EXPECT_EQ(mc.allowed_dynamic_sysbus_devices->next->next, nullptr);
    // The list belongs to this local class, and nothing else would free it.
    zapi_free_strList(mc.allowed_dynamic_sysbus_devices);
}

// ---- Properties ----

struct PropertyCase {
    // One expected row for each property, with its default as the property printer shows it.
    const char *name;
    const char *type;
    const char *description;
    const char *default_text; // null: write-only
};

// The descriptions are compared character for character, spacing and spelling included, so a
// change to a text in the machine code needs the same change here. An empty default stands for a
// string field that is still null: accel is null in a new machine and prints as "".
const PropertyCase property_cases[] = {
    {"accel", "string", "Accelerator list", ""},
    {"kernel-irqchip", "on|off|split", "Configure KVM in-kernel irqchip", nullptr},
    {"kvm-shadow-mem", "int", "KVM shadow MMU size", "-1"},
    {"kernel", "string", "Linux kernel image file", ""},
    {"initrd", "string", "Linux initial ramdisk file", ""},
    {"append", "string", "Linux kernel command line", ""},
    {"dtb", "string", "Linux kernel device tree file", ""},
    {"dumpdtb", "string", "Dump current dtb to a file and quit", ""},
    {"phandle-start", "int", "The first phandle ID we may generate dynamically", "0"},
    {"dt-compatible", "string", "Overrides the \"compatible\" property of the dt root node", ""},
    {"dump-guest-core", "bool", "Include guest memory in  a core dump", "true"},
    {"mem-merge", "bool", "Enable/disable memory merge support", "true"},
    {"usb", "bool", "Set on/off to enable/disable usb", "false"},
    {"graphics", "bool", "Set on/off to enable/disable graphics emulation", "true"},
    {"igd-passthru", "bool", "Set on/off to enable/disable igd passthrou", "false"},
    {"firmware", "string", "Firmware image", ""},
    {"suppress-vmdesc", "bool", "Set on to disable self-describing migration", "false"},
    {"enforce-config-section", "bool", "Set on to enforce configuration section migration",
     "false"},
    {"memory-encryption", "string", "Set memory encyption object to use", ""},
};

TEST_F(MachineTest, PropertiesTheirTypesDescriptionsAndDefaults)
{
    for (const PropertyCase &c : property_cases) {
        SCOPED_TRACE(c.name);
        // With error_abort a missing property ends the test run here, so prop can be used below
        // without a null check.
        ObjectProperty *prop = object_property_find(OBJECT(ms), c.name, &error_abort);
        EXPECT_STREQ(prop->type, c.type);
        EXPECT_STREQ(prop->description, c.description);
        // Class properties: every machine shares them.
        EXPECT_EQ(object_class_property_find(OBJECT_CLASS(test_machine_class()), c.name, nullptr),
                  prop);
        Error *err = nullptr;
        char *text = object_property_print(OBJECT(ms), c.name, false, &err);
        if (c.default_text) {
            EXPECT_EQ(take_error(err), "");
            EXPECT_STREQ(text, c.default_text);
        } else {
            // A write-only property has no getter, so printing it must fail with an error and
            // return no text. The g_free below then gets null, which it accepts.
            EXPECT_EQ(prop->get, nullptr);
            EXPECT_NE(take_error(err), "");
            EXPECT_EQ(text, nullptr);
        }
        g_free(text);
    }
}

TEST_F(MachineTest, InstanceDefaults)
{
    // The starting state matches none of the three modes: the in-kernel irqchip is allowed, as for
    // "on", but not required. "off" would clear allowed as well.
    EXPECT_TRUE(machine_kernel_irqchip_allowed(ms));
    EXPECT_FALSE(machine_kernel_irqchip_required(ms));
    EXPECT_FALSE(machine_kernel_irqchip_split(ms));
    EXPECT_EQ(machine_kvm_shadow_mem(ms), -1);
    EXPECT_EQ(machine_phandle_start(ms), 0);
    EXPECT_TRUE(machine_dump_guest_core_enabled(ms));
    EXPECT_TRUE(machine_mem_merge_enabled(ms));
    EXPECT_FALSE(machine_usb_enabled(ms));
    // Both usb flags start false, so usb_disabled tells an explicit "off" from a setting that was
    // never made.
    EXPECT_FALSE(ms->usb_disabled);
    EXPECT_TRUE(ms->enable_graphics);
    EXPECT_EQ(ms->accel, nullptr);
    EXPECT_EQ(ms->memory_encryption, nullptr);
    EXPECT_EQ(ms->possible_cpus, nullptr);
}

TEST_F(MachineTest, TextPropertiesReplaceTheirField)
{
    // Pairs each property name with a pointer to its member, so one loop can check both the
    // property and the field behind it.
    struct {
        const char *name;
        char *Machine::*field;
    } const cases[] = {
        {"accel", &Machine::accel},
        {"kernel", &Machine::kernel_filename},
        {"initrd", &Machine::initrd_filename},
        {"append", &Machine::kernel_cmdline},
        {"dtb", &Machine::dtb},
        {"dumpdtb", &Machine::dumpdtb},
        {"dt-compatible", &Machine::dt_compatible},
        {"firmware", &Machine::firmware},
        {"memory-encryption", &Machine::memory_encryption},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A first value is set so that the second has something to replace. A setter that forgot
        // to free the old string would show up as a leak.
        object_property_set_str(OBJECT(ms), "first", c.name, &error_abort);
        std::string value = "second";
        object_property_set_str(OBJECT(ms), value.c_str(), c.name, &error_abort);
        // The setter must have copied its argument, or the field would now follow the caller's
        // buffer.
        value = "changed";
        EXPECT_STREQ(ms->*c.field, "second");
        char *text = object_property_get_str(OBJECT(ms), c.name, &error_abort);
        EXPECT_STREQ(text, "second");
        // A copy, not the field.
        EXPECT_NE(text, ms->*c.field);
        g_free(text);
    }
    // The finalize hook frees every one of them (the sanitizer build checks).
}

TEST_F(MachineTest, BooleanPropertiesSetTheirField)
{
    struct {
        const char *name;
        bool Machine::*field;
    } const cases[] = {
        {"dump-guest-core", &Machine::dump_guest_core},
        {"mem-merge", &Machine::mem_merge},
        {"usb", &Machine::usb},
        {"graphics", &Machine::enable_graphics},
        {"igd-passthru", &Machine::igd_gfx_passthru},
        {"suppress-vmdesc", &Machine::suppress_vmdesc},
        {"enforce-config-section", &Machine::enforce_config_section},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions of change are covered whatever the default is: a property that starts
        // true, such as mem-merge, only shows a working setter at the false step.
        for (bool value : {true, false, true}) {
            object_property_set_bool(OBJECT(ms), value, c.name, &error_abort);
            EXPECT_EQ(ms->*c.field, value);
            EXPECT_EQ(object_property_get_bool(OBJECT(ms), c.name, &error_abort), value);
        }
    }
}

TEST_F(MachineTest, UsbWritesAlsoSetTheInverseFlag)
{
    // Either write makes the two flags opposites; only the untouched state has both false.
    object_property_set_bool(OBJECT(ms), true, "usb", &error_abort);
    EXPECT_TRUE(machine_usb_enabled(ms));
    EXPECT_FALSE(ms->usb_disabled);
    object_property_set_bool(OBJECT(ms), false, "usb", &error_abort);
    EXPECT_FALSE(machine_usb_enabled(ms));
    EXPECT_TRUE(ms->usb_disabled);
}

// The last "on" follows "split" on purpose: it shows that each mode writes all three flags, since
// a split flag left over from the step before would fail there.
TEST_F(MachineTest, KernelIrqchipModesSetAllThreeFlags)
{
    struct {
        const char *mode;
        bool allowed, required, split;
    } const cases[] = {
        {"on", true, true, false},
        {"off", false, false, false},
        {"split", true, true, true},
        {"on", true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        object_property_parse(OBJECT(ms), c.mode, "kernel-irqchip", &error_abort);
        EXPECT_EQ(machine_kernel_irqchip_allowed(ms), c.allowed);
        EXPECT_EQ(machine_kernel_irqchip_required(ms), c.required);
        EXPECT_EQ(machine_kernel_irqchip_split(ms), c.split);
    }

    // An unknown mode must be refused before any flag is written, so the "on" state from the loop
    // is still in place.
    Error *err = nullptr;
    object_property_parse(OBJECT(ms), "maybe", "kernel-irqchip", &err);
    EXPECT_NE(take_error(err), "");
    EXPECT_TRUE(machine_kernel_irqchip_required(ms));
}

TEST_F(MachineTest, IntegerPropertiesAreRangeCheckedTo32Bits)
{
    struct {
        const char *name;
        int32_t Machine::*field;
    } const props[] = {
        {"kvm-shadow-mem", &Machine::kvm_shadow_mem},
        {"phandle-start", &Machine::phandle_start},
    };
    for (const auto &p : props) {
        SCOPED_TRACE(p.name);
        // Both ends of the 32-bit range must be accepted and must come back unchanged through the
        // getter.
        for (int64_t value : {int64_t{4096}, int64_t{INT32_MIN}, int64_t{INT32_MAX}}) {
            object_property_set_int(OBJECT(ms), value, p.name, &error_abort);
            EXPECT_EQ(ms->*p.field, value);
            EXPECT_EQ(object_property_get_int(OBJECT(ms), p.name, &error_abort), value);
        }
        // A known value to compare with after each refused write.
        object_property_set_int(OBJECT(ms), 7, p.name, &error_abort);
        // The first two values lie one step outside the range. The third has 7 in its low 32 bits,
        // so cutting it down would leave the field at 7 as well; for that value the error text is
        // what proves the refusal.
        for (int64_t value :
             {int64_t{INT32_MAX} + 1, int64_t{INT32_MIN} - 1, int64_t{0x100000007}}) {
            Error *err = nullptr;
            object_property_set_int(OBJECT(ms), value, p.name, &err);
            EXPECT_EQ(take_error(err), std::string("Parameter '") + p.name + "' expects int32_t");
            EXPECT_EQ(ms->*p.field, 7);
        }
    }
    EXPECT_EQ(machine_kvm_shadow_mem(ms), 7);
    EXPECT_EQ(machine_phandle_start(ms), 7);
}

// ---- Compatibility defaults ----

TEST_F(MachineTest, CompatPropsRegisterInArrayOrderAndMustNotFail)
{
    MachineClass *mc = test_machine_class();
    // Registration writes errp into these records and later device creation reads them, so they
    // are static to outlive the test. Both set the same property, which makes their order visible.
    static GlobalPropertyDefault first = {.driver = TYPE_TM_DEV, .property = "level", .value = "3"};
    static GlobalPropertyDefault second = {
        .driver = TYPE_TM_DEV, .property = "level", .value = "9"};
    mc->compat_props = g_ptr_array_new();
    g_ptr_array_add(mc->compat_props, &first);
    g_ptr_array_add(mc->compat_props, &second);

    machine_register_compat_props(ms);
    // Frees the array but not the records it points to. The device is created after this, so
    // registration must not depend on the array staying alive.
    g_ptr_array_free(mc->compat_props, true);
    // The class is shared by the whole process, so a dangling array here would be read by the next
    // registration.
    mc->compat_props = nullptr;

    EXPECT_EQ(first.errp, &error_abort);
    EXPECT_EQ(second.errp, &error_abort);
    // The later record wins.
    Object *dev = object_new(TYPE_TM_DEV);
    // The 9 from the second record beats both the 3 from the first and the property's own default
    // of 0.
    EXPECT_EQ(object_property_get_uint(dev, "level", &error_abort), 9u);
    object_unref(dev);

    // Without a list there is nothing to register.
    machine_register_compat_props(ms);
}

// ---- Board init ----

const char *valid_a_b[] = {TYPE_TM_CPU_A, TYPE_TM_CPU_B, nullptr};

// The third type is not in the list itself. It passes because it derives from tm-cpu-b, so the
// check goes by ancestry and not by equal names.
TEST_F(MachineTest, BoardInitRunsTheBoardHookForAValidCpuType)
{
    MachineClass *mc = test_machine_class();
    const char *const types[] = {TYPE_TM_CPU_A, TYPE_TM_CPU_B, TYPE_TM_CPU_B_CHILD};
    mc->valid_cpu_types = valid_a_b;
    for (const char *type : types) {
        SCOPED_TRACE(type);
        // Cleared in each round, or the trace of the previous type would hide a hook that did not
        // run.
        init_ran_for = nullptr;
        ms->cpu_type = type;
        machine_run_board_init(ms);
        EXPECT_EQ(init_ran_for, ms);
    }
    // Restores the shared class, and also sets up the case without a list that follows.
    mc->valid_cpu_types = nullptr;

    // Without a list, or without a CPU type, nothing is checked.
    ms->cpu_type = TYPE_TM_CPU_X;
    init_ran_for = nullptr;
    machine_run_board_init(ms);
    EXPECT_EQ(init_ran_for, ms);
    // No NUMA nodes: the slots were never asked for.
    EXPECT_EQ(ms->possible_cpus, nullptr);
}

TEST_F(MachineTest, BoardInitRefusesACpuTypeOutsideTheList)
{
    test_machine_class()->valid_cpu_types = valid_a_b;
    ms->cpu_type = TYPE_TM_CPU_X;
    // The child's whole error output has to match, so nothing else may be printed. The valid types
    // appear in array order, up to the null that ends the array.
    EXPECT_EXIT(machine_run_board_init(ms), testing::ExitedWithCode(1),
                testing::Eq("Invalid CPU type: tm-cpu-x\n"
                            "The valid types are: tm-cpu-a, tm-cpu-b\n"));
    // No type of this name is registered, so the check must cope with a failed lookup and report
    // it like any other wrong type.
    ms->cpu_type = "tm-no-such-cpu";
    EXPECT_EXIT(machine_run_board_init(ms), testing::ExitedWithCode(1),
                testing::Eq("Invalid CPU type: tm-no-such-cpu\n"
                            "The valid types are: tm-cpu-a, tm-cpu-b\n"));
    test_machine_class()->valid_cpu_types = nullptr;
    EXPECT_EQ(init_ran_for, nullptr);
}

// ---- NUMA ----

TEST_F(MachineTest, NumaCompletionUsesTheBoardMappingWhenNoSlotHasANode)
{
    four_slots();
    // A non-zero node count is what makes board init complete the slots' nodes; with none it
    // leaves the slots alone.
    nb_numa_nodes = 2;
    testing::internal::CaptureStderr();
    machine_run_board_init(ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The board's idx / 2 mapping gives slots 0 and 1 node 0, and slots 2 and 3 node 1, with no
    // warning because nothing was left half described.
    EXPECT_EQ(slot_nodes(), (std::vector<int64_t>{0, 0, 1, 1}));
    EXPECT_EQ(init_ran_for, ms);
}

TEST_F(MachineTest, NumaCompletionPutsUnmappedSlotsOnNodeZeroWithAWarning)
{
    four_slots();
    nb_numa_nodes = 2;
    // Socket 0 core 1 matches slot 1 only.
    CpuSlotProperties one = request(1, 0, 1);
    machine_set_cpu_numa_node(ms, &one, &error_abort);

    testing::internal::CaptureStderr();
    machine_run_board_init(ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: CPU(s) not present in any NUMA nodes: CPU 0 [socket-id: 0, core-id: 0], "
              "CPU 2 [socket-id: 1, core-id: 0], CPU 3 [socket-id: 1, core-id: 1]\n"
              "warning: All CPU(s) up to maxcpus should be described in NUMA config, ability "
              "to start up with partial NUMA mappings is obsoleted and will be removed in "
              "future\n");
    // One slot with a node is enough to turn the board's mapping off. Slots 2 and 3 would have got
    // node 1 from it, but fall back to node 0 like slot 0.
    EXPECT_EQ(slot_nodes(), (std::vector<int64_t>{0, 1, 0, 0}));
}

TEST_F(MachineTest, NumaCompletionReportsSlotsWithThreadIdsAndNoIds)
{
    // The second slot has its node from the start, without any assignment call, and that too
    // counts as a partial mapping. Slot 0 therefore falls back to node 0 and is named in the
    // warning by the only id it has.
    slot_ids = {
        {.has_thread_id = true, .thread_id = 5},
        {.has_node_id = true, .node_id = 1, .has_thread_id = true, .thread_id = 6},
    };
    nb_numa_nodes = 2;
    testing::internal::CaptureStderr();
    machine_run_board_init(ms);
    std::string out = testing::internal::GetCapturedStderr();
    // Only the first warning differs here, so the output is cut at the first line break.
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "warning: CPU(s) not present in any NUMA nodes: CPU 0 [thread-id: 5]");
    EXPECT_EQ(slot_nodes(), (std::vector<int64_t>{0, 1}));
}

TEST_F(MachineTest, NumaCompletionWithoutSlotsEndsTheProgram)
{
    // Releases the fixture's machine before ms is pointed at the board without slots, which
    // TearDown then frees.
    object_unref(OBJECT(ms));
    ms = MACHINE(object_new(TYPE_TM_NOSLOTS_MACHINE));
    nb_numa_nodes = 1;
    EXPECT_EXIT(machine_run_board_init(ms), testing::ExitedWithCode(1),
                testing::HasSubstr("mapping of CPUs to NUMA node is not supported"));
}

TEST_F(MachineTest, SetCpuNumaNodeAssignsEveryMatchingSlot)
{
    four_slots();
    // Only the socket is given. An id that the request leaves out matches any value, so both cores
    // of socket 1, slots 2 and 3, get node 1.
    CpuSlotProperties socket1 = request(1, 1);
    machine_set_cpu_numa_node(ms, &socket1, &error_abort);
    EXPECT_EQ(slot_nodes(), (std::vector<int64_t>{-1, -1, 1, 1}));

    // The same node again is no conflict.
    CpuSlotProperties again = request(1, 1, 0);
    machine_set_cpu_numa_node(ms, &again, &error_abort);

    // Narrowed to one core, the request changes slot 0 only: slot 1 still has no node, and the
    // slots of socket 1 keep theirs.
    CpuSlotProperties core0 = request(0, 0, 0);
    machine_set_cpu_numa_node(ms, &core0, &error_abort);
    EXPECT_EQ(slot_nodes(), (std::vector<int64_t>{0, -1, 1, 1}));
}

// Each case has its own slots, one request and the exact error expected for it.
TEST_F(MachineTest, SetCpuNumaNodeErrors)
{
    struct Case {
        const char *what;
        std::vector<CpuSlotProperties> slots;
        CpuSlotProperties req;
        const char *error;
    };
    // Three slots with every has_ flag false, so any id in a request is one that the slots do not
    // support.
    const std::vector<CpuSlotProperties> no_ids(3);
    const std::vector<CpuSlotProperties> assigned = {
        {.has_node_id = true, .node_id = 1, .has_socket_id = true, .socket_id = 0},
        {.has_socket_id = true, .socket_id = 1},
    };
    // An id that the slots lack is an error of its own, while an id they have with another value
    // is merely no match: core 2 against cores 0 and 1 gives "no match found". A board with an
    // empty slot list ends the same way, since there is nothing to match.
    const Case cases[] = {
        {"thread", {socket_core(0, 0)}, request(0, 0, 0, 0), "thread-id is not supported"},
        // Thread before core before socket.
        {"all", no_ids, request(0, 0, 0, 0), "thread-id is not supported"},
        {"core", no_ids, request(0, 0, 0), "core-id is not supported"},
        {"socket", no_ids, request(0, 0), "socket-id is not supported"},
        {"mismatch", {socket_core(0, 0), socket_core(0, 1)}, request(0, 0, 2), "no match found"},
        {"empty", {}, request(0), "no match found"},
        {"assigned", assigned, request(0, 0), "CPU is already assigned to node-id: 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A machine keeps the slot list it built first, so every case needs a new one, and
        // slot_ids must be set before that machine is asked for its slots.
        object_unref(OBJECT(ms));
        slot_ids = c.slots;
        ms = MACHINE(object_new(TYPE_TEST_MACHINE));
        Error *err = nullptr;
        machine_set_cpu_numa_node(ms, &c.req, &err);
        EXPECT_EQ(take_error(err), c.error);
    }
}

TEST_F(MachineTest, SetCpuNumaNodeStopsAtTheFirstUnsupportedSlot)
{
    // Slot 0 matches, slot 1 lacks the core id: nothing after it is tried,
    // but slot 0 keeps its new node.
    slot_ids = {socket_core(0, 0), {.has_socket_id = true, .socket_id = 0}, socket_core(0, 0)};
    CpuSlotProperties req = request(1, 0, 0);
    Error *err = nullptr;
    machine_set_cpu_numa_node(ms, &req, &err);
    EXPECT_EQ(take_error(err), "core-id is not supported");
    // Slot 2 has the same ids as slot 0 and would match the request, so its -1 shows that the walk
    // ended at slot 1.
    EXPECT_EQ(slot_nodes(), (std::vector<int64_t>{1, -1, -1}));
}

TEST_F(MachineTest, SetCpuNumaNodeWithoutSlotsIsUnsupported)
{
    object_unref(OBJECT(ms));
    ms = MACHINE(object_new(TYPE_TM_NOSLOTS_MACHINE));
    CpuSlotProperties req = request(0);
    Error *err = nullptr;
    // The same condition that ends the program during board init is handed back through err here,
    // so the caller decides what to do.
    machine_set_cpu_numa_node(ms, &req, &err);
    EXPECT_EQ(take_error(err), "mapping of CPUs to NUMA node is not supported");
}

// ---- Hot-pluggable CPUs ----

TEST_F(MachineTest, HotpluggableCpusRunFromTheLastSlotToTheFirst)
{
    four_slots();
    // Builds the list now so that a CPU can be put into slot 1 before the query.
    tm_possible_cpu_arch_ids(ms);
    Object *cpu = object_new(TYPE_TM_CPU_B);
    // As a child of the root, the CPU gets the path "/tm-cpu1", which the query is expected to
    // report for its slot.
    object_property_add_child(object_get_root(), "tm-cpu1", cpu, &error_abort);
    ms->possible_cpus->cpus[1].cpu = cpu;

    HotpluggableCPUList *list = machine_query_hotpluggable_cpus(ms);
    // The query's list runs backwards, so the first entry belongs to slot 3.
    int idx = 3;
    for (HotpluggableCPUList *e = list; e; e = e->next, idx--) {
        SCOPED_TRACE(idx);
        ASSERT_GE(idx, 0);
        const CpuSlot &slot = ms->possible_cpus->cpus[idx];
        HotpluggableCPU *item = e->value;
        EXPECT_STREQ(item->type, slot.type);
        // Equal text at a different address: the entry owns copies and can be freed without
        // touching the machine's slots. The props are checked the same way below.
        EXPECT_NE(item->type, slot.type);
        EXPECT_EQ(item->vcpus_count, idx + 1);
        ASSERT_NE(item->props, nullptr);
        EXPECT_NE(item->props, &slot.props);
        EXPECT_EQ(item->props->socket_id, slot.props.socket_id);
        EXPECT_EQ(item->props->core_id, slot.props.core_id);
        EXPECT_TRUE(item->props->has_core_id);
        EXPECT_FALSE(item->props->has_thread_id);
        // Only a slot that holds a CPU object has a path to report; the other three are still
        // free.
        EXPECT_EQ(item->has_zom_path, idx == 1);
        if (idx == 1) {
            EXPECT_STREQ(item->zom_path, "/tm-cpu1");
        }
    }
    // Reaching -1 means that exactly four entries were seen. A shorter list would stop at a higher
    // number, and a longer one would have failed the range assertion in the loop.
    EXPECT_EQ(idx, -1);
    zapi_free_HotpluggableCPUList(list);
    // The slot only borrows the CPU, so its pointer is cleared before the object goes away.
    ms->possible_cpus->cpus[1].cpu = nullptr;
    // The CPU has two references, one held by the object tree and one from object_new. Unparenting
    // drops the first and the unref below the second.
    object_unparent(cpu);
    object_unref(cpu);
}

TEST_F(MachineTest, HotpluggableCpusOfABoardWithoutSlotsAreNone)
{
    object_unref(OBJECT(ms));
    ms = MACHINE(object_new(TYPE_TM_NOSLOTS_MACHINE));
    EXPECT_EQ(machine_query_hotpluggable_cpus(ms), nullptr);
    EXPECT_EQ(ms->possible_cpus, nullptr);
}

TEST_F(MachineTest, QueryCommandNeedsAMachineWithHotpluggableCpus)
{
    Error *err = nullptr;
    // No machine is current yet, and that gives the same error as a machine whose class lacks the
    // feature.
    EXPECT_EQ(zmp_query_hotpluggable_cpus(&err), nullptr);
    EXPECT_EQ(take_error(err), "The feature 'query-hotpluggable-cpus' is not enabled");

    current_machine = ms;
    // A refused query must not build the slot list: slot_ids is still empty here, and an empty
    // list would be kept and make the query below come back without entries.
    EXPECT_EQ(zmp_query_hotpluggable_cpus(&err), nullptr);
    EXPECT_EQ(take_error(err), "The feature 'query-hotpluggable-cpus' is not enabled");

    slot_ids = {socket_core(0, 0), socket_core(0, 1)};
    // The flag lives in the shared class, so it is set just for the one call and cleared before
    // any check that could leave the test early.
    test_machine_class()->has_hotpluggable_cpus = true;
    HotpluggableCPUList *list = zmp_query_hotpluggable_cpus(&err);
    test_machine_class()->has_hotpluggable_cpus = false;
    EXPECT_EQ(take_error(err), "");
    ASSERT_NE(list, nullptr);
    // Slot 1 comes first, as the list runs from the last slot to the first.
    EXPECT_EQ(list->value->props->core_id, 1);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->value->props->core_id, 0);
    EXPECT_EQ(list->next->next, nullptr);
    zapi_free_HotpluggableCPUList(list);
}

// ---- The machine at "/machine" ----

// Installs ms as "/machine" before anything else looks the path up.
void install_board(Machine *ms)
{
    // The order matters because "/machine" can also turn out to be an object that is no machine,
    // as the hotplug test below shows. Adding the board first makes later lookups find it. The
    // callers run in death-test children, so the test process keeps its own object tree.
    object_property_add_child(object_get_root(), "machine", OBJECT(ms), &error_abort);
    current_machine = ms;
}

TEST_F(MachineTest, MachineHotplugHandlerComesFromTheClassHook)
{
    // The child collects its results in ok and reports them through its exit status, 2 for a wrong
    // answer. Clearing the class hook halfway also covers a machine class without one, and the
    // change ends with the child.
    EXPECT_EXIT(
        {
            install_board(ms);
            hotplug_answer = reinterpret_cast<HotplugHandler *>(&hotplug_handler_token);
            Device *dev = DEVICE(object_new(TYPE_TM_DEV));
            bool ok = zdev_get_machine_hotplug_handler(dev) ==
                          reinterpret_cast<HotplugHandler *>(&hotplug_handler_token) &&
                      hotplug_asked_for == dev;
            test_machine_class()->get_hotplug_handler = nullptr;
            ok = ok && zdev_get_machine_hotplug_handler(dev) == nullptr;
            exit(ok ? 0 : 2);
        },
        testing::ExitedWithCode(0), testing::IsEmpty());
    // "/machine" that is no machine has no handler.
    EXPECT_EXIT(
        {
            Device *dev = DEVICE(object_new(TYPE_TM_DEV));
            exit(zdev_get_machine_hotplug_handler(dev) == nullptr ? 0 : 2);
        },
        testing::ExitedWithCode(0), testing::IsEmpty());
}

// A user-created system-bus device under "/machine/peripheral-anon".
void add_user_sysbus_device(const char *type, const char *name)
{
    // The device is given its place in the tree before it is realized, because the machine's check
    // looks for user-created devices by that place.
    Device *dev = zdev_create(nullptr, type);
    object_property_add_child(container_get(zdev_get_machine(), "/peripheral-anon"), name,
                              OBJECT(dev), &error_abort);
    zdev_realize_or_exit(dev);
}

TEST_F(MachineTest, AllowedUserSysbusDevicesPassTheCheck)
{
    // Device "b" passes as a subtype of an allowed type, and "c" passes on the other entry, so the
    // check has to walk the whole list. The child reaches exit(0) only if the notifiers return.
    EXPECT_EXIT(
        {
            install_board(ms);
            machine_class_allow_dynamic_sysbus_dev(test_machine_class(), TYPE_TM_SBD_OTHER);
            machine_class_allow_dynamic_sysbus_dev(test_machine_class(), TYPE_TM_SBD);
            add_user_sysbus_device(TYPE_TM_SBD, "a");
            add_user_sysbus_device(TYPE_TM_SBD_CHILD, "b");
            add_user_sysbus_device(TYPE_TM_SBD_OTHER, "c");
            zyva_run_machine_init_done_notifiers();
            exit(0);
        },
        testing::ExitedWithCode(0), testing::IsEmpty());
}

TEST_F(MachineTest, AUserSysbusDeviceOfAnotherTypeStopsStartUp)
{
    // Allowing a subtype does not allow its parent. Device "a" is exactly the allowed type and
    // passes; "b" is of the base type, so the message names tm-sbd and the child ends with status
    // 1 inside the notifiers.
    EXPECT_EXIT(
        {
            install_board(ms);
            machine_class_allow_dynamic_sysbus_dev(test_machine_class(), TYPE_TM_SBD_CHILD);
            add_user_sysbus_device(TYPE_TM_SBD_CHILD, "a");
            // Its realize succeeded; the machine still does not take it.
            add_user_sysbus_device(TYPE_TM_SBD, "b");
            zyva_run_machine_init_done_notifiers();
            exit(0);
        },
        testing::ExitedWithCode(1),
        testing::Eq("Option '-device tm-sbd' cannot be handled by this machine\n"));
}

TEST_F(MachineTest, MachineCreatedAfterCreationIsDoneChecksAtOnce)
{
    // The fixture's machine is released first, because its own check would otherwise stop the
    // child at the notifier call and the late creation would never be tested.
    EXPECT_EXIT(
        {
            object_unref(OBJECT(ms));
            ms = nullptr;
            add_user_sysbus_device(TYPE_TM_SBD, "a");
            // No machine is listening yet.
            zyva_run_machine_init_done_notifiers();
            // This board allows no user devices; its check runs as it is
            // created.
            object_new(TYPE_TEST_MACHINE);
            exit(0);
        },
        testing::ExitedWithCode(1),
        testing::Eq("Option '-device tm-sbd' cannot be handled by this machine\n"));
}

TEST_F(MachineTest, FinalizedMachineLeavesTheInitDoneList)
{
    // A machine freed before creation is done must not be called then.
    EXPECT_EXIT(
        {
            Machine *other = MACHINE(object_new(TYPE_TEST_MACHINE));
            object_unref(OBJECT(other));
            zyva_run_machine_init_done_notifiers();
            exit(0);
        },
        testing::ExitedWithCode(0), testing::IsEmpty());
}

} // namespace
