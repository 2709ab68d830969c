// Stand-in for record/replay's input hooks: with no log to write, events
// are delivered as they come in every mode but play, which drops them as
// its own events would come from a log.  Record/replay replaces this file.
#include "util/osdep.h"

#include "sysemu/replay.h"
#include "ui/input.h"

void replay_input_event_hook(ZyvaConsole *src, InputEvent *evt)
{
    if (replay_mode.load() == REPLAY_MODE_PLAY) {
        return;
    }
    input_event_send_impl(src, evt);
}

void replay_input_sync_hook()
{
    if (replay_mode.load() == REPLAY_MODE_PLAY) {
        return;
    }
    input_event_sync_impl();
}
