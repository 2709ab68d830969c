// The 3D class's state methods: they store guest values into PGRAPH
// register fields and into the engine's arrays (matrices, lights,
// transform program and constants), and the few methods that only wait,
// notify or flip.  Methods that change the surfaces, or let the guest look
// at memory, first write back what was drawn with the old state.
//
// Every value is guest input: an index at or past its array, an enumerant
// outside its map and a word of a family that is not stored are counted
// as limits and the method is ignored, so nothing is written outside the
// arrays.
#include "util/osdep.h"

#include <iterator>
#include <span>

#include "hw/xbox/nv2a/nv2a-int.h"

namespace {

// PGRAPH registers.
constexpr hwaddr PG_SURFACE = 0x710;
// The regs array is indexed with these addresses as they stand, not divided by four, so
// neighbouring registers lie 4 elements apart.
constexpr hwaddr PG_CSV0_D = 0x0FB4;
constexpr hwaddr PG_CSV0_C = 0x0FB8;
constexpr hwaddr PG_CSV1_B = 0x0FBC;
constexpr hwaddr PG_CSV1_A = 0x0FC0;
constexpr hwaddr PG_CHEOPS_OFFSET = 0x0FC4;
constexpr hwaddr PG_BLEND = 0x1804;
constexpr hwaddr PG_BORDERCOLOR0 = 0x180C;
constexpr hwaddr PG_BUMPOFFSET1 = 0x184C;
constexpr hwaddr PG_BUMPSCALE1 = 0x1858;
constexpr hwaddr PG_CONTROL_0 = 0x194C;
constexpr hwaddr PG_CONTROL_1 = 0x1950;
constexpr hwaddr PG_CONTROL_2 = 0x1954;
constexpr hwaddr PG_CONTROL_3 = 0x1958;
constexpr hwaddr PG_FOGCOLOR = 0x1980;
constexpr hwaddr PG_EYEVEC0 = 0x1984;
constexpr hwaddr PG_EYEVEC1 = 0x1988;
constexpr hwaddr PG_SETUPRASTER = 0x1990;
constexpr hwaddr PG_TEXADDRESS0 = 0x19BC;
constexpr hwaddr PG_TEXCTL0_0 = 0x19CC;
constexpr hwaddr PG_TEXCTL1_0 = 0x19DC;
constexpr hwaddr PG_TEXFILTER0 = 0x19F4;
constexpr hwaddr PG_TEXFMT0 = 0x1A04;
constexpr hwaddr PG_TEXIMAGERECT0 = 0x1A14;
constexpr hwaddr PG_TEXOFFSET0 = 0x1A24;
constexpr hwaddr PG_TEXPALETTE0 = 0x1A34;
constexpr hwaddr PG_ZCLIPMAX = 0x19A8;

// Three fields of PG_SURFACE, each three bits wide, that flip_method sets and advances; the
// indices and the modulo therefore range from 0 to 7.
constexpr uint32_t SURFACE_WRITE_3D = 0x00700000;
constexpr uint32_t SURFACE_READ_3D = 0x07000000;
constexpr uint32_t SURFACE_MODULO_3D = 0x70000000;
constexpr uint32_t CHEOPS_PROG_LD_PTR = 0x000000FF;
constexpr uint32_t CHEOPS_CONST_LD_PTR = 0x0000FF00;
constexpr uint32_t CSV0_C_CHEOPS_PROGRAM_START = 0x0000FF00;

// One enumerant translation: from is the value the guest passes, to is the code put into the
// register field.
struct EnumPair {
    uint32_t from, to;
};

// The codes index the table of the same name in the draw state: 0x302 becomes 4, which is
// GL_SRC_ALPHA there. Code 11 is not produced here, and it is the entry that table leaves at 0.
// Both lists must change together.
constexpr EnumPair blend_factor_map[] = {
    {0, 0},      {1, 1},       {0x300, 2},   {0x301, 3},   {0x302, 4},
    {0x303, 5},  {0x304, 6},   {0x305, 7},   {0x306, 8},   {0x307, 9},
    {0x308, 10}, {0x8001, 12}, {0x8002, 13}, {0x8003, 14}, {0x8004, 15},
};
// The codes follow the draw state's order, not the numeric order of the enumerants: 0x8006 becomes
// 2, which is GL_FUNC_ADD there.
constexpr EnumPair blend_equation_map[] = {
    {0x800A, 0}, {0x800B, 1}, {0x8006, 2}, {0x8007, 3}, {0x8008, 4}, {0xF005, 5}, {0xF006, 6},
};
// Code 0 is left out because entry 0 of the draw state's table names no operation. The parameter 0
// is a real request and becomes 2, GL_ZERO.
constexpr EnumPair stencil_op_map[] = {
    {0x1E00, 1}, {0, 2},      {0x1E01, 3}, {0x1E02, 4},
    {0x1E03, 5}, {0x150A, 6}, {0x8507, 7}, {0x8508, 8},
};
constexpr EnumPair polygon_mode_map[] = {{0x1B02, 0}, {0x1B00, 1}, {0x1B01, 2}};
// No enumerant gives 0, the code for which pgraph_apply_draw_state turns culling off.
constexpr EnumPair cull_face_map[] = {{0x404, 1}, {0x405, 2}, {0x408, 3}};
// The code lands in bit 23 of PG_SETUPRASTER, where a set bit makes the draw state choose GL_CCW.
constexpr EnumPair front_face_map[] = {{0x900, 0}, {0x901, 1}};
constexpr EnumPair fog_mode_map[] = {{0x2601, 0}, {0x800, 1}, {0x801, 3},
                                     {0x802, 5},  {0x803, 7}, {0x804, 4}};
// The fog-coordinate source keeps its number 6 in the register: that is
// the code the shader generator reads as "fog coordinate" (4 is not a
// source it knows, so storing 4 would leave every such draw without a
// program).
constexpr EnumPair fog_gen_map[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {6, 6}};

// Stores of the whole parameter: count registers from reg, 4 apart.
struct RegisterStore {
    // Method and register advance together: with {0x260, 8, 0x18C0}, method 0x268 is stored at
    // 0x18C8.
    uint32_t method, count;
    hwaddr reg;
};
constexpr RegisterStore register_stores[] = {
    {0x260, 8, 0x18C0},  {0x288, 1, 0x1944},  {0x28C, 1, 0x1948},  {0x2C0, 8, 0x1A44},
    {0x2E0, 8, 0x1A64},  {0x34C, 1, 0x1808},  {0x384, 1, 0x1AA8},  {0x388, 1, 0x1AA4},
    {0x394, 1, 0x1A90},  {0x398, 1, 0x1ABC},  {0xA60, 8, 0x1880},  {0xA80, 8, 0x18A0},
    {0xAA0, 8, 0x18E0},  {0xAC0, 8, 0x1900},  {0x17F8, 1, 0x1994}, {0x181C, 3, 0x1AAC},
    {0x1D8C, 1, 0x1A88}, {0x1D90, 1, 0x186C}, {0x1D98, 1, 0x1864}, {0x1D9C, 1, 0x1868},
    {0x1E20, 2, 0x19AC}, {0x1E40, 8, 0x1920}, {0x1E60, 1, 0x1940}, {0x1E70, 1, 0x199C},
    {0x1E78, 1, 0x1998},
};

// Stores of the parameter into one field (cut to the field's width).
struct FieldStore {
    // The mask gives both the place and the width of the field; the register's other bits keep
    // their values.
    uint32_t method;
    hwaddr reg;
    uint32_t mask;
};
// The cut also serves as a translation for the compare functions. Method 0x354 with 0x203 keeps
// the low four bits, 3, which the draw state reads as GL_LEQUAL. No value is refused here, so a
// field of 8 or more is caught later, when pgraph_apply_draw_state checks it against its map.
constexpr FieldStore field_stores[] = {
    {0x2A4, PG_CONTROL_3, 1 << 8},     {0x2B4, PG_SETUPRASTER, 1u << 31},
    {0x300, PG_CONTROL_0, 1 << 12},    {0x304, PG_BLEND, 1 << 3},
    {0x308, PG_SETUPRASTER, 1 << 28},  {0x30C, PG_CONTROL_0, 1 << 14},
    {0x310, PG_CONTROL_0, 1 << 22},    {0x314, PG_CSV0_C, 1u << 31},
    {0x328, PG_CSV0_D, 0x1C000000},    {0x32C, PG_CONTROL_1, 1 << 0},
    {0x330, PG_SETUPRASTER, 1 << 6},   {0x334, PG_SETUPRASTER, 1 << 7},
    {0x338, PG_SETUPRASTER, 1 << 8},   {0x33C, PG_CONTROL_0, 0x00000F00},
    {0x340, PG_CONTROL_0, 0x000000FF}, {0x354, PG_CONTROL_0, 0x000F0000},
    {0x360, PG_CONTROL_1, 0xFF000000}, {0x364, PG_CONTROL_1, 0x000000F0},
    {0x368, PG_CONTROL_1, 0x0000FF00}, {0x36C, PG_CONTROL_1, 0x00FF0000},
    {0x3A4, PG_CSV0_C, 1 << 27},       {0x3BC, PG_CSV0_D, 0x0000FFFF},
    {0x9CC, PG_CSV0_D, 1 << 20},       {0x17BC, PG_BLEND, 1 << 16},
    {0x17C0, PG_BLEND, 0x0000F000},
};

// Stores of a mapped enumerant; an unknown value is a limit (logged with
// what the guest asked for, where there is a text).
struct MapStore {
    uint32_t method;
    hwaddr reg;
    uint32_t mask;
    // The map is held as a pointer, which loses the array's size, so map_len has to travel with
    // it.
    const EnumPair *map;
    size_t map_len;
    // A format text that takes the refused parameter, or null when the limit is counted without a
    // text.
    const char *unknown;
};
// Expands to two initialisers, the pointer and its length, so it must be given an array and not a
// pointer.
#define MAP(m) m, std::size(m)
constexpr MapStore map_stores[] = {
    {0x29C, PG_CONTROL_3, 0x00070000, MAP(fog_mode_map), nullptr},
    {0x2A0, PG_CSV0_D, 0x01C00000, MAP(fog_gen_map), nullptr},
    {0x344, PG_BLEND, 0x000000F0, MAP(blend_factor_map), "blend source factor 0x%x"},
    {0x348, PG_BLEND, 0x00000F00, MAP(blend_factor_map), "blend destination factor 0x%x"},
    {0x350, PG_BLEND, 0x00000007, MAP(blend_equation_map), nullptr},
    {0x370, PG_CONTROL_2, 0x0000000F, MAP(stencil_op_map), nullptr},
    {0x374, PG_CONTROL_2, 0x000000F0, MAP(stencil_op_map), nullptr},
    {0x378, PG_CONTROL_2, 0x00000F00, MAP(stencil_op_map), nullptr},
    {0x38C, PG_SETUPRASTER, 0x00000003, MAP(polygon_mode_map), nullptr},
    {0x390, PG_SETUPRASTER, 0x0000000C, MAP(polygon_mode_map), nullptr},
    {0x39C, PG_SETUPRASTER, 0x00600000, MAP(cull_face_map), nullptr},
    {0x3A0, PG_SETUPRASTER, 0x00800000, MAP(front_face_map), "front face 0x%x"},
};
#undef MAP

// Matrix families into vertex-constant rows: count words from method,
// matrices of 16 words at stride bytes, matrix m's first row first_row +
// 8m.
struct MatrixFamily {
    // The count is in words, so 64 means four matrices and 4 means a single row.
    uint32_t method, words;
    unsigned first_row;
};
// The stride of 8 rows lets two families interleave. The one at 0x480 fills rows 8-11, 16-19,
// 24-27 and 32-35, and the one at 0x580 takes the gaps, 12-15 up to 36-39. Moving a first_row by
// less than a whole matrix would make them overwrite each other.
constexpr MatrixFamily matrix_families[] = {
    {0x440, 16, 4},  {0x480, 64, 8}, {0x580, 64, 12}, {0x680, 16, 0}, {0x6C0, 64, 68},
    {0x840, 64, 64}, {0xA50, 4, 56}, {0x9D0, 4, 57},  {0xAF0, 4, 58}, {0xA20, 4, 59},
};

// Read, change and write back, so that fields set by other methods in the same register survive.
void set_reg(GraphicsEngine *pg, hwaddr reg, uint32_t mask, uint32_t value)
{
    pg->regs[reg] = nv2a_set_field(pg->regs[reg], mask, value);
}

// `rows_dirty` is the flag of the row's array, which a draw checks before
// it looks at the rows.
void store_vector(VertexConstant *row, bool *rows_dirty, unsigned component, uint32_t value)
{
    row->data[component] = value;
    // Set even when the value is unchanged, unlike the transform constants in program_method,
    // which compare first. The row's flag and the array's flag go together: with the array's flag
    // clear, a draw would not come to look at this row.
    row->dirty = true;
    *rows_dirty = true;
}

// For the light arrays that hold raw words in threes. No dirty flag is set here, and the indices
// are not checked: light_method has to pass a component from 0 to 2.
template <size_t N>
void store3(uint32_t (&v)[N][3], unsigned light, unsigned component, uint32_t value)
{
    v[light][component] = value;
}

// The texture-coordinate generation of stage s, coordinate c.
void texgen_method(NV2AState *d, unsigned s, unsigned c, uint32_t parameter)
{
    // Holds the field's code, with ~0u standing for a refused parameter; a real code fits in three
    // bits, so the two cannot be confused.
    uint32_t code;
    switch (parameter) {
    case 0:
        code = 0;
        break;
    case 0x2400:
        code = 1;
        break;
    case 0x2401:
        code = 2;
        break;
    case 0x2402:
        // This mode is accepted for the first two coordinates only, and the next two modes for the
        // first three; for other coordinates they count as unknown.
        code = c < 2 ? 3 : ~0u;
        break;
    case 0x8511:
        code = c < 3 ? 4 : ~0u;
        break;
    case 0x8512:
        code = c < 3 ? 5 : ~0u;
        break;
    default:
        code = ~0u;
        break;
    }
    // Checked before the register is touched, so a refused mode leaves the earlier one in force.
    if (code == ~0u) {
        nv2a_limit(d, NV2A_LIMIT_METHOD);
        return;
    }
    // Stages 0 and 1 share one register and stages 2 and 3 the other, with the odd stage in the
    // upper half.
    hwaddr reg = s < 2 ? PG_CSV1_A : PG_CSV1_B;
    // Three bits per coordinate starting at bit 4: stage 3, coordinate 2 gives 4 + 6 + 16 = 26, so
    // bits 26-28 of PG_CSV1_B. The highest case, coordinate 3 of an odd stage, ends exactly at bit
    // 31.
    uint32_t mask = 0x7u << (4 + 3 * c + (s % 2) * 16);
    set_reg(&d->pgraph, reg, mask, code);
}

// The caller's range keeps s within 0-3 and off below 0x40. Offset, format, image rectangle and
// palette stores also set stage_dirty; the address, control, filter and border colour stores do
// not.
void texture_stage_method(NV2AState *d, unsigned s, uint32_t off, uint32_t p)
{
    GraphicsEngine *pg = &d->pgraph;
    hwaddr r = 4 * s;
    switch (off) {
    case 0x00:
        pg->regs[PG_TEXOFFSET0 + r] = p;
        pg->stage_dirty[s] = true;
        return;
    // The method's layout differs from the register's, so the word is rebuilt field by field. For
    // example 0x00011E2A becomes 0x00011E8A: the low pair 2 sets bit 1, bit 3 stays, the 2 at bit
    // 4 moves up to bit 6, and the upper fields keep their places.
    case 0x04: {
        uint32_t w = 0;
        w = nv2a_set_field(w, 1 << 1, (p & 3) == 2);
        w = nv2a_set_field(w, 1 << 2, (p >> 2) & 1);
        w = nv2a_set_field(w, 1 << 3, (p >> 3) & 1);
        w = nv2a_set_field(w, 0x000000C0, (p >> 4) & 0xF);
        w = nv2a_set_field(w, 0x00007F00, (p >> 8) & 0xFF);
        w = nv2a_set_field(w, 0x000F0000, (p >> 16) & 0xF);
        w = nv2a_set_field(w, 0x00F00000, (p >> 20) & 0xF);
        w = nv2a_set_field(w, 0x0F000000, (p >> 24) & 0xF);
        w = nv2a_set_field(w, 0xF0000000, (p >> 28) & 0xF);
        // The register's other bits keep their values.
        constexpr uint32_t stored = 0xFFFF7FCE;
        // The mask is the union of the field masks above, which leaves out bits 0, 4, 5 and 15. A
        // field added above must be added to it as well, or its old bits would be ORed into the
        // new value.
        pg->regs[PG_TEXFMT0 + r] = (pg->regs[PG_TEXFMT0 + r] & ~stored) | w;
        pg->stage_dirty[s] = true;
        return;
    }
    case 0x08:
        pg->regs[PG_TEXADDRESS0 + r] = p;
        return;
    case 0x0C:
        pg->regs[PG_TEXCTL0_0 + r] = p;
        return;
    case 0x10:
        pg->regs[PG_TEXCTL1_0 + r] = p;
        return;
    case 0x14:
        pg->regs[PG_TEXFILTER0 + r] = p;
        return;
    // Accepted without being stored. Without this case, stage 0 would reach the check below and
    // count a limit.
    case 0x18:
        return;
    case 0x1C:
        pg->regs[PG_TEXIMAGERECT0 + r] = p;
        pg->stage_dirty[s] = true;
        return;
    // Bits 1, 4 and 5 of the parameter are dropped and the register keeps its own there. The part
    // from bit 6 up is shifted down first because nv2a_set_field shifts it back into place.
    case 0x20: {
        uint32_t w = pg->regs[PG_TEXPALETTE0 + r];
        w = nv2a_set_field(w, 1 << 0, p & 1);
        w = nv2a_set_field(w, 0x0000000C, (p >> 2) & 3);
        w = nv2a_set_field(w, 0xFFFFFFC0, p >> 6);
        pg->regs[PG_TEXPALETTE0 + r] = w;
        pg->stage_dirty[s] = true;
        return;
    }
    case 0x24:
        pg->regs[PG_BORDERCOLOR0 + r] = p;
        return;
    }
    // The bump-environment methods exist for stages 1-3 only.
    if (s == 0) {
        nv2a_limit(d, NV2A_LIMIT_METHOD);
        return;
    }
    // Four words for each stage, kept from slot 0 for stage 1: offset 0x30 of stage 2 is word 2 of
    // bump_matrices[1].
    if (off >= 0x28 && off < 0x38) {
        pg->bump_matrices[s - 1][(off - 0x28) / 4] = p;
    } else if (off == 0x38) {
        pg->regs[PG_BUMPSCALE1 + 4 * (s - 1)] = p;
    } else if (off == 0x3C) {
        pg->regs[PG_BUMPOFFSET1 + 4 * (s - 1)] = p;
    }
}

// Light L's words at 0xC00 + 0x40 L.
void light_back_method(NV2AState *d, unsigned light, unsigned word, uint32_t p)
{
    GraphicsEngine *pg = &d->pgraph;
    // Nine words make three rows of three components; the rest of the light's 16-word block is
    // refused.
    if (word >= 9) {
        nv2a_limit(d, NV2A_LIMIT_METHOD);
        return;
    }
    // Each light owns six rows of ltctxb. This method fills the last three and light_method the
    // first three: light 2, word 7 goes to row 12 + 3 + 2 = 17, component 1.
    store_vector(&pg->ltctxb[6 * light + 3 + word / 3], &pg->light_constants_dirty, word % 3, p);
}

// Light L's words at 0x1000 + 0x80 L.
void light_method(NV2AState *d, unsigned light, unsigned word, uint32_t p)
{
    GraphicsEngine *pg = &d->pgraph;
    // The chain splits the light's 32 words by upper bound, so the order of the tests matters:
    // each branch relies on the earlier ones having taken the lower words, and subtracts its own
    // first word to get a component.
    if (word < 9) {
        store_vector(&pg->ltctxb[6 * light + word / 3], &pg->light_constants_dirty, word % 3, p);
    } else if (word == 9) {
        store_vector(&pg->ltc1[light + 4], &pg->light_constants_dirty, 0, p);
    } else if (word < 13) {
        store3(pg->light_infinite_half_vector, light, word - 10, p);
    } else if (word < 16) {
        store3(pg->light_infinite_direction, light, word - 13, p);
    } else if (word < 19) {
        store_vector(&pg->ltctxa[2 * light], &pg->light_constants_dirty, word - 16, p);
    } else if (word < 23) {
        // Words 19-22 are the one group of four here, filling a whole row. The lights use rows
        // 0-15 of ltctxa, two each; kelvin_method stores into rows 16, 17 and 21.
        store_vector(&pg->ltctxa[2 * light + 1], &pg->light_constants_dirty, word - 19, p);
    } else if (word < 26) {
        store3(pg->light_local_position, light, word - 23, p);
    } else if (word < 29) {
        store3(pg->light_local_attenuation, light, word - 26, p);
    } else {
        nv2a_limit(d, NV2A_LIMIT_METHOD);
    }
}

void flip_method(NV2AState *d, uint32_t method, uint32_t p)
{
    GraphicsEngine *pg = &d->pgraph;
    // A reference, so the flip below reads the register as it stands after the surfaces have been
    // written back.
    uint32_t &s = pg->regs[PG_SURFACE];
    switch (method) {
    case 0x120:
        s = nv2a_set_field(s, SURFACE_READ_3D, p);
        break;
    case 0x124:
        s = nv2a_set_field(s, SURFACE_WRITE_3D, p);
        break;
    case 0x128:
        s = nv2a_set_field(s, SURFACE_MODULO_3D, p);
        break;
    case 0x12C: {
        // What was drawn goes back to memory before the write index moves on. This happens even if
        // the flip itself is then refused.
        pgraph_sync_surfaces(d, false, true, true);
        uint32_t count = nv2a_field(s, SURFACE_MODULO_3D);
        // A modulo of 0 would divide by zero in the step below; the index is left as it is.
        if (!count) {
            nv2a_limit(d, NV2A_LIMIT_FLIP_COUNT);
            break;
        }
        // Wraps at the modulo: with a count of 3 the index runs 0, 1, 2 and then 0 again.
        s = nv2a_set_field(s, SURFACE_WRITE_3D, (nv2a_field(s, SURFACE_WRITE_3D) + 1) % count);
        break;
    }
    }
}

void surface_method(NV2AState *d, uint32_t method, uint32_t p)
{
    GraphicsEngine *pg = &d->pgraph;
    // Must precede the switch: the drawn pixels belong to the old offset, pitch and format, and
    // after the change they would be written back to the wrong place or in the wrong shape.
    pgraph_sync_surfaces(d, false, true, true);
    SurfaceGeometry &s = pg->surface_shape;
    switch (method) {
    case 0x194:
        pg->dma_color = p;
        break;
    case 0x198:
        pg->dma_zeta = p;
        break;
    case 0x200:
        // The low half is the origin and the high half the size, as for the vertical pair below.
        s.clip_x = p & 0xFFFF;
        s.clip_width = p >> 16;
        break;
    case 0x204:
        s.clip_y = p & 0xFFFF;
        s.clip_height = p >> 16;
        break;
    case 0x208:
        s.color_format = p & 0xF;
        s.zeta_format = (p >> 4) & 0xF;
        pg->surface_type = (p >> 8) & 0xF;
        s.anti_aliasing = (p >> 12) & 0xF;
        s.width_log2 = (p >> 16) & 0xFF;
        s.height_log2 = p >> 24;
        break;
    case 0x20C:
        pg->surface_color.pitch = p & 0xFFFF;
        pg->surface_zeta.pitch = p >> 16;
        break;
    case 0x210:
        pg->surface_color.offset = p;
        break;
    case 0x214:
        pg->surface_zeta.offset = p;
        break;
    // Three separate bits of one parameter scattered over two registers: bit 0 goes to bit 25, bit
    // 12 to bit 29 of PG_SETUPRASTER, and bit 16 to bit 23.
    case 0x290:
        set_reg(pg, PG_CONTROL_0, 1 << 25, p & 1);
        set_reg(pg, PG_SETUPRASTER, 1u << 29, (p >> 12) & 1);
        set_reg(pg, PG_CONTROL_0, 1 << 23, (p >> 16) & 1);
        break;
    }
}

// Transform program, constants and their load indices.
void program_method(NV2AState *d, uint32_t method, uint32_t p)
{
    GraphicsEngine *pg = &d->pgraph;
    // Both load indices live in this one register, the program's in the low byte and the
    // constants' in the next, so each update goes through its own mask.
    uint32_t &ld = pg->regs[PG_CHEOPS_OFFSET];
    if (method == 0x1E9C || method == 0x1EA4) {
        uint32_t mask = method == 0x1E9C ? CHEOPS_PROG_LD_PTR : CHEOPS_CONST_LD_PTR;
        uint32_t max =
            method == 0x1E9C ? NV2A_MAX_TRANSFORM_PROGRAM_LENGTH : NV2A_VERTEXSHADER_CONSTANTS;
        // The index must name an existing slot, so a value equal to the length is refused too and
        // the old index stays.
        if (p >= max) {
            nv2a_limit(d, NV2A_LIMIT_METHOD);
            return;
        }
        ld = nv2a_set_field(ld, mask, p);
        return;
    }
    if (method == 0x1EA0) {
        if (p >= uint32_t(NV2A_MAX_TRANSFORM_PROGRAM_LENGTH)) {
            nv2a_limit(d, NV2A_LIMIT_METHOD);
            return;
        }
        set_reg(pg, PG_CSV0_C, CSV0_C_CHEOPS_PROGRAM_START, p);
        return;
    }
    // The method's address picks only the component; the slot comes from the load index. Thus
    // 0xB8C is component 3 of whichever constant the index names.
    unsigned component = (method / 4) % 4;
    // Methods 0xB00-0xB7C carry program words and 0xB80-0xBFC constants; the two load-index
    // methods and the start method have already returned.
    if (method < 0xB80) {
        // The index register is guest-writable too: checked at each use.
        uint32_t i = nv2a_field(ld, CHEOPS_PROG_LD_PTR);
        if (i >= uint32_t(NV2A_MAX_TRANSFORM_PROGRAM_LENGTH)) {
            nv2a_limit(d, NV2A_LIMIT_METHOD);
            return;
        }
        pg->program_words[i][component] = p;
        // The index moves on only with the fourth word, so a slot has to be finished with
        // component 3. After the last slot the index equals the length, and the check above
        // refuses further words until the guest loads a new index.
        if (component == 3) {
            ld = nv2a_set_field(ld, CHEOPS_PROG_LD_PTR, i + 1);
        }
        return;
    }
    uint32_t i = nv2a_field(ld, CHEOPS_CONST_LD_PTR);
    if (i >= uint32_t(NV2A_VERTEXSHADER_CONSTANTS)) {
        nv2a_limit(d, NV2A_LIMIT_METHOD);
        return;
    }
    VertexConstant &c = pg->vertex_constants[i];
    // Rewriting the same constants is common enough to test for: an equal value sets no flag, so
    // it causes no new upload by itself. The index below advances either way.
    if (c.data[component] != p) {
        c.data[component] = p;
        c.dirty = true;
        pg->vertex_constants_dirty = true;
    }
    if (component == 3) {
        ld = nv2a_set_field(ld, CHEOPS_CONST_LD_PTR, i + 1);
    }
}

// Returns true when a table owns the method, even if its value was refused, so that the caller
// stops looking. Register stores are tried first, then fields, maps and matrices.
bool table_stores(NV2AState *d, uint32_t method, uint32_t p)
{
    GraphicsEngine *pg = &d->pgraph;
    for (const RegisterStore &r : register_stores) {
        // The last test refuses an address between two words, which would otherwise index regs
        // between two registers.
        if (method >= r.method && method < r.method + 4 * r.count && (method - r.method) % 4 == 0) {
            pg->regs[r.reg + (method - r.method)] = p;
            return true;
        }
    }
    for (const FieldStore &f : field_stores) {
        if (method == f.method) {
            set_reg(pg, f.reg, f.mask, p);
            return true;
        }
    }
    for (const MapStore &m : map_stores) {
        if (method != m.method) {
            continue;
        }
        for (size_t i = 0; i < m.map_len; i++) {
            if (m.map[i].from == p) {
                set_reg(pg, m.reg, m.mask, m.map[i].to);
                return true;
            }
        }
        if (m.unknown) {
            nv2a_limit_detail(d, NV2A_LIMIT_METHOD, m.unknown, p);
        } else {
            nv2a_limit(d, NV2A_LIMIT_METHOD);
        }
        // The method was recognised although its value was not; the register keeps its old code.
        return true;
    }
    for (const MatrixFamily &f : matrix_families) {
        if (method >= f.method && method < f.method + 4 * f.words) {
            // Worked through for 0x4D4 in the family at 0x480: word 21 is in matrix 1, its sixth
            // word, so row 8 + 8 + 1 = 17, component 1.
            uint32_t j = (method - f.method) / 4;
            unsigned m = j / 16;
            unsigned row = f.first_row + 8 * m + (j % 16) / 4;
            store_vector(&pg->vertex_constants[row], &pg->vertex_constants_dirty, j % 4, p);
            return true;
        }
    }
    return false;
}

void kelvin_method(NV2AState *d, unsigned subchannel, uint32_t method, uint32_t p)
{
    GraphicsEngine *pg = &d->pgraph;
    // The mask keeps the subchannel index within 0-7.
    Kelvin3DState &k = pg->subchannels[subchannel & 7].bound_object.kelvin;
    // Twice a draw: ahead of the scans of the method tables.
    if (method == 0x17FC) {
        pgraph_begin_end(d, p);
        return;
    }
    // The order decides who owns a method: whatever pgraph_vertex_method takes does not reach the
    // tables, and what the tables take does not reach the ranges below.
    if (pgraph_vertex_method(d, method, p) || table_stores(d, method, p)) {
        return;
    }
    // Four stages of 0x40 bytes: 0x1B48 is stage 1, offset 8.
    if (method >= 0x1B00 && method < 0x1C00) {
        texture_stage_method(d, (method - 0x1B00) / 0x40, (method - 0x1B00) % 0x40, p);
        return;
    }
    if (method >= 0xC00 && method < 0xE00) {
        light_back_method(d, (method - 0xC00) / 0x40, (method - 0xC00) % 0x40 / 4, p);
        return;
    }
    // Eight lights of 0x80 bytes; the division keeps the light index within 0-7, which
    // light_method relies on.
    if (method >= 0x1000 && method < 0x1400) {
        light_method(d, (method - 0x1000) / 0x80, (method - 0x1000) % 0x80 / 4, p);
        return;
    }
    // Sixteen bytes per stage, one word per coordinate: 0x3DC is stage 1, coordinate 3.
    if (method >= 0x3C0 && method < 0x400) {
        texgen_method(d, (method - 0x3C0) / 16, (method - 0x3C0) % 16 / 4, p);
        return;
    }
    if ((method >= 0xB00 && method < 0xC00) || method == 0x1E9C || method == 0x1EA0 ||
        method == 0x1EA4) {
        program_method(d, method, p);
        return;
    }
    if (method >= 0x420 && method < 0x430) {
        pg->texture_matrix_on[(method - 0x420) / 4] = p != 0;
        return;
    }
    // Stores one of three consecutive words into a row of ltctxa and tells whether the method was
    // in that range.
    auto ltctxa3 = [&](uint32_t base, unsigned row) {
        if (method >= base && method < base + 12) {
            store_vector(&pg->ltctxa[row], &pg->light_constants_dirty, (method - base) / 4, p);
            return true;
        }
        return false;
    };
    if (ltctxa3(0x17E0, 16) || ltctxa3(0xA10, 17)) {
        return;
    }
    if (ltctxa3(0x9C0, 21)) {
        // The first two words are also kept in registers; the third lives in row 21 alone.
        if (method == 0x9C0) {
            pg->regs[PG_EYEVEC0] = p;
        } else if (method == 0x9C4) {
            pg->regs[PG_EYEVEC1] = p;
        }
        return;
    }
    switch (method) {
    case 0x100:
        // A parameter of 0 does nothing. Otherwise the write-back comes before the interrupt,
        // since the guest may read the surfaces as soon as it is notified.
        if (p) {
            pgraph_sync_surfaces(d, false, true, true);
            pgraph_notify_interrupt(d, subchannel, p);
        }
        break;
    case 0x110:
        pgraph_sync_surfaces(d, false, true, true);
        break;
    case 0x120:
    case 0x124:
    case 0x128:
    case 0x12C:
        flip_method(d, method, p);
        break;
    case 0x130:
        // Written back before the stall, so that memory is up to date while the guest waits for
        // the flip.
        pgraph_sync_surfaces(d, false, true, true);
        pgraph_flip_stall(d);
        break;
    case 0x180:
        k.notifier_dma = p;
        break;
    case 0x184:
        pg->dma_a = p;
        break;
    case 0x188:
        pg->dma_b = p;
        break;
    case 0x190:
        k.state_dma = p;
        break;
    case 0x19C:
        pg->vertex_dma_a = p;
        break;
    case 0x1A0:
        pg->vertex_dma_b = p;
        break;
    case 0x1A4:
        k.semaphore_dma = p;
        break;
    case 0x1A8:
        pg->report_dma = p;
        break;
    case 0x194:
    case 0x198:
    case 0x200:
    case 0x204:
    case 0x208:
    case 0x20C:
    case 0x210:
    case 0x214:
    case 0x290:
        surface_method(d, method, p);
        break;
    case 0x2A8: {
        // Swaps the first and third bytes and keeps the other two in place: 0x11223344 is stored
        // as 0x11443322.
        uint32_t &w = pg->regs[PG_FOGCOLOR];
        w = nv2a_set_field(w, 0x00FF0000, p & 0xFF);
        w = nv2a_set_field(w, 0x0000FF00, (p >> 8) & 0xFF);
        w = nv2a_set_field(w, 0x000000FF, (p >> 16) & 0xFF);
        w = nv2a_set_field(w, 0xFF000000, p >> 24);
        break;
    }
    case 0x358:
        // Has to run before the mask changes: it records whether colour writes were enabled under
        // the old mask, and the OR keeps an earlier yes.
        pg->surface_color.write_enabled_cache |= pgraph_color_write_enabled(pg);
        // Bits 24, 16, 8 and 0 become bits 26 to 29, which the draw state passes to glColorMask as
        // alpha, red, green and blue. A parameter of 0x01000000 thus leaves only alpha writable.
        set_reg(pg, PG_CONTROL_0, 1 << 26, (p >> 24) & 1);
        set_reg(pg, PG_CONTROL_0, 1 << 27, (p >> 16) & 1);
        set_reg(pg, PG_CONTROL_0, 1 << 28, (p >> 8) & 1);
        set_reg(pg, PG_CONTROL_0, 1 << 29, p & 1);
        break;
    case 0x35C:
        // As for colour, the old state is recorded before the bit that glDepthMask follows is
        // replaced.
        pg->surface_zeta.write_enabled_cache |= pgraph_zeta_write_enabled(pg);
        set_reg(pg, PG_CONTROL_0, 1 << 24, p);
        break;
    case 0x17C8:
        pgraph_zpass_reset(d);
        break;
    case 0x17CC:
        // Takes effect at the next begin. A query already open is still closed by its end, which
        // looks at zpass_query_open instead.
        pg->zpass_counting = p != 0;
        break;
    case 0x17D0:
        pgraph_write_report(d, p);
        break;
    case 0x1D6C:
        k.semaphore_offset = p;
        break;
    case 0x1D70:
        pgraph_release_semaphore(d, subchannel, p);
        break;
    case 0x1D94:
        pgraph_clear_surface(d, p);
        break;
    case 0x1E68:
        // This is the one value accepted; any other is counted and the register stays as it was.
        if (p != 0x7F800000) {
            nv2a_limit(d, NV2A_LIMIT_METHOD);
            break;
        }
        pg->regs[PG_ZCLIPMAX] = p;
        break;
    case 0x1E94:
        // The low two bits go to bits 30-31 and bit 2 to bit 18: a parameter of 6 sets bits 31 and
        // 18 and clears bit 30.
        set_reg(pg, PG_CSV0_D, 0xC0000000, p & 3);
        set_reg(pg, PG_CSV0_D, 1 << 18, (p >> 2) & 1);
        break;
    case 0x1E98:
        pg->program_constant_writes = p != 0;
        break;
    }
}

// One entry covers the words from 0x100 up to, but not including, 0x2000, and kelvin_method does
// the finer dispatch.
constexpr PgraphMethod kelvin_table[] = {
    {0x100, (0x2000 - 0x100) / 4, 4, kelvin_method},
};

} // namespace

// The span points at a table with static lifetime, so callers may keep it.
std::span<const PgraphMethod> kelvin_methods()
{
    return kelvin_table;
}
