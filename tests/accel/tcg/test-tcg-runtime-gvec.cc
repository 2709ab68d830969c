// The out-of-line vector helpers called directly: worked values at the
// saturation and sign bounds, the tail clear up to maxsz and never beyond,
// the 8-byte operation, in-place use and the helper table rows.
#include "util/osdep.h"

#include "tcg/op-text.h"
#include "tcg/tcg-op-gvec.h"
#include "tcg/tcg-runtime-gvec.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Three 256-byte vectors with a guard after the destination.
struct alignas(16) Vectors {
    uint8_t d[256];
    uint8_t guard[32];
    uint8_t a[256];
    uint8_t b[256];
};

template <class E>
void fill(uint8_t *p, E v, size_t bytes = 256)
{
    for (size_t i = 0; i < bytes; i += sizeof(E)) {
        memcpy(p + i, &v, sizeof(E));
    }
}

template <class E>
E at(const uint8_t *p, size_t i)
{
    E v;
    memcpy(&v, p + i * sizeof(E), sizeof(E));
    return v;
}

struct SatCase {
    const char *name;
    void (*fn)(void *, void *, void *, uint32_t);
    int bytes;  // element size
    uint64_t x, y, want;
};

TEST(GvecHelpers, SaturationBounds)
{
    const SatCase cases[] = {
        {"ssadd8 100+100", helper_gvec_ssadd8, 1, 100, 100, 127},
        {"ssadd8 -100-100", helper_gvec_ssadd8, 1, uint8_t(-100), uint8_t(-100), 0x80},
        {"sssub8 -128-1", helper_gvec_sssub8, 1, 0x80, 1, 0x80},
        {"ssadd16 max+1", helper_gvec_ssadd16, 2, 0x7fff, 1, 0x7fff},
        {"sssub16 0-min", helper_gvec_sssub16, 2, 0, 0x8000, 0x7fff},
        {"ssadd32 max+1", helper_gvec_ssadd32, 4, 0x7fffffff, 1, 0x7fffffff},
        {"sssub32 min-1", helper_gvec_sssub32, 4, 0x80000000, 1, 0x80000000},
        {"ssadd64 min+min", helper_gvec_ssadd64, 8, 1ull << 63, 1ull << 63, 1ull << 63},
        {"sssub64 max-(-1)", helper_gvec_sssub64, 8, INT64_MAX, ~0ull, INT64_MAX},
        {"ssadd64 no overflow", helper_gvec_ssadd64, 8, ~0ull, 1, 0},
        {"usadd8 255+1", helper_gvec_usadd8, 1, 255, 1, 255},
        {"usadd16 0xffff+2", helper_gvec_usadd16, 2, 0xffff, 2, 0xffff},
        {"usadd32 wraps to max", helper_gvec_usadd32, 4, 0xfffffffe, 3, 0xffffffff},
        {"ussub8 1-2", helper_gvec_ussub8, 1, 1, 2, 0},
        {"ussub64 1-2", helper_gvec_ussub64, 8, 1, 2, 0},
        {"ussub32 3-2", helper_gvec_ussub32, 4, 3, 2, 1},
        {"lt32 -1<0", helper_gvec_lt32, 4, 0xffffffff, 0, 0xffffffff},
        {"ltu32 -1<0", helper_gvec_ltu32, 4, 0xffffffff, 0, 0},
        {"leu8 equal", helper_gvec_leu8, 1, 7, 7, 0xff},
        {"ne64", helper_gvec_ne64, 8, 1, 2, ~0ull},
    };
    for (const SatCase &c : cases) {
        Vectors v{};
        for (int i = 0; i < 256; i += c.bytes) {
            memcpy(v.a + i, &c.x, size_t(c.bytes));
            memcpy(v.b + i, &c.y, size_t(c.bytes));
        }
        c.fn(v.d, v.a, v.b, simd_desc_make(32, 32, 0));
        for (int i = 0; i < 32; i += c.bytes) {
            uint64_t got = 0;
            memcpy(&got, v.d + i, size_t(c.bytes));
            ASSERT_EQ(got, c.want) << c.name << " element at " << i;
        }
    }
}

TEST(GvecHelpers, TailIsClearedUpToMaxszOnly)
{
    Vectors v;
    memset(&v, 0x5a, sizeof(v));
    fill<uint8_t>(v.a, 0xff);
    fill<uint8_t>(v.b, 0x01);
    helper_gvec_add8(v.d, v.a, v.b, simd_desc_make(16, 32, 0));
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(v.d[i], 0) << i;  // 0xff + 0x01 wraps
    }
    for (int i = 16; i < 32; i++) {
        EXPECT_EQ(v.d[i], 0) << i;  // tail
    }
    for (int i = 32; i < 256; i++) {
        ASSERT_EQ(v.d[i], 0x5a) << i;
    }

    // The 8-byte operation with maxsz 8 stays inside its 8 bytes.
    memset(&v, 0x5a, sizeof(v));
    fill<uint8_t>(v.b, 3);
    helper_gvec_mul8(v.d, v.a, v.b, simd_desc_make(8, 8, 0));
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(v.d[i], uint8_t(0x5a * 3)) << i;
    }
    for (int i = 8; i < 256; i++) {
        ASSERT_EQ(v.d[i], 0x5a) << i;
    }
}

TEST(GvecHelpers, DuplicatesAndZero)
{
    Vectors v;
    memset(&v, 0x5a, sizeof(v));
    // A zero fills all of maxsz, whatever oprsz says.
    helper_gvec_dup32(v.d, simd_desc_make(8, 64, 0), 0);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(v.d[i], 0) << i;
    }
    EXPECT_EQ(v.d[64], 0x5a);

    helper_gvec_dup8(v.d, simd_desc_make(16, 16, 0), 0x1ab);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(v.d[i], 0xab) << i;
    }
    helper_gvec_dup16(v.d, simd_desc_make(16, 16, 0), 0xf1234);
    EXPECT_EQ(at<uint16_t>(v.d, 7), 0x1234);
    helper_gvec_dup64(v.d, simd_desc_make(24, 32, 0), 0x0102030405060708);
    EXPECT_EQ(at<uint64_t>(v.d, 2), 0x0102030405060708u);
    EXPECT_EQ(at<uint64_t>(v.d, 3), 0u);
}

TEST(GvecHelpers, ShiftsAndScalarsAndInPlace)
{
    Vectors v{};
    fill<int16_t>(v.a, -3, 16);
    fill<int16_t>(v.a + 16, 5, 16);
    helper_gvec_sar16i(v.d, v.a, simd_desc_make(32, 32, 15));
    EXPECT_EQ(at<uint16_t>(v.d, 0), 0xffff);
    EXPECT_EQ(at<uint16_t>(v.d, 15), 0);

    fill<uint16_t>(v.a, 0x1234);
    helper_gvec_ands(v.d, v.a, 0x00ff00ff00ff00ff, simd_desc_make(16, 16, 0));
    EXPECT_EQ(at<uint16_t>(v.d, 3), 0x34);

    fill<uint32_t>(v.a, 7);
    helper_gvec_muls32(v.d, v.a, 0xffffffff00000003, simd_desc_make(16, 16, 0));
    EXPECT_EQ(at<uint32_t>(v.d, 1), 21u);

    fill<uint32_t>(v.a, 9);
    helper_gvec_neg32(v.a, v.a, simd_desc_make(32, 32, 0));
    EXPECT_EQ(at<uint32_t>(v.a, 7), uint32_t(-9));
}

TEST(GvecHelpers, EveryHelperIsInTheTable)
{
    // The call emitters reach the helpers through the table, which holds
    // each under its name with the no-globals flag.
    test_tcg_start();
    struct {
        void *fn;
        const char *name;
    } rows[] = {
        {reinterpret_cast<void *>(&helper_gvec_add8), "gvec_add8"},
        {reinterpret_cast<void *>(&helper_gvec_leu64), "gvec_leu64"},
        {reinterpret_cast<void *>(&helper_gvec_ors), "gvec_ors"},
        {reinterpret_cast<void *>(&helper_gvec_dup64), "gvec_dup64"},
        {reinterpret_cast<void *>(&helper_gvec_sar64i), "gvec_sar64i"},
    };
    for (const auto &r : rows) {
        EXPECT_STREQ(tcg_helper_name(tcg_ctx, r.fn), r.name);
    }
    const TestGlobals &g = test_tcg_start();
    (void)g;
    tcg_gen_gvec_3_ool(0, 16, 32, 16, 16, 0, gen_helper_gvec_add8);
    TCGOp *call = tcg_ctx->op_list.last;
    ASSERT_EQ(call->opc, INDEX_op_call);
    EXPECT_EQ(call->args[TCGOP_CALLI(call) + 1], TCGArg(HELPER_NO_GLOBALS));
}

}  // namespace
