// The luks format driver: requests in 1 MiB chunks at the payload offset,
// requests in flight, reads over a node that leaves buffers as they are,
// lengths, probing, inspection without a password, and creation errors.
#include "util/osdep.h"

#include "block-fixture.h"
#include "block/block-backend.h"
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
#include <string>
#include <vector>

namespace {

constexpr uint64_t payload = 4040 * 512;

class BlockCryptoTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        zom_test_init();
        object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "pw", &error_abort,
                              "data", "hunter2", nullptr);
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
        for (int i = 0; i < 1000 && pending(); i++) {
            aio_poll(zyva_get_aio_context(), false);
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
