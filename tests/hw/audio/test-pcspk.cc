// The PC speaker port over a real 8254: the gate and data bits, counter
// 2's output in bit 5, the refresh bit that toggles on every read, the
// saved state that "migrate" controls, and the sound of counter 2's square
// wave through the audio test driver, whose hardware voice takes the
// speaker's own rate and 8-bit samples (stereo, so each side is a sample
// as it is).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/audio-fixture.h"
#include "exec/ioport.h"
#include "hw/audio/pcspk.h"
#include "hw/core/zdev-test.h"
#include "hw/isa/isa-fixture.h"
#include "hw/timer/i8254.h"
#include "hw/timer/timer-clock.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "util/main-loop.h"

namespace {

constexpr int PORT = 0x61;
constexpr int PIT_BASE = 0x40;

struct Board {
    ISADevice *pit;
    ISADevice *speaker;
};

Board &board()
{
    static Board b = [] {
        ISADevice *pit = pit_init(isa_fixture_bus(), PIT_BASE, 0, nullptr);
        Board made{pit, pcspk_init(isa_fixture_bus(), pit)};
        fake_audio_driver_install();
        setenv("ZYVA_AUDIO_DRV", "test", 1);
        setenv("ZYVA_AUDIO_DAC_FIXED_FREQ", "32000", 1);
        setenv("ZYVA_AUDIO_DAC_FIXED_FMT", "U8", 1);
        EXPECT_EQ(pcspk_audio_init(isa_fixture_bus()), 0);
        return made;
    }();
    return b;
}

int64_t tick_offset(int64_t d)
{
    return (d * 1000000000 + PIT_FREQ - 1) / PIT_FREQ;
}

class PcSpeakerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        zyva_mutex_lock_iothread();
        timer_clock_init();
        board();
        cpu_outb(PORT, 0);
        pass(3);
        fake_driver().played.clear();
    }
    void TearDown() override
    {
        cpu_outb(PORT, 0);
        pass(3);
        zyva_mutex_unlock_iothread();
    }

    void pass(int n = 1) { warp_to(vclock() + int64_t(n) * audio_conf.period.ticks); }
    // What the speaker played since the last call (one byte per sample).
    std::vector<uint8_t> played()
    {
        std::vector<uint8_t> left;
        std::vector<uint8_t> &p = fake_driver().played;
        for (size_t i = 0; i + 1 < p.size(); i += 2) {
            left.push_back(p[i]);
            EXPECT_EQ(p[i + 1], p[i]) << i;
        }
        p.clear();
        return left;
    }

    // Counter 2 in mode with a two-byte count.
    void program_counter2(int mode, int count)
    {
        cpu_outb(PIT_BASE + 3, uint8_t(0x80 | 0x30 | (mode << 1)));
        cpu_outb(PIT_BASE + 2, uint8_t(count));
        cpu_outb(PIT_BASE + 2, uint8_t(count >> 8));
    }
    int counter2()
    {
        cpu_outb(PIT_BASE + 3, 0x80);
        int lo = cpu_inb(PIT_BASE + 2);
        return lo | (cpu_inb(PIT_BASE + 2) << 8);
    }
    int64_t load_time() { return PIT_COMMON(board().pit)->channels[2].count_load_time; }
};

TEST_F(PcSpeakerTest, ConsecutiveReadsDifferInTheRefreshBitAlone)
{
    int first = cpu_inb(PORT);
    int second = cpu_inb(PORT);
    EXPECT_EQ(first ^ second, 0x10);
    EXPECT_EQ(cpu_inb(PORT), first);
}

// A guest polling the speaker port and counter 2 (as a kernel calibrating
// its TSC does) must not queue behind the main loop for the big lock: here
// the test's thread holds the lock while another thread reads, then lets
// that thread write, which takes the lock itself.
TEST_F(PcSpeakerTest, PortReadsDoNotWaitForTheBigLockAndWritesTakeIt)
{
    program_counter2(0, 0x1234);
    cpu_outb(PORT, 0x01);
    std::atomic<bool> read_done{false}, lock_released{false};
    int speaker = -1, lsb = -1, msb = -1;
    std::thread other([&] {
        speaker = cpu_inb(PORT);
        lsb = cpu_inb(PIT_BASE + 2);
        msb = cpu_inb(PIT_BASE + 2);
        read_done = true;
        while (!lock_released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        cpu_outb(PORT, 0x03);
    });
    // Bounded: reads that wait for the lock never finish while it is held.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!read_done && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool read_while_held = read_done;
    zyva_mutex_unlock_iothread();
    lock_released = true;
    other.join();
    zyva_mutex_lock_iothread();

    EXPECT_TRUE(read_while_held);
    EXPECT_EQ(speaker & 0x23, 0x01); // gate on, data off, OUT2 still low
    // The ztest clock stands still: the count is as loaded.
    EXPECT_EQ(lsb, 0x34);
    EXPECT_EQ(msb, 0x12);
    EXPECT_EQ(cpu_inb(PORT) & 0x03, 0x03);
}

TEST_F(PcSpeakerTest, WritesSetTheGateOfCounterTwoAndTheDataBit)
{
    struct Case {
        int write;
        int gate;
        int low_bits;
    };
    constexpr Case cases[] = {{0x03, 1, 0x03}, {0x01, 1, 0x01}, {0x02, 0, 0x02}, {0x00, 0, 0x00},
                              // Other bits are not kept.
                              {0xfc, 0, 0x00}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.write);
        cpu_outb(PORT, uint8_t(c.write));
        PITChannelInfo info;
        pit_get_channel_info(board().pit, 2, &info);
        EXPECT_EQ(info.gate, c.gate);
        EXPECT_EQ(cpu_inb(PORT) & 0x03, c.low_bits);
    }
}

TEST_F(PcSpeakerTest, BitFiveShowsCounterTwosOutput)
{
    // Mode 0: low while counting, high from the terminal count.
    program_counter2(0, 100);
    int64_t load = load_time();
    EXPECT_EQ(cpu_inb(PORT) & 0x20, 0);
    warp_to(load + tick_offset(100) - 1);
    EXPECT_EQ(cpu_inb(PORT) & 0x20, 0);
    warp_to(load + tick_offset(100));
    EXPECT_EQ(cpu_inb(PORT) & 0x20, 0x20);

    // Mode 3: a square wave of the count's period.
    program_counter2(3, 1193);
    load = load_time();
    EXPECT_EQ(cpu_inb(PORT) & 0x20, 0x20);
    warp_to(load + tick_offset(597));
    EXPECT_EQ(cpu_inb(PORT) & 0x20, 0);
    warp_to(load + tick_offset(1193));
    EXPECT_EQ(cpu_inb(PORT) & 0x20, 0x20);
}

TEST_F(PcSpeakerTest, RaisingTheGateThroughThePortRestartsARateGenerator)
{
    program_counter2(2, 1000);
    int64_t load = load_time();
    warp_to(load + tick_offset(300));
    EXPECT_EQ(counter2(), 700);
    cpu_outb(PORT, 0x01);
    EXPECT_EQ(counter2(), 1000);
    // A gate that stays up restarts nothing.
    warp_to(vclock() + tick_offset(10));
    cpu_outb(PORT, 0x03);
    EXPECT_EQ(counter2(), 990);
}

TEST_F(PcSpeakerTest, TheSavedStateKeepsTheDataAndRefreshBitsUnlessMigrateIsOff)
{
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(board().speaker));
    cpu_outb(PORT, 0x02);
    int before = cpu_inb(PORT);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, board().speaker, &bytes), 0);
    EXPECT_EQ(bytes.size(), 2u);
    cpu_outb(PORT, 0x00);
    cpu_inb(PORT);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, board().speaker, bytes), 0);
    // The refresh bit toggles again on this read.
    // (Bit 5 is counter 2's output, which the saved state does not hold.)
    EXPECT_EQ(cpu_inb(PORT) & ~0x20, (before ^ 0x10) & ~0x20);
    EXPECT_TRUE(vmstate_save_needed(vmsd, board().speaker));

    Device *quiet = DEVICE(isa_create(isa_fixture_bus(), TYPE_PC_SPEAKER));
    zdev_prop_set_bit(quiet, "migrate", false);
    EXPECT_FALSE(vmstate_save_needed(vmsd, quiet));
    object_unparent(OBJECT(quiet));
}

// ---- Sound ----

TEST_F(PcSpeakerTest, CountTwelveNinetyThreeIsASquareWaveOfThirtyTwoSamples)
{
    program_counter2(3, 1193);
    cpu_outb(PORT, 0x03);
    pass(6);
    std::vector<uint8_t> s = played();
    // 1792 samples hold 56 whole periods, so the buffer repeats seamlessly.
    ASSERT_GT(s.size(), 2 * 1792u);
    for (size_t i = 0; i < s.size(); i++) {
        ASSERT_EQ(s[i], (i % 32) < 16 ? 0xe0 : 0x20) << i;
    }
}

TEST_F(PcSpeakerTest, ShortCountsAreSilenceAndOtherModesDoNotPlay)
{
    program_counter2(3, 74);
    cpu_outb(PORT, 0x03);
    pass(3);
    std::vector<uint8_t> s = played();
    ASSERT_FALSE(s.empty());
    for (uint8_t v : s) {
        ASSERT_EQ(v, 0x80);
    }
    cpu_outb(PORT, 0);
    pass(3);
    played();

    program_counter2(2, 1193);
    cpu_outb(PORT, 0x03);
    pass(3);
    EXPECT_TRUE(played().empty());
}

TEST_F(PcSpeakerTest, GateAndDataTogetherActivateTheVoiceFromItsFirstSample)
{
    program_counter2(3, 1193);
    cpu_outb(PORT, 0x03);
    pass(3);
    ASSERT_FALSE(played().empty());
    // Data off: the voice stops while the gate stays up.
    cpu_outb(PORT, 0x01);
    PITChannelInfo info;
    pit_get_channel_info(board().pit, 2, &info);
    EXPECT_EQ(info.gate, 1);
    pass(3);
    played();
    pass(3);
    EXPECT_TRUE(played().empty());
    // On again: from the buffer's first sample.
    cpu_outb(PORT, 0x03);
    pass(3);
    std::vector<uint8_t> s = played();
    ASSERT_GE(s.size(), 32u);
    EXPECT_EQ(s[0], 0xe0);
    EXPECT_EQ(s[15], 0xe0);
    EXPECT_EQ(s[16], 0x20);
}

TEST(PcSpeakerAudio, WithoutASpeakerThereIsNoVoice)
{
    // A new process running this test alone, with no speaker realized.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            zdev_test_init();
            exit(pcspk_audio_init(nullptr) == -1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "pcspk: no PC speaker");
}

} // namespace
