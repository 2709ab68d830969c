// Firmware device paths: elements from the bus classes or from providers
// among the ancestors, skipped levels, and paths of any length.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "hw/fw-path-provider.h"
#include "hw/sysbus.h"
#include "hw/zdev-fw.h"
#include "zdev-fixture.h"

namespace {

char *fw_bus_element(Device *dev)
{
    return g_strdup_printf("%s@%s", zdev_fw_name(dev), zt_name(dev).c_str());
}

void fw_bus_class_init(ObjectClass *klass, void *data)
{
    BUS_CLASS(klass)->get_fw_dev_path = fw_bus_element;
}

void nofw_bus_class_init(ObjectClass *klass, void *data)
{
    BUS_CLASS(klass)->get_fw_dev_path = nullptr;
}

void named_dev_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->fw_name = "disk";
}

char *provider_element(FWPathProvider *p, Bus *bus, Device *dev)
{
    return g_strdup_printf("prov:%s", zt_name(dev).c_str());
}

void provider_class_init(ObjectClass *klass, void *data)
{
    FW_PATH_PROVIDER_CLASS(klass)->get_dev_path = provider_element;
}

const InterfaceRegistration provider_interfaces[] = {{TYPE_FW_PATH_PROVIDER}, {}};

const TypeRegistration fw_types[] = {
    {.name = "zt-fw-bus", .parent = TYPE_ZT_BUS, .class_init = fw_bus_class_init},
    {.name = "zt-nofw-bus", .parent = TYPE_ZT_BUS, .class_init = nofw_bus_class_init},
    {.name = "zt-fw-sysdev", .parent = TYPE_SYS_BUS_DEVICE},
    {.name = "zt-fw-disk", .parent = TYPE_ZT_DEV, .class_init = named_dev_class_init},
    {
        .name = "zt-fw-provider",
        .parent = TYPE_ZT_DEV,
        .class_init = provider_class_init,
        .interfaces = provider_interfaces,
    },
};

void register_fw_types()
{
    type_register_static_array(fw_types, ARRAY_SIZE(fw_types));
}

type_init(register_fw_types)

    std::string fw_path(Device *dev)
{
    char *p = zdev_get_fw_dev_path(dev);
    std::string s = p;
    g_free(p);
    return s;
}

class ZdevFwTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        top = zdev_create(nullptr, "zt-fw-sysdev");
        zdev_realize_or_exit(top);
    }

    void TearDown() override { object_unparent(OBJECT(top)); }

    Device *top;
};

TEST_F(ZdevFwTest, DeviceOnTheSystemBusGetsSlashAndItsElement)
{
    EXPECT_EQ(fw_path(top), "/zt-fw-sysdev");
    Device *loose = DEVICE(object_new(TYPE_ZT_DEV));
    EXPECT_EQ(fw_path(loose), "");
    object_unref(OBJECT(loose));
}

TEST_F(ZdevFwTest, ALevelWithoutElementIsSkipped)
{
    Bus *plain = zbus_create("zt-nofw-bus", top, "plain");
    Device *mid = zt_create(plain, TYPE_ZT_DEV, "mid");
    Bus *fw = zbus_create("zt-fw-bus", mid, "fw");
    Device *leaf = zt_create(fw, "zt-fw-disk", "leaf");

    EXPECT_EQ(fw_path(mid), "/zt-fw-sysdev");
    EXPECT_EQ(fw_path(leaf), "/zt-fw-sysdev/disk@leaf");
    EXPECT_STREQ(zdev_fw_name(mid), TYPE_ZT_DEV);
    char *element = bus_get_fw_dev_path(plain, mid);
    EXPECT_EQ(element, nullptr);
}

TEST_F(ZdevFwTest, LongPathsAreNotCut)
{
    std::string expected = "/zt-fw-sysdev";
    Device *dev = top;
    for (int i = 0; i < 12; i++) {
        Bus *bus = zbus_create("zt-fw-bus", dev, nullptr);
        std::string id = "level-" + std::to_string(i) + "-with-a-long-name";
        dev = zt_create(bus, TYPE_ZT_DEV, id.c_str());
        expected += "/zt-dev@" + id;
    }
    ASSERT_GT(expected.size(), 300u);
    EXPECT_EQ(fw_path(dev), expected);
}

TEST_F(ZdevFwTest, AProviderAmongTheAncestorsSuppliesTheElement)
{
    Bus *fw = zbus_create("zt-fw-bus", top, "fw");
    Device *provider = zt_create(fw, "zt-fw-provider", "p");
    zdev_realize_or_exit(provider);
    Device *child = zt_create(fw, TYPE_ZT_DEV, "c");
    object_property_add_child(OBJECT(provider), "c", OBJECT(child), &error_abort);

    // The provider's element beats the bus's for the device below it.
    EXPECT_EQ(fw_path(child), "/zt-fw-sysdev/prov:c");
    EXPECT_EQ(fw_path(provider), "/zt-fw-sysdev/zt-fw-provider@p");
    char *own = zdev_get_own_fw_dev_path_from_handler(fw, provider);
    EXPECT_STREQ(own, "prov:p");
    g_free(own);
    EXPECT_EQ(zdev_get_own_fw_dev_path_from_handler(fw, child), nullptr);
}

} // namespace
