// Reading an error record's message in tests.
#pragma once

#include <string>

#include "util/error.h"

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
