// The destination's postcopy page service over loopback TCP on a 256 MiB
// block: each iteration reads the next never-touched page and is timed
// until the read returns, the page placed.  The fault thread asks on the
// return path; a source thread on the far end of the connection answers
// each request with the page's offset and data; a receiver thread on the
// destination's end reads the answer and places the page.  Beside it, in
// the same run, a 12-byte request and an 8 + 4096-byte reply over the
// same kind of connection from an echoing thread.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/host/uffd-probe.h"
#include "../tests/migration/ram-stream.h"
#include "exec/memory.h"
#include "exec/ramblock.h"
#include "io/channel-socket.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/postcopy-ram.h"
#include "migration/ram.h"
#include "migration/register.h"
#include "migration/savevm-registry.h"
#include "migration/zyva-file-channel.h"
#include "migration/zyva-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace {

constexpr uint64_t BLOCK_SIZE = uint64_t(256) << 20;
constexpr size_t PAGE = RAM_PAGE_SIZE;
constexpr size_t REQUEST = 12;
constexpr size_t REPLY_HEAD = 8;
constexpr size_t REPLY = REPLY_HEAD + PAGE;
// A quarter of the block's pages: every iteration needs a page never
// touched, and a repetition sets up a fresh block.
constexpr int64_t FAULT_ITERATIONS = int64_t(BLOCK_SIZE / PAGE / 4);

uint64_t get_be(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

void put_be(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--, v >>= 8) {
        p[i] = uint8_t(v);
    }
}

// False at end of stream or on an error.
bool read_exact(int fd, uint8_t *buf, size_t n)
{
    for (size_t got = 0; got < n;) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (r <= 0) {
            return false;
        }
        got += size_t(r);
    }
    return true;
}

bool write_all(int fd, const uint8_t *buf, size_t n)
{
    for (size_t done = 0; done < n;) {
        ssize_t r = write(fd, buf + done, n - done);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (r <= 0) {
            return false;
        }
        done += size_t(r);
    }
    return true;
}

// A connected loopback TCP pair, both ends without Nagle's delay; false
// with errno set when the host refuses.
bool tcp_pair(int *near_end, int *far_end)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int cfd = -1;
    int afd = -1;
    if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 && listen(lfd, 1) == 0 &&
        getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
        (cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
        connect(cfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        afd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int saved = errno;
    close(lfd);
    if (afd < 0) {
        if (cfd >= 0) {
            close(cfd);
        }
        errno = saved;
        return false;
    }
    int one = 1;
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(afd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    *near_end = afd;
    *far_end = cfd;
    return true;
}

uint8_t pattern_at(uint64_t offset)
{
    return uint8_t(offset / PAGE * 7 + 1);
}

// The source: a request is a 2-byte type and a 2-byte length, then the
// offset, the length and (for the first) the block's id; the answer is
// the offset and the page.  Ends when the connection does.
void serve_pages(int fd, std::atomic<bool> *bad)
{
    std::vector<uint8_t> reply(REPLY);
    uint8_t head[4];
    uint8_t body[256 + REQUEST];
    while (read_exact(fd, head, sizeof(head))) {
        uint16_t type = uint16_t(get_be(head, 2));
        size_t len = get_be(head + 2, 2);
        if (len < REQUEST || len > sizeof(body) || !read_exact(fd, body, len) ||
            (type != MIG_RP_MSG_REQ_PAGES && type != MIG_RP_MSG_REQ_PAGES_ID) ||
            get_be(body + 8, 4) != PAGE) {
            *bad = true;
            return;
        }
        uint64_t start = get_be(body, 8);
        put_be(reply.data(), start, 8);
        memset(reply.data() + REPLY_HEAD, pattern_at(start), PAGE);
        if (!write_all(fd, reply.data(), reply.size())) {
            return;
        }
    }
}

// The destination's receiver: places each page as it arrives.
void place_pages(int fd, MigrationIncomingState *mis, RAMBlock *rb, std::atomic<bool> *bad)
{
    std::vector<uint8_t> reply(REPLY);
    while (read_exact(fd, reply.data(), reply.size())) {
        uint64_t offset = get_be(reply.data(), 8);
        if (offset >= rb->used_length.load(std::memory_order_relaxed) ||
            postcopy_place_page(mis, rb->host + offset, reply.data() + REPLY_HEAD, rb) != 0) {
            *bad = true;
            return;
        }
    }
}

SaveStateEntry *ram_handler()
{
    static SaveStateEntry *se = [] {
        module_call_init(MODULE_INIT_ZOM);
        migration_object_init();
        register_ram_handler();
        for (SaveStateEntry *e = savevm_state.handlers.first; e; e = e->entry.next) {
            if (!strcmp(e->idstr, "ram")) {
                return e;
            }
        }
        return static_cast<SaveStateEntry *>(nullptr);
    }();
    return se;
}

void BM_PostcopyFaultToPlaced(benchmark::State &state)
{
    if (std::string why = uffd_refusal(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    SaveStateEntry *se = ram_handler();
    MigrationIncomingState *mis = migration_incoming_current();
    postcopy_state_set(POSTCOPY_INCOMING_NONE);

    auto mr = std::make_unique<MemoryRegion>();
    memory_region_init(mr.get(), nullptr, "pc-bench", BLOCK_SIZE);
    RAMBlock *rb = ram_block_alloc_fixed(BLOCK_SIZE, false, mr.get(), &error_abort);
    ram_block_set_idstr(rb, "pc-bench", nullptr);
    auto free_block = [&] {
        ram_block_free(rb);
        BigLockIfNeeded lock;
        object_unparent(OBJECT(mr.get()));
    };

    int dst_fd = -1;
    int src_fd = -1;
    if (!tcp_pair(&dst_fd, &src_fd)) {
        state.SkipWithError((std::string("loopback TCP: ") + strerror(errno)).c_str());
        free_block();
        return;
    }
    int ret = se->ops->load_setup(nullptr, se->opaque);
    ZIOChannel *ioc = ZIO_CHANNEL(zio_channel_socket_new_fd(dst_fd, &error_abort));
    mis->to_src_file = zyva_file_open_channel_output(ioc);
    object_unref(OBJECT(ioc));
    if (ret == 0) {
        ret = postcopy_ram_incoming_init(mis, BLOCK_SIZE / PAGE);
    }
    if (ret == 0) {
        ret = postcopy_ram_enable_notify(mis);
    }

    std::atomic<bool> bad{false};
    std::thread source;
    std::thread receiver;
    if (ret != 0) {
        state.SkipWithError("the page service did not start");
    } else {
        source = std::thread(serve_pages, src_fd, &bad);
        receiver = std::thread(place_pages, dst_fd, mis, rb, &bad);
        uint64_t offset = 0;
        int64_t wrong = 0;
        for (auto _ : state) {
            uint8_t seen = *static_cast<const volatile uint8_t *>(rb->host + offset);
            wrong += seen != pattern_at(offset);
            offset += PAGE;
        }
        if (wrong) {
            state.SkipWithError("a page arrived with the wrong data");
        }
    }

    // The source's end shut: the source thread sees the end, then the
    // receiver does.
    shutdown(src_fd, SHUT_RDWR);
    if (source.joinable()) {
        source.join();
    }
    if (receiver.joinable()) {
        receiver.join();
    }
    if (bad) {
        state.SkipWithError("a request or a placing failed");
    }
    postcopy_ram_incoming_cleanup(mis);
    zyva_file_close(mis->to_src_file);
    mis->to_src_file = nullptr;
    close(src_fd);
    se->ops->load_cleanup(se->opaque);
    free_block();
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PAGE));
}
BENCHMARK(BM_PostcopyFaultToPlaced)->Iterations(FAULT_ITERATIONS)->UseRealTime();

void BM_LoopbackRequestReply4KiBBaseline(benchmark::State &state)
{
    int near_fd = -1;
    int far_fd = -1;
    if (!tcp_pair(&near_fd, &far_fd)) {
        state.SkipWithError((std::string("loopback TCP: ") + strerror(errno)).c_str());
        return;
    }
    std::thread echo([far_fd] {
        std::vector<uint8_t> reply(REPLY, 0x5a);
        uint8_t request[REQUEST];
        while (read_exact(far_fd, request, sizeof(request))) {
            memcpy(reply.data(), request, REPLY_HEAD);
            if (!write_all(far_fd, reply.data(), reply.size())) {
                return;
            }
        }
    });
    std::vector<uint8_t> reply(REPLY);
    uint8_t request[REQUEST] = {};
    for (auto _ : state) {
        if (!write_all(near_fd, request, sizeof(request)) ||
            !read_exact(near_fd, reply.data(), reply.size())) {
            state.SkipWithError("the echoing thread went away");
            break;
        }
    }
    shutdown(near_fd, SHUT_RDWR);
    echo.join();
    close(near_fd);
    close(far_fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PAGE));
}
BENCHMARK(BM_LoopbackRequestReply4KiBBaseline)->UseRealTime();

} // namespace
