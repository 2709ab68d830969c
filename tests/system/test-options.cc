// The option table, argument lookup and the second-pass effects that show
// without a machine.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "migration/migration.h"
#include "migration/vmstate.h"
#include "sysemu/default-devices.h"
#include "sysemu/device-lists.h"
#include "sysemu/option-groups.h"
#include "sysemu/options.h"
#include "sysemu/rtc-options.h"
#include "sysemu/startup.h"
#include "sysemu/sysemu.h"
#include "util/module.h"
#include "util/config-file.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zom/object.h"

namespace {

class OptionsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        module_call_init(MODULE_INIT_ZOM);
        zyva_register_option_groups();
    }
    void SetUp() override
    {
        default_devices = DefaultDevices{};
        device_config_reset();
        zyva_opts_reset(zyva_find_opts("mon"));
        zyva_opts_reset(zyva_find_opts("chardev"));
        zyva_opts_reset(zyva_find_opts("device"));
    }
    void TearDown() override { device_config_reset(); }
    void apply(const char *name, const char *arg)
    {
        for (const ZyvaOption *o = zyva_options; o->name; o++) {
            if (!strcmp(o->name, name)) {
                apply_option(o, arg, &settings_);
                return;
            }
        }
        FAIL() << name;
    }
    StartupSettings settings_;
};

TEST_F(OptionsTest, TableHas138RecordsFor137Options)
{
    std::set<std::string> names;
    std::vector<int> uses(ZYVA_OPTION_COUNT);
    size_t n = 0;
    std::vector<std::string> other_targets;
    for (const ZyvaOption *o = zyva_options; o->name; o++, n++) {
        EXPECT_TRUE(names.insert(o->name).second) << o->name;
        ASSERT_LT(o->index, ZYVA_OPTION_COUNT) << o->name;
        // Records come in index order.
        if (n) {
            EXPECT_GE(o->index, o[-1].index) << o->name;
        }
        uses[o->index]++;
        if (!(o->arch_mask & arch_type)) {
            other_targets.push_back(o->name);
            EXPECT_EQ(o->help == nullptr, false) << o->name;
        }
    }
    EXPECT_EQ(n, 138u);
    for (int i = 0; i < int(ZYVA_OPTION_COUNT); i++) {
        EXPECT_EQ(uses[i], i == ZYVA_OPTION_h ? 2 : 1) << i;
    }
    EXPECT_EQ(other_targets, (std::vector<std::string>{"g", "prom-env", "semihosting",
                                                       "semihosting-config", "old-param"}));
}

const ZyvaOption *lookup(std::vector<const char *> args, const char **value, int *next)
{
    args.insert(args.begin(), "zyva");
    int i = 1;
    const ZyvaOption *o = lookup_opt(static_cast<int>(args.size()), const_cast<char **>(args.data()),
                                     value, &i);
    // The location points into args, which goes now.
    loc_set_none();
    *next = i;
    return o;
}

TEST_F(OptionsTest, LookupTakesOneOrTwoDashes)
{
    const char *value;
    int next;
    const ZyvaOption *o = lookup({"--machine", "none", "-S"}, &value, &next);
    EXPECT_STREQ(o->name, "machine");
    EXPECT_STREQ(value, "none");
    EXPECT_EQ(next, 3);
    o = lookup({"-S", "x"}, &value, &next);
    EXPECT_STREQ(o->name, "S");
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(next, 2);
    o = lookup({"-help"}, &value, &next);
    EXPECT_EQ(o->index, ZYVA_OPTION_h);
}

TEST_F(OptionsTest, LookupFailures)
{
    struct Case {
        std::vector<const char *> args;
        const char *message;
    } cases[] = {
        {{"---machine", "none"}, "---machine: invalid option"},
        {{"-"}, "-: invalid option"},
        {{"--"}, "--: invalid option"},
        {{"-machin"}, "-machin: invalid option"},
        {{"-machine"}, "-machine: requires an argument"},
    };
    for (const Case &c : cases) {
        const char *value;
        int next;
        EXPECT_EXIT(lookup(c.args, &value, &next), ::testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(OptionsTest, BalloonForms)
{
    struct Case {
        const char *text;
        int rc;
        bool adds_device;
    } cases[] = {
        {"none", 0, false},      {"virtio", 0, true}, {"virtio,addr=4", 0, true},
        {"virtiox", -1, false},  {"xen", -1, false},
    };
    for (const Case &c : cases) {
        SetUp();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(balloon_parse(c.text), c.rc) << c.text;
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("This option is deprecated. Use "
                                                                "'--device virtio-balloon'"),
                  std::string::npos);
        ZyvaOpts *dev = zyva_find_opts("device")->head.first;
        EXPECT_EQ(dev != nullptr, c.adds_device) << c.text;
        if (dev) {
            EXPECT_STREQ(zyva_opt_get(dev, "driver"), "virtio-balloon");
        }
        if (!strcmp(c.text, "virtio,addr=4")) {
            EXPECT_STREQ(zyva_opt_get(dev, "addr"), "4");
        }
    }
}

TEST_F(OptionsTest, EscapeCharacter)
{
    term_escape_char = 0x01;
    apply("echr", "0x14");
    EXPECT_EQ(term_escape_char, 0x14);
    apply("echr", "2");
    EXPECT_EQ(term_escape_char, 2);
    // Without digits the setting stays as it was.
    term_escape_char = 0x01;
    ::testing::internal::CaptureStdout();
    apply("echr", "x");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Bad argument to echr\n");
    EXPECT_EQ(term_escape_char, 0x01);
}

TEST_F(OptionsTest, Rotation)
{
    for (const char *deg : {"0", "90", "180", "270"}) {
        apply("rotate", deg);
        EXPECT_EQ(graphic_rotation, atoi(deg));
    }
    for (const char *deg : {"45", "90x", "", "-90"}) {
        EXPECT_EXIT(apply("rotate", deg), ::testing::ExitedWithCode(1),
                    "only 90, 180, 270 deg rotation is available")
            << deg;
    }
    graphic_rotation = 0;
}

TEST_F(OptionsTest, MonitorAndPortsSuppressTheDefaultMonitor)
{
    struct Case {
        const char *option;
        const char *value;
        int monitor; // the default monitor flag afterwards
        bool mon_set; // a "mon" set was made
    } cases[] = {
        {"monitor", "none_of_these", 0, false},
        {"monitor", "null", 0, true},
        {"serial", "mon:stdio", 0, false},
        {"serial", "stdio", 1, false},
        {"parallel", "mon:null", 0, false},
        {"virtioconsole", "mon:null", 0, false},
        {"virtioconsole", "null", 1, false},
        {"zmp", "null", 0, true},
        {"mon", "chardev=x", 0, true},
    };
    for (const Case &c : cases) {
        SetUp();
        apply(c.option, c.value);
        EXPECT_EQ(default_devices.monitor, c.monitor) << c.option << " " << c.value;
        EXPECT_EQ(zyva_find_opts("mon")->head.first != nullptr, c.mon_set)
            << c.option << " " << c.value;
    }
    SetUp();
    apply("serial", "stdio");
    EXPECT_EQ(default_devices.serial, 0);
    apply("virtioconsole", "null");
    EXPECT_EQ(default_devices.virtcon, 0);
}

TEST_F(OptionsTest, OptionRoms)
{
    nb_option_roms = 0;
    apply("option-rom", "a.rom");
    apply("option-rom", "romfile=b.rom,bootindex=3");
    EXPECT_STREQ(option_rom[0].name, "a.rom");
    EXPECT_EQ(option_rom[0].bootindex, -1);
    EXPECT_STREQ(option_rom[1].name, "b.rom");
    EXPECT_EQ(option_rom[1].bootindex, 3);
    EXPECT_EXIT(apply("option-rom", "bootindex=1"), ::testing::ExitedWithCode(1),
                "Option ROM file is not specified");
    for (int i = 2; i < MAX_OPTION_ROMS; i++) {
        apply("option-rom", "c.rom");
    }
    EXPECT_EXIT(apply("option-rom", "d.rom"), ::testing::ExitedWithCode(1),
                "too many option ROMs");
}

TEST_F(OptionsTest, AcceleratorListWithoutAnAccelerator)
{
    EXPECT_EXIT(apply("accel", "thread=multi"), ::testing::ExitedWithCode(0),
                "Possible accelerators: hax, tcg\n");
    EXPECT_EXIT(apply("accel", "help"), ::testing::ExitedWithCode(0), "Possible accelerators");
    apply("accel", "tcg,thread=single");
    EXPECT_STREQ(zyva_opt_get(zyva_find_opts_singleton("machine"), "accel"), "tcg");
    EXPECT_STREQ(zyva_opt_get(settings_.accel_opts, "thread"), "single");
}

TEST_F(OptionsTest, RefusedFeatures)
{
    struct Case {
        const char *option;
        const char *value;
        const char *message;
    } cases[] = {
        {"fsdev", "local,id=x", "There is no option group 'fsdev'\n.*fsdev support is disabled"},
        {"virtfs", "local", "There is no option group 'virtfs'\n.*virtfs support is disabled"},
        {"virtfs_synth", nullptr, "fsdev support is disabled"},
        {"spice", "port=1", "spice support is disabled"},
        {"curses", nullptr, "curses support is disabled"},
        {"vnc", ":1", "VNC support is disabled"},
        {"xen-domid", "1", "Option not supported for this target"},
        {"sandbox", "on", ""}, // checked once start-up runs parse_sandbox
        {"uuid", "not-a-uuid", "failed to parse UUID string: wrong format"},
        {"tb-size", "lots", "Invalid argument to -tb-size"},
        {"balloon", "xen", "unknown -balloon argument xen"},
        {"watchdog-action", "explode", "unknown -watchdog-action parameter"},
    };
    for (const Case &c : cases) {
        if (!*c.message) {
            continue;
        }
        EXPECT_EXIT(apply(c.option, c.value), ::testing::ExitedWithCode(1), c.message) << c.option;
    }
}

TEST_F(OptionsTest, AddFdIsReadIntoItsGroup)
{
    apply("add-fd", "fd=3,set=1,opaque=text");
    ZyvaOpts *opts = zyva_find_opts("add-fd")->head.first;
    ASSERT_NE(opts, nullptr);
    EXPECT_EQ(zyva_opt_get_number(opts, "fd", 0), 3u);
    EXPECT_EQ(zyva_opt_get_number(opts, "set", 0), 1u);
    EXPECT_STREQ(zyva_opt_get(opts, "opaque"), "text");
    // A number that is not one is the group's own error.
    EXPECT_EXIT(apply("add-fd", "fd=x"), ::testing::ExitedWithCode(1), "fd");
}

TEST_F(OptionsTest, SandboxOnIsRefused)
{
    apply("sandbox", "on");
    ZyvaOpts *opts = zyva_find_opts("sandbox")->head.first;
    ASSERT_NE(opts, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parse_sandbox(nullptr, opts, nullptr), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("seccomp support is disabled"),
              std::string::npos);
    ZyvaOpts *off = zyva_opts_parse_noisily(zyva_find_opts("sandbox"), "off", true);
    EXPECT_EQ(parse_sandbox(nullptr, off, nullptr), 0);
}

TEST_F(OptionsTest, NameSetsTheVmName)
{
    apply("name", "guest=foo,debug-threads=on");
    ZyvaOpts *opts = zyva_find_opts("name")->head.first;
    EXPECT_EQ(parse_name(nullptr, opts, nullptr), 0);
    EXPECT_STREQ(zyva_name, "foo");
}

TEST_F(OptionsTest, UuidIsStoredInTextOrder)
{
    apply("uuid", "12345678-9abc-def0-1122-334455667788");
    EXPECT_TRUE(zyva_uuid_set);
    EXPECT_EQ(zyva_uuid[0], 0x12);
    EXPECT_EQ(zyva_uuid[15], 0x88);
}

TEST_F(OptionsTest, ObjectsSplitIntoEarlyAndDelayed)
{
    for (const char *t : {"rng-egd", "pr-manager-helper", "filter-buffer", "filter-dump",
                          "filter-mirror", "filter-redirector", "colo-compare", "filter-rewriter",
                          "filter-replay", "memory-backend-ram", "memory-backend-file"}) {
        EXPECT_TRUE(object_create_delayed(t)) << t;
        EXPECT_FALSE(object_create_initial(t)) << t;
    }
    for (const char *t : {"rng-random", "iothread", "secret", "memory-backend", "filter"}) {
        EXPECT_TRUE(object_create_initial(t)) << t;
    }
}

// The option is a global property of the migration object, which start-up
// creates after the options are read.
TEST_F(OptionsTest, OnlyMigratableBecomesAGlobalPropertyOfTheMigrationObject)
{
    zyva_opts_reset(zyva_find_opts("global"));
    apply("only-migratable", nullptr);
    std::vector<std::string> globals;
    zyva_opts_foreach(
        zyva_find_opts("global"),
        [](void *opaque, ZyvaOpts *opts, Error **) {
            static_cast<std::vector<std::string> *>(opaque)->push_back(
                std::string(zyva_opt_get(opts, "driver")) + "." + zyva_opt_get(opts, "property") +
                "=" + zyva_opt_get(opts, "value"));
            return 0;
        },
        &globals, nullptr);
    EXPECT_EQ(globals, std::vector<std::string>{"migration.only-migratable=true"});
    zyva_opts_reset(zyva_find_opts("global"));
    // No migration object yet: nothing is enforced.
    EXPECT_FALSE(migrate_get_only_migratable());
}

// Reads text as a -readconfig file does.
void read_config_text(const char *text, StartupSettings *s)
{
    char path[] = "/tmp/zyva-options-cfg-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(g_file_set_contents(path, text, -1, nullptr));
    ConfigGroupMarks mark = config_groups_mark();
    EXPECT_GE(zyva_read_config_file(path), 0) << text;
    config_groups_apply(mark, s);
    unlink(path);
}

// The sections of the groups whose options act as they are given act as
// those options, once each: a later file applies only what it adds, also
// to the merged groups.
TEST_F(OptionsTest, ConfigurationFileSectionsActAsTheirOptions)
{
    nb_option_roms = 0;
    rtc_clock = ZYVA_CLOCK_HOST;
    enable_mlock = false;
    apply("option-rom", "a.rom");
    apply("accel", "tcg");
    read_config_text("[option-rom]\n  romfile = \"b.rom\"\n  bootindex = \"2\"\n"
                     "[rtc]\n  clock = \"vm\"\n"
                     "[realtime]\n  mlock = \"on\"\n"
                     "[msg]\n  timestamp = \"on\"\n"
                     "[icount]\n  shift = \"3\"\n"
                     "[accel]\n  thread = \"single\"\n",
                     &settings_);
    const bool stamped = message_with_timestamp;
    message_with_timestamp = false;
    EXPECT_TRUE(stamped);
    ASSERT_EQ(nb_option_roms, 2);
    EXPECT_STREQ(option_rom[1].name, "b.rom");
    EXPECT_EQ(option_rom[1].bootindex, 2);
    EXPECT_EQ(rtc_clock, ZYVA_CLOCK_VIRTUAL);
    EXPECT_TRUE(enable_mlock);
    EXPECT_STREQ(zyva_opt_get(settings_.icount_opts, "shift"), "3");
    EXPECT_STREQ(zyva_opt_get(settings_.accel_opts, "thread"), "single");
    ZyvaOpts *machine = zyva_find_opts_singleton("machine");
    EXPECT_STREQ(zyva_opt_get(machine, "accel"), "tcg");

    read_config_text("[accel]\n  accel = \"kvm\"\n[rtc]\n  base = \"2006-06-17\"\n", &settings_);
    EXPECT_EQ(nb_option_roms, 2);
    EXPECT_STREQ(zyva_opt_get(machine, "accel"), "kvm");
    EXPECT_NE(rtc_date_offset, -1);
    rtc_date_offset = -1;

    // A file without an accelerator section leaves a later -machine accel=.
    apply("machine", "accel=hax");
    read_config_text("[realtime]\n  mlock = \"off\"\n", &settings_);
    EXPECT_STREQ(zyva_opt_get(machine, "accel"), "hax");
    EXPECT_FALSE(enable_mlock);

    EXPECT_EXIT(read_config_text("[global]\n  driver = \"x\"\n  value = \"1\"\n", &settings_),
                ::testing::ExitedWithCode(1), ":1: Parameter 'property' is missing\n");
    nb_option_roms = 0;
    rtc_clock = ZYVA_CLOCK_HOST;
}

TEST_F(OptionsTest, SecondWatchdogIsNoted)
{
    apply("watchdog", "i6300esb");
    ::testing::internal::CaptureStderr();
    apply("watchdog", "ib700");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("only one watchdog option may be given"),
              std::string::npos);
    EXPECT_TRUE(settings_.watchdog_twice);
    EXPECT_STREQ(settings_.watchdog, "i6300esb");
}

} // namespace
