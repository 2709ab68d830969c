// Devices: creation on a bus, realize and unrealize with their steps and
// failures, adoption into "/machine/unattached", owned buses, GPIO lines,
// lookups and the device-deleted event.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hw/hotplug.h"
#include "hw/sysbus.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "zapi/zmp-event.h"
#include "zdev-fixture.h"
#include "zobject/zdict.h"

using Log = std::vector<std::string>;

namespace {

// ---- Test types ----

// A hotplug handler whose hooks log and can fail.
struct ZtPlug {
    Object parent_obj;
};

// Compared by name in zt_plug_hook. Null lets both hooks succeed, and so does a name that belongs
// to neither, such as "bus".
const char *plug_fail_at; // "pre_plug" or "plug"

// Logs before it decides to fail, so a refused hook still appears in zt_log. The error is built
// from the hook's name, as in "plug refused".
void zt_plug_hook(const char *what, Device *dev, Error **errp)
{
    zt_log.push_back(std::string(what) + " " + zt_name(dev));
    if (plug_fail_at && strcmp(plug_fail_at, what) == 0) {
        error_set_generic(errp, "%s refused", what);
    }
}

void zt_pre_plug(HotplugHandler *h, Device *dev, Error **errp)
{
    zt_plug_hook("pre_plug", dev, errp);
}

void zt_plug(HotplugHandler *h, Device *dev, Error **errp)
{
    zt_plug_hook("plug", dev, errp);
}

void zt_plug_class_init(ObjectClass *klass, void *data)
{
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);
    hc->pre_plug = zt_pre_plug;
    hc->plug = zt_plug;
    // The ready-made callback, not a logging hook: an unplug shows in the log only through the
    // device's own unrealize and finalize entries.
    hc->unplug = zdev_simple_device_unplug_cb;
}

// The empty entry ends the list.
const InterfaceRegistration hotplug_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};

// Without fields, as the tests only count how often the description is registered for a device and
// save no data.
VMStateField zt_vmstate_fields[] = {VMSTATE_END_OF_LIST()};
const VMStateDescription zt_vmstate = {
    .name = "zt-dev",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = zt_vmstate_fields,
};

void zt_vmsd_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->vmsd = &zt_vmstate;
}

void zt_fixed_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->hotpluggable = false;
}

// A device whose unrealize does not leave it realizable again.
void zt_once_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->realizes_again = false;
}

// Filled in by device_class_set_parent_realize with the hook that zt_chained_realize replaces. One
// variable is enough because a single class uses it.
DeviceRealize *zt_chained_parent_realize;

// Has to call the saved hook itself, or the realize of TYPE_ZT_DEV would be skipped. Logging first
// puts "chained d" ahead of "realize d".
void zt_chained_realize(Device *dev, Error **errp)
{
    zt_log.push_back("chained " + zt_name(dev));
    zt_chained_parent_realize(dev, errp);
}

void zt_chained_class_init(ObjectClass *klass, void *data)
{
    device_class_set_parent_realize(DEVICE_CLASS(klass), zt_chained_realize,
                                    &zt_chained_parent_realize);
}

// Returned by both old-style hooks: 0 for success, -1 for failure. SetUp does not reset it, so a
// test that changes it has to put 0 back.
int old_style_result;

int zt_old_init(Device *dev)
{
    return old_style_result;
}

int zt_old_exit(Device *dev)
{
    return old_style_result;
}

// Puts the generic realize and unrealize functions in place of the ones inherited from
// TYPE_ZT_DEV, because it is they that call init and exit and turn a negative result into an
// error.
void zt_old_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = device_realize;
    dc->unrealize = device_unrealize;
    dc->init = zt_old_init;
    dc->exit = zt_old_exit;
}

// Returns a new string that the caller frees with g_free.
char *zt_path_bus_dev_path(Device *dev)
{
    return g_strdup_printf("zt:%s", zt_name(dev).c_str());
}

void zt_path_bus_class_init(ObjectClass *klass, void *data)
{
    BUS_CLASS(klass)->get_dev_path = zt_path_bus_dev_path;
}

// Static properties in two classes of one chain.
struct ZtProps {
    // A ZtDev and not a bare Device, since the type derives from TYPE_ZT_DEV and its hooks use
    // those fields.
    ZtDev parent_obj;
    uint32_t alpha;
    bool beta;
};

// Belongs to "zt-props", while the table below belongs to the derived "zt-props-more". A walk over
// the static properties has to visit both classes to find "alpha" and "beta".
const DeviceProperty zt_props_base[] = {
    DEFINE_PROP_UINT32("alpha", ZtProps, alpha, 7),
    DEFINE_PROP_END_OF_LIST(),
};

const DeviceProperty zt_props_more[] = {
    DEFINE_PROP_BOOL("beta", ZtProps, beta, false),
    DEFINE_PROP_END_OF_LIST(),
};

void zt_props_class_init(ObjectClass *klass, void *data)
{
    device_class_set_props(DEVICE_CLASS(klass), zt_props_base);
}

void zt_props_more_class_init(ObjectClass *klass, void *data)
{
    device_class_set_props(DEVICE_CLASS(klass), zt_props_more);
}

// Entries without an instance_size take their parent's. That is enough for "zt-props-more",
// because ZtProps already has room for "beta".
const TypeRegistration test_types[] = {
    {
        .name = "zt-plug",
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(ZtPlug),
        .class_init = zt_plug_class_init,
        .interfaces = hotplug_interfaces,
    },
    {.name = "zt-dev-vmsd", .parent = TYPE_ZT_DEV, .class_init = zt_vmsd_class_init},
    {.name = "zt-fixed", .parent = TYPE_ZT_DEV, .class_init = zt_fixed_class_init},
    {.name = "zt-once", .parent = TYPE_ZT_DEV, .class_init = zt_once_class_init},
    {.name = "zt-chained", .parent = TYPE_ZT_DEV, .class_init = zt_chained_class_init},
    {.name = "zt-old", .parent = TYPE_ZT_DEV, .class_init = zt_old_class_init},
    {.name = "zt-sysdev", .parent = TYPE_SYS_BUS_DEVICE},
    // Upper case: automatic bus names are lower-cased.
    {.name = "ZT-Named", .parent = TYPE_ZT_BUS},
    {.name = "zt-path-bus", .parent = TYPE_ZT_BUS, .class_init = zt_path_bus_class_init},
    {
        .name = "zt-props",
        .parent = TYPE_ZT_DEV,
        .instance_size = sizeof(ZtProps),
        .class_init = zt_props_class_init,
    },
    {.name = "zt-props-more", .parent = "zt-props", .class_init = zt_props_more_class_init},
};

void test_register_types()
{
    type_register_static_array(test_types, ARRAY_SIZE(test_types));
}

type_init(test_register_types)

    // ---- Fixture ----

    class ZdevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        // The counter gives each board its own name, "zt-board-0", then "zt-board-1", and so on.
        board = zt_board_new(("zt-board-" + std::to_string(boards++)).c_str());
        // Cleared after the board is made, so that a test's log starts without the steps of the
        // board itself.
        zt_log.clear();
        plug_fail_at = nullptr;
    }

    void TearDown() override
    {
        // The bus's handler link holds a reference that its release keeps.
        if (board.bus->hotplug_handler) {
            zbus_set_hotplug_handler(board.bus, nullptr, &error_abort);
        }
        zt_board_free(board);
    }

    // A "zt-plug" below "/machine" as the hotplug handler of the board's
    // bus.
    Object *add_plug_handler()
    {
        Object *plug = object_new("zt-plug");
        object_property_add_child(OBJECT(board.root), "plug", plug, &error_abort);
        // The child property keeps a reference of its own, so the one from object_new can go. The
        // pointer returned is borrowed from the tree.
        object_unref(plug);
        zbus_set_hotplug_handler(board.bus, plug, &error_abort);
        return plug;
    }

    ZtBoard board;
    // Static because gtest builds a new fixture object for each test, while the numbering has to
    // go on across them.
    static int boards;
};

int ZdevTest::boards;

// The number N of a device adopted as "/machine/unattached/device[N]".
int adopted_number(Device *dev)
{
    std::string path = path_of(OBJECT(dev));
    const std::string prefix = "/machine/unattached/device[";
    // A search backwards from position 0 can match only at the very start, so a result of 0 means
    // that the path begins with the prefix.
    EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
    // atoi stops at the closing bracket: "device[12]" gives 12.
    return atoi(path.c_str() + prefix.size());
}

// ---- Creation and realize ----

TEST_F(ZdevTest, CreatePutsTheDeviceOnTheBusAndRealizeAdoptsIt)
{
    Device *dev = zt_create(board.bus, TYPE_ZT_DEV, "d");

    EXPECT_EQ(zdev_get_parent_bus(dev), board.bus);
    // Being on a bus is not the same as having a parent in the object tree. The bus refers to the
    // device by the link "child[0]", and the parent comes with realize.
    EXPECT_EQ(OBJECT(dev)->parent, nullptr);
    EXPECT_EQ(object_property_get_link(OBJECT(dev), "parent_bus", &error_abort), OBJECT(board.bus));
    EXPECT_EQ(object_resolve_path_component(OBJECT(board.bus), "child[0]"), OBJECT(dev));
    EXPECT_FALSE(object_property_get_bool(OBJECT(dev), "realized", &error_abort));
    EXPECT_FALSE(object_property_get_bool(OBJECT(dev), "hotplugged", &error_abort));

    zdev_realize_or_exit(dev);
    EXPECT_TRUE(dev->realized);
    int n = adopted_number(dev);
    // Realize stores the path in the device, so it has to match the place where the device was
    // adopted.
    EXPECT_STREQ(dev->canonical_path, path_of(OBJECT(dev)).c_str());

    // Realizing again is a success that does nothing.
    EXPECT_EQ(zt_set_realized(dev, true), "");
    // One entry for two realize calls: the second one did not reach the class hook.
    EXPECT_EQ(zt_log, (Log{"realize d"}));

    Device *next = zt_create(board.bus, TYPE_ZT_DEV, "e");
    zdev_realize_or_exit(next);
    // Adoption numbers are handed out in sequence, so the next device adopted gets the next
    // number.
    EXPECT_EQ(adopted_number(next), n + 1);
}

TEST_F(ZdevTest, AFailedRealizeGivesItsAdoptionNumberBack)
{
    Device *bad = zt_create(board.bus, TYPE_ZT_DEV, "bad");
    ZT_DEV(bad)->fail_realize = true;
    // The failed realize takes the device off its bus and out of the tree. Without this reference
    // that could free it before the checks below read its fields.
    object_ref(OBJECT(bad));

    // Shows where the numbering stands before the failure.
    Device *probe = zt_create(board.bus, TYPE_ZT_DEV, "probe");
    zdev_realize_or_exit(probe);
    int n = adopted_number(probe);

    EXPECT_EQ(zt_set_realized(bad, true), "boom");
    EXPECT_FALSE(bad->realized);
    // Undone: no parent, and off the bus it sat on.
    EXPECT_EQ(OBJECT(bad)->parent, nullptr);
    EXPECT_EQ(bad->parent_bus, nullptr);
    EXPECT_EQ(bad->canonical_path, nullptr);
    object_unref(OBJECT(bad));

    Device *good = zt_create(board.bus, TYPE_ZT_DEV, "good");
    zdev_realize_or_exit(good);
    // If the probe got 4, the failed device used 5 for a moment and gave it back, so this one is 5
    // and not 6.
    EXPECT_EQ(adopted_number(good), n + 1);
}

TEST_F(ZdevTest, RealizeOrExitReportsTheErrorAndExits)
{
    Device *dev = zt_create(board.bus, TYPE_ZT_DEV, "d");
    ZT_DEV(dev)->fail_realize = true;
    // The call runs in a child process, so in this process the device stays unrealized and the
    // board can still be torn down. The message names the type, not the id.
    EXPECT_EXIT(zdev_realize_or_exit(dev), ::testing::ExitedWithCode(1),
                "Initialization of device zt-dev failed: boom");
}

TEST_F(ZdevTest, CreatingAnUnknownTypeAborts)
{
    // The abort message depends on whether a bus was given. zdev_try_create reports the same
    // problem by returning null and leaves the decision to its caller.
    EXPECT_DEATH(zdev_create(board.bus, "zt-nope"), "Unknown device 'zt-nope' for bus 'zt-bus'");
    EXPECT_DEATH(zdev_create(nullptr, "zt-nope"), "Unknown device 'zt-nope' for default sysbus");
    EXPECT_EQ(zdev_try_create(board.bus, "zt-nope"), nullptr);
}

TEST_F(ZdevTest, CreatingWithoutBusNeedsASystemBusDevice)
{
    // A null bus stands for the default system bus, so the type has to derive from the system bus
    // device.
    Device *dev = zdev_create(nullptr, "zt-sysdev");
    EXPECT_EQ(dev->parent_bus, sysbus_get_default());
    EXPECT_STREQ(sysbus_get_default()->name, "main-system-bus");
    zdev_realize_or_exit(dev);
    // The device is not on the board's bus and would outlive the test if it were not removed here.
    object_unparent(OBJECT(dev));

    EXPECT_DEATH(zdev_create(nullptr, TYPE_ZT_DEV), "TYPE_SYS_BUS_DEVICE");
}

// One full realize and unrealize, every step logged: the hotplug handler,
// the class hooks, two listeners, the saved state and an owned bus.
void listener_realize(DeviceRealizeListener *l, Device *dev)
{
    zt_log.push_back("listener realize " + zt_name(dev));
}

void first_unrealize(DeviceRealizeListener *l, Device *dev)
{
    zt_log.push_back("first unrealize " + zt_name(dev));
}

void second_unrealize(DeviceRealizeListener *l, Device *dev)
{
    zt_log.push_back("second unrealize " + zt_name(dev));
}

TEST_F(ZdevTest, RealizeAndUnrealizeRunTheirStepsInOrder)
{
    add_plug_handler();
    DeviceRealizeListener first = {listener_realize, first_unrealize, {}};
    // A listener may leave a hook null. This one hears only of unrealize, so the log below has a
    // single "listener realize" entry.
    DeviceRealizeListener second = {nullptr, second_unrealize, {}};
    zdev_realize_listener_register(&first);
    zdev_realize_listener_register(&second);

    Device *dev = zt_create(board.bus, "zt-dev-vmsd", "d");
    // Without a name the bus is called after the device's id, which gives the "d.0" in the log.
    zbus_create(TYPE_ZT_BUS, dev, nullptr);
    zt_log.clear();

    ASSERT_EQ(zt_set_realized(dev, true), "");
    // The handler's plug comes after the class hook and the listeners but before the owned buses.
    // The registration of the saved state leaves no log entry, so it is checked by its count.
    EXPECT_EQ(zt_log,
              (Log{"pre_plug d", "realize d", "listener realize d", "plug d", "realize bus d.0"}));
    EXPECT_EQ(vmstate_registration_count(&zt_vmstate, dev), 1);
    EXPECT_FALSE(dev->pending_deleted_event);

    zt_log.clear();
    ASSERT_EQ(zt_set_realized(dev, false), "");
    // Listeners hear of the unrealize in reverse order.
    EXPECT_EQ(zt_log,
              (Log{"unrealize bus d.0", "unrealize d", "second unrealize d", "first unrealize d"}));
    EXPECT_EQ(vmstate_registration_count(&zt_vmstate, dev), 0);
    // Set by unrealize, so that the finalisation later sends the device-deleted event.
    EXPECT_TRUE(dev->pending_deleted_event);
    EXPECT_FALSE(dev->realized);

    // The listeners are on the stack, and the global list would still point at them after the test
    // returns.
    zdev_realize_listener_unregister(&second);
    zdev_realize_listener_unregister(&first);
}

TEST_F(ZdevTest, AFailedRealizeStepUndoesTheStepsBefore)
{
    // Each case fails one step later than the one before. A failure in "plug" or "bus" comes after
    // the class hook has run, so the log then ends with "unrealize d"; the first two have nothing
    // of the device to undo. The step that fails in "realize" or "bus" does not log itself.
    const struct {
        const char *fail_at;
        const char *error;
        Log log;
    } cases[] = {
        {"pre_plug", "pre_plug refused", {"pre_plug d"}},
        {"realize", "boom", {"pre_plug d"}},
        {"plug", "plug refused", {"pre_plug d", "realize d", "plug d", "unrealize d"}},
        {"bus", "bus refused", {"pre_plug d", "realize d", "plug d", "unrealize d"}},
    };
    add_plug_handler();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail_at);
        Device *dev = zt_create(board.bus, "zt-dev-vmsd", "d");
        zbus_create(TYPE_ZT_BUS, dev, nullptr);
        // Keeps the device readable after the failed realize has let go of it; dropped at the end
        // of each round.
        object_ref(OBJECT(dev));
        // All three switches are set anew in each round, so exactly one step fails. "realize" and
        // "bus" match no plug hook and are covered by the two flags below.
        plug_fail_at = c.fail_at;
        ZT_DEV(dev)->fail_realize = strcmp(c.fail_at, "realize") == 0;
        zt_bus_fail_realize = strcmp(c.fail_at, "bus") == 0;
        zt_log.clear();

        EXPECT_EQ(zt_set_realized(dev, true), c.error);
        EXPECT_EQ(zt_log, c.log);
        EXPECT_FALSE(dev->realized);
        EXPECT_EQ(dev->canonical_path, nullptr);
        EXPECT_EQ(vmstate_registration_count(&zt_vmstate, dev), 0);
        object_unref(OBJECT(dev));
    }
}

TEST_F(ZdevTest, AFailedUnrealizeKeepsTheDeviceRealized)
{
    Device *dev = zt_create(board.bus, "zt-dev-vmsd", "d");
    zdev_realize_or_exit(dev);
    ZT_DEV(dev)->fail_unrealize = true;

    // The error is returned and "realized" stays true, although the saved state is already
    // unregistered.
    EXPECT_EQ(zt_set_realized(dev, false), "stuck");
    // The steps were carried out all the same.
    EXPECT_TRUE(dev->realized);
    EXPECT_TRUE(dev->pending_deleted_event);
    EXPECT_EQ(vmstate_registration_count(&zt_vmstate, dev), 0);
    // The device is still marked realized, so the board's release unrealizes it again, this time
    // without the error.
    ZT_DEV(dev)->fail_unrealize = false;
}

// Outside a removal, a device that cannot be realized again refuses to
// unrealize and is left as it was; its removal still unrealizes it, and so
// does the removal of the device whose bus it sits on.
TEST_F(ZdevTest, OnlyARemovalUnrealizesADeviceThatCannotRealizeAgain)
{
    Device *dev = zt_create(board.bus, "zt-once", "d");
    zdev_realize_or_exit(dev);
    // Without an id the message falls back to the type name.
    Device *anonymous = zt_create(board.bus, "zt-once", nullptr);
    zdev_realize_or_exit(anonymous);
    zt_log.clear();
    EXPECT_EQ(zt_set_realized(dev, false),
              "Device 'd' cannot be unrealized while it stays in the machine: remove it with "
              "device_del instead");
    EXPECT_TRUE(dev->realized);
    EXPECT_FALSE(dev->pending_deleted_event);
    EXPECT_EQ(zt_set_realized(anonymous, false),
              "Device 'zt-once' cannot be unrealized while it stays in the machine: remove it "
              "with device_del instead");
    // Unrealizing the bus it sits on is refused with it.
    Error *err = nullptr;
    // Unrealizing a bus would unrealize the devices on it, so one device that refuses is enough to
    // keep the bus and its other devices as they were.
    object_property_set_bool(OBJECT(board.bus), false, "realized", &err);
    EXPECT_NE(take_error(err), "");
    EXPECT_TRUE(board.bus->realized);
    EXPECT_TRUE(dev->realized);
    // The refusal comes before any hook has run.
    EXPECT_EQ(zt_log, Log{});

    object_unparent(OBJECT(anonymous));
    // A device without an id is logged as "?".
    EXPECT_EQ(zt_log, (Log{"unrealize ?", "finalize ?"}));

    Device *parent = zt_create(board.bus, TYPE_ZT_DEV, "p");
    Bus *bus = zbus_create(TYPE_ZT_BUS, parent, nullptr);
    Device *child = zt_create(bus, "zt-once", "c");
    zdev_realize_or_exit(parent);
    zdev_realize_or_exit(child);
    zt_log.clear();
    object_unparent(OBJECT(parent));
    // The removal works from the inside out: the device on the owned bus, then the bus, then its
    // owner. The child could not be unrealized alone, but it goes along here.
    EXPECT_EQ(zt_log,
              (Log{"unrealize c", "unrealize bus p.0", "unrealize p", "finalize c", "finalize p"}));
    zt_log.clear();
    object_unparent(OBJECT(dev));
    EXPECT_EQ(zt_log, (Log{"unrealize d", "finalize d"}));
}

TEST_F(ZdevTest, OldStyleHooksFailWithTheirMessages)
{
    Device *dev = zt_create(board.bus, "zt-old", "d");
    old_style_result = -1;
    EXPECT_EQ(zt_set_realized(dev, true), "Device initialization failed.");

    // A new device, because no reference was held on the first one and its failed realize has let
    // go of it.
    dev = zt_create(board.bus, "zt-old", "e");
    old_style_result = 0;
    ASSERT_EQ(zt_set_realized(dev, true), "");
    old_style_result = -1;
    EXPECT_EQ(zt_set_realized(dev, false), "Device exit failed.");
    // Put back so that the exit hook succeeds when the board is released, and for the tests that
    // follow.
    old_style_result = 0;
}

TEST_F(ZdevTest, ParentRealizeHookIsChained)
{
    Device *dev = zt_create(board.bus, "zt-chained", "d");
    zdev_realize_or_exit(dev);
    EXPECT_EQ(zt_log, (Log{"chained d", "realize d"}));
}

TEST_F(ZdevTest, SetParentBusMovesTheDevice)
{
    Bus *other = zbus_create(TYPE_ZT_BUS, board.root, "other");
    Device *dev = zt_create(board.bus, TYPE_ZT_DEV, "d");

    zdev_set_parent_bus(dev, other);
    EXPECT_EQ(dev->parent_bus, other);
    // The move has to undo both traces on the old bus, the list entry and the link. The new bus
    // counts from its own start, so the device is "child[0]" there as well.
    EXPECT_EQ(board.bus->children.first, nullptr);
    EXPECT_EQ(object_property_find(OBJECT(board.bus), "child[0]", nullptr), nullptr);
    EXPECT_EQ(object_resolve_path_component(OBJECT(other), "child[0]"), OBJECT(dev));
}

// ---- Hotplug handlers ----

TEST_F(ZdevTest, HotpluggableFollowsTheClassAndTheBusHandler)
{
    Device *on_bus = zt_create(board.bus, TYPE_ZT_DEV, "a");
    Device *fixed = zt_create(board.bus, "zt-fixed", "b");
    // On no bus and in no tree, so the reference from object_new is the test's to drop at the end.
    Device *loose = DEVICE(object_new(TYPE_ZT_DEV));

    // On a bus the device needs a handler there as well as a class that allows it. Without a bus,
    // only the class counts.
    EXPECT_FALSE(object_property_get_bool(OBJECT(on_bus), "hotpluggable", &error_abort));
    EXPECT_TRUE(object_property_get_bool(OBJECT(loose), "hotpluggable", &error_abort));

    Object *plug = add_plug_handler();
    EXPECT_TRUE(object_property_get_bool(OBJECT(on_bus), "hotpluggable", &error_abort));
    // A handler on the bus does not overrule a class that says no.
    EXPECT_FALSE(object_property_get_bool(OBJECT(fixed), "hotpluggable", &error_abort));
    EXPECT_EQ(zdev_get_hotplug_handler(on_bus), reinterpret_cast<HotplugHandler *>(plug));
    EXPECT_EQ(zdev_get_hotplug_handler(loose), nullptr);
    object_unref(OBJECT(loose));
}

TEST_F(ZdevTest, SimpleUnplugReleasesTheDevice)
{
    Object *plug = add_plug_handler();
    Device *dev = zt_create(board.bus, TYPE_ZT_DEV, "d");
    zdev_realize_or_exit(dev);
    zt_log.clear();

    hotplug_handler_unplug(HOTPLUG_HANDLER(plug), dev, &error_abort);
    // "finalize d" shows that the bus and the tree held the last references, so dev must not be
    // used after the unplug.
    EXPECT_EQ(zt_log, (Log{"unrealize d", "finalize d"}));
    EXPECT_EQ(board.bus->children.first, nullptr);
}

TEST_F(ZdevTest, HotpluggableDeviceListHasTheRealizedHotpluggableChildren)
{
    Object *parent = container_get(OBJECT(board.root), "/list");
    // Of the four, "b" drops out because it is not realized and "c" because its class is not
    // hotpluggable, which leaves "a" and "d".
    const struct {
        const char *name;
        const char *type;
        bool realize;
    } children[] = {
        {"a", TYPE_ZT_DEV, true},
        {"b", TYPE_ZT_DEV, false},
        {"c", "zt-fixed", true},
        {"d", TYPE_ZT_DEV, true},
    };
    for (const auto &c : children) {
        Object *obj = object_new(c.type);
        DEVICE(obj)->id = g_strdup(c.name);
        object_property_add_child(parent, c.name, obj, &error_abort);
        // The parent's child property keeps the object alive from here on.
        object_unref(obj);
        if (c.realize) {
            object_property_set_bool(obj, true, "realized", &error_abort);
        }
    }
    // A child that is not a device, which the search has to pass over.
    Object *other = object_new("container");
    object_property_add_child(parent, "other", other, &error_abort);
    object_unref(other);

    GSList *list = zdev_build_hotpluggable_device_list(parent);
    std::vector<std::string> names;
    for (GSList *l = list; l; l = l->next) {
        names.push_back(zt_name(static_cast<Device *>(l->data)));
    }
    // Frees only the list cells; the devices still belong to the container.
    g_slist_free(list);
    // Sorted so that the test does not depend on the order in which the children are visited.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "d"}));
}

// ---- Owned buses ----

TEST_F(ZdevTest, OwnedBusesAreNamedByIdOrByTheClassCounter)
{
    Device *with_id = zt_create(board.bus, TYPE_ZT_DEV, "pci0");
    Device *anon = zt_create(board.bus, TYPE_ZT_DEV, nullptr);

    // The calls are mixed on purpose. The buses of "pci0" take their numbers from that device, 0
    // and 1, and leave the class counter alone, so the second automatic name for the other device
    // is "zt-named.1" and not "zt-named.3". The counter belongs to the class and not to a board,
    // so another test that made unnamed "ZT-Named" buses would shift these numbers.
    Bus *a0 = zbus_create("ZT-Named", anon, nullptr);
    Bus *i0 = zbus_create("ZT-Named", with_id, nullptr);
    Bus *i1 = zbus_create("ZT-Named", with_id, nullptr);
    Bus *a1 = zbus_create("ZT-Named", anon, nullptr);
    Bus *given = zbus_create("ZT-Named", anon, "mine");

    EXPECT_STREQ(i0->name, "pci0.0");
    EXPECT_STREQ(i1->name, "pci0.1");
    // Naming by id does not advance the class counter.
    EXPECT_STREQ(a0->name, "zt-named.0");
    EXPECT_STREQ(a1->name, "zt-named.1");
    EXPECT_STREQ(given->name, "mine");
    EXPECT_EQ(with_id->num_child_bus, 2);
    // An owned bus is also a child property of its device, under the bus's name.
    EXPECT_EQ(object_resolve_path_component(OBJECT(with_id), "pci0.1"), OBJECT(i1));
    // Newest first.
    EXPECT_EQ(anon->child_bus.first, given);
}

TEST_F(ZdevTest, BusChildIndexesAreNeverReused)
{
    Device *devs[3];
    // These take the indexes 0, 1 and 2. Removing the middle one leaves a gap, and the next device
    // still gets 3.
    for (auto &d : devs) {
        d = zt_create(board.bus, TYPE_ZT_DEV, nullptr);
    }
    zdev_realize_or_exit(devs[1]);
    object_unparent(OBJECT(devs[1]));
    EXPECT_EQ(object_property_find(OBJECT(board.bus), "child[1]", nullptr), nullptr);

    Device *next = zt_create(board.bus, TYPE_ZT_DEV, nullptr);
    // New devices go to the head of the list, so the first entry is the one just created.
    EXPECT_EQ(board.bus->children.first->index, 3);
    EXPECT_EQ(object_resolve_path_component(OBJECT(board.bus), "child[3]"), OBJECT(next));
    EXPECT_STREQ(object_property_get_type(OBJECT(board.bus), "child[3]", nullptr), "link<zt-dev>");
}

TEST_F(ZdevTest, FindRecursiveFindsTheNewestAndSearchesOwnedBuses)
{
    Device *older = zt_create(board.bus, TYPE_ZT_DEV, "twin");
    // Two devices on one bus may share an id. The search meets the head of the list first, which
    // is the later one.
    Device *newer = zt_create(board.bus, TYPE_ZT_DEV, "twin");
    Device *bridge = zt_create(board.bus, TYPE_ZT_DEV, "bridge");
    Bus *below = zbus_create(TYPE_ZT_BUS, bridge, nullptr);
    Device *deep = zt_create(below, TYPE_ZT_DEV, "deep");

    EXPECT_EQ(zdev_find_recursive(board.bus, "twin"), newer);
    EXPECT_NE(older, newer);
    // "deep" is not on the board's bus, so it is found only by going down into the bus that the
    // bridge owns.
    EXPECT_EQ(zdev_find_recursive(board.bus, "deep"), deep);
    EXPECT_EQ(zdev_find_recursive(board.bus, "none"), nullptr);
}

TEST_F(ZdevTest, ChildBusLookupPrefersTheObjectChild)
{
    Device *dev = zt_create(board.bus, TYPE_ZT_DEV, "d");
    Bus *first = zbus_create(TYPE_ZT_BUS, dev, "x");
    // The name is taken as a child property: this bus is only listed.
    Bus *second = zbus_create(TYPE_ZT_BUS, dev, "x");
    // Adds a child property that is an input line and not a bus. Looking that name up as a bus has
    // to give null and not the line.
    zdev_init_gpio_in(
        dev, [](void *, int, int) {}, 1);

    EXPECT_EQ(dev->child_bus.first, second);
    // The list alone would give the second bus, which is at its head. The child property is asked
    // first, and it holds the first one.
    EXPECT_EQ(zdev_get_child_bus(dev, "x"), first);
    EXPECT_EQ(zdev_get_child_bus(dev, "unnamed-gpio-in[0]"), nullptr);
    EXPECT_EQ(zdev_get_child_bus(dev, "y"), nullptr);

    // Releasing the device releases both buses (the sanitizer build checks
    // that nothing is used after it is freed).
    zdev_realize_or_exit(dev);
    zt_log.clear();
    object_unparent(OBJECT(dev));
    EXPECT_EQ(zt_log, (Log{"unrealize bus x", "unrealize bus x", "unrealize d", "finalize d"}));
}

TEST_F(ZdevTest, ReleasingABusReleasesItsUnrealizedDevices)
{
    Device *bridge = zt_create(board.bus, TYPE_ZT_DEV, "bridge");
    Bus *below = zbus_create(TYPE_ZT_BUS, bridge, nullptr);
    // Stays unrealized, so the log below has no "unrealize loose". It is still finalized, before
    // the bridge whose bus it sits on.
    zt_create(below, TYPE_ZT_DEV, "loose");
    zdev_realize_or_exit(bridge);
    zt_log.clear();

    object_unparent(OBJECT(bridge));
    EXPECT_EQ(zt_log, (Log{"unrealize bus bridge.0", "unrealize bridge", "finalize loose",
                           "finalize bridge"}));
}

TEST_F(ZdevTest, DevPathComesFromTheParentBusClass)
{
    Bus *bus = zbus_create("zt-path-bus", board.root, nullptr);
    Device *dev = zt_create(bus, TYPE_ZT_DEV, "d");
    char *path = zdev_get_dev_path(dev);
    EXPECT_STREQ(path, "zt:d");
    g_free(path);
    // This bus class sets no get_dev_path, so there is no path to return. A null device gives null
    // as well.
    EXPECT_EQ(zdev_get_dev_path(zt_create(board.bus, TYPE_ZT_DEV, "e")), nullptr);
    EXPECT_EQ(zdev_get_dev_path(nullptr), nullptr);
}

TEST_F(ZdevTest, AliasesOfAllStaticPropertiesReachTheTarget)
{
    Device *target = zt_create(board.bus, "zt-props-more", "target");
    Device *outer = zt_create(board.bus, TYPE_ZT_DEV, "outer");

    // Adds a property to the outer device for each static one of the target, from both classes of
    // its chain. Reads and writes on the outer device then act on the target's fields.
    zdev_alias_all_properties(target, OBJECT(outer));
    // The default of 7 comes from the target; the outer type has no "alpha" of its own.
    EXPECT_EQ(object_property_get_uint(OBJECT(outer), "alpha", &error_abort), 7u);
    object_property_set_bool(OBJECT(outer), true, "beta", &error_abort);
    object_property_set_uint(OBJECT(outer), 9, "alpha", &error_abort);
    // Works because ZtProps begins with its parent, so the device and the struct have the same
    // address.
    auto *props = reinterpret_cast<ZtProps *>(target);
    EXPECT_TRUE(props->beta);
    EXPECT_EQ(props->alpha, 9u);
    // Only static properties: the device's own "realized" is not aliased.
    EXPECT_FALSE(object_property_get_bool(OBJECT(outer), "realized", &error_abort));
    zdev_realize_or_exit(target);
    EXPECT_FALSE(object_property_get_bool(OBJECT(outer), "realized", &error_abort));
}

// ---- Realize listeners ----

std::vector<std::pair<std::string, Device *>> heard;

void hear_first(DeviceRealizeListener *l, Device *dev)
{
    heard.emplace_back("first", dev);
}

void hear_second(DeviceRealizeListener *l, Device *dev)
{
    heard.emplace_back("second", dev);
}

TEST_F(ZdevTest, NewListenersHearOfTheDevicesOnTheSystemBus)
{
    // On the system bus and not on the board, because that is where registering a listener looks
    // for devices that are already there.
    Device *dev = zdev_create(nullptr, "zt-sysdev");
    zdev_realize_or_exit(dev);
    DeviceRealizeListener first = {hear_first, nullptr, {}};
    DeviceRealizeListener second = {hear_second, nullptr, {}};

    heard.clear();
    zdev_realize_listener_register(&first);
    // Registering walks the system bus again and calls all listeners, not just the new one. The
    // first call above gives "first", this one gives "first" and "second".
    zdev_realize_listener_register(&second);
    std::vector<std::string> about_dev;
    for (const auto &[who, d] : heard) {
        // Other devices may sit on the system bus too, so only the entries for this one are kept.
        if (d == dev) {
            about_dev.push_back(who);
        }
    }
    // The earlier listener hears of it again when the later one joins.
    EXPECT_EQ(about_dev, (std::vector<std::string>{"first", "first", "second"}));
    zdev_realize_listener_unregister(&first);
    zdev_realize_listener_unregister(&second);
    object_unparent(OBJECT(dev));
}

// ---- Device-deleted event ----

struct DeletedEvent {
    // Empty when the event has no "device" member, which is the case for a device without an id.
    std::optional<std::string> device;
    std::string path;
};
std::vector<DeletedEvent> deleted_events;

// Stands in for the event emitter and copies the strings, so the records stay valid after the
// call.
void record_event(int event, ZDict *dict, Error **errp)
{
    EXPECT_STREQ(zdict_get_str(dict, "event"), "DEVICE_DELETED");
    ZDict *data = zdict_get_zdict(dict, "data");
    // The "try" form gives null for a missing member; "path" is expected in each event.
    const char *device = zdict_get_try_str(data, "device");
    deleted_events.push_back(
        {device ? std::optional<std::string>(device) : std::nullopt, zdict_get_str(data, "path")});
}

TEST_F(ZdevTest, FinalisationAfterUnrealizeSendsDeviceDeleted)
{
    zmp_event_set_emitter(record_event);
    deleted_events.clear();

    Device *named = zt_create(board.bus, TYPE_ZT_DEV, "nic1");
    Device *anon = zt_create(board.bus, TYPE_ZT_DEV, nullptr);
    Device *never = zt_create(board.bus, TYPE_ZT_DEV, "never");
    zdev_realize_or_exit(named);
    zdev_realize_or_exit(anon);
    // Read beforehand, because after the removal there is no device left to ask. The same goes for
    // the root's id below.
    std::string named_path = path_of(OBJECT(named));
    std::string anon_path = path_of(OBJECT(anon));

    std::string root_id = zt_name(board.root);
    EXPECT_STREQ(never->id, "never");

    object_unparent(OBJECT(named));
    object_unparent(OBJECT(anon));
    // Releases the never realized device with the board.
    zt_board_free(board);
    // Switched off before the new board exists, so its release in TearDown is not recorded.
    zmp_event_set_emitter(nullptr);
    // TearDown frees the fixture's board, so it has to find a live one in place of the one freed
    // above.
    board = zt_board_new("zt-board-events");

    // An ASSERT, because the lines below index the vector.
    ASSERT_EQ(deleted_events.size(), 3u);
    EXPECT_EQ(deleted_events[0].device, "nic1");
    EXPECT_EQ(deleted_events[0].path, named_path);
    EXPECT_EQ(deleted_events[1].device, std::nullopt);
    EXPECT_EQ(deleted_events[1].path, anon_path);
    EXPECT_EQ(deleted_events[2].device, root_id);
    EXPECT_EQ(deleted_events[2].path, "/machine/" + root_id);
}

// ---- GPIO lines ----

struct Seen {
    void *opaque;
    int n;
    int level;
    bool operator==(const Seen &) const = default;
};
std::vector<Seen> seen;

void record_level(void *opaque, int n, int level)
{
    seen.push_back({opaque, n, level});
}

TEST_F(ZdevTest, GpioInputsAreChildLinesThatCallTheHandler)
{
    Device *dev = zt_create(board.bus, TYPE_ZT_DEV, "d");
    // Only its address is used, to tell a given opaque pointer from the default, which is the
    // device itself.
    int tag;
    zdev_init_gpio_in(dev, record_level, 2);
    zdev_init_gpio_in_named_with_opaque(dev, record_level, &tag, "ctl", 1);
    // A second call extends the group.
    zdev_init_gpio_in(dev, record_level, 1);

    for (const char *name : {"unnamed-gpio-in[0]", "unnamed-gpio-in[2]", "ctl[0]"}) {
        Object *line = object_resolve_path_component(OBJECT(dev), name);
        ASSERT_NE(line, nullptr) << name;
        EXPECT_EQ(line->parent, OBJECT(dev));
    }
    EXPECT_EQ(object_resolve_path_component(OBJECT(dev), "unnamed-gpio-in[2]"),
              OBJECT(zdev_get_gpio_in(dev, 2)));

    seen.clear();
    irq_set_level(zdev_get_gpio_in(dev, 2), 1);
    // The level is passed on as it is: the handler sees 4, not 1.
    irq_set_level(zdev_get_gpio_in_named(dev, "ctl", 0), 4);
    EXPECT_EQ(seen, (std::vector<Seen>{{dev, 2, 1}, {&tag, 0, 4}}));
    // The valid numbers are 0 to 2. Both ends of the range are asserted, so a wrong number ends
    // the program and does not return null.
    EXPECT_DEATH(zdev_get_gpio_in(dev, 3), "n >= 0 && n < group->num_in");
    EXPECT_DEATH(zdev_get_gpio_in(dev, -1), "n >= 0 && n < group->num_in");
}

TEST_F(ZdevTest, GpioOutputsConnectDisconnectAndIntercept)
{
    Device *src = zt_create(board.bus, TYPE_ZT_DEV, "src");
    Device *sink = zt_create(board.bus, TYPE_ZT_DEV, "sink");
    // The caller supplies the storage for output lines. Connecting an output writes the target
    // line into its slot here.
    IrqLine **pins = ZT_DEV(src)->out;
    zdev_init_gpio_out(src, &pins[0], 1);
    // Repeated calls extend the one unnamed group.
    zdev_init_gpio_out(src, &pins[1], 2);
    // Two inputs on the sink, though only number 0 gets connected.
    zdev_init_gpio_in(sink, record_level, 2);
    EXPECT_STREQ(object_property_get_type(OBJECT(src), "unnamed-gpio-out[2]", nullptr),
                 "link<irq>");
    // Links name their lines by path: the sink must be in the tree.
    zdev_realize_or_exit(sink);

    IrqLine *in0 = zdev_get_gpio_in(sink, 0);
    // Output 2 is slot pins[2], since the second call above added slots 1 and 2 behind slot 0.
    zdev_connect_gpio_out(src, 2, in0);
    EXPECT_EQ(pins[2], in0);
    EXPECT_EQ(zdev_get_gpio_out_connector(src, nullptr, 2), in0);
    EXPECT_EQ(zdev_get_gpio_out_connector(src, nullptr, 0), nullptr);
    seen.clear();
    irq_set_level(pins[2], 1);
    // The handler is told 0, the number of the sink's input, and not the 2 of the output.
    EXPECT_EQ(seen, (std::vector<Seen>{{sink, 0, 1}}));

    // A line of no device gets a home below "/machine/unattached".
    IrqLine *free_line = zyva_allocate_irq(record_level, nullptr, 9);
    // Swaps in the new line and returns the old one, so that an interceptor can pass levels on to
    // it.
    IrqLine *previous = zdev_intercept_gpio_out(src, free_line, nullptr, 2);
    EXPECT_EQ(previous, in0);
    EXPECT_EQ(OBJECT(free_line)->parent, container_get(zdev_get_machine(), "/unattached"));
    EXPECT_EQ(pins[2], free_line);

    // Returns the line that was connected and empties the slot, so the second call has nothing to
    // return.
    EXPECT_EQ(zdev_disconnect_gpio_out_named(src, nullptr, 2), free_line);
    EXPECT_EQ(pins[2], nullptr);
    EXPECT_EQ(zdev_disconnect_gpio_out_named(src, nullptr, 2), nullptr);
    // The container took a reference when it adopted the line. That one goes first, then the
    // test's own.
    object_unparent(OBJECT(free_line));
    irq_free(free_line);
}

TEST_F(ZdevTest, ANamedGroupHoldsInputsOrOutputsNotBoth)
{
    Device *dev = zt_create(board.bus, TYPE_ZT_DEV, "d");
    IrqLine **pins = ZT_DEV(dev)->out;
    zdev_init_gpio_in_named(dev, record_level, "g", 1);
    // The failing call runs in a child process, so here the group "g" still holds just its input.
    EXPECT_DEATH(zdev_init_gpio_out_named(dev, pins, "g", 1), "num_in == 0");
    zdev_init_gpio_out_named(dev, pins, "h", 1);
    EXPECT_DEATH(zdev_init_gpio_in_named(dev, record_level, "h", 1), "num_out == 0");
    // The unnamed group may hold both.
    zdev_init_gpio_in(dev, record_level, 1);
    zdev_init_gpio_out(dev, &pins[1], 1);
}

TEST_F(ZdevTest, PassedGpiosAreReachableOnTheContainer)
{
    Device *inner = zt_create(board.bus, TYPE_ZT_DEV, "inner");
    Device *outer = zt_create(board.bus, TYPE_ZT_DEV, "outer");
    IrqLine **pins = ZT_DEV(inner)->out;
    zdev_init_gpio_in_named(inner, record_level, "irq", 2);
    zdev_init_gpio_out(inner, pins, 1);
    // Comes before the passing because the links made there name the lines by path, which needs
    // the inner device in the tree.
    zdev_realize_or_exit(inner);
    IrqLine *line1 = zdev_get_gpio_in_named(inner, "irq", 1);

    zdev_pass_gpios(inner, outer, "irq");
    // A null name stands for the unnamed group, here the single output.
    zdev_pass_gpios(inner, outer, nullptr);
    EXPECT_EQ(zdev_get_gpio_in_named(outer, "irq", 1), line1);
    // The line stays a child of the inner device; the outer one only has a link to it under the
    // same name.
    EXPECT_EQ(object_property_get_link(OBJECT(outer), "irq[1]", &error_abort), OBJECT(line1));

    IrqLine *target = zdev_get_gpio_in_named(outer, "irq", 0);
    // Connecting on the outer device writes into the inner one's slot, because the passed output
    // still refers to that storage.
    zdev_connect_gpio_out(outer, 0, target);
    EXPECT_EQ(pins[0], target);
}

} // namespace
