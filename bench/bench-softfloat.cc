// Software binary32/binary64 add, mul, div and sqrt against the host's SSE
// instructions on the same operands, in the same run: the ratio of the
// soft_ and host_ times per item is the figure to watch (add and mul should
// stay within 10x of the host).
//
// Each iteration runs a batch of independent operations over a table of
// normal operands, so both sides are measured by throughput with the same
// loop around them; the host operation is an asm statement so that the
// compiler can neither vectorise nor fold it.
#include "util/osdep.h"

#include <bit>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "fpu/softfloat.h"

namespace {

constexpr size_t kBatch = 1024;

template <typename T> struct Operands {
    std::vector<T> a, b;
};

template <typename T> const Operands<T> &operands()
{
    static const Operands<T> ops = [] {
        Operands<T> o;
        std::mt19937_64 rng(12345);
        std::uniform_real_distribution<double> d(0.5, 1000.0);
        for (size_t i = 0; i < kBatch; i++) {
            if constexpr (sizeof(T) == 4) {
                o.a.push_back(std::bit_cast<T>((float)d(rng)));
                o.b.push_back(std::bit_cast<T>((float)d(rng)));
            } else {
                o.a.push_back(std::bit_cast<T>(d(rng)));
                o.b.push_back(std::bit_cast<T>(d(rng)));
            }
        }
        return o;
    }();
    return ops;
}

template <typename T, T (*Op)(T, T, FloatStatus *)> void soft_binary(benchmark::State &state)
{
    const auto &o = operands<T>();
    FloatStatus s{};
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) {
            T r = Op(o.a[i], o.b[i], &s);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Op takes a T; its result may be of another format.
template <typename T, auto Op> void soft_unary(benchmark::State &state)
{
    const auto &o = operands<T>();
    FloatStatus s{};
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) {
            auto r = Op(o.a[i], &s);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

#define HOST_BENCH(NAME, INSN, T, F)                                                               \
    void NAME(benchmark::State &state)                                                             \
    {                                                                                              \
        const auto &o = operands<T>();                                                             \
        for (auto _ : state) {                                                                     \
            for (size_t i = 0; i < kBatch; i++) {                                                  \
                F x = std::bit_cast<F>(o.a[i]), y = std::bit_cast<F>(o.b[i]);                      \
                asm volatile(INSN " %[y], %[x]" : [x] "+x"(x) : [y] "x"(y));                       \
                benchmark::DoNotOptimize(x);                                                       \
            }                                                                                      \
        }                                                                                          \
        state.SetItemsProcessed(state.iterations() * kBatch);                                      \
    }

HOST_BENCH(host_add32, "addss", float32, float)
HOST_BENCH(host_mul32, "mulss", float32, float)
HOST_BENCH(host_div32, "divss", float32, float)
HOST_BENCH(host_sqrt32, "sqrtss", float32, float)
HOST_BENCH(host_add64, "addsd", float64, double)
HOST_BENCH(host_mul64, "mulsd", float64, double)
HOST_BENCH(host_div64, "divsd", float64, double)
HOST_BENCH(host_sqrt64, "sqrtsd", float64, double)
#undef HOST_BENCH

void soft_add32(benchmark::State &s)
{
    soft_binary<float32, float32_add>(s);
}
void soft_mul32(benchmark::State &s)
{
    soft_binary<float32, float32_mul>(s);
}
void soft_div32(benchmark::State &s)
{
    soft_binary<float32, float32_div>(s);
}
void soft_sqrt32(benchmark::State &s)
{
    soft_unary<float32, float32_sqrt>(s);
}
void soft_add64(benchmark::State &s)
{
    soft_binary<float64, float64_add>(s);
}
void soft_mul64(benchmark::State &s)
{
    soft_binary<float64, float64_mul>(s);
}
void soft_div64(benchmark::State &s)
{
    soft_binary<float64, float64_div>(s);
}
void soft_sqrt64(benchmark::State &s)
{
    soft_unary<float64, float64_sqrt>(s);
}
// Narrowing: the bit-level binary32 round-and-pack.
void soft_narrow64to32(benchmark::State &s)
{
    soft_unary<float64, float64_to_float32>(s);
}

BENCHMARK(host_add32);
BENCHMARK(soft_add32);
BENCHMARK(host_mul32);
BENCHMARK(soft_mul32);
BENCHMARK(host_div32);
BENCHMARK(soft_div32);
BENCHMARK(host_sqrt32);
BENCHMARK(soft_sqrt32);
BENCHMARK(host_add64);
BENCHMARK(soft_add64);
BENCHMARK(host_mul64);
BENCHMARK(soft_mul64);
BENCHMARK(host_div64);
BENCHMARK(soft_div64);
BENCHMARK(host_sqrt64);
BENCHMARK(soft_sqrt64);
BENCHMARK(soft_narrow64to32);

} // namespace
