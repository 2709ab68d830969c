// What the multiplexer costs per byte: a front end's output and a front
// end's input through a multiplexer over a null device, beside the same
// front end bound to the null device directly.  Input arrives the way the
// gated input watch delivers it: each pass asks the front end how much it
// takes and hands over that much (the multiplexer asks for one byte at a
// time while its ring has room, a plain front end for up to 4 KiB).
#include "util/osdep.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "chardev/char-fe.h"
#include "chardev/char-mux.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// A front end that takes everything and counts it.
struct Sink {
    CharFrontEnd fe{};
    size_t received = 0;

    static int can_read(void *) { return 4096; }
    static void read(void *opaque, const uint8_t *, int size)
    {
        static_cast<Sink *>(opaque)->received += static_cast<size_t>(size);
    }
};

enum class Path { Direct, Mux, MuxStamped };

struct Setup {
    Chardev *below = nullptr;
    Chardev *target = nullptr;
    Sink sink;

    explicit Setup(Path path)
    {
        static std::once_flag once;
        std::call_once(once, [] { module_call_init(MODULE_INIT_ZOM); });
        machine_init_done = true;
        below = zyva_chardev_new("bench-null", TYPE_CHARDEV_NULL, nullptr, &error_abort);
        target = below;
        if (path != Path::Direct) {
            ChardevMux opts{};
            opts.chardev = const_cast<char *>("bench-null");
            ChardevBackend backend{};
            backend.type = CHARDEV_BACKEND_KIND_MUX;
            backend.u.mux.data = &opts;
            target = zyva_chardev_new("bench-mux", TYPE_CHARDEV_MUX, &backend, &error_abort);
            if (path == Path::MuxStamped) {
                MUX_CHARDEV(target)->timestamps = 1;
            }
        }
        zyva_chr_fe_init(&sink.fe, target, &error_abort);
        zyva_chr_fe_set_handlers(&sink.fe, Sink::can_read, Sink::read, nullptr, nullptr, &sink,
                                 nullptr, true);
    }

    ~Setup()
    {
        zyva_chr_fe_deinit(&sink.fe, false);
        zyva_chr_cleanup();
    }
};

void BM_Output(benchmark::State &state, Path path)
{
    Setup s(path);
    const std::vector<uint8_t> line(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            zyva_chr_fe_write_all(&s.sink.fe, line.data(), static_cast<int>(line.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Input(benchmark::State &state, Path path)
{
    Setup s(path);
    const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        size_t done = 0;
        while (done < data.size()) {
            const int room = zyva_chr_be_can_write(s.below);
            const size_t n = std::min(data.size() - done, static_cast<size_t>(room));
            zyva_chr_be_write(s.below, data.data() + done, static_cast<int>(n));
            done += n;
        }
    }
    benchmark::DoNotOptimize(s.sink.received);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(BM_Output, direct, Path::Direct)->Arg(1)->Arg(64)->Arg(4096);
BENCHMARK_CAPTURE(BM_Output, mux, Path::Mux)->Arg(1)->Arg(64)->Arg(4096);
BENCHMARK_CAPTURE(BM_Output, mux_timestamps, Path::MuxStamped)->Arg(64)->Arg(4096);
BENCHMARK_CAPTURE(BM_Input, direct, Path::Direct)->Arg(64)->Arg(4096);
BENCHMARK_CAPTURE(BM_Input, mux, Path::Mux)->Arg(64)->Arg(4096);

} // namespace
