// The registry of machine-protocol commands.
#include "util/osdep.h"

#include <atomic>

#include "zapi/zmp/dispatch.h"

void zmp_register_command(ZmpCommandList *cmds, const char *name, ZmpCommandFunc fn,
                          ZmpCommandOptions options)
{
    auto *cmd = new ZmpCommand{};

    cmd->name = name;
    cmd->fn = fn;
    cmd->options = options;
    cmd->enabled.store(true, std::memory_order_relaxed);
    cmd->prev = cmds->last;
    if (cmds->last) {
        cmds->last->next = cmd;
    } else {
        cmds->first = cmd;
    }
    cmds->last = cmd;
}

void zmp_unregister_command(ZmpCommandList *cmds, const char *name)
{
    ZmpCommand *cmd = zmp_find_command(cmds, name);

    g_assert(cmd);
    if (cmd->prev) {
        cmd->prev->next = cmd->next;
    } else {
        cmds->first = cmd->next;
    }
    if (cmd->next) {
        cmd->next->prev = cmd->prev;
    } else {
        cmds->last = cmd->prev;
    }
    delete cmd;
}

ZmpCommand *zmp_find_command(const ZmpCommandList *cmds, const char *name)
{
    for (ZmpCommand *cmd = cmds->first; cmd; cmd = cmd->next) {
        if (!strcmp(cmd->name, name)) {
            return cmd;
        }
    }
    return nullptr;
}

void zmp_disable_command(ZmpCommandList *cmds, const char *name)
{
    if (ZmpCommand *cmd = zmp_find_command(cmds, name)) {
        cmd->enabled.store(false, std::memory_order_relaxed);
    }
}

void zmp_enable_command(ZmpCommandList *cmds, const char *name)
{
    if (ZmpCommand *cmd = zmp_find_command(cmds, name)) {
        cmd->enabled.store(true, std::memory_order_relaxed);
    }
}

bool zmp_command_is_enabled(const ZmpCommand *cmd)
{
    return cmd->enabled.load(std::memory_order_relaxed);
}

const char *zmp_command_name(const ZmpCommand *cmd)
{
    return cmd->name;
}

bool zmp_has_success_response(const ZmpCommand *cmd)
{
    return !(cmd->options & ZCO_NO_SUCCESS_RESP);
}

void zmp_for_each_command(ZmpCommandList *cmds, ZmpCommandCallback fn, void *opaque)
{
    for (ZmpCommand *cmd = cmds->first; cmd; cmd = cmd->next) {
        fn(cmd, opaque);
    }
}
