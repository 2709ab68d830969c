// What the ACPI tests share: a fixture owning the table files, AML built
// by a test wrapped as the only contents of an SSDT and linked by the
// oracle's firmware, and the matcher for an assertion's message.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "acpi-oracle.h"
#include "hw/acpi/aml-build.h"

namespace acpi_oracle {

// The table files with the tables file allocated, released with the test.
struct BuiltTablesFixture : ::testing::Test {
    AcpiBuildTables tables;

    BuiltTablesFixture()
    {
        acpi_build_tables_create(&tables);
        bios_linker_loader_alloc(tables.linker, ACPI_BUILD_TABLE_FILE, tables.table_data, 64,
                                 BiosLinkerZone::High);
    }
    ~BuiltTablesFixture() override { acpi_build_tables_release(&tables, true); }

    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(tables.table_data->data); }
};

// root's bytes as a finished SSDT, after the linker script has run.
inline std::vector<uint8_t> linked_ssdt(const Aml *root)
{
    AcpiBuildTables tables;
    acpi_build_tables_create(&tables);
    bios_linker_loader_alloc(tables.linker, ACPI_BUILD_TABLE_FILE, tables.table_data, 64,
                             BiosLinkerZone::High);
    acpi_data_reserve(tables.table_data, sizeof(AcpiTableHeader));
    g_array_append_vals(tables.table_data, root->buf->data, root->buf->len);
    acpi_build_table_header(tables.linker, tables.table_data,
                            reinterpret_cast<AcpiTableHeader *>(tables.table_data->data), "SSDT",
                            tables.table_data->len, 1, nullptr, nullptr);
    const auto loaded =
        run_linker(bytes_of(tables.linker->cmd_blob),
                   {{ACPI_BUILD_TABLE_FILE, bytes_of(tables.table_data)}});
    acpi_build_tables_release(&tables, true);
    return loaded.at(ACPI_BUILD_TABLE_FILE).bytes;
}

// The disassembly without line comments and blanks, so that a resource
// template or a device reads as one word.
inline std::string without_blanks(const std::string &asl)
{
    std::string out;
    for (const std::string &line : stripped_lines(asl)) {
        for (char c : line.substr(0, line.find("//"))) {
            if (!isspace(static_cast<unsigned char>(c))) {
                out += c;
            }
        }
    }
    return out;
}

// s as a regular expression matching itself, for EXPECT_DEATH.
inline std::string escape_regex(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (strchr("\\^$.|?*+()[]{}", c)) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

} // namespace acpi_oracle
