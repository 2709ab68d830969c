// What a guest target supplies to the translator.
//
// These are plain functions, bound when the program links: exactly one
// guest target is linked into a program, so the block-key read on the
// jump-cache path (the execution loop and the indirect-jump lookup) is a
// direct call that the compiler may inline across the link with LTO, never
// a call through a table.  The toy target of the tests defines them in its
// own objects; the emulator takes the stand-ins until the x86 target lands.
//
// The page walk and the MMU index of instruction fetch, which only the
// soft TLB's slow paths need, are the target's SoftTlbTarget
// (exec/cputlb.h).  Interrupt and exception delivery go through the class
// operations of CPUClass (has_work, do_interrupt, cpu_exec_interrupt,
// cpu_exec_enter, cpu_exec_exit, synchronize_from_tb, set_pc), which run
// between blocks.
//
// Layout contract of every target: its CPU record is the CPUState followed,
// 16-byte aligned, by the architectural state ("env", CPUArchState), which
// generated code addresses through the env register; icount_decr and
// can_do_io come last in CPUState, so they lie at fixed negative offsets
// from env, and the soft-TLB block lies at a fixed offset inside env.
#pragma once

#include "util/osdep.h"

struct CPUArchState;
struct CPUState;
struct TranslationBlock;

// The block key of the vCPU's current state: the guest pc, the code segment
// base and the state bits the translated code depends on.
void cpu_get_tb_cpu_state(CPUArchState *env, uint32_t *pc, uint32_t *cs_base, uint32_t *flags);

// Puts the guest state back to the start of the instruction whose
// insn_start words are data (TARGET_INSN_START_WORDS of them), after a
// fault or an exit in the middle of tb.
void restore_state_to_opc(CPUArchState *env, TranslationBlock *tb, const uint32_t *data);

// The target's translator: fills the op list for tb (its pc, cs_base,
// flags and cflags are set) through translator_loop.
void gen_intermediate_code(CPUState *cpu, TranslationBlock *tb);
