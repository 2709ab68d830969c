// The firmware configuration device as a guest sees it: -fw_cfg files on
// the ISA-only PC, found by a BIOS image through the directory and read
// through the ports (see guests/fw-cfg-bios.asm).
#include "program-run.h"

#include <string>

namespace {

using zyva_test::BiosRun;

class FwCfgGuest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(zyva_test::write_file(path("greeting.txt"), "from a file"));
    }
    std::string path(const char *name) const { return dir_.path(name); }

    // Runs the BIOS with the extra arguments.
    BiosRun run(const std::string &args)
    {
        return zyva_test::run_bios(dir_.dir(), FW_CFG_BIOS, "-device isa-debug-exit " + args);
    }

    zyva_test::TempDir dir_{"fwcfg-guest"};
};

TEST_F(FwCfgGuest, TheBiosFindsAndReadsCommandLineFiles)
{
    struct Case {
        const char *args;
        const char *seen;
    };
    const Case cases[] = {
        {"-fw_cfg name=opt/zyva/greeting,string=hello", "hello h\n"},
        // Other files around it; the file's bytes come from a host file.
        {"-fw_cfg name=opt/aaa,string=1 -fw_cfg name=opt/zyva/greeting,file=greeting.txt "
         "-fw_cfg name=opt/zzz,string=2",
         "from a file f\n"},
        {"", "missing\n"},
        {"-fw_cfg name=opt/zyva/greetings,string=x", "missing\n"},
    };
    for (const Case &c : cases) {
        BiosRun r = run(c.args);
        // The guest writes 0x10: (0x10 << 1) | 1.
        EXPECT_EQ(r.status, 0x21) << c.args << ": " << r.err;
        EXPECT_EQ(r.debugcon, c.seen) << c.args;
    }
}

TEST_F(FwCfgGuest, AFileNamedTwiceEndsStartUp)
{
    BiosRun r = run("-fw_cfg name=opt/zyva/greeting,string=a "
                    "-fw_cfg name=opt/zyva/greeting,string=b");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("duplicate fw_cfg file name: opt/zyva/greeting"), std::string::npos)
        << r.err;
}

} // namespace
