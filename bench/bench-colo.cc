// The COLO secondary's filter-rewriter per packet, beside a filter that
// lets everything pass and beside the bare link, in the same run: frames
// from a NIC to its back-end, TCP data of a connection whose handshake set
// an offset (sequence rewritten, checksum recomputed), TCP of a connection
// at offset 0, and a non-TCP frame.  Argument: the frame's size.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "net/checksum.h"
#include "net/filter.h"
#include "net/net.h"
#include "util/error.h"
#include "zapi/visitor.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zdict.h"
#include "zom/object-interfaces.h"

#include "net-bench-fixture.h"

namespace {

constexpr char kPassAll[] = "bench-pass-all";
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
constexpr size_t kMinTcpFrame = 54;

ssize_t pass_all_receive(NetFilterState *, NetClientState *, unsigned, const struct iovec *, int,
                         NetPacketSent *)
{
    return 0;
}

void pass_all_class_init(ObjectClass *klass, void *)
{
    NETFILTER_CLASS(klass)->receive_iov = pass_all_receive;
}

const TypeRegistration pass_all_info = {
    .name = kPassAll,
    .parent = TYPE_NETFILTER,
    .instance_size = sizeof(NetFilterState),
    .class_init = pass_all_class_init,
};

void put(std::vector<uint8_t> &f, size_t at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        f[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
    }
}

// A TCP segment of size bytes (at least kMinTcpFrame) between the client
// 10.0.0.1:40000 and the guest 10.0.0.2:port, with its checksum.
std::vector<uint8_t> tcp_frame(size_t size, bool to_guest, uint16_t port, uint32_t seq,
                               uint32_t ack, uint8_t flags)
{
    size = std::max(size, kMinTcpFrame);
    std::vector<uint8_t> f(size);
    put(f, 12, 0x0800, 2);
    put(f, 14, 0x45, 1);
    put(f, 16, uint32_t(size - 14), 2);
    put(f, 22, 64, 1);
    put(f, 23, 6, 1);
    put(f, to_guest ? 26 : 30, 0x0a000001, 4);
    put(f, to_guest ? 30 : 26, 0x0a000002, 4);
    put(f, 34, to_guest ? 40000 : port, 2);
    put(f, 36, to_guest ? port : 40000, 2);
    put(f, 38, seq, 4);
    put(f, 42, ack, 4);
    put(f, 46, 0x50, 1);
    put(f, 47, flags, 1);
    put(f, 48, 0xffff, 2);
    for (size_t i = kMinTcpFrame; i < size; i++) {
        f[i] = uint8_t(i);
    }
    net_checksum_calculate(f.data(), f.size());
    return f;
}

// The NIC keeps its configuration until it is deleted, so the link holds
// it on the heap and frees it after net_cleanup().
struct Link {
    NetClientState *backend;
    NetClientState *nic_nc;
    std::unique_ptr<NICConf> conf;
    bool ok;
};

Link link_with_filter(benchmark::State &state, const char *type)
{
    static bool registered;
    net_bench::init_process();
    if (!registered) {
        type_register_static(&pass_all_info);
        registered = true;
    }
    Link l = {};
    l.backend = net_client_new(&net_bench::take_all_backend_info, nullptr, "bench", "b0");
    l.conf = std::make_unique<NICConf>();
    l.conf->peers.backends[0] = l.backend;
    l.nic_nc = net_nic_get_client(
        net_nic_new(&net_bench::take_all_nic_info, l.conf.get(), "bench-nic", "n0", nullptr));
    l.ok = true;
    if (!type) {
        return l;
    }
    ZDict *props = zdict_new();
    zdict_put_str(props, "netdev", "b0");
    Visitor *v = zobject_input_visitor_new(props);
    Error *err = nullptr;
    Object *f = user_creatable_add_type(type, "f", props, v, &err);
    visit_free(v);
    zobject_unref(props);
    if (!f) {
        state.SkipWithError(error_get_message(err));
        error_free(err);
        net_cleanup();
        l.ok = false;
        return l;
    }
    object_unref(f);
    return l;
}

void unlink_filter(bool filtered)
{
    if (filtered) {
        user_creatable_del("f", &error_abort);
    }
    net_cleanup();
}

void send(NetClientState *nc, const std::vector<uint8_t> &f)
{
    net_send_packet(nc, f.data(), int(f.size()));
}

// The guest's data segments on port 80 after a handshake with primary ISN
// P and secondary ISN S (offset S - P when they differ).
void guest_data(benchmark::State &state, const char *type, uint32_t p, uint32_t s)
{
    const size_t size = size_t(state.range(0));
    Link l = link_with_filter(state, type);
    if (!l.ok) {
        return;
    }
    send(l.backend, tcp_frame(kMinTcpFrame, true, 80, 1000, 0, kSyn));
    send(l.nic_nc, tcp_frame(kMinTcpFrame, false, 80, s, 1001, kSyn | kAck));
    send(l.backend, tcp_frame(kMinTcpFrame, true, 80, 1001, p + 1, kAck));
    const std::vector<uint8_t> f = tcp_frame(size, false, 80, s + 1, 1001, kPsh | kAck);
    for (auto _ : state) {
        send(l.nic_nc, f);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(size));
    unlink_filter(type != nullptr);
}

void BM_TcpNoFilter(benchmark::State &state)
{
    guest_data(state, nullptr, 0x90000000, 0x10000000);
}

void BM_TcpPassAllFilter(benchmark::State &state)
{
    guest_data(state, kPassAll, 0x90000000, 0x10000000);
}

void BM_TcpRewriterOffset(benchmark::State &state)
{
    guest_data(state, "filter-rewriter", 0x90000000, 0x10000000);
}

void BM_TcpRewriterOffsetZero(benchmark::State &state)
{
    guest_data(state, "filter-rewriter", 0x10000000, 0x10000000);
}

// A frame that is not IPv4 TCP: copied, parsed and passed.
void non_tcp(benchmark::State &state, const char *type)
{
    const size_t size = size_t(state.range(0));
    Link l = link_with_filter(state, type);
    if (!l.ok) {
        return;
    }
    std::vector<uint8_t> f = tcp_frame(size, false, 80, 1, 1, kAck);
    put(f, 23, 17, 1);
    for (auto _ : state) {
        send(l.nic_nc, f);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(size));
    unlink_filter(true);
}

void BM_NonTcpRewriter(benchmark::State &state)
{
    non_tcp(state, "filter-rewriter");
}

void BM_NonTcpPassAllFilter(benchmark::State &state)
{
    non_tcp(state, kPassAll);
}

BENCHMARK(BM_TcpNoFilter)->Arg(64)->Arg(1514);
BENCHMARK(BM_TcpPassAllFilter)->Arg(64)->Arg(1514);
BENCHMARK(BM_TcpRewriterOffset)->Arg(64)->Arg(1514);
BENCHMARK(BM_TcpRewriterOffsetZero)->Arg(64)->Arg(1514);
BENCHMARK(BM_NonTcpPassAllFilter)->Arg(64)->Arg(1514);
BENCHMARK(BM_NonTcpRewriter)->Arg(64)->Arg(1514);

} // namespace
