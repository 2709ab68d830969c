// Comparison of a picture with a reference picture of the same geometry:
// exact where the reference's 3x3 neighbourhood is one colour, and on
// edges a colour found within `tolerance` in the other picture's 3x3
// neighbourhood, both ways (so a missing line or point is a mismatch as
// much as a stray one).  On mismatch a difference PPM is written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace nv2a_picture {

// RGB pixels, 0xRRGGBB, row 0 at the top.
struct Picture {
    unsigned width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(unsigned x, unsigned y) const { return px[size_t(y) * width + x]; }
};

struct Comparison {
    unsigned interior_mismatches = 0;
    unsigned edge_mismatches = 0;
    unsigned interior_pixels = 0;
    unsigned first_x = 0, first_y = 0;
    uint32_t first_got = 0, first_want = 0;
    bool ok() const { return interior_mismatches == 0 && edge_mismatches == 0; }
};

inline unsigned channel_distance(uint32_t a, uint32_t b)
{
    unsigned worst = 0;
    for (unsigned s = 0; s < 24; s += 8) {
        int d = int((a >> s) & 0xFF) - int((b >> s) & 0xFF);
        worst = std::max(worst, unsigned(std::abs(d)));
    }
    return worst;
}

inline bool uniform_around(const Picture &p, unsigned x, unsigned y)
{
    uint32_t c = p.at(x, y);
    for (int dy = -1; dy <= 1; dy++) {
        for (int dx = -1; dx <= 1; dx++) {
            int nx = int(x) + dx, ny = int(y) + dy;
            if (nx < 0 || ny < 0 || nx >= int(p.width) || ny >= int(p.height)) {
                continue;
            }
            if (p.at(unsigned(nx), unsigned(ny)) != c) {
                return false;
            }
        }
    }
    return true;
}

inline bool near_in(const Picture &p, unsigned x, unsigned y, uint32_t c, unsigned tolerance)
{
    for (int dy = -1; dy <= 1; dy++) {
        for (int dx = -1; dx <= 1; dx++) {
            int nx = int(x) + dx, ny = int(y) + dy;
            if (nx < 0 || ny < 0 || nx >= int(p.width) || ny >= int(p.height)) {
                continue;
            }
            if (channel_distance(p.at(unsigned(nx), unsigned(ny)), c) <= tolerance) {
                return true;
            }
        }
    }
    return false;
}

inline Comparison compare_pictures(const Picture &got, const Picture &want, unsigned tolerance,
                                   std::vector<uint8_t> *marks = nullptr)
{
    Comparison r;
    if (marks) {
        marks->assign(size_t(want.width) * want.height, 0);
    }
    for (unsigned y = 0; y < want.height; y++) {
        for (unsigned x = 0; x < want.width; x++) {
            uint32_t g = got.at(x, y), w = want.at(x, y);
            bool bad;
            if (uniform_around(want, x, y)) {
                r.interior_pixels++;
                bad = g != w;
                r.interior_mismatches += bad;
            } else {
                bad = !near_in(want, x, y, g, tolerance) || !near_in(got, x, y, w, tolerance);
                r.edge_mismatches += bad;
            }
            if (bad && r.interior_mismatches + r.edge_mismatches == 1) {
                r.first_x = x;
                r.first_y = y;
                r.first_got = g;
                r.first_want = w;
            }
            if (marks) {
                (*marks)[size_t(y) * want.width + x] = bad;
            }
        }
    }
    return r;
}

// Three pictures side by side: what was drawn, the reference, and the
// mismatching pixels in white.
inline bool write_difference_ppm(const std::string &path, const Picture &got, const Picture &want,
                                 const std::vector<uint8_t> &marks)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    fprintf(f, "P6\n%u %u\n255\n", want.width * 3, want.height);
    for (unsigned y = 0; y < want.height; y++) {
        for (unsigned part = 0; part < 3; part++) {
            for (unsigned x = 0; x < want.width; x++) {
                uint32_t c = part == 0   ? got.at(x, y)
                             : part == 1 ? want.at(x, y)
                                         : (marks[size_t(y) * want.width + x] ? 0xFFFFFF : 0);
                uint8_t rgb[3] = {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
                fwrite(rgb, 1, 3, f);
            }
        }
    }
    return fclose(f) == 0;
}

} // namespace nv2a_picture
