// Outside checks of built ACPI tables: a small firmware that carries out
// a table linker script as its record format describes it (files placed
// at addresses the test picks, pointers added, checksums computed), and
// acpica's disassembler run on a finished table.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command-output.h"

namespace acpi_oracle {

inline std::vector<uint8_t> bytes_of(const GArray *array)
{
    const auto *p = reinterpret_cast<const uint8_t *>(array->data);
    return {p, p + array->len};
}

inline uint64_t get_le(const uint8_t *p, unsigned size)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        v |= uint64_t(p[i]) << (8 * i);
    }
    return v;
}

// One file the firmware loaded: its bytes and the guest address.
struct LoadedFile {
    std::vector<uint8_t> bytes;
    uint64_t address;
};

// Carries out the script on copies of the files.  Allocation places each
// file at next_address, aligned as asked; unknown records (command 0
// padding) are skipped.  A record naming an unknown file fails the test.
inline std::map<std::string, LoadedFile>
run_linker(const std::vector<uint8_t> &script,
           const std::map<std::string, std::vector<uint8_t>> &files,
           uint64_t next_address = 0x100000)
{
    std::map<std::string, LoadedFile> loaded;
    auto name_at = [](const uint8_t *p) {
        return std::string(reinterpret_cast<const char *>(p), strnlen((const char *)p, 56));
    };
    EXPECT_EQ(script.size() % 128, 0u);
    for (size_t off = 0; off + 128 <= script.size(); off += 128) {
        const uint8_t *r = &script[off];
        const uint32_t cmd = uint32_t(get_le(r, 4));
        if (cmd == 1) {
            const std::string name = name_at(r + 4);
            const auto it = files.find(name);
            if (it == files.end()) {
                ADD_FAILURE() << "allocate of unknown file " << name;
                continue;
            }
            const uint64_t align = get_le(r + 60, 4);
            next_address = (next_address + align - 1) & ~(align - 1);
            loaded[name] = {it->second, next_address};
            next_address += it->second.size();
        } else if (cmd == 2) {
            auto dst = loaded.find(name_at(r + 4));
            auto src = loaded.find(name_at(r + 60));
            if (dst == loaded.end() || src == loaded.end()) {
                ADD_FAILURE() << "add-pointer before its files were allocated";
                continue;
            }
            const uint32_t at = uint32_t(get_le(r + 116, 4));
            const unsigned size = r[120];
            uint8_t *p = &dst->second.bytes.at(at);
            uint64_t v = get_le(p, size) + src->second.address;
            for (unsigned i = 0; i < size; i++) {
                p[i] = uint8_t(v >> (8 * i));
            }
        } else if (cmd == 3) {
            auto file = loaded.find(name_at(r + 4));
            if (file == loaded.end()) {
                ADD_FAILURE() << "add-checksum before its file was allocated";
                continue;
            }
            auto &b = file->second.bytes;
            const uint32_t at = uint32_t(get_le(r + 60, 4));
            const uint32_t start = uint32_t(get_le(r + 64, 4));
            const uint32_t len = uint32_t(get_le(r + 68, 4));
            uint8_t sum = 0;
            for (uint32_t i = start; i < start + len; i++) {
                sum = uint8_t(sum + b.at(i));
            }
            b.at(at) = uint8_t(b.at(at) - sum);
        }
    }
    return loaded;
}

inline uint8_t byte_sum(const uint8_t *p, size_t len)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < len; i++) {
        sum = uint8_t(sum + p[i]);
    }
    return sum;
}

struct Disassembly {
    int status;
    std::string log; // what iasl printed
    std::string asl; // the .dsl file
};

// iasl -d on one table.
inline Disassembly iasl_disassemble(const std::vector<uint8_t> &table)
{
    char tmpl[] = "/tmp/zyva-iasl-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    const std::string base = std::string(dir) + "/t";
    {
        std::ofstream out(base + ".dat", std::ios::binary);
        out.write(reinterpret_cast<const char *>(table.data()), std::streamsize(table.size()));
    }
    Disassembly d;
    d.log = command_output("cd " + std::string(dir) + " && iasl -d t.dat 2>&1", &d.status);
    std::ifstream in(base + ".dsl");
    std::stringstream ss;
    ss << in.rdbuf();
    d.asl = ss.str();
    command_output("rm -rf " + std::string(dir));
    return d;
}

// acpiexec loading AML tables (a DSDT first, then SSDTs) and running
// commands (";"-separated) in batch mode; what it printed.
inline std::string acpiexec(const std::vector<std::vector<uint8_t>> &tables,
                            const std::string &commands)
{
    char tmpl[] = "/tmp/zyva-acpiexec-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    std::string files;
    for (size_t i = 0; i < tables.size(); i++) {
        const std::string name = "t" + std::to_string(i) + ".aml";
        std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(tables[i].data()),
                  std::streamsize(tables[i].size()));
        files += " " + name;
    }
    // The interpreter's own loop limit bounds a runaway method.
    const std::string out = command_output("cd " + std::string(dir) +
                                           " && timeout 60 acpiexec -b '" + commands + "'" +
                                           files + " 2>&1 </dev/null");
    command_output("rm -rf " + std::string(dir));
    return out;
}

inline std::string acpiexec(const std::vector<uint8_t> &table, const std::string &commands)
{
    return acpiexec(std::vector<std::vector<uint8_t>>{table}, commands);
}

// The disassembly with no error and no checksum warning.
inline std::string clean_disassembly(const std::vector<uint8_t> &table)
{
    const Disassembly d = iasl_disassemble(table);
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_EQ(d.log.find("Incorrect checksum"), std::string::npos) << d.log;
    EXPECT_EQ(d.log.find("Error"), std::string::npos) << d.log;
    EXPECT_FALSE(d.asl.empty()) << "no disassembly (is acpica-tools installed? scripts/install-deps)\n"
                                << d.log;
    return d.asl;
}

// The lines of text, each stripped of leading and trailing blanks.
inline std::vector<std::string> stripped_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto b = line.find_first_not_of(" \t");
        if (b == std::string::npos) {
            continue;
        }
        const auto e = line.find_last_not_of(" \t\r");
        lines.push_back(line.substr(b, e - b + 1));
    }
    return lines;
}

// Whether the disassembly has a field line "name : value" (value may be
// the start of what follows the colon).
inline bool has_field(const std::string &asl, const std::string &name, const std::string &value)
{
    for (const std::string &line : stripped_lines(asl)) {
        const auto colon = line.find(" : ");
        if (colon != std::string::npos && line.find(name) != std::string::npos &&
            line.compare(colon + 3, value.size(), value) == 0) {
            return true;
        }
    }
    return false;
}

// Whether want appears in asl as consecutive stripped lines.
inline bool has_lines(const std::string &asl, const std::vector<std::string> &want)
{
    const auto lines = stripped_lines(asl);
    if (want.empty()) {
        return true;
    }
    for (size_t i = 0; i + want.size() <= lines.size(); i++) {
        bool all = true;
        for (size_t j = 0; j < want.size() && all; j++) {
            all = lines[i + j] == want[j];
        }
        if (all) {
            return true;
        }
    }
    return false;
}

} // namespace acpi_oracle
