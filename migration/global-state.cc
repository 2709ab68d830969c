// The "globalstate" section: the source's run state by name.
#include "util/osdep.h"

#include "migration/global-state.h"

#include "migration/vmstate.h"
#include "migration/migration.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zapi/util.h"

#include "trace/trace-migration.h"

namespace {

// Carries the name of the source's run state across a migration as text and turns it back into a
// RunState when loaded. One static record serves both directions: the store functions fill its
// buffer before saving, and the load hook parses the received text into it. register_global_state
// must come first, because it clears the record and hands it to the vmstate code.
constexpr size_t RUNSTATE_BUF_SIZE = 100;

// Just size and runstate travel in the stream; state and received are results of loading.
struct GlobalState {
    uint32_t size;
    uint8_t runstate[RUNSTATE_BUF_SIZE];
    RunState state;
    bool received;
};

GlobalState global_state;

const char *runstate_text()
{
    return reinterpret_cast<const char *>(global_state.runstate);
}

// With store_global_state off, the section goes out only for names other than running and paused:
// "suspended" differs from both and is sent.
bool global_state_needed(void *opaque)
{
    if (migrate_store_global_state()) {
        return true;
    }
    const char *text = runstate_text();
    return strcmp(text, "running") != 0 && strcmp(text, "paused") != 0;
}

int global_state_pre_save(void *opaque)
{
    auto *s = static_cast<GlobalState *>(opaque);
    trace_migrate_global_state_pre_save(runstate_text());
    // The size counts the terminator: "running" gives 7 + 1 = 8.
    s->size = uint32_t(strnlen(runstate_text(), RUNSTATE_BUF_SIZE) + 1);
    return 0;
}

int global_state_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<GlobalState *>(opaque);
    // Set before the text is checked, so it tells that a section came, not that its name was
    // valid.
    s->received = true;
    // The buffer comes whole from the stream: without a terminator it is
    // no name at all.
    if (!memchr(s->runstate, 0, RUNSTATE_BUF_SIZE)) {
        error_report("Received run state is not terminated");
        return -EINVAL;
    }
    const char *text = runstate_text();
    trace_migrate_global_state_post_load(text);
    Error *local_err = nullptr;
    // The -1 passed as fallback is no run state, so an unknown name can be told from a parsed one.
    int r = zapi_enum_parse(&RunState_lookup, text, -1, &local_err);
    if (r == -1) {
        if (local_err) {
            error_report_err(local_err);
        }
        return -EINVAL;
    }
    s->state = RunState(r);
    return 0;
}

const VMStateField global_state_fields[] = {
    VMSTATE_UINT32(size, GlobalState),
    VMSTATE_BUFFER(runstate, GlobalState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_globalstate = {
    .name = "globalstate",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = global_state_post_load,
    .pre_save = global_state_pre_save,
    .needed = global_state_needed,
    .fields = global_state_fields,
};

} // namespace

int global_state_store()
{
    if (!runstate_store(reinterpret_cast<char *>(global_state.runstate), RUNSTATE_BUF_SIZE)) {
        error_report("runstate name too big: %s", runstate_text());
        trace_migrate_state_too_big();
        return -EINVAL;
    }
    return 0;
}

void global_state_store_running()
{
    // Clearing the whole buffer leaves nothing of an earlier, longer name behind the new one.
    memset(global_state.runstate, 0, RUNSTATE_BUF_SIZE);
    strcpy(reinterpret_cast<char *>(global_state.runstate), "running");
}

bool global_state_received()
{
    return global_state.received;
}

RunState global_state_get_runstate()
{
    return global_state.state;
}

void register_global_state()
{
    // Empty text (the rest of the buffer as it is), nothing received.
    global_state.runstate[0] = 0;
    global_state.received = false;
    vmstate_register_with_alias_id(nullptr, 0, &vmstate_globalstate, &global_state, -1, 0, nullptr);
}
