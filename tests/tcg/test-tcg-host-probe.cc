// The host feature probe: made-up processors for the corner cases, and the
// kernel's view of this host's processor as the outside truth.
#include "util/osdep.h"

#include "tcg/i386/tcg-host-probe.h"

#include "tcg/i386/tcg-target.h"
#include "tcg/tcg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

// A processor described by its answers to the leaves the probe reads.
struct FakeCpu {
    uint32_t max_leaf;
    uint32_t leaf1_ecx;
    uint32_t leaf7_ebx;
    uint32_t max_ext_leaf;
    uint32_t ext1_ecx;
    uint64_t xcr0;
};

const FakeCpu *fake;
bool xgetbv_called;

CpuidRegs fake_cpuid(uint32_t leaf, uint32_t subleaf)
{
    CpuidRegs r{};
    if (leaf == 0) {
        r.eax = fake->max_leaf;
    } else if (leaf == 1 && fake->max_leaf >= 1) {
        r.ecx = fake->leaf1_ecx;
    } else if (leaf == 7 && subleaf == 0 && fake->max_leaf >= 7) {
        r.ebx = fake->leaf7_ebx;
    } else if (leaf == 0x80000000u) {
        r.eax = fake->max_ext_leaf;
    } else if (leaf == 0x80000001u && fake->max_ext_leaf >= 0x80000001u) {
        r.ecx = fake->ext1_ecx;
    } else if (leaf == 7) {
        // A processor without leaf 7 answers with the highest basic leaf's
        // data; make that look like every feature so that reading it
        // would show.
        r.ebx = ~0u;
    }
    return r;
}

uint64_t fake_xgetbv(uint32_t xcr)
{
    EXPECT_EQ(xcr, 0u);
    xgetbv_called = true;
    return fake->xcr0;
}

uint32_t probe(const FakeCpu &cpu)
{
    fake = &cpu;
    xgetbv_called = false;
    TCGHostCpuidOps ops = {fake_cpuid, fake_xgetbv};
    return tcg_host_probe_features(&ops);
}

constexpr uint32_t ECX1_MOVBE = 1u << 22, ECX1_POPCNT = 1u << 23, ECX1_OSXSAVE = 1u << 27,
                   ECX1_AVX = 1u << 28;
constexpr uint32_t EBX7_BMI1 = 1u << 3, EBX7_AVX2 = 1u << 5, EBX7_BMI2 = 1u << 8;
constexpr uint32_t EXT1_LZCNT = 1u << 5;
constexpr uint32_t ALL_ECX1 = ECX1_MOVBE | ECX1_POPCNT | ECX1_OSXSAVE | ECX1_AVX;
constexpr uint32_t ALL_EBX7 = EBX7_BMI1 | EBX7_AVX2 | EBX7_BMI2;

TEST(HostProbe, MadeUpProcessors)
{
    struct {
        const char *name;
        FakeCpu cpu;
        uint32_t want;
    } cases[] = {
        {"everything", {0xd, ALL_ECX1, ALL_EBX7, 0x80000008u, EXT1_LZCNT, 0x7}, TCG_HOST_ALL},
        // Without leaf 7, BMI and AVX2 stay off even with AVX.
        {"no_leaf7", {0x6, ALL_ECX1, ALL_EBX7, 0x80000008u, EXT1_LZCNT, 0x7},
         TCG_HOST_LZCNT | TCG_HOST_POPCNT | TCG_HOST_MOVBE | TCG_HOST_AVX1},
        // The OS does not save the YMM state: no vector type at all.
        {"os_without_ymm", {0xd, ALL_ECX1, ALL_EBX7, 0x80000008u, EXT1_LZCNT, 0x3},
         TCG_HOST_ALL & ~(TCG_HOST_AVX1 | TCG_HOST_AVX2)},
        {"os_without_sse_state", {0xd, ALL_ECX1, ALL_EBX7, 0x80000008u, EXT1_LZCNT, 0x5},
         TCG_HOST_ALL & ~(TCG_HOST_AVX1 | TCG_HOST_AVX2)},
        // AVX bits without OSXSAVE count for nothing.
        {"no_osxsave", {0xd, ALL_ECX1 & ~ECX1_OSXSAVE, ALL_EBX7, 0x80000008u, EXT1_LZCNT, 0x7},
         TCG_HOST_ALL & ~(TCG_HOST_AVX1 | TCG_HOST_AVX2)},
        // AVX2 extends AVX: its bit without the AVX bit counts for nothing.
        {"avx2_without_avx", {0xd, ECX1_OSXSAVE, EBX7_AVX2, 0x80000000u, EXT1_LZCNT, 0x7}, 0},
        {"avx_and_avx2_only", {0xd, ECX1_OSXSAVE | ECX1_AVX, EBX7_AVX2, 0x80000000u, 0, 0x7},
         TCG_HOST_AVX1 | TCG_HOST_AVX2},
        {"avx_without_avx2", {0xd, ECX1_OSXSAVE | ECX1_AVX, 0, 0x80000000u, 0, 0x7},
         TCG_HOST_AVX1},
        // LZCNT lives in an extended leaf that may be absent.
        {"no_extended_leaf1", {0xd, 0, EBX7_BMI1, 0x80000000u, EXT1_LZCNT, 0}, TCG_HOST_BMI1},
        {"nothing", {0x0, ALL_ECX1, ALL_EBX7, 0x0, 0, 0x7}, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(probe(c.cpu), c.want) << c.name;
    }
}

TEST(HostProbe, XgetbvOnlyWithOsxsave)
{
    probe({0xd, ECX1_AVX, 0, 0x80000000u, 0, 0x7});
    EXPECT_FALSE(xgetbv_called);
    probe({0xd, ECX1_AVX | ECX1_OSXSAVE, 0, 0x80000000u, 0, 0x7});
    EXPECT_TRUE(xgetbv_called);
}

TEST(HostProbe, MaskRestrictsFlagsAndVectorRegisters)
{
    auto ctx = std::make_unique<TCGContext>();
    ctx->reserved_regs = ~0u;
    tcg_host_init(ctx.get());
    EXPECT_EQ(ctx->reserved_regs, 1u << TCG_REG_ESP);
    EXPECT_EQ(tcg_target_available_regs[TCG_TYPE_I64], 0xffffu);
    const uint32_t probed = tcg_host_probed_features();

    tcg_host_features_mask_for_testing(TCG_HOST_POPCNT);
    EXPECT_EQ(host_has_popcnt, bool(probed & TCG_HOST_POPCNT));
    EXPECT_FALSE(host_has_bmi1 || host_has_bmi2 || host_has_lzcnt || host_has_movbe);
    EXPECT_FALSE(host_has_avx1 || host_has_avx2);
    EXPECT_EQ(tcg_target_available_regs[TCG_TYPE_V128], 0u);
    EXPECT_EQ(tcg_target_available_regs[TCG_TYPE_V256], 0u);

    tcg_host_features_mask_for_testing(TCG_HOST_ALL);
    EXPECT_EQ(host_has_bmi1, bool(probed & TCG_HOST_BMI1));
    EXPECT_EQ(host_has_avx2, bool(probed & TCG_HOST_AVX2));
    EXPECT_EQ(tcg_target_available_regs[TCG_TYPE_V128],
              (probed & TCG_HOST_AVX1) ? 0xffff0000u : 0u);
}

// The kernel lists the features it found and lets programs use.
std::set<std::string> cpuinfo_flags()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::set<std::string> flags;
            for (std::string w; words >> w;) {
                flags.insert(w);
            }
            return flags;
        }
    }
    return {};
}

TEST(HostProbe, AgreesWithTheKernel)
{
    std::set<std::string> flags = cpuinfo_flags();
    if (flags.empty()) {
        GTEST_SKIP() << "no /proc/cpuinfo";
    }
    CpuidRegs (*cpuid)(uint32_t, uint32_t) = [](uint32_t leaf, uint32_t subleaf) {
        return host_cpuid(leaf, subleaf);
    };
    TCGHostCpuidOps ops = {cpuid, host_xgetbv};
    uint32_t f = tcg_host_probe_features(&ops);
    EXPECT_EQ(bool(f & TCG_HOST_BMI1), flags.count("bmi1") == 1);
    EXPECT_EQ(bool(f & TCG_HOST_BMI2), flags.count("bmi2") == 1);
    // The kernel names LZCNT "abm".
    EXPECT_EQ(bool(f & TCG_HOST_LZCNT), flags.count("abm") == 1);
    EXPECT_EQ(bool(f & TCG_HOST_POPCNT), flags.count("popcnt") == 1);
    EXPECT_EQ(bool(f & TCG_HOST_MOVBE), flags.count("movbe") == 1);
    EXPECT_EQ(bool(f & TCG_HOST_AVX1), flags.count("avx") == 1);
    EXPECT_EQ(bool(f & TCG_HOST_AVX2), flags.count("avx2") == 1);
}

}  // namespace
