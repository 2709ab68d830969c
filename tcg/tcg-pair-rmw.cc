// Read-modify-write pairing: a guest load and the store of the same
// instruction to the same address become one soft-TLB lookup.
//
// The load compares the entry's write tag instead of its read tag.  A write
// tag without flags is plain writable RAM: the entry's fill gives such a
// tag only to RAM that is neither read-only nor clean, never under a
// watchpoint (which flags both tags), and only where the page is readable
// too, so the read is plain as well.  On a hit the load also yields the
// host address and the store writes through it; on a miss the load takes
// its usual slow path as a read and yields 0, and the store takes its usual
// slow path: faults, watchpoints, MMIO, ROM and pages that cross stay
// exactly as with two lookups.
//
// The pair must see the same entry: nothing between them may reach the
// soft TLB or guest memory (no call, no other access, no barrier, no block
// or instruction boundary), the address must not change, and the accesses
// must have the same MMU index, size, byte order and alignment, so that the
// store's own compare is the load's.
#include "util/osdep.h"

#include "tcg/tcg.h"
#include "tcg-internal.h"

namespace {

bool same_access(MemOpIdx load, MemOpIdx store)
{
    return get_mmuidx(load) == get_mmuidx(store) &&
           (get_memop(load) & ~unsigned(MO_SIGN)) == unsigned(get_memop(store));
}

bool writes_temp(const TCGOp *op, const TCGTemp *ts)
{
    const TCGOpDef &def = tcg_op_defs[op->opc];
    for (int i = 0; i < def.nb_oargs; i++) {
        if (arg_temp(op->args[i]) == ts) {
            return true;
        }
    }
    return false;
}

// Whether the op may run code, touch memory, end the block or start the
// next instruction, or changes the address.
bool breaks_pair(const TCGOp *op, const TCGTemp *addr)
{
    switch (op->opc) {
    case INDEX_op_insn_start:
    case INDEX_op_call:
    case INDEX_op_mb:
    case INDEX_op_set_label:
        return true;
    default:
        break;
    }
    const TCGOpDef &def = tcg_op_defs[op->opc];
    if (def.flags & (TCG_OPF_BB_END | TCG_OPF_CALL_CLOBBER | TCG_OPF_SIDE_EFFECTS)) {
        return true;
    }
    return writes_temp(op, addr);
}

// The store that completes the load's read-modify-write, if any.
TCGOp *paired_store(TCGOp *load)
{
    TCGTemp *addr = arg_temp(load->args[1]);
    if (arg_temp(load->args[0]) == addr) {
        return nullptr;
    }
    for (TCGOp *op = load->next; op; op = op->next) {
        if (op->opc == INDEX_op_zyva_st_i32 && arg_temp(op->args[1]) == addr &&
            same_access(MemOpIdx(load->args[2]), MemOpIdx(op->args[2]))) {
            return op;
        }
        if (breaks_pair(op, addr)) {
            return nullptr;
        }
    }
    return nullptr;
}

} // namespace

void tcg_pair_read_modify_write(TCGContext *s)
{
    // One host-address temp serves every pair: their spans never overlap,
    // since no access lies inside a pair.
    TCGTemp *host = nullptr;
    TCG_FOREACH_OP(op, s) {
        if (op->opc != INDEX_op_zyva_ld_i32) {
            continue;
        }
        TCGOp *store = paired_store(op);
        if (!store) {
            continue;
        }
        if (!host) {
            if (s->nb_temps >= TCG_MAX_TEMPS) {
                return;
            }
            // A slot no op uses yet.
            host = tcg_temp_slot_new(s);
            host->base_type = TCG_TYPE_I64;
            host->type = TCG_TYPE_I64;
            host->temp_allocated = 1;
        }
        // val, host, addr, oi
        op->opc = INDEX_op_zyva_ld_rmw_i32;
        op->args[3] = op->args[2];
        op->args[2] = op->args[1];
        op->args[1] = temp_arg(host);
        store->opc = INDEX_op_zyva_st_rmw_i32;
        store->args[3] = store->args[2];
        store->args[2] = store->args[1];
        store->args[1] = temp_arg(host);
    }
}
