// Machine-protocol events: delivery to negotiated sessions only, and the
// one-second throttling of the noisy events, stepped on the virtual clock
// of the test accelerator (the event clock under ztest).
//
// Three monitors on capture devices: "negotiated" past zmp_capabilities,
// "greeted" still negotiating, and a human one.  The test thread is the
// main loop's and holds the big lock.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "chardev/capture-chardev.h"
#include "hw/boards.h"
#include "monitor/monitor-internal.h"
#include "sysemu/accel.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/ztest.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zapi-gen/zapi-events-char.h"
#include "zapi-gen/zapi-events-migration.h"
#include "zapi-gen/zapi-events-misc.h"
#include "zapi-gen/zapi-events-run-state.h"
#include "zapi/util.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"

namespace {

constexpr int64_t kMs = 1000000;

// Equal JSON values, whatever the order of their members.
bool same_json(const std::string &a, const std::string &b)
{
    if (a.empty() || b.empty()) {
        return a == b;
    }
    ZObject *x = zobject_from_json(a.c_str(), &error_abort);
    ZObject *y = zobject_from_json(b.c_str(), &error_abort);
    bool same = zobject_is_equal(x, y);
    zobject_unref(x);
    zobject_unref(y);
    return same;
}

struct Event {
    std::string name;
    std::string data; // the data member as JSON, "" when absent
    bool operator==(const Event &o) const { return name == o.name && same_json(data, o.data); }
};

using Events = std::vector<Event>;

std::ostream &operator<<(std::ostream &os, const Event &e)
{
    return os << e.name << " " << e.data;
}

// Every JSON line the device received since the last call, as events
// (anything else is reported as its own text).
std::vector<Event> take_events(CaptureChardev *c)
{
    std::vector<Event> out;
    std::string text = capture_text(c);
    capture_clear(c);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "an unfinished line: " << text.substr(pos);
        if (end == std::string::npos) {
            break;
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        ZObject *obj = zobject_from_json(line.c_str(), &error_abort);
        ZDict *dict = const_cast<ZDict *>(zobject_to<ZDict>(obj));
        const char *name = dict ? zdict_get_try_str(dict, "event") : nullptr;
        if (!name) {
            out.push_back({line, ""});
        } else {
            ZObject *data = zdict_get(dict, "data");
            std::string data_text;
            if (data) {
                ZString *s = zobject_to_json(data);
                data_text = zstring_get_str(s);
                zobject_unref(s);
            }
            out.push_back({name, data_text});
        }
        zobject_unref(obj);
    }
    return out;
}

struct Monitors {
    // The machine whose accelerator is the test accelerator.
    Machine *machine;
    CaptureChardev *negotiated;
    CaptureChardev *greeted;
    CaptureChardev *human;
};

// Main-loop passes until pred holds; false after five seconds.
template <typename Pred> bool pump_until(Pred pred)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        main_loop_wait(true);
    }
    return true;
}

// Once per process: the main loop, the test accelerator, the monitor's
// globals (which pick the event clock) and the three monitors.
Monitors &monitors()
{
    static Monitors *m = [] {
        register_chardev_test_types();
        EXPECT_EQ(zyva_init_main_loop(&error_abort), 0);
        zyva_mutex_lock_iothread();
        auto *machine = g_new0(Machine, 1);
        AccelClass *ac = accel_find("ztest");
        EXPECT_NE(ac, nullptr);
        EXPECT_EQ(accel_init_machine(ac, machine), 0);
        EXPECT_TRUE(ztest_enabled());
        zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
        monitor_init_globals();

        auto *ms = new Monitors{machine, capture_new("negotiated"), capture_new("greeted"),
                                capture_new("human")};
        for (CaptureChardev *c : {ms->negotiated, ms->greeted}) {
            EXPECT_TRUE(monitor_init(CHARDEV(c), MONITOR_USE_CONTROL, &error_abort));
            EXPECT_EQ(capture_text(c).rfind("{\"ZMP\": ", 0), 0u) << capture_text(c);
            capture_clear(c);
        }
        EXPECT_TRUE(monitor_init(CHARDEV(ms->human), MONITOR_USE_READLINE, &error_abort));
        capture_clear(ms->human);
        const char req[] = "{\"execute\": \"zmp_capabilities\"}";
        zyva_chr_be_write(CHARDEV(ms->negotiated), reinterpret_cast<const uint8_t *>(req),
                          int(strlen(req)));
        EXPECT_TRUE(pump_until([&] { return !capture_text(ms->negotiated).empty(); }));
        EXPECT_EQ(capture_text(ms->negotiated), "{\"return\": {}}\r\n");
        capture_clear(ms->negotiated);
        zyva_mutex_unlock_iothread();
        return ms;
    }();
    return *m;
}

class MonitorEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_ = &monitors();
        zyva_mutex_lock_iothread();
        start_ = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    }
    void TearDown() override
    {
        // Two quiet periods end every throttling this test began.
        warp(3000);
        take_events(m_->negotiated);
        EXPECT_EQ(take_events(m_->greeted), Events());
        EXPECT_EQ(capture_text(m_->human), "");
        zyva_mutex_unlock_iothread();
    }

    // Moves the event clock to ms milliseconds after the test began,
    // running the timers that fall due on the way.
    void warp(int64_t ms) { ztest_clock_warp(start_ + ms * kMs); }

    std::vector<Event> got() { return take_events(m_->negotiated); }

    Monitors *m_ = nullptr;
    int64_t start_ = 0;
};

TEST_F(MonitorEvents, UnthrottledEventsGoAtOnceEveryTime)
{
    zapi_event_send_stop(&error_abort);
    zapi_event_send_stop(&error_abort);
    EXPECT_EQ(got(), (Events{{"STOP", ""}, {"STOP", ""}}));
}

// A client follows a migration by every state change and every pass: a
// burst within one instant goes whole and in order, none merged with the
// one before.
TEST_F(MonitorEvents, MigrationStatesAndPassesAreNeverMerged)
{
    const MigrationStatus states[] = {MIGRATION_STATUS_SETUP, MIGRATION_STATUS_ACTIVE,
                                      MIGRATION_STATUS_POSTCOPY_ACTIVE,
                                      MIGRATION_STATUS_COMPLETED, MIGRATION_STATUS_SETUP};
    Events want;
    int64_t pass = 0;
    for (MigrationStatus st : states) {
        zapi_event_send_migration(st, &error_abort);
        zapi_event_send_migration_pass(++pass, &error_abort);
        want.push_back({"MIGRATION", std::string("{\"status\": \"") +
                                         zapi_enum_lookup(&MigrationStatus_lookup, st) + "\"}"});
        want.push_back({"MIGRATION_PASS", "{\"pass\": " + std::to_string(pass) + "}"});
    }
    EXPECT_EQ(got(), want);
    // Nothing was held back for the end of a period either.
    warp(2000);
    EXPECT_EQ(got(), Events());
}

TEST_F(MonitorEvents, ABurstOfRtcChangesSendsTheFirstAndThenTheLastEachSecond)
{
    zapi_event_send_rtc_change(1, &error_abort);
    EXPECT_EQ(got(), (Events{{"RTC_CHANGE", "{\"offset\": 1}"}}));
    warp(100);
    zapi_event_send_rtc_change(2, &error_abort);
    warp(200);
    zapi_event_send_rtc_change(3, &error_abort);
    warp(999);
    EXPECT_EQ(got(), Events());
    warp(1000);
    EXPECT_EQ(got(), (Events{{"RTC_CHANGE", "{\"offset\": 3}"}}));
    // That second passes without an event and ends the throttling...
    warp(2000);
    EXPECT_EQ(got(), Events());
    // ...so the next one goes at once.
    zapi_event_send_rtc_change(4, &error_abort);
    EXPECT_EQ(got(), (Events{{"RTC_CHANGE", "{\"offset\": 4}"}}));
    // Others throttled beside it are not held by it.
    zapi_event_send_stop(&error_abort);
    EXPECT_EQ(got(), (Events{{"STOP", ""}}));
}

TEST_F(MonitorEvents, SerialPortChangesAreThrottledPerPort)
{
    zapi_event_send_vserport_change("a", true, &error_abort);
    zapi_event_send_vserport_change("b", true, &error_abort);
    zapi_event_send_vserport_change("a", false, &error_abort);
    zapi_event_send_vserport_change("b", false, &error_abort);
    EXPECT_EQ(got(), (Events{{"VSERPORT_CHANGE", "{\"id\": \"a\", \"open\": true}"},
                             {"VSERPORT_CHANGE", "{\"id\": \"b\", \"open\": true}"}}));
    warp(1000);
    Events held = got();
    ASSERT_EQ(held.size(), 2u);
    // Both periods end on the same tick; their order is the timers'.
    const Event a = {"VSERPORT_CHANGE", "{\"id\": \"a\", \"open\": false}"};
    const Event b = {"VSERPORT_CHANGE", "{\"id\": \"b\", \"open\": false}"};
    EXPECT_TRUE((held[0] == a && held[1] == b) || (held[0] == b && held[1] == a))
        << ::testing::PrintToString(held);
}

} // namespace
