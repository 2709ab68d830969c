// The luks format driver: requests in 1 MiB chunks at the payload offset,
// lengths, probing, inspection without a password, and creation errors.
#include "util/osdep.h"

#include "block-fixture.h"
#include "block/block-backend.h"
#include "crypto/secret.h"
#include "util/iov.h"
#include "util/option.h"
#include "zapi-gen/zapi-types-block-core.h"
#include "zom/object-interfaces.h"
#include "zom/zom-test.h"

#include <fstream>
#include <iterator>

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
