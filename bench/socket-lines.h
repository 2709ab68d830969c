// Line-at-a-time client ends of a socket served by this thread's main loop,
// for the monitor benchmarks (include in one file of a bench program).
#pragma once

#include "util/osdep.h"

#include <sys/socket.h>

#include <string>

#include "util/main-loop.h"

namespace socket_lines {

// Reads what is there into *got without blocking.
inline void drain(int fd, std::string *got)
{
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        got->append(buf, size_t(n));
    }
}

// Main-loop passes until the client has a whole line; the line.
inline std::string next_line(int fd, std::string *pending)
{
    for (;;) {
        drain(fd, pending);
        size_t nl = pending->find('\n');
        if (nl != std::string::npos) {
            std::string line = pending->substr(0, nl + 1);
            pending->erase(0, nl + 1);
            return line;
        }
        main_loop_wait(false);
    }
}

// A benchmark cannot go on without its request: a short send ends the run.
inline void send_all(int fd, const std::string &text)
{
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
        abort();
    }
}

} // namespace socket_lines
