// Conversion between the core's settings and the platform's wave-format
// record (the host sound buffers' format).  Messages carry the tag
// "win-int".
#include "util/osdep.h"

#include "audio/audio-win-int.h"

#define AUDIO_CAP "win-int"

int wave_format_from_settings(HostWaveFormat *wfx, const AudioSettings *as)
{
    *wfx = {};
    wfx->format_tag = HOST_WAVE_FORMAT_PCM;
    wfx->channels = uint16_t(as->nchannels);
    wfx->samples_per_sec = uint32_t(as->freq);
    // The rate and block size start as for 8-bit samples and are shifted again by the width cases
    // below. For 44100 Hz S16 stereo the rate goes 44100, 88200, then 176400, and the block size
    // goes 2, then 4.
    wfx->avg_bytes_per_sec = uint32_t(as->freq) << (as->nchannels == 2);
    wfx->block_align = uint16_t(1 << (as->nchannels == 2));
    wfx->extra_size = 0;
    switch (as->fmt) {
    case AUDIO_FORMAT_S8:
    case AUDIO_FORMAT_U8:
        wfx->bits_per_sample = 8;
        break;
    case AUDIO_FORMAT_S16:
    case AUDIO_FORMAT_U16:
        wfx->bits_per_sample = 16;
        wfx->avg_bytes_per_sec <<= 1;
        wfx->block_align <<= 1;
        break;
    case AUDIO_FORMAT_S32:
    case AUDIO_FORMAT_U32:
        wfx->bits_per_sample = 32;
        wfx->avg_bytes_per_sec <<= 2;
        wfx->block_align <<= 2;
        break;
    // The other fields are already filled when this fails, so the caller must go by the result and
    // not by the record's contents.
    default:
        AUD_log(AUDIO_CAP, "Internal logic error: Bad audio format %d\n", as->fmt);
        return -1;
    }
    return 0;
}

int wave_format_to_settings(const HostWaveFormat *wfx, AudioSettings *as)
{
    if (wfx->format_tag != HOST_WAVE_FORMAT_PCM) {
        AUD_log(AUDIO_CAP, "Invalid wave format, tag is not PCM, but %d\n", wfx->format_tag);
        return -1;
    }
    if (!wfx->samples_per_sec) {
        AUD_log(AUDIO_CAP, "Invalid wave format, frequency is zero\n");
        return -1;
    }
    // Fields are stored as they are checked, so a failure further down leaves the settings partly
    // changed. The endianness is not written here; the caller has to set it.
    as->freq = int32_t(wfx->samples_per_sec);
    switch (wfx->channels) {
    case 1:
        as->nchannels = 1;
        break;
    case 2:
        as->nchannels = 2;
        break;
    default:
        AUD_log(AUDIO_CAP, "Invalid wave format, number of channels is not 1 or 2, but %d\n",
                wfx->channels);
        return -1;
    }
    // The record holds a width but no sign, so 8 bits are read as unsigned and the wider samples
    // as signed. S8 settings turned into a record and back therefore return as U8.
    switch (wfx->bits_per_sample) {
    case 8:
        as->fmt = AUDIO_FORMAT_U8;
        break;
    case 16:
        as->fmt = AUDIO_FORMAT_S16;
        break;
    case 32:
        as->fmt = AUDIO_FORMAT_S32;
        break;
    default:
        AUD_log(AUDIO_CAP, "Invalid wave format, bits per sample is not 8, 16 or 32, but %d\n",
                wfx->bits_per_sample);
        return -1;
    }
    return 0;
}
