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
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "audio/audio_int.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "util/module.h"
#include "util/notify.h"
#include "util/timer.h"

#define AUDIO_CAP "audio"

// The one state record that the functions below share. Its drv is null until audio_init has chosen
// a driver, and again after audio_cleanup.
AudioState glob_audio_state;
IListHead<AudioDriver> audio_drivers;

// While a direction's fixed settings are enabled, its hardware voices are asked for with them
// instead of with the settings of the device's voice. The period's ticks are worked out from its
// hertz at the end of audio_init, so a value given here for the ticks does not last.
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

// Set at the start of audio_cleanup and cleared by the next audio_init that has to choose a
// driver. It stays set after the clean-up has finished.
bool cleaning_up;

const char *sw_name(const char *name)
{
    return name ? name : "unknown";
}

// The timer period's text when it is given but is not wholly a decimal
// number that an int holds ("10abc", "", a value past the int range), so
// that the message about the fallback names what the user wrote instead of
// taking its leading digits or a clamped value silently.
const char *period_text_not_a_number()
{
    const char *text = getenv("ZYVA_AUDIO_TIMER_PERIOD");
    if (!text) {
        return nullptr;
    }
    char *end = nullptr;
    // strtoll sets errno when the value overflows but does not clear it on success, so an old
    // error would otherwise count against a good number.
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    // An empty text fails because no digit was consumed, "10abc" because text is left over, and a
    // number too long for long long because of errno. A value such as 3000000000 passes here and
    // is caught by the int range below.
    const bool whole = end != text && *end == '\0' && errno == 0;
    return whole && v >= INT_MIN && v <= INT_MAX ? nullptr : text;
}

} // namespace

// ---- Messages and consistency ----

namespace {
// Above 0 while a default driver is tried: what it says about its own
// failure is not shown, only the one warning when every driver failed.
int audio_log_quiet;
} // namespace

// A null tag prints the text without a prefix, which lets callers build one line from several
// calls. Nothing is printed while audio_log_quiet is above 0, and that includes the reports of
// audio_fault.
void AUD_vlog(const char *tag, const char *fmt, va_list ap)
{
    if (audio_log_quiet > 0) {
        return;
    }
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

// Meant to stand inside an if: it gives the condition back as 0 or 1 and reports when it holds.
// The caller then logs the details, which follow the "Context:" line. The long advice and the
// current driver's options are printed for the first fault of the process, later ones get the
// short form.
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
    // The order matters: size is tested for 0 before it divides. Dividing the product back finds a
    // multiplication that wrapped, since the quotient then differs from nmemb. A count of 0 is a
    // fault too, and sw_init relies on that to refuse a voice without frames.
    bool cond = nmemb <= 0 || size == 0 || len / size != size_t(nmemb);
    if (audio_fault("audio_calloc", cond)) {
        AUD_log(nullptr, "%s passed invalid arguments to audio_calloc\n", funcname);
        AUD_log(nullptr, "nmemb=%d size=%zu (len=%zu)\n", nmemb, size, len);
        return nullptr;
    }
    // The memory is zeroed and is released with g_free. Running out of memory gives null without a
    // message from here, so callers report it themselves.
    return g_try_malloc0(len);
}

// ---- Settings and layouts ----

int audio_bits_to_index(int bits)
{
    // The index is the base-2 logarithm of the sample's bytes, used as the last index of the
    // conversion tables. An unknown width is reported and mapped to 0, so the result stays within
    // 0 to 2.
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
    // The pieces that follow pass a null tag and continue this line; the newline at the end closes
    // it.
    AUD_log(AUDIO_CAP, "frequency=%d nchannels=%d fmt=", as->freq, as->nchannels);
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
    // This is a range test on the enumerators, so it depends on U8 being the lowest and S32 the
    // highest of the valid formats. A format added outside that range would be refused here.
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
    // The shift turns frames into bytes. S16 stereo has 1 + 1 = 2, so a frame is 4 bytes, the
    // alignment mask is 3 and 44100 Hz gives 44100 << 2 = 176400 bytes per second.
    info->shift = (as->nchannels == 2) + shift;
    info->align = (1 << info->shift) - 1;
    info->bytes_per_second = info->freq << info->shift;
    info->swap_endianness = as->endianness != 0;
}

// Derives width and sign from the format just as audio_pcm_init_info does, so the two switches
// must change together. U8 has no case of its own and takes the starting values, 8 bits unsigned.
// If the two disagreed, open_voice would rebuild voices that already fit, or keep ones that do
// not.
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
        // Copying byte by byte puts no alignment demand on the caller's buffer, which a store
        // through a T pointer would.
        memcpy(p + size_t(i) * sizeof(T), &value, sizeof(T));
    }
}

} // namespace

// The length counts frames, not bytes. Signed silence is all zero bits at any width; unsigned
// silence is the midpoint, which for 16 and 32 bits has to be written value by value, one for each
// channel of each frame.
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
        // The swapped constant is the midpoint with its bytes exchanged: 0x7FFF becomes 0xFF7F.
        // The 32-bit case does the same with four bytes.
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

// ---- Hardware and software voices, both directions ----
//
// Playback and recording voices go through the same steps; a kind record
// says where each direction keeps its list, counts and buffers, and what
// its consistency reports are called.

template <typename HW> struct VoiceKind;

template <> struct VoiceKind<HWVoiceOut> {
    using SW = SWVoiceOut;
    static constexpr const char *add_new = "audio_pcm_hw_add_new_out";
    static constexpr const char *alloc_hw = "audio_pcm_hw_alloc_resources_out";
    static constexpr const char *alloc_sw = "audio_pcm_sw_alloc_resources_out";
    static constexpr const char *pair = "audio_pcm_create_voice_pair_out";
    static constexpr const char *open = "AUD_open_out";
    static constexpr const char *close = "AUD_close_out";
    static constexpr const char *buffer_kind = "playback";

    static IListHead<HWVoiceOut> &list() { return glob_audio_state.hw_head_out; }
    static int &free_voices() { return glob_audio_state.nb_hw_voices_out; }
    static AudioFixedConf &fixed() { return audio_conf.fixed_out; }
    static int voice_size(const AudioDriver *drv) { return drv->voice_size_out; }
    static int init(HWVoiceOut *hw, const AudioSettings *as, void *opaque)
    {
        return hw->pcm_ops->init_out(hw, as, opaque);
    }
    static void fini(HWVoiceOut *hw) { hw->pcm_ops->fini_out(hw); }
    // Returns a reference to the pointer itself, so that hw_add_new can store the new buffer
    // through it and hw_gc can free it without knowing the direction.
    static MixSample *&ring(HWVoiceOut *hw) { return hw->mix_buf; }
    static void select_conversion(HWVoiceOut *hw)
    {
        hw->clip = mixeng_clip_table[table_index(&hw->info)];
    }
    // Captures tap what is played, so the two hooks do their work for playback voices and are
    // empty in the recording kind.
    static void added(HWVoiceOut *hw) { audio_attach_capture(hw); }
    static void removed(HWVoiceOut *hw) { audio_detach_capture(hw); }

    // The voice mixes from its rate up or down to the hardware's.
    static void init_soft(SWVoiceOut *sw)
    {
        // The ratio is hardware frames per voice frame in 32.32 fixed point: a 22050 Hz voice on
        // 44100 Hz hardware gets 2 << 32. The divisor is the voice's rate, which open_voice has
        // already checked to be above 0.
        sw->ratio = (int64_t(sw->hw->info.freq) << 32) / sw->info.freq;
        sw->total_hw_samples_mixed = 0;
        sw->empty = 1;
        sw->conv = mixeng_conv_table[table_index(&sw->info)];
    }
    static int64_t soft_frames(const SWVoiceOut *sw)
    {
        // Dividing by the ratio gives the voice frames that fill the hardware ring once. With 1024
        // hardware frames and a ratio of 2.0 that is 512 frames.
        return (int64_t(sw->hw->samples) << 32) / sw->ratio;
    }
    static RateConverter *rate_start(const SWVoiceOut *sw)
    {
        return st_rate_start(sw->info.freq, sw->hw->info.freq);
    }
};

template <> struct VoiceKind<HWVoiceIn> {
    using SW = SWVoiceIn;
    static constexpr const char *add_new = "audio_pcm_hw_add_new_in";
    static constexpr const char *alloc_hw = "audio_pcm_hw_alloc_resources_in";
    static constexpr const char *alloc_sw = "audio_pcm_sw_alloc_resources_in";
    static constexpr const char *pair = "audio_pcm_create_voice_pair_in";
    static constexpr const char *open = "AUD_open_in";
    static constexpr const char *close = "AUD_close_in";
    static constexpr const char *buffer_kind = "capture";

    static IListHead<HWVoiceIn> &list() { return glob_audio_state.hw_head_in; }
    static int &free_voices() { return glob_audio_state.nb_hw_voices_in; }
    static AudioFixedConf &fixed() { return audio_conf.fixed_in; }
    static int voice_size(const AudioDriver *drv) { return drv->voice_size_in; }
    static int init(HWVoiceIn *hw, const AudioSettings *as, void *opaque)
    {
        return hw->pcm_ops->init_in(hw, as, opaque);
    }
    static void fini(HWVoiceIn *hw) { hw->pcm_ops->fini_in(hw); }
    static MixSample *&ring(HWVoiceIn *hw) { return hw->conv_buf; }
    static void select_conversion(HWVoiceIn *hw)
    {
        hw->conv = mixeng_conv_table[table_index(&hw->info)];
    }
    static void added(HWVoiceIn *hw) {}
    static void removed(HWVoiceIn *hw) {}

    // The voice reads from the hardware's rate into its own.
    static void init_soft(SWVoiceIn *sw)
    {
        // The inverse of the playback ratio: voice frames per hardware frame, again in 32.32 fixed
        // point. Here the hardware's rate is the divisor, so it must not be 0.
        sw->ratio = (int64_t(sw->info.freq) << 32) / sw->hw->info.freq;
        sw->total_hw_samples_acquired = 0;
        sw->clip = mixeng_clip_table[table_index(&sw->info)];
    }
    // A read turns at most a full ring into ring * ratio frames of the
    // voice, more than the ring when the voice runs faster than the
    // hardware; the buffer holds whichever is larger.
    static int64_t soft_frames(const SWVoiceIn *sw)
    {
        // With a 1024-frame ring and a voice at twice the hardware's rate the ratio is 2.0: a full
        // ring gives 2048 frames, while the division below gives 512. At half the rate the two
        // results change places, so the buffer has 2048 frames in both cases.
        int64_t full_ring = (int64_t(sw->hw->samples) * sw->ratio) >> 32;
        return std::max((int64_t(sw->hw->samples) << 32) / sw->ratio, full_ring);
    }
    static RateConverter *rate_start(const SWVoiceIn *sw)
    {
        // Source rate first, target rate second. Recording goes from the hardware to the voice, so
        // the arguments are the other way round than for playback.
        return st_rate_start(sw->hw->info.freq, sw->info.freq);
    }
};

// Works as a list cursor: null gives the first hardware voice, any other voice gives the one after
// it, and the end of the list gives null.
template <typename HW> HW *hw_find_any(HW *hw)
{
    return hw ? hw->entries.next : VoiceKind<HW>::list().first;
}

template <typename HW> HW *hw_find_specific(HW *hw, const AudioSettings *as)
{
    while ((hw = hw_find_any(hw))) {
        if (audio_pcm_info_matches(&hw->info, as)) {
            return hw;
        }
    }
    return nullptr;
}

// Makes a hardware voice and links it, or returns null with nothing left behind. The driver's init
// has to fill in the voice's info and sample count, since the conversion and the ring are chosen
// from them afterwards. Once init has succeeded, each failure path must call fini before it frees
// the record.
template <typename HW> HW *hw_add_new(const AudioSettings *as)
{
    using K = VoiceKind<HW>;
    AudioState *s = &glob_audio_state;
    AudioDriver *drv = s->drv;
    // Having no voices left is an ordinary outcome, not a fault. It returns quietly so that hw_add
    // can go on to share an existing voice.
    if (!K::free_voices()) {
        return nullptr;
    }
    if (audio_fault(K::add_new, !drv)) {
        AUD_log(AUDIO_CAP, "No host audio driver\n");
        return nullptr;
    }
    if (audio_fault(K::add_new, !drv->pcm_ops)) {
        AUD_log(AUDIO_CAP, "Host audio driver without pcm_ops\n");
        return nullptr;
    }
    auto *hw = static_cast<HW *>(audio_calloc(K::add_new, 1, size_t(K::voice_size(drv))));
    if (!hw) {
        AUD_log(AUDIO_CAP, "Can not allocate voice `%s' size %d\n", drv->name, K::voice_size(drv));
        return nullptr;
    }
    // Set before init, because init is itself reached through the voice's pcm_ops.
    hw->pcm_ops = drv->pcm_ops;
    hw->ctl_caps = drv->ctl_caps;

    if (K::init(hw, as, s->drv_opaque)) {
        g_free(hw);
        return nullptr;
    }
    // The record started zeroed, so a driver that succeeds without setting a size is caught here,
    // before the count is used to allocate the ring.
    if (audio_fault(K::add_new, hw->samples <= 0)) {
        AUD_log(AUDIO_CAP, "hw->samples=%d\n", hw->samples);
        K::fini(hw);
        g_free(hw);
        return nullptr;
    }
    K::select_conversion(hw);
    K::ring(hw) =
        static_cast<MixSample *>(audio_calloc(K::alloc_hw, hw->samples, sizeof(MixSample)));
    if (!K::ring(hw)) {
        AUD_log(AUDIO_CAP, "Could not allocate %s buffer (%d samples)\n", K::buffer_kind,
                hw->samples);
        K::fini(hw);
        g_free(hw);
        return nullptr;
    }
    // The voice is linked and counted only after everything that can fail, so the error paths
    // above have neither to undo.
    ilist_insert_head<&HW::entries>(&K::list(), hw);
    K::free_voices() -= 1;
    K::added(hw);
    return hw;
}

// Finds a home for a software voice in falling order of preference: a voice of its own when the
// settings are greedy, one that already runs with these settings, a new one, then any one at all.
// The last choice works because each software voice converts between its own format and rate and
// the hardware's. With a single hardware voice the second caller finds the count at 0 and shares
// the first. Null means that no voice exists and none could be made.
template <typename HW> HW *hw_add(const AudioSettings *as)
{
    AudioFixedConf &fixed = VoiceKind<HW>::fixed();
    if (fixed.enabled && fixed.greedy) {
        if (HW *hw = hw_add_new<HW>(as)) {
            return hw;
        }
    }
    if (HW *hw = hw_find_specific<HW>(nullptr, as)) {
        return hw;
    }
    if (HW *hw = hw_add_new<HW>(as)) {
        return hw;
    }
    return hw_find_any<HW>(nullptr);
}

// A hardware voice goes with its last software voice.
template <typename HW> void hw_gc(HW *hw)
{
    using K = VoiceKind<HW>;
    // The caller has to unlink its software voice first, or the hardware voice looks used and is
    // kept.
    if (hw->sw_head.first) {
        return;
    }
    K::removed(hw);
    ilist_remove<&HW::entries>(hw);
    K::fini(hw);
    // Gives back the place that hw_add_new took from the count, so a later open can make a new
    // hardware voice.
    K::free_voices() += 1;
    g_free(K::ring(hw));
    g_free(hw);
}

// The voice's frames as one allocation; 0 when they cannot be one.
int sw_frames(int64_t frames)
{
    // Passing 0 on makes audio_calloc refuse, so a count such as 2147483648 fails the open instead
    // of being cut down to a wrong int.
    return frames > 0 && frames <= INT_MAX ? int(frames) : 0;
}

// Sets up the software half of a voice: format, ratio, conversion, buffer and rate converter. The
// info and the hardware pointer must be stored before init_soft, which reads both, and the buffer
// size depends on the ratio computed there. On failure it frees what it allocated and returns -1,
// but leaves the voice's place in the hardware voice's list to the caller.
template <typename HW>
int sw_init(typename VoiceKind<HW>::SW *sw, HW *hw, const char *name, const AudioSettings *as)
{
    using K = VoiceKind<HW>;
    audio_pcm_init_info(&sw->info, as);
    sw->hw = hw;
    sw->active = 0;
    K::init_soft(sw);
    sw->name = g_strdup(name);

    int samples = sw_frames(K::soft_frames(sw));
    sw->buf = static_cast<MixSample *>(audio_calloc(K::alloc_sw, samples, sizeof(MixSample)));
    if (!sw->buf) {
        AUD_log(AUDIO_CAP, "Could not allocate buffer for `%s' (%d samples)\n", sw_name(sw->name),
                samples);
    } else if (!(sw->rate = K::rate_start(sw))) {
        // Clearing the buffer makes a missing rate converter look like a missing buffer, so the
        // one block below ends both cases.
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

// Each pointer is cleared once released, so a second call does nothing. That happens when
// open_voice ends a voice, fails to set it up again and then closes it.
template <typename SW> void sw_fini(SW *sw)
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

template <typename HW>
typename VoiceKind<HW>::SW *create_voice_pair(const char *name, const AudioSettings *as)
{
    using K = VoiceKind<HW>;
    using SW = typename K::SW;
    // The fixed settings shape the hardware voice only. The software voice is still set up with
    // what the device asked for, and the conversion bridges the two.
    AudioSettings hw_as = K::fixed().enabled ? K::fixed().settings : *as;
    auto *sw = static_cast<SW *>(audio_calloc(K::pair, 1, sizeof(SW)));
    if (!sw) {
        AUD_log(AUDIO_CAP, "Could not allocate soft voice `%s' (%zu bytes)\n", sw_name(name),
                sizeof(SW));
        return nullptr;
    }
    HW *hw = hw_add<HW>(&hw_as);
    if (!hw) {
        g_free(sw);
        return nullptr;
    }
    ilist_insert_head<&SW::entries>(&hw->sw_head, sw);
    if (sw_init(sw, hw, name, as)) {
        // The order is needed: hw_gc frees the hardware voice only if its list is empty, so the
        // software voice has to leave the list first. If other voices share the hardware, it
        // stays.
        ilist_remove<&SW::entries>(sw);
        hw_gc(hw);
        g_free(sw);
        return nullptr;
    }
    return sw;
}

template <typename SW> void close_voice(SW *sw)
{
    // The hardware voice is fetched first because it is needed after the software voice has left
    // the list. Unlinking comes before hw_gc, which would otherwise still count this voice, and
    // the record is freed last.
    auto *hw = sw->hw;
    sw_fini(sw);
    ilist_remove<&SW::entries>(sw);
    hw_gc(hw);
    g_free(sw);
}

// Closing null is allowed and does nothing. A missing card is reported, and the voice then stays
// open.
template <typename HW> void close_checked(SoundCard *card, typename VoiceKind<HW>::SW *sw)
{
    if (!sw) {
        return;
    }
    if (audio_fault(VoiceKind<HW>::close, !card)) {
        AUD_log(AUDIO_CAP, "card=%p\n", static_cast<void *>(card));
        return;
    }
    close_voice(sw);
}

// Opens a new voice or changes one that is already open. The caller must replace its pointer with
// the result, since the old voice may have been freed, on success as well as on failure. All
// arguments are checked before the state changes, and the settings must be valid because the
// ratios divide by the rate.
template <typename HW>
typename VoiceKind<HW>::SW *open_voice(SoundCard *card, typename VoiceKind<HW>::SW *sw,
                                       const char *name, void *callback_opaque,
                                       AudioCallbackFn callback_fn, const AudioSettings *as)
{
    using K = VoiceKind<HW>;
    // To fail closes the voice given.
    auto fail = [&] {
        close_checked<HW>(card, sw);
        return nullptr;
    };
    if (audio_fault(K::open, !card || !name || !callback_fn || !as)) {
        AUD_log(AUDIO_CAP, "card=%p name=%p callback_fn=%p as=%p\n", static_cast<void *>(card),
                static_cast<const void *>(name), reinterpret_cast<void *>(callback_fn),
                static_cast<const void *>(as));
        return fail();
    }
    if (audio_fault(K::open, audio_validate_settings(as) != 0)) {
        audio_print_settings(as);
        return fail();
    }
    if (audio_fault(K::open, !glob_audio_state.drv)) {
        AUD_log(AUDIO_CAP, "Can not open `%s' (no host audio driver)\n", name);
        return fail();
    }
    // A voice that already has these settings is returned untouched: it keeps its callback, its
    // volume and its active state.
    if (sw && audio_pcm_info_matches(&sw->info, as)) {
        return sw;
    }
    // Without fixed settings the hardware voice was asked for with the old voice's settings, so
    // the voice is closed and a new pair is made below. With fixed settings the hardware does not
    // depend on the device's choice and can stay.
    if (!K::fixed().enabled && sw) {
        close_checked<HW>(card, sw);
        sw = nullptr;
    }
    if (sw) {
        HW *hw = sw->hw;
        if (!hw) {
            AUD_log(AUDIO_CAP, "Internal logic error voice `%s' has no hardware store\n",
                    sw_name(sw->name));
            return fail();
        }
        // Only the software half is rebuilt. The voice stays in the hardware voice's list, and
        // sw_init marks it inactive, so the device has to activate it again.
        sw_fini(sw);
        if (sw_init(sw, hw, name, as)) {
            return fail();
        }
    } else {
        // A driver without voices of this kind (the WAV file records no
        // capture) leaves the card's voice closed without a word: that is
        // the driver's nature (-audio-help lists its voices), not a failure,
        // and a card opens its voices at every reset.
        if (K::voice_size(glob_audio_state.drv) == 0) {
            return nullptr;
        }
        sw = create_voice_pair<HW>(name, as);
        if (!sw) {
            AUD_log(AUDIO_CAP, "Failed to create voice `%s'\n", name);
            return nullptr;
        }
    }
    // New and rebuilt voices both end here. sw_init does not touch these fields, and a rebuilt
    // voice goes back to the nominal volume.
    sw->card = card;
    sw->vol = nominal_volume;
    sw->callback_fn = callback_fn;
    sw->callback_opaque = callback_opaque;
    return sw;
}

} // namespace

// Goes straight to the common close, without the null and card checks of AUD_close_out, so it
// needs a voice that exists.
void audio_close_out(SWVoiceOut *sw)
{
    close_voice(sw);
}

// ---- Operations for sound devices ----

SWVoiceOut *AUD_open_out(SoundCard *card, SWVoiceOut *sw, const char *name, void *callback_opaque,
                         AudioCallbackFn callback_fn, const AudioSettings *as)
{
    return open_voice<HWVoiceOut>(card, sw, name, callback_opaque, callback_fn, as);
}

SWVoiceIn *AUD_open_in(SoundCard *card, SWVoiceIn *sw, const char *name, void *callback_opaque,
                       AudioCallbackFn callback_fn, const AudioSettings *as)
{
    return open_voice<HWVoiceIn>(card, sw, name, callback_opaque, callback_fn, as);
}

void AUD_close_out(SoundCard *card, SWVoiceOut *sw)
{
    close_checked<HWVoiceOut>(card, sw);
}

void AUD_close_in(SoundCard *card, SWVoiceIn *sw)
{
    close_checked<HWVoiceIn>(card, sw);
}

int AUD_write(SWVoiceOut *sw, const void *buf, int size)
{
    // With no voice the whole size is reported as written, so a device without sound keeps moving
    // on as if its data had been played. A voice on disabled hardware accepts 0 bytes instead.
    if (!sw) {
        return size;
    }
    if (!sw->hw->enabled) {
        AUD_log(AUDIO_CAP, "Writing to disabled voice %s\n", sw_name(sw->name));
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
    // Here the result is 0 and the caller's buffer is left as it was, unlike the case without a
    // voice, which fills it with silence.
    if (!sw->hw->enabled) {
        AUD_log(AUDIO_CAP, "Reading from disabled voice %s\n", sw_name(sw->name));
        return 0;
    }
    return sw->hw->pcm_ops->read(sw, buf, size);
}

int AUD_get_buffer_size_out(SWVoiceOut *sw)
{
    // The size is that of the hardware ring in the hardware's own format, not the voice's: 1024
    // frames of S16 stereo are 1024 << 2 = 4096 bytes. The voice must not be null.
    return sw->hw->samples << sw->hw->info.shift;
}

// Switches a software voice on or off and takes the shared hardware voice along. The first active
// voice enables the hardware; the last one to stop does not disable it here but marks it as
// pending. Asking for the state the voice already has does nothing.
void AUD_set_active_out(SWVoiceOut *sw, int on)
{
    if (!sw || sw->active == on) {
        return;
    }
    AudioState *s = &glob_audio_state;
    HWVoiceOut *hw = sw->hw;
    if (on) {
        // Cancels a stop that was marked but not yet carried out, so the hardware runs on for the
        // new sound.
        hw->pending_disable = 0;
        if (!hw->enabled) {
            hw->enabled = 1;
            // While the machine is stopped the voice is only marked as enabled; neither the driver
            // nor the timer is started.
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
        // This voice still counts itself, since its own flag is changed at the end. A count of 1
        // therefore means that it is the last active one; with 2 another voice still plays and
        // nothing is marked.
        hw->pending_disable = nb_active == 1;
    }
    // Captures that tap this hardware follow its enabled flag rather than this voice's. The flag
    // is still set while a stop is pending, so the taps stay active during that time.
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
        // Starts the voice at the present capture position. If 5000 frames were captured before,
        // it begins at 5000 with none waiting and does not receive sound from before it was
        // switched on.
        sw->total_hw_samples_acquired = hw->total_samples_captured;
    } else if (hw->enabled) {
        int nb_active = 0;
        for (SWVoiceIn *t = hw->sw_head.first; t; t = t->entries.next) {
            nb_active += t->active != 0;
        }
        // As for playback, the voice being stopped is still in the count. Recording has no pending
        // state, so the hardware is disabled at once.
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
    // The levels become 32.32 fixed-point factors. 255 gives exactly 1 << 32, which is 1.0, and
    // 128 gives 2155905152, about 0.502. Widening to 64 bits before the shift keeps the upper
    // bits.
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
    // The difference is scaled by the rate over one million: at 44100 a difference of 1000000
    // yields 44100. The multiplication and division are done by a helper made for both steps
    // together.
    return audio_muldiv64(delta, uint64_t(freq), 1000000);
}

} // namespace

void AUD_set_volume_out(SWVoiceOut *sw, int mute, uint8_t lvol, uint8_t rvol)
{
    if (!sw) {
        return;
    }
    // The level is stored in the voice first, then the driver is told if it has a control
    // function, with the voice itself as the extra argument.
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
    // Without a voice the stamp is left unwritten. AUD_get_elapsed_out matches this by returning 0
    // for a null voice before it reads the stamp.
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
    // The record is linked through its own field and not copied, so it has to outlive the list and
    // may be registered only once.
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

// Looks in the list first and loads a module only when the name is missing. The outcome of the
// load is not examined; the second search decides, so a name that neither step provides gives
// null.
AudioDriver *audio_driver_lookup(const char *name)
{
    if (AudioDriver *d = find_driver(name)) {
        return d;
    }
    module_load_one("audio-", name);
    return find_driver(name);
}

// The results are dropped on purpose: the lookups are made for their side effect, loading the
// modules of drivers that are not yet in the list.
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
    // The configured count is lowered to what the driver offers: 4 voices asked of a driver with a
    // maximum of 1 leave 1.
    if (s->nb_hw_voices_out > max_voices) {
        if (!max_voices) {
            AUD_log(AUDIO_CAP, "Driver `%s' does not support playback\n", drv->name);
        } else {
            AUD_log(AUDIO_CAP, "Driver `%s' does not support %d playback voices, max %d\n",
                    drv->name, s->nb_hw_voices_out, max_voices);
        }
        s->nb_hw_voices_out = max_voices;
    }
    // A driver that claims voices but gives no record size cannot have any made, since hw_add_new
    // would allocate 0 bytes, so the count becomes 0. The opposite mismatch below is only
    // reported, because the clamp above has already brought the count to 0.
    if (audio_fault("audio_init_nb_voices_out", !voice_size && max_voices)) {
        AUD_log(AUDIO_CAP, "drv=`%s' voice_size=0 max_voices=%d\n", drv->name, max_voices);
        s->nb_hw_voices_out = 0;
    }
    if (audio_fault("audio_init_nb_voices_out", voice_size && !max_voices)) {
        AUD_log(AUDIO_CAP, "drv=`%s' voice_size=%d max_voices=0\n", drv->name, voice_size);
    }
}

void init_nb_voices_in(AudioDriver *drv)
{
    AudioState *s = &glob_audio_state;
    int max_voices = drv->max_voices_in;
    int voice_size = drv->voice_size_in;
    if (s->nb_hw_voices_in > max_voices) {
        // A driver without any recording voices lowers the count silently, whereas the playback
        // version says so.
        if (max_voices) {
            AUD_log(AUDIO_CAP, "Driver `%s' does not support %d capture voices, max %d\n",
                    drv->name, s->nb_hw_voices_in, max_voices);
        }
        s->nb_hw_voices_in = max_voices;
    }
    if (audio_fault("audio_init_nb_voices_in", !voice_size && max_voices)) {
        AUD_log(AUDIO_CAP, "drv=`%s' voice_size=0 max_voices=%d\n", drv->name, max_voices);
        s->nb_hw_voices_in = 0;
    }
    if (audio_fault("audio_init_nb_voices_in", voice_size && !max_voices)) {
        AUD_log(AUDIO_CAP, "drv=`%s' voice_size=%d max_voices=0\n", drv->name, voice_size);
    }
}

// Starts one driver and makes it current. Its options are processed before its init, and a null
// from init means failure, so a driver without state of its own must still return something else.
// The voice counts and s->drv change only after success, which lets audio_init try the next driver
// with the configured counts intact.
int audio_driver_init(AudioState *s, AudioDriver *drv)
{
    if (drv->options) {
        audio_process_options(drv->name, drv->options);
    }
    s->drv_opaque = drv->init();
    if (!s->drv_opaque) {
        AUD_log(AUDIO_CAP, "Could not init `%s' audio driver\n", drv->name);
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
    // Settings that are not enabled need no check: the hardware then gets the device's settings,
    // which open_voice has validated.
    if (!fixed->enabled) {
        return;
    }
    if (fixed->settings.freq <= 0) {
        AUD_log(AUDIO_CAP, "Bogus frequency %d for fixed %s, setting to %d\n", fixed->settings.freq,
                kind, DEFAULT_FIXED_FREQ);
        fixed->settings.freq = DEFAULT_FIXED_FREQ;
    }
    if (fixed->settings.nchannels != 1 && fixed->settings.nchannels != 2) {
        AUD_log(AUDIO_CAP, "Bogus number of channels %d for fixed %s, setting to %d\n",
                fixed->settings.nchannels, kind, DEFAULT_FIXED_CHANNELS);
        fixed->settings.nchannels = DEFAULT_FIXED_CHANNELS;
    }
}

// The field list is empty, so the "audio" section registered below carries no state of the core.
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
    // Each card registration calls this function, and a current driver means that the work is
    // already done.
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
    // Playback falls back to one voice and recording to none. These are requests; the driver
    // chosen below can lower them further.
    if (s->nb_hw_voices_out <= 0) {
        AUD_log(AUDIO_CAP, "Bogus number of playback voices %d, setting to 1\n",
                s->nb_hw_voices_out);
        s->nb_hw_voices_out = 1;
    }
    if (s->nb_hw_voices_in <= 0) {
        AUD_log(AUDIO_CAP, "Bogus number of capture voices %d, setting to 0\n", s->nb_hw_voices_in);
        s->nb_hw_voices_in = 0;
    }

    bool done = false;
    // A driver named in the environment is tried first. If it is unknown or fails to start, the
    // search goes on with the defaults instead of leaving the core without a driver.
    if (const char *drvname = getenv("ZYVA_AUDIO_DRV")) {
        if (AudioDriver *driver = audio_driver_lookup(drvname)) {
            done = audio_driver_init(s, driver) == 0;
        } else {
            AUD_log(AUDIO_CAP, "Unknown audio driver `%s'\n", drvname);
            AUD_log(AUDIO_CAP, "Run with -audio-help to list available drivers\n");
        }
    }
    // A driver the user named says why it failed; the defaults are tried
    // quietly, so a host without sound gets one line, not the host
    // library's report of every device it looked for.
    const bool chosen = done || getenv("ZYVA_AUDIO_DRV");
    bool a_default_failed = false;
    for (int i = 0; !done && audio_driver_priority[i]; i++) {
        AudioDriver *driver = audio_driver_lookup(audio_driver_priority[i]);
        if (driver && driver->can_be_default) {
            // The bool adds 1 when the user named no driver, which silences the messages of this
            // attempt, and the same amount is taken off right after it. The two lines must stay
            // paired, or later messages would be lost.
            audio_log_quiet += !chosen;
            done = audio_driver_init(s, driver) == 0;
            audio_log_quiet -= !chosen;
            a_default_failed |= !done;
        }
    }
    // The last resort when no default started. "none" has to be registered and has to start,
    // otherwise the assertions stop the program; this is what guarantees that s->drv is set from
    // here on.
    if (!done) {
        AudioDriver *none = audio_driver_lookup("none");
        g_assert(none);
        done = audio_driver_init(s, none) == 0;
        g_assert(done);
        if (chosen) {
            AUD_log(AUDIO_CAP, "warning: Using timer based audio emulation\n");
        }
    }
    // The one line that stands in for the silenced messages. It needs both a default that failed
    // and "none" as the result, so a host where "none" was simply the first default tried gets no
    // warning.
    if (!chosen && a_default_failed && strcmp(s->drv->name, "none") == 0) {
        AUD_log(AUDIO_CAP, "warning: No host sound device could be opened: using timer based "
                           "audio emulation, without sound\n");
    }

    const int hertz = audio_conf.period.hertz;
    const char *not_a_number = period_text_not_a_number();
    // The text is judged before the number, since the parsed value of a bad text says nothing
    // about what was written. Only the ticks are corrected; the configured hertz keeps its value.
    if (not_a_number || hertz <= 0 || hertz > AUDIO_MAX_TIMER_HZ) {
        // "As short as possible" means the shortest practical period: a
        // shorter one only spends the virtual clock's time on passes.
        if (not_a_number) {
            AUD_log(AUDIO_CAP,
                    "Timer period \"%s\" is not a number: using the shortest practical period "
                    "(%d Hz)\n",
                    not_a_number, AUDIO_MAX_TIMER_HZ);
        } else if (hertz < 0) {
            AUD_log(AUDIO_CAP,
                    "warning: Timer period is negative - %d, using the shortest practical "
                    "period (%d Hz)\n",
                    hertz, AUDIO_MAX_TIMER_HZ);
        } else if (hertz > AUDIO_MAX_TIMER_HZ) {
            AUD_log(AUDIO_CAP,
                    "warning: Timer period of %d Hz is shorter than practical, using %d Hz\n",
                    hertz, AUDIO_MAX_TIMER_HZ);
        } else {
            AUD_log(AUDIO_CAP, "Timer period 0: using the shortest practical period (%d Hz)\n",
                    AUDIO_MAX_TIMER_HZ);
        }
        audio_conf.period.ticks = 1000000000 / AUDIO_MAX_TIMER_HZ;
    } else {
        // The ticks are nanoseconds per period: 100 Hz gives 10000000, or 10 ms. The test above
        // has ruled out 0, so the division is defined.
        audio_conf.period.ticks = 1000000000 / hertz;
    }

    // The present state is read directly, also when the core starts again after a clean-up; the
    // handler registered below is for later changes.
    s->vm_running = runstate_is_running();
    if (first) {
        if (!zyva_add_vm_change_state_handler(audio_run_state_changed, s)) {
            AUD_log(AUDIO_CAP, "warning: Could not register change state handler\n"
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
    // Set before any voice, client or driver is ended, so that code called from here can already
    // ask audio_is_cleaning_up.
    cleaning_up = true;
    // Takes the first voice each time and unlinks it at the end of the pass, which is what ends
    // the loop. An enabled voice is disabled before the driver's fini.
    while (HWVoiceOut *hw = s->hw_head_out.first) {
        if (hw->enabled) {
            hw->pcm_ops->ctl_out(hw, VOICE_DISABLE);
        }
        hw->pcm_ops->fini_out(hw);
        for (CaptureTap *sc = hw->cap_head.first; sc; sc = sc->entries.next) {
            // Each client once, however many hardware voices feed it.
            while (CaptureClient *cb = sc->cap->cb_head.first) {
                // The client leaves the list before its destroy callback runs and before it is
                // freed, so the next pass reads a valid head. The emptied list also keeps the
                // later loop over all captures from ending the same client twice.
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
    // The driver ends after all its voices, whose fini functions belong to it. Clearing drv lets a
    // later audio_init choose a driver again.
    if (s->drv) {
        s->drv->fini(s->drv_opaque);
        s->drv = nullptr;
    }
}

void AUD_register_card(const char *name, SoundCard *card)
{
    // The first card brings the whole core up, so a driver is current before the device opens its
    // voices. The card record stays the caller's, while its name is a copy that AUD_remove_card
    // frees.
    audio_init();
    card->name = g_strdup(name);
    card->entries = {};
    ilist_insert_head<&SoundCard::entries>(&glob_audio_state.card_head, card);
}

// Only takes the card off the list and frees the copied name. Its voices are not closed here, so
// the device has to close them itself.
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

// Registration runs as an initialiser of the program and not from audio_init, which expects to
// find at least "none" through the lookup.
type_init(audio_register_drivers)
