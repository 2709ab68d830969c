// The board's SMBus slaves through the host transactions: the system
// management controller, the video encoder and the temperature monitor.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/i2c/smbus.h"
#include "hw/xbox/adm1032.h"
#include "hw/xbox/cx25871.h"
#include "hw/xbox/xbox-smc.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "log-capture.h"
#include "machine-run-state.h"
#include "hw/i2c/i2c-fixture.h"

namespace {

constexpr uint8_t SMC = 0x10;
constexpr uint8_t ENCODER = 0x45;
constexpr uint8_t TEMP = 0x4c;

// Attaches the three slaves to the bus in SetUp, so they are set up anew for each test. The tests
// reach them through the smbus_* host calls, with plain 7-bit addresses, and not through the PCI
// host controller.
class XboxSMBusTest : public I2CBoardTest {
protected:
    void SetUp() override
    {
        // This has to come first, as the slaves are attached to the bus_ it provides.
        I2CBoardTest::SetUp();
        smc_ = xbox_smc_init(bus_, SMC);
        cx25871_init(bus_, ENCODER);
        adm1032_init(bus_, TEMP);
    }
    Device *smc_ = nullptr;
};

TEST_F(XboxSMBusTest, SmcVersionStringCyclesAndRestartsAfterWritingZero)
{
    std::string got;
    // Each read hands out the next of three characters, 'P', '0' and '1', so the fourth read gives
    // 'P' again.
    for (int i = 0; i < 4; i++) {
        got += char(smbus_read_byte(bus_, SMC, SMC_REG_VERSION));
    }
    EXPECT_EQ(got, "P01P");
    // After four reads the next character would be '0'; writing zero goes back to the first, so
    // the read below gives 'P'.
    ASSERT_EQ(smbus_write_byte(bus_, SMC, SMC_REG_VERSION, 0), 0);
    // This read moves on to '0', and the word read after it takes two steps: '0' in the low byte
    // and '1' in the high one, 0x3130.
    EXPECT_EQ(smbus_read_byte(bus_, SMC, SMC_REG_VERSION), 'P');
    // Each byte of a word read is the next character.
    EXPECT_EQ(smbus_read_word(bus_, SMC, SMC_REG_VERSION), '0' | '1' << 8);
}

TEST_F(XboxSMBusTest, SmcReportsTheBoard)
{
    struct Case {
        uint8_t reg;
        int value;
    } cases[] = {
        {SMC_REG_TRAY_STATE, SMC_TRAY_CLOSED_NO_MEDIA},
        {SMC_REG_AV_PACK, SMC_AV_PACK_COMPOSITE},
        {SMC_REG_CPU_TEMP, SMC_CPU_TEMP_C},
        {SMC_REG_BOARD_TEMP, SMC_BOARD_TEMP_C},
        {SMC_REG_INTERRUPT_REASON, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(smbus_read_byte(bus_, SMC, c.reg), c.value) << int(c.reg);
    }
}

TEST_F(XboxSMBusTest, SmcKeepsWhatTheGuestWrites)
{
    ASSERT_EQ(smbus_write_byte(bus_, SMC, SMC_REG_SCRATCH, 0x5a), 0);
    ASSERT_EQ(smbus_write_byte(bus_, SMC, SMC_REG_FAN_SPEED, 30), 0);
    ASSERT_EQ(smbus_write_byte(bus_, SMC, SMC_REG_LED_STATES, 0xf0), 0);
    EXPECT_EQ(smbus_read_byte(bus_, SMC, SMC_REG_SCRATCH), 0x5a);
    EXPECT_EQ(smbus_read_byte(bus_, SMC, SMC_REG_FAN_READBACK), 30);
    EXPECT_EQ(smbus_read_byte(bus_, SMC, SMC_REG_LED_STATES), 0xf0);
    // Fixed registers ignore writes.
    ASSERT_EQ(smbus_write_byte(bus_, SMC, SMC_REG_AV_PACK, 0x01), 0);
    // The write returned 0 on the bus and yet changed nothing. This read also names the register
    // that the receive byte below then returns.
    EXPECT_EQ(smbus_read_byte(bus_, SMC, SMC_REG_AV_PACK), SMC_AV_PACK_COMPOSITE);
    // A receive byte reads the register the last command named.
    EXPECT_EQ(smbus_receive_byte(bus_, SMC), SMC_AV_PACK_COMPOSITE);
}

TEST_F(XboxSMBusTest, SmcPowerRegisterResetsOrPowersOff)
{
    test_machine_set_running();
    ASSERT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_NONE);
    for (uint8_t val : {SMC_POWER_RESET, SMC_POWER_CYCLE}) {
        ASSERT_EQ(smbus_write_byte(bus_, SMC, SMC_REG_POWER, val), 0);
        EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_GUEST_RESET) << int(val);
    }
    EXPECT_FALSE(main_loop_should_exit());
    ASSERT_EQ(smbus_write_byte(bus_, SMC, SMC_REG_POWER, SMC_POWER_OFF), 0);
    // Power-off asks for an exit alone: no reset request may be pending here, not even one from
    // the loop above.
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_NONE);
    EXPECT_TRUE(main_loop_should_exit());
}

TEST_F(XboxSMBusTest, SmcIgnoresAnUnknownPowerRequest)
{
    test_machine_set_running();
    LogCapture log(LOG_GUEST_ERROR);
    // The bus transfer itself succeeds with 0; the refusal shows only in the log and in the
    // requests that are not made.
    ASSERT_EQ(smbus_write_byte(bus_, SMC, SMC_REG_POWER, 0x13), 0);
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_NONE);
    EXPECT_FALSE(main_loop_should_exit());
    EXPECT_NE(log.text().find("unknown power request 0x13"), std::string::npos) << log.text();
}

TEST_F(XboxSMBusTest, SmcSavedStateRoundTripsAndRefusesABadVersionIndex)
{
    Device *smc = smc_;
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(smc)->vmsd;
    ASSERT_EQ(smbus_write_byte(bus_, SMC, SMC_REG_SCRATCH, 0x77), 0);
    // Moves the version index from 0 to 1. After the load the next character is therefore '0',
    // where an index lost on the way would give 'P'.
    smbus_read_byte(bus_, SMC, SMC_REG_VERSION);

    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, smc, &bytes), 0);
    // The reset clears the scratch register, so the 0x77 found later must come from the load.
    device_reset(smc);
    EXPECT_EQ(smbus_read_byte(bus_, SMC, SMC_REG_SCRATCH), 0);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, smc, bytes), 0);
    EXPECT_EQ(smbus_read_byte(bus_, SMC, SMC_REG_SCRATCH), 0x77);
    EXPECT_EQ(smbus_read_byte(bus_, SMC, SMC_REG_VERSION), '0');

    // The last byte of the record is the version index.
    bytes.back() = 3;
    // The string has three characters, so indexes 0 to 2 are valid and 3 is the first one past its
    // end; the load refuses it.
    EXPECT_EQ(vmstate_load_from_bytes(vmsd, smc, bytes), -EINVAL);
}

TEST_F(XboxSMBusTest, EncoderIsARegisterFileThatWrapsAt256)
{
    ASSERT_EQ(smbus_write_byte(bus_, ENCODER, 0xba, 0x3f), 0);
    // The low byte 0x34 goes to register 0xff and the high byte 0x12 to the next one, which wraps
    // round to 0x00.
    ASSERT_EQ(smbus_write_word(bus_, ENCODER, 0xff, 0x1234), 0);
    EXPECT_EQ(smbus_read_byte(bus_, ENCODER, 0xba), 0x3f);
    EXPECT_EQ(smbus_read_word(bus_, ENCODER, 0xff), 0x1234);
    EXPECT_EQ(smbus_read_byte(bus_, ENCODER, 0x00), 0x12);
    // A send byte carries only a register number, which the receive byte after it then reads.
    ASSERT_EQ(smbus_send_byte(bus_, ENCODER, 0xba), 0);
    EXPECT_EQ(smbus_receive_byte(bus_, ENCODER), 0x3f);
    EXPECT_EQ(smbus_read_byte(bus_, ENCODER, 0x10), 0);
}

TEST_F(XboxSMBusTest, TemperatureMonitorReportsFixedReadingsAndKeepsItsSettings)
{
    EXPECT_EQ(smbus_read_byte(bus_, TEMP, ADM1032_LOCAL_TEMP), ADM1032_LOCAL_TEMP_C);
    EXPECT_EQ(smbus_read_byte(bus_, TEMP, ADM1032_REMOTE_TEMP), ADM1032_REMOTE_TEMP_C);
    EXPECT_EQ(smbus_read_byte(bus_, TEMP, ADM1032_MANUFACTURER), ADM1032_MANUFACTURER_ID);
    EXPECT_EQ(smbus_read_byte(bus_, TEMP, ADM1032_STATUS), 0);

    // Settings are written at one address and read at another.
    ASSERT_EQ(smbus_write_byte(bus_, TEMP, ADM1032_CONFIG_WRITE, 0x40), 0);
    ASSERT_EQ(smbus_write_byte(bus_, TEMP, ADM1032_RATE_WRITE, 0x07), 0);
    EXPECT_EQ(smbus_read_byte(bus_, TEMP, ADM1032_CONFIG_READ), 0x40);
    EXPECT_EQ(smbus_read_byte(bus_, TEMP, ADM1032_RATE_READ), 0x07);
    // Reading registers cannot be written.
    ASSERT_EQ(smbus_write_byte(bus_, TEMP, ADM1032_LOCAL_TEMP, 99), 0);
    // The write returned 0 like one that takes effect, so only the unchanged reading shows that it
    // was ignored.
    EXPECT_EQ(smbus_read_byte(bus_, TEMP, ADM1032_LOCAL_TEMP), ADM1032_LOCAL_TEMP_C);
    ASSERT_EQ(smbus_send_byte(bus_, TEMP, ADM1032_REMOTE_TEMP), 0);
    EXPECT_EQ(smbus_receive_byte(bus_, TEMP), ADM1032_REMOTE_TEMP_C);
}

} // namespace
