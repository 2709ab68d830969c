// Level-1 cache-line sizes of the host.  The code generator aligns translated
// blocks to the instruction-cache line.
#include "util/osdep.h"

#include "util/cacheinfo.h"

#include <string>

// Both are zero until init_cache_info stores them before main, and positive afterwards.
int32_t zyva_icache_linesize;
int32_t zyva_dcache_linesize;

// The first line of a small text file, without its newline; empty on failure.
static std::string read_line(const std::string &path)
{
    gchar *contents = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) {
        return {};
    }
    std::string s(contents);
    g_free(contents);
    size_t nl = s.find('\n');
    if (nl != std::string::npos) {
        s.resize(nl);
    }
    return s;
}

// A positive decimal line size that fits 32 bits, else 0.
static int32_t parse_linesize(const std::string &text)
{
    guint64 v;
    // The bounds 1 to INT32_MAX make the cast below lossless. The empty string that read_line
    // gives for an unreadable file fails here and ends as 0, and so does "64K".
    if (!g_ascii_string_to_unsigned(text.c_str(), 10, 1, INT32_MAX, &v, nullptr)) {
        return 0;
    }
    return static_cast<int32_t>(v);
}

// Reads the index* directories under cache_dir and keeps the level-1 entries. A size stays 0 if
// the directory cannot be opened or no entry supplies it; if several do, the one read last wins.
void cache_linesizes_scan(const char *cache_dir, int32_t *isize, int32_t *dsize)
{
    *isize = 0;
    *dsize = 0;

    GDir *dir = g_dir_open(cache_dir, 0, nullptr);
    if (!dir) {
        return;
    }
    while (const char *name = g_dir_read_name(dir)) {
        if (!g_str_has_prefix(name, "index")) {
            continue;
        }
        std::string base = std::string(cache_dir) + "/" + name + "/";
        if (read_line(base + "level") != "1") {
            continue;
        }
        int32_t size = parse_linesize(read_line(base + "coherency_line_size"));
        if (!size) {
            continue;
        }
        std::string type = read_line(base + "type");
        if (type == "Unified") {
            *isize = size;
            *dsize = size;
        } else if (type == "Instruction") {
            *isize = size;
        } else if (type == "Data") {
            *dsize = size;
        }
    }
    g_dir_close(dir);
}

// A missing size borrows the other one, so 0 and 128 become 128 and 128. If isize is still 0 after
// both copies, neither was known and 64 is used.
void cache_linesizes_fill(int32_t *isize, int32_t *dsize)
{
    if (*isize == 0) {
        *isize = *dsize;
    }
    if (*dsize == 0) {
        *dsize = *isize;
    }
    if (*isize == 0) {
        *isize = 64;
        *dsize = 64;
    }
}

// sysconf answers 0 or -1 when the C library does not know.
static int32_t sysconf_linesize(int name)
{
    long v = sysconf(name);
    return v > 0 && v <= INT32_MAX ? static_cast<int32_t>(v) : 0;
}

__attribute__((constructor)) static void init_cache_info(void)
{
    int32_t isize, dsize;
    cache_linesizes_scan("/sys/devices/system/cpu/cpu0/cache", &isize, &dsize);
    // sysconf is asked only for a size the scan did not find, and before the fill, which would
    // otherwise cover the gap with the other cache's size.
    if (!isize) {
        isize = sysconf_linesize(_SC_LEVEL1_ICACHE_LINESIZE);
    }
    if (!dsize) {
        dsize = sysconf_linesize(_SC_LEVEL1_DCACHE_LINESIZE);
    }
    cache_linesizes_fill(&isize, &dsize);
    zyva_icache_linesize = isize;
    zyva_dcache_linesize = dsize;
}
