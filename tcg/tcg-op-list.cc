// The op list of one translation: allocation, insertion, removal and helper
// calls.
#include "util/osdep.h"

#include "tcg/tcg.h"
#include "tcg-internal.h"

// Removed ops are reused first, oldest first; the arguments are left for the
// emitter, which writes every one the op uses.
static TCGOp *tcg_op_alloc(TCGContext *s, TCGOpcode opc)
{
    TCGOp *op = s->free_op_list.first;
    if (op) {
        s->free_op_list.first = op->next;
        if (op->next) {
            op->next->prev = nullptr;
        } else {
            s->free_op_list.last = nullptr;
        }
    } else {
        op = static_cast<TCGOp *>(tcg_arena_alloc(s, sizeof(TCGOp)));
    }
    op->opc = opc;
    op->param1 = 0;
    op->param2 = 0;
    op->life = 0;
    op->next = op->prev = nullptr;
    return op;
}

static void op_list_append(TCGOpList *list, TCGOp *op)
{
    op->next = nullptr;
    op->prev = list->last;
    if (list->last) {
        list->last->next = op;
    } else {
        list->first = op;
    }
    list->last = op;
}

TCGOp *tcg_emit_op(TCGOpcode opc)
{
    TCGContext *s = tcg_ctx;
    TCGOp *op = tcg_op_alloc(s, opc);
    op_list_append(&s->op_list, op);
    return op;
}

TCGOp *tcg_op_insert_before(TCGContext *s, TCGOp *old_op, TCGOpcode opc, int nargs)
{
    TCGOp *op = tcg_op_alloc(s, opc);
    op->next = old_op;
    op->prev = old_op->prev;
    if (old_op->prev) {
        old_op->prev->next = op;
    } else {
        s->op_list.first = op;
    }
    old_op->prev = op;
    return op;
}

TCGOp *tcg_op_insert_after(TCGContext *s, TCGOp *old_op, TCGOpcode opc, int nargs)
{
    TCGOp *op = tcg_op_alloc(s, opc);
    op->prev = old_op;
    op->next = old_op->next;
    if (old_op->next) {
        old_op->next->prev = op;
    } else {
        s->op_list.last = op;
    }
    old_op->next = op;
    return op;
}

void tcg_op_remove(TCGContext *s, TCGOp *op)
{
    if (op->prev) {
        op->prev->next = op->next;
    } else {
        s->op_list.first = op->next;
    }
    if (op->next) {
        op->next->prev = op->prev;
    } else {
        s->op_list.last = op->prev;
    }
    op_list_append(&s->free_op_list, op);
}

void tcg_gen_callN(void *func, TCGTemp *ret, int nargs, TCGTemp **args)
{
    const HelperInfo *info = tcg_helper_lookup(func);
    // Every helper that generated code calls is in the table.
    assert(info != nullptr);

    int nb_rets = ret ? 1 : 0;
    assert(nargs >= 0 && nb_rets + nargs + 2 <= MAX_OPC_PARAM);

    TCGOp *op = tcg_emit_op(INDEX_op_call);
    int pi = 0;
    if (ret) {
        op->args[pi++] = temp_arg(ret);
    }
    op->param2 = unsigned(nb_rets);

    // The size mask is not needed here: every argument travels in a full
    // 64-bit register or stack slot.
    int real_args = 0;
    for (int i = 0; i < nargs; i++) {
        op->args[pi++] = temp_arg(args[i]);
        real_args++;
    }
    op->args[pi++] = reinterpret_cast<TCGArg>(func);
    op->args[pi++] = info->flags;
    op->param1 = unsigned(real_args);
    assert(op->param1 == unsigned(real_args));
}
