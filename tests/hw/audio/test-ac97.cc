// The AC'97 core through the "AC97" card and through the Xbox's
// "mcpx-aci" (I/O and memory BARs): the register edge cases, descriptor
// lists with their status, interrupts and underrun fill, and what the card
// itself adds (configuration space, saved state, unplugging), under the
// audio test driver, which keeps what it plays.
#include "util/osdep.h"

#include "ac97-fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <ios>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio-fixture.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "util/rcu.h"
#include "zom/object.h"

namespace {

using testing::HasSubstr;

std::string stderr_of(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

class Ac97Core : public Ac97Test, public testing::WithParamInterface<Ac97Access> {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        fake_audio_driver_install();
        // A small ring: a 1024-sample buffer takes two passes.
        fake_driver().ring_samples = 256;
        set_up(GetParam(), "test");
    }
};

struct Step {
    char op; // 'r' reads and expects val, 'w' writes it
    bool mixer;
    hwaddr off;
    unsigned size;
    uint32_t val;
};

constexpr bool NAM = true;
constexpr bool NABM = false;

// In order, on a new function.
const Step register_steps[] = {
    // After reset.
    {'r', NABM, AC97_GLOB_STA, 4, 0x100},
    {'r', NABM, PI + AC97_BM_SR, 2, AC97_SR_DCH},
    {'r', NABM, PO + AC97_BM_SR, 2, AC97_SR_DCH},
    {'r', NABM, MC + AC97_BM_SR, 2, AC97_SR_DCH},
    {'r', NAM, AC97_MASTER_VOLUME, 2, 0x8000},
    {'r', NAM, AC97_PCM_OUT_VOLUME, 2, 0x8808},
    {'r', NAM, AC97_RECORD_GAIN, 2, 0x8808},
    {'r', NAM, AC97_POWERDOWN, 2, 0x000f},
    {'r', NAM, AC97_EXT_AUDIO_ID, 2, 0x0809},
    {'r', NAM, AC97_EXT_AUDIO_CTRL, 2, 0x0009},
    {'r', NAM, AC97_PCM_FRONT_DAC_RATE, 2, 48000},
    {'r', NAM, AC97_PCM_SURROUND_DAC_RATE, 2, 48000},
    {'r', NAM, AC97_PCM_LFE_DAC_RATE, 2, 48000},
    {'r', NAM, AC97_PCM_LR_ADC_RATE, 2, 48000},
    {'r', NAM, AC97_MIC_ADC_RATE, 2, 48000},
    {'r', NAM, AC97_VENDOR_ID1, 2, 0x8384},
    {'r', NAM, AC97_VENDOR_ID2, 2, 0x7600},
    // The codec access semaphore: reading takes it, any mixer access
    // (of any size) gives it back.
    {'r', NABM, AC97_CAS, 1, 0},
    {'r', NABM, AC97_CAS, 1, 1},
    {'r', NAM, AC97_RESET, 2, 0},
    {'r', NABM, AC97_CAS, 1, 0},
    {'r', NABM, AC97_CAS, 1, 1},
    {'r', NAM, 0x01, 1, 0xff},
    {'r', NABM, AC97_CAS, 1, 0},
    {'r', NAM, AC97_MASTER_VOLUME, 4, 0xffffffff},
    // Rates change only with variable rates on.
    {'w', NAM, AC97_EXT_AUDIO_CTRL, 2, 0},
    {'w', NAM, AC97_PCM_FRONT_DAC_RATE, 2, 44100},
    {'r', NAM, AC97_PCM_FRONT_DAC_RATE, 2, 48000},
    {'w', NAM, AC97_EXT_AUDIO_CTRL, 2, AC97_EACS_VRA},
    {'w', NAM, AC97_PCM_FRONT_DAC_RATE, 2, 44100},
    {'r', NAM, AC97_PCM_FRONT_DAC_RATE, 2, 44100},
    {'w', NAM, AC97_MIC_ADC_RATE, 2, 8000},
    {'r', NAM, AC97_MIC_ADC_RATE, 2, 48000},
    {'w', NAM, AC97_EXT_AUDIO_CTRL, 2, 0},
    {'r', NAM, AC97_PCM_FRONT_DAC_RATE, 2, 48000},
    {'r', NAM, AC97_PCM_LR_ADC_RATE, 2, 48000},
    // Masks, kept bits and read-only registers.
    {'w', NAM, AC97_MASTER_VOLUME, 2, 0xffff},
    {'r', NAM, AC97_MASTER_VOLUME, 2, 0xbf3f},
    {'w', NAM, AC97_RECORD_SELECT, 2, 0xffff},
    {'r', NAM, AC97_RECORD_SELECT, 2, 0x0707},
    {'w', NAM, AC97_POWERDOWN, 2, 0xffff},
    {'r', NAM, AC97_POWERDOWN, 2, 0x7fff},
    {'w', NAM, AC97_VENDOR_ID1, 2, 0x1234},
    {'r', NAM, AC97_VENDOR_ID1, 2, 0x8384},
    {'w', NAM, 0x40, 2, 0xbeef},
    {'r', NAM, 0x40, 2, 0xbeef},
    {'w', NAM, 0x40, 1, 0x00},
    {'r', NAM, 0x40, 2, 0xbeef},
    {'w', NAM, AC97_RESET, 2, 0},
    {'r', NAM, 0x40, 2, 0},
    {'r', NAM, AC97_MASTER_VOLUME, 2, 0x8000},
    // A channel's registers by size.
    {'w', NABM, PO + AC97_BM_BDBAR, 4, 0x12345677},
    {'r', NABM, PO + AC97_BM_BDBAR, 4, 0x12345674},
    {'r', NABM, PO + AC97_BM_BDBAR, 2, 0xffff},
    {'r', NABM, PO + AC97_BM_BDBAR, 1, 0xff},
    {'w', NABM, PO + AC97_BM_LVI, 1, 0x25},
    {'r', NABM, PO + AC97_BM_LVI, 1, 5},
    {'w', NABM, PO + AC97_BM_CR, 1, 0xfc},
    {'r', NABM, PO + AC97_BM_CR, 1, 0x1c},
    {'r', NABM, PO + AC97_BM_CIV, 4, 0x00010500},
    {'r', NABM, PO + AC97_BM_PICB, 4, 0x1c000000},
    {'r', NABM, PO + AC97_BM_PICB, 1, 0xff},
    {'r', NABM, PO + AC97_BM_CIV, 2, 0xffff},
    // A control write with RR resets the channel but keeps the enables.
    {'w', NABM, PO + AC97_BM_CR, 1, AC97_CR_RR},
    {'r', NABM, PO + AC97_BM_BDBAR, 4, 0},
    {'r', NABM, PO + AC97_BM_CIV, 1, 0},
    {'r', NABM, PO + AC97_BM_LVI, 1, 0},
    {'r', NABM, PO + AC97_BM_PIV, 1, 0},
    {'r', NABM, PO + AC97_BM_PICB, 2, 0},
    {'r', NABM, PO + AC97_BM_SR, 2, AC97_SR_DCH},
    {'r', NABM, PO + AC97_BM_CR, 1, 0x1c},
    // The status register's halted bits are read-only.
    {'w', NABM, PO + AC97_BM_SR, 2, 0x03},
    {'r', NABM, PO + AC97_BM_SR, 2, AC97_SR_DCH},
    // The fourth block stores without transferring.
    {'w', NABM, 0x70 + AC97_BM_BDBAR, 4, 0x1000},
    {'r', NABM, 0x70 + AC97_BM_BDBAR, 4, 0x1000},
    {'w', NABM, 0x70 + AC97_BM_LVI, 1, 3},
    {'r', NABM, 0x70 + AC97_BM_LVI, 1, 3},
    // Between the blocks and beside the globals: all ones.
    {'r', NABM, 0x40, 4, 0xffffffff},
    {'r', NABM, AC97_GLOB_CNT, 1, 0xff},
    {'r', NABM, AC97_GLOB_STA, 2, 0xffff},
    // Global control: the reset bits store nothing.
    {'w', NABM, AC97_GLOB_CNT, 4, 0x39},
    {'r', NABM, AC97_GLOB_CNT, 4, 0x39},
    {'w', NABM, AC97_GLOB_CNT, 4, 0x04},
    {'r', NABM, AC97_GLOB_CNT, 4, 0x39},
    {'w', NABM, AC97_GLOB_CNT, 4, 0xffffffc1},
    {'r', NABM, AC97_GLOB_CNT, 4, 0x01},
    // Global status: bits 16-17 can be set, the codec ready bit always reads set.
    {'w', NABM, AC97_GLOB_STA, 4, 0x30000},
    {'r', NABM, AC97_GLOB_STA, 4, 0x30100},
    {'w', NABM, AC97_GLOB_STA, 4, 0xffffffff},
    {'r', NABM, AC97_GLOB_STA, 4, 0x30100},
};

TEST_P(Ac97Core, RegisterEdgeCases)
{
    int n = 0;
    for (const Step &s : register_steps) {
        SCOPED_TRACE(testing::Message() << "step " << n++ << (s.mixer ? " mixer " : " bus master ")
                                        << std::hex << s.off << " size " << s.size);
        if (s.op == 'w') {
            if (s.mixer) {
                set_nam(s.off, s.val, s.size);
            } else {
                set_nabm(s.off, s.val, s.size);
            }
        } else {
            EXPECT_EQ(s.mixer ? nam(s.off, s.size) : nabm(s.off, s.size), s.val);
        }
    }
}

TEST_P(Ac97Core, AFourthBlockRunBitHasNoVoice)
{
    std::string err = stderr_of([&] { set_nabm(0x70 + AC97_BM_CR, AC97_CR_RPBM, 1); });
    EXPECT_EQ(err, "ac97: invalid bm_index(3) in voice_set_active\n");
    EXPECT_EQ(nabm(0x70 + AC97_BM_CR, 1), AC97_CR_RPBM);
}

TEST_P(Ac97Core, AVariableRateReopensThePcmOutVoice)
{
    SWVoiceOut *po = out_voice("ac97.po");
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->info.freq, 48000);
    set_nam(AC97_EXT_AUDIO_CTRL, AC97_EACS_VRA);
    set_nam(AC97_PCM_FRONT_DAC_RATE, 44100);
    EXPECT_EQ(out_voice("ac97.po")->info.freq, 44100);
    set_nam(AC97_EXT_AUDIO_CTRL, AC97_EACS_VRA | AC97_EACS_VRM);
    set_nam(AC97_MIC_ADC_RATE, 8000);
    ASSERT_NE(in_voice("ac97.mc"), nullptr);
    EXPECT_EQ(in_voice("ac97.mc")->info.freq, 8000);
    // Rate 0 closes the voice.
    set_nam(AC97_PCM_LR_ADC_RATE, 0);
    EXPECT_EQ(in_voice("ac97.pi"), nullptr);
}

TEST_P(Ac97Core, VolumesReachTheVoices)
{
    SWVoiceOut *po = out_voice("ac97.po");
    ASSERT_NE(po, nullptr);
    // Reset: the master is muted.
    EXPECT_EQ(po->vol.mute, 1);
    unmute();
    EXPECT_EQ(po->vol.mute, 0);
    EXPECT_EQ(po->vol.l, int64_t(1) << 32);
    // Master left at half attenuation, PCM right muted to its quietest.
    set_nam(AC97_MASTER_VOLUME, 0x2000);
    set_nam(AC97_PCM_OUT_VOLUME, 0x001f);
    int master_l = 255 - 255 * 0x20 / 0x3f;
    EXPECT_EQ(po->vol.l, (int64_t(master_l * 255 / 255) << 32) / 255);
    EXPECT_EQ(po->vol.r, 0);
    SWVoiceIn *pi = in_voice("ac97.pi");
    ASSERT_NE(pi, nullptr);
    set_nam(AC97_RECORD_GAIN, 0x0f00);
    EXPECT_EQ(pi->vol.l, int64_t(1) << 32);
    EXPECT_EQ(pi->vol.r, 0);
    // A voice opened again for a new rate keeps the mixer's volume.
    set_nam(AC97_EXT_AUDIO_CTRL, AC97_EACS_VRA);
    set_nam(AC97_PCM_FRONT_DAC_RATE, 22050);
    set_nam(AC97_PCM_LR_ADC_RATE, 22050);
    EXPECT_EQ(out_voice("ac97.po")->vol.r, 0);
    EXPECT_EQ(in_voice("ac97.pi")->vol.r, 0);
}

// ---- Descriptor lists ----

constexpr hwaddr LIST = AC97_RAM_BASE;
constexpr hwaddr BUFFERS = AC97_RAM_BASE + 0x1000;
constexpr uint16_t SAMPLES = 1024;

class Ac97Lists : public Ac97Core {
protected:
    // Buffer k holds frames of (k+1) * 1000 on the left, minus that on
    // the right.
    void fill_buffers(int count)
    {
        for (int k = 0; k < count; k++) {
            std::vector<int16_t> b(SAMPLES);
            for (int i = 0; i < SAMPLES; i += 2) {
                b[i] = int16_t((k + 1) * 1000);
                b[i + 1] = int16_t(-(k + 1) * 1000);
            }
            write_ram(BUFFERS + hwaddr(k) * 0x1000, b.data(), b.size() * 2);
        }
    }
    int16_t played_left(size_t frame)
    {
        int16_t s;
        memcpy(&s, fake_driver().played.data() + frame * 4, 2);
        return s;
    }
    int16_t played_right(size_t frame)
    {
        int16_t s;
        memcpy(&s, fake_driver().played.data() + frame * 4 + 2, 2);
        return s;
    }

    // Three buffers with IOC and LVI 2: one buffer completion per status
    // change; returns the frames played before the list ended.
    size_t run_three_buffers(uint32_t last_flags)
    {
        unmute();
        fill_buffers(3);
        for (int k = 0; k < 3; k++) {
            descriptor(LIST, k, BUFFERS + hwaddr(k) * 0x1000, SAMPLES,
                       AC97_BD_IOC | (k == 2 ? last_flags : 0));
        }
        start_channel(PO, LIST, 2);
        EXPECT_EQ(nabm(PO + AC97_BM_SR, 2), 0);
        EXPECT_EQ(nabm(PO + AC97_BM_PICB, 2), SAMPLES);
        EXPECT_EQ(nabm(PO + AC97_BM_PIV, 1), 1);

        int done = 0;
        size_t played_at_end = 0;
        for (int i = 0; i < 40 && done < 3; i++) {
            pass();
            uint32_t sr = nabm(PO + AC97_BM_SR, 2);
            if (!(sr & AC97_SR_BCIS)) {
                continue;
            }
            done++;
            SCOPED_TRACE(testing::Message() << "buffer " << done);
            EXPECT_NE(nabm(AC97_GLOB_STA, 4) & AC97_GS_POINT, 0u);
            EXPECT_EQ(tp_sink_calls.back(), std::make_pair(0, 1));
            if (done < 3) {
                EXPECT_EQ(sr, AC97_SR_BCIS);
                EXPECT_EQ(nabm(PO + AC97_BM_CIV, 1), uint32_t(done));
            } else {
                // The last valid buffer: halted on it.
                EXPECT_EQ(sr, AC97_SR_BCIS | AC97_SR_LVBCI | AC97_SR_DCH | AC97_SR_CELV);
                EXPECT_EQ(nabm(PO + AC97_BM_CIV, 1), 2u);
                played_at_end = fake_driver().played.size() / 4;
            }
            // Writing 1 clears the interrupt bits; with none left the
            // interrupt and the channel's global bit go.
            set_nabm(PO + AC97_BM_SR, AC97_SR_BCIS | AC97_SR_LVBCI, 1);
            EXPECT_EQ(nabm(PO + AC97_BM_SR, 2) & (AC97_SR_BCIS | AC97_SR_LVBCI), 0u);
            EXPECT_EQ(nabm(AC97_GLOB_STA, 4) & AC97_GS_POINT, 0u);
            EXPECT_EQ(tp_sink_calls.back(), std::make_pair(0, 0));
        }
        EXPECT_EQ(done, 3);
        return played_at_end;
    }
};

TEST_P(Ac97Lists, ThreeBuffersRaiseTheirCompletionsThenSilenceFollows)
{
    size_t end = run_three_buffers(0);
    pass(4);
    ASSERT_GT(fake_driver().played.size() / 4, end + 300);
    // The three buffers' values in turn (48 kHz to 44.1 kHz, so about
    // 470 frames each), then zero.
    EXPECT_NEAR(played_left(10), 1000, 1);
    EXPECT_NEAR(played_right(10), -1000, 1);
    EXPECT_NEAR(played_left(500), 2000, 1);
    EXPECT_NEAR(played_left(1000), 3000, 1);
    size_t last = fake_driver().played.size() / 4 - 1;
    EXPECT_EQ(played_left(last), 0);
    EXPECT_EQ(played_right(last), 0);
}

TEST_P(Ac97Lists, ABufferUnderrunFlagRepeatsTheLastFrame)
{
    run_three_buffers(AC97_BD_BUP);
    pass(4);
    size_t last = fake_driver().played.size() / 4 - 1;
    EXPECT_NEAR(played_left(last), 3000, 1);
    EXPECT_NEAR(played_right(last), -3000, 1);
}

TEST_P(Ac97Lists, AnEmptyDescriptorIsSkippedWithoutMovingData)
{
    unmute();
    fill_buffers(2);
    descriptor(LIST, 0, BUFFERS, 0, AC97_BD_IOC);
    descriptor(LIST, 1, BUFFERS + 0x1000, SAMPLES, AC97_BD_IOC);
    start_channel(PO, LIST, 1);
    EXPECT_EQ(nabm(PO + AC97_BM_PICB, 2), 0u);
    pass();
    EXPECT_EQ(nabm(PO + AC97_BM_CIV, 1), 1u);
    EXPECT_EQ(nabm(PO + AC97_BM_PICB, 2), SAMPLES);
    EXPECT_EQ(nabm(PO + AC97_BM_SR, 2), 0u);
    pass();
    EXPECT_LT(nabm(PO + AC97_BM_PICB, 2), SAMPLES);
}

TEST_P(Ac97Lists, WritingLviRestartsAHaltedRunningChannel)
{
    run_three_buffers(0);
    ASSERT_EQ(nabm(PO + AC97_BM_SR, 2), AC97_SR_DCH | AC97_SR_CELV);
    // The guest appends a fourth buffer and moves LVI on.
    descriptor(LIST, 3, BUFFERS, SAMPLES, AC97_BD_IOC);
    set_nabm(PO + AC97_BM_LVI, 3, 1);
    EXPECT_EQ(nabm(PO + AC97_BM_SR, 2), 0u);
    EXPECT_EQ(nabm(PO + AC97_BM_CIV, 1), 3u);
    EXPECT_EQ(nabm(PO + AC97_BM_PICB, 2), SAMPLES);
    pass(3);
    EXPECT_NE(nabm(PO + AC97_BM_SR, 2) & AC97_SR_BCIS, 0u);
}

TEST_P(Ac97Lists, ClearingTheRunBitHaltsTheChannelAndItsVoice)
{
    unmute();
    fill_buffers(1);
    descriptor(LIST, 0, BUFFERS, SAMPLES, 0);
    start_channel(PO, LIST, 0);
    EXPECT_TRUE(AUD_is_active_out(out_voice("ac97.po")));
    set_nabm(PO + AC97_BM_CR, 0, 1);
    EXPECT_EQ(nabm(PO + AC97_BM_SR, 2), AC97_SR_DCH);
    EXPECT_FALSE(AUD_is_active_out(out_voice("ac97.po")));
}

TEST_P(Ac97Lists, CaptureWritesTheRecordingIntoGuestMemory)
{
    fake_driver().capture_budget = 441;
    unmute();
    std::vector<uint8_t> poison(SAMPLES * 2, 0xee);
    write_ram(BUFFERS, poison.data(), poison.size());
    descriptor(LIST, 0, BUFFERS, SAMPLES, AC97_BD_IOC);
    start_channel(PI, LIST, 0);
    for (int i = 0; i < 10 && !(nabm(PI + AC97_BM_SR, 2) & AC97_SR_DCH); i++) {
        pass();
    }
    EXPECT_EQ(nabm(PI + AC97_BM_SR, 2), AC97_SR_BCIS | AC97_SR_LVBCI | AC97_SR_DCH | AC97_SR_CELV);
    EXPECT_NE(nabm(AC97_GLOB_STA, 4) & AC97_GS_PIINT, 0u);
    // The test driver captures a counting ramp on both sides.
    std::vector<uint8_t> got = read_ram(BUFFERS, SAMPLES * 2);
    EXPECT_NE(got, poison);
    int16_t l0, r0, l1;
    memcpy(&l0, &got[100], 2);
    memcpy(&r0, &got[102], 2);
    memcpy(&l1, &got[100 + 4 * 50], 2);
    EXPECT_EQ(l0, r0);
    EXPECT_NE(l0, l1);
}

// A removed function is freed once the views that showed its BARs are
// released: nothing of its own, such as a table mapped into its memory
// BAR, keeps a reference to it.
TEST_P(Ac97Core, ARemovedFunctionIsFreed)
{
    Object *obj = OBJECT(dev);
    object_ref(obj);
    object_unparent(obj);
    dev = nullptr;
    drain_call_rcu();
    EXPECT_EQ(std::atomic_ref(obj->ref).load(), 1u);
    object_unref(obj);
}

INSTANTIATE_TEST_SUITE_P(Functions, Ac97Core, testing::Values(ac97_card, aci_io, aci_mmio),
                         [](const testing::TestParamInfo<Ac97Access> &i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(Functions, Ac97Lists, testing::Values(ac97_card, aci_io, aci_mmio),
                         [](const testing::TestParamInfo<Ac97Access> &i) { return i.param.name; });

// ---- The "AC97" card ----

class Ac97Card : public Ac97Test {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        fake_audio_driver_install();
        set_up(ac97_card, "test");
    }
};

TEST_F(Ac97Card, ConfigurationSpace)
{
    EXPECT_EQ(cfg_read(dev, PCI_VENDOR_ID, 2), 0x8086u);
    EXPECT_EQ(cfg_read(dev, PCI_DEVICE_ID, 2), 0x2415u);
    EXPECT_EQ(cfg_read(dev, PCI_REVISION_ID, 1), 0x01u);
    EXPECT_EQ(cfg_read(dev, PCI_CLASS_PROG, 1), 0x00u);
    EXPECT_EQ(cfg_read(dev, PCI_CLASS_DEVICE, 2), 0x0401u);
    EXPECT_EQ(cfg_read(dev, PCI_STATUS, 2), 0x0280u);
    EXPECT_EQ(cfg_read(dev, PCI_INTERRUPT_PIN, 1), 1u);
    EXPECT_EQ(cfg_read(dev, PCI_SUBSYSTEM_VENDOR_ID, 2), 0u);
    EXPECT_EQ(cfg_read(dev, PCI_SUBSYSTEM_ID, 2), 0u);
    // BAR sizes: 1024 and 256 ports.
    for (auto [bar, size] : {std::pair<int, uint32_t>{0, 1024}, {1, 256}}) {
        uint32_t reg = PCI_BASE_ADDRESS_0 + 4 * bar;
        uint32_t old = cfg_read(dev, reg, 4);
        cfg_write(dev, reg, 0xffffffff, 4);
        EXPECT_EQ(cfg_read(dev, reg, 4), ~(size - 1) | PCI_BASE_ADDRESS_SPACE_IO) << bar;
        cfg_write(dev, reg, old, 4);
    }
    EXPECT_EQ(object_get_type_name(OBJECT(dev)), std::string(TYPE_AC97));
    EXPECT_STREQ(DEVICE_GET_CLASS(dev)->desc, "Intel 82801AA AC97 Audio");
}

TEST_F(Ac97Card, TheBrokenIdPropertyGivesIntelSubsystemIds)
{
    PCIDevice *broken = add_with(TYPE_AC97, AC97_DEVFN + 8, "use_broken_id", "1");
    ASSERT_NE(broken, nullptr) << last_error;
    EXPECT_EQ(cfg_read(broken, PCI_SUBSYSTEM_VENDOR_ID, 2), 0x8086u);
    EXPECT_EQ(cfg_read(broken, PCI_SUBSYSTEM_ID, 2), 0x0000u);
}

TEST_F(Ac97Card, MixerWritesBeyondItsRegistersAreIgnored)
{
    // The window has 1024 ports, the mixer 256 bytes: a word at 0x100 to
    // 0x201 passes the size check but is past the registers.
    std::vector<uint32_t> before;
    for (hwaddr off = 0; off < 256; off += 2) {
        before.push_back(nam(off));
    }
    for (hwaddr off : {0x100, 0x180, 0x1fe, 0x200}) {
        set_nam(off, 0xffff);
        EXPECT_EQ(nam(off), 0xffffu) << off;
    }
    std::vector<uint32_t> after;
    for (hwaddr off = 0; off < 256; off += 2) {
        after.push_back(nam(off));
    }
    EXPECT_EQ(after, before);
    // The voices behind the mixer are intact.
    set_nabm(PI + AC97_BM_CR, AC97_CR_RPBM, 1);
    EXPECT_TRUE(AUD_is_active_in(in_voice("ac97.pi")));
    set_nabm(PO + AC97_BM_CR, AC97_CR_RPBM, 1);
    EXPECT_TRUE(AUD_is_active_out(out_voice("ac97.po")));
    // Further out the access fails the size check.
    EXPECT_EQ(nam(0x300), 0xffffu);
}

TEST_F(Ac97Card, SavedStateRoundTripsAndOldStreamsLoad)
{
    set_nam(AC97_MASTER_VOLUME, 0x0102);
    set_nam(AC97_PCM_OUT_VOLUME, 0x0808);
    set_nabm(PO + AC97_BM_BDBAR, 0x2000, 4);
    set_nabm(AC97_GLOB_CNT, 0x01, 4);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "ac97");
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, dev, &bytes), 0);

    set_nam(AC97_MASTER_VOLUME, 0x8000);
    set_nabm(PO + AC97_BM_BDBAR, 0, 4);
    ASSERT_EQ(out_voice("ac97.po")->vol.mute, 1);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, dev, bytes), 0);
    EXPECT_EQ(nam(AC97_MASTER_VOLUME), 0x0102u);
    EXPECT_EQ(nabm(PO + AC97_BM_BDBAR, 4), 0x2000u);
    EXPECT_EQ(nabm(AC97_GLOB_CNT, 4), 0x01u);
    // The post-load step put the volume into the voice.
    EXPECT_EQ(out_voice("ac97.po")->vol.mute, 0);

    // A version-2 stream has three more bytes after the mixer.
    std::vector<uint8_t> v2 = bytes;
    v2.insert(v2.end(), {0xaa, 0xbb, 0xcc});
    EXPECT_EQ(vmstate_load_from_bytes(vmsd, dev, v2, 2), 0);
    EXPECT_EQ(nam(AC97_MASTER_VOLUME), 0x0102u);
    EXPECT_NE(vmstate_load_from_bytes(vmsd, dev, bytes, 1), 0);
}

// Its voices would otherwise call into the freed device at the next pass.
TEST_F(Ac97Card, UnpluggingTheCardTakesItsVoicesAndCardAlong)
{
    unmute();
    set_nabm(PO + AC97_BM_CR, AC97_CR_RPBM, 1);
    ASSERT_NE(out_voice("ac97.po"), nullptr);
    object_unparent(OBJECT(dev));
    dev = nullptr;
    EXPECT_EQ(out_voice("ac97.po"), nullptr);
    EXPECT_EQ(in_voice("ac97.pi"), nullptr);
    EXPECT_EQ(in_voice("ac97.mc"), nullptr);
    for (SoundCard *c = glob_audio_state.card_head.first; c; c = c->entries.next) {
        EXPECT_STRNE(c->name, "ac97");
    }
    pass(3);
}

} // namespace
