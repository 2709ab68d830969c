// The x86-64 backend run on the host: the prologue enters generated code
// with an env and returns; every scalar op translation, given registers and
// constants as the allocator would, computes what the op means, with and
// without the optional host instructions.
#include "util/osdep.h"

#include "tcg/i386/tcg-abi.h"
#include "tcg/i386/tcg-encoder.h"
#include "tcg/i386/tcg-host-probe.h"
#include "tcg/tcg-code-buffer.h"
#include "exec/exec-all.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host-code.h"

namespace {

// The record that generated code reaches through TCG_AREG0, at offsets taken with offsetof.
// Operand i is loaded from in[i] and output o stored to out[o]; mem serves the load and store
// test.
struct Env {
    uint64_t in[6];
    uint64_t out[2];
    uint8_t mem[64];
};

using Enter = uintptr_t (*)(void *env, const void *code);

// Sets up the translator on the first call, with a 4 MiB code buffer, and hands over to
// start_host_code on each call. Tests call it before emitting, since it returns the context that
// the tcg_out functions write through.
TCGContext *start_code()
{
    static bool done;
    if (!done) {
        done = true;
        tcg_exec_init(4 * 1024 * 1024, &error_abort);
    }
    return start_host_code();
}

// Places the pending constants first, as emitted code may refer to them, then calls the code at
// code_start through the prologue. The result is what the block left in RAX, or 0 when it left
// through code_gen_epilogue, whose xor clears EAX.
uintptr_t enter(TCGContext *s, Env *env)
{
    EXPECT_TRUE(tcg_out_const_pool(s));
    auto fn = reinterpret_cast<Enter>(tcg_init_ctx.code_gen_prologue);
    return fn(env, s->code_start);
}

// Restores every host feature when a test has masked some.
class FeatureMask {
  public:
    // Limits the backend to the features in mask while the object lives. The destructor sets
    // TCG_HOST_ALL rather than the mask that was there before, so an inner object would also lift
    // an outer one's mask.
    explicit FeatureMask(uint32_t mask) { tcg_host_features_mask_for_testing(mask); }
    ~FeatureMask() { tcg_host_features_mask_for_testing(TCG_HOST_ALL); }
};

// ---------------------------------------------------------------------------
// Prologue and epilogue.

TEST(Prologue, BytesForSystemVHost)
{
    start_code();
    const uint8_t *p = tcg_init_ctx.code_gen_prologue;
    // The frame size keeps the stack aligned inside blocks. The return address and six pushes take
    // 8 + 48 = 56 bytes, and 56 + 648 = 704 is 44 times 16, so RSP is a multiple of 16 when the
    // block starts.
    const std::string entry =
        "55 53 41 54 41 55 41 56 41 57 "  // push rbp, rbx, r12-r15
        "4c 8b f7 "                       // mov r14, rdi: env
        "48 81 c4 78 fd ff ff "           // add rsp, -648
        "ff e6";                          // jmp rsi: the block
    const std::string exit0 = "33 c0";  // xor eax, eax
    std::string exit = "48 81 c4 88 02 00 00 ";  // add rsp, 648
    if (host_has_avx2) {
        exit += "c5 f8 77 ";  // vzeroupper
    }
    exit += "41 5f 41 5e 41 5d 41 5c 5b 5d c3";  // pop r15-r12, rbx, rbp; ret
    // The entry part is 10 + 3 + 7 + 2 = 22 bytes, the xor 2, the add 7 and the pops with ret 11,
    // which makes 42; vzeroupper adds 3. The epilogue therefore starts at offset 22.
    size_t size = host_has_avx2 ? 45 : 42;
    EXPECT_EQ(hex(p, size), entry + " " + exit0 + " " + exit);
    EXPECT_EQ(tcg_init_ctx.code_gen_epilogue, p + 22);
    // This entry skips the two-byte xor, so a block that has already put its value in RAX keeps
    // it.
    EXPECT_EQ(tcg_epilogue_return_addr, tcg_init_ctx.code_gen_epilogue + 2);
    // The rest of the buffer follows the prologue.
    EXPECT_EQ(tcg_init_ctx.code_gen_buffer, p + size);
    // The prologue's bytes come off the front of the buffer, so the size shrinks by as much as the
    // start moves and the end stays in place.
    EXPECT_EQ(tcg_init_ctx.code_gen_buffer_size, tcg_code_buffer.size - size);
}

TEST(Prologue, EntersWithEnvAndAlignedStackAndReturns)
{
    TCGContext *s = start_code();
    // rax = env->in[0] + (rsp & 15); clobber every preserved register; exit
    // through the RAX-returning entry.
    tcg_out_ld(s, TCG_TYPE_I64, TCG_REG_EAX, TCG_AREG0, offsetof(Env, in[0]));
    // The low four bits of RSP are added to the result, so a misaligned stack shows in the return
    // value: an RSP off by 8 would give 0x1234567898 instead of 0x1234567890.
    tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_ECX, TCG_REG_ESP);
    tcg_out_arith_imm(s, ARITH_AND | ENC_REXW, TCG_REG_ECX, 15, TCG_CARRY_FREE);
    tcg_out_arith_reg(s, ARITH_ADD | ENC_REXW, TCG_REG_EAX, TCG_REG_ECX);
    // Fills the callee-saved registers other than the env pointer with -1. The C++ caller relies
    // on its own values in them, so the epilogue's pops must bring those back.
    for (TCGReg r : tcg_abi_callee_saved_regs) {
        if (r != TCG_AREG0) {
            tcg_out_movi(s, TCG_TYPE_I64, r, -1);
        }
    }
    tcg_out_jump_abs(s, tcg_epilogue_return_addr);
    Env env{};
    env.in[0] = 0x1234567890;
    EXPECT_EQ(enter(s, &env), 0x1234567890u);
}

TEST(Prologue, ExitTbReturnsItsValue)
{
    // Each value calls for a different way to load RAX. 0 needs no move, because the exit can go
    // to the entry that clears EAX; 0x1000 fits the five-byte move that zero-extends 32 bits; the
    // last has high bits set and needs the ten-byte move with a 64-bit immediate.
    struct {
        uintptr_t value;
        const char *bytes;  // before the jump
    } cases[] = {
        {0, ""},
        {0x1000, "b8 00 10 00 00 "},
        {uintptr_t(0x7fffffff00000003), "48 b8 03 00 00 00 ff ff ff 7f "},
    };
    for (const auto &c : cases) {
        TCGContext *s = start_code();
        TCGArg args[1] = {c.value};
        int const_args[1] = {0};
        tcg_out_op(s, INDEX_op_exit_tb, args, const_args);
        // Each expected byte is written as two digits and a space, so 15 characters for 0x1000
        // mean 5 bytes.
        size_t len = strlen(c.bytes) / 3;
        // The text from hex has no trailing space, so one is added unless no bytes are expected.
        EXPECT_EQ(hex(s->code_start, len) + (len ? " " : ""), c.bytes);
        // Then one rel32 jump.
        EXPECT_EQ(s->code_start[len], 0xe9);
        // The jump is one opcode byte and a four-byte displacement, and nothing may follow it.
        EXPECT_EQ(size_t(s->code_cursor - s->code_start), len + 5);
        Env env{};
        EXPECT_EQ(enter(s, &env), c.value);
    }
}

// ---------------------------------------------------------------------------
// Block exits and chaining.

TEST(GotoTb, DisplacementIsAlignedAndChainable)
{
    // Covers each position of the cursor modulo 4. The four-byte displacement must land on a
    // multiple of 4, since an aligned store of that size is atomic on x86 and a thread running the
    // block then sees either the old or the new target.
    for (int misalign = 0; misalign < 4; misalign++) {
        TCGContext *s = start_code();
        // Align the block start, then emit 'misalign' filler bytes.
        s->code_start = s->code_cursor =
            reinterpret_cast<uint8_t *>(ROUND_UP(uintptr_t(s->code_cursor), uintptr_t(16)));
        if (misalign) {
            tcg_out_nops(s, misalign);
        }
        uint16_t reset[2] = {0xffff, 0xffff};
        uintptr_t insn[2] = {};
        s->tb_jump_reset_offsets = reset;
        s->tb_jump_insn_offsets = insn;

        TCGArg args[1] = {1};
        int const_args[1] = {0};
        tcg_out_op(s, INDEX_op_goto_tb, args, const_args);
        SCOPED_TRACE(misalign);
        // A cursor at 3 mod 4 needs no nop; at 0 mod 4, a 3-byte one.
        size_t nop = size_t((3 - misalign + 4) % 4);
        // For misalign 1, nop is 2, so the opcode is at offset 3 and the displacement at 1 + 2 + 1
        // = 4. The reset offset, just past the jump, is then 8.
        EXPECT_EQ(insn[1], size_t(misalign) + nop + 1);
        EXPECT_EQ((uintptr_t(s->code_start) + insn[1]) % 4, 0u);
        EXPECT_EQ(reset[1], insn[1] + 4);
        // Slot 0 has no goto_tb here, so its entry must keep the unused mark.
        EXPECT_EQ(reset[0], 0xffff);

        // Unchained, the jump falls through to what follows.
        TCGArg exit_args[1] = {0x10};
        // Two exits follow the jump. The first is what an unchained jump falls into; the second
        // can be reached only once the displacement has been patched, so the return value tells
        // which way the jump went.
        tcg_out_op(s, INDEX_op_exit_tb, exit_args, const_args);
        uint8_t *other = s->code_cursor;
        TCGArg other_args[1] = {0x20};
        tcg_out_op(s, INDEX_op_exit_tb, other_args, const_args);
        Env env{};
        EXPECT_EQ(enter(s, &env), 0x10u);

        // Chained to the second exit.
        tb_target_set_jmp_target(uintptr_t(s->code_start) + insn[1], uintptr_t(other));
        // The constants were already placed by the first run, so later runs go straight to the
        // prologue.
        auto fn = reinterpret_cast<Enter>(tcg_init_ctx.code_gen_prologue);
        EXPECT_EQ(fn(&env, s->code_start), 0x20u);
        // Unchaining points the jump at its own reset offset. That is the next instruction, so the
        // displacement becomes 0 and the fall-through is back.
        tb_target_set_jmp_target(uintptr_t(s->code_start) + insn[1],
                                 uintptr_t(s->code_start) + reset[1]);
        EXPECT_EQ(fn(&env, s->code_start), 0x10u);
    }
}

// A branch to a label marked for a goto_tb becomes the slot's jump only when
// the goto_tb follows the label with nothing emitted in between, and only for
// the first branch there; otherwise both stay ordinary and still arrive.
TEST(GotoTb, ABranchBecomesTheSlotsJumpOnlyRightBeforeIt)
{
    const struct {
        const char *name;
        // Whether instructions are emitted between binding the label and the goto_tb.
        bool code_between;
        int branches;
    } cases[] = {
        {"adjacent", false, 1},
        {"code between", true, 1},
        {"second branch", false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TCGContext *s = start_code();
        uint16_t reset[2] = {0xffff, 0xffff};
        uintptr_t insn[2] = {};
        s->tb_jump_reset_offsets = reset;
        s->tb_jump_insn_offsets = insn;
        s->chain_branch_labels[0] = s->chain_branch_labels[1] = nullptr;
        TCGLabel *l = gen_new_label();
        // The field holds one more than the slot number: 2 here goes with the goto_tb of slot 1
        // below.
        l->goto_tb_slot = 2;
        int const_args[4] = {0, 1, 0, 0};
        // Branch i is taken when in[i] is 0; with none taken the exit is 0x10.
        uintptr_t first_disp = 0;
        for (int i = 0; i < c.branches; i++) {
            tcg_out_ld(s, TCG_TYPE_I64, TCG_REG_EAX, TCG_AREG0,
                       intptr_t(offsetof(Env, in) + 8 * size_t(i)));
            TCGArg args[4] = {TCG_REG_EAX, 0, TCG_COND_EQ, label_arg(l)};
            tcg_out_op(s, INDEX_op_brcond_i64, args, const_args);
            if (i == 0) {
                // The displacement is the last four bytes of the conditional jump just emitted, so
                // its offset is the code size less 4.
                first_disp = tcg_current_code_size(s) - 4;
            }
        }
        tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_EAX, 0x10);
        tcg_out_jump_abs(s, tcg_epilogue_return_addr);
        tcg_bind_label(s, l, s->code_cursor);
        if (c.code_between) {
            // Leaves a mark in out[0], which shows later that a taken branch ran through the code
            // in between and did not jump past it.
            tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_EBX, 0x55);
            tcg_out_st(s, TCG_TYPE_I64, TCG_REG_EBX, TCG_AREG0, offsetof(Env, out[0]));
        }
        TCGArg slot_args[1] = {1};
        tcg_out_op(s, INDEX_op_goto_tb, slot_args, const_args);
        // The code at the slot's reset offset, which exits with 0x20. Pointing the slot's jump
        // back here undoes the chaining.
        const uint8_t *stub = s->code_start + reset[1];
        TCGArg exit_args[1] = {0x20};
        tcg_out_op(s, INDEX_op_exit_tb, exit_args, const_args);
        uint8_t *other = s->code_cursor;
        TCGArg other_args[1] = {0x30};
        tcg_out_op(s, INDEX_op_exit_tb, other_args, const_args);

        EXPECT_EQ((uintptr_t(s->code_start) + insn[1]) % 4, 0u);
        // The byte before the displacement tells which instruction owns the slot. 0xe9 is a
        // separate jump emitted by the goto_tb; 0x84 is the second opcode byte of je (0f 84),
        // which means that the branch itself is the slot's jump.
        EXPECT_EQ(s->code_start[insn[1] - 1], c.code_between ? 0xe9 : 0x84);
        if (!c.code_between) {
            EXPECT_EQ(insn[1], first_disp);
        }
        // The goto_tb must clear the entry again, so that no later code takes this label's branch
        // for the slot.
        EXPECT_EQ(s->chain_branch_labels[1], nullptr);

        // Runs the block with in[zero_at] set to 0 and the other tested inputs to 1, so that just
        // that branch is taken; -1 takes none. Returns the exit value, which names the path.
        auto run_with = [&](int zero_at) {
            Env env{};
            for (int i = 0; i < c.branches; i++) {
                env.in[i] = i == zero_at ? 0 : 1;
            }
            uintptr_t r = enter(s, &env);
            if (zero_at >= 0) {
                EXPECT_EQ(env.out[0], c.code_between ? 0x55u : 0u);
            }
            return r;
        };
        EXPECT_EQ(run_with(-1), 0x10u);
        for (int i = 0; i < c.branches; i++) {
            EXPECT_EQ(run_with(i), 0x20u);
        }
        // Chained, a later branch still reaches the slot's exit, whose
        // return finds the slot chained already.
        tb_target_set_jmp_target(uintptr_t(s->code_start) + insn[1], uintptr_t(other));
        for (int i = 0; i < c.branches; i++) {
            // Exit 0x30 is reached by the first branch, either because its own displacement was
            // patched or through the separate jump. With two adjacent branches the second is not
            // patched; it arrives at the label and leaves through the unchained exit with 0x20.
            EXPECT_EQ(run_with(i), i == 0 || c.code_between ? 0x30u : 0x20u) << i;
        }
        tb_target_set_jmp_target(uintptr_t(s->code_start) + insn[1], uintptr_t(stub));
        EXPECT_EQ(run_with(0), 0x20u);
    }
}

TEST(GotoPtr, JumpsToTheRegister)
{
    TCGContext *s = start_code();
    // The target: return env->in[0].
    uint8_t *target = s->code_cursor;
    tcg_out_ld(s, TCG_TYPE_I64, TCG_REG_EAX, TCG_AREG0, offsetof(Env, in[0]));
    tcg_out_jump_abs(s, tcg_epilogue_return_addr);
    // The block is emitted after its target, so code_start is not its entry. That is why the
    // prologue is called with block here and not through enter.
    uint8_t *block = s->code_cursor;
    tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_R11, intptr_t(target));
    TCGArg args[1] = {TCG_REG_R11};
    int const_args[1] = {0};
    tcg_out_op(s, INDEX_op_goto_ptr, args, const_args);
    Env env{};
    env.in[0] = 77;
    auto fn = reinterpret_cast<Enter>(tcg_init_ctx.code_gen_prologue);
    EXPECT_EQ(fn(&env, block), 77u);
}

// x86 keeps load-load, load-store and store-store order for ordinary memory by itself, so just the
// kinds with TCG_MO_ST_LD emit code. The bytes are a locked or of 0 into the top of the stack, a
// full barrier that leaves the memory value as it was.
TEST(Mb, OnlyStoreLoadOrderNeedsAFence)
{
    struct {
        TCGArg kind;
        const char *bytes;
    } cases[] = {
        {TCG_MO_LD_LD, ""},
        {TCG_MO_LD_ST | TCG_MO_ST_ST | TCG_BAR_SC, ""},
        {TCG_MO_ST_LD, "f0 83 0c 24 00"},
        {TCG_MO_ALL | TCG_BAR_SC, "f0 83 0c 24 00"},
    };
    for (const auto &c : cases) {
        TCGContext *s = start_code();
        TCGArg args[1] = {c.kind};
        int const_args[1] = {0};
        tcg_out_op(s, INDEX_op_mb, args, const_args);
        EXPECT_EQ(hex(s->code_start, size_t(s->code_cursor - s->code_start)), c.bytes);
        // Leaving through the clearing entry makes the run return 0, which shows that the fence,
        // if there is one, decodes as a whole instruction.
        tcg_out_jump_abs(s, s->code_gen_epilogue);
        Env env{};
        EXPECT_EQ(enter(s, &env), 0u);
    }
}

// ---------------------------------------------------------------------------
// Exact forms the op translation chooses.

struct FormCase {
    const char *name;
    TCGOpcode opc;
    // Outputs first, then inputs, then constant arguments such as a condition or a field's offset
    // and length.
    std::vector<TCGArg> args;
    // Flags for args from the front, 1 for an immediate. The list may be shorter than args, as the
    // test fills it up with zeros.
    std::vector<int> const_args;
    uint32_t mask;  // host features allowed
    const char *bytes;
};

// Operands are given as the allocator would assign them, so a row must itself keep the op's
// constraints, such as deposit's output repeating its first input. Many rows sit where the
// encoding changes: adding 0x10 fits a signed byte displacement and takes 4 bytes, while 0x1000
// needs four bytes of displacement and takes 7. Shifting by 1 is reg + reg in an LEA, but shifting
// by 3 is a scaled index without a base, a form that always carries a 32-bit displacement.
const FormCase form_cases[] = {
    // ADD a0, a1 rather than LEA when a0 is the second operand.
    {"add_i32_into_second_operand", INDEX_op_add_i32, {TCG_REG_EAX, TCG_REG_EBX, TCG_REG_EAX},
     {0, 0, 0}, TCG_HOST_ALL, "03 c3"},
    {"add_i64_three_registers_is_lea", INDEX_op_add_i64, {TCG_REG_EAX, TCG_REG_EBX, TCG_REG_ECX},
     {0, 0, 0}, TCG_HOST_ALL, "48 8d 04 0b"},
    {"add_i64_constant_disp8", INDEX_op_add_i64, {TCG_REG_EAX, TCG_REG_EBX, 0x10}, {0, 0, 1},
     TCG_HOST_ALL, "48 8d 43 10"},
    {"add_i64_constant_disp32", INDEX_op_add_i64, {TCG_REG_EAX, TCG_REG_EBX, 0x1000}, {0, 0, 1},
     TCG_HOST_ALL, "48 8d 83 00 10 00 00"},
    {"shl_i32_by_1_is_lea", INDEX_op_shl_i32, {TCG_REG_EAX, TCG_REG_EBX, 1}, {0, 0, 1}, TCG_HOST_ALL,
     "8d 04 1b"},
    {"shl_i32_by_3_is_lea_disp32", INDEX_op_shl_i32, {TCG_REG_EAX, TCG_REG_EBX, 3}, {0, 0, 1},
     TCG_HOST_ALL, "8d 04 dd 00 00 00 00"},
    {"setcond_into_rsi_has_rex", INDEX_op_setcond_i32, {TCG_REG_ESI, TCG_REG_EAX, TCG_REG_EBX, TCG_COND_EQ},
     {0, 0, 0}, TCG_HOST_ALL, "3b c3 40 0f 94 c6 40 0f b6 f6"},
    {"setcond_against_zero_is_test", INDEX_op_setcond_i64, {TCG_REG_EAX, TCG_REG_EBX, 0, TCG_COND_LT},
     {0, 0, 1}, TCG_HOST_ALL, "48 85 db 0f 9c c0 0f b6 c0"},
    {"extract_i64_bits_8_to_31", INDEX_op_extract_i64, {TCG_REG_EAX, TCG_REG_EBX, 8, 24}, {0, 0},
     TCG_HOST_ALL, "8b c3 c1 e8 08"},
    {"extract_i32_high_byte", INDEX_op_extract_i32, {TCG_REG_EAX, TCG_REG_EBX, 8, 8}, {0, 0},
     TCG_HOST_ALL, "0f b6 c7"},
    {"deposit_high_byte", INDEX_op_deposit_i32, {TCG_REG_EAX, TCG_REG_EAX, TCG_REG_ECX, 8, 8},
     {0, 0, 0}, TCG_HOST_ALL, "88 cc"},
    {"add2_keeps_carry_for_1", INDEX_op_add2_i32,
     {TCG_REG_EAX, TCG_REG_EDX, TCG_REG_EAX, TCG_REG_EDX, 1, TCGArg(-1)}, {0, 0, 0, 0, 1, 1},
     TCG_HOST_ALL, "83 c0 01 83 d2 ff"},
    {"clz_i32_without_lzcnt", INDEX_op_clz_i32, {TCG_REG_EAX, TCG_REG_EBX, TCG_REG_ECX}, {0, 0, 0}, 0,
     "0f bd c3 83 f0 1f 85 db 0f 44 c1"},
    {"ctz_i64_with_bmi1_and_width", INDEX_op_ctz_i64, {TCG_REG_EAX, TCG_REG_EBX, 64}, {0, 0, 1},
     TCG_HOST_ALL, "f3 48 0f bc c3"},
    {"shr_i64_bmi2", INDEX_op_shr_i64, {TCG_REG_EAX, TCG_REG_EBX, TCG_REG_EDX}, {0, 0, 0}, TCG_HOST_ALL,
     "c4 e2 eb f7 c3"},
    {"shr_i64_bmi2_constant_moves_first", INDEX_op_shr_i64, {TCG_REG_EAX, TCG_REG_EBX, 7}, {0, 0, 1},
     TCG_HOST_ALL, "48 8b c3 48 c1 e8 07"},
    {"shr_i64_by_cl", INDEX_op_shr_i64, {TCG_REG_EAX, TCG_REG_EAX, TCG_REG_ECX}, {0, 0, 0}, 0,
     "48 d3 e8"},
    {"st8_constant", INDEX_op_st8_i32, {0x1ab, TCG_REG_R14, 3}, {1, 0}, TCG_HOST_ALL,
     "41 c6 46 03 ab"},
    {"st16_constant", INDEX_op_st16_i64, {0x12345, TCG_REG_R14, 3}, {1, 0}, TCG_HOST_ALL,
     "66 41 c7 46 03 45 23"},
    {"st8_from_dil", INDEX_op_st8_i64, {TCG_REG_EDI, TCG_REG_EAX, 0}, {0, 0}, TCG_HOST_ALL,
     "40 88 38"},
};

// Found by gtest through argument-dependent lookup and used when it prints a parameter; without it
// a failure would show the row as raw bytes.
void PrintTo(const FormCase &c, std::ostream *os)
{
    *os << c.name;
}

class FormTest : public ::testing::TestWithParam<FormCase> {};

// Emits a single op and compares its bytes. The code is not run, so a row's immediates matter for
// their encoding only.
TEST_P(FormTest, EmitsExpectedBytes)
{
    const FormCase &c = GetParam();
    // Stays in scope across the emission, because the host features decide which form is chosen.
    FeatureMask m(c.mask);
    TCGContext *s = start_code();
    std::vector<int> const_args = c.const_args;
    // tcg_out_op gets two parallel arrays, so the flags must reach as far as args. For extract,
    // two flags are listed for four arguments and the last two become 0.
    const_args.resize(c.args.size());
    tcg_out_op(s, c.opc, c.args.data(), const_args.data());
    EXPECT_EQ(hex(s->code_start, size_t(s->code_cursor - s->code_start)), c.bytes);
}

// Row names become parts of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Ops, FormTest, ::testing::ValuesIn(form_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Every scalar op computes its meaning on the host.

uint64_t mask_of(unsigned bits)
{
    // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart. For 8 bits
    // the result is 0x100 - 1 = 0xff.
    return bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
}
// Moves the field's top bit to bit 63 and shifts back arithmetically, so anything above the field
// drops out. sext(0x80, 8) shifts by 56 both ways and gives -128. bits must be at least 1, or the
// shift count would be 64.
int64_t sext(uint64_t v, unsigned bits)
{
    return bits == 64 ? int64_t(v) : int64_t(v << (64 - bits)) >> (64 - bits);
}

// The model for setcond, movcond and brcond. Both operands are first cut to the op's width, so
// upper garbage in a 32-bit comparison does not count. With 32 bits, 0xffffffff against 0 holds
// for LT as -1 but not for LTU.
bool cond_holds(TCGCond c, uint64_t a, uint64_t b, unsigned bits)
{
    uint64_t ua = a & mask_of(bits), ub = b & mask_of(bits);
    int64_t sa = sext(a, bits), sb = sext(b, bits);
    switch (c) {
    case TCG_COND_EQ: return ua == ub;
    case TCG_COND_NE: return ua != ub;
    case TCG_COND_LT: return sa < sb;
    case TCG_COND_GE: return sa >= sb;
    case TCG_COND_LE: return sa <= sb;
    case TCG_COND_GT: return sa > sb;
    case TCG_COND_LTU: return ua < ub;
    case TCG_COND_GEU: return ua >= ub;
    case TCG_COND_LEU: return ua <= ub;
    case TCG_COND_GTU: return ua > ub;
    // A condition without a case here fails the test instead of passing for one that does not
    // hold.
    default: ADD_FAILURE(); return false;
    }
}

// Each entry needs a case in cond_holds; one added here alone ends in its default and fails.
constexpr TCGCond all_conds[] = {TCG_COND_LT, TCG_COND_GE, TCG_COND_LTU, TCG_COND_GEU, TCG_COND_EQ,
                                 TCG_COND_NE, TCG_COND_LE, TCG_COND_GT, TCG_COND_LEU, TCG_COND_GTU};

// An operand as the allocator hands it to the backend.
struct Arg {
    bool is_const;
    // A register number, or the immediate itself when is_const is set.
    TCGArg v;
};
Arg R(TCGReg r) { return {false, TCGArg(r)}; }
// A negative value keeps its sign extension, so K(-1) has all 64 bits set even for a 32-bit op;
// the model's inputs are cut to the op's width later.
Arg K(int64_t v) { return {true, TCGArg(v)}; }

using Ref = std::function<void(const uint64_t *in, uint64_t *out)>;
// Makes generated inputs valid for the op (divisors, field widths).
using Domain = std::function<void(uint64_t *in)>;

// One op with a fixed operand placement and a model of its result. run_op uses the registers
// exactly as listed; run_allocated takes only the constants from regs and leaves the registers to
// the allocator.
struct OpCase {
    std::string name;
    TCGOpcode opc;
    std::vector<Arg> regs;     // outputs, then inputs
    std::vector<TCGArg> cargs; // constant arguments
    // Reads inputs already cut to their width. It may leave extra bits above the op's width in
    // out, as both sides are masked before they are compared.
    Ref ref;
    // The case is skipped unless all these features are both present and allowed by the mask.
    uint32_t needs = 0;        // host features the translation requires
    // Changes env's inputs before the model and the code read them; null when any input will do.
    // It must leave constant operands alone, as those are encoded in the instruction and would no
    // longer match.
    Domain domain = nullptr;
    unsigned in_bits = 0;      // width of the inputs if not the op's
};

// Builds the table that the direct and the allocated runs share. Register choices follow what x86
// fixes, such as CL for shift counts and EDX:EAX for wide products. The lambdas are stored beyond
// this call, so they capture by value what they need from it.
std::vector<OpCase> build_op_cases()
{
    std::vector<OpCase> v;
    auto width_ops = [](TCGOpcode o32, TCGOpcode o64) {
        return std::vector<std::pair<unsigned, TCGOpcode>>{{32, o32}, {64, o64}};
    };
    using Bin = std::function<uint64_t(uint64_t, uint64_t, unsigned)>;
    // Adds a case for each width and operand shape, with f as the model at that width. k restarts
    // for each width, so the names run sub_i32_0, sub_i32_1 and on, then sub_i64_0.
    auto binary = [&](const char *name, TCGOpcode o32, TCGOpcode o64, Bin f,
                      std::vector<std::vector<Arg>> shapes, uint32_t needs = 0) {
        for (auto [bits, opc] : width_ops(o32, o64)) {
            int k = 0;
            for (const auto &shape : shapes) {
                // A lambda cannot capture a structured binding before C++20, so the width is
                // copied into a plain variable. The loops below do the same.
                unsigned b = bits;
                v.push_back({std::string(name) + "_i" + std::to_string(bits) + "_" + std::to_string(k++),
                             opc, shape, {},
                             [f, b](const uint64_t *in, uint64_t *out) { out[0] = f(in[0], in[1], b); },
                             needs});
            }
        }
    };
    const auto m = mask_of;

    // x86 arithmetic overwrites its first operand, so the output repeats the first input. The rows
    // mix registers that need a REX prefix with ones that do not, and constants that fit a signed
    // byte (1, -1, 0x7f) with one that needs 32 bits.
    const std::vector<std::vector<Arg>> two_addr = {
        {R(TCG_REG_EAX), R(TCG_REG_EAX), R(TCG_REG_EBX)},
        {R(TCG_REG_R10), R(TCG_REG_R10), R(TCG_REG_R15)},
        {R(TCG_REG_EBX), R(TCG_REG_EBX), K(1)},
        {R(TCG_REG_EBX), R(TCG_REG_EBX), K(-1)},
        {R(TCG_REG_EDX), R(TCG_REG_EDX), K(0x7f)},
        {R(TCG_REG_R9), R(TCG_REG_R9), K(-0x12345)},
    };
    binary("sub", INDEX_op_sub_i32, INDEX_op_sub_i64,
           [](uint64_t a, uint64_t b, unsigned) { return a - b; }, two_addr);
    binary("or", INDEX_op_or_i32, INDEX_op_or_i64,
           [](uint64_t a, uint64_t b, unsigned) { return a | b; }, two_addr);
    binary("xor", INDEX_op_xor_i32, INDEX_op_xor_i64,
           [](uint64_t a, uint64_t b, unsigned) { return a ^ b; }, two_addr);
    binary("mul", INDEX_op_mul_i32, INDEX_op_mul_i64,
           [](uint64_t a, uint64_t b, unsigned) { return a * b; }, two_addr);
    auto add_shapes = two_addr;
    // An LEA can add into a third register, so these outputs are free of the two-address rule. The
    // second row has the output equal to the second input, and R13 with 0 tries a base register
    // that x86 cannot encode without a displacement.
    add_shapes.push_back({R(TCG_REG_EAX), R(TCG_REG_EBX), R(TCG_REG_ECX)});
    add_shapes.push_back({R(TCG_REG_EAX), R(TCG_REG_EBX), R(TCG_REG_EAX)});
    add_shapes.push_back({R(TCG_REG_R8), R(TCG_REG_R13), K(0)});
    add_shapes.push_back({R(TCG_REG_ESI), R(TCG_REG_EBP), K(-300)});
    binary("add", INDEX_op_add_i32, INDEX_op_add_i64,
           [](uint64_t a, uint64_t b, unsigned) { return a + b; }, add_shapes);
    auto and_shapes = two_addr;
    // The first three masks amount to zero extensions. At 64 bits, 0xffffffff and 0x80000000 do
    // not fit a sign-extended 32-bit immediate: encoded that way, 0x80000000 would become
    // 0xffffffff80000000 and wrongly keep the upper half.
    for (int64_t c : {int64_t(0xff), int64_t(0xffff), int64_t(0xffffffff), int64_t(0x80000000)}) {
        and_shapes.push_back({R(TCG_REG_ECX), R(TCG_REG_ECX), K(c)});
    }
    binary("and", INDEX_op_and_i32, INDEX_op_and_i64,
           [](uint64_t a, uint64_t b, unsigned) { return a & b; }, and_shapes);
    // ANDN from BMI1 has a separate destination, so the output need not repeat an input. With a
    // constant the op equals an and with its complement: andc by 0xff is an and with -0x100.
    binary("andc", INDEX_op_andc_i32, INDEX_op_andc_i64,
           [](uint64_t a, uint64_t b, unsigned) { return a & ~b; },
           {{R(TCG_REG_EAX), R(TCG_REG_EBX), R(TCG_REG_ECX)},
            {R(TCG_REG_R12), R(TCG_REG_R12), R(TCG_REG_EDI)},
            {R(TCG_REG_EAX), R(TCG_REG_EBX), K(0xff)},
            {R(TCG_REG_EAX), R(TCG_REG_EBX), K(-0x100)}},
           TCG_HOST_BMI1);

    // Shifts: the count register form needs CL without BMI2; the constant
    // and LEA forms work everywhere.
    struct {
        const char *name;
        TCGOpcode o32, o64;
        Bin f;
    } shifts[] = {
        {"shl", INDEX_op_shl_i32, INDEX_op_shl_i64,
         [](uint64_t a, uint64_t b, unsigned n) { return a << (b & (n - 1)); }},
        {"shr", INDEX_op_shr_i32, INDEX_op_shr_i64,
         [m](uint64_t a, uint64_t b, unsigned n) { return (a & m(n)) >> (b & (n - 1)); }},
        {"sar", INDEX_op_sar_i32, INDEX_op_sar_i64,
         [](uint64_t a, uint64_t b, unsigned n) { return uint64_t(sext(a, n) >> (b & (n - 1))); }},
        {"rotl", INDEX_op_rotl_i32, INDEX_op_rotl_i64,
         [m](uint64_t a, uint64_t b, unsigned n) {
             // A zero count is handled apart because a >> (n - c) would shift by 64 at full width,
             // which is undefined. At 32 bits, 0x80000001 rotated by 1 gives 0x100000002 | 1 =
             // 0x100000003, which the comparison cuts to 3.
             unsigned c = unsigned(b & (n - 1));
             a &= m(n);
             return c ? (a << c) | (a >> (n - c)) : a;
         }},
        {"rotr", INDEX_op_rotr_i32, INDEX_op_rotr_i64,
         [m](uint64_t a, uint64_t b, unsigned n) {
             // The mirror of rotl, with the same zero case. Rotating 1 by 1 at 32 bits gives 0 | 1
             // << 31 = 0x80000000.
             unsigned c = unsigned(b & (n - 1));
             a &= m(n);
             return c ? (a >> c) | (a << (n - c)) : a;
         }},
    };
    for (const auto &sh : shifts) {
        std::vector<std::vector<Arg>> shapes = {
            {R(TCG_REG_EAX), R(TCG_REG_EAX), R(TCG_REG_ECX)},
            {R(TCG_REG_R13), R(TCG_REG_R13), K(1)},
            {R(TCG_REG_EBX), R(TCG_REG_EBX), K(5)},
            {R(TCG_REG_EBX), R(TCG_REG_EBX), K(31)},
        };
        // BMI2 has register-count forms for the three shifts but not for the rotates, so rotates
        // get no rows in the block below.
        bool is_shift = sh.o32 == INDEX_op_shl_i32 || sh.o32 == INDEX_op_shr_i32 ||
                        sh.o32 == INDEX_op_sar_i32;
        // Left shifts by 1, 2 and 3 can be an LEA scaled by 2, 4 or 8, which lets the output
        // differ from the input without BMI2.
        if (sh.o32 == INDEX_op_shl_i32) {
            shapes.push_back({R(TCG_REG_EAX), R(TCG_REG_EBX), K(1)});
            shapes.push_back({R(TCG_REG_EAX), R(TCG_REG_R12), K(2)});
            shapes.push_back({R(TCG_REG_R8), R(TCG_REG_EBX), K(3)});
        }
        binary(sh.name, sh.o32, sh.o64, sh.f, shapes);
        // The x keeps these names apart from the plain rows. Counts sit in EDX and R11, where the
        // CL forms cannot take them, so the rows require BMI2.
        if (is_shift) {
            // Three-register and moved-constant forms.
            binary((std::string(sh.name) + "x").c_str(), sh.o32, sh.o64, sh.f,
                   {{R(TCG_REG_EAX), R(TCG_REG_EBX), R(TCG_REG_EDX)},
                    {R(TCG_REG_R11), R(TCG_REG_R15), R(TCG_REG_R11)},
                    {R(TCG_REG_EAX), R(TCG_REG_EBX), K(7)}},
                   TCG_HOST_BMI2);
        }
    }

    for (auto [bits, opc] : width_ops(INDEX_op_neg_i32, INDEX_op_neg_i64)) {
        v.push_back({"neg_i" + std::to_string(bits), opc, {R(TCG_REG_ESI), R(TCG_REG_ESI)}, {},
                     [](const uint64_t *in, uint64_t *out) { out[0] = -in[0]; }});
    }
    for (auto [bits, opc] : width_ops(INDEX_op_not_i32, INDEX_op_not_i64)) {
        v.push_back({"not_i" + std::to_string(bits), opc, {R(TCG_REG_R15), R(TCG_REG_R15)}, {},
                     [](const uint64_t *in, uint64_t *out) { out[0] = ~in[0]; }});
    }

    // Extensions: byte sources in registers that need REX and in those that
    // do not.
    struct {
        const char *name;
        TCGOpcode opc;
        unsigned bits;
        std::function<uint64_t(uint64_t)> f;
    } exts[] = {
        {"ext8s_i32", INDEX_op_ext8s_i32, 32, [](uint64_t a) { return uint64_t(int64_t(int8_t(a))); }},
        {"ext8s_i64", INDEX_op_ext8s_i64, 64, [](uint64_t a) { return uint64_t(int64_t(int8_t(a))); }},
        {"ext8u_i32", INDEX_op_ext8u_i32, 32, [](uint64_t a) { return a & 0xff; }},
        {"ext8u_i64", INDEX_op_ext8u_i64, 64, [](uint64_t a) { return a & 0xff; }},
        {"ext16s_i32", INDEX_op_ext16s_i32, 32, [](uint64_t a) { return uint64_t(int64_t(int16_t(a))); }},
        {"ext16s_i64", INDEX_op_ext16s_i64, 64, [](uint64_t a) { return uint64_t(int64_t(int16_t(a))); }},
        {"ext16u_i32", INDEX_op_ext16u_i32, 32, [](uint64_t a) { return a & 0xffff; }},
        {"ext16u_i64", INDEX_op_ext16u_i64, 64, [](uint64_t a) { return a & 0xffff; }},
        {"ext32s_i64", INDEX_op_ext32s_i64, 64, [](uint64_t a) { return uint64_t(int64_t(int32_t(a))); }},
        {"ext32u_i64", INDEX_op_ext32u_i64, 64, [](uint64_t a) { return a & 0xffffffff; }},
        {"ext_i32_i64", INDEX_op_ext_i32_i64, 64, [](uint64_t a) { return uint64_t(int64_t(int32_t(a))); }},
        {"extu_i32_i64", INDEX_op_extu_i32_i64, 64, [](uint64_t a) { return a & 0xffffffff; }},
    };
    for (const auto &e : exts) {
        int k = 0;
        bool from_i32 = e.opc == INDEX_op_ext_i32_i64 || e.opc == INDEX_op_extu_i32_i64;
        for (auto shape : std::vector<std::vector<Arg>>{{R(TCG_REG_EAX), R(TCG_REG_ESI)},
                                                        {R(TCG_REG_EBX), R(TCG_REG_EBX)},
                                                        {R(TCG_REG_R12), R(TCG_REG_EDI)}}) {
            auto f = e.f;
            OpCase c{std::string(e.name) + "_" + std::to_string(k++), e.opc, shape, {},
                     [f](const uint64_t *in, uint64_t *out) { out[0] = f(in[0]); }};
            // 0 means the op's own width. These two ops are marked 64-bit but read a 32-bit
            // operand, so the model must see only the low half and the allocated run must load a
            // 32-bit temp.
            c.in_bits = from_i32 ? 32 : 0;
            v.push_back(c);
        }
    }

    // Byte swaps work in place; bswap16 reads a zero-extended halfword.
    for (auto [bits, opc] : width_ops(INDEX_op_bswap16_i32, INDEX_op_bswap16_i64)) {
        // The two low bytes change places and the rest of the result is 0: 0x1234 gives 0x3400 |
        // 0x12 = 0x3412.
        OpCase c{"bswap16_i" + std::to_string(bits), opc, {R(TCG_REG_ECX), R(TCG_REG_ECX)}, {},
                 [](const uint64_t *in, uint64_t *out) {
                     out[0] = ((in[0] & 0xff) << 8) | ((in[0] >> 8) & 0xff);
                 }};
        c.domain = [](uint64_t *in) { in[0] &= 0xffff; };
        v.push_back(c);
    }
    for (auto [bits, opc] : width_ops(INDEX_op_bswap32_i32, INDEX_op_bswap32_i64)) {
        v.push_back({"bswap32_i" + std::to_string(bits), opc, {R(TCG_REG_R9), R(TCG_REG_R9)}, {},
                     [](const uint64_t *in, uint64_t *out) {
                         // The model's result is 32 bits wide and zero-extended. For the i64 op
                         // all 64 bits are compared, so the upper half of the register must come
                         // out as 0.
                         out[0] = __builtin_bswap32(uint32_t(in[0]));
                     }});
    }
    v.push_back({"bswap64_i64", INDEX_op_bswap64_i64, {R(TCG_REG_EAX), R(TCG_REG_EAX)}, {},
                 [](const uint64_t *in, uint64_t *out) { out[0] = __builtin_bswap64(in[0]); }});

    // Bit counts, with and without the dedicated instructions.
    for (auto [bits, opc] : width_ops(INDEX_op_clz_i32, INDEX_op_clz_i64)) {
        unsigned b = bits;
        // The 64-bit count includes 64 - b zeros above the operand, which are taken off: at 32
        // bits, a = 1 counts 63 and gives 31. The builtin is undefined for 0, where the op yields
        // its second input instead.
        auto ref = [b](const uint64_t *in, uint64_t *out) {
            uint64_t a = in[0] & mask_of(b);
            out[0] = a ? uint64_t(__builtin_clzll(a) - (64 - b)) : in[1];
        };
        // Runs with and without LZCNT. The fallback uses BSR, which finds the index of the top set
        // bit; xor with the width less 1 turns that into the count, so index 0 gives 31 at 32
        // bits. A zero input then needs a conditional move to pick the second input.
        v.push_back({"clz_i" + std::to_string(bits), opc,
                     {R(TCG_REG_EAX), R(TCG_REG_EBX), R(TCG_REG_ECX)}, {}, ref});
        // LZCNT itself returns the operand width for 0, so a second input equal to the width needs
        // no extra code. That shortcut exists only with the feature, hence the requirement.
        v.push_back({"clz_width_i" + std::to_string(bits), opc,
                     {R(TCG_REG_R8), R(TCG_REG_R9), K(b)}, {}, ref, TCG_HOST_LZCNT});
    }
    for (auto [bits, opc] : width_ops(INDEX_op_ctz_i32, INDEX_op_ctz_i64)) {
        unsigned b = bits;
        // The operand is cut before the zero test. At 32 bits, 0x100000000 has no bits left and
        // must yield the second input, not 32 from the 64-bit count.
        auto ref = [b](const uint64_t *in, uint64_t *out) {
            uint64_t a = in[0] & mask_of(b);
            out[0] = a ? uint64_t(__builtin_ctzll(a)) : in[1];
        };
        v.push_back({"ctz_i" + std::to_string(bits), opc,
                     {R(TCG_REG_EDX), R(TCG_REG_ESI), R(TCG_REG_EDI)}, {}, ref});
        // The counterpart of the clz row: TZCNT returns the width for 0, which BSF does not.
        v.push_back({"ctz_width_i" + std::to_string(bits), opc,
                     {R(TCG_REG_EAX), R(TCG_REG_EBX), K(b)}, {}, ref, TCG_HOST_BMI1});
    }
    for (auto [bits, opc] : width_ops(INDEX_op_ctpop_i32, INDEX_op_ctpop_i64)) {
        unsigned b = bits;
        v.push_back({"ctpop_i" + std::to_string(bits), opc, {R(TCG_REG_EAX), R(TCG_REG_R11)}, {},
                     [b](const uint64_t *in, uint64_t *out) {
                         out[0] = uint64_t(__builtin_popcountll(in[0] & mask_of(b)));
                     },
                     TCG_HOST_POPCNT});
    }

    // Fields.
    for (auto [bits, opc] : width_ops(INDEX_op_deposit_i32, INDEX_op_deposit_i64)) {
        // These are the fields that x86 can write as a partial register: the low byte, the second
        // byte and the low word. The output repeats the first input because the bits outside the
        // field must survive.
        for (auto [ofs, len] : {std::pair{0u, 8u}, {8u, 8u}, {0u, 16u}}) {
            unsigned o = ofs, l = len;
            v.push_back({"deposit_i" + std::to_string(bits) + "_" + std::to_string(ofs) + "_" +
                             std::to_string(len),
                         opc, {R(TCG_REG_EBX), R(TCG_REG_EBX), R(TCG_REG_EDX)}, {ofs, len},
                         [o, l](const uint64_t *in, uint64_t *out) {
                             // For offset 8 and length 8, fm is 0xff00. With in[0] = 0x12345678
                             // and in[1] = 0xab the result is 0x12340078 | 0xab00 = 0x1234ab78.
                             uint64_t fm = mask_of(l) << o;
                             out[0] = (in[0] & ~fm) | ((in[1] << o) & fm);
                         }});
        }
    }
    // Makes the model for extract, or for sextract when sign is set. With offset 8 and length 8,
    // 0x8000 holds the field 0x80, which gives 0x80 unsigned and -128 signed.
    auto extract_ref = [](unsigned o, unsigned l, bool sign) {
        return [o, l, sign](const uint64_t *in, uint64_t *out) {
            uint64_t f = (in[0] >> o) & mask_of(l);
            out[0] = sign ? uint64_t(sext(f, l)) : f;
        };
    };
    // Bits 8 to 15 can be read directly from AH, BH, CH or DH, but those names cannot be encoded
    // in an instruction with a REX prefix, and RSI has no such part. The R8 output and the ESI
    // source thus call for another way than the plain EAX and EBX row.
    for (auto shape : std::vector<std::vector<Arg>>{{R(TCG_REG_EAX), R(TCG_REG_EBX)},
                                                    {R(TCG_REG_EDI), R(TCG_REG_ECX)},
                                                    {R(TCG_REG_R8), R(TCG_REG_EBX)},
                                                    {R(TCG_REG_EAX), R(TCG_REG_ESI)}}) {
        std::string suffix = std::to_string(shape[0].v) + "_" + std::to_string(shape[1].v);
        v.push_back({"extract_i32_" + suffix, INDEX_op_extract_i32, shape, {8, 8},
                     extract_ref(8, 8, false)});
        v.push_back({"sextract_i32_" + suffix, INDEX_op_sextract_i32, shape, {8, 8},
                     extract_ref(8, 8, true)});
        v.push_back({"extract_i64_8_8_" + suffix, INDEX_op_extract_i64, shape, {8, 8},
                     extract_ref(8, 8, false)});
    }
    // Each of these fields ends at bit 32, so a 32-bit move or shift, which clears the upper half,
    // is enough to cut off what lies above.
    for (auto [ofs, len] : {std::pair{0u, 32u}, {8u, 24u}, {16u, 16u}, {31u, 1u}}) {
        v.push_back({"extract_i64_" + std::to_string(ofs) + "_" + std::to_string(len),
                     INDEX_op_extract_i64, {R(TCG_REG_R15), R(TCG_REG_R15)}, {ofs, len},
                     extract_ref(ofs, len, false)});
    }

    // Comparisons into values.
    for (auto [bits, opc] : width_ops(INDEX_op_setcond_i32, INDEX_op_setcond_i64)) {
        for (TCGCond c : all_conds) {
            unsigned b = bits;
            auto ref = [c, b](const uint64_t *in, uint64_t *out) {
                out[0] = cond_holds(c, in[0], in[1], b);
            };
            std::string n = "setcond_i" + std::to_string(bits) + "_" + std::to_string(c);
            // The three rows reach different comparisons. ESI as output needs a REX prefix for its
            // byte form; comparing with 0 can be a test instruction, and there the output is also
            // the compared register, so it must not be cleared too early; -0x80 is the lowest
            // value that fits a signed byte.
            v.push_back({n + "_reg", opc, {R(TCG_REG_ESI), R(TCG_REG_EAX), R(TCG_REG_EBX)}, {TCGArg(c)}, ref});
            v.push_back({n + "_zero", opc, {R(TCG_REG_EAX), R(TCG_REG_EAX), K(0)}, {TCGArg(c)}, ref});
            v.push_back({n + "_imm", opc, {R(TCG_REG_R10), R(TCG_REG_ECX), K(-0x80)}, {TCGArg(c)}, ref});
        }
    }
    for (auto [bits, opc] : width_ops(INDEX_op_movcond_i32, INDEX_op_movcond_i64)) {
        for (TCGCond c : all_conds) {
            unsigned b = bits;
            auto ref = [c, b](const uint64_t *in, uint64_t *out) {
                out[0] = cond_holds(c, in[0], in[1], b) ? in[2] : in[3];
            };
            std::string n = "movcond_i" + std::to_string(bits) + "_" + std::to_string(c);
            // The output repeats the fourth input, the value for a false condition. A conditional
            // move then only has to bring in the third input when the condition holds.
            v.push_back({n + "_reg", opc,
                         {R(TCG_REG_EAX), R(TCG_REG_EBX), R(TCG_REG_ECX), R(TCG_REG_EDX), R(TCG_REG_EAX)},
                         {TCGArg(c)}, ref});
            v.push_back({n + "_imm", opc,
                         {R(TCG_REG_R12), R(TCG_REG_EBX), K(0x7fff), R(TCG_REG_R13), R(TCG_REG_R12)},
                         {TCGArg(c)}, ref});
        }
    }

    // Double-word arithmetic.
    for (auto [bits, opc] : width_ops(INDEX_op_add2_i32, INDEX_op_add2_i64)) {
        unsigned b = bits;
        // Inputs come as low, high, low, high. The halves are joined into one number of 2b bits
        // and added: at 32 bits, low 0xffffffff plus 1 gives 0x100000000, so low 0 and high 1. The
        // carry out of the high half is lost in the masking or in the 128-bit wrap.
        auto ref = [b](const uint64_t *in, uint64_t *out) {
            unsigned __int128 x = (unsigned __int128)(in[1] & mask_of(b)) << b | (in[0] & mask_of(b));
            unsigned __int128 y = (unsigned __int128)(in[3] & mask_of(b)) << b | (in[2] & mask_of(b));
            unsigned __int128 r = x + y;
            out[0] = uint64_t(r);
            out[1] = uint64_t(r >> b);
        };
        // The difference wraps modulo 2 to the 128, so a borrow fills the upper bits: 0 - 1 leaves
        // all ones in both halves.
        auto ref_sub = [b](const uint64_t *in, uint64_t *out) {
            unsigned __int128 x = (unsigned __int128)(in[1] & mask_of(b)) << b | (in[0] & mask_of(b));
            unsigned __int128 y = (unsigned __int128)(in[3] & mask_of(b)) << b | (in[2] & mask_of(b));
            unsigned __int128 r = x - y;
            out[0] = uint64_t(r);
            out[1] = uint64_t(r >> b);
        };
        TCGOpcode sub = bits == 32 ? INDEX_op_sub2_i32 : INDEX_op_sub2_i64;
        std::string w = "_i" + std::to_string(bits);
        // The outputs repeat the first number's registers, as add with adc and sub with sbb work
        // in place. The constant low halves of 1 and -1 matter because the high half needs the
        // carry flag: an inc for 1 would save bytes but leave that flag unchanged.
        std::vector<std::vector<Arg>> shapes = {
            {R(TCG_REG_EAX), R(TCG_REG_EDX), R(TCG_REG_EAX), R(TCG_REG_EDX), R(TCG_REG_EBX), R(TCG_REG_ECX)},
            {R(TCG_REG_R8), R(TCG_REG_R9), R(TCG_REG_R8), R(TCG_REG_R9), K(1), K(-1)},
            {R(TCG_REG_R8), R(TCG_REG_R9), R(TCG_REG_R8), R(TCG_REG_R9), K(-1), K(0)},
        };
        for (size_t k = 0; k < shapes.size(); k++) {
            v.push_back({"add2" + w + "_" + std::to_string(k), opc, shapes[k], {}, ref});
            v.push_back({"sub2" + w + "_" + std::to_string(k), sub, shapes[k], {}, ref_sub});
        }
    }
    for (auto [bits, opc] : width_ops(INDEX_op_mulu2_i32, INDEX_op_mulu2_i64)) {
        unsigned b = bits;
        // The one-operand MUL reads EAX and writes EDX:EAX, which fixes these registers. At 32
        // bits, 0xffffffff squared is 0xfffffffe00000001, so low 1 and high 0xfffffffe.
        v.push_back({"mulu2_i" + std::to_string(bits), opc,
                     {R(TCG_REG_EAX), R(TCG_REG_EDX), R(TCG_REG_EAX), R(TCG_REG_EBX)}, {},
                     [b](const uint64_t *in, uint64_t *out) {
                         unsigned __int128 r = (unsigned __int128)(in[0] & mask_of(b)) * (in[1] & mask_of(b));
                         out[0] = uint64_t(r);
                         out[1] = uint64_t(r >> b);
                     }});
    }
    for (auto [bits, opc] : width_ops(INDEX_op_muls2_i32, INDEX_op_muls2_i64)) {
        unsigned b = bits;
        v.push_back({"muls2_i" + std::to_string(bits), opc,
                     {R(TCG_REG_EAX), R(TCG_REG_EDX), R(TCG_REG_EAX), R(TCG_REG_R15)}, {},
                     [b](const uint64_t *in, uint64_t *out) {
                         // Both factors are sign-extended before the wide product, which is where
                         // this differs from mulu2: at 32 bits, 0xffffffff times 1 has all ones in
                         // the high half here and 0 there.
                         __int128 r = (__int128)sext(in[0], b) * sext(in[1], b);
                         out[0] = uint64_t(r);
                         out[1] = uint64_t(r >> b);
                     }});
    }
    // Division of a double word whose high half extends the low one, by a
    // divisor that is neither 0 nor, when signed, -1 of the most negative.
    for (auto [bits, opc] : width_ops(INDEX_op_div2_i32, INDEX_op_div2_i64)) {
        unsigned b = bits;
        OpCase c{"div2_i" + std::to_string(bits), opc,
                 {R(TCG_REG_EAX), R(TCG_REG_EDX), R(TCG_REG_EAX), R(TCG_REG_EDX), R(TCG_REG_EBX)}, {},
                 [b](const uint64_t *in, uint64_t *out) {
                     // Inputs are low, high and divisor, so the divisor is in[2]. The high half is
                     // not read, because the domain makes it the sign extension of the low one and
                     // the dividend then equals n.
                     int64_t n = sext(in[0], b), d = sext(in[2], b);
                     out[0] = uint64_t(n / d);
                     out[1] = uint64_t(n % d);
                 }};
        c.domain = [b](uint64_t *in) {
            // IDIV raises a fault for a zero divisor, which would end the test program, so another
            // divisor takes its place.
            if ((in[2] & mask_of(b)) == 0) {
                in[2] = 3;
            }
            // The quotient of the most negative value by -1 does not fit and faults as well. The
            // xor leaves only the top bit: at 32 bits, 0xffffffff ^ 0x7fffffff = 0x80000000.
            if (sext(in[2], b) == -1 && sext(in[0], b) == sext(mask_of(b) ^ (mask_of(b) >> 1), b)) {
                in[0] = 5;
            }
            // Set last, because in[0] may just have been replaced and the high half has to match
            // its sign.
            in[1] = sext(in[0], b) < 0 ? ~uint64_t(0) : 0;
        };
        v.push_back(c);
    }
    for (auto [bits, opc] : width_ops(INDEX_op_divu2_i32, INDEX_op_divu2_i64)) {
        unsigned b = bits;
        OpCase c{"divu2_i" + std::to_string(bits), opc,
                 {R(TCG_REG_EAX), R(TCG_REG_EDX), R(TCG_REG_EAX), R(TCG_REG_EDX), R(TCG_REG_R12)}, {},
                 [b](const uint64_t *in, uint64_t *out) {
                     uint64_t n = in[0] & mask_of(b), d = in[2] & mask_of(b);
                     out[0] = n / d;
                     out[1] = n % d;
                 }};
        // DIV faults when the quotient overflows its register. With the high half 0 and a divisor
        // of at least 1, the quotient is at most the low half and fits.
        c.domain = [b](uint64_t *in) {
            if ((in[2] & mask_of(b)) == 0) {
                in[2] = 7;
            }
            in[1] = 0;
        };
        v.push_back(c);
    }
    return v;
}

const std::vector<OpCase> &op_cases()
{
    // Built on first use and then shared, so each runner walks the same cases in the same order.
    static const std::vector<OpCase> cases = build_op_cases();
    return cases;
}

// There are 29 values, a prime number, so an index that steps by anything but a multiple of 29
// visits all of them in 29 steps. A change in the count should keep that true for the strides used
// below.
constexpr uint64_t interesting[] = {
    0, 1, 2, 3, 7, 8, 31, 32, 63, 0x7f, 0x80, 0xff, 0x100, 0x7fff, 0x8000, 0xffff, 0x10000,
    0x7fffffff, 0x80000000, 0xffffffff, 0x100000000, 0x7fffffffffffffff, 0x8000000000000000,
    ~uint64_t(0), 0x123456789abcdef0, 0xfedcba9876543210, 0xdeadbeef, 0xffffffff80000000,
    0xfffffffffffffffe,
};

// Runs the op once on env->in and returns env->out.
void run_op(const OpCase &c, Env *env)
{
    TCGContext *s = start_code();
    const TCGOpDef &def = tcg_op_defs[c.opc];
    const int no = def.nb_oargs, ni = def.nb_iargs;
    // Checks a row against the op's definition before its entries are indexed by it. The assertion
    // leaves only this function; check_ops notices the failure afterwards and stops.
    ASSERT_EQ(c.regs.size(), size_t(no + ni)) << c.name;
    ASSERT_EQ(c.cargs.size(), size_t(def.nb_cargs)) << c.name;

    TCGArg args[MAX_OPC_PARAM];
    int const_args[MAX_OPC_PARAM] = {};
    for (int i = 0; i < no + ni; i++) {
        args[i] = c.regs[size_t(i)].v;
        const_args[i] = c.regs[size_t(i)].is_const;
    }
    for (size_t i = 0; i < c.cargs.size(); i++) {
        args[size_t(no + ni) + i] = c.cargs[i];
    }
    for (int i = 0; i < ni; i++) {
        const Arg &a = c.regs[size_t(no + i)];
        if (!a.is_const) {
            // Loads all 64 bits even for a 32-bit op, so that garbage in the upper half reaches
            // the instruction. Inputs of a row need distinct registers, or a later load would
            // overwrite an earlier one, and no row may use TCG_AREG0, through which these loads
            // and the stores go.
            tcg_out_ld(s, TCG_TYPE_I64, TCGReg(a.v), TCG_AREG0, intptr_t(offsetof(Env, in) + 8 * size_t(i)));
        }
    }
    tcg_out_op(s, c.opc, args, const_args);
    for (int o = 0; o < no; o++) {
        tcg_out_st(s, TCG_TYPE_I64, TCGReg(c.regs[size_t(o)].v), TCG_AREG0,
                   intptr_t(offsetof(Env, out) + 8 * size_t(o)));
    }
    // Leaves through the entry that clears EAX, so the expected return value is 0 whatever the op
    // put in RAX.
    tcg_out_jump_abs(s, s->code_gen_epilogue);
    EXPECT_EQ(enter(s, env), 0u);
}

// Runs one case on env's inputs, once its domain has fixed them up, and
// compares every output with the reference at the op's width.
template <typename Run>
void expect_matches_ref(const OpCase &c, Env *env, int ni, int no, unsigned bits, unsigned in_bits,
                        uint32_t mask, Run run)
{
    // Works on env itself, so that the model and the generated code see the same adjusted inputs.
    if (c.domain) {
        c.domain(env->in);
    }
    uint64_t in[6];
    for (int i = 0; i < ni; i++) {
        // The model gets a cut copy while env keeps the upper bits. If the code lets those bits
        // influence the result, the two sides differ.
        in[i] = env->in[i] & mask_of(in_bits);
    }
    uint64_t want[2] = {};
    c.ref(in, want);
    // Either run_op or run_allocated; both read env's in and fill its out.
    run(c, env);
    for (int o = 0; o < no; o++) {
        EXPECT_EQ(env->out[o] & mask_of(bits), want[o] & mask_of(bits))
            << c.name << " output " << o << " inputs " << std::hex << env->in[0] << " "
            << env->in[1] << " " << env->in[2] << " " << env->in[3] << " mask " << mask;
    }
}

// Runs each case in its listed registers on 90 input sets: 29 picked from the table, the same 29
// with the upper half disturbed, and 32 random ones.
void check_ops(uint32_t mask)
{
    FeatureMask fm(mask);
    // The fixed seed makes a failure come back with the same inputs.
    std::mt19937_64 rng(12345);
    constexpr size_t N = ARRAY_SIZE(interesting);
    for (const OpCase &c : op_cases()) {
        // A feature counts only if the CPU has it and the mask allows it. Running the case
        // otherwise would execute an unknown instruction or ask the backend for a form it may not
        // use.
        if ((c.needs & tcg_host_probed_features() & mask) != c.needs) {
            continue;
        }
        const TCGOpDef &def = tcg_op_defs[c.opc];
        const int no = def.nb_oargs, ni = def.nb_iargs;
        const unsigned bits = (def.flags & TCG_OPF_64BIT) ? 64 : 32;
        const unsigned in_bits = c.in_bits ? c.in_bits : bits;
        for (size_t iter = 0; iter < 2 * N + 32; iter++) {
            Env env{};
            for (int i = 0; i < ni; i++) {
                const Arg &a = c.regs[size_t(no + i)];
                if (a.is_const) {
                    // Placed in env for the model alone; the generated code has the constant as an
                    // immediate and does not load it.
                    env.in[i] = a.v;
                } else if (iter < 2 * N) {
                    // Each input steps through the table at its own pace, which varies the pairs.
                    // At iter 1, input 0 takes index 1, input 1 takes 2 + 7 = 9 and input 2 takes
                    // 3 + 14 = 17.
                    env.in[i] = interesting[(iter * size_t(i + 1) + size_t(i) * 7) % N];
                    if (iter >= N) {
                        // The upper half of a 32-bit operand is ignored.
                        env.in[i] ^= uint64_t(0xa5a5a5a5) << 32;
                    }
                } else {
                    env.in[i] = rng();
                }
            }
            expect_matches_ref(c, &env, ni, no, bits, in_bits, mask, run_op);
            // Stops at the first failing input set, as the message already names the case and its
            // inputs.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(OpTranslation, ComputesEveryScalarOpWithAllHostFeatures)
{
    check_ops(TCG_HOST_ALL);
}

// Cases that require a feature are skipped here; the others must get by with baseline
// instructions, such as CL shifts and BSR for clz.
TEST(OpTranslation, ComputesEveryScalarOpWithoutOptionalInstructions)
{
    check_ops(0);
}

// The same ops as the register allocator places them: inputs loaded from
// env into temps (or constants), the op, the outputs stored back.
void run_allocated(const OpCase &c, Env *env)
{
    // Builds an op list for the whole code generator instead of emitting by hand. From the row's
    // operands it takes only which ones are constant and their values, so the allocator must find
    // registers that meet the constraints by itself.
    TCGContext *s = start_code();
    const TCGOpDef &def = tcg_op_defs[c.opc];
    const int no = def.nb_oargs, ni = def.nb_iargs;
    const bool w64 = def.flags & TCG_OPF_64BIT;
    const TCGType out_type = w64 ? TCG_TYPE_I64 : TCG_TYPE_I32;
    // An op marked 64-bit can still read a 32-bit operand, as ext_i32_i64 does, so the input type
    // does not simply follow the output type.
    const TCGType in_type = (c.in_bits == 32 || !w64) ? TCG_TYPE_I32 : TCG_TYPE_I64;
    TCGTemp *envt = tcg_handle_to_temp(cpu_env);

    tcg_gen_op2(INDEX_op_insn_start, 0, 0);
    TCGArg args[MAX_OPC_PARAM];
    for (int i = 0; i < ni; i++) {
        const Arg &a = c.regs[size_t(no + i)];
        TCGTemp *t = tcg_temp_new_internal(in_type, false);
        if (a.is_const) {
            // A constant enters as a temp set by movi, which leaves the allocator free to use it
            // as an immediate or to load it into a register.
            tcg_gen_op2(in_type == TCG_TYPE_I64 ? INDEX_op_movi_i64 : INDEX_op_movi_i32, temp_arg(t),
                        a.v);
        } else {
            tcg_gen_op3(in_type == TCG_TYPE_I64 ? INDEX_op_ld_i64 : INDEX_op_ld_i32, temp_arg(t),
                        temp_arg(envt), offsetof(Env, in) + 8 * size_t(i));
        }
        args[no + i] = temp_arg(t);
    }
    for (int o = 0; o < no; o++) {
        args[o] = temp_arg(tcg_temp_new_internal(out_type, false));
    }
    for (size_t i = 0; i < c.cargs.size(); i++) {
        args[size_t(no + ni) + i] = c.cargs[i];
    }
    // Added only now, so that the op stands behind the loads of its inputs in the list. The stores
    // after it keep its outputs live; without them liveness analysis could drop the op as dead.
    TCGOp *op = tcg_emit_op(c.opc);
    for (int i = 0; i < def.nb_args; i++) {
        op->args[i] = args[i];
    }
    for (int o = 0; o < no; o++) {
        tcg_gen_op3(w64 ? INDEX_op_st_i64 : INDEX_op_st_i32, args[o], temp_arg(envt),
                    offsetof(Env, out) + 8 * size_t(o));
    }
    tcg_gen_op1(INDEX_op_exit_tb, 0);

    TranslationBlock tb{};
    // The code goes to the context's current code_gen_ptr, and the run below enters there.
    tb.tc.ptr = s->code_gen_ptr;
    tb.jmp_reset_offset[0] = tb.jmp_reset_offset[1] = 0xffff;
    s->tb_jump_reset_offsets = tb.jmp_reset_offset;
    s->tb_jump_insn_offsets = tb.jmp_target_arg;
    s->tb_jump_target_addrs = nullptr;
    // The result is the size of the code, so zero or a negative value means that there is nothing
    // to run.
    ASSERT_GT(tcg_gen_code(s, &tb), 0) << c.name;
    auto fn = reinterpret_cast<Enter>(tcg_init_ctx.code_gen_prologue);
    EXPECT_EQ(fn(env, tb.tc.ptr), 0u);
}

void check_ops_allocated(uint32_t mask)
{
    // Comes before the rest because its first call initialises the context that the constraints
    // are parsed into. The mask is set next, so that the parse sees the reduced features.
    start_code();
    FeatureMask fm(mask);
    // Shift and bit-count constraints follow the host features.
    tcg_parse_op_constraints(&tcg_init_ctx);
    constexpr size_t N = ARRAY_SIZE(interesting);
    for (const OpCase &c : op_cases()) {
        if ((c.needs & tcg_host_probed_features() & mask) != c.needs) {
            continue;
        }
        const TCGOpDef &def = tcg_op_defs[c.opc];
        const int no = def.nb_oargs, ni = def.nb_iargs;
        const unsigned bits = (def.flags & TCG_OPF_64BIT) ? 64 : 32;
        const unsigned in_bits = c.in_bits ? c.in_bits : bits;
        // Far fewer input sets than in check_ops, as each one goes through the whole code
        // generator.
        for (size_t iter = 0; iter < 12; iter++) {
            Env env{};
            for (int i = 0; i < ni; i++) {
                const Arg &a = c.regs[size_t(no + i)];
                // Input 0 takes indexes 5, 12, 19 and on, and input 1 starts 11 further at 16, so
                // the inputs of one set come from different places in the table.
                env.in[i] = a.is_const ? a.v : interesting[(iter * 7 + size_t(i) * 11 + 5) % N];
            }
            expect_matches_ref(c, &env, ni, no, bits, in_bits, mask, run_allocated);
            if (::testing::Test::HasFailure()) {
                // The constraints outlive this function, so they are parsed again with all
                // features before the early return. The destructor of fm would only lift the mask,
                // and later tests would still allocate by the constraints of the reduced host.
                tcg_host_features_mask_for_testing(TCG_HOST_ALL);
                tcg_parse_op_constraints(&tcg_init_ctx);
                return;
            }
        }
    }
    // The mask is lifted by hand because fm ends only after the parse, which has to see all
    // features.
    tcg_host_features_mask_for_testing(TCG_HOST_ALL);
    tcg_parse_op_constraints(&tcg_init_ctx);
}

TEST(OpTranslation, ThroughTheRegisterAllocatorWithAllHostFeatures)
{
    check_ops_allocated(TCG_HOST_ALL);
}

TEST(OpTranslation, ThroughTheRegisterAllocatorWithoutOptionalInstructions)
{
    check_ops_allocated(0);
}

TEST(OpTranslation, BrcondTakesTheBranchExactlyWhenTheConditionHolds)
{
    constexpr size_t N = ARRAY_SIZE(interesting);
    for (unsigned bits : {32u, 64u}) {
        TCGOpcode opc = bits == 32 ? INDEX_op_brcond_i32 : INDEX_op_brcond_i64;
        for (TCGCond cond : all_conds) {
            // A register and three constants: 0, which can be compared by a test instruction, -5,
            // which fits a signed byte, and 0x7fffffff, which needs the full 32-bit immediate.
            for (Arg y : {R(TCG_REG_EBX), K(0), K(-5), K(0x7fffffff)}) {
                for (size_t i = 0; i < N; i++) {
                    Env env{};
                    env.in[0] = interesting[i];
                    env.in[1] = y.is_const ? y.v : interesting[(i * 5 + 3) % N];
                    TCGContext *s = start_code();
                    TCGLabel *l = gen_new_label();
                    tcg_out_ld(s, TCG_TYPE_I64, TCG_REG_EAX, TCG_AREG0, offsetof(Env, in[0]));
                    // Loaded for the constant rows too, where the branch simply does not read the
                    // register.
                    tcg_out_ld(s, TCG_TYPE_I64, TCG_REG_EBX, TCG_AREG0, offsetof(Env, in[1]));
                    TCGArg args[4] = {TCG_REG_EAX, y.v, TCGArg(cond), label_arg(l)};
                    int const_args[4] = {0, y.is_const, 0, 0};
                    tcg_out_op(s, opc, args, const_args);
                    // Not taken, the branch falls into this exit, which returns 0. The label is
                    // bound behind it, where the code returns 1, so the return value tells the two
                    // paths apart.
                    tcg_out_jump_abs(s, s->code_gen_epilogue);
                    // The branch was emitted before its target was known; binding the label gives
                    // it the address.
                    tcg_bind_label(s, l, s->code_cursor);
                    tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_EAX, 1);
                    tcg_out_jump_abs(s, tcg_epilogue_return_addr);
                    bool taken = enter(s, &env) == 1;
                    EXPECT_EQ(taken, cond_holds(cond, env.in[0], env.in[1], bits))
                        << bits << " cond " << cond << std::hex << " " << env.in[0] << " "
                        << env.in[1];
                }
            }
        }
    }
}

TEST(OpTranslation, HostLoadsAndStores)
{
    struct {
        TCGOpcode opc;
        uint64_t want;
    } loads[] = {
        {INDEX_op_ld8u_i32, 0xf1},
        {INDEX_op_ld8s_i32, 0xfffffff1},
        {INDEX_op_ld16u_i32, 0x82f1},
        {INDEX_op_ld16s_i32, 0xffff82f1},
        {INDEX_op_ld_i32, 0x73a482f1},
        {INDEX_op_ld8u_i64, 0xf1},
        {INDEX_op_ld8s_i64, 0xfffffffffffffff1},
        {INDEX_op_ld16u_i64, 0x82f1},
        {INDEX_op_ld16s_i64, 0xffffffffffff82f1},
        {INDEX_op_ld32u_i64, 0x73a482f1},
        {INDEX_op_ld32s_i64, 0x73a482f1},
        {INDEX_op_ld_i64, 0x9c0000b573a482f1},
    };
    // Read as little-endian, the first four bytes are 0x73a482f1. The top bits of 0xf1 and 0x82f1
    // are set, so the signed byte and halfword loads must fill with ones, while the 32-bit value
    // is positive and both of its 64-bit loads agree.
    const uint8_t pattern[8] = {0xf1, 0x82, 0xa4, 0x73, 0xb5, 0x00, 0x00, 0x9c};
    for (const auto &l : loads) {
        for (TCGReg dst : {TCG_REG_EAX, TCG_REG_ESI, TCG_REG_R13}) {
            TCGContext *s = start_code();
            // Garbage in the destination must not survive.
            tcg_out_movi(s, TCG_TYPE_I64, dst, -1);
            // The odd offset makes the wider loads unaligned.
            TCGArg args[3] = {TCGArg(dst), TCG_AREG0, offsetof(Env, mem) + 5};
            int const_args[3] = {};
            tcg_out_op(s, l.opc, args, const_args);
            tcg_out_st(s, TCG_TYPE_I64, dst, TCG_AREG0, offsetof(Env, out[0]));
            tcg_out_jump_abs(s, s->code_gen_epilogue);
            Env env{};
            memcpy(env.mem + 5, pattern, sizeof(pattern));
            enter(s, &env);
            // Only the low half of a 32-bit op's result is defined, so the upper half is left out
            // of the comparison.
            uint64_t width_mask = (tcg_op_defs[l.opc].flags & TCG_OPF_64BIT) ? ~0ull : 0xffffffffull;
            EXPECT_EQ(env.out[0] & width_mask, l.want) << tcg_op_defs[l.opc].name << " " << dst;
        }
    }

    struct {
        TCGOpcode opc;
        size_t bytes;
    } stores[] = {
        {INDEX_op_st8_i32, 1}, {INDEX_op_st16_i32, 2}, {INDEX_op_st_i32, 4}, {INDEX_op_st8_i64, 1},
        {INDEX_op_st16_i64, 2}, {INDEX_op_st32_i64, 4}, {INDEX_op_st_i64, 8},
    };
    const uint64_t value = 0x8877665544332211;
    for (const auto &st : stores) {
        for (int as_const : {0, 1}) {
            TCGContext *s = start_code();
            // A store immediate has at most 32 bits and is sign-extended for the 8-byte store. The
            // constant is therefore value cut to 0x44332211, which is positive, so its upper half
            // is 0. The register rows use EDI, whose low byte can be named only with a REX prefix.
            TCGArg v = as_const ? TCGArg(int64_t(int32_t(value))) : TCGArg(TCG_REG_EDI);
            uint64_t stored = as_const ? uint64_t(int64_t(int32_t(value))) : value;
            tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_EDI, int64_t(value));
            TCGArg args[3] = {v, TCG_AREG0, offsetof(Env, mem) + 3};
            int const_args[3] = {as_const, 0, 0};
            tcg_out_op(s, st.opc, args, const_args);
            tcg_out_jump_abs(s, s->code_gen_epilogue);
            Env env{};
            // The fill shows a store that is too wide or in the wrong place: only st.bytes bytes
            // from offset 3 may change. The widest ends at 3 + 8 = 11, within the 16 bytes
            // compared.
            memset(env.mem, 0xcc, sizeof(env.mem));
            enter(s, &env);
            uint8_t want[16];
            memset(want, 0xcc, sizeof(want));
            // The host is little-endian, so the first st.bytes bytes of stored are its low ones,
            // just what a narrow store writes.
            memcpy(want + 3, &stored, st.bytes);
            EXPECT_EQ(hex(env.mem, 16), hex(want, 16)) << tcg_op_defs[st.opc].name << " " << as_const;
        }
    }
}

}  // namespace
