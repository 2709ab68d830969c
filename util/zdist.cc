// Distributions and their text histograms.
#include "util/osdep.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "util/zdist.h"

namespace {

// Bars rise from U+2581 (lower one eighth block) to U+2588 (full block).
constexpr char32_t BAR_LOWEST = 0x2581;
constexpr char32_t BAR_FULL = 0x2588;
// The distance from the lowest bar to the full one, so a fraction of 1 lands exactly on BAR_FULL.
constexpr int BAR_STEPS = 7;

// Runs up to this long are summed in order, longer ones split in halves,
// which keeps the rounding error of long sums small.
constexpr size_t AVG_RUN = 8;

int cmp_x(double x, const ZDistEntry &e)
{
    if (x > e.x) {
        return 1;
    }
    if (x < e.x) {
        return -1;
    }
    return 0;
}

// The index of the entry of x, or, with *found false, where it belongs.
size_t find_x(const ZDist *dist, double x, bool *found)
{
    size_t lo = 0;
    size_t hi = dist->n_used;
    // The position sought stays within lo..hi. On a miss both meet at the first entry greater than
    // x, which is where zdist_add() inserts.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = cmp_x(x, dist->entries[mid]);
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c > 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    *found = false;
    return lo;
}

// A view into the entries, not a copy; adding to the distribution may move them and leave the view
// dangling.
std::span<const ZDistEntry> entries_of(const ZDist *dist)
{
    return {dist->entries, dist->n_used};
}

// Each term is already divided by the total sample count, so the partial sums of the halves add up
// directly to the average. A run of 20 entries becomes two of 10 and then four of 5.
double avg_sum(std::span<const ZDistEntry> run, double samples)
{
    if (run.size() > AVG_RUN) {
        size_t half = run.size() / 2;
        return avg_sum(run.first(half), samples) + avg_sum(run.subspan(half), samples);
    }
    double sum = 0;
    for (const ZDistEntry &e : run) {
        sum += e.x * e.count / samples;
    }
    return sum;
}

void append_utf8(std::string *s, char32_t c)
{
    // g_unichar_to_utf8() writes up to six bytes without a terminator, hence the append by length.
    char buf[6];
    int len = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
    s->append(buf, size_t(len));
}

// Groups the entries of `from` into n bins of equal width, each bin an
// entry at its left edge; `to` is empty on entry.
void zdist_bin(ZDist *to, const ZDist *from, size_t n)
{
    if (from->n_used == 0) {
        return;
    }
    // Zero bins asks for as many bins as there are entries. A single entry has no width to divide,
    // so it always gets one bin.
    if (n == 0 || from->n_used == 1) {
        n = from->n_used;
    }

    double xmin = zdist_xmin(from);
    double xmax = zdist_xmax(from);
    double step = (xmax - xmin) / double(n);

    if (n == from->n_used) {
        bool evenly_spaced = true;
        for (size_t i = 0; i < n; i++) {
            if (from->entries[i].x != xmin + double(i) * step) {
                evenly_spaced = false;
                break;
            }
        }
        if (evenly_spaced) {
            for (const ZDistEntry &e : entries_of(from)) {
                zdist_add(to, e.x, e.count);
            }
            return;
        }
    }

    // The entries are sorted, so `j` moves forward through them once across all bins. For values
    // from 0 to 10 in 5 bins the step is 2: a value of 2 falls in the second bin, and 10 joins the
    // last one, which starts at 8.
    size_t j = 0;
    for (size_t i = 0; i < n; i++) {
        double left = xmin + double(i) * step;
        double right = xmin + double(i + 1) * step;
        bool last = i == n - 1;
        // Adding a count of zero creates the bin even if no entry falls in it, so that gaps keep
        // their place in the histogram.
        zdist_add(to, left, 0);
        // The last bin also takes what rounding left beyond its edge.
        while (j < from->n_used && (last || from->entries[j].x < right)) {
            zdist_add(to, left, from->entries[j].count);
            j++;
        }
    }
}

// Draws one character per entry, scaled between the smallest and largest count. Counts of 2, 6 and
// 10 give fractions 0, 0.5 and 1, hence U+2581, U+2584 and U+2588. Empty entries print as a space
// but still take part in the minimum.
std::string bars(const ZDist *dist)
{
    std::string s;
    if (dist->n_used == 1) {
        s = dist->entries[0].count ? "\u2588" : " ";
        return s;
    }

    uint32_t min = UINT32_MAX;
    uint32_t max = 0;
    for (const ZDistEntry &e : entries_of(dist)) {
        min = std::min(min, e.count);
        max = std::max(max, e.count);
    }
    for (const ZDistEntry &e : entries_of(dist)) {
        if (e.count == 0) {
            s += ' ';
            continue;
        }
        // Equal counts would divide 0 by 0: they all get the full bar.
        if (max == min) {
            append_utf8(&s, BAR_FULL);
            continue;
        }
        double frac = double(e.count - min) / double(max - min);
        append_utf8(&s, BAR_LOWEST + char32_t(frac * BAR_STEPS));
    }
    return s;
}

enum class LabelSide { LEFT, RIGHT };

// Formats the range of the outermost bin on one side. For values from 0 to 10 in 5 bins the labels
// are "[0.0,2.0)" and "[8.0,10.0]"; the right one is closed because the last bin includes the
// maximum.
std::string label(const ZDist *dist, size_t n_bins, uint32_t opt, LabelSide side)
{
    if (!(opt & ZDIST_PR_LABELS)) {
        return {};
    }
    int dec = opt & ZDIST_PR_NODECIMAL ? 0 : 1;
    size_t bins = n_bins ? n_bins : dist->n_used;
    double x = side == LabelSide::LEFT ? zdist_xmin(dist) : zdist_xmax(dist);
    double step = (zdist_xmax(dist) - zdist_xmin(dist)) / double(bins);
    // This option only scales the numbers; the percent sign is a separate option, so a fraction
    // shown as a percentage needs both.
    if (opt & ZDIST_PR_100X) {
        x *= 100.0;
        step *= 100.0;
    }

    g_autofree char *text = nullptr;
    if (opt & ZDIST_PR_NOBINRANGE) {
        text = g_strdup_printf("%s%.*f", "", dec, x);
    } else if (side == LabelSide::LEFT) {
        text = g_strdup_printf("%s%.*f,%.*f%s", "[", dec, x, dec, x + step, ")");
    } else {
        text = g_strdup_printf("%s%.*f,%.*f%s", "[", dec, x - step, dec, x, "]");
    }
    std::string s = text;
    if (opt & ZDIST_PR_PERCENT) {
        s += '%';
    }
    return s;
}

} // namespace

void zdist_init(ZDist *dist)
{
    dist->entries = g_new(ZDistEntry, 1);
    dist->n_used = 0;
    // Capacity must start above zero, because zdist_add() grows it by doubling.
    dist->n_alloc = 1;
}

// Leaves a capacity of zero, so the distribution needs zdist_init() again before anything is
// added.
void zdist_destroy(ZDist *dist)
{
    g_free(dist->entries);
    dist->entries = nullptr;
    dist->n_used = 0;
    dist->n_alloc = 0;
}

// Merges the count into an existing entry with the same x or inserts a new one. Growing may move
// the array, so pointers to entries do not survive this call.
void zdist_add(ZDist *dist, double x, uint32_t count)
{
    bool found;
    size_t pos = find_x(dist, x, &found);
    if (found) {
        dist->entries[pos].count += count;
        return;
    }
    if (dist->n_used == dist->n_alloc) {
        dist->n_alloc *= 2;
        dist->entries = g_renew(ZDistEntry, dist->entries, dist->n_alloc);
    }
    // Inserting at the search position keeps the entries sorted.
    memmove(&dist->entries[pos + 1], &dist->entries[pos],
            (dist->n_used - pos) * sizeof(ZDistEntry));
    dist->entries[pos] = ZDistEntry{x, count};
    dist->n_used++;
}

void zdist_inc(ZDist *dist, double x)
{
    zdist_add(dist, x, 1);
}

double zdist_xmin(const ZDist *dist)
{
    return dist->n_used ? dist->entries[0].x : NAN;
}

double zdist_xmax(const ZDist *dist)
{
    return dist->n_used ? dist->entries[dist->n_used - 1].x : NAN;
}

size_t zdist_unique_entries(const ZDist *dist)
{
    return dist->n_used;
}

uint64_t zdist_sample_count(const ZDist *dist)
{
    // The counts are 32 bits wide, so they are summed in 64 to leave room for the total.
    uint64_t sum = 0;
    for (const ZDistEntry &e : entries_of(dist)) {
        sum += e.count;
    }
    return sum;
}

double zdist_avg(const ZDist *dist)
{
    uint64_t samples = zdist_sample_count(dist);
    // Covers entries whose counts are all zero as well as an empty distribution; either would
    // divide by zero.
    if (samples == 0) {
        return NAN;
    }
    return avg_sum(entries_of(dist), double(samples));
}

// Returns a newly allocated string that the caller frees with g_free().
char *zdist_pr(const ZDist *dist, size_t n_bins, uint32_t opt)
{
    // Returning early keeps the NAN limits of an empty distribution out of the labels and the
    // binning.
    if (dist->n_used == 0) {
        return g_strdup("(empty)");
    }

    ZDist binned;
    zdist_init(&binned);
    zdist_bin(&binned, dist, n_bins);
    std::string body = bars(&binned);
    zdist_destroy(&binned);

    const char *border = opt & ZDIST_PR_BORDER ? "|" : "";
    // Labels come from the original distribution, since binned entries sit at left edges: with 0
    // to 10 in 5 bins, the largest binned x would be 8 instead of 10.
    std::string llabel = label(dist, n_bins, opt, LabelSide::LEFT);
    std::string rlabel = label(dist, n_bins, opt, LabelSide::RIGHT);
    return g_strdup_printf("%s%s%s%s%s", llabel.c_str(), border, body.c_str(), border,
                           rlabel.c_str());
}
