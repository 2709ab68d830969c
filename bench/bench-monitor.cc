// The machine-protocol monitor's costs, each beside a floor measured in the
// same run:
//
// - BM_ZmpQueryStatusRoundTrip: one query-status request and its reply
//   through a monitor on a Unix socket, served by this thread's main loop;
//   BM_SocketPairEcho sends the same request bytes over a socket pair and
//   answers them with the same reply bytes, the transport alone.
// - BM_StopEventFanOut: one STOP event delivered to 8 negotiated sessions
//   (each serialises it and writes it to its device, a null one).
// - BM_ZomListTypesReplyJson: the JSON text of a 200-entry zom-list-types
//   reply; BM_ZomListTypesRapidJson writes the same entries with
//   RapidJSON's Writer.
#include "util/osdep.h"

#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <string>
#include <vector>

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "monitor/monitor-internal.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi-gen/zapi-events-run-state.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zapi-gen/zapi-visit-misc.h"
#include "zapi/visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

#include "socket-lines.h"

namespace {

using socket_lines::drain;
using socket_lines::next_line;
using socket_lines::send_all;

const char kRequest[] = "{\"execute\": \"query-status\"}";

void init_once()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    signal(SIGPIPE, SIG_IGN);
    module_call_init(MODULE_INIT_ZOM);
    zyva_init_main_loop(&error_abort);
    zyva_mutex_lock_iothread();
    monitor_init_globals();
}

int connect_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un su = {};
    su.sun_family = AF_UNIX;
    g_strlcpy(su.sun_path, path.c_str(), sizeof(su.sun_path));
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&su), sizeof(su)) != 0) {
        abort();
    }
    return fd;
}

// The reply to query-status on a prelaunch machine, as the monitor sends
// it; measured once so both sides move the same bytes.
std::string status_reply;

void BM_ZmpQueryStatusRoundTrip(benchmark::State &state)
{
    init_once();
    g_autofree char *dir = g_dir_make_tmp("zyva-bench-XXXXXX", nullptr);
    const std::string path = std::string(dir) + "/mon.sock";
    const std::string text = "socket,id=bench-mon,path=" + path + ",server=on,wait=off";
    ZyvaOpts *opts = zyva_opts_from_string(&zyva_chardev_opts, text.c_str(), true, &error_abort);
    Chardev *chr = zyva_chr_new_from_opts(opts, &error_abort);
    zyva_opts_del(opts);
    if (!monitor_init(chr, MONITOR_USE_CONTROL, &error_abort)) {
        abort();
    }
    int client = connect_unix(path);
    std::string pending;
    next_line(client, &pending); // the greeting
    send_all(client, "{\"execute\": \"zmp_capabilities\"}");
    next_line(client, &pending);
    send_all(client, kRequest);
    status_reply = next_line(client, &pending);

    for (auto _ : state) {
        send_all(client, kRequest);
        benchmark::DoNotOptimize(next_line(client, &pending));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    close(client);
    // The monitor stays, on a device that is gone.
    object_unparent(OBJECT(chr));
    rmdir(dir);
}
BENCHMARK(BM_ZmpQueryStatusRoundTrip)->UseRealTime();

void BM_SocketPairEcho(benchmark::State &state)
{
    if (status_reply.empty()) {
        state.SkipWithError("needs BM_ZmpQueryStatusRoundTrip first");
        return;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        abort();
    }
    const size_t req_len = strlen(kRequest);
    std::string in;
    for (auto _ : state) {
        send_all(sv[0], kRequest);
        in.clear();
        while (in.size() < req_len) {
            struct pollfd pfd = {.fd = sv[1], .events = POLLIN, .revents = 0};
            poll(&pfd, 1, -1);
            drain(sv[1], &in);
        }
        send_all(sv[1], status_reply);
        in.clear();
        while (in.find('\n') == std::string::npos) {
            struct pollfd pfd = {.fd = sv[0], .events = POLLIN, .revents = 0};
            poll(&pfd, 1, -1);
            drain(sv[0], &in);
        }
        benchmark::DoNotOptimize(in);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_SocketPairEcho)->UseRealTime();

void BM_StopEventFanOut(benchmark::State &state)
{
    init_once();
    constexpr int kSessions = 8;
    std::vector<Chardev *> devices;
    std::vector<Monitor *> sessions;
    for (int i = 0; i < kSessions; i++) {
        std::string id = "bench-null-" + std::to_string(i);
        Chardev *chr = zyva_chardev_new(id.c_str(), TYPE_CHARDEV_NULL, nullptr, &error_abort);
        if (!monitor_init(chr, MONITOR_USE_CONTROL, &error_abort)) {
            abort();
        }
        Monitor *mon = mon_list.first;
        const char req[] = "{\"execute\": \"zmp_capabilities\"}";
        zyva_chr_be_write(chr, reinterpret_cast<const uint8_t *>(req), int(strlen(req)));
        while (!monitor_zmp_in_command_mode(mon)) {
            main_loop_wait(false);
        }
        devices.push_back(chr);
        sessions.push_back(mon);
    }
    for (auto _ : state) {
        zapi_event_send_stop(&error_abort);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSessions);
    for (Chardev *chr : devices) {
        object_unparent(OBJECT(chr));
    }
}
BENCHMARK(BM_StopEventFanOut);

constexpr int kTypes = 200;

// 200 type records of the shape zom-list-types returns: a name, the
// parent, and every fifth abstract.
ObjectTypeInfoList *type_list()
{
    ObjectTypeInfoList *list = nullptr;
    for (int i = kTypes - 1; i >= 0; i--) {
        auto *info = g_new0(ObjectTypeInfo, 1);
        info->name = g_strdup_printf("bench-device-type-%d", i);
        info->has_parent = true;
        info->parent = g_strdup(i % 3 ? "pci-device" : "sys-bus-device");
        if (i % 5 == 0) {
            info->has_abstract = info->abstract = true;
        }
        auto *entry = g_new0(ObjectTypeInfoList, 1);
        entry->value = info;
        entry->next = list;
        list = entry;
    }
    return list;
}

void BM_ZomListTypesReplyJson(benchmark::State &state)
{
    ObjectTypeInfoList *list = type_list();
    ZObject *value = nullptr;
    Visitor *v = zobject_output_visitor_new(&value);
    visit_type_ObjectTypeInfoList(v, nullptr, &list, &error_abort);
    visit_complete(v, &value);
    visit_free(v);
    zapi_free_ObjectTypeInfoList(list);
    size_t bytes = 0;
    for (auto _ : state) {
        ZString *text = zobject_to_json(value);
        bytes += zstring_get_length(text);
        zobject_unref(text);
    }
    state.SetBytesProcessed(int64_t(bytes));
    zobject_unref(value);
}
BENCHMARK(BM_ZomListTypesReplyJson);

void BM_ZomListTypesRapidJson(benchmark::State &state)
{
    ObjectTypeInfoList *list = type_list();
    size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buf;
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        w.StartArray();
        for (ObjectTypeInfoList *e = list; e; e = e->next) {
            w.StartObject();
            w.Key("name");
            w.String(e->value->name);
            if (e->value->has_abstract) {
                w.Key("abstract");
                w.Bool(e->value->abstract);
            }
            if (e->value->has_parent) {
                w.Key("parent");
                w.String(e->value->parent);
            }
            w.EndObject();
        }
        w.EndArray();
        bytes += buf.GetSize();
        benchmark::DoNotOptimize(buf.GetString());
    }
    state.SetBytesProcessed(int64_t(bytes));
    zapi_free_ObjectTypeInfoList(list);
}
BENCHMARK(BM_ZomListTypesRapidJson);

} // namespace
