// Test support for the channel tests: loopback socket pairs made with the
// plain socket calls, so the peer side is the host's, not ours; internet
// address records; the host's error texts.
#pragma once

#include "util/osdep.h"

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "io/channel-socket.h"
#include "loopback-socket.h"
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

// A new internet address record of host and port.
inline SocketAddress *inet_address(const char *host, const char *port)
{
    auto *addr = g_new0(SocketAddress, 1);
    addr->type = SOCKET_ADDRESS_TYPE_INET;
    addr->u.inet.host = g_strdup(host);
    addr->u.inet.port = g_strdup(port);
    return addr;
}

// The port of a socket channel's IPv4 local address.
inline uint16_t local_port(ZIOChannelSocket *sioc)
{
    return ntohs(reinterpret_cast<sockaddr_in *>(&sioc->local_addr)->sin_port);
}

// Runs ctx (null: the default context) until pred holds, doing all that is
// ready and then sleeping a millisecond between passes; pred's answer after
// about five seconds at the most.
inline bool run_context_until(GMainContext *ctx, const std::function<bool()> &pred)
{
    for (int i = 0; i < 5000 && !pred(); i++) {
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        if (!pred()) {
            g_usleep(1000);
        }
    }
    return pred();
}

// The C library is the oracle for the host's error texts.
inline std::string with_strerror(const std::string &msg, int err)
{
    return msg + ": " + strerror(err);
}
