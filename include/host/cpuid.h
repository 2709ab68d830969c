// The processor's feature queries: CPUID leaves and the XCR0 register.
#pragma once

#include "util/osdep.h"

#include <cpuid.h>

// Feature bits of the leaves the host utilities test.
#define CPUID_1_EDX_SSE2    (1u << 26)
#define CPUID_1_ECX_SSE4_1  (1u << 19)
#define CPUID_1_ECX_OSXSAVE (1u << 27)
#define CPUID_1_ECX_AVX     (1u << 28)
#define CPUID_7_0_EBX_AVX2  (1u << 5)

// XCR0 state components the OS must save for 256-bit vectors.
#define XCR0_SSE (1u << 1)
#define XCR0_YMM (1u << 2)

struct CpuidRegs {
    uint32_t eax, ebx, ecx, edx;
};

// The highest standard leaf the processor answers.
static inline uint32_t host_cpuid_max_leaf(void)
{
    return __get_cpuid_max(0, nullptr);
}

static inline CpuidRegs host_cpuid(uint32_t leaf, uint32_t subleaf)
{
    CpuidRegs r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// Only valid when CPUID leaf 1 reports OSXSAVE; otherwise the instruction faults.
static inline uint64_t host_xgetbv(uint32_t xcr)
{
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(xcr));
    return ((uint64_t)hi << 32) | lo;
}
