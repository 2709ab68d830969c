// Buses and the reset list: realize and unrealize of buses, the reset walk
// order of a device tree, the walk's early exits and the reset handlers.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/reset.h"
#include "zdev-fixture.h"

using Log = std::vector<std::string>;

namespace {

class ZbusResetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        board = zt_board_new(("zt-reset-" + std::to_string(boards++)).c_str());
        zt_log.clear();
    }

    void TearDown() override { zt_board_free(board); }

    ZtBoard board;
    static int boards;
};

int ZbusResetTest::boards;

// A owns bus B with children C and then D; D owns bus E with child F.
struct Tree {
    Device *a, *c, *d, *f;
    Bus *b, *e;
};

Tree build_tree(Bus *on)
{
    Tree t;
    t.a = zt_create(on, TYPE_ZT_DEV, "A");
    t.b = zbus_create(TYPE_ZT_BUS, t.a, "B");
    t.c = zt_create(t.b, TYPE_ZT_DEV, "C");
    t.d = zt_create(t.b, TYPE_ZT_DEV, "D");
    t.e = zbus_create(TYPE_ZT_BUS, t.d, "E");
    t.f = zt_create(t.e, TYPE_ZT_DEV, "F");
    return t;
}

TEST_F(ZbusResetTest, ResetWalkIsPostOrderNewestFirst)
{
    Tree t = build_tree(board.bus);

    zdev_reset_all(t.a);
    // Everything below a device before the device, every device on a bus
    // before the bus; children lists are newest first.
    EXPECT_EQ(zt_log,
              (Log{"reset F", "reset bus E", "reset D", "reset C", "reset bus B", "reset A"}));

    zt_log.clear();
    zbus_reset_all_fn(t.e);
    EXPECT_EQ(zt_log, (Log{"reset F", "reset bus E"}));

    zt_log.clear();
    zdev_reset_all_fn(t.c);
    EXPECT_EQ(zt_log, (Log{"reset C"}));
}

// Records each step and stops where asked.
struct WalkPlan {
    Log log;
    std::string stop_at;
    int result;
};

int pre_dev(Device *dev, void *opaque)
{
    auto *plan = static_cast<WalkPlan *>(opaque);
    std::string step = "pre " + zt_name(dev);
    plan->log.push_back(step);
    return step == plan->stop_at ? plan->result : 0;
}

int post_dev(Device *dev, void *opaque)
{
    auto *plan = static_cast<WalkPlan *>(opaque);
    std::string step = "post " + zt_name(dev);
    plan->log.push_back(step);
    return step == plan->stop_at ? plan->result : 0;
}

int pre_bus(Bus *bus, void *opaque)
{
    auto *plan = static_cast<WalkPlan *>(opaque);
    std::string step = std::string("pre ") + bus->name;
    plan->log.push_back(step);
    return step == plan->stop_at ? plan->result : 0;
}

TEST_F(ZbusResetTest, WalkStopsAtNonZeroStepsAndNegativeNestedResults)
{
    Tree t = build_tree(board.bus);
    const struct {
        const char *stop_at;
        int result;
        int returned;
        Log log;
    } cases[] = {
        {"",
         0,
         0,
         {"pre A", "pre B", "pre D", "pre E", "pre F", "post F", "post D", "pre C", "post C",
          "post A"}},
        // A pre step ends its own level at once.
        {"pre A", 5, 5, {"pre A"}},
        // A negative result of a nested walk ends every level above.
        {"pre F", -2, -2, {"pre A", "pre B", "pre D", "pre E", "pre F"}},
        // A positive one ends only the device's own walk: its siblings go
        // on.
        {"pre D", 3, 0, {"pre A", "pre B", "pre D", "pre C", "post C", "post A"}},
        {"post A",
         -1,
         -1,
         {"pre A", "pre B", "pre D", "pre E", "pre F", "post F", "post D", "pre C", "post C",
          "post A"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stop_at);
        WalkPlan plan{{}, c.stop_at, c.result};
        EXPECT_EQ(zdev_walk_children(t.a, pre_dev, pre_bus, post_dev, nullptr, &plan), c.returned);
        EXPECT_EQ(plan.log, c.log);
    }
}

TEST_F(ZbusResetTest, BusRealizeLeavesItsDevicesAloneAndUnrealizeClearsThem)
{
    Bus *bus = zbus_create(TYPE_ZT_BUS, board.root, "x");
    Device *first = zt_create(bus, TYPE_ZT_DEV, "first");
    Device *second = zt_create(bus, TYPE_ZT_DEV, "second");

    object_property_set_bool(OBJECT(bus), true, "realized", &error_abort);
    EXPECT_TRUE(bus->realized);
    EXPECT_FALSE(first->realized);
    zdev_realize_or_exit(first);
    zdev_realize_or_exit(second);
    zt_log.clear();

    // A child that cannot unrealize stops the bus's unrealize.
    ZT_DEV(first)->fail_unrealize = true;
    Error *err = nullptr;
    object_property_set_bool(OBJECT(bus), false, "realized", &err);
    EXPECT_EQ(take_error(err), "stuck");
    EXPECT_TRUE(bus->realized);
    EXPECT_EQ(zt_log, (Log{"unrealize second", "unrealize first"}));

    ZT_DEV(first)->fail_unrealize = false;
    zt_log.clear();
    object_property_set_bool(OBJECT(bus), false, "realized", &error_abort);
    EXPECT_FALSE(bus->realized);
    EXPECT_EQ(zt_log, (Log{"unrealize first", "unrealize bus x"}));
}

TEST_F(ZbusResetTest, AFreeStandingBusResetsFromTheResetList)
{
    Bus *bus = zbus_create(TYPE_ZT_BUS, nullptr, "loose");
    object_property_add_child(OBJECT(board.root), "loose", OBJECT(bus), &error_abort);
    object_unref(OBJECT(bus));
    zt_create(bus, TYPE_ZT_DEV, "on-loose");

    reset_handlers_run();
    Log seen;
    for (const auto &line : zt_log) {
        if (line == "reset on-loose" || line == "reset bus loose") {
            seen.push_back(line);
        }
    }
    EXPECT_EQ(seen, (Log{"reset on-loose", "reset bus loose"}));

    // Releasing the bus takes it off the list.
    object_unparent(OBJECT(bus));
    zt_log.clear();
    reset_handlers_run();
    for (const auto &line : zt_log) {
        EXPECT_NE(line, "reset bus loose");
    }
}

std::vector<std::string> ran;
int tag_a, tag_b;

void handler_one(void *opaque)
{
    ran.push_back(opaque == &tag_a ? "one a" : "one b");
}

void handler_two(void *opaque)
{
    ran.push_back("two");
}

void handler_self_removing(void *opaque)
{
    ran.push_back("self");
    reset_handler_unregister(handler_self_removing, opaque);
}

// Only this test's handlers; the list is process-wide.
std::vector<std::string> run_handlers()
{
    ran.clear();
    reset_handlers_run();
    return ran;
}

TEST_F(ZbusResetTest, ResetHandlersRunInRegistrationOrder)
{
    reset_handler_register(handler_one, &tag_a);
    reset_handler_register(handler_self_removing, &tag_a);
    reset_handler_register(handler_two, nullptr);
    reset_handler_register(handler_one, &tag_b);
    reset_handler_register(handler_one, &tag_a);

    EXPECT_EQ(run_handlers(), (Log{"one a", "self", "two", "one b", "one a"}));
    // The self-removing handler is gone; unregistering a pair registered
    // twice removes only its first record.
    reset_handler_unregister(handler_one, &tag_a);
    EXPECT_EQ(run_handlers(), (Log{"two", "one b", "one a"}));

    // No match: nothing happens.
    reset_handler_unregister(handler_two, &tag_a);
    reset_handler_unregister(handler_one, &tag_a);
    reset_handler_unregister(handler_one, &tag_b);
    reset_handler_unregister(handler_two, nullptr);
    EXPECT_EQ(run_handlers(), (Log{}));
}

} // namespace
