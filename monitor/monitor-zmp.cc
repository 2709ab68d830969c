// The machine-protocol monitor: the greeting and the negotiation mode, the
// path of a request (parse, check, queue or run out of band), the main
// thread's dispatcher and the monitor I/O thread's responder, and the
// commands the monitor itself implements.
//
// Without "oob" a session is served one request at a time: a queued request
// suspends the monitor until its reply is produced.  With "oob" up to
// ZMP_REQ_QUEUE_LEN_MAX in-band requests wait; out-of-band ones run at once
// on the I/O thread.
//
// Everything an I/O-thread monitor sends is turned into its JSON text on
// the thread that produced it and queued as a text only that queue holds:
// value references are not counted atomically, so no value is shared
// between threads.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <type_traits>
#include <utility>

#include "monitor/monitor-internal.h"

#include "chardev/char-io.h"
#include "monitor/hmp.h"
#include "sysemu/iothread.h"
#include "trace/trace-monitor.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-commands.h"
#include "zapi-gen/zapi-events-misc.h"
#include "zapi-gen/zapi-events.h"
#include "zapi-gen/zapi-introspect.h"
#include "zapi/util.h"
#include "zobject/json-parser.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zobject/zlit.h"
#include "zobject/zstring.h"

static_assert(std::is_standard_layout_v<Monitor>, "the parser finds its monitor by offset");

ZmpCommandList zmp_commands;
ZmpCommandList zmp_cap_negotiation_commands;

namespace {

// The schema names this system cannot serve.
constexpr const char *kUnservedCommands[] = {
    "query-spice",
    "xen-set-replication",
    "query-xen-replication-status",
    "xen-colo-do-checkpoint",
    "dump-skeys",
    "query-gic-capabilities",
    "query-cpu-model-baseline",
    "query-cpu-model-comparison",
};

void zmp_query_zmp_schema(ZDict *, ZObject **ret, Error **)
{
    *ret = zobject_from_zlit(&zmp_schema_zlit);
}

ZmpCommandList *commands_in_force(Monitor *mon)
{
    return std::atomic_ref(mon->commands).load();
}

bool negotiating(Monitor *mon)
{
    return commands_in_force(mon) == &zmp_cap_negotiation_commands;
}

// The request's id as trace text: a string id, else nothing.
const char *id_text(const ZObject *id)
{
    const ZString *s = zobject_to<ZString>(id);
    return s ? zstring_get_str(s) : "";
}

ZString *json_text(Monitor *mon, const ZObject *data)
{
    ZString *text =
        mon->flags & MONITOR_USE_PRETTY ? zobject_to_json_pretty(data) : zobject_to_json(data);
    zstring_append_chr(text, '\n');
    return text;
}

void monitor_json_emitter_raw(Monitor *mon, const ZObject *data)
{
    ZString *text = json_text(mon, data);
    monitor_puts(mon, zstring_get_str(text));
    zobject_unref(text);
}

void close_request_fds(int *fds, int nfds)
{
    for (int i = 0; i < nfds; i++) {
        if (fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
        }
    }
}

// The descriptors of the request this thread dispatches, or null.
thread_local int *dispatch_fds;
thread_local int dispatch_nfds;

void free_request(ZmpRequest *req)
{
    close_request_fds(req->fds, req->nfds);
    zobject_unref(req->id);
    zobject_unref(req->req);
    g_free(req);
}

// Sends rsp (or {"error": err}) with the id, unless the connection the
// request came on is gone.  Takes rsp, err and id.
void monitor_zmp_respond(Monitor *mon, ZDict *rsp, Error *err, ZObject *id, unsigned connection)
{
    if (err) {
        g_assert(!rsp);
        rsp = zdict_new();
        zdict_put_obj(rsp, "error", zmp_build_error_object(err));
        error_free(err);
    }
    if (rsp && connection == std::atomic_ref(mon->connection).load()) {
        if (id) {
            zobject_ref(id);
            zdict_put_obj(rsp, "id", id);
        }
        monitor_json_emitter(mon, rsp);
    }
    zobject_unref(id);
    zobject_unref(rsp);
}

} // namespace

bool monitor_take_request_fd(int *fd)
{
    if (!dispatch_fds) {
        return false;
    }
    *fd = -1;
    for (int i = 0; i < dispatch_nfds && *fd < 0; i++) {
        *fd = std::exchange(dispatch_fds[i], -1);
    }
    return true;
}

namespace {

void monitor_zmp_dispatch_one(ZmpRequest *req_obj)
{
    Monitor *mon = req_obj->mon;
    ZObject *id = req_obj->id;
    ZDict *req = req_obj->req;
    bool need_resume = req_obj->need_resume;
    unsigned connection = req_obj->connection;
    int fds[ZMP_REQUEST_MAX_FDS];
    const int nfds = req_obj->nfds;
    std::copy_n(req_obj->fds, nfds, fds);
    g_free(req_obj);

    if (TRACE_HANDLE_ZMP_COMMAND_DSTATE.load(std::memory_order_relaxed)) {
        ZString *text = zobject_to_json(req);
        trace_handle_zmp_command(mon, zstring_get_str(text));
        zobject_unref(text);
    }
    Monitor *old = monitor_set_cur(mon);
    int *old_fds = std::exchange(dispatch_fds, fds);
    int old_nfds = std::exchange(dispatch_nfds, nfds);
    ZDict *rsp = zmp_dispatch(commands_in_force(mon), req);
    dispatch_fds = old_fds;
    dispatch_nfds = old_nfds;
    monitor_set_cur(old);
    close_request_fds(fds, nfds);
    monitor_zmp_respond(mon, rsp, nullptr, id, connection);
    if (need_resume) {
        monitor_resume(mon);
    }
    zobject_unref(req);
}

// The session checks of a request, in their order.
bool zmp_cmd_oob_check(Monitor *mon, ZDict *req, Error **errp)
{
    const char *command = zdict_get_try_str(req, "execute");
    if (!command) {
        error_set_generic(errp, "Command field 'execute' missing");
        return false;
    }
    ZmpCommand *cmd = zmp_find_command(commands_in_force(mon), command);
    if (!cmd) {
        if (negotiating(mon)) {
            error_set(errp, ERROR_CLASS_COMMAND_NOT_FOUND,
                      "Expecting capabilities negotiation with 'zmp_capabilities'");
        } else {
            error_set(errp, ERROR_CLASS_COMMAND_NOT_FOUND, "The command %s has not been found",
                      command);
        }
        return false;
    }
    if (zmp_is_oob(req)) {
        if (!mon->zmp_caps[ZMP_CAPABILITY_OOB]) {
            error_set_generic(errp, "Please enable Out-Of-Band first for the session during "
                                    "capabilities negotiation");
            return false;
        }
        if (!(cmd->options & ZCO_ALLOW_OOB)) {
            error_set_generic(errp, "The command %s does not support OOB", command);
            return false;
        }
    }
    return true;
}

void handle_zmp_command(JSONMessageParser *parser, GQueue *tokens)
{
    Monitor *mon = container_of(parser, Monitor, parser);
    unsigned connection = std::atomic_ref(mon->connection).load();
    Error *err = nullptr;
    ZObject *req = json_parser_parse(tokens, nullptr, &err);
    if (!req && !err) {
        error_set_generic(&err, "Invalid JSON syntax");
    }
    ZDict *dict = err ? nullptr : zmp_dispatch_check_obj(req, &err);
    if (dict && zmp_cmd_oob_check(mon, dict, &err)) {
        ZObject *id = zdict_get(dict, "id");
        if (!id && mon->zmp_caps[ZMP_CAPABILITY_OOB]) {
            error_set_generic(&err, "Out-Of-Band capability requires that every command "
                                    "contains an 'id' field");
        } else {
            zobject_ref(id);
            zdict_del(dict, "id");
        }
        if (!err) {
            auto *req_obj = g_new0(ZmpRequest, 1);
            req_obj->mon = mon;
            req_obj->id = id;
            req_obj->req = dict;
            req_obj->connection = connection;
            // The descriptors pending now came with this request's bytes.
            req_obj->nfds =
                std::max(0, zyva_chr_fe_get_msgfds(&mon->chr, req_obj->fds, ZMP_REQUEST_MAX_FDS));
            req = nullptr;

            if (zmp_is_oob(dict)) {
                trace_monitor_zmp_cmd_out_of_band(id_text(id));
                monitor_zmp_dispatch_one(req_obj);
                return;
            }

            zyva_mutex_lock(&mon->zmp_queue_lock);
            if (!mon->zmp_caps[ZMP_CAPABILITY_OOB]) {
                monitor_suspend(mon);
                req_obj->need_resume = true;
            } else if (g_queue_get_length(mon->zmp_requests) >= ZMP_REQ_QUEUE_LEN_MAX) {
                zyva_mutex_unlock(&mon->zmp_queue_lock);
                zapi_event_send_command_dropped(id, COMMAND_DROP_REASON_QUEUE_FULL, &error_abort);
                free_request(req_obj);
                return;
            }
            g_queue_push_tail(mon->zmp_requests, req_obj);
            zyva_mutex_unlock(&mon->zmp_queue_lock);
            bh_schedule(zmp_dispatcher_bh);
            return;
        }
    }
    // Refusals carry no id; descriptors that came with one are not kept.
    monitor_close_passed_fds(mon);
    monitor_zmp_respond(mon, nullptr, err, nullptr, connection);
    zobject_unref(req);
}

void monitor_zmp_read(void *opaque, const uint8_t *buf, int size)
{
    auto *mon = static_cast<Monitor *>(opaque);
    Monitor *old = monitor_set_cur(mon);
    json_message_parser_feed(&mon->parser, reinterpret_cast<const char *>(buf), size_t(size));
    monitor_set_cur(old);
}

ZObject *get_zmp_greeting(Monitor *mon)
{
    ZObject *version = nullptr;
    zmp_marshal_query_version(nullptr, &version, &error_abort);
    ZList *caps = zlist_new();
    if (mon->use_io_thread) {
        zlist_append_str(caps, zapi_enum_lookup(&ZMPCapability_lookup, ZMP_CAPABILITY_OOB));
    }
    return zobject_from_jsonf("{'ZMP': {'version': %p, 'capabilities': %p}}", version, caps);
}

void monitor_zmp_event(void *opaque, ChrEvent event)
{
    auto *mon = static_cast<Monitor *>(opaque);
    switch (event) {
    case CHR_EVENT_OPENED: {
        // A client accepted by the main loop while the handlers move to
        // the I/O thread is announced from both threads: greet it once.
        if (std::atomic_ref(mon->zmp_greeted).exchange(true)) {
            break;
        }
        std::atomic_ref(mon->commands).store(&zmp_cap_negotiation_commands);
        for (bool &cap : mon->zmp_caps) {
            cap = false;
        }
        ZObject *greeting = get_zmp_greeting(mon);
        monitor_json_emitter(mon, greeting);
        zobject_unref(greeting);
        mon_refcount++;
        break;
    }
    case CHR_EVENT_CLOSED:
        std::atomic_ref(mon->zmp_greeted).store(false);
        // Replies to what this connection asked are no one's now.
        std::atomic_ref(mon->connection).fetch_add(1);
        monitor_zmp_cleanup_queues(mon);
        json_message_parser_destroy(&mon->parser);
        json_message_parser_init(&mon->parser, handle_zmp_command);
        mon_refcount--;
        monitor_fdsets_cleanup();
        break;
    default:
        break;
    }
}

void monitor_zmp_setup_handlers_bh(void *opaque)
{
    auto *mon = static_cast<Monitor *>(opaque);
    GMainContext *context = iothread_get_g_main_context(mon_iothread);
    zyva_chr_fe_set_handlers(&mon->chr, monitor_can_read, monitor_zmp_read, monitor_zmp_event,
                             nullptr, mon, context, true);
    monitor_list_append(mon);
}

// The head of the first monitor's queue that has one, under monitor_lock
// and that queue's lock; null when none.  With rotate, that monitor goes
// to the back of mon_list so that monitors take turns.
void *pop_any(GQueue *Monitor::*queue, bool rotate, Monitor **from)
{
    void *item = nullptr;
    zyva_mutex_lock(&monitor_lock);
    for (Monitor *mon = mon_list.first; mon; mon = mon->link.next) {
        zyva_mutex_lock(&mon->zmp_queue_lock);
        item = g_queue_pop_head(mon->*queue);
        zyva_mutex_unlock(&mon->zmp_queue_lock);
        if (item) {
            if (rotate) {
                itailq_remove<&Monitor::link>(&mon_list, mon);
                itailq_insert_tail<&Monitor::link>(&mon_list, mon);
            }
            *from = mon;
            break;
        }
    }
    zyva_mutex_unlock(&monitor_lock);
    return item;
}

} // namespace

void monitor_init_zmp_commands()
{
    zmp_register_commands(&zmp_commands);
    zmp_register_command(&zmp_commands, "query-zmp-schema", zmp_query_zmp_schema, ZCO_NO_OPTIONS);
    zmp_register_command(&zmp_commands, "device_add", zmp_device_add, ZCO_NO_OPTIONS);
    zmp_register_command(&zmp_commands, "netdev_add", zmp_netdev_add, ZCO_NO_OPTIONS);
    for (const char *name : kUnservedCommands) {
        zmp_unregister_command(&zmp_commands, name);
    }
    zmp_register_command(&zmp_cap_negotiation_commands, "zmp_capabilities",
                         zmp_marshal_zmp_capabilities, ZCO_NO_OPTIONS);
}

void monitor_zmp_setup(Monitor *mon)
{
    // Negotiating until the device opens, and whatever it hands over
    // before then.
    mon->commands = &zmp_cap_negotiation_commands;
    zyva_chr_fe_set_echo(&mon->chr, true);
    json_message_parser_init(&mon->parser, handle_zmp_command);
    if (mon->use_io_thread) {
        // The device turns active in the thread whose context it gets, the
        // moment its handlers are set: set them there.  It moves to that
        // context first, so that a client accepted before the handlers are
        // set is served there too, never by the main loop while they change.
        Chardev *chr = zyva_chr_fe_get_driver(&mon->chr);
        chr_remove_input_watch(chr);
        zyva_chr_be_update_read_handlers(chr, iothread_get_g_main_context(mon_iothread));
        aio_bh_schedule_oneshot(iothread_get_aio_context(mon_iothread),
                                monitor_zmp_setup_handlers_bh, mon);
        return;
    }
    zyva_chr_fe_set_handlers(&mon->chr, monitor_can_read, monitor_zmp_read, monitor_zmp_event,
                             nullptr, mon, nullptr, true);
    monitor_list_append(mon);
}

void monitor_json_emitter(Monitor *mon, const ZObject *data)
{
    if (!mon->use_io_thread) {
        monitor_json_emitter_raw(mon, data);
        return;
    }
    ZString *text = json_text(mon, data);
    zyva_mutex_lock(&mon->zmp_queue_lock);
    g_queue_push_tail(mon->zmp_responses, text);
    zyva_mutex_unlock(&mon->zmp_queue_lock);
    bh_schedule(zmp_respond_bh);
}

bool monitor_zmp_in_command_mode(Monitor *mon)
{
    return commands_in_force(mon) == &zmp_commands;
}

void monitor_zmp_cleanup_queues(Monitor *mon)
{
    zyva_mutex_lock(&mon->zmp_queue_lock);
    while (auto *req = static_cast<ZmpRequest *>(g_queue_pop_head(mon->zmp_requests))) {
        // Its suspension goes with it, so the next connection is read.
        if (req->need_resume) {
            monitor_resume(mon);
        }
        free_request(req);
    }
    while (auto *text = static_cast<ZString *>(g_queue_pop_head(mon->zmp_responses))) {
        zobject_unref(text);
    }
    zyva_mutex_unlock(&mon->zmp_queue_lock);
}

void monitor_zmp_bh_dispatcher(void *)
{
    Monitor *mon = nullptr;
    auto *req = static_cast<ZmpRequest *>(pop_any(&Monitor::zmp_requests, true, &mon));
    if (!req) {
        return;
    }
    trace_monitor_zmp_cmd_in_band(id_text(req->id));
    monitor_zmp_dispatch_one(req);
    // One request per pass: the main loop does other work in between.
    bh_schedule(zmp_dispatcher_bh);
}

void monitor_zmp_bh_responder(void *)
{
    Monitor *mon = nullptr;
    while (auto *text = static_cast<ZString *>(pop_any(&Monitor::zmp_responses, false, &mon))) {
        monitor_puts(mon, zstring_get_str(text));
        zobject_unref(text);
    }
}

// ---- The commands of the monitor itself ----

void zmp_zmp_capabilities(bool has_enable, ZMPCapabilityList *enable, Error **errp)
{
    Monitor *mon = monitor_cur();
    if (!mon || !monitor_is_zmp(mon) || !negotiating(mon)) {
        // The full list holds this command too: a second negotiation.
        error_set(errp, ERROR_CLASS_COMMAND_NOT_FOUND,
                  "Capabilities negotiation is already complete, command ignored");
        return;
    }
    for (ZMPCapabilityList *c = has_enable ? enable : nullptr; c; c = c->next) {
        if (c->value == ZMP_CAPABILITY_OOB && !mon->use_io_thread) {
            error_set_generic(errp, "This monitor does not support Out-Of-Band (OOB)");
            return;
        }
    }
    for (ZMPCapabilityList *c = has_enable ? enable : nullptr; c; c = c->next) {
        mon->zmp_caps[c->value] = true;
    }
    std::atomic_ref(mon->commands).store(&zmp_commands);
}

char *zmp_human_monitor_command(const char *command_line, bool has_cpu_index, int64_t cpu_index,
                                Error **errp)
{
    Monitor hmp;
    monitor_data_init(&hmp, true, false);
    Monitor *old = monitor_set_cur(&hmp);
    char *output = nullptr;
    if (has_cpu_index &&
        (cpu_index < 0 || cpu_index > INT_MAX || monitor_set_cpu(int(cpu_index)) < 0)) {
        error_set_generic(errp, "Parameter '%s' expects %s", "cpu-index", "a CPU number");
    } else {
        handle_hmp_command(&hmp, command_line);
        zyva_mutex_lock(&hmp.out_lock);
        output = g_strdup(zstring_get_str(hmp.outbuf));
        zyva_mutex_unlock(&hmp.out_lock);
    }
    monitor_set_cur(old);
    monitor_data_destroy(&hmp);
    return output;
}

CommandInfoList *zmp_query_commands(Error **errp)
{
    Monitor *mon = monitor_cur();
    ZmpCommandList *cmds = mon && monitor_is_zmp(mon) ? commands_in_force(mon) : &zmp_commands;
    CommandInfoList *list = nullptr;
    for (ZmpCommand *cmd = cmds->first; cmd; cmd = cmd->next) {
        if (!zmp_command_is_enabled(cmd)) {
            continue;
        }
        auto *info = g_new0(CommandInfo, 1);
        info->name = g_strdup(cmd->name);
        auto *entry = g_new0(CommandInfoList, 1);
        entry->value = info;
        entry->next = list;
        list = entry;
    }
    return list;
}

EventInfoList *zmp_query_events(Error **errp)
{
    EventInfoList *list = nullptr;
    for (int e = 0; e < ZAPI_EVENT__MAX; e++) {
        auto *info = g_new0(EventInfo, 1);
        info->name = g_strdup(zapi_enum_lookup(&ZapiEvent_lookup, e));
        auto *entry = g_new0(EventInfoList, 1);
        entry->value = info;
        entry->next = list;
        list = entry;
    }
    return list;
}
