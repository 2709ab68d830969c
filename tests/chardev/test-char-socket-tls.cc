// "chardev-socket" with "tls-creds": the credential and endpoint checks,
// bytes both ways over loopback TCP behind the tests' pass-through session
// (server and client), and this build's session layer, which drops every
// client.
#include "util/osdep.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "crypto/tls-test-session.h"
#include "host-backend-test.h"
#include "listening-port.h"
#include "loopback-socket.h"
#include "sysemu/runstate.h"
#include "zom/object-interfaces.h"

namespace {

std::string receive(int fd, size_t n)
{
    std::string got;
    pump_until([&] {
        char buf[4096];
        ssize_t k;
        while ((k = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            got.append(buf, size_t(k));
        }
        return got.size() >= n;
    });
    return got;
}

bool connected(Chardev *chr)
{
    return object_property_get_bool(OBJECT(chr), "connected", &error_abort);
}

class SocketTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_backend_test_init();
        tls_test::register_creds();
        if (!machine_init_done) {
            zyva_run_machine_init_done_notifiers();
        }
        ASSERT_NE(object_new_with_props(TYPE_TLS_CREDS_TEST, object_get_objects_root(), "tlss",
                                        &error_abort, "endpoint", "server", nullptr),
                  nullptr);
        ASSERT_NE(object_new_with_props(TYPE_TLS_CREDS_TEST, object_get_objects_root(), "tlsc",
                                        &error_abort, "endpoint", "client", nullptr),
                  nullptr);
    }
    void TearDown() override
    {
        zcrypto_tls_session_set_ops(nullptr);
        user_creatable_del("tlss", nullptr);
        user_creatable_del("tlsc", nullptr);
    }
};

TEST_F(SocketTls, ServerCarriesBytesAfterTheHandshake)
{
    zcrypto_tls_session_set_ops(&tls_test::ops);
    Chardev *chr =
        host_chardev_new("socket,id=s,host=127.0.0.1,port=0,server=on,wait=off,tls-creds=tlss");
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.attach(chr);
    int client = loopback_connect(listening_port(chr));
    // No data before the handshake is through.
    pump_for(20);
    EXPECT_FALSE(connected(chr));
    ASSERT_EQ(send(client, "C", 1, 0), 1);
    EXPECT_EQ(receive(client, 1), "S");
    ASSERT_TRUE(pump_until([&] { return connected(chr); }));
    ASSERT_EQ(send(client, "hello", 5, 0), 5);
    ASSERT_TRUE(pump_until([&] { return fe.in.size() == 5; }));
    EXPECT_EQ(fe.in, "hello");
    EXPECT_EQ(fe.write_all("world"), 5);
    EXPECT_EQ(receive(client, 5), "world");
    close(client);
    host_chardev_remove(chr);
}

TEST_F(SocketTls, ClientCarriesBytesAfterTheHandshake)
{
    zcrypto_tls_session_set_ops(&tls_test::ops);
    uint16_t port;
    int lfd = loopback_listen(&port);
    Chardev *chr = host_chardev_new("socket,id=c,host=127.0.0.1,port=" + std::to_string(port) +
                                    ",tls-creds=tlsc");
    ASSERT_NE(chr, nullptr);
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(receive(peer, 1), "C");
    ASSERT_EQ(send(peer, "S", 1, 0), 1);
    ASSERT_TRUE(pump_until([&] { return connected(chr); }));
    HostFrontEnd fe;
    fe.attach(chr);
    EXPECT_EQ(fe.write_all("up"), 2);
    EXPECT_EQ(receive(peer, 2), "up");
    ASSERT_EQ(send(peer, "down", 4, 0), 4);
    ASSERT_TRUE(pump_until([&] { return fe.in.size() == 4; }));
    EXPECT_EQ(fe.in, "down");
    close(peer);
    close(lfd);
    host_chardev_remove(chr);
}

TEST_F(SocketTls, CredentialChecks)
{
    ASSERT_NE(object_new_with_props("container", object_get_objects_root(), "other", &error_abort,
                                    nullptr),
              nullptr);
    const struct {
        const char *opts;
        const char *message;
    } cases[] = {
        {"socket,id=s,host=127.0.0.1,port=0,server=on,wait=off,tls-creds=tlsc",
         "Expected TLS credentials for server endpoint"},
        {"socket,id=s,host=127.0.0.1,port=1,tls-creds=tlss",
         "Expected TLS credentials for client endpoint"},
        {"socket,id=s,host=127.0.0.1,port=0,server=on,wait=off,tls-creds=other",
         "Object with id 'other' is not TLS credentials"},
    };
    for (const auto &c : cases) {
        std::string msg;
        EXPECT_EQ(host_chardev_new(c.opts, &msg), nullptr);
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    }
    object_unparent(object_resolve_path_component(object_get_objects_root(), "other"));
}

TEST_F(SocketTls, WithoutATlsLibraryTheClientIsDropped)
{
    Chardev *chr =
        host_chardev_new("socket,id=s,host=127.0.0.1,port=0,server=on,wait=off,tls-creds=tlss");
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.attach(chr);
    int client = loopback_connect(listening_port(chr));
    // The peer sees the end of the stream; the device never opens.
    char c;
    bool closed = pump_until([&] { return recv(client, &c, 1, MSG_DONTWAIT) == 0; });
    EXPECT_TRUE(closed);
    EXPECT_FALSE(connected(chr));
    EXPECT_EQ(fe.count(CHR_EVENT_OPENED), 0);
    close(client);
    host_chardev_remove(chr);
}

} // namespace
