// Reading cloop blocks and dmg zlib chunks through the block layer beside
// plain zlib inflate of the same stored data, in the same run: 64 MiB of
// text-like data in 64 KiB blocks (cloop) and 128-sector chunks (dmg),
// read sequentially 1 MiB at a time.  Goal: at least 90 % of plain
// inflate.
//
// The images live in $BENCH_DIR, else /tmp.
#include "util/osdep.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/oslib.h"
#include "zobject/zdict.h"

namespace {

// SIZE is a multiple of CHUNK and CHUNK of BLOCK, which the loops below rely on: the data splits
// into 1024 blocks, 16 to a read, and wraps after 64 reads with no short read at the end.
constexpr size_t SIZE = 64 << 20;
constexpr size_t BLOCK = 64 << 10;
constexpr int CHUNK = 1 << 20;

void init_once()
{
    // The benchmark library may call a benchmark function several times, so the static keeps this
    // setup to one run per process.
    static bool done = [] {
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        return true;
    }();
    (void)done;
}

std::string path(const char *name)
{
    // An empty BENCH_DIR counts as unset.
    const char *d = getenv("BENCH_DIR");
    return std::string(d && *d ? d : "/tmp") + "/zyva-bench-" + name;
}

void put_be32(std::string &s, uint32_t v)
{
    // Most significant byte first: 0x80000005 is appended as 80 00 00 05.
    for (int i = 3; i >= 0; i--) {
        s.push_back(char(v >> (8 * i)));
    }
}
void put_be64(std::string &s, uint64_t v)
{
    put_be32(s, uint32_t(v >> 32));
    put_be32(s, uint32_t(v));
}

// The blocks of the data, each deflated with a zlib header.
const std::vector<std::string> &blocks()
{
    // Built on first use and then kept, so both image writers and the plain inflate work on
    // identical compressed bytes. Callers fetch it before their timed loop.
    static std::vector<std::string> list = [] {
        std::vector<std::string> v;
        std::string text;
        uint32_t x = 1;
        while (text.size() < SIZE) {
            // A fixed seed makes the text the same in every run; the first step gives x =
            // 1103527590, hence "word838" and a newline.
            x = x * 1103515245 + 12345;
            text += "word" + std::to_string((x >> 16) % 1000) + (x & 0x100 ? " " : "\n");
        }
        // The last word may run past SIZE; trimming keeps the final block exactly BLOCK long.
        text.resize(SIZE);
        for (size_t off = 0; off < SIZE; off += BLOCK) {
            // n goes in as the output capacity and comes back as the compressed length, to which
            // out is then cut.
            uLongf n = compressBound(BLOCK);
            std::string out(n, '\0');
            compress(reinterpret_cast<Bytef *>(out.data()), &n,
                     reinterpret_cast<const Bytef *>(text.data() + off), BLOCK);
            out.resize(n);
            v.push_back(out);
        }
        return v;
    }();
    return list;
}

void write_file(const std::string &p, const std::string &data)
{
    FILE *f = fopen(p.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
        abort();
    }
    fclose(f);
}

void make_cloop()
{
    const auto &b = blocks();
    std::string out = "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 "
                      "/dev/cloop $1\n";
    out.resize(128, '\0');
    put_be32(out, BLOCK);
    put_be32(out, uint32_t(b.size()));
    // The offset table follows the 128-byte preamble and two 32-bit fields, and has one entry more
    // than there are blocks: with 1024 blocks the data starts at 136 + 8 * 1025 = 8336.
    uint64_t off = 136 + 8 * (b.size() + 1);
    for (const auto &blk : b) {
        put_be64(out, off);
        off += blk.size();
    }
    // The extra entry marks the end of the last block, so each block's length is the difference of
    // two neighbouring offsets.
    put_be64(out, off);
    for (const auto &blk : b) {
        out += blk;
    }
    write_file(path("image.cloop"), out);
}

void make_dmg()
{
    const auto &b = blocks();
    std::string out;
    for (const auto &blk : b) {
        out += blk;
    }
    std::string mish = "mish";
    mish.resize(204, '\0');
    // The compressed data opens the file, so chunk offsets count from 0.
    uint64_t off = 0;
    for (size_t i = 0; i < b.size(); i++) {
        // Each chunk entry takes 40 bytes: type (zlib), a zero word, first sector, sector count,
        // file offset and compressed length. Chunk 2 starts at sector 256.
        put_be32(mish, 0x80000005);
        put_be32(mish, 0);
        put_be64(mish, i * (BLOCK / 512));
        put_be64(mish, BLOCK / 512);
        put_be64(mish, off);
        put_be64(mish, b[i].size());
        off += b[i].size();
    }
    uint64_t rsrc_off = out.size();
    std::string fork;
    // Four words precede the resource data, hence the offset 16. The data is a length word plus
    // the mish block, which is why the total adds 4.
    put_be32(fork, 16);
    put_be32(fork, 0);
    put_be32(fork, uint32_t(4 + mish.size()));
    put_be32(fork, 0);
    put_be32(fork, uint32_t(mish.size()));
    fork += mish;
    out += fork;
    // The 512-byte trailer must come last; the resizes zero-fill up to the fixed positions of the
    // fork's offset and length and of the sector count.
    std::string koly = "koly";
    koly.resize(0x28, '\0');
    put_be64(koly, rsrc_off);
    put_be64(koly, fork.size());
    koly.resize(0x1EC, '\0');
    put_be64(koly, SIZE / 512);
    koly.resize(512, '\0');
    out += koly;
    write_file(path("image.dmg"), out);
}

void BM_inflate(benchmark::State &state)
{
    const auto &b = blocks();
    std::vector<uint8_t> buf(BLOCK);
    size_t i = 0;
    for (auto _ : state) {
        // One 1 MiB request's worth of blocks.
        for (int k = 0; k < CHUNK / int(BLOCK); k++) {
            uLongf n = BLOCK;
            // i runs on across iterations, so successive rounds walk through all the blocks and
            // wrap, as the sequential reads do.
            const std::string &c = b[i++ % b.size()];
            if (uncompress(buf.data(), &n, reinterpret_cast<const Bytef *>(c.data()),
                           uLong(c.size())) != Z_OK) {
                abort();
            }
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK);
}

// fmt picks the image writer and also serves as driver name and file suffix. The image is written
// before the timed loop and removed afterwards.
void BM_format(benchmark::State &state, const char *fmt)
{
    init_once();
    std::string p = path((std::string("image.") + fmt).c_str());
    if (!strcmp(fmt, "cloop")) {
        make_cloop();
    } else {
        make_dmg();
    }
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", fmt);
    zdict_put_str(options, "read-only", "on");
    zdict_put_str(options, "file.driver", "file");
    zdict_put_str(options, "file.filename", p.c_str());
    BlockBackend *blk = blk_new_open(nullptr, nullptr, options, 0, &error_abort);
    auto *buf = static_cast<uint8_t *>(zyva_memalign(4096, CHUNK));
    int64_t off = 0;
    for (auto _ : state) {
        if (blk_pread(blk, off, buf, CHUNK) < 0) {
            abort();
        }
        off = (off + CHUNK) % int64_t(SIZE);
    }
    // Counts uncompressed bytes, as BM_inflate does, so the two rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK);
    zyva_vfree(buf);
    blk_unref(blk);
    unlink(p.c_str());
}

BENCHMARK(BM_inflate);
BENCHMARK_CAPTURE(BM_format, cloop, "cloop");
BENCHMARK_CAPTURE(BM_format, dmg, "dmg");

} // namespace

BENCHMARK_MAIN();
