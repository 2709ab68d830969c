// A realized board device that owns one I2C bus, for the tests of the bus,
// its SMBus layer and the EEPROMs on it.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "hw/i2c/i2c.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"
#include "take-error.h"

inline constexpr const char *TYPE_I2C_TEST_BOARD = "i2c-test-board";

inline void i2c_test_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        static const TypeRegistration board = {
            .name = TYPE_I2C_TEST_BOARD,
            .parent = TYPE_DEVICE,
            .instance_size = sizeof(Device),
        };
        type_register_static(&board);
        module_call_init(MODULE_INIT_ZOM);
    });
}

class I2CBoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        i2c_test_init();
        static int boards;
        std::string name = "i2c-board" + std::to_string(boards++);
        board_ = DEVICE(object_new(TYPE_I2C_TEST_BOARD));
        object_property_add_child(zdev_get_machine(), name.c_str(), OBJECT(board_), &error_abort);
        object_unref(OBJECT(board_));
        bus_ = i2c_init_bus(board_, "i2c");
        object_property_set_bool(OBJECT(board_), true, "realized", &error_abort);
    }
    void TearDown() override { object_unparent(OBJECT(board_)); }

    // An unrealized slave of the type on the bus at address.
    Device *create(const char *type, uint8_t address)
    {
        Device *dev = zdev_create(BUS(bus_), type);
        zdev_prop_set_uint8(dev, "address", address);
        return dev;
    }
    // Realizes dev; the error message, "" on success.
    static std::string realize(Device *dev)
    {
        Error *err = nullptr;
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        return take_error(err);
    }

    Device *board_ = nullptr;
    I2CBus *bus_ = nullptr;
};
