// Test support: the machine-protocol events raised while a test runs, as
// "NAME key=value ..." lines, the members of "data" in key order with their
// values in JSON.
#pragma once

#include "util/osdep.h"

#include <map>
#include <string>
#include <vector>

#include "zapi-gen/zapi-events.h"
#include "zapi/util.h"
#include "zapi/zmp-event.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

inline std::vector<std::string> &event_log()
{
    static std::vector<std::string> log;
    return log;
}

inline void event_log_record(int event, ZDict *dict, Error **errp)
{
    std::string line = zapi_enum_lookup(&ZapiEvent_lookup, event);
    if (ZDict *data = zdict_get_zdict(dict, "data")) {
        std::map<std::string, std::string> members;
        for (const ZDictEntry *e = zdict_first(data); e; e = zdict_next(data, e)) {
            ZString *text = zobject_to_json(zdict_entry_value(e));
            members[zdict_entry_key(e)] = zstring_get_str(text);
            zobject_unref(text);
        }
        for (const auto &[key, value] : members) {
            line += " " + key + "=" + value;
        }
    }
    event_log().push_back(line);
}

// Captures from now on, with an empty log.
inline void event_log_start()
{
    event_log().clear();
    zmp_event_set_emitter(event_log_record);
}

inline void event_log_stop()
{
    zmp_event_set_emitter(nullptr);
}
