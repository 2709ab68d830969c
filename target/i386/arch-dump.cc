// The x86 CPU's notes in a guest memory dump: the "CORE" process-status
// note in the i386 core-file layout and the "ZYVA" note with the segment
// caches and control registers that layout lacks; the dump's ELF
// identity and note space.  Little-endian throughout, as the host.
#include "util/osdep.h"

#include "target/i386/arch-dump.h"

#include <cstring>
#include <memory>

#include "target/i386/cpu-object.h"

namespace {

constexpr uint32_t NT_PRSTATUS = 1;
constexpr uint32_t NT_ZYVA = 0;
constexpr int ELFCLASS32 = 1;
constexpr int ELFCLASS64 = 2;
constexpr int ELFDATA2LSB = 1;

// The note header and its name, padded to 4 bytes: 12 + 8.
constexpr size_t NOTE_HEAD = 20;
constexpr size_t PRSTATUS_SIZE = 144;
constexpr size_t DUMP_CPU_STATE_SIZE = 432;
static_assert(NOTE_HEAD + PRSTATUS_SIZE == X86_CORE_NOTE_SIZE);
static_assert(NOTE_HEAD + DUMP_CPU_STATE_SIZE == X86_ZYVA_NOTE_SIZE);

void put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

void put64(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

// Writes the header and name of a note whose descriptor follows at
// NOTE_HEAD; both names are four letters and their terminating zero.
void note_head(uint8_t *buf, const char *name, size_t descsz, uint32_t type)
{
    put32(buf, 5);
    put32(buf + 4, uint32_t(descsz));
    put32(buf + 8, type);
    memcpy(buf + 12, name, 4);
}

// The descriptor of the process-status note, in the i386 core layout.
void fill_prstatus(uint8_t *d, const CPUX86State *env, int cpuid)
{
    put32(d + 24, uint32_t(cpuid));
    put32(d + 72, env->regs[R_EBX]);
    put32(d + 76, env->regs[R_ECX]);
    put32(d + 80, env->regs[R_EDX]);
    put32(d + 84, env->regs[R_ESI]);
    put32(d + 88, env->regs[R_EDI]);
    put32(d + 92, env->regs[R_EBP]);
    put32(d + 96, env->regs[R_EAX]);
    put32(d + 100, env->segs[R_DS].selector & 0xffff);
    put32(d + 104, env->segs[R_ES].selector & 0xffff);
    put32(d + 108, env->segs[R_FS].selector & 0xffff);
    put32(d + 112, env->segs[R_GS].selector & 0xffff);
    put32(d + 120, env->eip);
    put32(d + 124, env->segs[R_CS].selector & 0xffff);
    put32(d + 128, env->eflags);
    put32(d + 132, env->regs[R_ESP]);
    put32(d + 136, env->segs[R_SS].selector & 0xffff);
}

void put_segment(uint8_t *p, const X86SegmentCache &sc)
{
    put32(p, sc.selector);
    put32(p + 4, sc.limit);
    put32(p + 8, sc.flags);
    put64(p + 16, sc.base);
}

void fill_dump_cpu_state(uint8_t *d, const CPUX86State *env)
{
    put32(d, 1);
    put32(d + 4, uint32_t(DUMP_CPU_STATE_SIZE));
    // rax, rbx, rcx, rdx, rsi, rdi, rsp, rbp, r8-r15, rip, rflags.
    constexpr int order[8] = {R_EAX, R_EBX, R_ECX, R_EDX, R_ESI, R_EDI, R_ESP, R_EBP};
    for (int i = 0; i < 8; i++) {
        put64(d + 8 + 8 * i, env->regs[order[i]]);
    }
    put64(d + 8 + 8 * 16, env->eip);
    put64(d + 8 + 8 * 17, env->eflags);
    const X86SegmentCache *segs[10] = {&env->segs[R_CS], &env->segs[R_DS], &env->segs[R_ES],
                                       &env->segs[R_FS], &env->segs[R_GS], &env->segs[R_SS],
                                       &env->ldt,        &env->tr,         &env->gdt,
                                       &env->idt};
    for (int i = 0; i < 10; i++) {
        put_segment(d + 152 + 24 * i, *segs[i]);
    }
    for (int i = 0; i < 5; i++) {
        put64(d + 392 + 8 * i, env->cr[i]);
    }
}

int write_core_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, void *opaque)
{
    X86CPU *cpu = X86_CPU(cs);
    auto buf = std::make_unique<uint8_t[]>(X86_CORE_NOTE_SIZE);
    memset(buf.get(), 0, X86_CORE_NOTE_SIZE);
    note_head(buf.get(), "CORE", PRSTATUS_SIZE, NT_PRSTATUS);
    fill_prstatus(buf.get() + NOTE_HEAD, &cpu->env, cpuid);
    return f(buf.get(), X86_CORE_NOTE_SIZE, opaque) < 0 ? -1 : 0;
}

int write_zyva_note(WriteCoreDumpFunction f, CPUState *cs, void *opaque)
{
    X86CPU *cpu = X86_CPU(cs);
    auto buf = std::make_unique<uint8_t[]>(X86_ZYVA_NOTE_SIZE);
    memset(buf.get(), 0, X86_ZYVA_NOTE_SIZE);
    note_head(buf.get(), "ZYVA", DUMP_CPU_STATE_SIZE, NT_ZYVA);
    fill_dump_cpu_state(buf.get() + NOTE_HEAD, &cpu->env);
    return f(buf.get(), X86_ZYVA_NOTE_SIZE, opaque) < 0 ? -1 : 0;
}

} // namespace

// Both ELF classes share the 12-byte note header, so the notes are the
// same bytes in either.
int x86_cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, void *opaque)
{
    return write_core_note(f, cs, cpuid, opaque);
}

int x86_cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, void *opaque)
{
    return write_core_note(f, cs, cpuid, opaque);
}

int x86_cpu_write_elf64_zyvanote(WriteCoreDumpFunction f, CPUState *cs, void *opaque)
{
    return write_zyva_note(f, cs, opaque);
}

int x86_cpu_write_elf32_zyvanote(WriteCoreDumpFunction f, CPUState *cs, void *opaque)
{
    return write_zyva_note(f, cs, opaque);
}

int x86_dump_arch_info(DumpArchInfo *info, const GuestPhysBlockList *blocks)
{
    bool above_4g = false;
    for (const GuestPhysBlock &block : blocks->head) {
        if (block.target_end > 0x100000000ull - 1) {
            above_4g = true;
        }
    }
    info->d_machine = X86_ELF_MACHINE;
    info->d_endian = ELFDATA2LSB;
    info->d_class = above_4g ? ELFCLASS64 : ELFCLASS32;
    return 0;
}

ssize_t x86_dump_note_size(int class_, int machine, int nr_cpus)
{
    if (machine != X86_ELF_MACHINE) {
        return -1;
    }
    return ssize_t(X86_CORE_NOTE_SIZE + X86_ZYVA_NOTE_SIZE) * nr_cpus;
}

int cpu_get_dump_info(DumpArchInfo *info, const GuestPhysBlockList *blocks)
{
    return x86_dump_arch_info(info, blocks);
}

ssize_t cpu_get_note_size(int class_, int machine, int nr_cpus)
{
    return x86_dump_note_size(class_, machine, nr_cpus);
}
