// The names under which the trace-event commands' records were used before
// the schema bindings were generated.
//
// Stand-in: the generated bindings (zapi-gen/zapi-commands-trace.h) now hold
// the records, their free functions and the implementations' declarations;
// users switch to TraceEventInfo and TraceEventInfoList and this file goes.
#pragma once

#include "zapi-gen/zapi-commands-trace.h"

using TraceEventStateEntry = TraceEventInfo;
using TraceEventStateEntryList = TraceEventInfoList;

inline void zapi_free_TraceEventStateEntry(TraceEventStateEntry *obj)
{
    zapi_free_TraceEventInfo(obj);
}

inline void zapi_free_TraceEventStateEntryList(TraceEventStateEntryList *obj)
{
    zapi_free_TraceEventInfoList(obj);
}
