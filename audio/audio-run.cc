// The mixing pass: how samples move between the cards' voices, the
// hardware voices and the host driver, and the capture of the mixed output.
//
// A virtual-clock timer runs one pass every period while a hardware voice
// is enabled, so nothing moves while the machine is stopped.  Playback: each
// voice converts its bytes and mixes them, resampled, into its hardware
// voice's ring from the ring's read position on; the driver plays up to the
// smallest count every contributing voice has mixed (live), and the played
// frames are cleared so that later voices add onto silence.  Recording runs
// the other way from the frames the driver captured.  The pass allocates
// nothing; device callbacks called from it may write, read, activate and
// deactivate voices, and voices are closed only after each walk.
#include "util/osdep.h"

#include <algorithm>
#include <climits>

#include "audio/audio_int.h"
#include "sysemu/replay.h"
#include "util/timer.h"

#define AUDIO_CAP "audio"

namespace {

const char *sw_name(const char *name)
{
    return name ? name : "unknown";
}

// A voice in poll mode does not count, so the timer can be idle while such voices are still
// enabled.
bool audio_is_timer_needed()
{
    AudioState *s = &glob_audio_state;
    for (HWVoiceOut *hw = s->hw_head_out.first; hw; hw = hw->entries.next) {
        if (hw->enabled && !hw->poll_mode) {
            return true;
        }
    }
    for (HWVoiceIn *hw = s->hw_head_in.first; hw; hw = hw->entries.next) {
        if (hw->enabled && !hw->poll_mode) {
            return true;
        }
    }
    return false;
}

// Finds where this voice's unread frames begin by stepping back from the write position. With 1024
// frames in the ring, wpos 100 and 300 unread, 100 - 300 = -200 wraps to 824.
int audio_pcm_sw_get_rpos_in(SWVoiceIn *sw)
{
    HWVoiceIn *hw = sw->hw;
    int live = hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (audio_fault("audio_pcm_sw_get_rpos_in", live < 0 || live > hw->samples)) {
        AUD_log(AUDIO_CAP, "live=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    int rpos = hw->wpos - live;
    return rpos >= 0 ? rpos : hw->samples + rpos;
}

// The slowest active reader decides how much of the ring is still needed. With no active reader
// the result is the whole captured total, so nothing is held back.
int audio_pcm_hw_find_min_in(HWVoiceIn *hw)
{
    int m = hw->total_samples_captured;
    for (SWVoiceIn *sw = hw->sw_head.first; sw; sw = sw->entries.next) {
        if (sw->active) {
            m = std::min(m, sw->total_hw_samples_acquired);
        }
    }
    return m;
}

// The conversion of a tap's voice: its buffer already points into the
// played ring.
void capture_noop_conv(MixSample *dst, const void *src, int samples) {}

// Feeds the frames just played to the capture taps and then silences them. The order matters: the
// taps read straight from the ring, so clearing first would record silence.
void audio_capture_mix_and_clear(HWVoiceOut *hw, int rpos, int samples)
{
    if (hw->enabled) {
        for (CaptureTap *sc = hw->cap_head.first; sc; sc = sc->entries.next) {
            SWVoiceOut *sw = &sc->sw;
            int rpos2 = rpos;
            int n = samples;
            while (n) {
                int to_write = std::min(hw->samples - rpos2, n);
                int bytes = to_write << hw->info.shift;
                // The tap's conversion does nothing, so audio_pcm_sw_write takes its input from
                // wherever buf points; that is why a null source is passed. buf is borrowed from
                // the ring and must not be freed with the tap.
                sw->buf = hw->mix_buf + rpos2;
                int written = audio_pcm_sw_write(sw, nullptr, bytes);
                if (written != bytes) {
                    AUD_log(AUDIO_CAP, "Could not mix %d bytes into a capture buffer, mixed %d\n",
                            bytes, written);
                    break;
                }
                n -= to_write;
                rpos2 = (rpos2 + to_write) % hw->samples;
            }
        }
    }
    // The played range may wrap. With 1024 frames, rpos 1000 and 100 played, the first call clears
    // 24 frames at the end and the second clears 76 at the start.
    int n = std::min(samples, hw->samples - rpos);
    mixeng_clear(hw->mix_buf + rpos, n);
    mixeng_clear(hw->mix_buf, samples - n);
}

// Drops *frames the hardware voice has taken from what sw has mixed ahead
// of it; more than it mixed is an inconsistency, and *frames is cut to it
// (for the voices after it too).  True when nothing of sw is left.
bool drop_mixed(SWVoiceOut *sw, int *frames, const char *funcname, const char *what)
{
    if (audio_fault(funcname, *frames > sw->total_hw_samples_mixed)) {
        AUD_log(AUDIO_CAP, "%s=%d sw->total_hw_samples_mixed=%d\n", what, *frames,
                sw->total_hw_samples_mixed);
        *frames = sw->total_hw_samples_mixed;
    }
    // Two voices with 300 and 500 frames mixed give a live count of 300; once those are played, 0
    // and 200 remain, and the second voice's 200 are still in the ring ahead of the new read
    // position.
    sw->total_hw_samples_mixed -= *frames;
    sw->empty = sw->total_hw_samples_mixed == 0;
    return sw->empty;
}

// Both callers check that the voice is active first. The callback is told the room in bytes of the
// voice's own format and is not called when there is none.
void call_out_callback(SWVoiceOut *sw)
{
    int free = audio_get_free(sw);
    if (free > 0) {
        sw->callback_fn(sw->callback_opaque, free);
    }
}

void audio_run_out(AudioState *s)
{
    for (HWVoiceOut *hw = s->hw_head_out.first; hw; hw = hw->entries.next) {
        if (!hw->enabled) {
            continue;
        }
        int nb_live = 0;
        int live = audio_pcm_hw_get_live_out(hw, &nb_live);
        if (!nb_live) {
            live = 0;
        }
        if (audio_fault("audio_run_out", live < 0 || live > hw->samples)) {
            AUD_log(AUDIO_CAP, "live=%d hw->samples=%d\n", live, hw->samples);
            continue;
        }

        // A requested disable waits until no voice is active or still holds mixed frames, so the
        // tail of the sound is played out. The taps then go inactive too, which may turn their
        // capture voices off.
        if (hw->pending_disable && !nb_live) {
            hw->enabled = 0;
            hw->pending_disable = 0;
            hw->pcm_ops->ctl_out(hw, VOICE_DISABLE);
            for (CaptureTap *sc = hw->cap_head.first; sc; sc = sc->entries.next) {
                sc->sw.active = 0;
                audio_recalc_and_notify_capture(sc->cap);
            }
            continue;
        }

        // One contributing voice with nothing mixed is enough to make live 0. The active voices
        // are still asked for data here, as otherwise playback could never start or recover from
        // running dry.
        if (!live) {
            for (SWVoiceOut *sw = hw->sw_head.first, *next; sw; sw = next) {
                next = sw->entries.next;
                if (sw->active) {
                    call_out_callback(sw);
                }
            }
            continue;
        }

        // Saved before run_out, since the driver moves hw->rpos as it consumes frames and the
        // capture and clearing step needs the start of the played range.
        int prev_rpos = hw->rpos;
        int played = hw->pcm_ops->run_out(hw, live);
        // Gets played by address, so the count used for clearing and accounting below is the one
        // replay leaves there, not necessarily the driver's.
        replay_audio_out(&played, hw->samples);
        if (audio_fault("audio_run_out", hw->rpos >= hw->samples)) {
            AUD_log(AUDIO_CAP, "hw->rpos=%d hw->samples=%d played=%d\n", hw->rpos, hw->samples,
                    played);
            hw->rpos = 0;
        }
        if (played) {
            hw->ts_counter += uint64_t(played);
            audio_capture_mix_and_clear(hw, prev_rpos, played);
        }

        bool cleanup_required = false;
        for (SWVoiceOut *sw = hw->sw_head.first, *next; sw; sw = next) {
            next = sw->entries.next;
            // An inactive voice that still holds frames goes on being counted down; only one that
            // is both inactive and empty is left out, matching the test in
            // audio_pcm_hw_get_live_out.
            if (!sw->active && sw->empty) {
                continue;
            }
            if (drop_mixed(sw, &played, "audio_run_out", "played")) {
                // A voice that is inactive, has no callback and has just run dry asks for the
                // closing walk below. Closing here would take list entries away in the middle of
                // the accounting.
                cleanup_required |= !sw->active && !sw->callback_fn;
            }
            if (sw->active) {
                call_out_callback(sw);
            }
        }

        if (cleanup_required) {
            for (SWVoiceOut *sw = hw->sw_head.first, *next; sw; sw = next) {
                next = sw->entries.next;
                if (!sw->active && !sw->callback_fn) {
                    audio_close_out(sw);
                }
            }
        }
    }
}

void audio_run_in(AudioState *s)
{
    for (HWVoiceIn *hw = s->hw_head_in.first; hw; hw = hw->entries.next) {
        if (!hw->enabled) {
            continue;
        }
        int captured = 0;
        // During playback of a recording the host driver is not asked for input; the frame count
        // and write position are passed by address to replay_audio_in instead.
        if (replay_mode.load() != REPLAY_MODE_PLAY) {
            captured = hw->pcm_ops->run_in(hw);
        }
        replay_audio_in(&captured, hw->conv_buf, &hw->wpos, hw->samples);

        // Subtracting the slowest reader's position from both sides keeps the totals small and the
        // differences intact. With 600 captured, readers at 200 and 500 and 100 new frames, the
        // total becomes 500 and the readers 0 and 300, leaving 500 and 200 unread, the same as 700
        // less 200 and 500.
        int min = audio_pcm_hw_find_min_in(hw);
        hw->total_samples_captured += captured - min;
        hw->ts_counter += uint64_t(captured);

        for (SWVoiceIn *sw = hw->sw_head.first, *next; sw; sw = next) {
            next = sw->entries.next;
            sw->total_hw_samples_acquired -= min;
            if (sw->active) {
                int avail = audio_get_avail(sw);
                if (avail > 0) {
                    sw->callback_fn(sw->callback_opaque, avail);
                }
            }
        }
    }
}

// Empties each capture voice's ring of all that its contributing taps have mixed. There is no
// driver behind it, so this loop does the clipping, the clearing and the advance of rpos that
// playback shares with run_out.
void audio_run_capture(AudioState *s)
{
    for (CaptureVoice *cap = s->cap_head.first; cap; cap = cap->entries.next) {
        HWVoiceOut *hw = &cap->hw;
        int captured = audio_pcm_hw_get_live_out(hw, nullptr);
        int live = captured;
        int rpos = hw->rpos;
        while (live) {
            // Each turn stops at the end of the ring, so a wrapped range reaches the clients as
            // two calls. cap->buf is reused from its start each time, so a client has to take what
            // it needs before returning.
            int to_capture = std::min(live, hw->samples - rpos);
            MixSample *src = hw->mix_buf + rpos;
            hw->clip(cap->buf, src, to_capture);
            mixeng_clear(src, to_capture);
            for (CaptureClient *cb = cap->cb_head.first; cb; cb = cb->entries.next) {
                cb->ops.capture(cb->opaque, cap->buf, to_capture << hw->info.shift);
            }
            rpos = (rpos + to_capture) % hw->samples;
            live -= to_capture;
        }
        hw->rpos = rpos;

        // Uses the count from before the loop, since live has been run down to 0 by now.
        for (SWVoiceOut *sw = hw->sw_head.first; sw; sw = sw->entries.next) {
            if (sw->active || !sw->empty) {
                drop_mixed(sw, &captured, "audio_run_capture", "captured");
            }
        }
    }
}

CaptureTap *tap_of(SWVoiceOut *sw)
{
    // The cast is valid only for a voice embedded in a CaptureTap, as those on a capture voice's
    // list are, and only while sw is the first member.
    static_assert(offsetof(CaptureTap, sw) == 0);
    return reinterpret_cast<CaptureTap *>(sw);
}

} // namespace

// ---- The timer and the run state ----

void audio_reset_timer(AudioState *s)
{
    if (audio_is_timer_needed()) {
        timer_mod_anticipate_ns(s->ts,
                                zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + audio_conf.period.ticks);
    } else {
        timer_del(s->ts);
    }
}

// Playback goes before capture because audio_run_out mixes played frames into the capture voices,
// and audio_run_capture then delivers them in the same pass.
void audio_run(const char *msg)
{
    AudioState *s = &glob_audio_state;
    audio_run_out(s);
    audio_run_in(s);
    audio_run_capture(s);
}

void audio_timer(void *opaque)
{
    audio_run("timer");
    // Decided after the pass, which may have disabled the last voice that needed the timer.
    audio_reset_timer(static_cast<AudioState *>(opaque));
}

// Stopping the machine tells the driver to halt but leaves each voice's enabled flag alone, so the
// same voices are found and restarted when it runs again. The timer is settled last, after the
// control calls, since it depends on poll_mode.
void audio_run_state_changed(void *opaque, int running, RunState state)
{
    auto *s = static_cast<AudioState *>(opaque);
    s->vm_running = running;
    int op = running ? VOICE_ENABLE : VOICE_DISABLE;
    for (HWVoiceOut *hw = s->hw_head_out.first; hw; hw = hw->entries.next) {
        if (hw->enabled) {
            hw->pcm_ops->ctl_out(hw, op, audio_conf.try_poll_out);
        }
    }
    for (HWVoiceIn *hw = s->hw_head_in.first; hw; hw = hw->entries.next) {
        if (hw->enabled) {
            hw->pcm_ops->ctl_in(hw, op, audio_conf.try_poll_in);
        }
    }
    audio_reset_timer(s);
}

// ---- Voice transfer ----

int audio_pcm_hw_get_live_out(HWVoiceOut *hw, int *nb_livep)
{
    int m = INT_MAX;
    int nb_live = 0;
    for (SWVoiceOut *sw = hw->sw_head.first; sw; sw = sw->entries.next) {
        if (sw->active || !sw->empty) {
            m = std::min(m, sw->total_hw_samples_mixed);
            nb_live += 1;
        }
    }
    if (nb_livep) {
        *nb_livep = nb_live;
    }
    if (!nb_live) {
        return 0;
    }
    if (audio_fault("audio_pcm_hw_get_live_out", m < 0 || m > hw->samples)) {
        AUD_log(AUDIO_CAP, "live=%d hw->samples=%d\n", m, hw->samples);
        return 0;
    }
    return m;
}

int audio_pcm_hw_get_live_in(HWVoiceIn *hw)
{
    int live = hw->total_samples_captured - audio_pcm_hw_find_min_in(hw);
    if (audio_fault("audio_pcm_hw_get_live_in", live < 0 || live > hw->samples)) {
        AUD_log(AUDIO_CAP, "live=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    return live;
}

// Converts up to live frames into pcm_buf, less if pending frames leave no room, and advances
// hw->rpos. The output lands at the same offset as in the ring, so pcm_buf must hold hw->samples
// frames. With 1024 frames, rpos 1000 and 100 to go, it writes 24 at the end and 76 at the start.
int audio_pcm_hw_clip_out(HWVoiceOut *hw, void *pcm_buf, int live, int pending)
{
    int len = std::min(hw->samples - pending, live);
    int clipped = 0;
    auto *dst_base = static_cast<uint8_t *>(pcm_buf);
    while (len > 0) {
        MixSample *src = hw->mix_buf + hw->rpos;
        uint8_t *dst = dst_base + (size_t(hw->rpos) << hw->info.shift);
        int n = std::min(len, hw->samples - hw->rpos);
        hw->clip(dst, src, n);
        hw->rpos = (hw->rpos + n) % hw->samples;
        len -= n;
        clipped += n;
    }
    return clipped;
}

// Returns the bytes consumed, which can be fewer than size when the ring fills up. A null voice
// claims to take everything, so a device without sound does not stall waiting for room.
int audio_pcm_sw_write(SWVoiceOut *sw, const void *buf, int size)
{
    if (!sw) {
        return size;
    }
    int hwsamples = sw->hw->samples;
    int live = sw->total_hw_samples_mixed;
    if (audio_fault("audio_pcm_sw_write", live < 0 || live > hwsamples)) {
        AUD_log(AUDIO_CAP, "live=%d hw->samples=%d\n", live, hwsamples);
        return 0;
    }
    if (live == hwsamples) {
        return 0;
    }

    // Each voice writes behind its own earlier frames, not behind a shared write position, so
    // voices overlap in the ring and are summed there.
    int wpos = (sw->hw->rpos + live) % hwsamples;
    int samples = size >> sw->info.shift;
    int dead = hwsamples - live;
    // The ratio is hardware rate over voice rate with 32 fraction bits, so dividing turns free
    // ring frames into voice frames. A 24000 Hz voice on 48000 Hz hardware has a ratio of 2, and
    // 1000 free frames take 500 of its own. The 64-bit step is needed for the shift.
    int swlim = int(std::min<int64_t>((int64_t(dead) << 32) / sw->ratio, samples));
    if (swlim) {
        sw->conv(sw->buf, buf, swlim);
        if (!(sw->hw->ctl_caps & VOICE_VOLUME_CAP)) {
            mixeng_apply_volume(sw->buf, swlim, &sw->vol);
        }
    }

    int ret = 0;
    int pos = 0;
    int total = 0;
    while (swlim) {
        dead = hwsamples - live;
        int blck = std::min(dead, hwsamples - wpos);
        if (!blck) {
            break;
        }
        // Both counts go in as limits and come back as what the resampler really used and
        // produced, so input and ring positions advance separately.
        int isamp = swlim;
        int osamp = blck;
        mixeng_rate_mix(sw->rate, sw->buf + pos, sw->hw->mix_buf + wpos, &isamp, &osamp);
        ret += isamp;
        swlim -= isamp;
        pos += isamp;
        live += osamp;
        wpos = (wpos + osamp) % hwsamples;
        total += osamp;
    }

    // Counted in hardware frames, while the return value is in the voice's bytes.
    sw->total_hw_samples_mixed += total;
    sw->empty = sw->total_hw_samples_mixed == 0;
    return ret << sw->info.shift;
}

// Copies unread frames to the caller in the voice's format and returns the bytes written, 0 when
// nothing is waiting. Frames stay in the ring for other readers; only this voice's own position
// moves.
int audio_pcm_sw_read(SWVoiceIn *sw, void *buf, int size)
{
    HWVoiceIn *hw = sw->hw;
    int rpos = audio_pcm_sw_get_rpos_in(sw) % hw->samples;
    int live = hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (audio_fault("audio_pcm_sw_read", live < 0 || live > hw->samples)) {
        AUD_log(AUDIO_CAP, "live_in=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    if (!live) {
        return 0;
    }
    int samples = size >> sw->info.shift;
    int swlim = int(std::min<int64_t>((int64_t(live) * sw->ratio) >> 32, samples));

    int ret = 0;
    int total = 0;
    while (swlim) {
        // Takes one contiguous stretch per turn. With 1024 frames, rpos 900 and wpos 100, the
        // difference is negative, so 124 frames up to the end come first and the rest follows from
        // 0. Equal positions on entry mean a full ring, as an empty one has already returned.
        int isamp = hw->wpos - rpos;
        if (isamp <= 0) {
            isamp = hw->samples - rpos;
        }
        if (!isamp) {
            break;
        }
        int osamp = swlim;
        if (audio_fault("audio_pcm_sw_read", osamp < 0)) {
            AUD_log(AUDIO_CAP, "osamp=%d\n", osamp);
            return 0;
        }
        mixeng_rate_copy(sw->rate, hw->conv_buf + rpos, sw->buf + ret, &isamp, &osamp);
        swlim -= osamp;
        rpos = (rpos + isamp) % hw->samples;
        ret += osamp;
        total += isamp;
    }

    // Volume is applied in software only when the hardware voice does not do it, and before
    // clipping, while the samples are still in the mixing format.
    if (!(hw->ctl_caps & VOICE_VOLUME_CAP)) {
        mixeng_apply_volume(sw->buf, ret, &sw->vol);
    }
    sw->clip(buf, sw->buf, ret);
    // Advances by ring frames consumed, not frames returned; the two differ when the rates do.
    sw->total_hw_samples_acquired += total;
    return ret << sw->info.shift;
}

int audio_get_free(SWVoiceOut *sw)
{
    if (!sw) {
        return 0;
    }
    int live = sw->total_hw_samples_mixed;
    if (audio_fault("audio_get_free", live < 0 || live > sw->hw->samples)) {
        AUD_log(AUDIO_CAP, "live=%d sw->hw->samples=%d\n", live, sw->hw->samples);
        return 0;
    }
    int dead = sw->hw->samples - live;
    // With 512 free ring frames, a ratio of 2 and 4-byte voice frames, 256 voice frames fit, which
    // is 1024 bytes.
    return int(((int64_t(dead) << 32) / sw->ratio) << sw->info.shift);
}

int audio_get_avail(SWVoiceIn *sw)
{
    if (!sw) {
        return 0;
    }
    int live = sw->hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (audio_fault("audio_get_avail", live < 0 || live > sw->hw->samples)) {
        AUD_log(AUDIO_CAP, "live=%d sw->hw->samples=%d\n", live, sw->hw->samples);
        return 0;
    }
    return int(((int64_t(live) << 32) / sw->ratio) << sw->info.shift);
}

// ---- Capture ----

void audio_capture_set_enabled(CaptureVoice *cap, int enabled)
{
    if (cap->hw.enabled == enabled) {
        return;
    }
    cap->hw.enabled = enabled;
    CaptureNotification cmd = enabled ? CAPTURE_NOTIFY_ENABLE : CAPTURE_NOTIFY_DISABLE;
    for (CaptureClient *cb = cap->cb_head.first; cb; cb = cb->entries.next) {
        cb->ops.notify(cb->opaque, cmd);
    }
}

// One active tap is enough to keep the capture voice on, so a hardware voice that stops does not
// silence the others being captured.
void audio_recalc_and_notify_capture(CaptureVoice *cap)
{
    int enabled = 0;
    for (SWVoiceOut *sw = cap->hw.sw_head.first; sw; sw = sw->entries.next) {
        if (sw->active) {
            enabled = 1;
            break;
        }
    }
    audio_capture_set_enabled(cap, enabled);
}

void audio_detach_capture(HWVoiceOut *hw)
{
    for (CaptureTap *sc = hw->cap_head.first, *next; sc; sc = next) {
        next = sc->entries.next;
        SWVoiceOut *sw = &sc->sw;
        CaptureVoice *cap = sc->cap;
        // Read before the tap is freed. The recalculation has to follow the removal, or the
        // departing tap would still count as active.
        int was_active = sw->active;
        if (sw->rate) {
            mixeng_rate_stop(sw->rate);
            sw->rate = nullptr;
        }
        ilist_remove<&SWVoiceOut::entries>(sw);
        ilist_remove<&CaptureTap::entries>(sc);
        g_free(sc);
        if (was_active) {
            audio_recalc_and_notify_capture(cap);
        }
    }
}

// Rebuilds the taps from scratch, one per capture voice, so repeated calls leave no duplicates.
// Clients may see a disable followed by an enable if this voice had the only active tap. On
// failure the taps already made stay linked and -1 is returned.
int audio_attach_capture(HWVoiceOut *hw)
{
    audio_detach_capture(hw);
    for (CaptureVoice *cap = glob_audio_state.cap_head.first; cap; cap = cap->entries.next) {
        auto *sc =
            static_cast<CaptureTap *>(audio_calloc("audio_attach_capture", 1, sizeof(CaptureTap)));
        if (!sc) {
            AUD_log(AUDIO_CAP, "Could not allocate soft capture voice (%zu bytes)\n",
                    sizeof(CaptureTap));
            return -1;
        }
        HWVoiceOut *hw_cap = &cap->hw;
        SWVoiceOut *sw = &sc->sw;
        sc->cap = cap;
        sw->hw = hw_cap;
        sw->info = hw->info;
        sw->empty = 1;
        sw->active = hw->enabled;
        sw->conv = capture_noop_conv;
        sw->ratio = (int64_t(hw_cap->info.freq) << 32) / sw->info.freq;
        sw->vol = nominal_volume;
        sw->rate = st_rate_start(sw->info.freq, hw_cap->info.freq);
        if (!sw->rate) {
            AUD_log(AUDIO_CAP, "Could not start rate conversion for `%s'\n", sw_name(sw->name));
            g_free(sc);
            return -1;
        }
        // The tap sits on two lists: the capture voice sees it as one more playback voice to mix,
        // and the hardware voice uses it to find where its played frames go. Removing it must
        // unlink both.
        ilist_insert_head<&SWVoiceOut::entries>(&hw_cap->sw_head, sw);
        ilist_insert_head<&CaptureTap::entries>(&hw->cap_head, sc);
        if (sw->active) {
            audio_capture_set_enabled(cap, 1);
        }
    }
    return 0;
}

// Clients asking for matching settings share one capture voice and its buffers. The returned
// pointer may therefore be held by several callers, and each drops its share through
// AUD_del_capture with its own opaque.
CaptureVoice *AUD_add_capture(const AudioSettings *as, const AudioCaptureOps *ops, void *opaque)
{
    AudioState *s = &glob_audio_state;
    if (audio_validate_settings(as)) {
        AUD_log(AUDIO_CAP, "Invalid settings were passed when trying to add capture\n");
        audio_print_settings(as);
        return nullptr;
    }
    auto *cb =
        static_cast<CaptureClient *>(audio_calloc("AUD_add_capture", 1, sizeof(CaptureClient)));
    if (!cb) {
        AUD_log(AUDIO_CAP, "Could not allocate capture callback information, size %zu\n",
                sizeof(CaptureClient));
        return nullptr;
    }
    cb->ops = *ops;
    cb->opaque = opaque;

    for (CaptureVoice *cap = s->cap_head.first; cap; cap = cap->entries.next) {
        if (audio_pcm_info_matches(&cap->hw.info, as)) {
            ilist_insert_head<&CaptureClient::entries>(&cap->cb_head, cb);
            return cap;
        }
    }

    auto *cap =
        static_cast<CaptureVoice *>(audio_calloc("AUD_add_capture", 1, sizeof(CaptureVoice)));
    if (!cap) {
        AUD_log(AUDIO_CAP, "Could not allocate capture voice, size %zu\n", sizeof(CaptureVoice));
        g_free(cb);
        return nullptr;
    }
    HWVoiceOut *hw = &cap->hw;
    hw->samples = CAPTURE_SAMPLES;
    hw->mix_buf =
        static_cast<MixSample *>(audio_calloc("AUD_add_capture", hw->samples, sizeof(MixSample)));
    if (!hw->mix_buf) {
        AUD_log(AUDIO_CAP, "Could not allocate capture mix buffer (%d samples)\n", hw->samples);
        g_free(cap);
        g_free(cb);
        return nullptr;
    }
    audio_pcm_init_info(&hw->info, as);
    cap->buf = audio_calloc("AUD_add_capture", hw->samples, size_t(1) << hw->info.shift);
    if (!cap->buf) {
        AUD_log(AUDIO_CAP, "Could not allocate capture buffer (%d samples, each %d bytes)\n",
                hw->samples, 1 << hw->info.shift);
        g_free(hw->mix_buf);
        g_free(cap);
        g_free(cb);
        return nullptr;
    }
    hw->clip = mixeng_clip_table[mixeng_table_index(hw->info.nchannels == 2, hw->info.sign,
                                                    hw->info.swap_endianness,
                                                    audio_bits_to_index(hw->info.bits))];
    // Both links are made before the taps: audio_attach_capture finds the voice through cap_head,
    // and the new client must be on cb_head to hear the enable sent when a hardware voice is
    // already running.
    ilist_insert_head<&CaptureVoice::entries>(&s->cap_head, cap);
    ilist_insert_head<&CaptureClient::entries>(&cap->cb_head, cb);
    for (HWVoiceOut *hwo = s->hw_head_out.first; hwo; hwo = hwo->entries.next) {
        audio_attach_capture(hwo);
    }
    return cap;
}

// Clients are told apart by opaque alone, and an unknown one is ignored. When the last client
// leaves, cap itself is freed, so the caller must not use it afterwards.
void AUD_del_capture(CaptureVoice *cap, void *opaque)
{
    CaptureClient *cb = cap->cb_head.first;
    while (cb && cb->opaque != opaque) {
        cb = cb->entries.next;
    }
    if (!cb) {
        return;
    }
    cb->ops.destroy(opaque);
    ilist_remove<&CaptureClient::entries>(cb);
    g_free(cb);
    if (cap->cb_head.first) {
        return;
    }
    // The taps are unlinked from their hardware voices before the capture voice is freed, as
    // audio_capture_mix_and_clear would otherwise go on mixing into freed memory.
    for (SWVoiceOut *sw = cap->hw.sw_head.first, *next; sw; sw = next) {
        next = sw->entries.next;
        CaptureTap *sc = tap_of(sw);
        if (sw->rate) {
            mixeng_rate_stop(sw->rate);
            sw->rate = nullptr;
        }
        ilist_remove<&SWVoiceOut::entries>(sw);
        ilist_remove<&CaptureTap::entries>(sc);
        g_free(sc);
    }
    ilist_remove<&CaptureVoice::entries>(cap);
    g_free(cap->hw.mix_buf);
    g_free(cap->buf);
    g_free(cap);
}
