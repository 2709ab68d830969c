// The translator's guest-target hooks for a program that brings its own
// target but not these hooks: no block can be translated, so reaching one
// is an internal error.
#include "util/osdep.h"

#include "exec/exec-all.h"

void cpu_get_tb_cpu_state(CPUState *cpu, uint32_t *pc, uint32_t *cs_base, uint32_t *flags)
{
    g_error("no guest target is linked");
}

void restore_state_to_opc(CPUState *cpu, TranslationBlock *tb, const uint32_t *data)
{
    g_error("no guest target is linked");
}

void gen_intermediate_code(CPUState *cpu, TranslationBlock *tb)
{
    g_error("no guest target is linked");
}
