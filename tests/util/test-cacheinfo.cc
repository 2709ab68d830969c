// Cache-line sizes from the host's cache description, with the gaps filled.
#include "util/osdep.h"

#include "util/cacheinfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct CacheRecord {
    const char *level, *type, *line_size;
};

// A cache directory laid out like the kernel's, in a fresh temporary folder.
class CacheDir {
  public:
    explicit CacheDir(const std::vector<CacheRecord> &records)
    {
        char tmpl[] = "/tmp/zyva-cacheinfo-XXXXXX";
        dir_ = mkdtemp(tmpl);
        int i = 0;
        for (const CacheRecord &r : records) {
            fs::path index = dir_ / ("index" + std::to_string(i++));
            fs::create_directory(index);
            std::ofstream(index / "level") << r.level << "\n";
            std::ofstream(index / "type") << r.type << "\n";
            std::ofstream(index / "coherency_line_size") << r.line_size << "\n";
        }
        fs::create_directory(dir_ / "power");  // not a cache record
    }
    ~CacheDir() { fs::remove_all(dir_); }
    const char *path() const { return dir_.c_str(); }

  private:
    fs::path dir_;
};

TEST(CacheInfoTest, LevelOneRecordsGiveTheSizesAndGapsAreFilled)
{
    struct Case {
        const char *what;
        std::vector<CacheRecord> records;
        int32_t scan_i, scan_d;  // what the records give
        int32_t want_i, want_d;  // after filling the gaps
    } cases[] = {
        {"split level 1", {{"1", "Data", "64"}, {"1", "Instruction", "32"}, {"2", "Unified", "128"}},
         32, 64, 32, 64},
        {"unified level 1 sets both", {{"1", "Unified", "128"}}, 128, 128, 128, 128},
        {"only data: instruction takes it", {{"1", "Data", "32"}}, 0, 32, 32, 32},
        {"only instruction: data takes it", {{"1", "Instruction", "16"}}, 16, 0, 16, 16},
        {"only higher levels", {{"2", "Unified", "128"}, {"3", "Unified", "256"}}, 0, 0, 64, 64},
        {"nothing", {}, 0, 0, 64, 64},
        {"unreadable sizes", {{"1", "Data", "0"}, {"1", "Instruction", "abc"}}, 0, 0, 64, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CacheDir dir(c.records);
        int32_t isize = -1, dsize = -1;
        cache_linesizes_scan(dir.path(), &isize, &dsize);
        EXPECT_EQ(isize, c.scan_i);
        EXPECT_EQ(dsize, c.scan_d);
        cache_linesizes_fill(&isize, &dsize);
        EXPECT_EQ(isize, c.want_i);
        EXPECT_EQ(dsize, c.want_d);
    }
}

TEST(CacheInfoTest, MissingDirectoryLeavesBothUnknown)
{
    int32_t isize = -1, dsize = -1;
    cache_linesizes_scan("/nonexistent/zyva/cache", &isize, &dsize);
    EXPECT_EQ(isize, 0);
    EXPECT_EQ(dsize, 0);
}

// The C library reads the same facts from CPUID; when it knows them, the
// values set before main must agree.
TEST(CacheInfoTest, StartUpValuesMatchTheCLibrary)
{
    long isize = sysconf(_SC_LEVEL1_ICACHE_LINESIZE);
    long dsize = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
    if (isize > 0) {
        EXPECT_EQ(zyva_icache_linesize, isize);
    }
    if (dsize > 0) {
        EXPECT_EQ(zyva_dcache_linesize, dsize);
    }
    EXPECT_GT(zyva_icache_linesize, 0);
    EXPECT_GT(zyva_dcache_linesize, 0);
}

} // namespace
