// The WAVE files that the "wav" driver and the WAV capture write: a 44-byte
// header (RIFF, a 16-byte PCM format chunk, the data chunk) followed by the
// samples.  Both lengths stay 0 until the file is finished, when they are
// patched in.
//
// The RIFF length (data length + 36) is a 32-bit field: a file stops
// growing at the last whole frame that keeps it within, so that the header
// always describes the data that is there.
#pragma once

#include "util/osdep.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

inline constexpr int WAV_HEADER_BYTES = 44;
inline constexpr long WAV_RIFF_LENGTH_OFFSET = 4;
inline constexpr long WAV_DATA_LENGTH_OFFSET = 40;
inline constexpr uint32_t WAV_RIFF_OVERHEAD = 36;

inline void wav_store_le(uint8_t *p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// bits16: 16-bit samples (else 8-bit); stereo: two channels.
inline void wav_header_fill(uint8_t *hdr, int freq, int bits16, int stereo)
{
    static const uint8_t tmpl[WAV_HEADER_BYTES] = {
        'R', 'I', 'F', 'F', 0,  0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
        ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0x44, 0xac, 0,   0,   0x10, 0xb1,
        2,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
    memcpy(hdr, tmpl, sizeof(tmpl));
    wav_store_le(hdr + 22, uint32_t(1 << stereo), 2);
    wav_store_le(hdr + 24, uint32_t(freq), 4);
    wav_store_le(hdr + 28, uint32_t(freq) << (bits16 + stereo), 4);
    wav_store_le(hdr + 32, uint32_t(1 << (bits16 + stereo)), 2);
    wav_store_le(hdr + 34, bits16 ? 16 : 8, 2);
}

// The most data bytes of whole frames of block_align bytes that a file
// can describe.
inline uint64_t wav_data_limit(uint32_t block_align)
{
    uint64_t max = UINT32_MAX - WAV_RIFF_OVERHEAD;
    return max / block_align * block_align;
}

// Of len more bytes after written, those that still fit.
inline uint32_t wav_bytes_that_fit(uint64_t written, uint32_t len, uint32_t block_align)
{
    uint64_t limit = wav_data_limit(block_align);
    if (written >= limit) {
        return 0;
    }
    return uint32_t(std::min<uint64_t>(len, limit - written));
}
