// The audio core: the driver list and the choice of a driver, the settings
// and layouts, the operations sound devices call, and the creation, reuse
// and collection of hardware and software voices.
//
// The core is initialised by the first card that registers; from then on a
// driver is always current (at worst "none").  A hardware voice is made by
// the first software voice that needs it and goes with its last one.  The
// mixing pass that moves the samples is in audio-run.cc.
#include "util/osdep.h"

#include "audio/audio.h"

#include <algorithm>
#include <cstring>

#include "audio/audio_int.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "util/module.h"
#include "util/notify.h"
#include "util/timer.h"

#define AUDIO_CAP "audio"

AudioState glob_audio_state;
IListHead<AudioDriver> audio_drivers;

AudioConf audio_conf = {
    .fixed_out = {1, 1, 1, {44100, 2, AUDIO_FORMAT_S16, 0}},
    .fixed_in = {1, 1, 1, {44100, 2, AUDIO_FORMAT_S16, 0}},
    .period = {100, 0},
    .try_poll_in = 1,
    .try_poll_out = 1,
};

// "spice" has no driver here; the lookup skips it.
const char *const audio_driver_priority[] = {"spice", "sdl", "none", "wav", nullptr};

namespace {

constexpr int DEFAULT_FIXED_FREQ = 44100;
constexpr int DEFAULT_FIXED_CHANNELS = 2;

bool cleaning_up;

const char *sw_name(const char *name)
{
    return name ? name : "unknown";
}

void dolog(const char *fmt, ...) ZYVA_PRINTF(1, 2);
void dolog(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    AUD_vlog(AUDIO_CAP, fmt, ap);
    va_end(ap);
}

} // namespace

// ---- Messages and consistency ----

void AUD_vlog(const char *tag, const char *fmt, va_list ap)
{
    if (tag) {
        fprintf(stderr, "%s: ", tag);
    }
    vfprintf(stderr, fmt, ap);
}

void AUD_log(const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    AUD_vlog(tag, fmt, ap);
    va_end(ap);
}

int audio_fault(const char *funcname, bool cond)
{
    if (!cond) {
        return 0;
    }
    static bool shown;
    AUD_log(nullptr, "A bug was just triggered in %s\n", funcname);
    if (!shown) {
        shown = true;
        AUD_log(nullptr, "Save all your work and restart without audio\n");
        AUD_log(nullptr, "Please send a bug report to the zyva developers\n");
        AUD_log(nullptr, "I am sorry\n");
        AudioDriver *d = glob_audio_state.drv;
        if (d && d->options) {
            audio_print_options(d->name, d->options);
        }
    }
    AUD_log(nullptr, "Context:\n");
    return 1;
}

void *audio_calloc(const char *funcname, int nmemb, size_t size)
{
    size_t len = size_t(nmemb) * size;
    bool cond = nmemb <= 0 || size == 0 || len / size != size_t(nmemb);
    if (audio_fault("audio_calloc", cond)) {
        AUD_log(nullptr, "%s passed invalid arguments to audio_calloc\n", funcname);
        AUD_log(nullptr, "nmemb=%d size=%zu (len=%zu)\n", nmemb, size, len);
        return nullptr;
    }
    return g_try_malloc0(len);
}

// ---- Settings and layouts ----

int audio_bits_to_index(int bits)
{
    switch (bits) {
    case 8:
        return 0;
    case 16:
        return 1;
    case 32:
        return 2;
    default:
        audio_fault("bits_to_index", true);
        AUD_log(nullptr, "invalid bits %d\n", bits);
        return 0;
    }
}

void audio_print_settings(const AudioSettings *as)
{
    dolog("frequency=%d nchannels=%d fmt=", as->freq, as->nchannels);
    switch (as->fmt) {
    case AUDIO_FORMAT_U8:
    case AUDIO_FORMAT_S8:
    case AUDIO_FORMAT_U16:
    case AUDIO_FORMAT_S16:
    case AUDIO_FORMAT_U32:
    case AUDIO_FORMAT_S32:
        AUD_log(nullptr, "%s", audio_format_name(as->fmt));
        break;
    default:
        AUD_log(nullptr, "invalid(%d)", as->fmt);
        break;
    }
    AUD_log(nullptr, " endianness=");
    switch (as->endianness) {
    case 0:
        AUD_log(nullptr, "little");
        break;
    case 1:
        AUD_log(nullptr, "big");
        break;
    default:
        AUD_log(nullptr, "invalid");
        break;
    }
    AUD_log(nullptr, "\n");
}

int audio_validate_settings(const AudioSettings *as)
{
    bool invalid = as->nchannels != 1 && as->nchannels != 2;
    invalid |= as->endianness != 0 && as->endianness != 1;
    invalid |= as->fmt < AUDIO_FORMAT_U8 || as->fmt > AUDIO_FORMAT_S32;
    invalid |= as->freq <= 0;
    return invalid ? -1 : 0;
}

void audio_pcm_init_info(AudioPcmInfo *info, const AudioSettings *as)
{
    int bits = 8;
    int sign = 0;
    int shift = 0;
    switch (as->fmt) {
    case AUDIO_FORMAT_S8:
        sign = 1;
        break;
    case AUDIO_FORMAT_U8:
        break;
    case AUDIO_FORMAT_S16:
        sign = 1;
        [[fallthrough]];
    case AUDIO_FORMAT_U16:
        bits = 16;
        shift = 1;
        break;
    case AUDIO_FORMAT_S32:
        sign = 1;
        [[fallthrough]];
    case AUDIO_FORMAT_U32:
        bits = 32;
        shift = 2;
        break;
    default:
        break;
    }
    info->freq = as->freq;
    info->bits = bits;
    info->sign = sign;
    info->nchannels = as->nchannels;
    info->shift = (as->nchannels == 2) + shift;
    info->align = (1 << info->shift) - 1;
    info->bytes_per_second = info->freq << info->shift;
    info->swap_endianness = as->endianness != 0;
}

bool audio_pcm_info_matches(const AudioPcmInfo *info, const AudioSettings *as)
{
    int bits = 8;
    int sign = 0;
    switch (as->fmt) {
    case AUDIO_FORMAT_S8:
        sign = 1;
        break;
    case AUDIO_FORMAT_S16:
        sign = 1;
        [[fallthrough]];
    case AUDIO_FORMAT_U16:
        bits = 16;
        break;
    case AUDIO_FORMAT_S32:
        sign = 1;
        [[fallthrough]];
    case AUDIO_FORMAT_U32:
        bits = 32;
        break;
    default:
        break;
    }
    return info->freq == as->freq && info->nchannels == as->nchannels && info->sign == sign &&
           info->bits == bits && info->swap_endianness == (as->endianness != 0);
}

namespace {

template <typename T> void fill_values(void *buf, int count, T value)
{
    auto *p = static_cast<uint8_t *>(buf);
    for (int i = 0; i < count; i++) {
        memcpy(p + size_t(i) * sizeof(T), &value, sizeof(T));
    }
}

} // namespace

void audio_pcm_info_clear_buf(const AudioPcmInfo *info, void *buf, int len)
{
    if (len <= 0) {
        return;
    }
    if (info->sign) {
        memset(buf, 0, size_t(len) << info->shift);
        return;
    }
    // The unsigned midpoints of the conversions: 0x80, 0x7FFF, 0x7FFFFFFF.
    int values = len * info->nchannels;
    switch (info->bits) {
    case 8:
        memset(buf, 0x80, size_t(len) << info->shift);
        break;
    case 16: {
        uint16_t s = info->swap_endianness ? 0xFF7F : 0x7FFF;
        fill_values(buf, values, s);
        break;
    }
    case 32: {
        uint32_t s = info->swap_endianness ? 0xFFFFFF7Fu : 0x7FFFFFFFu;
        fill_values(buf, values, s);
        break;
    }
    default:
        AUD_log(nullptr, "audio_pcm_info_clear_buf: invalid bits %d\n", info->bits);
        break;
    }
}

namespace {

int table_index(const AudioPcmInfo *info)
{
    return mixeng_table_index(info->nchannels == 2, info->sign, info->swap_endianness,
                              audio_bits_to_index(info->bits));
}

// ---- Hardware playback voices ----

HWVoiceOut *hw_find_any_out(HWVoiceOut *hw)
{
    return hw ? hw->entries.next : glob_audio_state.hw_head_out.first;
}

HWVoiceOut *hw_find_specific_out(HWVoiceOut *hw, const AudioSettings *as)
{
    while ((hw = hw_find_any_out(hw))) {
        if (audio_pcm_info_matches(&hw->info, as)) {
            return hw;
        }
    }
    return nullptr;
}

HWVoiceOut *hw_add_new_out(const AudioSettings *as)
{
    AudioState *s = &glob_audio_state;
    AudioDriver *drv = s->drv;
    if (!s->nb_hw_voices_out) {
        return nullptr;
    }
    if (audio_fault("audio_pcm_hw_add_new_out", !drv)) {
        dolog("No host audio driver\n");
        return nullptr;
    }
    if (audio_fault("audio_pcm_hw_add_new_out", !drv->pcm_ops)) {
        dolog("Host audio driver without pcm_ops\n");
        return nullptr;
    }
    auto *hw = static_cast<HWVoiceOut *>(
        audio_calloc("audio_pcm_hw_add_new_out", 1, size_t(drv->voice_size_out)));
    if (!hw) {
        dolog("Can not allocate voice `%s' size %d\n", drv->name, drv->voice_size_out);
        return nullptr;
    }
    hw->pcm_ops = drv->pcm_ops;
    hw->ctl_caps = drv->ctl_caps;

    if (hw->pcm_ops->init_out(hw, as, s->drv_opaque)) {
        g_free(hw);
        return nullptr;
    }
    if (audio_fault("audio_pcm_hw_add_new_out", hw->samples <= 0)) {
        dolog("hw->samples=%d\n", hw->samples);
        hw->pcm_ops->fini_out(hw);
        g_free(hw);
        return nullptr;
    }
    hw->clip = mixeng_clip_table[table_index(&hw->info)];
    hw->mix_buf = static_cast<MixSample *>(
        audio_calloc("audio_pcm_hw_alloc_resources_out", hw->samples, sizeof(MixSample)));
    if (!hw->mix_buf) {
        dolog("Could not allocate playback buffer (%d samples)\n", hw->samples);
        hw->pcm_ops->fini_out(hw);
        g_free(hw);
        return nullptr;
    }
    ilist_insert_head<&HWVoiceOut::entries>(&s->hw_head_out, hw);
    s->nb_hw_voices_out -= 1;
    audio_attach_capture(hw);
    return hw;
}

HWVoiceOut *hw_add_out(const AudioSettings *as)
{
    if (audio_conf.fixed_out.enabled && audio_conf.fixed_out.greedy) {
        if (HWVoiceOut *hw = hw_add_new_out(as)) {
            return hw;
        }
    }
    if (HWVoiceOut *hw = hw_find_specific_out(nullptr, as)) {
        return hw;
    }
    if (HWVoiceOut *hw = hw_add_new_out(as)) {
        return hw;
    }
    return hw_find_any_out(nullptr);
}

void hw_gc_out(HWVoiceOut *hw)
{
    if (hw->sw_head.first) {
        return;
    }
    audio_detach_capture(hw);
    ilist_remove<&HWVoiceOut::entries>(hw);
    hw->pcm_ops->fini_out(hw);
    glob_audio_state.nb_hw_voices_out += 1;
    g_free(hw->mix_buf);
    g_free(hw);
}

// ---- Hardware recording voices ----

HWVoiceIn *hw_find_any_in(HWVoiceIn *hw)
{
    return hw ? hw->entries.next : glob_audio_state.hw_head_in.first;
}

HWVoiceIn *hw_find_specific_in(HWVoiceIn *hw, const AudioSettings *as)
{
    while ((hw = hw_find_any_in(hw))) {
        if (audio_pcm_info_matches(&hw->info, as)) {
            return hw;
        }
    }
    return nullptr;
}

HWVoiceIn *hw_add_new_in(const AudioSettings *as)
{
    AudioState *s = &glob_audio_state;
    AudioDriver *drv = s->drv;
    if (!s->nb_hw_voices_in) {
        return nullptr;
    }
    if (audio_fault("audio_pcm_hw_add_new_in", !drv)) {
        dolog("No host audio driver\n");
        return nullptr;
    }
    if (audio_fault("audio_pcm_hw_add_new_in", !drv->pcm_ops)) {
        dolog("Host audio driver without pcm_ops\n");
        return nullptr;
    }
    auto *hw = static_cast<HWVoiceIn *>(
        audio_calloc("audio_pcm_hw_add_new_in", 1, size_t(drv->voice_size_in)));
    if (!hw) {
        dolog("Can not allocate voice `%s' size %d\n", drv->name, drv->voice_size_in);
        return nullptr;
    }
    hw->pcm_ops = drv->pcm_ops;
    hw->ctl_caps = drv->ctl_caps;

    if (hw->pcm_ops->init_in(hw, as, s->drv_opaque)) {
        g_free(hw);
        return nullptr;
    }
    if (audio_fault("audio_pcm_hw_add_new_in", hw->samples <= 0)) {
        dolog("hw->samples=%d\n", hw->samples);
        hw->pcm_ops->fini_in(hw);
        g_free(hw);
        return nullptr;
    }
    hw->conv = mixeng_conv_table[table_index(&hw->info)];
    hw->conv_buf = static_cast<MixSample *>(
        audio_calloc("audio_pcm_hw_alloc_resources_in", hw->samples, sizeof(MixSample)));
    if (!hw->conv_buf) {
        dolog("Could not allocate capture buffer (%d samples)\n", hw->samples);
        hw->pcm_ops->fini_in(hw);
        g_free(hw);
        return nullptr;
    }
    ilist_insert_head<&HWVoiceIn::entries>(&s->hw_head_in, hw);
    s->nb_hw_voices_in -= 1;
    return hw;
}

HWVoiceIn *hw_add_in(const AudioSettings *as)
{
    if (audio_conf.fixed_in.enabled && audio_conf.fixed_in.greedy) {
        if (HWVoiceIn *hw = hw_add_new_in(as)) {
            return hw;
        }
    }
    if (HWVoiceIn *hw = hw_find_specific_in(nullptr, as)) {
        return hw;
    }
    if (HWVoiceIn *hw = hw_add_new_in(as)) {
        return hw;
    }
    return hw_find_any_in(nullptr);
}

void hw_gc_in(HWVoiceIn *hw)
{
    if (hw->sw_head.first) {
        return;
    }
    ilist_remove<&HWVoiceIn::entries>(hw);
    hw->pcm_ops->fini_in(hw);
    glob_audio_state.nb_hw_voices_in += 1;
    g_free(hw->conv_buf);
    g_free(hw);
}

// ---- Software voices ----

// The voice's frames for a ring of hw_samples frames; 0 when they cannot
// be allocated as one block.
int sw_frames(int64_t frames)
{
    return frames > 0 && frames <= INT_MAX ? int(frames) : 0;
}

int sw_init_out(SWVoiceOut *sw, HWVoiceOut *hw, const char *name, const AudioSettings *as)
{
    audio_pcm_init_info(&sw->info, as);
    sw->hw = hw;
    sw->active = 0;
    sw->ratio = (int64_t(hw->info.freq) << 32) / sw->info.freq;
    sw->total_hw_samples_mixed = 0;
    sw->empty = 1;
    sw->conv = mixeng_conv_table[table_index(&sw->info)];
    sw->name = g_strdup(name);

    int samples = sw_frames((int64_t(hw->samples) << 32) / sw->ratio);
    sw->buf = static_cast<MixSample *>(
        audio_calloc("audio_pcm_sw_alloc_resources_out", samples, sizeof(MixSample)));
    if (!sw->buf) {
        dolog("Could not allocate buffer for `%s' (%d samples)\n", sw_name(sw->name), samples);
    } else if (!(sw->rate = st_rate_start(sw->info.freq, hw->info.freq))) {
        g_free(sw->buf);
        sw->buf = nullptr;
    }
    if (!sw->buf) {
        g_free(sw->name);
        sw->name = nullptr;
        return -1;
    }
    return 0;
}

void sw_fini_out(SWVoiceOut *sw)
{
    g_free(sw->buf);
    sw->buf = nullptr;
    if (sw->rate) {
        mixeng_rate_stop(sw->rate);
        sw->rate = nullptr;
    }
    g_free(sw->name);
    sw->name = nullptr;
}

int sw_init_in(SWVoiceIn *sw, HWVoiceIn *hw, const char *name, const AudioSettings *as)
{
    audio_pcm_init_info(&sw->info, as);
    sw->hw = hw;
    sw->active = 0;
    sw->ratio = (int64_t(sw->info.freq) << 32) / hw->info.freq;
    sw->total_hw_samples_acquired = 0;
    sw->clip = mixeng_clip_table[table_index(&sw->info)];
    sw->name = g_strdup(name);

    // A read turns at most a full ring into ring * ratio frames of the
    // voice, more than the ring when the voice runs faster than the
    // hardware; the buffer holds whichever is larger.
    int64_t full_ring = (int64_t(hw->samples) * sw->ratio) >> 32;
    int64_t frames = std::max((int64_t(hw->samples) << 32) / sw->ratio, full_ring);
    int samples = sw_frames(frames);
    sw->buf = static_cast<MixSample *>(
        audio_calloc("audio_pcm_sw_alloc_resources_in", samples, sizeof(MixSample)));
    if (!sw->buf) {
        dolog("Could not allocate buffer for `%s' (%d samples)\n", sw_name(sw->name), samples);
    } else if (!(sw->rate = st_rate_start(hw->info.freq, sw->info.freq))) {
        g_free(sw->buf);
        sw->buf = nullptr;
    }
    if (!sw->buf) {
        g_free(sw->name);
        sw->name = nullptr;
        return -1;
    }
    return 0;
}

void sw_fini_in(SWVoiceIn *sw)
{
    g_free(sw->buf);
    sw->buf = nullptr;
    if (sw->rate) {
        mixeng_rate_stop(sw->rate);
        sw->rate = nullptr;
    }
    g_free(sw->name);
    sw->name = nullptr;
}

SWVoiceOut *create_voice_pair_out(const char *name, const AudioSettings *as)
{
    AudioSettings hw_as = audio_conf.fixed_out.enabled ? audio_conf.fixed_out.settings : *as;
    auto *sw = static_cast<SWVoiceOut *>(
        audio_calloc("audio_pcm_create_voice_pair_out", 1, sizeof(SWVoiceOut)));
    if (!sw) {
        dolog("Could not allocate soft voice `%s' (%zu bytes)\n", sw_name(name), sizeof(*sw));
        return nullptr;
    }
    HWVoiceOut *hw = hw_add_out(&hw_as);
    if (!hw) {
        g_free(sw);
        return nullptr;
    }
    ilist_insert_head<&SWVoiceOut::entries>(&hw->sw_head, sw);
    if (sw_init_out(sw, hw, name, as)) {
        ilist_remove<&SWVoiceOut::entries>(sw);
        hw_gc_out(hw);
        g_free(sw);
        return nullptr;
    }
    return sw;
}

SWVoiceIn *create_voice_pair_in(const char *name, const AudioSettings *as)
{
    AudioSettings hw_as = audio_conf.fixed_in.enabled ? audio_conf.fixed_in.settings : *as;
    auto *sw = static_cast<SWVoiceIn *>(
        audio_calloc("audio_pcm_create_voice_pair_in", 1, sizeof(SWVoiceIn)));
    if (!sw) {
        dolog("Could not allocate soft voice `%s' (%zu bytes)\n", sw_name(name), sizeof(*sw));
        return nullptr;
    }
    HWVoiceIn *hw = hw_add_in(&hw_as);
    if (!hw) {
        g_free(sw);
        return nullptr;
    }
    ilist_insert_head<&SWVoiceIn::entries>(&hw->sw_head, sw);
    if (sw_init_in(sw, hw, name, as)) {
        ilist_remove<&SWVoiceIn::entries>(sw);
        hw_gc_in(hw);
        g_free(sw);
        return nullptr;
    }
    return sw;
}

void audio_close_in(SWVoiceIn *sw)
{
    HWVoiceIn *hw = sw->hw;
    sw_fini_in(sw);
    ilist_remove<&SWVoiceIn::entries>(sw);
    hw_gc_in(hw);
    g_free(sw);
}

} // namespace

void audio_close_out(SWVoiceOut *sw)
{
    HWVoiceOut *hw = sw->hw;
    sw_fini_out(sw);
    ilist_remove<&SWVoiceOut::entries>(sw);
    hw_gc_out(hw);
    g_free(sw);
}

// ---- Operations for sound devices ----

SWVoiceOut *AUD_open_out(SoundCard *card, SWVoiceOut *sw, const char *name, void *callback_opaque,
                         AudioCallbackFn callback_fn, const AudioSettings *as)
{
    AudioState *s = &glob_audio_state;
    if (audio_fault("AUD_open_out", !card || !name || !callback_fn || !as)) {
        dolog("card=%p name=%p callback_fn=%p as=%p\n", static_cast<void *>(card),
              static_cast<const void *>(name), reinterpret_cast<void *>(callback_fn),
              static_cast<const void *>(as));
        AUD_close_out(card, sw);
        return nullptr;
    }
    if (audio_fault("AUD_open_out", audio_validate_settings(as) != 0)) {
        audio_print_settings(as);
        AUD_close_out(card, sw);
        return nullptr;
    }
    if (audio_fault("AUD_open_out", !s->drv)) {
        dolog("Can not open `%s' (no host audio driver)\n", name);
        AUD_close_out(card, sw);
        return nullptr;
    }
    if (sw && audio_pcm_info_matches(&sw->info, as)) {
        return sw;
    }
    if (!audio_conf.fixed_out.enabled && sw) {
        AUD_close_out(card, sw);
        sw = nullptr;
    }
    if (sw) {
        HWVoiceOut *hw = sw->hw;
        if (!hw) {
            dolog("Internal logic error voice `%s' has no hardware store\n", sw_name(sw->name));
            AUD_close_out(card, sw);
            return nullptr;
        }
        sw_fini_out(sw);
        if (sw_init_out(sw, hw, name, as)) {
            AUD_close_out(card, sw);
            return nullptr;
        }
    } else {
        sw = create_voice_pair_out(name, as);
        if (!sw) {
            dolog("Failed to create voice `%s'\n", name);
            return nullptr;
        }
    }
    sw->card = card;
    sw->vol = nominal_volume;
    sw->callback_fn = callback_fn;
    sw->callback_opaque = callback_opaque;
    return sw;
}

SWVoiceIn *AUD_open_in(SoundCard *card, SWVoiceIn *sw, const char *name, void *callback_opaque,
                       AudioCallbackFn callback_fn, const AudioSettings *as)
{
    AudioState *s = &glob_audio_state;
    if (audio_fault("AUD_open_in", !card || !name || !callback_fn || !as)) {
        dolog("card=%p name=%p callback_fn=%p as=%p\n", static_cast<void *>(card),
              static_cast<const void *>(name), reinterpret_cast<void *>(callback_fn),
              static_cast<const void *>(as));
        AUD_close_in(card, sw);
        return nullptr;
    }
    if (audio_fault("AUD_open_in", audio_validate_settings(as) != 0)) {
        audio_print_settings(as);
        AUD_close_in(card, sw);
        return nullptr;
    }
    if (audio_fault("AUD_open_in", !s->drv)) {
        dolog("Can not open `%s' (no host audio driver)\n", name);
        AUD_close_in(card, sw);
        return nullptr;
    }
    if (sw && audio_pcm_info_matches(&sw->info, as)) {
        return sw;
    }
    if (!audio_conf.fixed_in.enabled && sw) {
        AUD_close_in(card, sw);
        sw = nullptr;
    }
    if (sw) {
        HWVoiceIn *hw = sw->hw;
        if (!hw) {
            dolog("Internal logic error voice `%s' has no hardware store\n", sw_name(sw->name));
            AUD_close_in(card, sw);
            return nullptr;
        }
        sw_fini_in(sw);
        if (sw_init_in(sw, hw, name, as)) {
            AUD_close_in(card, sw);
            return nullptr;
        }
    } else {
        sw = create_voice_pair_in(name, as);
        if (!sw) {
            dolog("Failed to create voice `%s'\n", name);
            return nullptr;
        }
    }
    sw->card = card;
    sw->vol = nominal_volume;
    sw->callback_fn = callback_fn;
    sw->callback_opaque = callback_opaque;
    return sw;
}

void AUD_close_out(SoundCard *card, SWVoiceOut *sw)
{
    if (!sw) {
        return;
    }
    if (audio_fault("AUD_close_out", !card)) {
        dolog("card=%p\n", static_cast<void *>(card));
        return;
    }
    audio_close_out(sw);
}

void AUD_close_in(SoundCard *card, SWVoiceIn *sw)
{
    if (!sw) {
        return;
    }
    if (audio_fault("AUD_close_in", !card)) {
        dolog("card=%p\n", static_cast<void *>(card));
        return;
    }
    audio_close_in(sw);
}

int AUD_write(SWVoiceOut *sw, const void *buf, int size)
{
    if (!sw) {
        return size;
    }
    if (!sw->hw->enabled) {
        dolog("Writing to disabled voice %s\n", sw_name(sw->name));
        return 0;
    }
    return sw->hw->pcm_ops->write(sw, buf, size);
}

int AUD_read(SWVoiceIn *sw, void *buf, int size)
{
    if (!sw) {
        // Silence rather than whatever the caller's buffer held.
        memset(buf, 0, size_t(std::max(size, 0)));
        return size;
    }
    if (!sw->hw->enabled) {
        dolog("Reading from disabled voice %s\n", sw_name(sw->name));
        return 0;
    }
    return sw->hw->pcm_ops->read(sw, buf, size);
}

int AUD_get_buffer_size_out(SWVoiceOut *sw)
{
    return sw->hw->samples << sw->hw->info.shift;
}

void AUD_set_active_out(SWVoiceOut *sw, int on)
{
    if (!sw || sw->active == on) {
        return;
    }
    AudioState *s = &glob_audio_state;
    HWVoiceOut *hw = sw->hw;
    if (on) {
        hw->pending_disable = 0;
        if (!hw->enabled) {
            hw->enabled = 1;
            if (s->vm_running) {
                hw->pcm_ops->ctl_out(hw, VOICE_ENABLE, audio_conf.try_poll_out);
                audio_reset_timer(s);
            }
        }
    } else if (hw->enabled) {
        int nb_active = 0;
        for (SWVoiceOut *t = hw->sw_head.first; t; t = t->entries.next) {
            nb_active += t->active != 0;
        }
        hw->pending_disable = nb_active == 1;
    }
    for (CaptureTap *sc = hw->cap_head.first; sc; sc = sc->entries.next) {
        sc->sw.active = hw->enabled;
        if (hw->enabled) {
            audio_capture_set_enabled(sc->cap, 1);
        }
    }
    sw->active = on;
}

void AUD_set_active_in(SWVoiceIn *sw, int on)
{
    if (!sw || sw->active == on) {
        return;
    }
    AudioState *s = &glob_audio_state;
    HWVoiceIn *hw = sw->hw;
    if (on) {
        if (!hw->enabled) {
            hw->enabled = 1;
            if (s->vm_running) {
                hw->pcm_ops->ctl_in(hw, VOICE_ENABLE, audio_conf.try_poll_in);
                audio_reset_timer(s);
            }
        }
        sw->total_hw_samples_acquired = hw->total_samples_captured;
    } else if (hw->enabled) {
        int nb_active = 0;
        for (SWVoiceIn *t = hw->sw_head.first; t; t = t->entries.next) {
            nb_active += t->active != 0;
        }
        if (nb_active == 1) {
            hw->enabled = 0;
            hw->pcm_ops->ctl_in(hw, VOICE_DISABLE);
        }
    }
    sw->active = on;
}

int AUD_is_active_out(SWVoiceOut *sw)
{
    return sw ? sw->active : 0;
}

int AUD_is_active_in(SWVoiceIn *sw)
{
    return sw ? sw->active : 0;
}

namespace {

void set_volume(MixVolume *vol, int mute, uint8_t lvol, uint8_t rvol)
{
    vol->mute = mute;
    vol->l = (int64_t(lvol) << 32) / 255;
    vol->r = (int64_t(rvol) << 32) / 255;
}

uint64_t elapsed(uint64_t cur_ts, uint64_t old_ts, int freq)
{
    uint64_t delta = cur_ts >= old_ts ? cur_ts - old_ts : UINT64_MAX - old_ts + cur_ts;
    if (!delta) {
        return 0;
    }
    return audio_muldiv64(delta, uint64_t(freq), 1000000);
}

} // namespace

void AUD_set_volume_out(SWVoiceOut *sw, int mute, uint8_t lvol, uint8_t rvol)
{
    if (!sw) {
        return;
    }
    set_volume(&sw->vol, mute, lvol, rvol);
    if (sw->hw->pcm_ops->ctl_out) {
        sw->hw->pcm_ops->ctl_out(sw->hw, VOICE_VOLUME, sw);
    }
}

void AUD_set_volume_in(SWVoiceIn *sw, int mute, uint8_t lvol, uint8_t rvol)
{
    if (!sw) {
        return;
    }
    set_volume(&sw->vol, mute, lvol, rvol);
    if (sw->hw->pcm_ops->ctl_in) {
        sw->hw->pcm_ops->ctl_in(sw->hw, VOICE_VOLUME, sw);
    }
}

void AUD_init_time_stamp_out(SWVoiceOut *sw, VoiceTimeStamp *ts)
{
    if (sw) {
        ts->old_ts = sw->hw->ts_counter;
    }
}

uint64_t AUD_get_elapsed_out(SWVoiceOut *sw, VoiceTimeStamp *ts)
{
    return sw ? elapsed(sw->hw->ts_counter, ts->old_ts, sw->hw->info.freq) : 0;
}

void AUD_init_time_stamp_in(SWVoiceIn *sw, VoiceTimeStamp *ts)
{
    if (sw) {
        ts->old_ts = sw->hw->ts_counter;
    }
}

uint64_t AUD_get_elapsed_in(SWVoiceIn *sw, VoiceTimeStamp *ts)
{
    return sw ? elapsed(sw->hw->ts_counter, ts->old_ts, sw->hw->info.freq) : 0;
}

// ---- Drivers ----

void audio_driver_register(AudioDriver *drv)
{
    ilist_insert_head<&AudioDriver::next>(&audio_drivers, drv);
}

namespace {

AudioDriver *find_driver(const char *name)
{
    for (AudioDriver *d = audio_drivers.first; d; d = d->next.next) {
        if (strcmp(name, d->name) == 0) {
            return d;
        }
    }
    return nullptr;
}

} // namespace

AudioDriver *audio_driver_lookup(const char *name)
{
    if (AudioDriver *d = find_driver(name)) {
        return d;
    }
    module_load_one("audio-", name);
    return find_driver(name);
}

void audio_lookup_priority_drivers()
{
    for (int i = 0; audio_driver_priority[i]; i++) {
        audio_driver_lookup(audio_driver_priority[i]);
    }
}

namespace {

void init_nb_voices_out(AudioDriver *drv)
{
    AudioState *s = &glob_audio_state;
    int max_voices = drv->max_voices_out;
    int voice_size = drv->voice_size_out;
    if (s->nb_hw_voices_out > max_voices) {
        if (!max_voices) {
            dolog("Driver `%s' does not support playback\n", drv->name);
        } else {
            dolog("Driver `%s' does not support %d playback voices, max %d\n", drv->name,
                  s->nb_hw_voices_out, max_voices);
        }
        s->nb_hw_voices_out = max_voices;
    }
    if (audio_fault("audio_init_nb_voices_out", !voice_size && max_voices)) {
        dolog("drv=`%s' voice_size=0 max_voices=%d\n", drv->name, max_voices);
        s->nb_hw_voices_out = 0;
    }
    if (audio_fault("audio_init_nb_voices_out", voice_size && !max_voices)) {
        dolog("drv=`%s' voice_size=%d max_voices=0\n", drv->name, voice_size);
    }
}

void init_nb_voices_in(AudioDriver *drv)
{
    AudioState *s = &glob_audio_state;
    int max_voices = drv->max_voices_in;
    int voice_size = drv->voice_size_in;
    if (s->nb_hw_voices_in > max_voices) {
        if (max_voices) {
            dolog("Driver `%s' does not support %d capture voices, max %d\n", drv->name,
                  s->nb_hw_voices_in, max_voices);
        }
        s->nb_hw_voices_in = max_voices;
    }
    if (audio_fault("audio_init_nb_voices_in", !voice_size && max_voices)) {
        dolog("drv=`%s' voice_size=0 max_voices=%d\n", drv->name, max_voices);
        s->nb_hw_voices_in = 0;
    }
    if (audio_fault("audio_init_nb_voices_in", voice_size && !max_voices)) {
        dolog("drv=`%s' voice_size=%d max_voices=0\n", drv->name, voice_size);
    }
}

int audio_driver_init(AudioState *s, AudioDriver *drv)
{
    if (drv->options) {
        audio_process_options(drv->name, drv->options);
    }
    s->drv_opaque = drv->init();
    if (!s->drv_opaque) {
        dolog("Could not init `%s' audio driver\n", drv->name);
        return -1;
    }
    init_nb_voices_out(drv);
    init_nb_voices_in(drv);
    s->drv = drv;
    return 0;
}

// Fixed settings go straight into the hardware voices: a rate of 0 or
// below would divide by zero there, and a channel count other than 1 or 2
// would be mixed as mono but handed to the host as that many channels.
void check_fixed_settings(AudioFixedConf *fixed, const char *kind)
{
    if (!fixed->enabled) {
        return;
    }
    if (fixed->settings.freq <= 0) {
        dolog("Bogus frequency %d for fixed %s, setting to %d\n", fixed->settings.freq, kind,
              DEFAULT_FIXED_FREQ);
        fixed->settings.freq = DEFAULT_FIXED_FREQ;
    }
    if (fixed->settings.nchannels != 1 && fixed->settings.nchannels != 2) {
        dolog("Bogus number of channels %d for fixed %s, setting to %d\n",
              fixed->settings.nchannels, kind, DEFAULT_FIXED_CHANNELS);
        fixed->settings.nchannels = DEFAULT_FIXED_CHANNELS;
    }
}

const VMStateField vmstate_audio_fields[] = {
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_audio = {
    .name = "audio",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_audio_fields,
};

Notifier audio_exit_notifier;

void audio_exit_notify(Notifier *n, void *data)
{
    audio_cleanup();
}

void audio_init()
{
    AudioState *s = &glob_audio_state;
    if (s->drv) {
        return;
    }
    cleaning_up = false;
    // Empty after a clean-up too: its records are not freed.
    s->hw_head_out = {};
    s->hw_head_in = {};
    s->cap_head = {};

    // What lives as long as the process is set up once; a core cleaned up
    // by a test starts again from here.
    static bool set_up;
    bool first = !set_up;
    set_up = true;
    if (first) {
        audio_exit_notifier.notify = audio_exit_notify;
        zyva_add_exit_notifier(&audio_exit_notifier);
        s->ts = timer_new_ns(ZYVA_CLOCK_VIRTUAL, audio_timer, s);
    }

    audio_process_options("AUDIO", audio_options);
    check_fixed_settings(&audio_conf.fixed_out, "DAC");
    check_fixed_settings(&audio_conf.fixed_in, "ADC");

    s->nb_hw_voices_out = audio_conf.fixed_out.nb_voices;
    s->nb_hw_voices_in = audio_conf.fixed_in.nb_voices;
    if (s->nb_hw_voices_out <= 0) {
        dolog("Bogus number of playback voices %d, setting to 1\n", s->nb_hw_voices_out);
        s->nb_hw_voices_out = 1;
    }
    if (s->nb_hw_voices_in <= 0) {
        dolog("Bogus number of capture voices %d, setting to 0\n", s->nb_hw_voices_in);
        s->nb_hw_voices_in = 0;
    }

    bool done = false;
    if (const char *drvname = getenv("ZYVA_AUDIO_DRV")) {
        if (AudioDriver *driver = audio_driver_lookup(drvname)) {
            done = audio_driver_init(s, driver) == 0;
        } else {
            dolog("Unknown audio driver `%s'\n", drvname);
            dolog("Run with -audio-help to list available drivers\n");
        }
    }
    for (int i = 0; !done && audio_driver_priority[i]; i++) {
        AudioDriver *driver = audio_driver_lookup(audio_driver_priority[i]);
        if (driver && driver->can_be_default) {
            done = audio_driver_init(s, driver) == 0;
        }
    }
    if (!done) {
        AudioDriver *none = audio_driver_lookup("none");
        g_assert(none);
        done = audio_driver_init(s, none) == 0;
        g_assert(done);
        dolog("warning: Using timer based audio emulation\n");
    }

    if (audio_conf.period.hertz <= 0) {
        if (audio_conf.period.hertz < 0) {
            dolog("warning: Timer period is negative - %d treating as zero\n",
                  audio_conf.period.hertz);
        }
        audio_conf.period.ticks = 1;
    } else {
        audio_conf.period.ticks = 1000000000 / audio_conf.period.hertz;
    }

    s->vm_running = runstate_is_running();
    if (first) {
        if (!zyva_add_vm_change_state_handler(audio_run_state_changed, s)) {
            dolog("warning: Could not register change state handler\n"
                  "(Audio can continue looping even after stopping the VM)\n");
        }
        vmstate_register(nullptr, 0, &vmstate_audio, s);
    }
}

} // namespace

bool audio_is_cleaning_up()
{
    return cleaning_up;
}

void audio_cleanup()
{
    AudioState *s = &glob_audio_state;
    cleaning_up = true;
    while (HWVoiceOut *hw = s->hw_head_out.first) {
        if (hw->enabled) {
            hw->pcm_ops->ctl_out(hw, VOICE_DISABLE);
        }
        hw->pcm_ops->fini_out(hw);
        for (CaptureTap *sc = hw->cap_head.first; sc; sc = sc->entries.next) {
            // Each client once, however many hardware voices feed it.
            while (CaptureClient *cb = sc->cap->cb_head.first) {
                ilist_remove<&CaptureClient::entries>(cb);
                cb->ops.destroy(cb->opaque);
                g_free(cb);
            }
        }
        ilist_remove<&HWVoiceOut::entries>(hw);
    }
    // A capture that no hardware voice fed still ends its clients (a WAV
    // capture closes its file).
    for (CaptureVoice *cap = s->cap_head.first; cap; cap = cap->entries.next) {
        while (CaptureClient *cb = cap->cb_head.first) {
            ilist_remove<&CaptureClient::entries>(cb);
            cb->ops.destroy(cb->opaque);
            g_free(cb);
        }
    }
    while (HWVoiceIn *hw = s->hw_head_in.first) {
        if (hw->enabled) {
            hw->pcm_ops->ctl_in(hw, VOICE_DISABLE);
        }
        hw->pcm_ops->fini_in(hw);
        ilist_remove<&HWVoiceIn::entries>(hw);
    }
    if (s->drv) {
        s->drv->fini(s->drv_opaque);
        s->drv = nullptr;
    }
}

void AUD_register_card(const char *name, SoundCard *card)
{
    audio_init();
    card->name = g_strdup(name);
    card->entries = {};
    ilist_insert_head<&SoundCard::entries>(&glob_audio_state.card_head, card);
}

void AUD_remove_card(SoundCard *card)
{
    ilist_remove<&SoundCard::entries>(card);
    g_free(card->name);
    card->name = nullptr;
}

namespace {

// An explicit list, so that the driver list's order (the newest first) is
// the same in every build: "none", "wav", "sdl".
void audio_register_drivers()
{
    audio_driver_register(&sdl_audio_driver);
    audio_driver_register(&wav_audio_driver);
    audio_driver_register(&no_audio_driver);
}

} // namespace

type_init(audio_register_drivers)
