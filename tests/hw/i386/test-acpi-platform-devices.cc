// Platform devices of the PC DSDT: the debug method, the HPET device, the
// sleep states, the firmware configuration, pvpanic and GPE0 devices;
// disassembled by acpica and, where they compute, run by its
// interpreter.
#include "util/osdep.h"

#include "hw/i386/acpi-build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/acpi/acpi-fixture.h"

namespace {

// Checks one builder function at a time: each test adds its result to a fresh root, finishes that
// as an SSDT and compares the iasl disassembly, and some also run the table in acpiexec. The nodes
// belong to the AML allocator, which the constructor opens and the destructor closes. A test that
// needs several tables closes and reopens it and sets root_ anew, so that one is open when the
// destructor runs.
class PlatformDevicesTest : public ::testing::Test {
protected:
    PlatformDevicesTest() : root_(aml_allocator_begin()) {}
    ~PlatformDevicesTest() override { aml_allocator_end(); }

    // The root's bytes as a finished SSDT.
    std::vector<uint8_t> table()
    {
        // Has to run while the allocator is still open; the returned bytes outlive it.
        return acpi_oracle::linked_ssdt(root_);
    }

    std::string asl() { return acpi_oracle::clean_disassembly(table()); }

    // Owned by the allocator, so it is invalid after aml_allocator_end until assigned again.
    Aml *root_;
};

TEST_F(PlatformDevicesTest, DebugMethodWritesTheHexTextWithoutItsZero)
{
    // SizeOf counts the text's closing zero, hence the minus one: for "AB" the buffer is 41 42 00,
    // Local1 is 2, and the loop sends two bytes before the 0x0A.
    aml_append(root_, build_dbg_aml());
    const std::string text = asl();
    EXPECT_TRUE(acpi_oracle::has_lines(
        text, {"OperationRegion (DBG, SystemIO, 0x0402, One)",
               "Field (DBG, ByteAcc, NoLock, Preserve)", "{", "DBGB,   8", "}",
               "Method (DBUG, 1, NotSerialized)", "{", "ToHexString (Arg0, Local0)",
               "ToBuffer (Local0, Local0)", "Local1 = (SizeOf (Local0) - One)", "Local2 = Zero",
               "While ((Local2 < Local1))", "{", "DBGB = DerefOf (Local0 [Local2])", "Local2++",
               "}", "DBGB = 0x0A", "}"}))
        << text;
}

TEST_F(PlatformDevicesTest, HpetReportsItselfAbsentWithoutATimer)
{
    // The upper 16 bits of VEND are the vendor, and 0 or 0xFFFF means no timer; a period of 0 or
    // above 0x05F5E100 = 100,000,000 femtoseconds (100 ns) is ruled out too. Where memory reads 0,
    // the first check already returns 0.
    aml_append(root_, build_hpet_aml());
    const std::vector<uint8_t> t = table();
    const std::string text = acpi_oracle::clean_disassembly(t);
    EXPECT_TRUE(acpi_oracle::has_lines(
        text, {"Local0 = VEND /* \\_SB_.HPET.VEND */", "Local1 = PRD /* \\_SB_.HPET.PRD_ */",
               "Local0 >>= 0x10", "If (((Local0 == Zero) || (Local0 == 0xFFFF)))", "{",
               "Return (Zero)", "}", "If (((Local1 == Zero) || (Local1 > 0x05F5E100)))",
               "{", "Return (Zero)", "}", "Return (0x0F)"}))
        << text;
    // The interpreter's memory reads 0 where no timer answers.
    const std::string out = acpi_oracle::acpiexec(t, "Evaluate \\_SB.HPET._STA");
    EXPECT_NE(out.find("[Integer] = 0000000000000000"), std::string::npos) << out;
}

TEST_F(PlatformDevicesTest, SleepStatesLeaveOutWhatIsDisabled)
{
    const struct {
        bool s3_disabled, s4_disabled;
        bool s3, s4;
    } cases[] = {{false, false, true, true}, {true, false, false, true}, {true, true, false, false}};
    for (const auto &c : cases) {
        // Labels the rows 0, 2 and 3: S3 disabled counts 2, S4 disabled counts 1.
        SCOPED_TRACE(c.s3_disabled * 2 + c.s4_disabled);
        // Closes the allocator of the constructor or of the previous round before opening the
        // next, so the SSDT holds this round's scope only.
        aml_allocator_end();
        root_ = aml_allocator_begin();
        Aml *scope = aml_scope("\\");
        build_sleep_states(scope, c.s3_disabled, c.s4_disabled, 2);
        aml_append(root_, scope);
        const std::vector<uint8_t> t = table();
        const std::string text = acpi_oracle::clean_disassembly(t);
        EXPECT_EQ(text.find("Name (_S3, Package (0x04)") != std::string::npos, c.s3) << text;
        EXPECT_EQ(text.find("Name (_S4, Package (0x04)") != std::string::npos, c.s4) << text;
        EXPECT_NE(text.find("Name (_S5, Package (0x04)"), std::string::npos) << text;
        if (c.s4) {
            // The two 0x02 are the last argument, 2, passed to build_sleep_states.
            EXPECT_TRUE(acpi_oracle::has_lines(text, {"{", "0x02,", "0x02,", "Zero,", "Zero",
                                                      "})"}))
                << text;
        }
        const std::string out = acpi_oracle::acpiexec(t, "Evaluate \\_S5");
        EXPECT_NE(out.find("[Package] Contains 4 Elements"), std::string::npos) << out;
    }
}

TEST_F(PlatformDevicesTest, FirmwareConfigurationClaimsItsPorts)
{
    for (bool dma : {false, true}) {
        SCOPED_TRACE(dma);
        aml_allocator_end();
        root_ = aml_allocator_begin();
        aml_append(root_, build_fw_cfg_aml(dma));
        const std::string text = asl();
        EXPECT_TRUE(acpi_oracle::has_lines(text, {"Name (_HID, \"ZYVA0002\")  // _HID: Hardware ID",
                                                  "Name (_STA, 0x0B)  // _STA: Status"}))
            << text;
        // DMA changes the length alone: 2 ports are 0x0510-0x0511, 0x0C are 0x0510-0x051B. The
        // blanks in the strings follow iasl's column layout.
        EXPECT_TRUE(acpi_oracle::has_lines(
            text, {"IO (Decode16,", "0x0510,             // Range Minimum",
                   "0x0510,             // Range Maximum", "0x01,               // Alignment",
                   dma ? "0x0C,               // Length" : "0x02,               // Length"}))
            << text;
    }
}

TEST_F(PlatformDevicesTest, PvpanicPortIsReadAndWrittenThroughItsMethods)
{
    aml_append(root_, build_pvpanic_aml(0x505));
    const std::vector<uint8_t> t = table();
    const std::string text = acpi_oracle::clean_disassembly(t);
    EXPECT_TRUE(acpi_oracle::has_lines(text, {"OperationRegion (PEOR, SystemIO, 0x0505, One)"}))
        << text;
    EXPECT_TRUE(acpi_oracle::has_lines(text, {"Name (_STA, 0x0F)  // _STA: Status"})) << text;
    // Both calls go to one interpreter run, as the value written has to be there for the read.
    const std::string out = acpi_oracle::acpiexec(t, "Execute \\PEVT.WRPT 0x5A; Execute \\PEVT.RDPT");
    EXPECT_NE(out.find("[Integer] = 000000000000005A"), std::string::npos) << out;
}

TEST_F(PlatformDevicesTest, Gpe0DeviceClaimsTheBlock)
{
    aml_append(root_, build_gpe0_resources(0x0620, 0x10));
    const std::string text = asl();
    // _STA 0x0B means present, enabled and functioning, without the bit that shows the device to
    // the user.
    EXPECT_TRUE(acpi_oracle::has_lines(text, {"Name (_UID, \"GPE0 resources\")  // _UID: Unique ID",
                                              "Name (_STA, 0x0B)  // _STA: Status"}))
        << text;
    EXPECT_TRUE(acpi_oracle::has_lines(text, {"IO (Decode16,", "0x0620,             // Range Minimum",
                                              "0x0620,             // Range Maximum",
                                              "0x01,               // Alignment",
                                              "0x10,               // Length"}))
        << text;
}

} // namespace
