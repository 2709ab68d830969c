// A fixture for the devices that run under the big lock, as their callers
// hold it: the test's types registered, the lock held during the test, and
// every device left under "/chardevs" removed after it.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include "capture-chardev.h"
#include "util/main-loop.h"

class LockedChardevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_chardev_test_types();
        zyva_mutex_lock_iothread();
    }
    void TearDown() override
    {
        zyva_chr_cleanup();
        zyva_mutex_unlock_iothread();
    }
};
