// Host feature probe, register sets and the register data of the x86-64
// backend that the allocator and the call emission read.
#include "util/osdep.h"

#include "tcg/i386/tcg-host-probe.h"

#include <atomic>
#include <mutex>
#include <span>

#include "tcg/i386/tcg-abi.h"
#include "tcg/i386/tcg-target.h"
#include "tcg/tcg.h"

// All false until tcg_host_init or tcg_host_ensure_features; written only
// during start-up (and by the test mask before any translating thread
// exists).
bool host_has_bmi1;
bool host_has_bmi2;
bool host_has_lzcnt;
bool host_has_popcnt;
bool host_has_movbe;
bool host_has_avx1;
bool host_has_avx2;

const char *const tcg_target_reg_names[TCG_TARGET_NB_REGS] = {
    "%rax", "%rcx", "%rdx", "%rbx", "%rsp", "%rbp", "%rsi", "%rdi",
    "%r8", "%r9", "%r10", "%r11", "%r12", "%r13", "%r14", "%r15",
    "%xmm0", "%xmm1", "%xmm2", "%xmm3", "%xmm4", "%xmm5", "%xmm6", "%xmm7",
    "%xmm8", "%xmm9", "%xmm10", "%xmm11", "%xmm12", "%xmm13", "%xmm14", "%xmm15",
};

namespace {

// Preserved registers first, so that values survive helper calls; XMM6 and
// above are never allocated.
constexpr TCGReg reg_alloc_order[] = {
    TCG_REG_EBP, TCG_REG_EBX, TCG_REG_R12, TCG_REG_R13, TCG_REG_R14, TCG_REG_R15,
    TCG_REG_R10, TCG_REG_R11, TCG_REG_R9,  TCG_REG_R8,  TCG_REG_ECX, TCG_REG_EDX,
    TCG_REG_ESI, TCG_REG_EDI, TCG_REG_EAX, TCG_REG_XMM0, TCG_REG_XMM1, TCG_REG_XMM2,
    TCG_REG_XMM3, TCG_REG_XMM4, TCG_REG_XMM5,
};
static_assert(ARRAY_SIZE(reg_alloc_order) == 21);

uint32_t feature_mask = TCG_HOST_ALL;
// Whether the flags hold the probe's answer (under the mask).
std::atomic<bool> applied;

CpuidRegs host_cpuid_op(uint32_t leaf, uint32_t subleaf)
{
    return host_cpuid(leaf, subleaf);
}

constexpr TCGHostCpuidOps host_cpuid_ops = {host_cpuid_op, host_xgetbv};

// cpuid answers every thread alike: the probe runs once, for whoever asks
// first, be it tcg_host_init or a query made before it.
uint32_t host_features()
{
    static const uint32_t features = tcg_host_probe_features(&host_cpuid_ops);
    return features;
}

void apply_features(uint32_t f)
{
    host_has_bmi1 = f & TCG_HOST_BMI1;
    host_has_bmi2 = f & TCG_HOST_BMI2;
    host_has_lzcnt = f & TCG_HOST_LZCNT;
    host_has_popcnt = f & TCG_HOST_POPCNT;
    host_has_movbe = f & TCG_HOST_MOVBE;
    host_has_avx1 = f & TCG_HOST_AVX1;
    host_has_avx2 = f & TCG_HOST_AVX2;

    tcg_target_available_regs[TCG_TYPE_I32] = TCG_GENERAL_REGS;
    tcg_target_available_regs[TCG_TYPE_I64] = TCG_GENERAL_REGS;
    tcg_target_available_regs[TCG_TYPE_V64] = host_has_avx1 ? TCG_VECTOR_REGS : 0u;
    tcg_target_available_regs[TCG_TYPE_V128] = host_has_avx1 ? TCG_VECTOR_REGS : 0u;
    tcg_target_available_regs[TCG_TYPE_V256] = host_has_avx2 ? TCG_VECTOR_REGS : 0u;
}

}  // namespace

const std::span<const TCGReg> tcg_target_reg_alloc_order(reg_alloc_order);
TCGRegSet tcg_target_available_regs[TCG_TYPE_COUNT];
TCGRegSet tcg_target_call_clobber_regs;
const std::span<const TCGReg> tcg_target_call_iarg_regs(tcg_abi_call_iarg_regs);
const TCGReg tcg_target_call_oarg_reg = tcg_abi_call_oarg_reg;
const intptr_t tcg_target_call_stack_offset = tcg_abi_call_stack_offset;
const intptr_t tcg_target_static_call_args_size = TCG_STATIC_CALL_ARGS_SIZE;
const TCGReg tcg_target_env_reg = TCG_AREG0;
const TCGReg tcg_target_stack_reg = TCG_REG_CALL_STACK;

uint32_t tcg_host_probe_features(const TCGHostCpuidOps *ops)
{
    uint32_t f = 0;
    uint32_t max = ops->cpuid(0, 0).eax;

    // Leaf 7 EBX, kept for AVX2 below; 0 when the leaf is absent.
    uint32_t b7 = 0;
    if (max >= 7) {
        b7 = ops->cpuid(7, 0).ebx;
        f |= (b7 & (1u << 3)) ? TCG_HOST_BMI1 : 0u;
        f |= (b7 & (1u << 8)) ? TCG_HOST_BMI2 : 0u;
    }
    if (max >= 1) {
        uint32_t c = ops->cpuid(1, 0).ecx;
        f |= (c & (1u << 22)) ? TCG_HOST_MOVBE : 0u;
        f |= (c & (1u << 23)) ? TCG_HOST_POPCNT : 0u;
        // The vector registers are usable only when the OS saves their
        // state: SSE and AVX in XCR0.  AVX2 extends AVX: without the AVX
        // bit its own bit promises nothing.
        if (c & CPUID_1_ECX_OSXSAVE) {
            uint64_t xcr0 = ops->xgetbv(0);
            if ((xcr0 & (XCR0_SSE | XCR0_YMM)) == (XCR0_SSE | XCR0_YMM) && (c & CPUID_1_ECX_AVX)) {
                f |= TCG_HOST_AVX1;
                f |= (b7 & CPUID_7_0_EBX_AVX2) ? TCG_HOST_AVX2 : 0u;
            }
        }
    }
    uint32_t max_ext = ops->cpuid(0x80000000u, 0).eax;
    if (max_ext >= 0x80000001u) {
        uint32_t c = ops->cpuid(0x80000001u, 0).ecx;
        f |= (c & (1u << 5)) ? TCG_HOST_LZCNT : 0u;
    }
    return f;
}

uint32_t tcg_host_probed_features()
{
    return host_features();
}

void tcg_host_ensure_features()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!applied.load(std::memory_order_acquire)) {
            apply_features(host_features() & feature_mask);
            applied.store(true, std::memory_order_release);
        }
    });
}

void tcg_host_features_mask_for_testing(uint32_t mask)
{
    feature_mask = mask;
    if (applied.load(std::memory_order_acquire)) {
        apply_features(host_features() & feature_mask);
    }
}

void tcg_host_init(TCGContext *s)
{
    apply_features(host_features() & feature_mask);
    applied.store(true, std::memory_order_release);

    tcg_target_call_clobber_regs = tcg_abi_call_clobber_regs;
    s->reserved_regs = tcg_regset_set_reg(0, TCG_REG_CALL_STACK);
}
