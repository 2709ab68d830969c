// The I2C bus core against fake slaves that log what they are told.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/i2c/i2c.h"
#include "i2c-fixture.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"

namespace {

#define TYPE_FAKE_SLAVE "i2c-fake-slave"
#define TYPE_MUTE_SLAVE "i2c-mute-slave"

// Shared by the fakes of every test, since the callbacks get no test pointer. SetUp empties it and
// take() drains it, so a check sees only what happened since the last of these.
std::vector<std::string> events;

struct FakeSlave {
    // Has to stay the first member: FAKE_SLAVE turns the object pointer itself into a FakeSlave
    // pointer.
    I2CSlave i2c;
    // The event refused with refuse_value, or -1.
    int refuse_event;
    int refuse_value;
    // send answers this (0: acknowledge).
    int send_result;
    // recv answers this.
    int recv_value;
};

#define FAKE_SLAVE(obj) OBJECT_CHECK(FakeSlave, (obj), TYPE_FAKE_SLAVE)

// Two hex digits of the slave's current address, which prefix each logged event: 0x20 gives "20".
std::string tag(I2CSlave *s)
{
    char buf[8];
    snprintf(buf, sizeof(buf), "%02x", s->address);
    return buf;
}

// Logs the event before deciding on the answer, so a refused start still shows up in the log. With
// refuse_event set to I2C_EVENT_START_RECV and refuse_value to 3, a read start logs "10:recv" and
// answers 3.
int fake_event(I2CSlave *s, I2CEvent event)
{
    // Indexed by the I2CEvent value, so the order must match that enumeration.
    static const char *const names[] = {"recv", "send", "finish", "nack"};
    events.push_back(tag(s) + ":" + names[event]);
    FakeSlave *f = FAKE_SLAVE(s);
    return f->refuse_event == int(event) ? f->refuse_value : 0;
}

// A byte 0x33 sent to address 0x20 is logged as "20<33", whether or not send_result then refuses
// it.
int fake_send(I2CSlave *s, uint8_t data)
{
    char buf[8];
    snprintf(buf, sizeof(buf), "<%02x", data);
    events.push_back(tag(s) + buf);
    return FAKE_SLAVE(s)->send_result;
}

int fake_recv(I2CSlave *s)
{
    events.push_back(tag(s) + ">");
    return FAKE_SLAVE(s)->recv_value;
}

void fake_instance_init(Object *obj)
{
    FakeSlave *f = FAKE_SLAVE(obj);
    // -1 equals no event, whereas 0 would select "recv", the first name. send_result and
    // refuse_value are not set here; the tests count on them starting at zero.
    f->refuse_event = -1;
    f->recv_value = 0x5a;
}

// Only the embedded I2CSlave is saved. The refusal settings and canned answers are not, so a load
// leaves them as the test set them.
const VMStateField fake_fields[] = {
    VMSTATE_I2C_SLAVE(i2c, FakeSlave),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_fake = {
    .name = "i2c-fake-slave",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = fake_fields,
};

void fake_class_init(ObjectClass *klass, void *data)
{
    I2CSlaveClass *k = I2C_SLAVE_CLASS(klass);
    k->event = fake_event;
    k->send = fake_send;
    k->recv = fake_recv;
}

// No operation at all.
const TypeRegistration fake_types[] = {
    {
        .name = TYPE_FAKE_SLAVE,
        .parent = TYPE_I2C_SLAVE,
        .instance_size = sizeof(FakeSlave),
        .instance_init = fake_instance_init,
        .class_init = fake_class_init,
    },
    {
        .name = TYPE_MUTE_SLAVE,
        .parent = TYPE_I2C_SLAVE,
        .instance_size = sizeof(I2CSlave),
    },
};

void fake_register()
{
    // Runs when i2c_test_init calls module_call_init, which has to happen before a test creates a
    // slave.
    type_register_static_array(fake_types, ARRAY_SIZE(fake_types));
}
type_init(fake_register)

    class I2CTest : public I2CBoardTest {
protected:
    void SetUp() override
    {
        // The base class comes first because it makes the board and bus that add() needs.
        I2CBoardTest::SetUp();
        events.clear();
    }
    // Each new slave goes to the front of the bus's child list, so the last one added is first in
    // child order.
    FakeSlave *add(uint8_t address)
    {
        Device *dev = create(TYPE_FAKE_SLAVE, address);
        // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that has a
        // result.
        EXPECT_EQ(realize(dev), "");
        return FAKE_SLAVE(dev);
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    // Saves the bus and the slaves a and b in the middle of the open
    // transfer, ends the transfer, forgets its events and loads all three.
    void save_end_and_reload(FakeSlave *a, FakeSlave *b)
    {
        std::vector<uint8_t> bus_bytes, a_bytes, b_bytes;
        // All three saves come before the end of the transfer, as the bus bytes must still name
        // the open address.
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_i2c_bus, bus_, &bus_bytes), 0);
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_fake, a, &a_bytes), 0);
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_fake, b, &b_bytes), 0);
        i2c_end_transfer(bus_);
        take();

        // The bus is loaded first, so that its saved address is in place when the slaves load and
        // rejoin the transfer.
        ASSERT_EQ(vmstate_load_from_bytes(&vmstate_i2c_bus, bus_, bus_bytes), 0);
        ASSERT_EQ(vmstate_load_from_bytes(&vmstate_fake, a, a_bytes), 0);
        ASSERT_EQ(vmstate_load_from_bytes(&vmstate_fake, b, b_bytes), 0);
    }
};

using Log = std::vector<std::string>;

TEST_F(I2CTest, SlaveTypeSettings)
{
    DeviceClass *dc = DEVICE_CLASS(object_class_by_name(TYPE_I2C_SLAVE));
    EXPECT_EQ(dc->categories, 1ul << DEVICE_CATEGORY_MISC);
    EXPECT_STREQ(dc->bus_type, TYPE_I2C_BUS);
    // The base type brings no saved state of its own; a device embeds it through
    // VMSTATE_I2C_SLAVE, as fake_fields does.
    EXPECT_EQ(dc->vmsd, nullptr);
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name(TYPE_I2C_SLAVE)));
}

TEST_F(I2CTest, StartToAnEmptyAddressAnswersOneAndDeliversNothing)
{
    add(0x10);
    // The last argument is the direction: 0 starts a send, 1 a receive.
    EXPECT_EQ(i2c_start_transfer(bus_, 0x11, 0), 1);
    EXPECT_FALSE(i2c_bus_is_busy(bus_));
    EXPECT_EQ(take(), Log{});
}

TEST_F(I2CTest, WriteThenRepeatedStartReadThenStop)
{
    add(0x10);
    add(0x20);
    ASSERT_EQ(i2c_start_transfer(bus_, 0x20, 0), 0);
    EXPECT_TRUE(i2c_bus_is_busy(bus_));
    EXPECT_EQ(i2c_send_byte(bus_, 0x33), 0);
    // A different address in a repeated start is not looked at.
    EXPECT_EQ(i2c_start_transfer(bus_, 0x10, 1), 0);
    EXPECT_EQ(i2c_receive_byte(bus_), 0x5a);
    i2c_nack(bus_);
    i2c_end_transfer(bus_);
    EXPECT_FALSE(i2c_bus_is_busy(bus_));
    // The repeated start sends no "finish" between the two directions; it comes once, at the stop.
    EXPECT_EQ(take(), (Log{"20:send", "20<33", "20:recv", "20>", "20:nack", "20:finish"}));
}

TEST_F(I2CTest, OnlyTheFirstSlaveInChildOrderAnswersASharedAddress)
{
    add(0x10);
    add(0x10);
    I2CSlave *first = I2C_SLAVE(BUS(bus_)->children.first->child);
    ASSERT_EQ(i2c_start_transfer(bus_, 0x10, 0), 0);
    ASSERT_NE(bus_->current_targets.first, nullptr);
    // Both slaves log the same tag, so only the pointer tells which one was chosen.
    EXPECT_EQ(bus_->current_targets.first->elt, first);
    EXPECT_EQ(bus_->current_targets.first->next.next, nullptr);
    EXPECT_EQ(take(), Log{"10:send"});
}

TEST_F(I2CTest, BroadcastAddressesEverySlaveAndCannotRead)
{
    FakeSlave *a = add(0x10);
    add(0x20);
    add(0x30);
    // A refusal during a broadcast does not stop the start.
    a->refuse_event = I2C_EVENT_START_SEND;
    a->refuse_value = 7;
    ASSERT_EQ(i2c_start_transfer(bus_, 0, 0), 0);
    // One start event per slave, the refusing one included; only the number is checked, not the
    // order.
    EXPECT_EQ(take().size(), 3u);
    EXPECT_EQ(i2c_receive_byte(bus_), -1);
    EXPECT_EQ(take(), Log{});
    i2c_end_transfer(bus_);
    EXPECT_EQ(take().size(), 3u);
    EXPECT_FALSE(bus_->broadcast);
}

TEST_F(I2CTest, BytesWithNoTransferOpen)
{
    add(0x10);
    // With no target there is nobody to refuse the byte, so sending succeeds, while a receive has
    // no source and fails.
    EXPECT_EQ(i2c_send_byte(bus_, 1), 0);
    EXPECT_EQ(i2c_receive_byte(bus_), -1);
    EXPECT_EQ(take(), Log{});
}

TEST_F(I2CTest, ARefusedByteStopsDeliveryToTheTargetsAfterIt)
{
    add(0x10);
    add(0x20);
    add(0x30);
    ASSERT_EQ(i2c_start_transfer(bus_, 0, 0), 0);
    I2CNode *first = bus_->current_targets.first;
    // Taken from the target list itself, so the test does not depend on the order in which a
    // broadcast collects its slaves.
    I2CSlave *second = first->next.next->elt;
    FAKE_SLAVE(second)->send_result = 1;
    take();
    // The slave's own answer of 1 is not passed on: a refused byte gives -1.
    EXPECT_EQ(i2c_send_byte(bus_, 0x44), -1);
    EXPECT_EQ(take(), (Log{tag(first->elt) + "<44", tag(second) + "<44"}));
}

TEST_F(I2CTest, ASlaveWithoutSendFailsTheByteAndStopsLaterTargets)
{
    add(0x10);
    EXPECT_EQ(realize(create(TYPE_MUTE_SLAVE, 0x20)), "");
    // The mute slave was added last, so it is first in child order and, in
    // a broadcast, last in the target list.
    ASSERT_EQ(i2c_start_transfer(bus_, 0, 0), 0);
    take();
    EXPECT_EQ(i2c_send_byte(bus_, 0x44), -1);
    EXPECT_EQ(take(), Log{"10<44"});
    i2c_end_transfer(bus_);

    // Alone, it refuses reads and takes no byte.
    ASSERT_EQ(i2c_start_transfer(bus_, 0x20, 1), 0);
    EXPECT_EQ(i2c_receive_byte(bus_), -1);
    i2c_end_transfer(bus_);
}

TEST_F(I2CTest, ReceiveAnswersAreFailuresOrTruncatedBytes)
{
    FakeSlave *s = add(0x10);
    ASSERT_EQ(i2c_start_transfer(bus_, 0x10, 1), 0);
    s->recv_value = -5;
    // A negative answer reaches the caller unchanged, while others keep their low eight bits:
    // 0x1ab becomes 0xab.
    EXPECT_EQ(i2c_receive_byte(bus_), -5);
    s->recv_value = 0x1ab;
    EXPECT_EQ(i2c_receive_byte(bus_), 0xab);
    i2c_end_transfer(bus_);
}

TEST_F(I2CTest, ARefusedStartEndsTheTransferItOpened)
{
    FakeSlave *s = add(0x10);
    s->refuse_event = I2C_EVENT_START_RECV;
    s->refuse_value = 3;
    // The caller gets the slave's own value, and the slave gets a "finish" although it refused the
    // start.
    EXPECT_EQ(i2c_start_transfer(bus_, 0x10, 1), 3);
    EXPECT_FALSE(i2c_bus_is_busy(bus_));
    EXPECT_EQ(take(), (Log{"10:recv", "10:finish"}));

    // A refused repeated start leaves the transfer open.
    ASSERT_EQ(i2c_start_transfer(bus_, 0x10, 0), 0);
    EXPECT_EQ(i2c_start_transfer(bus_, 0x10, 1), 3);
    EXPECT_TRUE(i2c_bus_is_busy(bus_));
    EXPECT_EQ(take(), (Log{"10:send", "10:recv"}));
    i2c_end_transfer(bus_);
}

TEST_F(I2CTest, SavedAddressFollowsTheOpenTransfer)
{
    add(0x10);
    struct Case {
        uint8_t start;
        uint8_t saved;
    };
    // A start of 0xff marks the case with no transfer, which skips the start and saves 0xff. A
    // broadcast saves 0, so the idle bus needs a different value.
    for (Case c : {Case{0xff, 0xff}, Case{0x10, 0x10}, Case{0, 0}}) {
        if (c.start != 0xff) {
            ASSERT_EQ(i2c_start_transfer(bus_, c.start, 0), 0);
        }
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_i2c_bus, bus_, &bytes), 0);
        EXPECT_EQ(bytes, std::vector<uint8_t>{c.saved}) << int(c.start);
        i2c_end_transfer(bus_);
    }
}

TEST_F(I2CTest, LoadingDuringABroadcastReattachesEverySavedSlave)
{
    FakeSlave *a = add(0x10);
    FakeSlave *b = add(0x20);
    ASSERT_EQ(i2c_start_transfer(bus_, 0, 0), 0);
    // An ASSERT inside the helper leaves only the helper, so the caller has to check for it and
    // stop.
    ASSERT_NO_FATAL_FAILURE(save_end_and_reload(a, b));
    EXPECT_TRUE(i2c_bus_is_busy(bus_));
    EXPECT_EQ(i2c_send_byte(bus_, 0x66), 0);
    // The order follows the loads, not the original start: a broadcast puts 10 before 20, but
    // loading a and then b puts 20 in front.
    EXPECT_EQ(take(), (Log{"20<66", "10<66"}));
    i2c_end_transfer(bus_);
}

TEST_F(I2CTest, LoadingReattachesOnlyTheAddressedSlave)
{
    FakeSlave *a = add(0x10);
    FakeSlave *b = add(0x20);
    ASSERT_EQ(i2c_start_transfer(bus_, 0x20, 0), 0);
    ASSERT_NO_FATAL_FAILURE(save_end_and_reload(a, b));
    EXPECT_EQ(i2c_send_byte(bus_, 0x66), 0);
    // Had the load attached the other slave as well, "10<66" would be in the log too.
    EXPECT_EQ(take(), Log{"20<66"});
    i2c_end_transfer(bus_);
}

TEST_F(I2CTest, EachBusRegistersItsStateUntilItGoes)
{
    EXPECT_EQ(vmstate_registration_count(&vmstate_i2c_bus, bus_), 1);
    I2CBus *second = i2c_init_bus(board_, "i2c-second");
    EXPECT_EQ(vmstate_registration_count(&vmstate_i2c_bus, second), 1);
    // Both buses share one description, so the instance id is what tells their saved states apart.
    EXPECT_NE(vmstate_registration_instance_id(&vmstate_i2c_bus, second),
              vmstate_registration_instance_id(&vmstate_i2c_bus, bus_));
    object_unparent(OBJECT(second));
    EXPECT_EQ(vmstate_registration_count(&vmstate_i2c_bus, second), 0);
}

TEST_F(I2CTest, CreateSetsTheAddressAndRealizes)
{
    Device *dev = i2c_slave_create(bus_, TYPE_FAKE_SLAVE, 0x42);
    EXPECT_TRUE(dev->realized);
    EXPECT_EQ(I2C_SLAVE(dev)->address, 0x42);
    // A start matches the current address, so a change after realize takes effect at once.
    i2c_slave_set_address(I2C_SLAVE(dev), 0x43);
    EXPECT_EQ(i2c_start_transfer(bus_, 0x43, 0), 0);
    i2c_end_transfer(bus_);
}

} // namespace
