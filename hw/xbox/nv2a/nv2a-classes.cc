// The graphics classes' method tables; each class's file holds its rows.
#include "util/osdep.h"

#include <span>

#include "hw/xbox/nv2a/nv2a-int.h"

std::span<const PgraphMethod> pgraph_class_methods(uint8_t graphics_class)
{
    switch (graphics_class) {
    case NV_CONTEXT_SURFACES_2D:
        return surfaces_2d_methods();
    case NV_IMAGE_BLIT:
        return image_blit_methods();
    case NV_KELVIN_PRIMITIVE:
        return kelvin_methods();
    default:
        return {};
    }
}
