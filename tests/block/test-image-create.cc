// Image creation from typed records (the "x-blockdev-create" command) for
// the vdi, vpc and zcow drivers: what the option path cannot reach.
#include "util/osdep.h"

#include <sys/stat.h>

#include <string>

#include "block-fixture.h"
#include "zapi-gen/zapi-commands-block-core.h"

namespace {

class ImageCreateTest : public BlockTest {
protected:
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
        ref_.u.reference = const_cast<char *>(bdrv_get_node_name(file_));
    }
    void TearDown() override
    {
        bdrv_unref(file_);
        (void)system(("rm -rf " + dir_).c_str());
    }
    std::string create(BlockdevCreateOptions *o)
    {
        Error *err = nullptr;
        zmp_x_blockdev_create(o, &err);
        return take_error(err);
    }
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
    EXPECT_EQ(file_size(), 1024 + 2 * (1 << 20));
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
    o.u.vpc.size = 1073995776;
    EXPECT_EQ(create(&o), "");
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
    EXPECT_EQ(h[16] | h[17] | h[18] | h[19], 0);
    EXPECT_EQ(h[32], 9);
    EXPECT_EQ(h[33], 12);
}

} // namespace
