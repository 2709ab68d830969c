// The host calling convention as generated code sees it: System V AMD64,
// the convention of Linux on x86-64.
//
// Everything that depends on the convention reads it from here: the
// register sets and allocation order, the constraint letter of guest-memory
// operands, helper calls, and the prologue/epilogue with its frame.
//
//   arguments     RDI, RSI, RDX, RCX, R8, R9 (then the stack, at RSP + 0)
//   result        RAX
//   clobbered     RAX, RCX, RDX, RSI, RDI, R8-R11 and every vector register
//   preserved     RBX, RBP, R12-R15
//   stack         16-byte aligned at every call; no shadow space
#pragma once

#include "util/osdep.h"

#include "tcg/i386/tcg-target.h"

#include <array>

// Integer argument registers of helper calls, in order.
inline constexpr std::array<TCGReg, 6> tcg_abi_call_iarg_regs = {
    TCG_REG_EDI, TCG_REG_ESI, TCG_REG_EDX, TCG_REG_ECX, TCG_REG_R8, TCG_REG_R9,
};
inline constexpr TCGReg tcg_abi_call_oarg_reg = TCG_REG_EAX;

// Registers a callee preserves, in the order the prologue pushes them.  The
// epilogue pops them in reverse.
inline constexpr std::array<TCGReg, 6> tcg_abi_callee_saved_regs = {
    TCG_REG_EBP, TCG_REG_EBX, TCG_REG_R12, TCG_REG_R13, TCG_REG_R14, TCG_REG_R15,
};

inline constexpr TCGRegSet tcg_abi_reg_bit(TCGReg r)
{
    return TCGRegSet(1) << r;
}

// Registers a call may change: every general register that is not
// preserved, and all vector registers.
inline constexpr TCGRegSet tcg_abi_call_clobber_regs = [] {
    TCGRegSet set = TCG_GENERAL_REGS | TCG_VECTOR_REGS;
    for (TCGReg r : tcg_abi_callee_saved_regs) {
        set &= ~tcg_abi_reg_bit(r);
    }
    return set & ~tcg_abi_reg_bit(TCG_REG_ESP);
}();
static_assert(tcg_abi_call_clobber_regs == 0xffff0fc7u);

// Offset from RSP of the first stack argument at the call instruction.
inline constexpr intptr_t tcg_abi_call_stack_offset = 0;

// The frame of generated code, from RSP upwards while generated code runs:
//
//   +0     128  outgoing stack arguments of helper calls
//   +128   512  spill frame of the register allocator
//   +640     8  filler that keeps RSP 16-byte aligned
//   +648    48  the six preserved registers (R15 lowest, RBP highest)
//   +696     8  return address into the execution loop
//
// The caller's RSP was 16-byte aligned before its call, so the 704 bytes
// keep generated code's RSP aligned for the helper calls it makes.
inline constexpr intptr_t TCG_STATIC_CALL_ARGS_SIZE = 128;
inline constexpr intptr_t TCG_STATIC_FRAME_SIZE = 512;
inline constexpr intptr_t TCG_FRAME_FILLER_SIZE = 8;
// What the prologue subtracts from RSP after its pushes.
inline constexpr intptr_t TCG_FRAME_ADJUST =
    TCG_STATIC_CALL_ARGS_SIZE + TCG_STATIC_FRAME_SIZE + TCG_FRAME_FILLER_SIZE;
inline constexpr intptr_t TCG_FRAME_TOTAL =
    TCG_FRAME_ADJUST + intptr_t(tcg_abi_callee_saved_regs.size()) * 8 + 8;
static_assert(TCG_FRAME_ADJUST == 648);
static_assert(TCG_FRAME_TOTAL % 16 == 0, "generated code runs with RSP 16-byte aligned");

// The two scratch registers of the inline guest-memory lookup: the first
// two argument registers, which the slow-path call loads anyway.  The "L"
// constraint keeps guest addresses and store data out of them.
inline constexpr TCGReg tcg_abi_guest_mem_scratch0 = tcg_abi_call_iarg_regs[0];
inline constexpr TCGReg tcg_abi_guest_mem_scratch1 = tcg_abi_call_iarg_regs[1];
