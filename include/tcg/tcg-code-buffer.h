// The executable code buffer: the byte emitters that write host code at a
// context's cursor, and the start-up that maps the buffer and writes the
// prologue into it.
//
// The buffer is one read-write-execute mapping placed, where the host
// allows, within +-2 GiB of the program's text, so that generated code
// reaches helpers with rel32 calls.  The prologue occupies its head for the
// whole run; the rest is split into regions (tcg-region.h).
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"

struct Error;

// Host code is written little-endian at code_cursor, which advances by the
// value's size.  No bounds check: the high-water mark between ops keeps
// every op inside its region's margin.
static inline void tcg_out8(TCGContext *s, uint8_t v)
{
    *s->code_cursor++ = v;
}
static inline void tcg_out16(TCGContext *s, uint16_t v)
{
    memcpy(s->code_cursor, &v, sizeof(v));
    s->code_cursor += sizeof(v);
}
static inline void tcg_out32(TCGContext *s, uint32_t v)
{
    memcpy(s->code_cursor, &v, sizeof(v));
    s->code_cursor += sizeof(v);
}
static inline void tcg_out64(TCGContext *s, uint64_t v)
{
    memcpy(s->code_cursor, &v, sizeof(v));
    s->code_cursor += sizeof(v);
}
static inline void tcg_patch8(void *p, uint8_t v)
{
    memcpy(p, &v, sizeof(v));
}
static inline void tcg_patch32(void *p, uint32_t v)
{
    memcpy(p, &v, sizeof(v));
}
static inline size_t tcg_current_code_size(const TCGContext *s)
{
    return size_t(s->code_cursor - s->code_start);
}
static inline intptr_t tcg_pcrel_diff(const TCGContext *s, const void *target)
{
    return reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(s->code_cursor);
}

// The whole mapping, fixed after tcg_code_gen_init: generated code and the
// prologue lie in [base, base + size).
struct TCGCodeBuffer {
    uint8_t *base;
    size_t size;
};
extern TCGCodeBuffer tcg_code_buffer;

// Bytes of the code buffer for a "-tb-size" in bytes: 0 takes a quarter of
// the guest RAM; the result is clamped to [1 MiB, 2 GiB].
size_t size_code_gen_buffer(uint64_t tb_size);

// Maps size bytes read-write-execute, within +-2 GiB of the program's text
// when some free range allows it; null when the host refuses the mapping.
uint8_t *tcg_code_buffer_map(size_t size);

// The code generator's part of the translator's start-up (tcg_exec_init,
// exec/exec-all.h): the initial context, the code buffer of tb_size bytes
// (0: the default) and the prologue.  Refuses, with a message and before
// anything is set up, a buffer too small to give every code region a page of
// code and its guard page; exits with status 1 when the host cannot map the
// buffer.
bool tcg_code_gen_init(uint64_t tb_size, Error **errp);
