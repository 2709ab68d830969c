// Machine code as assembly text: guest code of translated blocks for the
// input log, generated host code for the output log, and guest code for
// the monitor's instruction display.  The printer is libopcodes' x86
// printer; a CPU class without one gets hex lines.  Also the guest symbol
// tables that the logs name addresses by.
#pragma once

#include "util/osdep.h"

#include <dis-asm.h>

#include <cstdio>

struct CPUState;
struct Monitor;

// The printer's information record as the front end fills it, with the
// printer the CPU class chose (null: none) and the vCPU whose memory the
// guest readers read.
struct DisasInfo {
    disassemble_info info;
    disassembler_ftype print_insn;
    CPUState *cpu;
};

// The libopcodes x86 printer for mach (bfd_mach_i386_i8086,
// bfd_mach_i386_i386 or bfd_mach_x86_64), in AT&T syntax.
void disas_set_x86_printer(DisasInfo *s, unsigned long mach);

// The guest code at [code, code + size) of cpu, one instruction a line, to
// out; a line that the printer decodes past the end stops the listing
// with a note.
void target_disas(FILE *out, CPUState *cpu, uint64_t code, size_t size);
// Generated host code, one instruction a line, to out.
void disas_host_code(FILE *out, const void *code, size_t size);
// nb_insn instructions at pc (physical with is_physical, else virtual
// through cpu) on mon.
void monitor_disas(Monitor *mon, CPUState *cpu, uint64_t pc, int nb_insn, bool is_physical);

// ---- Guest symbols ----

// A loaded image's symbols: lookup answers the name covering an address,
// or an empty text.
struct SymbolTable {
    const char *(*lookup)(SymbolTable *table, uint64_t addr);
    void *symbols;
    void *strings;
    unsigned count;
    SymbolTable *next;
};

// Adds a table at the head of the list (by the image loaders).
void symbol_table_add(SymbolTable *table);
// The first non-empty answer of the tables in list order, or an empty
// text.
const char *lookup_symbol(uint64_t addr);
