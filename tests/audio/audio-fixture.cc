// The fake driver and the fixture of tests/audio/audio-fixture.h.
#include "util/osdep.h"

#include "audio-fixture.h"

#include <algorithm>
#include <climits>
#include <cstdarg>

#include "sysemu/runstate.h"

// Plays the sound card below the audio core and the cards above it. The core calls down through
// fake_pcm_ops, whose functions take their budgets from the one FakeDriver and log into it; it
// calls up into the two voice callbacks, which write or read for their TestVoice. A test sets
// budgets, opens and activates voices, moves the clock with pass() and then looks at both records.
// SetUp takes the iothread lock and clears the driver's record, and TearDown undoes the set-up and
// releases the lock.
FakeDriver &fake_driver()
{
    static FakeDriver d;
    return d;
}

namespace {

int fake_state;

const char *command_name(int cmd)
{
    switch (cmd) {
    case VOICE_ENABLE:
        return "enable";
    case VOICE_DISABLE:
        return "disable";
    case VOICE_VOLUME:
        return "volume";
    default:
        return "?";
    }
}

int fake_init_out(HWVoiceOut *hw, const AudioSettings *as, void *opaque)
{
    fake_driver().init_out_calls++;
    audio_pcm_init_info(&hw->info, as);
    hw->samples = fake_driver().ring_samples;
    return 0;
}

void fake_fini_out(HWVoiceOut *hw) {}

int fake_run_out(HWVoiceOut *hw, int live)
{
    FakeDriver &d = fake_driver();
    d.run_out_calls++;
    int n = std::min(live, d.play_budget);
    for (int i = 0; i < n; i++) {
        size_t at = d.played.size();
        // Grows the record by one frame, 1 << shift bytes (4 for 16-bit stereo). The offset is
        // kept instead of a pointer because resize may move the buffer.
        d.played.resize(at + (size_t(1) << hw->info.shift));
        hw->clip(d.played.data() + at, hw->mix_buf + hw->rpos, 1);
        hw->rpos = (hw->rpos + 1) % hw->samples;
    }
    return n;
}

int fake_write(SWVoiceOut *sw, const void *buf, int size)
{
    return audio_pcm_sw_write(sw, buf, size);
}

int fake_ctl_out(HWVoiceOut *hw, int cmd, ...)
{
    fake_driver().ctl.push_back(std::string("out ") + command_name(cmd));
    return 0;
}

int fake_init_in(HWVoiceIn *hw, const AudioSettings *as, void *opaque)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = fake_driver().ring_samples;
    return 0;
}

void fake_fini_in(HWVoiceIn *hw) {}

// Frame k of the capture holds k << 16 on both sides.
int fake_run_in(HWVoiceIn *hw)
{
    // Not part of FakeDriver, hence not reset between tests: a test can count on the step from
    // frame to frame, not on the first value. Wrapping at 30000 keeps k within a signed 16-bit
    // sample.
    static int64_t counter;
    int dead = hw->samples - audio_pcm_hw_get_live_in(hw);
    int n = std::min(dead, fake_driver().capture_budget);
    for (int i = 0; i < n; i++) {
        int64_t v = (counter++ % 30000) << 16;
        hw->conv_buf[hw->wpos] = {v, v};
        hw->wpos = (hw->wpos + 1) % hw->samples;
    }
    return n;
}

int fake_read(SWVoiceIn *sw, void *buf, int size)
{
    return audio_pcm_sw_read(sw, buf, size);
}

int fake_ctl_in(HWVoiceIn *hw, int cmd, ...)
{
    fake_driver().ctl.push_back(std::string("in ") + command_name(cmd));
    return 0;
}

void *fake_init()
{
    return &fake_state;
}

void fake_fini(void *opaque) {}

const AudioPcmOps fake_pcm_ops = {
    fake_init_out, fake_fini_out, fake_run_out, fake_write, fake_ctl_out,
    fake_init_in,  fake_fini_in,  fake_run_in,  fake_read,  fake_ctl_in,
};

} // namespace

AudioDriver fake_audio_driver = {
    .name = "test",
    .descr = "the test's driver",
    .options = nullptr,
    .init = fake_init,
    .fini = fake_fini,
    .pcm_ops = &fake_pcm_ops,
    .can_be_default = 0,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_size_out = sizeof(HWVoiceOut),
    .voice_size_in = sizeof(HWVoiceIn),
    .ctl_caps = 0,
    .next = {},
};

void test_voice_out_callback(void *opaque, int bytes)
{
    auto *v = static_cast<TestVoice *>(opaque);
    v->offered.push_back(bytes);
    if (!v->write_in_callback || v->pattern.empty()) {
        return;
    }
    // Each callback starts again at the pattern's first byte, and a pattern shorter than the offer
    // is written once, not repeated.
    int n = std::min<int>(bytes, int(v->pattern.size()));
    v->written += size_t(AUD_write(v->out, v->pattern.data(), n));
}

void test_voice_in_callback(void *opaque, int bytes)
{
    auto *v = static_cast<TestVoice *>(opaque);
    v->offered.push_back(bytes);
    if (!v->write_in_callback) {
        return;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(bytes));
    int got = AUD_read(v->in, buf.data(), bytes);
    v->read.insert(v->read.end(), buf.begin(), buf.begin() + got);
}

void fake_audio_driver_install()
{
    static bool registered;
    // The driver object holds its own list link, so it may join the list only once, while the
    // record is cleared at every call.
    if (!registered) {
        registered = true;
        audio_driver_register(&fake_audio_driver);
    }
    fake_driver() = FakeDriver();
}

void AudioTest::SetUp()
{
    zdev_test_init();
    zyva_mutex_lock_iothread();
    timer_clock_init();
    fake_audio_driver_install();
    saved_conf = audio_conf;
    runstate_set(RUN_STATE_RUNNING);
}

void AudioTest::set_env(const char *name, const char *value)
{
    setenv(name, value, 1);
    env_set.push_back(name);
}

void AudioTest::start(const char *driver)
{
    set_env("ZYVA_AUDIO_DRV", driver);
    AUD_register_card("test-card", &card);
    card_registered = true;
}

SWVoiceOut *AudioTest::open_out(TestVoice *v, const char *name, AudioSettings as)
{
    // Passing v->out back in makes a second call reopen the same voice. The core keeps v as the
    // callback's opaque, so the record must not move; the deque behind voice() guarantees that.
    v->out = AUD_open_out(&card, v->out, name, v, test_voice_out_callback, &as);
    return v->out;
}

SWVoiceIn *AudioTest::open_in(TestVoice *v, const char *name, AudioSettings as)
{
    v->in = AUD_open_in(&card, v->in, name, v, test_voice_in_callback, &as);
    return v->in;
}

void AudioTest::pass(int n)
{
    warp_to(vclock() + int64_t(n) * audio_conf.period.ticks);
}

void AudioTest::TearDown()
{
    // Voices close while their card is still registered. A test that closes a voice or cleans up
    // the core itself must null the pointer, or it would be closed again here.
    for (TestVoice &v : voices) {
        AUD_close_out(&card, v.out);
        AUD_close_in(&card, v.in);
        v.out = nullptr;
        v.in = nullptr;
    }
    if (card_registered) {
        AUD_remove_card(&card);
    }
    audio_cleanup();
    for (const std::string &name : env_set) {
        unsetenv(name.c_str());
    }
    audio_conf = saved_conf;
    zyva_mutex_unlock_iothread();
}
