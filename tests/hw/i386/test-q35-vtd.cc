// The Q35 PC with "intel-iommu,intremap=on" run as a user runs it: a test
// BIOS drives a modern virtio block function through I/O addresses that
// its own tables map, sees a DMA fault recorded and signalled, takes the
// function's completions through an interrupt remapping entry and sees a
// changed mapping only after its page is invalidated.
#include "util/osdep.h"

#include "program-run.h"

#include <cstdio>
#include <string>

namespace {

constexpr size_t SECTOR = 512;

// Sector n of the disk holds the bytes 0 to 15, then 0x11 * (n + 1).
std::string disk_bytes()
{
    std::string d(1 << 20, '\0');
    for (size_t i = 0; i < d.size(); i++) {
        d[i] = char(i % SECTOR < 16 ? i % SECTOR : 0x11 * (i / SECTOR + 1));
    }
    return d;
}

std::string sector_sum(const std::string &disk, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < SECTOR; i++) {
        sum += uint8_t(disk[n * SECTOR + i]);
    }
    char b[16];
    snprintf(b, sizeof b, "%08x", sum);
    return b;
}

TEST(Q35VtdRun, TheGuestDrivesVirtioThroughTheIommuAndItsInterruptRemapping)
{
    zyva_test::TempDir tmp("q35-vtd");
    const std::string disk = disk_bytes();
    ASSERT_TRUE(zyva_test::write_file(tmp.path("disk.img"), disk));
    const zyva_test::BiosRun r = zyva_test::run_bios(
        tmp.dir(), Q35_VTD_BIOS,
        "-machine q35 -device isa-debug-exit -device intel-iommu,intremap=on "
        "-drive file=disk.img,format=raw,if=none,id=d0 "
        "-device virtio-blk-pci,drive=d0,disable-legacy=on,iommu_platform=on,addr=0x04");
    EXPECT_EQ(r.status, 0x21) << r.err << r.debugcon;
    // The fault: FSTS.PPF, reason 5 (a write to a page without write
    // permission) from 00:04.0, the event at FEDATA's vector; the function
    // still working (DRIVER_OK alone) and the request ended with an I/O
    // error.
    EXPECT_EQ(r.debugcon, "VER 00000010\n"
                          "CAP 0012008c22260206\n"
                          "ECAP 0000000000f00f4a\n"
                          "vt-d on\n"
                          "read sum " +
                              sector_sum(disk, 0) +
                              "\n"
                              "fault 02 reason 05 source 0020 event 50 status 0f request 01\n"
                              "remap vector 40\n"
                              "stale sum " +
                              sector_sum(disk, 1) +
                              "\n"
                              "page sum " +
                              sector_sum(disk, 2) + "\n");
    EXPECT_EQ(r.err.find("virtio: bogus descriptor or out of resources"), std::string::npos)
        << r.err;
}

} // namespace
