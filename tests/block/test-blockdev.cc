// Legacy drives: drive_new's placement, ids, renames, cache modes, media,
// geometry, error policies, format help and empty drives, the backend it
// makes, the lookups by index, the orphan check, automatic deletion, and
// the monitor's drive_add and drive_del.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "capture-monitor.h"
#include "block-fixture.h"
#include "block/block-backend.h"
#include "block/blockdev.h"
#include "hw/boards.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "sysemu/option-groups.h"
#include "sysemu/runstate.h"
#include "util/config-file.h"
#include "util/module.h"
#include "util/option.h"
#include "zobject/zdict.h"
#include "zom/object.h"

namespace {

class DriveTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        static bool once = (module_call_init(MODULE_INIT_ZOM), true);
        (void)once;
        // "device" takes the device of a virtio drive with "addr".
        static bool groups = (zyva_register_option_groups(), true);
        (void)groups;
        if (!current_machine) {
            current_machine = MACHINE(object_new(MACHINE_TYPE_NAME("none")));
        }
    }
    void SetUp() override
    {
        BlockTest::SetUp();
        old_mon_ = monitor_set_cur(mon_.get());
    }
    void TearDown() override
    {
        monitor_set_cur(old_mon_);
        clear_drives();
    }

    // Every legacy drive goes, as drive_del of each would do.
    static void clear_drives()
    {
        BlockBackend *blk;
        while ((blk = blk_next(nullptr))) {
            monitor_remove_blk(blk);
            blk_unref(blk);
        }
    }

    // drive_new of text on an interface default; "" on success, else what
    // it reported (the deprecation lines left out unless asked for).
    std::string make(const char *text, int default_if = IF_IDE, DriveInfo **out = nullptr,
                     bool deprecations = false)
    {
        mon_.clear();
        // The parser refuses some sets itself (a duplicate id).
        ZyvaOpts *opts = drive_def(text);
        DriveInfo *dinfo = opts ? drive_new(opts, default_if) : nullptr;
        if (!dinfo) {
            zyva_opts_del(opts);
        }
        if (out) {
            *out = dinfo;
        }
        if (deprecations) {
            return mon_.lines();
        }
        std::string kept;
        std::istringstream lines(mon_.lines());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("' is deprecated, please use the corresponding option of '-device' "
                          "instead") == std::string::npos) {
                kept += line + "\n";
            }
        }
        return kept;
    }
    static std::string id_of(DriveInfo *dinfo)
    {
        return dinfo ? blk_name(blk_by_legacy_dinfo(dinfo)) : "<none>";
    }

    CaptureMonitor mon_;
    Monitor *old_mon_ = nullptr;
};

TEST_F(DriveTest, IndexesUnitsAndBusesPlaceDrivesAndNameThem)
{
    struct Case {
        const char *text;
        int default_if;
        DriveInterface type;
        int bus, unit;
        const char *id;
        bool read_only;
    };
    const Case cases[] = {
        {"if=ide,index=3,driver=null-co", IF_NONE, IF_IDE, 1, 1, "ide1-hd1", false},
        // -cdrom on a machine whose default interface is IDE.
        {"index=2,media=cdrom", IF_IDE, IF_IDE, 1, 0, "ide1-cd0", true},
        {"if=floppy,index=1", IF_IDE, IF_FLOPPY, 0, 1, "floppy1", false},
        {"if=scsi,bus=2,unit=6,driver=null-co", IF_IDE, IF_SCSI, 2, 6, "scsi2-hd6", false},
        {"if=none,id=mydisk,driver=null-co,readonly=on", IF_IDE, IF_NONE, 0, 0, "mydisk", true},
        {"if=ide,bus=0,index=0", IF_IDE, IF_IDE, 0, 0, "ide0-hd0", false},
    };
    for (const Case &c : cases) {
        DriveInfo *d = nullptr;
        EXPECT_EQ(make(c.text, c.default_if, &d), "") << c.text;
        ASSERT_NE(d, nullptr) << c.text;
        EXPECT_EQ(d->interface, c.type) << c.text;
        EXPECT_EQ(d->bus, c.bus) << c.text;
        EXPECT_EQ(d->unit, c.unit) << c.text;
        EXPECT_EQ(id_of(d), c.id) << c.text;
        EXPECT_EQ(blk_is_read_only(blk_by_legacy_dinfo(d)), c.read_only) << c.text;
        clear_drives();
    }
}

TEST_F(DriveTest, DrivesWithoutPlacementTakeTheNextFreeUnit)
{
    DriveInfo *d[3];
    for (DriveInfo *&di : d) {
        ASSERT_EQ(make("if=ide", IF_IDE, &di), "");
    }
    EXPECT_EQ(d[0]->bus * 10 + d[0]->unit, 0);
    EXPECT_EQ(d[1]->bus * 10 + d[1]->unit, 1);
    EXPECT_EQ(d[2]->bus * 10 + d[2]->unit, 10);
    EXPECT_EQ(drive_get_by_index(IF_IDE, 2), d[2]);
    EXPECT_EQ(drive_get(IF_IDE, 0, 1), d[1]);
    EXPECT_EQ(drive_get_by_index(IF_IDE, 3), nullptr);
    EXPECT_EQ(drive_highest_bus(IF_IDE), 1);
    EXPECT_EQ(drive_highest_bus(IF_SCSI), -1);
    EXPECT_EQ(drive_next_unit(IF_IDE), d[0]);
    EXPECT_EQ(drive_next_unit(IF_IDE), d[1]);
    EXPECT_EQ(drive_next_unit(IF_IDE), nullptr);
    EXPECT_EQ(drive_get_units_per_bus(IF_IDE), 2);
    EXPECT_EQ(drive_get_units_per_bus(IF_SCSI), 7);
    EXPECT_EQ(drive_get_units_per_bus(IF_NONE), -1);
}

TEST_F(DriveTest, RefusalsPrintTheirReasonAndLeaveNoDrive)
{
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"if=ide,unit=2", "unit 2 too big (max is 1)\n"},
        {"if=ide,index=1,bus=1", "index cannot be used with bus and unit\n"},
        {"if=ide,index=1,unit=0", "index cannot be used with bus and unit\n"},
        {"iops=5,throttling.iops-total=4",
         "'throttling.iops-total' and its alias 'iops' can't be used at the same time\n"},
        {"media=floppy", "'floppy' invalid media\n"},
        {"if=bogus", "unsupported bus type 'bogus'\n"},
        {"cyls=100", "invalid physical heads number\n"},
        {"heads=4,secs=17", "invalid physical cyls number\n"},
        {"trans=lba", "'lba' trans must be used with cyls, heads and secs\n"},
        {"cyls=1,heads=1,secs=1,trans=weird", "'weird' invalid translation type\n"},
        {"media=cdrom,cyls=1,heads=1,secs=1", "CHS can't be set with media=cdrom\n"},
        {"if=floppy,werror=stop", "werror is not supported by this bus type\n"},
        {"if=sd,rerror=stop", "rerror is not supported by this bus type\n"},
        {"rerror=enospc", "'enospc' invalid read error action\n"},
        {"werror=never", "'never' invalid write error action\n"},
        {"if=ide,addr=4", "addr is not supported by this bus type\n"},
        {"cache=sometimes", "invalid cache option\n"},
        {"aio=magic,driver=null-co", "invalid aio option\n"},
        {"driver=null-co,format=raw", "Cannot specify both 'driver' and 'format'\n"},
        {"driver=null-co,stats-intervals.0=x", "Invalid interval length: x\n"},
        {"driver=null-co,stats-intervals.0=0", "Invalid interval length: 0\n"},
        {"driver=null-co,stats-intervals.1=60", "Invalid option stats-intervals.1\n"},
        {"throttling.iops-total=5,throttling.iops-read=1",
         "bps/iops/max total values and read/write values cannot be used at the same time\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(make(c.text), c.error) << c.text;
        EXPECT_EQ(blk_next(nullptr), nullptr) << c.text;
    }
}

TEST_F(DriveTest, NamesMayNotBeTakenByBackendsOrNodes)
{
    ASSERT_EQ(make("if=none,id=taken"), "");
    EXPECT_EQ(make("if=none,id=taken"), "Duplicate ID 'taken' for drive\n");
    BlockNode *bs = recording_open("nodename");
    EXPECT_EQ(make("if=none,id=nodename"),
              "Device name 'nodename' conflicts with an existing node name\n");
    bdrv_unref(bs);
    // A floppy at index 1 twice.
    ASSERT_EQ(make("if=floppy,index=1"), "");
    EXPECT_EQ(make("if=floppy,index=1"), "drive with bus=0, unit=1 (index=1) exists\n");
}

TEST_F(DriveTest, RecordsKeepGeometrySerialLockAndMedia)
{
    DriveInfo *d;
    ASSERT_EQ(make("if=ide,cyls=100,heads=4,secs=17,trans=large,serial=XB-1,locked=on", IF_IDE, &d),
              "");
    EXPECT_EQ(d->cyls, 100);
    EXPECT_EQ(d->heads, 4);
    EXPECT_EQ(d->secs, 17);
    EXPECT_EQ(d->trans, 3);
    EXPECT_STREQ(d->serial, "XB-1");
    EXPECT_TRUE(d->locked);
    EXPECT_EQ(d->media_cdrom, 0);
    ASSERT_NE(d->options, nullptr);
    EXPECT_STREQ(zyva_opt_get(d->options, "serial"), "XB-1");

    ASSERT_EQ(make("if=ide,media=cdrom", IF_IDE, &d), "");
    EXPECT_EQ(d->media_cdrom, 1);
    EXPECT_FALSE(d->locked);
    // A floppy records no CD-ROM.
    ASSERT_EQ(make("if=floppy,media=cdrom", IF_IDE, &d), "");
    EXPECT_EQ(d->media_cdrom, 0);
}

TEST_F(DriveTest, DeviceSettingsOnTheDriveAreDeprecatedInOrder)
{
    const std::string tail = "' is deprecated, please use the corresponding option of '-device' "
                             "instead\n";
    EXPECT_EQ(make("if=ide,cyls=10,heads=2,secs=3,trans=none,serial=s", IF_IDE, nullptr, true),
              "'serial" + tail + "'trans" + tail + "'secs" + tail + "'heads" + tail + "'cyls" +
                  tail);
}

TEST_F(DriveTest, CacheModesAndCopyOnReadReachTheNode)
{
    DriveInfo *d;
    struct Case {
        const char *text;
        bool writeback;
        int flags;
    };
    const Case cases[] = {
        {"driver=null-co", true, 0},
        {"driver=null-co,cache=none", true, BDRV_O_NOCACHE},
        {"driver=null-co,cache=directsync", false, BDRV_O_NOCACHE},
        {"driver=null-co,cache=writethrough", false, 0},
        {"driver=null-co,cache=unsafe", true, BDRV_O_NO_FLUSH},
        // The explicit option wins over the mode.
        {"driver=null-co,cache=unsafe,cache.no-flush=off", true, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(make(c.text, IF_NONE, &d), "") << c.text;
        BlockBackend *blk = blk_by_legacy_dinfo(d);
        EXPECT_EQ(blk_enable_write_cache(blk), c.writeback) << c.text;
        EXPECT_EQ(bdrv_get_flags(blk_bs(blk)) & BDRV_O_CACHE_MASK, c.flags) << c.text;
        clear_drives();
    }

    EXPECT_EQ(make("media=cdrom,driver=null-co,copy-on-read=on", IF_IDE, &d),
              "warning: disabling copy-on-read on read-only drive\n");
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(bdrv_get_flags(blk_bs(blk_by_legacy_dinfo(d))) & BDRV_O_COPY_ON_READ);
    ASSERT_EQ(make("if=none,driver=null-co,copy-on-read=on", IF_IDE, &d), "");
    EXPECT_TRUE(bdrv_get_flags(blk_bs(blk_by_legacy_dinfo(d))) & BDRV_O_COPY_ON_READ);
}

TEST_F(DriveTest, PoliciesThrottlingAndStatisticsReachTheBackend)
{
    DriveInfo *d;
    ASSERT_EQ(make("if=none,id=pol,driver=null-co,werror=stop,rerror=ignore,iops=10,"
                   "stats-account-failed=off,stats-intervals.0=60,stats-intervals.1=600",
                   IF_IDE, &d),
              "");
    BlockBackend *blk = blk_by_legacy_dinfo(d);
    EXPECT_EQ(blk_get_on_error(blk, false), BLOCKDEV_ON_ERROR_STOP);
    EXPECT_EQ(blk_get_on_error(blk, true), BLOCKDEV_ON_ERROR_IGNORE);
    // The group is named after the drive.
    EXPECT_TRUE(throttle_group_exists("pol"));
    ThrottleConfig cfg;
    throttle_group_get_config(&blk_get_public(blk)->throttle_group_member, &cfg);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_TOTAL].avg, 10u);
    BlockAcctStats *stats = blk_get_stats(blk);
    EXPECT_TRUE(stats->account_invalid);
    EXPECT_FALSE(stats->account_failed);
    ASSERT_NE(stats->intervals, nullptr);
    EXPECT_EQ(stats->intervals->interval_length, 600u);

    // The defaults: stop on a full disk for writes, report read errors.
    ASSERT_EQ(make("if=none,driver=null-co,throttling.bps-total=1000,group=shared", IF_IDE, &d),
              "");
    blk = blk_by_legacy_dinfo(d);
    EXPECT_EQ(blk_get_on_error(blk, false), BLOCKDEV_ON_ERROR_ENOSPC);
    EXPECT_EQ(blk_get_on_error(blk, true), BLOCKDEV_ON_ERROR_REPORT);
    EXPECT_TRUE(throttle_group_exists("shared"));
    clear_drives();
    EXPECT_FALSE(throttle_group_exists("shared"));
}

TEST_F(DriveTest, ADriveWithoutFileOrNodeOptionsIsEmpty)
{
    DriveInfo *d;
    ASSERT_EQ(make("if=ide,media=cdrom,stats-intervals.0=x", IF_IDE, &d), "");
    BlockBackend *blk = blk_by_legacy_dinfo(d);
    EXPECT_EQ(blk_bs(blk), nullptr);
    EXPECT_TRUE(blk_get_root_state(blk)->read_only);
    EXPECT_FALSE(blk_is_inserted(blk));
}

TEST_F(DriveTest, FormatHelpListsTheFormatsAndMakesNoDrive)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(make("format=help"), "");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Supported formats:", 0), 0u) << out;
    EXPECT_NE(out.find(" raw"), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(blk_next(nullptr), nullptr);
}

TEST_F(DriveTest, RenamesMoveEveryOccurrence)
{
    ZyvaOpts *opts = drive_def("readonly=on,bps=1");
    ASSERT_TRUE(zyva_opt_rename(opts, "readonly", "read-only", &error_abort));
    EXPECT_EQ(zyva_opt_find(opts, "readonly"), nullptr);
    EXPECT_STREQ(zyva_opt_get(opts, "read-only"), "on");
    zyva_opts_del(opts);
}

TEST_F(DriveTest, MarkedDrivesGoWithTheirDevice)
{
    DriveInfo *d;
    ASSERT_EQ(make("if=none,id=auto0,driver=null-co", IF_IDE, &d), "");
    BlockBackend *blk = blk_by_legacy_dinfo(d);
    blockdev_auto_del(blk);
    EXPECT_EQ(blk_by_name("auto0"), blk);
    blockdev_mark_auto_del(blk);
    EXPECT_TRUE(d->auto_delete);
    blockdev_auto_del(blk);
    EXPECT_EQ(blk_by_name("auto0"), nullptr);
}

std::string run_hmp(CaptureMonitor *mon, const char *name, ZDict *args)
{
    const HmpCommand *row = hmp_find_command(name);
    EXPECT_NE(row, nullptr) << name;
    mon->clear();
    if (row) {
        row->cmd(mon->get(), args);
    }
    zobject_unref(args);
    return mon->lines();
}

ZDict *drive_add_args(const char *opts, bool node = false)
{
    ZDict *args = zdict_new();
    zdict_put_str(args, "pci_addr", "dummy");
    zdict_put_str(args, "opts", opts);
    if (node) {
        zdict_put_bool(args, "node", true);
    }
    return args;
}

ZDict *id_args(const char *id)
{
    ZDict *args = zdict_new();
    zdict_put_str(args, "id", id);
    return args;
}

TEST_F(DriveTest, DriveAddHotAddsOnlyDrivesWithoutInterface)
{
    EXPECT_EQ(run_hmp(&mon_, "drive_add", drive_add_args("if=ide,id=hot0,driver=null-co")),
              "Can't hot-add drive to type 1\n");
    EXPECT_EQ(blk_by_name("hot0"), nullptr);
    EXPECT_EQ(run_hmp(&mon_, "drive_add", drive_add_args("if=virtio,id=hot1,addr=5")),
              "'addr' is deprecated, please use the corresponding option of '-device' instead\n"
              "Parameter addr not supported\n");
    EXPECT_EQ(blk_by_name("hot1"), nullptr);
    zyva_opts_reset(zyva_find_opts("device"));
    EXPECT_EQ(run_hmp(&mon_, "drive_add", drive_add_args("if=none,id=hot2,driver=null-co")),
              "OK\n");
    EXPECT_NE(blk_by_name("hot2"), nullptr);
    EXPECT_EQ(run_hmp(&mon_, "drive_add", drive_add_args("if=none,id=hot3,unit=x")),
              "Parameter 'unit' expects a number\n");
    EXPECT_EQ(run_hmp(&mon_, "drive_add", drive_add_args("driver=null-co", true)),
              "'node-name' needs to be specified\n");
}

TEST_F(DriveTest, DriveDelRemovesTheMediumAndTheName)
{
    EXPECT_EQ(run_hmp(&mon_, "drive_del", id_args("nothing")), "Device 'nothing' not found\n");
    BlockBackend *plain = blk_new(0, BLK_PERM_ALL);
    monitor_add_blk(plain, "plain", &error_abort);
    EXPECT_EQ(run_hmp(&mon_, "drive_del", id_args("plain")),
              "Deleting device added with blockdev-add is not supported\n");
    monitor_remove_blk(plain);
    blk_unref(plain);

    DriveInfo *d;
    ASSERT_EQ(make("if=none,id=del0,driver=null-co,werror=stop", IF_IDE, &d), "");
    BlockBackend *blk = blk_by_legacy_dinfo(d);
    // A device still holds it: the backend stays, its errors only report.
    int dev;
    blk_attach_dev_legacy(blk, &dev);
    EXPECT_EQ(run_hmp(&mon_, "drive_del", id_args("del0")), "");
    EXPECT_EQ(blk_by_name("del0"), nullptr);
    EXPECT_EQ(blk_bs(blk), nullptr);
    EXPECT_EQ(blk_get_on_error(blk, false), BLOCKDEV_ON_ERROR_REPORT);
    blk_detach_dev(blk, &dev);

    ASSERT_EQ(make("if=none,id=del1,driver=null-co", IF_IDE, &d), "");
    blk = blk_by_legacy_dinfo(d);
    EXPECT_EQ(run_hmp(&mon_, "drive_del", id_args("del1")), "");
    EXPECT_EQ(blk_by_name("del1"), nullptr);
}

TEST_F(DriveTest, OrphanedDrivesEndStartUpButDefaultAndUnboundOnesDoNot)
{
    DriveInfo *d;
    ASSERT_EQ(make("if=none,driver=null-co", IF_IDE, &d), "");
    ASSERT_EQ(make("if=ide,index=2,media=cdrom", IF_IDE, &d), "");
    d->created_by_default = true;
    drive_check_orphaned();
    ASSERT_EQ(make("if=scsi,driver=null-co", IF_IDE, &d), "");
    monitor_set_cur(old_mon_);
    EXPECT_EXIT(drive_check_orphaned(), testing::ExitedWithCode(1),
                "machine type does not support if=scsi,bus=0,unit=0");
}

TEST_F(DriveTest, UnitsPerBusCanChangeOnlyBeforeADriveOfTheInterface)
{
    override_max_devs(IF_SD, 0);
    EXPECT_EQ(drive_get_units_per_bus(IF_SD), 0);
    override_max_devs(IF_SD, 3);
    EXPECT_EQ(drive_get_units_per_bus(IF_SD), 3);
    DriveInfo *d;
    ASSERT_EQ(make("if=sd,index=4", IF_IDE, &d), "");
    EXPECT_EQ(d->bus, 1);
    EXPECT_EQ(d->unit, 1);
    // With a limit the id carries the bus.
    EXPECT_EQ(id_of(d), "sd11");
    EXPECT_DEATH(override_max_devs(IF_SD, 2),
                 "Cannot override units-per-bus property of the sd interface, because a drive of "
                 "that type has already been added.");
}

} // namespace
