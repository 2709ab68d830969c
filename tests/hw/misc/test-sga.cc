// "sga" hands its option ROM to the firmware as a VGA ROM file.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "hw/isa/isa.h"
#include "hw/loader.h"
#include "hw/nvram/fw-cfg-reader.h"
#include "hw/isa/isa-fixture.h"
#include "util/main-loop.h"
#include "memory/ram-fixture.h"

namespace {

TEST(SgaTest, RealizePublishesTheRomAsAVgaRom)
{
    ISABus *bus = isa_fixture_bus();
    zyva_mutex_lock_iothread();

    // The ROM is found in the working directory before the firmware path.
    char dir[] = "/tmp/zyva-sga-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char *old_cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir), 0);
    FILE *f = fopen("sgabios.bin", "wb");
    ASSERT_NE(f, nullptr);
    fputs("sga-rom", f);
    fclose(f);

    FWCfgState *fw = fw_cfg_test_new();
    rom_set_fw(fw);
    isa_create_simple(bus, "sga");
    EXPECT_EQ(fw_cfg_test_file("vgaroms/sgabios.bin"), "sga-rom");
    rom_set_fw(nullptr);
    fw_cfg_test_drop(fw);

    unlink("sgabios.bin");
    EXPECT_EQ(chdir(old_cwd), 0);
    free(old_cwd);
    rmdir(dir);
    zyva_mutex_unlock_iothread();
    // The memory views the device's ROM replaced are freed after a grace
    // period.
    drain_call_rcu();
}

} // namespace
