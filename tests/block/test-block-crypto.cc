// The luks format driver: requests in 1 MiB chunks at the payload offset,
// requests in flight, reads over a node that leaves buffers as they are,
// large chunks encrypted in pieces on worker threads and a failing piece,
// cryptsetup's volumes read 16 requests at once against libcrypto,
// lengths, probing, inspection without a password, and creation errors.
#include "util/osdep.h"

#include <openssl/evp.h>

#include "block-fixture.h"
#include "block/block-backend.h"
#include "block/crypto.h"
#include "command-output.h"
#include "crypto/block-priv.h"
#include "crypto/secret.h"
#include "util/coroutine.h"
#include "util/iov.h"
#include "util/option.h"
#include "zapi-gen/zapi-types-block-core.h"
#include "zom/object-interfaces.h"
#include "zom/zom-test.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t payload = 4040 * 512;

class BlockCryptoTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        zom_test_init();
        // Once for the suites that share it.
        if (!object_resolve_path_component(object_get_objects_root(), "pw")) {
            object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "pw",
                                  &error_abort, "data", "hunter2", nullptr);
        }
        // One volume for the suite: creation runs the PBKDF2 calibration.
        char tmpl[] = "/tmp/zyva-luks-XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        volume_path = tmpl;
        Error *err = nullptr;
        bdrv_img_create(tmpl, "luks", nullptr, nullptr, "key-secret=pw,iter-time=10", 4 << 20, 0,
                        true, &err);
        ASSERT_EQ(take_error(err), "");
        std::ifstream f(volume_path, std::ios::binary);
        volume = {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    static void TearDownTestSuite() { unlink(volume_path.c_str()); }

    // A recording node holding the volume (cut or grown to length).
    static BlockNode *recording_volume(uint64_t length)
    {
        recording_next().length = length;
        recording_next().stored = length;
        BlockNode *rec = recording_open("rec");
        std::vector<uint8_t> &data = recording_state(rec)->data;
        std::copy_n(volume.begin(), std::min<size_t>(volume.size(), data.size()), data.begin());
        return rec;
    }

    static BlockNode *open_luks(const char *extra, int flags, Error **errp)
    {
        std::string json = std::string("{\"driver\":\"luks\",\"file\":\"rec\"") + extra + "}";
        return bdrv_open(nullptr, nullptr, opts(json.c_str()), flags, errp);
    }

    static inline std::string volume_path;
    static inline std::vector<uint8_t> volume;
};

TEST_F(BlockCryptoTest, ThreeMibReadIsThreeChunksAtThePayload)
{
    BlockNode *rec = recording_volume(payload + (3 << 20));
    BlockNode *bs = open_luks(",\"key-secret\":\"pw\"", BDRV_O_RDWR, &error_abort);
    ASSERT_NE(bs, nullptr);
    EXPECT_TRUE(bs->encrypted);
    EXPECT_EQ(bdrv_getlength(bs), 3 << 20);
    BlockChild *c = link(bs);

    std::vector<uint8_t> pattern(3 << 20);
    for (size_t i = 0; i < pattern.size(); i++) {
        pattern[i] = uint8_t(i * 13 + i / 512);
    }
    ASSERT_EQ(bdrv_pwrite(c, 0, pattern.data(), int(pattern.size())), int(pattern.size()));
    // Encrypted on the way: the file never holds the plain bytes.
    EXPECT_NE(memcmp(recording_state(rec)->data.data() + payload, pattern.data(), 4096), 0);

    recording_state(rec)->log.clear();
    std::vector<uint8_t> back(3 << 20);
    ASSERT_GE(bdrv_pread(c, 0, back.data(), int(back.size())), 0);
    using Log = std::vector<RecordingEntry>;
    EXPECT_EQ(recording_state(rec)->log,
              (Log{{REC_READ, int64_t(payload), 1 << 20, 0},
                   {REC_READ, int64_t(payload + (1 << 20)), 1 << 20, 0},
                   {REC_READ, int64_t(payload + (2 << 20)), 1 << 20, 0}}));
    EXPECT_TRUE(back == pattern);

    // A chunk decrypted alone starts at its own guest sector: 2048 for the
    // second MiB.
    std::vector<uint8_t> part(4096);
    ASSERT_GE(bdrv_pread(c, 1 << 20, part.data(), 4096), 0);
    EXPECT_EQ(memcmp(part.data(), pattern.data() + (1 << 20), 4096), 0);
    unlink_child(c);
    bdrv_unref(rec);
}

// The two halves of buf as one vector, or the whole as one piece: a read
// into one buffer is decrypted in place, others in a bounce buffer.
struct Pieces {
    struct iovec iov[2];
    IOVector qiov;
    Pieces(std::vector<uint8_t> &buf, int pieces)
    {
        size_t half = pieces == 2 ? buf.size() / 2 : buf.size();
        iov[0] = {.iov_base = buf.data(), .iov_len = half};
        iov[1] = {.iov_base = buf.data() + half, .iov_len = buf.size() - half};
        zyva_iovec_init_external(&qiov, iov, pieces);
    }
};

struct Read {
    BlockChild *child;
    int64_t offset;
    std::vector<uint8_t> buf;
    int pieces;
    int ret = 1;
};

void read_entry(void *opaque)
{
    auto *r = static_cast<Read *>(opaque);
    Pieces p(r->buf, r->pieces);
    r->ret =
        bdrv_co_preadv(r->child, r->offset, unsigned(r->buf.size()), &p.qiov, BlockRequestFlags(0));
}

// Each of 16 reads in the file at once has a buffer of its own, the caller's
// or a bounce buffer: every one gets its own sectors, also when the bounce
// buffers come back from earlier requests.
TEST_F(BlockCryptoTest, SixteenReadsInFlightDecryptTheirOwnSectors)
{
    constexpr int N = 16;
    constexpr int LEN = 65536;
    BlockNode *rec = recording_volume(payload + N * LEN);
    RecordingState *rs = recording_state(rec);
    BlockNode *bs = open_luks(",\"key-secret\":\"pw\"", BDRV_O_RDWR, &error_abort);
    BlockChild *c = link(bs);
    std::vector<uint8_t> pattern(N * LEN);
    for (size_t i = 0; i < pattern.size(); i++) {
        pattern[i] = uint8_t(i / LEN * 31 + i * 7);
    }
    ASSERT_EQ(bdrv_pwrite(c, 0, pattern.data(), int(pattern.size())), int(pattern.size()));
    // Into the callers' buffers, then twice through bounce buffers.
    for (int round = 0; round < 3; round++) {
        std::vector<Read> reads;
        for (int i = 0; i < N; i++) {
            reads.push_back({c, int64_t(i) * LEN, std::vector<uint8_t>(LEN), round ? 2 : 1});
        }
        rs->hold_reads = true;
        rs->max_reads_running = 0;
        for (Read &r : reads) {
            zyva_coroutine_enter(zyva_coroutine_create(read_entry, &r));
        }
        EXPECT_EQ(rs->reads_running, N) << "round " << round;
        rs->hold_reads = false;
        recording_release(rec);
        auto pending = [&] {
            return std::any_of(reads.begin(), reads.end(), [](const Read &r) { return r.ret > 0; });
        };
        // Blocking: large enough chunks are decrypted on worker threads.
        while (pending()) {
            aio_poll(zyva_get_aio_context(), true);
        }
        for (int i = 0; i < N; i++) {
            EXPECT_EQ(reads[size_t(i)].ret, 0) << "round " << round << " read " << i;
            EXPECT_TRUE(std::equal(reads[size_t(i)].buf.begin(), reads[size_t(i)].buf.end(),
                                   pattern.begin() + i * LEN))
                << "round " << round << " read " << i;
        }
    }
    unlink_child(c);
    bdrv_unref(rec);
}

// null-co leaves a read buffer as it is: with it as the file, every chunk
// of a read decrypts zeroes, as over a file of zeroes, never the bytes an
// earlier request or the chunk before left in a bounce buffer.
TEST_F(BlockCryptoTest, ReadsOverANodeThatLeavesTheBufferDecryptZeroes)
{
    constexpr int LEN = 2 << 20;
    BlockNode *rec = recording_volume(payload + LEN);
    std::vector<uint8_t> &data = recording_state(rec)->data;
    std::fill(data.begin() + payload, data.end(), 0);
    BlockNode *bs = open_luks(",\"key-secret\":\"pw\"", BDRV_O_RDWR, &error_abort);
    BlockChild *c = link(bs);
    std::vector<uint8_t> zeroes_decrypted(LEN);
    ASSERT_GE(bdrv_pread(c, 0, zeroes_decrypted.data(), LEN), 0);

    std::string json = "{\"driver\":\"null-co\",\"size\":" + std::to_string(payload + LEN) + "}";
    BlockNode *null =
        bdrv_open("null-co://", nullptr, opts(json.c_str()), BDRV_O_RDWR, &error_abort);
    bdrv_replace_node(rec, null, &error_abort);
    for (int pieces : {1, 2}) {
        std::vector<uint8_t> pattern(LEN, 0x5a);
        ASSERT_EQ(bdrv_pwrite(c, 0, pattern.data(), LEN), LEN);
        std::vector<uint8_t> back(LEN, 0x77);
        Pieces p(back, pieces);
        ASSERT_GE(bdrv_preadv(c, 0, &p.qiov), 0);
        for (int chunk = 0; chunk < 2; chunk++) {
            size_t at = size_t(chunk) << 20;
            EXPECT_EQ(memcmp(back.data() + at, zeroes_decrypted.data() + at, 1 << 20), 0)
                << pieces << " pieces, chunk " << chunk;
        }
    }
    unlink_child(c);
    bdrv_unref(null);
    bdrv_unref(rec);
}

// The volume's format operations with each call's range and thread kept,
// failing every call whose range holds the guest offset fail_at.
struct CryptCall {
    bool enc;
    uint64_t offset;
    size_t len;
    bool on_caller;
};

struct CipherSpy {
    const ZCryptoBlockFormatOps *real = nullptr;
    ZCryptoBlockFormatOps ops = {};
    std::thread::id caller;
    int64_t fail_at = -1;
    std::mutex lock;
    std::vector<CryptCall> calls;

    static CipherSpy &get()
    {
        static CipherSpy spy;
        return spy;
    }

    static int call(ZCryptoBlock *block, bool enc, uint64_t offset, uint8_t *buf, size_t len,
                    Error **errp)
    {
        CipherSpy &s = get();
        {
            std::lock_guard<std::mutex> g(s.lock);
            s.calls.push_back({enc, offset, len, std::this_thread::get_id() == s.caller});
        }
        if (s.fail_at >= 0 && uint64_t(s.fail_at) >= offset && uint64_t(s.fail_at) < offset + len) {
            error_set_generic(errp, "cipher failed");
            return -1;
        }
        return enc ? s.real->encrypt(block, offset, buf, len, errp)
                   : s.real->decrypt(block, offset, buf, len, errp);
    }

    // Watches the luks node bs from this thread on.
    static void install(BlockNode *bs)
    {
        CipherSpy &s = get();
        ZCryptoBlock *block = block_crypto_get_context(bs);
        s.real = block->driver;
        s.ops = *s.real;
        s.ops.encrypt = [](ZCryptoBlock *b, uint64_t o, uint8_t *p, size_t l, Error **e) {
            return call(b, true, o, p, l, e);
        };
        s.ops.decrypt = [](ZCryptoBlock *b, uint64_t o, uint8_t *p, size_t l, Error **e) {
            return call(b, false, o, p, l, e);
        };
        s.caller = std::this_thread::get_id();
        s.fail_at = -1;
        s.calls.clear();
        block->driver = &s.ops;
    }

    // The calls so far, by offset.
    static std::vector<CryptCall> take()
    {
        CipherSpy &s = get();
        std::lock_guard<std::mutex> g(s.lock);
        std::vector<CryptCall> out;
        out.swap(s.calls);
        std::sort(out.begin(), out.end(),
                  [](const CryptCall &a, const CryptCall &b) { return a.offset < b.offset; });
        return out;
    }
};

struct Rw {
    BlockChild *child;
    bool write;
    int64_t offset;
    uint8_t *buf;
    size_t len;
    int ret = 1;
};

void rw_entry(void *opaque)
{
    auto *r = static_cast<Rw *>(opaque);
    struct iovec iov = {.iov_base = r->buf, .iov_len = r->len};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    r->ret =
        r->write
            ? bdrv_co_pwritev(r->child, r->offset, unsigned(r->len), &qiov, BlockRequestFlags(0))
            : bdrv_co_preadv(r->child, r->offset, unsigned(r->len), &qiov, BlockRequestFlags(0));
}

// A chunk of 64 KiB or more is encrypted and decrypted in pieces of whole
// sectors (more than one from 128 KiB) that cover it once, on worker
// threads; a request alone on the node does the first piece itself, one
// beside another request none.  Smaller chunks stay on the node's thread.
// The data reads back as written.
TEST_F(BlockCryptoTest, LargeChunksAreCryptedInPiecesOnWorkers)
{
    constexpr uint64_t start = 7 * 512;
    // Beyond every request: a write held in the file keeps the node busy.
    constexpr int64_t companion_at = 2 << 20;
    BlockNode *rec = recording_volume(payload + (3 << 20));
    RecordingState *rs = recording_state(rec);
    BlockNode *bs = open_luks(",\"key-secret\":\"pw\"", BDRV_O_RDWR, &error_abort);
    BlockChild *c = link(bs);
    CipherSpy::install(bs);
    auto wait = [](Rw &r) {
        while (r.ret > 0) {
            aio_poll(zyva_get_aio_context(), true);
        }
    };

    // Per chunk of at most 1 MiB: whether it is split.
    struct Row {
        size_t len;
        std::vector<bool> split;
    };
    const Row rows[] = {
        {16 << 10, {false}},
        {64 << 10, {false}},
        {300 << 10, {true}},
        {1 << 20, {true}},
        {(1 << 20) + 1536, {true, false}},
    };
    for (bool alone : {true, false}) {
        for (const Row &row : rows) {
            std::vector<uint8_t> pattern(row.len);
            for (size_t i = 0; i < pattern.size(); i++) {
                pattern[i] = uint8_t(i * 29 + i / 512 + row.len + alone);
            }
            std::vector<uint8_t> back(row.len);
            for (bool enc : {true, false}) {
                SCOPED_TRACE(testing::Message() << row.len << (enc ? " write" : " read")
                                                << (alone ? " alone" : " beside another"));
                uint8_t one[512] = {};
                Rw companion = {c, true, companion_at, one, sizeof(one)};
                if (!alone) {
                    rs->hold_writes = true;
                    zyva_coroutine_enter(zyva_coroutine_create(rw_entry, &companion));
                    ASSERT_EQ(rs->held.size(), 1u);
                }
                Rw r = {c, enc, int64_t(start), enc ? pattern.data() : back.data(), row.len};
                zyva_coroutine_enter(zyva_coroutine_create(rw_entry, &r));
                // A held write has encrypted all it has.
                for (int i = 0; i < 100000 && enc && !alone && rs->held.size() < 2; i++) {
                    aio_poll(zyva_get_aio_context(), true);
                }
                recording_release(rec);
                wait(r);
                if (!alone) {
                    wait(companion);
                }
                ASSERT_EQ(r.ret, 0);
                std::vector<CryptCall> calls = CipherSpy::take();
                while (!calls.empty() && int64_t(calls.back().offset) >= companion_at) {
                    calls.pop_back();
                }
                // Calls come by offset: each chunk's pieces follow each other.
                uint64_t next = start;
                size_t chunk = 0;
                size_t i = 0;
                while (next < start + row.len && chunk < row.split.size()) {
                    uint64_t end = std::min<uint64_t>(next + (1 << 20), start + row.len);
                    bool small = end - next < (64 << 10);
                    size_t pieces = 0;
                    for (; i < calls.size() && calls[i].offset < end; i++, pieces++) {
                        const CryptCall &call = calls[i];
                        EXPECT_EQ(call.enc, enc);
                        EXPECT_EQ(call.offset, next) << "chunk " << chunk;
                        EXPECT_EQ(call.len % 512, 0u);
                        if (small) {
                            EXPECT_TRUE(call.on_caller) << call.offset;
                        } else if (!alone) {
                            EXPECT_FALSE(call.on_caller) << call.offset;
                        } else if (pieces == 0) {
                            EXPECT_TRUE(call.on_caller) << call.offset;
                        }
                        if (row.split[chunk]) {
                            EXPECT_GE(call.len, size_t(64 << 10));
                        }
                        next = call.offset + call.len;
                    }
                    EXPECT_EQ(next, end) << "chunk " << chunk;
                    EXPECT_EQ(pieces > 1, bool(row.split[chunk])) << "chunk " << chunk;
                    chunk++;
                }
                EXPECT_EQ(i, calls.size());
                EXPECT_EQ(chunk, row.split.size());
            }
            EXPECT_TRUE(back == pattern) << row.len;
        }
    }
    unlink_child(c);
    bdrv_unref(rec);
}

void read_into(void *opaque)
{
    auto *r = static_cast<Read *>(opaque);
    Pieces p(r->buf, 1);
    r->ret =
        bdrv_co_preadv(r->child, r->offset, unsigned(r->buf.size()), &p.qiov, BlockRequestFlags(0));
}

// A piece whose cipher fails fails its request with EIO, as a failing
// chunk did, wherever the piece lies; a write does not write the chunk
// with the failing piece; of 16 reads in flight only the one with the
// failing piece fails.
TEST_F(BlockCryptoTest, AFailingPieceFailsItsRequestOnly)
{
    constexpr int LEN = 2 << 20;
    BlockNode *rec = recording_volume(payload + LEN);
    RecordingState *rs = recording_state(rec);
    BlockNode *bs = open_luks(",\"key-secret\":\"pw\"", BDRV_O_RDWR, &error_abort);
    BlockChild *c = link(bs);
    std::vector<uint8_t> pattern(LEN);
    for (size_t i = 0; i < pattern.size(); i++) {
        pattern[i] = uint8_t(i * 11 + i / 4096);
    }
    ASSERT_EQ(bdrv_pwrite(c, 0, pattern.data(), LEN), LEN);
    CipherSpy::install(bs);

    struct Row {
        int64_t fail_at;
        int64_t offset;
        int len;
    };
    const Row rows[] = {
        {0, 0, 1 << 20},
        {1000 * 512, 0, 1 << 20},
        {(1 << 20) - 512, 0, 1 << 20},
        {(1 << 20) + 512, 0, 2 << 20},
        {4096, 4096, 16 << 10},
    };
    std::vector<uint8_t> buf(LEN);
    for (const Row &row : rows) {
        CipherSpy::get().fail_at = row.fail_at;
        EXPECT_EQ(bdrv_pread(c, row.offset, buf.data(), row.len), -EIO) << row.fail_at;
        // Only the chunks before the failing one reach the file.
        rs->log.clear();
        EXPECT_EQ(bdrv_pwrite(c, row.offset, buf.data(), row.len), -EIO) << row.fail_at;
        EXPECT_EQ(recording_count(rec, REC_WRITE), (row.fail_at - row.offset) >> 20) << row.fail_at;
    }
    // A request beside the failing sector is whole.
    CipherSpy::get().fail_at = 1 << 20;
    ASSERT_GE(bdrv_pread(c, 0, buf.data(), 1 << 20), 0);
    EXPECT_EQ(memcmp(buf.data(), pattern.data(), 1 << 20), 0);

    constexpr int N = 16;
    constexpr int each = LEN / N;
    constexpr int bad = 5;
    CipherSpy::get().fail_at = bad * each + 3 * 512;
    std::vector<Read> reads;
    for (int i = 0; i < N; i++) {
        reads.push_back({c, int64_t(i) * each, std::vector<uint8_t>(each), 1});
    }
    for (Read &r : reads) {
        zyva_coroutine_enter(zyva_coroutine_create(read_into, &r));
    }
    while (std::any_of(reads.begin(), reads.end(), [](const Read &r) { return r.ret > 0; })) {
        aio_poll(zyva_get_aio_context(), true);
    }
    for (int i = 0; i < N; i++) {
        if (i == bad) {
            EXPECT_EQ(reads[size_t(i)].ret, -EIO);
            continue;
        }
        EXPECT_EQ(reads[size_t(i)].ret, 0) << i;
        EXPECT_TRUE(std::equal(reads[size_t(i)].buf.begin(), reads[size_t(i)].buf.end(),
                               pattern.begin() + i * each))
            << i;
    }
    unlink_child(c);
    bdrv_unref(rec);
}

// Volumes cryptsetup made, holding random bytes, read through the file
// driver with 16 requests of 1 MiB and more in flight: each request is,
// sector by sector, libcrypto's decryption under the volume key cryptsetup
// reports.
class BlockCryptoCryptsetupTest : public BlockCryptoTest {
protected:
    void SetUp() override
    {
        int st = 0;
        command_output("command -v cryptsetup >/dev/null 2>&1", &st);
        if (st != 0) {
            GTEST_SKIP() << "cryptsetup is not installed";
        }
        BlockCryptoTest::SetUp();
        char tmpl[] = "/tmp/zyva-luks-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/pw") << "hunter2";
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            command_output("rm -rf " + dir_);
        }
        BlockCryptoTest::TearDown();
    }
    std::string dir_;
};

struct BlkRead {
    BlockBackend *blk;
    int64_t offset;
    std::vector<uint8_t> buf;
    int ret = 1;
};

void blk_read_entry(void *opaque)
{
    auto *r = static_cast<BlkRead *>(opaque);
    struct iovec iov = {.iov_base = r->buf.data(), .iov_len = r->buf.size()};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    r->ret = blk_co_preadv(r->blk, r->offset, unsigned(r->buf.size()), &qiov, BlockRequestFlags(0));
}

// Sector s of the payload decrypted by libcrypto: XTS with the sector
// number as tweak, or CBC with the ESSIV of the SHA-256 of the key.
std::vector<uint8_t> libcrypto_decrypt(const std::vector<uint8_t> &key, bool xts, const uint8_t *in,
                                       uint64_t sector)
{
    uint8_t iv[16] = {};
    uint64_t le = GUINT64_TO_LE(sector);
    memcpy(iv, &le, 8);
    const EVP_CIPHER *type;
    if (xts) {
        type = key.size() == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts();
    } else {
        uint8_t salt[32];
        unsigned saltlen = 0;
        EVP_Digest(key.data(), key.size(), salt, &saltlen, EVP_sha256(), nullptr);
        EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
        int outl = 0;
        EVP_EncryptInit_ex(e, EVP_aes_256_ecb(), nullptr, salt, nullptr);
        EVP_CIPHER_CTX_set_padding(e, 0);
        EVP_EncryptUpdate(e, iv, &outl, iv, 16);
        EVP_CIPHER_CTX_free(e);
        type = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    }
    std::vector<uint8_t> out(512);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    EVP_DecryptInit_ex(ctx, type, nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &outl, in, 512);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST_F(BlockCryptoCryptsetupTest, SixteenLargeReadsAreLibcryptoPerSector)
{
    const char *specs[][2] = {{"aes-xts-plain64", "512"}, {"aes-cbc-essiv:sha256", "256"}};
    for (auto &spec : specs) {
        SCOPED_TRACE(spec[0]);
        const std::string img = dir_ + "/v.img";
        int st = 0;
        command_output("rm -f " + img + " && truncate -s 24M " + img +
                           " && cryptsetup luksFormat -q --type luks1 --cipher " + spec[0] +
                           " --key-size " + spec[1] + " --hash sha256 --iter-time 10 --key-file " +
                           dir_ + "/pw " + img + " >/dev/null 2>&1",
                       &st);
        ASSERT_EQ(st, 0);
        uint64_t off = strtoull(
            command_output("cryptsetup luksDump " + img + " | sed -n 's/^Payload offset:\\s*//p'")
                .c_str(),
            nullptr, 10);
        ASSERT_GT(off, 0u);
        std::string hexkey = command_output(
            "cryptsetup luksDump --dump-volume-key -q --key-file " + dir_ + "/pw " + img +
            " 2>/dev/null | sed -n '/MK dump/,$p' | sed 's/MK dump://' | tr -d ' \\t\\n'");
        std::vector<uint8_t> key;
        for (size_t i = 0; i + 1 < hexkey.size(); i += 2) {
            key.push_back(uint8_t(std::stoul(hexkey.substr(i, 2), nullptr, 16)));
        }
        ASSERT_EQ(key.size(), size_t(atoi(spec[1]) / 8));
        // Random ciphertext over the whole payload.
        command_output("dd if=/dev/urandom of=" + img + " bs=512 seek=" + std::to_string(off) +
                           " count=" + std::to_string((24 << 11) - off) +
                           " conv=notrunc 2>/dev/null",
                       &st);
        ASSERT_EQ(st, 0);
        std::ifstream f(img, std::ios::binary);
        std::vector<uint8_t> file{std::istreambuf_iterator<char>(f),
                                  std::istreambuf_iterator<char>()};

        ZDict *o = zdict_new();
        zdict_put_str(o, "driver", "luks");
        zdict_put_str(o, "file.driver", "file");
        zdict_put_str(o, "file.filename", img.c_str());
        zdict_put_str(o, "key-secret", "pw");
        BlockBackend *blk = blk_new_open(nullptr, nullptr, o, 0, &error_abort);
        ASSERT_NE(blk, nullptr);
        // 1 MiB requests, and some not a whole number of pieces or chunks,
        // at offsets that are sector but not piece boundaries.
        std::vector<BlkRead> reads;
        int64_t at = 0;
        for (int i = 0; i < 16; i++) {
            size_t len = i % 4 == 3 ? (1 << 20) + 3 * 512 : i % 4 == 2 ? 200 * 1024 : 1 << 20;
            reads.push_back({blk, at, std::vector<uint8_t>(len)});
            at += int64_t(len) + (i % 2 ? 512 : 0);
        }
        ASSERT_LE(uint64_t(at), (uint64_t(24) << 20) - off * 512);
        for (BlkRead &r : reads) {
            zyva_coroutine_enter(zyva_coroutine_create(blk_read_entry, &r));
        }
        while (
            std::any_of(reads.begin(), reads.end(), [](const BlkRead &r) { return r.ret > 0; })) {
            aio_poll(zyva_get_aio_context(), true);
        }
        for (const BlkRead &r : reads) {
            ASSERT_EQ(r.ret, 0) << r.offset;
            for (size_t s = 0; s < r.buf.size() / 512; s++) {
                uint64_t sector = uint64_t(r.offset) / 512 + s;
                std::vector<uint8_t> expect = libcrypto_decrypt(
                    key, strstr(spec[0], "xts"), &file[(off + sector) * 512], sector);
                ASSERT_EQ(memcmp(r.buf.data() + s * 512, expect.data(), 512), 0)
                    << "request at " << r.offset << ", sector " << sector;
            }
        }
        blk_unref(blk);
    }
}

TEST_F(BlockCryptoTest, LengthIsTheFileBeyondThePayload)
{
    BlockNode *rec = recording_volume(payload);
    BlockNode *bs = open_luks(",\"key-secret\":\"pw\"", 0, &error_abort);
    EXPECT_EQ(bdrv_getlength(bs), 0);
    bdrv_unref(bs);
    bdrv_unref(rec);

    // A file shorter than the payload offset has no length: the open fails.
    rec = recording_volume(payload - 512);
    Error *err = nullptr;
    EXPECT_EQ(open_luks(",\"key-secret\":\"pw\"", 0, &err), nullptr);
    EXPECT_NE(take_error(err).find(strerror(EIO)), std::string::npos);
    bdrv_unref(rec);
}

TEST_F(BlockCryptoTest, InspectionNeedsNoPasswordAndListsTheSlots)
{
    BlockNode *rec = recording_volume(payload);
    Error *err = nullptr;
    EXPECT_EQ(open_luks("", 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'key-secret' is required for cipher");

    BlockNode *bs = open_luks("", BDRV_O_NO_IO, &error_abort);
    ASSERT_NE(bs, nullptr);
    ImageInfoSpecific *spec = bdrv_get_specific_info(bs);
    ASSERT_NE(spec, nullptr);
    ASSERT_EQ(spec->type, IMAGE_INFO_SPECIFIC_KIND_LUKS);
    CryptoBlockInfoLUKS *luks = spec->u.luks.data;
    EXPECT_EQ(luks->payload_offset, int64_t(payload));
    int n = 0;
    for (CryptoBlockInfoLUKSSlotList *l = luks->slots; l; l = l->next) {
        EXPECT_EQ(l->value->active, n == 0);
        n++;
    }
    EXPECT_EQ(n, 8);
    zapi_free_ImageInfoSpecific(spec);
    bdrv_unref(bs);
    bdrv_unref(rec);
}

TEST_F(BlockCryptoTest, ProbeAnswersForVersionOneOnly)
{
    std::vector<uint8_t> header(volume.begin(), volume.begin() + 512);
    EXPECT_EQ(bdrv_crypto_luks.probe(header.data(), 512, nullptr), 100);
    header[7] = 2;
    EXPECT_EQ(bdrv_crypto_luks.probe(header.data(), 512, nullptr), 0);
}

TEST_F(BlockCryptoTest, TruncatePastTheRangeIsRefused)
{
    BlockNode *rec = recording_volume(payload);
    BlockNode *bs = open_luks(",\"key-secret\":\"pw\"", BDRV_O_RDWR, &error_abort);
    BlockChild *c = link(bs);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_truncate(c, INT64_MAX - 1000, PREALLOC_MODE_OFF, &err), -EFBIG);
    EXPECT_EQ(take_error(err), "The requested file size is too large");
    unlink_child(c);
    bdrv_unref(rec);
}

TEST_F(BlockCryptoTest, CreationWithoutASecretFails)
{
    char tmpl[] = "/tmp/zyva-luks-XXXXXX";
    close(mkstemp(tmpl));
    Error *err = nullptr;
    bdrv_img_create(tmpl, "luks", nullptr, nullptr, "iter-time=10", 1 << 20, 0, true, &err);
    EXPECT_NE(take_error(err).find("Parameter 'key-secret' is required for cipher"),
              std::string::npos);
    bdrv_img_create(tmpl, "luks", nullptr, nullptr, "key-secret=pw,cipher-alg=des-rfb", 1 << 20, 0,
                    true, &err);
    EXPECT_NE(take_error(err).find("Algorithm 'des-rfb' not supported"), std::string::npos);
    unlink(tmpl);
}

} // namespace
