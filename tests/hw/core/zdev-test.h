// Shared set-up of the device-model tests.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"
#include "take-error.h"

// Registers every type of the program and of the test, once per process.
inline void zdev_test_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Background threads run in every program: death tests re-execute.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        module_call_init(MODULE_INIT_ZOM);
    });
}

// The canonical path of obj as a string.
inline std::string path_of(Object *obj)
{
    char *p = object_get_canonical_path(obj);
    std::string s = p;
    g_free(p);
    return s;
}
