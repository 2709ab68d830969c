// Global property defaults: which devices they reach, their precedence
// over static defaults, instance init and each other, how their errors end
// up, and the "not used" check after machine creation.
//
// The list of defaults only grows, so every test makes device types of its
// own; tests that must see the list alone run in a death-test child.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/zdev-properties.h"
#include "zdev-test.h"

namespace {

#define TYPE_ZG_BASE "zg-base"
#define TYPE_ZG_INIT "zg-init"

struct ZgDev {
    Device parent_obj;
    uint32_t level;
    char *tag;
};

#define ZG_DEV(obj) OBJECT_CHECK(ZgDev, (obj), TYPE_ZG_BASE)

const DeviceProperty zg_properties[] = {
    DEFINE_PROP_UINT32("level", ZgDev, level, 1),
    DEFINE_PROP_STRING("tag", ZgDev, tag),
    DEFINE_PROP_END_OF_LIST(),
};

void zg_base_class_init(ObjectClass *klass, void *data)
{
    device_class_set_props(DEVICE_CLASS(klass), zg_properties);
}

// Runs after the static defaults were applied.
void zg_init_instance_init(Object *obj)
{
    ZG_DEV(obj)->level = 5;
}

const TypeRegistration zg_types[] = {
    {
        .name = TYPE_ZG_BASE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(ZgDev),
        .abstract = true,
        .class_init = zg_base_class_init,
    },
    {
        .name = TYPE_ZG_INIT,
        .parent = TYPE_ZG_BASE,
        .instance_init = zg_init_instance_init,
        .abstract = true,
    },
};

void zg_register_types()
{
    type_register_static_array(zg_types, ARRAY_SIZE(zg_types));
}

type_init(zg_register_types)

    void zg_not_hotpluggable(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->hotpluggable = false;
}

// Keeps what the test types are made of reachable for the process.
void *keep(void *p)
{
    static auto *kept = new std::vector<void *>;
    kept->push_back(p);
    return p;
}

// A new type below parent, named after the running test; the records stay
// registered for the rest of the process.
const char *fresh_type(const char *parent, bool hotpluggable = true,
                       const char *interface = nullptr)
{
    static int counter;
    zdev_test_init();
    auto *info = static_cast<TypeRegistration *>(keep(g_new0(TypeRegistration, 1)));
    info->name = g_strdup_printf(
        "zg-%s-%d", ::testing::UnitTest::GetInstance()->current_test_info()->name(), counter++);
    info->parent = parent;
    info->class_init = hotpluggable ? nullptr : zg_not_hotpluggable;
    if (interface) {
        auto *ifaces = static_cast<InterfaceRegistration *>(keep(g_new0(InterfaceRegistration, 2)));
        ifaces[0].type = interface;
        info->interfaces = ifaces;
    }
    keep(const_cast<char *>(info->name));
    type_register(info);
    return info->name;
}

const char *fresh_interface()
{
    zdev_test_init();
    auto *info = static_cast<TypeRegistration *>(keep(g_new0(TypeRegistration, 1)));
    info->name = g_strdup_printf("zg-iface-%s",
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    info->parent = TYPE_INTERFACE;
    info->class_size = sizeof(InterfaceClass);
    keep(const_cast<char *>(info->name));
    type_register(info);
    return info->name;
}

// A -global option's record.
GlobalPropertyDefault *user_global(const char *driver, const char *property, const char *value)
{
    auto *prop = g_new0(GlobalPropertyDefault, 1);
    *prop = {.driver = driver,
             .property = property,
             .value = value,
             .user_provided = true,
             .used = false,
             .errp = &error_fatal};
    zdev_prop_register_global(prop);
    return prop;
}

struct NewDev {
    ZgDev *dev;
    explicit NewDev(const char *type) : dev(ZG_DEV(object_new(type))) {}
    ~NewDev() { object_unref(OBJECT(dev)); }
    NewDev(const NewDev &) = delete;
    NewDev &operator=(const NewDev &) = delete;
};

TEST(ZdevGlobals, LaterDefaultsWinOverEarlierOnes)
{
    const char *type = fresh_type(TYPE_ZG_BASE);
    // In start-up order: accelerator, machine, then two -global options.
    const GlobalPropertyDefault accel[] = {{.driver = type, .property = "level", .value = "2"}, {}};
    zdev_prop_register_global_list(accel);
    zdev_prop_register_compat(type, "level", "3");
    GlobalPropertyDefault *first = user_global(type, "level", "4");
    GlobalPropertyDefault *last = user_global(type, "level", "6");

    NewDev d(type);
    EXPECT_EQ(d.dev->level, 6u);
    EXPECT_TRUE(first->used);
    EXPECT_TRUE(last->used);
}

TEST(ZdevGlobals, DefaultsBeatStaticDefaultsAndInstanceInit)
{
    const char *plain = fresh_type(TYPE_ZG_INIT);
    const char *with_global = fresh_type(TYPE_ZG_INIT);
    user_global(with_global, "level", "8");

    NewDev a(plain);
    EXPECT_EQ(a.dev->level, 5u);
    NewDev b(with_global);
    EXPECT_EQ(b.dev->level, 8u);
}

TEST(ZdevGlobals, ReachDerivedTypesAndImplementersOfAnInterface)
{
    const char *iface = fresh_interface();
    const char *parent = fresh_type(TYPE_ZG_BASE);
    const char *child = fresh_type(parent, true, iface);
    const char *other = fresh_type(TYPE_ZG_BASE);
    GlobalPropertyDefault *by_parent = user_global(parent, "tag", "from-parent");
    GlobalPropertyDefault *by_iface = user_global(iface, "level", "11");

    NewDev c(child);
    EXPECT_STREQ(c.dev->tag, "from-parent");
    EXPECT_EQ(c.dev->level, 11u);
    EXPECT_TRUE(by_parent->used);
    EXPECT_TRUE(by_iface->used);

    NewDev o(other);
    EXPECT_EQ(o.dev->tag, nullptr);
    EXPECT_EQ(o.dev->level, 1u);
}

TEST(ZdevGlobals, StaticRecordsAreRegisteredInPlace)
{
    const char *type = fresh_type(TYPE_ZG_BASE);
    static GlobalPropertyDefault table[] = {
        {.driver = nullptr, .property = "tag", .value = "t"},
        {.driver = nullptr, .property = "level", .value = "3"},
        {},
    };
    table[0].driver = table[1].driver = type;
    zdev_prop_register_global_array(table);
    zdev_prop_register_global_list(nullptr);

    NewDev d(type);
    EXPECT_STREQ(d.dev->tag, "t");
    EXPECT_EQ(d.dev->level, 3u);
    EXPECT_TRUE(table[0].used);
    EXPECT_TRUE(table[1].used);
}

TEST(ZdevGlobalsDeath, BadCompatDefaultAborts)
{
    const char *type = fresh_type(TYPE_ZG_BASE);
    zdev_prop_register_compat(type, "level", "abc");
    EXPECT_DEATH(NewDev d(type), "can't apply global zg-[^ ]*\\.level=abc: ");
}

TEST(ZdevGlobalsDeath, BadUserDefaultEndsStartUpWithStatusOne)
{
    const char *type = fresh_type(TYPE_ZG_BASE);
    user_global(type, "level", "-1");
    EXPECT_EXIT(NewDev d(type), ::testing::ExitedWithCode(1),
                "can't apply global zg-[^ ]*\\.level=-1: Parameter 'level' expects uint32_t");
}

// Without an error destination the failure is only a warning, and the
// device keeps its other settings.
TEST(ZdevGlobals, UserDefaultWithoutDestinationOnlyWarns)
{
    const char *type = fresh_type(TYPE_ZG_BASE);
    GlobalPropertyDefault *bad = user_global(type, "level", "x");
    bad->errp = nullptr;
    user_global(type, "tag", "kept");

    ::testing::internal::CaptureStderr();
    NewDev d(type);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("warning: can't apply global "), std::string::npos) << out;
    EXPECT_NE(out.find(".level=x: "), std::string::npos) << out;
    EXPECT_EQ(d.dev->level, 1u);
    EXPECT_STREQ(d.dev->tag, "kept");
}

TEST(ZdevGlobalsDeath, HotpluggedDeviceOnlyWarnsAboutABadUserDefault)
{
    const char *type = fresh_type(TYPE_ZG_BASE);
    user_global(type, "level", "x");
    user_global(type, "tag", "kept");
    auto plug = [type] {
        zdev_machine_creation_done();
        NewDev d(type);
        bool ok = DEVICE(d.dev)->hotplugged && d.dev->level == 1 && d.dev->tag &&
                  strcmp(d.dev->tag, "kept") == 0;
        fflush(stderr);
        _exit(ok ? 0 : 2);
    };
    EXPECT_EXIT(plug(), ::testing::ExitedWithCode(0),
                "warning: can't apply global zg-[^ ]*\\.level=x: ");
}

TEST(ZdevGlobalsDeath, CheckReportsUnusedUserDefaults)
{
    const char *cold = fresh_type(TYPE_ZG_BASE, false);
    const char *hot = fresh_type(TYPE_ZG_BASE, true);
    const char *used = fresh_type(TYPE_ZG_BASE, false);
    auto check = [&] {
        user_global("zg-nope", "x", "1");
        user_global(TYPE_CONTAINER, "y", "2");
        user_global(cold, "level", "3");
        user_global(hot, "level", "4");
        user_global(used, "level", "5");
        // Compatibility defaults are never reported.
        zdev_prop_register_compat("zg-nope-compat", "x", "1");
        object_unref(object_new(used));
        bool warned = zdev_prop_check_globals();
        fflush(stderr);
        _exit(warned ? 0 : 2);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0),
                "global zg-nope\\.x has invalid class name\n"
                ".*global container\\.y has invalid class name\n"
                ".*global zg-CheckReportsUnusedUserDefaults-[0-9]+\\.level=3 not used\n$");
}

TEST(ZdevGlobalsDeath, CheckIsQuietWhenEveryUserDefaultCouldApply)
{
    const char *hot = fresh_type(TYPE_ZG_BASE, true);
    const char *used = fresh_type(TYPE_ZG_BASE, false);
    auto check = [&] {
        user_global(hot, "level", "4");
        user_global(used, "level", "5");
        object_unref(object_new(used));
        bool warned = zdev_prop_check_globals();
        fprintf(stderr, "done\n");
        _exit(warned ? 2 : 0);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "^done\n$");
}

} // namespace
