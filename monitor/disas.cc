// The disassembly front end: fills libopcodes' information record for the
// three users (guest code for the input log, host code for the output log,
// guest code for the monitor), drives the printer one instruction at a time
// with the address column, and falls back to hex lines for a CPU class that
// chose no printer.  Also the list of guest symbol tables.
#include "util/osdep.h"

#include "monitor/disas.h"

#include "exec/cpu-common.h"
#include "exec/target-page.h"
#include "hw/core/cpu.h"
#include "monitor/monitor.h"
#include "sysemu/cpus-monitor.h"

#include <algorithm>
#include <cstdarg>

namespace {

// The memory-error status of a read outside the buffer (EIO).
constexpr int DISAS_EIO = 5;

int disas_vfprintf_file(void *stream, const char *fmt, va_list ap)
{
    return vfprintf(static_cast<FILE *>(stream), fmt, ap);
}

int disas_fprintf_file(void *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = disas_vfprintf_file(stream, fmt, ap);
    va_end(ap);
    return n;
}

int disas_styled_file(void *stream, enum disassembler_style, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = disas_vfprintf_file(stream, fmt, ap);
    va_end(ap);
    return n;
}

int disas_fprintf_monitor(void *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = monitor_vprintf(static_cast<Monitor *>(stream), fmt, ap);
    va_end(ap);
    return n;
}

int disas_styled_monitor(void *stream, enum disassembler_style, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = monitor_vprintf(static_cast<Monitor *>(stream), fmt, ap);
    va_end(ap);
    return n;
}

DisasInfo *disas_of(disassemble_info *info)
{
    return reinterpret_cast<DisasInfo *>(info);
}

// The host buffer that the record describes.
int disas_buffer_read(bfd_vma addr, bfd_byte *dest, unsigned len, disassemble_info *info)
{
    if (addr < info->buffer_vma || addr - info->buffer_vma > info->buffer_length ||
        len > info->buffer_length - (addr - info->buffer_vma)) {
        return DISAS_EIO;
    }
    memcpy(dest, info->buffer + (addr - info->buffer_vma), len);
    return 0;
}

// Unreadable guest memory is not detected: the printer works on whatever
// the reader left.  For the input log, on the vCPU's own thread.
int disas_guest_read(bfd_vma addr, bfd_byte *dest, unsigned len, disassemble_info *info)
{
    cpu_memory_rw_debug(disas_of(info)->cpu, addr, dest, int32_t(len), false);
    return 0;
}

// The longest instruction the guest's printers decode (x86's 15 bytes):
// the bound of how far the monitor's display reads past its last start.
constexpr uint64_t DISAS_MAX_INSN_BYTES = 15;

// The page walk of one instruction display, which runs on the vCPU's
// thread, kept between the printer's reads (info->application_data).
struct DisasVcpuRead {
    VcpuPageWalk walk;
    uint64_t last = 0;
};

// The monitor's guest reader: like disas_guest_read, but the translation
// runs on the vCPU's thread while the guest goes on (the monitor's thread
// may not read the registers it changes).
int disas_monitor_guest_read(bfd_vma addr, bfd_byte *dest, unsigned len, disassemble_info *info)
{
    auto *r = static_cast<DisasVcpuRead *>(info->application_data);
    vcpu_read_virtual(disas_of(info)->cpu, &r->walk, addr, dest, int32_t(len), r->last);
    return 0;
}

int disas_physical_read(bfd_vma addr, bfd_byte *dest, unsigned len, disassemble_info *info)
{
    cpu_physical_memory_rw(hwaddr(addr), dest, int32_t(len), false);
    return 0;
}

void disas_memory_error(int status, bfd_vma addr, disassemble_info *info)
{
    if (status == DISAS_EIO) {
        info->fprintf_func(info->stream, "Address 0x%llx is out of bounds.\n",
                           static_cast<unsigned long long>(addr));
    } else {
        info->fprintf_func(info->stream, "Unknown error %d\n", status);
    }
}

void disas_print_address(bfd_vma addr, disassemble_info *info)
{
    info->fprintf_func(info->stream, "0x%llx", static_cast<unsigned long long>(addr));
}

// Host addresses are pointer-wide: all 64 bits here.
void disas_print_host_address(bfd_vma addr, disassemble_info *info)
{
    disas_print_address(bfd_vma(uintptr_t(addr)), info);
}

// Hex lines for a CPU class without a printer: the whole rest of the
// buffer in one call, 32 bytes a line after the prefix.
int disas_hex_fallback(bfd_vma addr, disassemble_info *info, const char *prefix)
{
    const unsigned len = unsigned(info->buffer_length);
    for (unsigned i = 0; i < len; i++) {
        bfd_byte b = 0;
        info->read_memory_func(addr + i, &b, 1, info);
        if (i % 32 == 0) {
            info->fprintf_func(info->stream, "\n%s: ", prefix);
        }
        info->fprintf_func(info->stream, "%02x", b);
    }
    return int(len);
}

int disas_hex_guest(bfd_vma addr, disassemble_info *info)
{
    return disas_hex_fallback(addr, info, "OBJD-T");
}

// The common settings; the caller sets the stream, the reader and the
// buffer.
void disas_init(DisasInfo *s, void *stream, fprintf_ftype print, fprintf_styled_ftype styled)
{
    memset(s, 0, sizeof(*s));
    init_disassemble_info(&s->info, stream, print, styled);
    s->info.memory_error_func = disas_memory_error;
    s->info.print_address_func = disas_print_address;
    // The symbol-at-address callback stays libopcodes' own: this version
    // of the interface returns a symbol record, which no guest has.
    s->info.endian = BFD_ENDIAN_LITTLE;
}

// Lets the CPU class pick the mode and the printer.
void disas_guest_setup(DisasInfo *s, CPUState *cpu)
{
    s->cpu = cpu;
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc->disas_set_info) {
        cc->disas_set_info(cpu, s);
    }
    if (s->print_insn) {
        disassemble_init_for_target(&s->info);
    }
}

// disas_guest_setup on the vCPU's thread: the CPU class picks the mode from
// flags that its thread changes as the guest runs.
void disas_guest_setup_on_cpu(CPUState *cpu, RunOnCpuData data)
{
    disas_guest_setup(static_cast<DisasInfo *>(data.host_ptr), cpu);
}

} // namespace

void disas_set_x86_printer(DisasInfo *s, unsigned long mach)
{
    s->info.arch = bfd_arch_i386;
    s->info.mach = mach;
    s->print_insn = disassembler(bfd_arch_i386, false, mach, nullptr);
}

void target_disas(FILE *out, CPUState *cpu, uint64_t code, size_t size)
{
    DisasInfo s;
    disas_init(&s, out, disas_fprintf_file, disas_styled_file);
    s.info.read_memory_func = disas_guest_read;
    s.info.buffer_vma = bfd_vma(code);
    s.info.buffer_length = size;
    disas_guest_setup(&s, cpu);
    disassembler_ftype print = s.print_insn ? s.print_insn : disas_hex_guest;

    uint32_t pc = uint32_t(code);
    for (size_t left = size; left > 0;) {
        fprintf(out, "0x%08x:  ", pc);
        const int count = print(pc, &s.info);
        fprintf(out, "\n");
        if (count < 0) {
            break;
        }
        if (size_t(count) > left) {
            fprintf(out, "Disassembler disagrees with translator over instruction decoding\n");
            break;
        }
        pc += uint32_t(count);
        left -= size_t(count);
    }
}

void disas_host_code(FILE *out, const void *code, size_t size)
{
    DisasInfo s;
    disas_init(&s, out, disas_fprintf_file, disas_styled_file);
    s.info.read_memory_func = disas_buffer_read;
    s.info.print_address_func = disas_print_host_address;
    s.info.buffer = static_cast<bfd_byte *>(const_cast<void *>(code));
    s.info.buffer_vma = bfd_vma(uintptr_t(code));
    s.info.buffer_length = size;
    disas_set_x86_printer(&s, bfd_mach_x86_64);
    disassemble_init_for_target(&s.info);

    const auto *pc = static_cast<const uint8_t *>(code);
    for (size_t left = size; left > 0;) {
        fprintf(out, "0x%08llx:  ", static_cast<unsigned long long>(uintptr_t(pc)));
        const int count = s.print_insn(bfd_vma(uintptr_t(pc)), &s.info);
        fprintf(out, "\n");
        if (count < 0) {
            break;
        }
        pc += count;
        left -= std::min(left, size_t(count));
    }
}

void monitor_disas(Monitor *mon, CPUState *cpu, uint64_t pc, int nb_insn, bool is_physical)
{
    DisasInfo s;
    disas_init(&s, mon, disas_fprintf_monitor, disas_styled_monitor);
    DisasVcpuRead vcpu_read;
    vcpu_read.last =
        (pc + uint64_t(std::max(nb_insn, 1)) * DISAS_MAX_INSN_BYTES - 1) & TARGET_PAGE_MASK;
    s.info.read_memory_func = is_physical ? disas_physical_read : disas_monitor_guest_read;
    s.info.application_data = &vcpu_read;
    s.info.buffer_vma = bfd_vma(pc);
    run_on_vcpu_thread(cpu, disas_guest_setup_on_cpu, RunOnCpuData{.host_ptr = &s});
    if (!s.print_insn) {
        monitor_printf(mon, "0x%08x: Asm output not supported on this arch\n", uint32_t(pc));
        return;
    }
    for (int i = 0; i < nb_insn; i++) {
        monitor_printf(mon, "0x%08x:  ", uint32_t(pc));
        const int count = s.print_insn(bfd_vma(pc), &s.info);
        monitor_printf(mon, "\n");
        if (count < 0) {
            break;
        }
        pc += uint64_t(count);
    }
}

// ---- Guest symbols ----

namespace {

SymbolTable *symbol_tables;

} // namespace

void symbol_table_add(SymbolTable *table)
{
    table->next = symbol_tables;
    symbol_tables = table;
}

const char *lookup_symbol(uint64_t addr)
{
    for (SymbolTable *t = symbol_tables; t; t = t->next) {
        const char *name = t->lookup(t, addr);
        if (name[0] != '\0') {
            return name;
        }
    }
    return "";
}
