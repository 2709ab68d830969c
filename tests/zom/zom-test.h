// Shared set-up of the object-model tests.
#pragma once

#include "util/osdep.h"

#include <mutex>
#include <string>

#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"
#include "take-error.h"

// Registers every type of the program and of the test, once per process.
inline void zom_test_init()
{
    static std::once_flag once;
    std::call_once(once, [] { module_call_init(MODULE_INIT_ZOM); });
}

