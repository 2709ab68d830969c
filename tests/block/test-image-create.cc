// Image creation from typed records (the "x-blockdev-create" command) for
// the vdi, vpc and zcow drivers: what the option path cannot reach; and for
// every driver with a typed create, that a refused record leaves the file
// untouched.
#include "util/osdep.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "block-fixture.h"
#include "util/module.h"
#include "zapi-gen/zapi-commands-block-core.h"

namespace {

// Passes typed creation records straight to the create command and compares the error text, then
// inspects the resulting file from the host side. The fixture makes an empty file, opens it as a
// node and keeps a reference to that node, which the records point to. The first tests change one
// record step by step, so a refusal and a success differ by a field or two. The last runs a table
// of refused records over a file with known contents, some of them under a lowered limit on file
// length, and compares the file byte by byte.
class ImageCreateTest : public BlockTest {
protected:
    // Secrets are looked up among the user objects.
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        static bool types = (module_call_init(MODULE_INIT_ZOM), true);
        (void)types;
    }
    void SetUp() override
    {
        BlockTest::SetUp();
        char tmpl[] = "/tmp/zyva-create-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/img";
        FILE *f = fopen(path_.c_str(), "w");
        ASSERT_TRUE(f);
        fclose(f);
        file_ = bdrv_open(path_.c_str(), nullptr, opts("{\"driver\": \"file\"}"), BDRV_O_RDWR,
                          &error_abort);
        ref_.type = ZTYPE_ZSTRING;
        // The name is borrowed, not copied, so the reference is good only while file_ is open. The
        // cast is there because the record's field is not const.
        ref_.u.reference = const_cast<char *>(bdrv_get_node_name(file_));
    }
    void TearDown() override
    {
        bdrv_unref(file_);
        (void)system(("rm -rf " + dir_).c_str());
    }
    // Returns the error text, or an empty string on success. The error pointer starts null on each
    // call, so one record can be changed and tried again.
    std::string create(BlockdevCreateOptions *o)
    {
        Error *err = nullptr;
        zmp_x_blockdev_create(o, &err);
        return take_error(err);
    }
    // Asks the host by path, not through the node, and gives -1 when stat fails so that a missing
    // file is not taken for an empty one.
    off_t file_size()
    {
        struct stat st;
        return stat(path_.c_str(), &st) ? -1 : st.st_size;
    }
    std::string dir_;
    std::string path_;
    BlockNode *file_ = nullptr;
    BlockdevRef ref_ = {};
};

TEST_F(ImageCreateTest, VdiTakesOffOrMetadataPreallocationOnly)
{
    // Zeroed, so each has_ flag starts false and an optional field counts as absent until the test
    // sets both it and its flag.
    BlockdevCreateOptions o = {};
    o.driver = BLOCKDEV_DRIVER_VDI;
    o.u.vdi.file = &ref_;
    o.u.vdi.size = 2 << 20;
    o.u.vdi.has_preallocation = true;
    o.u.vdi.preallocation = PREALLOC_MODE_FALLOC;
    EXPECT_EQ(create(&o), "Preallocation mode not supported for vdi");
    EXPECT_EQ(file_size(), 0);
    o.u.vdi.preallocation = PREALLOC_MODE_METADATA;
    EXPECT_EQ(create(&o), "");
    // A 2 MiB disk takes two 1 MiB blocks, all allocated by this mode, plus 1024 bytes of
    // metadata: 2098176 bytes.
    EXPECT_EQ(file_size(), 1024 + 2 * (1 << 20));
    // One byte above the largest size, which is 0x1fffff80 blocks of 1 MiB.
    o.u.vdi.size = 0x1FFFFF8000000ULL + 1;
    EXPECT_EQ(create(&o), "Unsupported VDI image size (size is 0x1fffff8000001, max supported is "
                          "0x1fffff8000000)");
}

TEST_F(ImageCreateTest, VpcRecordSizeMustFitTheGeometryUnlessForced)
{
    BlockdevCreateOptions o = {};
    o.driver = BLOCKDEV_DRIVER_VPC;
    o.u.vpc.file = &ref_;
    o.u.vpc.size = 1ULL << 30;
    EXPECT_EQ(create(&o), "The requested image size cannot be represented in CHS geometry");
    EXPECT_EQ(file_size(), 0);
    // This is 2097648 sectors, exactly 2081 cylinders of 16 heads and 63 sectors. The 1 GiB tried
    // above is 2097152 sectors, or 2080 such cylinders with 512 sectors left over.
    o.u.vpc.size = 1073995776;
    EXPECT_EQ(create(&o), "");
    // The size refused above is accepted once forced.
    o.u.vpc.size = 1ULL << 30;
    o.u.vpc.has_force_size = true;
    o.u.vpc.force_size = true;
    EXPECT_EQ(create(&o), "");
}

TEST_F(ImageCreateTest, ZcowRefusesEncryptionAndEmptyImages)
{
    BlockdevCreateOptions o = {};
    o.driver = BLOCKDEV_DRIVER_ZCOW;
    o.u.zcow.file = &ref_;
    o.u.zcow.size = 0;
    EXPECT_EQ(create(&o), "Image size is too small, cannot be zero length");
    o.u.zcow.size = 1 << 20;
    CryptoBlockCreateOptions enc = {};
    o.u.zcow.has_encrypt = true;
    o.u.zcow.encrypt = &enc;
    EXPECT_EQ(create(&o),
              "Use of AES-CBC encrypted zcow images is no longer supported in system emulators");
    EXPECT_EQ(file_size(), 0);
    // The virtual FAT disk's overlay name records no backing file but
    // keeps 512-byte clusters.
    o.u.zcow.has_encrypt = false;
    o.u.zcow.has_backing_file = true;
    o.u.zcow.backing_file = const_cast<char *>("fat:");
    EXPECT_EQ(create(&o), "");
    FILE *f = fopen(path_.c_str(), "rb");
    ASSERT_TRUE(f);
    uint8_t h[48];
    ASSERT_EQ(fread(h, 1, sizeof(h), f), sizeof(h));
    fclose(f);
    // Joined with OR, so a single nonzero byte among the four fails the check.
    EXPECT_EQ(h[16] | h[17] | h[18] | h[19], 0);
    // The cluster size is held as a power of two: 1 << 9 is 512.
    EXPECT_EQ(h[32], 9);
    EXPECT_EQ(h[33], 12);
}

// A limit on the length of the files this process writes; past it a
// write or truncation fails with EFBIG (the signal is ignored meanwhile).
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, because its default action ends the process.
    // Only the soft limit is lowered; keeping the hard one lets the destructor raise it again.
    // Both settings are process-wide, so an instance should live just around the call under test.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {bytes, old_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Undone in reverse: the limit goes back up before the signal gets its old handling.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the saved settings a second time, perhaps while another limit is in
    // force.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit old_ = {};
    sighandler_t old_handler_ = SIG_DFL;
};

// Each record is refused by its driver's limits or options, by a missing or
// unknown secret, by what the file's driver does not do, or by the host's
// limit on a file's length.
TEST_F(ImageCreateTest, RefusedRecordsLeaveTheFileAsItWas)
{
    std::vector<uint8_t> pattern(300000);
    for (size_t i = 0; i < pattern.size(); i++) {
        // i * 7 alone repeats every 256 bytes; adding the sector number makes neighbouring sectors
        // differ, so a moved sector shows. Byte 0 is 0 and byte 512 is 1.
        pattern[i] = uint8_t(i * 7 + (i >> 9));
    }
    CryptoBlockCreateOptions luks_no_secret = {};
    luks_no_secret.format = CRYPTO_BLOCK_FORMAT_LUKS;
    CryptoBlockCreateOptions luks_unknown_secret = luks_no_secret;
    luks_unknown_secret.u.luks.has_key_secret = true;
    luks_unknown_secret.u.luks.key_secret = const_cast<char *>("nosuch");

    struct Case {
        const char *name;
        BlockdevCreateOptions record;
        const char *message;
        bool host_limit = false; // made under a 2 MiB limit on a file's length
    };
    // The records borrow pointers into these two strings, so both must outlive the table. 260
    // bytes breaks the limit on the name's length; 253 passes it but does not fit the header at
    // 512-byte clusters.
    std::string long_name(260, 'b');
    std::string name_253(253, 'b');
    auto zcow2 = [&](uint64_t size) {
        BlockdevCreateOptions o = {};
        o.driver = BLOCKDEV_DRIVER_ZCOW2;
        o.u.zcow2.file = &ref_;
        o.u.zcow2.size = size;
        return o;
    };
    // Rows are completed below by index, and those with {} get their whole record there. A new row
    // belongs at the end, or the indexes below must be moved with it.
    Case cases[] = {
        {"zcow2 7000P", zcow2(7000ULL << 50),
         "The image size is too large (try using a larger cluster size)"},
        {"zcow2 1P at 512-byte clusters", zcow2(1ULL << 50),
         "The image size is too large (try using a larger cluster size)"},
        {"zcow2 cluster size", zcow2(1 << 20),
         "Cluster size must be a power of two between 512 and 2048k"},
        {"zcow2 refcount bits", zcow2(1 << 20),
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {"zcow2 without a secret", zcow2(1 << 20),
         "Parameter 'encrypt.key-secret' is required for cipher"},
        {"zcow2 unknown secret", zcow2(1 << 20), "No secret with id 'nosuch'"},
        {"zcow", {}, "Image size is too large, the format holds at most 562949951324160 bytes"},
        {"vpc forced", {}, "Disk size is too large, max size is 2040 GiB"},
        {"vdi", {}, "Unsupported VDI image size (size is 0x4000000000000, max supported is "
                    "0x1fffff8000000)"},
        {"luks without a secret", {}, "Parameter 'key-secret' is required for cipher"},
        {"zcow2 full preallocation", zcow2(1 << 20), "Unsupported preallocation mode 'full'"},
        {"zcow2 backing name of 260 bytes", zcow2(1 << 20), "Backing file name too long"},
        {"zcow2 backing name past the header", zcow2(1 << 20),
         "The backing file name does not fit in the image header (try using a larger cluster "
         "size)"},
        {"zcow backing name of 260 bytes", {}, "Backing file name too long"},
        {"zcow past the host's limit", {}, "SetEndOfFile error: File too large", true},
        {"vdi static past the host's limit", {},
         "Failed to statically allocate file: SetEndOfFile error: File too large", true},
        {"vpc fixed past the host's limit", {}, "SetEndOfFile error: File too large", true},
        {"zcow2 past the host's limit", zcow2(1ULL << 51), "SetEndOfFile error: File too large",
         true},
    };
    cases[10].record.u.zcow2.has_preallocation = true;
    cases[10].record.u.zcow2.preallocation = PREALLOC_MODE_FULL;
    cases[11].record.u.zcow2.has_backing_file = true;
    cases[11].record.u.zcow2.backing_file = long_name.data();
    cases[12].record.u.zcow2.has_backing_file = true;
    cases[12].record.u.zcow2.backing_file = name_253.data();
    cases[12].record.u.zcow2.has_cluster_size = true;
    cases[12].record.u.zcow2.cluster_size = 512;
    // Row 13 is a small image, so its long backing name is the only fault. Row 14 is 1 TiB with no
    // backing name, which takes the create as far as growing the file past the 2 MiB limit.
    for (int i : {13, 14}) {
        BlockdevCreateOptions &z = cases[i].record;
        z.driver = BLOCKDEV_DRIVER_ZCOW;
        z.u.zcow.file = &ref_;
        z.u.zcow.size = i == 13 ? 1 << 20 : 1ULL << 40;
    }
    cases[13].record.u.zcow.has_backing_file = true;
    cases[13].record.u.zcow.backing_file = long_name.data();
    BlockdevCreateOptions &vdi_static = cases[15].record;
    vdi_static.driver = BLOCKDEV_DRIVER_VDI;
    vdi_static.u.vdi.file = &ref_;
    // Four 1 MiB blocks allocated up front cannot fit under the 2 MiB limit.
    vdi_static.u.vdi.size = 4 << 20;
    vdi_static.u.vdi.has_preallocation = true;
    vdi_static.u.vdi.preallocation = PREALLOC_MODE_METADATA;
    BlockdevCreateOptions &vpc_fixed = cases[16].record;
    vpc_fixed.driver = BLOCKDEV_DRIVER_VPC;
    vpc_fixed.u.vpc.file = &ref_;
    vpc_fixed.u.vpc.size = 4 << 20;
    // Forced so that the geometry check cannot refuse the size before the file is extended.
    vpc_fixed.u.vpc.has_force_size = true;
    vpc_fixed.u.vpc.force_size = true;
    vpc_fixed.u.vpc.has_subformat = true;
    vpc_fixed.u.vpc.subformat = BLOCKDEV_VPC_SUBFORMAT_FIXED;
    // 1 PiB is too large only because of the small clusters: the last row asks for 2 PiB at the
    // default cluster size and gets as far as extending the file.
    cases[1].record.u.zcow2.has_cluster_size = true;
    cases[1].record.u.zcow2.cluster_size = 512;
    cases[2].record.u.zcow2.has_cluster_size = true;
    // Within the allowed range but not a power of two, so the range check alone would let it
    // through.
    cases[2].record.u.zcow2.cluster_size = 1000;
    cases[3].record.u.zcow2.has_refcount_bits = true;
    cases[3].record.u.zcow2.refcount_bits = 3;
    cases[4].record.u.zcow2.has_encrypt = true;
    cases[4].record.u.zcow2.encrypt = &luks_no_secret;
    cases[5].record.u.zcow2.has_encrypt = true;
    cases[5].record.u.zcow2.encrypt = &luks_unknown_secret;
    BlockdevCreateOptions &zcow = cases[6].record;
    zcow.driver = BLOCKDEV_DRIVER_ZCOW;
    zcow.u.zcow.file = &ref_;
    // One sector above the largest size, which is 2 MiB short of 512 TiB.
    zcow.u.zcow.size = 562949951324160ULL + 512;
    BlockdevCreateOptions &vpc = cases[7].record;
    vpc.driver = BLOCKDEV_DRIVER_VPC;
    vpc.u.vpc.file = &ref_;
    vpc.u.vpc.size = 7000ULL << 50;
    // Forcing lifts the geometry rule but not the 2040 GiB maximum, which is what this row must
    // meet.
    vpc.u.vpc.has_force_size = true;
    vpc.u.vpc.force_size = true;
    BlockdevCreateOptions &vdi = cases[8].record;
    vdi.driver = BLOCKDEV_DRIVER_VDI;
    vdi.u.vdi.file = &ref_;
    vdi.u.vdi.size = 1ULL << 50;
    BlockdevCreateOptions &luks = cases[9].record;
    luks.driver = BLOCKDEV_DRIVER_LUKS;
    luks.u.luks.file = &ref_;
    luks.u.luks.size = 1 << 20;

    for (Case &c : cases) {
        // The pattern is written anew for each row, so damage done by one record is not blamed on
        // the next. Opening with "wb" truncates the same file in place, so file_ still refers to
        // it.
        FILE *f = fopen(path_.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(pattern.data(), 1, pattern.size(), f), pattern.size());
        fclose(f);
        if (c.host_limit) {
            // Lives for this one call, so the limit is gone before the file is read back. The
            // 300000-byte pattern is itself below the limit, so only what the driver tries to add
            // can exceed it.
            FileSizeLimit limit(2 << 20);
            EXPECT_EQ(create(&c.record), c.message) << c.name;
        } else {
            EXPECT_EQ(create(&c.record), c.message) << c.name;
        }
        f = fopen(path_.c_str(), "rb");
        ASSERT_TRUE(f);
        // Room for one byte more than the pattern: a file that grew reads as 300001 bytes and
        // compares unequal, where an exact buffer would hide the growth. Resizing to the count
        // read catches a shortened file too.
        std::vector<uint8_t> now(pattern.size() + 1);
        size_t n = fread(now.data(), 1, now.size(), f);
        fclose(f);
        now.resize(n);
        // Compared inside EXPECT_TRUE so that a failure prints the row's name and the length, not
        // the contents of two large vectors.
        EXPECT_TRUE(now == pattern) << c.name << ": " << n << " bytes";
    }
}

} // namespace
