// The x87 environment and state images (FNSTENV, FLDENV, FNSAVE, FRSTOR),
// FXSAVE and FXRSTOR, the XSAVE area with XCR0, MXCSR, the MMX tag switches
// and the reporting of pending exceptions at FWAIT, on the test machine's
// CPU state with its RAM as guest memory.
#include "util/osdep.h"

#include <setjmp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ios>

#include "hw/irq.h"
#include "hw/i386/pc.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-raise.h"

namespace {

// The address is a multiple of 64, which satisfies both FXSAVE (16) and XSAVE (64). Tests add
// small offsets to it to break one rule or the other.
constexpr uint32_t kImage = 0x9000;

// Builds an extended value from its raw halves, sign with exponent and significand, so that
// encodings no arithmetic would produce can be written too.
Float80 f80(uint16_t se, uint64_t sig)
{
    Float80 r{};
    r.significand = sig;
    r.sign_exponent = se;
    return r;
}

// The extended format stores its integer bit explicitly, as bit 63 of the significand. So 1.0 has
// that bit set along with the biased exponent 0x3fff.
const Float80 kOne = f80(0x3fff, 0x8000000000000000);
const Float80 kZero = f80(0, 0);
const Float80 kDenormal = f80(0, 0x0000000000001000);
// A nonzero exponent with the integer bit clear. It isn't a normal number, and the tag word has to
// class it as special although its exponent looks ordinary.
const Float80 kUnnormal = f80(0x4000, 0x4000000000000000);
const Float80 kInf = f80(0x7fff, 0x8000000000000000);

// Calls the helpers directly on the CPU state, without translated code. The registers are set by
// physical number and the images are checked byte by byte in RAM.
class FpuState : public ::testing::Test {
  protected:
    X86Machine m{16 << 20, "EPYC"};
    CPUX86State *env() { return m.env(); }
    CPUState *cs() { return m.cs(); }

    void SetUp() override
    {
        m.enter_protected(0x20000);
        helper_fninit(env());
        // The fill pattern is what untouched() looks for. It has to be written again before a test
        // checks a second image for gaps.
        memset(m.ram() + kImage, 0xa5, 4096);
    }

    // Gives the vector that fn raised, or -1 when it returned normally.
    template <class F> int raised(F &&fn) { return x86_raised(cs(), fn); }

    // Makes physical register p valid with value v.
    void set_phys(int p, Float80 v)
    {
        // TOP is left alone, so the register is ST0 only if p equals fptop. The tag 0 means valid.
        env()->fpregs[p].d = v;
        env()->fptags[p] = 0;
    }

    uint64_t read64(uint32_t a) { return m.read32(a) | uint64_t(m.read32(a + 4)) << 32; }
    void write64(uint32_t a, uint64_t v)
    {
        m.write32(a, uint32_t(v));
        m.write32(a + 4, uint32_t(v >> 32));
    }
    // Checks the half-open range from `from` up to but not including `to`. A store that happened
    // to write 0xa5 wouldn't be noticed.
    bool untouched(uint32_t from, uint32_t to)
    {
        for (uint32_t a = from; a < to; a++) {
            if (m.read8(a) != 0xa5) {
                return false;
            }
        }
        return true;
    }
    void enable_osxsave() { cpu_x86_update_cr4(env(), env()->cr[4] | X86_CR4_OSXSAVE); }
};

// ---- Environment ----

TEST_F(FpuState, EnvironmentTagWordClassifiesEachPhysicalRegister)
{
    // FNINIT empties all eight registers, and empty is 3 in each 2-bit tag. Reading 32 bits also
    // checks that the upper half of the field is zero.
    helper_fstenv(env(), kImage, 1);
    EXPECT_EQ(m.read32(kImage + 8), 0xffffu);

    // The stored tag is worked out from the value: 0 for a normal number, 1 for zero and 2 for the
    // special encodings, namely denormals, unnormals and infinities.
    struct Case {
        Float80 v;
        uint32_t tag;
    } cases[] = {{kOne, 0}, {kZero, 1}, {kDenormal, 2}, {kUnnormal, 2}, {kInf, 2}};
    for (const Case &c : cases) {
        helper_fninit(env());
        env()->fptop = 5; // the tag word is by physical register, not by ST(i)
        set_phys(2, c.v);
        helper_fstenv(env(), kImage, 1);
        // Register 2 owns bits 4 and 5. For zero, 0xffff loses 0x30 and gains 0x10, giving 0xffdf.
        // Had the tags followed the stack, TOP 5 would have moved the field elsewhere.
        EXPECT_EQ(m.read32(kImage + 8), (0xffffu & ~(3u << 4)) | (c.tag << 4));
    }
}

TEST_F(FpuState, EnvironmentLayouts)
{
    env()->fptop = 3;
    // The status word is kept without TOP, which is held in fptop. Storing it has to merge the
    // two: 0x4101 with 3 in bits 11 to 13 gives 0x5901.
    env()->fpus = 0x4101;
    helper_fldcw(env(), 0x0a7b);
    set_phys(3, kOne);
    helper_fstenv(env(), kImage, 1);
    // Register 3 is valid, so bits 6 and 7 of the tag word are clear: 0xff3f. The four zeros are
    // the instruction and operand pointer fields.
    const uint32_t want32[7] = {0x0a7b, 0x4101 | (3 << 11), 0xff3f, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 7; i++) {
        EXPECT_EQ(m.read32(kImage + 4 * i), want32[i]) << i;
    }
    EXPECT_TRUE(untouched(kImage + 28, kImage + 40));
    // The control word is left as it was (nothing becomes masked).
    EXPECT_EQ(env()->fpuc, 0x0a7b);

    memset(m.ram() + kImage, 0xa5, 64);
    helper_fstenv(env(), kImage, 0);
    // The 16-bit form has the same seven fields as words, so it ends after 14 bytes where the
    // 32-bit form takes 28.
    const uint16_t want16[7] = {0x0a7b, 0x4101 | (3 << 11), 0xff3f, 0, 0, 0, 0};
    for (uint32_t i = 0; i < 7; i++) {
        EXPECT_EQ(m.read16(kImage + 2 * i), want16[i]) << i;
    }
    EXPECT_TRUE(untouched(kImage + 14, kImage + 28));
}

TEST_F(FpuState, LoadEnvironment)
{
    m.write32(kImage, 0xffff0c7f); // upper halves are not read
    // Bits 11 to 13 hold 7. The load has to split them off into fptop and leave fpus without them,
    // the reverse of what the store does.
    m.write32(kImage + 4, 0x00003800);
    m.write32(kImage + 8, 0x0000fffe); // only physical register 0 "special": valid
    helper_fldenv(env(), kImage, 1);
    EXPECT_EQ(env()->fpuc, 0x0c7f);
    // Loading the control word also has to reconfigure the softfloat status, or later arithmetic
    // would use the old mode. In 0x0c7f the rounding field is 3, toward zero, and the precision
    // field is 0, which selects 32 here.
    EXPECT_EQ(env()->fpu_float_status.rounding_mode, float_round_to_zero);
    EXPECT_EQ(env()->fpu_float_status.extended_rounding_precision, 32);
    EXPECT_EQ(env()->fptop, 7u);
    EXPECT_EQ(env()->fpus, 0);
    EXPECT_EQ(env()->fptags[0], 0);
    EXPECT_EQ(env()->fptags[1], 1);
}

TEST_F(FpuState, SaveLeavesTheInitialisedStateAndRestoreBringsItBack)
{
    // With TOP at 6, registers 6 and 7 are ST0 and ST1, so they come first in the saved register
    // area.
    env()->fptop = 6;
    set_phys(6, kOne);
    set_phys(7, kDenormal);
    env()->fpus = 0x4000;
    helper_fldcw(env(), 0x0f7f);
    helper_fsave(env(), kImage, 1);
    EXPECT_EQ(env()->fpuc, 0x037f);
    EXPECT_EQ(env()->fptop, 0u);
    EXPECT_EQ(env()->fpus, 0);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(env()->fptags[i], 1);
    }
    EXPECT_EQ(env()->fpregs[6].d.significand, kOne.significand); // contents kept
    // Registers in stack order after the 28-byte environment.
    EXPECT_EQ(read64(kImage + 28), kOne.significand);
    EXPECT_EQ(m.read16(kImage + 36), kOne.sign_exponent);
    // Each register takes 10 bytes without padding, so ST1 begins at 28 + 10 = 38 and the eight of
    // them end at 108.
    EXPECT_EQ(read64(kImage + 38), kDenormal.significand);
    EXPECT_EQ(m.read16(kImage + 46), 0);
    EXPECT_TRUE(untouched(kImage + 108, kImage + 120));

    // Changing the register first means that finding 1.0 in it afterwards shows it came from the
    // image.
    env()->fpregs[6].d = kZero;
    helper_frstor(env(), kImage, 1);
    EXPECT_EQ(env()->fpuc, 0x0f7f);
    // TOP has to be restored before the registers are placed, since the first value in the image
    // belongs to ST0, which is physical register 6 again only then.
    EXPECT_EQ(env()->fptop, 6u);
    EXPECT_EQ(env()->fpus, 0x4000);
    EXPECT_EQ(env()->fpregs[6].d.significand, kOne.significand);
    EXPECT_EQ(env()->fptags[6], 0);
    EXPECT_EQ(env()->fptags[5], 1);

    // The 16-bit layout puts the registers at 14.
    memset(m.ram() + kImage, 0xa5, 128);
    helper_fsave(env(), kImage, 0);
    EXPECT_EQ(read64(kImage + 14), kOne.significand);
    // The registers end at 14 + 80 = 94.
    EXPECT_TRUE(untouched(kImage + 94, kImage + 100));
}

TEST_F(FpuState, EmmsEmptiesEveryTag)
{
    // Entering MMX mode marks registers as in use, so the tag word is no longer all ones. This
    // gives EMMS something to undo.
    helper_enter_mmx(env());
    EXPECT_EQ(env()->fptop, 0u);
    helper_fstenv(env(), kImage, 1);
    EXPECT_NE(m.read32(kImage + 8), 0xffffu);
    helper_emms(env());
    helper_fstenv(env(), kImage, 1);
    EXPECT_EQ(m.read32(kImage + 8), 0xffffu);
}

// ---- FXSAVE ----

TEST_F(FpuState, FxsaveImage)
{
    cpu_x86_update_cr4(env(), env()->cr[4] | X86_CR4_OSFXSR);
    env()->fptop = 4;
    // With TOP at 4, physical register 0 is ST4 and register 4 is ST0. The tag and the register
    // slots therefore number them differently, which the checks below rely on.
    set_phys(0, kOne);
    set_phys(4, kInf);
    env()->fpus = 0x0004;
    helper_ldmxcsr(env(), 0x1fa5);
    for (int i = 0; i < 8; i++) {
        // Every half of every register gets its own value, so a swapped half or a wrong slot can't
        // go unnoticed.
        env()->xmm_regs[i].q[0] = 0x1111111111111111ull * uint64_t(i);
        env()->xmm_regs[i].q[1] = ~env()->xmm_regs[i].q[0];
    }
    helper_fxsave(env(), kImage);
    EXPECT_EQ(m.read16(kImage), 0x037f);
    EXPECT_EQ(m.read16(kImage + 2), 0x0004 | (4 << 11));
    // Bits 0 and 4 stand for physical registers 0 and 4.
    EXPECT_EQ(m.read16(kImage + 4), 0x0011); // abridged tag, then a zero byte
    EXPECT_EQ(m.read16(kImage + 6), 0xa5a5); // not written
    EXPECT_EQ(read64(kImage + 8), 0u);
    EXPECT_EQ(read64(kImage + 16), 0u);
    EXPECT_EQ(m.read32(kImage + 24), 0x1fa5u);
    // The mask of the MXCSR bits this CPU accepts, stored after MXCSR itself.
    EXPECT_EQ(m.read32(kImage + 28), 0x0000ffffu);
    // ST0 is physical register 4.
    EXPECT_EQ(read64(kImage + 32), kInf.significand);
    EXPECT_EQ(m.read16(kImage + 40), kInf.sign_exponent);
    EXPECT_TRUE(untouched(kImage + 42, kImage + 48));
    EXPECT_EQ(read64(kImage + 32 + 16 * 4), kOne.significand);
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_EQ(read64(kImage + 160 + 16 * i), env()->xmm_regs[i].q[0]);
        EXPECT_EQ(read64(kImage + 168 + 16 * i), env()->xmm_regs[i].q[1]);
    }
    // Eight XMM registers of 16 bytes from offset 160 end at 288. The space of the upper eight
    // stays unwritten outside 64-bit mode.
    EXPECT_TRUE(untouched(kImage + 288, kImage + 512));

    // And back.
    helper_fninit(env());
    // The state is cleared before the restore, so what is checked below has to come from the
    // image.
    helper_ldmxcsr(env(), 0x1f80);
    memset(static_cast<void *>(env()->xmm_regs), 0, sizeof(env()->xmm_regs));
    helper_fxrstor(env(), kImage);
    EXPECT_EQ(env()->fptop, 4u);
    EXPECT_EQ(env()->fptags[0], 0);
    EXPECT_EQ(env()->fptags[4], 0);
    EXPECT_EQ(env()->fptags[1], 1);
    EXPECT_EQ(env()->fpus, 0x0004);
    EXPECT_EQ(env()->mxcsr, 0x1fa5u);
    EXPECT_EQ(env()->xmm_regs[7].q[1], ~0x7777777777777777ull);
}

TEST_F(FpuState, FxsaveAbridgedTagIsByPhysicalRegister)
{
    for (uint32_t top : {0u, 3u, 7u}) {
        helper_fninit(env());
        env()->fptop = top;
        set_phys(0, kOne);
        helper_fxsave(env(), kImage);
        // Numbering by stack position would fail here: with TOP 3, register 0 is ST5 and would set
        // bit 5.
        EXPECT_EQ(m.read16(kImage + 4), 0x0001) << top;
    }
}

TEST_F(FpuState, FxsaveWithoutOsfxsrLeavesMxcsrAndXmmOut)
{
    helper_fxsave(env(), kImage);
    // The fixture starts with CR4.OSFXSR clear, and the image then has neither MXCSR with its mask
    // nor the XMM area.
    EXPECT_TRUE(untouched(kImage + 24, kImage + 32));
    EXPECT_TRUE(untouched(kImage + 160, kImage + 512));
}

TEST_F(FpuState, MisalignedFxsaveAndFxrstorRaiseGpFirst)
{
    EXPECT_EQ(raised([&] { helper_fxsave(env(), kImage + 8); }), X86_EXCP_GP);
    EXPECT_EQ(env()->error_code, 0);
    // The alignment check has to come before the first store. The range covers the whole image
    // that would have started at offset 8.
    EXPECT_TRUE(untouched(kImage, kImage + 600));
    EXPECT_EQ(raised([&] { helper_fxrstor(env(), kImage + 4); }), X86_EXCP_GP);
}

// ---- XSAVE ----

TEST_F(FpuState, XsaveNeedsOsxsaveBeforeAlignment)
{
    // The address is misaligned as well, so getting #UD shows which check comes first.
    EXPECT_EQ(raised([&] { helper_xsave(env(), kImage + 1, 3); }), X86_EXCP_UD);
    EXPECT_EQ(raised([&] { helper_xrstor(env(), kImage + 1, 3); }), X86_EXCP_UD);
    EXPECT_EQ(raised([&] { helper_xgetbv(env(), 0); }), X86_EXCP_UD);
    EXPECT_EQ(raised([&] { helper_xsetbv(env(), 0, 1); }), X86_EXCP_UD);
    enable_osxsave();
    // An offset of 32 would be enough for FXSAVE, but XSAVE needs 64-byte alignment.
    EXPECT_EQ(raised([&] { helper_xsave(env(), kImage + 32, 3); }), X86_EXCP_GP);
    EXPECT_TRUE(untouched(kImage, kImage + 1024));
}

TEST_F(FpuState, XsaveWritesOnlyWhatXcr0Allows)
{
    enable_osxsave();
    // The header field at 512 is updated, not overwritten. Components 0 and 1 are requested but
    // XCR0 allows just 0, so bit 0 is set and the other bits keep what is placed here: 0x6 becomes
    // 0x7.
    write64(kImage + 512, 0xf0f0000000000000ull | 0x6);
    set_phys(0, kOne);
    helper_xsave(env(), kImage, 3); // xcr0 = 1 after reset
    EXPECT_EQ(m.read16(kImage), 0x037f);
    EXPECT_TRUE(untouched(kImage + 24, kImage + 32)); // no MXCSR
    EXPECT_TRUE(untouched(kImage + 160, kImage + 512));
    EXPECT_EQ(read64(kImage + 512), 0xf0f0000000000000ull | 0x7);
}

TEST_F(FpuState, XsaveoptStillWritesMxcsr)
{
    enable_osxsave();
    ASSERT_EQ(raised([&] { helper_xsetbv(env(), 0, 3); }), -1);
    write64(kImage + 512, 0);
    // Only the SSE component is requested. MXCSR at 24 and its mask at 28 go with it, while the
    // x87 fields before them stay as they were.
    helper_xsaveopt(env(), kImage, 2);
    EXPECT_EQ(m.read32(kImage + 24), 0x1f80u);
    EXPECT_EQ(m.read32(kImage + 28), 0xffffu);
    EXPECT_TRUE(untouched(kImage, kImage + 24));
    EXPECT_EQ(read64(kImage + 512), 2u);
}

TEST_F(FpuState, XrstorHeaderRulesRaiseGpAndChangeNothing)
{
    enable_osxsave();
    ASSERT_EQ(raised([&] { helper_xsetbv(env(), 0, 3); }), -1);
    // Clears the header too, since the fill pattern would break its rules in several places at
    // once and hide which one raised the fault.
    memset(m.ram() + kImage, 0, 1024);
    struct Header {
        uint64_t bv, comp, reserved;
    } bad[] = {{1ull << 63 | 1, 0, 0}, {1 | 4, 0, 0}, {1, 1, 0}, {1, 0, 1}};
    set_phys(3, kOne);
    for (const Header &h : bad) {
        write64(kImage + 512, h.bv);
        write64(kImage + 520, h.comp);
        write64(kImage + 528, h.reserved);
        EXPECT_EQ(raised([&] { helper_xrstor(env(), kImage, 3); }), X86_EXCP_GP);
        // The image's x87 part is all zeros, so a restore that began before the header was checked
        // would have emptied register 3.
        EXPECT_EQ(env()->fptags[3], 0);
        EXPECT_EQ(env()->fpregs[3].d.significand, kOne.significand);
    }
}

TEST_F(FpuState, XrstorOfComponentsNotInTheImageInitialisesThem)
{
    enable_osxsave();
    ASSERT_EQ(raised([&] { helper_xsetbv(env(), 0, 3); }), -1);
    memset(m.ram() + kImage, 0, 1024);
    // MXCSR is taken from the image even though the header marks the SSE component as absent. The
    // XMM registers, in contrast, are zeroed.
    m.write32(kImage + 24, 0x9fc0);
    set_phys(3, kOne);
    env()->fptop = 2;
    env()->xmm_regs[5].q[1] = 77;
    helper_xrstor(env(), kImage, 3); // XSTATE_BV 0
    EXPECT_EQ(env()->mxcsr, 0x9fc0u);
    EXPECT_EQ(env()->xmm_regs[5].q[1], 0u);
    EXPECT_EQ(env()->fpregs[3].d.significand, 0u);
    EXPECT_EQ(env()->fptags[3], 1);
    EXPECT_EQ(env()->fptop, 0u);
    EXPECT_EQ(env()->fpuc, 0x037f);

    // With both components in the image they are read from it.
    write64(kImage + 512, 3);
    m.write16(kImage, 0x0b7f);
    // The tag byte 0x80 marks physical register 7 as valid. The status word in the image is zero,
    // so TOP is 0 and that register is ST7, in the slot at 32 + 16 * 7.
    m.write16(kImage + 4, 0x80);
    write64(kImage + 32 + 16 * 7, kOne.significand);
    m.write16(kImage + 40 + 16 * 7, kOne.sign_exponent);
    write64(kImage + 160 + 16 * 2, 0x1234);
    helper_xrstor(env(), kImage, 3);
    EXPECT_EQ(env()->fpuc, 0x0b7f);
    EXPECT_EQ(env()->fpu_float_status.rounding_mode, float_round_up);
    EXPECT_EQ(env()->fptags[7], 0);
    EXPECT_EQ(env()->fpregs[7].d.significand, kOne.significand);
    EXPECT_EQ(env()->xmm_regs[2].q[0], 0x1234u);
}

TEST_F(FpuState, XsetbvRules)
{
    enable_osxsave();
    struct Case {
        uint32_t ecx;
        uint64_t value;
        int vector;
    } cases[] = {
        {0, 0x0, X86_EXCP_GP},         // x87 is required
        {0, 0x2, X86_EXCP_GP},         //
        {0, 0x9, X86_EXCP_GP},         // bound registers without their configuration
        {0, 1ull << 40, X86_EXCP_GP},  // not offered by CPUID leaf 0xD
        {1, 0x1, X86_EXCP_GP},         // only XCR0 exists
        {0, 0x3, -1},
        {0, 0x1, -1},
    };
    // The cases build on each other, as an accepted value stays in XCR0 for the next one. A
    // rejected write has to leave the register at its previous value.
    for (const Case &c : cases) {
        uint64_t before = env()->xcr0;
        EXPECT_EQ(raised([&] { helper_xsetbv(env(), c.ecx, c.value); }), c.vector)
            << std::hex << c.value;
        EXPECT_EQ(env()->xcr0, c.vector < 0 ? c.value : before);
    }
    EXPECT_EQ(raised([&] { helper_xgetbv(env(), 2); }), X86_EXCP_GP);
    // The last accepted case wrote 1.
    EXPECT_EQ(helper_xgetbv(env(), 0), 1u);
}

TEST_F(FpuState, XgetbvOneNeedsTheFeature)
{
    enable_osxsave();
    env()->features[FEAT_D_1_EAX] |= CPUID_XSAVE_XGETBV1;
    ASSERT_EQ(raised([&] { helper_xsetbv(env(), 0, 3); }), -1);
    // Index 1 is legal only with the CPUID feature. The result expected is 3, both of the
    // components enabled above.
    EXPECT_EQ(helper_xgetbv(env(), 1), 3u);
    env()->features[FEAT_D_1_EAX] &= ~CPUID_XSAVE_XGETBV1;
    EXPECT_EQ(raised([&] { helper_xgetbv(env(), 1); }), X86_EXCP_GP);
}

// ---- MXCSR ----

TEST_F(FpuState, MxcsrConfiguresOnlyTheSseStatus)
{
    // This is the default 0x1f80 with bit 15, flush to zero, and bit 6, denormals are zero, added.
    // The x87 status must not pick up either of them.
    helper_ldmxcsr(env(), 0x9fc0);
    EXPECT_EQ(env()->mxcsr, 0x9fc0u);
    EXPECT_TRUE(env()->sse_float_status.flush_to_zero);
    EXPECT_TRUE(env()->sse_float_status.flush_inputs_to_zero);
    EXPECT_EQ(env()->sse_float_status.rounding_mode, float_round_nearest_even);
    EXPECT_FALSE(env()->fpu_float_status.flush_to_zero);
    EXPECT_FALSE(env()->fpu_float_status.flush_inputs_to_zero);
    helper_ldmxcsr(env(), 0xffff6000); // no reserved-bit check
    EXPECT_EQ(env()->mxcsr, 0xffff6000u);
    // In 0x6000 both bits of the rounding field, 13 and 14, are set, meaning toward zero. Bit 15
    // is clear, so flushing goes off again.
    EXPECT_EQ(env()->sse_float_status.rounding_mode, float_round_to_zero);
    EXPECT_FALSE(env()->sse_float_status.flush_to_zero);
}

// ---- FWAIT ----

int ferr_raised = 0;
// Adds the level, so raising the line counts one and lowering it counts nothing.
void count_ferr(void *, int, int level)
{
    ferr_raised += level;
}

TEST_F(FpuState, FwaitReportsThroughMfOrTheFerrLine)
{
    IrqLine *line = zyva_allocate_irq(count_ferr, nullptr, 0);
    pc_register_ferr_irq(line);
    ferr_raised = 0;

    EXPECT_EQ(raised([&] { helper_fwait(env()); }), -1); // nothing pending
    helper_fldcw(env(), 0x037b);                           // ZE unmasked
    // Sets up 1 / 0 by hand: the divisor goes into ft0 and the dividend into the register that the
    // push has made ST0.
    env()->ft0 = kZero;
    helper_fpush(env());
    env()->fpregs[env()->fptop].d = kOne;
    helper_fdiv_ST0_FT0(env());
    // Bit 7, the error summary, and bit 15, busy, report the unmasked exception as pending.
    EXPECT_EQ(helper_fnstsw(env()) & 0x8080, 0x8080u);

    // With CR0.NE clear the wait returns normally and signals the interrupt line instead of
    // raising a vector.
    cpu_x86_update_cr0(env(), env()->cr[0] & ~X86_CR0_NE);
    EXPECT_EQ(raised([&] { helper_fwait(env()); }), -1);
    EXPECT_EQ(ferr_raised, 1);
    cpu_x86_update_cr0(env(), env()->cr[0] | X86_CR0_NE);
    EXPECT_EQ(raised([&] { helper_fwait(env()); }), X86_EXCP_MF);
    // The count hasn't moved, so with NE set the exception took the place of the line and didn't
    // come on top of it.
    EXPECT_EQ(ferr_raised, 1);
    helper_fclex(env());
    EXPECT_EQ(raised([&] { helper_fwait(env()); }), -1);

    // The line has to be unregistered before it is freed, or the PC code would be left holding a
    // dead pointer for later tests.
    pc_register_ferr_irq(nullptr);
    irq_free(line);
}

} // namespace
