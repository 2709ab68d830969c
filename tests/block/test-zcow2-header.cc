// zcow2 headers: what a rewrite stores (golden bytes), feature bits and
// their names, and a table of truncated or garbled headers around every
// limit the open checks.
#include "util/osdep.h"

#include <functional>
#include <string>
#include <vector>

#include "zcow2-test.h"

namespace {

// Makes small images from a Zcow2Fixture, opens them and compares either the bytes stored in the
// file or the exact error text. Rewrites are set off by bdrv_change_backing_file() or by a
// read-write open that has something to drop, and the node is closed before the file is read back.
// The table of garbled headers works in two steps: a fixture function changes what gets written,
// then a patch overwrites fields in the finished file, which allows values that contradict the
// rest of the image. All numbers in the file are big-endian.
class Zcow2HeaderTest : public Zcow2Test {};

TEST_F(Zcow2HeaderTest, AVersion2RewriteKeeps72BytesAndGetsNoFeatureTable)
{
    Zcow2Fixture f;
    f.version = 2;
    f.size = 1 << 20;
    make("v2.zcow2", f);
    // Without BDRV_O_NO_BACKING an open would look for the backing file; b.img, named below, is
    // never created.
    BlockNode *bs = open("v2.zcow2", BDRV_O_RDWR | BDRV_O_NO_BACKING);
    ASSERT_NE(bs, nullptr);
    // The change of name makes the driver write the header anew. With no format given there is no
    // backing format extension, so the end marker follows the header and the name starts right
    // behind it, at 72 + 8 = 80.
    ASSERT_EQ(bdrv_change_backing_file(bs, "b.img", nullptr), 0);
    bdrv_unref(bs);

    std::vector<uint8_t> file = zcow2_fixture_read(path("v2.zcow2"));
    // Magic, version 2, the backing name at 80 (5 bytes), cluster bits 16,
    // 1 MiB, one L1 entry at 0x30000, the refcount table at 0x10000 (one
    // cluster); the end marker at 72 right after the header.
    EXPECT_EQ(hexdump(file.data(), 96), "5a 46 49 fb 00 00 00 02 00 00 00 00 00 00 00 50\n"
                                        "00 00 00 05 00 00 00 10 00 00 00 00 00 10 00 00\n"
                                        "00 00 00 00 00 00 00 01 00 00 00 00 00 03 00 00\n"
                                        "00 00 00 00 00 01 00 00 00 00 00 01 00 00 00 00\n"
                                        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                                        "62 2e 69 6d 67 00 00 00 00 00 00 00 00 00 00 00\n");
}

TEST_F(Zcow2HeaderTest, AVersion3RewriteKeepsUnknownFieldsAndReversesUnknownExtensions)
{
    Zcow2Fixture f;
    f.size = 1 << 20;
    // Eight bytes behind the 104 known ones give a header length of 112, or 0x70 in the dump.
    f.unknown_header_fields = {'U', 'N', 'K', 'N', 'O', 'W', 'N', '!'};
    // The lengths 4 and 9 are no multiples of 8. The data is padded to 8 and 16 bytes, while the
    // stored length stays 4 and 9, and the dump shows both.
    f.extensions = {{0x11111111, {'A', 'A', 'A', 'A'}},
                    {0x22222222, {'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B'}}};
    make("v3.zcow2", f);
    BlockNode *bs = open("v3.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    // There is no backing file before or after; the call serves to have the header rewritten.
    ASSERT_EQ(bdrv_change_backing_file(bs, nullptr, nullptr), 0);
    bdrv_unref(bs);

    std::vector<uint8_t> file = zcow2_fixture_read(path("v3.zcow2"));
    // Refcount order 4, header_length 112, the unknown fields, then the
    // feature table extension (144 bytes).
    EXPECT_EQ(hexdump(file.data() + 96, 32), "00 00 00 04 00 00 00 70 55 4e 4b 4e 4f 57 4e 21\n"
                                             "68 03 f8 57 00 00 00 90 00 00 64 69 72 74 79 20\n");
    // After the table: B, then A, then the end marker.
    EXPECT_EQ(hexdump(file.data() + 256, 64), "00 00 00 00 00 00 00 00 22 22 22 22 00 00 00 09\n"
                                              "42 42 42 42 42 42 42 42 42 00 00 00 00 00 00 00\n"
                                              "11 11 11 11 00 00 00 04 41 41 41 41 00 00 00 00\n"
                                              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n");
}

TEST_F(Zcow2HeaderTest, ABackingNameThatDoesNotFitLeavesTheImageUnchanged)
{
    Zcow2Fixture f;
    // Clusters of 512 bytes: the header's 104 bytes, the feature table's 152 and a name of 300
    // make 556, too much for the first cluster.
    f.cluster_bits = 9;
    f.size = 1 << 20;
    make("small.zcow2", f);
    std::vector<uint8_t> before = zcow2_fixture_read(path("small.zcow2"));
    BlockNode *bs = open("small.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    std::string name(300, 'n');
    EXPECT_EQ(bdrv_change_backing_file(bs, name.c_str(), nullptr), -ENOSPC);
    bdrv_unref(bs);
    // The whole file is compared, since a rewrite that fails halfway could leave a damaged header
    // behind.
    EXPECT_EQ(zcow2_fixture_read(path("small.zcow2")), before);
}

TEST_F(Zcow2HeaderTest, UnknownIncompatibleBitsAreNamedFromTheFeatureTable)
{
    Zcow2Fixture f;
    // Keeps the fixture from writing its own table, so the entry built here is the one the open
    // finds.
    f.feature_table = false;
    std::vector<uint8_t> entry(48);
    // An entry has 48 bytes: the kind of feature (0 for incompatible), the bit number and the
    // name, padded with zeroes. This one names bit 2, the bit set in the header.
    entry[0] = 0;
    entry[1] = 2;
    memcpy(entry.data() + 2, "fancy feature", 13);
    f.extensions = {{0x6803F857, entry}};
    f.incompatible_features = 1 << 2;
    make("named.zcow2", f);
    EXPECT_EQ(open_fails("named.zcow2", 0), "Unsupported zcow2 feature(s): fancy feature");

    Zcow2Fixture g;
    g.feature_table = false;
    // Bit 5 has no name in the file, so the message falls back to the mask in hexadecimal: 1 << 5
    // is 20.
    g.incompatible_features = 1 << 5;
    make("unnamed.zcow2", g);
    EXPECT_EQ(open_fails("unnamed.zcow2", 0),
              "Unsupported zcow2 feature(s): Unknown incompatible feature: 20");
}

TEST_F(Zcow2HeaderTest, UnknownAutoclearBitsAreClearedByAReadWriteOpenOnly)
{
    Zcow2Fixture f;
    // Bits 1 and 2. Autoclear bits do not keep an image from being opened, but a writer that does
    // not know them has to clear them.
    f.autoclear_features = 0x6;
    make("ac.zcow2", f);
    BlockNode *bs = open("ac.zcow2", 0);
    ASSERT_NE(bs, nullptr);
    bdrv_unref(bs);
    // The autoclear field takes bytes 88 to 95, so its lowest eight bits are in byte 95.
    EXPECT_EQ(zcow2_fixture_read(path("ac.zcow2"))[95], 0x6);
    bs = open("ac.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    bdrv_unref(bs);
    EXPECT_EQ(zcow2_fixture_read(path("ac.zcow2"))[95], 0);
}

// One garbled header: how the fixture is made or patched, the open flags,
// and the open's error ("" when the image opens).
struct HeaderCase {
    const char *name;
    // Runs before the image is written; null keeps the fixture's defaults. The rest of the image
    // follows from the values: a size of 1 GiB gets two L1 entries, as one covers 512 MiB.
    std::function<void(Zcow2Fixture &)> fixture;
    // Runs on the finished file and takes its path. For cluster bits 8 the image is made with 9
    // and only the field is changed, leaving a consistent image but for the value under test.
    std::function<void(const std::string &)> patch;
    // BDRV_O_CHECK lets an image open that is otherwise refused, such as a corrupt one or one
    // without a refcount table, so that it can be checked.
    int flags;
    const char *error;
};

// A failed assertion here returns from this helper alone: the test is marked as failed, but its
// caller goes on.
void patch32(const std::string &p, uint64_t off, uint32_t v)
{
    ASSERT_TRUE(zcow2_fixture_patch_be32(p, off, v));
}
void patch64(const std::string &p, uint64_t off, uint64_t v)
{
    ASSERT_TRUE(zcow2_fixture_patch_be64(p, off, v));
}

// An extension filled with one repeated byte, for cases where the length or the magic matters and
// the content does not.
Zcow2FixtureExtension ext(uint32_t magic, size_t len, uint8_t fill = 'x')
{
    return {magic, std::vector<uint8_t>(len, fill)};
}

// Many limits are tried from both sides. 8192 L1 entries of 8 bytes fill the one cluster up to the
// end of the file, and 8193 run past it. The extension after the feature table starts at 104 + 152
// = 256 and its data at 264, leaving 65272 bytes in the cluster; the patch claims one more. A
// backing name of 4 bytes at 65534 would end at 65538, past the cluster.
const HeaderCase header_cases[] = {
    {"wrong magic", nullptr, [](auto &p) { patch32(p, 0, 0x5a4649fa); }, 0,
     "Image is not in zcow2 format"},
    {"version 1", nullptr, [](auto &p) { patch32(p, 4, 1); }, 0, "Unsupported zcow2 version 1"},
    {"version 4", nullptr, [](auto &p) { patch32(p, 4, 4); }, 0, "Unsupported zcow2 version 4"},
    {"cluster bits 8", [](auto &f) { f.cluster_bits = 9; }, [](auto &p) { patch32(p, 20, 8); }, 0,
     "Unsupported cluster size: 2^8"},
    {"cluster bits 9", [](auto &f) { f.cluster_bits = 9; f.size = 1 << 20; }, nullptr, 0, ""},
    {"cluster bits 21", [](auto &f) { f.cluster_bits = 21; f.size = 8 << 20; }, nullptr, 0, ""},
    {"cluster bits 22", [](auto &f) { f.cluster_bits = 21; f.size = 8 << 20; },
     [](auto &p) { patch32(p, 20, 22); }, 0, "Unsupported cluster size: 2^22"},
    {"header length 103", nullptr, [](auto &p) { patch32(p, 100, 103); }, 0,
     "zcow2 header too short"},
    {"header length past the cluster", nullptr, [](auto &p) { patch32(p, 100, 65537); }, 0,
     "zcow2 header exceeds cluster size"},
    {"backing file offset past the cluster", nullptr, [](auto &p) { patch64(p, 8, 65537); }, 0,
     "Invalid backing file offset"},
    {"refcount order 7", nullptr, [](auto &p) { patch32(p, 96, 7); }, 0,
     "Reference count entry width too large; may not exceed 64 bits"},
    {"refcount order 6", [](auto &f) { f.refcount_order = 6; }, nullptr, 0, ""},
    {"no refcount table", nullptr, [](auto &p) { patch32(p, 56, 0); }, 0,
     "Image does not contain a reference count table"},
    {"no refcount table, checking", nullptr, [](auto &p) { patch32(p, 56, 0); }, BDRV_O_CHECK,
     ""},
    {"refcount table of 129 clusters", nullptr, [](auto &p) { patch32(p, 56, 129); }, 0,
     "Reference count table too large"},
    {"refcount table unaligned", nullptr, [](auto &p) { patch64(p, 48, 0x10200); }, 0,
     "Reference count table offset invalid"},
    {"65537 snapshots", nullptr, [](auto &p) { patch32(p, 60, 65537); }, 0,
     "Snapshot table too large"},
    {"snapshot table past 2^63", nullptr,
     [](auto &p) { patch32(p, 60, 65536); patch64(p, 64, 0x7fffffffffff0000); }, 0,
     "Snapshot table offset invalid"},
    {"a snapshot table past the end of the file", nullptr,
     [](auto &p) { patch32(p, 60, 1); patch64(p, 64, 0x40000); }, 0,
     "Could not read snapshots: Invalid argument"},
    {"L1 table too large", nullptr, [](auto &p) { patch32(p, 36, 4194305); }, 0,
     "Active L1 table too large"},
    {"L1 table unaligned", nullptr, [](auto &p) { patch64(p, 40, 0x30008); }, 0,
     "Active L1 table offset invalid"},
    // The fixture's file ends with its one-cluster L1 table.
    {"L1 table ending at the end of the file", nullptr, [](auto &p) { patch32(p, 36, 8192); }, 0,
     ""},
    {"L1 table running past the end of the file", nullptr,
     [](auto &p) { patch32(p, 36, 8193); }, 0,
     "Active L1 table lies past the end of the image file"},
    {"L1 table far past the end of the file", nullptr,
     [](auto &p) { patch64(p, 40, 1ULL << 40); }, 0,
     "Active L1 table lies past the end of the image file"},
    {"refcount table far past the end of the file", nullptr,
     [](auto &p) { patch64(p, 48, 1ULL << 40); }, 0,
     "Reference count table lies past the end of the image file"},
    {"L1 table too small", [](auto &f) { f.size = 1ULL << 30; },
     [](auto &p) { patch32(p, 36, 1); }, 0, "L1 table is too small"},
    {"L1 table just big enough", [](auto &f) { f.size = 1ULL << 30; }, nullptr, 0, ""},
    {"backing name of 259 bytes", [](auto &f) { f.backing_file = std::string(259, 'b'); },
     nullptr, BDRV_O_NO_BACKING, ""},
    {"backing name of 260 bytes", [](auto &f) { f.backing_file = std::string(260, 'b'); },
     nullptr, BDRV_O_NO_BACKING, "Backing file name too long"},
    {"backing name past the cluster", [](auto &f) { f.backing_file = "base"; },
     [](auto &p) { patch64(p, 8, 65534); }, BDRV_O_NO_BACKING, "Backing file name too long"},
    {"backing format of 15 bytes",
     [](auto &f) { f.extensions = {ext(0xE2792ACA, 15, 'r')}; }, nullptr, 0, ""},
    {"backing format of 16 bytes",
     [](auto &f) { f.extensions = {ext(0xE2792ACA, 16, 'r')}; }, nullptr, 0,
     "ERROR: ext_backing_format: len=16 too large (>=16)"},
    {"extension past the extension end", [](auto &f) { f.extensions = {ext(0x12345678, 8)}; },
     [](auto &p) { patch32(p, 104 + 152 + 4, 65536 - 104 - 152 - 8 + 1); }, 0,
     "Header extension too large"},
    {"bitmaps extension of 23 bytes",
     [](auto &f) {
         // The bitmaps extension is only looked at while autoclear bit 0 is set; without it the
         // extension counts as stale and the length would not be refused.
         f.autoclear_features = 1;
         // One byte short of the 24 that the extension has.
         f.extensions = {ext(0x23852875, 23, 0)};
     },
     nullptr, 0, "bitmaps_ext: Invalid extension length"},
    {"bitmaps with a reserved word",
     [](auto &f) {
         f.autoclear_features = 1;
         // Byte 3 ends the first 32-bit word and makes it a count of one bitmap. Byte 7 ends the
         // second word, which is reserved and must be zero.
         std::vector<uint8_t> d(24);
         d[3] = 1;
         d[7] = 1;
         f.extensions = {{0x23852875, d}};
     },
     nullptr, 0, "bitmaps_ext: Reserved field is not zero"},
    {"crypto extension without luks", [](auto &f) { f.extensions = {ext(0x0537BE77, 16, 0)}; },
     nullptr, 0, "CRYPTO header extension only expected with LUKS encryption method"},
    {"crypt method aes", nullptr, [](auto &p) { patch32(p, 32, 1); }, 0,
     "Use of AES-CBC encrypted zcow2 images is no longer supported in system emulators"},
    {"crypt method luks", nullptr, [](auto &p) { patch32(p, 32, 2); }, 0,
     "Missing CRYPTO header for crypt method 2"},
    {"corrupt, read-write", [](auto &f) { f.incompatible_features = 2; }, nullptr, BDRV_O_RDWR,
     "zcow2: Image is corrupt; cannot be opened read/write"},
    {"corrupt, read-only", [](auto &f) { f.incompatible_features = 2; }, nullptr, 0, ""},
    {"corrupt, checking", [](auto &f) { f.incompatible_features = 2; }, nullptr,
     BDRV_O_RDWR | BDRV_O_CHECK, ""},
    // Repaired by the open (the fixture's refcounts are right).
    {"dirty, read-write", [](auto &f) { f.incompatible_features = 1; }, nullptr, BDRV_O_RDWR,
     ""},
    {"dirty, read-only", [](auto &f) { f.incompatible_features = 1; }, nullptr, 0, ""},
    {"version 2", [](auto &f) { f.version = 2; }, nullptr, 0, ""},
};

TEST_F(Zcow2HeaderTest, GarbledHeadersAreRefusedAtEachLimit)
{
    for (const HeaderCase &c : header_cases) {
        SCOPED_TRACE(c.name);
        Zcow2Fixture f;
        if (c.fixture) {
            c.fixture(f);
        }
        // The file is made anew for each case, so neither the patches of one case nor what a
        // read-write open changed can reach the next.
        make("case.zcow2", f);
        // Patching has to wait until the file exists, and must come before the open that reads it.
        if (c.patch) {
            c.patch(path("case.zcow2"));
        }
        std::string err;
        BlockNode *bs = open("case.zcow2", c.flags, "{}", &err);
        EXPECT_EQ(err, c.error);
        // An image opens exactly when no error is expected, so a node returned along with an
        // error, or a silent failure, is noticed too.
        EXPECT_EQ(bs != nullptr, !*c.error);
        bdrv_unref(bs);
    }
}

TEST_F(Zcow2HeaderTest, AStaleBitmapsExtensionIsDroppedByTheNextReadWriteOpen)
{
    Zcow2Fixture f;
    std::vector<uint8_t> d(24);
    // One bitmap and an otherwise plausible extension, but autoclear bit 0 is not set: the bitmaps
    // cannot be relied on.
    d[3] = 1;
    f.extensions = {{0x23852875, d}};
    make("bm.zcow2", f);
    BlockNode *bs = open("bm.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    bdrv_unref(bs);
    std::vector<uint8_t> file = zcow2_fixture_read(path("bm.zcow2"));
    // Feature table at 104, then the end marker: no bitmaps extension.
    EXPECT_EQ(hexdump(file.data() + 256, 8), "00 00 00 00 00 00 00 00\n");
}

TEST_F(Zcow2HeaderTest, ABackingNameOf259BytesIsTheNodesBackingFile)
{
    Zcow2Fixture f;
    // The longest name that the open accepts; the table above has 260 bytes refused.
    f.backing_file = std::string(259, 'b');
    make("b.zcow2", f);
    BlockNode *bs = open("b.zcow2", BDRV_O_NO_BACKING);
    ASSERT_NE(bs, nullptr);
    // The name is taken from the header although BDRV_O_NO_BACKING keeps the backing file itself
    // closed.
    EXPECT_EQ(bs->backing_file, std::string(259, 'b'));
    bdrv_unref(bs);
}

TEST_F(Zcow2HeaderTest, TheProbeClaimsVersionsFromTwoOn)
{
    // The magic and then the version as a 32-bit number, whose lowest byte is buf[7]. The probe
    // gets nothing else to judge by, as the rest is zero.
    uint8_t buf[104] = {0x5a, 0x46, 0x49, 0xfb, 0, 0, 0, 2};
    EXPECT_EQ(bdrv_zcow2.probe(buf, 104, nullptr), 100);
    // A version that no open accepts is still claimed, so the image is recognized as zcow2 and the
    // open can name the version it refuses.
    buf[7] = 7;
    EXPECT_EQ(bdrv_zcow2.probe(buf, 104, nullptr), 100);
    buf[7] = 1;
    EXPECT_EQ(bdrv_zcow2.probe(buf, 104, nullptr), 0);
    buf[7] = 3;
    // One byte less than a version 3 header: too short to be claimed, although magic and version
    // are right.
    EXPECT_EQ(bdrv_zcow2.probe(buf, 103, nullptr), 0);
}

} // namespace
