// Test support for the channel tests: loopback socket pairs made with the
// plain socket calls, so the peer side is the host's, not ours.
#pragma once

#include "util/osdep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "take-error.h"
#include "util/module.h"

// Registers the object-model types (the channel kinds among them) before
// the first test runs.
class IoTestEnvironment : public testing::Environment {
public:
    void SetUp() override { module_call_init(MODULE_INIT_ZOM); }
};

inline testing::Environment *const io_test_environment =
    testing::AddGlobalTestEnvironment(new IoTestEnvironment);

// A TCP socket listening on 127.0.0.1 at a port the kernel picked.
inline int loopback_listen(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

// A blocking TCP client connected to 127.0.0.1:port.
inline int loopback_connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    return fd;
}

// Both ends of one loopback TCP connection.
struct LoopbackPair {
    int client = -1;
    int server = -1;

    LoopbackPair()
    {
        uint16_t port;
        int lfd = loopback_listen(&port);
        client = loopback_connect(port);
        server = accept(lfd, nullptr, nullptr);
        close(lfd);
    }
};

// The C library is the oracle for the host's error texts.
inline std::string with_strerror(const std::string &msg, int err)
{
    return msg + ": " + strerror(err);
}
