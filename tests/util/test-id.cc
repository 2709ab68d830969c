// User-given ids and generated ids.
#include "util/osdep.h"

#include "util/id.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Checks which ids a user may give and the form of those that id_generate makes up. The two sets
// must not overlap: a generated id starts with "#", which id_wellformed refuses.
TEST(IdWellformed, Table)
{
    struct Case {
        const char *id;
        bool ok;
    };
    static const Case cases[] = {
        {"a1", true},
        {"a", true},
        {"Z", true},
        {"a.b-c_d", true},
        {"disk0.backing-file_2", true},
        {"1a", false},
        {"a/b", false},
        {"", false},
        {"-a", false},
        {"_a", false},
        {".a", false},
        {"a b", false},
        {"a:b", false},
        {"#zdev0", false},
        {"\xc3\xa9t\xc3\xa9", false}, // a non-ASCII letter
        {"a\xc3\xa9", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(id_wellformed(c.id), c.ok) << c.id;
    }
}

TEST(IdGenerate, FormatCountersAndNeverWellformed)
{
    struct Case {
        IdSubSystems subsys;
        const char *tag;
    };
    static const Case cases[] = {{ID_ZDEV, "zdev"}, {ID_BLOCK, "block"}};
    for (const Case &c : cases) {
        // The last two digits are matched apart from the counter, so "#zdev1234" gives counter 12
        // and suffix 34.
        std::regex re(std::string("#") + c.tag + "([0-9]+)([0-9]{2})");
        long long prev = -1;
        for (int i = 0; i < 5; i++) {
            char *id = id_generate(c.subsys);
            std::cmatch m;
            ASSERT_TRUE(std::regex_match(id, m, re)) << id;
            EXPECT_FALSE(id_wellformed(id)) << id;
            // Each subsystem counts on its own, one up per id.
            long long n = std::stoll(m[1].str());
            // The first id only sets the starting point, as the interleaved calls of an earlier
            // case have already moved this counter.
            if (prev >= 0) {
                EXPECT_EQ(n, prev + 1) << id;
            }
            prev = n;
            // The match results point into id, so it is freed only after m has been read.
            g_free(id);
            // Interleave the other subsystem: it must not move this counter.
            g_free(id_generate(c.subsys == ID_ZDEV ? ID_BLOCK : ID_ZDEV));
        }
    }
}

TEST(IdGenerateDeathTest, UnknownSubsystemAsserts)
{
    EXPECT_DEATH(id_generate(ID_MAX), "id < ARRAY_SIZE\\(id_subsys_str\\)");
}

} // namespace
