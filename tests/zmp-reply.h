// Sending one machine-protocol command in tests, as a client would.
#pragma once

#include <gtest/gtest.h>

#include "util/error.h"
#include "zapi-gen/zapi-commands.h"
#include "zapi/zmp/dispatch.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

// Dispatches request (JSON) through a list of every registered command;
// success when the reply equals want (JSON; members compare in any order),
// else a failure that shows the reply.
inline testing::AssertionResult zmp_reply_is(const char *request, const char *want)
{
    ZmpCommandList cmds = {};
    zmp_register_commands(&cmds);
    ZObject *req = zobject_from_json(request, &error_abort);
    ZDict *reply = zmp_dispatch(&cmds, req);
    ZObject *expected = zobject_from_json(want, &error_abort);
    ZString *text = zobject_to_json(reply);
    testing::AssertionResult result = zobject_is_equal(expected, reply)
                                          ? testing::AssertionSuccess()
                                          : testing::AssertionFailure() << zstring_get_str(text);
    zobject_unref(text);
    zobject_unref(expected);
    zobject_unref(reply);
    zobject_unref(req);
    while (cmds.first) {
        zmp_unregister_command(&cmds, cmds.first->name);
    }
    return result;
}
