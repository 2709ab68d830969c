// Stand-in for the run-state flag and its change handlers.  Used under the
// big lock, like the run-state machine it stands for.
#include "util/osdep.h"

#include "sysemu/runstate.h"

struct VMChangeStateEntry {
    VMChangeStateHandler *cb;
    void *opaque;
    VMChangeStateEntry *next;
};

namespace {

bool vm_running = true;
VMChangeStateEntry *handlers;

} // namespace

bool runstate_is_running()
{
    return vm_running;
}

VMChangeStateEntry *zyva_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque)
{
    auto *e = g_new0(VMChangeStateEntry, 1);
    e->cb = cb;
    e->opaque = opaque;
    VMChangeStateEntry **slot = &handlers;
    while (*slot) {
        slot = &(*slot)->next;
    }
    *slot = e;
    return e;
}

void zyva_del_vm_change_state_handler(VMChangeStateEntry *e)
{
    for (VMChangeStateEntry **slot = &handlers; *slot; slot = &(*slot)->next) {
        if (*slot == e) {
            *slot = e->next;
            g_free(e);
            return;
        }
    }
}

void runstate_standin_set_running(bool running, RunState state)
{
    if (vm_running == running) {
        return;
    }
    vm_running = running;
    for (VMChangeStateEntry *e = handlers, *next; e; e = next) {
        next = e->next;
        e->cb(e->opaque, running, state);
    }
}
