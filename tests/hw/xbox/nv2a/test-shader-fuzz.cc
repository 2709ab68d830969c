// The generators take every field of a setup from guest registers and
// program words: setups of random values from a fixed seed, each field
// over the range its register field can hold, must give text or a clean
// "unsupported", never a read outside a table (run it under the
// sanitizer build).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "hw/xbox/nv2a/shader-program.h"
#include "hw/xbox/nv2a/shader-setup.h"
#include "util/log.h"
#include "zobject/zstring.h"

namespace {

struct Fuzz {
    std::mt19937 rng{20261228};

    uint32_t word() { return rng(); }
    // Mostly zero or small values, where the tables are; now and then any.
    uint32_t field() { return rng() % 2 ? 0 : rng() % 4 ? rng() % 8 : rng(); }
    bool flag() { return rng() & 1; }
    // A combiner register: mostly one a stage can read or write.
    uint32_t reg()
    {
        static constexpr uint32_t common[] = {0, 1, 2, 3, 4, 5, 8, 9, 12, 12, 13};
        return rng() % 8 ? common[rng() % std::size(common)] : rng() % 16;
    }
    uint32_t inputs()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; i++) {
            w = w << 8 | (rng() & 0xf0) | reg();
        }
        return rng() % 8 ? w : word();
    }
    uint32_t outputs()
    {
        uint32_t flags = rng() % 2 ? 0 : rng() & 0xff000;
        uint32_t w = reg() | reg() << 4 | (rng() % 2 ? 12 : reg()) << 8 | flags;
        return rng() % 8 ? w : word();
    }
};

void random_combiners(Fuzz &f, CombinerSetup &c)
{
    c.combiner_control = f.rng() % 4   ? (1 + f.rng() % 2) | (f.word() & 0xff00)
                         : f.rng() % 2 ? f.rng() % 10
                                       : f.word();
    c.texture_modes = f.flag() ? 0 : f.word();
    c.texture_inputs = f.word();
    c.final_abcd = f.flag() ? f.inputs() : 0;
    c.final_efg = f.flag() ? f.inputs() & 0xffffff00 : 0;
    for (int i = 0; i < SHADER_COMBINER_STAGES; i++) {
        c.color_inputs[i] = f.inputs();
        c.color_outputs[i] = f.outputs();
        c.alpha_inputs[i] = f.inputs();
        c.alpha_outputs[i] = f.outputs();
    }
    for (int i = 0; i < SHADER_TEXTURE_STAGES; i++) {
        c.rect_tex[i] = f.flag();
        c.alpha_kill[i] = f.flag();
        for (bool &b : c.clip_compare[i]) {
            b = f.flag();
        }
    }
    c.alpha_test = f.flag();
    c.alpha_func = f.field();
    c.window_clip_count = f.rng() % 9;
}

TEST(ShaderFuzz, RandomSetupsGiveTextOrUnsupportedNeverAFault)
{
    // The "unsupported" lines are printed too: their formats take guest
    // values.
    zyva_set_log(LOG_GUEST_ERROR);
    Fuzz f;
    int fragment = 0, vertex = 0, geometry_texts = 0;
    for (int round = 0; round < 2000; round++) {
        ShaderSetup s{};
        random_combiners(f, s.psh);
        if (ZString *text = combiner_translate(&s.psh)) {
            fragment++;
            zobject_unref(text);
        }

        for (int i = 0; i < SHADER_TEXTURE_STAGES; i++) {
            s.texture_matrix_on[i] = f.flag();
            for (uint32_t &g : s.texcoord_gen[i]) {
                g = f.rng() % 8 ? 0 : f.field();
            }
        }
        s.fog_enable = f.flag();
        s.normalize_normals = f.flag();
        s.lighting = f.flag();
        s.vertex_program = f.flag();
        s.fixed_function = !s.vertex_program;
        s.w_buffering = f.flag();
        s.fog_source = f.rng() % 4 ? 0 : f.field();
        s.fog_mode = f.rng() % 4 ? 0 : f.field();
        s.skinning = f.rng() % 4 ? 0 : f.field();
        for (uint32_t &t : s.light_types) {
            t = f.rng() % 4;
        }
        s.program_slot_count = 1 + f.rng() % SHADER_PROGRAM_SLOTS;
        for (uint32_t i = 0; i < s.program_slot_count; i++) {
            for (uint32_t &w : s.program_slots[i]) {
                w = f.word();
            }
            s.program_slots[i][3] &= ~1u;
        }
        if (f.flag()) {
            s.program_slots[s.program_slot_count - 1][3] |= 1;
        }
        s.polygon_front_mode = f.rng() % 4;
        s.polygon_back_mode = f.rng() % 8 ? s.polygon_front_mode : f.rng() % 4;
        s.primitive = f.rng() % 12;

        if (ZString *text = gen_vertex_shader(&s, 'v')) {
            vertex++;
            zobject_unref(text);
        }
        unsigned gl_primitive;
        ZString *geometry;
        if (gen_geometry_shader(s.polygon_front_mode, s.polygon_back_mode, s.primitive,
                                &gl_primitive, &geometry) &&
            geometry) {
            geometry_texts++;
        }
        zobject_unref(geometry);
    }
    // Enough of them were supported for the generators to have run deep.
    EXPECT_GT(fragment, 10);
    EXPECT_GT(vertex, 10);
    EXPECT_GT(geometry_texts, 10);
}

} // namespace
