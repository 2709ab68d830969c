// Balloon front end: the single registration slot, the "balloon" and
// "query-balloon" commands with and without a device, and the inhibit flag.
#include "util/osdep.h"
#include "sysemu/balloon.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../util/trace-capture.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-commands.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zapi/zmp/dispatch.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

using testing::HasSubstr;

namespace {

// A stand-in balloon device: records the targets it is sent and reports a
// fixed size.
struct FakeBalloon {
    // Targets are kept in the order of arrival. The command takes a signed target and the callback
    // an unsigned one, so tests compare against the unsigned form.
    std::vector<uint64_t> targets;
    int64_t actual = 0;
    int stat_calls = 0;
};

void fake_event(void *opaque, uint64_t target)
{
    static_cast<FakeBalloon *>(opaque)->targets.push_back(target);
}

void fake_stat(void *opaque, BalloonInfo *info)
{
    auto *dev = static_cast<FakeBalloon *>(opaque);
    // This runs before the assignment below, which would hide whatever the caller had left in the
    // record.
    EXPECT_EQ(info->actual, 0) << "the record arrives zeroed";
    dev->stat_calls++;
    info->actual = dev->actual;
}

// Leaves the slot empty whatever a test registered.
class Balloon : public testing::Test {
protected:
    void TearDown() override
    {
        // Removal goes by the opaque pointer and ignores one that is not registered, so both
        // devices can be tried. The slot must be empty before the fixture dies, or it would keep a
        // pointer to a destroyed device.
        balloon_handler_remove(&dev);
        balloon_handler_remove(&other);
        balloon_inhibit(false);
    }

    FakeBalloon dev, other;
};

// Takes ownership of err and frees it. The caller's pointer dangles afterwards, so it has to be
// set to null before it is passed to another command.
void expect_error(Error *err, ErrorClass cls, const char *msg)
{
    // A failed ASSERT returns from this helper only, which keeps the lines below from reading a
    // null error; the calling test goes on.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), cls);
    EXPECT_STREQ(error_get_message(err), msg);
    error_free(err);
}

TEST_F(Balloon, CommandsFailWithoutADevice)
{
    Error *err = nullptr;
    EXPECT_FALSE(have_balloon(&err));
    expect_error(err, ERROR_CLASS_DEVICE_NOT_ACTIVE, "No balloon device has been activated");

    err = nullptr;
    EXPECT_EQ(zmp_query_balloon(&err), nullptr);
    expect_error(err, ERROR_CLASS_DEVICE_NOT_ACTIVE, "No balloon device has been activated");

    // Without a device even an invalid target reports the missing device.
    for (int64_t target : {INT64_C(0), INT64_C(1) << 30}) {
        err = nullptr;
        zmp_balloon(target, &err);
        expect_error(err, ERROR_CLASS_DEVICE_NOT_ACTIVE, "No balloon device has been activated");
    }
}

TEST_F(Balloon, RequestReachesTheDevice)
{
    ASSERT_EQ(balloon_handler_add(fake_event, fake_stat, &dev), 0);
    EXPECT_TRUE(have_balloon(&error_abort));
    zmp_balloon(INT64_C(512) << 20, &error_abort);
    zmp_balloon(1, &error_abort);
    // The largest signed value must reach the device unchanged, and the 1 before it shows that
    // small targets are not rounded or raised to a minimum.
    zmp_balloon(INT64_MAX, &error_abort);
    EXPECT_EQ(dev.targets, (std::vector<uint64_t>{uint64_t(512) << 20, 1, uint64_t(INT64_MAX)}));
}

TEST_F(Balloon, TargetMustBePositive)
{
    ASSERT_EQ(balloon_handler_add(fake_event, fake_stat, &dev), 0);
    // Zero is the boundary case. INT64_MIN converted to unsigned would be 2^63, a plausible size,
    // so the sign has to be tested before the conversion.
    for (int64_t target : {INT64_C(0), INT64_C(-1), INT64_MIN}) {
        Error *err = nullptr;
        zmp_balloon(target, &err);
        expect_error(err, ERROR_CLASS_GENERIC_ERROR, "Parameter 'target' expects a size");
    }
    EXPECT_TRUE(dev.targets.empty());
}

TEST_F(Balloon, QueryReturnsWhatTheDeviceFillsIn)
{
    // 3 << 30 is 3221225472, above the signed 32-bit maximum of 2147483647, so a size narrowed on
    // the way would not compare equal.
    dev.actual = INT64_C(3) << 30;
    ASSERT_EQ(balloon_handler_add(fake_event, fake_stat, &dev), 0);
    BalloonInfo *info = zmp_query_balloon(&error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->actual, INT64_C(3) << 30);
    EXPECT_EQ(dev.stat_calls, 1);
    zapi_free_BalloonInfo(info);
}

TEST_F(Balloon, OnlyOneDeviceCanRegister)
{
    ASSERT_EQ(balloon_handler_add(fake_event, fake_stat, &dev), 0);
    EXPECT_EQ(balloon_handler_add(fake_event, fake_stat, &other), -1);
    zmp_balloon(4096, &error_abort);
    EXPECT_EQ(dev.targets.size(), 1u);
    EXPECT_TRUE(other.targets.empty());
}

TEST_F(Balloon, RemovalWithAnotherOpaqueChangesNothing)
{
    ASSERT_EQ(balloon_handler_add(fake_event, fake_stat, &dev), 0);
    // Both fakes share the same two callbacks, so only the opaque pointer can tell this removal
    // from a matching one.
    balloon_handler_remove(&other);
    EXPECT_TRUE(have_balloon(&error_abort));
    EXPECT_EQ(balloon_handler_add(fake_event, fake_stat, &other), -1);

    balloon_handler_remove(&dev);
    EXPECT_FALSE(have_balloon(nullptr));
    // The slot is free again.
    EXPECT_EQ(balloon_handler_add(fake_event, fake_stat, &other), 0);
    zmp_balloon(8192, &error_abort);
    EXPECT_EQ(other.targets, std::vector<uint64_t>{8192});
}

TEST_F(Balloon, RequestIsTracedWithTheLow32BitsOfTheTarget)
{
    ASSERT_EQ(balloon_handler_add(fake_event, fake_stat, &dev), 0);
    TraceCapture trace({"balloon_event"});
    // The target is 5 * 4294967296 + 1234 = 21474837714; its low 32 bits are 1234, the number the
    // trace line shows.
    zmp_balloon((INT64_C(5) << 32) + 1234, &error_abort);
    std::string log = trace.stop();
    char want[64];
    // The newline ends the number, so a longer one that merely starts with 1234 does not match.
    snprintf(want, sizeof(want), ":balloon_event opaque %p addr 1234\n", (void *)&dev);
    EXPECT_THAT(log, HasSubstr(want));
}

// The commands as a client of the machine protocol sees them.
class BalloonCommands : public Balloon {
protected:
    void SetUp() override { zmp_register_commands(&cmds_); }
    void TearDown() override
    {
        // Each pass removes the current head by name, so the loop ends once the list is empty.
        while (cmds_.first) {
            zmp_unregister_command(&cmds_, cmds_.first->name);
        }
        Balloon::TearDown();
    }

    std::string reply_of(const char *request)
    {
        ZObject *req = zobject_from_json(request, &error_abort);
        ZDict *reply = zmp_dispatch(&cmds_, req);
        zobject_unref(req);
        ZString *text = zobject_to_json(reply);
        // The text is copied into a std::string because the characters belong to the ZString,
        // which is released on the next line.
        std::string out = zstring_get_str(text);
        zobject_unref(text);
        zobject_unref(reply);
        return out;
    }

    ZmpCommandList cmds_ = {};
};

TEST_F(BalloonCommands, RepliesCarryTheClassAndMessage)
{
    EXPECT_EQ(
        reply_of("{'execute': 'query-balloon'}"),
        R"({"error": {"class": "DeviceNotActive", "desc": "No balloon device has been activated"}})");
    EXPECT_EQ(
        reply_of("{'execute': 'balloon', 'arguments': {'value': 1048576}}"),
        R"({"error": {"class": "DeviceNotActive", "desc": "No balloon device has been activated"}})");

    dev.actual = 1073741824;
    ASSERT_EQ(balloon_handler_add(fake_event, fake_stat, &dev), 0);
    EXPECT_EQ(reply_of("{'execute': 'query-balloon'}"), R"({"return": {"actual": 1073741824}})");
    EXPECT_EQ(
        reply_of("{'execute': 'balloon', 'arguments': {'value': 0}}"),
        R"({"error": {"class": "GenericError", "desc": "Parameter 'target' expects a size"}})");
    EXPECT_EQ(reply_of("{'execute': 'balloon', 'arguments': {'value': 1048576}}"),
              R"({"return": {}})");
    // Only the accepted request arrives: the one sent before registration and the one with value 0
    // left no entry.
    EXPECT_EQ(dev.targets, std::vector<uint64_t>{1048576});
}

TEST_F(Balloon, InhibitFlagStartsClearAndFollowsTheLastSetting)
{
    // The flag outlives a single test, so this relies on the fixture clearing it in TearDown.
    EXPECT_FALSE(balloon_is_inhibited());
    balloon_inhibit(true);
    EXPECT_TRUE(balloon_is_inhibited());
    // Set twice and cleared once, the flag must read false: it is a plain flag and does not count
    // its callers.
    balloon_inhibit(true);
    EXPECT_TRUE(balloon_is_inhibited());
    balloon_inhibit(false);
    EXPECT_FALSE(balloon_is_inhibited());
}

} // namespace
