// WAV capture of the mixed playback output, and the monitor's list of
// running captures ("wavcapture", "stopcapture", "info capture").
//
// A capture is a client of the audio core's output capture: the core
// converts what the hardware voices play into the capture's format and the
// capture appends it to its file; the lengths are patched in when it ends
// ("stopcapture", or the audio clean-up at exit).  Messages go to the
// current monitor.
#pragma once

#include "util/osdep.h"

#include "util/intrusive-list.h"

struct CaptureEntryOps {
    // Prints the capture's line of "info capture".
    void (*info)(void *opaque);
    // Ends the capture and frees its state.
    void (*destroy)(void *opaque);
};

// The monitor's record of one capture.
struct CaptureEntry {
    void *opaque;
    CaptureEntryOps ops;
    IListLink<CaptureEntry> entries;
};

// 0 with the capture running and s filled; -1 after printing the reason.
int wav_capture_start(CaptureEntry *s, const char *path, int freq, int bits, int nchannels);

// Tests: the capture as if bytes of data had been written (the file grows
// sparse up to there).
void wav_capture_skip_data_for_test(CaptureEntry *s, uint64_t bytes);
