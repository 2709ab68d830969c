// The disassembly front end's guest listing of a 4 KiB block of 32-bit x86
// code (target_disas, as the input log runs it) beside the bare libopcodes
// loop over the same bytes with the same output, in the same run.
// Counter: insns_per_second.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <vector>

#include "monitor/disas.h"
#include "target/i386/x86-fixture.h"

namespace {

constexpr uint32_t CODE = 0x10000;
constexpr size_t BLOCK = 4096;

// A mix of short and long instructions, repeated over the block.
const std::vector<uint8_t> pattern = {
    0x01, 0xd8,                               // add %ebx,%eax
    0x8b, 0x44, 0x24, 0x08,                   // mov 0x8(%esp),%eax
    0xc7, 0x05, 0x00, 0x10, 0, 0, 1, 0, 0, 0, // movl $1,0x1000
    0x0f, 0xaf, 0xc1,                         // imul %ecx,%eax
    0x66, 0x89, 0x07,                         // mov %ax,(%edi)
    0x90,                                     // nop
};

std::vector<uint8_t> block()
{
    std::vector<uint8_t> code;
    while (code.size() + pattern.size() <= BLOCK) {
        code.insert(code.end(), pattern.begin(), pattern.end());
    }
    code.resize(BLOCK, 0x90);
    return code;
}

X86Machine &machine()
{
    static X86Machine *m = [] {
        auto *mm = new X86Machine(1 << 20);
        mm->load(CODE, block());
        mm->enter_protected(CODE);
        return mm;
    }();
    return *m;
}

size_t insns_in_block()
{
    static const size_t n = BLOCK / pattern.size() * 6 + BLOCK % pattern.size();
    return n;
}

void TargetDisas(benchmark::State &state)
{
    CPUState *cpu = machine().cs();
    FILE *out = fopen("/dev/null", "w");
    for (auto _ : state) {
        target_disas(out, cpu, CODE, BLOCK);
    }
    fclose(out);
    state.counters["insns_per_second"] = benchmark::Counter(
        double(state.iterations() * insns_in_block()), benchmark::Counter::kIsRate);
}
BENCHMARK(TargetDisas);

int styled(void *stream, enum disassembler_style, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vfprintf(static_cast<FILE *>(stream), fmt, ap);
    va_end(ap);
    return n;
}

void BareLibopcodes(benchmark::State &state)
{
    const std::vector<uint8_t> code = block();
    FILE *out = fopen("/dev/null", "w");
    disassemble_info info;
    init_disassemble_info(&info, out, reinterpret_cast<fprintf_ftype>(fprintf), styled);
    info.arch = bfd_arch_i386;
    info.mach = bfd_mach_i386_i386;
    info.buffer = const_cast<bfd_byte *>(code.data());
    info.buffer_vma = CODE;
    info.buffer_length = code.size();
    info.read_memory_func = buffer_read_memory;
    disassemble_init_for_target(&info);
    disassembler_ftype print = disassembler(bfd_arch_i386, false, bfd_mach_i386_i386, nullptr);
    for (auto _ : state) {
        for (size_t pc = 0; pc < code.size();) {
            fprintf(out, "0x%08x:  ", unsigned(CODE + pc));
            const int n = print(CODE + pc, &info);
            fprintf(out, "\n");
            if (n <= 0) {
                break;
            }
            pc += size_t(n);
        }
    }
    fclose(out);
    state.counters["insns_per_second"] = benchmark::Counter(
        double(state.iterations() * insns_in_block()), benchmark::Counter::kIsRate);
}
BENCHMARK(BareLibopcodes);

} // namespace
