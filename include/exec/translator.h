// The translator loop: the target-independent frame of every block
// translation.  A guest target's entry point (gen_intermediate_code, see
// exec/exec-all.h) fills its per-block context, whose first member is a
// DisasContextBase, and calls translator_loop with its table of callbacks.
// The loop picks the instruction limit, asks the target for one instruction
// at a time, lets breakpoints end the block, wraps the block in the
// budget-test prologue and the exit epilogue, lets the last instruction of
// an I/O block do I/O, and records the block's guest size and instruction
// count.
#pragma once

#include "util/osdep.h"

#include <atomic>

struct CPUState;
struct CPUBreakpoint;
struct TranslationBlock;

// Why the loop stops; targets add their own reasons from DISAS_TARGET_0.
enum DisasJumpType : int {
    // Go on with the next instruction.
    DISAS_NEXT = 0,
    // The instruction limit was reached; set by a breakpoint check, the
    // instruction at the breakpoint is still translated.
    DISAS_TOO_MANY = 1,
    // The code already ends in an exit or an exception.
    DISAS_NORETURN = 2,
    DISAS_TARGET_0 = 3,
    DISAS_TARGET_1 = 4,
    DISAS_TARGET_2 = 5,
    DISAS_TARGET_3 = 6,
};

// The generic head of a target's per-block context.
struct DisasContextBase {
    TranslationBlock *tb;
    // First guest address of the block.
    uint32_t pc_first;
    // Address of the next instruction to translate.
    uint32_t pc_next;
    DisasJumpType is_jmp;
    // Instructions begun so far.
    int num_insns;
    bool singlestep_enabled;
};

// A target's callbacks, called in this order for each block.
struct TranslatorOps {
    // Fills the target part of the context from the block's flags; returns
    // the instruction limit, which it may lower.
    int (*init_disas_context)(DisasContextBase *db, CPUState *cpu, int max_insns);
    // Code at the start of the block, after the budget test.
    void (*tb_start)(DisasContextBase *db, CPUState *cpu);
    // The instruction-start marker with the instruction's restore words.
    void (*insn_start)(DisasContextBase *db, CPUState *cpu);
    // Called for each breakpoint at pc_next; true when it handled the
    // breakpoint (and set is_jmp).
    bool (*breakpoint_check)(DisasContextBase *db, CPUState *cpu, const CPUBreakpoint *bp);
    // Translates the instruction at pc_next, advances pc_next, may set
    // is_jmp.
    void (*translate_insn)(DisasContextBase *db, CPUState *cpu);
    // The end of the block according to is_jmp.
    void (*tb_stop)(DisasContextBase *db, CPUState *cpu);
    // Prints the block's guest code to the log ("in_asm").
    void (*disas_log)(const DisasContextBase *db, CPUState *cpu);
};

// The translator's own limit of guest instructions per block.
inline constexpr int TRANSLATOR_MAX_INSNS = 512;

// Every block holds one instruction while set: the "singlestep" switch of
// the command line and the monitor.
extern std::atomic<bool> singlestep;

// Translates tb's guest code into the op list of the calling thread's
// code-generator context and sets tb's size and icount.  The caller holds
// the translation-block lock.  A guest fault while fetching leaves by long
// jump from inside translate_insn; the partial op list is dropped by the
// next translation.
void translator_loop(const TranslatorOps *ops, DisasContextBase *db, CPUState *cpu,
                     TranslationBlock *tb);

// The fixed code around the target's code; the loop emits it.  The budget
// test reads the vCPU's icount_decr relative to env; gen_tb_end patches the
// instruction count of an instruction-counting block into its prologue and
// ends the block with its "stopped before the first instruction" exit.
void gen_tb_start(TranslationBlock *tb);
void gen_tb_end(TranslationBlock *tb, int num_insns);
// can_do_io = 1 / 0 for the last instruction of an I/O block.
void gen_io_start();
void gen_io_end();
