// Whether this host can make the GPU's offscreen OpenGL context, for
// tests that need it (the Xbox board has the GPU): they skip where it
// cannot be made.  The answer is found once per test program.
#pragma once

#include "util/osdep.h"

#include <cstdlib>
#include <mutex>

#include "hw/xbox/nv2a/gl/gloffscreen.h"
#include "util/error.h"

namespace zyva_test {

inline bool have_gl()
{
    static bool have;
    static std::once_flag once;
    std::call_once(once, [] {
        // Software rendering, here and in the programs the test runs: no
        // GPU needed, the same results everywhere.
        setenv("GALLIUM_DRIVER", "llvmpipe", 0);
        Error *err = nullptr;
        GloContext *ctx = glo_context_try_new(&err);
        have = ctx != nullptr;
        if (ctx) {
            glo_context_free(ctx);
        } else {
            error_free(err);
        }
    });
    return have;
}

} // namespace zyva_test

// Skips the current test where no OpenGL context can be made.
#define ZYVA_SKIP_WITHOUT_GL()                                                                     \
    do {                                                                                           \
        if (!zyva_test::have_gl()) {                                                               \
            GTEST_SKIP() << "no OpenGL context can be made here";                                  \
        }                                                                                          \
    } while (0)
