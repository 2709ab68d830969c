// The NICs of -net nic and -nic on the boards with a PCI bus (q35, the Xbox
// and the Chihiro) as a user writes them: "virtio" and the PCI models land
// on bus 0 at the first free slot, "help" lists what the board takes, and
// a model the board has no place for is refused.  The ISA-only PC keeps
// its ISA card.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "program-run.h"

namespace {

using zyva_test::run_command;
using zyva_test::TempDir;
using zyva_test::write_file;

constexpr const char *kVirtioNet = "PCI device 1af4:1000";
constexpr const char *kNe2kPci = "PCI device 10ec:8029";

struct Board {
    const char *machine;
    // "info pci"'s slot line of the first free slot on bus 0.
    const char *free_slot;
};

// q35's first free slot is 00:01.0; the Xbox's is its network slot.
constexpr Board boards[] = {
    {"q35", "Bus  0, device   1, function 0:"},
    {"xbox", "Bus  0, device   4, function 0:"},
    {"chihiro", "Bus  0, device   4, function 0:"},
};

class PciNicMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(write_file(dir_.path("flash.bin"), std::string(65536, '\0')));
    }

    // The run of the machine with args, the monitor on standard input
    // answering commands; the monitor's output without its line editing.
    zyva_test::ProgramRun run(const std::string &machine, const std::string &args,
                              const std::string &commands)
    {
        EXPECT_TRUE(write_file(dir_.path("cmds.txt"), commands + "quit\n"));
        zyva_test::ProgramRun r =
            run_command(dir_.dir(),
                        "sh -c '" ZYVA_BINARY " -nodefaults -display none -S -bios flash.bin -M " +
                            machine + " " + args + " -monitor stdio <cmds.txt'",
                        60);
        static const std::regex escapes("\x1b\\[[0-9]*[A-Za-z]|\r");
        r.out = std::regex_replace(r.out, escapes, "");
        return r;
    }

    TempDir dir_{"pci-nic-machine"};
};

TEST_F(PciNicMachine, NamedModelsLandOnTheFirstFreeSlot)
{
    struct Case {
        const char *args;
        const char *id;
        const char *nic;
    } cases[] = {
        {"-net nic,model=virtio", kVirtioNet,
         "virtio-net-pci.0: index=0,type=nic,"
         "model=virtio-net-pci,macaddr=52:54:00:12:34:56"},
        {"-nic user,model=virtio", kVirtioNet,
         "virtio-net-pci.0: index=0,type=nic,"
         "model=virtio-net-pci,macaddr=52:54:00:12:34:56"},
        {"-nic user,model=virtio-net-pci", kVirtioNet,
         "virtio-net-pci.0: index=0,type=nic,model=virtio-net-pci,macaddr=52:54:00:12:34:56"},
        {"-net nic,model=ne2k_pci,macaddr=52:54:00:ab:cd:ef", kNe2kPci,
         "ne2k_pci.0: index=0,type=nic,model=ne2k_pci,macaddr=52:54:00:ab:cd:ef"},
        {"-nic user,model=ne2k_pci", kNe2kPci,
         "ne2k_pci.0: index=0,type=nic,model=ne2k_pci,macaddr=52:54:00:12:34:56"},
    };
    for (const Board &b : boards) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(b.machine) + " " + c.args);
            zyva_test::ProgramRun r = run(b.machine, c.args, "info pci\ninfo network\n");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(std::string(b.free_slot) + "\n    Ethernet controller: " + c.id),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find(std::string(c.nic) + "\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find("was not created"), std::string::npos) << r.err;
        }
    }
}

// Two NICs take the next free slots in command-line order.
TEST_F(PciNicMachine, SecondNicTakesTheNextSlot)
{
    zyva_test::ProgramRun r =
        run("q35", "-net nic,model=virtio -net nic,model=ne2k_pci", "info pci\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Bus  0, device   1, function 0:\n    Ethernet controller: " +
                         std::string(kVirtioNet)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Bus  0, device   2, function 0:\n    Ethernet controller: " +
                         std::string(kNe2kPci)),
              std::string::npos)
        << r.out;
}

TEST_F(PciNicMachine, HelpRefusalsAndSlotsLeftToTheBoard)
{
    struct Case {
        const char *machine;
        const char *args;
        int status;
        const char *err;
    } cases[] = {
        {"q35", "-net nic,model=help", 0, "zyva: Supported NIC models: ne2k_pci,virtio-net-pci\n"},
        {"xbox", "-net nic,model=help", 0,
         "zyva: Supported NIC models: nvnet,ne2k_pci,virtio-net-pci\n"},
        {"chihiro", "-nic user,model=?", 0,
         "zyva: Supported NIC models: nvnet,ne2k_pci,virtio-net-pci\n"},
        // Listed before any card is made, wherever "help" stands.
        {"q35", "-net nic,model=virtio -net nic,model=help", 0,
         "zyva: Supported NIC models: ne2k_pci,virtio-net-pci\n"},
        {"isapc", "-net nic,model=help", 0, "zyva: Supported NIC models: ne2k_isa\n"},
        {"q35", "-net nic,model=e1000", 1, "Unsupported NIC model: e1000\n"},
        {"xbox", "-nic user,model=e1000", 1, "Unsupported NIC model: e1000\n"},
        {"isapc", "-net nic,model=virtio", 1, "Unsupported NIC model: virtio\n"},
        {"isapc", "-nic user,model=virtio-net-pci", 1, "Unsupported NIC model: virtio-net-pci\n"},
        {"q35", "-net nic,model=virtio,addr=1:0:3", 1,
         "Invalid PCI device address 1:0:3 for device virtio-net-pci\n"},
        // The board's own controller is not there yet, and q35 has none.
        {"xbox", "-net nic", 0, "requested NIC (anonymous, model nvnet) was not created"},
        {"chihiro", "-net nic,model=nvnet", 0,
         "requested NIC (anonymous, model nvnet) was not created"},
        {"q35", "-net nic", 0, "requested NIC (anonymous, model unspecified) was not created"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.machine) + " " + c.args);
        zyva_test::ProgramRun r = run(c.machine, c.args, "");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// The back-end of a -nic is "#nic0" for the monitor and for filters.
TEST_F(PciNicMachine, NicBackendIdIsUsableAsTyped)
{
    zyva_test::ProgramRun r =
        run("q35", "-nic user,model=virtio -object filter-dump,id=f,netdev=#nic0,file=d.pcap",
            "info network\nset_link #nic0 off\nnetdev_del #nic0\nnetdev_del #nic0\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" \\ #nic0: index=0,type=user,net=10.0.2.0,restrict=off\n"
                         "filters:\n"
                         "  - f: type=filter-dump,file=d.pcap,maxlen=65536,status=on,"
                         "netdev=#nic0,queue=all\n"),
              std::string::npos)
        << r.out;
    // Only the second netdev_del finds nothing.
    EXPECT_EQ(r.out.find("Device '#nic0' not found"), r.out.rfind("Device '#nic0' not found"))
        << r.out;
    EXPECT_NE(r.out.find("Device '#nic0' not found"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("is not a netdev"), std::string::npos) << r.out;
}

} // namespace
