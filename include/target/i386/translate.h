// The x86 translator's entry point for the CPU class: the translator
// initialisation hook.  The block translation itself is reached through the
// guest-target hooks of exec/exec-all.h.
#pragma once

// Makes the translator's code-generator globals ("cc_op", "eax", "es_base",
// "bnd0_lb" and the rest) on the initial code-generator context.  Called
// once, before the first translating thread copies that context.
void tcg_x86_init();
