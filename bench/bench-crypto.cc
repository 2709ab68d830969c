// AES-256-XTS through the block encryption layer (512-byte sectors, a
// plain64 IV each) beside nettle's own xts_aes256 and libcrypto's EVP
// aes-256-xts over the same 1 MiB in the same run.  The baseline,
// BM_LibcryptoXtsAes256, is libcrypto's XTS with nothing but an update per
// 512-byte sector on a context set up once, which is what `openssl speed
// -evp aes-256-xts -bytes 512` measures (it sets its IV once too); the same
// with the IV set through EVP_CipherInit_ex before every sector, as a
// per-sector tweak needs it, is the row after it.  Then the luks driver's
// 1 MiB sequential reads beside raw reads of the same file, from one caller
// and from 16 coroutines with a read each in flight; the goal is half of the
// baseline at both depths.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <nettle/xts.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "crypto/block.h"
#include "crypto/secret.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zobject/zdict.h"
#include "zom/object-interfaces.h"

namespace {

constexpr size_t BUF_SIZE = 1 << 20;
constexpr int64_t FILE_SIZE = 64 << 20;

void init_once()
{
    static bool done = [] {
        module_call_init(MODULE_INIT_ZOM);
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "pw", &error_abort,
                              "data", "benchmark", nullptr);
        return true;
    }();
    (void)done;
}

struct Memory {
    std::vector<uint8_t> bytes;
};

ssize_t mem_init(ZCryptoBlock *, size_t len, void *opaque, Error **)
{
    static_cast<Memory *>(opaque)->bytes.resize(len);
    return 0;
}

ssize_t mem_write(ZCryptoBlock *, size_t off, const uint8_t *buf, size_t len, void *opaque,
                  Error **)
{
    auto *m = static_cast<Memory *>(opaque);
    if (m->bytes.size() < off + len) {
        m->bytes.resize(off + len);
    }
    memcpy(m->bytes.data() + off, buf, len);
    return ssize_t(len);
}

void BM_BlockEncryptXts256(benchmark::State &state)
{
    init_once();
    CryptoBlockCreateOptions o = {};
    o.format = CRYPTO_BLOCK_FORMAT_LUKS;
    o.u.luks.has_key_secret = true;
    o.u.luks.key_secret = const_cast<char *>("pw");
    o.u.luks.has_iter_time = true;
    o.u.luks.iter_time = 10;
    Memory m;
    ZCryptoBlock *block = zcrypto_block_create(&o, nullptr, mem_init, mem_write, &m, &error_abort);
    std::vector<uint8_t> buf(BUF_SIZE, 0x5a);
    for (auto _ : state) {
        zcrypto_block_encrypt(block, 0, buf.data(), BUF_SIZE, &error_abort);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF_SIZE));
    zcrypto_block_free(block);
}
BENCHMARK(BM_BlockEncryptXts256);

void BM_NettleXtsAes256(benchmark::State &state)
{
    uint8_t key[64];
    for (int i = 0; i < 64; i++) {
        key[i] = uint8_t(i * 7 + 1);
    }
    xts_aes256_key ctx;
    xts_aes256_set_encrypt_key(&ctx, key);
    std::vector<uint8_t> buf(BUF_SIZE, 0x5a);
    for (auto _ : state) {
        for (size_t s = 0; s < BUF_SIZE / 512; s++) {
            uint8_t tweak[16] = {};
            uint64_t le = GUINT64_TO_LE(uint64_t(s));
            memcpy(tweak, &le, 8);
            xts_aes256_encrypt_message(&ctx, tweak, 512, buf.data() + s * 512,
                                       buf.data() + s * 512);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF_SIZE));
}
BENCHMARK(BM_NettleXtsAes256);

// One data unit per sector on a context keyed once; with set_iv each
// sector's IV is set through EVP_CipherInit_ex, else the IV stays the first.
void libcrypto_xts(benchmark::State &state, bool set_iv)
{
    uint8_t key[64];
    for (int i = 0; i < 64; i++) {
        key[i] = uint8_t(i * 7 + 1);
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!EVP_EncryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, key, nullptr)) {
        state.SkipWithError("libcrypto has no aes-256-xts");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    std::vector<uint8_t> buf(BUF_SIZE, 0x5a);
    for (auto _ : state) {
        for (size_t s = 0; s < BUF_SIZE / 512; s++) {
            uint8_t tweak[16] = {};
            uint64_t le = GUINT64_TO_LE(uint64_t(s));
            memcpy(tweak, &le, 8);
            int outl;
            if ((set_iv || s == 0) && !EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, tweak)) {
                state.SkipWithError("EVP_EncryptInit_ex failed");
                break;
            }
            if (!EVP_EncryptUpdate(ctx, buf.data() + s * 512, &outl, buf.data() + s * 512, 512)) {
                state.SkipWithError("EVP_EncryptUpdate failed");
                break;
            }
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF_SIZE));
    EVP_CIPHER_CTX_free(ctx);
}

void BM_LibcryptoXtsAes256(benchmark::State &state)
{
    libcrypto_xts(state, false);
}
BENCHMARK(BM_LibcryptoXtsAes256);

void BM_LibcryptoXtsAes256SetIvPerSector(benchmark::State &state)
{
    libcrypto_xts(state, true);
}
BENCHMARK(BM_LibcryptoXtsAes256SetIvPerSector);

const std::string &luks_file()
{
    static std::string path = [] {
        const char *dir = getenv("BENCH_DIR");
        std::string p = std::string(dir ? dir : "/tmp") + "/zyva-bench-luks.img";
        unlink(p.c_str());
        Error *err = nullptr;
        bdrv_img_create(p.c_str(), "luks", nullptr, nullptr, "key-secret=pw,iter-time=10",
                        uint64_t(FILE_SIZE), 0, true, &err);
        if (err) {
            error_report_err(err);
            abort();
        }
        return p;
    }();
    return path;
}

void sequential_read(benchmark::State &state, const char *driver)
{
    init_once();
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", driver);
    zdict_put_str(options, "file.driver", "file");
    zdict_put_str(options, "file.filename", luks_file().c_str());
    if (!strcmp(driver, "luks")) {
        zdict_put_str(options, "key-secret", "pw");
    }
    BlockBackend *blk = blk_new_open(nullptr, nullptr, options, 0, &error_abort);
    int64_t len = blk_getlength(blk);
    std::vector<uint8_t> buf(BUF_SIZE);
    int64_t offset = 0;
    for (auto _ : state) {
        if (offset + int64_t(BUF_SIZE) > len) {
            offset = 0;
        }
        blk_pread(blk, offset, buf.data(), int(BUF_SIZE));
        offset += int64_t(BUF_SIZE);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF_SIZE));
    blk_unref(blk);
}

void BM_LuksSequentialRead(benchmark::State &state)
{
    sequential_read(state, "luks");
}
BENCHMARK(BM_LuksSequentialRead);

void BM_RawSequentialRead(benchmark::State &state)
{
    sequential_read(state, "raw");
}
BENCHMARK(BM_RawSequentialRead);

constexpr int MAX_DEPTH = 16;

struct InFlight {
    BlockBackend *blk;
    int64_t blocks;
    int64_t next;
    int64_t end;
    int running;
    std::vector<uint8_t> bufs[MAX_DEPTH];
};

// One of the coroutines: the next 1 MiB block until the batch's end.
void in_flight_worker(void *opaque)
{
    auto *r = static_cast<InFlight *>(opaque);
    uint8_t *buf = r->bufs[r->running++].data();
    while (r->next < r->end) {
        int64_t off = (r->next++ % r->blocks) * int64_t(BUF_SIZE);
        if (blk_pread(r->blk, off, buf, int(BUF_SIZE)) < 0) {
            abort();
        }
    }
    r->running--;
}

void in_flight_read(benchmark::State &state, const char *driver)
{
    init_once();
    const int depth = int(state.range(0));
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", driver);
    zdict_put_str(options, "file.driver", "file");
    zdict_put_str(options, "file.filename", luks_file().c_str());
    if (!strcmp(driver, "luks")) {
        zdict_put_str(options, "key-secret", "pw");
    }
    InFlight r = {};
    r.blk = blk_new_open(nullptr, nullptr, options, 0, &error_abort);
    r.blocks = blk_getlength(r.blk) / int64_t(BUF_SIZE);
    for (auto &b : r.bufs) {
        b.resize(BUF_SIZE);
    }
    constexpr int64_t batch = 64;
    for (auto _ : state) {
        r.end = r.next + batch;
        for (int i = 0; i < depth; i++) {
            zyva_coroutine_enter(zyva_coroutine_create(in_flight_worker, &r));
        }
        while (r.running) {
            aio_poll(zyva_get_aio_context(), true);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * batch * int64_t(BUF_SIZE));
    blk_unref(r.blk);
}

void BM_LuksReadInFlight(benchmark::State &state)
{
    in_flight_read(state, "luks");
}
BENCHMARK(BM_LuksReadInFlight)->Arg(1)->Arg(16)->UseRealTime();

void BM_RawReadInFlight(benchmark::State &state)
{
    in_flight_read(state, "raw");
}
BENCHMARK(BM_RawReadInFlight)->Arg(1)->Arg(16)->UseRealTime();

} // namespace
