// Host code generated straight by the backend in tests and benchmarks: a
// fresh block on the initial context, and its bytes as text.
#pragma once

#include "util/osdep.h"

#include <cstdio>
#include <string>

#include "tcg/tcg.h"
#include "tcg/tcg-code-buffer.h"

// The initial context, made current, with an empty block starting at its
// code_gen_ptr: no constant pool, slow paths or data yet.  The translator
// must have been started.
inline TCGContext *start_host_code()
{
    TCGContext *s = &tcg_init_ctx;
    tcg_ctx = s;
    tcg_start_block(s);
    s->code_start = s->code_cursor = s->code_gen_ptr;
    s->const_pool = nullptr;
    s->slow_paths = nullptr;
    s->sse_fp_stubs = nullptr;
    s->code_gen_data = nullptr;
    return s;
}

// Two lower-case hex digits per byte, blank-separated.
inline std::string hex(const uint8_t *p, size_t n)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
        out += b;
    }
    return out;
}
