// The x87 control word and MXCSR as the floating-point library sees them:
// each store of either register is followed by one of these, which copy its
// rounding, precision and flush settings into the unit's float status.
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

// fpuc -> fpu_float_status: rounding control (bits 10-11) to the rounding
// mode, precision control (bits 8-9: 00 single, 10 double, 01 and 11
// extended) to the extended rounding precision.
void cpu_x86_apply_fpu_control(CPUX86State *env);
// mxcsr -> sse_float_status: rounding control (bits 13-14), DAZ (bit 6) as
// flushing denormal inputs, FZ (bit 15) as flushing tiny results.  The x87
// status is left alone: x87 results are never flushed.
void cpu_x86_apply_mxcsr(CPUX86State *env);
