// The option ROMs of the cards that name one by default ("ne2k_pci",
// "virtio-net-pci", "VGA"), on the Xbox's bus as a user adds them: no
// package ships those files, so without one the card comes up without a
// ROM and one warning says so; a file found through -L is its ROM; a name
// the user gives must be found; "romfile=" means none.  device_add follows
// the same rule.  Whether the card has its ROM is in the saved state: a
// machine without the file refuses a stream from one that has it.
//
// That each card works without its ROM is shown where the card is tested
// as a user runs it: the NE2000 test image answers with the display card
// first (tests/hw/net, "pci-vga-first"), the virtio-net image sorts its
// peer's frames (tests/hw/virtio/net-peer.py), and the standard VGA card's
// screendump is the guest's frame (tests/hw/display,
// PciVgaScreen.ScreendumpShowsTheFrameInTheGuestsByteOrder/Standard).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

using zyva_test::run_command;
using zyva_test::TempDir;
using zyva_test::write_file;
using zyva_test::ZtestMachine;

constexpr int CARD_DEVFN = 7 << 3;

struct Card {
    const char *type;
    // What the card needs besides itself.
    const char *backend;
    const char *props;
    const char *rom;
    uint32_t id;
};

constexpr Card cards[] = {
    {"ne2k_pci", "-netdev user,id=n0", ",netdev=n0", "efi-ne2k_pci.rom", 0x802910ec},
    {"virtio-net-pci", "-netdev user,id=n0", ",netdev=n0", "efi-virtio.rom", 0x10001af4},
    {"VGA", "", "", "vgabios-stdvga.bin", 0x11111234},
};

// The lines of text that mention an option ROM or a romfile, without the
// carriage return of the monitor's lines.
std::vector<std::string> rom_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find("option ROM") != std::string::npos ||
            line.rfind("failed to find romfile", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string not_found_warning(const Card &c)
{
    return std::string("warning: no option ROM for ") + c.type + ": \"" + c.rom +
           "\" not found; an incoming migration or a saved state from a machine that has the "
           "file will be refused";
}

class PciRomMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(write_file(dir_.path("flash.bin"), std::string(65536, '\0')));
        ASSERT_EQ(mkdir(dir_.path("roms").c_str(), 0755), 0);
    }
    // TempDir removes files only.
    void TearDown() override
    {
        for (const Card &card : cards) {
            unlink(dir_.path(std::string("roms/") + card.rom).c_str());
        }
        rmdir(dir_.path("roms").c_str());
    }

    TempDir dir_{"pci-rom-machine"};
};

struct RomCase {
    const char *what;
    const char *extra_props;
    const char *extra_args;
    // What BAR 6 reads after all ones were written; 0: no ROM BAR.
    uint32_t rom_bar;
    bool warned;
};

TEST_F(PciRomMachine, DefaultRomIsUsedWhenFoundAndOtherwiseLeftOut)
{
    // 2 KiB with the ROM signature: BAR 6 of 2 KiB.
    std::string image(2048, '\0');
    image[0] = char(0x55);
    image[1] = char(0xaa);
    const RomCase cases[] = {
        {"default, not found", "", "", 0, true},
        {"default, found through -L", "", "-L roms", 0xfffff801, false},
        {"romfile= empty", ",romfile=", "-L roms", 0, false},
    };
    for (const Card &card : cards) {
        ASSERT_TRUE(write_file(dir_.path(std::string("roms/") + card.rom), image));
        for (const RomCase &c : cases) {
            SCOPED_TRACE(std::string(card.type) + ": " + c.what);
            const std::string device =
                std::string("-device ") + card.type + card.props + ",addr=7" + c.extra_props;
            ZtestMachine m;
            ASSERT_TRUE(m.start(dir_.dir(), std::string("-machine xbox -bios flash.bin ") +
                                                c.extra_args + " " + card.backend + " " + device));
            EXPECT_EQ(m.pci_read(CARD_DEVFN, 0x00, 4), card.id);
            m.pci_write(CARD_DEVFN, 0x30, 4, 0xffffffff);
            EXPECT_EQ(m.pci_read(CARD_DEVFN, 0x30, 4), c.rom_bar);
            std::vector<std::string> lines = rom_lines(zyva_test::read_file(dir_.path("stderr.txt")));
            if (c.warned) {
                EXPECT_EQ(lines, std::vector<std::string>{"zyva: " + device + ": " +
                                                          not_found_warning(card)});
            } else {
                EXPECT_EQ(lines, std::vector<std::string>{});
            }
        }
    }
}

TEST_F(PciRomMachine, NamedRomThatIsMissingIsAnError)
{
    for (const Card &card : cards) {
        SCOPED_TRACE(card.type);
        const std::string device =
            std::string("-device ") + card.type + card.props + ",romfile=missing.rom";
        zyva_test::ProgramRun r = run_command(
            dir_.dir(),
            ZYVA_BINARY " -machine xbox -nodefaults -display none -S -bios flash.bin -L roms " +
                std::string(card.backend) + " " + device,
            60);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("zyva: " + device +
                             ": failed to find romfile \"missing.rom\"\n"),
                  std::string::npos)
            << r.err;
    }
}

// The board's root bus takes no hot plug; a bridge's slots do.
TEST_F(PciRomMachine, DeviceAddFollowsTheSameRule)
{
    ASSERT_TRUE(write_file(dir_.path("cmds.txt"),
                           "device_add ne2k_pci,netdev=n1,bus=br,addr=1,id=hp\n"
                           "device_add ne2k_pci,netdev=n2,bus=br,addr=2,id=named,"
                           "romfile=missing.rom\n"
                           "info network\n"
                           "quit\n"));
    zyva_test::ProgramRun r = run_command(
        dir_.dir(),
        "sh -c '" ZYVA_BINARY " -machine xbox -nodefaults -display none -bios flash.bin "
        "-netdev user,id=n1 -netdev user,id=n2 -device pci-bridge,id=br,chassis_nr=1,addr=7 "
        "-monitor stdio <cmds.txt'",
        60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rom_lines(r.out), (std::vector<std::string>{not_found_warning(cards[0]),
                                                          "failed to find romfile \"missing.rom\""}));
    // The first card is there, on its back-end; the second is not.
    EXPECT_NE(r.out.find("hp: index=0,type=nic,model=ne2k_pci"), std::string::npos);
    EXPECT_EQ(r.out.find("named: "), std::string::npos);
}

struct MigrationCase {
    bool source_has_rom;
    bool destination_has_rom;
    bool accepted;
};

// The source saves a stopped machine to a file; the destination loads it
// and ends once it has (or exits on the refusal).  The ROM is a RAM block
// of the stream, so only a destination that lacks it refuses the stream
// of a source that had the file ("Unknown ramblock"); a destination that
// has a ROM the stream lacks keeps its own.
TEST_F(PciRomMachine, MigrationNeedsTheRomWhereTheSourceHadIt)
{
    std::string image(2048, '\0');
    image[0] = char(0x55);
    image[1] = char(0xaa);
    ASSERT_TRUE(write_file(dir_.path("roms/efi-ne2k_pci.rom"), image));
    ASSERT_TRUE(write_file(dir_.path("src.txt"), "migrate \"exec:cat > state\"\n"
                                                 "info migrate\n"
                                                 "quit\n"));
    const std::string machine = ZYVA_BINARY " -machine xbox -nodefaults -display none "
                                            "-bios flash.bin -netdev user,id=n0 "
                                            "-device ne2k_pci,netdev=n0,addr=7 -monitor stdio";
    const MigrationCase cases[] = {
        {false, false, true},
        {true, true, true},
        {false, true, true},
        {true, false, false},
    };
    for (const MigrationCase &c : cases) {
        SCOPED_TRACE(std::string("source ") + (c.source_has_rom ? "with" : "without") +
                     " the ROM, destination " + (c.destination_has_rom ? "with" : "without"));
        unlink(dir_.path("state").c_str());
        zyva_test::ProgramRun src = run_command(
            dir_.dir(),
            "sh -c '" + machine + (c.source_has_rom ? " -L roms" : "") + " -S <src.txt'", 60);
        ASSERT_EQ(src.status, 0) << src.err;
        ASSERT_NE(src.out.find("Migration status: completed"), std::string::npos) << src.out;

        // Asks for the status until it is no longer "inmigrate", bounded.
        const std::string script =
            "(i=0; while [ $i -lt 600 ]; do echo \"info status\"; sleep 0.1; "
            "grep \"VM status:\" mon.txt | grep -qv inmigrate && break; i=$((i+1)); done; "
            "echo quit) | " +
            machine + (c.destination_has_rom ? " -L roms" : "") +
            " -incoming \"exec:cat state\" >mon.txt; echo status $? >>mon.txt";
        zyva_test::ProgramRun dst = run_command(dir_.dir(), "sh -c '" + script + "'", 90);
        std::string mon = zyva_test::read_file(dir_.path("mon.txt"));
        const std::string refusal =
            "zyva: Unknown ramblock \"pci.0:07.0/ne2000.rom\", cannot accept migration\n";
        if (c.accepted) {
            EXPECT_NE(mon.find("status 0\n"), std::string::npos) << mon << dst.err;
            EXPECT_EQ(dst.err.find("Unknown ramblock"), std::string::npos) << dst.err;
            // The load ended: the last status asked for is past it.
            size_t last = mon.rfind("VM status:");
            ASSERT_NE(last, std::string::npos) << mon;
            EXPECT_EQ(mon.substr(last, mon.find('\n', last) - last).find("inmigrate"),
                      std::string::npos)
                << mon;
        } else {
            EXPECT_NE(mon.find("status 1\n"), std::string::npos) << mon << dst.err;
            EXPECT_NE(dst.err.find(refusal), std::string::npos) << dst.err;
        }
        // The side without the file warned, and said what it refuses.
        if (!c.destination_has_rom) {
            EXPECT_NE(dst.err.find(not_found_warning(cards[0])), std::string::npos) << dst.err;
        }
    }
}

} // namespace
