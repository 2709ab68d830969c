// The "-msg" option group and the report-line timestamp it controls.
#include "util/osdep.h"
#include "util/message-opts.h"

#include <gtest/gtest.h>

#include "util/error-report.h"

namespace {

TEST(MessageOptsTest, TimestampKey)
{
    const struct {
        const char *text;
        bool timestamp;
    } cases[] = {
        {"timestamp=on", true},
        {"timestamp=off", false},
        {"timestamp", true},
        {"notimestamp", false},
        // The group given without the key turns timestamps on.
        {"", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        message_with_timestamp = !c.timestamp;
        ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_msg_opts, c.text, false);
        ASSERT_NE(opts, nullptr);
        configure_msg(opts);
        EXPECT_EQ(message_with_timestamp.load(), c.timestamp);
        zyva_opts_del(opts);
    }
    message_with_timestamp = false;
    EXPECT_EQ(zyva_opts_parse_noisily(&zyva_msg_opts, "timestamp=yes", false), nullptr);
}

} // namespace
