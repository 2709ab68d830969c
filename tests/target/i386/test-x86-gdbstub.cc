// The debugger's 41 registers of the x86 CPU: what each number reads,
// what a write of it changes, and how many buffer bytes each takes.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "target/i386/cpu-object.h"
#include "target/i386/x86-fixture.h"

namespace {

std::vector<uint8_t> le32(uint32_t v)
{
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

// Protected mode with distinct values everywhere the table reads.
void fill_state(X86Machine &m)
{
    m.enter_protected(0x10000);
    CPUX86State *env = m.env();
    for (int r = 0; r < 8; r++) {
        env->regs[r] = 0x01010101u * uint32_t(r + 1);
    }
    env->eip = 0x12345678;
    env->eflags = 0x00200a97;
    env->fpuc = 0x027f;
    env->fpus = 0x3fff; // its own TOP bits never show
    env->fptop = 5;
    for (int i = 0; i < 8; i++) {
        env->fpregs[i].d.significand = 0x8000000000000000ull | uint64_t(i);
        env->fpregs[i].d.sign_exponent = 0x3fff;
        for (int j = 0; j < 16; j++) {
            env->xmm_regs[i].b[j] = uint8_t(0x10 * i + j);
        }
    }
    env->mxcsr = 0x1fa0;
}

struct ReadCase {
    int reg;
    std::function<std::vector<uint8_t>(CPUX86State *)> expect;
};

std::vector<ReadCase> read_cases()
{
    std::vector<ReadCase> cases;
    for (int r = 0; r < 8; r++) {
        cases.push_back({r, [r](CPUX86State *env) { return le32(env->regs[r]); }});
    }
    cases.push_back({8, [](CPUX86State *env) { return le32(env->eip); }});
    cases.push_back({9, [](CPUX86State *env) { return le32(env->eflags); }});
    const int order[6] = {R_CS, R_SS, R_DS, R_ES, R_FS, R_GS};
    for (int i = 0; i < 6; i++) {
        const int seg = order[i];
        cases.push_back({10 + i, [seg](CPUX86State *env) { return le32(env->segs[seg].selector); }});
    }
    for (int i = 0; i < 8; i++) {
        cases.push_back({16 + i, [](CPUX86State *) { return std::vector<uint8_t>(10, 0); }});
    }
    cases.push_back({24, [](CPUX86State *) { return le32(0x027f); }});
    cases.push_back({25, [](CPUX86State *) { return le32((0x3fff & ~0x3800) | 0x2800); }});
    for (int i = 26; i <= 31; i++) {
        cases.push_back({i, [](CPUX86State *) { return le32(0); }});
    }
    for (int i = 0; i < 8; i++) {
        cases.push_back({32 + i, [i](CPUX86State *env) {
                             return std::vector<uint8_t>(env->xmm_regs[i].b, env->xmm_regs[i].b + 16);
                         }});
    }
    cases.push_back({40, [](CPUX86State *env) { return le32(env->mxcsr); }});
    return cases;
}

TEST(X86GdbRegisters, EachOfTheFortyOneReadsAsTheTableSays)
{
    X86Machine m;
    fill_state(m);
    auto cases = read_cases();
    ASSERT_EQ(cases.size(), 41u);
    for (const ReadCase &c : cases) {
        uint8_t buf[32];
        memset(buf, 0xcc, sizeof(buf));
        const std::vector<uint8_t> want = c.expect(m.env());
        const int n = x86_cpu_gdb_read_register(m.cs(), buf, c.reg);
        ASSERT_EQ(n, int(want.size())) << "register " << c.reg;
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), want) << "register " << c.reg;
        EXPECT_EQ(buf[n], 0xcc) << "register " << c.reg << " wrote past its size";
    }
}

TEST(X86GdbRegisters, NumbersAboveFortyAreUnknown)
{
    X86Machine m;
    uint8_t buf[16] = {};
    for (int reg : {41, 42, 100}) {
        EXPECT_EQ(x86_cpu_gdb_read_register(m.cs(), buf, reg), 0);
        EXPECT_EQ(x86_cpu_gdb_write_register(m.cs(), buf, reg), 0);
    }
}

TEST(X86GdbRegisters, WritesStoreWhatTheyTakeAndIgnoreTheUnbackedRegisters)
{
    X86Machine m;
    fill_state(m);
    CPUX86State *env = m.env();
    uint8_t buf[16];

    auto write32 = [&](int reg, uint32_t v) {
        memcpy(buf, &v, 4);
        return x86_cpu_gdb_write_register(m.cs(), buf, reg);
    };
    EXPECT_EQ(write32(3, 0xcafef00d), 4);
    EXPECT_EQ(env->regs[R_EBX], 0xcafef00du);
    EXPECT_EQ(write32(8, 0x8000), 4);
    EXPECT_EQ(env->eip, 0x8000u);
    // No bit of EFLAGS is masked.
    EXPECT_EQ(write32(9, 0xffffffff), 4);
    EXPECT_EQ(env->eflags, 0xffffffffu);
    env->eflags = 0x2;

    // The x87 stack and the x87 pointer registers consume their bytes and
    // change nothing.
    std::vector<uint8_t> before(X86_ENV_RESET_SIZE);
    memcpy(before.data(), env, before.size());
    memset(buf, 0x5a, sizeof(buf));
    for (int reg = 16; reg < 24; reg++) {
        EXPECT_EQ(x86_cpu_gdb_write_register(m.cs(), buf, reg), 10);
    }
    for (int reg = 26; reg <= 31; reg++) {
        EXPECT_EQ(x86_cpu_gdb_write_register(m.cs(), buf, reg), 4);
    }
    EXPECT_EQ(memcmp(before.data(), env, before.size()), 0);

    // fstat: TOP goes to fptop, the rest to fpus without it.
    EXPECT_EQ(write32(25, 0x0000b8a1), 4);
    EXPECT_EQ(env->fptop, 7u);
    EXPECT_EQ(env->fpus, 0x80a1u);

    // fctrl: the low 16 bits, and the x87 rounding follows (round down).
    EXPECT_EQ(write32(24, 0xffff077f), 4);
    EXPECT_EQ(env->fpuc, 0x077fu);
    EXPECT_EQ(env->fpu_float_status.rounding_mode, float_round_down);

    // mxcsr: stored, and the SSE rounding follows (toward zero).
    EXPECT_EQ(write32(40, 0x7f80), 4);
    EXPECT_EQ(env->mxcsr, 0x7f80u);
    EXPECT_EQ(env->sse_float_status.rounding_mode, float_round_to_zero);

    // xmm: two 64-bit halves, low first.
    for (int i = 0; i < 16; i++) {
        buf[i] = uint8_t(0xf0 + i);
    }
    EXPECT_EQ(x86_cpu_gdb_write_register(m.cs(), buf, 35), 16);
    EXPECT_EQ(env->xmm_regs[3].q[0], 0xf7f6f5f4f3f2f1f0ull);
    EXPECT_EQ(env->xmm_regs[3].q[1], 0xfffefdfcfbfaf9f8ull);
}

TEST(X86GdbRegisters, SegmentWritesLoadTheCacheAsTheModeDoes)
{
    X86Machine m;
    CPUX86State *env = m.env();
    uint8_t buf[4];
    auto write_seg = [&](int reg, uint32_t v) {
        memcpy(buf, &v, 4);
        return x86_cpu_gdb_write_register(m.cs(), buf, reg);
    };

    // Real mode: base selector * 16, limit 0xffff, flags 0x9300, CPL 0.
    m.enter_real(0x1000, 0);
    EXPECT_EQ(write_seg(11, 0xffff1234), 4);
    EXPECT_EQ(env->segs[R_SS].selector, 0x1234u);
    EXPECT_EQ(env->segs[R_SS].base, 0x12340u);
    EXPECT_EQ(env->segs[R_SS].limit, 0xffffu);
    EXPECT_EQ(env->segs[R_SS].flags, 0x9300u);
    EXPECT_EQ(x86_cpl(env), 0);

    // Virtual-8086 mode: the same at DPL 3.
    m.enter_vm86(0x1000, 0);
    EXPECT_EQ(write_seg(14, 0x2000), 4);
    EXPECT_EQ(env->segs[R_FS].base, 0x20000u);
    EXPECT_EQ(env->segs[R_FS].flags, 0xf300u);

    // Protected mode: from the GDT (the fixture's 16-bit data descriptor).
    m.enter_protected(0x10000);
    EXPECT_EQ(write_seg(12, X86_SEL_DATA16), 4);
    EXPECT_EQ(env->segs[R_DS].selector, X86_SEL_DATA16);
    EXPECT_EQ(env->segs[R_DS].limit, 0xffffu);
    EXPECT_EQ(env->segs[R_DS].flags & X86_DESC_P_MASK, X86_DESC_P_MASK);

    // Beyond the GDT's limit: nothing changes, 4 bytes are still taken.
    const X86SegmentCache es = env->segs[R_ES];
    EXPECT_EQ(write_seg(13, (env->gdt.limit + 1) | 0), 4);
    EXPECT_EQ(memcmp(&env->segs[R_ES], &es, sizeof(es)), 0);

    // The selector already loaded: the cache and the hidden flags stay,
    // even when they differ from what the descriptor says.
    env->segs[R_CS].base = 0x1000;
    const uint32_t hflags = env->hflags;
    EXPECT_EQ(write_seg(10, X86_SEL_CODE32), 4);
    EXPECT_EQ(env->segs[R_CS].base, 0x1000u);
    EXPECT_EQ(env->hflags, hflags);

    // A load of a 16-bit code selector for CS recomputes CODE32.
    EXPECT_EQ(write_seg(10, X86_SEL_CODE16), 4);
    EXPECT_EQ(env->segs[R_CS].selector, X86_SEL_CODE16);
    EXPECT_EQ(env->hflags & X86_HFLAG_CODE32, 0u);
}

} // namespace
