// The SMBus device state machine and the host transactions, against a fake
// SMBus device that logs the transactions it is handed.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hw/i2c/smbus.h"
#include "i2c-fixture.h"
#include "log-capture.h"
#include "util/log.h"

namespace {

#define TYPE_FAKE_SMBUS "smbus-fake"
#define TYPE_EMPTY_SMBUS "smbus-empty"

constexpr uint8_t ADDR = 0x2a;

// Shared log of the fake's operations. SMBusTest::take() reads and empties it, so each check
// covers only what happened since the last one.
std::vector<std::string> calls;

// The device state comes first, because FAKE_SMBUS() turns the object's pointer into this type
// without moving it.
struct FakeSMBus {
    SMBusDevice smbus;
    // read_data answers reply[n] when reply_len > n, else cmd + n.
    uint8_t reply[40];
    int reply_len;
};

#define FAKE_SMBUS(obj) OBJECT_CHECK(FakeSMBus, (obj), TYPE_FAKE_SMBUS)

std::string hex(int v)
{
    char buf[8];
    snprintf(buf, sizeof(buf), "%02x", v);
    return buf;
}

void fake_quick(SMBusDevice *dev, uint8_t read)
{
    calls.push_back("quick " + std::to_string(read));
}

void fake_send_byte(SMBusDevice *dev, uint8_t val)
{
    calls.push_back("send " + hex(val));
}

uint8_t fake_receive_byte(SMBusDevice *dev)
{
    calls.push_back("receive");
    return 0xa5;
}

void fake_write(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len)
{
    std::string s = "write " + hex(cmd) + " [";
    for (int i = 0; i < len; i++) {
        s += (i ? " " : "") + hex(buf[i]);
    }
    calls.push_back(s + "]");
}

// Logs the index of each byte fetched, so a test can tell how many bytes a host transaction took
// from the device and not only what it returned.
uint8_t fake_read(SMBusDevice *dev, uint8_t cmd, int n)
{
    calls.push_back("read " + hex(cmd) + " " + std::to_string(n));
    FakeSMBus *f = FAKE_SMBUS(dev);
    return n < f->reply_len ? f->reply[n] : uint8_t(cmd + n);
}

int fake_init(SMBusDevice *dev)
{
    return 0;
}

void fake_class_init(ObjectClass *klass, void *data)
{
    SMBusDeviceClass *sc = SMBUS_DEVICE_CLASS(klass);
    sc->init = fake_init;
    sc->quick_cmd = fake_quick;
    sc->send_byte = fake_send_byte;
    sc->receive_byte = fake_receive_byte;
    sc->write_data = fake_write;
    sc->read_data = fake_read;
}

// Sets init alone and leaves the five transaction operations out, which is the case
// EmptyOperationsAreNoOpsAndReadZero needs.
void empty_class_init(ObjectClass *klass, void *data)
{
    SMBUS_DEVICE_CLASS(klass)->init = fake_init;
}

const TypeRegistration fake_types[] = {
    {
        .name = TYPE_FAKE_SMBUS,
        .parent = TYPE_SMBUS_DEVICE,
        .instance_size = sizeof(FakeSMBus),
        .class_init = fake_class_init,
    },
    {
        .name = TYPE_EMPTY_SMBUS,
        .parent = TYPE_SMBUS_DEVICE,
        .instance_size = sizeof(SMBusDevice),
        .class_init = empty_class_init,
    },
};

void fake_register()
{
    type_register_static_array(fake_types, ARRAY_SIZE(fake_types));
}
type_init(fake_register)

    using Log = std::vector<std::string>;

class SMBusTest : public I2CBoardTest {
protected:
    void SetUp() override
    {
        I2CBoardTest::SetUp();
        calls.clear();
        Device *d = create(TYPE_FAKE_SMBUS, ADDR);
        // realize() reports failure as text, so an empty string means that the device came up.
        EXPECT_EQ(realize(d), "");
        dev_ = FAKE_SMBUS(d);
    }
    // Swapping with an empty vector returns the log and clears it in one step.
    Log take()
    {
        Log out;
        out.swap(calls);
        return out;
    }
    // What must hold after a finished transaction: the state machine is back in idle, no buffered
    // bytes wait for a later one, and the bus has been released.
    void expect_idle()
    {
        EXPECT_EQ(dev_->smbus.state, SMBUS_STATE_IDLE);
        EXPECT_EQ(dev_->smbus.length, 0);
        EXPECT_FALSE(i2c_bus_is_busy(bus_));
    }

    FakeSMBus *dev_ = nullptr;
};

struct HostCase {
    const char *name;
    // The address is a parameter so that the same transaction can be run against the device and
    // against the empty address next to it.
    std::function<int(I2CBus *, uint8_t)> run;
    int result;
    Log seen;
};

TEST_F(SMBusTest, HostTransactionsAndWhatTheDeviceSees)
{
    const uint8_t block[3] = {0xd0, 0xd1, 0xd2};
    // Words travel low byte first: 0xbeef is seen as "ef be", and a read of command 0x20 returns
    // 0x20 and 0x21, which make 0x2120. A block write puts its count in front of the data, so
    // three bytes arrive as four.
    const HostCase cases[] = {
        {"quick write",
         [](I2CBus *b, uint8_t a) { return smbus_quick_command(b, a, 0); },
         0,
         {"quick 0"}},
        {"quick read",
         [](I2CBus *b, uint8_t a) { return smbus_quick_command(b, a, 1); },
         0,
         {"quick 1"}},
        {"send byte",
         [](I2CBus *b, uint8_t a) { return smbus_send_byte(b, a, 0x77); },
         0,
         {"send 77"}},
        {"receive byte",
         [](I2CBus *b, uint8_t a) { return smbus_receive_byte(b, a); },
         0xa5,
         {"receive"}},
        {"write byte",
         [](I2CBus *b, uint8_t a) { return smbus_write_byte(b, a, 0x10, 0x99); },
         0,
         {"write 10 [99]"}},
        {"read byte",
         [](I2CBus *b, uint8_t a) { return smbus_read_byte(b, a, 0x10); },
         0x10,
         {"read 10 0"}},
        {"write word",
         [](I2CBus *b, uint8_t a) { return smbus_write_word(b, a, 0x20, 0xbeef); },
         0,
         {"write 20 [ef be]"}},
        {"read word",
         [](I2CBus *b, uint8_t a) { return smbus_read_word(b, a, 0x20); },
         0x2120,
         {"read 20 0", "read 20 1"}},
        {"write block",
         [&](I2CBus *b, uint8_t a) { return smbus_write_block(b, a, 0x30, block, 3); },
         0,
         {"write 30 [03 d0 d1 d2]"}},
    };
    for (const HostCase &c : cases) {
        EXPECT_EQ(c.run(bus_, ADDR), c.result) << c.name;
        // Taking the log here also leaves it empty for the run against the absent address, whose
        // own check would otherwise see these entries.
        EXPECT_EQ(take(), c.seen) << c.name;
        expect_idle();
        // Nobody at the address: -1, nothing seen, nothing left open.
        EXPECT_EQ(c.run(bus_, ADDR + 1), -1) << c.name;
        EXPECT_EQ(take(), Log{}) << c.name;
        EXPECT_FALSE(i2c_bus_is_busy(bus_));
    }
}

TEST_F(SMBusTest, BlockReadReadsTheCountAndThenTheBytes)
{
    // One count byte and three data bytes. The literal's closing null is not copied, since the
    // length is 4.
    dev_->reply_len = 4;
    memcpy(dev_->reply, "\x03\xa0\xa1\xa2", 4);
    uint8_t buf[32] = {};
    EXPECT_EQ(smbus_read_block(bus_, ADDR, 0x40, buf), 3);
    // Index 0 fetches the count and indexes 1 to 3 the data; a fifth entry would mean the host
    // read past the count.
    EXPECT_EQ(take(), (Log{"read 40 0", "read 40 1", "read 40 2", "read 40 3"}));
    EXPECT_EQ(buf[0], 0xa0);
    EXPECT_EQ(buf[2], 0xa2);
    // The count is returned, not stored: data starts at buf[0], and the byte after the third is
    // still the initial zero.
    EXPECT_EQ(buf[3], 0);
    expect_idle();

    uint8_t none[32] = {};
    EXPECT_EQ(smbus_read_block(bus_, ADDR + 1, 0x40, none), -1);
}

TEST_F(SMBusTest, BlockReadOfACountAbove32ReadsNothing)
{
    // 33 is the smallest count that does not fit the 32-byte buffer, and 0xff is the largest a
    // byte can hold.
    for (uint8_t count : {33, 0xff}) {
        dev_->reply_len = 2;
        dev_->reply[0] = count;
        // A data byte that must not be fetched: the log has to stop after index 0, and the 0x11
        // fill shows that the buffer was not written.
        dev_->reply[1] = 0xee;
        uint8_t buf[32];
        memset(buf, 0x11, sizeof(buf));
        // An oversized count gives 0, unlike the -1 for an absent device, so a caller can tell the
        // two apart.
        EXPECT_EQ(smbus_read_block(bus_, ADDR, 0x40, buf), 0);
        EXPECT_EQ(take(), Log{"read 40 0"});
        EXPECT_EQ(buf[0], 0x11);
        // The NACK and the stop still reached the device.
        expect_idle();
    }
}

TEST_F(SMBusTest, BlockWriteIsClampedTo32DataBytes)
{
    uint8_t data[40];
    for (int i = 0; i < 40; i++) {
        data[i] = uint8_t(i);
    }
    EXPECT_EQ(smbus_write_block(bus_, ADDR, 0x50, data, 40), 0);
    // 0x20 is 32: the count byte is clamped along with the data, so it matches the bytes 00 to 1f
    // that follow it.
    std::string expected = "write 50 [20";
    for (int i = 0; i < 32; i++) {
        expected += " " + hex(i);
    }
    EXPECT_EQ(take(), Log{expected + "]"});
}

TEST_F(SMBusTest, ARawWriteOf40BytesKeepsTheFirst34)
{
    ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 0), 0);
    for (int i = 0; i < 40; i++) {
        // The surplus bytes are still acknowledged with 0. They are dropped without the sender
        // being told.
        EXPECT_EQ(i2c_send_byte(bus_, uint8_t(0x80 + i)), 0) << i;
    }
    // The length stops at the buffer size of 34 although 40 bytes were sent.
    EXPECT_EQ(dev_->smbus.length, SMBUS_BUFFER_SIZE);
    // The fields after the buffer are untouched.
    EXPECT_EQ(dev_->smbus.command, 0);
    i2c_end_transfer(bus_);
    std::string expected = "write 80 [";
    // The first buffered byte, 0x80, becomes the command when the stop arrives, so the data runs
    // from index 1 to 33, that is 0x81 to 0xa1.
    for (int i = 1; i < SMBUS_BUFFER_SIZE; i++) {
        expected += (i > 1 ? " " : "") + hex(0x80 + i);
    }
    EXPECT_EQ(take(), Log{expected + "]"});
    expect_idle();
}

TEST_F(SMBusTest, ReadAfterAWriteDeliversTheWriteFirst)
{
    // One byte only sets the command.
    ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 0), 0);
    i2c_send_byte(bus_, 0x61);
    // A second start without a stop is how SMBus turns a command write into a read. With nothing
    // behind the command byte there is no data to deliver, so the log stays empty.
    ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 1), 0);
    EXPECT_EQ(take(), Log{});
    EXPECT_EQ(dev_->smbus.command, 0x61);
    EXPECT_EQ(dev_->smbus.state, SMBUS_STATE_READING);
    // The NACK has to come before the stop: ending a read after a write without it is logged as a
    // guest error, as AStopDuringAReadAfterWriteIsAGuestError shows.
    i2c_nack(bus_);
    i2c_end_transfer(bus_);

    ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 0), 0);
    i2c_send_byte(bus_, 0x62);
    i2c_send_byte(bus_, 0x01);
    i2c_send_byte(bus_, 0x02);
    ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 1), 0);
    // The buffered data reaches the device at the repeated start, before any byte is read, so the
    // read can depend on what was written.
    EXPECT_EQ(take(), Log{"write 62 [01 02]"});
    EXPECT_EQ(i2c_receive_byte(bus_), 0x62);
    i2c_nack(bus_);
    i2c_end_transfer(bus_);
    // Exactly one entry: one byte was read, and the stop did not deliver the write a second time.
    EXPECT_EQ(take(), Log{"read 62 0"});
    expect_idle();
}

// The device's own event operation, for events that no bus sequence can
// deliver in its state (a NACK while idle).
void deliver(I2CSlave *s, I2CEvent event)
{
    // Calls the class operation directly and so skips the bus, which has no current device to pass
    // an event to when no transfer is open.
    I2C_SLAVE_GET_CLASS(s)->event(s, event);
}

struct ProtocolCase {
    const char *name;
    // Gets both the bus and the device because some cases go through the bus and others use
    // deliver().
    std::function<void(I2CBus *, I2CSlave *)> run;
    const char *message;
    // State expected right after run, before the stop that returns the device to idle.
    int state;
};

// Protocol errors come from the guest: they go to the log as guest errors,
// never to the standard error stream.
TEST_F(SMBusTest, ProtocolErrorsAreGuestErrorsHeldUntilTheStop)
{
    // The numbers in the messages are the states at the time of the error: 0 is idle, 1 is
    // writing, 2 is receiving a byte and -1 is the error state. A write while receiving a byte is
    // the one case here that is logged without entering the error state.
    const ProtocolCase cases[] = {
        {"NACK in idle", [](I2CBus *b, I2CSlave *s) { deliver(s, I2C_EVENT_NACK); },
         "smbus: error: Unexpected NACK in state 0\n", SMBUS_STATE_ERROR},
        {"read after write of nothing",
         [](I2CBus *b, I2CSlave *s) {
             i2c_start_transfer(b, ADDR, 0);
             i2c_start_transfer(b, ADDR, 1);
         },
         "smbus: error: Read after write with no data\n", SMBUS_STATE_ERROR},
        {"second send start",
         [](I2CBus *b, I2CSlave *s) {
             i2c_start_transfer(b, ADDR, 0);
             i2c_start_transfer(b, ADDR, 0);
         },
         "smbus: error: Unexpected send start condition in state 1\n", SMBUS_STATE_ERROR},
        {"recv start while receiving a byte",
         [](I2CBus *b, I2CSlave *s) {
             i2c_start_transfer(b, ADDR, 1);
             i2c_start_transfer(b, ADDR, 1);
         },
         "smbus: error: Unexpected recv start condition in state 2\n", SMBUS_STATE_ERROR},
        {"write while receiving a byte",
         [](I2CBus *b, I2CSlave *s) {
             i2c_start_transfer(b, ADDR, 1);
             i2c_send_byte(b, 1);
         },
         "smbus: error: Unexpected write in state 2\n", SMBUS_STATE_RECEIVE_BYTE},
        {"read while writing",
         [](I2CBus *b, I2CSlave *s) {
             i2c_start_transfer(b, ADDR, 0);
             i2c_receive_byte(b);
         },
         "smbus: error: Unexpected read in state 1\n", SMBUS_STATE_ERROR},
        {"NACK while writing",
         [](I2CBus *b, I2CSlave *s) {
             i2c_start_transfer(b, ADDR, 0);
             i2c_nack(b);
         },
         "smbus: error: Unexpected NACK in state 1\n", SMBUS_STATE_ERROR},
        {"NACK in the error state",
         [](I2CBus *b, I2CSlave *s) {
             deliver(s, I2C_EVENT_NACK);
             deliver(s, I2C_EVENT_NACK);
         },
         "smbus: error: Unexpected NACK in state 0\n"
         "smbus: error: Unexpected NACK in state -1\n",
         SMBUS_STATE_ERROR},
    };
    I2CSlave *slave = I2C_SLAVE(dev_);
    for (const ProtocolCase &c : cases) {
        // Each case runs with guest errors masked out and then enabled. The mask may change only
        // the log text, so the states and results below are the same for both.
        for (uint32_t mask : {0u, uint32_t(LOG_GUEST_ERROR)}) {
            SCOPED_TRACE(std::string(c.name) + (mask ? ", guest errors on" : ", guest errors off"));
            std::string message = mask ? c.message : "";
            EXPECT_EQ(log_under(mask, [&] { c.run(bus_, slave); }), message);
            EXPECT_EQ(dev_->smbus.state, c.state);
            if (c.state == SMBUS_STATE_ERROR) {
                // Reads answer 0 in the error state.
                int got = -1;
                // Uses the class operation because the direct-event cases have no open transfer.
                // The starting value of -1 proves that the 0 checked next came from the device.
                EXPECT_EQ(log_under(mask, [&] { got = I2C_SLAVE_GET_CLASS(slave)->recv(slave); }),
                          mask ? "smbus: error: Unexpected read in state -1\n" : "");
                EXPECT_EQ(got, 0);
                EXPECT_EQ(dev_->smbus.state, SMBUS_STATE_ERROR);
            }
            // Only the stop leaves the error state, silently.
            EXPECT_EQ(log_under(mask,
                                [&] {
                                    // Cases that used only deliver() never started a transfer, so
                                    // there is no bus transfer to end and the finish event is
                                    // handed over directly.
                                    if (i2c_bus_is_busy(bus_)) {
                                        i2c_end_transfer(bus_);
                                    } else {
                                        deliver(slave, I2C_EVENT_FINISH);
                                    }
                                }),
                      "");
            // What the device logged is not judged here; it is dropped so that it cannot reach the
            // next check.
            take();
            expect_idle();
        }
    }
}

TEST_F(SMBusTest, AStopDuringAReadAfterWriteIsAGuestError)
{
    for (uint32_t mask : {0u, uint32_t(LOG_GUEST_ERROR)}) {
        SCOPED_TRACE(mask);
        ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 0), 0);
        i2c_send_byte(bus_, 0x70);
        ASSERT_EQ(i2c_start_transfer(bus_, ADDR, 1), 0);
        // One byte is read and no NACK follows, so the stop arrives while the device still expects
        // to send more.
        i2c_receive_byte(bus_);
        EXPECT_EQ(log_under(mask, [&] { i2c_end_transfer(bus_); }),
                  mask ? "smbus: error: Unexpected stop during receive\n" : "");
        take();
        // Despite the error the stop completes, and the second pass can start from idle.
        expect_idle();
    }
}

TEST_F(SMBusTest, EmptyOperationsAreNoOpsAndReadZero)
{
    // A second device on the same bus, beside the fake that SetUp() placed at ADDR.
    EXPECT_EQ(realize(create(TYPE_EMPTY_SMBUS, 0x33)), "");
    EXPECT_EQ(smbus_receive_byte(bus_, 0x33), 0);
    // Both bytes of the word are 0, where the logging fake would have answered 5 and 6.
    EXPECT_EQ(smbus_read_word(bus_, 0x33, 5), 0);
    // The missing write operation does not fail the transaction: the bytes are acknowledged and
    // the host gets 0, not the -1 of an absent device.
    EXPECT_EQ(smbus_write_byte(bus_, 0x33, 5, 6), 0);
    EXPECT_EQ(smbus_quick_command(bus_, 0x33, 1), 0);
    EXPECT_EQ(take(), Log{});
}

} // namespace
