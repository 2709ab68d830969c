// Block encryption: the zcow scheme and LUKS version 1 over an in-memory
// volume, broken headers, one volume used from many threads at once, and
// volumes checked by cryptsetup both ways.
#include "util/osdep.h"

#include <openssl/evp.h>

#include "crypto/block.h"
#include "crypto/secret.h"
#include "crypto-test.h"
#include "take-error.h"
#include "zom/object-interfaces.h"
#include "zom/zom-test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using crypto_test::hex;

// Creates, opens and uses encrypted volumes held in a byte vector, with the vol_ callbacks
// standing between the block code and that vector. Creation writes only the header and key
// material there; encrypt and decrypt work in place on the caller's buffer and take the byte
// offset the IV is derived from. Passwords are secret objects found by id, and the base fixture
// provides "pw". The cryptsetup tests reuse that fixture, load an image file into a Volume and
// check the results against python or libcrypto.
struct Volume {
    std::vector<uint8_t> bytes;
};

ssize_t vol_read(ZCryptoBlock *block, size_t offset, uint8_t *buf, size_t len, void *opaque,
                 Error **errp)
{
    auto *v = static_cast<Volume *>(opaque);
    // Checked before the subtraction below, which would otherwise wrap around for an offset past
    // the end. Reads there return 0, and a read that crosses the end returns just the bytes that
    // exist.
    if (offset > v->bytes.size()) {
        return 0;
    }
    size_t n = std::min(len, v->bytes.size() - offset);
    memcpy(buf, v->bytes.data() + offset, n);
    return ssize_t(n);
}

ssize_t vol_init(ZCryptoBlock *block, size_t headerlen, void *opaque, Error **errp)
{
    // Gives the volume its header size before the first write; bytes added by resize are zero.
    static_cast<Volume *>(opaque)->bytes.resize(headerlen);
    return 0;
}

ssize_t vol_write(ZCryptoBlock *block, size_t offset, const uint8_t *buf, size_t len, void *opaque,
                  Error **errp)
{
    auto *v = static_cast<Volume *>(opaque);
    // Writes past the end grow the vector, with zeros in any gap, so the order in which the header
    // and key slots are written does not matter.
    if (v->bytes.size() < offset + len) {
        v->bytes.resize(offset + len);
    }
    memcpy(v->bytes.data() + offset, buf, len);
    return ssize_t(len);
}

class CryptoBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zom_test_init();
        // The secret is a child of the objects root under the id "pw", which is the name that
        // key_secret refers to. The password itself is "hunter2".
        ASSERT_NE(object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "pw",
                                        &error_abort, "data", "hunter2", nullptr),
                  nullptr);
    }
    // Removes the secrets a test added as well, so ids such as "wrong" or "long" are free again
    // for the next test.
    void TearDown() override { user_creatable_cleanup(); }

    static CryptoBlockCreateOptions luks_create_opts()
    {
        CryptoBlockCreateOptions o = {};
        o.format = CRYPTO_BLOCK_FORMAT_LUKS;
        o.u.luks.has_key_secret = true;
        o.u.luks.key_secret = const_cast<char *>("pw");
        o.u.luks.has_iter_time = true;
        // A low target time keeps each creation quick; the iteration count still has a floor,
        // which the layout test checks as at least 1000.
        o.u.luks.iter_time = 10;
        return o;
    }

    static ZCryptoBlock *open_luks(Volume &v, const char *secret, unsigned flags, Error **errp)
    {
        CryptoBlockOpenOptions o = {};
        o.format = CRYPTO_BLOCK_FORMAT_LUKS;
        // A null secret leaves the option unset, which is different from naming a secret that does
        // not exist. Only an open with ZCRYPTO_BLOCK_OPEN_NO_IO succeeds that way.
        o.u.luks.has_key_secret = secret != nullptr;
        o.u.luks.key_secret = const_cast<char *>(secret);
        return zcrypto_block_open(&o, nullptr, vol_read, &v, flags, errp);
    }
};

TEST_F(CryptoBlockTest, LuksCreateLaysOutKeyMaterialAndPayload)
{
    CryptoBlockCreateOptions o = luks_create_opts();
    Volume v;
    ZCryptoBlock *block = zcrypto_block_create(&o, nullptr, vol_init, vol_write, &v, &error_abort);
    ASSERT_NE(block, nullptr);
    // 8 sectors of header plus eight slots of 504 sectors each give 8 + 8 * 504 = 4040.
    EXPECT_EQ(zcrypto_block_get_payload_offset(block), 4040u * 512);
    EXPECT_EQ(zcrypto_block_get_sector_size(block), 512u);
    CryptoBlockInfo *info = zcrypto_block_get_info(block, &error_abort);
    EXPECT_EQ(info->u.luks.cipher_alg, CRYPTO_CIPHER_ALGORITHM_AES_256);
    EXPECT_EQ(info->u.luks.cipher_mode, CRYPTO_CIPHER_MODE_XTS);
    EXPECT_EQ(info->u.luks.ivgen_alg, CRYPTO_IV_GEN_ALGORITHM_PLAIN64);
    EXPECT_FALSE(info->u.luks.has_ivgen_hash_alg);
    EXPECT_GE(info->u.luks.master_key_iters, 1000);
    EXPECT_EQ(strlen(info->u.luks.uuid), 36u);
    int i = 0;
    for (CryptoBlockInfoLUKSSlotList *l = info->u.luks.slots; l; l = l->next, i++) {
        EXPECT_EQ(l->value->active, i == 0);
        // A 64-byte key split into 4000 stripes takes 256000 bytes, or 500 sectors, and rounding
        // up to a multiple of 8 gives the step of 504. Slot 1 therefore starts at sector 512.
        EXPECT_EQ(l->value->key_offset, int64_t(8 + i * 504) * 512);
        EXPECT_EQ(l->value->has_iters, i == 0);
    }
    // The loop checks only the slots it finds, so the count has to be checked separately to catch
    // a short list.
    EXPECT_EQ(i, 8);
    zapi_free_CryptoBlockInfo(info);

    // Sectors written through the context read back through a fresh open.
    uint8_t sector[1024];
    for (int j = 0; j < 1024; j++) {
        sector[j] = uint8_t(j);
    }
    uint8_t enc[1024];
    memcpy(enc, sector, sizeof(enc));
    ASSERT_EQ(zcrypto_block_encrypt(block, 512, enc, sizeof(enc), &error_abort), 0);
    // Without this, an encrypt that did nothing would pass the round trip below.
    EXPECT_NE(hex(enc, 32), hex(sector, 32));
    zcrypto_block_free(block);

    // The new context has to recover the master key from the volume with the password, so this
    // also proves that the key slot was written correctly. The decrypt must use the same offset,
    // 512, as the encrypt, because the IV depends on the sector number.
    block = open_luks(v, "pw", 0, &error_abort);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(zcrypto_block_decrypt(block, 512, enc, sizeof(enc), &error_abort), 0);
    EXPECT_EQ(hex(enc, sizeof(enc)), hex(sector, sizeof(sector)));
    zcrypto_block_free(block);
}

TEST_F(CryptoBlockTest, LuksWrongPasswordAndMissingSecret)
{
    CryptoBlockCreateOptions o = luks_create_opts();
    Volume v;
    // The context is freed at once, as only the bytes left in the volume are needed.
    zcrypto_block_free(zcrypto_block_create(&o, nullptr, vol_init, vol_write, &v, &error_abort));
    ASSERT_NE(object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "wrong",
                                    &error_abort, "data", "hunter3", nullptr),
              nullptr);
    Error *err = nullptr;
    EXPECT_EQ(open_luks(v, "wrong", 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Invalid password, cannot unlock any keyslot");
    EXPECT_EQ(open_luks(v, nullptr, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'key-secret' is required for cipher");
    // Inspection needs no password.
    ZCryptoBlock *block = open_luks(v, nullptr, ZCRYPTO_BLOCK_OPEN_NO_IO, &error_abort);
    ASSERT_NE(block, nullptr);
    // An inspection open never unlocks the key, so there is no cipher to hand out.
    EXPECT_EQ(zcrypto_block_get_cipher(block), nullptr);
    zcrypto_block_free(block);
}

TEST_F(CryptoBlockTest, LuksOtherCiphersRoundTrip)
{
    const struct {
        CryptoCipherAlgorithm alg;
        CryptoCipherMode mode;
        CryptoIVGenAlgorithm ivgen;
        ZCryptoHash hash;
    } cases[] = {
        {CRYPTO_CIPHER_ALGORITHM_AES_128, CRYPTO_CIPHER_MODE_CBC, CRYPTO_IV_GEN_ALGORITHM_ESSIV,
         ZCRYPTO_HASH_ALG_SHA1},
        {CRYPTO_CIPHER_ALGORITHM_AES_192, CRYPTO_CIPHER_MODE_CBC, CRYPTO_IV_GEN_ALGORITHM_PLAIN,
         ZCRYPTO_HASH_ALG_SHA512},
        {CRYPTO_CIPHER_ALGORITHM_AES_128, CRYPTO_CIPHER_MODE_XTS, CRYPTO_IV_GEN_ALGORITHM_PLAIN64,
         ZCRYPTO_HASH_ALG_MD5},
    };
    for (const auto &c : cases) {
        CryptoBlockCreateOptions o = luks_create_opts();
        o.u.luks.has_cipher_alg = o.u.luks.has_cipher_mode = o.u.luks.has_ivgen_alg = true;
        o.u.luks.has_hash_alg = true;
        o.u.luks.cipher_alg = c.alg;
        o.u.luks.cipher_mode = c.mode;
        o.u.luks.ivgen_alg = c.ivgen;
        o.u.luks.hash_alg = c.hash;
        Volume v;
        ZCryptoBlock *block =
            zcrypto_block_create(&o, nullptr, vol_init, vol_write, &v, &error_abort);
        ASSERT_NE(block, nullptr);
        // The rest of the 512 bytes is zero, so the string comparison after decryption stops at
        // the first zero byte following "payload".
        uint8_t buf[512] = "payload";
        ASSERT_EQ(zcrypto_block_encrypt(block, 0, buf, 512, &error_abort), 0);
        zcrypto_block_free(block);
        block = open_luks(v, "pw", 0, &error_abort);
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(zcrypto_block_decrypt(block, 0, buf, 512, &error_abort), 0);
        EXPECT_STREQ(reinterpret_cast<char *>(buf), "payload");
        CryptoBlockInfo *info = zcrypto_block_get_info(block, &error_abort);
        // Only ESSIV hashes the key to make its IVs, so the other two generators must report no
        // hash.
        EXPECT_EQ(info->u.luks.has_ivgen_hash_alg, c.ivgen == CRYPTO_IV_GEN_ALGORITHM_ESSIV);
        zapi_free_CryptoBlockInfo(info);
        zcrypto_block_free(block);
    }
}

TEST_F(CryptoBlockTest, LuksCreateRefusesCiphersOutsideTheFamilies)
{
    CryptoBlockCreateOptions o = luks_create_opts();
    o.u.luks.has_cipher_alg = true;
    o.u.luks.cipher_alg = CRYPTO_CIPHER_ALGORITHM_DES_RFB;
    Volume v;
    Error *err = nullptr;
    EXPECT_EQ(zcrypto_block_create(&o, nullptr, vol_init, vol_write, &v, &err), nullptr);
    EXPECT_EQ(take_error(err), "Algorithm 'des-rfb' not supported");
}

// Header fields patched into a valid volume, opened for inspection or with
// the password.
struct BrokenHeader {
    const char *what;
    size_t offset;
    std::vector<uint8_t> bytes;
    // Decides how far the open gets: the cipher, mode and hash fields are refused even when just
    // inspecting, while the slot and digest rows are opened with the password.
    bool with_password;
    const char *message;
};

// Makes a full 32-byte header text field, so no byte of the old text survives the patch. With fill
// the field has no terminating zero, which checks that the reader stays inside it. The text itself
// must not be longer than 32 characters.
std::vector<uint8_t> text32(const char *s, bool fill = false)
{
    std::vector<uint8_t> v(32, fill ? 'a' : 0);
    memcpy(v.data(), s, strlen(s));
    return v;
}

// LUKS stores its numbers big-endian: 4001 becomes 00 00 0f a1.
std::vector<uint8_t> be32(uint32_t x)
{
    return {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
}

TEST_F(CryptoBlockTest, LuksBrokenHeaders)
{
    CryptoBlockCreateOptions o = luks_create_opts();
    Volume good;
    // The default volume is AES-256 in XTS mode with a 64-byte key. Patching just the mode to
    // cbc-plain64 leaves that key size in place, which is too long for AES in CBC, and hence the
    // message in that row.
    zcrypto_block_free(zcrypto_block_create(&o, nullptr, vol_init, vol_write, &good, &error_abort));
    // Slot 0's fields are at 208: active, iterations, salt, offset, stripes.
    const BrokenHeader cases[] = {
        {"version 2", 6, {0, 2}, false, "LUKS version 2 is not supported"},
        {"bad magic", 0, {'X'}, false, "Volume is not in LUKS format"},
        {"mode without dash", 40, text32("xts"), false, "Unexpected cipher mode string format xts"},
        {"essiv without hash", 40, text32("xts-essiv"), false,
         "Missing IV generator hash specification"},
        {"cbc with 64 key bytes", 40, text32("cbc-plain64"), false,
         "Algorithm aes with key size 64 bytes not supported"},
        {"whirlpool", 72, text32("whirlpool"), false, "Hash algorithm whirlpool not supported"},
        {"full hash field", 72, text32("sha256", true), false,
         "Hash algorithm sha256aaaaaaaaaaaaaaaaaaaaaaaaaa not supported"},
        {"full mode field", 40, text32("xts-plain64", true), false,
         "IV generator plain64aaaaaaaaaaaaaaaaaaaaa not supported"},
        {"stripes 0", 208 + 44, be32(0), true, "Keyslot 0 has 0 stripes, not between 1 and 4000"},
        {"stripes 4001", 208 + 44, be32(4001), true,
         "Keyslot 0 has 4001 stripes, not between 1 and 4000"},
        {"slot iterations 0", 208 + 4, be32(0), true, "Keyslot 0 has no PBKDF iterations"},
        {"digest iterations 0", 164, be32(0), true,
         "LUKS master key digest has no PBKDF iterations"},
    };
    // Inside a slot, 4 bytes active, 4 iterations, 32 salt and 4 offset come before the stripes,
    // which puts those at 208 + 44. Each row patches a fresh copy, so one broken field is tested
    // at a time.
    for (const BrokenHeader &c : cases) {
        Volume v = good;
        std::copy(c.bytes.begin(), c.bytes.end(), v.bytes.begin() + long(c.offset));
        Error *err = nullptr;
        EXPECT_EQ(open_luks(v, c.with_password ? "pw" : nullptr,
                            c.with_password ? 0u : unsigned(ZCRYPTO_BLOCK_OPEN_NO_IO), &err),
                  nullptr)
            << c.what;
        EXPECT_EQ(take_error(err), c.message) << c.what;
    }
    Volume v2 = good;
    // The version is a big-endian 16-bit number at offset 6, so byte 7 is its low half and the
    // header now says version 2.
    v2.bytes[7] = 2;
    EXPECT_FALSE(zcrypto_block_has_format(CRYPTO_BLOCK_FORMAT_LUKS, v2.bytes.data(), 592));
    // 592 bytes are the whole header: the slots begin at 208 and eight of them take 48 bytes each.
    EXPECT_TRUE(zcrypto_block_has_format(CRYPTO_BLOCK_FORMAT_LUKS, good.bytes.data(), 592));
    EXPECT_FALSE(zcrypto_block_has_format(CRYPTO_BLOCK_FORMAT_ZCOW, good.bytes.data(), 592));
}

TEST_F(CryptoBlockTest, ZcowKeyIsThePasswordCutOrPadded)
{
    // This password has 20 characters and the one named "cut" is its first 16, the size of an
    // AES-128 key. Equal ciphertext from both therefore means that the last four are ignored.
    ASSERT_NE(object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "long",
                                    &error_abort, "data", "0123456789abcdefXYZW", nullptr),
              nullptr);
    ASSERT_NE(object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "cut",
                                    &error_abort, "data", "0123456789abcdef", nullptr),
              nullptr);
    CryptoBlockOpenOptions o = {};
    o.format = CRYPTO_BLOCK_FORMAT_ZCOW;
    o.u.zcow.has_key_secret = true;
    o.u.zcow.key_secret = const_cast<char *>("long");
    // No read callback is given, because this scheme keeps no header in the volume and the key
    // comes straight from the password. The "encrypt." prefix shows up in the parameter name of
    // the error further down.
    ZCryptoBlock *a = zcrypto_block_open(&o, "encrypt.", nullptr, nullptr, 0, &error_abort);
    o.u.zcow.key_secret = const_cast<char *>("cut");
    ZCryptoBlock *b = zcrypto_block_open(&o, "encrypt.", nullptr, nullptr, 0, &error_abort);
    ASSERT_TRUE(a && b);
    uint8_t x[1536] = {}, y[1536] = {};
    ASSERT_EQ(zcrypto_block_encrypt(a, 1024, x, sizeof(x), &error_abort), 0);
    ASSERT_EQ(zcrypto_block_encrypt(b, 1024, y, sizeof(y), &error_abort), 0);
    EXPECT_EQ(hex(x, sizeof(x)), hex(y, sizeof(y)));
    // Sector 3 is the second; each sector is CBC under AES-128 with a plain64 IV.
    int st = 0;
    // The comparison with python runs only where its cryptography module can be imported;
    // elsewhere the rest of the test still counts.
    crypto_test::run_command("/usr/bin/python3 -c 'import cryptography' 2>/dev/null", &st);
    if (st == 0) {
        std::string cmd =
            "/usr/bin/python3 -c \""
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes;"
            "e=Cipher(algorithms.AES(b'0123456789abcdef'), "
            "modes.CBC((3).to_bytes(16,'little'))).encryptor();"
            "print(e.update(bytes(32)).hex())\"";
        // The data starts at byte 1024, sector 2, so x + 512 is sector 3. In CBC the first 32
        // bytes do not depend on what follows, so python encrypts just 32 zero bytes. The newline
        // comes from its print.
        EXPECT_EQ(hex(x + 512, 32) + "\n", crypto_test::run_command(cmd));
    }
    CryptoBlockInfo *info = zcrypto_block_get_info(a, &error_abort);
    EXPECT_EQ(info->format, CRYPTO_BLOCK_FORMAT_ZCOW);
    zapi_free_CryptoBlockInfo(info);
    zcrypto_block_free(a);
    zcrypto_block_free(b);

    Error *err = nullptr;
    o.u.zcow.has_key_secret = false;
    o.u.zcow.key_secret = nullptr;
    EXPECT_EQ(zcrypto_block_open(&o, "encrypt.", nullptr, nullptr, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'encrypt.key-secret' is required for cipher");
    ZCryptoBlock *noio = zcrypto_block_open(&o, "encrypt.", nullptr, nullptr,
                                            ZCRYPTO_BLOCK_OPEN_NO_IO, &error_abort);
    // Without I/O no cipher is set up and no sector size is chosen either, so a caller must not
    // divide by this value.
    EXPECT_EQ(zcrypto_block_get_sector_size(noio), 0u);
    zcrypto_block_free(noio);
    zcrypto_block_free(nullptr);
}

// Sixteen threads encrypting and decrypting their own ranges of one volume
// at once get what one thread gets: no two share a cipher's IV.
TEST_F(CryptoBlockTest, ThreadsAtOnceGetWhatOneThreadGets)
{
    struct Row {
        CryptoCipherMode mode;
        CryptoIVGenAlgorithm ivgen;
    };
    // The two rows cover an IV that is the plain sector number and one that takes a second cipher
    // to compute.
    for (Row row : {Row{CRYPTO_CIPHER_MODE_XTS, CRYPTO_IV_GEN_ALGORITHM_PLAIN64},
                    Row{CRYPTO_CIPHER_MODE_CBC, CRYPTO_IV_GEN_ALGORITHM_ESSIV}}) {
        SCOPED_TRACE(row.mode);
        CryptoBlockCreateOptions o = luks_create_opts();
        o.u.luks.has_cipher_mode = true;
        o.u.luks.cipher_mode = row.mode;
        o.u.luks.has_ivgen_alg = true;
        o.u.luks.ivgen_alg = row.ivgen;
        Volume v;
        ZCryptoBlock *block =
            zcrypto_block_create(&o, nullptr, vol_init, vol_write, &v, &error_abort);
        ASSERT_NE(block, nullptr);

        constexpr size_t threads = 16;
        constexpr size_t each = 64 * 1024;
        std::vector<uint8_t> plain(threads * each);
        for (size_t i = 0; i < plain.size(); i++) {
            // i * 7 alone repeats every 256 bytes and would make all sectors equal. Adding i / 512
            // shifts the pattern from one sector to the next, so data from a neighbouring sector
            // does not match.
            plain[i] = uint8_t(i * 7 + i / 512);
        }
        std::vector<uint8_t> cipher = plain;
        // One pass over the whole range, before any thread starts, gives the reference. The
        // threads only read plain and cipher, so these need no lock.
        ASSERT_EQ(zcrypto_block_encrypt(block, 0, cipher.data(), cipher.size(), &error_abort), 0);

        // Each thread counts in its own element, so no lock is needed. With bool elements the
        // vector would pack neighbours into shared words and the threads would race.
        std::vector<int> wrong(threads);
        std::vector<std::thread> pool;
        for (size_t t = 0; t < threads; t++) {
            // t is captured by value because the loop changes it while the threads run; the
            // vectors captured by reference outlive the joins below.
            pool.emplace_back([&, t] {
                std::vector<uint8_t> buf(each);
                for (int round = 0; round < 20; round++) {
                    // The offset t * each is a multiple of 512, so every thread works on whole
                    // sectors, 128 of them per round, and no two ranges overlap.
                    memcpy(buf.data(), plain.data() + t * each, each);
                    if (zcrypto_block_encrypt(block, t * each, buf.data(), each, nullptr) < 0 ||
                        memcmp(buf.data(), cipher.data() + t * each, each) != 0) {
                        wrong[t]++;
                    }
                    // buf still holds the ciphertext from the step above, so a wrong encryption
                    // normally shows up here a second time.
                    if (zcrypto_block_decrypt(block, t * each, buf.data(), each, nullptr) < 0 ||
                        memcmp(buf.data(), plain.data() + t * each, each) != 0) {
                        wrong[t]++;
                    }
                }
            });
        }
        for (std::thread &th : pool) {
            th.join();
        }
        EXPECT_EQ(std::count(wrong.begin(), wrong.end(), 0), ptrdiff_t(threads));
        zcrypto_block_free(block);
    }
}

// cryptsetup reads what is made here, and what cryptsetup makes opens here.
class CryptoBlockCryptsetupTest : public CryptoBlockTest {
protected:
    void SetUp() override
    {
        // A skip returns before the base SetUp has run, and TearDown still follows. dir_ is empty
        // then, so the check there keeps rm from being run without a directory.
        if (!crypto_test::have_tool("cryptsetup")) {
            GTEST_SKIP() << "cryptsetup is not installed";
        }
        CryptoBlockTest::SetUp();
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/zyva-luks-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before cryptsetup reads it. It has no newline at the end, since a key file's bytes count
        // as part of the password.
        std::ofstream(dir_ + "/pw") << "hunter2";
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            crypto_test::run_command("rm -rf " + dir_);
        }
        CryptoBlockTest::TearDown();
    }

    static std::vector<uint8_t> read_file(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }

    std::string dir_;
};

TEST_F(CryptoBlockCryptsetupTest, CryptsetupFormatsOpenHere)
{
    // In XTS the key size covers two AES keys, so 512 means AES-256 and 256 means AES-128. In the
    // CBC row, 256 is a single AES-256 key.
    const char *specs[][3] = {
        {"aes-xts-plain64", "512", "sha256"},
        {"aes-cbc-essiv:sha256", "256", "sha256"},
        {"aes-xts-plain64", "256", "sha1"},
    };
    for (auto &spec : specs) {
        std::string img = dir_ + "/v.img";
        crypto_test::run_command("truncate -s 4M " + img);
        int st = 0;
        crypto_test::run_command(std::string("cryptsetup luksFormat -q --type luks1 --cipher ") +
                                     spec[0] + " --key-size " + spec[1] + " --hash " + spec[2] +
                                     " --iter-time 10 --key-file " + dir_ + "/pw " + img +
                                     " >/dev/null 2>&1",
                                 &st);
        ASSERT_EQ(st, 0) << spec[0];
        // The image is read into memory once, and the open below works on that copy, not on the
        // file.
        Volume v{read_file(img)};
        ZCryptoBlock *block = open_luks(v, "pw", 0, &error_abort);
        ASSERT_NE(block, nullptr) << spec[0];

        // What is written here decrypts in python under cryptsetup's volume key.
        std::string mk = crypto_test::run_command(
            "cryptsetup luksDump --dump-volume-key -q --key-file " + dir_ + "/pw " + img +
            " 2>/dev/null | sed -n '/MK dump/,$p' | sed 's/MK dump://' | tr -d ' \\t\\n'");
        // A failed dump gives an empty string, and stopping here is clearer than a python error
        // about the key.
        ASSERT_FALSE(mk.empty());
        uint8_t buf[512];
        memset(buf, 'z', sizeof(buf));
        // Byte offset 512 * 5 is sector 5, the number that the python text uses for its IV. Only
        // buf changes; the image is not written.
        ASSERT_EQ(zcrypto_block_encrypt(block, 512 * 5, buf, 512, &error_abort), 0);
        // Picks the IV for python: XTS takes the sector number directly, while ESSIV encrypts it
        // under the SHA-256 of the volume key.
        bool xts = strstr(spec[0], "xts") != nullptr;
        std::string py =
            "/usr/bin/python3 -c \"import hashlib;"
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes;"
            "k=bytes.fromhex('" +
            mk + "');" +
            (xts ? "iv=(5).to_bytes(16,'little');m=modes.XTS(iv);"
                 : "s=hashlib.sha256(k).digest();"
                   "iv=Cipher(algorithms.AES(s),modes.ECB()).encryptor().update((5).to_bytes(16,'"
                   "little'));"
                   "m=modes.CBC(iv);") +
            "d=Cipher(algorithms.AES(k),m).decryptor();"
            "print((d.update(bytes.fromhex('" +
            hex(buf, 512) + "'))+d.finalize()).hex())\"";
        EXPECT_EQ(crypto_test::run_command(py), hex(std::vector<uint8_t>(512, 'z')) + "\n")
            << spec[0];
        zcrypto_block_free(block);
    }
}

// A request of many sectors through the block layer, running across sector
// 2^32 (where a 32-bit sector number would wrap), is sector by sector
// libcrypto's XTS under the volume key cryptsetup made, both ways.
TEST_F(CryptoBlockCryptsetupTest, XtsRequestIsLibcryptoXtsPerSector)
{
    for (const char *bits : {"256", "512"}) {
        std::string img = dir_ + "/r.img";
        // Starts from a new, empty file in each round, so nothing of the previous key size is left
        // in the image.
        crypto_test::run_command("rm -f " + img + "; truncate -s 4M " + img);
        int st = 0;
        crypto_test::run_command(
            std::string("cryptsetup luksFormat -q --type luks1 --cipher aes-xts-plain64 "
                        "--key-size ") +
                bits + " --hash sha256 --iter-time 10 --key-file " + dir_ + "/pw " + img +
                " >/dev/null 2>&1",
            &st);
        ASSERT_EQ(st, 0) << bits;
        Volume v{read_file(img)};
        ZCryptoBlock *block = open_luks(v, "pw", 0, &error_abort);
        ASSERT_NE(block, nullptr);
        auto key = crypto_test::unhex(crypto_test::run_command(
            "cryptsetup luksDump --dump-volume-key -q --key-file " + dir_ + "/pw " + img +
            " 2>/dev/null | sed -n '/MK dump/,$p' | sed 's/MK dump://' | tr -d ' \\t\\n'"));
        ASSERT_EQ(key.size(), size_t(atoi(bits) / 8));
        // A 32-byte key is two AES-128 keys and a 64-byte one two AES-256 keys, so the libcrypto
        // type follows from the size of the whole key.
        const EVP_CIPHER *type = key.size() == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts();

        constexpr size_t sectors = 96;
        // The first 40 of the 96 sectors lie below 2^32 and the other 56 from there on, so one
        // request crosses the boundary. The offset is far beyond the 4 MiB image, which does not
        // matter because the data is in buf.
        const uint64_t first = (uint64_t(1) << 32) - 40;
        std::vector<uint8_t> plain(sectors * 512);
        for (size_t i = 0; i < plain.size(); i++) {
            plain[i] = uint8_t(i * 13 + i / 512);
        }
        std::vector<uint8_t> buf = plain;
        ASSERT_EQ(zcrypto_block_encrypt(block, first * 512, buf.data(), buf.size(), &error_abort),
                  0);
        for (size_t s = 0; s < sectors; s++) {
            uint8_t iv[16] = {};
            uint64_t le = GUINT64_TO_LE(first + s);
            // plain64 puts the sector number into the first 8 bytes in little-endian order and
            // leaves the rest zero. A 32-bit number would start again at 0 from sector index 40
            // on.
            memcpy(iv, &le, 8);
            uint8_t expect[512];
            int outl = 0;
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            // Each sector is an XTS unit of its own, so it gets a fresh context and IV; carrying
            // on in one context would not reproduce the per-sector tweak.
            ASSERT_EQ(EVP_CipherInit_ex(ctx, type, nullptr, key.data(), iv, 1), 1);
            ASSERT_EQ(EVP_CipherUpdate(ctx, expect, &outl, plain.data() + s * 512, 512), 1);
            EVP_CIPHER_CTX_free(ctx);
            ASSERT_EQ(hex(buf.data() + s * 512, 512), hex(expect, 512))
                << bits << " bits, sector " << first + s;
        }
        ASSERT_EQ(zcrypto_block_decrypt(block, first * 512, buf.data(), buf.size(), &error_abort),
                  0);
        // buf must be back to the plaintext after one decrypt call over the same range, which
        // checks the crossing in the other direction too.
        EXPECT_TRUE(buf == plain) << bits;
        zcrypto_block_free(block);
    }
}

} // namespace
