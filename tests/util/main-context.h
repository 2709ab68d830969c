// Test support: the main loop's context, which is the current context of
// every thread that runs no I/O thread, the test's own thread among them.
#pragma once

#include "util/osdep.h"

#include <mutex>

#include "block/aio.h"
#include "util/error.h"
#include "util/main-loop.h"

// Creates the main loop on first use.
inline AioContext *test_main_aio_context()
{
    static std::once_flag once;
    std::call_once(once, [] { zyva_init_main_loop(&error_abort); });
    return zyva_get_aio_context();
}
