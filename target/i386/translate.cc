// The x86 translator's frame: the callbacks of the generic translator loop,
// the block key and the state restore, the block exits and the generators
// that raise exceptions and software interrupts from translated code.
#include "util/osdep.h"

#include "exec/cpu-exec.h"
#include "exec/cpu_ldst.h"
#include "exec/exec-all.h"
#include "exec/target-page.h"
#include "helper-gen.h"
#include "monitor/disas.h"
#include "translate-families.h"
#include "translate-internal.h"
#include "util/log.h"

// Turns a run of guest x86 instructions into TCG ops by handing the generic translator loop a
// table of callbacks around one X86DisasContext. Setup unpacks the block's flags into that
// context; an instruction is then marked with its address and condition-code kind, decoded, and
// tested against the rules that end a block. A block ends by going on to the next EIP, chaining to
// another block, looking one up, or calling a helper that raises. Before such an exit cc_op must
// be written back and EIP stored; is_jmp then becomes DISAS_NORETURN, so the stop callback adds
// nothing. tcg_x86_init has to run before any translation.
TCGv_i32 cpu_cc_op;
TCGv_i32 cpu_cc_dst;
TCGv_i32 cpu_cc_src;
TCGv_i32 cpu_cc_src2;
TCGv_i32 cpu_regs[CPU_NB_REGS];
TCGv_i32 cpu_seg_base[X86_NB_SEGS];
TCGv_i64 cpu_bndl[4];
TCGv_i64 cpu_bndu[4];

// These handles belong to the translating thread and are reassigned by x86_tr_init_disas_context,
// so no value may be expected to carry over from one block to the next. gen_io_check expects the
// port number in scratch_t0 and overwrites scratch_i32.
thread_local TCGv_i32 scratch_t0;
thread_local TCGv_i32 scratch_t1;
thread_local TCGv_i32 scratch_a0;
thread_local TCGv_i32 scratch_t2;
thread_local TCGv_i32 scratch_t3;
thread_local TCGv_i32 scratch_i32;
thread_local TCGv_i32 scratch_i32b;
thread_local TCGv_i64 scratch_i64;
thread_local TCGv_ptr scratch_ptr0;
thread_local TCGv_ptr scratch_ptr1;
// Allocated as a local temp, unlike the scratch handles: a TCG local temp keeps its value across
// labels and branches inside a block, where a plain temp loses it.
thread_local TCGv_i32 cc_minuend;

// Binds TCG globals to fields of CPUX86State, addressed from cpu_env. TCG may hold a global in a
// host register for a while, so a field bound here must not also be loaded or stored by offset.
// EIP and hflags have no global, which is why the code below reaches them with plain loads and
// stores.
void tcg_x86_init()
{
    static const char *const reg_names[CPU_NB_REGS] = {"eax", "ecx", "edx", "ebx",
                                                       "esp", "ebp", "esi", "edi"};
    static const char *const seg_base_names[X86_NB_SEGS] = {"es_base", "cs_base", "ss_base",
                                                            "ds_base", "fs_base", "gs_base"};
    static const char *const bnd_lb_names[4] = {"bnd0_lb", "bnd1_lb", "bnd2_lb", "bnd3_lb"};
    static const char *const bnd_ub_names[4] = {"bnd0_ub", "bnd1_ub", "bnd2_ub", "bnd3_ub"};

    cpu_cc_op = tcg_global_mem_new_i32(cpu_env, offsetof(CPUX86State, cc_op), "cc_op");
    cpu_cc_dst = tcg_global_mem_new_i32(cpu_env, offsetof(CPUX86State, cc_dst), "cc_dst");
    cpu_cc_src = tcg_global_mem_new_i32(cpu_env, offsetof(CPUX86State, cc_src), "cc_src");
    cpu_cc_src2 = tcg_global_mem_new_i32(cpu_env, offsetof(CPUX86State, cc_src2), "cc_src2");
    for (int i = 0; i < CPU_NB_REGS; i++) {
        cpu_regs[i] = tcg_global_mem_new_i32(
            cpu_env, offsetof(CPUX86State, regs) + i * sizeof(target_ulong), reg_names[i]);
    }
    for (int i = 0; i < X86_NB_SEGS; i++) {
        cpu_seg_base[i] = tcg_global_mem_new_i32(
            cpu_env,
            offsetof(CPUX86State, segs) + i * sizeof(X86SegmentCache) +
                offsetof(X86SegmentCache, base),
            seg_base_names[i]);
    }
    for (int i = 0; i < 4; i++) {
        const intptr_t reg = offsetof(CPUX86State, bnd_regs) + i * sizeof(X86BoundRegister);
        cpu_bndl[i] = tcg_global_mem_new_i64(cpu_env, reg + offsetof(X86BoundRegister, lb),
                                             bnd_lb_names[i]);
        cpu_bndu[i] = tcg_global_mem_new_i64(cpu_env, reg + offsetof(X86BoundRegister, ub),
                                             bnd_ub_names[i]);
    }
}

// ---------------------------------------------------------------------------
// The block key and the state restore.

void cpu_get_tb_cpu_state(CPUState *cpu, uint32_t *pc, uint32_t *cs_base, uint32_t *flags)
{
    // The key holds the linear address: CS base 0x10000 and EIP 0x200 give pc 0x10200. The hidden
    // flags and the masked EFLAGS bits share one word and so must not overlap. Changeable guest
    // state that decides what code is generated has to be in this key, or a block would be reused
    // in a state it was not made for.
    const CPUX86State *env = x86_cpu_env(cpu);
    *cs_base = env->segs[R_CS].base;
    *pc = *cs_base + env->eip;
    *flags = env->hflags | (env->eflags & X86_TB_FLAGS_EFLAGS_MASK);
}

// Reverses the marks left by x86_tr_insn_start: data[0] is the linear address and data[1] the
// condition-code kind known at translation time. Taking off the CS base turns 0x10200 with base
// 0x10000 back into EIP 0x200.
void x86_restore_state_to_insn(CPUX86State *env, const TranslationBlock *tb,
                               const uint32_t *data)
{
    env->eip = data[0] - tb->cs_base;
    // A kind that only the run-time cc_op knew is still there.
    if (int32_t(data[1]) != CC_OP_DYNAMIC) {
        env->cc_op = int32_t(data[1]);
    }
}

void restore_state_to_opc(CPUState *cpu, TranslationBlock *tb, const uint32_t *data)
{
    x86_restore_state_to_insn(x86_cpu_env(cpu), tb, data);
}

// ---------------------------------------------------------------------------
// EIP, hidden flags, exceptions.

void gen_set_eip_imm(X86DisasContext *s, uint32_t eip)
{
    TCGv_i32 t = tcg_const_i32(int32_t(eip));
    tcg_gen_st_i32(t, cpu_env, offsetof(CPUX86State, eip));
    tcg_temp_free_i32(t);
}

void gen_set_eip(X86DisasContext *s, TCGv_i32 eip)
{
    tcg_gen_st_i32(eip, cpu_env, offsetof(CPUX86State, eip));
}

// s->tb_flags mirrors what hflags will hold at this point of the generated code, so no code is
// needed when the bits are known to be set. The mirror holds for straight-line code: a call on one
// side of a run-time branch would make it wrong for the other side.
void gen_hflag_set(X86DisasContext *s, uint32_t mask)
{
    if ((s->tb_flags & mask) == mask) {
        return;
    }
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_ld_i32(t, cpu_env, offsetof(CPUX86State, hflags));
    tcg_gen_ori_i32(t, t, int32_t(mask));
    tcg_gen_st_i32(t, cpu_env, offsetof(CPUX86State, hflags));
    tcg_temp_free_i32(t);
    s->tb_flags |= mask;
}

// Skipped when none of the mask's bits is set, while gen_hflag_set is skipped when all of them
// are. With mask 6 and just bit 1 set, both functions emit code.
void gen_hflag_clear(X86DisasContext *s, uint32_t mask)
{
    if (!(s->tb_flags & mask)) {
        return;
    }
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_ld_i32(t, cpu_env, offsetof(CPUX86State, hflags));
    tcg_gen_andi_i32(t, t, int32_t(~mask));
    tcg_gen_st_i32(t, cpu_env, offsetof(CPUX86State, hflags));
    tcg_temp_free_i32(t);
    // The mask is widened before it is complemented, so that its bits above 31 are ones; a
    // zero-extended 32-bit complement would clear any upper half of tb_flags.
    s->tb_flags &= ~uint64_t(mask);
}

// The caller's eip decides whether the exception reports the instruction itself or the one after
// it. The condition codes are written back first because the helper does not return to the
// translated code.
void gen_raise(X86DisasContext *s, int vector, uint32_t eip)
{
    flush_cc_op(s);
    gen_set_eip_imm(s, eip);
    TCGv_i32 v = tcg_const_i32(vector);
    emit_helper_raise_exception(cpu_env, v);
    tcg_temp_free_i32(v);
    s->base.is_jmp = DISAS_NORETURN;
}

void gen_raise_ud(X86DisasContext *s)
{
    // insn_start is a linear address while EIP counts from the CS base, hence the subtraction.
    gen_raise(s, X86_EXCP_UD, s->insn_start - s->cs_base);
}

// The exception is generated whatever the log mask says. The logging itself runs at translation
// time, so a line appears once per translation and not once per execution.
void gen_raise_ud_logged(X86DisasContext *s)
{
    gen_raise_ud(s);
    if (!zyva_log_mask_has(LOG_UNIMP)) {
        return;
    }
    // The bytes were fetched already, so reading them again cannot fault.
    const MemOpIdx oi = make_memop_idx(MO_UB, unsigned(s->mmu_idx));
    zyva_log_lock();
    zyva_log("ILLOPC: %08x:", s->insn_start);
    // Comparing with != instead of < keeps the loop right when the instruction wraps past address
    // 0xffffffff.
    for (uint32_t pc = s->insn_start; pc != s->decode_pc; pc++) {
        zyva_log(" %02x", unsigned(helper_ldub_cmmu(s->env, pc, oi, 0)));
    }
    zyva_log("\n");
    zyva_log_unlock();
}

// The helper receives the instruction's length, which together with the stored EIP gives the
// return address: eip 0x100 and next_eip 0x102 pass 2.
void gen_raise_soft_int(X86DisasContext *s, int vector, uint32_t eip, uint32_t next_eip)
{
    flush_cc_op(s);
    gen_set_eip_imm(s, eip);
    TCGv_i32 v = tcg_const_i32(vector);
    TCGv_i32 len = tcg_const_i32(int32_t(next_eip - eip));
    emit_helper_raise_interrupt(cpu_env, v, len);
    tcg_temp_free_i32(len);
    tcg_temp_free_i32(v);
    s->base.is_jmp = DISAS_NORETURN;
}

void gen_raise_debug(X86DisasContext *s, uint32_t eip)
{
    flush_cc_op(s);
    gen_set_eip_imm(s, eip);
    emit_helper_debug(cpu_env);
    s->base.is_jmp = DISAS_NORETURN;
}

// Under MPX a branch without the BND prefix may reset the bound registers. That prefix is the same
// byte as REPNE, 0xF2, so its absence is what calls for the helper.
void gen_bnd_branch(X86DisasContext *s)
{
    const uint64_t both = X86_HFLAG_MPX_ENABLED | X86_HFLAG_MPX_IN_USE;
    if (!(s->prefixes & PFX_REPNE) && (s->tb_flags & both) == both) {
        emit_helper_bnd_jmp(cpu_env);
    }
}

// ---------------------------------------------------------------------------
// Port I/O.

void gen_io_check(X86DisasContext *s, MemOp size, uint32_t eip, uint32_t intercept_bits)
{
    // Decided at translation time, since these fields come from the block's flags. CPL 3 with IOPL
    // 0 asks the helper and CPL 0 with IOPL 0 does not; virtual-8086 mode asks even when IOPL is
    // 3.
    if (s->pe && (s->cpl > s->iopl || s->vm86)) {
        tcg_gen_mov_i32(scratch_i32, scratch_t0);
        switch (size) {
        case MO_8:
            emit_helper_check_iob(cpu_env, scratch_i32);
            break;
        case MO_16:
            emit_helper_check_iow(cpu_env, scratch_i32);
            break;
        case MO_32:
            emit_helper_check_iol(cpu_env, scratch_i32);
            break;
        default:
            x86_translate_fatal();
        }
    }
    if (s->tb_flags & X86_HFLAG_SVM_GUEST) {
        if (size != MO_8 && size != MO_16 && size != MO_32) {
            x86_translate_fatal();
        }
        flush_cc_op(s);
        gen_set_eip_imm(s, eip);
        tcg_gen_mov_i32(scratch_i32, scratch_t0);
        // The access size becomes one bit above the low four: with MO_8, MO_16 and MO_32 numbered
        // 0, 1 and 2, a word access adds 1 << 5, or 0x20.
        TCGv_i32 bits = tcg_const_i32(int32_t(intercept_bits | (1u << (4 + size))));
        // The length is taken from decode_pc, so the decoder must have consumed the whole
        // instruction, including an immediate port number, before this is called.
        TCGv_i32 len = tcg_const_i32(int32_t(s->decode_pc - s->cs_base - eip));
        emit_helper_svm_check_io(cpu_env, scratch_i32, bits, len);
        tcg_temp_free_i32(len);
        tcg_temp_free_i32(bits);
    }
}

void gen_port_in(X86DisasContext *s, MemOp size, TCGv_i32 value, TCGv_i32 port)
{
    switch (size) {
    case MO_8:
        emit_helper_inb(value, cpu_env, port);
        break;
    case MO_16:
        emit_helper_inw(value, cpu_env, port);
        break;
    case MO_32:
        emit_helper_inl(value, cpu_env, port);
        break;
    default:
        x86_translate_fatal();
    }
}

void gen_port_out(X86DisasContext *s, MemOp size, TCGv_i32 port, TCGv_i32 value)
{
    switch (size) {
    case MO_8:
        emit_helper_outb(cpu_env, port, value);
        break;
    case MO_16:
        emit_helper_outw(cpu_env, port, value);
        break;
    case MO_32:
        emit_helper_outl(cpu_env, port, value);
        break;
    default:
        x86_translate_fatal();
    }
}

// ---------------------------------------------------------------------------
// Block ends.

namespace {

// Relies on the caller having stored EIP. The shadow and RF are settled before the exit is chosen,
// because nothing after the exit runs. Debugger stepping goes before the guest's trap flag, and
// both before the lookup, so a stepped guest does not slip straight into another block.
void gen_block_end_core(X86DisasContext *s, bool inhibit, bool lookup)
{
    flush_cc_op(s);
    // Of several shadow-starting instructions in a row only the first
    // starts a shadow; any other block end clears the one in force.
    if (inhibit && !(s->tb_flags & X86_HFLAG_IRQ_SHADOW)) {
        gen_hflag_set(s, X86_HFLAG_IRQ_SHADOW);
    } else {
        gen_hflag_clear(s, X86_HFLAG_IRQ_SHADOW);
    }
    if (s->base.tb->flags & X86_EFLAGS_RF) {
        emit_helper_reset_rf(cpu_env);
    }
    if (s->base.singlestep_enabled) {
        emit_helper_debug(cpu_env);
    } else if (s->tf) {
        emit_helper_single_step(cpu_env);
    } else if (lookup) {
        tcg_gen_lookup_and_goto_ptr();
    } else {
        tcg_gen_exit_tb(0);
    }
    s->base.is_jmp = DISAS_NORETURN;
}

} // namespace

void gen_block_end(X86DisasContext *s)
{
    gen_block_end_core(s, false, false);
}

void gen_block_end_shadow(X86DisasContext *s)
{
    gen_block_end_core(s, true, false);
}

void gen_block_end_lookup(X86DisasContext *s)
{
    gen_block_end_core(s, false, true);
}

void gen_chain_jump(X86DisasContext *s, int slot, uint32_t eip)
{
    const uint32_t target = s->cs_base + eip;
    // With 4 KiB pages, code at 0x1f80 may chain to 0x1010 but not to 0x2000. The mapping of
    // another page can change while this block stays valid, so such a target is looked up at run
    // time.
    const bool same_page = ((target ^ s->base.pc_first) & TARGET_PAGE_MASK) == 0 ||
                           ((target ^ s->insn_start) & TARGET_PAGE_MASK) == 0;
    flush_cc_op(s);
    // A block entered with RF set must reset it when it ends, which only the
    // full block end does; a chained jump would carry RF into every block
    // after it and lose instruction breakpoints there.
    if (same_page && !(s->base.tb->flags & X86_EFLAGS_RF)) {
        // This has to precede the EIP store. Until the slot is linked, control falls through to
        // the store and the exit; once linked, it jumps to the target block and skips both.
        tcg_gen_goto_tb(unsigned(slot));
        gen_set_eip_imm(s, eip);
        // The exit value carries the slot number in the low bits of the block's address, so the
        // main loop can tell which jump to link.
        tcg_gen_exit_tb(reinterpret_cast<uintptr_t>(s->base.tb) + uintptr_t(slot));
        s->base.is_jmp = DISAS_NORETURN;
    } else {
        gen_set_eip_imm(s, eip);
        gen_block_end_lookup(s);
    }
}

void emit_jump_to(X86DisasContext *s, uint32_t eip, int slot)
{
    flush_cc_op(s);
    // Must follow the flush: the known kind is stored first, and just then may the translator
    // forget it.
    set_cc_kind(s, CC_OP_DYNAMIC);
    if (s->chain_jumps) {
        gen_chain_jump(s, slot, eip);
    } else {
        gen_set_eip_imm(s, eip);
        gen_block_end(s);
    }
}

void emit_jump(X86DisasContext *s, uint32_t eip)
{
    emit_jump_to(s, eip, 0);
}

// ---------------------------------------------------------------------------
// The callbacks of the translator loop.

namespace {

X86DisasContext *x86_ctx(DisasContextBase *db)
{
    // The cast from the base to the full context is valid because base sits at offset 0; moving
    // that field stops the build here.
    static_assert(offsetof(X86DisasContext, base) == 0);
    return reinterpret_cast<X86DisasContext *>(db);
}

int x86_tr_init_disas_context(DisasContextBase *db, CPUState *cpu, int max_insns)
{
    X86DisasContext *s = x86_ctx(db);
    CPUX86State *env = x86_cpu_env(cpu);
    const uint32_t flags = db->tb->flags;

    s->env = env;
    s->pe = (flags >> X86_HFLAG_PROTECTED_SHIFT) & 1;
    s->code32 = (flags >> X86_HFLAG_CODE32_SHIFT) & 1;
    s->stack32 = (flags >> X86_HFLAG_STACK32_SHIFT) & 1;
    s->addseg = (flags >> X86_HFLAG_ADDSEG_SHIFT) & 1;
    s->vm86 = (flags & X86_EFLAGS_VM) != 0;
    s->cpl = int(flags & X86_HFLAG_CPL);
    s->iopl = int((flags & X86_EFLAGS_IOPL) >> X86_EFLAGS_IOPL_SHIFT);
    s->tf = (flags & X86_EFLAGS_TF) != 0;

    s->cc_op = CC_OP_DYNAMIC;
    s->cc_op_pending = false;
    s->cs_base = db->tb->cs_base;
    s->esp_pop_adjust = 0;

    // The MMU index rule of the state record, from the key's copies of CPL,
    // SMAP and EFLAGS.AC.
    if (s->cpl == 3) {
        s->mmu_idx = X86_MMU_USER_IDX;
    } else if (!(flags & X86_HFLAG_SMAP) || (flags & X86_EFLAGS_AC)) {
        s->mmu_idx = X86_MMU_KNOSMAP_IDX;
    } else {
        s->mmu_idx = X86_MMU_KSMAP_IDX;
    }

    // Unlike the mode bits, the features come from env and are not part of the block key, so they
    // must not change while blocks made from them are in use.
    s->feat_1_edx = env->features[FEAT_1_EDX];
    s->feat_1_ecx = env->features[FEAT_1_ECX];
    s->feat_ext_edx = env->features[FEAT_8000_0001_EDX];
    s->feat_ext_ecx = env->features[FEAT_8000_0001_ECX];
    s->feat_7_ebx = env->features[FEAT_7_0_EBX];
    s->feat_xsave = env->features[FEAT_D_1_EAX];

    s->tb_flags = flags;
    // Chaining is off when control has to come back after the block: trap flag, debugger stepping,
    // or an interrupt shadow in force on entry.
    s->chain_jumps = !(s->tf || db->singlestep_enabled || (flags & X86_HFLAG_IRQ_SHADOW));
    s->rep_zero_check = !s->chain_jumps && !(tb_cflags(db->tb) & CF_USE_ICOUNT);

    s->override_seg = -1;
    s->prefixes = 0;
    s->addr_size = s->code32 ? MO_32 : MO_16;
    s->op_size = s->addr_size;
    s->insn_start = db->pc_first;
    s->decode_pc = db->pc_first;
    s->vex_l = 0;
    s->vex_v = 0;

    // Always in this order: the handles then name the same temps in every
    // thread's context.
    scratch_t0 = tcg_temp_new_i32();
    scratch_t1 = tcg_temp_new_i32();
    scratch_a0 = tcg_temp_new_i32();
    scratch_t2 = tcg_temp_new_i32();
    scratch_t3 = tcg_temp_new_i32();
    scratch_i32 = tcg_temp_new_i32();
    scratch_i32b = tcg_temp_new_i32();
    scratch_i64 = tcg_temp_new_i64();
    scratch_ptr0 = tcg_temp_new_ptr();
    scratch_ptr1 = tcg_temp_new_ptr();
    cc_minuend = tcg_temp_local_new_i32();
    return max_insns;
}

void x86_tr_tb_start(DisasContextBase *, CPUState *) {}

void x86_tr_insn_start(DisasContextBase *db, CPUState *)
{
    X86DisasContext *s = x86_ctx(db);
    // Recorded before the instruction is decoded, so cc_op is the kind in force ahead of it, which
    // is what a fault inside the instruction must restore.
    tcg_gen_insn_start(db->pc_next, uint32_t(s->cc_op));
}

bool x86_tr_breakpoint_check(DisasContextBase *db, CPUState *, const CPUBreakpoint *bp)
{
    X86DisasContext *s = x86_ctx(db);
    // With RF set the instruction's own debug-register breakpoints are
    // suppressed once; the debugger's are not.
    const int32_t applies =
        (db->tb->flags & X86_EFLAGS_RF) ? BP_DEBUGGER : (BP_DEBUGGER | BP_CPU_OWNED);
    if (!(bp->flags & applies)) {
        return false;
    }
    gen_raise_debug(s, db->pc_next - s->cs_base);
    // The block's size is taken from pc_next: let it cover the address.
    db->pc_next += 1;
    return true;
}

// Whether the instruction that starts at pc lies in the last 15 bytes of
// its page or at the start of one.
bool near_page_edge(uint32_t pc)
{
    // With 4 KiB pages, 0x1ff1 + 15 is 0x2000 and counts; 0x1ff0 + 15 is 0x1fff and does not;
    // 0x1000 counts through the second test.
    return ((pc ^ (pc + 15)) & TARGET_PAGE_MASK) != 0 || (pc & ~TARGET_PAGE_MASK) == 0;
}

void x86_tr_translate_insn(DisasContextBase *db, CPUState *cpu)
{
    X86DisasContext *s = x86_ctx(db);
    const uint32_t pc = db->pc_next;
    s->insn_start = pc;
    s->decode_pc = pc;
    const uint32_t next = x86_decode_insn(s, cpu);

    const uint32_t flags = db->tb->flags;
    bool last = false;
    if (s->tf || (flags & X86_HFLAG_IRQ_SHADOW)) {
        // One instruction per block: the trap or the shadow follows it.
        last = true;
    } else if ((tb_cflags(db->tb) & CF_USE_ICOUNT) && near_page_edge(pc)) {
        last = true;
    } else if (next - db->pc_first >= TARGET_PAGE_SIZE - 32) {
        last = true;
    } else if (((next + 14) ^ db->pc_first) & TARGET_PAGE_MASK) {
        // The next instruction could reach another page than the block's
        // first one.  It starts the next block instead, so that a fault
        // fetching it reports that instruction and not this block's start.
        last = true;
    }
    db->pc_next = next;
    // An ending chosen by the decoder is kept; replacing it would make the stop callback generate
    // a second one.
    if (last && db->is_jmp == DISAS_NEXT) {
        db->is_jmp = DISAS_TOO_MANY;
    }
}

void x86_tr_tb_stop(DisasContextBase *db, CPUState *)
{
    X86DisasContext *s = x86_ctx(db);
    switch (db->is_jmp) {
    case DISAS_NEXT:
    case DISAS_TOO_MANY:
        gen_set_eip_imm(s, db->pc_next - s->cs_base);
        gen_block_end(s);
        break;
    default:
        // The code already ends in an exit or a helper that never returns.
        break;
    }
}

void x86_tr_disas_log(const DisasContextBase *db, CPUState *cpu)
{
    zyva_log("IN: %s\n", lookup_symbol(db->pc_first));
    if (FILE *logfile = zyva_logfile.load()) {
        target_disas(logfile, cpu, db->pc_first, db->pc_next - db->pc_first);
    }
}

const TranslatorOps x86_translator_ops = {
    .init_disas_context = x86_tr_init_disas_context,
    .tb_start = x86_tr_tb_start,
    .insn_start = x86_tr_insn_start,
    .breakpoint_check = x86_tr_breakpoint_check,
    .translate_insn = x86_tr_translate_insn,
    .tb_stop = x86_tr_tb_stop,
    .disas_log = x86_tr_disas_log,
};

} // namespace

void gen_intermediate_code(CPUState *cpu, TranslationBlock *tb)
{
    // Value-initialised, so fields that the init callback does not set start as zero. The loop
    // sees just the base, from which x86_ctx recovers the whole context.
    X86DisasContext s{};
    translator_loop(&x86_translator_ops, &s.base, cpu, tb);
}
