// Saving a described record into memory and loading it back: for tests of
// saved-state descriptions.
#pragma once

#include "util/osdep.h"

#include <span>
#include <vector>

struct VMStateDescription;

// Saves opaque with vmsd into *out (replacing its contents).  0, or the
// save's error or the stream's latched one.
int vmstate_save_to_bytes(const VMStateDescription *vmsd, void *opaque, std::vector<uint8_t> *out);
// Loads opaque from bytes at version_id (-1: vmsd's own version).  0, or
// the load's error; -EINVAL when bytes are left over after the record.
int vmstate_load_from_bytes(const VMStateDescription *vmsd, void *opaque,
                            std::span<const uint8_t> bytes, int version_id = -1);
// Saves src and loads the bytes into dst (which may be src).  0 or the
// first error; the bytes saved go to *bytes when it is given.
int vmstate_save_then_load(const VMStateDescription *vmsd, void *src, void *dst,
                           std::vector<uint8_t> *bytes = nullptr);
