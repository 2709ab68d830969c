// The realize steps of a storage device's BlockConf over a backend on the
// recording test driver: the geometry guess from a medium's size and partition table,
// the geometry checks, block sizes, serial and lock state from a -drive
// record, and the permissions, write cache and error policies applied to
// the backend; then the same through a small disk device's properties.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "hw/block/block.h"
#include "hw/core/zdev-test.h"
#include "block/recording-driver.h"
#include "hw/zdev-core.h"
#include "block/block-backend.h"
#include "block/named-backend.h"
#include "take-error.h"
#include "util/main-loop.h"

namespace {

// Medium sizes in the cases are written as sector counts times this, because the geometry
// arithmetic works in 512-byte sectors.
constexpr uint64_t SECTOR = 512;
constexpr uint64_t GIB = 1ull << 30;

// A backend named uniquely over a medium of size bytes, of which only the
// first stored bytes (the partition table) are kept in memory.
BlockBackend *drive(uint64_t size, const DriveInfo *dinfo = nullptr, BlockNode **bs_out = nullptr,
                    bool read_only = false)
{
    // Static, so the numbering runs on across calls and tests (hd0, hd1, ...) and no name is
    // handed out twice in one process.
    static int n;
    std::string name = "hd" + std::to_string(n++);
    // The reset has to come before the assignments below, which describe the medium that
    // recording_open then creates.
    recording_reset_config();
    recording_next().length = size;
    // Even the 64 GiB case costs only 4 KiB of memory. Whatever is stored must reach byte 511,
    // since write_mbr fills in the whole first sector's table and signature.
    recording_next().stored = std::min<uint64_t>(size, 4096);
    BlockNode *bs = recording_open(nullptr, read_only);
    // The node handed out is borrowed: it stays valid after the unref below only because the
    // backend keeps it alive.
    if (bs_out) {
        *bs_out = bs;
    }
    BlockBackend *blk = named_backend(name.c_str(), bs, dinfo);
    // The backend holds its own reference.
    bdrv_unref(bs);
    return blk;
}

// The fields of a partition entry that the tests vary. Heads count from 0, so an end_head of 15
// means 16 heads, while sectors count from 1, so a sector value of 63 means 63 sectors.
struct Partition {
    uint8_t end_head;
    uint8_t end_sector_byte;
    uint32_t nr_sects;
};

// Writes a partition table with the given entries (the rest empty) into
// the medium's first sector.
void write_mbr(BlockNode *bs, std::initializer_list<Partition> parts, bool signature = true)
{
    // Writes straight into the driver's memory and not through a backend, so no write permission
    // has to be claimed first.
    uint8_t *mbr = recording_state(bs)->data.data();
    int i = 0;
    for (const Partition &p : parts) {
        // The table starts at byte 446 with 16 bytes per entry, so the second entry is at 462.
        // Four entries end exactly at byte 510; a fifth would run over the signature.
        uint8_t *e = mbr + 0x1be + 16 * i++;
        e[5] = p.end_head;
        e[6] = p.end_sector_byte;
        // The sector count is stored little-endian: 1000 (0x3e8) becomes e8 03 00 00.
        e[12] = uint8_t(p.nr_sects);
        e[13] = uint8_t(p.nr_sects >> 8);
        e[14] = uint8_t(p.nr_sects >> 16);
        e[15] = uint8_t(p.nr_sects >> 24);
    }
    // Without these two bytes the entries above are still in place, which lets a case show that
    // the signature alone decides whether they count.
    if (signature) {
        mbr[510] = 0x55;
        mbr[511] = 0xaa;
    }
}

// A geometry with its translation, compared as one value so that a mismatch in any of the four
// fields fails the check. A translation left out of the braces is zero.
struct Chs {
    uint32_t cyls, heads, secs;
    BiosAtaTranslation trans;
    bool operator==(const Chs &) const = default;
};

// Lets gtest print a mismatch readably. It must stay in the namespace of Chs to be found by
// argument-dependent lookup.
std::ostream &operator<<(std::ostream &os, const Chs &c)
{
    return os << c.cyls << "/" << c.heads << "/" << c.secs << " trans " << c.trans;
}

Chs guess(BlockBackend *blk)
{
    // The translation starts at -1, which no case expects, so a guess that forgot to report one
    // would not pass by accident.
    Chs c = {0, 0, 0, BiosAtaTranslation(-1)};
    hd_geometry_guess(blk, &c.cyls, &c.heads, &c.secs, &c.trans);
    return c;
}

class BlockConfTest : public ::testing::Test {
protected:
    // gtest runs this once per test suite, and BlockPropertiesTest inherits it, so it can run
    // twice in one process. The static local keeps the main loop from being initialized a second
    // time.
    static void SetUpTestSuite()
    {
        zdev_test_init();
        // The drive kind locks the backend's context, the main loop's.
        static bool once = (zyva_init_main_loop(&error_abort), true);
        (void)once;
        bdrv_init();
    }
};

TEST_F(BlockConfTest, AMediumWithoutPartitionTableGetsTheGeometryOfItsSize)
{
    struct Case {
        const char *what;
        uint64_t bytes;
        Chs expect;
    };
    // Cylinders are sectors / (16 * 63), held between 2 and 16383: 100 / 1008 is 0 and is raised
    // to 2, and 64 GiB would give 133152 and is cut to 16383. Exactly 1024 cylinders still need no
    // translation.
    const Case cases[] = {
        // 2097152 sectors / (16 * 63) = 2080 cylinders: beyond the BIOS's 1024.
        {"1 GiB", GIB, {2080, 16, 63, BIOS_ATA_TRANSLATION_LBA}},
        {"exactly 1024 cylinders",
         1024 * 16 * 63 * SECTOR,
         {1024, 16, 63, BIOS_ATA_TRANSLATION_NONE}},
        {"under 2016 sectors", 100 * SECTOR, {2, 16, 63, BIOS_ATA_TRANSLATION_NONE}},
        {"16383 cylinders at most", 64 * GIB, {16383, 16, 63, BIOS_ATA_TRANSLATION_LBA}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(guess(drive(c.bytes)), c.expect) << c.what;
    }
}

TEST_F(BlockConfTest, APartitionTableGivesTheGeometryItWasWrittenUnder)
{
    struct Case {
        const char *what;
        uint64_t bytes;
        // The list only refers to its entries. Their arrays live as long as the cases array,
        // because they are written inside its initializer.
        std::initializer_list<Partition> parts;
        bool signature;
        Chs expect;
    };
    // Usable entries fix heads and sectors, and the size gives the cylinders: 64 MiB is 131072
    // sectors, so 4 x 32 yields 1024 and 8 x 32 yields 512. At 16 heads or fewer no translation is
    // reported, even for 2080 cylinders; the unsigned table with the same entry falls back to the
    // size and reports LBA instead.
    const Case cases[] = {
        {"16 heads, 63 sectors",
         GIB,
         {{15, 63, 1000}},
         true,
         {2080, 16, 63, BIOS_ATA_TRANSLATION_NONE}},
        // The sector byte keeps cylinder bits 8-9 above its six sector bits.
        {"4 heads, 32 sectors",
         64 << 20,
         {{3, 0xc0 | 32, 1000}},
         true,
         {1024, 4, 32, BIOS_ATA_TRANSLATION_NONE}},
        // Entries without sectors, end head or end sector are skipped.
        {"the first usable entry",
         64 << 20,
         {{15, 63, 0}, {0, 63, 1000}, {15, 0, 1000}, {7, 32, 1000}},
         true,
         {512, 8, 32, BIOS_ATA_TRANSLATION_NONE}},
        // 255 heads: written under a translation; size geometry 2080 x 16 <= 131072.
        {"255 heads on 1 GiB",
         GIB,
         {{254, 63, 1000}},
         true,
         {2080, 16, 63, BIOS_ATA_TRANSLATION_LARGE}},
        // 8225 cylinders x 16 heads > 131072.
        {"255 heads on 4 GiB+",
         8225ull * 1008 * SECTOR,
         {{254, 63, 1000}},
         true,
         {8225, 16, 63, BIOS_ATA_TRANSLATION_LBA}},
        {"no signature", GIB, {{15, 63, 1000}}, false, {2080, 16, 63, BIOS_ATA_TRANSLATION_LBA}},
        // 2 heads x 1 sector would need over 16383 cylinders.
        {"implausible cylinders",
         GIB,
         {{1, 1, 1000}},
         true,
         {2080, 16, 63, BIOS_ATA_TRANSLATION_LBA}},
    };
    for (const Case &c : cases) {
        BlockNode *bs;
        BlockBackend *blk = drive(c.bytes, nullptr, &bs);
        // The table has to be in place before the guess, which reads it from the medium.
        write_mbr(bs, c.parts, c.signature);
        EXPECT_EQ(guess(blk), c.expect) << c.what;
    }
}

TEST_F(BlockConfTest, AMediumThatKnowsItsGeometryIsBelieved)
{
    BlockNode *bs;
    BlockBackend *blk = drive(GIB, nullptr, &bs);
    // On its own this table would give 2080/16/63 with the LARGE translation, as in the 255-head
    // case on 1 GiB, so the result below can only come from the medium's own geometry.
    write_mbr(bs, {{254, 63, 1000}});
    recording_state(bs)->cfg.has_geometry = true;
    // 1024 x 64 x 32 is 2097152 sectors, exactly 1 GiB. More than 16 heads does not call for a
    // translation here, unlike with a partition table.
    recording_state(bs)->cfg.geometry = {.heads = 64, .sectors = 32, .cylinders = 1024};
    EXPECT_EQ(guess(blk), (Chs{1024, 64, 32, BIOS_ATA_TRANSLATION_NONE}));
}

TEST_F(BlockConfTest, TheGuessWorksWithoutATranslationToReport)
{
    uint32_t cyls = 0, heads = 0, secs = 0;
    // A caller with no use for the translation passes null, and the geometry is still filled in.
    hd_geometry_guess(drive(GIB), &cyls, &heads, &secs, nullptr);
    EXPECT_EQ(cyls, 2080u);
}

TEST_F(BlockConfTest, GeometryComesFromPropertiesTheDriveRecordOrTheGuess)
{
    // 100 x 4 x 17 has nothing to do with the 1 GiB medium, so it cannot be mistaken for a guess.
    const DriveInfo given = {.interface = IF_IDE,
                             .cyls = 100,
                             .heads = 4,
                             .secs = 17,
                             .trans = BIOS_ATA_TRANSLATION_LARGE};
    // Cylinders, heads and sectors left at zero mean that the record gives no geometry, which
    // leads to the guess.
    const DriveInfo none = {.interface = IF_IDE};
    struct Case {
        const char *what;
        const DriveInfo *dinfo;
        Chs props;
        Chs expect;
    };
    // When properties win, the record's translation is ignored along with its geometry: LARGE does
    // not appear, and AUTO is worked out from 1024 cylinders as NONE. One more cylinder turns AUTO
    // into LBA, while an explicit NONE is kept at the same 1025.
    const Case cases[] = {
        {"record",
         &given,
         {0, 0, 0, BIOS_ATA_TRANSLATION_AUTO},
         {100, 4, 17, BIOS_ATA_TRANSLATION_LARGE}},
        {"record without geometry",
         &none,
         {0, 0, 0, BIOS_ATA_TRANSLATION_AUTO},
         {2080, 16, 63, BIOS_ATA_TRANSLATION_LBA}},
        {"properties win over the record",
         &given,
         {1024, 16, 63, BIOS_ATA_TRANSLATION_AUTO},
         {1024, 16, 63, BIOS_ATA_TRANSLATION_NONE}},
        {"auto above the BIOS limits",
         nullptr,
         {1025, 16, 63, BIOS_ATA_TRANSLATION_AUTO},
         {1025, 16, 63, BIOS_ATA_TRANSLATION_LBA}},
        {"a chosen translation stays",
         nullptr,
         {1025, 16, 63, BIOS_ATA_TRANSLATION_NONE},
         {1025, 16, 63, BIOS_ATA_TRANSLATION_NONE}},
    };
    for (const Case &c : cases) {
        BlockConf conf = {.blk = drive(GIB, c.dinfo),
                          .cyls = c.props.cyls,
                          .heads = c.props.heads,
                          .secs = c.props.secs};
        // Passed in as the requested translation and overwritten with the resolved one, hence the
        // copy of the const case.
        BiosAtaTranslation trans = c.props.trans;
        Error *err = nullptr;
        // The three numbers are the upper limits for cylinders, heads and sectors, the same ones
        // that zb_disk_realize passes.
        EXPECT_TRUE(blkconf_geometry(&conf, &trans, 65535, 16, 255, &err)) << c.what;
        EXPECT_EQ(take_error(err), "") << c.what;
        EXPECT_EQ((Chs{conf.cyls, conf.heads, conf.secs, trans}), c.expect) << c.what;
    }
}

TEST_F(BlockConfTest, AGivenGeometryOutOfRangeFailsAtTheFirstBadField)
{
    struct Case {
        Chs props;
        const char *message;
    };
    // Fields are checked in the order cylinders, heads, sectors, and only the first failure is
    // reported: 65536/17/0 is wrong in all three but names cyls. The last two cases sit just
    // outside the sector range, at 0 and 256.
    const Case cases[] = {
        // Only heads given: no guess, and the cylinders fail first.
        {{0, 4, 0}, "cyls must be between 1 and 65535"},
        {{65536, 17, 0}, "cyls must be between 1 and 65535"},
        {{100, 17, 0}, "heads must be between 1 and 16"},
        {{100, 16, 0}, "secs must be between 1 and 255"},
        {{100, 16, 256}, "secs must be between 1 and 255"},
    };
    for (const Case &c : cases) {
        BlockConf conf = {
            .blk = drive(GIB), .cyls = c.props.cyls, .heads = c.props.heads, .secs = c.props.secs};
        Error *err = nullptr;
        EXPECT_FALSE(blkconf_geometry(&conf, nullptr, 65535, 16, 255, &err)) << c.message;
        EXPECT_EQ(take_error(err), c.message);
    }
}

TEST_F(BlockConfTest, BlockSizesFillOnlyWhatNoPropertySet)
{
    struct Case {
        const char *what;
        bool probe;
        BlockSizes probed;
        // Zero stands for a property that was not set, and only such a size may be filled in.
        uint16_t phys, log;
        uint16_t expect_phys, expect_log;
    };
    // A probed value beats the default of 512 but not a property: the logical size stays 1024
    // although the medium reports 4096. A probed 65536 would not fit in 16 bits, and the physical
    // size falls back to 512.
    const Case cases[] = {
        {"no probe", false, {}, 0, 0, 512, 512},
        {"probed", true, {4096, 512}, 0, 0, 4096, 512},
        {"property kept", true, {4096, 4096}, 0, 1024, 4096, 1024},
        {"probe beyond a property's range", true, {65536, 512}, 0, 0, 512, 512},
    };
    for (const Case &c : cases) {
        BlockNode *bs;
        BlockConf conf = {.blk = drive(GIB, nullptr, &bs),
                          .physical_block_size = c.phys,
                          .logical_block_size = c.log};
        // The driver reports sizes only once told to, so this has to happen before
        // blkconf_blocksizes asks for them.
        if (c.probe) {
            recording_state(bs)->cfg.has_blocksizes = true;
            recording_state(bs)->cfg.blocksizes = c.probed;
        }
        blkconf_blocksizes(&conf);
        EXPECT_EQ(conf.physical_block_size, c.expect_phys) << c.what;
        EXPECT_EQ(conf.logical_block_size, c.expect_log) << c.what;
    }
}

TEST_F(BlockConfTest, SerialAndLockStateComeFromTheDriveRecordOnly)
{
    // An array and not a literal, because the record's serial is a pointer to non-const
    // characters.
    char serial_text[] = "ZV-0042";
    const DriveInfo with = {.interface = IF_IDE, .serial = serial_text, .locked = true};
    const DriveInfo without = {.interface = IF_IDE};

    BlockConf conf = {.blk = drive(GIB, &with)};
    char *serial = nullptr;
    bool locked = false;
    blkconf_serial(&conf, &serial);
    blkconf_locked(&conf, &locked);
    EXPECT_STREQ(serial, "ZV-0042");
    EXPECT_TRUE(locked);
    // A copy: the record keeps its own.
    EXPECT_NE(serial, blk_legacy_dinfo(conf.blk)->serial);

    // A serial that is already set, as by a property, must survive. Comparing the pointers, not
    // the text, shows that the string was not even replaced by an equal one.
    char *own = g_strdup("mine");
    char *kept = own;
    blkconf_serial(&conf, &own);
    EXPECT_EQ(own, kept);
    g_free(own);
    g_free(serial);

    // g_free leaves the old pointer behind, and blkconf_serial skips a serial that is not null, so
    // it has to be cleared before the next check.
    serial = nullptr;
    conf.blk = drive(GIB, &without);
    blkconf_serial(&conf, &serial);
    EXPECT_EQ(serial, nullptr);

    // A backend made without -drive: no serial, unlocked.
    conf.blk = drive(GIB);
    // Set to true first, so that the false expected below proves that blkconf_locked writes the
    // result even without a record.
    locked = true;
    blkconf_serial(&conf, &serial);
    blkconf_locked(&conf, &locked);
    EXPECT_EQ(serial, nullptr);
    EXPECT_FALSE(locked);
}

TEST_F(BlockConfTest, BackendOptionsClaimPermissionsAndApplyCacheAndPolicies)
{
    // Short names that keep the permission table below readable.
    constexpr uint64_t R = BLK_PERM_CONSISTENT_READ, W = BLK_PERM_WRITE,
                       WU = BLK_PERM_WRITE_UNCHANGED, RS = BLK_PERM_RESIZE, GM = BLK_PERM_GRAPH_MOD;
    struct Case {
        bool read_only, resizable, share_rw;
        uint64_t perm, shared;
    };
    // Write is claimed unless the device is read-only. Being resizable does not claim resize but
    // lets others have it, and share_rw likewise adds write to what others may do.
    const Case cases[] = {
        {false, false, false, R | W, R | WU | GM},
        {true, false, false, R, R | WU | GM},
        {false, true, false, R | W, R | WU | GM | RS},
        {false, false, true, R | W, R | WU | GM | W},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh backend, so the permissions claimed by an earlier case cannot
        // conflict with this one.
        BlockConf conf = {.blk = drive(GIB), .wce = ON_OFF_AUTO_AUTO, .share_rw = c.share_rw};
        ASSERT_TRUE(blkconf_apply_backend_options(&conf, c.read_only, c.resizable, &error_abort));
        uint64_t perm, shared;
        blk_get_perm(conf.blk, &perm, &shared);
        // The three flags print as digits: a failure marked 010 is the resizable case.
        EXPECT_EQ(perm, c.perm) << c.read_only << c.resizable << c.share_rw;
        EXPECT_EQ(shared, c.shared) << c.read_only << c.resizable << c.share_rw;
    }

    // The settings requested and the backend's state afterwards. AUTO means that the backend's
    // current setting is kept.
    struct Policy {
        OnOffAuto wce;
        BlockdevOnError rerror, werror;
        bool expect_wce;
        BlockdevOnError expect_rerror, expect_werror;
    };
    // A new backend writes back and reports errors of both kinds until
    // told otherwise.
    const Policy policies[] = {
        {ON_OFF_AUTO_AUTO, BLOCKDEV_ON_ERROR_AUTO, BLOCKDEV_ON_ERROR_AUTO, true,
         BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT},
        {ON_OFF_AUTO_OFF, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_AUTO, false,
         BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_REPORT},
        {ON_OFF_AUTO_ON, BLOCKDEV_ON_ERROR_AUTO, BLOCKDEV_ON_ERROR_IGNORE, true,
         BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_IGNORE},
    };
    for (const Policy &p : policies) {
        BlockConf conf = {.blk = drive(GIB), .wce = p.wce, .rerror = p.rerror, .werror = p.werror};
        // The cache is on in a new backend, so it is turned off first; otherwise ON would have
        // nothing to change and the check would prove little.
        if (p.wce == ON_OFF_AUTO_ON) {
            blk_set_enable_write_cache(conf.blk, false);
        }
        ASSERT_TRUE(blkconf_apply_backend_options(&conf, false, false, &error_abort));
        EXPECT_EQ(blk_enable_write_cache(conf.blk), p.expect_wce);
        // The flag selects the kind of error: true asks for the read policy, false for the write
        // policy.
        EXPECT_EQ(blk_get_on_error(conf.blk, true), p.expect_rerror);
        EXPECT_EQ(blk_get_on_error(conf.blk, false), p.expect_werror);
    }
}

TEST_F(BlockConfTest, APermissionConflictLeavesCacheAndPoliciesAlone)
{
    // The medium is opened read-only, while the call below asks for a writable device, so claiming
    // the write permission fails.
    BlockConf conf = {.blk = drive(GIB, nullptr, nullptr, true),
                      .wce = ON_OFF_AUTO_OFF,
                      .rerror = BLOCKDEV_ON_ERROR_STOP,
                      .werror = BLOCKDEV_ON_ERROR_STOP};
    Error *err = nullptr;
    EXPECT_FALSE(blkconf_apply_backend_options(&conf, false, false, &err));
    EXPECT_EQ(take_error(err), "Block node is read-only");
    // The values are still those of a new backend although conf asks for OFF and STOP: permissions
    // are claimed first, and a failure there must leave nothing half applied.
    EXPECT_TRUE(blk_enable_write_cache(conf.blk));
    EXPECT_EQ(blk_get_on_error(conf.blk, true), BLOCKDEV_ON_ERROR_REPORT);
    EXPECT_EQ(blk_get_on_error(conf.blk, false), BLOCKDEV_ON_ERROR_REPORT);

    // Read-only use of the same medium is fine.
    EXPECT_TRUE(blkconf_apply_backend_options(&conf, true, false, &error_abort));
}

// ---- Through a device's properties ----

#define TYPE_ZB_DISK "zb-disk"

// A disk that runs the realize steps as the IDE disk does.
struct ZbDisk {
    // Must stay the first member, since the object model uses one pointer for both the device and
    // the ZbDisk.
    Device parent_obj;
    BlockConf conf;
    BiosAtaTranslation chs_trans;
    char *serial;
    // Has no property of its own; realize fills it from the drive record.
    bool locked;
};

#define ZB_DISK(obj) OBJECT_CHECK(ZbDisk, (obj), TYPE_ZB_DISK)

// Fills in the unset sizes, serial and geometry first and claims the backend last, so a device
// refused for its geometry has not yet taken permissions or changed the cache and error policies.
void zb_disk_realize(Device *dev, Error **errp)
{
    ZbDisk *d = ZB_DISK(dev);
    // Each later step works on the backend, so a device without one has to stop here.
    if (!d->conf.blk) {
        error_set_generic(errp, "No drive specified");
        return;
    }
    blkconf_blocksizes(&d->conf);
    blkconf_locked(&d->conf, &d->locked);
    blkconf_serial(&d->conf, &d->serial);
    if (!blkconf_geometry(&d->conf, &d->chs_trans, 65535, 16, 255, errp)) {
        return;
    }
    // The return value can be ignored as this is the last step: a failure reaches the caller
    // through errp.
    blkconf_apply_backend_options(&d->conf, false, false, errp);
}

// The block macros all write into conf, while the translation is a separate field. Its default has
// to be AUTO for blkconf_geometry to choose one, and the end marker has to stay last because it
// ends the list.
const DeviceProperty zb_disk_properties[] = {
    DEFINE_BLOCK_PROPERTIES(ZbDisk, conf),
    DEFINE_BLOCK_ERROR_PROPERTIES(ZbDisk, conf),
    DEFINE_BLOCK_CHS_PROPERTIES(ZbDisk, conf),
    DEFINE_PROP_BIOS_CHS_TRANS("bios-chs-trans", ZbDisk, chs_trans, BIOS_ATA_TRANSLATION_AUTO),
    DEFINE_PROP_STRING("serial", ZbDisk, serial),
    DEFINE_PROP_END_OF_LIST(),
};

void zb_disk_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = zb_disk_realize;
    device_class_set_props(dc, zb_disk_properties);
}

// The instance size must cover the whole ZbDisk and not just its Device part, because object_new
// allocates by it.
const TypeRegistration zb_disk_type = {
    .name = TYPE_ZB_DISK,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(ZbDisk),
    .class_init = zb_disk_class_init,
};

void zb_register_types()
{
    type_register_static(&zb_disk_type);
}

// No test registers the type itself; creating a zb-disk by name relies on this hook having run.
type_init(zb_register_types)

    struct DevDeleter {
    // Releases the reference that object_new returned. Unparenting comes first, because after the
    // unref the object may already be gone.
    void operator()(Object *obj) const
    {
        object_unparent(obj);
        object_unref(obj);
    }
};
using DevPtr = std::unique_ptr<Object, DevDeleter>;

class BlockPropertiesTest : public BlockConfTest {
protected:
    // Copies the printed text so that the allocated string can be freed here. A property that
    // cannot be read aborts the test.
    static std::string get(const DevPtr &dev, const char *name)
    {
        char *text = object_property_print(dev.get(), name, false, &error_abort);
        std::string s = text;
        g_free(text);
        return s;
    }
    // Returns the error text, empty on success. The parse call takes the value before the name,
    // the reverse of this helper's order.
    static std::string set(const DevPtr &dev, const char *name, const char *value)
    {
        Error *err = nullptr;
        object_property_parse(dev.get(), value, name, &err);
        return take_error(err);
    }
    // Setting the realized property is what runs zb_disk_realize; the text returned is the error
    // from there, or empty.
    static std::string realize(const DevPtr &dev)
    {
        Error *err = nullptr;
        object_property_set_bool(dev.get(), true, "realized", &err);
        return take_error(err);
    }
    // The disk comes back unrealized, so that a test can still set properties before calling
    // realize.
    static DevPtr disk(BlockBackend *blk)
    {
        DevPtr dev(object_new(TYPE_ZB_DISK));
        zdev_prop_set_drive(DEVICE(dev.get()), "drive", blk, &error_abort);
        return dev;
    }
};

TEST_F(BlockPropertiesTest, EveryPropertyStartsAtItsDefault)
{
    // Neither given a drive nor realized, so the zeros show up as they are, before the realize
    // steps replace them.
    DevPtr dev(object_new(TYPE_ZB_DISK));
    const std::pair<const char *, const char *> defaults[] = {
        {"logical_block_size", "0"},
        {"physical_block_size", "0"},
        {"min_io_size", "0"},
        {"opt_io_size", "0"},
        {"discard_granularity", "4294967295"},
        {"write-cache", "auto"},
        {"share-rw", "false"},
        {"rerror", "auto"},
        {"werror", "auto"},
        {"cyls", "0"},
        {"heads", "0"},
        {"secs", "0"},
    };
    for (const auto &[name, text] : defaults) {
        EXPECT_EQ(get(dev, name), text) << name;
    }
}

TEST_F(BlockPropertiesTest, PropertiesReachTheBackendAtRealize)
{
    // Kept apart from the device so that the backend's own state can be checked after realize.
    BlockBackend *blk = drive(GIB);
    DevPtr dev = disk(blk);
    EXPECT_EQ(set(dev, "physical_block_size", "4096"), "");
    EXPECT_EQ(set(dev, "write-cache", "off"), "");
    // The two policies differ on purpose: swapping read and write anywhere on the way would fail
    // the checks below.
    EXPECT_EQ(set(dev, "werror", "stop"), "");
    EXPECT_EQ(set(dev, "rerror", "ignore"), "");
    EXPECT_EQ(realize(dev), "");

    ZbDisk *d = ZB_DISK(dev.get());
    EXPECT_EQ(d->conf.physical_block_size, 4096);
    // Not set and not probed, so it was filled in with the default, next to a physical size that
    // kept its property.
    EXPECT_EQ(d->conf.logical_block_size, 512);
    EXPECT_EQ((Chs{d->conf.cyls, d->conf.heads, d->conf.secs, d->chs_trans}),
              (Chs{2080, 16, 63, BIOS_ATA_TRANSLATION_LBA}));
    EXPECT_FALSE(blk_enable_write_cache(blk));
    EXPECT_EQ(blk_get_on_error(blk, true), BLOCKDEV_ON_ERROR_IGNORE);
    EXPECT_EQ(blk_get_on_error(blk, false), BLOCKDEV_ON_ERROR_STOP);
}

TEST_F(BlockPropertiesTest, BadValuesAreRefusedBeforeOrAtRealize)
{
    DevPtr dev = disk(drive(GIB));
    // 1000 is not a power of two, 65536 is one past the 16-bit range and retry is not a policy:
    // each is refused when set, long before realize.
    EXPECT_NE(set(dev, "physical_block_size", "1000"), "");
    EXPECT_NE(set(dev, "logical_block_size", "65536"), "");
    EXPECT_NE(set(dev, "werror", "retry"), "");
    // Four heads are valid on their own, so the setter accepts them. Only realize sees that the
    // geometry is partly given, which rules out a guess and leaves cyls at 0.
    EXPECT_EQ(set(dev, "heads", "4"), "");
    EXPECT_EQ(realize(dev), "cyls must be between 1 and 65535");
}

} // namespace
