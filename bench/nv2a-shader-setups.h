// Heavy shader setups the NV2A benchmarks share: a full 136-slot vertex
// program and an eight-stage register-combiner setup over four textures.
#pragma once

#include <cstdint>

#include "hw/xbox/nv2a/shader-setup.h"

namespace nv2a_bench {

// Sets a slot field: word, lowest bit, width, value.
inline void put(uint32_t *slot, int word, int bit, int width, uint32_t v)
{
    uint32_t mask = ((1u << width) - 1) << bit;
    slot[word] = (slot[word] & ~mask) | ((v << bit) & mask);
}

// MADs and DP4s over temporaries, inputs and constants, every third slot
// paired with an RSQ, every fifth writing an output (the first the
// position, then the texture outputs); the last slot is the final one.
inline void fill_program(uint32_t (*slots)[4])
{
    for (int i = 0; i < SHADER_PROGRAM_SLOTS; i++) {
        uint32_t *w = slots[i];
        put(w, 1, 21, 4, i % 2 ? 4 : 7);      // MAD or DP4
        put(w, 1, 13, 8, i % 96);             // constant
        put(w, 1, 9, 4, i % 16);              // input register
        put(w, 1, 0, 8, 0x1B);                // A swizzle xyzw
        put(w, 2, 26, 2, 2);                  // A from the input
        put(w, 2, 17, 8, 0x1B);               // B swizzle xyzw
        put(w, 2, 11, 2, 3);                  // B from the constant
        put(w, 2, 2, 8, i % 3 ? 0x1B : 0xAA); // C swizzle
        put(w, 2, 0, 2, (i % 12) >> 2);       // C register
        put(w, 3, 30, 2, i & 3);
        put(w, 3, 28, 2, 1);            // C from a temporary
        put(w, 3, 24, 4, 0xF);          // MAC mask
        put(w, 3, 20, 4, (i + 2) % 12); // destination
        if (i % 3 == 0) {
            put(w, 1, 25, 3, 4); // RSQ
            put(w, 3, 16, 4, 8);
        }
        if (i % 5 == 0) {
            put(w, 3, 12, 4, 0xF);
            put(w, 3, 11, 1, 1);
            put(w, 3, 3, 8, i ? 9 + i % 4 : 0); // oPos, then oT0-oT3
        }
    }
    put(slots[SHADER_PROGRAM_SLOTS - 1], 3, 0, 1, 1);
}

// Four texture stages, eight general stages (multiplexers and dot
// products among them) and the final combiner, with alpha kill, the
// alpha test and two window clip rectangles.
inline void fill_combiners(CombinerSetup &s)
{
    auto in = [](uint32_t reg, bool alpha, uint32_t map) {
        return reg | (alpha ? 0x10u : 0u) | (map << 5);
    };
    auto inputs = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (a << 24) | (b << 16) | (c << 8) | d;
    };
    auto output = [](uint32_t ab, uint32_t cd, uint32_t sum, uint32_t flags, uint32_t map) {
        return cd | (ab << 4) | (sum << 8) | flags | (map << 15);
    };
    s.combiner_control = 8 | (1u << 12) | (1u << 16);
    s.texture_modes = 1 | (2 << 5) | (6 << 10) | (17 << 15);
    s.texture_inputs = (1u << 16) | (2u << 20);
    for (int i = 0; i < 8; i++) {
        s.color_inputs[i] =
            inputs(in(12, false, 0), in(8 + i % 4, false, 0), in(1, false, 0), in(5, false, 1));
        s.color_outputs[i] = output(13, 0, 12, i % 2 ? 1u << 14 : 0u, i % 3);
        s.alpha_inputs[i] =
            inputs(in(12, true, 0), in(2, true, 0), in(13, false, 2), in(3, true, 0));
        s.alpha_outputs[i] = output(0, 13, 12, i % 2 ? 1u << 13 : 0u, 0);
    }
    s.final_abcd = inputs(in(3, true, 0), in(12, false, 0), in(3, false, 0), in(14, false, 0));
    s.final_efg = inputs(in(13, false, 0), in(1, false, 0), in(12, true, 0), 0);
    s.alpha_kill[0] = true;
    s.alpha_test = true;
    s.alpha_func = 4;
    s.window_clip_count = 2;
}

} // namespace nv2a_bench
