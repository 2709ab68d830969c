// Machine-protocol replies that grow with what they describe, each beside
// a baseline in the same run, through one negotiated monitor on a Unix
// socket served by this thread's main loop:
//
// - BM_ZmpSchemaThroughSocket: query-zmp-schema and its reply, the whole
//   schema; BM_SchemaZlitToJson builds the same tree from the generated
//   literal and writes it with the JSON writer, in-process, which is what
//   the command does before the reply travels.
// - BM_ZmpNamedBlockNodes64: query-named-block-nodes over 64 null-co nodes;
//   BM_ZmpQueryStatus: a query-status round trip through the same monitor,
//   the cost of a request and a short reply.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <string>

#include "block/block.h"
#include "chardev/char.h"
#include "monitor/monitor-internal.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi-gen/zapi-introspect.h"
#include "zobject/zjson.h"
#include "zobject/zlit.h"
#include "zobject/zobject.h"
#include "zobject/zstring.h"

#include "socket-lines.h"

namespace {

using socket_lines::next_line;
using socket_lines::send_all;

constexpr int kNodes = 64;

// One negotiated client of a monitor on a socket device, for the whole run.
struct Session {
    int fd = -1;
    std::string pending;

    std::string request(const std::string &text)
    {
        send_all(fd, text);
        return next_line(fd, &pending);
    }
};

Session &session()
{
    static Session s = [] {
        signal(SIGPIPE, SIG_IGN);
        module_call_init(MODULE_INIT_ZOM);
        zyva_init_main_loop(&error_abort);
        zyva_mutex_lock_iothread();
        bdrv_init();
        monitor_init_globals();

        g_autofree char *dir = g_dir_make_tmp("zyva-bench-XXXXXX", nullptr);
        const std::string path = std::string(dir) + "/mon.sock";
        const std::string text = "socket,id=bench-mon,path=" + path + ",server=on,wait=off";
        ZyvaOpts *opts =
            zyva_opts_from_string(&zyva_chardev_opts, text.c_str(), true, &error_abort);
        Chardev *chr = zyva_chr_new_from_opts(opts, &error_abort);
        zyva_opts_del(opts);
        if (!monitor_init(chr, MONITOR_USE_CONTROL, &error_abort)) {
            abort();
        }
        Session n;
        n.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un su = {};
        su.sun_family = AF_UNIX;
        g_strlcpy(su.sun_path, path.c_str(), sizeof(su.sun_path));
        if (connect(n.fd, reinterpret_cast<struct sockaddr *>(&su), sizeof(su)) != 0) {
            abort();
        }
        // The socket stays bound to its open file: the path can go.
        unlink(path.c_str());
        rmdir(dir);
        next_line(n.fd, &n.pending); // the greeting
        n.request("{\"execute\": \"zmp_capabilities\"}");
        return n;
    }();
    return s;
}

bool nodes_added;

// The 64 nodes of the block-node benchmark, added once.
void add_nodes(Session &s)
{
    if (nodes_added) {
        return;
    }
    nodes_added = true;
    for (int i = 0; i < kNodes; i++) {
        std::string reply = s.request(
            "{\"execute\": \"blockdev-add\", \"arguments\": {\"driver\": \"null-co\", "
            "\"node-name\": \"bench-" +
            std::to_string(i) + "\"}}");
        if (reply.find("\"return\"") == std::string::npos) {
            abort();
        }
    }
}

void BM_ZmpSchemaThroughSocket(benchmark::State &state)
{
    Session &s = session();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string reply = s.request("{\"execute\": \"query-zmp-schema\"}");
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["reply_bytes"] = double(bytes);
}
BENCHMARK(BM_ZmpSchemaThroughSocket)->UseRealTime();

void BM_SchemaZlitToJson(benchmark::State &state)
{
    size_t bytes = 0;
    for (auto _ : state) {
        ZObject *tree = zobject_from_zlit(&zmp_schema_zlit);
        ZString *json = zobject_to_json(tree);
        bytes = zstring_get_length(json);
        benchmark::DoNotOptimize(zstring_get_str(json));
        zobject_unref(json);
        zobject_unref(tree);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_SchemaZlitToJson)->UseRealTime();

void BM_ZmpNamedBlockNodes64(benchmark::State &state)
{
    Session &s = session();
    add_nodes(s);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string reply = s.request("{\"execute\": \"query-named-block-nodes\"}");
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kNodes);
    state.counters["reply_bytes"] = double(bytes);
}
BENCHMARK(BM_ZmpNamedBlockNodes64)->UseRealTime();

void BM_ZmpQueryStatus(benchmark::State &state)
{
    Session &s = session();
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.request("{\"execute\": \"query-status\"}"));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ZmpQueryStatus)->UseRealTime();

} // namespace
