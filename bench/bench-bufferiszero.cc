// buffer_is_zero on in-cache zero buffers, against memcmp with a zero page.
#include "util/osdep.h"

#include "util/buffer-is-zero.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

void BM_buffer_is_zero(benchmark::State &state)
{
    size_t len = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> buf(len, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buf.data());
        bool zero = buffer_is_zero(buf.data(), len);
        benchmark::DoNotOptimize(zero);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// The obvious alternative: compare chunk by chunk with a zeroed page.
void BM_memcmp_zero_page(benchmark::State &state)
{
    size_t len = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> buf(len, 0);
    static const unsigned char zero_page[4096] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(buf.data());
        bool zero = true;
        for (size_t off = 0; off < len && zero; off += sizeof(zero_page)) {
            size_t n = std::min(sizeof(zero_page), len - off);
            zero = memcmp(buf.data() + off, zero_page, n) == 0;
        }
        benchmark::DoNotOptimize(zero);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

} // namespace

BENCHMARK(BM_buffer_is_zero)->Arg(4096)->Arg(64 << 10);
BENCHMARK(BM_memcmp_zero_page)->Arg(4096)->Arg(64 << 10);
