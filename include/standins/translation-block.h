// The translated-block header, as far as the code generator reads it.
//
// Stand-in: the translation-block cache will own the full record (page
// lists, jump lists); these leading fields keep their names and order.
#pragma once

#include "util/osdep.h"

struct TranslationBlock {
    uint32_t pc;       // guest virtual address of the first instruction
    uint32_t cs_base;
    uint32_t flags;
    uint16_t size;     // guest code bytes
    uint16_t icount;   // guest instructions
    uint32_t cflags;
    uint32_t trace_vcpu_dstate;
    struct {
        uint8_t *ptr;  // host code
        size_t size;   // host code bytes, without the restore data
    } tc;
    // Offset from tc.ptr that direct jump n reaches when unchained; 0xffff
    // when the block has no such jump.
    uint16_t jmp_reset_offset[2];
    // Offset from tc.ptr of the 32-bit displacement of direct jump n.
    uintptr_t jmp_target_arg[2];
};
