// The machine protocol's command registry and dispatcher.
//
// A request is one JSON object: "execute" (the command name, required),
// "arguments" (an object), "id" (any value; the monitor copies it into the
// reply) and "control" (an object; "run-oob": true asks for out-of-band
// execution).  A reply is {"return": RESULT} ({} for a command that returns
// nothing) or {"error": {"class": CLASS, "desc": MESSAGE}}.
//
// Registries are filled during start-up; dispatch may run on whichever
// thread the monitor calls it from, and keeps no state between requests.
#pragma once

#include "util/osdep.h"

#include <atomic>

struct Error;
struct ZDict;
struct ZObject;

// The handler of a command: args is borrowed; on success *ret receives the
// result (a new reference) or stays null, on failure *errp is set.
using ZmpCommandFunc = void (*)(ZDict *args, ZObject **ret, Error **errp);

enum ZmpCommandOptions : uint32_t {
    ZCO_NO_OPTIONS = 0,
    ZCO_NO_SUCCESS_RESP = 1u << 0, // no reply when the command succeeds
    ZCO_ALLOW_OOB = 1u << 1,       // may run out of band
};

struct ZmpCommand {
    const char *name; // static data
    ZmpCommandFunc fn;
    ZmpCommandOptions options;
    ZmpCommand *next;
    ZmpCommand *prev;
    std::atomic<bool> enabled;
};

// Commands in registration order; both ends null when empty, so that a
// static list needs no set-up.
struct ZmpCommandList {
    ZmpCommand *first;
    ZmpCommand *last;
};

// Appends an enabled command.
void zmp_register_command(ZmpCommandList *cmds, const char *name, ZmpCommandFunc fn,
                          ZmpCommandOptions options);
// The name must be registered.
void zmp_unregister_command(ZmpCommandList *cmds, const char *name);
// The first command of that name, or null.
ZmpCommand *zmp_find_command(const ZmpCommandList *cmds, const char *name);
// An absent name is ignored.
void zmp_disable_command(ZmpCommandList *cmds, const char *name);
void zmp_enable_command(ZmpCommandList *cmds, const char *name);
bool zmp_command_is_enabled(const ZmpCommand *cmd);
const char *zmp_command_name(const ZmpCommand *cmd);
bool zmp_has_success_response(const ZmpCommand *cmd);

using ZmpCommandCallback = void (*)(ZmpCommand *cmd, void *opaque);
// In registration order.
void zmp_for_each_command(ZmpCommandList *cmds, ZmpCommandCallback fn, void *opaque);

// The request as a dictionary (borrowed), or null with an error naming the
// first offending member in the dictionary's iteration order.
ZDict *zmp_dispatch_check_obj(ZObject *request, Error **errp);
// Runs the request's command: its result (a new reference), or null either
// with an error or for a command without success response.
ZObject *do_zmp_dispatch(ZmpCommandList *cmds, ZObject *request, Error **errp);
// The reply to a request (a new dictionary), or null when none is due.
ZDict *zmp_dispatch(ZmpCommandList *cmds, ZObject *request);
// {"class": CLASS, "desc": MESSAGE} of an error; its hint is left out.
ZDict *zmp_build_error_object(Error *err);
// True when the request's "control" object has "run-oob" set to true.
bool zmp_is_oob(const ZDict *dict);
