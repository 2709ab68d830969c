// The host page size and its mask, set before main runs.
#pragma once

#include "util/osdep.h"

extern uintptr_t host_page_size;
// The negated page size: addr & zyva_real_host_page_mask rounds down to a page.
extern intptr_t zyva_real_host_page_mask;
