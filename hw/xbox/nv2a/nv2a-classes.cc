// The graphics classes' method tables.  The 2D surface, image blit and 3D
// classes get their rows with their state; until then their methods, like
// those of any class without a table, are ignored.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"

namespace {

constexpr PgraphMethod surfaces_2d_methods[] = {
    {0, 0, 4, nullptr},
};
constexpr PgraphMethod image_blit_methods[] = {
    {0, 0, 4, nullptr},
};
constexpr PgraphMethod kelvin_methods[] = {
    {0, 0, 4, nullptr},
};

// A row of count 0 keeps a table non-empty; it matches no method.
std::span<const PgraphMethod> rows(std::span<const PgraphMethod> table)
{
    return table[0].count ? table : table.subspan(1);
}

} // namespace

std::span<const PgraphMethod> pgraph_class_methods(uint8_t graphics_class)
{
    switch (graphics_class) {
    case NV_CONTEXT_SURFACES_2D:
        return rows(surfaces_2d_methods);
    case NV_IMAGE_BLIT:
        return rows(image_blit_methods);
    case NV_KELVIN_PRIMITIVE:
        return rows(kelvin_methods);
    default:
        return {};
    }
}
