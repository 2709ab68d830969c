// Guest memory access in generated code: the inline soft-TLB compare, the
// fast-path host access on a hit, and the out-of-line stubs that call the
// slow paths on a miss (emitted after the block, before its constant pool).
//
// Register use on System V (include/tcg/i386/tcg-abi.h): the lookup's two
// scratch registers are the first two argument registers, RDI and RSI,
// which the "L" constraint keeps addresses and store data out of.  The
// lookup leaves the zero-extended guest address in RSI (the slow path's
// second argument); a store's fast path leaves RDI free, so a byte-swapped
// store's copy goes there.  The guest-access ops clobber every call-
// clobbered register, so nothing else lives in them.
//
//   mov   edi, A                   slot from the first byte's address
//   mov   esi, A | lea esi, [A + s_mask - a_mask]
//   shr   edi, 7                   page number * 32
//   and   esi, 0xfffff000 | a_mask page of the last byte, alignment bits
//   and   edi, 0x1fe0              slot * 32
//   cmp   esi, [r14 + rdi + t]     the entry's tag of this access kind;
//                                  equal: same page, no flag, aligned
//   mov   esi, A                   guest address, zero-extended
//   jne   stub
//   load:  mov rdi, [r14 + rdi + a]    the entry's addend
//          <load from [rdi + rsi]>
//   store: add rsi, [r14 + rdi + a]    host address
//          <store to [rsi]>
//
// A load keeps the addend and the address apart so that the access does
// not wait for an add; a store leaves RDI free for a byte-swapped copy.
//
// A read-modify-write pair (tcg/tcg-pair-rmw.cc) looks up once: its load
// compares the write tag, loads from [rdi + rsi] and keeps the host
// address, H = lea [rdi + rsi]; its store is
//   test  H, H                     0: the load missed
//   je    stub
//   <store to [H]>
// The load's stub loads as a read and zeroes H; the store's stub puts the
// address in RSI and stores as a lone store does.
//
// Stubs: loads RDI = env, RSI = address, EDX = oi, RCX = return address,
// call, move RAX into the data register, jump back; stores RDI = env,
// RSI = address, RDX = data, ECX = oi, R8 = return address, then PUSH R8
// and JMP to the helper, which returns straight after the fast path.
#include "util/osdep.h"

#include "exec/cpu-defs.h"
#include "exec/cpu_ldst.h"
#include "exec/target-page.h"
#include "tcg/i386/tcg-ldst.h"
#include "tcg/i386/tcg-abi.h"
#include "tcg/i386/tcg-encoder.h"
#include "tcg/i386/tcg-target.h"
#include "tcg/tcg-code-buffer.h"

#include <cassert>

// One guest-access op's stub, queued while the block's code is emitted.
struct TCGSlowPath {
    bool is_load;
    // Of a read-modify-write pair.
    bool rmw;
    MemOpIdx oi;
    TCGReg addr_reg;
    TCGReg data_reg;
    // A pair's host address; the load's stub zeroes it.
    TCGReg host_reg;
    // First byte after the fast path.
    const uint8_t *raddr;
    // The rel32 of the lookup's JNE.
    uint8_t *label_ptr;
    TCGSlowPath *next;
};

namespace {

constexpr TCGReg SCRATCH0 = tcg_abi_guest_mem_scratch0;  // RDI
constexpr TCGReg SCRATCH1 = tcg_abi_guest_mem_scratch1;  // RSI
static_assert(SCRATCH0 == TCG_REG_EDI && SCRATCH1 == TCG_REG_ESI);

// 32-bit group-1 arithmetic with a 4-byte immediate, whatever its value:
// the sequence has a fixed shape.
void tcg_out_arith_imm32(TCGContext *s, int op, int reg, uint32_t imm)
{
    tcg_out_legacy_opc(s, OPC_ARITH_EvIz, 0, reg, 0);
    tcg_out8(s, uint8_t(0xc0 | (op << 3) | (reg & 7)));
    tcg_out32(s, imm);
}

// The lookup up to its JNE, leaving the slot offset in RDI; returns the
// address of the JNE's displacement.  The compare is against the entry's
// read tag or, with write_tag, its write tag.
uint8_t *tcg_out_tlb_compare(TCGContext *s, TCGReg addr, MemOpIdx oi, bool write_tag)
{
    MemOp op = get_memop(oi);
    unsigned mmu_idx = get_mmuidx(oi);
    unsigned sbits = op & MO_SIZE;
    unsigned abits = memop_alignment_bits(op);
    uint32_t s_mask = (1u << sbits) - 1;
    uint32_t a_mask = (1u << abits) - 1;
    intptr_t which =
        write_tag ? offsetof(CPUTLBEntry, addr_write) : offsetof(CPUTLBEntry, addr_read);

    tcg_out_opc_reg(s, OPC_MOVL_GvEv, SCRATCH0, addr);
    if (abits >= sbits) {
        tcg_out_opc_reg(s, OPC_MOVL_GvEv, SCRATCH1, addr);
    } else {
        tcg_out_modrm_offset(s, OPC_LEA, SCRATCH1, addr, intptr_t(s_mask - a_mask));
    }
    tcg_out_shift_imm(s, SHIFT_SHR, SCRATCH0, TARGET_PAGE_BITS - TLB_ENTRY_BITS);
    tcg_out_arith_imm32(s, ARITH_AND, SCRATCH1, TLB_PAGE_MASK | a_mask);
    tcg_out_arith_imm32(s, ARITH_AND, SCRATCH0, uint32_t(TLB_SIZE - 1) << TLB_ENTRY_BITS);
    tcg_out_opc_mem(s, OPC_CMP_GvEv, SCRATCH1, TCG_REG_R14, SCRATCH0, 0,
                    tlb_table_env_offset(int(mmu_idx)) + which);
    tcg_out_opc_reg(s, OPC_MOVL_GvEv, SCRATCH1, addr);
    tcg_out8(s, 0x0f);
    tcg_out8(s, 0x80 + JCC_JNE);
    uint8_t *label_ptr = s->code_cursor;
    tcg_out32(s, 0);
    return label_ptr;
}

// After the lookup: a load takes the entry's addend into RDI, a store
// adds it to the guest address in RSI.
void tcg_out_tlb_addend(TCGContext *s, MemOpIdx oi, bool is_load)
{
    intptr_t offset =
        tlb_table_env_offset(int(get_mmuidx(oi))) + intptr_t(offsetof(CPUTLBEntry, addend));
    if (is_load) {
        tcg_out_opc_mem(s, OPC_MOVL_GvEv | ENC_REXW, SCRATCH0, TCG_REG_R14, SCRATCH0, 0, offset);
    } else {
        tcg_out_opc_mem(s, OPC_ADD_GvEv | ENC_REXW, SCRATCH1, TCG_REG_R14, SCRATCH0, 0, offset);
    }
}

// A load from [base + index].
void tcg_out_fast_load(TCGContext *s, TCGReg d, TCGReg base, TCGReg index, MemOp op)
{
    auto load = [&](int opc) { tcg_out_opc_mem(s, opc, d, base, index, 0, 0); };
    bool bswap = op & MO_BSWAP;
    switch (op & MO_SSIZE) {
    case MO_UB:
        load(OPC_MOVZBL);
        break;
    case MO_SB:
        load(OPC_MOVSBL | ENC_REXW);
        break;
    case MO_UW:
        load(OPC_MOVZWL);
        if (bswap) {
            tcg_out_rolw_8(s, d);
        }
        break;
    case MO_SW:
        if (!bswap) {
            load(OPC_MOVSWL | ENC_REXW);
        } else if (host_has_movbe) {
            load(OPC_MOVBE_GyMy | ENC_66);
            tcg_out_opc_reg(s, OPC_MOVSWL | ENC_REXW, d, d);
        } else {
            load(OPC_MOVZWL);
            tcg_out_rolw_8(s, d);
            tcg_out_opc_reg(s, OPC_MOVSWL | ENC_REXW, d, d);
        }
        break;
    case MO_UL:
        if (bswap && host_has_movbe) {
            load(OPC_MOVBE_GyMy);
        } else {
            load(OPC_MOVL_GvEv);
            if (bswap) {
                tcg_out_bswap32(s, d);
            }
        }
        break;
    case MO_SL:
        if (!bswap) {
            load(OPC_MOVSLQ);
            break;
        }
        if (host_has_movbe) {
            load(OPC_MOVBE_GyMy);
        } else {
            load(OPC_MOVL_GvEv);
            tcg_out_bswap32(s, d);
        }
        tcg_out_opc_reg(s, OPC_MOVSLQ, d, d);
        break;
    case MO_Q:
        if (bswap && host_has_movbe) {
            load(OPC_MOVBE_GyMy | ENC_REXW);
        } else {
            load(OPC_MOVL_GvEv | ENC_REXW);
            if (bswap) {
                tcg_out_bswap64(s, d);
            }
        }
        break;
    default:
        tcg_abort();
    }
}

void tcg_out_fast_store(TCGContext *s, TCGReg d, TCGReg base, MemOp op)
{
    bool bswap = op & MO_BSWAP;
    // A swapped value goes through the free scratch register unless MOVBE
    // swaps it on the way.
    constexpr TCGReg copy = SCRATCH0;

    switch (op & MO_SIZE) {
    case MO_8:
        tcg_out_modrm_offset(s, OPC_MOVB_EvGv | ENC_BYTE_REG, d, base, 0);
        break;
    case MO_16:
        if (!bswap) {
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv | ENC_66, d, base, 0);
        } else if (host_has_movbe) {
            tcg_out_modrm_offset(s, OPC_MOVBE_MyGy | ENC_66, d, base, 0);
        } else {
            tcg_out_opc_reg(s, OPC_MOVL_GvEv, copy, d);
            tcg_out_rolw_8(s, copy);
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv | ENC_66, copy, base, 0);
        }
        break;
    case MO_32:
        if (!bswap) {
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv, d, base, 0);
        } else if (host_has_movbe) {
            tcg_out_modrm_offset(s, OPC_MOVBE_MyGy, d, base, 0);
        } else {
            tcg_out_opc_reg(s, OPC_MOVL_GvEv, copy, d);
            tcg_out_bswap32(s, copy);
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv, copy, base, 0);
        }
        break;
    case MO_64:
        if (!bswap) {
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv | ENC_REXW, d, base, 0);
        } else if (host_has_movbe) {
            tcg_out_modrm_offset(s, OPC_MOVBE_MyGy | ENC_REXW, d, base, 0);
        } else {
            tcg_out_opc_reg(s, OPC_MOVL_GvEv | ENC_REXW, copy, d);
            tcg_out_bswap64(s, copy);
            tcg_out_modrm_offset(s, OPC_MOVL_EvGv | ENC_REXW, copy, base, 0);
        }
        break;
    }
}

void add_slow_path(TCGContext *s, bool is_load, MemOpIdx oi, TCGReg addr, TCGReg data,
                   uint8_t *label_ptr, bool rmw = false, TCGReg host = TCG_REG_EAX)
{
    auto *sp = static_cast<TCGSlowPath *>(tcg_arena_alloc(s, sizeof(TCGSlowPath)));
    *sp = TCGSlowPath{is_load, rmw, oi, addr, data, host, s->code_cursor, label_ptr,
                      s->slow_paths};
    s->slow_paths = sp;
}

void patch_jne(TCGContext *s, uint8_t *label_ptr)
{
    tcg_patch32(label_ptr, uint32_t(s->code_cursor - (label_ptr + 4)));
}

void tcg_out_load_stub(TCGContext *s, const TCGSlowPath *sp)
{
    MemOp op = get_memop(sp->oi);
    patch_jne(s, sp->label_ptr);
    tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_EDI, TCG_REG_R14);
    tcg_out_movi(s, TCG_TYPE_I32, TCG_REG_EDX, int32_t(sp->oi));
    tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_ECX, int64_t(uintptr_t(sp->raddr)));
    tcg_out_call(s, reinterpret_cast<const void *>(guest_load_helpers[op & (MO_BSWAP | MO_SIZE)]));

    TCGReg d = sp->data_reg;
    switch (op & MO_SSIZE) {
    case MO_SB:
        tcg_out_ext8s(s, d, TCG_REG_EAX, ENC_REXW);
        break;
    case MO_SW:
        tcg_out_ext16s(s, d, TCG_REG_EAX, ENC_REXW);
        break;
    case MO_SL:
        tcg_out_ext32s(s, d, TCG_REG_EAX);
        break;
    case MO_UB:
    case MO_UW:
    case MO_UL:
        // Zero-extended by the helper already.
        tcg_out_mov(s, TCG_TYPE_I32, d, TCG_REG_EAX);
        break;
    case MO_Q:
        tcg_out_mov(s, TCG_TYPE_I64, d, TCG_REG_EAX);
        break;
    default:
        tcg_abort();
    }
    if (sp->rmw) {
        // The store of the pair takes its own slow path.
        tcg_out_arith_reg(s, ARITH_XOR, sp->host_reg, sp->host_reg);
    }
    tcg_out_jump_abs(s, sp->raddr);
}

void tcg_out_store_stub(TCGContext *s, const TCGSlowPath *sp)
{
    MemOp op = get_memop(sp->oi);
    patch_jne(s, sp->label_ptr);
    if (sp->rmw) {
        // No lookup ran: the zero-extended address is not in RSI yet.
        tcg_out_mov(s, TCG_TYPE_I32, SCRATCH1, sp->addr_reg);
    }
    tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_EDI, TCG_REG_R14);
    tcg_out_mov(s, (op & MO_SIZE) == MO_64 ? TCG_TYPE_I64 : TCG_TYPE_I32, TCG_REG_EDX,
                sp->data_reg);
    tcg_out_movi(s, TCG_TYPE_I32, TCG_REG_ECX, int32_t(sp->oi));
    tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_R8, int64_t(uintptr_t(sp->raddr)));
    // The helper returns straight after the fast path.
    tcg_out_push(s, TCG_REG_R8);
    tcg_out_jump_abs(s,
                     reinterpret_cast<const void *>(guest_store_helpers[op & (MO_BSWAP | MO_SIZE)]));
}

} // namespace

void tcg_out_guest_load(TCGContext *s, const TCGArg *args, bool is64)
{
    TCGReg data = TCGReg(args[0]);
    TCGReg addr = TCGReg(args[1]);
    MemOpIdx oi = MemOpIdx(args[2]);
    MemOp op = get_memop(oi);
    if ((op & MO_SSIZE) == (MO_64 | MO_SIGN)) {
        tcg_abort();
    }
    uint8_t *label_ptr = tcg_out_tlb_compare(s, addr, oi, false);
    tcg_out_tlb_addend(s, oi, true);
    tcg_out_fast_load(s, data, SCRATCH0, SCRATCH1, op);
    add_slow_path(s, true, oi, addr, data, label_ptr);
}

void tcg_out_guest_store(TCGContext *s, const TCGArg *args, bool is64)
{
    TCGReg data = TCGReg(args[0]);
    TCGReg addr = TCGReg(args[1]);
    MemOpIdx oi = MemOpIdx(args[2]);
    uint8_t *label_ptr = tcg_out_tlb_compare(s, addr, oi, true);
    tcg_out_tlb_addend(s, oi, false);
    tcg_out_fast_store(s, data, SCRATCH1, get_memop(oi));
    add_slow_path(s, false, oi, addr, data, label_ptr);
}

void tcg_out_guest_load_rmw(TCGContext *s, const TCGArg *args)
{
    TCGReg data = TCGReg(args[0]);
    TCGReg host = TCGReg(args[1]);
    TCGReg addr = TCGReg(args[2]);
    MemOpIdx oi = MemOpIdx(args[3]);
    // A plain write tag: writable RAM, readable as plainly (see the pass).
    uint8_t *label_ptr = tcg_out_tlb_compare(s, addr, oi, true);
    tcg_out_tlb_addend(s, oi, true);
    // The "L" constraint keeps data and host out of RDI and RSI.
    tcg_out_fast_load(s, data, SCRATCH0, SCRATCH1, get_memop(oi));
    tcg_out_opc_mem(s, OPC_LEA | ENC_REXW, host, SCRATCH0, SCRATCH1, 0, 0);
    add_slow_path(s, true, oi, addr, data, label_ptr, true, host);
}

void tcg_out_guest_store_rmw(TCGContext *s, const TCGArg *args)
{
    TCGReg data = TCGReg(args[0]);
    TCGReg host = TCGReg(args[1]);
    TCGReg addr = TCGReg(args[2]);
    MemOpIdx oi = MemOpIdx(args[3]);
    tcg_out_opc_reg(s, OPC_TESTL | ENC_REXW, host, host);
    tcg_out8(s, 0x0f);
    tcg_out8(s, 0x80 + JCC_JE);
    uint8_t *label_ptr = s->code_cursor;
    tcg_out32(s, 0);
    tcg_out_fast_store(s, data, host, get_memop(oi));
    add_slow_path(s, false, oi, addr, data, label_ptr, true, host);
}

bool tcg_out_slow_paths(TCGContext *s)
{
    // From the last access of the block back to the first.
    for (const TCGSlowPath *sp = s->slow_paths; sp; sp = sp->next) {
        if (sp->is_load) {
            tcg_out_load_stub(s, sp);
        } else {
            tcg_out_store_stub(s, sp);
        }
        // A stub begun below the high-water mark always fits the margin.
        if (s->code_cursor > s->code_gen_highwater) {
            return false;
        }
    }
    return true;
}
