// The "wav" driver: writes the mixed playback output into a WAVE file at
// the pace of the virtual clock.  It is used only when named
// (ZYVA_AUDIO_DRV=wav), gives one playback voice and no recording.  The
// voice always takes the configured format, whatever the core asked for,
// so the core converts the mix into it.  The file is open from the voice's
// creation to its destruction or the clean-up at exit, when the lengths
// are patched in.
#include "util/osdep.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "audio/audio_int.h"
#include "audio/wav-file.h"
#include "util/timer.h"

#define AUDIO_CAP "wav"

namespace {

// At the default 44100 Hz, 1024 frames hold about 23 ms of sound. The number sets both the length
// of the ring that wav_run_out walks and the size of pcm_buf.
constexpr int WAV_VOICE_SAMPLES = 1024;
constexpr int DEFAULT_FREQUENCY = 44100;
constexpr int DEFAULT_CHANNELS = 2;

struct WavConf {
    AudioSettings settings;
    const char *wav_path;
};

// The option table writes straight into this object, and wav_audio_init corrects it and hands out
// a copy. The initial values therefore apply to whatever options are left unset.
WavConf conf = {{DEFAULT_FREQUENCY, DEFAULT_CHANNELS, AUDIO_FORMAT_S16, 0}, "zyva.wav"};

// State of one playback voice. The hw member has to stay first, because the callbacks receive a
// HWVoiceOut pointer and cast it to this type. A non-null f marks a voice that is open, and
// pcm_buf is allocated and released along with it.
struct WavVoiceOut {
    HWVoiceOut hw;
    FILE *f;
    AudioClockPace pace;
    void *pcm_buf;
    // Data bytes in the file; never beyond what its header can describe.
    uint64_t data_bytes;
    bool full_reported;
    const char *path;
};

// Takes the frames that virtual time has made due, at most live of them, converts them from the
// mix ring into pcm_buf and appends them to the file. The return value is the number of frames
// consumed, which stays the same when the file is full, so playback keeps its pace even when
// nothing more is written.
int wav_run_out(HWVoiceOut *hw, int live)
{
    auto *wav = reinterpret_cast<WavVoiceOut *>(hw);
    // The cap keeps the byte count of one run within an int: with 4-byte frames (shift 2) it is
    // 536870911 frames, or 2147483644 bytes.
    int samples = audio_clock_pace_frames(&wav->pace, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL),
                                          hw->info.freq, INT_MAX >> hw->info.shift);

    int decr = std::min(live, samples);
    samples = decr;
    int rpos = hw->rpos;
    uint32_t frame_bytes = uint32_t(1) << hw->info.shift;
    while (samples) {
        // A run that crosses the end of the ring is split in two. With 1024 frames in the ring,
        // rpos at 1000 and 100 frames due, the first pass takes 24 and the second takes 76 from
        // position 0, leaving rpos at 76.
        int convert_samples = std::min(samples, hw->samples - rpos);
        uint8_t *dst = static_cast<uint8_t *>(wav->pcm_buf) + (size_t(rpos) << hw->info.shift);
        hw->clip(dst, hw->mix_buf + rpos, convert_samples);

        uint32_t len = uint32_t(convert_samples) << hw->info.shift;
        uint32_t fit = wav_bytes_that_fit(wav->data_bytes, len, frame_bytes);
        // The flag limits the message to one per voice, since each later run would meet the same
        // full file.
        if (fit < len && !wav->full_reported) {
            wav->full_reported = true;
            AUD_log(AUDIO_CAP,
                    "WAVE file `%s' is full at %" PRIu64 " data bytes, the rest is not written\n",
                    wav->path, wav->data_bytes + fit);
        }
        if (fit && fwrite(dst, fit, 1, wav->f) != 1) {
            AUD_log(AUDIO_CAP, "wav_run_out: fwrite of %u bytes failed\nReaons: %s\n", fit,
                    strerror(errno));
        }
        // Counting fit rather than len keeps data_bytes within the header's range, which the cast
        // to 32 bits in wav_fini_out depends on.
        wav->data_bytes += fit;

        rpos = (rpos + convert_samples) % hw->samples;
        samples -= convert_samples;
    }
    hw->rpos = rpos;
    return decr;
}

int wav_write(SWVoiceOut *sw, const void *buf, int len)
{
    return audio_pcm_sw_write(sw, buf, len);
}

// Opens the voice in the format of the driver's settings; the requested format in as is not read.
// On failure it returns -1 with f and pcm_buf null, or not yet set by this function, and with no
// file left open.
int wav_init_out(HWVoiceOut *hw, const AudioSettings *as, void *drv_opaque)
{
    auto *wav = reinterpret_cast<WavVoiceOut *>(hw);
    auto *wconf = static_cast<WavConf *>(drv_opaque);
    AudioSettings wav_as = wconf->settings;
    int stereo = wav_as.nchannels == 2;
    int bits16 = 0;
    // The format is checked before anything is allocated or opened, so a refusal here has nothing
    // to undo and does not truncate an existing file.
    switch (wav_as.fmt) {
    case AUDIO_FORMAT_S8:
    case AUDIO_FORMAT_U8:
        break;
    case AUDIO_FORMAT_S16:
    case AUDIO_FORMAT_U16:
        bits16 = 1;
        break;
    default:
        AUD_log(AUDIO_CAP, "WAVE files can not handle 32bit formats\n");
        return -1;
    }

    // WAVE sample data is little-endian, so the byte order is fixed here whatever the settings
    // carry.
    wav_as.endianness = 0;
    audio_pcm_init_info(&hw->info, &wav_as);
    hw->samples = WAV_VOICE_SAMPLES;
    // One slot per ring frame, so wav_run_out can use the same rpos for both buffers. With 16-bit
    // stereo this is 1024 frames of 4 bytes, 4096 bytes in all.
    wav->pcm_buf = audio_calloc("wav_init_out", hw->samples, size_t(1) << hw->info.shift);
    if (!wav->pcm_buf) {
        AUD_log(AUDIO_CAP, "Could not allocate buffer (%d bytes)\n", hw->samples << hw->info.shift);
        return -1;
    }

    uint8_t hdr[WAV_HEADER_BYTES];
    // The lengths are not known yet. The header goes out first to reserve its place, and
    // wav_fini_out overwrites the two length fields.
    wav_header_fill(hdr, hw->info.freq, bits16, stereo);
    wav->path = wconf->wav_path;
    wav->f = fopen(wconf->wav_path, "wb");
    if (!wav->f) {
        AUD_log(AUDIO_CAP, "Failed to open wave file `%s'\nReason: %s\n", wconf->wav_path,
                strerror(errno));
        g_free(wav->pcm_buf);
        wav->pcm_buf = nullptr;
        return -1;
    }
    if (fwrite(hdr, sizeof(hdr), 1, wav->f) != 1) {
        AUD_log(AUDIO_CAP, "wav_init_out: failed to write header\nReason: %s\n", strerror(errno));
        // The voice does not come to exist: nothing of it may stay open.
        fclose(wav->f);
        wav->f = nullptr;
        g_free(wav->pcm_buf);
        wav->pcm_buf = nullptr;
        return -1;
    }
    return 0;
}

// Patches the two lengths into the header, then closes the file and frees the buffer. Clearing f
// makes a second call return at once, so clean-up may follow an earlier destruction.
void wav_fini_out(HWVoiceOut *hw)
{
    auto *wav = reinterpret_cast<WavVoiceOut *>(hw);
    if (!wav->f) {
        return;
    }
    uint32_t datalen = uint32_t(wav->data_bytes);
    uint32_t rifflen = datalen + WAV_RIFF_OVERHEAD;
    uint8_t rlen[4];
    uint8_t dlen[4];
    wav_store_le(rlen, rifflen, 4);
    wav_store_le(dlen, datalen, 4);

    // Each step runs only if the one before it succeeded, because the second seek is relative to
    // the end of the first write. The 4 taken off accounts for the length just written: in the
    // usual header the fields sit at 4 and 40, which gives a step of 32. The file is closed
    // whichever step fails.
    if (fseek(wav->f, WAV_RIFF_LENGTH_OFFSET, SEEK_SET)) {
        AUD_log(AUDIO_CAP, "wav_fini_out: fseek to rlen failed\nReason: %s\n", strerror(errno));
    } else if (fwrite(rlen, 4, 1, wav->f) != 1) {
        AUD_log(AUDIO_CAP, "wav_fini_out: failed to write rlen\nReason: %s\n", strerror(errno));
    } else if (fseek(wav->f, WAV_DATA_LENGTH_OFFSET - WAV_RIFF_LENGTH_OFFSET - 4, SEEK_CUR)) {
        AUD_log(AUDIO_CAP, "wav_fini_out: fseek to dlen failed\nReason: %s\n", strerror(errno));
    } else if (fwrite(dlen, 4, 1, wav->f) != 1) {
        AUD_log(AUDIO_CAP, "wav_fini_out: failed to write dlen\nReaons: %s\n", strerror(errno));
    }
    if (fclose(wav->f)) {
        AUD_log(AUDIO_CAP, "wav_fini_out: fclose %p failed\nReason: %s\n",
                static_cast<void *>(wav->f), strerror(errno));
    }
    wav->f = nullptr;
    g_free(wav->pcm_buf);
    wav->pcm_buf = nullptr;
}

int wav_ctl_out(HWVoiceOut *hw, int cmd, ...)
{
    return 0;
}

// Replaces unusable settings with defaults, then returns a heap copy that reaches wav_init_out as
// drv_opaque. Options must be stored in conf before this runs, as later changes do not reach the
// copy. The path pointer is shared with conf, not duplicated.
void *wav_audio_init()
{
    // The file's rate and channels go straight into the hardware voice.
    if (conf.settings.freq <= 0) {
        AUD_log(AUDIO_CAP, "Bogus frequency %d, setting to %d\n", conf.settings.freq,
                DEFAULT_FREQUENCY);
        conf.settings.freq = DEFAULT_FREQUENCY;
    }
    if (conf.settings.nchannels != 1 && conf.settings.nchannels != 2) {
        AUD_log(AUDIO_CAP, "Bogus number of channels %d, setting to %d\n", conf.settings.nchannels,
                DEFAULT_CHANNELS);
        conf.settings.nchannels = DEFAULT_CHANNELS;
    }
    auto *copy = g_new(WavConf, 1);
    *copy = conf;
    return copy;
}

// Releases the copy made by wav_audio_init, but not the path string it points to.
void wav_audio_fini(void *opaque)
{
    g_free(opaque);
}

AudioOption wav_options[] = {
    {"FREQUENCY", AUDIO_OPT_INT, &conf.settings.freq, "Frequency", nullptr, 0},
    {"FORMAT", AUDIO_OPT_FMT, &conf.settings.fmt, "Format", nullptr, 0},
    {"DAC_FIXED_CHANNELS", AUDIO_OPT_INT, &conf.settings.nchannels,
     "Number of channels (1 - mono, 2 - stereo)", nullptr, 0},
    {"PATH", AUDIO_OPT_STR, &conf.wav_path, "Path to wave file", nullptr, 0},
    {nullptr, AUDIO_OPT_INT, nullptr, nullptr, nullptr, 0},
};

// The recording entries are null, which goes with max_voices_in being 0 in the driver record.
const AudioPcmOps wav_pcm_ops = {
    .init_out = wav_init_out,
    .fini_out = wav_fini_out,
    .run_out = wav_run_out,
    .write = wav_write,
    .ctl_out = wav_ctl_out,
    .init_in = nullptr,
    .fini_in = nullptr,
    .run_in = nullptr,
    .read = nullptr,
    .ctl_in = nullptr,
};

} // namespace

// Moves the byte count and the file position together, so the next write lands where the count
// says it does. This lets the full-file case be reached without writing gigabytes.
void wav_audio_skip_data_for_test(HWVoiceOut *hw, uint64_t bytes)
{
    auto *wav = reinterpret_cast<WavVoiceOut *>(hw);
    wav->data_bytes = bytes;
    fseeko(wav->f, off_t(WAV_HEADER_BYTES + bytes), SEEK_SET);
}

// One output voice is the limit because each voice opens the same path with "wb", and a second
// would truncate the first one's file. voice_size_out has to cover the whole WavVoiceOut, not just
// its leading hw part.
AudioDriver wav_audio_driver = {
    .name = "wav",
    .descr = "WAV renderer https://en.wikipedia.org/wiki/WAV",
    .options = wav_options,
    .init = wav_audio_init,
    .fini = wav_audio_fini,
    .pcm_ops = &wav_pcm_ops,
    .can_be_default = 0,
    .max_voices_out = 1,
    .max_voices_in = 0,
    .voice_size_out = sizeof(WavVoiceOut),
    .voice_size_in = 0,
    .ctl_caps = 0,
    .next = {},
};
