// The machine-protocol dispatcher: request checks, command calls, replies.
#include "util/osdep.h"

#include "zapi-gen/zapi-types-common.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/zmp/dispatch.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"

ZDict *zmp_dispatch_check_obj(ZObject *request, Error **errp)
{
    ZDict *dict = zobject_to<ZDict>(request);
    bool has_exec_key = false;

    if (!dict) {
        error_set_generic(errp, "ZMP input must be a JSON object");
        return nullptr;
    }

    for (const ZDictEntry *e = zdict_first(dict); e; e = zdict_next(dict, e)) {
        const char *arg_name = zdict_entry_key(e);
        const ZObject *arg_obj = zdict_entry_value(e);

        if (!strcmp(arg_name, "execute")) {
            if (zobject_type(arg_obj) != ZTYPE_ZSTRING) {
                error_set_generic(errp, "ZMP input member 'execute' must be a string");
                return nullptr;
            }
            has_exec_key = true;
        } else if (!strcmp(arg_name, "arguments")) {
            if (zobject_type(arg_obj) != ZTYPE_ZDICT) {
                error_set_generic(errp, "ZMP input member 'arguments' must be an object");
                return nullptr;
            }
        } else if (!strcmp(arg_name, "id")) {
            continue;
        } else if (!strcmp(arg_name, "control")) {
            if (zobject_type(arg_obj) != ZTYPE_ZDICT) {
                error_set_generic(errp, "ZMP input member 'control' must be a dict");
                return nullptr;
            }
        } else {
            error_set_generic(errp, "ZMP input member '%s' is unexpected", arg_name);
            return nullptr;
        }
    }

    if (!has_exec_key) {
        error_set_generic(errp, "ZMP input lacks member 'execute'");
        return nullptr;
    }
    return dict;
}

ZObject *do_zmp_dispatch(ZmpCommandList *cmds, ZObject *request, Error **errp)
{
    ZDict *dict = zmp_dispatch_check_obj(request, errp);
    if (!dict) {
        return nullptr;
    }

    const char *command = zdict_get_str(dict, "execute");
    ZmpCommand *cmd = zmp_find_command(cmds, command);
    if (!cmd) {
        error_set(errp, ERROR_CLASS_COMMAND_NOT_FOUND, "The command %s has not been found",
                  command);
        return nullptr;
    }
    if (!zmp_command_is_enabled(cmd)) {
        error_set_generic(errp, "The command %s has been disabled for this instance", command);
        return nullptr;
    }

    ZDict *args = zdict_get_zdict(dict, "arguments");
    if (args) {
        zobject_ref(args);
    } else {
        args = zdict_new();
    }

    ZObject *ret = nullptr;
    Error *local_err = nullptr;
    cmd->fn(args, &ret, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
    } else if (cmd->options & ZCO_NO_SUCCESS_RESP) {
        g_assert(!ret);
    } else if (!ret) {
        ret = zdict_new();
    }

    zobject_unref(args);
    return ret;
}

ZDict *zmp_build_error_object(Error *err)
{
    ZObject *obj = zobject_from_jsonf("{ 'class': %s, 'desc': %s }",
                                      zapi_enum_lookup(&ErrorClass_lookup, error_get_class(err)),
                                      error_get_message(err));
    return zobject_to<ZDict>(obj);
}

ZDict *zmp_dispatch(ZmpCommandList *cmds, ZObject *request)
{
    Error *err = nullptr;
    ZObject *ret = do_zmp_dispatch(cmds, request, &err);
    ZDict *rsp = zdict_new();

    if (err) {
        zdict_put_obj(rsp, "error", zmp_build_error_object(err));
        error_free(err);
        // Whatever a failing handler left behind is not part of the reply.
        zobject_unref(ret);
    } else if (ret) {
        zdict_put_obj(rsp, "return", ret);
    } else {
        zobject_unref(rsp);
        return nullptr;
    }
    return rsp;
}

bool zmp_is_oob(const ZDict *dict)
{
    const ZDict *control = zdict_get_zdict(dict, "control");
    if (!control) {
        return false;
    }
    const ZBool *run_oob = zobject_to<ZBool>(zdict_get(control, "run-oob"));
    return run_oob && zbool_get_bool(run_oob);
}
