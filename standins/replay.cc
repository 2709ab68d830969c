// Record/replay's audio and snapshot services, until they exist: no audio
// is logged or restored, and snapshots are always allowed.
#include "util/osdep.h"

#include "sysemu/replay.h"

void replay_audio_out(int *played) {}

void replay_audio_in(int *recorded, MixSample *samples, int *wpos, int size) {}

bool replay_can_snapshot()
{
    return true;
}
