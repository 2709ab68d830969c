// The test device: the exit status a guest asks for, packets across writes,
// ignored commands, and a buffer full of an incomplete packet.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture-chardev.h"
#include "frontend-recorder.h"
#include "locked-chardev-test.h"
#include "util/log.h"
#include "util/main-loop.h"

namespace {

// A quit ends the program without a word: standard error stays empty.
constexpr const char *NOTHING_PRINTED = "^$";

class TestdevTest : public LockedChardevTest {
protected:
    void SetUp() override
    {
        LockedChardevTest::SetUp();
        chr_ = zyva_chardev_new("t", TYPE_CHARDEV_TESTDEV, nullptr, &error_abort);
        fe_.bind(chr_);
    }
    void TearDown() override
    {
        zyva_chr_fe_deinit(&fe_.fe, false);
        LockedChardevTest::TearDown();
    }

    // Each piece in its own write, every one taken whole.
    void write_pieces(const std::vector<std::string> &pieces)
    {
        for (const std::string &p : pieces) {
            if (fe_.write(p) != static_cast<int>(p.size())) {
                exit(100);
            }
        }
    }

    Chardev *chr_ = nullptr;
    FrontendRecorder fe_;
};

TEST_F(TestdevTest, OpenAtCreation)
{
    EXPECT_EQ(chr_->be_open, 1);
}

TEST_F(TestdevTest, QuitStatuses)
{
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        int status;
    };
    const std::string digits32(32, '9');
    const Case cases[] = {
        {"bare q", {"q"}, 1},
        {"number with spaces", {" 3 q"}, 7},
        {"number, then q later", {"3", "q"}, 7},
        {"across many writes", {" ", "1", "2", " ", "q"}, 25},
        {"every white space", {"\t\n\v\f\r 2\t\nq"}, 5},
        {"ignored command first", {"12x5q"}, 11},
        {"ignored command in its own write", {"x", "q"}, 1},
        {"zero", {"0q"}, 1},
        {"largest status", {"127q"}, 255},
        {"status wraps", {"128q"}, 1},
        // Far beyond 32 bits: no overflow, and the status that exact
        // arithmetic gives (python3: (n * 2 + 1) & 0xff).
        {"eleven digits", {"99999999999q"}, 255},
        {"thirty-one digits", {std::string(31, '9') + "q"}, 255},
        // 32 digits fill the buffer with a packet that cannot complete; they
        // are dropped and the next packet counts.
        {"32 digits then 3q in one write", {digits32 + "3q"}, 7},
        {"32 digits then 3q", {digits32, "3q"}, 7},
        {"32 spaces, 10 digits, then 3q", {std::string(32, ' ') + "9999999999", "3q"}, 243},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(write_pieces(c.pieces), ::testing::ExitedWithCode(c.status), NOTHING_PRINTED);
    }
}

TEST_F(TestdevTest, OtherBytesDoNotEndTheProgram)
{
    EXPECT_EQ(fe_.write("x"), 1);
    EXPECT_EQ(fe_.write(" 7 z 8"), 6);
    EXPECT_EQ(fe_.write(std::string(100, '5')), 100);
    EXPECT_EQ(fe_.write(""), 0);
    EXPECT_EQ(fe_.in, "");
}

TEST_F(TestdevTest, DroppingAFullBufferIsAGuestError)
{
    EXPECT_EXIT(
        {
            zyva_set_log(LOG_GUEST_ERROR);
            write_pieces({std::string(40, '1'), "q"});
        },
        ::testing::ExitedWithCode(143), "testdev: no command within 32 bytes, dropping them");
}

} // namespace
