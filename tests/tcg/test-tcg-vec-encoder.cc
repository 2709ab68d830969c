// The vector ops' x86-64 encodings, read back by the binutils disassembler:
// every op row, with and without AVX2 where the choice depends on it, the
// broadcasts and the vector constants.
#include "util/osdep.h"

#include "tcg/i386/tcg-encoder.h"
#include "tcg/i386/tcg-host-probe.h"
#include "tcg/tcg-code-buffer.h"

#include <algorithm>
#include <ostream>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host-code.h"
#include "x86-disassembler.h"

namespace {

// Emits vector instructions into a buffer, disassembles the bytes and compares the text with the
// expected assembly. SetUp points the context's code pointers at the buffer, vop() or
// tcg_out_movi() appends code at the cursor, and text() decodes everything from the start up to
// the cursor. The feature mask decides between AVX2 and plain AVX forms, so it has to be set
// before anything is emitted. Emitted code is never run, so the buffer needs no execute
// permission.
constexpr size_t BUF_SIZE = 64 * 1024;
constexpr TCGReg X1 = TCG_REG_XMM1, X2 = TCG_REG_XMM2, X3 = TCG_REG_XMM3, X4 = TCG_REG_XMM4;
// Registers 8 to 15 need extension bits in the instruction prefix, so rows using these cover
// encodings that the low registers do not reach.
constexpr TCGReg X9 = TCG_REG_XMM9, X10 = TCG_REG_XMM10, X15 = TCG_REG_XMM15;

// Puts the separator only between items, so two instructions give "a; b" and a single one stands
// alone. Expected texts for several instructions are written in this form.
std::string join(const std::vector<std::string> &v)
{
    std::string out;
    for (const auto &s : v) {
        out += (out.empty() ? "" : "; ") + s;
    }
    return out;
}

// Owns the buffer, the context and the disassembler for one test, and publishes the context
// through the global tcg_ctx for as long as that test runs.
class VecEncoderTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        void *p = mmap(nullptr, BUF_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        buf_ = static_cast<uint8_t *>(p);
        ctx_ = std::make_unique<TCGContext>();
        s = ctx_.get();
        tcg_ctx = s;
        // The feature flags, as the probe finds them.
        tcg_host_init(s);
        // Rows for plain AVX need this too: they get their forms by masking AVX2 out of what the
        // host has. A skip here leaves the code pointers unset, but the test body does not run;
        // TearDown still does.
        if (!host_has_avx2) {
            GTEST_SKIP() << "the host has no AVX2";
        }
        // Start and cursor begin at the same address, so size() counts only what the test emits.
        s->code_start = s->code_cursor = buf_;
        s->code_gen_highwater = buf_ + BUF_SIZE - 1024;
    }
    void TearDown() override
    {
        // The mask is set without reference to a context, so a test that narrowed it would affect
        // the next one if it were not restored.
        tcg_host_features_mask_for_testing(TCG_HOST_ALL);
        for (TCGArenaChunk *list : {s->arena_chunks, s->arena_large}) {
            while (list) {
                // The link is read before the chunk is freed, because it lives inside the chunk.
                // Both lists hang off the context, so they are emptied while ctx_ still exists.
                TCGArenaChunk *next = list->next;
                g_free(list);
                list = next;
            }
        }
        // The context is destroyed with the fixture, and the global pointer must not outlive it.
        tcg_ctx = nullptr;
        munmap(buf_, BUF_SIZE);
    }
    size_t size() const { return size_t(s->code_cursor - s->code_start); }
    // Decodes from the start of the buffer each time, so the result covers every instruction
    // emitted since the pointers were last reset.
    std::string text() { return join(dis_.run(s->code_start, size())); }

    // Borrowed from ctx_, which owns the context.
    TCGContext *s = nullptr;
    uint8_t *buf_ = nullptr;
    std::unique_ptr<TCGContext> ctx_;
    Disassembler dis_;
};

// One vector op as the allocator hands it to the backend: in an argument
// array of the fixed size ops have, which the backend may read past the op's
// own arguments.
void vop(TCGContext *s, TCGOpcode opc, TCGType type, unsigned vece, std::vector<TCGArg> args)
{
    // Unused entries are zero. Callers pass at most MAX_OPC_PARAM arguments, which is the size of
    // this array.
    TCGArg padded[MAX_OPC_PARAM] = {};
    std::copy(args.begin(), args.end(), padded);
    // No argument is marked as a constant. Shift counts, conditions and shuffle masks are simply
    // passed as values in the argument array.
    int const_args[8] = {};
    // The backend takes the vector length as a distance from the 64-bit type, so V64 is passed as
    // 0.
    tcg_out_vec_op(s, opc, type - TCG_TYPE_V64, vece, padded, const_args);
}

// One row of the encoding table: what to emit, under which features, and how it should read back.
struct VecCase {
    const char *name;
    // False masks AVX2 out for this row, so the backend has to fall back to AVX instructions.
    bool avx2;
    // May emit several ops; their instructions are then joined with "; " in the expected text.
    std::function<void(TCGContext *)> emit;
    const char *text;
};

const TCGType V64 = TCG_TYPE_V64, V128 = TCG_TYPE_V128, V256 = TCG_TYPE_V256;

// The rows show how operand size picks the register: V64 and V128 both use xmm, and V256 uses ymm.
// Two ops ignore the requested size, as their names say: psrldq stays at 128 bits even for V256,
// and vperm2i128 is 256 bits even for V128.
const VecCase vec_cases[] = {
    {"add8", true, [](TCGContext *s) { vop(s, INDEX_op_add_vec, V128, MO_8, {X1, X2, X3}); },
     "vpaddb xmm1,xmm2,xmm3"},
    {"add16_v64", true, [](TCGContext *s) { vop(s, INDEX_op_add_vec, V64, MO_16, {X1, X2, X3}); },
     "vpaddw xmm1,xmm2,xmm3"},
    {"add32_256", true, [](TCGContext *s) { vop(s, INDEX_op_add_vec, V256, MO_32, {X1, X2, X3}); },
     "vpaddd ymm1,ymm2,ymm3"},
    {"add64_high_regs", true,
     [](TCGContext *s) { vop(s, INDEX_op_add_vec, V256, MO_64, {X9, X10, X15}); },
     "vpaddq ymm9,ymm10,ymm15"},
    {"sub8", true, [](TCGContext *s) { vop(s, INDEX_op_sub_vec, V128, MO_8, {X1, X2, X3}); },
     "vpsubb xmm1,xmm2,xmm3"},
    {"sub16", true, [](TCGContext *s) { vop(s, INDEX_op_sub_vec, V128, MO_16, {X1, X2, X3}); },
     "vpsubw xmm1,xmm2,xmm3"},
    {"sub32", true, [](TCGContext *s) { vop(s, INDEX_op_sub_vec, V128, MO_32, {X1, X2, X3}); },
     "vpsubd xmm1,xmm2,xmm3"},
    {"sub64", true, [](TCGContext *s) { vop(s, INDEX_op_sub_vec, V256, MO_64, {X1, X2, X3}); },
     "vpsubq ymm1,ymm2,ymm3"},
    {"mul16", true, [](TCGContext *s) { vop(s, INDEX_op_mul_vec, V128, MO_16, {X1, X2, X3}); },
     "vpmullw xmm1,xmm2,xmm3"},
    {"mul32_256", true, [](TCGContext *s) { vop(s, INDEX_op_mul_vec, V256, MO_32, {X1, X2, X3}); },
     "vpmulld ymm1,ymm2,ymm3"},
    {"and", true, [](TCGContext *s) { vop(s, INDEX_op_and_vec, V128, 0, {X1, X2, X3}); },
     "vpand xmm1,xmm2,xmm3"},
    {"or_256", true, [](TCGContext *s) { vop(s, INDEX_op_or_vec, V256, 0, {X1, X2, X3}); },
     "vpor ymm1,ymm2,ymm3"},
    {"xor", true, [](TCGContext *s) { vop(s, INDEX_op_xor_vec, V128, 0, {X1, X2, X3}); },
     "vpxor xmm1,xmm2,xmm3"},
    // a0 = a1 & ~a2: the complemented operand is the first source.
    {"andc", true, [](TCGContext *s) { vop(s, INDEX_op_andc_vec, V128, 0, {X1, X2, X3}); },
     "vpandn xmm1,xmm3,xmm2"},
    {"cmpeq8", true,
     [](TCGContext *s) { vop(s, INDEX_op_cmp_vec, V128, MO_8, {X1, X2, X3, TCG_COND_EQ}); },
     "vpcmpeqb xmm1,xmm2,xmm3"},
    {"cmpeq16", true,
     [](TCGContext *s) { vop(s, INDEX_op_cmp_vec, V128, MO_16, {X1, X2, X3, TCG_COND_EQ}); },
     "vpcmpeqw xmm1,xmm2,xmm3"},
    {"cmpeq32", true,
     [](TCGContext *s) { vop(s, INDEX_op_cmp_vec, V128, MO_32, {X1, X2, X3, TCG_COND_EQ}); },
     "vpcmpeqd xmm1,xmm2,xmm3"},
    {"cmpeq64", true,
     [](TCGContext *s) { vop(s, INDEX_op_cmp_vec, V256, MO_64, {X1, X2, X3, TCG_COND_EQ}); },
     "vpcmpeqq ymm1,ymm2,ymm3"},
    {"cmpgt8", true,
     [](TCGContext *s) { vop(s, INDEX_op_cmp_vec, V128, MO_8, {X1, X2, X3, TCG_COND_GT}); },
     "vpcmpgtb xmm1,xmm2,xmm3"},
    {"cmpgt16", true,
     [](TCGContext *s) { vop(s, INDEX_op_cmp_vec, V128, MO_16, {X1, X2, X3, TCG_COND_GT}); },
     "vpcmpgtw xmm1,xmm2,xmm3"},
    {"cmpgt32", true,
     [](TCGContext *s) { vop(s, INDEX_op_cmp_vec, V128, MO_32, {X1, X2, X3, TCG_COND_GT}); },
     "vpcmpgtd xmm1,xmm2,xmm3"},
    {"cmpgt64", true,
     [](TCGContext *s) { vop(s, INDEX_op_cmp_vec, V128, MO_64, {X1, X2, X3, TCG_COND_GT}); },
     "vpcmpgtq xmm1,xmm2,xmm3"},
    {"punpckl", true,
     [](TCGContext *s) {
         // v runs through the element sizes from 8 to 64 bits, giving the bw, wd, dq and qdq forms
         // in that order.
         for (unsigned v = 0; v < 4; v++) {
             vop(s, INDEX_op_x86_punpckl_vec, V128, v, {X1, X2, X3});
         }
     },
     "vpunpcklbw xmm1,xmm2,xmm3; vpunpcklwd xmm1,xmm2,xmm3; vpunpckldq xmm1,xmm2,xmm3; "
     "vpunpcklqdq xmm1,xmm2,xmm3"},
    {"punpckh_256", true,
     [](TCGContext *s) {
         for (unsigned v = 0; v < 4; v++) {
             vop(s, INDEX_op_x86_punpckh_vec, V256, v, {X1, X2, X3});
         }
     },
     "vpunpckhbw ymm1,ymm2,ymm3; vpunpckhwd ymm1,ymm2,ymm3; vpunpckhdq ymm1,ymm2,ymm3; "
     "vpunpckhqdq ymm1,ymm2,ymm3"},
    {"pack", true,
     [](TCGContext *s) {
         // The element size names the narrower result, not the source: MO_8 packs words into bytes
         // (wb) and MO_16 packs dwords into words (dw).
         vop(s, INDEX_op_x86_packss_vec, V128, MO_8, {X1, X2, X3});
         vop(s, INDEX_op_x86_packss_vec, V128, MO_16, {X1, X2, X3});
         vop(s, INDEX_op_x86_packus_vec, V128, MO_8, {X1, X2, X3});
         vop(s, INDEX_op_x86_packus_vec, V256, MO_16, {X1, X2, X3});
     },
     "vpacksswb xmm1,xmm2,xmm3; vpackssdw xmm1,xmm2,xmm3; vpackuswb xmm1,xmm2,xmm3; "
     "vpackusdw ymm1,ymm2,ymm3"},
    {"shifts_by_immediate", true,
     [](TCGContext *s) {
         // The counts include the largest useful ones, such as 31 for 32-bit and 63 for 64-bit
         // elements, to check that the immediate byte is passed through unchanged.
         vop(s, INDEX_op_shli_vec, V128, MO_16, {X1, X2, 3});
         vop(s, INDEX_op_shli_vec, V256, MO_32, {X1, X2, 31});
         vop(s, INDEX_op_shli_vec, V128, MO_64, {X9, X10, 63});
         vop(s, INDEX_op_shri_vec, V128, MO_16, {X1, X2, 15});
         vop(s, INDEX_op_shri_vec, V128, MO_32, {X1, X2, 1});
         vop(s, INDEX_op_shri_vec, V256, MO_64, {X1, X2, 40});
         vop(s, INDEX_op_sari_vec, V128, MO_16, {X1, X2, 9});
         // A count equal to the element width is legal for this arithmetic shift: the CPU then
         // fills each element with copies of its sign bit.
         vop(s, INDEX_op_sari_vec, V256, MO_32, {X1, X2, 32});
     },
     "vpsllw xmm1,xmm2,0x3; vpslld ymm1,ymm2,0x1f; vpsllq xmm9,xmm10,0x3f; "
     "vpsrlw xmm1,xmm2,0xf; vpsrld xmm1,xmm2,0x1; vpsrlq ymm1,ymm2,0x28; "
     "vpsraw xmm1,xmm2,0x9; vpsrad ymm1,ymm2,0x20"},
    {"psrldq_never_256", true,
     [](TCGContext *s) { vop(s, INDEX_op_x86_psrldq_vec, V256, 0, {X1, X2, 8}); },
     "vpsrldq xmm1,xmm2,0x8"},
    {"shufps", true,
     [](TCGContext *s) { vop(s, INDEX_op_x86_shufps_vec, V128, 0, {X1, X2, X3, 0x44}); },
     "vshufps xmm1,xmm2,xmm3,0x44"},
    {"blendw", true,
     [](TCGContext *s) { vop(s, INDEX_op_x86_blend_vec, V128, MO_16, {X1, X2, X3, 0xaa}); },
     "vpblendw xmm1,xmm2,xmm3,0xaa"},
    {"blendd_avx2", true,
     [](TCGContext *s) { vop(s, INDEX_op_x86_blend_vec, V256, MO_32, {X1, X2, X3, 0xaa}); },
     "vpblendd ymm1,ymm2,ymm3,0xaa"},
    {"blendps_avx", false,
     [](TCGContext *s) { vop(s, INDEX_op_x86_blend_vec, V128, MO_32, {X1, X2, X3, 0x0a}); },
     "vblendps xmm1,xmm2,xmm3,0xa"},
    {"vperm2i128_always_256", true,
     [](TCGContext *s) { vop(s, INDEX_op_x86_vperm2i128_vec, V128, 0, {X1, X2, X3, 0x21}); },
     "vperm2i128 ymm1,ymm2,ymm3,0x21"},
    {"vpblendvb", true,
     [](TCGContext *s) { vop(s, INDEX_op_x86_vpblendvb_vec, V128, 0, {X1, X2, X3, X4}); },
     "vpblendvb xmm1,xmm2,xmm3,xmm4"},
    {"ld_st", true,
     [](TCGContext *s) {
         vop(s, INDEX_op_ld_vec, V128, 0, {X1, TCG_REG_R14, 0x40});
         // A 64-bit store has to use vmovq, because a full xmm store would write eight bytes
         // beyond the value.
         vop(s, INDEX_op_st_vec, V64, 0, {X2, TCG_REG_R14, 0x48});
         // The offset 0x100 does not fit a signed 8-bit displacement, so this row covers the
         // 32-bit form as well as a high register.
         vop(s, INDEX_op_st_vec, V256, 0, {X9, TCG_REG_EBP, 0x100});
     },
     "vmovdqu xmm1,XMMWORD PTR [r14+0x40]; vmovq QWORD PTR [r14+0x48],xmm2; "
     "vmovdqu YMMWORD PTR [rbp+0x100],ymm9"},
    {"dup_avx2", true,
     [](TCGContext *s) {
         // Odd sizes use V256 and even ones V128, so four ops cover every element size and both
         // lengths. The source is an xmm register in each case, since only its lowest element is
         // read.
         for (unsigned v = 0; v < 4; v++) {
             vop(s, INDEX_op_dup_vec, v & 1 ? V256 : V128, v, {X1, X2});
         }
     },
     "vpbroadcastb xmm1,xmm2; vpbroadcastw ymm1,xmm2; vpbroadcastd xmm1,xmm2; "
     "vpbroadcastq ymm1,xmm2"},
    {"dup_avx_bytes", false, [](TCGContext *s) { vop(s, INDEX_op_dup_vec, V128, MO_8, {X1, X2}); },
     "vpunpcklbw xmm1,xmm2,xmm2; vpunpcklwd xmm1,xmm1,xmm1; vpshufd xmm1,xmm1,0x0"},
    {"dup_avx_words", false, [](TCGContext *s) { vop(s, INDEX_op_dup_vec, V64, MO_16, {X1, X2}); },
     "vpunpcklwd xmm1,xmm2,xmm2; vpshufd xmm1,xmm1,0x0"},
    {"dup_avx_dwords", false, [](TCGContext *s) { vop(s, INDEX_op_dup_vec, V128, MO_32, {X1, X2}); },
     "vpshufd xmm1,xmm2,0x0"},
    {"dup_avx_qwords", false, [](TCGContext *s) { vop(s, INDEX_op_dup_vec, V128, MO_64, {X1, X2}); },
     "vpunpcklqdq xmm1,xmm2,xmm2"},
    {"const_zero_clears_all", true,
     [](TCGContext *s) { tcg_out_movi(s, TCG_TYPE_V256, X1, 0); }, "vpxor xmm1,xmm1,xmm1"},
    {"const_ones", true,
     [](TCGContext *s) {
         // Comparing a register with itself sets every bit whatever it held before, so no constant
         // has to be loaded. The 256-bit type needs the ymm form here, while for zero an xmm vpxor
         // is enough because it also clears the upper half.
         tcg_out_movi(s, TCG_TYPE_V256, X1, -1);
         tcg_out_movi(s, TCG_TYPE_V128, X9, -1);
     },
     "vpcmpeqb ymm1,ymm1,ymm1; vpcmpeqb xmm9,xmm9,xmm9"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// the raw bytes of the struct.
void PrintTo(const VecCase &c, std::ostream *os)
{
    *os << c.name;
}

class VecEncodingTest : public VecEncoderTest, public ::testing::WithParamInterface<VecCase> {};

TEST_P(VecEncodingTest, DisassemblesAsExpected)
{
    const VecCase &c = GetParam();
    // Has to come before emit, because the backend chooses its instructions from the masked
    // features while emitting.
    tcg_host_features_mask_for_testing(c.avx2 ? TCG_HOST_ALL : TCG_HOST_ALL & ~TCG_HOST_AVX2);
    c.emit(s);
    EXPECT_EQ(text(), c.text) << hex(s->code_start, size());
}

// The row name becomes part of the test name, so names have to be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ops, VecEncodingTest, ::testing::ValuesIn(vec_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Other constants come from the pool, RIP-relative; the instruction's
// form depends on the width and on AVX2.
TEST_F(VecEncoderTest, PooledConstantsPerWidthAndFeature)
{
    struct {
        uint32_t features;
        TCGType type;
        const char *mnemonic;
    } cases[] = {
        {TCG_HOST_ALL, TCG_TYPE_V128, "vpbroadcastq xmm1,QWORD PTR"},
        {TCG_HOST_ALL, TCG_TYPE_V256, "vpbroadcastq ymm1,QWORD PTR"},
        {TCG_HOST_ALL, TCG_TYPE_V64, "vmovq xmm1,QWORD PTR"},
        {TCG_HOST_ALL & ~TCG_HOST_AVX2, TCG_TYPE_V128, "vmovddup xmm1,QWORD PTR"},
        // An integer constant bound for a vector register.
        {TCG_HOST_ALL, TCG_TYPE_I64, "vpbroadcastq xmm1,QWORD PTR"},
    };
    // Neither all zeros nor all ones, so the register-only shortcuts do not apply and the value
    // has to come from memory.
    const uint64_t value = 0x0001000100010001;
    for (const auto &c : cases) {
        tcg_host_features_mask_for_testing(c.features);
        // Each case starts from an empty buffer, an empty pool and no data address, so nothing is
        // left over from the previous case.
        s->code_start = s->code_cursor = buf_;
        s->const_pool = nullptr;
        s->code_gen_data = nullptr;
        tcg_out_movi(s, c.type, X1, int64_t(value));
        // Taken before the pool is written, so it covers the load instruction alone. The pool step
        // then places the data and fills in the load's displacement.
        size_t code = size();
        ASSERT_TRUE(tcg_out_const_pool(s));
        ASSERT_NE(s->code_gen_data, nullptr);
        uint64_t word;
        memcpy(&word, s->code_gen_data, 8);
        EXPECT_EQ(word, value);
        char want[96];
        // RIP-relative addresses count from the end of the instruction. If the load took 9 bytes
        // and the data began at offset 16, the text would end in [rip+0x7].
        snprintf(want, sizeof(want), "%s [rip+0x%zx]", c.mnemonic,
                 size_t(s->code_gen_data - (s->code_start + code)));
        // Only the code bytes are decoded; the pool behind them is data and would come out as
        // meaningless instructions.
        EXPECT_EQ(join(dis_.run(s->code_start, code)), want);
    }
}

}  // namespace
