// Shared set-up of the object-model tests.
#pragma once

#include "util/osdep.h"

#include <mutex>
#include <string>

#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

// Registers every type of the program and of the test, once per process.
inline void zom_test_init()
{
    static std::once_flag once;
    std::call_once(once, [] { module_call_init(MODULE_INIT_ZOM); });
}

// The message of err ("" for none); frees it and clears err.
inline std::string take_error(Error *&err)
{
    if (!err) {
        return "";
    }
    std::string msg = error_get_message(err);
    error_free(err);
    err = nullptr;
    return msg;
}
