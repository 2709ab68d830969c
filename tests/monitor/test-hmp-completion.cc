// Completion of human-monitor lines: what the completion callback offers
// for a line (in its order), and what the key TAB does to the line on an
// interactive monitor over a test character device.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chardev/capture-chardev.h"
#include "chardev/char.h"
#include "hmp-run.h"
#include "hw/zdev-core.h"
#include "monitor/zdev.h"
#include "program-run.h"
#include "block/named-backend.h"
#include "net-test-clients.h"
#include "sysemu/option-groups.h"
#include "util/module.h"
#include "util/readline.h"
#include "zom/object.h"

namespace {

using Words = std::vector<std::string>;

// A device users may create without a bus, for device_del's candidates.
const TypeRegistration hc_dev_info = {
    .name = "hc-dev",
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(Device),
};

// Checks completion at two levels. offered() calls the completion callback directly and returns
// its raw candidates in order, while tab() types into an interactive monitor and returns the
// edited line. Each test gets its own monitor on a capture device; the types, option groups and
// block backends are set up once and shared by the whole process.
class HmpCompletion : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The registrations last as long as the process, so a second run of the suite's set-up, as
        // with repeated tests, must not make them again.
        static bool done;
        if (done) {
            return;
        }
        done = true;
        register_chardev_test_types();
        type_register_static(&hc_dev_info);
        module_call_init(MODULE_INIT_TRACE);
        zyva_register_option_groups();
        zdev_machine_init();
        named_backend("comp-disk0", nullptr);
        named_backend("comp-disk1", nullptr);
    }

    void SetUp() override
    {
        // The counter gives each test a label of its own, comp-cap0, then comp-cap1 and so on.
        chr_ = capture_new(("comp-cap" + std::to_string(count_++)).c_str());
        ASSERT_TRUE(monitor_init(CHARDEV(chr_), MONITOR_USE_READLINE, &error_abort));
        // Monitors of earlier tests stay listed, so this relies on the newest one being at the
        // head of the list.
        mon_ = mon_list.first;
        // Drops whatever the monitor printed at its start, so a test sees only its own output.
        capture_clear(chr_);
    }

    void TearDown() override
    {
        // The monitor stays listed; its device goes with it.
        zyva_chr_fe_deinit(&mon_->chr, false);
        object_unparent(OBJECT(chr_));
    }

    // The list owns its strings, so they are freed before the count is reset; a count left
    // standing would lead to a second free.
    static void clear(ReadLineState *rs)
    {
        for (int i = 0; i < rs->nb_completions; i++) {
            g_free(rs->completions[i]);
        }
        rs->nb_completions = 0;
    }

    // The candidates for the text left of the cursor, as offered.
    Words offered(const std::string &text, int *index = nullptr)
    {
        ReadLineState *rs = mon_->rs;
        clear(rs);
        // Reset to -1 so that an index left by an earlier call cannot pass for a new one.
        rs->completion_index = -1;
        monitor_find_completion(mon_, text.c_str());
        // Copies the strings, since clear() frees the originals before the function returns.
        Words words(rs->completions, rs->completions + rs->nb_completions);
        if (index) {
            *index = rs->completion_index;
        }
        clear(rs);
        return words;
    }

    // The line after typing text and TAB.
    std::string tab(const std::string &text)
    {
        // Starts a new command line, so nothing typed earlier is left in front of the text.
        monitor_read_command(mon_, false);
        type_on(CHARDEV(chr_), text + "\t");
        return std::string(mon_->rs->cmd_buf, mon_->rs->cmd_buf_size);
    }

    CaptureChardev *chr_ = nullptr;
    Monitor *mon_ = nullptr;
    static int count_;
};

int HmpCompletion::count_;

// A row may hold several names split by '|', and each counts as a candidate, so the 107 covers
// aliases too and changes when a command is added. The index is the length of the word already
// typed, here 0.
TEST_F(HmpCompletion, AnEmptyLineOffersEveryCommandNameInTableOrder)
{
    int index = -1;
    const Words got = offered("", &index);
    Words want;
    for (const HmpCommand *row = hmp_cmds; row->name; row++) {
        g_auto(GStrv) names = g_strsplit(row->name, "|", -1);
        for (char **n = names; *n; n++) {
            want.push_back(*n);
        }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(want.front(), "acl_add");
    EXPECT_EQ(index, 0);
    EXPECT_EQ(want.size(), 107u);
}

// The index counts only the characters of the last word: "info b" gives 1 and "help info reg"
// gives 3. A sole candidate is completed with a space after it; several candidates extend the line
// only to their common part, as "blo" becomes "block".
TEST_F(HmpCompletion, NamesOfCommandsSubcommandsAndHelp)
{
    int index = -1;
    EXPECT_EQ(offered("info b", &index), (Words{"balloon", "block", "block-jobs", "blockstats"}));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(offered("help inf"), (Words{"info"}));
    EXPECT_EQ(offered("help info reg", &index), (Words{"registers"}));
    EXPECT_EQ(index, 3);
    EXPECT_EQ(offered("? q"), (Words{"q", "quit"}));
    // The tables sort by the bytes of the whole name text: "c|cont" after
    // "cpu-add".
    EXPECT_EQ(offered("c"), (Words{"change", "chardev-add", "chardev-change", "chardev-remove",
                                   "chardev-send-break", "client_migrate_info", "closefd", "commit",
                                   "cpu", "cpu-add", "c", "cont"}));
    EXPECT_EQ(offered("nosuch "), Words{});
    EXPECT_EQ(offered("x 0x10 "), Words{});
    EXPECT_EQ(tab("help inf"), "help info ");
    EXPECT_EQ(tab("help info reg"), "help info registers ");
    // Several candidates: their common part, and the list on the terminal.
    capture_clear(chr_);
    EXPECT_EQ(tab("info blo"), "info block");
    const std::string shown = capture_text(chr_);
    EXPECT_NE(shown.find("block     "), std::string::npos) << shown;
    EXPECT_NE(shown.find("block-jobs"), std::string::npos) << shown;
}

// The part after the last '-' is what gets matched, so "ctrl-al" has index 2. The candidates alt
// and alt_r share "alt", which is filled in without a space because the choice is still open. The
// second argument is a number and offers nothing.
TEST_F(HmpCompletion, KeysCompleteOnlyTheirLastPart)
{
    int index = -1;
    EXPECT_EQ(offered("sendkey ctrl-al", &index), (Words{"alt", "alt_r"}));
    EXPECT_EQ(index, 2);
    EXPECT_EQ(offered("sendkey ac_b"), (Words{"ac_back", "ac_bookmarks"}));
    EXPECT_EQ(offered("sendkey shift-ctrl 10"), Words{});
    EXPECT_EQ(offered("sendkey ").size(), 148u);
    EXPECT_EQ(tab("sendkey ctrl-al"), "sendkey ctrl-alt");
}

TEST_F(HmpCompletion, BlockDevicesAfterFlags)
{
    // A flag does not count as an argument, so the device name is completed the same way with or
    // without it.
    EXPECT_EQ(offered("block_job_cancel -f "), (Words{"comp-disk0", "comp-disk1"}));
    EXPECT_EQ(offered("block_job_cancel "), (Words{"comp-disk0", "comp-disk1"}));
    EXPECT_EQ(offered("commit comp-disk1"), (Words{"comp-disk1"}));
    EXPECT_EQ(tab("eject -f comp-disk1"), "eject -f comp-disk1 ");
}

TEST_F(HmpCompletion, FilesAndDirectoriesWithTheirSlash)
{
    zyva_test::TempDir tmp("hmp-files");
    ASSERT_EQ(mkdir(tmp.path("subdir").c_str(), 0700), 0);
    ASSERT_TRUE(zyva_test::write_file(tmp.path("subfile"), "x"));
    ASSERT_TRUE(zyva_test::write_file(tmp.path("other"), "x"));
    Words got = offered("screendump " + tmp.path("sub"));
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Words{tmp.path("subdir/"), tmp.path("subfile")}));
    EXPECT_EQ(offered("logfile " + tmp.path("o")), (Words{tmp.path("other")}));
    EXPECT_EQ(offered("logfile " + tmp.path("nosuchdir/x")), Words{});
    // A directory keeps the cursor right behind its slash.
    EXPECT_EQ(tab("logfile " + tmp.path("subd")), "logfile " + tmp.path("subdir/"));
    rmdir(tmp.path("subdir").c_str());
}

TEST_F(HmpCompletion, DevicesObjectsAndCharacterDevices)
{
    HmpRun run;
    ASSERT_EQ(run("device_add hc-dev,id=alpha"), "");
    ASSERT_EQ(run("device_add hc-dev,id=beta"), "");
    // This device has no id, so device_del has no name to offer for it.
    ASSERT_EQ(run("device_add hc-dev"), "");
    Words got = offered("device_del ");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Words{"alpha", "beta"}));
    EXPECT_EQ(offered("device_del al"), (Words{"alpha"}));
    Words bridges = offered("device_add pci-bri");
    std::sort(bridges.begin(), bridges.end());
    EXPECT_EQ(bridges, (Words{"pci-bridge", "pci-bridge-seat"}));

    ASSERT_EQ(run("object_add iothread,id=comp-io"), "");
    EXPECT_EQ(offered("object_del comp"), (Words{"comp-io"}));
    EXPECT_EQ(offered("object_add iothr"), (Words{"iothread"}));
    ASSERT_EQ(run("object_del comp-io"), "");
    EXPECT_EQ(offered("object_del comp"), Words{});

    ASSERT_EQ(run("chardev-add ringbuf,id=comp-rb"), "");
    Words labels = offered("chardev-remove comp-");
    std::sort(labels.begin(), labels.end());
    // At least this test's own capture device and the ring buffer are present. After sorting,
    // "comp-cap" comes before "comp-rb", which fixes what the front and back must be.
    ASSERT_GE(labels.size(), 2u);
    EXPECT_EQ(labels.back(), "comp-rb");
    EXPECT_EQ(labels.front().rfind("comp-cap", 0), 0u);
    EXPECT_EQ(offered("chardev-send-break comp-r"), (Words{"comp-rb"}));
    // Only ring buffers for the ring-buffer commands.
    EXPECT_EQ(offered("ringbuf_read comp-"), (Words{"comp-rb"}));
    EXPECT_EQ(offered("ringbuf_write comp-rb "), Words{});
    EXPECT_EQ(offered("chardev-add ring"), (Words{"ringbuf"}));
    ASSERT_EQ(run("chardev-remove comp-rb"), "");
}

// Candidates keep the order of their table, not the alphabet: "poweroff" comes before "pause". The
// sizes count whole tables, so a new watchdog action, migration parameter or network type changes
// the expected values here.
TEST_F(HmpCompletion, ValuesOfTheSchemasTables)
{
    EXPECT_EQ(offered("watchdog_action p"), (Words{"poweroff", "pause"}));
    EXPECT_EQ(offered("watchdog_action ").size(), 7u);
    EXPECT_EQ(offered("netdev_add "), (Words{"none", "nic", "user", "tap", "l2tpv3", "socket",
                                             "vde", "bridge", "hubport", "netmap", "vhost-user"}));
    EXPECT_EQ(offered("migrate_set_capability x"), (Words{"xbzrle", "x-colo", "x-multifd"}));
    EXPECT_EQ(offered("migrate_set_capability xbzrle o"), (Words{"on", "off"}));
    EXPECT_EQ(offered("migrate_set_parameter ").size(), 14u);
    EXPECT_EQ(offered("set_link n0 of"), (Words{"off"}));
    EXPECT_EQ(offered("netdev_del "), Words{});
    // Every client is looked at for its name; netdev_del only offers those
    // of a "netdev" set, which this one is not.
    zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_USER, "comp-net");
    EXPECT_EQ(offered("set_link comp"), (Words{"comp-net"}));
    EXPECT_EQ(offered("netdev_del comp"), Words{});
    EXPECT_EQ(offered("trace-event handle_hmp"), (Words{"handle_hmp_command"}));
    EXPECT_EQ(offered("trace-event handle_hmp_command o"), (Words{"on", "off"}));
    EXPECT_EQ(offered("info trace-events handle_hmp"), (Words{"handle_hmp_command"}));
    EXPECT_EQ(offered("loadvm "), Words{});
}

TEST_F(HmpCompletion, LinesThatCannotBeSplitOfferNothing)
{
    std::string sixteen;
    for (int i = 0; i < 16; i++) {
        sixteen += "w ";
    }
    // The sixteen words end with a space, so the word to complete would be the seventeenth.
    EXPECT_EQ(offered(sixteen), Words{});
    // The message about the open quote goes to standard output and not to the monitor's device, so
    // it is captured there.
    testing::internal::CaptureStdout();
    EXPECT_EQ(offered("help \"info"), Words{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unterminated string\n");
}

} // namespace
