// Liveness analysis of the op list, and the lowering of indirect globals to
// temps with explicit loads and stores.
#include "util/osdep.h"

#include "tcg/tcg.h"
#include "tcg-internal.h"

// Per-temp liveness state, walking backwards.
enum : uintptr_t {
    // No later op needs the value.
    TS_DEAD = 1,
    // The value must be in the temp's memory slot from here on.
    TS_MEM = 2,
};

// End of the translation: only globals must reach memory.
static void la_func_end(TCGContext *s, int ng, int nt)
{
    for (int i = 0; i < ng; i++) {
        s->temps[i].state = TS_DEAD | TS_MEM;
    }
    for (int i = ng; i < nt; i++) {
        s->temps[i].state = TS_DEAD;
    }
}

// A block end: globals and local temps live on in memory, normal temps die.
static void la_bb_end(TCGContext *s, int ng, int nt)
{
    for (int i = 0; i < ng; i++) {
        s->temps[i].state = TS_DEAD | TS_MEM;
    }
    for (int i = ng; i < nt; i++) {
        s->temps[i].state = s->temps[i].temp_local ? TS_DEAD | TS_MEM : TS_DEAD;
    }
}

// The globals are read and may be written by what runs here: they must be
// in memory before it and are gone from registers after it.
static void la_global_kill(TCGContext *s, int ng)
{
    for (int i = 0; i < ng; i++) {
        s->temps[i].state = TS_DEAD | TS_MEM;
    }
}

// The globals are read from memory here.
static void la_global_sync(TCGContext *s, int ng)
{
    for (int i = 0; i < ng; i++) {
        s->temps[i].state |= TS_MEM;
    }
}

static bool all_outputs_dead(const TCGOp *op, int nb_oargs)
{
    for (int i = 0; i < nb_oargs; i++) {
        if (arg_temp(op->args[i])->state != TS_DEAD) {
            return false;
        }
    }
    return true;
}

static TCGLifeData la_outputs(TCGOp *op, int nb_oargs, TCGLifeData life)
{
    for (int i = 0; i < nb_oargs; i++) {
        TCGTemp *ts = arg_temp(op->args[i]);
        if (ts->state & TS_DEAD) {
            life |= DEAD_ARG << i;
        }
        if (ts->state & TS_MEM) {
            life |= SYNC_ARG << i;
        }
        ts->state = TS_DEAD;
    }
    return life;
}

// Two passes, so that a temp read twice by the op dies at both reads.
static TCGLifeData la_inputs(TCGOp *op, int nb_oargs, int nb_iargs, TCGLifeData life)
{
    for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
        TCGTemp *ts = arg_temp(op->args[i]);
        if (ts && (ts->state & TS_DEAD)) {
            life |= DEAD_ARG << i;
        }
    }
    for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
        TCGTemp *ts = arg_temp(op->args[i]);
        if (ts) {
            ts->state &= ~TS_DEAD;
        }
    }
    return life;
}

void tcg_liveness_analysis(TCGContext *s)
{
    int nb_globals = s->nb_globals;
    int nb_temps = s->nb_temps;

    la_func_end(s, nb_globals, nb_temps);

    TCGOp *op_prev;
    for (TCGOp *op = s->op_list.last; op; op = op_prev) {
        // op may be removed below.
        op_prev = op->prev;
        TCGOpcode opc = op->opc;
        const TCGOpDef *def = &tcg_op_defs[opc];
        TCGLifeData life = 0;
        int nb_oargs, nb_iargs;

        switch (opc) {
        case INDEX_op_call: {
            nb_oargs = TCGOP_CALLO(op);
            nb_iargs = TCGOP_CALLI(op);
            TCGArg flags = op->args[nb_oargs + nb_iargs + 1];

            if ((flags & HELPER_NO_SIDE_EFFECTS) && all_outputs_dead(op, nb_oargs)) {
                tcg_op_remove(s, op);
                continue;
            }
            life = la_outputs(op, nb_oargs, life);
            if (!(flags & (HELPER_NO_GLOBALS | HELPER_NO_WRITE_GLOBALS))) {
                la_global_kill(s, nb_globals);
            } else if (!(flags & HELPER_NO_GLOBALS)) {
                la_global_sync(s, nb_globals);
            }
            life = la_inputs(op, nb_oargs, nb_iargs, life);
            op->life = life;
            continue;
        }
        case INDEX_op_insn_start:
            continue;
        case INDEX_op_discard:
            arg_temp(op->args[0])->state = TS_DEAD;
            continue;

        case INDEX_op_add2_i32:
        case INDEX_op_sub2_i32:
        case INDEX_op_add2_i64:
        case INDEX_op_sub2_i64:
            nb_oargs = 2;
            nb_iargs = 4;
            // Only the low half is used: a single-word op of the low inputs.
            if (arg_temp(op->args[1])->state == TS_DEAD) {
                if (arg_temp(op->args[0])->state == TS_DEAD) {
                    tcg_op_remove(s, op);
                    continue;
                }
                switch (opc) {
                case INDEX_op_add2_i32: op->opc = INDEX_op_add_i32; break;
                case INDEX_op_sub2_i32: op->opc = INDEX_op_sub_i32; break;
                case INDEX_op_add2_i64: op->opc = INDEX_op_add_i64; break;
                default: op->opc = INDEX_op_sub_i64; break;
                }
                op->args[1] = op->args[2];
                op->args[2] = op->args[4];
                nb_oargs = 1;
                nb_iargs = 2;
            }
            break;

        case INDEX_op_mulu2_i32:
        case INDEX_op_muls2_i32:
        case INDEX_op_mulu2_i64:
        case INDEX_op_muls2_i64:
            nb_oargs = 2;
            nb_iargs = 2;
            // There is no multiply that gives the high half alone.
            if (arg_temp(op->args[1])->state == TS_DEAD) {
                if (arg_temp(op->args[0])->state == TS_DEAD) {
                    tcg_op_remove(s, op);
                    continue;
                }
                bool is64 = opc == INDEX_op_mulu2_i64 || opc == INDEX_op_muls2_i64;
                op->opc = is64 ? INDEX_op_mul_i64 : INDEX_op_mul_i32;
                op->args[1] = op->args[2];
                op->args[2] = op->args[3];
                nb_oargs = 1;
                nb_iargs = 2;
            }
            break;

        default:
            nb_oargs = def->nb_oargs;
            nb_iargs = def->nb_iargs;
            if (!(def->flags & TCG_OPF_SIDE_EFFECTS) && nb_oargs != 0 &&
                all_outputs_dead(op, nb_oargs)) {
                tcg_op_remove(s, op);
                continue;
            }
            break;
        }

        def = &tcg_op_defs[op->opc];
        life = la_outputs(op, nb_oargs, life);
        if (def->flags & TCG_OPF_BB_END) {
            la_bb_end(s, nb_globals, nb_temps);
        } else if (def->flags & TCG_OPF_SIDE_EFFECTS) {
            // An op that may raise a guest exception needs the globals in
            // memory.
            la_global_sync(s, nb_globals);
        }
        life = la_inputs(op, nb_oargs, nb_iargs, life);
        op->life = life;
    }
}

// Lowering state of an indirect global, kept in its state word.
enum : uintptr_t {
    // Newer in the direct temp than in memory.
    IND_MODIFIED = 0,
    // The direct temp holds nothing: reload before use.
    IND_DEAD = TS_DEAD,
    // Loaded and equal to memory.
    IND_LOADED = TS_MEM,
};

static TCGOpcode ind_load_opc(const TCGTemp *ts)
{
    return ts->type == TCG_TYPE_I32 ? INDEX_op_ld_i32 : INDEX_op_ld_i64;
}

static TCGOpcode ind_store_opc(const TCGTemp *ts)
{
    return ts->type == TCG_TYPE_I32 ? INDEX_op_st_i32 : INDEX_op_st_i64;
}

bool tcg_lower_indirect_globals(TCGContext *s)
{
    int nb_globals = s->nb_globals;
    bool changes = false;

    for (int i = 0; i < nb_globals; i++) {
        TCGTemp *its = &s->temps[i];
        if (its->indirect_reg) {
            TCGTemp *dts = tcg_temp_slot_new(s);
            dts->type = its->type;
            dts->base_type = its->base_type;
            its->state_ptr = dts;
        } else {
            its->state_ptr = nullptr;
        }
        its->state = IND_DEAD;
    }
    for (int i = nb_globals; i < s->nb_temps; i++) {
        s->temps[i].state_ptr = nullptr;
        s->temps[i].state = IND_DEAD;
    }

    TCGOp *op_next;
    for (TCGOp *op = s->op_list.first; op; op = op_next) {
        op_next = op->next;
        TCGOpcode opc = op->opc;
        const TCGOpDef *def = &tcg_op_defs[opc];
        TCGLifeData life = op->life;
        int nb_oargs, nb_iargs;
        TCGArg call_flags;

        if (opc == INDEX_op_call) {
            nb_oargs = TCGOP_CALLO(op);
            nb_iargs = TCGOP_CALLI(op);
            call_flags = op->args[nb_oargs + nb_iargs + 1];
        } else {
            nb_iargs = def->nb_iargs;
            nb_oargs = def->nb_oargs;
            if (def->flags & TCG_OPF_BB_END) {
                call_flags = 0;
            } else if (def->flags & TCG_OPF_SIDE_EFFECTS) {
                call_flags = HELPER_NO_WRITE_GLOBALS;
            } else {
                call_flags = HELPER_NO_GLOBALS | HELPER_NO_WRITE_GLOBALS;
            }
        }

        for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
            TCGTemp *arg_ts = arg_temp(op->args[i]);
            if (!arg_ts) {
                continue;
            }
            auto *dir_ts = static_cast<TCGTemp *>(arg_ts->state_ptr);
            if (dir_ts && arg_ts->state == IND_DEAD) {
                TCGOp *lop = tcg_op_insert_before(s, op, ind_load_opc(arg_ts), 3);
                lop->args[0] = temp_arg(dir_ts);
                lop->args[1] = temp_arg(arg_ts->mem_base);
                lop->args[2] = TCGArg(arg_ts->mem_offset);
                arg_ts->state = IND_LOADED;
            }
        }

        for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
            TCGTemp *arg_ts = arg_temp(op->args[i]);
            if (!arg_ts) {
                continue;
            }
            auto *dir_ts = static_cast<TCGTemp *>(arg_ts->state_ptr);
            if (dir_ts) {
                op->args[i] = temp_arg(dir_ts);
                changes = true;
                if (IS_DEAD_ARG(life, unsigned(i))) {
                    arg_ts->state = IND_DEAD;
                }
            }
        }

        // The analysis has already placed the stores that a call, a block
        // end or a side effect needs.
        if (!(call_flags & HELPER_NO_GLOBALS)) {
            for (int i = 0; i < nb_globals; i++) {
                [[maybe_unused]] TCGTemp *arg_ts = &s->temps[i];
                if (call_flags & HELPER_NO_WRITE_GLOBALS) {
                    assert(arg_ts->state_ptr == 0 || arg_ts->state != 0);
                } else {
                    assert(arg_ts->state_ptr == 0 || arg_ts->state == 1);
                }
            }
        }

        for (int i = 0; i < nb_oargs; i++) {
            TCGTemp *arg_ts = arg_temp(op->args[i]);
            auto *dir_ts = static_cast<TCGTemp *>(arg_ts->state_ptr);
            if (!dir_ts) {
                continue;
            }
            op->args[i] = temp_arg(dir_ts);
            changes = true;
            arg_ts->state = IND_MODIFIED;
            if (NEED_SYNC_ARG(life, unsigned(i))) {
                TCGOp *sop = tcg_op_insert_after(s, op, ind_store_opc(arg_ts), 3);
                sop->args[0] = temp_arg(dir_ts);
                sop->args[1] = temp_arg(arg_ts->mem_base);
                sop->args[2] = TCGArg(arg_ts->mem_offset);
                arg_ts->state = IND_LOADED;
            }
            if (IS_DEAD_ARG(life, unsigned(i))) {
                arg_ts->state = IND_DEAD;
            }
        }
    }

    return changes;
}
