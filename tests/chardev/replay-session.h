// A recording and its replay on one temporary log, as two runs of the
// program would make them, for tests of the devices' replayed paths.
#pragma once

#include "util/osdep.h"

#include "replay/replay-internal.h"
#include "temp-file.h"

class ReplaySession {
public:
    ReplaySession() : log_("char-replay", "") {}
    ~ReplaySession() { end(); }
    ReplaySession(const ReplaySession &) = delete;
    ReplaySession &operator=(const ReplaySession &) = delete;

    void record() { replay_enable(log_.path().c_str(), REPLAY_MODE_RECORD); }
    // Ends the recording and replays its log from the start.
    void play()
    {
        end();
        replay_enable(log_.path().c_str(), REPLAY_MODE_PLAY);
    }

private:
    void end()
    {
        if (replay_mode.load() == REPLAY_MODE_NONE) {
            return;
        }
        replay_finish();
        replay_mutex_unlock();
        replay_mode = REPLAY_MODE_NONE;
    }

    zyva_test::TempFile log_;
};
