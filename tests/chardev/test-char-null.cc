// The null device: every write taken whole, no input, no opened event.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "frontend-recorder.h"
#include "locked-chardev-test.h"

namespace {

using NullTest = LockedChardevTest;

// Looks at a null device from the front end's side: be_open is 0, so setting handlers brings no
// opened event, while writes of 100000, 3 and 0 bytes are all reported as taken whole and no input
// arrives.
TEST_F(NullTest, TakesEveryWriteAndNeverOpens)
{
    Chardev *chr = zyva_chardev_new("n", TYPE_CHARDEV_NULL, nullptr, &error_abort);
    EXPECT_EQ(chr->be_open, 0);
    EXPECT_STREQ(chr->filename, "null");
    FrontendRecorder fe;
    fe.bind(chr);
    fe.set_handlers();
    EXPECT_TRUE(fe.events.empty());
    EXPECT_FALSE(zyva_chr_fe_backend_open(&fe.fe));
    const std::string big(100000, 'x');
    EXPECT_EQ(fe.write(big), 100000);
    EXPECT_EQ(fe.write_all("abc"), 3);
    EXPECT_EQ(fe.write(""), 0);
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, nullptr, 0), 0);
    EXPECT_EQ(fe.in, "");
}

} // namespace
