// Free functions of the trace-event command records.
#include "util/osdep.h"

#include "standins/zapi-trace.h"

void zapi_free_TraceEventStateEntry(TraceEventStateEntry *obj)
{
    if (!obj) {
        return;
    }
    g_free(obj->name);
    g_free(obj);
}

void zapi_free_TraceEventStateEntryList(TraceEventStateEntryList *obj)
{
    while (obj) {
        TraceEventStateEntryList *next = obj->next;
        zapi_free_TraceEventStateEntry(obj->value);
        g_free(obj);
        obj = next;
    }
}
