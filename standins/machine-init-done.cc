// Stand-in for start-up's machine-init-done list.
#include "util/osdep.h"

#include "standins/machine-init-done.h"
#include "util/notify.h"

bool machine_init_done;

namespace {
NotifierList machine_init_done_notifiers;
} // namespace

void zyva_add_machine_init_done_notifier(Notifier *notify)
{
    notifier_list_add(&machine_init_done_notifiers, notify);
    if (machine_init_done) {
        notify->notify(notify, nullptr);
    }
}

void zyva_run_machine_init_done_notifiers()
{
    machine_init_done = true;
    notifier_list_notify(&machine_init_done_notifiers, nullptr);
}
