// Vertex attributes and the collections of a draw: formats, immediate
// vertices with their per-attribute buffers, draw ranges, inline elements
// and arrays with their limits; GL attributes bound from guest memory, the
// inline array and converted packed normals, with vertex counts cut to
// what the windows hold.
#include "util/osdep.h"

#include "nv2a-fixture.h"

#include <epoxy/gl.h>

#include <bit>
#include <cstring>
#include <ios>
#include <utility>
#include <vector>

namespace {

// Sends the engine's vertex methods by number and checks the state they leave in d->pgraph; the
// exception is the first test, which calls the normal unpacker directly with no device. The device
// tests share a fixture that starts with every attribute off and empty collections, so the lengths
// they read come from their own methods. Calls that bind or query GL run inside on_gl, which
// copies results into locals to be checked afterwards. The vertex limit count is not reset within
// a test, so the expected values are running totals.
constexpr hwaddr KELVIN_INST = 0x2020;
constexpr hwaddr VERTEX_DMA_A = 0x3000;
constexpr hwaddr VERTEX_DMA_B = 0x3010;
constexpr uint32_t VERTEX_BASE = 0x100000;
// The limit is the last valid offset, not the size: 0xFFF makes a window of 0x1000 bytes.
constexpr uint32_t VERTEX_LIMIT = 0xFFF;

// Method arguments are 32-bit words, so a float travels as its bit pattern: 1.0f goes out as
// 0x3F800000.
uint32_t fbits(float f)
{
    return std::bit_cast<uint32_t>(f);
}

class Nv2aVertexTest : public Nv2aTest {
public:
    void SetUp() override
    {
        Nv2aTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the
        // lines below would go on to use a device that may not be there.
        if (IsSkipped()) {
            return;
        }
        dma_object(VERTEX_DMA_A, NV_DMA_IN_MEMORY_CLASS, VERTEX_BASE, VERTEX_LIMIT);
        dma_object(VERTEX_DMA_B, NV_DMA_IN_MEMORY_CLASS, 0, uint32_t(NV2A_TEST_RAM_SIZE - 1));
        bind(0, KELVIN_INST, NV_KELVIN_PRIMITIVE);
        methods(0, {{0x19C, uint32_t(VERTEX_DMA_A)}, {0x1A0, uint32_t(VERTEX_DMA_B)}});
        // Every attribute disabled (count 0, float).
        std::vector<std::pair<uint32_t, uint32_t>> off;
        for (uint32_t i = 0; i < 16; i++) {
            // The low four bits of a format are the type and the next four the count, so 2 reads
            // as type 2 (float) with no components.
            off.push_back({0x1760 + 4 * i, 2});
        }
        methods(0, off);
        on_gl([&] { pgraph_reset_collections(&d->pgraph); });
    }
    // Returns a reference to the live state, so a reference taken earlier shows what later methods
    // change.
    const VertexAttribState &attr(unsigned i) const { return d->pgraph.vertex_attributes[i]; }
};

TEST(Nv2aVertexFormat, PackedNormalsUnpackSignedFields)
{
    struct Case {
        uint32_t packed;
        float x, y, z;
    };
    // x is bits 0-10 and y bits 11-21, both signed and divided by 1023; z is bits 22-31, signed
    // and divided by 511. In 0x801FFC00 they are -1024, 1023 and -512. The most negative values
    // land slightly below -1 and are not clamped.
    const Case cases[] = {
        {0x000003FF, 1.0f, 0, 0},
        {0x00000400, -1024.0f / 1023, 0, 0},
        {0xFFC00000, 0, 0, -1.0f / 511},
        {0x003FF800, 0, -1.0f / 1023, 0},
        {0x7FDFFBFF, 1.0f, 1.0f, 1.0f},
        {0x801FFC00, -1024.0f / 1023, 1.0f, -512.0f / 511},
    };
    for (const Case &c : cases) {
        // Values from a Python reference of the bit layout.
        float out[3];
        vertex_unpack_normal(c.packed, out);
        EXPECT_FLOAT_EQ(out[0], c.x) << std::hex << c.packed;
        EXPECT_FLOAT_EQ(out[1], c.y) << std::hex << c.packed;
        EXPECT_FLOAT_EQ(out[2], c.z) << std::hex << c.packed;
    }
}

TEST_F(Nv2aVertexTest, FormatsSetTheGlDescription)
{
    struct Case {
        uint32_t parameter;
        bool accepted;
        unsigned gl_count, gl_type;
        bool normalize, converts;
        uint32_t size, stride;
    };
    // From bit 8 up a format holds the stride: 0x1432 is type 2, count 3, stride 0x14. The refused
    // rows leave the other fields zero, and the loop never reads them.
    const Case cases[] = {
        {0x00001040, true, GL_BGRA, GL_UNSIGNED_BYTE, true, false, 1, 0x10},
        {0x00000C21, true, 2, GL_SHORT, true, false, 2, 0x0C},
        {0x00001432, true, 3, GL_FLOAT, false, false, 4, 0x14},
        {0x00000444, true, 4, GL_UNSIGNED_BYTE, true, false, 1, 4},
        {0x00000825, true, 2, GL_SHORT, false, false, 2, 8},
        {0x00000416, true, 1, GL_FLOAT, false, true, 4, 4},
        {0x00000430, false},           // colour order needs four components
        {0x00000413, false},           // type 3
        {0x0000041F, false},           // type 15
    };
    uint64_t limits = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.parameter);
        // Writing 2 first gives each row the same known format, so a refused value must leave 2
        // and not what the previous row set.
        methods(0, {{0x1760 + 4 * 5, 2}, {0x1760 + 4 * 5, c.parameter}});
        limits += c.accepted ? 0 : 1;
        EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_VERTEX), limits);
        const VertexAttribState &a = attr(5);
        if (!c.accepted) {
            EXPECT_EQ(a.format, 2u); // unchanged
            continue;
        }
        EXPECT_EQ(a.gl_count, c.gl_count);
        EXPECT_EQ(a.gl_type, c.gl_type);
        EXPECT_EQ(a.gl_normalize, c.normalize);
        EXPECT_EQ(a.needs_conversion, c.converts);
        EXPECT_EQ(a.size, c.size);
        EXPECT_EQ(a.stride, c.stride);
        if (c.converts) {
            // A packed normal is one 4-byte word in guest memory but becomes three 4-byte floats,
            // 12 bytes an element.
            EXPECT_EQ(a.converted_size, 4u);
            EXPECT_EQ(a.converted_count, 3u);
        }
    }
    // Bit 31 goes to dma_select and is kept out of the offset.
    methods(0, {{0x1720 + 4 * 5, 0x80001234}});
    EXPECT_TRUE(attr(5).dma_select);
    EXPECT_EQ(attr(5).offset, 0x1234u);
}

TEST_F(Nv2aVertexTest, DrawRangesMergeWhenTheyContinue)
{
    // The top byte is the vertex count minus one and the low bits are the start: 16 vertices from
    // 0, then 16 from 16. The second starts where the first ends, so one range of 32 remains.
    methods(0, {{0x1810, 0x0F000000}, {0x1810, 0x0F000010}});
    EXPECT_EQ(d->pgraph.draw_arrays_length, 1u);
    EXPECT_EQ(d->pgraph.gl_draw_arrays_start[0], 0);
    EXPECT_EQ(d->pgraph.gl_draw_arrays_count[0], 32);
    EXPECT_EQ(d->pgraph.draw_arrays_end, 32u);
    // One vertex at 0x100 and three at 0x30: neither continues the range before it, so both get
    // their own entry. The end is the highest reached, so the range ending at 0x33 does not lower
    // it from 0x101.
    methods(0, {{0x1810, 0x00000100}, {0x1810, 0x02000030}});
    EXPECT_EQ(d->pgraph.draw_arrays_length, 3u);
    EXPECT_EQ(d->pgraph.gl_draw_arrays_start[1], 0x100);
    EXPECT_EQ(d->pgraph.gl_draw_arrays_count[1], 1);
    EXPECT_EQ(d->pgraph.gl_draw_arrays_count[2], 3);
    EXPECT_EQ(d->pgraph.draw_arrays_end, 0x101u);

    // Past 1000 ranges nothing more is stored.
    on_gl([&] { pgraph_reset_collections(&d->pgraph); });
    std::vector<std::pair<uint32_t, uint32_t>> many;
    for (uint32_t i = 0; i < 1001; i++) {
        // Single vertices at even starts leave a gap after each, so no two merge and each takes an
        // entry.
        many.push_back({0x1810, 2 * i});
    }
    methods(0, many);
    EXPECT_EQ(d->pgraph.draw_arrays_length, 1000u);
    // The refused range would have moved the end to 2001; it stays at 1999, that of the last
    // stored range.
    EXPECT_EQ(d->pgraph.draw_arrays_end, 2 * 999u + 1);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_VERTEX), 1u);
}

TEST_F(Nv2aVertexTest, InlineElementsAndArrayStopAtTheBatchLimit)
{
    // 0x1800 carries two 16-bit indices, low half first, so 3 comes before 5; 0x1808 carries one
    // full 32-bit index.
    methods(0, {{0x1800, 0x00050003}, {0x1808, 0xFFFFFFFF}, {0x1818, 7}});
    ASSERT_EQ(d->pgraph.inline_elements_length, 3u);
    EXPECT_EQ(d->pgraph.inline_elements[0], 3u);
    EXPECT_EQ(d->pgraph.inline_elements[1], 5u);
    EXPECT_EQ(d->pgraph.inline_elements[2], 0xFFFFFFFFu);
    EXPECT_EQ(d->pgraph.inline_array_length, 1u);

    // One slot left: a pair does not fit, a single index does.
    d->pgraph.inline_elements_length = NV2A_MAX_BATCH_LENGTH - 1;
    d->pgraph.inline_array_length = NV2A_MAX_BATCH_LENGTH;
    // The pair is refused whole: had its first half been stored, the last slot would hold 1 and
    // not 9. The pair, the index 10 and the array word each count as one limit, three in all.
    methods(0, {{0x1800, 0x00020001}, {0x1808, 9}, {0x1808, 10}, {0x1818, 1}});
    EXPECT_EQ(d->pgraph.inline_elements_length, NV2A_MAX_BATCH_LENGTH);
    EXPECT_EQ(d->pgraph.inline_elements[NV2A_MAX_BATCH_LENGTH - 1], 9u);
    EXPECT_EQ(d->pgraph.inline_array_length, NV2A_MAX_BATCH_LENGTH);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_VERTEX), 3u);
}

TEST_F(Nv2aVertexTest, ImmediateAttributesGetABufferOnlyOnceTheyChange)
{
    auto vertex = [](float x, float y) {
        return std::vector<std::pair<uint32_t, uint32_t>>{
            {0x1518, fbits(x)}, {0x151C, fbits(y)}, {0x1520, fbits(0)}, {0x1524, fbits(1)}};
    };
    // Attribute 3 is set to red before the first vertex.
    methods(0, {{0x1A30, fbits(1)}, {0x1A34, fbits(0)}, {0x1A38, fbits(0)}, {0x1A3C, fbits(1)}});
    methods(0, vertex(0, 0));
    methods(0, vertex(1, 0));
    // The diffuse colour changes before the third vertex.
    methods(0, {{0x1A30, fbits(0)}, {0x1A34, fbits(1)}});
    methods(0, vertex(0, 1));
    const GraphicsEngine &pg = d->pgraph;
    ASSERT_EQ(pg.inline_buffer_length, 3u);
    ASSERT_NE(attr(0).inline_buffer, nullptr);
    ASSERT_NE(attr(3).inline_buffer, nullptr);
    for (unsigned i : {1u, 2u, 4u, 8u, 15u}) {
        EXPECT_EQ(attr(i).inline_buffer, nullptr) << i;
    }
    const float *pos = attr(0).inline_buffer;
    const float want_pos[12] = {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1};
    EXPECT_EQ(memcmp(pos, want_pos, sizeof(want_pos)), 0);
    const float *col = attr(3).inline_buffer;
    // The first two vertices keep the red that was current when they were sent. Only x and y were
    // rewritten before the third, so its last two components carry over as 0 and 1.
    const float want_col[12] = {1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1};
    EXPECT_EQ(memcmp(col, want_col, sizeof(want_col)), 0);

    // Three-float positions end at c = 2 and set w to 1; byte colours
    // scale by 255; attribute 0 from bytes is a limit.
    methods(0, {{0x1500, fbits(5)}, {0x1504, fbits(6)}, {0x1508, fbits(7)}});
    EXPECT_EQ(pg.inline_buffer_length, 4u);
    // Vertex 3 starts at float 12. Reading it through pos relies on the buffer staying where it
    // was when the fourth vertex was added.
    EXPECT_EQ(pos[12 + 3], 1.0f);
    // The lowest byte is component 0: 0x33, 0x00, 0x80, 0xFF.
    methods(0, {{0x1940 + 4 * 3, 0xFF800033}});
    EXPECT_FLOAT_EQ(attr(3).inline_value[0], 0x33 / 255.0f);
    EXPECT_FLOAT_EQ(attr(3).inline_value[2], 0x80 / 255.0f);
    EXPECT_FLOAT_EQ(attr(3).inline_value[3], 1.0f);
    // Each of the three methods counts as a limit, and none of them adds a vertex.
    methods(0, {{0x1940, 0}, {0x1900, 0}, {0x1980, 0}});
    EXPECT_EQ(pg.inline_buffer_length, 4u);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_VERTEX), 3u);
}

TEST_F(Nv2aVertexTest, InlineLayoutOffsetsAndUnreadableLayouts)
{
    // 3 floats of position and 4 bytes of colour: 16 bytes a vertex.
    methods(0, {{0x1760, 0x00000032}, {0x1760 + 4 * 3, 0x00000040}});
    std::vector<std::pair<uint32_t, uint32_t>> words;
    // Twelve words are 48 bytes, which at 16 bytes a vertex gives the three vertices expected
    // below.
    for (uint32_t i = 0; i < 12; i++) {
        words.push_back({0x1818, i});
    }
    methods(0, words);
    uint32_t n = 0;
    GLint stride = 0;
    void *colour_offset = nullptr;
    on_gl([&] {
        n = pgraph_bind_inline_vertices(d);
        glGetVertexAttribiv(3, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
        glGetVertexAttribPointerv(3, GL_VERTEX_ATTRIB_ARRAY_POINTER, &colour_offset);
    });
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(attr(3).inline_offset, 12u);
    EXPECT_EQ(stride, 16);
    // The pointer is a byte offset into the bound buffer, here just past the three position
    // floats.
    EXPECT_EQ(uintptr_t(colour_offset), 12u);

    // Three shorts leave the layout unaligned; no attribute at all has
    // no vertex size: both draw nothing.
    methods(0, {{0x1760 + 4 * 3, 0x00000035}});
    // Position takes 12 bytes and three shorts 6, so a vertex would be 18 bytes, not a whole
    // number of words.
    on_gl([&] { n = pgraph_bind_inline_vertices(d); });
    EXPECT_EQ(n, 0u);
    methods(0, {{0x1760, 2}, {0x1760 + 4 * 3, 2}});
    on_gl([&] { n = pgraph_bind_inline_vertices(d); });
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_VERTEX), 2u);
}

TEST_F(Nv2aVertexTest, VertexCountsAreCutToTheWindow)
{
    struct Case {
        uint32_t format; // with stride
        uint32_t offset;
        uint32_t n, supplied;
    };
    // The window holds 0x1000 bytes.
    const Case cases[] = {
        {0x00001032, 0, 3, 3},                // 12 bytes every 16
        {0x00001032, 0, 0xFFFFFFFF, 256},     // (0x1000 - 12) / 16 + 1
        {0x00001032, 0xFF0, 0xFFFFFFFF, 1},   // the last element
        {0x00001032, 0xFF8, 4, 0},            // none fits
        {0x00001032, 0x2000, 4, 0},           // past the window
        {0x00000032, 0, 0xFFFFFFFF, 341},     // stride 0 reads packed: 0x1000 / 12
        {0x00000416, 0, 0xFFFFFFFF, 1024},    // packed normals, one word each
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.format << " " << c.offset << " " << c.n);
        methods(0, {{0x1760, c.format}, {0x1720, c.offset}});
        uint32_t supplied = 0;
        // The huge counts also check the arithmetic: 0xFFFFFFFF elements of 12 bytes do not fit in
        // 32 bits, yet the result must still be the window's count.
        on_gl([&] { supplied = pgraph_bind_vertex_arrays(d, c.n, false, 0); });
        EXPECT_EQ(supplied, c.supplied);
    }
    // A disabled attribute takes its constant and does not limit.
    methods(0, {{0x1760, 0x00001032}, {0x1720, 0}, {0x1760 + 4, 2}});
    uint32_t supplied = 0;
    // Starts at 1 so that a query that writes nothing cannot pass as a disabled array.
    GLint enabled = 1;
    float value[4] = {};
    d->pgraph.vertex_attributes[1].inline_value[2] = 0.5f;
    on_gl([&] {
        supplied = pgraph_bind_vertex_arrays(d, 10, false, 0);
        glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        glGetVertexAttribfv(1, GL_CURRENT_VERTEX_ATTRIB, value);
    });
    EXPECT_EQ(supplied, 10u);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(value[2], 0.5f);
}

TEST_F(Nv2aVertexTest, PackedNormalsConvertOnlyNewElements)
{
    // 0x3FF unpacks to (1, 0, 0).
    for (uint32_t i = 0; i < 4; i++) {
        ram_write32(VERTEX_BASE + 4 * i, 0x3FF);
    }
    methods(0, {{0x1760 + 4 * 2, 0x00000416}, {0x1720 + 4 * 2, 0}});
    std::vector<float> got(12);
    on_gl([&] { pgraph_bind_vertex_arrays(d, 2, false, 0); });
    EXPECT_EQ(attr(2).converted_elements, 2u);
    // Rewritten bytes of converted elements are not read again; new
    // elements are.
    ram_write32(VERTEX_BASE, 0x400);
    // Element 2 becomes (0, 0, -1/511). It has not been converted yet, so this value must show up,
    // unlike the change to element 0.
    ram_write32(VERTEX_BASE + 8, 0xFFC00000);
    on_gl([&] {
        pgraph_bind_vertex_arrays(d, 3, false, 0);
        // glGetBufferSubData reads whichever buffer is bound, so the attribute's own buffer must
        // be bound first. The 36 bytes are three converted normals.
        glBindBuffer(GL_ARRAY_BUFFER, d->pgraph.gl_vertex_buffers[2][0]);
        glGetBufferSubData(GL_ARRAY_BUFFER, 0, 36, got.data());
    });
    EXPECT_EQ(attr(2).converted_elements, 3u);
    EXPECT_EQ(got[0], 1.0f);
    EXPECT_EQ(got[3], 1.0f);
    // Float 8 is the z of element 2: 2 * 3 + 2.
    EXPECT_FLOAT_EQ(got[8], -1.0f / 511);
    // A new offset converts again from the start.
    methods(0, {{0x1720 + 4 * 2, 0}});
    // The offset written is the same 0 as before; the write itself drops the converted elements,
    // even with no change in value.
    EXPECT_EQ(attr(2).converted_elements, 0u);
    on_gl([&] {
        pgraph_bind_vertex_arrays(d, 1, false, 0);
        glBindBuffer(GL_ARRAY_BUFFER, d->pgraph.gl_vertex_buffers[2][0]);
        glGetBufferSubData(GL_ARRAY_BUFFER, 0, 12, got.data());
    });
    // Element 0 now shows the 0x400 written earlier, which the previous bind had ignored.
    EXPECT_FLOAT_EQ(got[0], -1024.0f / 1023);
}

} // namespace
