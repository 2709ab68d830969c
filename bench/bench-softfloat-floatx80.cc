// Extended-precision add, mul, div and sqrt: the software library against the
// host x87 on the same operands, 64-bit precision and round to nearest.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "fpu/softfloat.h"

namespace {

constexpr size_t count = 1024;

struct Operands {
    std::vector<Float80> soft_a, soft_b;
    std::vector<long double> host_a, host_b;

    Operands()
    {
        std::mt19937_64 rng(80);
        for (size_t i = 0; i < count; i++) {
            // Normal values of moderate size: the common case, no overflow.
            Float80 a = pack_float80(rng() & 1, 0x3fff + (int32_t)(rng() % 64) - 32,
                                     rng() | UINT64_C(0x8000000000000000));
            Float80 b = pack_float80(0, 0x3fff + (int32_t)(rng() % 64) - 32,
                                     rng() | UINT64_C(0x8000000000000000));
            soft_a.push_back(a);
            soft_b.push_back(b);
            host_a.push_back(to_host(a));
            host_b.push_back(to_host(b));
        }
    }

    static long double to_host(Float80 a)
    {
        long double x = 0;
        memcpy(&x, &a.significand, 8);
        memcpy(reinterpret_cast<char *>(&x) + 8, &a.sign_exponent, 2);
        return x;
    }
};

const Operands &operands()
{
    static const Operands ops;
    return ops;
}

FloatStatus full_precision()
{
    FloatStatus s{};
    s.extended_rounding_precision = 80;
    return s;
}

// The result may be a Float80, another format or a compare result.
template <auto Op> void soft_binary(benchmark::State &state)
{
    const Operands &ops = operands();
    FloatStatus s = full_precision();
    for (auto _ : state) {
        for (size_t i = 0; i < count; i++) {
            benchmark::DoNotOptimize(Op(ops.soft_a[i], ops.soft_b[i], &s));
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// The host operation runs on x87 registers; the asm statements keep the
// compiler from folding or dropping it without a trip through memory.
template <char Op> void host_binary(benchmark::State &state)
{
    const Operands &ops = operands();
    for (auto _ : state) {
        for (size_t i = 0; i < count; i++) {
            long double x = ops.host_a[i], y = ops.host_b[i], z;
            if constexpr (Op == '+') {
                asm volatile("fadd %2, %0" : "=t"(z) : "0"(x), "f"(y));
            } else if constexpr (Op == '*') {
                asm volatile("fmul %2, %0" : "=t"(z) : "0"(x), "f"(y));
            } else {
                asm volatile("fdiv %2, %0" : "=t"(z) : "0"(x), "f"(y));
            }
            asm volatile("" : : "f"(z));
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

template <auto Op> void soft_unary(benchmark::State &state)
{
    const Operands &ops = operands();
    FloatStatus s = full_precision();
    for (auto _ : state) {
        for (size_t i = 0; i < count; i++) {
            benchmark::DoNotOptimize(Op(ops.soft_b[i], &s));
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void host_sqrt(benchmark::State &state)
{
    const Operands &ops = operands();
    for (auto _ : state) {
        for (size_t i = 0; i < count; i++) {
            long double x = ops.host_b[i];
            asm volatile("fsqrt" : "+t"(x));
            asm volatile("" : : "f"(x));
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(soft_binary<float80_add>)->Name("float80_add/soft");
BENCHMARK(host_binary<'+'>)->Name("float80_add/x87");
BENCHMARK(soft_binary<float80_mul>)->Name("float80_mul/soft");
BENCHMARK(host_binary<'*'>)->Name("float80_mul/x87");
BENCHMARK(soft_binary<float80_div>)->Name("float80_div/soft");
BENCHMARK(host_binary<'/'>)->Name("float80_div/x87");
BENCHMARK(soft_unary<float80_sqrt>)->Name("float80_sqrt/soft");
BENCHMARK(host_sqrt)->Name("float80_sqrt/x87");
// The bit-level binary64 round-and-pack, and the compares.
BENCHMARK(soft_unary<float80_to_float64>)->Name("float80_to_float64/soft");
BENCHMARK(soft_binary<float80_lt>)->Name("float80_lt/soft");
BENCHMARK(soft_binary<float80_compare_quiet>)->Name("float80_compare_quiet/soft");

} // namespace
