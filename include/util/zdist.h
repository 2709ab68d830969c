// Distributions: small histograms of (value, count) pairs kept sorted by
// value, and their rendering as one text row of block characters.
//
// No locking: callers serialise every use of one distribution.
#pragma once

#include "util/osdep.h"

struct ZDistEntry {
    double x;
    uint32_t count;
};

// Entries are sorted by x, each x at most once.
struct ZDist {
    ZDistEntry *entries;
    size_t n_used;
    size_t n_alloc;
};

// Options of zdist_pr.
inline constexpr uint32_t ZDIST_PR_BORDER = 1 << 0;     // "|" around the bars
inline constexpr uint32_t ZDIST_PR_LABELS = 1 << 1;     // ranges of the first and last bins
inline constexpr uint32_t ZDIST_PR_NODECIMAL = 1 << 2;  // labels without a decimal
inline constexpr uint32_t ZDIST_PR_PERCENT = 1 << 3;    // "%" after each label
inline constexpr uint32_t ZDIST_PR_100X = 1 << 4;       // label values times 100
inline constexpr uint32_t ZDIST_PR_NOBINRANGE = 1 << 5; // labels show only the edge value

// Empty, with room for one entry.
void zdist_init(ZDist *dist);
void zdist_destroy(ZDist *dist);

// Adds count to the entry of x, creating it (also with a count of 0).
void zdist_add(ZDist *dist, double x, uint32_t count);
void zdist_inc(ZDist *dist, double x);

// The smallest and largest x; NaN when empty.
double zdist_xmin(const ZDist *dist);
double zdist_xmax(const ZDist *dist);
size_t zdist_unique_entries(const ZDist *dist);
// The sum of the counts.
uint64_t zdist_sample_count(const ZDist *dist);
// The mean of x weighted by count; NaN when the sample count is 0.
double zdist_avg(const ZDist *dist);

// The histogram as text (g_free it): the entries grouped into n_bins bins
// of equal width (0: one bin per entry), one bar character per bin rising
// with its count, a blank for an empty bin.  "(empty)" for no entries.
char *zdist_pr(const ZDist *dist, size_t n_bins, uint32_t opt);
