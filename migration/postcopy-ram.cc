// Postcopy state, notifiers and discard batches; the page service answers
// that the host gives no support until its fault service is in.
#include "migration/postcopy-ram.h"

#include <atomic>

#include "migration/migration.h"
#include "migration/savevm.h"
#include "trace/trace-migration.h"
#include "util/error-report.h"

namespace {

std::atomic<int> incoming_postcopy_state{POSTCOPY_INCOMING_NONE};
NotifierWithReturnList postcopy_notifier_list;

} // namespace

PostcopyState postcopy_state_get()
{
    return PostcopyState(incoming_postcopy_state.load());
}

PostcopyState postcopy_state_set(PostcopyState new_state)
{
    return PostcopyState(incoming_postcopy_state.exchange(new_state));
}

void postcopy_infrastructure_init()
{
    notifier_with_return_list_init(&postcopy_notifier_list);
}

void postcopy_add_notifier(NotifierWithReturn *nn)
{
    notifier_with_return_list_add(&postcopy_notifier_list, nn);
}

void postcopy_remove_notifier(NotifierWithReturn *nn)
{
    notifier_with_return_remove(nn);
}

int postcopy_notify(PostcopyNotifyReason reason, Error **errp)
{
    PostcopyNotifyData pnd{reason, errp};
    return notifier_with_return_list_notify(&postcopy_notifier_list, &pnd);
}

PostcopyDiscardState *postcopy_discard_send_init(MigrationState *, const char *name)
{
    PostcopyDiscardState *pds = g_new0(PostcopyDiscardState, 1);
    pds->ramblock_name = name;
    return pds;
}

void postcopy_discard_send_range(MigrationState *ms, PostcopyDiscardState *pds,
                                 unsigned long start, unsigned long length)
{
    constexpr uint64_t page_size = 4096;
    pds->start_list[pds->cur_entry] = uint64_t(start) * page_size;
    pds->length_list[pds->cur_entry] = uint64_t(length) * page_size;
    trace_postcopy_discard_send_range(pds->ramblock_name, start, length);
    pds->cur_entry++;
    pds->nsentwords++;
    if (pds->cur_entry == MAX_DISCARDS_PER_COMMAND) {
        zyva_savevm_send_postcopy_ram_discard(ms->to_dst_file, pds->ramblock_name, pds->cur_entry,
                                              pds->start_list, pds->length_list);
        pds->nsentcmds++;
        pds->cur_entry = 0;
    }
}

void postcopy_discard_send_finish(MigrationState *ms, PostcopyDiscardState *pds)
{
    if (pds->cur_entry) {
        zyva_savevm_send_postcopy_ram_discard(ms->to_dst_file, pds->ramblock_name, pds->cur_entry,
                                              pds->start_list, pds->length_list);
        pds->nsentcmds++;
    }
    trace_postcopy_discard_send_finish(pds->ramblock_name, pds->nsentwords, pds->nsentcmds);
    g_free(pds);
}

bool postcopy_ram_supported_by_host(MigrationIncomingState *)
{
    error_report("%s: No OS support", "postcopy_ram_supported_by_host");
    return false;
}

int postcopy_ram_incoming_init(MigrationIncomingState *, size_t)
{
    error_report("postcopy_ram_incoming_init: No OS support");
    return -1;
}

int postcopy_ram_incoming_cleanup(MigrationIncomingState *)
{
    return 0;
}

int postcopy_ram_prepare_discard(MigrationIncomingState *)
{
    return -1;
}

int postcopy_ram_enable_notify(MigrationIncomingState *)
{
    return -1;
}

int postcopy_place_page(MigrationIncomingState *, void *, void *, RAMBlock *)
{
    abort();
}

int postcopy_place_page_zero(MigrationIncomingState *, void *, RAMBlock *)
{
    abort();
}

void *postcopy_get_tmp_page(MigrationIncomingState *)
{
    abort();
}
