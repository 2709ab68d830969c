// Audio played and captured under record and replay.  The counts from the
// log index the voice's ring, so they are checked against its size first.
#include "util/osdep.h"

#include "audio/mixeng.h"
#include "replay/replay-internal.h"
#include "util/error-report.h"

void replay_audio_out(int *played, int size)
{
    if (replay_mode.load() == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(EVENT_AUDIO_OUT);
        replay_put_dword(uint32_t(*played));
        return;
    }
    if (replay_mode.load() != REPLAY_MODE_PLAY) {
        return;
    }
    replay_account_executed_instructions();
    if (!replay_next_event_is(EVENT_AUDIO_OUT)) {
        error_report("Missing audio out event in the replay log");
        exit(1);
    }
    int logged = int(replay_get_dword());
    if (logged < 0 || logged > size) {
        error_report("Replay: invalid audio out event in the log");
        exit(1);
    }
    *played = logged;
    replay_finish_event();
}

void replay_audio_in(int *recorded, MixSample *samples, int *wpos, int size)
{
    if (replay_mode.load() == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(EVENT_AUDIO_IN);
        replay_put_dword(uint32_t(*recorded));
        replay_put_dword(uint32_t(*wpos));
        for (int pos = (*wpos - *recorded + size) % size; pos != *wpos; pos = (pos + 1) % size) {
            replay_put_qword(samples[pos].l);
            replay_put_qword(samples[pos].r);
        }
        return;
    }
    if (replay_mode.load() != REPLAY_MODE_PLAY) {
        return;
    }
    replay_account_executed_instructions();
    if (!replay_next_event_is(EVENT_AUDIO_IN)) {
        error_report("Missing audio in event in the replay log");
        exit(1);
    }
    int logged = int(replay_get_dword());
    int logged_wpos = int(replay_get_dword());
    if (logged < 0 || logged >= size || logged_wpos < 0 || logged_wpos >= size) {
        error_report("Replay: invalid audio in event in the log");
        exit(1);
    }
    *recorded = logged;
    *wpos = logged_wpos;
    for (int pos = (logged_wpos - logged + size) % size; pos != logged_wpos;
         pos = (pos + 1) % size) {
        samples[pos].l = replay_get_qword();
        samples[pos].r = replay_get_qword();
    }
    replay_finish_event();
}
