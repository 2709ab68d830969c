// Test support for the block layer: the main loop, the drivers, and a
// test's own link to a node.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "block/block-int.h"
#include "block/cow-driver.h"
#include "block/recording-driver.h"
#include "take-error.h"
#include "util/main-loop.h"
#include "zobject/zdict-flatten.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"

// A parent that is only a test: no callbacks.
inline const BlockChildRole test_parent_role = {};

class BlockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool once = (zyva_init_main_loop(&error_abort), true);
        (void)once;
        bdrv_init();
        recording_driver_register();
        testcow_register();
    }
    void SetUp() override { recording_reset_config(); }

    // A link from the test to bs holding perm; takes over one reference.
    static BlockChild *
    link(BlockNode *bs, uint64_t perm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
         uint64_t shared = BLK_PERM_ALL)
    {
        return bdrv_root_attach_child(bs, "test", &test_parent_role, perm, shared, nullptr,
                                      &error_abort);
    }
    static void unlink_child(BlockChild *c) { bdrv_root_unref_child(c); }

    // Flat options from JSON text, as an open takes them.
    static ZDict *opts(const char *json)
    {
        ZDict *d = zobject_to<ZDict>(zobject_from_json(json, &error_abort));
        zdict_flatten(d);
        return d;
    }
    // The error of an open that must fail.
    static std::string open_error(const char *filename, ZDict *options, int flags = 0)
    {
        Error *err = nullptr;
        BlockNode *bs = bdrv_open(filename, nullptr, options, flags, &err);
        EXPECT_EQ(bs, nullptr);
        bdrv_unref(bs);
        return take_error(err);
    }
};
