// -acpitable: the "acpi" group's option sets turned into tables, complete
// from file= or with a built header around data=, and the walk over them.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "hw/acpi/acpi.h"
#include "sysemu/option-groups.h"
#include "take-error.h"
#include "temp-file.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/option.h"

namespace {

using zyva_test::TempFile;

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A complete table: a header claiming `size` bytes, then a body of 0xAB.
std::vector<uint8_t> whole_table(uint32_t size, const char *sig = "SSDT")
{
    std::vector<uint8_t> t(size, 0xAB);
    memcpy(t.data(), sig, 4);
    for (int i = 0; i < 4; i++) {
        t[4 + i] = uint8_t(size >> (8 * i));
    }
    t[8] = 2;
    memcpy(t.data() + 10, "OEMIDX", 6);
    return t;
}

class AcpiTableOptionsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::once_flag once;
        std::call_once(once, [] { zyva_register_option_groups(); });
    }
    void SetUp() override { acpi_tables_reset(); }
    void TearDown() override { acpi_tables_reset(); }

    // Adds one -acpitable text: "" on success, else the message.
    std::string add(const std::string &text)
    {
        ZyvaOpts *opts = zyva_opts_parse_noisily(zyva_find_opts("acpi"), text.c_str(), true);
        EXPECT_NE(opts, nullptr) << text;
        Error *err = nullptr;
        acpi_table_add(opts, &err);
        zyva_opts_del(opts);
        return take_error(err);
    }

    std::vector<std::vector<uint8_t>> walk()
    {
        std::vector<std::vector<uint8_t>> out;
        for (uint8_t *t = acpi_table_first(); t; t = acpi_table_next(t)) {
            out.emplace_back(t, t + acpi_table_len(t));
        }
        return out;
    }
};

uint8_t byte_sum(const std::vector<uint8_t> &t)
{
    return uint8_t(std::accumulate(t.begin(), t.end(), 0u));
}

TEST_F(AcpiTableOptionsTest, DataBodyGetsABuiltHeader)
{
    TempFile a("acpitable", {1, 2, 3});
    TempFile b("acpitable", {4, 5});
    EXPECT_EQ(add("sig=TEST,rev=3,oem_id=MYOEM,oem_table_id=T1,oem_rev=0x01020304,"
                  "asl_compiler_id=ASL,asl_compiler_rev=7,data=" +
                  a.path() + ":" + b.path()),
              "");
    auto tables = walk();
    ASSERT_EQ(tables.size(), 1u);
    const std::vector<uint8_t> &t = tables[0];
    ASSERT_EQ(t.size(), 36u + 5);
    EXPECT_EQ(std::string(t.begin(), t.begin() + 4), "TEST");
    EXPECT_EQ(le32(&t[4]), 41u);
    EXPECT_EQ(t[8], 3);
    EXPECT_EQ(std::string(t.begin() + 10, t.begin() + 16), std::string("MYOEM\0", 6));
    EXPECT_EQ(std::string(t.begin() + 16, t.begin() + 24), std::string("T1\0\0\0\0\0\0", 8));
    EXPECT_EQ(le32(&t[24]), 0x01020304u);
    EXPECT_EQ(std::string(t.begin() + 28, t.begin() + 32), std::string("ASL\0", 4));
    EXPECT_EQ(le32(&t[32]), 7u);
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 36, t.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(byte_sum(t), 0);
}

TEST_F(AcpiTableOptionsTest, WholeTablesKeepTheirHeaderUnlessOverridden)
{
    TempFile whole("acpitable", whole_table(40));
    EXPECT_EQ(add("file=" + whole.path()), "");
    EXPECT_EQ(add("file=" + whole.path() + ",sig=XSDT,oem_rev=9"), "");
    auto tables = walk();
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(std::string(tables[0].begin(), tables[0].begin() + 4), "SSDT");
    EXPECT_EQ(std::string(tables[0].begin() + 10, tables[0].begin() + 16), "OEMIDX");
    EXPECT_EQ(tables[0][8], 2);
    EXPECT_EQ(std::string(tables[1].begin(), tables[1].begin() + 4), "XSDT");
    EXPECT_EQ(le32(&tables[1][24]), 9u);
    for (const auto &t : tables) {
        EXPECT_EQ(t.size(), 40u);
        EXPECT_EQ(byte_sum(t), 0) << "the checksum is made right";
    }
}

TEST_F(AcpiTableOptionsTest, RefusedTables)
{
    TempFile whole("acpitable", whole_table(40));
    std::vector<uint8_t> lying_bytes = whole_table(40);
    lying_bytes[4] = 41; // claims one byte more than it has
    TempFile lying("acpitable", lying_bytes);
    std::vector<uint8_t> short_bytes = whole_table(40);
    short_bytes.resize(30);
    TempFile too_short("acpitable", short_bytes);
    TempFile body("acpitable", {1});
    struct Case {
        std::string text;
        const char *error;
    };
    const Case cases[] = {
        {"sig=TEST", "'-acpitable' requires one of 'data' or 'file'"},
        {"file=" + whole.path() + ",data=" + body.path(),
         "'-acpitable' requires one of 'data' or 'file'"},
        {"data=" + body.path(), "requires a signature"},
        {"sig=TOOLONG,data=" + body.path(), "'-acpitable' sig may be at most 4 characters"},
        {"sig=T,oem_id=1234567,data=" + body.path(), "oem_id may be at most 6 characters"},
        {"sig=T,oem_table_id=123456789,data=" + body.path(), "oem_table_id may be at most 8"},
        {"sig=T,data=/no/such/file", "can't read file /no/such/file"},
        {"sig=T,data=" + body.path() + ":/no/such/file", "can't read file /no/such/file"},
        {"file=" + lying.path(), "ACPI table claiming size 41, real size 40"},
        {"file=" + too_short.path(), "shorter than its 36-byte header"},
        {"sig=T,rev=256,data=" + body.path(), "rev"},
    };
    for (const Case &c : cases) {
        std::string err = add(c.text);
        EXPECT_NE(err.find(c.error), std::string::npos) << c.text << ": " << err;
    }
    EXPECT_TRUE(walk().empty()) << "a refused table is not kept";
}

} // namespace
