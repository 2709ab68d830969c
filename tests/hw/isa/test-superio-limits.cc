// A super I/O chip whose record asks for more ports than the chip type
// holds, and one whose parallel function leaves an instance out.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "chardev/char.h"
#include "hw/isa/isa-fixture.h"
#include "hw/isa/superio.h"
#include "sysemu/device-lists.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace {

#define TYPE_TEST_SUPERIO "test-wide-superio"

bool parallel_enabled(SuperIoDevice *sio, uint8_t index)
{
    // Index 1 is refused, so of the four instances asked for below, 0 and 2 are made, 1 is skipped
    // and 3 lies beyond what the chip type holds.
    return index != 1;
}

void wide_class_init(ObjectClass *klass, void *data)
{
    SuperIoClass *sc = ISA_SUPERIO_CLASS(klass);
    // Both counts are over the limit on purpose: 4 parallel ports against 3 places leave 1 to
    // report, 6 serial ports against 4 leave 2.
    sc->parallel = {.count = 4, .is_enabled = parallel_enabled};
    sc->serial = {.count = 6};
}

const TypeRegistration wide_info = {
    .name = TYPE_TEST_SUPERIO,
    .parent = TYPE_ISA_SUPERIO,
    .instance_size = sizeof(SuperIoDevice),
    .class_size = sizeof(SuperIoClass),
    .class_init = wide_class_init,
};

struct Made {
    SuperIoDevice *sio;
    std::string warnings;
};

// Makes the chip on the first call and hands the same one to every test, together with what its
// creation printed. The caller must hold the iothread lock, which SetUp takes.
const Made &made()
{
    static Made m;
    static std::once_flag once;
    std::call_once(once, [] {
        type_register_static(&wide_info);
        ISABus *bus = isa_fixture_bus();
        // With no back-end set, each port has to get a "discarding-..." one, whose name the tests
        // look up.
        for (Chardev *&chr : serial_hds) {
            chr = nullptr;
        }
        for (Chardev *&chr : parallel_hds) {
            chr = nullptr;
        }
        ::testing::internal::CaptureStderr();
        // The warnings appear while the chip is created, so standard error is captured around this
        // call alone and the text is kept for later tests.
        m.sio = ISA_SUPERIO(isa_create_simple(bus, TYPE_TEST_SUPERIO));
        m.warnings = ::testing::internal::GetCapturedStderr();
    });
    return m;
}

class SuperIoLimitsTest : public ::testing::Test {
protected:
    void SetUp() override { zyva_mutex_lock_iothread(); }
    void TearDown() override { zyva_mutex_unlock_iothread(); }
};

TEST_F(SuperIoLimitsTest, FourSerialPortsAreMadeAndTheRestReported)
{
    const Made &m = made();
    for (int i = 0; i < SUPERIO_MAX_SERIAL; i++) {
        ASSERT_NE(m.sio->serial[i], nullptr) << i;
        // Child names count from 0 within their own kind, so the last one expected is
        // "discarding-serial3".
        std::string name = "discarding-serial" + std::to_string(i);
        EXPECT_EQ(object_resolve_path_component(OBJECT(m.sio), name.c_str()),
                  OBJECT(m.sio->serial[i]));
    }
    EXPECT_NE(m.warnings.find("superio: ignoring 2 serial controllers"), std::string::npos)
        << m.warnings;
}

TEST_F(SuperIoLimitsTest, ADisabledParallelInstanceIsSkippedAndTheFourthReported)
{
    const Made &m = made();
    EXPECT_NE(m.sio->parallel[0], nullptr);
    EXPECT_EQ(m.sio->parallel[1], nullptr);
    EXPECT_NE(m.sio->parallel[2], nullptr);
    // A skipped instance gets no back-end either, and the next one keeps its own number: it is
    // "discarding-parallel2", not 1.
    EXPECT_EQ(zyva_chr_find("discarding-parallel1"), nullptr);
    EXPECT_NE(zyva_chr_find("discarding-parallel2"), nullptr);
    EXPECT_NE(m.warnings.find("superio: ignoring 1 parallel controllers"), std::string::npos)
        << m.warnings;
}

TEST_F(SuperIoLimitsTest, AChipWithoutFloppyOrIdeStillGetsAKeyboardController)
{
    const Made &m = made();
    EXPECT_EQ(m.sio->floppy, nullptr);
    EXPECT_EQ(m.sio->ide, nullptr);
    EXPECT_NE(m.sio->kbc, nullptr);
}

} // namespace
