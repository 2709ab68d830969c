// Register allocation and emission: op lists turned into host code and run
// on an env, with the C compiler's own arithmetic as the expected result.
#include "util/osdep.h"

#include "tcg-test-util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tcg/i386/tcg-target.h"
#include "tcg/tcg-op.h"
#include "util/error.h"
#include "util/log.h"

using namespace tcgtest;

namespace {

// Turns short op lists into host code, runs that code on a test env, and compares the result with
// the same arithmetic done in C++. The fixture starts a fresh block with the optimizer off. A test
// then appends ops and calls gen(), directly or through size_of_block() or gen_and_run().
// Generation consumes the op list, so a test that needs the same block twice must build it again
// after tcg_start_block(). Generated code changes env in place, so expected values come from a
// copy, e0, taken before the run. The helpers here are called both from generated code and
// directly, to work out those expected values.
uint64_t helper_weigh8(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                       uint64_t g, uint64_t h)
{
    return a + 2 * b + 3 * c + 5 * d + 7 * e + 11 * f + 13 * g + 17 * h;
}

// Mixed signs and unequal weights make the result depend on argument order. For 1, 2, 3, 4, 5, 6
// the sum is 1 - 4 + 9 - 20 + 35 - 66 = -45, wrapped to 64 bits.
uint64_t helper_weigh6(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f)
{
    return a - 2 * b + 3 * c - 5 * d + 7 * e - 11 * f;
}

// Reads g64[4] from env and writes g64[5]: legal only without flags.
uint64_t helper_touch_env(uint64_t env_ptr, uint64_t x)
{
    auto *env = reinterpret_cast<TestEnv *>(env_ptr);
    // The stored value differs from the returned one, so a test can check the write to memory and
    // the call's result separately.
    env->g64[5] = env->g64[4] * 3 + x;
    return env->g64[4] ^ x;
}

// Reads g64[4] only.
uint64_t helper_read_env(uint64_t env_ptr, uint64_t x)
{
    auto *env = reinterpret_cast<TestEnv *>(env_ptr);
    return env->g64[4] + x;
}

// The flags tell the allocator what a call may do to globals held in registers. The weigh helpers
// touch none, read_env only reads them, and touch_env has no flags because it also writes one. A
// flag that promises too much would leave stale values in registers or in env.
const HelperInfo regalloc_test_helpers[] = {
    {reinterpret_cast<void *>(helper_weigh8), "weigh8", HELPER_NO_GLOBALS, 0},
    {reinterpret_cast<void *>(helper_weigh6), "weigh6", HELPER_NO_GLOBALS, 0},
    {reinterpret_cast<void *>(helper_touch_env), "touch_env", 0, 0},
    {reinterpret_cast<void *>(helper_read_env), "read_env", HELPER_NO_WRITE_GLOBALS, 0},
};
TCG_HELPER_TABLE(regalloc_test_helpers)

TCGArg A(TCGHandleI32 h) { return tcg_handle_arg(h); }
// Both overloads yield a plain TCGArg, so the compiler no longer checks operand width. The
// opcode's _i32 or _i64 suffix has to match the handles passed with it.
TCGArg A(TCGHandleI64 h) { return tcg_handle_arg(h); }

// Opens a guest instruction and has to come before the block's other ops. The pc can be read back
// after generation from insn_start_words[n][0].
void insn_start(uint32_t pc)
{
    tcg_gen_op2(INDEX_op_insn_start, pc, 0);
}

// Ends the block; v is what run() hands back. Tests with goto_tb put the slot number in the low
// bits, so 0x40 | 1 comes back as 0x41.
void exit_tb(uintptr_t v)
{
    tcg_gen_op1(INDEX_op_exit_tb, v);
}

// Fills every field with a fixed, position-dependent pattern, so that reading the wrong slot shows
// up in the result. For example g64[1] is 0x02468acf13579bdf, and g32[1] wraps to 0x3c6ef372.
TestEnv make_env()
{
    TestEnv env{};
    for (int i = 0; i < NUM_G; i++) {
        env.g64[i] = 0x0123456789abcdefull * uint64_t(i + 1) + uint64_t(i);
        env.g32[i] = 0x9e3779b9u * uint32_t(i + 1);
    }
    for (size_t i = 0; i < sizeof(env.mem); i++) {
        env.mem[i] = uint8_t(i * 7 + 1);
    }
    return env;
}

// Holds the context and the env that the tests share. SetUp leaves a started block, so a test's
// first op list needs no tcg_start_block() of its own.
class TcgRegallocTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        s = start();
        // With the optimizer on, copies and constants could be folded away before the allocator
        // sees them, and the tests would not exercise what they build. TearDown clears the switch
        // so that it does not leak into other tests of the process.
        tcg_skip_optimizer_for_testing = true;
        env = make_env();
    }
    void TearDown() override { tcg_skip_optimizer_for_testing = false; }

    // Code size of the current op list, which is consumed.
    int size_of_block()
    {
        // The block descriptor is dropped because only the size matters here. A failed generation
        // comes through as a negative size, which the high-water test relies on.
        TranslationBlock tb;
        return gen(&tb);
    }
    // Generates the current list and runs it once on env. If generation fails, nothing is run and
    // the result is all ones, so a caller that compares the exit value fails as well.
    uintptr_t gen_and_run()
    {
        TranslationBlock tb;
        int size = gen(&tb);
        EXPECT_GT(size, 0);
        return size > 0 ? run(tb, &env) : ~uintptr_t(0);
    }

    TCGContext *s = nullptr;
    // Memory behind the globals: generated code reads and writes it directly, and tests may change
    // it between building a block and running it.
    TestEnv env;
};

TEST_F(TcgRegallocTest, BlockComputesAndReturnsItsExitValue)
{
    TestEnv e0 = env;
    insn_start(0x1000);
    TCGHandleI64 t = tcg_temp_new_i64();
    tcg_gen_op3(INDEX_op_add_i64, A(t), A(g64[1]), A(g64[2]));
    tcg_gen_op3(INDEX_op_mul_i64, A(g64[0]), A(t), A(g64[3]));
    tcg_gen_op3(INDEX_op_sub_i32, A(g32[0]), A(g32[1]), A(g32[2]));
    exit_tb(0x1235);
    EXPECT_EQ(gen_and_run(), 0x1235u);
    EXPECT_EQ(env.g64[0], (e0.g64[1] + e0.g64[2]) * e0.g64[3]);
    EXPECT_EQ(env.g32[0], e0.g32[1] - e0.g32[2]);
    // g64[1] is only read by the block, so its value in memory has to come through unchanged.
    EXPECT_EQ(env.g64[1], e0.g64[1]);
}

// The copy is t's last use, so the allocator can hand t's register to u. Equal code size with and
// without the mov proves that no instruction was spent on it.
TEST_F(TcgRegallocTest, CopyFromADyingTempEmitsNoCode)
{
    auto build = [&](bool with_copy) {
        tcg_start_block(s);
        insn_start(0);
        TCGHandleI64 t = tcg_temp_new_i64();
        TCGHandleI64 u = tcg_temp_new_i64();
        tcg_gen_op3(INDEX_op_add_i64, A(t), A(g64[1]), A(g64[2]));
        if (with_copy) {
            tcg_gen_op2(INDEX_op_mov_i64, A(u), A(t));
        } else {
            u = t;
        }
        tcg_gen_op3(INDEX_op_xor_i64, A(g64[0]), A(u), A(g64[3]));
        exit_tb(0);
    };
    build(false);
    int plain = size_of_block();
    build(true);
    EXPECT_EQ(size_of_block(), plain);

    TestEnv e0 = env;
    // The size check consumed the previous list, so the block is built once more to be run.
    build(true);
    gen_and_run();
    EXPECT_EQ(env.g64[0], (e0.g64[1] + e0.g64[2]) ^ e0.g64[3]);
}

// A constant is stored straight to memory when one instruction can do it,
// else loaded into a register first; nothing is emitted at the constant
// load itself.
TEST_F(TcgRegallocTest, ConstantGoesToMemoryWhereItIsSynced)
{
    // An empty block gives the base size. Subtracting it leaves only the bytes that the constant's
    // ops add.
    insn_start(0);
    exit_tb(0);
    int bare = size_of_block();

    tcg_start_block(s);
    insn_start(0);
    // The 32-bit constant travels sign-extended in a 64-bit argument. Its store takes 8 bytes: REX
    // prefix, opcode, ModRM, disp8 and four bytes of immediate.
    tcg_gen_op2(INDEX_op_movi_i32, A(g32[3]), TCGArg(int64_t(int32_t(0xdeadbeef))));
    exit_tb(0);
    // mov dword [r14 + disp8], imm32
    EXPECT_EQ(size_of_block() - bare, 8);

    tcg_start_block(s);
    insn_start(0);
    // This value needs more than 32 bits, and x86-64 has no store of a full 64-bit immediate. It
    // therefore goes through a register: 10 bytes for the load and 4 for the store.
    tcg_gen_op2(INDEX_op_movi_i64, A(g64[3]), 0x123456789abcull);
    exit_tb(0);
    // movabs reg, imm64; mov [r14 + disp8], reg
    EXPECT_EQ(size_of_block() - bare, 10 + 4);

    tcg_start_block(s);
    insn_start(0);
    tcg_gen_op2(INDEX_op_movi_i32, A(g32[3]), TCGArg(int64_t(int32_t(0xdeadbeef))));
    tcg_gen_op2(INDEX_op_movi_i64, A(g64[3]), 0x123456789abcull);
    exit_tb(0);
    gen_and_run();
    EXPECT_EQ(env.g32[3], 0xdeadbeefu);
    EXPECT_EQ(env.g64[3], 0x123456789abcull);
}

// The x86 sub overwrites its first operand. Since a is still needed by the multiplication, the
// allocator has to copy it before the subtraction.
TEST_F(TcgRegallocTest, AliasedInputThatLivesOnIsCopiedFirst)
{
    TestEnv e0 = env;
    insn_start(0);
    TCGHandleI32 a = tcg_temp_new_i32();
    TCGHandleI32 d = tcg_temp_new_i32();
    tcg_gen_op3(INDEX_op_add_i32, A(a), A(g32[1]), A(g32[2]));
    // sub's first input shares the output register ("0"); a is read again.
    tcg_gen_op3(INDEX_op_sub_i32, A(d), A(a), A(g32[3]));
    // If d had taken over a's register without a copy, this would compute d * d instead of d * a.
    tcg_gen_op3(INDEX_op_mul_i32, A(g32[0]), A(d), A(a));
    exit_tb(0);
    gen_and_run();
    uint32_t av = e0.g32[1] + e0.g32[2];
    EXPECT_EQ(env.g32[0], (av - e0.g32[3]) * av);
}

// add2 writes its low result before it reads the high addend: a dying
// input that is also another operand of the op must not share the aliased
// output register.
TEST_F(TcgRegallocTest, DyingAliasedInputThatIsAlsoAnotherOperandIsCopied)
{
    TestEnv e0 = env;
    insn_start(0);
    TCGHandleI32 lo = tcg_temp_new_i32();
    TCGHandleI32 hi = tcg_temp_new_i32();
    // (g32[1]:g32[2]) + (g32[3]:g32[1]); g32[1] dies here.
    tcg_gen_op6(INDEX_op_add2_i32, A(lo), A(hi), A(g32[1]), A(g32[2]), A(g32[3]), A(g32[1]));
    tcg_gen_op2(INDEX_op_mov_i32, A(g32[4]), A(lo));
    tcg_gen_op2(INDEX_op_mov_i32, A(g32[5]), A(hi));
    exit_tb(0);
    gen_and_run();
    // The op takes each pair low half first, so the second register of a pair supplies bits 32 to
    // 63. The 64-bit sum then checks the carry from lo into hi too.
    uint64_t a = (uint64_t(e0.g32[2]) << 32) | e0.g32[1];
    uint64_t b = (uint64_t(e0.g32[1]) << 32) | e0.g32[3];
    EXPECT_EQ(env.g32[4], uint32_t(a + b));
    EXPECT_EQ(env.g32[5], uint32_t((a + b) >> 32));
}

// The x86 div instruction takes its dividend in rdx:rax and leaves the quotient in rax and the
// remainder in rdx, so the allocator has to move operands into those registers and results out of
// them.
TEST_F(TcgRegallocTest, DivisionUsesItsFixedRegisters)
{
    TestEnv e0 = env;
    env.g64[2] = 977;
    e0.g64[2] = 977;
    insn_start(0);
    TCGHandleI64 hi = tcg_temp_new_i64();
    tcg_gen_op2(INDEX_op_movi_i64, A(hi), 0);
    // Operands are quotient, remainder, low dividend, high dividend, divisor. A zero high half
    // keeps the quotient within 64 bits; a quotient too large would raise a divide fault on the
    // host.
    tcg_gen_op5(INDEX_op_divu2_i64, A(g64[0]), A(g64[3]), A(g64[1]), A(hi), A(g64[2]));
    exit_tb(0);
    gen_and_run();
    EXPECT_EQ(env.g64[0], e0.g64[1] / 977);
    EXPECT_EQ(env.g64[3], e0.g64[1] % 977);
}

// Far more live values than host registers: spills and reloads.
TEST_F(TcgRegallocTest, ManyLiveTempsAreSpilledAndReloaded)
{
    TestEnv e0 = env;
    // x86-64 has 16 general registers, so 40 values that are all live at the end of the first loop
    // cannot all stay in registers.
    constexpr int N = 40;
    insn_start(0);
    TCGHandleI64 t[N];
    for (int i = 0; i < N; i++) {
        t[i] = tcg_temp_new_i64();
        tcg_gen_op3(INDEX_op_add_i64, A(t[i]), A(g64[i % NUM_G]), A(g64[(i + 3) % NUM_G]));
        TCGHandleI64 k = tcg_const_i64(i * 0x10001);
        tcg_gen_op3(INDEX_op_mul_i64, A(t[i]), A(t[i]), A(k));
        tcg_temp_free_i64(k);
    }
    TCGHandleI64 acc = tcg_const_i64(0);
    for (int i = 0; i < N; i++) {
        // The temps are read back in the order they were made, after all of them exist, so each
        // one has to survive the whole first loop.
        tcg_gen_op3(INDEX_op_xor_i64, A(acc), A(acc), A(t[i]));
        tcg_gen_op3(INDEX_op_rotl_i64, A(acc), A(acc), A(g64[i % 3]));
    }
    tcg_gen_op2(INDEX_op_mov_i64, A(g64[7]), A(acc));
    exit_tb(0);
    gen_and_run();

    uint64_t expect = 0;
    for (int i = 0; i < N; i++) {
        uint64_t v = (e0.g64[i % NUM_G] + e0.g64[(i + 3) % NUM_G]) * uint64_t(i * 0x10001);
        expect ^= v;
        // The rotate uses only the low six bits of the count; make_env's values give 47, 31 and
        // 15. Zero is handled apart because a C++ shift by 64 is undefined.
        unsigned n = unsigned(e0.g64[i % 3] & 63);
        expect = n ? (expect << n) | (expect >> (64 - n)) : expect;
    }
    EXPECT_EQ(env.g64[7], expect);
}

// The System V x86-64 convention passes six integer arguments in registers, so the seventh and
// eighth go on the stack. The second call then checks a register-only argument list after the
// first has returned.
TEST_F(TcgRegallocTest, CallsPassEightArgumentsTwoOnTheStack)
{
    TestEnv e0 = env;
    insn_start(0);
    TCGTemp *args[8];
    for (int i = 0; i < 8; i++) {
        // Reversed order makes argument i come from g64[7 - i], so the stack arguments are g64[1]
        // and g64[0]. The call's result then overwrites g64[0], one of its own inputs.
        args[i] = tcg_handle_to_temp(g64[7 - i]);
    }
    tcg_gen_callN(reinterpret_cast<void *>(helper_weigh8), tcg_handle_to_temp(g64[0]), 8, args);
    TCGTemp *args6[6];
    for (int i = 0; i < 6; i++) {
        args6[i] = tcg_handle_to_temp(g64[i + 1]);
    }
    tcg_gen_callN(reinterpret_cast<void *>(helper_weigh6), tcg_handle_to_temp(g64[1]), 6, args6);
    exit_tb(0);
    gen_and_run();
    const uint64_t *g = e0.g64;
    // The second call does not read g64[0], the only global the first one changed, so both
    // expected values can be taken from the original env.
    uint64_t w8 = helper_weigh8(g[7], g[6], g[5], g[4], g[3], g[2], g[1], g[0]);
    EXPECT_EQ(env.g64[0], w8);
    EXPECT_EQ(env.g64[1], helper_weigh6(g[1], g[2], g[3], g[4], g[5], g[6]));
}

// Covers both directions: values computed in registers must reach env before a helper reads them,
// and a helper's writes must replace what registers held.
TEST_F(TcgRegallocTest, GlobalsReachHelpersThatReadOrWriteThem)
{
    TestEnv e0 = env;
    insn_start(0);
    TCGTemp *env_ts = tcg_handle_to_temp(cpu_env);
    // Written in registers first, so the calls see them only if synced.
    tcg_gen_op3(INDEX_op_add_i64, A(g64[4]), A(g64[1]), A(g64[2]));
    // This value is overwritten by touch_env. If the allocator kept using its register after the
    // call, the final addition would see g64[2] + g64[3] instead of the helper's result.
    tcg_gen_op3(INDEX_op_add_i64, A(g64[5]), A(g64[2]), A(g64[3]));
    TCGTemp *a1[2] = {env_ts, tcg_handle_to_temp(g64[0])};
    // read_env needs g64[4] written back but leaves globals unchanged. touch_env may change them,
    // so register copies from before that call cannot be used after it.
    tcg_gen_callN(reinterpret_cast<void *>(helper_read_env), tcg_handle_to_temp(g64[6]), 2, a1);
    tcg_gen_callN(reinterpret_cast<void *>(helper_touch_env), tcg_handle_to_temp(g64[7]), 2, a1);
    // g64[5] was written by the helper: it must be reloaded.
    tcg_gen_op3(INDEX_op_add_i64, A(g64[0]), A(g64[5]), A(g64[4]));
    exit_tb(0);
    gen_and_run();

    uint64_t g4 = e0.g64[1] + e0.g64[2];
    EXPECT_EQ(env.g64[4], g4);
    EXPECT_EQ(env.g64[6], g4 + e0.g64[0]);
    EXPECT_EQ(env.g64[7], g4 ^ e0.g64[0]);
    EXPECT_EQ(env.g64[5], g4 * 3 + e0.g64[0]);
    EXPECT_EQ(env.g64[0], g4 * 3 + e0.g64[0] + g4);
}

// The branch and the label end basic blocks, so loc has to be kept in its frame slot across them.
// Both paths are run, because each reaches the label with a different value in loc.
TEST_F(TcgRegallocTest, LocalTempsSurviveBranchesNormalOnesNeedNot)
{
    for (uint32_t flip : {0u, 1u}) {
        tcg_start_block(s);
        env = make_env();
        env.g32[7] = flip;
        TestEnv e0 = env;
        insn_start(0);
        TCGHandleI32 loc = tcg_temp_local_new_i32();
        TCGLabel *skip = gen_new_label();
        tcg_gen_op3(INDEX_op_add_i32, A(loc), A(g32[1]), A(g32[2]));
        TCGHandleI32 zero = tcg_const_i32(0);
        // With flip 0 the comparison with zero holds and the xor is skipped. With flip 1 control
        // falls through and the xor is applied.
        tcg_gen_op4(INDEX_op_brcond_i32, A(g32[7]), A(zero), TCG_COND_EQ, label_arg(skip));
        tcg_gen_op3(INDEX_op_xor_i32, A(loc), A(loc), A(g32[3]));
        tcg_gen_op1(INDEX_op_set_label, label_arg(skip));
        tcg_gen_op3(INDEX_op_mul_i32, A(g32[0]), A(loc), A(g32[4]));
        exit_tb(0);
        gen_and_run();
        uint32_t l = e0.g32[1] + e0.g32[2];
        if (flip) {
            l ^= e0.g32[3];
        }
        EXPECT_EQ(env.g32[0], l * e0.g32[4]) << flip;
    }
}

TEST_F(TcgRegallocTest, HostMemoryLoadsAndStores)
{
    TestEnv e0 = env;
    insn_start(0);
    TCGHandleI64 v = tcg_temp_new_i64();
    intptr_t m = offsetof(TestEnv, mem);
    // The load starts at an odd offset into mem. Bytes 3 and 4 hold 22 and 29, so the
    // little-endian halfword is 0x1d16, and all eight bytes of its extended value are stored.
    tcg_gen_op3(INDEX_op_ld16s_i64, A(v), tcg_handle_arg(cpu_env), TCGArg(m + 3));
    tcg_gen_op3(INDEX_op_st_i64, A(v), tcg_handle_arg(cpu_env), TCGArg(m + 40));
    TCGHandleI32 w = tcg_temp_new_i32();
    // mem[5] is 36. Loading it as an unsigned byte and storing 16 bits checks that the upper byte
    // is written as zero.
    tcg_gen_op3(INDEX_op_ld8u_i32, A(w), tcg_handle_arg(cpu_env), TCGArg(m + 5));
    tcg_gen_op3(INDEX_op_st16_i32, A(w), tcg_handle_arg(cpu_env), TCGArg(m + 50));
    exit_tb(0);
    gen_and_run();
    int16_t h;
    memcpy(&h, e0.mem + 3, 2);
    int64_t stored;
    memcpy(&stored, env.mem + 40, 8);
    EXPECT_EQ(stored, int64_t(h));
    uint16_t hw;
    memcpy(&hw, env.mem + 50, 2);
    EXPECT_EQ(hw, e0.mem[5]);
}

TEST_F(TcgRegallocTest, LastInstructionEndIsTheCodeSize)
{
    insn_start(0x100);
    tcg_gen_op3(INDEX_op_add_i64, A(g64[0]), A(g64[1]), A(g64[2]));
    insn_start(0x104);
    tcg_gen_op3(INDEX_op_add_i64, A(g64[3]), A(g64[1]), A(g64[2]));
    exit_tb(0);
    int size = size_of_block();
    ASSERT_GT(size, 0);
    // The exit code belongs to the last instruction started, so that instruction's end is the end
    // of the whole block. The first one has to end strictly inside it.
    EXPECT_EQ(s->insn_end_offsets[1], size);
    EXPECT_GT(s->insn_end_offsets[0], 0);
    EXPECT_LT(s->insn_end_offsets[0], size);
    EXPECT_EQ(s->insn_start_words[0][0], 0x100u);
    EXPECT_EQ(s->insn_start_words[1][0], 0x104u);
}

TEST_F(TcgRegallocTest, BlockWithoutInstructionStartIsRefused)
{
    exit_tb(0);
    // The death test runs the statement in a child process and matches the text of the failed
    // assertion, so the parent's context is left as it was.
    EXPECT_DEATH(size_of_block(), "num_insns >= 0");
}

// Passing the high-water mark is only checked after each op, and fails the
// whole block even when the code itself would fit.
TEST_F(TcgRegallocTest, OpEndingPastTheHighWaterMarkFailsTheBlock)
{
    auto build = [&] {
        tcg_start_block(s);
        insn_start(0);
        tcg_gen_op3(INDEX_op_add_i64, A(g64[0]), A(g64[1]), A(g64[2]));
        exit_tb(0);
    };
    build();
    int size = size_of_block();
    // The next step puts the mark two bytes before the block's end, and this keeps it above the
    // block's start.
    ASSERT_GT(size, 2);

    uint8_t *saved = s->code_gen_highwater;
    // With a size of 20, say, the mark would sit at 18 and the last op would end at 20, past it.
    // The second try puts the mark exactly at the end, which is still accepted.
    s->code_gen_highwater = s->code_gen_ptr + size - 2;
    build();
    EXPECT_EQ(size_of_block(), -1);
    s->code_gen_highwater = s->code_gen_ptr + size;
    build();
    EXPECT_EQ(size_of_block(), size);
    // The original mark goes back so that later use of this context sees the full buffer limit.
    s->code_gen_highwater = saved;
}

// 64 eight-byte slots fit the spill frame; the 65th is fatal.
TEST_F(TcgRegallocTest, SixtyFifthSpillSlotIsFatal)
{
    // Builds a block with n 64-bit locals that are all live across a label. No branch goes to the
    // label; it is there only to end the basic block.
    auto build = [&](int n) {
        tcg_start_block(s);
        insn_start(0);
        TCGLabel *l = gen_new_label();
        std::vector<TCGHandleI64> locs;
        for (int i = 0; i < n; i++) {
            locs.push_back(tcg_temp_local_new_i64());
            tcg_gen_op3(INDEX_op_add_i64, A(locs.back()), A(g64[0]), A(g64[1]));
        }
        // Every local must reach its frame slot at the label.
        tcg_gen_op1(INDEX_op_set_label, label_arg(l));
        for (int i = 0; i < n; i++) {
            tcg_gen_op3(INDEX_op_add_i64, A(g64[2]), A(g64[2]), A(locs[size_t(i)]));
        }
        exit_tb(0);
    };
    build(64);
    TestEnv e0 = env;
    gen_and_run();
    // Each local holds g64[0] + g64[1], so adding all 64 gives this product, modulo 2^64.
    EXPECT_EQ(env.g64[2], e0.g64[2] + 64 * (e0.g64[0] + e0.g64[1]));
    build(65);
    EXPECT_DEATH(size_of_block(), "tcg-regalloc\\.cc:[0-9]+: tcg fatal error");
}

TEST_F(TcgRegallocTest, UnchainedGotoTbFallsThroughToTheExit)
{
    insn_start(0);
    tcg_gen_op1(INDEX_op_goto_tb, 0);
    exit_tb(0x40 | TB_EXIT_IDX0);
    TranslationBlock tb;
    ASSERT_GT(gen(&tb), 0);
    // The displacement is patched by one aligned 32-bit store.
    EXPECT_EQ((uintptr_t(tb.tc.ptr) + tb.jmp_target_arg[0]) % 4, 0u);
    EXPECT_NE(tb.jmp_reset_offset[0], 0xffff);
    EXPECT_EQ(run(tb, &env), 0x40u);
}

// A conditional branch whose label leads straight to a goto_tb is that
// slot's jump: the taken edge reaches the chained block with no second jump,
// and unchained it reaches the slot's exit.
TEST_F(TcgRegallocTest, ABranchToAGotoTbIsTheSlotsPatchableJump)
{
    // Both slot numbers take a turn on the taken edge, so the result cannot depend on which slot
    // comes first in the code.
    for (unsigned taken : {1u, 0u}) {
        SCOPED_TRACE(taken);
        const unsigned other = 1 - taken;
        s = start();
        insn_start(0);
        TCGLabel *l = gen_new_label();
        tcg_gen_brcond_i64(TCG_COND_EQ, g64[0], g64[1], l);
        tcg_gen_goto_tb(other);
        exit_tb(0x40 | other);
        gen_set_label(l);
        tcg_gen_goto_tb(taken);
        exit_tb(0x40 | taken);
        TranslationBlock tb;
        ASSERT_GT(gen(&tb), 0);
        auto *code = static_cast<uint8_t *>(tb.tc.ptr);
        const uintptr_t disp = tb.jmp_target_arg[taken];
        EXPECT_EQ((uintptr_t(code) + disp) % 4, 0u);
        // The two opcode bytes of the near JE, 0f 84, stand directly before its 32-bit
        // displacement.
        EXPECT_EQ(code[disp - 2], 0x0f);
        EXPECT_EQ(code[disp - 1], 0x84);  // JE rel32
        int32_t rel;
        memcpy(&rel, code + disp, 4);
        // A relative jump counts from the end of its displacement. With disp 20 and a reset offset
        // of 50, rel has to be 26.
        EXPECT_EQ(disp + 4 + uintptr_t(intptr_t(rel)), tb.jmp_reset_offset[taken]);
        // The other slot keeps its own jump.
        EXPECT_EQ(code[tb.jmp_target_arg[other] - 1], 0xe9);

        auto run_with = [&](bool equal) {
            env = make_env();
            // Equal operands take the branch to slot taken; a difference of one falls through to
            // slot other.
            env.g64[1] = equal ? env.g64[0] : env.g64[0] + 1;
            return run(tb, &env);
        };
        EXPECT_EQ(run_with(true), 0x40u | taken);
        EXPECT_EQ(run_with(false), 0x40u | other);
        // Chained to the other exit, as to another block, then unchained.
        tb_target_set_jmp_target(uintptr_t(code) + disp,
                                 uintptr_t(code) + tb.jmp_reset_offset[other]);
        EXPECT_EQ(run_with(true), 0x40u | other);
        EXPECT_EQ(run_with(false), 0x40u | other);
        tb_target_set_jmp_target(uintptr_t(code) + disp,
                                 uintptr_t(code) + tb.jmp_reset_offset[taken]);
        EXPECT_EQ(run_with(true), 0x40u | taken);
    }
}

// Code between the label and the goto_tb keeps the branch ordinary.
TEST_F(TcgRegallocTest, ABranchToCodeBeforeAGotoTbStaysAnOrdinaryBranch)
{
    insn_start(0);
    TCGLabel *l = gen_new_label();
    tcg_gen_brcond_i64(TCG_COND_EQ, g64[0], g64[1], l);
    exit_tb(0x40);
    gen_set_label(l);
    tcg_gen_op3(INDEX_op_add_i64, A(g64[2]), A(g64[2]), A(g64[3]));
    tcg_gen_goto_tb(1);
    exit_tb(0x41);
    TranslationBlock tb;
    ASSERT_GT(gen(&tb), 0);
    auto *code = static_cast<uint8_t *>(tb.tc.ptr);
    EXPECT_EQ(code[tb.jmp_target_arg[1] - 1], 0xe9);
    TestEnv e0 = env;
    env.g64[1] = env.g64[0];
    EXPECT_EQ(run(tb, &env), 0x41u);
    EXPECT_EQ(env.g64[2], e0.g64[2] + e0.g64[3]);
}

// The op dumps of a translation are records of the log: a translating
// thread waits while another thread writes a record of its own.
TEST_F(TcgRegallocTest, OpDumpsWaitForTheLogLock)
{
    char log_name[] = "/tmp/test-tcg-regalloc-XXXXXX";
    int fd = mkstemp(log_name);
    ASSERT_GE(fd, 0);
    close(fd);
    zyva_set_log_filename(log_name, &error_abort);
    zyva_set_log(CPU_LOG_TB_OP | CPU_LOG_TB_OP_OPT);
    insn_start(0);
    exit_tb(0);
    // The lock has to be held before the thread starts, or the translator could write its dump
    // ahead of MARK.
    zyva_log_lock();
    std::thread translator([this] {
        // The new thread sets tcg_ctx itself, so that gen() works on the block built above.
        tcg_ctx = s;
        TranslationBlock tb;
        EXPECT_GT(gen(&tb), 0);
    });
    // Gives the translator time to reach the lock. If it is slower than that, MARK still comes
    // first and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    zyva_log("MARK\n");
    zyva_log_unlock();
    translator.join();
    // Logging is switched off and the file closed before it is read, so that the whole text is
    // there.
    zyva_set_log(0);
    zyva_log_close();
    gchar *log = nullptr;
    ASSERT_TRUE(g_file_get_contents(log_name, &log, nullptr, nullptr));
    unlink(log_name);
    std::string text = log;
    g_free(log);
    // rfind with position 0 matches only at the start of the text, so nothing may come before
    // MARK, and the dump has to follow it directly.
    EXPECT_EQ(text.rfind("MARK\nOP:\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n\nOP after optimization and liveness analysis:\n"), std::string::npos)
        << text;
}

std::string profile_out;

// Appends the bare format string and ignores the variable arguments and the stream. That is enough
// here because the expected message contains no conversions.
int collect_print(FILE *, const char *fmt, ...)
{
    profile_out += fmt;
    return 0;
}

TEST(TcgProfileTest, StatisticsAreNotCollected)
{
    profile_out.clear();
    tcg_print_profile(stdout, collect_print);
    tcg_print_op_counts(stdout, collect_print);
    EXPECT_EQ(profile_out, "[TCG profiler not compiled]\n[TCG profiler not compiled]\n");
}

}  // namespace
