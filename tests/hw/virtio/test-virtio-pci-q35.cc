// virtio-blk-pci on the Q35 PC, run as a user runs the program and driven
// over the ztest protocol: on the board's PCI Express root bus the function
// is an integrated endpoint, so it keeps a conventional configuration space
// with no Express or power-management capability, whichever interfaces it
// offers; a refusal reaches the terminal with its hint.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

using zyva_test::TempDir;
using zyva_test::ZtestMachine;

constexpr int SLOT = 5;
constexpr int DEVFN = SLOT << 3;
constexpr uint8_t CAP_ID_PM = 0x01;
constexpr uint8_t CAP_ID_VNDR = 0x09;
constexpr uint8_t CAP_ID_EXP = 0x10;
constexpr uint8_t CAP_ID_MSIX = 0x11;
constexpr uint16_t STATUS_CAP_LIST = 0x10;

std::string board_args(const std::string &device_options)
{
    return "-machine q35 -m 64M -bios bios.bin "
           "-drive file=disk.img,format=raw,if=none,id=d0 "
           "-device virtio-blk-pci,drive=d0,addr=0x" +
           std::to_string(SLOT) + device_options;
}

bool write_board_files(const TempDir &dir)
{
    return zyva_test::write_file(dir.path("bios.bin"), std::string(65536, '\xf4')) &&
           zyva_test::write_file(dir.path("disk.img"), std::string(1 << 20, '\0'));
}

struct Q35Row {
    const char *what;
    const char *options;
    uint16_t device_id;
    uint8_t revision;
    uint16_t subsystem;
    bool modern;
};

TEST(VirtioPciQ35, OnTheExpressRootBusTheFunctionStaysConventional)
{
    const Q35Row rows[] = {
        {"transitional", "", 0x1001, 0, 2, true},
        {"modern only", ",disable-legacy=on", 0x1042, 1, 0x1100, true},
        {"legacy only", ",disable-modern=on", 0x1001, 0, 2, false},
    };
    for (const Q35Row &row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir("virtio-pci-q35");
        ASSERT_TRUE(write_board_files(dir));
        ZtestMachine m;
        ASSERT_TRUE(m.start(dir.dir(), board_args(row.options)));
        EXPECT_EQ(m.pci_read(DEVFN, 0x00, 2), 0x1AF4u);
        EXPECT_EQ(m.pci_read(DEVFN, 0x02, 2), row.device_id);
        EXPECT_EQ(m.pci_read(DEVFN, 0x08, 1), row.revision);
        EXPECT_EQ(m.pci_read(DEVFN, 0x0A, 2), 0x0100u);
        EXPECT_EQ(m.pci_read(DEVFN, 0x2E, 2), row.subsystem);
        ASSERT_TRUE(m.pci_read(DEVFN, 0x06, 2) & STATUS_CAP_LIST);
        std::multiset<uint8_t> ids;
        // The list lives in the first 256 bytes; a bound keeps a broken
        // chain from looping.
        for (uint32_t at = m.pci_read(DEVFN, 0x34, 1); at && ids.size() < 48;
             at = m.pci_read(DEVFN, int(at) + 1, 1)) {
            ids.insert(uint8_t(m.pci_read(DEVFN, int(at), 1)));
        }
        EXPECT_EQ(ids.count(CAP_ID_EXP), 0u);
        EXPECT_EQ(ids.count(CAP_ID_PM), 0u);
        EXPECT_EQ(ids.count(CAP_ID_MSIX), 1u) << "the board's CPU has a local APIC";
        // Common, notify, ISR, device and the configuration window.
        EXPECT_EQ(ids.count(CAP_ID_VNDR), row.modern ? 5u : 0u);
    }
}

TEST(VirtioPciQ35, NeitherInterfaceIsRefusedWithItsHint)
{
    TempDir dir("virtio-pci-q35-refusal");
    ASSERT_TRUE(write_board_files(dir));
    zyva_test::ProgramRun r =
        zyva_test::run_program(dir.dir(), "-nodefaults -display none " +
                                              board_args(",disable-legacy=on,disable-modern=on"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("device cannot work as neither modern nor legacy mode is enabled\n"
                         "Set either disable-modern or disable-legacy to off\n"),
              std::string::npos)
        << r.err;
}

} // namespace
