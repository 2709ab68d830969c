// The x86 CPU object until the CPU-object subsystem lands: the "i386-cpu"
// type with one type per built-in model ("486-i386-cpu" ...), creating a
// vCPU of a model, the architectural reset, and the class operations that
// the execution loop calls.
//
// What it leaves out: the -cpu feature string, the flag and version
// properties, the model queries of the monitor, the saved state, local
// APIC creation (see standins/x86-apic.h) and the SMM address space (SMM
// accesses use the CPU's one address space).
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"
#include "zom/object.h"

struct Error;
struct MemoryRegion;

// Registers "i386-cpu" and the model types; once per process, idempotent.
void x86_cpu_types_init();

// The model names in table order (null-terminated list).
const char *const *x86_cpu_model_names();

struct X86CPUOptions {
    // CPU topology seen by CPUID (cores per socket, threads per core).
    int nr_cores = 1;
    int nr_threads = 1;
    uint32_t apic_id = 0;
};

// A new x86 vCPU of the named model ("486", "pentium3", "max", ...),
// realized and reset, whose address space 0 ("cpu-memory") is root; the
// caller holds the big lock.  Unknown models fail with
// "unable to find CPU model '%s'" and give null; so do realize failures.
X86CPU *x86_cpu_new(const char *model, MemoryRegion *root, Error **errp,
                    const X86CPUOptions &options = {});
void x86_cpu_delete(X86CPU *cpu);

// The architectural reset (also the class's reset operation).
void x86_cpu_reset(CPUState *cpu);

// The linear address of the next instruction (CS base plus EIP), for the
// vCPU monitor commands; 0 for a vCPU that is not an x86 one.
inline uint64_t x86_cpu_linear_pc(CPUState *cpu)
{
    if (!object_dynamic_cast(OBJECT(cpu), TYPE_X86_CPU)) {
        return 0;
    }
    CPUX86State *env = x86_cpu_env(cpu);
    return uint32_t(env->segs[R_CS].base + env->eip);
}
