// WAV capture of the mixed output (see include/audio/wavcapture.h), and the
// monitor commands that start, list and stop captures.
#include "util/osdep.h"

#include "audio/wavcapture.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "audio/audio.h"
#include "audio/wav-file.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/error-report.h"
#include "zobject/zdict.h"

namespace {

// One running capture. It is the opaque pointer of both the audio callbacks and the monitor's
// entry, and it owns f and path. wav_destroy ends those two, while the struct itself lives until
// wav_capture_stop frees it.
struct WavCaptureState {
    FILE *f;
    // Data bytes in the file; never beyond what its header can describe.
    uint64_t bytes;
    char *path;
    int freq;
    int bits;
    int nchannels;
    CaptureVoice *cap;
    bool full_reported;
};

// Each of 16-bit samples and stereo doubles the frame: 8-bit mono gives 1 byte, 16-bit mono 2 and
// 16-bit stereo 4.
uint32_t frame_bytes(const WavCaptureState *wav)
{
    return uint32_t(1) << ((wav->bits == 16) + (wav->nchannels == 2));
}

void wav_notify(void *opaque, CaptureNotification cmd)
{
    // Enable and disable notifications change nothing in the file.
}

// Appends one block of converted samples, cut to what the header can still describe. Once the file
// is full, fit falls short of size on each call, so the flag keeps the report to one.
void wav_capture(void *opaque, const void *buf, int size)
{
    auto *wav = static_cast<WavCaptureState *>(opaque);
    Monitor *mon = monitor_cur();
    uint32_t fit = wav_bytes_that_fit(wav->bytes, uint32_t(size), frame_bytes(wav));
    if (fit < uint32_t(size) && !wav->full_reported) {
        wav->full_reported = true;
        error_report("wav_capture: `%s' is full at %" PRIu64 " data bytes, the rest is not written",
                     wav->path, wav->bytes + fit);
    }
    if (fit && fwrite(buf, fit, 1, wav->f) != 1) {
        monitor_printf(mon, "wav_capture: fwrite error\nReason: %s", strerror(errno));
    }
    wav->bytes += fit;
}

// Finishes the file by patching both lengths and closing it, then drops the path. The struct is
// left allocated because wav_capture_stop still holds it and frees it afterwards.
void wav_destroy(void *opaque)
{
    auto *wav = static_cast<WavCaptureState *>(opaque);
    Monitor *mon = monitor_cur();
    if (wav->f) {
        uint8_t rlen[4];
        uint8_t dlen[4];
        // The cast loses nothing, because wav_capture adds only the bytes that fit the header.
        uint32_t datalen = uint32_t(wav->bytes);
        wav_store_le(rlen, datalen + WAV_RIFF_OVERHEAD, 4);
        wav_store_le(dlen, datalen, 4);
        if (fseek(wav->f, WAV_RIFF_LENGTH_OFFSET, SEEK_SET)) {
            monitor_printf(mon, "wav_destroy: rlen fseek failed\nReason: %s\n", strerror(errno));
        } else if (fwrite(rlen, 4, 1, wav->f) != 1) {
            monitor_printf(mon, "wav_destroy: rlen fwrite failed\nReason %s\n", strerror(errno));
        } else if (fseek(wav->f, WAV_DATA_LENGTH_OFFSET - WAV_RIFF_LENGTH_OFFSET - 4, SEEK_CUR)) {
            monitor_printf(mon, "wav_destroy: dlen fseek failed\nReason %s\n", strerror(errno));
        } else if (fwrite(dlen, 4, 1, wav->f) != 1) {
            monitor_printf(mon, "wav_destroy: dlen fwrite failed\nReason %s\n", strerror(errno));
        }
        if (fclose(wav->f)) {
            error_report("wav_destroy: fclose failed: %s", strerror(errno));
        }
        wav->f = nullptr;
    }
    g_free(wav->path);
    wav->path = nullptr;
}

// The capture must be detached before the state is freed, since the state is the pointer its
// callbacks work on.
void wav_capture_stop(void *opaque)
{
    auto *wav = static_cast<WavCaptureState *>(opaque);
    AUD_del_capture(wav->cap, wav);
    g_free(wav);
}

void wav_capture_print_info(void *opaque)
{
    auto *wav = static_cast<WavCaptureState *>(opaque);
    // The path is null once wav_destroy has run, hence the fallback text.
    monitor_printf(monitor_cur(), "Capturing audio(%d,%d,%d) to %s: %" PRIu64 " bytes\n", wav->freq,
                   wav->bits, wav->nchannels, wav->path ? wav->path : "<not available>",
                   wav->bytes);
}

const AudioCaptureOps wav_capture_ops = {
    .notify = wav_notify,
    .capture = wav_capture,
    .destroy = wav_destroy,
};

} // namespace

// Starts a capture into path and fills in s on success, returning 0. On failure it returns -1,
// leaves s untouched and releases everything it made, so the caller has just the entry itself to
// free.
int wav_capture_start(CaptureEntry *s, const char *path, int freq, int bits, int nchannels)
{
    Monitor *mon = monitor_cur();
    // Both format checks come before fopen, so a wrong argument cannot truncate an existing file.
    if (bits != 8 && bits != 16) {
        monitor_printf(mon, "incorrect bit count %d, must be 8 or 16\n", bits);
        return -1;
    }
    if (nchannels != 1 && nchannels != 2) {
        monitor_printf(mon, "incorrect channel count %d, must be 1 or 2\n", nchannels);
        return -1;
    }
    int stereo = nchannels == 2;
    int bits16 = bits == 16;
    // The channel count is 1 << 0 = 1 for mono and 1 << 1 = 2 for stereo. 8-bit samples are
    // unsigned, as WAVE files store them.
    AudioSettings as = {freq, 1 << stereo, bits16 ? AUDIO_FORMAT_S16 : AUDIO_FORMAT_U8, 0};

    // Zeroed memory gives the right start for the fields not set below: no data bytes, no capture
    // and nothing reported.
    auto *wav = g_new0(WavCaptureState, 1);
    uint8_t hdr[WAV_HEADER_BYTES];
    wav_header_fill(hdr, freq, bits16, stereo);
    wav->f = fopen(path, "wb");
    if (!wav->f) {
        monitor_printf(mon, "Failed to open wave file `%s'\nReason: %s\n", path, strerror(errno));
        g_free(wav);
        return -1;
    }
    // The state keeps its own copy because it outlives the command whose arguments hold the
    // string.
    wav->path = g_strdup(path);
    wav->bits = bits;
    wav->nchannels = nchannels;
    wav->freq = freq;

    CaptureVoice *cap = nullptr;
    // The header has to be in the file before the capture is added, as samples are appended at the
    // current position. If the write fails no capture is added, and cap stays null for the shared
    // clean-up below.
    if (fwrite(hdr, sizeof(hdr), 1, wav->f) != 1) {
        monitor_printf(mon, "Failed to write header\nReason: %s\n", strerror(errno));
    } else if (!(cap = AUD_add_capture(&as, &wav_capture_ops, wav))) {
        monitor_printf(mon, "Failed to add audio capture\n");
    }
    if (!cap) {
        if (fclose(wav->f)) {
            monitor_printf(mon, "Failed to close wave file\nReason: %s\n", strerror(errno));
        }
        // A capture that never ran leaves no file either.
        unlink(wav->path);
        g_free(wav->path);
        g_free(wav);
        return -1;
    }
    wav->cap = cap;
    s->opaque = wav;
    s->ops.destroy = wav_capture_stop;
    s->ops.info = wav_capture_print_info;
    return 0;
}

// Sets the count and the file position to the same point past the header, so the size limit can be
// tested without writing the data. The entry must hold a capture that was started.
void wav_capture_skip_data_for_test(CaptureEntry *s, uint64_t bytes)
{
    auto *wav = static_cast<WavCaptureState *>(s->opaque);
    wav->bytes = bytes;
    fseeko(wav->f, off_t(WAV_HEADER_BYTES + bytes), SEEK_SET);
}

// ---- The monitor's commands ----

namespace {

// Newest first: position 0 is the last capture started.
IListHead<CaptureEntry> capture_head;

// The commands print through the current monitor, as while the monitor
// runs them.
class CurrentMonitor {
public:
    // Saves the previous monitor and puts it back when the scope ends, which covers the early
    // returns in the commands. Copying is disabled because a copy would restore it a second time.
    explicit CurrentMonitor(Monitor *mon) : old_(monitor_set_cur(mon)) {}
    ~CurrentMonitor() { monitor_set_cur(old_); }
    CurrentMonitor(const CurrentMonitor &) = delete;
    CurrentMonitor &operator=(const CurrentMonitor &) = delete;

private:
    Monitor *old_;
};

// Clamps rather than truncates. A bits value of 4294967312 would wrap to 16 and pass the check in
// wav_capture_start; clamped to 2147483647, it is refused.
int int_argument(const ZDict *args, const char *key, int def)
{
    return int(std::clamp<int64_t>(zdict_get_try_int(args, key, def), INT_MIN, INT_MAX));
}

void hmp_wavcapture(Monitor *mon, const ZDict *args)
{
    CurrentMonitor cur(mon);
    const char *path = zdict_get_str(args, "path");
    int freq = int_argument(args, "freq", 44100);
    int bits = int_argument(args, "bits", 16);
    int nchannels = int_argument(args, "nchannels", 2);
    auto *s = g_new0(CaptureEntry, 1);
    if (wav_capture_start(s, path, freq, bits, nchannels)) {
        monitor_printf(mon, "Failed to add wave capture\n");
        g_free(s);
        return;
    }
    // An entry joins the list once its capture is running, so the other commands can call its ops
    // without checking them. Inserting at the head shifts the numbers: after starting A and then
    // B, B is 0 and A is 1.
    ilist_insert_head<&CaptureEntry::entries>(&capture_head, s);
}

// Counts through the list to position n and stops that capture. The numbers are positions, not
// fixed ids, so stopping 0 turns the former 1 into 0. A number that matches no entry changes
// nothing.
void hmp_stopcapture(Monitor *mon, const ZDict *args)
{
    CurrentMonitor cur(mon);
    int64_t n = zdict_get_int(args, "n");
    int64_t i = 0;
    for (CaptureEntry *s = capture_head.first; s; s = s->entries.next, i++) {
        if (i == n) {
            // The callback frees the capture state but not the entry, which is unlinked and freed
            // here. The return is needed too, because the loop step would read next from the freed
            // entry.
            s->ops.destroy(s->opaque);
            ilist_remove<&CaptureEntry::entries>(s);
            g_free(s);
            return;
        }
    }
}

void hmp_info_capture(Monitor *mon, const ZDict *args)
{
    CurrentMonitor cur(mon);
    int i = 0;
    // Walks the list in the same order as hmp_stopcapture, so a printed number can be given to
    // that command as long as the list has not changed.
    for (CaptureEntry *s = capture_head.first; s; s = s->entries.next, i++) {
        monitor_printf(mon, "[%d]: ", i);
        s->ops.info(s->opaque);
    }
}

// The argument names must match the keys the handlers look up. The defaults in the help text are
// repeated from hmp_wavcapture, so both places change together.
const HmpCommand capture_hmp_rows[] = {
    {"wavcapture", "path:F,freq:i?,bits:i?,nchannels:i?", "path [frequency [bits [channels]]]",
     "capture audio to a wave file (default frequency=44100 bits=16 channels=2)", hmp_wavcapture},
    {"stopcapture", "n:i", "capture index", "stop capture", hmp_stopcapture},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const HmpCommand capture_hmp_info_rows[] = {
    {"capture", "", "", "show capture information", hmp_info_capture},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The rows go into the monitor's tables when the program starts.
[[maybe_unused]] const bool hmp_rows_registered =
    (hmp_register_commands(capture_hmp_rows), hmp_register_info_commands(capture_hmp_info_rows),
     true);

} // namespace
