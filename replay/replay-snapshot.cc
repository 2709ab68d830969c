// The replay state inside snapshots, and the snapshot that starts a
// recording or a replay.
#include "util/osdep.h"

#include <algorithm>
#include <climits>

#include "migration/snapshot.h"
#include "migration/vmstate.h"
#include "replay/replay-internal.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/timer.h"

namespace {

// Runs before the fields are written, so that the log position and the last host clock reading go
// into the snapshot with the rest of the state. The opaque pointer is the global replay_state
// given at registration.
int replay_pre_save(void *opaque)
{
    auto *state = static_cast<ReplayState *>(opaque);
    // ftell reports failure as -1; the clamp makes that 0, where the cast alone would give a huge
    // offset.
    long pos = replay_file ? ftell(replay_file) : 0;
    state->file_offset = uint64_t(std::max(pos, 0L));
    state->host_clock_last = uint64_t(zyva_clock_get_last(ZYVA_CLOCK_HOST));
    return 0;
}

// Runs once the fields are back in replay_state and moves the open log to match them. A nonzero
// return makes the load fail.
int replay_post_load(void *opaque, int)
{
    auto *state = static_cast<ReplayState *>(opaque);
    if (replay_file) {
        // The range is tested before the cast to long, which could otherwise turn a large offset
        // negative.
        if (state->file_offset > uint64_t(LONG_MAX) ||
            fseek(replay_file, long(state->file_offset), SEEK_SET) != 0) {
            error_report("Replay: cannot seek the log to %llu",
                         (unsigned long long)state->file_offset);
            return -EINVAL;
        }
    }
    zyva_clock_set_last(ZYVA_CLOCK_HOST, int64_t(state->host_clock_last));
    // A snapshot taken while recording holds no pending event.
    if (replay_mode.load() == REPLAY_MODE_PLAY && !state->has_unread_data) {
        // Must follow the seek, as it reads from the new position. With has_unread_data set,
        // data_kind came from the snapshot and its event is still to be consumed.
        replay_fetch_data_kind();
    }
    return 0;
}

// Order and widths here are the snapshot's format: changing them calls for a new version_id below.
const VMStateField vmstate_replay_fields[] = {
    VMSTATE_INT64_ARRAY(cached_clock, ReplayState, REPLAY_CLOCK_COUNT),
    VMSTATE_UINT64(current_step, ReplayState),
    VMSTATE_INT32(instructions_count, ReplayState),
    VMSTATE_UINT32(data_kind, ReplayState),
    VMSTATE_UINT32(has_unread_data, ReplayState),
    VMSTATE_UINT64(file_offset, ReplayState),
    VMSTATE_UINT64(block_request_id, ReplayState),
    VMSTATE_UINT64(host_clock_last, ReplayState),
    VMSTATE_INT32(read_event_kind, ReplayState),
    VMSTATE_UINT64(read_event_id, ReplayState),
    VMSTATE_INT32(read_event_checkpoint, ReplayState),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_replay = {
    .name = "replay",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = replay_post_load,
    .pre_save = replay_pre_save,
    .fields = vmstate_replay_fields,
};

void replay_vmstate_register()
{
    vmstate_register(nullptr, 0, &vmstate_replay, &replay_state);
}

// Recording saves the named snapshot and replay loads it, so both start from the same machine
// state. Without a name neither happens; a failure ends the program.
void replay_vmstate_init()
{
    const char *name = replay_get_snapshot_name();
    if (!name) {
        return;
    }
    Error *err = nullptr;
    if (replay_mode.load() == REPLAY_MODE_RECORD) {
        if (save_snapshot(name, &err) != 0) {
            if (err) {
                error_report_err(err);
            }
            error_report("Could not create snapshot for icount record");
            exit(1);
        }
    } else if (replay_mode.load() == REPLAY_MODE_PLAY) {
        if (load_snapshot(name, &err) != 0) {
            if (err) {
                error_report_err(err);
            }
            error_report("Could not load snapshot for icount replay");
            exit(1);
        }
    }
}

// The saved fields carry no queued events, so a snapshot has to wait until there are none.
bool replay_can_snapshot()
{
    return replay_mode.load() == REPLAY_MODE_NONE || !replay_has_events();
}
