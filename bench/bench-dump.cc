// Guest memory dumps of 64 MiB of RAM on the x86 tests' machine, each beside
// its floor in the same run:
//   ElfDump        dump-guest-memory to an ELF core file, beside
//   WritePages     write(2) of the same RAM in 4 KiB pieces to a file in the
//                  same directory (goal: the dump at 90% of its speed)
//   KdumpZlib      the kdump-zlib stream, beside
//   CompressPages  compress2 at level 1 of the same pages alone
// Counters: bytes_per_second of guest RAM.  Half the pages hold words that
// zlib shrinks, a quarter random bytes it cannot, a quarter zeros.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <random>
#include <string>
#include <zlib.h>

#include "target/i386/x86-fixture.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"

namespace {

constexpr uint32_t RAM = 64u << 20;
constexpr size_t PAGE = 4096;

X86Machine &machine()
{
    static X86Machine *m = [] {
        auto *mm = new X86Machine(RAM);
        std::mt19937 rng(1);
        for (size_t p = 0; p < RAM / PAGE; p++) {
            uint8_t *page = mm->ram() + p * PAGE;
            switch (p % 4) {
            case 0:
            case 1:
                for (size_t i = 0; i < PAGE; i += 4) {
                    const uint32_t w = uint32_t(p * 0x10 + (i & 0xff));
                    memcpy(page + i, &w, 4);
                }
                break;
            case 2:
                for (size_t i = 0; i < PAGE; i++) {
                    page[i] = uint8_t(rng());
                }
                break;
            default:
                break;
            }
        }
        return mm;
    }();
    return *m;
}

std::string dump_path()
{
    return std::string(g_get_tmp_dir()) + "/zyva-bench-dump." + std::to_string(getpid());
}

void dump(benchmark::State &state, DumpGuestMemoryFormat format)
{
    machine();
    const std::string path = dump_path();
    const std::string protocol = "file:" + path;
    for (auto _ : state) {
        unlink(path.c_str());
        Error *err = nullptr;
        zmp_dump_guest_memory(false, protocol.c_str(), false, false, false, 0, false, 0, true,
                              format, &err);
        if (err) {
            state.SkipWithError(error_get_message(err));
            error_free(err);
            break;
        }
    }
    struct stat st {};
    stat(path.c_str(), &st);
    state.counters["file_bytes"] = double(st.st_size);
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * RAM);
}

void ElfDump(benchmark::State &state)
{
    dump(state, DUMP_GUEST_MEMORY_FORMAT_ELF);
}
BENCHMARK(ElfDump)->Unit(benchmark::kMillisecond)->UseRealTime();

void WritePages(benchmark::State &state)
{
    const uint8_t *ram = machine().ram();
    const std::string path = dump_path();
    for (auto _ : state) {
        unlink(path.c_str());
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0400);
        for (size_t off = 0; off < RAM; off += PAGE) {
            if (write(fd, ram + off, PAGE) != ssize_t(PAGE)) {
                state.SkipWithError("write");
                break;
            }
        }
        close(fd);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * RAM);
}
BENCHMARK(WritePages)->Unit(benchmark::kMillisecond)->UseRealTime();

void KdumpZlib(benchmark::State &state)
{
    dump(state, DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB);
}
BENCHMARK(KdumpZlib)->Unit(benchmark::kMillisecond)->UseRealTime();

void CompressPages(benchmark::State &state)
{
    const uint8_t *ram = machine().ram();
    std::vector<uint8_t> out(compressBound(PAGE));
    for (auto _ : state) {
        for (size_t off = 0; off < RAM; off += PAGE) {
            uLongf len = uLongf(out.size());
            compress2(out.data(), &len, ram + off, PAGE, Z_BEST_SPEED);
            benchmark::DoNotOptimize(len);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * RAM);
}
BENCHMARK(CompressPages)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
