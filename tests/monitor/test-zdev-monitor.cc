// Device management from option sets and the machine protocol on a small
// tree of test buses: "bus=" paths with their errors and hints, full
// buses, the numbering of anonymous devices, removal by id and by path,
// the class and bus refusals, failures that leave nothing behind, aliases
// and the type listing.  The hotplug-mode refusals run last: once machine
// creation is done it stays done for the program.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "hmp-run.h"
#include "hw/hotplug.h"
#include "hw/sysbus.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties.h"
#include "monitor/zdev.h"
#include "migration/migration.h"
#include "sysemu/option-groups.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zobject/zdict.h"
#include "zom/object.h"

namespace {

// ---- Test types ----
//
// "tb-root" on the main system bus owns three buses: "tb.0" and
// "tb-one.0" (which takes one device) unplug their devices themselves,
// "tb-cold.0" has no hotplug handler.  "tb-hub" owns "hub-bus", "tb-twin"
// owns "left" and "right".

#define TYPE_TB_BUS "tb-bus"
// Derives from tb-bus, so a leaf, whose bus type is tb-bus, may go on it, and it takes over the
// unplug callback of its parent.
#define TYPE_TB_ONE_BUS "tb-one-bus"
#define TYPE_TB_LEAF "tb-leaf"

// The Device part must stay the first member: code below turns a Device pointer into a TbLeaf
// pointer with a plain cast. The types derived from tb-leaf give no size of their own and share
// this layout.
struct TbLeaf {
    Device parent_obj;
    uint32_t level;
};

// The one property, 0 by default. Types derived from tb-leaf have it too, which is why help for
// virtio-9p-pci prints a level line.
const DeviceProperty tb_leaf_props[] = {
    DEFINE_PROP_UINT32("level", TbLeaf, level, 0),
    DEFINE_PROP_END_OF_LIST(),
};

// The bus class is its own hotplug handler class, which works because the type registers the
// handler interface. The simple callback finishes the removal inside the device_del call, so tests
// can look for the missing object straight afterwards.
void tb_bus_class_init(ObjectClass *klass, void *data)
{
    HOTPLUG_HANDLER_CLASS(klass)->unplug = zdev_simple_device_unplug_cb;
}

void tb_one_bus_class_init(ObjectClass *klass, void *data)
{
    BUS_CLASS(klass)->max_dev = 1;
}

// Whether a bus can unplug depends here on the handler link and not on its type: tb.0 and
// tb-cold.0 share one class, callback included, but the cold one is never linked to a handler.
void tb_root_realize(Device *dev, Error **errp)
{
    zbus_set_hotplug_handler_self(zbus_create(TYPE_TB_BUS, dev, "tb.0"), &error_abort);
    zbus_set_hotplug_handler_self(zbus_create(TYPE_TB_ONE_BUS, dev, "tb-one.0"), &error_abort);
    // The order of creation matters. The newest bus comes first in the tree, so a leaf added
    // without a bus path lands on tb-cold.0. A bus created after this one would change that
    // expected result.
    zbus_create(TYPE_TB_BUS, dev, "tb-cold.0");
}

void tb_root_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->realize = tb_root_realize;
}

// Realize runs after the properties are set, so level 99 gives a failure at a late stage, when the
// device already has its id. Types that install their own realize function, such as tb-hub and
// tb-twin, do not have this refusal.
void tb_leaf_realize(Device *dev, Error **errp)
{
    if (reinterpret_cast<TbLeaf *>(dev)->level == 99) {
        error_set_generic(errp, "level 99 refused");
    }
}

// The bus type serves twice: it picks the bus when no path is given, and it refuses a path to
// another kind of bus such as main-system-bus. Derived types start from these values, so their
// listing lines also show "test leaf".
void tb_leaf_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->bus_type = TYPE_TB_BUS;
    dc->realize = tb_leaf_realize;
    dc->desc = "test leaf";
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
    device_class_set_props(dc, tb_leaf_props);
}

// This blocks removal at any time, but blocks adding only once machine creation is done.
// RemovalRefusals can therefore still add a tb-cold-leaf that ZHotplugModeRefusals sees refused.
void tb_cold_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->hotpluggable = false;
}

// Such a type is refused by device_add and left out of the user listing; the full listing shows it
// with the suffix "no-user".
void tb_board_part_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->user_creatable = false;
}

// As a leaf the hub itself sits on a tb-bus, and it offers another one below. Having exactly one
// child bus is what lets a path end at the device and still name a bus.
void tb_hub_realize(Device *dev, Error **errp)
{
    zbus_set_hotplug_handler_self(zbus_create(TYPE_TB_BUS, dev, "hub-bus"), &error_abort);
}

void tb_hub_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->realize = tb_hub_realize;
}

// Two child buses make a path that ends at this device ambiguous. Hints list the newest first, so
// "right" is printed before "left"; swapping these calls would change the expected texts.
void tb_twin_realize(Device *dev, Error **errp)
{
    zbus_create(TYPE_TB_BUS, dev, "left");
    zbus_create(TYPE_TB_BUS, dev, "right");
}

void tb_twin_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->realize = tb_twin_realize;
}

// Assigned, not or-ed: the class starts with the Misc bit of tb-leaf, and keeping it would list
// the type under Misc devices as well as under Network devices.
void tb_netdev_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->categories = 1ul << DEVICE_CATEGORY_NETWORK;
}

// The empty entry ends the list.
const InterfaceRegistration hotplug_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};

const TypeRegistration tb_types[] = {
    {.name = TYPE_TB_BUS,
     .parent = TYPE_BUS,
     .instance_size = sizeof(Bus),
     .class_init = tb_bus_class_init,
     .interfaces = hotplug_interfaces},
    {.name = TYPE_TB_ONE_BUS, .parent = TYPE_TB_BUS, .class_init = tb_one_bus_class_init},
    {.name = "tb-root",
     .parent = TYPE_SYS_BUS_DEVICE,
     .instance_size = sizeof(SysBusDevice),
     .class_init = tb_root_class_init},
    {.name = TYPE_TB_LEAF,
     .parent = TYPE_DEVICE,
     .instance_size = sizeof(TbLeaf),
     .class_init = tb_leaf_class_init},
    {.name = "tb-cold-leaf", .parent = TYPE_TB_LEAF, .class_init = tb_cold_class_init},
    {.name = "tb-board-part", .parent = TYPE_TB_LEAF, .class_init = tb_board_part_class_init},
    {.name = "tb-hub", .parent = TYPE_TB_LEAF, .class_init = tb_hub_class_init},
    {.name = "tb-twin", .parent = TYPE_TB_LEAF, .class_init = tb_twin_class_init},
    {.name = "tb-float", .parent = TYPE_DEVICE, .instance_size = sizeof(Device)},
    {.name = "tb-abstract",
     .parent = TYPE_DEVICE,
     .instance_size = sizeof(Device),
     .abstract = true},
};

// Types of the alias table that this build may not have: stand-ins on the
// test bus, registered only when missing.
const TypeRegistration kAliasTargets[] = {
    {.name = "e1000", .parent = TYPE_TB_LEAF, .class_init = tb_netdev_class_init},
    {.name = "virtio-9p-pci", .parent = TYPE_TB_LEAF, .class_init = tb_netdev_class_init},
    {.name = "virtio-9p-ccw", .parent = TYPE_TB_LEAF, .class_init = tb_netdev_class_init},
};

void tb_register_types()
{
    type_register_static_array(tb_types, ARRAY_SIZE(tb_types));
}

// Only queues the registration; the types exist once SetUpTestSuite runs the module initialisers
// of this kind.
type_init(tb_register_types)

    // ---- Fixture ----

    class ZdevMonitor : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // GoogleTest calls this function again when the tests are repeated in one process, while
        // types, option groups and the device tree last as long as the process. A second pass
        // would register and create them twice.
        static bool done;
        if (done) {
            return;
        }
        done = true;
        module_call_init(MODULE_INIT_ZOM);
        zyva_register_option_groups();
        for (const TypeRegistration &info : kAliasTargets) {
            if (!object_class_by_name(info.name)) {
                type_register_static(&info);
            }
        }
        Device *root = zdev_create(nullptr, "tb-root");
        zdev_realize_or_exit(root);
        zdev_machine_init();
        Device *hub = nullptr;
        // These two stay for the whole program, since the bus paths in the tests go through their
        // ids. They need the option groups and the tb.0 bus made above.
        add("tb-hub,id=hub,bus=tb.0", &hub);
        add("tb-twin,id=twin,bus=tb.0");
    }

    // Creates a device from an option string: "" and the device in *out,
    // or the error as error_report_err prints it (message and hint).
    static std::string add(const char *opts_text, Device **out = nullptr)
    {
        // A first word without a key is the driver, so "tb-leaf,id=x" sets driver and id, while
        // "bus=tb.0" alone is later refused for a missing driver. Parsing also enters the set in
        // the device group, where an id must be unique.
        ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_device_opts, opts_text, true);
        EXPECT_NE(opts, nullptr) << opts_text;
        Error *err = nullptr;
        Device *dev = zdev_device_add(opts, &err);
        if (!dev) {
            // After a failure the option set is still the caller's. Left in the group it would
            // keep its id taken, and the next add with that id would fail as a duplicate. After a
            // success the set stays with the device.
            zyva_opts_del(opts);
            return report(err);
        }
        // Drops the reference that zdev_device_add returned; the device lives on in the tree. The
        // pointer handed out is therefore borrowed and must not be used once the device is
        // removed.
        object_unref(OBJECT(dev));
        if (out) {
            *out = dev;
        }
        return "";
    }

    // Makes a recording human monitor current while the error is printed, so that message and hint
    // come back as text, then puts the previous monitor back. It consumes the error, so callers
    // must not free or read it afterwards.
    static std::string report(Error *err)
    {
        HmpRun run;
        Monitor *old = monitor_set_cur(run.mon());
        error_report_err(err);
        monitor_set_cur(old);
        return run.take();
    }

    // Takes an id or an absolute object path, and returns "" when the removal succeeded. The class
    // of the error is lost here, so a test that needs it calls zmp_device_del itself.
    static std::string del(const char *id)
    {
        Error *err = nullptr;
        zmp_device_del(id, &err);
        return err ? report(err) : "";
    }

    // Needs a device that sits on a bus; a tb-float added without one has no parent bus to read.
    static std::string bus_of(Device *dev) { return dev->parent_bus->name; }
    // The last part of the object path, "device[N]" for a device without an id. The returned
    // string is a copy, made before the C string is freed.
    static std::string anon_name(Device *dev)
    {
        g_autofree char *name = object_get_canonical_path_component(OBJECT(dev));
        return name;
    }
};

TEST_F(ZdevMonitor, BusPathsNameBusesDevicesAndChildBuses)
{
    struct Case {
        const char *opts;
        const char *bus;
    };
    // The failures below count on these devices staying. Three of the cases put a leaf on hub-bus,
    // which is why the hint there names "tb-leaf" three times, and the path through "left" needs
    // the leaf placed there. A case added here may change those texts.
    const Case ok[] = {
        {"tb-leaf,bus=tb.0", "tb.0"},
        // A bus name alone is searched in the whole tree.
        {"tb-leaf,bus=hub-bus", "hub-bus"},
        // A device with one child bus stands for it, trailing slash or not.
        {"tb-leaf,bus=tb.0/hub/", "hub-bus"},
        {"tb-leaf,bus=tb.0//tb-hub", "hub-bus"},
        {"tb-leaf,bus=tb.0/twin/left", "left"},
        {"tb-leaf,bus=/tb-root/tb.0/twin/right/", "right"},
        // The first free bus of the type, depth first in the buses' order.
        {"tb-leaf", "tb-cold.0"},
    };
    for (const Case &c : ok) {
        Device *dev = nullptr;
        EXPECT_EQ(add(c.opts, &dev), "") << c.opts;
        if (dev) {
            EXPECT_EQ(bus_of(dev), c.bus) << c.opts;
        }
    }
    // An element this long is quoted whole in the error. As a later element it gives a bus error
    // without a list of devices, where the short name "nosuch" after hub-bus gives a device error
    // with one.
    const std::string long_elem(128, 'a');
    struct Fail {
        std::string opts;
        std::string report;
    };
    const Fail failures[] = {
        {"tb-leaf,bus=tb.0/twin", "Device 'twin' has multiple child buses\n"
                                  "child buses at \"twin\": \"right\", \"left\"\n"},
        {"tb-leaf,bus=tb.0/twin/middle", "Bus 'middle' not found\n"
                                         "child buses at \"twin\": \"right\", \"left\"\n"},
        {"tb-leaf,bus=tb.0/twin/left/tb-leaf", "Device 'tb-leaf' has no child bus\n"},
        {"tb-leaf,bus=hub-bus/nosuch", "Device 'nosuch' not found\n"
                                       "devices at \"hub-bus\": \"tb-leaf\", \"tb-leaf\", "
                                       "\"tb-leaf\"\n"},
        {"tb-leaf,bus=nosuch", "Bus 'nosuch' not found\n"},
        {"tb-leaf,bus=", "Bus '' not found\n"},
        {"tb-leaf,bus=" + long_elem, "Bus '" + long_elem + "' not found\n"},
        {"tb-leaf,bus=tb.0/" + long_elem, "Bus '" + long_elem + "' not found\n"},
        {"tb-float,bus=tb.0", "Device 'tb-float' can't go on tb-bus bus\n"},
        {"tb-leaf,bus=main-system-bus", "Device 'tb-leaf' can't go on System bus\n"},
    };
    for (const Fail &f : failures) {
        EXPECT_EQ(add(f.opts.c_str()), f.report) << f.opts;
    }
}

// The limit is one device, and removing "only" does not give its place back, although its object
// is gone at once. Nothing can be added to tb-one.0 after this test. The last check shows that the
// message quotes the path as typed, slash included.
TEST_F(ZdevMonitor, AFullBusStaysFullAfterItsDeviceWent)
{
    EXPECT_EQ(add("tb-leaf,id=only,bus=tb-one.0"), "");
    EXPECT_EQ(add("tb-leaf,bus=tb-one.0"), "Bus 'tb-one.0' is full\n");
    EXPECT_EQ(del("only"), "");
    EXPECT_EQ(object_resolve_path("/machine/peripheral/only", nullptr), nullptr);
    EXPECT_EQ(add("tb-leaf,bus=tb-one.0"), "Bus 'tb-one.0' is full\n");
    EXPECT_EQ(add("tb-leaf,bus=tb-one.0/"), "Bus 'tb-one.0/' is full\n");
}

TEST_F(ZdevMonitor, AnonymousDevicesAreNumberedForGood)
{
    Device *a = nullptr;
    Device *b = nullptr;
    Device *c = nullptr;
    ASSERT_EQ(add("tb-leaf,bus=tb.0", &a), "");
    ASSERT_EQ(add("tb-leaf,bus=tb.0", &b), "");
    const std::string first = anon_name(a);
    // The number is read rather than assumed, because earlier tests leave anonymous devices
    // behind. If the first is device[7], the second must be device[8], and the third device[9]
    // even though 7 and 8 have been removed by then.
    int n = -1;
    ASSERT_EQ(sscanf(first.c_str(), "device[%d]", &n), 1) << first;
    EXPECT_EQ(anon_name(b), "device[" + std::to_string(n + 1) + "]");
    // By path; a relative name only looks under "/peripheral".
    EXPECT_EQ(del(first.c_str()), "Device '" + first + "' not found\n");
    EXPECT_EQ(del(("/machine/peripheral-anon/" + first).c_str()), "");
    // The name is read before the removal starts; afterwards the pointer no longer leads to a live
    // device.
    EXPECT_EQ(del(("/machine/peripheral-anon/" + anon_name(b)).c_str()), "");
    ASSERT_EQ(add("tb-leaf,bus=tb.0", &c), "");
    EXPECT_EQ(anon_name(c), "device[" + std::to_string(n + 2) + "]");
}

TEST_F(ZdevMonitor, RemovalRefusals)
{
    // Each device lacks something different: the first is on a bus without a handler, the second
    // has a class that forbids unplugging, the third has no bus. As their removal is refused, they
    // stay in the tree for the tests that follow.
    ASSERT_EQ(add("tb-leaf,id=cold-bus-leaf,bus=tb-cold.0"), "");
    ASSERT_EQ(add("tb-cold-leaf,id=fixed,bus=tb.0"), "");
    ASSERT_EQ(add("tb-float,id=floater"), "");
    const struct {
        const char *id;
        const char *report;
    } cases[] = {
        {"nosuch", "Device 'nosuch' not found\n"},
        {"/machine", "/machine is not a hotpluggable device\n"},
        {"cold-bus-leaf", "Bus 'tb-cold.0' does not support hotplugging\n"},
        {"fixed", "Device 'tb-cold-leaf' does not support hotplugging\n"},
        // No bus and no machine handler: nothing can take it away.
        {"floater", "Device 'tb-float' does not support hotplugging\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(del(c.id), c.report) << c.id;
    }
    // The helper returns only text, so the class of the error is checked on a direct call.
    Error *err = nullptr;
    zmp_device_del("nosuch", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    error_free(err);

    ASSERT_EQ(add("tb-leaf,id=kept,bus=tb.0"), "");
    if (!migration_object_exists()) {
        migration_object_init();
    }
    // The state is set by hand, with no migration running. It must go back to NONE below, or
    // adding and removing would be refused in the later tests too.
    migration_get_current()->state = MIGRATION_STATUS_ACTIVE;
    EXPECT_EQ(del("kept"), "device_del not allowed while migrating\n");
    EXPECT_EQ(add("tb-leaf,bus=tb.0"), "device_add not allowed while migrating\n");
    migration_get_current()->state = MIGRATION_STATUS_NONE;
    // The removal that was refused left the device whole, so the same call now succeeds.
    EXPECT_EQ(del("kept"), "");
}

TEST_F(ZdevMonitor, ClassRefusalsAndFailuresLeaveNothing)
{
    // Looked up first, because the loop below searches this container for leftovers and needs it
    // to exist.
    Object *peripheral = object_resolve_path("/machine/peripheral", nullptr);
    ASSERT_NE(peripheral, nullptr);
    // The cases fail at different stages: "container" is a type but not a device, "level=high"
    // fails while the property is parsed, and level 99 passes that and fails in realize. The last
    // three share the id "bad", so a leftover from one would also upset the next.
    const struct {
        const char *opts;
        const char *report;
    } cases[] = {
        {"nosuch-type", "'nosuch-type' is not a valid device model name\n"},
        {"container", "'container' is not a valid device model name\n"},
        {"tb-abstract", "Parameter 'driver' expects non-abstract device type\n"},
        {"tb-board-part,bus=tb.0", "Parameter 'driver' expects pluggable device type\n"},
        {"bus=tb.0", "Parameter 'driver' is missing\n"},
        {"tb-leaf,id=bad,bus=tb.0,level=high",
         "Parameter 'level' expects an int64 value or range\n"},
        {"tb-leaf,id=bad,bus=tb.0,nosuch=1", "Property '.nosuch' not found\n"},
        {"tb-leaf,id=bad,bus=tb.0,level=99", "level 99 refused\n"},
    };
    for (const auto &c : cases) {
        const std::string got = add(c.opts);
        EXPECT_EQ(got, c.report) << c.opts;
        EXPECT_EQ(object_resolve_path_component(peripheral, "bad"), nullptr) << c.opts;
    }
    // The option set of the failed device went with it: the id is free.
    Device *dev = nullptr;
    EXPECT_EQ(add("tb-leaf,id=bad,bus=tb.0,level=5", &dev), "");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(reinterpret_cast<TbLeaf *>(dev)->level, 5u);
    EXPECT_EQ(del("bad"), "");
}

TEST_F(ZdevMonitor, AliasesFollowTheTableForThisArchitecture)
{
    // The lookup goes one way, from alias to type name. "e1000" is a type and not an alias, so it
    // yields null.
    EXPECT_STREQ(zdev_type_of_alias("e1000-82540em"), "e1000");
    EXPECT_STREQ(zdev_type_of_alias("virtio-net"), "virtio-net-pci");
    EXPECT_STREQ(zdev_type_of_alias("ahci"), "ich9-ahci");
    EXPECT_STREQ(zdev_type_of_alias("virtio-tablet"), "virtio-tablet-pci");
    EXPECT_EQ(zdev_type_of_alias("e1000"), nullptr);
    auto *ccw = DEVICE_CLASS(object_class_by_name("virtio-9p-ccw"));
    auto *pci = DEVICE_CLASS(object_class_by_name("virtio-9p-pci"));
    EXPECT_FALSE(zdev_class_aliased(ccw));
    EXPECT_STREQ(zdev_alias_of_class(pci), "virtio-9p");

    Device *dev = nullptr;
    ASSERT_EQ(add("e1000-82540em,id=nic0,bus=tb.0", &dev), "");
    EXPECT_STREQ(object_get_type_name(OBJECT(dev)), "e1000");
    ASSERT_EQ(add("virtio-9p,id=nic1,bus=tb.0", &dev), "");
    EXPECT_STREQ(object_get_type_name(OBJECT(dev)), "virtio-9p-pci");
    // A bus path finds a device by its alias too.
    EXPECT_EQ(add("tb-leaf,bus=tb.0/virtio-9p"), "Device 'virtio-9p' has no child bus\n");
    // Checked only where the build lacks the target type, since the message under test is the one
    // for an alias whose type is missing. It quotes the alias as typed and then the type it stands
    // for.
    if (!object_class_by_name("virtio-gpu-pci")) {
        EXPECT_EQ(add("virtio-gpu"),
                  "'virtio-gpu' (alias 'virtio-gpu-pci') is not a valid device model name\n");
    }
    EXPECT_EQ(del("nic0"), "");
    EXPECT_EQ(del("nic1"), "");
}

TEST_F(ZdevMonitor, TheTypeListingGoesByCategoryWithAliases)
{
    HmpRun run;
    Monitor *old = monitor_set_cur(run.mon());
    // With false the listing leaves out types that users cannot create; with true it includes
    // them.
    zdev_print_devinfos(false);
    const std::string users = run.take();
    zdev_print_devinfos(true);
    const std::string all = run.take();
    monitor_set_cur(old);

    const size_t network = users.find("Network devices:\n");
    const size_t misc = users.find("\nMisc devices:\n");
    const size_t uncategorized = users.find("\nUncategorized devices:\n");
    ASSERT_NE(network, std::string::npos) << users;
    ASSERT_NE(misc, std::string::npos);
    ASSERT_NE(uncategorized, std::string::npos);
    EXPECT_LT(network, misc);
    EXPECT_LT(misc, uncategorized);
    // The first heading printed starts the listing, every other follows a
    // blank line.
    EXPECT_EQ(users.find("devices:\n"), users.find('\n') - 8);
    const std::string pci =
        "name \"virtio-9p-pci\", bus tb-bus, alias \"virtio-9p\", desc \"test "
        "leaf\"\n";
    // The search starts at the Network heading, so a line printed before it would not count.
    EXPECT_NE(users.find(pci, network), std::string::npos) << users;
    EXPECT_NE(users.find("name \"virtio-9p-ccw\", bus tb-bus, desc \"test leaf\"\n"),
              std::string::npos);
    // The leading line break and the closing one pin the whole line: a type without bus type,
    // alias or description shows its name alone, and without a category it comes under the last
    // heading.
    EXPECT_NE(users.find("\nname \"tb-float\"\n", uncategorized), std::string::npos);
    EXPECT_EQ(users.find("tb-board-part"), std::string::npos);
    EXPECT_EQ(users.find("tb-abstract"), std::string::npos);
    EXPECT_NE(all.find("name \"tb-board-part\", bus tb-bus, desc \"test leaf\", no-user\n"),
              std::string::npos);
}

TEST_F(ZdevMonitor, TheMonitorsAddAndRemoveDevicesAndTheHumanOneGetsHelp)
{
    HmpRun run;
    // An empty result means that the command printed nothing, which is success here. The next
    // check reads the level from the device itself, to show that the options of the line reached
    // it.
    EXPECT_EQ(run("device_add tb-leaf,id=via-hmp,bus=tb.0,level=3"), "");
    EXPECT_EQ(reinterpret_cast<TbLeaf *>(find_device_state("via-hmp", &error_abort))->level, 3u);
    // The line's option set meets the device's own in the group.
    EXPECT_EQ(run("device_add tb-leaf,id=via-hmp,bus=tb.0"),
              "Duplicate ID 'via-hmp' for device\nTry \"help device_add\" for more information\n");
    EXPECT_EQ(run("device_del via-hmp"), "");
    EXPECT_EQ(run("device_del via-hmp"), "Device 'via-hmp' not found\n");
    // Help after a driver lists its properties instead of adding a device, one line each as
    // type.property=kind. In the next call the alias is resolved first, so the line starts with
    // the real type name.
    EXPECT_EQ(run("device_add tb-leaf,help"), "tb-leaf.level=uint32\n");
    EXPECT_EQ(run("device_add virtio-9p,?"), "virtio-9p-pci.level=uint32\n");
    EXPECT_EQ(run("device_add nosuch,help"), "Device 'nosuch' not found\n");
    const std::string list = run("device_add help");
    EXPECT_NE(list.find("name \"tb-leaf\", bus tb-bus, desc \"test leaf\"\n"), std::string::npos)
        << list;
    EXPECT_EQ(run("device_add"), "Parameter 'driver' is missing\n");

    // The machine protocol never gets help: the name is a driver like any.
    CaptureMonitor zmp(CaptureMonitor::MachineProtocol);
    // The current monitor is what makes the difference: with a human one, "help" in the driver's
    // place prints the type listing. The error is kept and turned into text only after the old
    // monitor is back.
    Monitor *old = monitor_set_cur(zmp.get());
    ZDict *args = zdict_new();
    zdict_put_str(args, "driver", "help");
    Error *err = nullptr;
    zmp_device_add(args, nullptr, &err);
    monitor_set_cur(old);
    zobject_unref(args);
    EXPECT_EQ(report(err), "'help' is not a valid device model name\n");
}

// Runs last: machine creation stays done for the rest of the program.
TEST_F(ZdevMonitor, ZHotplugModeRefusals)
{
    // From here on an add counts as hotplug. RemovalRefusals could still add a tb-cold-leaf to
    // tb.0, a leaf to tb-cold.0 and a tb-float without a bus; the same three are refused now.
    zdev_machine_creation_done();
    const struct {
        const char *opts;
        const char *report;
    } cases[] = {
        {"tb-cold-leaf,bus=tb.0", "Parameter 'driver' expects pluggable device type\n"},
        {"tb-leaf,bus=tb-cold.0", "Bus 'tb-cold.0' does not support hotplugging\n"},
        {"tb-float", "Device 'tb-float' can not be hotplugged on this machine\n"},
        {"tb-leaf,id=hot,bus=tb.0", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(add(c.opts), c.report) << c.opts;
    }
    Device *hot = find_device_state("hot", &error_abort);
    EXPECT_TRUE(hot->hotplugged);
    EXPECT_EQ(del("hot"), "");
    // The last case was added and removed after machine creation, so the machine no longer counts
    // as the one that was started.
    EXPECT_TRUE(zdev_machine_modified());
}

} // namespace
