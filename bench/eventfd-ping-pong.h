// The floor of a wake-up round trip: an eventfd + ppoll ping-pong between
// the bench's thread and a thread blocked in a wait.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

inline void wait_fd(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    while (ppoll(&pfd, 1, nullptr, nullptr) != 1) {
    }
    uint64_t v;
    (void)!read(fd, &v, sizeof(v));
}

inline void kick_fd(int fd)
{
    uint64_t v = 1;
    (void)!write(fd, &v, sizeof(v));
}

inline void BM_eventfd_ppoll_ping_pong(benchmark::State &state)
{
    int ping = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int pong = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            wait_fd(ping);
            if (stop) {
                break;
            }
            kick_fd(pong);
        }
    });
    for (auto _ : state) {
        kick_fd(ping);
        wait_fd(pong);
    }
    stop = true;
    kick_fd(ping);
    peer.join();
    close(ping);
    close(pong);
}
