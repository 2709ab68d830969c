// -smbios: entries from binary files and the fields of types 0 and 1,
// checked against each type's fields.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "hw/smbios/smbios.h"
#include "sysemu/option-groups.h"
#include "sysemu/sysemu.h"
#include "take-error.h"
#include "temp-file.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/option.h"

namespace {

using zyva_test::TempFile;

class SmbiosTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::once_flag once;
        std::call_once(once, [] { zyva_register_option_groups(); });
    }
    void SetUp() override { smbios_entries_reset(); }
    void TearDown() override { smbios_entries_reset(); }

    std::string add(const std::string &text)
    {
        ZyvaOpts *opts = zyva_opts_parse_noisily(zyva_find_opts("smbios"), text.c_str(), false);
        EXPECT_NE(opts, nullptr) << text;
        Error *err = nullptr;
        smbios_entry_add(opts, &err);
        zyva_opts_del(opts);
        return take_error(err);
    }
};

TEST_F(SmbiosTest, TypeFieldsAreKeptAndReplaced)
{
    EXPECT_EQ(add("type=0,vendor=Acme,version=1.0,date=01/02/2026,release=2.7"), "");
    EXPECT_EQ(add("type=1,manufacturer=M,product=P,serial=S1,sku=K,family=F"), "");
    EXPECT_EQ(add("type=1,serial=S2"), "");
    EXPECT_STREQ(smbios_type_field(0, "vendor"), "Acme");
    EXPECT_STREQ(smbios_type_field(0, "date"), "01/02/2026");
    EXPECT_STREQ(smbios_type_field(1, "product"), "P");
    EXPECT_STREQ(smbios_type_field(1, "serial"), "S2");
    EXPECT_EQ(smbios_type_field(1, "version"), nullptr);
    EXPECT_EQ(smbios_type_field(1, "type"), nullptr);
    uint8_t major = 0, minor = 0;
    ASSERT_TRUE(smbios_type0_release(&major, &minor));
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 7);
}

TEST_F(SmbiosTest, Type1UuidIsTheMachineUuid)
{
    EXPECT_EQ(add("type=1,uuid=01234567-89ab-cdef-0123-456789ABCDEF"), "");
    EXPECT_TRUE(zyva_uuid_set);
    const uint8_t expected[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(memcmp(zyva_uuid, expected, 16), 0);
}

TEST_F(SmbiosTest, BinaryEntries)
{
    // Type 11 (OEM strings): a 5-byte formatted part and its strings.
    std::vector<uint8_t> oem = {11, 5, 0x00, 0x01, 1, 'h', 'i', 0, 0};
    TempFile f("smbios", oem);
    EXPECT_EQ(add("file=" + f.path()), "");
    ASSERT_EQ(smbios_file_entries().size(), 1u);
    EXPECT_EQ(smbios_file_entries()[0], oem);
}

TEST_F(SmbiosTest, RefusedEntries)
{
    TempFile tiny("smbios", {11, 5});
    TempFile overlong("smbios", {11, 9, 0, 1, 1});
    struct Case {
        std::string text;
        const char *error;
    };
    const Case cases[] = {
        {"vendor=x", "Must specify type= or file="},
        {"type=one", "Parameter 'type' expects a number"},
        {"type=2,manufacturer=x", "Don't know how to build fields for SMBIOS type 2"},
        {"type=0,product=x", "Invalid parameter 'product'"},
        {"type=1,date=x", "Invalid parameter 'date'"},
        {"type=0,release=2", "Invalid release"},
        {"type=0,release=2.256", "Invalid release"},
        {"type=0,release=a.b", "Invalid release"},
        {"type=1,uuid=not-a-uuid", "Invalid UUID"},
        {"file=/no/such/file", "Cannot read SMBIOS file /no/such/file"},
        {"file=" + tiny.path(), "Invalid SMBIOS file"},
        {"file=" + overlong.path(), "Invalid SMBIOS file"},
        {"file=" + tiny.path() + ",type=1", "Invalid parameter 'type'"},
    };
    for (const Case &c : cases) {
        std::string err = add(c.text);
        EXPECT_NE(err.find(c.error), std::string::npos) << c.text << ": " << err;
    }
    EXPECT_TRUE(smbios_file_entries().empty());
    EXPECT_EQ(smbios_type_field(0, "release"), nullptr);
    uint8_t major, minor;
    EXPECT_FALSE(smbios_type0_release(&major, &minor));
}

} // namespace
