// The audio core: opening and reusing voices, the choice of hardware
// voices and drivers, volumes and time stamps, the mixing pass's live
// frames and draining, recording, the run state and the output capture.
#include "util/osdep.h"

#include "audio-fixture.h"

#include <gmock/gmock.h>

#include <malloc.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sysemu/runstate.h"

namespace {

using testing::HasSubstr;

// Runs the audio core between the fixture's fake driver and its test voices, and checks voice
// fields, messages on standard error, the driver's record and the bytes that capture clients
// receive. A typical test sets its environment, calls start(), opens and activates voices, and
// lets pass() run the mixing. The environment has to come first because the core reads it when it
// starts. Many of the numbers follow from a ring of 1024 frames and from 4 bytes per 16-bit stereo
// frame.
std::string stderr_of(const std::function<void()> &fn)
{
    // Googletest allows one capture of standard error at a time, so calls of this helper must not
    // nest.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

int hw_voice_count()
{
    int n = 0;
    for (HWVoiceOut *hw = glob_audio_state.hw_head_out.first; hw; hw = hw->entries.next) {
        n++;
    }
    return n;
}

std::vector<uint8_t> s16_frames(int frames, int16_t l, int16_t r)
{
    // Frames are interleaved, left side first, at 4 bytes each: 100 frames make 400 bytes.
    std::vector<uint8_t> b(size_t(frames) * 4);
    for (int i = 0; i < frames; i++) {
        memcpy(&b[i * 4], &l, 2);
        memcpy(&b[i * 4 + 2], &r, 2);
    }
    return b;
}

TEST_F(AudioTest, InvalidSettingsFailPrintThemAndCloseTheVoiceGiven)
{
    start();
    struct Case {
        AudioSettings as;
        const char *printed;
    };
    // Each row breaks one setting: no channels, too many channels, an endianness other than 0 or
    // 1, an unknown format, a zero rate. The text is matched as a substring, so a row may name
    // just the part that matters.
    const Case cases[] = {
        {{44100, 0, AUDIO_FORMAT_S16, 0}, "nchannels=0 fmt=S16 endianness=little"},
        {{44100, 3, AUDIO_FORMAT_S16, 0}, "nchannels=3"},
        {{44100, 2, AUDIO_FORMAT_S16, 2}, "endianness=invalid"},
        {{44100, 2, 6, 0}, "fmt=invalid(6) endianness=little"},
        {{0, 2, AUDIO_FORMAT_U8, 1}, "frequency=0 nchannels=2 fmt=U8 endianness=big"},
    };
    for (const Case &c : cases) {
        TestVoice &v = voice();
        // Every round needs a fresh good voice, because the failing call closes the one it is
        // given. The count of 1 also shows that the round before left no hardware voice behind.
        ASSERT_NE(open_out(&v, "good", S16_STEREO_44K), nullptr);
        ASSERT_EQ(hw_voice_count(), 1);
        SWVoiceOut *result = nullptr;
        std::string err = stderr_of([&] {
            result = AUD_open_out(&card, v.out, "bad", &v, test_voice_out_callback, &c.as);
        });
        EXPECT_EQ(result, nullptr);
        EXPECT_THAT(err, HasSubstr("A bug was just triggered in AUD_open_out\n"));
        EXPECT_THAT(err, HasSubstr(c.printed));
        // The voice passed in went, and with it the hardware voice.
        v.out = nullptr;
        EXPECT_EQ(hw_voice_count(), 0);
    }
}

TEST_F(AudioTest, ReopeningWithTheSameFormatKeepsTheVoiceAndItsCallback)
{
    start();
    TestVoice &v = voice();
    SWVoiceOut *first = open_out(&v, "v", S16_STEREO_44K);
    ASSERT_NE(first, nullptr);
    int other;
    AudioSettings as = S16_STEREO_44K;
    // Everything but the format differs here: the name and the opaque. Only the address of other
    // is used, to have a pointer that is not &v; finding &v and the old name afterwards shows that
    // the call returned early with the voice untouched.
    EXPECT_EQ(AUD_open_out(&card, first, "again", &other, test_voice_out_callback, &as), first);
    EXPECT_EQ(first->callback_opaque, &v);
    EXPECT_STREQ(first->name, "v");

    // Another rate reinitialises it on the same hardware voice.
    AudioSettings slow = {22050, 2, AUDIO_FORMAT_S16, 0};
    HWVoiceOut *hw = first->hw;
    EXPECT_EQ(AUD_open_out(&card, first, "slow", &v, test_voice_out_callback, &slow), first);
    EXPECT_EQ(first->hw, hw);
    // The ratio is the hardware rate over the voice's rate with 32 fraction bits: 44100 / 22050 =
    // 2, stored as 2 << 32.
    EXPECT_EQ(first->ratio, int64_t(2) << 32);
    EXPECT_STREQ(first->name, "slow");
}

TEST_F(AudioTest, DefaultVoicesShareTheOneHardwareVoice)
{
    start();
    TestVoice &a = voice();
    TestVoice &b = voice();
    open_out(&a, "a", S16_STEREO_44K);
    // Differs from the first voice in rate, channels and sample format, so the sharing cannot come
    // from equal settings.
    open_out(&b, "b", {22050, 1, AUDIO_FORMAT_U8, 0});
    ASSERT_NE(a.out, nullptr);
    ASSERT_NE(b.out, nullptr);
    EXPECT_EQ(a.out->hw, b.out->hw);
    EXPECT_EQ(hw_voice_count(), 1);
    // The hardware voice has the fixed settings, whatever the voices ask.
    EXPECT_EQ(a.out->hw->info.freq, 44100);
    EXPECT_EQ(a.out->hw->info.nchannels, 2);
}

TEST_F(AudioTest, TwoPlaybackVoicesAllowedGiveTheSecondItsOwnAndTheThirdShares)
{
    // Raises the limit to two hardware voices. The third voice finds it reached and has to join an
    // existing one.
    set_env("ZYVA_AUDIO_DAC_VOICES", "2");
    start();
    TestVoice &a = voice();
    TestVoice &b = voice();
    TestVoice &c = voice();
    open_out(&a, "a", S16_STEREO_44K);
    open_out(&b, "b", S16_STEREO_44K);
    open_out(&c, "c", S16_STEREO_44K);
    EXPECT_NE(a.out->hw, b.out->hw);
    // The newest hardware voice heads the list and matches first.
    EXPECT_EQ(c.out->hw, b.out->hw);
    EXPECT_EQ(hw_voice_count(), 2);
}

TEST_F(AudioTest, TheWavDriverSharesItsOneVoiceAndCannotRecord)
{
    char path[] = "/tmp/zyva-audio-core-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    set_env("ZYVA_WAV_PATH", path);
    std::string err = stderr_of([&] { start("wav"); });
    TestVoice &a = voice();
    TestVoice &b = voice();
    TestVoice &in = voice();
    open_out(&a, "a", S16_STEREO_44K);
    open_out(&b, "b", {8000, 1, AUDIO_FORMAT_S8, 0});
    ASSERT_NE(a.out, nullptr);
    EXPECT_EQ(a.out->hw, b.out->hw);
    err = stderr_of([&] { open_in(&in, "in", S16_STEREO_44K); });
    EXPECT_EQ(in.in, nullptr);
    // Having no capture is the driver's nature, not a failure to report.
    EXPECT_EQ(err, "");
    // The voices close while the file still exists, and the nulled pointers keep TearDown from
    // closing them a second time.
    AUD_close_out(&card, a.out);
    AUD_close_out(&card, b.out);
    a.out = b.out = nullptr;
    unlink(path);
}

TEST_F(AudioTest, WritesToADisabledHardwareVoiceAreRefusedUntilAnyVoiceOnItIsActive)
{
    start();
    TestVoice &a = voice();
    TestVoice &b = voice();
    open_out(&a, "a", S16_STEREO_44K);
    open_out(&b, "b", S16_STEREO_44K);
    std::vector<uint8_t> data = s16_frames(100, 1000, -1000);
    int n = -1;
    std::string err = stderr_of([&] { n = AUD_write(b.out, data.data(), int(data.size())); });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err, "audio: Writing to disabled voice b\n");
    // Only a is activated, yet the write to b now succeeds: what counts is whether the shared
    // hardware voice is enabled, not whether the writing voice is active.
    AUD_set_active_out(a.out, 1);
    EXPECT_EQ(AUD_write(b.out, data.data(), int(data.size())), int(data.size()));
    // A null voice takes everything.
    EXPECT_EQ(AUD_write(nullptr, data.data(), 17), 17);
}

TEST_F(AudioTest, VolumesAreFractionsOf255WithThirtyTwoFractionBits)
{
    start();
    TestVoice &v = voice();
    open_out(&v, "v", S16_STEREO_44K);
    AUD_set_volume_out(v.out, 0, 255, 128);
    EXPECT_EQ(v.out->vol.l, int64_t(1) << 32);
    // 255 gives exactly 1 << 32, full volume. 128 gives 2155905152, about 0.502, as the integer
    // division drops the remainder.
    EXPECT_EQ(v.out->vol.r, (int64_t(128) << 32) / 255);
    EXPECT_EQ(v.out->vol.mute, 0);
    AUD_set_volume_out(v.out, 1, 0, 255);
    EXPECT_EQ(v.out->vol.mute, 1);
    EXPECT_EQ(v.out->vol.l, 0);
    EXPECT_EQ(fake_driver().ctl.back(), "out volume");
}

TEST_F(AudioTest, ElapsedTimeAfterTheCounterWrapped)
{
    start();
    TestVoice &v = voice();
    open_out(&v, "v", S16_STEREO_44K);
    VoiceTimeStamp ts;
    // The stamp is taken 99 short of the largest 64-bit value and the counter then reads 999901.
    // The distance is 99 + 999901 = 1000000 microseconds, one second, which is 44100 frames at the
    // voice's rate.
    v.out->hw->ts_counter = UINT64_MAX - 99;
    AUD_init_time_stamp_out(v.out, &ts);
    v.out->hw->ts_counter = 1000000 - 99;
    // 2^64 - 1 - old + current = 10^6, times the rate over 10^6.
    EXPECT_EQ(AUD_get_elapsed_out(v.out, &ts), 44100u);
    v.out->hw->ts_counter = UINT64_MAX - 99;
    // The counter is back at the stamped value, so no time has passed and the wrap formula must
    // not be applied.
    EXPECT_EQ(AUD_get_elapsed_out(v.out, &ts), 0u);
    EXPECT_EQ(AUD_get_elapsed_out(nullptr, &ts), 0u);
}

TEST_F(AudioTest, AnUnknownDriverNameFallsBackAndAZeroPeriodIsTheShortestPractical)
{
    set_env("ZYVA_AUDIO_TIMER_PERIOD", "0");
    // SDL's silent driver opens on any host, so the fallback is known.
    set_env("SDL_AUDIODRIVER", "dummy");
    std::string err = stderr_of([&] { start("no-such-driver"); });
    EXPECT_THAT(err, HasSubstr("audio: Unknown audio driver `no-such-driver'\n"
                               "audio: Run with -audio-help to list available drivers\n"));
    ASSERT_NE(glob_audio_state.drv, nullptr);
    EXPECT_STREQ(glob_audio_state.drv->name, "sdl");
    EXPECT_THAT(err, HasSubstr("audio: Timer period 0: using the shortest practical period "
                               "(100000 Hz)\n"));
    // The period is in nanoseconds: 1000000000 / 100000 Hz = 10000.
    EXPECT_EQ(audio_conf.period.ticks, 10000);
}

TEST_F(AudioTest, TheDefaultPeriodIsTenMilliseconds)
{
    start();
    // pass() moves the clock by this period, so one pass is 10 ms, or 441 frames at 44100 Hz.
    EXPECT_EQ(audio_conf.period.ticks, 10000000);
}

// Fixed rates and channel counts go straight into the hardware voice.
TEST_F(AudioTest, InvalidFixedRatesAndChannelCountsTakeTheDefaults)
{
    set_env("ZYVA_AUDIO_DAC_FIXED_FREQ", "0");
    set_env("ZYVA_AUDIO_DAC_FIXED_CHANNELS", "3");
    set_env("ZYVA_AUDIO_ADC_FIXED_FREQ", "-5");
    set_env("ZYVA_AUDIO_ADC_FIXED_CHANNELS", "0");
    std::string err = stderr_of([&] { start(); });
    EXPECT_THAT(err, HasSubstr("audio: Bogus frequency 0 for fixed DAC, setting to 44100\n"));
    EXPECT_THAT(err, HasSubstr("audio: Bogus number of channels 3 for fixed DAC, setting to 2\n"));
    EXPECT_THAT(err, HasSubstr("audio: Bogus frequency -5 for fixed ADC, setting to 44100\n"));
    EXPECT_THAT(err, HasSubstr("audio: Bogus number of channels 0 for fixed ADC, setting to 2\n"));
    TestVoice &v = voice();
    TestVoice &in = voice();
    // Both voices ask for 48000 Hz, so a hardware rate of 44100 can only come from the corrected
    // setting, not from the request.
    open_out(&v, "v", {48000, 2, AUDIO_FORMAT_S16, 0});
    open_in(&in, "in", {48000, 2, AUDIO_FORMAT_S16, 0});
    ASSERT_NE(v.out, nullptr);
    ASSERT_NE(in.in, nullptr);
    EXPECT_EQ(v.out->hw->info.freq, 44100);
    EXPECT_EQ(v.out->hw->info.nchannels, 2);
    EXPECT_EQ(in.in->hw->info.freq, 44100);
    EXPECT_EQ(in.in->hw->info.nchannels, 2);
}

// ---- The mixing pass ----

TEST_F(AudioTest, AVoiceIsOfferedWhatFitsAndAFullRingTakesNothing)
{
    start();
    // With nothing played the ring cannot drain. The pattern of 4096 frames is larger than the
    // ring, so the first callback fills it with all that was offered: 1024 frames, 4096 bytes.
    fake_driver().play_budget = 0;
    TestVoice &v = voice();
    v.pattern = s16_frames(4096, 100, 200);
    open_out(&v, "v", S16_STEREO_44K);
    AUD_set_active_out(v.out, 1);
    pass();
    ASSERT_EQ(v.offered.size(), 1u);
    EXPECT_EQ(v.offered[0], 1024 * 4);
    EXPECT_EQ(v.out->total_hw_samples_mixed, 1024);
    // Full: offered nothing, and a write takes nothing.
    pass();
    EXPECT_EQ(v.offered.size(), 1u);
    EXPECT_EQ(AUD_write(v.out, v.pattern.data(), 400), 0);
}

TEST_F(AudioTest, TwoActiveVoicesPlayOnlyWhatBothMixedAndAddUp)
{
    start();
    TestVoice &a = voice();
    TestVoice &b = voice();
    a.pattern = s16_frames(1024, 1000, 2000);
    // This voice is active but writes nothing from its callback, so its count of mixed frames
    // stays 0, and the hardware may play no more than the lowest count among the active voices.
    b.write_in_callback = false;
    open_out(&a, "a", S16_STEREO_44K);
    open_out(&b, "b", S16_STEREO_44K);
    AUD_set_active_out(a.out, 1);
    AUD_set_active_out(b.out, 1);
    pass(3);
    // The silent active voice holds the other back.
    EXPECT_TRUE(fake_driver().played.empty());
    std::vector<uint8_t> some = s16_frames(100, 10, 20);
    // Now b has 100 frames mixed against the 1024 of a. The lower count decides, so the next pass
    // plays 100 frames, 400 bytes, each the sum of both voices: 1000 + 10 and 2000 + 20.
    ASSERT_EQ(AUD_write(b.out, some.data(), int(some.size())), int(some.size()));
    pass();
    ASSERT_EQ(fake_driver().played.size(), 400u);
    int16_t lr[2];
    memcpy(lr, fake_driver().played.data(), 4);
    EXPECT_EQ(lr[0], 1010);
    EXPECT_EQ(lr[1], 2020);
}

TEST_F(AudioTest, TheLastVoiceStoppingDisablesTheHardwareVoiceOnceDrained)
{
    start();
    fake_driver().play_budget = 300;
    TestVoice &v = voice();
    v.pattern = s16_frames(1024, 5, 5);
    open_out(&v, "v", S16_STEREO_44K);
    AUD_set_active_out(v.out, 1);
    EXPECT_EQ(fake_driver().ctl, std::vector<std::string>{"out enable"});
    pass();
    ASSERT_EQ(v.out->total_hw_samples_mixed, 1024);
    // The ring still holds 1024 frames, so stopping only marks the hardware voice for disabling.
    // Cutting it off now would lose sound already mixed.
    AUD_set_active_out(v.out, 0);
    EXPECT_TRUE(v.out->hw->pending_disable);
    // 1024 frames at 300 a pass: four passes to drain, the fifth disables.
    pass(4);
    EXPECT_TRUE(v.out->hw->enabled);
    EXPECT_EQ(fake_driver().played.size(), 1024u * 4);
    // Two passes more than the disable needs, which shows that the command is sent once and not
    // repeated.
    pass(3);
    EXPECT_FALSE(v.out->hw->enabled);
    EXPECT_EQ(fake_driver().ctl, (std::vector<std::string>{"out enable", "out disable"}));
    // Nothing enabled: the timer stops.
    EXPECT_FALSE(timer_pending(glob_audio_state.ts));
}

TEST_F(AudioTest, AHalfRateVoiceWritesAtMostHalfTheFreeFrames)
{
    start();
    fake_driver().play_budget = 0;
    TestVoice &v = voice();
    v.write_in_callback = false;
    open_out(&v, "v", {22050, 2, AUDIO_FORMAT_S16, 0});
    EXPECT_EQ(v.out->ratio, int64_t(1) << 33);
    AUD_set_active_out(v.out, 1);
    std::vector<uint8_t> data = s16_frames(2048, 1, 1);
    // Each frame of the voice fills two of the ring, so the 1024 free frames take 512 of the 2048
    // given, and the write reports 2048 of 8192 bytes.
    EXPECT_EQ(AUD_write(v.out, data.data(), int(data.size())), 512 * 4);
    // Every frame but the last has its successor to interpolate towards.
    EXPECT_EQ(v.out->total_hw_samples_mixed, 2 * (512 - 1));
}

TEST_F(AudioTest, StoppingTheMachineStopsTheHostVoicesAndThePasses)
{
    start();
    TestVoice &v = voice();
    v.pattern = s16_frames(1024, 5, 5);
    open_out(&v, "v", S16_STEREO_44K);
    AUD_set_active_out(v.out, 1);
    pass();
    int calls = fake_driver().run_out_calls;
    // (The virtual clock stands still while the machine is stopped, so no
    // pass runs; this clock is the test's.)
    vm_state_notify(0, RUN_STATE_PAUSED);
    EXPECT_EQ(glob_audio_state.vm_running, 0);
    EXPECT_EQ(fake_driver().ctl.back(), "out disable");
    vm_state_notify(1, RUN_STATE_RUNNING);
    EXPECT_EQ(fake_driver().ctl.back(), "out enable");
    pass();
    EXPECT_GT(fake_driver().run_out_calls, calls);
}

TEST_F(AudioTest, RecordingVoicesReadWhatTheDriverCapturedResampled)
{
    start();
    // 441 frames are what 10 ms, one pass, holds at 44100 Hz. The callback reads them in the same
    // pass, so three passes give 3 * 441 * 4 = 5292 bytes.
    fake_driver().capture_budget = 441;
    TestVoice &v = voice();
    open_in(&v, "in", S16_STEREO_44K);
    AUD_set_active_in(v.in, 1);
    EXPECT_EQ(fake_driver().ctl, std::vector<std::string>{"in enable"});
    pass(3);
    ASSERT_EQ(v.read.size(), 3u * 441 * 4);
    // Equal rates: the captured counting pattern, frame by frame.
    for (int i = 0; i + 1 < 3 * 441; i++) {
        int16_t a, b;
        memcpy(&a, v.read.data() + i * 4, 2);
        memcpy(&b, v.read.data() + (i + 1) * 4, 2);
        // A step to 0 is accepted because the driver's counter wraps at 30000, and it runs on from
        // earlier tests, so the wrap can fall on any frame.
        ASSERT_TRUE(b == a + 1 || b == 0) << i;
    }
    AUD_set_active_in(v.in, 0);
    EXPECT_EQ(fake_driver().ctl.back(), "in disable");
}

// A voice faster than the hardware turns a full ring into more frames than
// the ring holds.
TEST_F(AudioTest, AFasterRecordingVoiceReadsAWholeRingAtOnce)
{
    start();
    TestVoice &v = voice();
    v.write_in_callback = false;
    open_in(&v, "in", {48000, 2, AUDIO_FORMAT_S16, 0});
    AUD_set_active_in(v.in, 1);
    // Enough to fill the ring in one pass. The callback does not read, so all of it is still there
    // for the AUD_read below.
    fake_driver().capture_budget = 1024;
    pass();
    // 1100 frames of the voice take about 1010 of the ring's 1024.
    std::vector<uint8_t> buf(1100 * 4);
    int got = AUD_read(v.in, buf.data(), int(buf.size()));
    EXPECT_EQ(got, 1100 * 4);
    // The voice's buffer must hold a whole ring at its own rate: 1024 * 48000 / 44100 is 1114
    // frames, more than the ring's 1024. The usable size may be rounded up by the allocator, hence
    // "at least".
    EXPECT_GE(malloc_usable_size(v.in->buf),
              size_t((int64_t(1024) * v.in->ratio) >> 32) * sizeof(MixSample));
}

// ---- Capture of the output ----

struct CaptureLog {
    std::vector<uint8_t> bytes;
    std::vector<int> notes;
    // A count and not a flag, so that a second call for the same client shows up.
    int destroyed = 0;
};

void cap_notify(void *opaque, CaptureNotification cmd)
{
    static_cast<CaptureLog *>(opaque)->notes.push_back(cmd);
}

void cap_capture(void *opaque, const void *buf, int size)
{
    auto *log = static_cast<CaptureLog *>(opaque);
    const auto *p = static_cast<const uint8_t *>(buf);
    log->bytes.insert(log->bytes.end(), p, p + size);
}

void cap_destroy(void *opaque)
{
    static_cast<CaptureLog *>(opaque)->destroyed++;
}

const AudioCaptureOps cap_ops = {cap_notify, cap_capture, cap_destroy};

TEST_F(AudioTest, ACaptureGetsThePlayedFramesFromTheNextPassAndGoesWithItsLastClient)
{
    start();
    TestVoice &v = voice();
    v.pattern = s16_frames(1024, 300, 100);
    open_out(&v, "v", S16_STEREO_44K);
    AUD_set_active_out(v.out, 1);
    pass();
    CaptureLog one, two;
    AudioSettings as = {22050, 1, AUDIO_FORMAT_S16, 0};
    CaptureVoice *cap = AUD_add_capture(&as, &cap_ops, &one);
    ASSERT_NE(cap, nullptr);
    // The pass above left the hardware voice enabled, so the client is told at once, while it is
    // being added.
    EXPECT_EQ(one.notes, std::vector<int>{CAPTURE_NOTIFY_ENABLE});
    // The same settings give the same capture voice with a second client on it, and both must then
    // receive identical bytes.
    EXPECT_EQ(AUD_add_capture(&as, &cap_ops, &two), cap);
    // Taken after the capture was added, so that the difference below leaves out frames played
    // before it could see them.
    size_t played = fake_driver().played.size();
    pass(4);
    size_t frames = (fake_driver().played.size() - played) / 4;
    // Half the rate, mono: the sum of both sides (interpolation may take
    // off one unit).
    EXPECT_NEAR(double(one.bytes.size() / 2), double(frames) / 2, 2);
    EXPECT_EQ(one.bytes, two.bytes);
    ASSERT_GE(one.bytes.size(), 4u);
    int16_t s;
    // Reads the second mono sample, at byte 2; both sides add up to 300 + 100 = 400.
    memcpy(&s, one.bytes.data() + 2, 2);
    EXPECT_NEAR(s, 400, 1);

    // Removing the first client ends that client alone. The capture stays listed until the second
    // one goes, and then it must also be detached from the hardware voice it listened to.
    AUD_del_capture(cap, &one);
    EXPECT_EQ(one.destroyed, 1);
    EXPECT_NE(glob_audio_state.cap_head.first, nullptr);
    AUD_del_capture(cap, &two);
    EXPECT_EQ(two.destroyed, 1);
    EXPECT_EQ(glob_audio_state.cap_head.first, nullptr);
    EXPECT_EQ(v.out->hw->cap_head.first, nullptr);
}

TEST_F(AudioTest, CleanUpEndsEachCaptureClientOnce)
{
    set_env("ZYVA_AUDIO_DAC_VOICES", "2");
    start();
    TestVoice &a = voice();
    TestVoice &b = voice();
    open_out(&a, "a", S16_STEREO_44K);
    open_out(&b, "b", S16_STEREO_44K);
    // One capture listens to both hardware voices, so a clean-up that goes through them meets the
    // same client twice and must still destroy it once.
    ASSERT_NE(a.out->hw, b.out->hw);
    CaptureLog log;
    AudioSettings as = S16_STEREO_44K;
    ASSERT_NE(AUD_add_capture(&as, &cap_ops, &log), nullptr);
    audio_cleanup();
    EXPECT_EQ(log.destroyed, 1);
    // The clean-up has already freed the voices, and TearDown would otherwise close them again
    // through these pointers.
    a.out = b.out = nullptr;
}

} // namespace
