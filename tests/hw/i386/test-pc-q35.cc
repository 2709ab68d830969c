// The Q35 PC run as a user runs it: the board's interrupt routing, timer,
// clock, firmware configuration and AHCI DMA seen by a test BIOS; its PCI
// functions and memory map through the monitor; the APIC-id check at
// machine-done.
#include "program-run.h"

#include <string>

namespace {

using zyva_test::ProgramRun;

class Q35Run : public ::testing::Test {
protected:
    std::string path(const char *name) const { return tmp_.path(name); }
    // A 1 MiB disk whose sector 0 starts with head.
    void write_disk(const char *name, const std::string &head)
    {
        std::string data(1 << 20, '\0');
        data.replace(0, head.size(), head);
        ASSERT_TRUE(zyva_test::write_file(path(name), data));
    }
    // The monitor's answers to lines (each ended by "\n") on a stopped
    // machine with args.
    ProgramRun monitor(const std::string &lines, const std::string &args)
    {
        const std::string cmd = "sh -c \"printf '" + lines + "quit\\n' | " ZYVA_BINARY
                                " -machine q35 -nodefaults -display none -S -bios " Q35_BOARD_BIOS
                                " -monitor stdio " +
                                args + "\"";
        return zyva_test::run_command(tmp_.dir(), cmd, 60);
    }

    zyva_test::TempDir tmp_{"q35"};
};

// The guest reads the disk's first bytes back, so each disk shows its own.
TEST_F(Q35Run, TheBoardRoutesItsInterruptsAndTheAhciReadsTheIdeDiskByDma)
{
    for (const char *head : {"HDD0", "q35!"}) {
        write_disk("hdd.img", head);
        const zyva_test::BiosRun r = zyva_test::run_bios(
            tmp_.dir(), Q35_BOARD_BIOS,
            "-machine q35 -device isa-debug-exit -drive file=hdd.img,format=raw,if=ide");
        EXPECT_EQ(r.status, 0x21) << r.err;
        EXPECT_EQ(r.debugcon, std::string("Q35 ZYVA T R C D") + head + " I\n") << r.err;
    }
}

TEST_F(Q35Run, InfoPciListsTheHubTheLpcBridgeAndTheAhciController)
{
    const ProgramRun r = monitor("info pci\\n", "");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *line : {"Bus  0, device   0, function 0:", "Host bridge: PCI device 8086:29c0",
                             "Bus  0, device  31, function 0:", "ISA bridge: PCI device 8086:2918",
                             "Bus  0, device  31, function 2:"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

// RAM stops below the configuration window at 0xb0000000; the rest goes
// to 4 GiB.
TEST_F(Q35Run, RamAboveTheLowLimitMovesTo4GiB)
{
    struct Case {
        const char *size;
        const char *below;
        const char *above; // null: none
    };
    const Case cases[] = {
        {"128M", "0000000000000000-0000000007ffffff (prio 0, i/o): alias ram-below-4g", nullptr},
        {"3G", "0000000000000000-00000000afffffff (prio 0, i/o): alias ram-below-4g",
         "0000000100000000-000000010fffffff (prio 0, i/o): alias ram-above-4g"},
    };
    for (const Case &c : cases) {
        const ProgramRun r = monitor("info mtree\\n", std::string("-m ") + c.size);
        EXPECT_EQ(r.status, 0) << c.size << ": " << r.err;
        EXPECT_NE(r.out.find(c.below), std::string::npos) << c.size;
        if (c.above) {
            EXPECT_NE(r.out.find(c.above), std::string::npos) << c.size;
        } else {
            EXPECT_EQ(r.out.find("ram-above-4g"), std::string::npos) << c.size;
        }
    }
}

// A CPU added into a later slot, before the slots below it are filled,
// reports the topology of the slot it fills.
TEST_F(Q35Run, AHotAddedCpuReportsTheSlotItFills)
{
    ASSERT_TRUE(zyva_test::write_file(
        path("cmds.json"),
        "{\"execute\":\"zmp_capabilities\"}\n"
        "{\"execute\":\"device_add\",\"arguments\":"
        "{\"driver\":\"zyva32-i386-cpu\",\"id\":\"c3\",\"apic-id\":3}}\n"
        "{\"execute\":\"query-cpus-fast\"}\n"
        "{\"execute\":\"quit\"}\n"));
    const ProgramRun r = zyva_test::run_command(
        tmp_.dir(),
        "sh -c '" ZYVA_BINARY " -machine q35 -nodefaults -display none -S -bios " Q35_BOARD_BIOS
        " -smp 1,maxcpus=4 -zmp stdio < cmds.json'",
        60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("socket-id": 3}, "zom-path": "/machine/peripheral/c3")"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(R"("socket-id": 0}, "zom-path": "/machine/unattached/device[0]")"),
              std::string::npos)
        << r.out;
}

// APIC ids above 255 need x2APIC destinations, which only an IOMMU with
// extended interrupt mode gives.
TEST_F(Q35Run, ApicIdsAbove255NeedExtendedInterruptMode)
{
    const ProgramRun ok = monitor("", "-smp 1,maxcpus=255");
    EXPECT_EQ(ok.status, 0) << ok.err;
    const ProgramRun refused = monitor("", "-smp 1,maxcpus=256");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("current -smp configuration requires Extended Interrupt Mode "
                               "enabled. You can add an IOMMU using: -device "
                               "intel-iommu,intremap=on,eim=on"),
              std::string::npos)
        << refused.err;
}

} // namespace
