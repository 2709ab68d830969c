// What the stream's own files share.
#pragma once

#include "migration/zyva-file.h"

// Enters size bytes at buf into the write vector, growing the last entry
// when they follow it with the same may-free flag; true when the entry
// filled the vector and the stream was flushed.
bool zyva_file_add_to_iovec(ZYVAFile *f, const uint8_t *buf, size_t size, bool may_free);
