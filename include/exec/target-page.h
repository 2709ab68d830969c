// The guest page: 4 KiB, fixed for this target, and the guest byte order.
#pragma once

#include "util/osdep.h"

inline constexpr int TARGET_PAGE_BITS = 12;
inline constexpr uint64_t TARGET_PAGE_SIZE = UINT64_C(1) << TARGET_PAGE_BITS;
inline constexpr uint64_t TARGET_PAGE_MASK = ~(TARGET_PAGE_SIZE - 1);

size_t target_page_size();
int target_page_bits();
int target_page_bits_min();
// False: guest words are little-endian.
bool target_words_bigendian();
// Always accepts a request for a smaller page size.
bool target_page_bits_prefer(int bits);
// Nothing to fix: the page size never changes.
void target_page_bits_finalize();
