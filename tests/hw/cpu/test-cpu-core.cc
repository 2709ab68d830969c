// The CPU core base type: its identity and thread-count properties, range
// checks, category and abstractness.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../core/zdev-test.h"
#include "hw/cpu/core.h"
#include "sysemu/sysemu.h"

namespace {

const TypeRegistration test_core_info = {
    .name = "zt-core",
    .parent = TYPE_CPU_CORE,
};

void register_test_core()
{
    type_register_static(&test_core_info);
}

type_init(register_test_core)

    class CpuCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        smp_threads = 4;
        core = CPU_CORE(object_new("zt-core"));
    }

    void TearDown() override
    {
        object_unref(OBJECT(core));
        smp_threads = 1;
    }

    CPUCore *core;
};

TEST_F(CpuCoreTest, ANewCoreHasIdZeroAndTheMachinesThreadCount)
{
    EXPECT_EQ(object_property_get_int(OBJECT(core), "core-id", &error_abort), 0);
    EXPECT_EQ(object_property_get_int(OBJECT(core), "nr-threads", &error_abort), 4);
    EXPECT_STREQ(object_property_get_type(OBJECT(core), "core-id", &error_abort), "int");
}

TEST_F(CpuCoreTest, SettingChecksTheRangeAndKeepsTheFieldOnError)
{
    const struct {
        const char *prop;
        int64_t value;
        const char *error;
        int64_t after;
    } cases[] = {
        {"core-id", 3, "", 3},
        {"core-id", INT32_MAX, "", INT32_MAX},
        {"core-id", -1, "Invalid core id -1", 0},
        // Values the 32-bit fields cannot hold are refused, not cut.
        {"core-id", (int64_t(1) << 32) + 3, "Parameter 'core-id' expects int32_t", 0},
        {"core-id", INT32_MIN - int64_t(1), "Parameter 'core-id' expects int32_t", 0},
        {"nr-threads", 8, "", 8},
        {"nr-threads", -2, "", -2},
        {"nr-threads", (int64_t(1) << 32) + 1, "Parameter 'nr-threads' expects int32_t", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.prop) + " = " + std::to_string(c.value));
        CPUCore *fresh = CPU_CORE(object_new("zt-core"));
        Error *err = nullptr;
        object_property_set_int(OBJECT(fresh), c.value, c.prop, &err);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(object_property_get_int(OBJECT(fresh), c.prop, &error_abort), c.after);
        object_unref(OBJECT(fresh));
    }
}

TEST_F(CpuCoreTest, TheBaseTypeIsAnAbstractCpuDevice)
{
    ObjectClass *klass = object_class_by_name(TYPE_CPU_CORE);
    EXPECT_TRUE(object_class_is_abstract(klass));
    EXPECT_TRUE(DEVICE_GET_CLASS(core)->categories & (1ul << DEVICE_CATEGORY_CPU));
    EXPECT_EQ(DEVICE_CLASS(klass)->categories, 1ul << 8);
    EXPECT_DEATH(object_new(TYPE_CPU_CORE), "type->abstract == false");
}

} // namespace
