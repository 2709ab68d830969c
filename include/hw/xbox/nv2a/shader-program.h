// Linked shader programs of the 3D engine, the cache that maps a
// ShaderSetup to one, and the generators of the vertex and geometry
// stages.
//
// The generators are pure functions of the setup: text out, no GL.  A
// register state they cannot express is guest input the emulation does
// not cover: they log it as a guest error and return null or false, and
// the cache then keeps a "no program" entry (gl_program 0) for that
// setup, so its draws are skipped and counted, and it is generated once.
#pragma once

#include <cstdint>

#include "hw/xbox/nv2a/shader-setup.h"

struct ZString;
struct GraphicsEngine;
struct NV2AState;

inline constexpr int SHADER_COMBINER_CONSTANT_STAGES = 9; // eight stages and the final
inline constexpr int SHADER_VERTEX_CONSTANTS = 192;
inline constexpr int SHADER_LTCTXA = 26;
inline constexpr int SHADER_LTCTXB = 52;
inline constexpr int SHADER_LTC1 = 20;
inline constexpr int SHADER_WINDOW_CLIPS = 8;
// Programs the cache keeps; past them the least recently used is freed.
inline constexpr unsigned SHADER_PROGRAM_CACHE_SIZE = 1024;

// The register words and arrays the uniforms other than the dirty-tracked
// constants are made from.  All words, so records compare as bytes.
struct UniformInputs {
    uint32_t combine_factors[SHADER_COMBINER_CONSTANT_STAGES][2];
    uint32_t control_0;
    uint32_t bump_matrices[SHADER_TEXTURE_STAGES - 1][4];
    uint32_t bump_scale[SHADER_TEXTURE_STAGES];
    uint32_t bump_offset[SHADER_TEXTURE_STAGES];
    uint32_t fog_color;
    uint32_t fog_param[2];
    uint32_t zclip_min, zclip_max;
    uint32_t clip_width, clip_height;
    uint32_t fixed_function;
    uint32_t light_infinite_half_vector[SHADER_LIGHTS][3];
    uint32_t light_infinite_direction[SHADER_LIGHTS][3];
    uint32_t light_local_position[SHADER_LIGHTS][3];
    uint32_t light_local_attenuation[SHADER_LIGHTS][3];
};

// One linked program and its uniform locations (-1: not in the program).
// Made zero-filled; a gl_program of 0 is the "no program" entry of a
// setup that cannot be drawn.
struct ShaderProgram {
    // The setup the program was made for.
    ShaderSetup setup;
    int32_t gl_program;
    int32_t gl_primitive;
    int32_t psh_constant_loc[SHADER_COMBINER_CONSTANT_STAGES][2];
    int32_t alpha_ref_loc;
    int32_t bump_mat_loc[SHADER_TEXTURE_STAGES]; // entry 0 unused
    int32_t bump_scale_loc[SHADER_TEXTURE_STAGES];
    int32_t bump_offset_loc[SHADER_TEXTURE_STAGES];
    int32_t surface_size_loc;
    int32_t clip_range_loc;
    int32_t vsh_constant_loc[SHADER_VERTEX_CONSTANTS];
    int32_t inv_viewport_loc;
    int32_t ltctxa_loc[SHADER_LTCTXA];
    int32_t ltctxb_loc[SHADER_LTCTXB];
    int32_t ltc1_loc[SHADER_LTC1];
    int32_t fog_color_loc;
    int32_t fog_param_loc[2];
    int32_t light_infinite_half_vector_loc[SHADER_LIGHTS];
    int32_t light_infinite_direction_loc[SHADER_LIGHTS];
    int32_t light_local_position_loc[SHADER_LIGHTS];
    int32_t light_local_attenuation_loc[SHADER_LIGHTS];
    int32_t clip_region_loc[SHADER_WINDOW_CLIPS];
    // What the program's uniforms were last set from: the same inputs
    // again find them holding those values already.
    bool uniforms_uploaded;
    UniformInputs uploaded_inputs;
};

// ---- The program cache (shader-cache.cc) ----

// Fills setup (zeroed first) from the engine's registers and arrays.
// False when the state is one no program can be made for (exclusive
// window clipping, a program start slot past the slots); the setup is
// still filled, so it can key the "no program" entry.
bool shader_setup_build(const GraphicsEngine *pg, ShaderSetup *setup);
// The cache's functions: XXH64 (seed 0) of the whole record, memcmp.
unsigned shader_setup_hash(const void *setup);
int shader_setup_equal(const void *a, const void *b);

void pgraph_shader_cache_init(NV2AState *d);
void pgraph_shader_cache_destroy(NV2AState *d);
// At a begin: selects (or builds) the program for the current state,
// makes it current and uploads its uniforms; sets shader_binding.  False
// when the state has no program (the draw is to be skipped).  Puller
// thread, engine lock held, GL context current.
bool pgraph_prepare_shaders(NV2AState *d);
void pgraph_upload_uniforms(NV2AState *d, ShaderProgram *program, bool program_changed,
                            bool vertex_program, bool fixed_function);

// ---- Generators (shader-vertex.cc, shader-geometry.cc) ----

// Logs a setup the generators cannot express (-d guest_errors).
void shader_log_unsupported(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The GL primitive for the polygon modes and primitive, and the geometry
// shader text where one is needed (*text null otherwise).  False for a
// combination the emulation cannot draw.
bool gen_geometry_shader(uint32_t polygon_front_mode, uint32_t polygon_back_mode,
                         uint32_t primitive, unsigned *gl_primitive, ZString **text);
// The vertex shader, its output block named by prefix ('v' when a
// geometry shader follows, 'g' otherwise); null when not supported.
ZString *gen_vertex_shader(const ShaderSetup *setup, char prefix);
// The fixed-function pipeline, appended to header and body.
bool gen_fixed_function_vertex(const ShaderSetup *setup, ZString *header, ZString *body);
// One blended transform; false for a blend the emulation lacks (the text
// it could emit is appended all the same).
bool gen_skinning_code(ZString *body, bool mix, unsigned count, const char *type,
                       const char *output, const char *input, const char *matrix,
                       const char *swizzle);

// ---- Linking (shader-link.cc) ----

// A compiled shader of the GL type, or 0 after printing the driver's log.
unsigned shader_compile_stage(unsigned gl_type, const char *text, const char *name);
// A new program record for the setup; its gl_program is 0 when the setup
// cannot be generated, compiled, linked or validated (the reason printed
// or logged).  GL context current.
ShaderProgram *shader_program_build(const ShaderSetup *setup);
