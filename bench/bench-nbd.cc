// The NBD server beside nbdkit's file plugin on the same raw file, through
// one libnbd connection with 16 requests in flight: 4 KiB random reads and
// 1 MiB sequential reads; and a zcow2 and a luks export beside the raw one
// through the same server, for the format's cost end to end (the luks row
// against the cipher alone in bench-crypto).  The server runs in this
// process with its main loop on a thread of its own.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <libnbd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/nbd.h"
#include "block/zcow2-fixture.h"
#include "crypto/secret.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/sockets.h"
#include "zapi-gen/zapi-types-sockets.h"
#include "zobject/zdict.h"
#include "zom/object-interfaces.h"

namespace {

constexpr int64_t IMAGE_SIZE = 256 << 20;
constexpr int IN_FLIGHT = 16;

struct Server {
    pid_t pid = -1;
    int port = -1;
};

std::string dir()
{
    const char *d = getenv("BENCH_DIR");
    return d && *d ? d : "/tmp";
}

std::string raw_path()
{
    return dir() + "/zyva-bench-nbd.raw";
}

BlockBackend *open_node(const char *fmt, const std::string &path)
{
    ZDict *o = zdict_new();
    zdict_put_str(o, "driver", fmt);
    return blk_new_open(path.c_str(), nullptr, o, BDRV_O_RDWR, &error_abort);
}

void add_export(BlockBackend *blk, const char *name)
{
    NbdExport *exp = nbd_export_new(blk_bs(blk), 0, -1, NBD_FLAG_READ_ONLY, nullptr, false, nullptr,
                                    &error_abort);
    nbd_export_set_name(exp, name);
    nbd_export_put(exp);
}

// Images with the same random contents, exported as "raw", "zcow2" and
// "luks"; the port of this process's server.
int our_server()
{
    static int port = [] {
        module_call_init(MODULE_INIT_ZOM);
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        signal(SIGPIPE, SIG_IGN);
        std::string z = dir() + "/zyva-bench-nbd.zcow2";
        Zcow2Fixture fx;
        fx.size = IMAGE_SIZE;
        if (!zcow2_fixture_write(z, fx).empty()) {
            abort();
        }
        FILE *f = fopen(raw_path().c_str(), "w");
        if (!f || ftruncate(fileno(f), IMAGE_SIZE) != 0) {
            abort();
        }
        fclose(f);
        object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "pw", &error_abort,
                              "data", "benchmark", nullptr);
        std::string l = dir() + "/zyva-bench-nbd.luks";
        unlink(l.c_str());
        bdrv_img_create(l.c_str(), "luks", nullptr, nullptr, "key-secret=pw,iter-time=10",
                        uint64_t(IMAGE_SIZE), 0, true, &error_abort);
        BlockBackend *raw = open_node("raw", raw_path());
        BlockBackend *zc = open_node("zcow2", z);
        ZDict *lo = zdict_new();
        zdict_put_str(lo, "driver", "luks");
        zdict_put_str(lo, "key-secret", "pw");
        BlockBackend *lk = blk_new_open(l.c_str(), nullptr, lo, BDRV_O_RDWR, &error_abort);
        std::vector<uint8_t> buf(1 << 20);
        std::mt19937_64 rng(7);
        for (int64_t off = 0; off < IMAGE_SIZE; off += int64_t(buf.size())) {
            for (auto &b : buf) {
                b = uint8_t(rng());
            }
            if (blk_pwrite(raw, off, buf.data(), int(buf.size()), 0) < 0 ||
                blk_pwrite(zc, off, buf.data(), int(buf.size()), 0) < 0 ||
                blk_pwrite(lk, off, buf.data(), int(buf.size()), 0) < 0) {
                abort();
            }
        }
        blk_flush(raw);
        blk_flush(zc);
        blk_flush(lk);
        SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
        nbd_server_start(addr, nullptr, &error_abort);
        zapi_free_SocketAddress(addr);
        add_export(raw, "raw");
        add_export(zc, "zcow2");
        add_export(lk, "luks");
        int p = nbd_server_port();
        std::thread([] {
            zyva_mutex_lock_iothread();
            for (;;) {
                main_loop_wait(false);
            }
        }).detach();
        return p;
    }();
    return port;
}

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

Server nbdkit_file()
{
    our_server();
    Server s;
    s.port = free_port();
    std::string port = std::to_string(s.port);
    std::string file = "file=" + raw_path();
    s.pid = fork();
    if (s.pid == 0) {
        execlp("nbdkit", "nbdkit", "-f", "-r", "-i", "127.0.0.1", "-p", port.c_str(), "file",
               file.c_str(), nullptr);
        _exit(127);
    }
    return s;
}

nbd_handle *connect(int port, const char *name)
{
    nbd_handle *h = nbd_create();
    std::string p = std::to_string(port);
    for (int i = 0; i < 100; i++) {
        nbd_set_export_name(h, name);
        if (nbd_connect_tcp(h, "127.0.0.1", p.c_str()) == 0) {
            return h;
        }
        nbd_close(h);
        h = nbd_create();
        usleep(50000);
    }
    fprintf(stderr, "connect: %s\n", nbd_get_error());
    abort();
}

int retire(void *, int *)
{
    return 1;
}

// Reads with IN_FLIGHT requests outstanding until the iteration's bytes.
void run_reads(benchmark::State &state, nbd_handle *h, uint32_t size, bool random)
{
    std::vector<char> buf(size_t(size) * IN_FLIGHT);
    std::mt19937_64 rng(1);
    int64_t blocks = IMAGE_SIZE / size;
    int64_t next = 0;
    int slot = 0;
    for (auto _ : state) {
        while (nbd_aio_in_flight(h) >= IN_FLIGHT) {
            nbd_poll(h, -1);
        }
        int64_t block = random ? int64_t(rng() % uint64_t(blocks)) : next++ % blocks;
        nbd_completion_callback cb = {.callback = retire, .user_data = nullptr, .free = nullptr};
        if (nbd_aio_pread(h, buf.data() + size_t(slot) * size, size, uint64_t(block) * size, cb,
                          0) < 0) {
            state.SkipWithError(nbd_get_error());
            break;
        }
        slot = (slot + 1) % IN_FLIGHT;
    }
    while (nbd_aio_in_flight(h) > 0) {
        nbd_poll(h, -1);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

template <int Kind> void BM_Read(benchmark::State &state)
{
    // Kind: 0 this server on raw, 1 nbdkit file on the same file, 2 this
    // server on zcow2, 3 on luks.
    Server kit;
    nbd_handle *h;
    if (Kind == 1) {
        kit = nbdkit_file();
        h = connect(kit.port, "");
    } else {
        static constexpr const char *names[] = {"raw", "", "zcow2", "luks"};
        h = connect(our_server(), names[Kind]);
    }
    uint32_t size = uint32_t(state.range(0));
    run_reads(state, h, size, size == 4096);
    nbd_shutdown(h, 0);
    nbd_close(h);
    if (Kind == 1) {
        kill(kit.pid, SIGTERM);
        waitpid(kit.pid, nullptr, 0);
    }
}

BENCHMARK_TEMPLATE(BM_Read, 0)->Name("zyva-raw")->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Read, 1)->Name("nbdkit-file")->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Read, 2)->Name("zyva-zcow2")->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Read, 3)->Name("zyva-luks")->Arg(1 << 20)->UseRealTime();

} // namespace
