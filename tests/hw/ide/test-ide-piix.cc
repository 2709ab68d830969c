// The PIIX IDE functions on a test PCI bus: the channels' timing registers
// out of machine reset and after guest writes, with the datasheet's
// writable decode bits and with the Xbox boards' decode that is always on.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "hw/ide.h"
#include "hw/pci/pci-fixture.h"
#include "hw/reset.h"

namespace {

constexpr uint32_t IDETIM_PRIMARY = 0x40;
constexpr uint32_t IDETIM_SECONDARY = 0x42;
constexpr uint32_t DECODE = 0x8000;

using PiixIdeTest = PciTest;

// One test only: the functions' reset handlers stay registered after the
// bus is gone, so nothing else here may run the reset list.
TEST_F(PiixIdeTest, TimingRegistersDecodeOnlyWhereTheBoardSaysSo)
{
    struct Case {
        const char *type;
        int devfn;
        bool always_decodes;
    } const cases[] = {
        {TYPE_PIIX3_IDE, PCI_DEVFN(1, 1), false},
        {TYPE_PIIX4_IDE, PCI_DEVFN(2, 1), false},
        {TYPE_PIIX3_IDE, PCI_DEVFN(3, 0), true},
    };
    PCIDevice *dev[3];
    for (int i = 0; i < 3; i++) {
        dev[i] = add(cases[i].type, cases[i].devfn);
        ASSERT_NE(dev[i], nullptr) << last_error;
        if (cases[i].always_decodes) {
            piix_ide_set_always_decodes(dev[i]);
        }
    }
    reset_handlers_run();
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const uint32_t want = cases[i].always_decodes ? DECODE : 0;
        EXPECT_EQ(cfg_read(dev[i], IDETIM_PRIMARY, 2), want);
        EXPECT_EQ(cfg_read(dev[i], IDETIM_SECONDARY, 2), want);
        // The datasheet's function takes what the guest writes; the
        // board's keeps both decode bits set and the rest of the timings
        // as written.
        cfg_write(dev[i], IDETIM_PRIMARY, DECODE << 16 | DECODE | 0x1234, 4);
        EXPECT_EQ(cfg_read(dev[i], IDETIM_PRIMARY, 4), DECODE << 16 | DECODE | 0x1234);
        cfg_write(dev[i], IDETIM_PRIMARY, 0, 4);
        EXPECT_EQ(cfg_read(dev[i], IDETIM_PRIMARY, 4), want << 16 | want);
        cfg_write(dev[i], IDETIM_SECONDARY + 1, 0, 1);
        EXPECT_EQ(cfg_read(dev[i], IDETIM_SECONDARY, 2), want);
    }
    // Reset leaves the board's decode on.
    reset_handlers_run();
    EXPECT_EQ(cfg_read(dev[2], IDETIM_PRIMARY, 4), DECODE << 16 | DECODE);
}

} // namespace
