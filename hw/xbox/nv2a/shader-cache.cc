// Shader selection at every begin: everything in the registers that
// changes shader code is condensed into a ShaderSetup, which keys a cache
// of linked programs.  A miss generates, compiles and links (milliseconds),
// so it happens once per distinct setup; a hit costs one XXH64 and one
// memcmp of the record.  Values that are not part of the key (constants,
// matrices, colours, clip rectangles) are uploaded as uniforms after the
// program is current: constants only when dirty or when the program
// changed, the cheap per-light vectors and scalars at every draw.
//
// A setup no program can be made for keeps a "no program" record in the
// cache (generated and logged once, its draws skipped).  Past its bound
// the cache forgets the least recently used setup; the program the last
// begin bound is the most recently used, so a miss never frees it.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"
#include "hw/xbox/nv2a/lru-cache.h"
#include "hw/xbox/nv2a/shader-program.h"

#include <epoxy/gl.h>
#include <glib.h>
#include <xxhash.h>

#include <bit>
#include <cstring>

namespace {

// These offsets index pg->regs just as they stand, without a division by 4. Where a name is the
// first of a run, register i of the run is regs[base + 4 * i], so the x word of window clip 1 is
// regs[0x1A48].
constexpr hwaddr PG_CSV0_D = 0x0FB4;
constexpr hwaddr PG_CSV0_C = 0x0FB8;
constexpr hwaddr PG_CSV1_B = 0x0FBC;
constexpr hwaddr PG_CSV1_A = 0x0FC0;
constexpr hwaddr PG_BUMPOFFSET0 = 0x1848;
constexpr hwaddr PG_BUMPSCALE0 = 0x1854;
constexpr hwaddr PG_COMBINEFACTOR0 = 0x1880;
constexpr hwaddr PG_COMBINEFACTOR1 = 0x18A0;
constexpr hwaddr PG_COMBINEALPHAI0 = 0x18C0;
constexpr hwaddr PG_COMBINEALPHAO0 = 0x18E0;
constexpr hwaddr PG_COMBINECOLORI0 = 0x1900;
constexpr hwaddr PG_COMBINECOLORO0 = 0x1920;
constexpr hwaddr PG_COMBINECTL = 0x1940;
constexpr hwaddr PG_COMBINESPECFOG0 = 0x1944;
constexpr hwaddr PG_COMBINESPECFOG1 = 0x1948;
constexpr hwaddr PG_CONTROL_0 = 0x194C;
constexpr hwaddr PG_CONTROL_3 = 0x1958;
constexpr hwaddr PG_FOGCOLOR = 0x1980;
constexpr hwaddr PG_FOGPARAM0 = 0x1984;
constexpr hwaddr PG_FOGPARAM1 = 0x1988;
constexpr hwaddr PG_SETUPRASTER = 0x1990;
constexpr hwaddr PG_SHADERCLIPMODE = 0x1994;
constexpr hwaddr PG_SHADERCTL = 0x1998;
constexpr hwaddr PG_SHADERPROG = 0x199C;
constexpr hwaddr PG_SPECFOGFACTOR0 = 0x19AC;
constexpr hwaddr PG_SPECFOGFACTOR1 = 0x19B0;
constexpr hwaddr PG_TEXCTL0_0 = 0x19CC;
constexpr hwaddr PG_TEXFMT0 = 0x1A04;
constexpr hwaddr PG_WINDOWCLIPX0 = 0x1A44;
constexpr hwaddr PG_WINDOWCLIPY0 = 0x1A64;
constexpr hwaddr PG_ZCLIPMIN = 0x1A90;
constexpr hwaddr PG_ZCLIPMAX = 0x1ABC;

// nv2a_field moves the masked field down to bit 0, so the CSV0_D_MODE field of 0x80000000 reads as
// 2, which is MODE_PROGRAM. Single-bit flags are tested with a plain AND.
constexpr uint32_t CSV0_D_LIGHTS = 0x0000FFFF;
constexpr uint32_t CSV0_D_FOGGENMODE = 0x01C00000;
constexpr uint32_t CSV0_D_SKIN = 0x1C000000;
constexpr uint32_t CSV0_D_MODE = 0xC0000000;
constexpr uint32_t CSV0_C_CHEOPS_PROGRAM_START = 0x0000FF00;
constexpr uint32_t CSV0_C_NORMALIZATION_ENABLE = 1 << 27;
constexpr uint32_t CSV0_C_LIGHTING = 1u << 31;
constexpr uint32_t CONTROL_0_ALPHAREF = 0x000000FF;
constexpr uint32_t CONTROL_0_ALPHAFUNC = 0x00000F00;
constexpr uint32_t CONTROL_0_ALPHATESTENABLE = 1 << 12;
constexpr uint32_t CONTROL_0_Z_PERSPECTIVE_ENABLE = 1 << 23;
constexpr uint32_t CONTROL_3_FOGENABLE = 1 << 8;
constexpr uint32_t CONTROL_3_FOG_MODE = 0x00070000;
constexpr uint32_t SETUPRASTER_FRONTFACEMODE = 0x00000003;
constexpr uint32_t SETUPRASTER_BACKFACEMODE = 0x0000000C;
constexpr uint32_t SETUPRASTER_WINDOWCLIPTYPE = 1u << 31;
constexpr uint32_t TEXCTL0_ALPHAKILLEN = 1 << 2;
constexpr uint32_t TEXCTL0_ENABLE = 1 << 30;
constexpr uint32_t TEXFMT_COLOR = 0x00007F00;
constexpr uint32_t WINDOWCLIP_MIN = 0x00000FFF;
constexpr uint32_t WINDOWCLIP_MAX = 0x0FFF0000;

// A mode field with any other value sets neither fixed_function nor vertex_program in the setup.
constexpr uint32_t MODE_FIXED_FUNCTION = 0;
constexpr uint32_t MODE_PROGRAM = 2;

// Texture coordinate generation fields: stages 0 and 1 in CSV1_A, 2 and
// 3 in CSV1_B; an even stage in the low half, an odd one in the high.
constexpr uint32_t texgen_masks[2][4] = {
    {0x00000070, 0x00000380, 0x00001C00, 0x0000E000},
    {0x00700000, 0x03800000, 0x1C000000, 0xE0000000},
};

// Takes the register's bits as an IEEE float and converts nothing: 0x3F800000 gives 1.0f, where a
// numeric cast would give 1065353216.0f.
float as_float(uint32_t word)
{
    return std::bit_cast<float>(word);
}

// An ARGB word as the four floats r, g, b, a.
void argb_to_floats(uint32_t argb, float out[4])
{
    // Dividing by 255 makes 0xFF exactly 1.0: 0x80FF0000 becomes r 1.0, g 0, b 0 and a 128/255,
    // about 0.502.
    out[0] = float((argb >> 16) & 0xFF) / 255.0f;
    out[1] = float((argb >> 8) & 0xFF) / 255.0f;
    out[2] = float(argb & 0xFF) / 255.0f;
    out[3] = float(argb >> 24) / 255.0f;
}

void upload_argb(GLint loc, uint32_t argb)
{
    // GL reports a uniform the linked program does not have as location -1, and glUniform calls
    // ignore that location, so returning here only saves the conversion and the call.
    if (loc == -1) {
        return;
    }
    float v[4];
    argb_to_floats(argb, v);
    glUniform4fv(loc, 1, v);
}

// The words already hold float bits, so they are copied and not converted. Taking the array by
// reference fixes its length at three words, which keeps the memcpy within bounds.
void upload_vec3(GLint loc, const uint32_t (&words)[3])
{
    if (loc == -1) {
        return;
    }
    float v[3];
    memcpy(v, words, sizeof(v));
    glUniform3fv(loc, 1, v);
}

// Constants whose dirty flag is set (all when the program changed) go to
// their locations; the flag is cleared whether or not the program has
// the uniform.
void upload_constants(VertexConstant *rows, const int32_t *locs, int count, bool all)
{
    for (int i = 0; i < count; i++) {
        VertexConstant &c = rows[i];
        if (!c.dirty && !all) {
            continue;
        }
        if (locs[i] != -1) {
            float v[4];
            memcpy(v, c.data, sizeof(v));
            glUniform4fv(locs[i], 1, v);
        }
        // Clearing the flag is right even when the location is -1: a program that does have this
        // constant can only come into use through a program change, and then all is true and the
        // flags are not consulted.
        c.dirty = false;
    }
}

// Returns one past the index of the last region that matters, not how many matter, since
// upload_window_clips walks the regions by index. With regions 0 and 2 in use and 1 empty the
// result is 3; with every region a copy of region 0 it is 1.
uint32_t window_clip_count(const uint32_t *regs)
{
    uint32_t count = 0;
    uint32_t last_x = 0, last_y = 0;
    for (uint32_t i = 0; i < SHADER_WINDOW_CLIPS; i++) {
        uint32_t x = regs[PG_WINDOWCLIPX0 + 4 * i];
        uint32_t y = regs[PG_WINDOWCLIPY0 + 4 * i];
        // Equal minimum and maximum on either axis makes a region empty. A zero register always
        // falls in this case, so the starting zeros in last_x and last_y cannot match a region
        // that is in use.
        bool empty = nv2a_field(x, WINDOWCLIP_MIN) == nv2a_field(x, WINDOWCLIP_MAX) ||
                     nv2a_field(y, WINDOWCLIP_MIN) == nv2a_field(y, WINDOWCLIP_MAX);
        if (empty || (x == last_x && y == last_y)) {
            continue;
        }
        count = i + 1;
        last_x = x;
        last_y = y;
    }
    return count;
}

// Runs at every draw without comparing against earlier values, because the rectangles, the
// antialiasing scale and the surface height can all change while the program stays the same.
void upload_window_clips(GraphicsEngine *pg, const ShaderProgram *program, uint32_t count)
{
    unsigned sx = 1, sy = 1;
    pgraph_scale_for_antialiasing(pg, &sx, &sy);
    int clip_height = int(pg->surface_shape.clip_height);
    for (uint32_t i = 0; i < count; i++) {
        GLint loc = program->clip_region_loc[i];
        if (loc == -1) {
            continue;
        }
        uint32_t x = pg->regs[PG_WINDOWCLIPX0 + 4 * i];
        uint32_t y = pg->regs[PG_WINDOWCLIPY0 + 4 * i];
        // The guest's y axis points down, GL's up.
        int x_min = int(nv2a_field(x, WINDOWCLIP_MIN));
        int x_max = int(nv2a_field(x, WINDOWCLIP_MAX));
        // Flipping swaps the ends, so the guest's maximum gives GL's minimum. With a clip height
        // of 480, guest rows 0 to 99 become 380 to 479. The flip is done in unscaled pixels and
        // the antialiasing factors are applied afterwards.
        int y_min = clip_height - int(nv2a_field(y, WINDOWCLIP_MAX)) - 1;
        int y_max = clip_height - int(nv2a_field(y, WINDOWCLIP_MIN)) - 1;
        glUniform4i(loc, x_min * int(sx), y_min * int(sy), x_max * int(sx), y_max * int(sy));
    }
}

// The cache calls this for a value it drops, so the GL context must be current whenever an entry
// can be evicted or the cache destroyed. A gl_program of 0 marks a "no program" record. The record
// goes to g_free, so it has to come from GLib's allocator.
void program_free(void *p)
{
    auto *program = static_cast<ShaderProgram *>(p);
    if (program->gl_program) {
        glDeleteProgram(GLuint(program->gl_program));
    }
    g_free(program);
}

// What shader_setup_build refuses, as the setup shows it: exclusive window
// clipping, or a vertex program without slots (its start slot past them).
bool setup_refused(const ShaderSetup *setup)
{
    return setup->psh.window_clip_exclusive ||
           (setup->vertex_program && !setup->program_slot_count);
}

// A miss: the setup's program, or a "no program" record for a refused
// setup, whose reasons are logged here (once per setup, not per draw).
gpointer program_cache_load(gpointer key, gpointer user_data, GError **)
{
    // The program is generated from the key alone; pg serves only the log message. Whatever
    // changes generated code must therefore be in ShaderSetup, or two states would share one
    // program.
    auto *setup = static_cast<const ShaderSetup *>(key);
    auto *pg = static_cast<const GraphicsEngine *>(user_data);
    ShaderProgram *program;
    if (!setup_refused(setup)) {
        program = shader_program_build(setup);
    } else {
        if (setup->vertex_program && !setup->program_slot_count) {
            shader_log_unsupported("nv2a: vertex program starts at slot %u\n",
                                   nv2a_field(pg->regs[PG_CSV0_C], CSV0_C_CHEOPS_PROGRAM_START));
        }
        if (setup->psh.window_clip_exclusive) {
            shader_log_unsupported("nv2a: exclusive window clipping\n");
        }
        // Zeroed memory leaves gl_program at 0, which pgraph_prepare_shaders takes as the sign to
        // skip the draw.
        program = g_new0(ShaderProgram, 1);
    }
    // Both kinds of record keep their setup, because pgraph_prepare_shaders compares the next
    // draw's setup with it before turning to the cache.
    program->setup = *setup;
    return program;
}

// The key passed to the lookup is a local variable of pgraph_prepare_shaders, so the cache needs a
// copy that outlives the call. g_free, registered beside this function, releases it.
gpointer setup_copy(gpointer setup)
{
    return g_memdup2(setup, sizeof(ShaderSetup));
}

guint setup_hash_g(gconstpointer setup)
{
    return shader_setup_hash(setup);
}

gboolean setup_equal_g(gconstpointer a, gconstpointer b)
{
    return shader_setup_equal(a, b);
}

void upload_psh_constants(const ShaderProgram *program, const UniformInputs &in)
{
    for (int i = 0; i < SHADER_COMBINER_CONSTANT_STAGES; i++) {
        upload_argb(program->psh_constant_loc[i][0], in.combine_factors[i][0]);
        upload_argb(program->psh_constant_loc[i][1], in.combine_factors[i][1]);
    }
}

} // namespace

// Fills the whole setup even when it returns false: pgraph_prepare_shaders ignores the result and
// uses a refused setup as a cache key like any other.
bool shader_setup_build(const GraphicsEngine *pg, ShaderSetup *setup)
{
    const uint32_t *regs = pg->regs;
    // The record is hashed and compared byte by byte, padding and unused slots included. Without
    // the zeroing, equal register states could differ in leftover bytes and be compiled again.
    memset(setup, 0, sizeof(*setup));
    uint32_t csv0_d = regs[PG_CSV0_D];
    uint32_t csv0_c = regs[PG_CSV0_C];
    uint32_t control_0 = regs[PG_CONTROL_0];
    uint32_t control_3 = regs[PG_CONTROL_3];
    uint32_t raster = regs[PG_SETUPRASTER];
    uint32_t mode = nv2a_field(csv0_d, CSV0_D_MODE);

    CombinerSetup &psh = setup->psh;
    psh.combiner_control = regs[PG_COMBINECTL];
    psh.texture_modes = regs[PG_SHADERPROG];
    psh.texture_inputs = regs[PG_SHADERCTL];
    psh.final_abcd = regs[PG_COMBINESPECFOG0];
    psh.final_efg = regs[PG_COMBINESPECFOG1];
    psh.alpha_test = control_0 & CONTROL_0_ALPHATESTENABLE;
    psh.alpha_func = nv2a_field(control_0, CONTROL_0_ALPHAFUNC);
    psh.window_clip_exclusive = raster & SETUPRASTER_WINDOWCLIPTYPE;
    setup->skinning = nv2a_field(csv0_d, CSV0_D_SKIN);
    setup->normalize_normals = csv0_c & CSV0_C_NORMALIZATION_ENABLE;
    setup->lighting = csv0_c & CSV0_C_LIGHTING;
    setup->fixed_function = mode == MODE_FIXED_FUNCTION;
    setup->vertex_program = mode == MODE_PROGRAM;
    setup->w_buffering = control_0 & CONTROL_0_Z_PERSPECTIVE_ENABLE;
    setup->polygon_front_mode = nv2a_field(raster, SETUPRASTER_FRONTFACEMODE);
    setup->polygon_back_mode = nv2a_field(raster, SETUPRASTER_BACKFACEMODE);
    setup->primitive = pg->draw_primitive;

    if (setup->vertex_program) {
        // The start slot is guest input up to 255: past the slots nothing
        // is copied and there is no program.
        uint32_t start = nv2a_field(csv0_c, CSV0_C_CHEOPS_PROGRAM_START);
        // Slots are packed from index 0 wherever the program starts: a start of 10 with the end
        // bit in slot 12 gives a count of 3. The start itself is not stored, so the same code at
        // another start shares the program. Bit 0 of the fourth word marks the last slot, which is
        // copied before the loop ends; without such a mark, copying goes on to the end of the
        // slots.
        for (uint32_t i = start; i < uint32_t(SHADER_PROGRAM_SLOTS); i++) {
            memcpy(setup->program_slots[setup->program_slot_count++], pg->program_words[i],
                   sizeof(setup->program_slots[0]));
            if (pg->program_words[i][3] & 1) {
                break;
            }
        }
    }

    // The stage picks the register by its pair and the mask row by its parity: stage 3 reads
    // PG_CSV1_B with texgen_masks[1], so its first field is bits 20 to 22.
    for (unsigned i = 0; i < SHADER_TEXTURE_STAGES; i++) {
        uint32_t word = regs[i < 2 ? PG_CSV1_A : PG_CSV1_B];
        for (unsigned j = 0; j < 4; j++) {
            setup->texcoord_gen[i][j] = nv2a_field(word, texgen_masks[i % 2][j]);
        }
    }

    // With fog off these fields stay zero, so leftover fog mode or source bits do not split one
    // shader into several cache entries. The light types below are treated the same way when
    // lighting is off.
    if (control_3 & CONTROL_3_FOGENABLE) {
        setup->fog_enable = true;
        setup->fog_mode = nv2a_field(control_3, CONTROL_3_FOG_MODE);
        setup->fog_source = nv2a_field(csv0_d, CSV0_D_FOGGENMODE);
    }

    for (unsigned i = 0; i < SHADER_TEXTURE_STAGES; i++) {
        setup->texture_matrix_on[i] = pg->texture_matrix_on[i];
    }
    if (setup->lighting) {
        uint32_t lights = nv2a_field(csv0_d, CSV0_D_LIGHTS);
        for (unsigned i = 0; i < SHADER_LIGHTS; i++) {
            // Two bits per light, light 0 lowest: light 3 is in bits 6 and 7.
            setup->light_types[i] = (lights >> (2 * i)) & 3;
        }
    }

    // Only the count is part of the key. Moving a region reuses the program unless the count
    // changes with it.
    psh.window_clip_count = window_clip_count(regs);

    for (unsigned i = 0; i < SHADER_COMBINER_STAGES; i++) {
        psh.color_inputs[i] = regs[PG_COMBINECOLORI0 + 4 * i];
        psh.color_outputs[i] = regs[PG_COMBINECOLORO0 + 4 * i];
        psh.alpha_inputs[i] = regs[PG_COMBINEALPHAI0 + 4 * i];
        psh.alpha_outputs[i] = regs[PG_COMBINEALPHAO0 + 4 * i];
    }
    uint32_t clip_mode = regs[PG_SHADERCLIPMODE];
    for (unsigned i = 0; i < SHADER_TEXTURE_STAGES; i++) {
        uint32_t ctl = regs[PG_TEXCTL0_0 + 4 * i];
        uint32_t format = nv2a_field(regs[PG_TEXFMT0 + 4 * i], TEXFMT_COLOR);
        // The format counts only on an enabled stage, so a format left behind in a disabled one
        // does not change the key.
        psh.rect_tex[i] = (ctl & TEXCTL0_ENABLE) && texture_format_is_linear(format);
        for (unsigned j = 0; j < 4; j++) {
            // Four bits per stage, one for each component: stage 2, component 1 is bit 9.
            psh.clip_compare[i][j] = (clip_mode >> (4 * i + j)) & 1;
        }
        psh.alpha_kill[i] = ctl & TEXCTL0_ALPHAKILLEN;
    }
    return !setup_refused(setup);
}

unsigned shader_setup_hash(const void *setup)
{
    // Cutting the hash to an unsigned can make different setups collide, which costs only time, as
    // shader_setup_equal decides on the full record.
    return unsigned(XXH64(setup, sizeof(ShaderSetup), 0));
}

int shader_setup_equal(const void *a, const void *b)
{
    return memcmp(a, b, sizeof(ShaderSetup)) == 0;
}

void pgraph_shader_cache_init(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    pg->program_cache =
        g_lru_cache_new(G_TYPE_NONE, setup_copy, g_free, G_TYPE_NONE, nullptr, program_free,
                        setup_hash_g, setup_equal_g, program_cache_load, pg, nullptr);
    // The bound must leave room for at least two entries: pgraph_prepare_shaders still compares
    // against the old binding after a miss has added a new one.
    g_lru_cache_set_max_size(pg->program_cache, SHADER_PROGRAM_CACHE_SIZE);
}

void pgraph_shader_cache_destroy(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    if (pg->program_cache) {
        // GL puts off deleting a program that is current, so it is unbound before the cache frees
        // its entries.
        glUseProgram(0);
        g_object_unref(pg->program_cache);
        pg->program_cache = nullptr;
    }
    // The binding points at a record the cache has just freed, and glUseProgram was called without
    // going through use_program, so both pieces of remembered state are dropped.
    pg->shader_binding = nullptr;
    pg->gl_program_known = false;
}

namespace {

// Skips the GL call when the wanted program is known to be current. Code that changes the current
// program by another route must clear gl_program_known, or a later call here may wrongly do
// nothing.
void use_program(GraphicsEngine *pg, unsigned program)
{
    if (pg->gl_program_known && pg->gl_program == program) {
        return;
    }
    glUseProgram(GLuint(program));
    pg->gl_program = program;
    pg->gl_program_known = true;
}

} // namespace

bool pgraph_prepare_shaders(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    ShaderProgram *old_binding = pg->shader_binding;
    ShaderSetup setup;
    shader_setup_build(pg, &setup);

    // The state of the last draw: its program, already the cache's most
    // recently used entry.
    ShaderProgram *program = old_binding;
    if (!program || memcmp(&setup, &program->setup, sizeof(setup)) != 0) {
        program = static_cast<ShaderProgram *>(g_lru_cache_get(pg->program_cache, &setup, nullptr));
        // A miss links a program (which makes it current) and may evict
        // another.
        pg->gl_program_known = false;
    }
    pg->shader_binding = program;
    // Program 0 replaces the previous draw's program. The dirty flags are left alone, and since
    // the binding is now this record, the next real program counts as changed and receives all its
    // constants.
    if (!program->gl_program) {
        use_program(pg, 0);
        return false;
    }
    bool changed = program != old_binding;
    use_program(pg, unsigned(program->gl_program));
    // glUniform calls write to the current program, so both uploads must come after use_program.
    upload_window_clips(pg, program, setup.psh.window_clip_count);
    pgraph_upload_uniforms(d, program, changed, setup.vertex_program, setup.fixed_function);
    return true;
}

// Expects program to be current. Register and surface values are gathered in one record and sent
// only if they differ from what this program last received; constants go by their dirty flags
// instead. A value sent under !same must also be in that record, or a change to it would go
// unnoticed.
void pgraph_upload_uniforms(NV2AState *d, ShaderProgram *program, bool program_changed,
                            bool vertex_program, bool fixed_function)
{
    (void)vertex_program;
    GraphicsEngine *pg = &d->pgraph;
    const uint32_t *regs = pg->regs;

    UniformInputs in;
    // Zeroing makes the memcmp below reliable. It also keeps the light arrays at zero for draws
    // that are not fixed function, so light changes do not cause uploads there.
    memset(&in, 0, sizeof(in));
    for (int i = 0; i < SHADER_COMBINER_CONSTANT_STAGES; i++) {
        const bool stage = i < 8;
        // Rows 0 to 7 are the combiner stages' own factors; from row 8 on, the pair comes from the
        // SPECFOGFACTOR registers.
        in.combine_factors[i][0] =
            stage ? regs[PG_COMBINEFACTOR0 + 4 * i] : regs[PG_SPECFOGFACTOR0];
        in.combine_factors[i][1] =
            stage ? regs[PG_COMBINEFACTOR1 + 4 * i] : regs[PG_SPECFOGFACTOR1];
    }
    // The whole word is compared although only its ALPHAREF field is sent, so a change in another
    // bit of it also sends this group again.
    in.control_0 = regs[PG_CONTROL_0];
    memcpy(in.bump_matrices, pg->bump_matrices, sizeof(in.bump_matrices));
    for (int i = 1; i < SHADER_TEXTURE_STAGES; i++) {
        in.bump_scale[i] = regs[PG_BUMPSCALE0 + 4 * i];
        in.bump_offset[i] = regs[PG_BUMPOFFSET0 + 4 * i];
    }
    in.fog_color = regs[PG_FOGCOLOR];
    in.fog_param[0] = regs[PG_FOGPARAM0];
    in.fog_param[1] = regs[PG_FOGPARAM1];
    in.zclip_min = regs[PG_ZCLIPMIN];
    in.zclip_max = regs[PG_ZCLIPMAX];
    in.clip_width = pg->surface_shape.clip_width;
    in.clip_height = pg->surface_shape.clip_height;
    in.fixed_function = fixed_function;
    if (fixed_function) {
        memcpy(in.light_infinite_half_vector, pg->light_infinite_half_vector,
               sizeof(in.light_infinite_half_vector));
        memcpy(in.light_infinite_direction, pg->light_infinite_direction,
               sizeof(in.light_infinite_direction));
        memcpy(in.light_local_position, pg->light_local_position, sizeof(in.light_local_position));
        memcpy(in.light_local_attenuation, pg->light_local_attenuation,
               sizeof(in.light_local_attenuation));
    }
    // Uniforms belong to the program: what it was last given stays.
    const bool same =
        program->uniforms_uploaded && memcmp(&in, &program->uploaded_inputs, sizeof(in)) == 0;
    program->uniforms_uploaded = true;
    program->uploaded_inputs = in;

    if (!same) {
        upload_psh_constants(program, in);
    }
    if (!same && program->alpha_ref_loc != -1) {
        glUniform1f(program->alpha_ref_loc,
                    float(nv2a_field(regs[PG_CONTROL_0], CONTROL_0_ALPHAREF)) / 255.0f);
    }
    // Stage 0 is left out. Locations and registers are indexed by stage, but the matrices start at
    // stage 1, so stage 1 uses bump_matrices[0].
    for (int i = 1; !same && i < SHADER_TEXTURE_STAGES; i++) {
        if (program->bump_mat_loc[i] != -1) {
            float m[4];
            memcpy(m, pg->bump_matrices[i - 1], sizeof(m));
            glUniformMatrix2fv(program->bump_mat_loc[i], 1, GL_FALSE, m);
        }
        if (program->bump_scale_loc[i] != -1) {
            glUniform1f(program->bump_scale_loc[i], as_float(regs[PG_BUMPSCALE0 + 4 * i]));
        }
        if (program->bump_offset_loc[i] != -1) {
            glUniform1f(program->bump_offset_loc[i], as_float(regs[PG_BUMPOFFSET0 + 4 * i]));
        }
    }
    if (!same) {
        upload_argb(program->fog_color_loc, regs[PG_FOGCOLOR]);
    }
    if (!same && program->fog_param_loc[0] != -1) {
        glUniform1f(program->fog_param_loc[0], as_float(regs[PG_FOGPARAM0]));
    }
    if (!same && program->fog_param_loc[1] != -1) {
        glUniform1f(program->fog_param_loc[1], as_float(regs[PG_FOGPARAM1]));
    }

    float zclip_min = as_float(regs[PG_ZCLIPMIN]);
    float zclip_max = as_float(regs[PG_ZCLIPMAX]);
    float clip_width = float(pg->surface_shape.clip_width);
    float clip_height = float(pg->surface_shape.clip_height);

    if (fixed_function) {
        // Only fixed-function draws clear the light rows' flags, so the
        // array flag stays set until such a draw has scanned them.
        if (pg->light_constants_dirty || program_changed) {
            // The row flags are shared by all programs: an upload to one program clears them
            // though another never received the value. That is why a program change sends every
            // row.
            upload_constants(pg->ltctxa, program->ltctxa_loc, SHADER_LTCTXA, program_changed);
            upload_constants(pg->ltctxb, program->ltctxb_loc, SHADER_LTCTXB, program_changed);
            upload_constants(pg->ltc1, program->ltc1_loc, SHADER_LTC1, program_changed);
            pg->light_constants_dirty = false;
        }
        for (int i = 0; !same && i < SHADER_LIGHTS; i++) {
            upload_vec3(program->light_infinite_half_vector_loc[i],
                        pg->light_infinite_half_vector[i]);
            upload_vec3(program->light_infinite_direction_loc[i], pg->light_infinite_direction[i]);
            upload_vec3(program->light_local_position_loc[i], pg->light_local_position[i]);
            upload_vec3(program->light_local_attenuation_loc[i], pg->light_local_attenuation[i]);
        }
        if (!same && program->inv_viewport_loc != -1) {
            float sx = clip_width * 0.5f;
            float sy = clip_height * -0.5f;
            float zr = zclip_max - zclip_min;
            // An empty depth range would divide by zero below; a range of 1 keeps the matrix
            // finite.
            if (zr == 0.0f) {
                zr = 1.0f;
            }
            // Column by column.
            const float m[16] = {1.0f / sx, 0,         0, 0,     0, 1.0f / sy,       0, 0, 0,
                                 0,         1.0f / zr, 0, -1.0f, 1, -zclip_min / zr, 1};
            // Applied to a column vector, this takes surface coordinates back to clip space. For
            // 640 by 480, sx is 320 and sy is -240: x 0 and 640 become -1 and 1, y 0 and 480
            // become 1 and -1, and z runs from 0 at zclip_min to 1 at zclip_max.
            glUniformMatrix4fv(program->inv_viewport_loc, 1, GL_FALSE, m);
        }
    }

    // Checked for every kind of draw, not just vertex programs. The array flag saves scanning the
    // rows when nothing has changed, so code that marks a row dirty must set it too.
    if (pg->vertex_constants_dirty || program_changed) {
        upload_constants(pg->vertex_constants, program->vsh_constant_loc, SHADER_VERTEX_CONSTANTS,
                         program_changed);
        pg->vertex_constants_dirty = false;
    }

    if (!same && program->surface_size_loc != -1) {
        glUniform2f(program->surface_size_loc, clip_width, clip_height);
    }
    if (!same && program->clip_range_loc != -1) {
        glUniform2f(program->clip_range_loc, zclip_min, zclip_max);
    }
}
