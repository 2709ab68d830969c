// System-management mode of the x86 CPU: SMI entry, which saves the CPU's
// state at SMBASE + 0xfef8 .. 0xffff and starts the handler at
// SMBASE:0x8000, and the RSM helper (helper_rsm) that restores it.
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

// The state-save map's revision (bit 17: SMBASE relocation supported).
inline constexpr uint32_t SMM_REVISION_ID = 0x00020000;
inline constexpr uint32_t SMM_REVISION_SMBASE_RELOC = 0x20000;
// Where the state-save area's offsets count from: SMBASE + 0x8000.
inline constexpr uint32_t SMM_SAVE_BASE = 0x8000;

// Takes a pending SMI: the caller checked that the CPU is outside SMM
// with the global interrupt flag set.
void x86_smm_enter(X86CPU *cpu);
