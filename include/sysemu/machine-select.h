// Choosing the machine class, its memory size and its vCPU topology.
//
// Start-up resolves -machine to a class (or prints the machine list),
// turns -m into the RAM size, maximum RAM and hotplug slot count, turns
// -smp into the vCPU counts and checks them against the class's limits.
// Every failure prints its message and ends the program with status 1.
#pragma once

#include "util/osdep.h"

struct Error;
struct Machine;
struct MachineClass;
struct ZyvaOpts;

// The single "machine" option set (created empty when there is none).
ZyvaOpts *zyva_get_machine_opts();
// The class whose name or alias is name, or null.
MachineClass *find_machine(const char *name);
// The first class of the class list with is_default set, or null.
MachineClass *find_default_machine();
// The class named name; a help request prints the sorted machine list and
// exits 0, an unknown name prints two error lines and exits 1.
MachineClass *machine_parse(const char *name);
// Resolves the "type" of the machine option set (or the default class).
MachineClass *select_machine();
// 1 after printing the machine's settable properties when the set asks for
// help; else 0.
int machine_help_func(ZyvaOpts *opts, Machine *machine);
// Sets one -machine key as a property ("type" is skipped, '_' becomes '-');
// -1 after reporting the error.  opaque is the machine.
int machine_set_property(void *opaque, const char *name, const char *value, Error **errp);
// Order of the machine list: classes with a family first (by family, then
// by type name decreasing), then the others by type name.
int machine_class_cmp(MachineClass *a, MachineClass *b);

// Applies the "memory" set: sets ram_size and returns the maximum RAM and
// the slot count (left unchanged without maxmem and slots).
void set_memory_options(uint64_t *ram_slots, uint64_t *maxram_size, MachineClass *mc);
// Applies an "smp-opts" set (or none) to smp_cpus, max_cpus, smp_cores and
// smp_threads.
void smp_parse(ZyvaOpts *opts);
// The class limits around smp_parse: smp_cpus and max_cpus start at the
// class default, then the first "smp-opts" set applies and the result is
// checked against the class's minimum and maximum.
void machine_apply_smp(MachineClass *mc);

// Registers the accelerator's, the machine class's and every -global
// default, in that order.
void register_global_properties(Machine *machine);
