// The human monitor's costs, each beside a floor measured in the same run:
//
// - BM_XpBytes: "xp /65536xb" into a collecting monitor (parse, physical
//   reads, formatting, CR LF output); BM_SnprintfBytes formats the same
//   bytes into the same line layout with snprintf alone.  Goal: within 2x.
// - BM_InfoMtreeFlat: "info mtree -f" over the x86 test machine with the
//   Xbox board's PCI side (its flash windows, PCI hole and bridges).
// - BM_PrintExpressions: 10000 "p" lines of decimal numbers through the
//   parser, the evaluator and the printer; BM_Strtoll reads the same
//   numbers with strtoll.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "monitor/hmp.h"
#include "monitor/monitor-internal.h"
#include "target/i386/x86-fixture.h"
#include "xbox-pci-side.h"
#include "zobject/zstring.h"

namespace {

constexpr uint32_t kDumpAddr = 0x100000;
constexpr int kDumpBytes = 65536;
constexpr int kExpressions = 10000;

// The x86 test machine with the Xbox board's PCI side, and a pattern at
// kDumpAddr.
X86Machine &machine()
{
    static X86Machine *m = [] {
        auto *mach = new X86Machine(4 << 20, "pentium3");
        zyva_mutex_lock_iothread();
        xbox_pci_side_init();
        zyva_mutex_unlock_iothread();
        for (int i = 0; i < kDumpBytes; i++) {
            mach->write8(kDumpAddr + i, uint8_t(i * 131 + 7));
        }
        return mach;
    }();
    return *m;
}

// A human monitor whose output is only collected, emptied after each line.
class Collecting {
public:
    Collecting() { monitor_data_init(&mon_, true, false); }
    ~Collecting() { monitor_data_destroy(&mon_); }
    // Runs the line; the length of what it printed.
    size_t run(const char *line)
    {
        handle_hmp_command(&mon_, line);
        const size_t len = zstring_get_length(mon_.outbuf);
        zobject_unref(mon_.outbuf);
        mon_.outbuf = zstring_new();
        return len;
    }

private:
    Monitor mon_;
};

void BM_XpBytes(benchmark::State &state)
{
    machine();
    Collecting mon;
    const std::string line = "xp /" + std::to_string(kDumpBytes) + "xb 0x100000";
    size_t out = 0;
    for (auto _ : state) {
        out = mon.run(line.c_str());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kDumpBytes);
    state.counters["output_bytes"] = double(out);
}
BENCHMARK(BM_XpBytes)->Unit(benchmark::kMicrosecond);

void BM_SnprintfBytes(benchmark::State &state)
{
    X86Machine &m = machine();
    const uint8_t *bytes = m.ram() + kDumpAddr;
    std::string out;
    out.reserve(size_t(kDumpBytes) * 6);
    for (auto _ : state) {
        out.clear();
        char buf[32];
        for (int i = 0; i < kDumpBytes; i += 8) {
            out.append(buf, size_t(snprintf(buf, sizeof(buf), "%016x:", kDumpAddr + i)));
            for (int j = 0; j < 8; j++) {
                out.append(buf, size_t(snprintf(buf, sizeof(buf), " 0x%02x", bytes[i + j])));
            }
            out.append("\r\n");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kDumpBytes);
    state.counters["output_bytes"] = double(out.size());
}
BENCHMARK(BM_SnprintfBytes)->Unit(benchmark::kMicrosecond);

void BM_InfoMtreeFlat(benchmark::State &state)
{
    machine();
    Collecting mon;
    size_t out = 0;
    for (auto _ : state) {
        out = mon.run("info mtree -f");
        benchmark::DoNotOptimize(out);
    }
    state.counters["output_bytes"] = double(out);
}
BENCHMARK(BM_InfoMtreeFlat)->Unit(benchmark::kMicrosecond);

std::vector<std::string> numbers()
{
    std::vector<std::string> n;
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < kExpressions; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        n.push_back(std::to_string(int64_t(x >> 1)));
    }
    return n;
}

void BM_PrintExpressions(benchmark::State &state)
{
    const std::vector<std::string> n = numbers();
    std::vector<std::string> lines;
    for (const std::string &s : n) {
        lines.push_back("p/d " + s);
    }
    Collecting mon;
    for (auto _ : state) {
        size_t out = 0;
        for (const std::string &line : lines) {
            out += mon.run(line.c_str());
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kExpressions);
}
BENCHMARK(BM_PrintExpressions)->Unit(benchmark::kMicrosecond);

void BM_Strtoll(benchmark::State &state)
{
    const std::vector<std::string> n = numbers();
    for (auto _ : state) {
        // Wraps as the monitor's own arithmetic does, without overflow.
        uint64_t sum = 0;
        for (const std::string &s : n) {
            sum += uint64_t(strtoll(s.c_str(), nullptr, 0));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kExpressions);
}
BENCHMARK(BM_Strtoll)->Unit(benchmark::kMicrosecond);

} // namespace
