// Packet capture beside libpcap in the same run, into the same directory:
// 1514-byte frames recorded by a filter-dump on a back-end as a NIC sends
// them, and by the capture writer alone, beside pcap_dump() of the same
// frames to a file that pcap_dump_open() made (goal: within 1.5x), and
// beside plain writev() of each record, the floor of the writer's one
// system call per record.  The files go to a temporary directory under
// /tmp that the run removes.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/uio.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "net/dump.h"
#include "net/filter.h"
#include "net/net.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object-interfaces.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/visitor.h"

#include "net-bench-fixture.h"

namespace {

constexpr size_t kFrame = 1514;

std::vector<uint8_t> frame()
{
    std::vector<uint8_t> f(kFrame);
    for (size_t i = 0; i < f.size(); i++) {
        f[i] = uint8_t(i * 7);
    }
    return f;
}

const std::string &bench_dir()
{
    static std::string dir = [] {
        std::string tmpl = "/tmp/zyva-bench-dump-XXXXXX";
        return std::string(g_mkdtemp(tmpl.data()) ? tmpl : "/tmp");
    }();
    return dir;
}

void init_once()
{
    net_bench::init_process();
}

void BM_FilterDumpOnALink(benchmark::State &state)
{
    init_once();
    const std::string file = bench_dir() + "/filter.pcap";
    NetClientState *backend =
        net_client_new(&net_bench::take_all_backend_info, nullptr, "bench", "b0");
    NICConf conf = {};
    conf.peers.backends[0] = backend;
    NICState *nic = net_nic_new(&net_bench::take_all_nic_info, &conf, "bench-nic", "n0", nullptr);

    ZDict *props = zdict_new();
    zdict_put_str(props, "netdev", "b0");
    zdict_put_str(props, "file", file.c_str());
    Visitor *v = zobject_input_visitor_new(props);
    Error *err = nullptr;
    Object *dump = user_creatable_add_type("filter-dump", "d", props, v, &err);
    visit_free(v);
    zobject_unref(props);
    if (!dump) {
        state.SkipWithError(error_get_message(err));
        error_free(err);
        net_cleanup();
        return;
    }
    object_unref(dump);

    std::vector<uint8_t> f = frame();
    NetClientState *nc = net_nic_get_client(nic);
    for (auto _ : state) {
        net_send_packet(nc, f.data(), int(f.size()));
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
    user_creatable_del("d", &error_abort);
    net_cleanup();
    unlink(file.c_str());
}
BENCHMARK(BM_FilterDumpOnALink);

void BM_PcapDumpWritePacket(benchmark::State &state)
{
    init_once();
    const std::string file = bench_dir() + "/writer.pcap";
    PcapDumpState s;
    if (net_dump_state_init(&s, file.c_str(), 65536, &error_abort) != 0) {
        state.SkipWithError("cannot open the capture");
        return;
    }
    std::vector<uint8_t> f = frame();
    struct iovec iov = {f.data(), f.size()};
    for (auto _ : state) {
        pcap_dump_write_packet(&s, &iov, 1);
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
    net_dump_state_cleanup(&s);
    unlink(file.c_str());
}
BENCHMARK(BM_PcapDumpWritePacket);

void BM_LibpcapDump(benchmark::State &state)
{
    const std::string file = bench_dir() + "/libpcap.pcap";
    pcap_t *p = pcap_open_dead(DLT_EN10MB, 65536);
    pcap_dumper_t *d = p ? pcap_dump_open(p, file.c_str()) : nullptr;
    if (!d) {
        state.SkipWithError("libpcap cannot open the capture");
        if (p) {
            pcap_close(p);
        }
        return;
    }
    std::vector<uint8_t> f = frame();
    for (auto _ : state) {
        // Stamped per record, as the capture writer stamps from its clock.
        struct pcap_pkthdr hdr;
        gettimeofday(&hdr.ts, nullptr);
        hdr.caplen = hdr.len = uint32_t(f.size());
        pcap_dump(reinterpret_cast<u_char *>(d), &hdr, f.data());
    }
    // Its buffered tail reaches the file too.
    pcap_dump_close(d);
    pcap_close(p);
    state.SetBytesProcessed(state.iterations() * kFrame);
    unlink(file.c_str());
}
BENCHMARK(BM_LibpcapDump);

// One vectored write per record, as the capture writer makes, so that a
// record reaches the file whole or not at all.
void BM_WritevPerRecord(benchmark::State &state)
{
    const std::string file = bench_dir() + "/writev.pcap";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    std::vector<uint8_t> f = frame();
    uint8_t hdr[16] = {};
    struct iovec iov[2] = {{hdr, sizeof(hdr)}, {f.data(), f.size()}};
    for (auto _ : state) {
        if (writev(fd, iov, 2) != ssize_t(sizeof(hdr) + f.size())) {
            state.SkipWithError("short write");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
    close(fd);
    unlink(file.c_str());
}
BENCHMARK(BM_WritevPerRecord);

// Removes the run's directory once every benchmark is done.
const struct DirRemover {
    ~DirRemover() { rmdir(bench_dir().c_str()); }
} dir_remover;

} // namespace
