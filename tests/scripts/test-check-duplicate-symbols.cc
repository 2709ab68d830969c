// The duplicate-symbol check of the build: a strong symbol that two library
// members (or two shared objects) define fails it, naming the symbol and both
// places, whether the members sit in two libraries or in one; weak
// definitions and a library given twice pass.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct CheckRun {
    int status;
    std::string err;
    bool stamped;
};

// Runs the check over the fixture libraries named (without "lib" and ".a",
// or without "lib" for a shared one: "one.so") from their directory, so that
// the places it prints are the file names.
CheckRun check(const std::vector<const char *> &libs)
{
    char *dir = g_dir_make_tmp("dup-check-XXXXXX", nullptr);
    EXPECT_NE(dir, nullptr);
    std::string stamp = std::string(dir) + "/stamp";
    std::vector<std::string> files;
    for (const char *lib : libs) {
        bool shared = g_str_has_suffix(lib, ".so");
        files.push_back(std::string("libdupfix-") + lib + (shared ? "" : ".a"));
    }
    std::vector<const char *> argv = {ZYVA_PYTHON, ZYVA_CHECK_DUPLICATES, "--nm", ZYVA_NM};
    argv.insert(argv.end(), {"--stamp", stamp.c_str()});
    for (const std::string &f : files) {
        argv.push_back(f.c_str());
    }
    argv.push_back(nullptr);
    char *err = nullptr;
    int wait = 0;
    GError *gerr = nullptr;
    EXPECT_TRUE(g_spawn_sync(ZYVA_DUP_FIXTURES, const_cast<char **>(argv.data()), nullptr,
                             G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err, &wait,
                             &gerr))
        << (gerr ? gerr->message : "");
    g_clear_error(&gerr);
    CheckRun run = {g_spawn_check_wait_status(wait, nullptr) ? 0 : 1, err ? err : "",
                    g_file_test(stamp.c_str(), G_FILE_TEST_EXISTS) != 0};
    g_free(err);
    unlink(stamp.c_str());
    rmdir(dir);
    g_free(dir);
    return run;
}

constexpr const char *kAdvice =
    "a stand-in or stub whose symbol a library now defines must be deleted\n";

TEST(CheckDuplicateSymbols, LibrariesWithOneDefinitionOfEachSymbolPass)
{
    const std::vector<std::vector<const char *>> cases = {
        {"one"},
        // Inline variables and template instances are merged by the linker.
        {"one", "weak"},
        // A library named twice is one library.
        {"one", "one"},
        // Shared objects, by their dynamic symbols; the ones the linker
        // defines in each are not theirs.
        {"one.so", "weak.so"},
    };
    for (const auto &libs : cases) {
        CheckRun r = check(libs);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(libs) << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.stamped);
    }
}

// The symbols that one.cc and two.cc both define, as the check names them.
std::string duplicates_of_one_and_two(const std::string &first, const std::string &second)
{
    const std::string places = "': " + first + " and " + second + "\n";
    return "duplicate definition of `dup_fixture_function(int)" + places +
           "duplicate definition of `dup_fixture_table" + places + kAdvice;
}

TEST(CheckDuplicateSymbols, AFunctionAndATableDefinedTwiceFail)
{
    struct Case {
        std::vector<const char *> libs;
        const char *first;
        const char *second;
    };
    const Case cases[] = {
        {{"one", "weak", "two"}, "libdupfix-one.a(one.cc.o)", "libdupfix-two.a(two.cc.o)"},
        // Two members of one ordinary archive: the linker would pull in only
        // one of them for these symbols and never see the other.
        {{"both"}, "libdupfix-both.a(one.cc.o)", "libdupfix-both.a(two.cc.o)"},
        // Two shared objects: the dynamic linker would take the symbol from
        // whichever it searches first.
        {{"one.so", "weak.so", "two.so"}, "libdupfix-one.so", "libdupfix-two.so"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        CheckRun r = check(c.libs);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, duplicates_of_one_and_two(c.first, c.second));
        // A failed check leaves no stamp, so the next build checks again.
        EXPECT_FALSE(r.stamped);
    }
}

} // namespace
