// The "sdl" driver: plays hardware playback voices and records through the
// host's audio devices.  Each hardware voice owns a looping host sound
// buffer (include/host/sound-buffer.h) that a device thread consumes or
// fills; this file keeps to the buffer's cursors, with the arithmetic of a
// driver for platform sound buffers: the first pump writes latency_millis
// ahead of the play cursor, later pumps go on from where the last one
// stopped and never overtake the play cursor.  The core's pull contract
// holds: everything here runs in the mixing pass or a register access,
// under the big lock, and the device thread never calls into the core.
//
// Any number of playback voices, one recording voice; the core applies
// the voice volumes.  Failures are logged with the tag "sdl" and a reason
// line.
#include "util/osdep.h"

#include <algorithm>
#include <climits>

#include "audio/audio-win-int.h"
#include "audio/audio_int.h"
#include "host/sound-buffer.h"

// Moves frames between the core's mixing rings and looping host buffers. Opening a voice creates a
// buffer and its device and adopts the format the buffer reports, the enable command starts both,
// and each pump then compares the host cursors with the voice's own position to find how many
// frames can move. Both directions reach the host memory through one lock helper, which may return
// the region in two parts because the ring wraps. Every successful lock is paired with an unlock
// before the pump returns.
#define AUDIO_CAP "sdl"

namespace {

// A null reason is allowed: open_buffer starts with one and passes on whatever the host calls left
// there.
void log_reason(const char *reason)
{
    AUD_log(AUDIO_CAP, "Reason: %s\n", reason ? reason : "unknown");
}

void sdl_logerr(const char *reason, const char *fmt, ...) ZYVA_PRINTF(2, 3);
void sdl_logerr(const char *reason, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    AUD_vlog(AUDIO_CAP, fmt, ap);
    va_end(ap);
    log_reason(reason);
}

// typ is "DAC" for playback, "ADC" for recording.
void sdl_logerr2(const char *reason, const char *typ, const char *fmt, ...) ZYVA_PRINTF(3, 4);
void sdl_logerr2(const char *reason, const char *typ, const char *fmt, ...)
{
    AUD_log(AUDIO_CAP, "Could not initialize %s\n", typ);
    va_list ap;
    va_start(ap, fmt);
    AUD_vlog(AUDIO_CAP, fmt, ap);
    va_end(ap);
    log_reason(reason);
}

// Buffer sizes are in bytes, the latency in milliseconds.
struct SdlConf {
    int bufsize_in;
    int bufsize_out;
    int latency_millis;
};

// The option table points into this object, while sdl_audio_init copies it into the driver state.
// Voices read the copy, so a change made after init has no effect on them.
SdlConf conf = {16384, 16384, 10};

struct SdlAudioState {
    bool has_capture;
    SdlConf conf;
};

// hw has to stay the first member: the callbacks get a HWVoiceOut pointer and cast it to the whole
// voice. The same holds for SdlVoiceIn.
struct SdlVoiceOut {
    HWVoiceOut hw;
    HostSoundBuffer *buf;
    HostSoundDevice *dev;
    // The byte position where the next write goes.
    uint32_t old_pos;
    // Set until the first pump has chosen a start position; with a latency of zero it stays set.
    int first_time;
    SdlAudioState *s;
};

struct SdlVoiceIn {
    HWVoiceIn hw;
    int first_time;
    HostSoundBuffer *buf;
    HostSoundDevice *dev;
    SdlAudioState *s;
};

// The product is taken in 64 bits, since 20000 ms at 176400 bytes per second already passes
// INT_MAX. The result may end inside a frame, so the caller must align it.
int millis_to_bytes(const AudioPcmInfo *info, int ms)
{
    return int((int64_t(ms) * info->bytes_per_second) / 1000);
}

// ---- Locking and writing the buffers ----

int sdl_lock(HostSoundBuffer *buf, const AudioPcmInfo *info, uint32_t pos, uint32_t len, void **p1p,
             void **p2p, uint32_t *blen1p, uint32_t *blen2p, bool entire, const char *what)
{
    void *p1;
    void *p2;
    uint32_t blen1;
    uint32_t blen2;
    // pos and len are in bytes. On success the buffer stays locked and the caller must unlock it;
    // on failure it is not left locked by this function, and the outputs are set to all ones so
    // that a use by mistake stands out.
    const char *reason = host_sound_buffer_lock(buf, pos, len, entire, &p1, &blen1, &p2, &blen2);
    if (reason) {
        // The buffer's memory is never lost, so a restore cannot help.
        sdl_logerr(reason, "Could not lock %s buffer\n", what);
        *p1p = *p2p = reinterpret_cast<void *>(~uintptr_t(0));
        *blen1p = *blen2p = uint32_t(-1);
        return -1;
    }
    // info->align is the frame size minus one, so it serves as a mask: with 4-byte frames a length
    // of 1022 leaves 2 and is refused. The lock has succeeded by now and must be undone before the
    // error return.
    if ((p1 && (blen1 & uint32_t(info->align))) || (p2 && (blen2 & uint32_t(info->align)))) {
        AUD_log(AUDIO_CAP, "Host returned misaligned buffer %ld %ld\n", long(blen1), long(blen2));
        host_sound_buffer_unlock(buf);
        *p1p = *p2p = reinterpret_cast<void *>(~uintptr_t(0));
        *blen1p = *blen2p = uint32_t(-1);
        return -1;
    }
    // A length without a pointer is cut to zero, so callers may count frames from the lengths
    // alone.
    if (!p1 && blen1) {
        AUD_log(AUDIO_CAP, "warning: !p1 && blen1=%ld\n", long(blen1));
        blen1 = 0;
    }
    if (!p2 && blen2) {
        AUD_log(AUDIO_CAP, "warning: !p2 && blen2=%ld\n", long(blen2));
        blen2 = 0;
    }
    *p1p = p1;
    *p2p = p2;
    *blen1p = blen1;
    *blen2p = blen2;
    return 0;
}

// Silences the whole ring, so that starting the voice does not play what an earlier run left
// behind. If the lock fails, the old contents stay.
void sdl_clear_sample(HWVoiceOut *hw, HostSoundBuffer *buf)
{
    void *p1;
    void *p2;
    uint32_t blen1;
    uint32_t blen2;
    if (sdl_lock(buf, &hw->info, 0, uint32_t(hw->samples) << hw->info.shift, &p1, &p2, &blen1,
                 &blen2, true, "playback")) {
        return;
    }
    if (blen1) {
        audio_pcm_info_clear_buf(&hw->info, p1, int(blen1 >> hw->info.shift));
    }
    if (blen2) {
        audio_pcm_info_clear_buf(&hw->info, p2, int(blen2 >> hw->info.shift));
    }
    host_sound_buffer_unlock(buf);
}

// dst_len is in frames and must not exceed the ring. Clips from mix_buf at rpos and advances rpos,
// so a second call goes on where the first ended. With 4096 frames in the ring, rpos 4000 and
// dst_len 200, it takes 96 frames from the end and 104 from the start, and rpos becomes 104.
void sdl_write_sample(HWVoiceOut *hw, uint8_t *dst, int dst_len)
{
    int src_len1 = dst_len;
    int src_len2 = 0;
    int pos = hw->rpos + dst_len;
    MixSample *src1 = hw->mix_buf + hw->rpos;
    MixSample *src2 = nullptr;
    if (pos > hw->samples) {
        src_len1 = hw->samples - hw->rpos;
        src2 = hw->mix_buf;
        src_len2 = dst_len - src_len1;
        pos = src_len2;
    }
    if (src_len1) {
        hw->clip(dst, src1, src_len1);
    }
    if (src_len2) {
        dst += size_t(src_len1) << hw->info.shift;
        hw->clip(dst, src2, src_len2);
    }
    // A run that ends exactly at the end of the ring is not split above; the remainder brings rpos
    // back to 0 here.
    hw->rpos = pos % hw->samples;
}

// ---- Buffers and their devices, both directions ----

// A buffer of bytes in the wave format of as, with its device; false,
// logged for typ ("DAC" or "ADC"), when either cannot be had.
bool open_buffer(HostSoundDirection dir, const AudioSettings *as, int bytes, const char *typ,
                 HostSoundBuffer **bufp, HostSoundDevice **devp)
{
    HostWaveFormat wfx;
    if (wave_format_from_settings(&wfx, as)) {
        return false;
    }
    const char *reason = nullptr;
    HostSoundBuffer *buf = host_sound_buffer_new(dir, &wfx, bytes, &reason);
    HostSoundDevice *dev = buf ? host_sound_open(buf, &reason) : nullptr;
    // Reached with buf null when the creation failed, and with a buffer to give back when only the
    // device could not be opened. *bufp and *devp are written on success alone.
    if (!dev) {
        host_sound_buffer_free(buf);
        sdl_logerr2(reason, typ, "Could not create %s buffer\n",
                    dir == HostSoundDirection::Playback ? "playback" : "capture");
        return false;
    }
    *bufp = buf;
    *devp = dev;
    return true;
}

// The buffer's own format as the hardware voice's layout, with its whole
// frames as the ring; -1 when the format has no layout.
int take_obtained_layout(HostSoundBuffer *buf, AudioPcmInfo *info, int *samples)
{
    HostWaveFormat wfx = host_sound_buffer_format(buf);
    uint32_t bytes = host_sound_buffer_bytes(buf);
    AudioSettings obt_as;
    if (wave_format_to_settings(&wfx, &obt_as)) {
        return -1;
    }
    // The layout is set up with endianness 0 whatever the guest asked for; hw->info describes the
    // host side of the voice.
    obt_as.endianness = 0;
    audio_pcm_init_info(info, &obt_as);
    // Only logged: the shift below drops the odd bytes. 16384 bytes of 16-bit stereo (shift 2)
    // make a ring of 4096 frames.
    if (bytes & uint32_t(info->align)) {
        AUD_log(AUDIO_CAP, "GetCaps returned misaligned buffer size %ld, alignment %d\n",
                long(bytes), info->align + 1);
    }
    *samples = int(bytes >> info->shift);
    return 0;
}

// The device was opened on the buffer, so it is closed before the buffer is freed. Both pointers
// end up null, and a second call returns at once.
void close_buffer(HostSoundBuffer **buf, HostSoundDevice **dev)
{
    if (!*buf) {
        return;
    }
    host_sound_buffer_stop(*buf);
    if (*dev) {
        host_sound_close(*dev);
        *dev = nullptr;
    }
    host_sound_buffer_free(*buf);
    *buf = nullptr;
}

// ---- Playback ----

void sdl_fini_out(HWVoiceOut *hw)
{
    auto *v = reinterpret_cast<SdlVoiceOut *>(hw);
    close_buffer(&v->buf, &v->dev);
}

int sdl_init_out(HWVoiceOut *hw, const AudioSettings *as, void *drv_opaque)
{
    auto *v = reinterpret_cast<SdlVoiceOut *>(hw);
    auto *s = static_cast<SdlAudioState *>(drv_opaque);
    if (!open_buffer(HostSoundDirection::Playback, as, s->conf.bufsize_out, "DAC", &v->buf,
                     &v->dev)) {
        return -1;
    }
    // The ring length comes from the buffer, not from the request, so hw->samples and the host
    // buffer span the same frames. sdl_run_out and sdl_run_in rely on this when they turn one into
    // the other.
    if (take_obtained_layout(v->buf, &hw->info, &hw->samples)) {
        sdl_fini_out(hw);
        return -1;
    }
    v->first_time = 1;
    v->s = s;
    return 0;
}

int sdl_ctl_out(HWVoiceOut *hw, int cmd, ...)
{
    auto *v = reinterpret_cast<SdlVoiceOut *>(hw);
    if (!v->buf) {
        AUD_log(AUDIO_CAP, "Attempt to control voice without a buffer\n");
        return 0;
    }
    switch (cmd) {
    case VOICE_ENABLE:
        if (host_sound_buffer_running(v->buf)) {
            AUD_log(AUDIO_CAP, "warning: Voice is already playing\n");
            return 0;
        }
        // Silence goes in before the buffer starts and the device is released, so the device
        // thread finds no old sound. Disabling goes the other way: the device is paused first,
        // then the buffer stops.
        sdl_clear_sample(hw, v->buf);
        host_sound_buffer_start(v->buf);
        host_sound_pause(v->dev, false);
        return 0;
    case VOICE_DISABLE:
        if (host_sound_buffer_running(v->buf)) {
            host_sound_pause(v->dev, true);
            host_sound_buffer_stop(v->buf);
        } else {
            AUD_log(AUDIO_CAP, "warning: Voice is not playing\n");
        }
        return 0;
    default:
        return 0;
    }
}

// Only fills the core's side; the frames reach the host buffer later, in sdl_run_out.
int sdl_write(SWVoiceOut *sw, const void *buf, int len)
{
    return audio_pcm_sw_write(sw, buf, len);
}

// live is the number of mixed frames waiting, and the return value is how many of them were taken.
// Cursors and len are in bytes here, while rpos and the result are in frames. Each early return
// takes nothing, so the frames wait for a later pump.
int sdl_run_out(HWVoiceOut *hw, int live)
{
    auto *v = reinterpret_cast<SdlVoiceOut *>(hw);
    HostSoundBuffer *buf = v->buf;
    if (!buf) {
        AUD_log(AUDIO_CAP, "Attempt to run empty with playback buffer\n");
        return 0;
    }
    int bufsize = hw->samples << hw->info.shift;
    uint32_t ppos;
    uint32_t wpos;
    host_sound_buffer_position(buf, &ppos, &wpos);

    int len = live << hw->info.shift;
    uint32_t old_pos;
    if (v->first_time) {
        if (v->s->conf.latency_millis) {
            // cur is how far the write cursor is ahead of the play cursor, so wpos + latency - cur
            // is the play cursor plus the latency. At 176400 bytes per second, 10 ms are 1764
            // bytes: with ppos 0 and wpos 1000, old_pos is 1000 + 764 = 1764. The mask then moves
            // it down to a frame boundary.
            int cur = audio_ring_dist(int(wpos), int(ppos), bufsize);
            v->first_time = 0;
            old_pos = wpos;
            old_pos += uint32_t(millis_to_bytes(&hw->info, v->s->conf.latency_millis) - cur);
            old_pos %= uint32_t(bufsize);
            old_pos &= ~uint32_t(hw->info.align);
        } else {
            // first_time is not cleared here, so without a latency each pump starts at the current
            // write cursor.
            old_pos = wpos;
        }
    } else {
        // Equal positions could mean a full or an empty ring; they are taken as full, and nothing
        // is written until the play cursor moves.
        if (v->old_pos == ppos) {
            return 0;
        }
        old_pos = v->old_pos;
    }

    // Limits len to the room before the play cursor, which may lie past the wrap. With a bufsize
    // of 16384, old_pos 16000, ppos 1000 and len 4096, the second case gives 384 + 1000 = 1384
    // bytes.
    if (old_pos < ppos && old_pos + uint32_t(len) > ppos) {
        len = int(ppos - old_pos);
    } else if (old_pos > ppos && old_pos + uint32_t(len) > ppos + uint32_t(bufsize)) {
        len = bufsize - int(old_pos) + int(ppos);
    }

    if (audio_fault("sdl_run_out", len < 0 || len > bufsize)) {
        AUD_log(AUDIO_CAP, "len=%d bufsize=%d old_pos=%ld ppos=%ld\n", len, bufsize, long(old_pos),
                long(ppos));
        return 0;
    }
    // The play cursor may stand inside a frame, so the room is rounded down to whole frames.
    len &= ~hw->info.align;
    if (!len) {
        return 0;
    }

    void *p1;
    void *p2;
    uint32_t blen1;
    uint32_t blen2;
    if (sdl_lock(buf, &hw->info, old_pos, uint32_t(len), &p1, &p2, &blen1, &blen2, false,
                 "playback")) {
        return 0;
    }
    int len1 = int(blen1 >> hw->info.shift);
    int len2 = int(blen2 >> hw->info.shift);
    int decr = len1 + len2;
    // The two parts follow each other in the host buffer, and sdl_write_sample moves rpos on
    // between them. The mixing ring may wrap at a different place, which that function handles by
    // itself.
    if (p1 && len1) {
        sdl_write_sample(hw, static_cast<uint8_t *>(p1), len1);
    }
    if (p2 && len2) {
        sdl_write_sample(hw, static_cast<uint8_t *>(p2), len2);
    }
    host_sound_buffer_unlock(buf);
    // Advances by what the lock granted, which need not be what was asked for.
    v->old_pos = (old_pos + (uint32_t(decr) << hw->info.shift)) % uint32_t(bufsize);
    return decr;
}

// ---- Recording ----

void sdl_fini_in(HWVoiceIn *hw)
{
    auto *v = reinterpret_cast<SdlVoiceIn *>(hw);
    close_buffer(&v->buf, &v->dev);
}

int sdl_init_in(HWVoiceIn *hw, const AudioSettings *as, void *drv_opaque)
{
    auto *v = reinterpret_cast<SdlVoiceIn *>(hw);
    auto *s = static_cast<SdlAudioState *>(drv_opaque);
    // Init succeeds without a capture device, so recording is refused here and playback still
    // works.
    if (!s->has_capture) {
        AUD_log(AUDIO_CAP, "Attempt to initialize voice without a capture device\n");
        return -1;
    }
    if (!open_buffer(HostSoundDirection::Capture, as, s->conf.bufsize_in, "ADC", &v->buf,
                     &v->dev)) {
        return -1;
    }
    if (take_obtained_layout(v->buf, &hw->info, &hw->samples)) {
        sdl_fini_in(hw);
        return -1;
    }
    v->first_time = 1;
    v->s = s;
    return 0;
}

int sdl_ctl_in(HWVoiceIn *hw, int cmd, ...)
{
    auto *v = reinterpret_cast<SdlVoiceIn *>(hw);
    if (!v->buf) {
        AUD_log(AUDIO_CAP, "Attempt to control capture voice without a buffer\n");
        return -1;
    }
    switch (cmd) {
    case VOICE_ENABLE:
        if (host_sound_buffer_running(v->buf)) {
            AUD_log(AUDIO_CAP, "warning: Voice is already capturing\n");
            return 0;
        }
        host_sound_buffer_start(v->buf);
        host_sound_pause(v->dev, false);
        return 0;
    case VOICE_DISABLE:
        if (!host_sound_buffer_running(v->buf)) {
            AUD_log(AUDIO_CAP, "warning: Voice is not capturing\n");
            return 0;
        }
        host_sound_pause(v->dev, true);
        host_sound_buffer_stop(v->buf);
        return 0;
    default:
        return 0;
    }
}

int sdl_read(SWVoiceIn *sw, void *buf, int len)
{
    return audio_pcm_sw_read(sw, buf, len);
}

// Copies what the host has captured since wpos into conv_buf, at most as many frames as are free
// there, and returns the count. Frames that do not fit stay in the host buffer for a later pump.
int sdl_run_in(HWVoiceIn *hw)
{
    auto *v = reinterpret_cast<SdlVoiceIn *>(hw);
    HostSoundBuffer *buf = v->buf;
    if (!buf) {
        AUD_log(AUDIO_CAP, "Attempt to run without capture buffer\n");
        return 0;
    }
    int live = audio_pcm_hw_get_live_in(hw);
    int dead = hw->samples - live;
    if (!dead) {
        return 0;
    }
    uint32_t cpos;
    uint32_t rpos;
    host_sound_buffer_position(buf, &cpos, &rpos);
    // The first pump starts at the host's read cursor, so wpos agrees with the buffer from then
    // on.
    if (v->first_time) {
        v->first_time = 0;
        hw->wpos = int(rpos >> hw->info.shift);
    }
    cpos >>= hw->info.shift;
    // With 4096 frames, wpos 4000 and cpos 100, this is 196 frames: 96 up to the end and 100 from
    // the start, and wpos ends at 100.
    int len = audio_ring_dist(int(cpos), hw->wpos, hw->samples);
    if (!len) {
        return 0;
    }
    len = std::min(len, dead);

    void *p1;
    void *p2;
    uint32_t blen1;
    uint32_t blen2;
    if (sdl_lock(buf, &hw->info, uint32_t(hw->wpos) << hw->info.shift,
                 uint32_t(len) << hw->info.shift, &p1, &p2, &blen1, &blen2, false, "capture")) {
        return 0;
    }
    int len1 = int(blen1 >> hw->info.shift);
    int len2 = int(blen2 >> hw->info.shift);
    // wpos is the position in the host buffer and in conv_buf alike. Both rings have the same
    // length and wrap together, so the second part belongs at the start of conv_buf.
    if (p1 && len1) {
        hw->conv(hw->conv_buf + hw->wpos, p1, len1);
    }
    if (p2 && len2) {
        hw->conv(hw->conv_buf, p2, len2);
    }
    host_sound_buffer_unlock(buf);
    hw->wpos = (hw->wpos + len1 + len2) % hw->samples;
    return len1 + len2;
}

// ---- The driver ----

void *sdl_audio_init()
{
    // Returns null after a failed host init, with the state already freed. A missing capture
    // device is only logged.
    auto *s = g_new0(SdlAudioState, 1);
    s->conf = conf;
    if (const char *reason = host_sound_init()) {
        sdl_logerr(reason, "Could not initialize SDL audio\n");
        g_free(s);
        return nullptr;
    }
    s->has_capture = host_sound_has_capture();
    if (!s->has_capture) {
        AUD_log(AUDIO_CAP, "No audio capture device; recording is not available\n");
    }
    return s;
}

void sdl_audio_fini(void *opaque)
{
    host_sound_fini();
    g_free(opaque);
}

// Each entry points at a field of conf, and the null name ends the list.
AudioOption sdl_options[] = {
    {"LATENCY_MILLIS", AUDIO_OPT_INT, &conf.latency_millis, "(undocumented)", nullptr, 0},
    {"BUFSIZE_OUT", AUDIO_OPT_INT, &conf.bufsize_out, "(undocumented)", nullptr, 0},
    {"BUFSIZE_IN", AUDIO_OPT_INT, &conf.bufsize_in, "(undocumented)", nullptr, 0},
    {nullptr, AUDIO_OPT_INT, nullptr, nullptr, nullptr, 0},
};

const AudioPcmOps sdl_pcm_ops = {
    .init_out = sdl_init_out,
    .fini_out = sdl_fini_out,
    .run_out = sdl_run_out,
    .write = sdl_write,
    .ctl_out = sdl_ctl_out,
    .init_in = sdl_init_in,
    .fini_in = sdl_fini_in,
    .run_in = sdl_run_in,
    .read = sdl_read,
    .ctl_in = sdl_ctl_in,
};

} // namespace

// The voice sizes are those of the whole structs, not of the core's part, because the callbacks
// cast the core's voice pointer to them.
AudioDriver sdl_audio_driver = {
    .name = "sdl",
    .descr = "SDL2 audio https://wiki.libsdl.org/SDL2/CategoryAudio",
    .options = sdl_options,
    .init = sdl_audio_init,
    .fini = sdl_audio_fini,
    .pcm_ops = &sdl_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = INT_MAX,
    .max_voices_in = 1,
    .voice_size_out = sizeof(SdlVoiceOut),
    .voice_size_in = sizeof(SdlVoiceIn),
    .ctl_caps = 0,
    .next = {},
};
