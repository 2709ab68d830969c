// The board's check of the NIC slots: only its own model, "nvnet", passes.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/net.h"

namespace {

// The check stores a heap string in a slot whose model is null, so the caller owns it and releases
// it with g_free.
TEST(XboxNicCheck, SlotWithoutModelGetsTheBoardsModel)
{
    NICSlot slot{};
    net_nic_model_check_or_exit(&slot, "nvnet");
    ASSERT_NE(slot.model, nullptr);
    EXPECT_STREQ(slot.model, "nvnet");
    g_free(slot.model);
}

TEST(XboxNicCheck, HelpAndForeignModelsEndTheProgram)
{
    struct Case {
        const char *model;
        int status;
        const char *err;
    } cases[] = {
        {"help", 0, "zyva: Supported NIC models: nvnet\n"},
        {"?", 0, "zyva: Supported NIC models: nvnet\n"},
        {"e1000", 1, "Unsupported NIC model: e1000\n"},
    };
    for (const Case &c : cases) {
        NICSlot slot{};
        slot.model = g_strdup(c.model);
        // EXPECT_EXIT runs the call in a child process and matches that child's stderr, so the
        // exit does not end the test run and the parent still has its own slot.model to free.
        EXPECT_EXIT(net_nic_model_check_or_exit(&slot, "nvnet"), ::testing::ExitedWithCode(c.status),
                    ::testing::HasSubstr(c.err))
            << c.model;
        g_free(slot.model);
    }
}

} // namespace
