// Register allocation and host-code emission for one translation.
//
// Local to the block: at every label and block-ending op all values are in
// their memory homes (globals, local temps) or dead (normal temps); between
// them the allocator only knows where each temp lives now.  Stores of
// globals are placed where liveness set sync bits; at calls, block ends and
// side effects the globals are only checked.
#include "util/osdep.h"

#include "exec/exec-all.h"
#include "tcg/tcg.h"
#include "tcg-internal.h"
#include "util/log.h"

#include <algorithm>
#include <iterator>
#include <span>

// temp_sync and temp_free_or_dead modes.
enum : int {
    SYNC_KEEP = 0,
    SYNC_FREE = -1,
    SYNC_DEAD = 1,
};

static const char *reg_name(int reg)
{
    return tcg_target_reg_names[reg];
}

static void tcg_reg_alloc_start(TCGContext *s)
{
    for (int i = 0; i < s->nb_globals; i++) {
        TCGTemp *ts = &s->temps[i];
        ts->val_type = ts->fixed_reg ? TEMP_VAL_REG : TEMP_VAL_MEM;
    }
    for (int i = s->nb_globals; i < s->nb_temps; i++) {
        TCGTemp *ts = &s->temps[i];
        // A local temp gets its slot at its first write-back; it is always
        // written before it is read.
        ts->val_type = ts->temp_local ? TEMP_VAL_MEM : TEMP_VAL_DEAD;
        ts->mem_allocated = 0;
        ts->fixed_reg = 0;
    }
    std::fill(std::begin(s->reg_to_temp), std::end(s->reg_to_temp), nullptr);
}

static intptr_t temp_slot_size(TCGType type)
{
    switch (type) {
    case TCG_TYPE_V128:
        return 16;
    case TCG_TYPE_V256:
        return 32;
    default:
        return 8;
    }
}

static void temp_allocate_frame(TCGContext *s, TCGTemp *ts)
{
    s->frame_next = ROUND_UP(s->frame_next, intptr_t(8));
    intptr_t size = temp_slot_size(TCGType(ts->type));
    if (s->frame_next + size > s->frame_end) {
        tcg_abort();
    }
    ts->mem_offset = s->frame_next;
    ts->mem_base = s->frame_temp;
    ts->mem_allocated = 1;
    s->frame_next += size;
}

// Releases the temp's register; a freed value, or one that lives on in
// memory (global, local), is then in memory.
static void temp_free_or_dead(TCGContext *s, TCGTemp *ts, int free_or_dead)
{
    if (ts->fixed_reg) {
        return;
    }
    if (ts->val_type == TEMP_VAL_REG) {
        s->reg_to_temp[ts->reg] = nullptr;
    }
    ts->val_type = (free_or_dead < 0 || ts->temp_local || ts->temp_global) ? TEMP_VAL_MEM
                                                                             : TEMP_VAL_DEAD;
}

static void temp_dead(TCGContext *s, TCGTemp *ts)
{
    temp_free_or_dead(s, ts, SYNC_DEAD);
}

static TCGReg tcg_reg_alloc(TCGContext *s, TCGRegSet desired, TCGRegSet allocated, bool rev);

static void temp_load(TCGContext *s, TCGTemp *ts, TCGRegSet desired, TCGRegSet allocated)
{
    TCGReg reg;

    switch (ts->val_type) {
    case TEMP_VAL_REG:
        return;
    case TEMP_VAL_CONST:
        reg = tcg_reg_alloc(s, desired, allocated, ts->indirect_base);
        tcg_out_movi(s, TCGType(ts->type), reg, ts->val);
        ts->mem_coherent = 0;
        break;
    case TEMP_VAL_MEM:
        reg = tcg_reg_alloc(s, desired, allocated, ts->indirect_base);
        tcg_out_ld(s, TCGType(ts->type), reg, TCGReg(ts->mem_base->reg), ts->mem_offset);
        ts->mem_coherent = 1;
        break;
    default:
        tcg_abort();
    }
    ts->reg = uint8_t(reg);
    ts->val_type = TEMP_VAL_REG;
    s->reg_to_temp[reg] = ts;
}

// Writes the value to its memory slot if needed, then frees or kills the
// temp in the non-zero modes.
static void temp_sync(TCGContext *s, TCGTemp *ts, TCGRegSet allocated, int free_or_dead)
{
    if (ts->fixed_reg) {
        return;
    }
    if (!ts->mem_coherent) {
        if (!ts->mem_allocated) {
            temp_allocate_frame(s, ts);
        }
        switch (ts->val_type) {
        case TEMP_VAL_CONST:
            if (free_or_dead && tcg_out_sti(s, TCGType(ts->type), TCGArg(ts->val),
                                            TCGReg(ts->mem_base->reg), ts->mem_offset)) {
                break;
            }
            temp_load(s, ts, tcg_target_available_regs[ts->type], allocated);
            [[fallthrough]];
        case TEMP_VAL_REG:
            tcg_out_st(s, TCGType(ts->type), TCGReg(ts->reg), TCGReg(ts->mem_base->reg),
                       ts->mem_offset);
            break;
        case TEMP_VAL_MEM:
            break;
        default:
            tcg_abort();
        }
        ts->mem_coherent = 1;
    }
    if (free_or_dead) {
        temp_free_or_dead(s, ts, free_or_dead);
    }
}

static void tcg_reg_free(TCGContext *s, TCGReg reg, TCGRegSet allocated)
{
    TCGTemp *ts = s->reg_to_temp[reg];
    if (ts) {
        temp_sync(s, ts, allocated, SYNC_FREE);
    }
}

// A free register of the desired set, else the first one of the set in
// allocation order after writing back its occupant.
static TCGReg tcg_reg_alloc(TCGContext *s, TCGRegSet desired, TCGRegSet allocated, bool rev)
{
    TCGRegSet set = desired & ~allocated;
    size_t n = tcg_target_reg_alloc_order.size();
    const TCGReg *order = rev ? indirect_reg_alloc_order : tcg_target_reg_alloc_order.data();

    for (size_t i = 0; i < n; i++) {
        TCGReg reg = order[i];
        if (tcg_regset_test_reg(set, reg) && s->reg_to_temp[reg] == nullptr) {
            return reg;
        }
    }
    for (size_t i = 0; i < n; i++) {
        TCGReg reg = order[i];
        if (tcg_regset_test_reg(set, reg)) {
            tcg_reg_free(s, reg, allocated);
            return reg;
        }
    }
    tcg_abort();
}

// Checks only: every global must already be in memory.
static void save_globals(TCGContext *s)
{
    for (int i = 0; i < s->nb_globals; i++) {
        [[maybe_unused]] TCGTemp *ts = &s->temps[i];
        assert(ts->val_type == TEMP_VAL_MEM || ts->fixed_reg);
    }
}

// Checks only: a global in a register must equal its memory copy.
static void sync_globals(TCGContext *s)
{
    for (int i = 0; i < s->nb_globals; i++) {
        [[maybe_unused]] TCGTemp *ts = &s->temps[i];
        assert(ts->val_type != TEMP_VAL_REG || ts->fixed_reg || ts->mem_coherent);
    }
}

static void tcg_reg_alloc_bb_end(TCGContext *s)
{
    for (int i = s->nb_globals; i < s->nb_temps; i++) {
        TCGTemp *ts = &s->temps[i];
        if (ts->temp_local) {
            assert(ts->val_type == TEMP_VAL_MEM || ts->fixed_reg);
        } else {
            assert(ts->val_type == TEMP_VAL_DEAD);
        }
    }
    save_globals(s);
}

// A constant is only noted: it is materialised where it is used or synced.
static void tcg_reg_alloc_movi(TCGContext *s, TCGTemp *ots, TCGArg val, TCGLifeData life)
{
    if (ots->fixed_reg) {
        tcg_out_movi(s, TCGType(ots->type), TCGReg(ots->reg), int64_t(val));
        return;
    }
    if (ots->val_type == TEMP_VAL_REG) {
        s->reg_to_temp[ots->reg] = nullptr;
    }
    ots->val_type = TEMP_VAL_CONST;
    ots->val = int64_t(val);
    ots->mem_coherent = 0;
    if (NEED_SYNC_ARG(life, 0)) {
        temp_sync(s, ots, s->reserved_regs, IS_DEAD_ARG(life, 0) ? SYNC_DEAD : SYNC_KEEP);
    } else if (IS_DEAD_ARG(life, 0)) {
        temp_dead(s, ots);
    }
}

static void tcg_reg_alloc_mov(TCGContext *s, const TCGOp *op)
{
    TCGRegSet allocated = s->reserved_regs;
    TCGLifeData life = op->life;
    TCGTemp *ots = arg_temp(op->args[0]);
    TCGTemp *ts = arg_temp(op->args[1]);
    TCGType otype = TCGType(ots->type);
    TCGType itype = TCGType(ts->type);

    if (ts->val_type == TEMP_VAL_CONST) {
        TCGArg val = TCGArg(ts->val);
        if (IS_DEAD_ARG(life, 1)) {
            temp_dead(s, ts);
        }
        tcg_reg_alloc_movi(s, ots, val, life);
        return;
    }

    if (ts->val_type == TEMP_VAL_MEM) {
        temp_load(s, ts, tcg_target_available_regs[itype], allocated);
    }
    assert(ts->val_type == TEMP_VAL_REG);

    if (IS_DEAD_ARG(life, 0) && !ots->fixed_reg) {
        // Only the memory copy is wanted: store the source straight there.
        assert(NEED_SYNC_ARG(life, 0));
        if (!ots->mem_allocated) {
            temp_allocate_frame(s, ots);
        }
        tcg_out_st(s, otype, TCGReg(ts->reg), TCGReg(ots->mem_base->reg), ots->mem_offset);
        if (IS_DEAD_ARG(life, 1)) {
            temp_dead(s, ts);
        }
        temp_dead(s, ots);
        return;
    }

    if (IS_DEAD_ARG(life, 1) && !ts->fixed_reg && !ots->fixed_reg) {
        // The output takes over the dying source's register: no code.
        if (ots->val_type == TEMP_VAL_REG) {
            s->reg_to_temp[ots->reg] = nullptr;
        }
        ots->reg = ts->reg;
        temp_dead(s, ts);
    } else {
        if (ots->val_type != TEMP_VAL_REG) {
            ots->reg = uint8_t(tcg_reg_alloc(s, tcg_target_available_regs[otype],
                                             tcg_regset_set_reg(allocated, ts->reg),
                                             ots->indirect_base));
        }
        tcg_out_mov(s, otype, TCGReg(ots->reg), TCGReg(ts->reg));
    }
    ots->val_type = TEMP_VAL_REG;
    ots->mem_coherent = 0;
    // Fixed-register globals never enter the register map.
    if (!ots->fixed_reg) {
        s->reg_to_temp[ots->reg] = ots;
    }
    if (NEED_SYNC_ARG(life, 0)) {
        temp_sync(s, ots, allocated, SYNC_KEEP);
    }
}

static bool temp_is_other_input(const TCGOp *op, const TCGOpDef *def, int i, const TCGTemp *ts)
{
    for (int j = def->nb_oargs; j < def->nb_oargs + def->nb_iargs; j++) {
        if (j != i && arg_temp(op->args[j]) == ts) {
            return true;
        }
    }
    return false;
}

static void tcg_reg_alloc_op(TCGContext *s, const TCGOp *op)
{
    TCGOpcode opc = op->opc;
    const TCGOpDef *def = &tcg_op_defs[opc];
    TCGLifeData life = op->life;
    int nb_oargs = def->nb_oargs;
    int nb_iargs = def->nb_iargs;
    TCGArg new_args[MAX_OPC_PARAM];
    int const_args[MAX_OPC_PARAM];

    std::copy_n(op->args + nb_oargs + nb_iargs, def->nb_cargs, new_args + nb_oargs + nb_iargs);
    std::fill_n(const_args, MAX_OPC_PARAM, 0);

    TCGRegSet i_allocated = s->reserved_regs;
    TCGRegSet o_allocated = s->reserved_regs;

    for (int k = 0; k < nb_iargs; k++) {
        int i = def->sorted_args[nb_oargs + k];
        const TCGArgConstraint *arg_ct = &def->args_ct[i];
        TCGTemp *ts = arg_temp(op->args[i]);

        if (ts->val_type == TEMP_VAL_CONST &&
            tcg_target_const_match(ts->val, TCGType(ts->type), arg_ct)) {
            const_args[i] = 1;
            new_args[i] = TCGArg(ts->val);
            continue;
        }

        temp_load(s, ts, arg_ct->regs, i_allocated);

        bool need_new = false;
        if (arg_ct->ct & TCG_CT_IALIAS) {
            if (ts->fixed_reg) {
                // The fixed register may only be overwritten when it is
                // also the output.
                need_new = ts != arg_temp(op->args[arg_ct->alias_index]);
            } else if (!IS_DEAD_ARG(life, unsigned(i))) {
                // The op overwrites the input's register.
                need_new = true;
            } else if (temp_is_other_input(op, def, i, ts)) {
                // The op may write the aliased register before it reads the
                // other operand (add2 writes the low half first).
                need_new = true;
            } else {
                for (int k2 = 0; k2 < k; k2++) {
                    int i2 = def->sorted_args[nb_oargs + k2];
                    if ((def->args_ct[i2].ct & TCG_CT_IALIAS) && !const_args[i2] &&
                        new_args[i2] == ts->reg) {
                        need_new = true;
                        break;
                    }
                }
            }
        }
        if (!tcg_regset_test_reg(arg_ct->regs, ts->reg)) {
            need_new = true;
        }

        TCGReg reg = TCGReg(ts->reg);
        if (need_new) {
            reg = tcg_reg_alloc(s, arg_ct->regs, i_allocated, ts->indirect_base);
            tcg_out_mov(s, TCGType(ts->type), reg, TCGReg(ts->reg));
        }
        new_args[i] = TCGArg(reg);
        const_args[i] = 0;
        i_allocated = tcg_regset_set_reg(i_allocated, reg);
    }

    for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
        if (IS_DEAD_ARG(life, unsigned(i))) {
            temp_dead(s, arg_temp(op->args[i]));
        }
    }

    if (def->flags & TCG_OPF_BB_END) {
        tcg_reg_alloc_bb_end(s);
    } else {
        if (def->flags & TCG_OPF_CALL_CLOBBER) {
            for (int reg = 0; reg < TCG_TARGET_NB_REGS; reg++) {
                if (tcg_regset_test_reg(tcg_target_call_clobber_regs, reg)) {
                    tcg_reg_free(s, TCGReg(reg), i_allocated);
                }
            }
        }
        if (def->flags & TCG_OPF_SIDE_EFFECTS) {
            sync_globals(s);
        }

        for (int k = 0; k < nb_oargs; k++) {
            int i = def->sorted_args[k];
            const TCGArgConstraint *arg_ct = &def->args_ct[i];
            TCGTemp *ts = arg_temp(op->args[i]);
            TCGReg reg;

            if ((arg_ct->ct & TCG_CT_OALIAS) && !const_args[arg_ct->alias_index]) {
                reg = TCGReg(new_args[arg_ct->alias_index]);
            } else if (arg_ct->ct & TCG_CT_NEWREG) {
                reg = tcg_reg_alloc(s, arg_ct->regs, i_allocated | o_allocated,
                                    ts->indirect_base);
            } else if (ts->fixed_reg && tcg_regset_test_reg(arg_ct->regs, ts->reg)) {
                new_args[i] = ts->reg;
                continue;
            } else {
                reg = tcg_reg_alloc(s, arg_ct->regs, o_allocated, ts->indirect_base);
            }
            o_allocated = tcg_regset_set_reg(o_allocated, reg);
            if (!ts->fixed_reg) {
                if (ts->val_type == TEMP_VAL_REG) {
                    s->reg_to_temp[ts->reg] = nullptr;
                }
                ts->val_type = TEMP_VAL_REG;
                ts->reg = uint8_t(reg);
                ts->mem_coherent = 0;
                s->reg_to_temp[reg] = ts;
            }
            new_args[i] = TCGArg(reg);
        }
    }

    if (def->flags & TCG_OPF_VECTOR) {
        tcg_out_vec_op(s, opc, TCGOP_VECL(op), TCGOP_VECE(op), new_args, const_args);
    } else {
        tcg_out_op(s, opc, new_args, const_args);
    }

    for (int i = 0; i < nb_oargs; i++) {
        TCGTemp *ts = arg_temp(op->args[i]);
        TCGReg reg = TCGReg(new_args[i]);
        if (ts->fixed_reg && ts->reg != reg) {
            tcg_out_mov(s, TCGType(ts->type), TCGReg(ts->reg), reg);
        }
        if (NEED_SYNC_ARG(life, unsigned(i))) {
            temp_sync(s, ts, o_allocated, IS_DEAD_ARG(life, unsigned(i)) ? SYNC_DEAD : SYNC_KEEP);
        } else if (IS_DEAD_ARG(life, unsigned(i))) {
            temp_dead(s, ts);
        }
    }
}

static void tcg_reg_alloc_call(TCGContext *s, const TCGOp *op)
{
    int nb_oargs = TCGOP_CALLO(op);
    int nb_iargs = TCGOP_CALLI(op);
    TCGLifeData life = op->life;
    const void *func = reinterpret_cast<const void *>(op->args[nb_oargs + nb_iargs]);
    TCGArg flags = op->args[nb_oargs + nb_iargs + 1];
    std::span<const TCGReg> iarg_regs = tcg_target_call_iarg_regs;

    int nb_regs = std::min(nb_iargs, int(iarg_regs.size()));

    intptr_t call_stack_size = ROUND_UP(intptr_t(nb_iargs - nb_regs) * 8, intptr_t(16));
    if (call_stack_size > tcg_target_static_call_args_size) {
        tcg_abort();
    }

    // Arguments beyond the registers go to the outgoing-argument area.
    intptr_t stack_offset = tcg_target_call_stack_offset;
    for (int i = nb_regs; i < nb_iargs; i++, stack_offset += 8) {
        TCGTemp *ts = arg_temp(op->args[nb_oargs + i]);
        if (!ts) {
            continue;
        }
        temp_load(s, ts, tcg_target_available_regs[ts->type], s->reserved_regs);
        tcg_out_st(s, TCGType(ts->type), TCGReg(ts->reg), tcg_target_stack_reg, stack_offset);
    }

    TCGRegSet allocated = s->reserved_regs;
    for (int i = 0; i < nb_regs; i++) {
        TCGTemp *ts = arg_temp(op->args[nb_oargs + i]);
        if (!ts) {
            continue;
        }
        TCGReg reg = iarg_regs[size_t(i)];
        tcg_reg_free(s, reg, allocated);
        if (ts->val_type == TEMP_VAL_REG) {
            if (ts->reg != reg) {
                tcg_out_mov(s, TCGType(ts->type), reg, TCGReg(ts->reg));
            }
        } else {
            temp_load(s, ts, tcg_regset_set_reg(0, reg), allocated);
        }
        allocated = tcg_regset_set_reg(allocated, reg);
    }

    for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
        if (IS_DEAD_ARG(life, unsigned(i))) {
            temp_dead(s, arg_temp(op->args[i]));
        }
    }

    for (int reg = 0; reg < TCG_TARGET_NB_REGS; reg++) {
        if (tcg_regset_test_reg(tcg_target_call_clobber_regs, reg)) {
            tcg_reg_free(s, TCGReg(reg), allocated);
        }
    }

    if (flags & HELPER_NO_GLOBALS) {
        // Globals stay where they are.
    } else if (flags & HELPER_NO_WRITE_GLOBALS) {
        sync_globals(s);
    } else {
        save_globals(s);
    }

    tcg_out_call(s, func);

    for (int i = 0; i < nb_oargs; i++) {
        TCGTemp *ts = arg_temp(op->args[i]);
        TCGReg reg = tcg_target_call_oarg_reg;
        assert(s->reg_to_temp[reg] == nullptr);
        if (ts->fixed_reg) {
            if (ts->reg != reg) {
                tcg_out_mov(s, TCGType(ts->type), TCGReg(ts->reg), reg);
            }
            continue;
        }
        if (ts->val_type == TEMP_VAL_REG) {
            s->reg_to_temp[ts->reg] = nullptr;
        }
        ts->val_type = TEMP_VAL_REG;
        ts->reg = uint8_t(reg);
        ts->mem_coherent = 0;
        s->reg_to_temp[reg] = ts;
        if (NEED_SYNC_ARG(life, unsigned(i))) {
            temp_sync(s, ts, allocated, IS_DEAD_ARG(life, unsigned(i)) ? SYNC_DEAD : SYNC_KEEP);
        } else if (IS_DEAD_ARG(life, unsigned(i))) {
            temp_dead(s, ts);
        }
    }
}

static void tcg_dump_regs(TCGContext *s)
{
    char buf[64];

    for (int i = 0; i < s->nb_temps; i++) {
        TCGTemp *ts = &s->temps[i];
        printf("  %10s: ", tcg_temp_text(s, buf, sizeof(buf), ts));
        switch (ts->val_type) {
        case TEMP_VAL_REG:
            printf("%s", reg_name(ts->reg));
            break;
        case TEMP_VAL_MEM:
            printf("%d(%s)", int(ts->mem_offset), reg_name(ts->mem_base->reg));
            break;
        case TEMP_VAL_CONST:
            printf("$0x%llx", (unsigned long long)ts->val);
            break;
        case TEMP_VAL_DEAD:
            printf("D");
            break;
        default:
            printf("???");
            break;
        }
        printf("\n");
    }
    for (int i = 0; i < TCG_TARGET_NB_REGS; i++) {
        if (s->reg_to_temp[i]) {
            printf("%s: %s\n", reg_name(i), tcg_temp_text(s, buf, sizeof(buf), s->reg_to_temp[i]));
        }
    }
}

static void tcg_check_regs(TCGContext *s)
{
    char buf[64];

    for (int reg = 0; reg < TCG_TARGET_NB_REGS; reg++) {
        TCGTemp *ts = s->reg_to_temp[reg];
        if (ts && (ts->val_type != TEMP_VAL_REG || ts->reg != reg)) {
            printf("Inconsistency for register %s:\n", reg_name(reg));
            goto fail;
        }
    }
    for (int k = 0; k < s->nb_temps; k++) {
        TCGTemp *ts = &s->temps[k];
        if (ts->val_type == TEMP_VAL_REG && !ts->fixed_reg && s->reg_to_temp[ts->reg] != ts) {
            printf("Inconsistency for temp %s:\n", tcg_temp_text(s, buf, sizeof(buf), ts));
            goto fail;
        }
    }
    return;

fail:
    printf("reg state:\n");
    tcg_dump_regs(s);
    fflush(stdout);
    tcg_abort();
}

static size_t code_size(const TCGContext *s)
{
    return size_t(s->code_cursor - s->code_start);
}

static void log_op_list(TCGContext *s, uint32_t item, uint32_t pc, const char *title)
{
    if (zyva_log_mask_has(item) && zyva_log_in_addr_range(pc)) {
        zyva_log_lock();
        zyva_log("%s", title);
        tcg_log_ops(s);
        zyva_log("\n");
        zyva_log_unlock();
    }
}

bool tcg_skip_optimizer_for_testing;

int tcg_gen_code(TCGContext *s, TranslationBlock *tb)
{
    log_op_list(s, CPU_LOG_TB_OP, tb->pc, "OP:\n");

    if (!tcg_skip_optimizer_for_testing) {
        tcg_optimize(s);
        tcg_pair_read_modify_write(s);
    }
    tcg_liveness_analysis(s);
    if (s->nb_indirect_globals > 0) {
        log_op_list(s, CPU_LOG_TB_OP_IND, tb->pc, "OP before indirect lowering:\n");
        if (tcg_lower_indirect_globals(s)) {
            tcg_liveness_analysis(s);
        }
    }
    log_op_list(s, CPU_LOG_TB_OP_OPT, tb->pc, "OP after optimization and liveness analysis:\n");

    tcg_reg_alloc_start(s);
    assert(tb->tc.ptr == s->code_gen_ptr);
    s->code_start = s->code_cursor = tb->tc.ptr;
    s->slow_paths = nullptr;
    s->sse_fp_stubs = nullptr;
    s->const_pool = nullptr;
    s->chain_branch_labels[0] = s->chain_branch_labels[1] = nullptr;

    int num_insns = -1;
    TCG_FOREACH_OP(op, s) {
        TCGOpcode opc = op->opc;

        switch (opc) {
        case INDEX_op_mov_i32:
        case INDEX_op_mov_i64:
        case INDEX_op_mov_vec:
            tcg_reg_alloc_mov(s, op);
            break;
        case INDEX_op_movi_i32:
        case INDEX_op_movi_i64:
        case INDEX_op_dupi_vec:
            tcg_reg_alloc_movi(s, arg_temp(op->args[0]), op->args[1], op->life);
            break;
        case INDEX_op_insn_start:
            if (num_insns >= 0) {
                // End offsets are 16 bits wide.
                if (unlikely(code_size(s) >= TCG_MAX_CODE_SIZE)) {
                    return TCG_GEN_CODE_TOO_LARGE;
                }
                s->insn_end_offsets[num_insns] = uint16_t(code_size(s));
            }
            num_insns++;
            assert(num_insns < TCG_MAX_INSNS);
            for (int i = 0; i < TARGET_INSN_START_WORDS; i++) {
                s->insn_start_words[num_insns][i] = uint32_t(op->args[i]);
            }
            break;
        case INDEX_op_discard:
            temp_dead(s, arg_temp(op->args[0]));
            break;
        case INDEX_op_set_label:
            tcg_reg_alloc_bb_end(s);
            tcg_bind_label(s, arg_label(op->args[0]), s->code_cursor);
            break;
        case INDEX_op_call:
            tcg_reg_alloc_call(s, op);
            break;
        default:
            assert(tcg_op_supported(opc));
            tcg_reg_alloc_op(s, op);
            break;
        }
        tcg_check_regs(s);
        // The high-water margin holds the largest code of one op.
        if (unlikely(s->code_cursor > s->code_gen_highwater)) {
            return -1;
        }
    }

    assert(num_insns >= 0);
    if (unlikely(code_size(s) >= TCG_MAX_CODE_SIZE)) {
        return TCG_GEN_CODE_TOO_LARGE;
    }
    s->insn_end_offsets[num_insns] = uint16_t(code_size(s));

    if (!tcg_out_slow_paths(s) || !tcg_out_sse_fp_stubs(s) || !tcg_out_const_pool(s)) {
        return -1;
    }
    // The slow paths and constants lie after every end offset and jump,
    // but the whole block is kept below the limit too.
    if (unlikely(code_size(s) >= TCG_MAX_CODE_SIZE)) {
        return TCG_GEN_CODE_TOO_LARGE;
    }
    return int(code_size(s));
}

void tcg_print_profile(FILE *f, int (*cpu_fprintf)(FILE *f, const char *fmt, ...))
{
    cpu_fprintf(f, "[TCG profiler not compiled]\n");
}

void tcg_print_op_counts(FILE *f, int (*cpu_fprintf)(FILE *f, const char *fmt, ...))
{
    cpu_fprintf(f, "[TCG profiler not compiled]\n");
}
