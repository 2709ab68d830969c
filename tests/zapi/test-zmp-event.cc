// Machine-protocol events: the common message part and the emitter hook.
#include "util/osdep.h"

#include <sys/time.h>

#include <string>

#include <gtest/gtest.h>

#include "util/error.h"
#include "zapi/zmp-event.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

namespace {

TEST(ZmpEventTest, BuildDictHoldsNameAndWallClockTimestamp)
{
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    ZDict *dict = zmp_event_build_dict("BLOCK_IMAGE_CORRUPTED");
    gettimeofday(&after, nullptr);

    EXPECT_EQ(zdict_size(dict), 2u);
    EXPECT_STREQ(zdict_get_str(dict, "event"), "BLOCK_IMAGE_CORRUPTED");
    ZDict *ts = zdict_get_zdict(dict, "timestamp");
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(zdict_size(ts), 2u);
    int64_t seconds = zdict_get_int(ts, "seconds");
    int64_t microseconds = zdict_get_int(ts, "microseconds");
    EXPECT_GE(microseconds, 0);
    EXPECT_LT(microseconds, 1000000);
    // The host's wall clock, read by the C library, brackets the stamp.
    int64_t stamp = seconds * 1000000 + microseconds;
    EXPECT_GE(stamp, int64_t{before.tv_sec} * 1000000 + before.tv_usec);
    EXPECT_LE(stamp, int64_t{after.tv_sec} * 1000000 + after.tv_usec);

    // On the wire: timestamp, then event; seconds before microseconds.
    ZString *json = zobject_to_json(dict);
    std::string text = zstring_get_str(json);
    zobject_unref(json);
    std::string want = "{\"timestamp\": {\"seconds\": " + std::to_string(seconds) +
                       ", \"microseconds\": " + std::to_string(microseconds) +
                       "}, \"event\": \"BLOCK_IMAGE_CORRUPTED\"}";
    EXPECT_EQ(text, want);
    zobject_unref(dict);
}

int emitted_event = -1;
std::string emitted_name;

void record_event(int event, ZDict *dict, Error **errp)
{
    emitted_event = event;
    emitted_name = zdict_get_str(dict, "event");
}

TEST(ZmpEventTest, EmitterIsStoredAndReturned)
{
    EXPECT_EQ(zmp_event_get_emitter(), nullptr);
    zmp_event_set_emitter(record_event);
    ASSERT_EQ(zmp_event_get_emitter(), record_event);

    // What a generated event function does with it.
    ZDict *dict = zmp_event_build_dict("SHUTDOWN");
    zmp_event_get_emitter()(7, dict, &error_abort);
    zobject_unref(dict);
    EXPECT_EQ(emitted_event, 7);
    EXPECT_EQ(emitted_name, "SHUTDOWN");

    zmp_event_set_emitter(nullptr);
    EXPECT_EQ(zmp_event_get_emitter(), nullptr);
}

} // namespace
