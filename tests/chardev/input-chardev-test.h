// A fixture for the devices that turn host input into serial bytes (the
// serial mouse and the tablet): the device under a recording front end,
// with the big lock held as the input layer expects.
#pragma once

#include "util/osdep.h"

#include <vector>

#include <gtest/gtest.h>

#include "frontend-recorder.h"
#include "input-events.h"
#include "locked-chardev-test.h"

class InputChardevTest : public LockedChardevTest {
public:
    using Bytes = std::vector<uint8_t>;

protected:
    InputChardevTest(const char *label, const char *type_name)
        : label_(label), type_name_(type_name)
    {
    }

    void SetUp() override
    {
        LockedChardevTest::SetUp();
        chr_ = zyva_chardev_new(label_, type_name_, nullptr, &error_abort);
        fe_.bind(chr_);
        fe_.set_handlers();
    }
    void TearDown() override
    {
        zyva_chr_fe_deinit(&fe_.fe, false);
        LockedChardevTest::TearDown();
    }

    // What the guest read since the last call.
    Bytes take()
    {
        Bytes out(fe_.in.begin(), fe_.in.end());
        fe_.in.clear();
        return out;
    }

    // One batch that moves both axes (relative or absolute), then a sync.
    void send_motion(InputEventKind kind, int64_t x, int64_t y)
    {
        send_move(kind, INPUT_AXIS_X, x);
        send_move(kind, INPUT_AXIS_Y, y);
        input_sync();
    }

    Chardev *chr_ = nullptr;
    FrontendRecorder fe_;

private:
    const char *label_;
    const char *type_name_;
};
