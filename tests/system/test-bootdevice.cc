// The legacy boot order, the boot-index list and the firmware boot order
// text built from it.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hw/reset.h"
#include "hw/zdev-core.h"
#include "sysemu/bootdevice.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"
#include "take-error.h"

namespace {

#define TYPE_BOOT_TEST_DEV "boot-test-dev"

struct BootTestDev {
    Device parent_obj;
    int32_t bootindex;
};

void boot_test_dev_init(Object *obj)
{
    auto *d = reinterpret_cast<BootTestDev *>(obj);
    device_add_bootindex_property(obj, &d->bootindex, "bootindex", nullptr,
                                  reinterpret_cast<Device *>(obj), &error_abort);
}

const TypeRegistration boot_test_dev_info = {
    .name = TYPE_BOOT_TEST_DEV,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(BootTestDev),
    .instance_init = boot_test_dev_init,
};

class BootDeviceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        type_register_static(&boot_test_dev_info);
        module_call_init(MODULE_INIT_ZOM);
    }
    void TearDown() override
    {
        // Releasing a device's bootindex property takes its entries off.
        for (auto &[suffix, dev] : devs_) {
            object_unref(OBJECT(dev));
        }
        boot_strict = false;
    }
    // One device per suffix; a device on no bus has an empty path, so the
    // suffix is the whole line.
    void add(int32_t index, const char *suffix)
    {
        Device *&dev = devs_[suffix];
        if (!dev) {
            dev = reinterpret_cast<Device *>(object_new(TYPE_BOOT_TEST_DEV));
        }
        add_boot_device_path(index, dev, suffix);
    }
    std::map<std::string, Device *> devs_;
};

std::string boot_list(size_t *size)
{
    char *s = get_boot_devices_list(size, false);
    std::string r = s;
    g_free(s);
    return r;
}

TEST_F(BootDeviceTest, DriveLetterOrders)
{
    struct Case {
        const char *order;
        const char *error;
    } cases[] = {
        {"cdn", ""},
        {"", ""},
        {"abcdefghijklmnop", ""},
        {"q", "Invalid boot device 'q'"},
        {"cA", "Invalid boot device 'A'"},
        {"cc", "Boot device 'c' was given twice"},
        {"dcnd", "Boot device 'd' was given twice"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        validate_bootdevices(c.order, &err);
        EXPECT_EQ(take_error(err), c.error) << c.order;
    }
}

std::vector<std::string> handler_calls;

void record_boot_set(void *opaque, const char *order, Error **errp)
{
    handler_calls.push_back(order);
}

TEST_F(BootDeviceTest, BootSetNeedsAHandlerAndAValidOrder)
{
    Error *err = nullptr;
    zyva_boot_set("c", &err);
    EXPECT_EQ(take_error(err), "no function defined to set boot device list for this architecture");

    handler_calls.clear();
    zyva_register_boot_set(record_boot_set, nullptr);
    zyva_boot_set("cc", &err);
    EXPECT_EQ(take_error(err), "Boot device 'c' was given twice");
    EXPECT_TRUE(handler_calls.empty());
    zyva_boot_set("dc", &err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(handler_calls, std::vector<std::string>{"dc"});
}

TEST_F(BootDeviceTest, OneTimeOrderLastsOneBoot)
{
    handler_calls.clear();
    zyva_register_boot_set(record_boot_set, nullptr);
    // As start-up does for -boot once=d,order=c.
    zyva_boot_set("d", &error_abort);
    reset_handler_register(restore_boot_order, g_strdup("c"));
    reset_handlers_run(); // the reset at the end of start-up
    EXPECT_EQ(handler_calls, std::vector<std::string>{"d"});
    reset_handlers_run(); // the guest's first reset
    EXPECT_EQ(handler_calls, (std::vector<std::string>{"d", "c"}));
    reset_handlers_run(); // gone after it restored
    EXPECT_EQ(handler_calls.size(), 2u);
}

TEST_F(BootDeviceTest, EntriesAreSortedByIndex)
{
    add(5, "/five");
    add(1, "/one");
    add(3, "/three");
    size_t size;
    std::string text = boot_list(&size);
    EXPECT_EQ(text, "/one\n/three\n/five");
    EXPECT_EQ(size, text.size() + 1);
    // Adding again with another index moves the entry.
    add(4, "/one");
    EXPECT_EQ(boot_list(&size), "/three\n/one\n/five");
    // A negative index never fails the check.
    Error *err = nullptr;
    check_boot_index(-1, &err);
    EXPECT_EQ(take_error(err), "");
    check_boot_index(3, &err);
    EXPECT_EQ(take_error(err), "The bootindex 3 has already been used");
}

TEST_F(BootDeviceTest, StrictBootEndsWithHalt)
{
    boot_strict = true;
    size_t size = 99;
    EXPECT_EQ(boot_list(&size), "");
    EXPECT_EQ(size, 0u);
    add(0, "/a");
    add(1, "/b");
    std::string text = boot_list(&size);
    EXPECT_EQ(text, "/a\n/b\nHALT");
    EXPECT_EQ(size, text.size() + 1);
    char *plain = get_boot_devices_list(&size, true);
    EXPECT_STREQ(plain, "\n\nHALT"); // no device paths, suffixes ignored
    g_free(plain);
}

TEST_F(BootDeviceTest, DuplicateIndexEndsTheProgram)
{
    add(7, "/first");
    EXPECT_EXIT(add(7, "/second"), ::testing::ExitedWithCode(1),
                "Two devices with same boot index 7");
}

TEST_F(BootDeviceTest, BootindexPropertyKeepsTheListInStep)
{
    Object *a = object_new(TYPE_BOOT_TEST_DEV);
    Object *b = object_new(TYPE_BOOT_TEST_DEV);
    EXPECT_EQ(object_property_get_int(a, "bootindex", &error_abort), -1);
    size_t size;

    object_property_set_int(a, 2, "bootindex", &error_abort);
    object_property_set_int(a, 2, "bootindex", &error_abort);
    EXPECT_EQ(boot_list(&size), ""); // one entry: a device on no bus has an empty path
    EXPECT_EQ(size, 1u);

    Error *err = nullptr;
    object_property_set_int(b, 2, "bootindex", &err);
    EXPECT_EQ(take_error(err), "The bootindex 2 has already been used");
    object_property_set_int(b, 1, "bootindex", &error_abort);
    boot_list(&size);
    EXPECT_EQ(size, 2u);

    object_property_set_int(a, -1, "bootindex", &error_abort);
    boot_list(&size);
    EXPECT_EQ(size, 1u);
    // Releasing the property takes the device off the list.
    object_unref(b);
    boot_list(&size);
    EXPECT_EQ(size, 0u);
    object_unref(a);
}

} // namespace
