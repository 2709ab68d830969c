// The toy target's translator: its callbacks of the translator loop, its
// run-time helpers and the target's translator entry point.
#include "util/osdep.h"

#include <atomic>

#include "exec/cpu-exec.h"
#include "exec/cpu_ldst.h"
#include "exec/exec-all.h"
#include "exec/translator.h"
#include "tcg/tcg-op.h"
#include "toy-asm.h"
#include "toy-cpu.h"
#include "util/log.h"

// The run-time helpers of the toy's instructions.  Each reads the pc that
// the code stored before the call.
ZYVA_NORETURN void helper_toy_raise(CPUArchState *env, uint32_t vector)
{
    CPUState *cpu = toy_cpu_of(env);
    cpu->exception_index = int32_t(vector);
    cpu_loop_exit(cpu);
}

ZYVA_NORETURN void helper_toy_halt(CPUArchState *env)
{
    CPUState *cpu = toy_cpu_of(env);
    // Read by other threads while this one runs on.
    std::atomic_ref(cpu->halted).store(1, std::memory_order_relaxed);
    cpu->exception_index = EXCP_HLT;
    cpu_loop_exit(cpu);
}

namespace {

// They may read and write the guest registers (the pc).
const HelperInfo toy_helpers[] = {
    {reinterpret_cast<void *>(&helper_toy_raise), "toy_raise", 0, 0x0},
    {reinterpret_cast<void *>(&helper_toy_halt), "toy_halt", 0, 0x0},
};
TCG_HELPER_TABLE(toy_helpers)

// The guest registers as translator globals, made once on the initial
// context, before any translating thread copies it.
TCGv_i32 cpu_regs[TOY_NUM_REGS];
TCGv_i32 cpu_pc;

// The block continues at the pc stored in env, found at run time.
constexpr DisasJumpType DISAS_JUMP = DISAS_TARGET_0;

struct ToyDisas {
    DisasContextBase base;
    CPUArchState *env;
    int mmu_idx;
};

void gen_raise(uint32_t pc, int32_t vector)
{
    tcg_gen_movi_i32(cpu_pc, int32_t(pc));
    TCGv_i32 v = tcg_const_i32(vector);
    TCGTemp *args[2] = {tcg_handle_to_temp(cpu_env), tcg_handle_to_temp(v)};
    tcg_gen_callN(reinterpret_cast<void *>(&helper_toy_raise), nullptr, 2, args);
    tcg_temp_free_i32(v);
}

void gen_halt(uint32_t next_pc)
{
    tcg_gen_movi_i32(cpu_pc, int32_t(next_pc));
    TCGTemp *args[1] = {tcg_handle_to_temp(cpu_env)};
    tcg_gen_callN(reinterpret_cast<void *>(&helper_toy_halt), nullptr, 1, args);
}

// A direct jump may only lead into the block's own first page or the page
// of the current instruction: another page's mapping may change without the
// jump being undone.
bool use_goto_tb(const ToyDisas *s, uint32_t dest)
{
    return (dest & TLB_PAGE_MASK) == (s->base.tb->pc & TLB_PAGE_MASK) ||
           (dest & TLB_PAGE_MASK) == ((s->base.pc_next - 4) & TLB_PAGE_MASK);
}

void gen_goto_tb(ToyDisas *s, unsigned n, uint32_t dest)
{
    if (use_goto_tb(s, dest)) {
        tcg_gen_goto_tb(n);
        tcg_gen_movi_i32(cpu_pc, int32_t(dest));
        tcg_gen_exit_tb(reinterpret_cast<uintptr_t>(s->base.tb) + n);
    } else {
        tcg_gen_movi_i32(cpu_pc, int32_t(dest));
        tcg_gen_lookup_and_goto_ptr();
    }
}

int toy_init_disas_context(DisasContextBase *db, CPUState *cpu, int max_insns)
{
    ToyDisas *s = reinterpret_cast<ToyDisas *>(db);
    s->env = toy_env(cpu);
    s->mmu_idx = 0;
    return max_insns;
}

void toy_tb_start(DisasContextBase *db, CPUState *cpu) {}

void toy_insn_start(DisasContextBase *db, CPUState *cpu)
{
    tcg_gen_insn_start(db->pc_next, 0);
}

bool toy_breakpoint_check(DisasContextBase *db, CPUState *cpu, const CPUBreakpoint *bp)
{
    gen_raise(db->pc_next, EXCP_DEBUG);
    db->is_jmp = DISAS_NORETURN;
    // The block's size covers the breakpoint's address.
    db->pc_next += 4;
    return true;
}

void gen_branch(ToyDisas *s, TCGCond taken, unsigned a, unsigned b, uint32_t target)
{
    TCGLabel *not_taken = gen_new_label();
    tcg_gen_brcond_i32(tcg_invert_cond(taken), cpu_regs[a], cpu_regs[b], not_taken);
    gen_goto_tb(s, 1, target);
    gen_set_label(not_taken);
    gen_goto_tb(s, 0, s->base.pc_next);
    s->base.is_jmp = DISAS_NORETURN;
}

void toy_translate_insn(DisasContextBase *db, CPUState *cpu)
{
    ToyDisas *s = reinterpret_cast<ToyDisas *>(db);
    const uint32_t pc = db->pc_next;
    // A fetch that faults leaves from here; the partial block is dropped.
    uint32_t insn = uint32_t(helper_le_ldul_cmmu(s->env, pc, make_memop_idx(MO_UL, unsigned(s->mmu_idx)), 0));
    db->pc_next = pc + 4;

    const unsigned op = insn & 0xff;
    const unsigned a = (insn >> 8) & 7;
    const unsigned b = (insn >> 12) & 7;
    const int32_t simm = int16_t(insn >> 16);
    const uint32_t uimm = insn >> 16;
    TCGv_i32 ra = cpu_regs[a];
    TCGv_i32 rb = cpu_regs[b];

    switch (op) {
    case TOY_HLT:
        gen_halt(db->pc_next);
        db->is_jmp = DISAS_NORETURN;
        break;
    case TOY_LI:
        tcg_gen_movi_i32(ra, simm);
        break;
    case TOY_LUI:
        tcg_gen_movi_i32(ra, int32_t(uimm << 16));
        break;
    case TOY_ORI:
        tcg_gen_ori_i32(ra, rb, int32_t(uimm));
        break;
    case TOY_ADDI:
        tcg_gen_addi_i32(ra, rb, simm);
        break;
    case TOY_ADD:
        tcg_gen_add_i32(ra, rb, cpu_regs[uimm & 7]);
        break;
    case TOY_SUB:
        tcg_gen_sub_i32(ra, rb, cpu_regs[uimm & 7]);
        break;
    case TOY_LD:
    case TOY_ST:
    case TOY_LDB:
    case TOY_STB: {
        TCGv_i32 addr = tcg_temp_new_i32();
        tcg_gen_addi_i32(addr, rb, simm);
        MemOp mop = (op == TOY_LD || op == TOY_ST) ? MO_UL : MO_UB;
        if (op == TOY_LD || op == TOY_LDB) {
            tcg_gen_guest_ld_i32(ra, addr, unsigned(s->mmu_idx), mop);
        } else {
            tcg_gen_guest_st_i32(ra, addr, unsigned(s->mmu_idx), mop);
        }
        tcg_temp_free_i32(addr);
        break;
    }
    case TOY_XADD: {
        TCGv_i32 addr = tcg_temp_new_i32();
        tcg_gen_addi_i32(addr, rb, simm);
        tcg_gen_atomic_fetch_add_i32(ra, addr, ra, unsigned(s->mmu_idx), MO_UL);
        tcg_temp_free_i32(addr);
        break;
    }
    case TOY_BNE:
        gen_branch(s, TCG_COND_NE, a, b, pc + uint32_t(simm));
        break;
    case TOY_BEQ:
        gen_branch(s, TCG_COND_EQ, a, b, pc + uint32_t(simm));
        break;
    case TOY_JR:
        tcg_gen_mov_i32(cpu_pc, ra);
        db->is_jmp = DISAS_JUMP;
        break;
    case TOY_J:
        gen_goto_tb(s, 0, pc + uint32_t(simm));
        db->is_jmp = DISAS_NORETURN;
        break;
    case TOY_MIX:
        for (uint32_t i = 0; i < (uimm & 0xff); i++) {
            tcg_gen_xor_i32(ra, ra, rb);
            tcg_gen_addi_i32(ra, ra, int32_t(0x9e3779b9));
        }
        break;
    default:
        gen_raise(pc, TOY_EXCP_ILLEGAL);
        db->is_jmp = DISAS_NORETURN;
        break;
    }
}

void toy_tb_stop(DisasContextBase *db, CPUState *cpu)
{
    ToyDisas *s = reinterpret_cast<ToyDisas *>(db);
    switch (int(db->is_jmp)) {
    case DISAS_NEXT:
    case DISAS_TOO_MANY:
        gen_goto_tb(s, 0, db->pc_next);
        break;
    case DISAS_JUMP:
        tcg_gen_lookup_and_goto_ptr();
        break;
    case DISAS_NORETURN:
        break;
    default:
        g_assert_not_reached();
    }
}

void toy_disas_log(const DisasContextBase *db, CPUState *cpu)
{
    zyva_log("IN: \n");
    for (uint32_t pc = db->pc_first; pc != db->pc_next; pc += 4) {
        zyva_log("0x%08x\n", pc);
    }
}

const TranslatorOps toy_translator_ops = {
    .init_disas_context = toy_init_disas_context,
    .tb_start = toy_tb_start,
    .insn_start = toy_insn_start,
    .breakpoint_check = toy_breakpoint_check,
    .translate_insn = toy_translate_insn,
    .tb_stop = toy_tb_stop,
    .disas_log = toy_disas_log,
};

} // namespace

void toy_translate_init()
{
    static const char *const names[TOY_NUM_REGS] = {"r0", "r1", "r2", "r3",
                                                     "r4", "r5", "r6", "r7"};
    for (int i = 0; i < TOY_NUM_REGS; i++) {
        cpu_regs[i] = tcg_global_mem_new_i32(cpu_env, offsetof(CPUArchState, regs) + i * sizeof(uint32_t), names[i]);
    }
    cpu_pc = tcg_global_mem_new_i32(cpu_env, offsetof(CPUArchState, pc), "pc");
}

void gen_intermediate_code(CPUState *cpu, TranslationBlock *tb)
{
    ToyDisas s = {};
    translator_loop(&toy_translator_ops, &s.base, cpu, tb);
}
