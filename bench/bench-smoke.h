// Whether the program runs as the test build's smoke test (one short
// repetition of each benchmark, see scripts/bench-smoke.py), where a
// benchmark with a long set-up or a long run of its own takes a smaller
// shape of the same work.
#pragma once

#include <cstdint>
#include <cstdlib>

inline bool bench_smoke()
{
    const char *v = std::getenv("ZYVA_BENCH_SMOKE");
    return v && *v && *v != '0';
}

// A benchmark's own shortest run in seconds, or the smoke run's.
inline double bench_min_time(double seconds)
{
    return bench_smoke() ? 0.01 : seconds;
}

// A benchmark's own fixed count of iterations, or one in the smoke run.
inline int64_t bench_iterations(int64_t n)
{
    return bench_smoke() ? 1 : n;
}
