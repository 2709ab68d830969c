// The GPU's offscreen OpenGL 3.3 core context, made without a window on
// EGL's surfaceless platform, and two helpers over the current context.
// GL and EGL are reached through libepoxy.
//
// A context is current on at most one thread at a time; glo_make_current
// moves it (make none current on one thread before another takes it).
#pragma once

#include "util/osdep.h"

struct Error;
struct GloContext;

// A new context, current on the calling thread.  With no usable EGL
// display or context, prints "Unable to create GL context\n" (or, when
// the display lacks what is needed, "Unable to load the required EGL
// extensions\n") and ends the program with status 1.
GloContext *glo_context_new();
// The same, returning null with the message in *errp instead.
GloContext *glo_context_try_new(Error **errp);
// Null makes no context current.
void glo_make_current(GloContext *context);
// Nothing for null; else makes no context current and destroys it.
void glo_context_free(GloContext *context);

// Whether the current context has the OpenGL extension.
bool glo_check_extension(const char *name);
// Reads the framebuffer rectangle (0, 0, width, height) into dst, rows
// stride bytes apart, top row first (OpenGL's rows are bottom-up); the
// bytes between rows are left alone.  stride must be a multiple of
// bytes_per_pixel.
void glo_read_pixels_flipped(unsigned format, unsigned type, int bytes_per_pixel, int stride,
                             int width, int height, void *dst);
