// Streams over memory: a writing stream that appends to a byte array and
// a reading stream over a copy of some bytes.  In-process saves (tests,
// device state copies) use them.
#pragma once

#include "util/osdep.h"

#include <span>

struct ZYVAFile;

// A writing stream whose flushed bytes are appended to out (the caller's;
// it must outlive the stream).
ZYVAFile *zyva_file_new_output_buffer(GByteArray *out);
// A reading stream over a copy of bytes.  max_chunk, when non-zero, caps
// what one refill hands over, so that readers see the buffer refilled in
// small pieces.
ZYVAFile *zyva_file_new_input_buffer(std::span<const uint8_t> bytes, size_t max_chunk = 0);
