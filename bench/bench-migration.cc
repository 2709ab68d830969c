// Live migration, each beside its baseline in the same run:
// - 1 GiB of random guest RAM through the "ram" handler's sending side, a
//   socketpair and its loading side in another thread, beside write() and
//   read() of the same bytes over the same socketpair (goal: 70 %);
// - XBZRLE encoding of pages with 1 % of their bytes changed, beside
//   memcmp of the same pairs;
// - the compression workers (4 threads) through the sending side, beside
//   compress2 of the same pages in one thread.
//
// Source and destination are one process, so the loader finds the sent
// block by its name and writes the bytes it already holds back into it.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "exec/memory.h"
#include "exec/ramblock.h"
#include "io/channel-socket.h"
#include "migration/migration.h"
#include "migration/ram.h"
#include "migration/register.h"
#include "migration/savevm-registry.h"
#include "migration/xbzrle.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file-channel.h"
#include "migration/zyva-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"
#include "zobject/zobject.h"

namespace {

constexpr uint64_t PAGE = RAM_PAGE_SIZE;
constexpr uint64_t MIGRATE_SIZE = uint64_t(1) << 30;
// Pages of the XBZRLE and compression sets: 64 MiB, beyond the caches.
constexpr size_t SET_PAGES = 16384;
constexpr int COMPRESS_THREADS = 4;
constexpr int COMPRESS_LEVEL = 1;

SaveStateEntry *ram_handler()
{
    static SaveStateEntry *se = [] {
        module_call_init(MODULE_INIT_ZOM);
        migration_object_init();
        ram_migration_init();
        for (SaveStateEntry *e = savevm_state.handlers.first; e; e = e->entry.next) {
            if (!strcmp(e->idstr, "ram")) {
                return e;
            }
        }
        return static_cast<SaveStateEntry *>(nullptr);
    }();
    return se;
}

void set_compress(bool on)
{
    MigrationState *ms = migration_get_current();
    for (bool &cap : ms->enabled_capabilities) {
        cap = false;
    }
    ms->enabled_capabilities[MIGRATION_CAPABILITY_COMPRESS] = on;
    ms->parameters.compress_threads = COMPRESS_THREADS;
    ms->parameters.decompress_threads = COMPRESS_THREADS;
    ms->parameters.compress_level = COMPRESS_LEVEL;
}

// One RAM block of guest memory, the only one in the list while it lives.
class GuestRam {
public:
    GuestRam(const char *name, uint64_t size)
    {
        memory_region_init(&mr_, nullptr, name, size);
        rb_ = ram_block_alloc_fixed(size, false, &mr_, &error_abort);
        ram_block_set_idstr(rb_, name, nullptr);
    }
    ~GuestRam()
    {
        ram_block_free(rb_);
        BigLockIfNeeded lock;
        object_unparent(OBJECT(&mr_));
    }
    uint8_t *host() const { return rb_->host; }
    uint64_t size() const { return rb_->used_length; }

private:
    MemoryRegion mr_{};
    RAMBlock *rb_;
};

// splitmix64: fast enough that making 1 GiB costs little beside a run.
void fill_random(uint8_t *p, size_t len, uint64_t seed)
{
    uint64_t x = seed;
    for (size_t i = 0; i + 8 <= len; i += 8) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        memcpy(p + i, &z, 8);
    }
}

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Made for each run of a benchmark: a block left in the list would be
// migrated by the next.
std::unique_ptr<GuestRam> random_ram()
{
    ram_handler();
    auto ram = std::make_unique<GuestRam>("bench-ram", MIGRATE_SIZE);
    fill_random(ram->host(), MIGRATE_SIZE, 1);
    return ram;
}

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) < 0) {
            fd[0] = fd[1] = -1;
        }
    }
    ~SocketPair()
    {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
};

// A section marker before each handler call, as the saved-state stream
// has, so that the loader knows when to stop.
constexpr int SECTION = 1;
constexpr int END = 0;

// Setup, iterations until no page is dirty, completion and clean-up, into
// f: the first error.
int save_all(SaveStateEntry *se, ZYVAFile *f)
{
    zyva_file_put_byte(f, SECTION);
    int ret = se->ops->save_setup(f, se->opaque);
    while (ret == 0) {
        zyva_file_put_byte(f, SECTION);
        ret = se->ops->save_live_iterate(f, se->opaque);
    }
    if (ret > 0) {
        zyva_file_put_byte(f, SECTION);
        ret = se->ops->save_live_complete_precopy(f, se->opaque);
    }
    se->ops->save_cleanup(se->opaque);
    zyva_file_put_byte(f, END);
    zyva_file_flush(f);
    return ret < 0 ? ret : zyva_file_get_error(f);
}

int load_all(SaveStateEntry *se, ZYVAFile *f)
{
    int ret = se->ops->load_setup(f, se->opaque);
    while (!ret && zyva_file_get_byte(f) == SECTION) {
        ret = se->ops->load_state(f, se->opaque, RAM_SAVE_VERSION);
    }
    se->ops->load_cleanup(se->opaque);
    return ret ? ret : zyva_file_get_error(f);
}

// A channel on a copy of fd, or null.
ZIOChannel *channel_of(int fd)
{
    int copy = dup(fd);
    if (copy < 0) {
        return nullptr;
    }
    Error *err = nullptr;
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(copy, &err);
    if (!sioc) {
        error_free(err);
        close(copy);
        return nullptr;
    }
    return ZIO_CHANNEL(sioc);
}

void BM_MigrateRamOverSocketpair(benchmark::State &state)
{
    SaveStateEntry *se = ram_handler();
    std::unique_ptr<GuestRam> ram = random_ram();
    set_compress(false);
    double reader_cpu = 0;
    for (auto _ : state) {
        SocketPair sp;
        if (sp.fd[0] < 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        ZIOChannel *out_ioc = channel_of(sp.fd[0]);
        ZIOChannel *in_ioc = channel_of(sp.fd[1]);
        if (!out_ioc || !in_ioc) {
            if (out_ioc) {
                object_unref(OBJECT(out_ioc));
            }
            if (in_ioc) {
                object_unref(OBJECT(in_ioc));
            }
            state.SkipWithError("no socket channel");
            return;
        }
        ZYVAFile *out = zyva_file_open_channel_output(out_ioc);
        ZYVAFile *in = zyva_file_open_channel_input(in_ioc);
        int load_ret = 0;
        std::thread loader([&] {
            rcu_register_thread();
            double t0 = thread_cpu_seconds();
            load_ret = load_all(se, in);
            reader_cpu += thread_cpu_seconds() - t0;
            rcu_unregister_thread();
        });
        int save_ret = save_all(se, out);
        loader.join();
        // Every byte of RAM went through the loader.
        const bool all_read = uint64_t(zyva_file_tell(in)) > ram->size();
        zyva_file_close(out);
        zyva_file_close(in);
        object_unref(OBJECT(out_ioc));
        object_unref(OBJECT(in_ioc));
        if (save_ret || load_ret || !all_read) {
            state.SkipWithError("migration failed");
            return;
        }
    }
    state.counters["reader_cpu_ms"] = reader_cpu * 1000 / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * ram->size()));
}
BENCHMARK(BM_MigrateRamOverSocketpair)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes with nothing between the memory and the socket: large
// writes from the block, reads straight back into it.
void BM_SocketpairWriteReadBaseline(benchmark::State &state)
{
    std::unique_ptr<GuestRam> ram = random_ram();
    uint8_t *p = ram->host();
    const size_t size = ram->size();
    double reader_cpu = 0;
    for (auto _ : state) {
        SocketPair sp;
        if (sp.fd[0] < 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        bool read_ok = true;
        std::thread reader([&] {
            double t0 = thread_cpu_seconds();
            for (size_t done = 0; done < size;) {
                ssize_t n = read(sp.fd[1], p + done, size - done);
                if (n <= 0) {
                    read_ok = false;
                    break;
                }
                done += size_t(n);
            }
            reader_cpu += thread_cpu_seconds() - t0;
        });
        bool write_ok = true;
        for (size_t done = 0; done < size;) {
            ssize_t n = write(sp.fd[0], p + done, size - done);
            if (n <= 0) {
                write_ok = false;
                break;
            }
            done += size_t(n);
        }
        if (!write_ok) {
            shutdown(sp.fd[0], SHUT_WR);
        }
        reader.join();
        if (!write_ok || !read_ok) {
            state.SkipWithError("socketpair transfer failed");
            return;
        }
    }
    state.counters["reader_cpu_ms"] = reader_cpu * 1000 / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}
BENCHMARK(BM_SocketpairWriteReadBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pairs of pages, the new one with 1 % of its bytes (41) changed at
// random places; and a copy of the new pages.
struct PagePairs {
    std::vector<uint8_t> old_pages;
    std::vector<uint8_t> new_pages;
    std::vector<uint8_t> new_copy;
};

const PagePairs &one_percent_changed()
{
    static PagePairs pairs = [] {
        PagePairs p;
        p.old_pages.resize(SET_PAGES * PAGE);
        fill_random(p.old_pages.data(), p.old_pages.size(), 2);
        p.new_pages = p.old_pages;
        std::mt19937 rng(3);
        for (size_t i = 0; i < SET_PAGES; i++) {
            for (uint64_t k = 0; k < PAGE / 100; k++) {
                p.new_pages[i * PAGE + rng() % PAGE] ^= uint8_t(1 + rng() % 255);
            }
        }
        p.new_copy = p.new_pages;
        return p;
    }();
    return pairs;
}

void BM_XbzrleEncodeOnePercent(benchmark::State &state)
{
    const PagePairs &p = one_percent_changed();
    std::vector<uint8_t> dst(PAGE);
    int64_t encoded = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < SET_PAGES; i++) {
            int len =
                xbzrle_encode_buffer(p.old_pages.data() + i * PAGE, p.new_pages.data() + i * PAGE,
                                     int(PAGE), dst.data(), int(PAGE));
            benchmark::DoNotOptimize(len);
            encoded += len;
        }
    }
    state.counters["encoded_bytes_per_page"] =
        double(encoded) / double(int64_t(state.iterations()) * int64_t(SET_PAGES));
    state.SetBytesProcessed(int64_t(state.iterations() * SET_PAGES * PAGE));
}
BENCHMARK(BM_XbzrleEncodeOnePercent)->Unit(benchmark::kMillisecond);

void BM_MemcmpPagesBaseline(benchmark::State &state)
{
    const PagePairs &p = one_percent_changed();
    for (auto _ : state) {
        for (size_t i = 0; i < SET_PAGES; i++) {
            int r = memcmp(p.old_pages.data() + i * PAGE, p.new_pages.data() + i * PAGE, PAGE);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * SET_PAGES * PAGE));
}
BENCHMARK(BM_MemcmpPagesBaseline)->Unit(benchmark::kMillisecond);

// memcmp stops at the first difference, a hundred bytes into a page on
// average; the encoder reads both pages to their ends.  The same pages
// against their copies: memcmp reading the whole of both.
void BM_MemcmpWholePagesBaseline(benchmark::State &state)
{
    const PagePairs &p = one_percent_changed();
    for (auto _ : state) {
        for (size_t i = 0; i < SET_PAGES; i++) {
            int r = memcmp(p.new_copy.data() + i * PAGE, p.new_pages.data() + i * PAGE, PAGE);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * SET_PAGES * PAGE));
}
BENCHMARK(BM_MemcmpWholePagesBaseline)->Unit(benchmark::kMillisecond);

// Pages that zlib shrinks to about half: each 8-byte word a random byte
// repeated, except every fourth, which is random.
std::unique_ptr<GuestRam> compressible_ram()
{
    ram_handler();
    auto ram = std::make_unique<GuestRam>("bench-compress", SET_PAGES * PAGE);
    std::mt19937_64 rng(4);
    uint8_t *p = ram->host();
    for (size_t i = 0; i < ram->size(); i += 8) {
        uint64_t v = rng();
        if ((i / 8) % 4) {
            v = (v & 0xff) * 0x0101010101010101ull;
        }
        memcpy(p + i, &v, 8);
    }
    return ram;
}

void BM_CompressThreadsSave(benchmark::State &state)
{
    SaveStateEntry *se = ram_handler();
    std::unique_ptr<GuestRam> ram = compressible_ram();
    set_compress(true);
    int64_t wire = 0;
    for (auto _ : state) {
        GByteArray *arr = g_byte_array_sized_new(guint(ram->size() / 2 + (1 << 20)));
        ZYVAFile *f = zyva_file_new_output_buffer(arr);
        int ret = save_all(se, f);
        wire += arr->len;
        zyva_file_close(f);
        g_byte_array_free(arr, TRUE);
        if (ret) {
            state.SkipWithError("save failed");
            break;
        }
    }
    set_compress(false);
    state.counters["wire_bytes_per_page"] =
        double(wire) / double(int64_t(state.iterations()) * int64_t(SET_PAGES));
    state.SetBytesProcessed(int64_t(state.iterations() * ram->size()));
}
BENCHMARK(BM_CompressThreadsSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Compress2OneThreadBaseline(benchmark::State &state)
{
    std::unique_ptr<GuestRam> ram = compressible_ram();
    std::vector<uint8_t> out(compressBound(PAGE));
    int64_t wire = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < SET_PAGES; i++) {
            uLongf len = uLongf(out.size());
            if (compress2(out.data(), &len, ram->host() + i * PAGE, PAGE, COMPRESS_LEVEL) != Z_OK) {
                state.SkipWithError("compress2 failed");
                return;
            }
            wire += int64_t(len);
        }
    }
    state.counters["wire_bytes_per_page"] =
        double(wire) / double(int64_t(state.iterations()) * int64_t(SET_PAGES));
    state.SetBytesProcessed(int64_t(state.iterations() * ram->size()));
}
BENCHMARK(BM_Compress2OneThreadBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
