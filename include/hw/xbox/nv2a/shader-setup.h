// Everything in the 3D engine's registers that changes generated shader
// code, condensed into one flat record.  The record is the key of the
// program cache: it is hashed and compared as raw bytes, so it is built
// zero-filled and holds no implicit padding.
#pragma once

#include <cstdint>
#include <type_traits>

struct ZString;

inline constexpr int SHADER_TEXTURE_STAGES = 4;
inline constexpr int SHADER_COMBINER_STAGES = 8;
inline constexpr int SHADER_LIGHTS = 8;
inline constexpr int SHADER_PROGRAM_SLOTS = 136;

// The register-combiner part, all the fragment-shader generator reads.
struct CombinerSetup {
    uint32_t combiner_control;  // 0x1940: stage count, per-stage constant flags
    uint32_t texture_modes;     // 0x199C: a 5-bit mode per texture stage
    uint32_t texture_inputs;    // 0x1998: earlier stages read by stages 2 and 3
    uint32_t final_abcd;        // 0x1944
    uint32_t final_efg;         // 0x1948
    uint32_t color_inputs[SHADER_COMBINER_STAGES];   // 0x1900 + 4i
    uint32_t color_outputs[SHADER_COMBINER_STAGES];  // 0x1920 + 4i
    uint32_t alpha_inputs[SHADER_COMBINER_STAGES];   // 0x18C0 + 4i
    uint32_t alpha_outputs[SHADER_COMBINER_STAGES];  // 0x18E0 + 4i
    bool rect_tex[SHADER_TEXTURE_STAGES];
    bool clip_compare[SHADER_TEXTURE_STAGES][4];
    bool alpha_kill[SHADER_TEXTURE_STAGES];
    bool alpha_test;
    bool window_clip_exclusive;
    uint8_t pad0[2];
    uint32_t alpha_func;         // 0 never .. 7 always
    uint32_t window_clip_count;  // window clip rectangles in use, 0-8
};

struct ShaderSetup {
    CombinerSetup psh;
    bool texture_matrix_on[SHADER_TEXTURE_STAGES];
    uint32_t texcoord_gen[SHADER_TEXTURE_STAGES][4];  // per stage: s, t, r, q
    bool fog_enable;
    bool normalize_normals;
    bool lighting;
    bool fixed_function;
    bool vertex_program;
    bool w_buffering;
    uint8_t pad0[2];
    uint32_t fog_source;
    uint32_t fog_mode;
    uint32_t skinning;
    uint32_t light_types[SHADER_LIGHTS];  // 0 off, 1 infinite, 2 local, 3 spot
    uint32_t program_slots[SHADER_PROGRAM_SLOTS][4];
    uint32_t program_slot_count;
    uint32_t polygon_front_mode;  // 0 fill, 1 point, 2 line
    uint32_t polygon_back_mode;
    uint32_t primitive;  // the begin's primitive, 1 points .. 10 polygon
};

static_assert(std::is_trivially_copyable_v<ShaderSetup>);
static_assert(std::has_unique_object_representations_v<CombinerSetup>,
              "the cache compares setups as bytes: no padding");
static_assert(std::has_unique_object_representations_v<ShaderSetup>,
              "the cache compares setups as bytes: no padding");

// The block every stage passes on to the next, declared alike in all
// three (a string literal, so the generators can paste it into theirs).
#define SHADER_VERTEX_DATA_STRUCT \
    "struct VertexData {\n"      \
    "  float inv_w;\n"           \
    "  vec4 D0;\n"               \
    "  vec4 D1;\n"               \
    "  vec4 B0;\n"               \
    "  vec4 B1;\n"               \
    "  float Fog;\n"             \
    "  vec4 T0;\n"               \
    "  vec4 T1;\n"               \
    "  vec4 T2;\n"               \
    "  vec4 T3;\n"               \
    "};\n"

// The three generators are pure functions of a setup: text out, no GL.
// A setup the generators cannot express is not an error of zyva but a
// guest state the emulation does not support: they log it as a guest
// error and report it (null text, false), and the program cache then
// remembers "no program" for that setup so its draws are skipped.

// The fragment shader for a combiner setup (a new string), or null.
ZString *combiner_translate(const CombinerSetup *setup);

// Appends the vertex program's prelude to header and its translated
// slots and epilogue to body; false when the program is not supported.
bool vsh_emit_program(const uint32_t (*program_slots)[4], uint32_t slot_count,
                      bool w_buffering, ZString *header, ZString *body);
