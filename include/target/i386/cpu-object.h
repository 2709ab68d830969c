// The x86 CPU as an object-model device: the "i386-cpu" type, one type
// per built-in model ("486-i386-cpu" ...) plus "max" and "base", the class
// record, creating a vCPU of a model, the architectural reset, the -cpu
// feature string and model list, the model queries of the machine
// protocol, and the class operations that other files of the target
// provide (dumps, debugger registers, dump notes, saved state).
#pragma once

#include "util/osdep.h"

#include <cstdio>
#include <type_traits>

#include "hw/core/cpu.h"
#include "hw/zdev-core.h"
#include "target/i386/cpu-models.h"
#include "target/i386/cpu.h"
#include "zom/object.h"

struct CpuDefinitionInfoList;
struct CpuModelExpansionInfo;
struct CpuModelInfo;
struct Error;
struct GuestPanicInformation;
struct MemoryMappingList;
struct MemoryRegion;
struct VMStateDescription;
struct ZDict;
enum CpuModelExpansionType : int32_t;

// ---- The class record ----

struct X86CPUClass {
    CPUClass parent_class;
    // The model of a model type; null for "i386-cpu", "max" and "base".
    const X86CPUModelDef *model;
    // Sort key of the model list: 0 models, 8 "base", 9 "max".
    int ordering;
    bool migration_safe;
    bool static_model;
    // Shown by "-cpu help"; null for the model types (their model-id).
    const char *description;
    DeviceRealize *parent_realize;
    DeviceUnrealize *parent_unrealize;
    void (*parent_reset)(CPUState *cpu);
};
static_assert(std::is_standard_layout_v<X86CPUClass> && offsetof(X86CPUClass, parent_class) == 0);

#define X86_CPU_CLASS(klass) OBJECT_CLASS_CHECK(X86CPUClass, (klass), TYPE_X86_CPU)
#define X86_CPU_GET_CLASS(obj) OBJECT_GET_CLASS(X86CPUClass, (obj), TYPE_X86_CPU)

// Registers "i386-cpu", the model types, "max-i386-cpu" and
// "base-i386-cpu"; once per process, idempotent (also a module init).
void x86_cpu_types_init();

// The model names in table order (null-terminated list).
const char *const *x86_cpu_model_names();

// ---- Creating a vCPU ----

struct X86CPUOptions {
    // CPU topology seen by CPUID (cores per socket, threads per core).
    int nr_cores = 1;
    int nr_threads = 1;
    uint32_t apic_id = 0;
};

// A new x86 vCPU of the named model ("486", "pentium3", "max", ...) with
// the global property defaults of its type (the -cpu feature string),
// realized and reset; its address space 0 ("cpu-memory") is over root and
// under the translator address space 1 ("cpu-smm") over the SMM
// container.  The caller holds the big lock.  Unknown models fail with
// "unable to find CPU model '%s'" and give null; so do realize failures.
X86CPU *x86_cpu_new(const char *model, MemoryRegion *root, Error **errp,
                    const X86CPUOptions &options = {});
void x86_cpu_delete(X86CPU *cpu);

// The architectural reset (the class's reset operation).
void x86_cpu_reset(CPUState *cpu);

// True when the local APIC's base register has the bootstrap flag; a CPU
// without a local APIC counts as the bootstrap processor.
bool cpu_is_bootstrap_processor(X86CPU *cpu);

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

// ---- Configuration ----

// The -cpu feature string of the CPU type typename_: only the first call
// in a process acts.  "+flag"/"-flag" are applied at realize, the other
// items become global property defaults of the type.
void x86_cpu_parse_featurestr(const char *typename_, char *features, Error **errp);
// Forgets the parsed feature string (the process-wide "parsed" flag and
// the plus and minus lists), so that tests can parse another one.  Does
// not remove the global defaults it registered.
void x86_cpu_reset_featurestr_for_test();

// The class of a model name: the type "<model>-i386-cpu", or null.
ObjectClass *x86_cpu_class_by_name(const char *cpu_model);

// Changes an entry of the table of property defaults kept for CPUs of
// the KVM accelerator (used by older PC machine types).
void x86_cpu_change_kvm_default(const char *prop, const char *value);

// ---- Model list and queries ----

// The "-cpu help" text.
void x86_cpu_list_models(FILE *f, fprintf_function cpu_fprintf);
// query-cpu-definitions: the models in the reverse of the list's order.
CpuDefinitionInfoList *x86_query_cpu_definitions(Error **errp);
// A new unrealized CPU of the model with props (may be null) set and its
// features expanded; null with "CPU model '%s' not found" or the first
// property or expansion error.
X86CPU *x86_cpu_from_model(const char *model, ZDict *props, Error **errp);
// query-cpu-model-expansion.
CpuModelExpansionInfo *arch_query_cpu_model_expansion(CpuModelExpansionType type,
                                                      CpuModelInfo *model, Error **errp);

// ---- Saved state ----

// The "cpu" description, the class's vmsd.
extern const VMStateDescription vmstate_x86_cpu;

// ---- Class operations provided by the other files of the target ----

// The register dump ("info registers", "-d cpu").
void x86_cpu_dump_state(CPUState *cs, void *opaque, fprintf_function cpu_fprintf, int flags);
// The debugger's page walk: the physical page of a linear address, or -1.
hwaddr x86_cpu_get_phys_page_debug(CPUState *cs, uint64_t addr);
// The debugger's 41 registers of "i386-32bit.xml".
int x86_cpu_gdb_read_register(CPUState *cs, uint8_t *buf, int reg);
int x86_cpu_gdb_write_register(CPUState *cs, uint8_t *buf, int reg);
// The guest memory dump: the CPU's mappings and its notes.
void x86_cpu_get_memory_mapping(CPUState *cs, MemoryMappingList *list, Error **errp);
int x86_cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, void *opaque);
int x86_cpu_write_elf64_zyvanote(WriteCoreDumpFunction f, CPUState *cs, void *opaque);
int x86_cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, void *opaque);
int x86_cpu_write_elf32_zyvanote(WriteCoreDumpFunction f, CPUState *cs, void *opaque);
// The interrupt delivery and the pending-interrupt service.
void x86_cpu_do_interrupt(CPUState *cs);
bool x86_cpu_exec_interrupt(CPUState *cs, int interrupt_request);
// The execution loop's INIT: the SVM intercept, then do_cpu_init; a
// bootstrap processor goes on at the reset vector, any other waits for a
// startup IPI.
void x86_cpu_exec_init(CPUState *cs);
// The guest panic record of the Hyper-V crash MSRs, or null.
GuestPanicInformation *x86_cpu_get_crash_info(CPUState *cs);
