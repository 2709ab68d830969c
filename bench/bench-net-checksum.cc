// net_checksum_calculate over full-size TCP/IPv4 frames beside memcpy of
// the same frames in the same run (goal: within 5x of memcpy's time).
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "net/checksum.h"

namespace {

constexpr size_t kFrame = 1514;
constexpr size_t kFrames = 64;

// kFrames untagged TCP/IPv4 frames of 1514 bytes with varied payloads.
std::vector<uint8_t> make_frames()
{
    std::vector<uint8_t> all(kFrame * kFrames);
    for (size_t i = 0; i < kFrames; i++) {
        uint8_t *f = &all[i * kFrame];
        for (size_t j = 0; j < kFrame; j++) {
            f[j] = uint8_t(i * 31 + j * 7);
        }
        f[12] = 0x08;
        f[13] = 0x00;
        uint8_t *ip = f + ETH_HLEN;
        ip[0] = 0x45;
        const size_t ip_len = kFrame - ETH_HLEN;
        ip[2] = uint8_t(ip_len >> 8);
        ip[3] = uint8_t(ip_len);
        ip[9] = IP_PROTO_TCP;
        ip[ETH_HLEN - 2 + 20 + 12] = 0x50; // TCP data offset 5
    }
    return all;
}

void BM_ChecksumCalculate(benchmark::State &state)
{
    std::vector<uint8_t> frames = make_frames();
    for (auto _ : state) {
        for (size_t i = 0; i < kFrames; i++) {
            net_checksum_calculate(&frames[i * kFrame], kFrame);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFrame * kFrames));
}
BENCHMARK(BM_ChecksumCalculate);

// The floor: one copy of the same frames.
void BM_MemcpyFrames(benchmark::State &state)
{
    std::vector<uint8_t> frames = make_frames();
    std::vector<uint8_t> copy(frames.size());
    for (auto _ : state) {
        for (size_t i = 0; i < kFrames; i++) {
            memcpy(&copy[i * kFrame], &frames[i * kFrame], kFrame);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFrame * kFrames));
}
BENCHMARK(BM_MemcpyFrames);

} // namespace

BENCHMARK_MAIN();
