// A migration through TLS in-process: the tests' pass-through session
// layer over a socket pair, the outgoing side as client and the incoming
// side as server, and the credential checks of both.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>

#include "crypto/tls-test-session.h"
#include "io/channel-socket.h"
#include "log-capture.h"
#include "machine-run-state.h"
#include "main-loop-pump.h"
#include "migration-object-env.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/transport.h"
#include "take-error.h"
#include "trace/control.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

// Runs both sides of a migration on one thread over a socket pair, with test credentials and test
// session ops in place of a real TLS library. SetUp creates a client and a server credentials
// object; a test selects one by writing its id into the parameters of the current migration, which
// both sides read. The id must therefore be set just before the side that needs it starts, or
// before a direct lookup. That migration object outlives a test, so TearDown resets its id and
// state.
class MigrationTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The comma expression runs both initialisers for their effect and yields true for the
        // static, so they run once per process even when the suite is set up again, as with
        // --gtest_repeat.
        static bool once =
            (zyva_init_main_loop(&error_abort), module_call_init(MODULE_INIT_TRACE), true);
        (void)once;
        tls_test::register_creds();
    }
    void SetUp() override
    {
        // Held through the whole test; TearDown lets it go as its last step.
        zyva_mutex_lock_iothread();
        zcrypto_tls_session_set_ops(&tls_test::ops);
        ASSERT_NE(object_new_with_props(TYPE_TLS_CREDS_TEST, object_get_objects_root(), "tlsc",
                                        &error_abort, "endpoint", "client", nullptr),
                  nullptr);
        ASSERT_NE(object_new_with_props(TYPE_TLS_CREDS_TEST, object_get_objects_root(), "tlss",
                                        &error_abort, "endpoint", "server", nullptr),
                  nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_), 0);
        test_machine_set_running();
    }
    void TearDown() override
    {
        MigrationState *s = migration_get_current();
        set_creds("");
        s->state = MIGRATION_STATUS_NONE;
        user_creatable_del("tlsc", nullptr);
        user_creatable_del("tlss", nullptr);
        zcrypto_tls_session_set_ops(nullptr);
        zyva_mutex_unlock_iothread();
    }

    static void set_creds(const char *id)
    {
        MigrationState *s = migration_get_current();
        // The parameters own their copy of the id. The old one is freed first, so id must not
        // point into it.
        g_free(s->parameters.tls_creds);
        s->parameters.tls_creds = g_strdup(id);
    }
    // Non-blocking: both handshakes wait on this one thread's main loop.
    ZIOChannel *end(int i)
    {
        // The caller gets a reference and drops it once the channel is handed on. The descriptor
        // goes with the channel, so an end is wrapped at most once.
        ZIOChannel *ioc = ZIO_CHANNEL(zio_channel_socket_new_fd(fd_[i], &error_abort));
        zio_channel_set_blocking(ioc, false, &error_abort);
        return ioc;
    }

    int fd_[2] = {-1, -1};
};

TEST_F(MigrationTlsTest, BothEndsCarryTheStreamThroughTls)
{
    MigrationState *s = migration_get_current();
    MigrationIncomingState *mis = migration_incoming_current();
    LogCapture log(LOG_TRACE);
    trace_apply_event_spec("migration_set_*_channel");
    trace_apply_event_spec("migration_tls_*");

    // One process holds both ends: each side resolves the credentials
    // when it wraps its channel.
    set_creds("tlsc");
    migrate_init(s);
    ZIOChannel *out = end(0);
    migration_channel_connect(s, out, "localhost", nullptr);
    object_unref(OBJECT(out));
    set_creds("tlss");
    ZIOChannel *in = end(1);
    migration_channel_process_incoming(in);
    object_unref(OBJECT(in));

    // COMPLETED alone is too early: the outgoing clean-up bottom half and the incoming file are
    // waited for too, so that neither is left when TearDown deletes the credentials.
    EXPECT_TRUE(pump_until([&] {
        return s->state == MIGRATION_STATUS_COMPLETED && !s->cleanup_bh &&
               mis->state == MIGRATION_STATUS_COMPLETED && !mis->from_src_file;
    })) << s->state
        << " " << mis->state;
    trace_apply_event_spec("-migration_*");

    std::string text = log.text();
    for (const char *want :
         {"migration_tls_outgoing_handshake_start hostname=localhost",
          "migration_tls_outgoing_handshake_complete", "migration_tls_incoming_handshake_start",
          "migration_tls_incoming_handshake_complete", "ioctype=zio-channel-tls hostname=(null)",
          "migration_set_incoming_channel ioc="}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    // The loader got its stream from the TLS channel.
    size_t tls_in = text.find("migration_set_incoming_channel");
    ASSERT_NE(tls_in, std::string::npos);
    // A second event is required, for the channel set after the handshake. Starting one past the
    // first match keeps find from returning that match again.
    tls_in = text.find("migration_set_incoming_channel", tls_in + 1);
    ASSERT_NE(tls_in, std::string::npos) << text;
    EXPECT_EQ(text.compare(text.find("ioctype=", tls_in), 24, "ioctype=zio-channel-tls\n"), 0)
        << text;
    // TearDown resets the outgoing state only, so the incoming one is put back here.
    mis->state = MIGRATION_STATUS_NONE;
}

TEST_F(MigrationTlsTest, CredentialRefusals)
{
    MigrationState *s = migration_get_current();
    ASSERT_NE(object_new_with_props("container", object_get_objects_root(), "other", &error_abort,
                                    nullptr),
              nullptr);
    // The cases go from no object, to an object of another type, to credentials for the wrong
    // endpoint in both directions.
    struct Case {
        const char *id;
        CryptoTLSCredsEndpoint endpoint;
        const char *error;
    } cases[] = {
        {"nope", CRYPTO_TLS_CREDS_ENDPOINT_CLIENT, "No TLS credentials with id 'nope'"},
        {"other", CRYPTO_TLS_CREDS_ENDPOINT_CLIENT,
         "Object with id 'other' is not TLS credentials"},
        {"tlss", CRYPTO_TLS_CREDS_ENDPOINT_CLIENT,
         "Expected TLS credentials for a client endpoint"},
        {"tlsc", CRYPTO_TLS_CREDS_ENDPOINT_SERVER,
         "Expected TLS credentials for a server endpoint"},
    };
    for (const Case &c : cases) {
        set_creds(c.id);
        Error *err = nullptr;
        EXPECT_EQ(migration_tls_get_creds(s, c.endpoint, &err), nullptr);
        EXPECT_EQ(take_error(err), c.error);
    }
    // This lookup must succeed, as an error would abort. It returns a reference, which is dropped
    // below.
    set_creds("tlsc");
    ZCryptoTLSCreds *creds =
        migration_tls_get_creds(s, CRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &error_abort);
    ASSERT_NE(creds, nullptr);
    object_unref(OBJECT(creds));

    // A client without a host name to check.
    ZIOChannel *out = end(0);
    Error *err = nullptr;
    // The client credentials are still selected, so the missing host name is the reason left to
    // refuse.
    migration_tls_channel_connect(s, out, nullptr, &err);
    EXPECT_EQ(take_error(err), "No hostname available for TLS");
    object_unref(OBJECT(out));
    close(fd_[1]);
    // TearDown deletes only the two credentials objects, so the test removes this one itself.
    object_unparent(object_resolve_path_component(object_get_objects_root(), "other"));
}

} // namespace
