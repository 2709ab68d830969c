#include "util/osdep.h"

#include "oracle-native.h"

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <iterator>
#include <asm/ldt.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <ucontext.h>

// The trampolines (oracle-trampoline.asm).
extern "C" const uint8_t x86_oracle_tramp_start[];
extern "C" const uint8_t x86_oracle_tramp_end[];
extern "C" const uint32_t x86_oracle_entry64_offset;
extern "C" const uint32_t x86_oracle_entry32_offset;
extern "C" const uint32_t x86_oracle_entry16_offset;

namespace {

constexpr uint32_t CB = 0x1000;
constexpr uint32_t CB_IN_REGS = CB + 0x00;
constexpr uint32_t CB_IN_FLAGS = CB + 0x20;
constexpr uint32_t CB_OUT_REGS = CB + 0x40;
constexpr uint32_t CB_OUT_FLAGS = CB + 0x60;

// The flags a snippet starts with: the arithmetic flags and DF of the
// state, bit 1 and IF (user code runs with IF set).
constexpr uint32_t LOADED_FLAGS = 0x8d5 | 0x400;

sigjmp_buf fault_jmp;
volatile int fault_vector;

void on_fault(int, siginfo_t *, void *ctx)
{
    auto *uc = static_cast<ucontext_t *>(ctx);
    fault_vector = int(uc->uc_mcontext.gregs[REG_TRAPNO]);
    siglongjmp(fault_jmp, 1);
}

constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

enum class LdtKind { Data16, Data32, Code16 };

// One byte-granular, present segment of the process's local descriptor
// table; false when the kernel refuses.
bool write_ldt_entry(unsigned entry, uint32_t base, uint32_t limit, LdtKind kind)
{
    struct user_desc d {};
    d.entry_number = entry;
    d.base_addr = base;
    d.limit = limit;
    d.seg_32bit = kind == LdtKind::Data32;
    d.contents = kind == LdtKind::Code16 ? 2 : 0; // code, or expand-up data
    d.read_exec_only = 0;
    d.limit_in_pages = 0;
    d.seg_not_present = 0;
    d.useable = 1;
    return syscall(SYS_modify_ldt, 0x11, &d, sizeof(d)) == 0;
}

} // namespace

OracleNative::OracleNative()
{
    // Aligned to its size, so that 16-bit address arithmetic on a pointer
    // into the region (the upper half kept) stays inside it.
    const size_t span = 2 * ORACLE_REGION_SIZE;
    void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) {
        return;
    }
    uintptr_t start = uintptr_t(p);
    uintptr_t aligned = (start + ORACLE_REGION_SIZE - 1) & ~uintptr_t(ORACLE_REGION_SIZE - 1);
    if (aligned > start) {
        munmap(p, aligned - start);
    }
    uintptr_t end = start + span, aligned_end = aligned + ORACLE_REGION_SIZE;
    if (end > aligned_end) {
        munmap(reinterpret_cast<void *>(aligned_end), end - aligned_end);
    }
    if (aligned_end > (uint64_t(1) << 32)) {
        munmap(reinterpret_cast<void *>(aligned), ORACLE_REGION_SIZE);
        return;
    }
    region_ = reinterpret_cast<uint8_t *>(aligned);
    memcpy(region_, x86_oracle_tramp_start, size_t(x86_oracle_tramp_end - x86_oracle_tramp_start));
}

OracleNative::~OracleNative()
{
    if (region_ != nullptr) {
        munmap(region_, ORACLE_REGION_SIZE);
    }
}

bool OracleNative::compat32_available()
{
    if (compat_ < 0) {
        const uint8_t nop[] = {0x90};
        OracleRegs in{};
        compat_ = usable() && run(OracleMode::Compat32, nop, in).vector < 0;
    }
    return compat_ == 1;
}

bool OracleNative::install_ldt_data_segment(uint32_t limit)
{
    return usable() && write_ldt_entry(0, region_addr() + ORACLE_DATA, limit, LdtKind::Data32);
}

bool OracleNative::install_ldt_stack16_segment()
{
    return usable() && write_ldt_entry(2, region_addr(), 0xffff, LdtKind::Data16);
}

bool OracleNative::code16_available()
{
    if (code16_ < 0) {
        code16_ = 0;
        if (compat32_available() && write_ldt_entry(1, region_addr(), 0xffff, LdtKind::Code16)) {
            const uint8_t nop[] = {0x90};
            OracleRegs in{};
            code16_ = run(OracleMode::Code16, nop, in).vector < 0;
        }
    }
    return code16_ == 1;
}

OracleOutcome OracleNative::run(OracleMode mode, std::span<const uint8_t> code,
                                const OracleRegs &in)
{
    OracleOutcome out;
    if (!usable() || code.size() + 2 > ORACLE_SNIPPET_MAX) {
        out.vector = 6;
        return out;
    }
    memcpy(region_ + ORACLE_SNIPPET, code.data(), code.size());
    if (mode == OracleMode::Code16) {
        region_[ORACLE_SNIPPET + code.size()] = 0x66; // o32 retf
        region_[ORACLE_SNIPPET + code.size() + 1] = 0xcb;
    } else {
        region_[ORACLE_SNIPPET + code.size()] = 0xc3;
    }
    memcpy(region_ + CB_IN_REGS, in.r, sizeof(in.r));
    uint32_t flags = (in.eflags & LOADED_FLAGS) | 0x202;
    memcpy(region_ + CB_IN_FLAGS, &flags, 4);
    memset(region_ + CB_OUT_REGS, 0, 36);

    // A fault of the snippet comes back through the handlers, on a stack of
    // their own (a 32-bit snippet runs on the region's small stack).
    static uint8_t alt_stack[64 * 1024];
    stack_t ss{}, old_ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof(alt_stack);
    sigaltstack(&ss, &old_ss);
    struct sigaction sa{}, old_sa[std::size(fault_signals)];
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(fault_signals); i++) {
        sigaction(fault_signals[i], &sa, &old_sa[i]);
    }

    using Entry = void (*)(uint8_t *);
    uint32_t offset = mode == OracleMode::Long64     ? x86_oracle_entry64_offset
                      : mode == OracleMode::Compat32 ? x86_oracle_entry32_offset
                                                     : x86_oracle_entry16_offset;
    auto entry = reinterpret_cast<Entry>(region_ + offset);
    fault_vector = -1;
    if (sigsetjmp(fault_jmp, 1) == 0) {
        entry(region_);
        out.vector = -1;
    } else {
        out.vector = fault_vector;
    }

    for (size_t i = 0; i < std::size(fault_signals); i++) {
        sigaction(fault_signals[i], &old_sa[i], nullptr);
    }
    sigaltstack(&old_ss, nullptr);

    memcpy(out.regs.r, region_ + CB_OUT_REGS, sizeof(out.regs.r));
    memcpy(&out.regs.eflags, region_ + CB_OUT_FLAGS, 4);
    if (mode == OracleMode::Long64) {
        out.regs.r[4] = in.r[4];
    }
    return out;
}
