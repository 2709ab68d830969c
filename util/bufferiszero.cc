// Zero-buffer test: an integer routine plus SSE2, SSE4.1 and AVX2 variants,
// one of which is selected from CPUID/XGETBV before main runs.
//
// Every routine reads the head and tail with unaligned loads and the middle
// with aligned ones, never touching a byte outside the buffer.  The loops
// test the running value one block late, so the loop body is a plain OR of
// loads with a single branch.
#include "util/osdep.h"

#include "host/cpuid.h"
#include "util/buffer-is-zero.h"

#include <atomic>

#include <immintrin.h>

namespace {

using AccelFn = bool (*)(const void *, size_t);

uint64_t load64(uintptr_t addr)
{
    uint64_t v;
    memcpy(&v, reinterpret_cast<const void *>(addr), sizeof(v));
    return v;
}

bool buffer_zero_int(const void *buf, size_t len)
{
    const auto *s = static_cast<const unsigned char *>(buf);
    if (unlikely(len < 8)) {
        unsigned char t = 0;
        for (size_t i = 0; i < len; i++) {
            t |= s[i];
        }
        return t == 0;
    }

    uintptr_t start = reinterpret_cast<uintptr_t>(s);
    uintptr_t end = start + len;
    uint64_t t = load64(start);
    // The first 8 bytes are already in t, so the aligned walk starts after them.
    uintptr_t p = ZYVA_ALIGN_UP(start + 1, 8);
    uintptr_t e = ZYVA_ALIGN_DOWN(end, 8);

    while (e - p >= 8 * 8) {
        if (t) {
            return false;
        }
        t = load64(p) | load64(p + 8) | load64(p + 16) | load64(p + 24) |
            load64(p + 32) | load64(p + 40) | load64(p + 48) | load64(p + 56);
        p += 8 * 8;
    }
    for (; p < e; p += 8) {
        t |= load64(p);
    }
    t |= load64(end - 8);
    return t == 0;
}

__m128i load128(uintptr_t addr)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(addr));
}

__m128i load128a(uintptr_t addr)
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(addr));
}

// The OR of the four aligned 16-byte vectors that end at `p`.
__m128i or4_before128(uintptr_t p)
{
    return _mm_or_si128(_mm_or_si128(load128a(p - 64), load128a(p - 48)),
                        _mm_or_si128(load128a(p - 32), load128a(p - 16)));
}

// The tail both 16-byte routines share: the three aligned vectors before e
// and the unaligned last 16 bytes.
__m128i tail128(uintptr_t e, uintptr_t end)
{
    return _mm_or_si128(_mm_or_si128(load128a(e - 48), load128a(e - 32)),
                        _mm_or_si128(load128a(e - 16), load128(end - 16)));
}

bool sse2_is_zero(__m128i t)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi8(t, _mm_setzero_si128())) == 0xffff;
}

bool buffer_zero_sse2(const void *buf, size_t len)
{
    uintptr_t start = reinterpret_cast<uintptr_t>(buf);
    uintptr_t end = start + len;
    __m128i t = load128(start);
    uintptr_t p = ZYVA_ALIGN_DOWN(start + 80, 16);
    uintptr_t e = ZYVA_ALIGN_DOWN(end, 16);

    while (likely(p <= e)) {
        if (unlikely(!sse2_is_zero(t))) {
            return false;
        }
        t = or4_before128(p);
        p += 64;
    }
    return sse2_is_zero(_mm_or_si128(t, tail128(e, end)));
}

__attribute__((target("sse4.1"))) bool buffer_zero_sse4(const void *buf, size_t len)
{
    uintptr_t start = reinterpret_cast<uintptr_t>(buf);
    uintptr_t end = start + len;
    __m128i t = load128(start);
    uintptr_t p = ZYVA_ALIGN_DOWN(start + 80, 16);
    uintptr_t e = ZYVA_ALIGN_DOWN(end, 16);

    while (likely(p <= e)) {
        if (unlikely(!_mm_testz_si128(t, t))) {
            return false;
        }
        t = or4_before128(p);
        p += 64;
    }
    t = _mm_or_si128(t, tail128(e, end));
    return _mm_testz_si128(t, t);
}

__attribute__((target("avx2"))) __m256i load256(uintptr_t addr)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(addr));
}

__attribute__((target("avx2"))) __m256i load256a(uintptr_t addr)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(addr));
}

__attribute__((target("avx2"))) __m256i or256(__m256i a, __m256i b)
{
    return _mm256_or_si256(a, b);
}

__attribute__((target("avx2"))) bool buffer_zero_avx2(const void *buf, size_t len)
{
    uintptr_t start = reinterpret_cast<uintptr_t>(buf);
    uintptr_t end = start + len;
    __m256i t = load256(start);
    uintptr_t p = ZYVA_ALIGN_DOWN(start + 160, 32);
    uintptr_t e = ZYVA_ALIGN_DOWN(end, 32);

    if (likely(p <= e)) {
        do {
            if (unlikely(!_mm256_testz_si256(t, t))) {
                return false;
            }
            t = or256(or256(load256a(p - 128), load256a(p - 96)),
                      or256(load256a(p - 64), load256a(p - 32)));
            p += 128;
        } while (p <= e);
        t = or256(t, or256(load256(end - 128), load256(end - 96)));
    } else {
        // Fewer than 160 bytes: the loop never ran, so cover bytes 32..63
        // and, past 128 bytes, the middle that the last 64 bytes miss.
        t = or256(t, load256(start + 32));
        if (len > 128) {
            t = or256(t, or256(load256(end - 128), load256(end - 96)));
        }
    }
    t = or256(t, or256(load256(end - 64), load256(end - 32)));
    return _mm256_testz_si256(t, t);
}

// Usable accelerations, the most preferred in the lowest bit.
enum : unsigned {
    ACCEL_AVX2 = 1,
    ACCEL_SSE4 = 2,
    ACCEL_SSE2 = 4,
};

struct AccelChoice {
    unsigned bit;
    AccelFn fn;
};

constexpr AccelChoice accel_choices[] = {
    {ACCEL_AVX2, buffer_zero_avx2},
    {ACCEL_SSE4, buffer_zero_sse4},
    {ACCEL_SSE2, buffer_zero_sse2},
};

// Written before main and by the self-test hook only; relaxed is enough
// because every routine gives the same answer.
std::atomic<AccelFn> buffer_accel{buffer_zero_int};
std::atomic<unsigned> accel_set{0};

void select_accel(unsigned set)
{
    for (const AccelChoice &c : accel_choices) {
        if (set & c.bit) {
            buffer_accel.store(c.fn, std::memory_order_relaxed);
            return;
        }
    }
    buffer_accel.store(buffer_zero_int, std::memory_order_relaxed);
}

unsigned host_accel_set(void)
{
    unsigned set = 0;
    uint32_t max = host_cpuid_max_leaf();
    if (max < 1) {
        return 0;
    }
    CpuidRegs l1 = host_cpuid(1, 0);
    if (l1.edx & CPUID_1_EDX_SSE2) {
        set |= ACCEL_SSE2;
    }
    if (l1.ecx & CPUID_1_ECX_SSE4_1) {
        set |= ACCEL_SSE4;
    }
    // AVX2 needs the OS to save the YMM state, which XCR0 tells; XGETBV
    // itself faults unless OSXSAVE is set.
    if ((l1.ecx & CPUID_1_ECX_OSXSAVE) && (l1.ecx & CPUID_1_ECX_AVX) && max >= 7) {
        uint64_t xcr0 = host_xgetbv(0);
        CpuidRegs l7 = host_cpuid(7, 0);
        if ((xcr0 & (XCR0_SSE | XCR0_YMM)) == (XCR0_SSE | XCR0_YMM) &&
            (l7.ebx & CPUID_7_0_EBX_AVX2)) {
            set |= ACCEL_AVX2;
        }
    }
    return set;
}

__attribute__((constructor)) void init_accel(void)
{
    unsigned set = host_accel_set();
    accel_set.store(set, std::memory_order_relaxed);
    select_accel(set);
}

} // namespace

bool test_buffer_is_zero_next_accel(void)
{
    unsigned set = accel_set.load(std::memory_order_relaxed);
    if (!set) {
        return false;
    }
    set &= set - 1;
    accel_set.store(set, std::memory_order_relaxed);
    select_accel(set);
    return true;
}

bool buffer_is_zero(const void *buf, size_t len)
{
    if (unlikely(len == 0)) {
        return true;
    }
    if (len < 64) {
        return buffer_zero_int(buf, len);
    }
    return buffer_accel.load(std::memory_order_relaxed)(buf, len);
}
