// The "none" driver: plays and records silence at the pace of the virtual
// clock, so that guest audio hardware runs at its true speed without a host
// device.  The core falls back to it when no other driver starts.
//
// Each voice measures the virtual time since its last pump, carrying the
// part of a frame left over to the next; the first pump measures from 0,
// and the live (playback) or dead (recording) frames bound what such a
// large difference allows.
#include "util/osdep.h"

#include <algorithm>
#include <climits>

#include "audio/audio_int.h"
#include "util/timer.h"

namespace {

struct NoVoiceOut {
    HWVoiceOut hw;
    AudioClockPace pace;
};

struct NoVoiceIn {
    HWVoiceIn hw;
    AudioClockPace pace;
};

constexpr int NO_VOICE_SAMPLES = 1024;

// The frames of info that the virtual clock advanced since the last call,
// as many as INT_MAX bytes hold at most.
int elapsed_frames(AudioClockPace *pace, const AudioPcmInfo &info)
{
    return audio_clock_pace_frames(pace, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL), info.freq,
                                   INT_MAX >> info.shift);
}

int no_run_out(HWVoiceOut *hw, int live)
{
    auto *no = reinterpret_cast<NoVoiceOut *>(hw);
    int samples = elapsed_frames(&no->pace, hw->info);
    int decr = std::min(live, samples);
    hw->rpos = (hw->rpos + decr) % hw->samples;
    return decr;
}

int no_write(SWVoiceOut *sw, const void *buf, int len)
{
    return audio_pcm_sw_write(sw, buf, len);
}

int no_init_out(HWVoiceOut *hw, const AudioSettings *as, void *drv_opaque)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = NO_VOICE_SAMPLES;
    return 0;
}

void no_fini_out(HWVoiceOut *hw) {}

int no_ctl_out(HWVoiceOut *hw, int cmd, ...)
{
    return 0;
}

int no_init_in(HWVoiceIn *hw, const AudioSettings *as, void *drv_opaque)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = NO_VOICE_SAMPLES;
    return 0;
}

void no_fini_in(HWVoiceIn *hw) {}

int no_run_in(HWVoiceIn *hw)
{
    auto *no = reinterpret_cast<NoVoiceIn *>(hw);
    int dead = hw->samples - audio_pcm_hw_get_live_in(hw);
    if (!dead) {
        return 0;
    }
    int samples = elapsed_frames(&no->pace, hw->info);
    return std::min(samples, dead);
}

// Silence, never more frames than were paced in; everything pending counts
// as taken.
int no_read(SWVoiceIn *sw, void *buf, int size)
{
    int samples = size >> sw->info.shift;
    int total = sw->hw->total_samples_captured - sw->total_hw_samples_acquired;
    int to_clear = std::min(samples, total);
    sw->total_hw_samples_acquired += total;
    audio_pcm_info_clear_buf(&sw->info, buf, to_clear);
    return to_clear << sw->info.shift;
}

int no_ctl_in(HWVoiceIn *hw, int cmd, ...)
{
    return 0;
}

// The driver has no state: any non-null marker will do.
int no_state_marker;

void *no_audio_init()
{
    return &no_state_marker;
}

void no_audio_fini(void *opaque) {}

const AudioPcmOps no_pcm_ops = {
    .init_out = no_init_out,
    .fini_out = no_fini_out,
    .run_out = no_run_out,
    .write = no_write,
    .ctl_out = no_ctl_out,
    .init_in = no_init_in,
    .fini_in = no_fini_in,
    .run_in = no_run_in,
    .read = no_read,
    .ctl_in = no_ctl_in,
};

} // namespace

AudioDriver no_audio_driver = {
    .name = "none",
    .descr = "Timer based audio emulation",
    .options = nullptr,
    .init = no_audio_init,
    .fini = no_audio_fini,
    .pcm_ops = &no_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_size_out = sizeof(NoVoiceOut),
    .voice_size_in = sizeof(NoVoiceIn),
    .ctl_caps = 0,
    .next = {},
};
