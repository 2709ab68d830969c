// What the net delivery benchmarks share (include in one file of a bench
// program): the 1514-byte test frame, a sink client that keeps the last
// frame it took, clients that take all and keep nothing, and the process
// set-up with the machine running.
#pragma once

#include "util/osdep.h"

#include <cstring>
#include <vector>

#include "net/net.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace net_bench {

inline constexpr size_t kFrame = 1514;
inline constexpr int kBurst = 32;

struct Sink {
    NetClientState nc;
    uint8_t last[kFrame];
    uint64_t frames;
};

inline ssize_t sink_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    auto *s = reinterpret_cast<Sink *>(nc);
    memcpy(s->last, buf, MIN(size, sizeof(s->last)));
    s->frames++;
    return size;
}

// A back-end and a NIC that take every frame and keep none.
inline ssize_t take_all(NetClientState *, const uint8_t *, size_t size)
{
    return size;
}

inline const NetClientInfo take_all_backend_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NetClientState),
    .receive = take_all,
};

inline const NetClientInfo take_all_nic_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = take_all,
};

// A broadcast frame of a local experimental EtherType.
inline std::vector<uint8_t> frame()
{
    std::vector<uint8_t> f(kFrame);
    memset(f.data(), 0xff, 6);
    const uint8_t src[6] = {0x02, 0, 0, 0, 0, 1};
    memcpy(f.data() + 6, src, 6);
    f[12] = 0x88;
    f[13] = 0xb5;
    for (size_t i = 14; i < kFrame; i++) {
        f[i] = uint8_t(i);
    }
    return f;
}

inline void init_process()
{
    static bool done;
    if (!done) {
        module_call_init(MODULE_INIT_ZOM);
        zyva_init_main_loop(&error_abort);
        zyva_mutex_lock_iothread();
        runstate_set(RUN_STATE_RUNNING);
        done = true;
    }
}

} // namespace net_bench
