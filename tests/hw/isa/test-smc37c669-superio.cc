// The "smc37c669-superio" chip: the children it creates, where it puts
// them, how it names them and which back-ends they get.  The chip is made
// once: the program has one ISA bus and one set of back-ends.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "chardev/char-fe.h"
#include "chardev/char-mux.h"
#include "chardev/char.h"
#include "exec/ioport.h"
#include "hw/isa/isa-fixture.h"
#include "hw/input/i8042.h"
#include "hw/isa/superio.h"
#include "block/block.h"
#include "block/blockdev.h"
#include "hw/block/fdc.h"
#include "hw/dma/i8257.h"
#include "sysemu/device-lists.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"

namespace {

SuperIoDevice *chip()
{
    static SuperIoDevice *sio;
    static std::once_flag once;
    std::call_once(once, [] {
        ISABus *bus = isa_fixture_bus();
        // The first serial port has a back-end, the second and the
        // parallel port none.
        serial_hds[0] = zyva_chr_new("sio-serial0", "null");
        serial_hds[1] = nullptr;
        parallel_hds[0] = nullptr;
        // The floppy controller takes DMA channel 2 and floppy drive A.
        zyva_init_main_loop(&error_abort);
        i8257_dma_init(bus, false);
        bdrv_init();
        drive_new(drive_def("if=floppy,driver=null-co,size=1474560"), IF_IDE);
        sio = ISA_SUPERIO(isa_create_simple(bus, TYPE_SMC37C669_SUPERIO));
    });
    return sio;
}

uint64_t prop(ISADevice *dev, const char *name)
{
    return object_property_get_uint(OBJECT(dev), name, &error_abort);
}

class Smc37c669Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        sio_ = chip();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    SuperIoDevice *sio_ = nullptr;
};

TEST_F(Smc37c669Test, ChildrenSitWhereTheChipPutsThem)
{
    struct Case {
        const char *what;
        ISADevice *dev;
        uint64_t iobase, irq;
    } cases[] = {
        {"parallel0", sio_->parallel[0], 0x3bc, 7},
        {"serial0", sio_->serial[0], 0x3f8, 4},
        {"serial1", sio_->serial[1], 0x2f8, 3},
        {"floppy", sio_->floppy, 0x3f0, 6},
    };
    for (const Case &c : cases) {
        ASSERT_NE(c.dev, nullptr) << c.what;
        EXPECT_EQ(prop(c.dev, "iobase"), c.iobase) << c.what;
        EXPECT_EQ(prop(c.dev, "irq"), c.irq) << c.what;
    }
    EXPECT_EQ(prop(sio_->serial[1], "index"), 1u);
    EXPECT_STREQ(object_get_type_name(OBJECT(sio_->floppy)), TYPE_ISA_FDC);
    EXPECT_EQ(isa_fdc_get_drive_type(sio_->floppy, 0), FDC_DRIVE_TYPE_144);
    EXPECT_EQ(isa_fdc_get_drive_type(sio_->floppy, 1), FDC_DRIVE_TYPE_NONE);
    ASSERT_NE(sio_->kbc, nullptr);
    EXPECT_STREQ(object_get_type_name(OBJECT(sio_->kbc)), TYPE_I8042);
    EXPECT_EQ(sio_->ide, nullptr);
    EXPECT_EQ(sio_->parallel[1], nullptr);
    EXPECT_EQ(sio_->serial[2], nullptr);
}

TEST_F(Smc37c669Test, TheSerialPortsAnswerAtTheirPorts)
{
    for (uint16_t base : {0x3f8, 0x2f8}) {
        cpu_outb(base + 7, 0x3c);
        EXPECT_EQ(cpu_inb(base + 7), 0x3c) << base;
    }
}

TEST_F(Smc37c669Test, PortsWithoutABackEndGetANullOneNamedForThem)
{
    struct Case {
        const char *child;
        ISADevice *dev;
        const char *chardev;
    } cases[] = {
        {"serial0", sio_->serial[0], "sio-serial0"},
        {"discarding-serial1", sio_->serial[1], "discarding-serial1"},
        {"discarding-parallel0", sio_->parallel[0], "discarding-parallel0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(object_resolve_path_component(OBJECT(sio_), c.child), OBJECT(c.dev)) << c.child;
        Chardev *chr = zyva_chr_find(c.chardev);
        ASSERT_NE(chr, nullptr) << c.chardev;
        EXPECT_NE(chr->frontend, nullptr) << c.chardev;
    }
    EXPECT_EQ(zyva_chr_find("discarding-serial0"), nullptr);
}

// The chip is made by the board: a port's back-end that cannot take the
// port ends start-up with the message instead of an abort or a port
// quietly moved to a "null" back-end.  Each run is a process of its own.
TEST(Smc37c669Death, ATakenBackEndEndsTheProgramWithItsName)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *chardev; // an option set of "-chardev"
        int front_ends;      // bound before the chip
        Chardev **entry;
        const char *message;
    };
    const Case cases[] = {
        {"null,id=sio-taken", 1, &serial_hds[1],
         "^Initialization of device smc37c669-superio failed: Property 'isa-serial.chardev' "
         "can't take value 'sio-taken': Device 'sio-taken' is in use\n$"},
        {"null,id=sio-mux,mux=on", MAX_MUX, &parallel_hds[0],
         "^Initialization of device smc37c669-superio failed: Property 'isa-parallel.chardev' "
         "can't take value 'sio-mux': Device 'sio-mux' is in use\n$"},
    };
    for (const Case &c : cases) {
        auto make_chip = [&c] {
            zyva_mutex_lock_iothread();
            // The bus registers the types the back-ends need.
            ISABus *bus = isa_fixture_bus();
            ZyvaOpts *opts =
                zyva_opts_from_string(&zyva_chardev_opts, c.chardev, true, &error_abort);
            Chardev *chr = zyva_chr_new_from_opts(opts, &error_abort);
            for (int i = 0; i < c.front_ends; i++) {
                zyva_chr_fe_init(new CharFrontEnd{}, chr, &error_abort);
            }
            *c.entry = chr;
            isa_create_simple(bus, TYPE_SMC37C669_SUPERIO);
        };
        EXPECT_EXIT(make_chip(), ::testing::ExitedWithCode(1), c.message) << c.chardev;
    }
}

} // namespace
