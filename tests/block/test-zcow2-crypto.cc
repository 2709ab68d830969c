// Encrypted zcow2 images (LUKS in the image): requests through the bounce
// buffer, copy on write over a backing file, reopening, the "encrypt."
// options and their refusals, broken header pointers, the encryption
// header callbacks, and cryptsetup and python3-cryptography as outside
// oracles for the embedded header and the ciphertext.
#include "util/osdep.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <sys/wait.h>

#include "block/block-backend.h"
#include "block/crypto.h"
#include "named-backend.h"
#include "crypto/secret.h"
#include "util/iov.h"
#include "zapi-gen/zapi-types-block-core.h"
#include "zapi-gen/zapi-types-crypto.h"
#include "zapi/util.h"
#include "zcow2-test.h"
#include "zom/object-interfaces.h"
#include "zom/zom-test.h"

namespace {

// Builds one LUKS image per suite, keeps it in memory and checks what the driver makes of copies
// of it. put() writes a copy into the test's directory, backend() or open() unlocks it, and many
// tests then read the raw file back. host_of() follows the stored tables to a guest cluster's
// place in the file, and python_decrypt() decrypts it there with the key master_key() gets from
// cryptsetup, so that check does not rest on the driver's own cipher code. Copies share one
// header, hence one password and one master key. Other tests make their own files with make() or
// bdrv_img_create().
constexpr int64_t CS = 65536;
// The fixture's LUKS header follows the L1 table; LUKS1 with the default
// cipher puts its payload (here: the header's end) at sector 4040.
constexpr uint64_t LUKS_OFFSET = (ZCOW2_FIXTURE_L1_CLUSTER + 1) * CS;
// 2068480 bytes, which is 31.5625 clusters: the header takes 32 clusters and leaves 28672 bytes of
// the last one unused. The dd commands below therefore copy 32 blocks of 64 KiB.
constexpr uint64_t LUKS_LENGTH = 4040 * 512;

// The generator is seeded explicitly, so the same size and seed give the same bytes on each run.
// Random bytes also make a chance match in the searches for plaintext practically impossible.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v) {
        b = uint8_t(rng());
    }
    return v;
}

// Returns what the command prints on standard output; standard error is not captured. The status
// is the exit code, or -1 when the command did not exit normally, for example when a signal ended
// it.
std::string shell(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    // The output is read up to its end before pclose(), so a command that prints more than the
    // pipe holds is not cut off.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    int st = pclose(p);
    if (status) {
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return out;
}

bool have_cryptsetup()
{
    int st = 0;
    shell("command -v cryptsetup >/dev/null 2>&1", &st);
    return st == 0;
}

class Zcow2CryptoTest : public Zcow2Test {
protected:
    static void SetUpTestSuite()
    {
        // The base suite's setup comes first, since hiding it with this function means it no
        // longer runs by itself. The secrets must exist before the fixture is written, because its
        // options name sec0.
        BlockTest::SetUpTestSuite();
        zom_test_init();
        object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "sec0", &error_abort,
                              "data", "hunter2", nullptr);
        // A valid secret with a password that opens no key slot, so the refusal comes from the
        // unlocking and not from the lookup of the secret.
        object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "wrong", &error_abort,
                              "data", "hunter3", nullptr);
        // One LUKS header for the suite: its creation runs the PBKDF2
        // calibration.
        char tmpl[] = "/tmp/zyva-zcrypt-XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        Zcow2Fixture f;
        f.size = 16 << 20;
        f.luks = true;
        f.luks_options = "key-secret=sec0,iter-time=10";
        ASSERT_EQ(zcow2_fixture_write(tmpl, f), "");
        // The bytes are kept in memory, so the temporary file can go at once and no test can alter
        // the image another one starts from.
        image = zcow2_fixture_read(tmpl);
        unlink(tmpl);
    }

    // The suite's encrypted image as a new file, its backing file (if
    // any) patched in by the caller.
    void put(const char *name)
    {
        // The stream is a temporary that closes at the end of the statement, so the whole image
        // has been handed to the system before a caller opens the file by name.
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
    }

    // With secret null the option is left out altogether. With err null an error text fails the
    // test here, but the null backend is still returned, so callers assert on it before using it.
    BlockBackend *backend(const char *name, const char *secret = "sec0", int flags = BDRV_O_RDWR,
                          std::string *err = nullptr)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "zcow2");
        if (secret) {
            zdict_put_str(options, "encrypt.key-secret", secret);
        }
        Error *local_err = nullptr;
        BlockBackend *blk = blk_new_open(path(name).c_str(), nullptr, options, flags, &local_err);
        std::string text = take_error(local_err);
        if (err) {
            *err = text;
        } else {
            EXPECT_EQ(text, "");
        }
        return blk;
    }

    // The host cluster of a guest offset (one L2 table at most).
    static uint64_t host_of(const std::vector<uint8_t> &file, uint64_t guest)
    {
        // Entries are 8 bytes, big-endian, with flag bits that the masks strip. Guest offset 5 *
        // CS has index 5 and is read 40 bytes into the L2 table. One table covers 8192 clusters or
        // 512 MiB, far more than the 16 MiB image. L1 entry 0 must already point to a table, so a
        // write has to come first; a result of 0 means the cluster is not allocated.
        uint64_t l2 = zc_be64(file.data() + ZCOW2_FIXTURE_L1_CLUSTER * CS) & L1E_OFFSET_MASK;
        return zc_be64(file.data() + l2 + 8 * (guest / CS)) & L2E_OFFSET_MASK;
    }

    // The master key of the suite's header, from cryptsetup.
    std::string master_key()
    {
        // A copy of its own, so the image under test is left alone. It gives the same key, as
        // put() writes the same header each time.
        put("k.zcow2");
        // No newline follows the password: cryptsetup takes a key file's bytes as they are, and a
        // newline would become part of the passphrase.
        std::ofstream(path("pw")) << "hunter2";
        // dd skips four 64 KiB clusters to reach the header. The dump prints the key as hex pairs
        // over several lines; sed drops what comes before it and its label, and tr joins the rest
        // into one hex string. Errors are discarded, so a failure shows as a string of the wrong
        // length, which the caller checks.
        return shell("cd " + dir_ +
                     " && dd if=k.zcow2 of=k.hdr bs=64k skip=4 count=32 2>/dev/null && "
                     "cryptsetup luksDump --dump-volume-key -q --key-file pw k.hdr 2>/dev/null | "
                     "sed -n '/MK dump/,$p' | sed 's/MK dump://' | tr -d ' \\t\\n'");
    }

    // python3-cryptography's AES-XTS decryption of len bytes at host
    // offset off of the file, one 512-byte sector per IV: the sector number
    // of its host offset, little-endian.
    std::vector<uint8_t> python_decrypt(const std::string &file, uint64_t off, uint64_t len,
                                        const std::string &key)
    {
        // Both off and len are taken in whole sectors. For off 327680 the first IV is 640, then
        // 641 and so on, each as 16 little-endian bytes, which is what plain64 means for sector
        // numbers. The output goes through the binary buffer so that no text encoding touches it.
        std::string py = "import sys\n"
                         "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, "
                         "modes\n"
                         "k=bytes.fromhex('" +
                         key + "')\nf=open('" + file + "','rb'); f.seek(" + std::to_string(off) +
                         ")\nout=b''\nfor s in range(" + std::to_string(len / 512) +
                         "):\n"
                         "  c=f.read(512); n=(" +
                         std::to_string(off / 512) +
                         "+s).to_bytes(16,'little')\n"
                         "  d=Cipher(algorithms.AES(k),modes.XTS(n)).decryptor()\n"
                         "  out+=d.update(c)+d.finalize()\n"
                         "sys.stdout.buffer.write(out)\n";
        std::ofstream(path("dec.py")) << py;
        std::string out = shell("/usr/bin/python3 " + path("dec.py"));
        return {out.begin(), out.end()};
    }

    // Filled once by SetUpTestSuite() and afterwards only read by put().
    static inline std::vector<uint8_t> image;
};

// Finds the needle at any byte offset, so a hit does not depend on where the driver placed the
// data.
bool contains(const std::vector<uint8_t> &hay, const uint8_t *needle, size_t n)
{
    return std::search(hay.begin(), hay.end(), needle, needle + n) != hay.end();
}

TEST_F(Zcow2CryptoTest, WritesReadBackAcrossStepsAndReopens)
{
    put("e.zcow2");
    BlockBackend *blk = backend("e.zcow2");
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(blk_bs(blk)->encrypted);
    // A sector is the unit that is encrypted under one IV, so smaller requests must be widened by
    // the block layer before they reach the driver.
    EXPECT_EQ(blk_bs(blk)->bl.request_alignment, 512u);

    // 3 MiB from sector 3: more than 32 clusters, with copy-on-write heads
    // and tails inside the first and last cluster.
    const int64_t at = 3 * 512;
    std::vector<uint8_t> data = pattern(3 << 20, 7);
    // The range runs from 1536 to 3147264, which is 1536 bytes into cluster 48, so 49 clusters are
    // touched. The read below covers 50 clusters, and the parts around the data must come back as
    // zeroes.
    ASSERT_EQ(blk_pwrite(blk, at, data.data(), int(data.size()), 0), int(data.size()));
    std::vector<uint8_t> buf(data.size() + 2 * CS);
    ASSERT_EQ(blk_pread(blk, 0, buf.data(), int(buf.size())), int(buf.size()));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + at, [](uint8_t b) { return !b; }));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin() + at));
    EXPECT_TRUE(std::all_of(buf.begin() + at + int64_t(data.size()), buf.end(),
                            [](uint8_t b) { return !b; }));

    // Encrypted data has no offset a reader of the file could use.
    int64_t pnum, map;
    BlockNode *file;
    int ret = bdrv_block_status(blk_bs(blk), 0, CS, &pnum, &map, &file);
    EXPECT_EQ(ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID), BDRV_BLOCK_HAS_DATA);
    // The backend is released before the file's bytes are examined, so the search sees what a
    // closed image holds.
    blk_unref(blk);

    // No plaintext reaches the file.
    std::vector<uint8_t> bytes = zcow2_fixture_read(path("e.zcow2"));
    EXPECT_FALSE(contains(bytes, data.data(), 64));
    EXPECT_FALSE(contains(bytes, data.data() + (1 << 20), 64));

    // Opened again without write access, with a key that has to be unlocked anew from the header
    // on disk.
    blk = backend("e.zcow2", "sec0", 0);
    ASSERT_NE(blk, nullptr);
    // The buffer still holds the result of the first read. Overwriting it makes sure that the
    // comparison sees bytes delivered by this one.
    std::fill(buf.begin(), buf.end(), 0xaa);
    ASSERT_EQ(blk_pread(blk, at, buf.data(), int(data.size())), int(data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
    blk_unref(blk);
}

TEST_F(Zcow2CryptoTest, CiphertextIsKeyedByHostOffsetsUnderTheEmbeddedHeadersKey)
{
    if (!have_cryptsetup()) {
        GTEST_SKIP() << "cryptsetup is not installed";
    }
    put("e.zcow2");
    std::ofstream(path("pw")) << "hunter2";

    // The embedded header, cut out, is a LUKS1 volume header cryptsetup
    // unlocks with the password.
    int st = 0;
    // The commands are chained with &&, so a failing dd shows in the status as well as a header
    // that luksDump rejects.
    std::string dump = shell("cd " + dir_ +
                                 " && dd if=e.zcow2 of=h.img bs=64k skip=4 count=32 2>/dev/null "
                                 "&& cryptsetup luksDump h.img",
                             &st);
    ASSERT_EQ(st, 0) << dump;
    // The labels are matched with their exact spacing and tabs as cryptsetup prints them. Payload
    // offset 4040 is in sectors and agrees with LUKS_LENGTH.
    for (const char *line :
         {"Version:       \t1", "Cipher name:   \taes", "Cipher mode:   \txts-plain64",
          "Hash spec:     \tsha256", "Payload offset:\t4040", "Key Slot 0: ENABLED"}) {
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
    }
    // With --test-passphrase the key slot is unlocked but no device is mapped.
    shell("cd " + dir_ + " && cryptsetup open --test-passphrase --key-file pw h.img", &st);
    EXPECT_EQ(st, 0);

    // Guest cluster 5 lands wherever the allocator puts it; its sectors
    // decrypt with the IVs of their host sectors.  The copy-on-write head
    // (zeroes) is encrypted too.
    BlockBackend *blk = backend("e.zcow2");
    std::vector<uint8_t> data = pattern(8192, 3);
    // The data covers bytes 4096 to 12287 of guest cluster 5, so the first 4096 bytes are the
    // copy-on-write head.
    ASSERT_EQ(blk_pwrite(blk, 5 * CS + 4096, data.data(), int(data.size()), 0), int(data.size()));
    blk_unref(blk);
    std::vector<uint8_t> bytes = zcow2_fixture_read(path("e.zcow2"));
    uint64_t host = host_of(bytes, 5 * CS);
    ASSERT_NE(host, 0u);
    // If host and guest offset were equal, IVs taken from either would give the same ciphertext
    // and the decryption below could not tell them apart.
    EXPECT_NE(host, 5 * uint64_t(CS));
    std::string key = master_key();
    // 128 hex digits are 64 bytes: XTS takes two AES keys, here of 256 bits each. An empty string
    // means that the dump failed.
    ASSERT_EQ(key.size(), 128u) << key;
    // 12288 bytes are 24 sectors: 8 of zeroes for the head and 16 with the data.
    std::vector<uint8_t> plain = python_decrypt(path("e.zcow2"), host, 4096 + 8192, key);
    std::vector<uint8_t> want(4096, 0);
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(plain, want);
}

TEST_F(Zcow2CryptoTest, CopyOnWriteOverABackingFileEncryptsTheCopiedParts)
{
    // Four clusters of base data, of which the test reads three. Being random, they are easy to
    // tell from zeroes and from their own ciphertext.
    std::vector<uint8_t> base = pattern(4 * CS, 11);
    std::ofstream(path("base.raw"), std::ios::binary)
        .write(reinterpret_cast<const char *>(base.data()), std::streamsize(base.size()));
    // The backing file is named through the driver's header writer, which
    // keeps the crypto header pointer.
    put("o.zcow2");
    {
        BlockBackend *blk = backend("o.zcow2");
        // This backend is closed again right away: the one opened next finds the backing file
        // through the name stored in the header.
        ASSERT_EQ(bdrv_change_backing_file(blk_bs(blk), path("base.raw").c_str(), "raw"), 0);
        blk_unref(blk);
    }

    BlockBackend *blk = backend("o.zcow2");
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> data = pattern(4096, 12);
    // 98304 is the middle of guest cluster 1. The 4096 new bytes leave a head of 32768 and a tail
    // of 28672 bytes, both of which have to be copied from the backing file.
    ASSERT_EQ(blk_pwrite(blk, CS + CS / 2, data.data(), int(data.size()), 0), int(data.size()));
    // Clusters 0 and 2 were not written and come from the backing file in the clear, while cluster
    // 1 is decrypted from the image, so one request has to join both sources.
    auto check = [&](BlockBackend *b) {
        std::vector<uint8_t> buf(size_t(3 * CS));
        ASSERT_EQ(blk_pread(b, 0, buf.data(), int(buf.size())), int(buf.size()));
        std::vector<uint8_t> want(base.begin(), base.begin() + 3 * CS);
        std::copy(data.begin(), data.end(), want.begin() + CS + CS / 2);
        EXPECT_EQ(buf, want);
    };
    check(blk);
    blk_unref(blk);

    blk = backend("o.zcow2", "sec0", 0);
    ASSERT_NE(blk, nullptr);
    check(blk);
    blk_unref(blk);

    // The copied head and tail are stored encrypted, not as the backing
    // file has them.
    std::vector<uint8_t> bytes = zcow2_fixture_read(path("o.zcow2"));
    uint64_t host = host_of(bytes, CS);
    ASSERT_NE(host, 0u);
    // Checks the very place where the copied head lives; the search after it covers the rest of
    // the file.
    EXPECT_FALSE(
        std::equal(base.begin() + CS, base.begin() + CS + 512, bytes.begin() + int64_t(host)));
    EXPECT_FALSE(contains(bytes, base.data() + CS, 64));
}

struct OpenCase {
    const char *name;
    const char *json;
    int flags;
    // An empty text means that the open has to succeed; otherwise it is the complete error
    // message.
    const char *error;
};

// The last two entries without a password differ in meaning from "no such secret": a missing key
// is an error when I/O is wanted, but accepted with BDRV_O_NO_IO, which leaves the image open with
// no way to decrypt it.
const OpenCase open_cases[] = {
    {"right password", R"({"encrypt.key-secret": "sec0"})", BDRV_O_RDWR, ""},
    {"format luks", R"({"encrypt.format": "luks", "encrypt.key-secret": "sec0"})", 0, ""},
    {"wrong password", R"({"encrypt.key-secret": "wrong"})", BDRV_O_RDWR,
     "Invalid password, cannot unlock any keyslot"},
    {"no password", "{}", 0, "Parameter 'encrypt.key-secret' is required for cipher"},
    {"no such secret", R"({"encrypt.key-secret": "nosuch"})", 0, "No secret with id 'nosuch'"},
    {"format aes", R"({"encrypt.format": "aes", "encrypt.key-secret": "sec0"})", 0,
     "Header reported 'luks' encryption format but options specify 'aes'"},
    {"no password, no I/O", "{}", BDRV_O_NO_IO, ""},
};

TEST_F(Zcow2CryptoTest, TheEncryptOptionsUnlockOrRefuse)
{
    // One copy serves the whole table, because the only guest write in the loop is one that has to
    // fail.
    put("e.zcow2");
    for (const OpenCase &c : open_cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        BlockNode *bs = open("e.zcow2", c.flags, c.json, &err);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(bs != nullptr, !*c.error);
        if (!bs) {
            continue;
        }
        EXPECT_TRUE(bs->encrypted);
        // A context exists in the case without a password too, as the header is parsed even when
        // no key is unlocked.
        EXPECT_NE(zcow2_state(bs)->crypto, nullptr);
        // Without I/O there is no key: the driver's requests fail rather
        // than pass ciphertext on (the block layer sends none).
        uint8_t buf[512];
        struct iovec iov = {buf, sizeof(buf)};
        IOVector qiov;
        zyva_iovec_init_external(&qiov, &iov, 1);
        // Calls the driver's read function directly inside a coroutine, past the block layer,
        // which would not let such a request through.
        EXPECT_EQ(run_co(bs, [&] { return zcow2_co_preadv(bs, 0, 512, &qiov, 0); }),
                  (c.flags & BDRV_O_NO_IO) ? -EIO : 0);
        if (c.flags & BDRV_O_NO_IO) {
            EXPECT_EQ(run_co(bs, [&] { return zcow2_co_pwritev(bs, 0, 512, &qiov, 0); }), -EIO);
        }
        bdrv_unref(bs);
    }
}

// A crypto header pointer: crypt method 2 and the extension's bytes.
void pointer_fixture(Zcow2Fixture &f, uint64_t offset, uint64_t length, size_t len = 16)
{
    std::vector<uint8_t> d(16);
    for (int i = 0; i < 8; i++) {
        // Both values are stored big-endian, offset first and length in the second half: 4 * CS
        // becomes 00 00 00 00 00 04 00 00.
        d[size_t(i)] = uint8_t(offset >> (56 - 8 * i));
        d[size_t(8 + i)] = uint8_t(length >> (56 - 8 * i));
    }
    // Cutting to 8 bytes keeps the offset and drops the length, which gives the extension of the
    // wrong size.
    d.resize(len);
    f.extensions = {{ZCOW2_EXT_MAGIC_CRYPTO_HEADER, d}};
}

struct PointerCase {
    const char *name;
    uint64_t offset, length;
    size_t len;
    const char *error;
};

// The rows get past one check after another. 0xffffffffffff0000 is a multiple of the cluster size,
// so it passes the alignment check, and adding LUKS_LENGTH to it would wrap around to 2002944; it
// must be refused all the same. The last row is aligned, long enough and inside the file, so only
// the missing LUKS magic can stop it.
const PointerCase pointer_cases[] = {
    {"8 bytes", 4 * CS, LUKS_LENGTH, 8, "CRYPTO header extension size 8, but expected size 16"},
    {"unaligned", 4 * CS + 512, LUKS_LENGTH, 16,
     "Encryption header offset '262656' is not a multiple of cluster size '65536'"},
    {"shorter than a LUKS header", 4 * CS, 100, 16, "Request for data outside of extension header"},
    {"beyond any file", 0xffffffffffff0000ULL, LUKS_LENGTH, 16,
     "Request for data outside of extension header"},
    {"no LUKS header there", 2 * CS, LUKS_LENGTH, 16, "Volume is not in LUKS format"},
};

TEST_F(Zcow2CryptoTest, BrokenHeaderPointersAreRefused)
{
    for (const PointerCase &c : pointer_cases) {
        SCOPED_TRACE(c.name);
        Zcow2Fixture f;
        pointer_fixture(f, c.offset, c.length, c.len);
        make("p.zcow2", f);
        // The extension is only accepted together with the LUKS crypt method, the 32-bit field at
        // offset 32, which pointer_fixture() does not set.
        ASSERT_TRUE(zcow2_fixture_patch_be32(path("p.zcow2"), 32, 2));
        EXPECT_EQ(open_fails("p.zcow2", 0, R"({"encrypt.key-secret": "sec0"})"), c.error);
    }
}

TEST_F(Zcow2CryptoTest, CompressedWritesStoreEncryptedNormalClusters)
{
    put("c.zcow2");
    BlockBackend *blk = backend("c.zcow2");
    // A cluster of one repeated byte compresses very well, so a normal cluster here cannot be put
    // down to data that would not shrink.
    std::vector<uint8_t> text(size_t(CS), 'z');
    ASSERT_GE(blk_pwrite_compressed(blk, 2 * CS, text.data(), int(CS)), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(CS));
    ASSERT_EQ(blk_pread(blk, 2 * CS, buf.data(), int(CS)), int(CS));
    EXPECT_EQ(buf, text);
    blk_unref(blk);
    std::vector<uint8_t> bytes = zcow2_fixture_read(path("c.zcow2"));
    uint64_t l2 = zc_be64(bytes.data() + ZCOW2_FIXTURE_L1_CLUSTER * CS) & L1E_OFFSET_MASK;
    // Guest cluster 2 has its entry 16 bytes into the L2 table.
    uint64_t entry = zc_be64(bytes.data() + l2 + 16);
    // The copied flag must be set and the compressed flag clear, as for an ordinary cluster with
    // one reference.
    EXPECT_EQ(entry & (ZCOW_OFLAG_COMPRESSED | ZCOW_OFLAG_COPIED), ZCOW_OFLAG_COPIED);
    EXPECT_FALSE(contains(bytes, text.data(), 64));
}

TEST_F(Zcow2CryptoTest, GrowingPreallocatesNothingButReadsZeroes)
{
    put("g.zcow2");
    BlockNode *bs =
        open("g.zcow2", BDRV_O_RDWR | BDRV_O_RESIZE, R"({"encrypt.key-secret": "sec0"})");
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    const int64_t old_size = 16 << 20;
    // Each of these modes has to fail with the mode's own name in the message. PREALLOC_MODE_OFF,
    // used after the loop, is the one that works.
    for (PreallocMode mode : {PREALLOC_MODE_METADATA, PREALLOC_MODE_FALLOC, PREALLOC_MODE_FULL}) {
        Error *err = nullptr;
        EXPECT_EQ(bdrv_truncate(c, old_size + CS, mode, &err), -ENOTSUP);
        EXPECT_EQ(take_error(err), std::string("Preallocation mode '") +
                                       zapi_enum_lookup(&PreallocMode_lookup, mode) +
                                       "' is not supported for encrypted images");
    }
    ASSERT_EQ(bdrv_truncate(c, old_size + 2 * CS, PREALLOC_MODE_OFF, &error_abort), 0);
    // Filled with 0xaa so that the zeroes checked below must come from the read. The new area has
    // no clusters; decrypting whatever the file had there would give noise instead.
    std::vector<uint8_t> buf(size_t(2 * CS), 0xaa);
    ASSERT_EQ(bdrv_pread(c, old_size, buf.data(), int(buf.size())), int(buf.size()));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return !b; }));
    unlink_child(c);
}

// A reopen with new options keeps the unlocked context; the "encrypt."
// options are checked against the header again.
TEST_F(Zcow2CryptoTest, ReopeningChecksTheEncryptOptionsAndKeepsTheKey)
{
    put("r.zcow2");
    BlockNode *bs = open("r.zcow2", BDRV_O_RDWR, R"({"encrypt.key-secret": "sec0"})");
    ASSERT_NE(bs, nullptr);
    // Kept to compare addresses: a reopen that unlocked the header again would put a new context
    // in its place.
    ZCryptoBlock *before = zcow2_state(bs)->crypto;
    // The node stays drained from before the queue is built until the reopen has been committed or
    // rolled back, so no request runs while its options change.
    auto reopen = [&](const char *json, std::string *err) {
        bdrv_subtree_drained_begin(bs);
        BlockReopenQueue *queue = bdrv_reopen_queue(nullptr, bs, opts(json), BDRV_O_RDWR);
        Error *local_err = nullptr;
        int ret = bdrv_reopen_multiple(bdrv_get_aio_context(bs), queue, &local_err);
        bdrv_subtree_drained_end(bs);
        *err = take_error(local_err);
        return ret;
    };
    std::string err;
    // The refused reopen comes first, so the context compared below has outlived a rollback as
    // well as a successful change.
    EXPECT_LT(reopen(R"({"encrypt.format": "aes"})", &err), 0);
    EXPECT_EQ(err, "Header reported 'luks' encryption format but options specify 'aes'");
    // The options given here do not mention the secret, and the image must stay unlocked.
    ASSERT_EQ(reopen(R"({"l2-cache-size": "2M"})", &err), 0) << err;
    EXPECT_EQ(zcow2_state(bs)->crypto, before);

    BlockChild *c = link(bs);
    std::vector<uint8_t> data = pattern(4096, 9), buf(4096);
    // Shows that the context still works after the reopens, beyond being at the same address.
    ASSERT_EQ(bdrv_pwrite(c, 8192, data.data(), 4096), 4096);
    ASSERT_EQ(bdrv_pread(c, 8192, buf.data(), 4096), 4096);
    EXPECT_EQ(buf, data);
    unlink_child(c);
}

TEST_F(Zcow2CryptoTest, InvalidatingTheCacheKeepsTheUnlockedContext)
{
    put("i.zcow2");
    BlockNode *bs = open("i.zcow2", BDRV_O_RDWR, R"({"encrypt.key-secret": "sec0"})");
    ASSERT_NE(bs, nullptr);
    BlockBackend *blk = named_backend("zcrypt-mig", bs, nullptr);
    // Drops the test's own reference. The backend holds the node from here on, so bs stays valid
    // until blk_remove_bs().
    bdrv_unref(bs);
    ASSERT_EQ(
        blk_set_perm(blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort),
        0);
    // Written before the node is made inactive, so the read at the end has to decrypt older data
    // with the context that was kept.
    std::vector<uint8_t> data = pattern(4096, 5);
    ASSERT_EQ(blk_pwrite(blk, 0, data.data(), 4096, 0), 4096);
    ZCryptoBlock *before = zcow2_state(bs)->crypto;
    // Inactivating and then invalidating makes the driver reload its metadata from the file.
    ASSERT_EQ(bdrv_inactivate_all(), 0);
    bdrv_invalidate_cache_all(&error_abort);
    EXPECT_EQ(zcow2_state(bs)->crypto, before);
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(blk_pread(blk, 0, buf.data(), 4096), 4096);
    EXPECT_EQ(buf, data);
    blk_remove_bs(blk);
}

// The callbacks the encryption layer reaches its header through, on a
// plain image: a new header gets zero-filled clusters of its own and is
// read back to unlock it.
TEST_F(Zcow2CryptoTest, HeaderCallbacksAllocateWriteAndReadTheHeader)
{
    // No encryption in this image, so s->crypto_header can only be filled in by the callbacks
    // themselves.
    make("h.zcow2", Zcow2Fixture{});
    BlockNode *bs = open("h.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    Zcow2State *s = zcow2_state(bs);

    ZDict *copts = zdict_new();
    zdict_put_str(copts, "key-secret", "sec0");
    zdict_put_str(copts, "iter-time", "10");
    CryptoBlockCreateOptions *create =
        block_crypto_create_opts_init(CRYPTO_BLOCK_FORMAT_LUKS, copts, &error_abort);
    // The options were parsed into a structure, so the dictionary can be released before the
    // header is created.
    zobject_unref(copts);
    ZDict *oopts = zdict_new();
    zdict_put_str(oopts, "key-secret", "sec0");
    CryptoBlockOpenOptions *open_opts =
        block_crypto_open_opts_init(CRYPTO_BLOCK_FORMAT_LUKS, oopts, &error_abort);
    zobject_unref(oopts);

    // Error texts are carried out of the coroutine in these strings and compared after it has
    // ended and the lock is released.
    std::string made, reopened, outside_read, outside_write;
    run_co(bs, [&] {
        Error *err = nullptr;
        // Allocating clusters changes the image's metadata, so the lock is held over the whole
        // sequence of callbacks.
        zyva_co_mutex_lock(&s->lock);
        ZCryptoBlock *b = zcrypto_block_create(create, "encrypt.", zcow2_crypto_hdr_init_func,
                                               zcow2_crypto_hdr_write_func, bs, &err);
        made = take_error(err);
        zcrypto_block_free(b);
        // Opens the new header with the key left behind in the file, through the read callback
        // alone; the first context has been freed.
        b = zcrypto_block_open(open_opts, "encrypt.", zcow2_crypto_hdr_read_func, bs, 0, &err);
        reopened = b ? "" : take_error(err);
        zcrypto_block_free(b);
        uint8_t buf[16] = {};
        // 16 bytes from 8 before the end: half of the request is inside the header, yet it is
        // refused as a whole.
        EXPECT_EQ(zcow2_crypto_hdr_read_func(nullptr, LUKS_LENGTH - 8, buf, 16, bs, &err), -1);
        outside_read = take_error(err);
        // One byte at offset LUKS_LENGTH is the first that lies outside, although it is still
        // within the header's last cluster.
        EXPECT_EQ(zcow2_crypto_hdr_write_func(nullptr, LUKS_LENGTH, buf, 1, bs, &err), -1);
        outside_write = take_error(err);
        zyva_co_mutex_unlock(&s->lock);
        return 0;
    });
    EXPECT_EQ(made, "");
    EXPECT_EQ(reopened, "");
    EXPECT_EQ(outside_read, "Request for data outside of extension header");
    EXPECT_EQ(outside_write, "Request for data outside of extension header");
    uint64_t at = s->crypto_header.offset;
    EXPECT_EQ(s->crypto_header.length, LUKS_LENGTH);
    EXPECT_NE(at, 0u);
    EXPECT_EQ(at % CS, 0u);
    zapi_free_CryptoBlockCreateOptions(create);
    zapi_free_CryptoBlockOpenOptions(open_opts);
    // The node stays open for the write further down, so a flush has to bring the file up to date
    // before it is read.
    ASSERT_EQ(bdrv_flush(bs), 0);

    std::vector<uint8_t> bytes = zcow2_fixture_read(path("h.zcow2"));
    // The header's 32 clusters end 2097152 bytes after its start. The last 28672 of these bytes
    // belong to no header data and must have been zeroed.
    uint64_t end = ROUND_UP(at + LUKS_LENGTH, uint64_t(CS));
    ASSERT_GE(bytes.size(), end);
    EXPECT_EQ(memcmp(bytes.data() + at, "LUKS\xba\xbe", 6), 0);
    EXPECT_TRUE(std::all_of(bytes.begin() + int64_t(at + LUKS_LENGTH), bytes.begin() + int64_t(end),
                            [](uint8_t b) { return !b; }));
    // The clusters are counted: the next allocation goes behind them.
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    std::vector<uint8_t> data = pattern(512, 1);
    // The first guest write needs new clusters, and with wrong reference counts it could be given
    // some of the header's.
    ASSERT_EQ(blk_pwrite(blk, 0, data.data(), 512, 0), 512);
    blk_unref(blk);
    bdrv_unref(bs);
    bytes = zcow2_fixture_read(path("h.zcow2"));
    // Follows L1 entry 0 and then L2 entry 0 to the host cluster of guest offset 0.
    uint64_t host = zc_be64(bytes.data() + (zc_be64(bytes.data() + ZCOW2_FIXTURE_L1_CLUSTER * CS) &
                                            L1E_OFFSET_MASK)) &
                    L2E_OFFSET_MASK;
    EXPECT_TRUE(host < at || host >= end) << host;
}

} // namespace

namespace {

// Images the driver creates itself carry the header where the layout puts
// it, and describe their encryption.
TEST_F(Zcow2CryptoTest, CreatedImagesAreEncryptedAndDescribeTheirHeader)
{
    // AES-128 differs from the 256-bit keys of the suite's image, so the cipher reported further
    // down cannot be a fixed answer.
    Error *err = nullptr;
    bdrv_img_create(path("c.zcow2").c_str(), "zcow2", nullptr, nullptr,
                    "encrypt.format=luks,encrypt.key-secret=sec0,encrypt.iter-time=10,"
                    "encrypt.cipher-alg=aes-128",
                    16 << 20, 0, true, &err);
    ASSERT_EQ(take_error(err), "");
    std::vector<uint8_t> file = zcow2_fixture_read(path("c.zcow2"));
    EXPECT_EQ(zc_be32(&file[32]), 2u); // crypt method luks
    // The header follows the L1 table.
    EXPECT_EQ(memcmp(&file[4 * CS], "LUKS\xba\xbe", 6), 0);

    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); i++) {
        // The shift changes the value from sector to sector: byte 0 is 0, byte 512 is 1 and byte
        // 1024 is 2. The 196 sectors all start with different bytes, so swapped sectors would be
        // noticed.
        data[i] = uint8_t(i ^ (i >> 9));
    }
    BlockBackend *blk = backend("c.zcow2");
    ASSERT_NE(blk, nullptr);
    // The range ends at 104096, inside a sector, so the last sector has to be completed before it
    // can be encrypted.
    EXPECT_EQ(blk_pwrite(blk, 4096, data.data(), int(data.size()), 0), int(data.size()));
    ImageInfoSpecific *spec = bdrv_get_specific_info(blk_bs(blk));
    ASSERT_NE(spec, nullptr);
    ImageInfoSpecificZcow2 *z = spec->u.zcow2.data;
    ASSERT_TRUE(z->has_encrypt);
    EXPECT_EQ(z->encrypt->format, BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_LUKS);
    EXPECT_EQ(z->encrypt->u.luks.cipher_alg, CRYPTO_CIPHER_ALGORITHM_AES_128);
    EXPECT_GT(z->encrypt->u.luks.payload_offset, 0);
    // The description is a separate allocation that the caller has to free.
    zapi_free_ImageInfoSpecific(spec);
    blk_unref(blk);
    // Nothing in the clear on disk.
    file = zcow2_fixture_read(path("c.zcow2"));
    // Sector 1 of the data is searched for as a whole; 512 matching bytes could not come about by
    // chance.
    EXPECT_FALSE(contains(file, data.data() + 512, 512));

    blk = backend("c.zcow2", "sec0", 0);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(blk_pread(blk, 4096, back.data(), int(back.size())), int(back.size()));
    EXPECT_TRUE(back == data);
    blk_unref(blk);
}

} // namespace
