// The translator loop and the fixed code around every block.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>
#include <cassert>

#include "exec/translator.h"

#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "tcg/tcg-op.h"
#include "util/log.h"

std::atomic<bool> singlestep{false};

// Translation runs under the block lock, so one thread at a time uses these
// from gen_tb_start to gen_tb_end of the same block: the exit label of the
// budget test and the constant op that gen_tb_end patches with the block's
// instruction count.
static TCGLabel *exitreq_label;
static TCGOp *icount_start_insn;

void gen_tb_start(TranslationBlock *tb)
{
    const bool counting = tb_cflags(tb) & CF_USE_ICOUNT;
    exitreq_label = gen_new_label();
    // Under counting the value lives across the branch to the exit label.
    TCGv_i32 count = counting ? tcg_temp_local_new_i32() : tcg_temp_new_i32();
    tcg_gen_ld_i32(count, cpu_env, ICOUNT_DECR_ENV_OFFSET);
    if (counting) {
        TCGv_i32 imm = tcg_temp_new_i32();
        // The count is known only at the end of the block.
        tcg_gen_movi_i32(imm, int32_t(0xdeadbeef));
        icount_start_insn = tcg_ctx->op_list.last;
        tcg_gen_sub_i32(count, count, imm);
        tcg_temp_free_i32(imm);
    }
    // Negative: an exit was requested (high half 0xffff) or the budget does
    // not cover the block.
    tcg_gen_brcondi_i32(TCG_COND_LT, count, 0, exitreq_label);
    if (counting) {
        tcg_gen_st16_i32(count, cpu_env, ICOUNT_DECR_ENV_OFFSET);
    }
    tcg_temp_free_i32(count);
}

void gen_tb_end(TranslationBlock *tb, int num_insns)
{
    if (tb_cflags(tb) & CF_USE_ICOUNT) {
        assert(icount_start_insn != nullptr && icount_start_insn->opc == INDEX_op_movi_i32);
        icount_start_insn->args[1] = TCGArg(int64_t(num_insns));
        icount_start_insn = nullptr;
    }
    gen_set_label(exitreq_label);
    tcg_gen_exit_tb(reinterpret_cast<uintptr_t>(tb) + TB_EXIT_REQUESTED);
}

static void gen_store_can_do_io(int32_t value)
{
    TCGv_i32 t = tcg_const_i32(value);
    tcg_gen_st_i32(t, cpu_env, CAN_DO_IO_ENV_OFFSET);
    tcg_temp_free_i32(t);
}

void gen_io_start()
{
    gen_store_can_do_io(1);
}

void gen_io_end()
{
    gen_store_can_do_io(0);
}

void translator_loop(const TranslatorOps *ops, DisasContextBase *db, CPUState *cpu,
                     TranslationBlock *tb)
{
    const uint32_t cflags = tb_cflags(tb);

    db->tb = tb;
    db->pc_first = tb->pc;
    db->pc_next = tb->pc;
    db->is_jmp = DISAS_NEXT;
    db->num_insns = 0;
    db->singlestep_enabled = cpu->singlestep_enabled != 0;

    int max_insns = int(cflags & CF_COUNT_MASK);
    if (max_insns == 0) {
        max_insns = int(CF_COUNT_MASK);
    }
    max_insns = std::min(max_insns, TRANSLATOR_MAX_INSNS);
    if (db->singlestep_enabled || singlestep.load(std::memory_order_relaxed)) {
        max_insns = 1;
    }
    max_insns = ops->init_disas_context(db, cpu, max_insns);
    assert(db->is_jmp == DISAS_NEXT);

    tcg_clear_temp_count();

    gen_tb_start(tb);
    ops->tb_start(db, cpu);
    assert(db->is_jmp == DISAS_NEXT);

    for (;;) {
        db->num_insns++;
        ops->insn_start(db, cpu);
        assert(db->is_jmp == DISAS_NEXT);

        if (!itailq_empty(&cpu->breakpoints)) {
            for (CPUBreakpoint *bp = cpu->breakpoints.first; bp; bp = bp->entry.next) {
                if (bp->pc == db->pc_next && ops->breakpoint_check(db, cpu, bp)) {
                    break;
                }
            }
            // DISAS_TOO_MANY still translates the instruction at the
            // breakpoint; anything above ends the block before it.
            if (db->is_jmp > DISAS_TOO_MANY) {
                break;
            }
        }

        if (db->num_insns == max_insns && (cflags & CF_LAST_IO)) {
            gen_io_start();
            ops->translate_insn(db, cpu);
            gen_io_end();
        } else {
            ops->translate_insn(db, cpu);
        }
        if (db->is_jmp != DISAS_NEXT) {
            break;
        }
        // The op list grows without bound, so only the limit ends a block.
        if (db->num_insns >= max_insns) {
            db->is_jmp = DISAS_TOO_MANY;
            break;
        }
    }

    ops->tb_stop(db, cpu);
    gen_tb_end(tb, db->num_insns);

    tb->size = uint16_t(db->pc_next - db->pc_first);
    tb->icount = uint16_t(db->num_insns);

    if (zyva_log_mask_has(CPU_LOG_TB_IN_ASM) && zyva_log_in_addr_range(db->pc_first)) {
        zyva_log_lock();
        zyva_log("----------------\n");
        ops->disas_log(db, cpu);
        zyva_log("\n");
        zyva_log_unlock();
    }
}
