// The generic loader device on a small x86 machine: values stored at every
// reset in either byte order, program counters set at every reset, raw
// image files, and the realize checks.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hw/core/cpu.h"
#include "hw/core/generic-loader.h"
#include "hw/loader.h"
#include "hw/reset.h"
#include "sysemu/sysemu.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-fixture.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object.h"
#include "take-error.h"

namespace {

// Configures generic loader devices through their properties and checks what they leave in guest
// RAM and in the CPU's eip. A test creates devices with loader(), which realizes them and keeps
// them for TearDown, and then runs the reset handlers, because a loader acts at reset and not at
// realize. The machine is shared by the whole suite, so SetUp clears its RAM. The iothread lock is
// held from SetUp until TearDown has removed the devices.
class GenericLoaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // 1 MiB of RAM, well above the highest address the tests use, 0x7c00.
        machine_ = new X86Machine(1 << 20, "486");
        // The size limit of image files, without a machine object.
        ram_size = machine_->ram_size();
    }
    static void TearDownTestSuite()
    {
        delete machine_;
        machine_ = nullptr;
    }

    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        std::fill_n(machine_->ram(), machine_->ram_size(), 0);
    }
    void TearDown() override
    {
        // A loader left behind would store its values again at the resets of later tests. Two
        // references go: the parent's with the unparent, and the one from object_new with the
        // unref.
        for (Object *obj : loaders_) {
            object_unparent(obj);
            object_unref(obj);
        }
        zyva_mutex_unlock_iothread();
    }

    // A realized loader with the properties, or null with the realize's
    // message in err.
    Object *loader(std::vector<std::pair<const char *, std::string>> props, std::string *err)
    {
        Object *obj = object_new(TYPE_GENERIC_LOADER);
        // Properties are given as text and parsed by type. A value that does not parse fails the
        // test here; only the message of realize reaches the caller through err.
        for (auto &[name, value] : props) {
            Error *local_err = nullptr;
            object_property_parse(obj, value.c_str(), name, &local_err);
            EXPECT_EQ(take_error(local_err), "") << name;
        }
        Error *local_err = nullptr;
        object_property_set_bool(obj, true, "realized", &local_err);
        *err = take_error(local_err);
        if (!err->empty()) {
            // The failed realize let go of the adopted device already.
            object_unref(obj);
            return nullptr;
        }
        loaders_.push_back(obj);
        return obj;
    }

    // Copies straight from the RAM block without a bounds check, so addr + n must stay within the
    // machine's RAM.
    std::vector<uint8_t> bytes_at(uint32_t addr, size_t n)
    {
        return {machine_->ram() + addr, machine_->ram() + addr + n};
    }

    static CPUX86State *env() { return &X86_CPU(machine_->cs())->env; }

    static X86Machine *machine_;
    std::vector<Object *> loaders_;
};

X86Machine *GenericLoaderTest::machine_;

TEST_F(GenericLoaderTest, ValuesAreStoredAtEveryResetInTheirByteOrder)
{
    struct Case {
        uint32_t addr;
        const char *len;
        bool be;
        std::vector<uint8_t> expect;
    };
    // Big-endian order applies to the full 8-byte value before it is cut to data-len:
    // 0x0807060504030201 becomes 08 07 06 05 04 03 02 01, and a length of 4 keeps 08 07 06 05, not
    // the low half. The trailing 0x00 in each row shows that nothing is written past the length.
    const Case cases[] = {
        {0x1000, "4", false, {0x01, 0x02, 0x03, 0x04, 0x00}},
        {0x1010, "4", true, {0x08, 0x07, 0x06, 0x05, 0x00}},
        {0x1020, "8", true, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00}},
        {0x1030, "1", false, {0x01, 0x00}},
    };
    std::string err;
    for (const Case &c : cases) {
        ASSERT_NE(loader({{"addr", std::to_string(c.addr)},
                          {"data", "0x0807060504030201"},
                          {"data-len", c.len},
                          {"data-be", c.be ? "on" : "off"}},
                         &err),
                  nullptr)
            << err;
    }
    // A value of 0 is stored as well.
    machine_->write32(0x1040, 0xffffffff);
    ASSERT_NE(loader({{"addr", "0x1040"}, {"data", "0"}, {"data-len", "2"}}, &err), nullptr);

    // The second round starts from RAM the first one has changed, so it passes only if the values
    // are stored again.
    for (int round = 0; round < 2; round++) {
        reset_handlers_run();
        for (const Case &c : cases) {
            EXPECT_EQ(bytes_at(c.addr, c.expect.size()), c.expect) << c.addr << " round " << round;
        }
        // Two zero bytes replace the low half of 0xffffffff; the upper two bytes lie past data-len
        // and stay.
        EXPECT_EQ(machine_->read32(0x1040), 0xffff0000u);
        // The guest's changes do not survive the next reset.
        machine_->write32(0x1000, 0xdeadbeef);
    }
}

TEST_F(GenericLoaderTest, TheProgramCounterIsSetAtEveryReset)
{
    std::string err;
    ASSERT_NE(loader({{"addr", "0x7c00"}, {"cpu-num", "0"}}, &err), nullptr) << err;
    // Moved away from the expected value first, so that a match can only come from the reset.
    env()->eip = 0x1234;
    reset_handlers_run();
    EXPECT_EQ(env()->eip, 0x7c00u);
    env()->eip = 0x4321;
    reset_handlers_run();
    EXPECT_EQ(env()->eip, 0x7c00u);
}

TEST_F(GenericLoaderTest, AFileIsLoadedRawAndStartsTheCpuThere)
{
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/zyva-loader-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const uint8_t image[] = {0x7f, 'E', 'L', 'F', 0x90, 0xf4};
    ASSERT_EQ(write(fd, image, sizeof(image)), ssize_t(sizeof(image)));
    close(fd);

    // Drops the images of earlier tests and opens the list again; a closed list takes no
    // fixed-address image.
    rom_list_reset();
    std::string err;
    ASSERT_NE(loader({{"addr", "0x3000"}, {"cpu-num", "0"}, {"file", path}}, &err), nullptr) << err;
    // Closes the list and registers the reset handler that copies the image, so it has to come
    // after realize and before the reset.
    ASSERT_EQ(rom_check_and_register_reset(), 0);
    reset_handlers_run();
    // Even an ELF signature is loaded as it is: image formats are not parsed.
    EXPECT_EQ(bytes_at(0x3000, sizeof(image)), std::vector<uint8_t>(image, image + sizeof(image)));
    EXPECT_EQ(env()->eip, 0x3000u);
    unlink(path);
}

TEST_F(GenericLoaderTest, RealizeRefusesWhatItCannotDo)
{
    // Messages are compared whole, so the spelling here must follow the device's exactly. Setting
    // data-be alone already counts as asking for a memory value, which is why it gets the message
    // about data and data-len.
    const struct {
        std::vector<std::pair<const char *, std::string>> props;
        const char *error;
    } cases[] = {
        {{{"data", "1"}, {"data-len", "1"}, {"file", "/dev/null"}},
         "Specifying a file is not supported when loading memory values"},
        {{{"data", "1"}, {"data-len", "1"}, {"force-raw", "on"}},
         "Specifying force-raw is not supported when loading memory values"},
        {{{"addr", "0x1000"}, {"data", "0x55"}}, "Both data and data-len must be specified"},
        {{{"data-be", "on"}}, "Both data and data-len must be specified"},
        {{{"data", "1"}, {"data-len", "9"}}, "data-len cannot be greater then 8 bytes"},
        {{{"addr", "0x1000"}}, "cpu_num must be specified when setting a program counter"},
        {{}, "please include valid arguments"},
        {{{"addr", "0x1000"}, {"cpu-num", "3"}}, "Specified boot CPU#3 is nonexistent"},
        {{{"file", "/no/such/image"}}, "Cannot load specified image /no/such/image"},
    };
    for (const auto &c : cases) {
        std::string err;
        // loader() has already released a refused device, so TearDown has nothing to do for these.
        EXPECT_EQ(loader(c.props, &err), nullptr) << c.error;
        EXPECT_EQ(err, c.error);
    }
}

} // namespace
