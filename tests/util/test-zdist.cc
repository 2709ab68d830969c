// Distributions: sorted insertion, the summary values, and the text
// histogram (binning, bars, borders and labels).
#include "util/osdep.h"

#include "util/zdist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Points = std::vector<std::pair<double, uint32_t>>;

class Dist {
public:
    Dist() { zdist_init(&d_); }
    explicit Dist(const Points &points) : Dist()
    {
        for (auto [x, count] : points) {
            zdist_add(&d_, x, count);
        }
    }
    ~Dist() { zdist_destroy(&d_); }
    Dist(const Dist &) = delete;
    Dist &operator=(const Dist &) = delete;

    ZDist *get() { return &d_; }

    Points points() const
    {
        Points v;
        for (size_t i = 0; i < d_.n_used; i++) {
            v.emplace_back(d_.entries[i].x, d_.entries[i].count);
        }
        return v;
    }

    std::string pr(size_t bins, uint32_t opt) const
    {
        char *text = zdist_pr(&d_, bins, opt);
        std::string s = text;
        g_free(text);
        return s;
    }

private:
    ZDist d_;
};

TEST(ZDistTest, StartsEmptyWithRoomForOne)
{
    Dist d;
    EXPECT_EQ(d.get()->n_used, 0u);
    EXPECT_EQ(d.get()->n_alloc, 1u);
    EXPECT_EQ(zdist_unique_entries(d.get()), 0u);
    EXPECT_EQ(zdist_sample_count(d.get()), 0u);
    EXPECT_TRUE(std::isnan(zdist_xmin(d.get())));
    EXPECT_TRUE(std::isnan(zdist_xmax(d.get())));
    EXPECT_TRUE(std::isnan(zdist_avg(d.get())));
}

TEST(ZDistTest, AddKeepsEntriesSortedAndMergesEqualValues)
{
    Dist d;
    zdist_add(d.get(), 3, 2);
    zdist_inc(d.get(), -1);
    zdist_add(d.get(), 10, 0);
    zdist_add(d.get(), 3, 5);
    zdist_inc(d.get(), 0.5);
    zdist_inc(d.get(), 10);
    EXPECT_EQ(d.points(), (Points{{-1, 1}, {0.5, 1}, {3, 7}, {10, 1}}));
    EXPECT_EQ(zdist_unique_entries(d.get()), 4u);
    EXPECT_EQ(zdist_sample_count(d.get()), 10u);
    EXPECT_EQ(zdist_xmin(d.get()), -1);
    EXPECT_EQ(zdist_xmax(d.get()), 10);
}

TEST(ZDistTest, ACountOfZeroStillCreatesTheEntry)
{
    Dist d;
    zdist_add(d.get(), 4, 0);
    EXPECT_EQ(d.points(), (Points{{4, 0}}));
    EXPECT_EQ(zdist_sample_count(d.get()), 0u);
    EXPECT_TRUE(std::isnan(zdist_avg(d.get())));
}

TEST(ZDistTest, RoomDoublesWhenFull)
{
    Dist d;
    std::vector<size_t> alloc;
    for (int i = 0; i < 9; i++) {
        zdist_inc(d.get(), 100 - i);
        alloc.push_back(d.get()->n_alloc);
    }
    EXPECT_EQ(alloc, (std::vector<size_t>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
    EXPECT_EQ(zdist_xmin(d.get()), 92);
    EXPECT_EQ(zdist_xmax(d.get()), 100);
}

TEST(ZDistTest, AverageIsWeightedByCount)
{
    EXPECT_EQ(zdist_avg(Dist({{1, 1}, {3, 1}}).get()), 2);
    EXPECT_EQ(zdist_avg(Dist({{1, 3}, {5, 1}}).get()), 2);
    EXPECT_EQ(zdist_avg(Dist({{-2, 1}, {2, 1}}).get()), 0);

    // Long enough to be summed in halves.
    Points many;
    for (int i = 0; i < 1000; i++) {
        many.emplace_back(i, 1 + i % 3);
    }
    double num = 0, den = 0;
    for (auto [x, c] : many) {
        num += x * c;
        den += c;
    }
    EXPECT_NEAR(zdist_avg(Dist(many).get()), num / den, 1e-9);
}

struct PrCase {
    const char *what;
    Points points;
    size_t bins;
    uint32_t opt;
    const char *text;
};

void PrintTo(const PrCase &c, std::ostream *os)
{
    *os << c.what;
}

constexpr uint32_t FILL_OPTS = ZDIST_PR_BORDER | ZDIST_PR_LABELS | ZDIST_PR_PERCENT | ZDIST_PR_100X;
const Points fill = {{0, 3}, {0.25, 1}, {0.5, 2}, {1.0, 1}};
const Points low_high_none = {{1, 1}, {2, 8}, {3, 0}};

const PrCase pr_cases[] = {
    {"empty", {}, 0, 0, "(empty)"},
    {"empty with options", {}, 10, FILL_OPTS, "(empty)"},
    {"one entry", {{5, 3}}, 0, 0, "\u2588"},
    {"one entry, bins ignored", {{5, 3}}, 7, 0, "\u2588"},
    {"one empty entry", {{5, 0}}, 0, 0, " "},
    {"lowest, highest and empty bars", low_high_none, 0, 0, "\u2581\u2588 "},
    {"all counts equal", {{1, 2}, {2, 2}, {3, 2}}, 0, 0, "\u2588\u2588\u2588"},
    {"all counts zero", {{1, 0}, {2, 0}}, 0, 0, "  "},
    {"every bar height",
     {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}},
     0,
     0,
     "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"},
    {"two bins of five",
     {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}},
     2,
     0,
     "\u2588\u2588"},
    {"bins sum their entries", {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {9, 4}}, 3, 0, "\u2585\u2581\u2588"},
    {"empty bins in between", {{0, 1}, {10, 1}}, 5, 0, "\u2588   \u2588"},
    {"more bins than entries", {{0, 1}, {1, 2}}, 4, 0, "\u2584  \u2588"},
    {"border", low_high_none, 0, ZDIST_PR_BORDER, "|\u2581\u2588 |"},
    {"labels", low_high_none, 0, ZDIST_PR_LABELS, "[1.0,1.7)\u2581\u2588 [2.3,3.0]"},
    {"labels and border", low_high_none, 0, ZDIST_PR_LABELS | ZDIST_PR_BORDER,
     "[1.0,1.7)|\u2581\u2588 |[2.3,3.0]"},
    {"edge values without decimals", low_high_none, 0,
     ZDIST_PR_LABELS | ZDIST_PR_NODECIMAL | ZDIST_PR_NOBINRANGE, "1\u2581\u2588 3"},
    {"decimals without labels", low_high_none, 0, ZDIST_PR_NODECIMAL | ZDIST_PR_PERCENT,
     "\u2581\u2588 "},
    {"occupancy in percent", fill, 10, FILL_OPTS,
     "[0.0,10.0)%|\u2588 \u2583  \u2585   \u2583|[90.0,100.0]%"},
    {"occupancy in whole percent", fill, 10, FILL_OPTS | ZDIST_PR_NODECIMAL,
     "[0,10)%|\u2588 \u2583  \u2585   \u2583|[90,100]%"},
    {"occupancy edges in percent", fill, 10,
     ZDIST_PR_LABELS | ZDIST_PR_NOBINRANGE | ZDIST_PR_PERCENT | ZDIST_PR_100X,
     "0.0%\u2588 \u2583  \u2585   \u2583100.0%"},
    {"labels of one entry", {{5, 3}}, 0, ZDIST_PR_LABELS, "[5.0,5.0)\u2588[5.0,5.0]"},
};

class ZDistPrTest : public ::testing::TestWithParam<PrCase> {};

TEST_P(ZDistPrTest, RendersTheHistogram)
{
    const PrCase &c = GetParam();
    Dist d(c.points);
    EXPECT_EQ(d.pr(c.bins, c.opt), c.text);
    // Printing bins a copy: the distribution itself is unchanged.
    EXPECT_EQ(d.points(), c.points);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZDistPrTest, ::testing::ValuesIn(pr_cases),
                         [](const ::testing::TestParamInfo<PrCase> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; p++) {
                                 name += g_ascii_isalnum(*p) ? *p : '_';
                             }
                             return name;
                         });

} // namespace
