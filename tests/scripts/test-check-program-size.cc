// The build's size limit of test programs: a program over the limit fails
// its build with a message that names it, one within it passes.
#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct SizeCheck {
    bool passed;
    std::string err;
};

// Runs the check on a file of `bytes` bytes with a limit of `limit_mb` MiB.
SizeCheck check_file_of(size_t bytes, int limit_mb)
{
    char *dir = g_dir_make_tmp("size-check-XXXXXX", nullptr);
    EXPECT_NE(dir, nullptr);
    std::string program = std::string(dir) + "/test-program";
    std::string contents(bytes, '\0');
    EXPECT_TRUE(g_file_set_contents(program.c_str(), contents.data(), gssize(bytes), nullptr));
    std::string define_program = "-DPROGRAM=" + program;
    std::string define_limit = "-DLIMIT_MB=" + std::to_string(limit_mb);
    const char *argv[] = {ZYVA_CMAKE, define_program.c_str(), define_limit.c_str(), "-P",
                          ZYVA_CHECK_PROGRAM_SIZE, nullptr};
    char *err = nullptr;
    int wait = 0;
    EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr,
                             G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err, &wait,
                             nullptr));
    // cmake folds its messages: one space for each run of blanks.
    std::string text;
    for (const char *c = err ? err : ""; *c; c++) {
        bool blank = g_ascii_isspace(*c);
        if (!blank || (!text.empty() && text.back() != ' ')) {
            text += blank ? ' ' : *c;
        }
    }
    SizeCheck r = {g_spawn_check_wait_status(wait, nullptr) != 0, text};
    g_free(err);
    unlink(program.c_str());
    rmdir(dir);
    g_free(dir);
    return r;
}

TEST(CheckProgramSize, AProgramWithinTheLimitPasses)
{
    for (size_t bytes : {size_t(0), size_t(1 << 20), size_t(2 << 20)}) {
        SizeCheck r = check_file_of(bytes, 2);
        EXPECT_TRUE(r.passed) << bytes << ": " << r.err;
        EXPECT_EQ(r.err, "");
    }
}

TEST(CheckProgramSize, AProgramOverTheLimitFailsNamingItAndTheLimit)
{
    SizeCheck r = check_file_of((3 << 20) + 1, 2);
    EXPECT_FALSE(r.passed);
    EXPECT_NE(r.err.find("/test-program is 3 MiB, more than the 2 MiB a test program may have"),
              std::string::npos)
        << r.err;
}

} // namespace
