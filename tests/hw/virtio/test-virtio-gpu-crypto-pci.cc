// The virtio GPU and crypto functions on the Q35 PC, run as a user runs
// the program and read over the ztest protocol: both are modern-only, so
// they show the modern device ids and revision 1 with their class codes;
// a crypto function without a back-end is refused at start.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

using zyva_test::TempDir;
using zyva_test::ZtestMachine;

constexpr int GPU_DEVFN = 6 << 3;
constexpr int CRYPTO_DEVFN = 7 << 3;

TEST(VirtioGpuCryptoPci, ModernOnlyIdentities)
{
    TempDir dir("virtio-gpu-crypto-pci");
    ASSERT_TRUE(zyva_test::write_file(dir.path("bios.bin"), std::string(65536, '\xf4')));
    ZtestMachine m;
    ASSERT_TRUE(m.start(dir.dir(), "-machine q35 -m 64M -bios bios.bin "
                                   "-device virtio-gpu-pci,id=vgpu,xres=640,yres=480,addr=0x6 "
                                   "-object cryptodev-backend-builtin,id=cb0 "
                                   "-device virtio-crypto-pci,id=vc,cryptodev=cb0,addr=0x7"));
    struct Row {
        const char *what;
        int devfn;
        uint16_t device_id;
        uint32_t class_code;
    };
    constexpr Row rows[] = {
        {"gpu", GPU_DEVFN, 0x1050, 0x0380},
        {"crypto", CRYPTO_DEVFN, 0x1054, 0x00FF},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(m.pci_read(row.devfn, 0x00, 2), 0x1AF4u);
        EXPECT_EQ(m.pci_read(row.devfn, 0x02, 2), row.device_id);
        EXPECT_EQ(m.pci_read(row.devfn, 0x08, 1), 1u);
        EXPECT_EQ(m.pci_read(row.devfn, 0x0A, 2), row.class_code);
    }
}

TEST(VirtioGpuCryptoPci, CryptoWithoutABackendIsRefused)
{
    TempDir dir("virtio-crypto-pci-refusal");
    ASSERT_TRUE(zyva_test::write_file(dir.path("bios.bin"), std::string(65536, '\xf4')));
    zyva_test::ProgramRun r = zyva_test::run_program(
        dir.dir(), "-nodefaults -display none -machine q35 -m 64M -bios bios.bin "
                   "-device virtio-crypto-pci,addr=0x7");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("'cryptodev' parameter expects a valid object"), std::string::npos)
        << r.err;
}

} // namespace
