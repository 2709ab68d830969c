// Calling helpers directly in tests: the exception a call raised.
#pragma once

#include "util/osdep.h"

#include <setjmp.h>

#include "hw/core/cpu.h"
#include "target/i386/cpu.h"

// Runs fn; the vector it raised, or -1 when it returned normally.
// As after a delivery, no exception is in progress (old_exception -1), so
// that one raise does not turn the next into a double fault.
template <class F> int x86_raised(CPUState *cs, F &&fn)
{
    cs->exception_index = -1;
    x86_cpu_env(cs)->old_exception = -1;
    if (sigsetjmp(cs->jmp_env, 0) == 0) {
        fn();
        return -1;
    }
    return cs->exception_index;
}
