// Fast test whether a byte buffer is all zeros.
#pragma once

#include "util/osdep.h"

// True when all `len` bytes at `buf` are zero; a length of 0 gives true.
// Buffers of 64 bytes and more use the best vector routine the host offers,
// chosen once before main runs.
bool buffer_is_zero(const void *buf, size_t len);

// Self-test hook: drops the best usable acceleration and selects the next
// one (the integer routine once none is left).  Returns true when it dropped
// one, false when only the integer routine was left.  The program never
// calls it; it is not safe while other threads test buffers.
bool test_buffer_is_zero_next_accel(void);
