// The picture scene: triangles and quads from an inline array, immediate
// vertices with a colour change, vertex arrays with packed normals, inline
// elements, line and point polygon modes and one textured stage, as the 3D
// class methods a guest would push, on a 128x64 colour surface.  Shared by
// the picture test and the bytes-per-frame benchmark; needs no test
// framework.
//
// What the methods assume: the texture DMA handle names a window over the
// whole of guest RAM, the vertex window starts where the arrays are
// stored, and a composite matrix takes clip space to the surface's pixels.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace nv2a_scene {

using Methods = std::vector<std::pair<uint32_t, uint32_t>>;

inline uint32_t f(float v)
{
    return std::bit_cast<uint32_t>(v);
}

constexpr uint32_t RED = 0xFFFF0000, GREEN = 0xFF00FF00, BLUE = 0xFF0000FF;
// Final combiner words that show the diffuse colour.
constexpr uint32_t FINAL_ABCD_DIFFUSE = 0x04;
constexpr uint32_t FINAL_EFG_DIFFUSE_ALPHA = 0x14 << 8;

constexpr unsigned PW = 128, PH = 64, PPITCH = PW * 4;
constexpr uint32_t TEX_OFFSET = 0x330000;
constexpr uint32_t YELLOW = 0xFFFFFF00, CYAN = 0xFF00FFFF, MAGENTA = 0xFFFF00FF, WHITE = 0xFFFFFFFF;
// The 2x2 texture, row by row (a 2x2 swizzled texture is in linear order).
constexpr uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00};

constexpr uint32_t H_TEXTURE_DMA = 0x00020002;

constexpr uint32_t FILL_MODE = 0x1B02, LINE_MODE = 0x1B01, POINT_MODE = 0x1B00;

// A vertex in guest pixels (y down) with its colour and texture coordinate.
struct SceneVertex {
    float px, py;
    uint32_t color;
    float u = 0, v = 0;
    float x() const { return px / (PW / 2.0f) - 1; }
    float y() const { return 1 - py / (PH / 2.0f); }
};

enum class Collect { InlineArray, Arrays, Elements, Immediate };

struct Piece {
    const char *name;
    uint32_t begin;
    Collect collect;
    uint32_t mode;
    bool textured;
    std::vector<SceneVertex> vertices; // for Elements: the array's vertices
    std::vector<uint32_t> indices = {};
};

// Positions on whole pixels, lines and points on pixel centres.
inline const std::vector<Piece> &scene()
{
    static const std::vector<Piece> pieces = {
        {"flat and shaded triangles from an inline array",
         5,
         Collect::InlineArray,
         FILL_MODE,
         false,
         {{4, 4, BLUE},
          {4, 28, BLUE},
          {28, 4, BLUE},
          {30, 4, RED},
          {30, 28, GREEN},
          {58, 4, BLUE}}},
        {"quad from vertex arrays with packed normals",
         8,
         Collect::Arrays,
         FILL_MODE,
         false,
         {{64, 4, YELLOW}, {64, 28, YELLOW}, {92, 28, YELLOW}, {92, 4, YELLOW}}},
        {"immediate vertices, green from the third",
         5,
         Collect::Immediate,
         FILL_MODE,
         false,
         {{96, 4, RED}, {96, 28, RED}, {124, 4, GREEN}}},
        {"inline elements",
         5,
         Collect::Elements,
         FILL_MODE,
         false,
         {{0, 0, 0}, {4, 36, CYAN}, {28, 36, CYAN}, {4, 60, CYAN}},
         {1, 3, 2}},
        {"quad outline in line mode",
         8,
         Collect::InlineArray,
         LINE_MODE,
         false,
         {{34.5f, 36.5f, MAGENTA},
          {34.5f, 59.5f, MAGENTA},
          {58.5f, 59.5f, MAGENTA},
          {58.5f, 36.5f, MAGENTA}}},
        {"triangle in point mode",
         5,
         Collect::InlineArray,
         POINT_MODE,
         false,
         {{66.5f, 40.5f, WHITE}, {66.5f, 56.5f, WHITE}, {86.5f, 40.5f, WHITE}}},
        {"textured quad as two triangles",
         5,
         Collect::InlineArray,
         FILL_MODE,
         true,
         {{96, 36, WHITE, 0, 0},
          {96, 60, WHITE, 0, 1},
          {124, 60, WHITE, 1, 1},
          {96, 36, WHITE, 0, 0},
          {124, 60, WHITE, 1, 1},
          {124, 36, WHITE, 1, 0}}},
    };
    return pieces;
}

// Layouts of the vertex attributes: the inline array's (position,
// diffuse, texture 0) and the arrays' (position, a packed normal,
// diffuse), both in the vertex window.
constexpr uint32_t INLINE_STRIDE = 28, ARRAY_STRIDE = 24;

inline Methods inline_layout()
{
    Methods m;
    for (uint32_t i = 0; i < 16; i++) {
        m.push_back({0x1760 + 4 * i, 2});
    }
    m.push_back({0x1760, 2 | (4 << 4) | (INLINE_STRIDE << 8)});
    m.push_back({0x176C, 0 | (4 << 4) | (INLINE_STRIDE << 8)});
    m.push_back({0x1784, 2 | (2 << 4) | (INLINE_STRIDE << 8)});
    return m;
}

inline Methods array_layout()
{
    Methods m;
    for (uint32_t i = 0; i < 16; i++) {
        m.push_back({0x1760 + 4 * i, 2});
    }
    m.push_back({0x1760, 2 | (4 << 4) | (ARRAY_STRIDE << 8)});
    m.push_back({0x1768, 6 | (1 << 4) | (ARRAY_STRIDE << 8)});
    m.push_back({0x176C, 0 | (4 << 4) | (ARRAY_STRIDE << 8)});
    m.push_back({0x1720, 0});
    m.push_back({0x1728, 16});
    m.push_back({0x172C, 20});
    return m;
}

// A packed normal (11, 11 and 10 signed bits) pointing at the viewer.
constexpr uint32_t PACKED_NORMAL = 511u << 22;

// The scene as (method, parameter) pairs, and the bytes of the vertex
// arrays it reads, which belong at the start of the vertex window.
inline Methods scene_methods(std::vector<uint8_t> *arrays_out)
{
    Methods m = {{0x200, PW << 16},
                 {0x204, PH << 16},
                 {0x20C, PPITCH | (PPITCH << 16)},
                 // Object methods take handles, which the puller looks up.
                 {0x184, H_TEXTURE_DMA},
                 {0x188, H_TEXTURE_DMA}};
    uint32_t array_base = 0; // in vertices of ARRAY_STRIDE
    std::vector<uint8_t> arrays;
    for (const Piece &p : scene()) {
        m.push_back({0x38C, p.mode});
        m.push_back({0x390, p.mode});
        if (p.textured) {
            m.insert(m.end(),
                     {{0x1B00, TEX_OFFSET},
                      // DMA A, two dimensions, A8R8G8B8, one level, 2x2.
                      {0x1B04, 1 | (2 << 4) | (6 << 8) | (1 << 16) | (1 << 20) | (1 << 24)},
                      {0x1B08, 0x00030303},
                      {0x1B0C, (1u << 30) | (0xFFF << 6)},
                      {0x1B14, 0x01010000},
                      {0x1E70, 1},
                      {0x288, 0x08},
                      {0x28C, 0x18 << 8}});
        } else {
            m.insert(m.end(), {{0x1B0C, 0},
                               {0x1E70, 0},
                               {0x288, FINAL_ABCD_DIFFUSE},
                               {0x28C, FINAL_EFG_DIFFUSE_ALPHA}});
        }
        switch (p.collect) {
        case Collect::InlineArray: {
            Methods l = inline_layout();
            m.insert(m.end(), l.begin(), l.end());
            m.push_back({0x17FC, p.begin});
            for (const SceneVertex &v : p.vertices) {
                for (uint32_t w : {f(v.x()), f(v.y()), f(0), f(1), v.color, f(v.u), f(v.v)}) {
                    m.push_back({0x1818, w});
                }
            }
            m.push_back({0x17FC, 0});
            break;
        }
        case Collect::Arrays:
        case Collect::Elements: {
            Methods l = array_layout();
            m.insert(m.end(), l.begin(), l.end());
            for (const SceneVertex &v : p.vertices) {
                uint32_t words[6] = {f(v.x()), f(v.y()), f(0), f(1), PACKED_NORMAL, v.color};
                const uint8_t *b = reinterpret_cast<const uint8_t *>(words);
                arrays.insert(arrays.end(), b, b + sizeof(words));
            }
            m.push_back({0x17FC, p.begin});
            uint32_t n = uint32_t(p.vertices.size());
            if (p.collect == Collect::Arrays) {
                m.push_back({0x1810, array_base | ((n - 1) << 24)});
            } else {
                // Pairs through 0x1800, an odd last one through 0x1808.
                size_t i = 0;
                for (; i + 1 < p.indices.size(); i += 2) {
                    m.push_back({0x1800, (array_base + p.indices[i]) |
                                             (array_base + p.indices[i + 1]) << 16});
                }
                if (i < p.indices.size()) {
                    m.push_back({0x1808, array_base + p.indices[i]});
                }
            }
            m.push_back({0x17FC, 0});
            array_base += n;
            break;
        }
        case Collect::Immediate: {
            // Diffuse and texture coordinates not from an array.
            m.insert(m.end(), {{0x176C, 2}, {0x1784, 2}});
            m.push_back({0x17FC, p.begin});
            uint32_t color = 0;
            for (const SceneVertex &v : p.vertices) {
                if (v.color != color) {
                    color = v.color;
                    for (unsigned c = 0; c < 4; c++) {
                        // R, G, B, A of the diffuse attribute.
                        unsigned shift = c == 3 ? 24 : 16 - 8 * c;
                        m.push_back({0x1A30 + 4 * c, f(float((color >> shift) & 0xFF) / 255)});
                    }
                }
                m.insert(m.end(),
                         {{0x1518, f(v.x())}, {0x151C, f(v.y())}, {0x1520, f(0)}, {0x1524, f(1)}});
            }
            m.push_back({0x17FC, 0});
            break;
        }
        }
    }
    *arrays_out = std::move(arrays);
    return m;
}

// The bytes the scene's geometry and texture hold: the parameters of the
// vertex-carrying methods, the vertex arrays and the texels.
inline uint64_t scene_bytes()
{
    std::vector<uint8_t> arrays;
    uint64_t n = 0;
    for (auto [method, p] : scene_methods(&arrays)) {
        bool inline_vertex = method == 0x1818 || method == 0x1800 || method == 0x1808;
        bool immediate =
            (method >= 0x1518 && method <= 0x1524) || (method >= 0x1A30 && method <= 0x1A3C);
        n += inline_vertex || immediate ? 4 : 0;
    }
    return n + arrays.size() + sizeof(texels);
}

} // namespace nv2a_scene
