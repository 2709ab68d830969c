// Access to the floating-point status record.
#pragma once

#include "fpu/softfloat-types.h"

// ORs FloatFlag bits into the accumulated exceptions; nothing traps.
inline void float_raise(uint8_t flags, FloatStatus *status)
{
    status->exception_flags |= flags;
}

inline void set_rounding_mode(FloatRoundingMode mode, FloatStatus *status)
{
    status->rounding_mode = mode;
}

// Replaces all accumulated exception bits.
inline void set_exception_flags(uint8_t flags, FloatStatus *status)
{
    status->exception_flags = flags;
}

inline uint8_t get_exception_flags(const FloatStatus *status)
{
    return status->exception_flags;
}
