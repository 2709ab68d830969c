// zcow2 images made by the driver itself: the bytes of a new image, the
// refused option combinations, preallocation, the size estimate of a
// conversion and the facts reported about an image.
#include "util/osdep.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zcow2-test.h"

#include <sys/stat.h>

#include "block/block-backend.h"
#include "util/option.h"
#include "zapi-gen/zapi-types-block-core.h"

namespace {

// Fixture shared by the tests below. The helpers turn a bare image name into a full path with
// path() and errors into text, so a test compares whole messages and takes "" as success. Images
// come from create(), are opened through open_blk(), and their raw bytes are read back separately,
// which checks the on-disk layout apart from the driver's own reader.
class Zcow2CreateTest : public Zcow2Test {
protected:
    // "" or the error's text.
    std::string create(const char *name, const char *options, uint64_t size)
    {
        Error *err = nullptr;
        // BDRV_O_NO_BACKING lets tests name a backing file that does not exist, such as base.raw,
        // and still get an image that records the name.
        bdrv_img_create(path(name).c_str(), "zcow2", nullptr, nullptr, options, size,
                        BDRV_O_NO_BACKING, true, &err);
        return take_error(err);
    }

    // Names the driver explicitly, so the format is not probed from the file's contents. A failure
    // is only an EXPECT here and yields a null pointer, which is why callers follow with
    // ASSERT_NE. Passing 0 for flags opens read-only. The caller drops the reference with
    // blk_unref().
    BlockBackend *open_blk(const char *name, int flags = BDRV_O_RDWR)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "zcow2");
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(path(name).c_str(), nullptr, options, flags, &err);
        EXPECT_EQ(take_error(err), "");
        return blk;
    }

    off_t file_size(const char *name)
    {
        struct stat st;
        // A missing file gives -1, which cannot pass for the length of an empty one.
        return stat(path(name).c_str(), &st) == 0 ? st.st_size : -1;
    }

    // The estimate for options text (legacy names) and an input node.
    BlockMeasureInfo *measure(const char *options, BlockNode *in, std::string *err = nullptr)
    {
        // Two kinds of failure are kept apart: text that does not parse as options aborts the test
        // through error_abort, while a refusal by the driver lands in local_err and can be
        // examined.
        ZyvaOpts *o = zyva_opts_create(&zcow2_create_opts, nullptr, false, &error_abort);
        if (options && *options) {
            EXPECT_TRUE(zyva_opts_do_parse(o, options, nullptr, &error_abort));
        }
        Error *local_err = nullptr;
        BlockMeasureInfo *info = bdrv_measure(&bdrv_zcow2, o, in, &local_err);
        zyva_opts_del(o);
        std::string text = take_error(local_err);
        // A caller that passes err expects a refusal and compares the text itself; without err,
        // any error fails the test. The returned record belongs to the caller, who frees it with
        // zapi_free_BlockMeasureInfo().
        if (err) {
            *err = text;
        } else {
            EXPECT_EQ(text, "");
        }
        return info;
    }
};

TEST_F(Zcow2CreateTest, DefaultImageHasTheDocumentedBytes)
{
    // Why two L1 entries: an L2 table fills one 64 KiB cluster with 8-byte entries, so it has 8192
    // of them and maps 8192 * 64 KiB = 512 MiB. 1 GiB therefore needs two tables.
    ASSERT_EQ(create("a.zcow2", nullptr, 1ull << 30), "");
    std::vector<uint8_t> b = zcow2_fixture_read(path("a.zcow2"));
    // Three whole clusters plus the two 8-byte L1 entries at the start of cluster 3 are the
    // furthest bytes indexed below; the ASSERT keeps those reads inside the vector.
    ASSERT_GE(b.size(), 3u * 65536 + 16);
    // Version 3, 64 KiB clusters, 1 GiB, two L1 entries at cluster 3, the
    // refcount table at cluster 1, 16-bit refcounts, a 104-byte header.
    EXPECT_EQ(hexdump(b.data(), 104),
              "5a 46 49 fb 00 00 00 03 00 00 00 00 00 00 00 00\n"
              "00 00 00 00 00 00 00 10 00 00 00 00 40 00 00 00\n"
              "00 00 00 00 00 00 00 02 00 00 00 00 00 03 00 00\n"
              "00 00 00 00 00 01 00 00 00 00 00 01 00 00 00 00\n"
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "00 00 00 04 00 00 00 68\n");
    // The feature name table: 144 bytes, three names, then the end marker.
    EXPECT_EQ(zc_be32(&b[104]), 0x6803f857u);
    // The length is 3 * 48: each entry has a kind byte, a bit number byte and a 46-byte name.
    // Entries thus start at 112, 160 and 208, and the extension ends at 112 + 144 = 256.
    EXPECT_EQ(zc_be32(&b[108]), 144u);
    EXPECT_EQ(b[112], 0);
    EXPECT_EQ(b[113], 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(&b[114]), "dirty bit");
    EXPECT_EQ(b[160], 0);
    EXPECT_EQ(b[161], 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(&b[162]), "corrupt bit");
    // The third entry differs from the first two in its kind byte, 1 instead of 0, so its bit
    // number 0 does not clash with that of "dirty bit".
    EXPECT_EQ(b[208], 1);
    EXPECT_EQ(b[209], 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(&b[210]), "lazy refcounts");
    EXPECT_EQ(zc_be64(&b[256]), 0u);
    // Refcount table entry 0 names the block in cluster 2, which counts the
    // header, itself, the table and the L1 table once each.
    EXPECT_EQ(zc_be64(&b[65536]), 2u * 65536);
    // One block suffices: 64 KiB of 16-bit counts covers 32768 clusters, or 2 GiB of file.
    EXPECT_EQ(zc_be64(&b[65536 + 8]), 0u);
    // Counts are two big-endian bytes each, in cluster 2 at 131072. Clusters 0 to 3 are in use,
    // and the two after them show that nothing beyond the L1 table is counted.
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(zc_be16(&b[131072 + 2 * i]), i < 4 ? 1 : 0) << "cluster " << i;
    }
    // Both L1 entries are zero because no L2 table exists before the first write.
    EXPECT_EQ(zc_be64(&b[196608]), 0u);
    EXPECT_EQ(zc_be64(&b[196608 + 8]), 0u);
}

TEST_F(Zcow2CreateTest, RefusedOptionCombinationsLeaveNoHeader)
{
    // The size passed with each case is valid, so the options alone cause the refusal. The numeric
    // cases sit on different sides of the limits: 3 bits is no power of two while 128 is one but
    // exceeds 64; 256 is below the smallest cluster, 4M above the largest, and 3k lies within the
    // range but is no power of two.
    static const struct {
        const char *options;
        const char *error;
    } cases[] = {
        {"compat=0.10,refcount_bits=8",
         "Different refcount widths than 16 bits require compatibility level 1.1 or above (use "
         "version=v3 or greater)"},
        {"refcount_bits=3", "Refcount width must be a power of two and may not exceed 64 bits"},
        {"refcount_bits=128", "Refcount width must be a power of two and may not exceed 64 bits"},
        {"compat=0.10,lazy_refcounts=on",
         "Lazy refcounts only supported with compatibility level 1.1 and above (use "
         "version=v3 or greater)"},
        {"cluster_size=256", "Cluster size must be a power of two between 512 and 2048k"},
        {"cluster_size=4M", "Cluster size must be a power of two between 512 and 2048k"},
        {"cluster_size=3k", "Cluster size must be a power of two between 512 and 2048k"},
        {"backing_file=b.raw,preallocation=metadata",
         "Backing file and preallocation cannot be used at the same time"},
        {"backing_fmt=raw", "Backing format cannot be used without backing file"},
        {"encryption=on",
         "Use of AES-CBC encrypted zcow2 images is no longer supported in system emulators"},
        {"encrypt.format=aes",
         "Use of AES-CBC encrypted zcow2 images is no longer supported in system emulators"},
        {"encrypt.format=luks,encrypt.key-secret=s0,preallocation=metadata",
         "Preallocation mode 'metadata' is not supported for encrypted images"},
        {"compat=0.9", "Invalid parameter '0.9'"},
    };
    for (const auto &c : cases) {
        // Each case starts without a file, so a header found afterwards can only come from that
        // case.
        system(("rm -f " + path("x.zcow2")).c_str());
        EXPECT_EQ(create("x.zcow2", c.options, 1 << 20), c.error) << c.options;
        std::vector<uint8_t> b = zcow2_fixture_read(path("x.zcow2"));
        // The length test comes first because the file may be missing or empty, and reading the
        // magic needs four bytes.
        EXPECT_TRUE(b.size() < 4 || zc_be32(b.data()) != ZCOW_MAGIC) << c.options;
    }
}

TEST_F(Zcow2CreateTest, LegacySizesRoundUpTypedSizesMustBeWhole)
{
    // 1000 is not a multiple of 512; the next one is 1024, the length expected below.
    ASSERT_EQ(create("a.zcow2", nullptr, 1000), "");
    BlockBackend *blk = open_blk("a.zcow2", 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 1024);
    blk_unref(blk);

    // The typed record reaches the driver unrounded.
    std::string err;
    // co_create() formats a node that is already open, so an empty host file has to exist before
    // the protocol node can be opened.
    ASSERT_EQ(system(("touch " + path("t.zcow2")).c_str()), 0);
    BlockNode *file = bdrv_open(path("t.zcow2").c_str(), nullptr, nullptr,
                                BDRV_O_RDWR | BDRV_O_PROTOCOL, &error_abort);
    // Zero initialisation leaves the optional members marked as absent, so only the driver, file
    // and size are given.
    BlockdevCreateOptions o = {};
    o.driver = BLOCKDEV_DRIVER_ZCOW2;
    BlockdevRef ref = {};
    ref.type = ZTYPE_ZSTRING;
    // The generated type wants a non-const pointer. The string still belongs to the node, so file
    // has to stay referenced while o is in use.
    ref.u.reference = const_cast<char *>(bdrv_get_node_name(file));
    o.u.zcow2.file = &ref;
    o.u.zcow2.size = 1000;
    Error *local_err = nullptr;
    // co_create() is a coroutine function and is therefore run through run_co() instead of being
    // called directly.
    int ret = run_co(file, [&] { return bdrv_zcow2.co_create(&o, &local_err); });
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(take_error(local_err), "Image size must be a multiple of 512 bytes");
    // Only the size changes between the two calls, which pins the earlier -EINVAL on it.
    o.u.zcow2.size = 1 << 20;
    ret = run_co(file, [&] { return bdrv_zcow2.co_create(&o, &local_err); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(take_error(local_err), "");
    bdrv_unref(file);
    EXPECT_EQ(zc_be64(&zcow2_fixture_read(path("t.zcow2"))[24]), uint64_t(1) << 20);
}

TEST_F(Zcow2CreateTest, EveryVersionWidthAndClusterSizeReadsBackWhatWasWritten)
{
    static const char *const cases[] = {
        "compat=0.10",          "compat=1.1,lazy_refcounts=on", "refcount_bits=1",
        "refcount_bits=2",      "refcount_bits=4",              "refcount_bits=8",
        "refcount_bits=32",     "refcount_bits=64",             "cluster_size=512",
        "cluster_size=2M",      "cluster_size=4k,refcount_bits=1",
    };
    // Written at 12345, the data begins and ends inside a sector, so both edges are partial
    // clusters at every size tried. With 512-byte clusters an L2 table maps 64 * 512 = 32 KiB, and
    // the range up to 212345 crosses seven tables; with 2 MiB clusters it stays inside a single
    // cluster.
    std::vector<uint8_t> data(200000);
    for (size_t i = 0; i < data.size(); i++) {
        // i * 7 alone repeats every 256 bytes, so neighbouring clusters would look alike. The i /
        // 251 term shifts the pattern, and a cluster read from its neighbour's place shows up as a
        // difference.
        data[i] = uint8_t(i * 7 + i / 251);
    }
    for (const char *options : cases) {
        system(("rm -f " + path("v.zcow2")).c_str());
        ASSERT_EQ(create("v.zcow2", options, 16 << 20), "") << options;
        BlockBackend *blk = open_blk("v.zcow2");
        ASSERT_NE(blk, nullptr) << options;
        EXPECT_EQ(blk_pwrite(blk, 12345, data.data(), int(data.size()), 0), int(data.size()));
        // Closing and reopening makes the read go through the tables stored in the file instead of
        // the writer's cached state.
        blk_unref(blk);
        blk = open_blk("v.zcow2", 0);
        ASSERT_NE(blk, nullptr) << options;
        std::vector<uint8_t> back(data.size());
        EXPECT_EQ(blk_pread(blk, 12345, back.data(), int(back.size())), int(back.size()));
        EXPECT_TRUE(back == data) << options;
        ImageInfoSpecific *spec = bdrv_get_specific_info(blk_bs(blk));
        ASSERT_NE(spec, nullptr);
        ImageInfoSpecificZcow2 *z = spec->u.zcow2.data;
        bool v2 = strstr(options, "0.10") != nullptr;
        EXPECT_STREQ(z->compat, v2 ? "0.10" : "1.1") << options;
        EXPECT_EQ(z->has_lazy_refcounts, !v2);
        EXPECT_EQ(z->lazy_refcounts, strstr(options, "lazy_refcounts=on") != nullptr);
        const char *rb = strstr(options, "refcount_bits=");
        // 14 is the length of "refcount_bits=". atoi() stops at a comma or the end of the text,
        // and options without the key expect the default of 16.
        EXPECT_EQ(z->refcount_bits, rb ? atoi(rb + 14) : 16) << options;
        EXPECT_FALSE(z->has_encrypt);
        zapi_free_ImageInfoSpecific(spec);
        blk_unref(blk);
        std::vector<uint8_t> b = zcow2_fixture_read(path("v.zcow2"));
        EXPECT_EQ(zc_be32(&b[4]), v2 ? 2u : 3u);
        // Version 3 stores its header length, 104, at offset 100. Version 2's header ends at byte
        // 72 and has no such field, so an older field at offset 32 is checked for zero instead.
        EXPECT_EQ(zc_be32(&b[v2 ? 32 : 100]), v2 ? 0u : 104u);
    }
}

TEST_F(Zcow2CreateTest, MetadataPreallocationAllocatesEveryClusterUpFront)
{
    const uint64_t size = 8 << 20;
    // Besides the 8 MiB of data the file holds at least a header, a refcount table, a refcount
    // block and an L1 table, hence the four extra clusters in the lower bound.
    ASSERT_EQ(create("p.zcow2", "preallocation=metadata", size), "");
    // The file reaches past the last data cluster, which reads as zeroes.
    EXPECT_GE(file_size("p.zcow2"), int64_t(size) + 4 * 65536);
    BlockBackend *blk = open_blk("p.zcow2", 0);
    ASSERT_NE(blk, nullptr);
    int64_t pnum = 0;
    // A single query answers for all 8 MiB, which shows that every cluster is mapped and that they
    // lie one after another in the host file.
    int ret = bdrv_block_status(blk_bs(blk), 0, size, &pnum, nullptr, nullptr);
    EXPECT_TRUE(ret & BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, int64_t(size));
    // The 0xff fill tells zeroes delivered by the read from a buffer that was left untouched.
    std::vector<uint8_t> back(65536, 0xff);
    EXPECT_EQ(blk_pread(blk, int64_t(size) - 65536, back.data(), 65536), 65536);
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t c) { return c == 0; }));
    blk_unref(blk);

    // The host file layer grows files without preallocation only; its
    // refusal reaches the caller.
    for (const char *mode : {"falloc", "full"}) {
        EXPECT_EQ(create("f.zcow2", (std::string("preallocation=") + mode).c_str(), size),
                  std::string("Unsupported preallocation mode '") + mode + "'");
    }
}

// The help of the preallocation option offers only modes that make an
// image on a host file.
TEST_F(Zcow2CreateTest, EveryPreallocationModeTheHelpOffersCreates)
{
    const char *help = nullptr;
    // The descriptor array ends with an entry whose name is null.
    for (const ZyvaOptDesc *d = zcow2_create_opts.desc; d->name; d++) {
        if (!strcmp(d->name, "preallocation")) {
            help = d->help;
        }
    }
    ASSERT_NE(help, nullptr);
    const std::string text = help;
    const std::string lead = "allowed values: ";
    const size_t from = text.find(lead);
    // If the lead text is absent, from is npos and this search yields npos as well. Both are
    // asserted before substr() does arithmetic with them.
    const size_t to = text.find(')', from);
    ASSERT_NE(from, std::string::npos) << text;
    ASSERT_NE(to, std::string::npos) << text;
    std::vector<std::string> modes;
    std::string list = text.substr(from + lead.size(), to - from - lead.size());
    // Splits at ", ". For "off, metadata" the first separator is at 3, giving "off" and moving on
    // to 5; the next search finds nothing and is clamped to the length 13, giving "metadata"; at
    // becomes 15 and the loop ends.
    for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(", ", at), list.size());
        modes.push_back(list.substr(at, comma - at));
        at = comma + 2;
    }
    EXPECT_EQ(modes, (std::vector<std::string>{"off", "metadata"}));
    for (const std::string &mode : modes) {
        EXPECT_EQ(create(("m-" + mode + ".zcow2").c_str(), ("preallocation=" + mode).c_str(),
                         1 << 20),
                  "")
            << mode;
    }
}

TEST_F(Zcow2CreateTest, BackingFileIsRecordedWithItsFormat)
{
    ASSERT_EQ(create("top.zcow2", "backing_file=base.raw,backing_fmt=raw", 1 << 20), "");
    std::vector<uint8_t> b = zcow2_fixture_read(path("top.zcow2"));
    // The header holds the name's offset at byte 8 and its length at byte 16. The name has no
    // terminator to rely on, so the string is built from both values.
    uint64_t off = zc_be64(&b[8]);
    uint32_t len = zc_be32(&b[16]);
    ASSERT_EQ(len, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[off]), len), "base.raw");
    // The format travels in its own header extension.
    EXPECT_NE(std::string(b.begin(), b.begin() + 4096).find("raw"), std::string::npos);
}

TEST_F(Zcow2CreateTest, MeasureCountsMetadataAndTheInputsAllocatedData)
{
    const uint64_t gib = 1ull << 30;
    BlockMeasureInfo *empty = measure("size=1G", nullptr);
    ASSERT_NE(empty, nullptr);
    // With no input there is no data to copy, so what is required is the full size less the 1 GiB
    // of guest data, leaving metadata alone.
    EXPECT_EQ(empty->required, empty->fully_allocated - int64_t(gib));
    // The 4 is the refcount order: 1 << 4 gives the default 16-bit width.
    EXPECT_EQ(empty->fully_allocated, zcow2_calc_prealloc_size(gib, 65536, 4));
    // falloc claims the data clusters up front, so nothing is left to save. The estimate accepts
    // this mode even though creating such an image on a host file is refused.
    BlockMeasureInfo *falloc = measure("size=1G,preallocation=falloc", nullptr);
    EXPECT_EQ(falloc->required, falloc->fully_allocated);

    std::string err;
    // The estimate words this refusal with compat=1.1, where creation says version=v3, so the two
    // messages are not interchangeable.
    EXPECT_EQ(measure("size=1G,compat=0.10,refcount_bits=8", nullptr, &err), nullptr);
    EXPECT_EQ(err, "Different refcount widths than 16 bits require compatibility level 1.1 or "
                   "above (use compat=1.1 or greater)");
    EXPECT_EQ(measure("size=1G,compat=2", nullptr, &err), nullptr);
    EXPECT_EQ(err, "Invalid compatibility level: '2'");
    EXPECT_EQ(measure("size=1G,cluster_size=1000", nullptr, &err), nullptr);
    EXPECT_EQ(err, "Cluster size must be a power of two between 512 and 2048k");
    // With 512-byte clusters each L1 entry maps 32 KiB. 1 PiB would need 2^35 entries of 8 bytes,
    // an L1 table of 256 GiB.
    EXPECT_EQ(measure("size=1P,cluster_size=512", nullptr, &err), nullptr);
    EXPECT_EQ(err, "The image size is too large (try using a larger cluster size)");

    // An input whose first 100 MiB hold data, then a zeroed range.
    ASSERT_EQ(create("in.zcow2", nullptr, gib), "");
    BlockBackend *in = open_blk("in.zcow2");
    ASSERT_NE(in, nullptr);
    std::vector<uint8_t> chunk(1 << 20, 0x5a);
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(blk_pwrite(in, int64_t(i) << 20, chunk.data(), int(chunk.size()), 0),
                  int(chunk.size()));
    }
    // Empty options leave the virtual size to the input node, here 1 GiB, so the result compares
    // directly with the estimate for size=1G.
    BlockMeasureInfo *written = measure("", blk_bs(in));
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->required, empty->required + (100 << 20));
    EXPECT_EQ(written->fully_allocated, empty->fully_allocated);
    // The zeroed range lies far from the written data. Since it reads as zeroes, it adds nothing
    // to what a conversion has to store.
    ASSERT_EQ(blk_pwrite_zeroes(in, 512 << 20, 16 << 20, 0), 0);
    BlockMeasureInfo *zeroed = measure("", blk_bs(in));
    EXPECT_EQ(zeroed->required, written->required);
    // With a backing file every cluster may differ from it.
    BlockMeasureInfo *backed = measure("backing_file=x", blk_bs(in));
    EXPECT_EQ(backed->required, backed->fully_allocated);
    blk_unref(in);
    for (BlockMeasureInfo *m : {empty, falloc, written, zeroed, backed}) {
        zapi_free_BlockMeasureInfo(m);
    }
}

TEST_F(Zcow2CreateTest, MeasureCountsTheDataOfTheWholeBackingChain)
{
    const uint64_t gib = 1ull << 30;
    BlockMeasureInfo *empty = measure("size=1G", nullptr);
    ASSERT_NE(empty, nullptr);
    // 10 MiB in the base, 20 MiB in the top, 4 MiB of them over the base's.
    ASSERT_EQ(create("base.zcow2", nullptr, gib), "");
    BlockBackend *base = open_blk("base.zcow2");
    ASSERT_NE(base, nullptr);
    std::vector<uint8_t> chunk(1 << 20, 0x42);
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(blk_pwrite(base, int64_t(i) << 20, chunk.data(), int(chunk.size()), 0),
                  int(chunk.size()));
    }
    // The base is closed first, so its data and tables are in the file before the overlay opens it
    // as its backing file.
    blk_unref(base);
    std::string options = "backing_file=" + path("base.zcow2") + ",backing_fmt=zcow2";
    ASSERT_EQ(create("top.zcow2", options.c_str(), gib), "");
    BlockBackend *top = open_blk("top.zcow2");
    ASSERT_NE(top, nullptr);
    // The overlay covers MiB 6 to 25 and the base 0 to 9. MiB 6 to 9 exist in both and count once:
    // 10 + 20 - 4 = 26.
    for (int i = 6; i < 26; i++) {
        ASSERT_EQ(blk_pwrite(top, int64_t(i) << 20, chunk.data(), int(chunk.size()), 0),
                  int(chunk.size()));
    }
    BlockMeasureInfo *chain = measure("", blk_bs(top));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->required, empty->required + (26 << 20));
    EXPECT_EQ(chain->fully_allocated, empty->fully_allocated);
    blk_unref(top);
    zapi_free_BlockMeasureInfo(chain);
    zapi_free_BlockMeasureInfo(empty);
}

TEST_F(Zcow2CreateTest, TemporaryOverlayKeepsTheFileUnchanged)
{
    // The shell turns 1 MiB of zero bytes into the letter o. The doubled backslashes leave '\0'
    // for tr to interpret.
    ASSERT_EQ(system(("head -c 1048576 /dev/zero | tr '\\0' o >" + path("d.raw")).c_str()), 0);
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "raw");
    Error *err = nullptr;
    BlockBackend *blk =
        blk_new_open(path("d.raw").c_str(), nullptr, options, BDRV_O_RDWR | BDRV_O_SNAPSHOT, &err);
    ASSERT_EQ(take_error(err), "");
    ASSERT_NE(blk, nullptr);
    // Raw was asked for, yet the root node is zcow2: BDRV_O_SNAPSHOT puts a temporary overlay on
    // top, and writes go there.
    EXPECT_STREQ(blk_bs(blk)->drv->format_name, "zcow2");
    std::vector<uint8_t> n(4096, 'n');
    EXPECT_EQ(blk_pwrite(blk, 8192, n.data(), 4096, 0), 4096);
    std::vector<uint8_t> back(4096);
    EXPECT_EQ(blk_pread(blk, 8192, back.data(), 4096), 4096);
    EXPECT_EQ(back, n);
    // Offset 0 shares a default 64 KiB cluster with the 4 KiB written at 8192, so the overlay has
    // to supply the old bytes around a partial write.
    EXPECT_EQ(blk_pread(blk, 0, back.data(), 4096), 4096);
    EXPECT_EQ(back, std::vector<uint8_t>(4096, 'o'));
    blk_unref(blk);
    std::vector<uint8_t> file = zcow2_fixture_read(path("d.raw"));
    EXPECT_TRUE(std::all_of(file.begin(), file.end(), [](uint8_t c) { return c == 'o'; }));
}

TEST_F(Zcow2CreateTest, EmptyingDropsEveryClusterAndLeavesAConsistentImage)
{
    std::vector<uint8_t> data(3 << 20, 0x6b);
    // Version 3 rewrites the metadata; version 2 discards cluster by cluster.
    for (const char *options : {"", "compat=0.10"}) {
        system(("rm -f " + path("e.zcow2")).c_str());
        ASSERT_EQ(create("e.zcow2", options, 64 << 20), "") << options;
        BlockBackend *blk = open_blk("e.zcow2");
        ASSERT_NE(blk, nullptr);
        ASSERT_EQ(blk_pwrite(blk, 1 << 20, data.data(), int(data.size()), 0), int(data.size()));
        // Called straight from the driver table on the open node, so the reads and writes below
        // run against the state that emptying left in memory.
        EXPECT_EQ(bdrv_zcow2.make_empty(blk_bs(blk)), 0) << options;
        std::vector<uint8_t> back(data.size(), 0xff);
        EXPECT_EQ(blk_pread(blk, 1 << 20, back.data(), int(back.size())), int(back.size()));
        EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t c) { return c == 0; }));
        // The node goes on serving writes.
        EXPECT_EQ(blk_pwrite(blk, 0, data.data(), 4096, 0), 4096);
        // The check reads the tables from the file.
        EXPECT_EQ(blk_flush(blk), 0);
        BdrvCheckResult r = {};
        // The check reports its findings on stderr. Capturing it shows that a clean result also
        // came without messages; mode 0 asks for no repair, so problems would be counted and not
        // mended.
        testing::internal::CaptureStderr();
        EXPECT_EQ(bdrv_zcow2.check(blk_bs(blk), &r, BdrvCheckMode(0)), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << options;
        EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0) << options;
        blk_unref(blk);
        if (!*options) {
            // Header, refcount table and block, one L1 cluster, one L2
            // table and the data cluster written after emptying.
            EXPECT_EQ(file_size("e.zcow2"), 6 * 65536);
        }
    }
}

// "" or the messages of a failed amend, with its result.
struct AmendRun {
    int ret;
    std::string messages;
    // The (done, total) pairs in the order they were reported; empty if the driver made no
    // progress call.
    std::vector<std::pair<int64_t, int64_t>> progress;
};

// Runs the driver's amend on an open image and gathers its result, stderr text and progress. The
// callback is a plain function pointer and cannot capture, so the address of r travels as the
// opaque argument. Options that do not parse abort the test instead of counting as a refusal.
AmendRun amend(BlockBackend *blk, const char *options)
{
    AmendRun r{};
    ZyvaOpts *o = zyva_opts_create(&zcow2_create_opts, nullptr, false, &error_abort);
    EXPECT_TRUE(zyva_opts_do_parse(o, options, nullptr, &error_abort));
    // googletest allows one stderr capture at a time, so callers must not have one running.
    testing::internal::CaptureStderr();
    r.ret = bdrv_zcow2.amend_options(
        blk_bs(blk), o,
        [](BlockNode *, int64_t done, int64_t total, void *opaque) {
            static_cast<AmendRun *>(opaque)->progress.emplace_back(done, total);
        },
        &r);
    r.messages = testing::internal::GetCapturedStderr();
    zyva_opts_del(o);
    return r;
}

TEST_F(Zcow2CreateTest, AmendDowngradesExpandingZeroClusters)
{
    ASSERT_EQ(create("a.zcow2", "lazy_refcounts=on", 4 << 20), "");
    BlockBackend *blk = open_blk("a.zcow2");
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> data(3 * 65536, 0x42);
    ASSERT_EQ(blk_pwrite(blk, 0, data.data(), int(data.size()), 0), int(data.size()));
    // A zero cluster over data, which version 2 cannot express.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 65536, 65536, 0), 0);

    // Naming the cluster size the image already has is no change and passes. The downgrade also
    // has to give up lazy refcounts, which version 2 lacks.
    AmendRun r = amend(blk, "cluster_size=65536,compat=0.10");
    EXPECT_EQ(r.ret, 0) << r.messages;
    EXPECT_EQ(r.messages, "");
    ASSERT_FALSE(r.progress.empty());
    // The last report has done equal to total, so a caller showing progress ends at 100 per cent.
    EXPECT_EQ(r.progress.back().first, r.progress.back().second);
    blk_unref(blk);

    std::vector<uint8_t> b = zcow2_fixture_read(path("a.zcow2"));
    EXPECT_EQ(zc_be32(&b[4]), 2u);
    // Version 2's header is 72 bytes, the end of the (empty) extension
    // list follows at once.
    EXPECT_EQ(zc_be64(&b[72]), 0u);
    // Offset 100 held version 3's header length of 104; a zero shows that nothing of the longer
    // header was left behind.
    EXPECT_EQ(zc_be32(&b[100]), 0u);
    blk = open_blk("a.zcow2", 0);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(blk_pread(blk, 0, back.data(), int(back.size())), int(back.size()));
    // The second cluster was zeroed before the downgrade, so the expected data is zero from 65536
    // up to 131072 and 0x42 on both sides.
    std::fill(data.begin() + 65536, data.begin() + 2 * 65536, 0);
    EXPECT_TRUE(back == data);
    ImageInfoSpecific *spec = bdrv_get_specific_info(blk_bs(blk));
    EXPECT_STREQ(spec->u.zcow2.data->compat, "0.10");
    zapi_free_ImageInfoSpecific(spec);
    BdrvCheckResult res = {};
    EXPECT_EQ(bdrv_zcow2.check(blk_bs(blk), &res, BdrvCheckMode(0)), 0);
    EXPECT_EQ(res.corruptions + res.leaks + res.check_errors, 0);
    blk_unref(blk);
}

TEST_F(Zcow2CreateTest, AmendRefusesWhatItCannotChange)
{
    // create sets up the image and amend is the change tried on it. The messages end in a newline
    // because they are compared with captured stderr as a whole. Even preallocation=off is refused
    // on an image made without preallocation: naming the option is enough.
    static const struct {
        const char *create;
        const char *amend;
        int ret;
        const char *message;
    } cases[] = {
        {"refcount_bits=8", "compat=0.10", -ENOTSUP, "compat=0.10 requires refcount_bits=16\n"},
        {"", "cluster_size=4k", -ENOTSUP, "Changing the cluster size is not supported\n"},
        {"", "preallocation=off", -ENOTSUP, "Cannot change preallocation mode\n"},
        {"", "compat=2", -EINVAL, "Unknown compatibility level 2\n"},
        {"", "refcount_bits=3", -EINVAL,
         "Refcount width must be a power of two and may not exceed 64 bits\n"},
        {"", "encryption=on", -ENOTSUP, "Changing the encryption flag is not supported\n"},
        {"", "encrypt.format=luks", -ENOTSUP,
         "Changing the encryption format is not supported\n"},
        {"", "encrypt.cipher-alg=aes-128", -ENOTSUP,
         "Changing the encryption parameters is not supported\n"},
        {"compat=0.10", "lazy_refcounts=on", -EINVAL,
         "Lazy refcounts only supported with compatibility level 1.1 and above (use compat=1.1 "
         "or greater)\n"},
        {"compat=0.10", "refcount_bits=32", -EINVAL,
         "Different refcount widths than 16 bits require compatibility level 1.1 or above (use "
         "compat=1.1 or greater)\n"},
    };
    for (const auto &c : cases) {
        // A fresh image for each case keeps an earlier amend from influencing the next.
        system(("rm -f " + path("r.zcow2")).c_str());
        ASSERT_EQ(create("r.zcow2", c.create, 1 << 20), "") << c.create;
        BlockBackend *blk = open_blk("r.zcow2");
        ASSERT_NE(blk, nullptr);
        AmendRun r = amend(blk, c.amend);
        EXPECT_EQ(r.ret, c.ret) << c.amend;
        EXPECT_EQ(r.messages, c.message) << c.amend;
        blk_unref(blk);
    }
}

TEST_F(Zcow2CreateTest, AmendUpgradesTogglesLazyRefcountsAndGrows)
{
    ASSERT_EQ(create("u.zcow2", "compat=0.10", 1 << 20), "");
    // Growing from 1 MiB to 2 MiB needs BDRV_O_RESIZE in addition to write access.
    BlockBackend *blk = open_blk("u.zcow2", BDRV_O_RDWR | BDRV_O_RESIZE);
    ASSERT_NE(blk, nullptr);
    // Lazy refcounts are refused on a version 2 image, so this single call works only if the
    // upgrade is taken into account before them. b.raw does not exist yet; the amend just records
    // its name.
    AmendRun r = amend(blk, "compat=1.1,lazy_refcounts=on,size=2M,backing_file=b.raw,backing_fmt=raw");
    EXPECT_EQ(r.ret, 0) << r.messages;
    // An upgrade has no zero clusters to expand, so no progress is reported, unlike in the
    // downgrade.
    EXPECT_TRUE(r.progress.empty());
    blk_unref(blk);
    std::vector<uint8_t> b = zcow2_fixture_read(path("u.zcow2"));
    EXPECT_EQ(zc_be32(&b[4]), 3u);
    EXPECT_EQ(zc_be64(&b[80]), ZCOW2_COMPAT_LAZY_REFCOUNTS);
    EXPECT_EQ(zc_be64(&b[24]), uint64_t(2) << 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[zc_be64(&b[8])]), zc_be32(&b[16])),
              "b.raw");

    // The header now names b.raw, and open_blk() opens the backing chain too, so the file has to
    // exist before the image is reopened.
    ASSERT_EQ(system(("truncate -s 2M " + path("b.raw")).c_str()), 0);
    blk = open_blk("u.zcow2");
    ASSERT_NE(blk, nullptr);
    r = amend(blk, "lazy_refcounts=off");
    EXPECT_EQ(r.ret, 0) << r.messages;
    blk_unref(blk);
    // The flag at offset 80 is read after blk_unref(), when the image is closed and the header is
    // final.
    EXPECT_EQ(zc_be64(&zcow2_fixture_read(path("u.zcow2"))[80]), 0u);
}

} // namespace
