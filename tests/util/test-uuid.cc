// UUIDs, checked against Python's uuid module.
#include "util/osdep.h"

#include "util/uuid.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef PYTHON3
#define PYTHON3 "python3"
#endif

namespace {

std::string to_hex(const uint8_t *b, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        char x[3];
        snprintf(x, sizeof(x), "%02x", b[i]);
        s += x;
    }
    return s;
}

// Runs a Python program with the given arguments and returns its output
// lines.
std::vector<std::string> run_python(const std::string &program,
                                    const std::vector<std::string> &args)
{
    std::string cmd = std::string(PYTHON3) + " -c '" + program + "'";
    for (const std::string &a : args) {
        cmd += " " + a;
    }
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    std::vector<std::string> lines;
    if (!p) {
        return lines;
    }
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return lines;
}

std::vector<ZyvaUUID> sample_uuids()
{
    std::vector<ZyvaUUID> v(40);
    std::mt19937 rng(2024);
    for (ZyvaUUID &u : v) {
        for (uint8_t &b : u.data) {
            b = rng();
        }
    }
    memset(v[0].data, 0, 16);
    memset(v[1].data, 0xff, 16);
    return v;
}

TEST(ZyvaUuid, UnparseParseAndBswapMatchPython)
{
    std::vector<ZyvaUUID> uuids = sample_uuids();
    std::vector<std::string> args;
    for (const ZyvaUUID &u : uuids) {
        args.push_back(to_hex(u.data, 16));
    }
    // The text form and the bytes with the first three fields little-endian.
    std::vector<std::string> lines = run_python(
        "import sys, uuid\n"
        "for h in sys.argv[1:]:\n"
        "    u = uuid.UUID(hex=h)\n"
        "    print(str(u), u.bytes_le.hex())\n",
        args);
    ASSERT_EQ(lines.size(), uuids.size());

    for (size_t i = 0; i < uuids.size(); i++) {
        std::istringstream in(lines[i]);
        std::string text, le_hex;
        in >> text >> le_hex;
        SCOPED_TRACE(text);

        char buf[UUID_STR_SIZE];
        memset(buf, 'X', sizeof(buf));
        zyva_uuid_unparse(&uuids[i], buf);
        EXPECT_STREQ(buf, text.c_str());
        char *dup = zyva_uuid_unparse_strdup(&uuids[i]);
        EXPECT_STREQ(dup, text.c_str());
        g_free(dup);

        for (bool upper : {false, true}) {
            std::string t = text;
            if (upper) {
                for (char &c : t) {
                    c = g_ascii_toupper(c);
                }
            }
            ZyvaUUID parsed = {};
            EXPECT_TRUE(zyva_uuid_text_valid(t.c_str()));
            ASSERT_EQ(zyva_uuid_parse(t.c_str(), &parsed), 0) << t;
            EXPECT_TRUE(zyva_uuid_same(&parsed, &uuids[i]));
        }

        ZyvaUUID swapped = uuids[i];
        zyva_uuid_bswap(&swapped);
        EXPECT_EQ(to_hex(swapped.data, 16), le_hex);
        zyva_uuid_bswap(&swapped);
        EXPECT_TRUE(zyva_uuid_same(&swapped, &uuids[i]));
    }
}

TEST(ZyvaUuid, GeneratedAreRandomVersion4)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 32; i++) {
        ZyvaUUID u;
        zyva_uuid_generate(&u);
        EXPECT_FALSE(zyva_uuid_is_null(&u));
        char buf[UUID_STR_SIZE];
        zyva_uuid_unparse(&u, buf);
        texts.push_back(buf);
    }
    std::vector<std::string> lines = run_python(
        "import sys, uuid\n"
        "for t in sys.argv[1:]:\n"
        "    u = uuid.UUID(t)\n"
        "    print(u.version, u.variant == uuid.RFC_4122)\n",
        texts);
    ASSERT_EQ(lines.size(), texts.size());
    for (const std::string &l : lines) {
        EXPECT_EQ(l, "4 True");
    }
    for (size_t i = 0; i < texts.size(); i++) {
        for (size_t j = i + 1; j < texts.size(); j++) {
            EXPECT_NE(texts[i], texts[j]);
        }
    }
}

TEST(ZyvaUuid, TextValidTable)
{
    struct Case {
        const char *text;
        bool valid;
    };
    static const Case cases[] = {
        {"12345678-9abc-def0-1234-56789abcdef0", true},
        {"12345678-9ABC-DEF0-1234-56789ABCDEF0", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"12345678-9abc-def0-1234-56789abcdef", false},   // 35 characters
        {"12345678-9abc-def0-1234-56789abcdef01", false}, // 37 characters
        {"12345678-9abc-def0-1234-56789abcdefg", false},
        {"123456789-abc-def0-1234-56789abcdef0", false},
        {"12345678-9abc-def0-123456789abcdef01", false},
        {"12345678 9abc def0 1234 56789abcdef0", false},
        {"{2345678-9abc-def0-1234-56789abcdef}", false},
        {"123456789abcdef0123456789abcdef0", false},
        {"", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zyva_uuid_text_valid(c.text), c.valid) << c.text;
        ZyvaUUID u;
        memset(u.data, 0xaa, 16);
        EXPECT_EQ(zyva_uuid_parse(c.text, &u), c.valid ? 0 : -1) << c.text;
    }
}

TEST(ZyvaUuid, NullAndSame)
{
    ZyvaUUID a = {};
    ZyvaUUID b = {};
    EXPECT_TRUE(zyva_uuid_is_null(&a));
    EXPECT_TRUE(zyva_uuid_same(&a, &b));
    b.data[15] = 1;
    EXPECT_FALSE(zyva_uuid_is_null(&b));
    EXPECT_FALSE(zyva_uuid_same(&a, &b));
    a.data[15] = 1;
    EXPECT_TRUE(zyva_uuid_same(&a, &b));
}

TEST(ZyvaUuidDeathTest, BswapNeedsAlignment)
{
    alignas(4) uint8_t buf[20] = {};
    auto *misaligned = reinterpret_cast<ZyvaUUID *>(buf + 1);
    EXPECT_DEATH(zyva_uuid_bswap(misaligned), "ZYVA_PTR_IS_ALIGNED");
}

} // namespace
