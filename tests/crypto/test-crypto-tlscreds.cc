// TLS credentials fail closed: neither credential type can be created, the
// abstract base is refused, and this build's session layer makes no
// session.
#include "util/osdep.h"

#include "crypto/tlscreds.h"
#include "crypto/tlssession.h"
#include "take-error.h"
#include "zom/object-interfaces.h"
#include "zom/zom-test.h"

#include <gtest/gtest.h>

namespace {

// Drives the credential types through the object system and calls the session functions directly
// with null handles. The fixture runs its setup before each test and the user-creatable cleanup
// after it, so a test needs no set-up of its own. Calls that report through err are followed by
// take_error(), which yields the message to check.
class CryptoTlsCredsTest : public ::testing::Test {
protected:
    void SetUp() override { zom_test_init(); }
    void TearDown() override { user_creatable_cleanup(); }
};

TEST_F(CryptoTlsCredsTest, CredentialObjectsCannotBeCreated)
{
    for (const char *type : {TYPE_ZCRYPTO_TLS_CREDS_ANON, TYPE_ZCRYPTO_TLS_CREDS_X509}) {
        Error *err = nullptr;
        // The properties go in with the creation call, so the error expected below must win over a
        // complaint about them.
        EXPECT_EQ(object_new_with_props(type, object_get_objects_root(), "t0", &err, "endpoint",
                                        "server", "dir", "/tmp", "verify-peer", "off", nullptr),
                  nullptr);
        EXPECT_EQ(take_error(err), "TLS credentials support requires GNUTLS") << type;
        // The failed object must not stay under the root; the second type is tried with the same
        // name.
        EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "t0"), nullptr);
    }
}

TEST_F(CryptoTlsCredsTest, PropertiesParseBeforeTheLoadFails)
{
    // Plain object_new() yields an instance to inspect, so the defaults and the property setters
    // are tested without the load error.
    Object *obj = object_new(TYPE_ZCRYPTO_TLS_CREDS_X509);
    auto *creds = ZCRYPTO_TLS_CREDS(obj);
    EXPECT_TRUE(creds->verify_peer);
    EXPECT_EQ(creds->endpoint, CRYPTO_TLS_CREDS_ENDPOINT_CLIENT);
    EXPECT_TRUE(object_property_get_bool(obj, "sanity-check", &error_abort));
    EXPECT_FALSE(object_property_get_bool(obj, "loaded", &error_abort));
    Error *err = nullptr;
    // A value outside the endpoint enum must be refused with an error. The valid values that
    // follow use error_abort, since no failure is expected there.
    EXPECT_EQ(object_set_props(obj, &err, "endpoint", "nowhere", nullptr), -1);
    EXPECT_FALSE(take_error(err).empty());
    object_set_props(obj, &error_abort, "endpoint", "server", "priority", "NORMAL", nullptr);
    EXPECT_EQ(creds->endpoint, CRYPTO_TLS_CREDS_ENDPOINT_SERVER);
    EXPECT_STREQ(creds->priority, "NORMAL");
    object_unref(obj);
}

TEST_F(CryptoTlsCredsTest, AbstractBaseIsRefused)
{
    Error *err = nullptr;
    EXPECT_EQ(object_new_with_props(TYPE_ZCRYPTO_TLS_CREDS, object_get_objects_root(), "t0", &err,
                                    nullptr),
              nullptr);
    EXPECT_FALSE(take_error(err).empty());
}

TEST_F(CryptoTlsCredsTest, SessionsAreNeverMade)
{
    Error *err = nullptr;
    EXPECT_EQ(
        zcrypto_tls_session_new(nullptr, nullptr, nullptr, CRYPTO_TLS_CREDS_ENDPOINT_SERVER, &err),
        nullptr);
    EXPECT_EQ(take_error(err), "TLS requires GNUTLS support");
    EXPECT_EQ(zcrypto_tls_session_handshake(nullptr, &err), -1);
    EXPECT_EQ(take_error(err), "TLS requires GNUTLS support");
    // Cleared first, so that the EIO seen below can only come from this read.
    errno = 0;
    EXPECT_EQ(zcrypto_tls_session_read(nullptr, nullptr, 0), -1);
    EXPECT_EQ(errno, EIO);
    // With no session the status reads as complete, although the handshake call itself fails.
    EXPECT_EQ(zcrypto_tls_session_get_handshake_status(nullptr), ZCRYPTO_TLS_HANDSHAKE_COMPLETE);
    EXPECT_EQ(zcrypto_tls_session_get_peer_name(nullptr), nullptr);
    zcrypto_tls_session_free(nullptr);
}

} // namespace
