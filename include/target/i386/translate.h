// The x86 translator's entry points for the CPU class: the translator
// initialisation hook and the state restore.  The block translation itself
// is reached through the guest-target hooks of exec/exec-all.h.
#pragma once

#include <cstdint>

struct CPUArchState;
struct TranslationBlock;

// Makes the translator's code-generator globals ("cc_op", "eax", "es_base",
// "bnd0_lb" and the rest) on the initial code-generator context.  Called
// once, before the first translating thread copies that context.
void tcg_x86_init();

// Puts the state at the instruction whose start record is data (its linear
// address, its lazy-flags kind): EIP from the address, cc_op from the kind
// unless that is "known only at run time".  restore_state_to_opc calls it.
void x86_restore_state_to_insn(CPUArchState *env, const TranslationBlock *tb,
                               const uint32_t *data);
