// The host's level-1 cache-line sizes, read once before main runs.
#pragma once

#include "util/osdep.h"

// Instruction and data cache-line sizes in bytes; 64 when the host does not
// tell.  Set before main and read-only afterwards.
extern int32_t zyva_icache_linesize;
extern int32_t zyva_dcache_linesize;

// Reads the level-1 records of a cache description directory laid out like
// /sys/devices/system/cpu/cpuN/cache (entries indexK holding "level", "type"
// and "coherency_line_size").  A unified cache sets both sizes; a size the
// records do not give is left at 0.
void cache_linesizes_scan(const char *cache_dir, int32_t *isize, int32_t *dsize);

// Fills unknown (0) sizes: one known size serves for both, none gives 64.
void cache_linesizes_fill(int32_t *isize, int32_t *dsize);
