// The PIIX IDE functions on a test PCI bus: the channels' timing registers
// out of machine reset, with the datasheet's value and with the Xbox
// boards' enabled decode.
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
TEST_F(PiixIdeTest, TimingRegistersOutOfResetDecodeOnlyWhereTheBoardSaysSo)
{
    struct Case {
        const char *type;
        int devfn;
        bool decode_at_reset;
    } const cases[] = {
        {TYPE_PIIX3_IDE, PCI_DEVFN(1, 1), false},
        {TYPE_PIIX4_IDE, PCI_DEVFN(2, 1), false},
        {TYPE_PIIX3_IDE, PCI_DEVFN(3, 0), true},
    };
    PCIDevice *dev[3];
    for (int i = 0; i < 3; i++) {
        dev[i] = add(cases[i].type, cases[i].devfn);
        ASSERT_NE(dev[i], nullptr) << last_error;
        if (cases[i].decode_at_reset) {
            piix_ide_set_decode_at_reset(dev[i]);
        }
    }
    reset_handlers_run();
    for (int i = 0; i < 3; i++) {
        uint32_t want = cases[i].decode_at_reset ? DECODE : 0;
        EXPECT_EQ(cfg_read(dev[i], IDETIM_PRIMARY, 2), want) << i;
        EXPECT_EQ(cfg_read(dev[i], IDETIM_SECONDARY, 2), want) << i;
    }
    // A guest that turned the decode off gets it back at the next reset.
    cfg_write(dev[2], IDETIM_PRIMARY, 0, 4);
    EXPECT_EQ(cfg_read(dev[2], IDETIM_PRIMARY, 4), 0u);
    reset_handlers_run();
    EXPECT_EQ(cfg_read(dev[2], IDETIM_PRIMARY, 4), DECODE << 16 | DECODE);
}

} // namespace
