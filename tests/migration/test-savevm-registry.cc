// The registry of saved-state handlers: id strings and instance ids,
// device paths and their bare-name compat entries, aliases, the save
// order by priority, removal and the unmigratable checks.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hw/zdev-core.h"
#include "migration/register.h"
#include "migration/savevm-registry.h"
#include "migration/vmstate.h"
#include "util/module.h"
#include "zom/object.h"
#include "take-error.h"
#include "migration-object-env.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Device paths come from the bus; the test's bus hands out this text.
std::string bus_path = "0000:00:01.0";

// Returns a fresh heap copy of whatever bus_path holds at the moment of the call. A test therefore
// picks the prefix of an id by setting bus_path before it registers, and a later change of the
// string does not touch a path already handed out.
char *test_bus_dev_path(Device *dev)
{
    return g_strdup(bus_path.c_str());
}

void test_bus_class_init(ObjectClass *klass, void *data)
{
    // The hook sits in the class, so the two buses of one test share it and differ only by the
    // text in bus_path when they are asked.
    BUS_CLASS(klass)->get_dev_path = test_bus_dev_path;
}

const TypeRegistration registry_test_types[] = {
    {.name = "registry-test-bus", .parent = TYPE_BUS, .class_init = test_bus_class_init},
    {.name = "registry-test-dev", .parent = TYPE_DEVICE},
};

void registry_test_register_types()
{
    type_register_static_array(registry_test_types, ARRAY_SIZE(registry_test_types));
}

type_init(registry_test_register_types)

    const VMStateField no_fields[] = {VMSTATE_END_OF_LIST()};

// Builds a description without fields, since these tests look at the registry and not at payloads.
// Version 3 is what an entry must report as its version_id, and minimum version 1 lets a
// required_for_version of 1 pass the registry's assertion. The registry and the helpers tell
// descriptions apart by address, so each test keeps its result in a named variable.
VMStateDescription description(const char *name, MigrationPriority priority = MIG_PRI_DEFAULT)
{
    return {.name = name,
            .version_id = 3,
            .minimum_version_id = 1,
            .priority = priority,
            .fields = no_fields};
}

class SaveVMRegistryTest : public testing::Test {
protected:
    // Undoes what a test left in process-wide state: the registry, the migration object and
    // bus_path. Entries go first, while the device they were registered for still exists. A pair
    // may be listed more than once or may already have been removed by the test; unregistering it
    // again just finds nothing.
    void TearDown() override
    {
        for (auto &[vmsd, opaque] : registered) {
            vmstate_unregister(nullptr, vmsd, opaque);
        }
        if (dev) {
            // device_with_path() set this link by hand, so it is cleared by hand before the two
            // references from object_new are dropped.
            dev->parent_bus = nullptr;
            object_unref(OBJECT(dev));
            object_unref(OBJECT(bus));
        }
        migration_get_current()->only_migratable = false;
        bus_path = "0000:00:01.0";
    }

    // Registers and remembers the pair for TearDown. An instance_id of -1 asks the registry to
    // choose one, and an alias_id of -1 means that the entry has no alias.
    int reg(Device *d, int instance_id, const VMStateDescription *vmsd, void *opaque,
            int alias_id = -1, int required_for_version = 0, Error **errp = nullptr)
    {
        // Recorded before the call, so that cleanup does not depend on the outcome. A registration
        // that fails leaves a pair with no entry, which TearDown copes with.
        registered.push_back({vmsd, opaque});
        return vmstate_register_with_alias_id(d, instance_id, vmsd, opaque, alias_id,
                                              required_for_version, errp);
    }

    // A device on the test's bus, not realized: only its path matters.
    Device *device_with_path()
    {
        // The fixture owns one reference to each object and has room for one pair only. Call this
        // once per test and use dev afterwards, because a second call would overwrite the pointers
        // TearDown needs.
        bus = BUS(object_new("registry-test-bus"));
        dev = DEVICE(object_new("registry-test-dev"));
        dev->parent_bus = bus;
        return dev;
    }

    // Walks the global list from its head and compares both pointers, so the same description with
    // another opaque does not match. If a pair was registered several times the first entry in
    // save order is returned, and null if there is none.
    SaveStateEntry *entry_of(const VMStateDescription *vmsd, const void *opaque)
    {
        for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
            if (se->vmsd == vmsd && se->opaque == opaque) {
                return se;
            }
        }
        return nullptr;
    }

    std::vector<std::pair<const VMStateDescription *, void *>> registered;
    Bus *bus = nullptr;
    Device *dev = nullptr;
    // Only the addresses matter here: each element stands for one device instance, and the ints
    // are not read by these tests.
    int opaques[8] = {};
};

// The next id is the largest in use plus one, not the first gap. Ids 0 and 1 are handed out, 0 is
// freed, and the third registration still gets 2 because 1 remains in use.
TEST_F(SaveVMRegistryTest, InstanceIdsCountPastTheLargestInUse)
{
    const VMStateDescription d = description("reg-counter");
    ASSERT_EQ(reg(nullptr, -1, &d, &opaques[0]), 0);
    ASSERT_EQ(reg(nullptr, -1, &d, &opaques[1]), 0);
    EXPECT_EQ(vmstate_registration_instance_id(&d, &opaques[0]), 0);
    EXPECT_EQ(vmstate_registration_instance_id(&d, &opaques[1]), 1);

    vmstate_unregister(nullptr, &d, &opaques[0]);
    ASSERT_EQ(reg(nullptr, -1, &d, &opaques[2]), 0);
    EXPECT_EQ(vmstate_registration_instance_id(&d, &opaques[2]), 2);

    // A given instance id is taken as it is.
    ASSERT_EQ(reg(nullptr, 7, &d, &opaques[3]), 0);
    SaveStateEntry *se = entry_of(&d, &opaques[3]);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->instance_id, 7);
    EXPECT_STREQ(se->idstr, "reg-counter");
    EXPECT_EQ(se->version_id, 3);
    EXPECT_EQ(se->alias_id, -1);
    EXPECT_EQ(se->compat, nullptr);
    EXPECT_EQ(savevm_find_entry("reg-counter", 7), se);
    // The ids in use are now 1, 2 and 7, so 5 must miss even though it lies between two of them.
    EXPECT_EQ(savevm_find_entry("reg-counter", 5), nullptr);
}

// The section id comes from a counter that keeps rising after a removal. Registering the same pair
// again gives first + 1, although the entry that held first is gone.
TEST_F(SaveVMRegistryTest, SectionIdsAreNeverReused)
{
    const VMStateDescription d = description("reg-sections");
    ASSERT_EQ(reg(nullptr, -1, &d, &opaques[0]), 0);
    int first = entry_of(&d, &opaques[0])->section_id;
    vmstate_unregister(nullptr, &d, &opaques[0]);
    ASSERT_EQ(reg(nullptr, -1, &d, &opaques[0]), 0);
    EXPECT_EQ(entry_of(&d, &opaques[0])->section_id, first + 1);
}

// Two devices share the name reg-nic but have different paths. Each full id is unique, so instance
// numbering starts at 0 for both, while the bare name is shared and its compat numbering goes on
// from 0 to 1.
TEST_F(SaveVMRegistryTest, ADevicePathPrefixesTheIdAndKeepsTheBareNameAsCompat)
{
    const VMStateDescription d = description("reg-nic");
    // An entry of the bare name already holds compat instance 0.
    Device *other = DEVICE(object_new("registry-test-dev"));
    Bus *other_bus = BUS(object_new("registry-test-bus"));
    other->parent_bus = other_bus;
    bus_path = "0000:00:02.0";
    ASSERT_EQ(reg(other, -1, &d, &opaques[0]), 0);

    // The hook reads this text during registration, so the first entry keeps 0000:00:02.0 and the
    // second gets its own prefix.
    bus_path = "0000:00:03.0";
    ASSERT_EQ(reg(device_with_path(), -1, &d, &opaques[1]), 0);
    SaveStateEntry *se = entry_of(&d, &opaques[1]);
    ASSERT_NE(se, nullptr);
    EXPECT_STREQ(se->idstr, "0000:00:03.0/reg-nic");
    EXPECT_EQ(se->instance_id, 0);
    ASSERT_NE(se->compat, nullptr);
    EXPECT_STREQ(se->compat->idstr, "reg-nic");
    EXPECT_EQ(se->compat->instance_id, 1);

    // A stream that names the section by the bare name finds it through
    // its compat instance id.
    EXPECT_EQ(savevm_find_entry("0000:00:03.0/reg-nic", 0), se);
    EXPECT_EQ(savevm_find_entry("reg-nic", 1), se);
    EXPECT_EQ(savevm_find_entry("reg-nic", 0), entry_of(&d, &opaques[0]));
    // Compat instances 0 and 1 are taken, so 2 is the first number of the bare name that must not
    // resolve.
    EXPECT_EQ(savevm_find_entry("reg-nic", 2), nullptr);

    // This device is local to the test and is released below, so its entry is removed here and not
    // left to TearDown.
    vmstate_unregister(nullptr, &d, &opaques[0]);
    other->parent_bus = nullptr;
    object_unref(OBJECT(other));
    object_unref(OBJECT(other_bus));
}

TEST_F(SaveVMRegistryTest, APathTooLongFailsTheRegistration)
{
    const VMStateDescription d = description("reg-long");
    // The path and the slash after it make 256 bytes, one more than the longest prefix that fits.
    bus_path = std::string(255, 'p');
    Error *err = nullptr;
    // The -1 and 0 are the defaults of reg(), spelled out only to reach the error argument.
    // Besides the message, a refused registration must leave no entry behind.
    EXPECT_EQ(reg(device_with_path(), -1, &d, &opaques[0], -1, 0, &err), -1);
    EXPECT_EQ(take_error(err), "Path too long for VMState (" + bus_path + ")");
    EXPECT_EQ(entry_of(&d, &opaques[0]), nullptr);

    // Without an error destination the failure is silent.
    EXPECT_EQ(vmstate_register(dev, -1, &d, &opaques[0]), -1);

    static const SaveVMHandlers ops = {};
    // register_savevm_live() takes no error argument, so its message can only be seen on stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(register_savevm_live(dev, "reg-live-long", -1, 1, &ops, &opaques[1]), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Path too long for VMState (" + bus_path + ")"));

    // 254 bytes and the slash fit.
    bus_path = std::string(254, 'p');
    // Uses dev again, which already has its bus. The change of bus_path alone turns the refusal
    // into a success.
    EXPECT_EQ(reg(dev, -1, &d, &opaques[0]), 0);
}

// The entry gets instance id 0 by counting and 0x20 as its alias, and both numbers lead to the
// same entry. The miss at 0x21 shows that an alias is matched exactly. A required_for_version of 1
// equals the description's minimum version, the lowest value the registry accepts.
TEST_F(SaveVMRegistryTest, AnAliasFindsTheEntryToo)
{
    const VMStateDescription d = description("reg-pic");
    ASSERT_EQ(reg(nullptr, -1, &d, &opaques[0], 0x20, 1), 0);
    SaveStateEntry *se = entry_of(&d, &opaques[0]);
    EXPECT_EQ(savevm_find_entry("reg-pic", 0), se);
    EXPECT_EQ(savevm_find_entry("reg-pic", 0x20), se);
    EXPECT_EQ(savevm_find_entry("reg-pic", 0x21), nullptr);
}

// Registration runs a, bus1, b, iommu, bus2. The PCI bus priority ranks above the IOMMU one, and
// both rank above the default, so the list reads bus1, bus2, iommu, a, b, with ties in order of
// arrival.
TEST_F(SaveVMRegistryTest, HigherPrioritiesComeFirstAndEqualOnesKeepTheirOrder)
{
    const VMStateDescription a = description("reg-order-a");
    const VMStateDescription b = description("reg-order-b");
    const VMStateDescription bus1 = description("reg-order-bus1", MIG_PRI_PCI_BUS);
    const VMStateDescription bus2 = description("reg-order-bus2", MIG_PRI_PCI_BUS);
    const VMStateDescription iommu = description("reg-order-iommu", MIG_PRI_IOMMU);
    for (const VMStateDescription *d : {&a, &bus1, &b, &iommu, &bus2}) {
        ASSERT_EQ(reg(nullptr, -1, d, &opaques[0]), 0);
    }
    std::vector<std::string> order;
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        // The registry is global and may hold entries that are not this test's, so only ids with
        // the test's prefix are compared.
        if (g_str_has_prefix(se->idstr, "reg-order-")) {
            order.push_back(se->idstr + strlen("reg-order-"));
        }
    }
    EXPECT_THAT(order, ElementsAre("bus1", "bus2", "iommu", "a", "b"));
}

// One call removes the three entries of the pair together. The two survivors each differ from it
// in a single pointer, the opaque or the description, which shows that both must match.
TEST_F(SaveVMRegistryTest, UnregisterRemovesEveryMatchingEntry)
{
    const VMStateDescription d = description("reg-many");
    const VMStateDescription other = description("reg-many-other");
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(reg(nullptr, -1, &d, &opaques[0]), 0);
    }
    ASSERT_EQ(reg(nullptr, -1, &d, &opaques[1]), 0);
    ASSERT_EQ(reg(nullptr, -1, &other, &opaques[0]), 0);
    EXPECT_EQ(vmstate_registration_count(&d, &opaques[0]), 3);
    vmstate_unregister(nullptr, &d, &opaques[0]);
    EXPECT_EQ(vmstate_registration_count(&d, &opaques[0]), 0);
    EXPECT_EQ(vmstate_registration_count(&d, &opaques[1]), 1);
    EXPECT_EQ(vmstate_registration_count(&other, &opaques[0]), 1);
    // A pair without an entry is answered with -2, which cannot be mistaken for the -1 that asks
    // for a chosen instance id.
    EXPECT_EQ(vmstate_registration_instance_id(&d, &opaques[0]), -2);
}

TEST_F(SaveVMRegistryTest, LiveHandlersAreEntriesWithoutDescription)
{
    static const SaveVMHandlers plain = {};
    // The entry's is_ram follows from its handlers: this set has a save_setup and gives 1, the
    // empty set above gives 0.
    static const SaveVMHandlers ram = {.save_setup = [](ZYVAFile *, void *) { return 0; }};
    ASSERT_EQ(register_savevm_live(nullptr, "reg-live", -1, 4, &ram, &opaques[0]), 0);
    ASSERT_EQ(register_savevm_live(nullptr, "reg-live", -1, 1, &plain, &opaques[1]), 0);
    SaveStateEntry *first = savevm_find_entry("reg-live", 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->opaque, &opaques[0]);
    EXPECT_EQ(first->version_id, 4);
    EXPECT_EQ(first->is_ram, 1);
    EXPECT_EQ(first->alias_id, 0);
    SaveStateEntry *second = savevm_find_entry("reg-live", 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->is_ram, 0);

    // Removal goes by id string and opaque. The second entry stays and keeps instance id 1, as the
    // rest are not renumbered.
    unregister_savevm(nullptr, "reg-live", &opaques[0]);
    EXPECT_EQ(savevm_find_entry("reg-live", 1), second);
    unregister_savevm(nullptr, "reg-live", &opaques[1]);
    EXPECT_EQ(savevm_find_entry("reg-live", 1), nullptr);

    // Removal under a device builds the same prefixed id.
    ASSERT_EQ(register_savevm_live(device_with_path(), "reg-live", -1, 1, &plain, &opaques[2]), 0);
    EXPECT_NE(savevm_find_entry("0000:00:01.0/reg-live", 0), nullptr);
    // Without a device the id to remove is the bare reg-live, which does not match the prefixed
    // entry. The caller must pass the device it registered with.
    unregister_savevm(nullptr, "reg-live", &opaques[2]);
    EXPECT_NE(savevm_find_entry("0000:00:01.0/reg-live", 0), nullptr);
    // Entries made by register_savevm_live() are not in the fixture's list, so the test has to
    // remove them itself while the device still exists.
    unregister_savevm(dev, "reg-live", &opaques[2]);
    EXPECT_EQ(savevm_find_entry("0000:00:01.0/reg-live", 0), nullptr);
}

TEST_F(SaveVMRegistryTest, AnUnmigratableDescriptionBlocksSavingAndOnlyMigratable)
{
    VMStateDescription d = description("reg-unmigratable");
    d.unmigratable = 1;
    Error *err = nullptr;
    // Blocking looks at what is registered, and this description is not registered yet. The call
    // leaves err null, so it can be used again below.
    EXPECT_FALSE(zyva_savevm_state_blocked(&err));
    EXPECT_TRUE(vmstate_check_only_migratable(&d));

    // The check depends on the option as well as on the description: the same d passes before this
    // line and fails after it. A null description and a migratable one still pass.
    migration_get_current()->only_migratable = true;
    EXPECT_FALSE(vmstate_check_only_migratable(&d));
    EXPECT_TRUE(vmstate_check_only_migratable(nullptr));
    const VMStateDescription fine = description("reg-fine");
    EXPECT_TRUE(vmstate_check_only_migratable(&fine));

    // Registration succeeds even with only_migratable set, since that check is a separate call. It
    // is this entry that makes saving blocked.
    ASSERT_EQ(reg(nullptr, -1, &d, &opaques[0]), 0);
    EXPECT_TRUE(zyva_savevm_state_blocked(&err));
    EXPECT_EQ(take_error(err), "State blocked by non-migratable device 'reg-unmigratable'");
}

} // namespace

namespace {

TEST(SaveVMRegistryDeathTest, ProgrammingErrorsOfARegistrationAreCaught)
{
    // In this style the child process runs the test binary anew, so the death statement does not
    // depend on threads of the parent. A registration tried in the child leaves the parent's
    // registry as it was.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const VMStateField none[] = {VMSTATE_END_OF_LIST()};
    // With minimum version 2, the required_for_version of 1 passed below breaks the rule 1 >= 2
    // and trips the assertion.
    static const VMStateDescription needs_v2 = {
        .name = "reg-death-alias", .version_id = 3, .minimum_version_id = 2, .fields = none};
    static int opaque;
    // An alias serves streams older than required_for_version, which the
    // description must still load.
    EXPECT_DEATH(vmstate_register_with_alias_id(nullptr, -1, &needs_v2, &opaque, 0x40, 1, nullptr),
                 "required_for_version >= vmsd->minimum_version_id");
    // The cast makes a value one past the largest priority, which no enumerator provides.
    static const VMStateDescription too_high = {.name = "reg-death-priority",
                                                .version_id = 1,
                                                .minimum_version_id = 1,
                                                .priority = MigrationPriority(MIG_PRI_MAX + 1),
                                                .fields = none};
    EXPECT_DEATH(vmstate_register(nullptr, -1, &too_high, &opaque), "priority <= MIG_PRI_MAX");
}

} // namespace
