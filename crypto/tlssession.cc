// TLS sessions through one table of operations.  This build's table has no
// TLS library behind it: sessions are never created, so TLS fails closed.
#include "util/osdep.h"

#include "crypto/tlssession.h"
#include "util/error.h"

namespace {

// Forwards each public session call to the table that session_ops points at. The built-in table
// refuses to create a session, so a caller gets null and an error, and its remaining entries give
// fixed answers without touching the session pointer. Another table can be installed with
// zcrypto_tls_session_set_ops; it must fill every entry, as the wrappers call through without
// checking for null.
ZCryptoTLSSession *none_new(ZCryptoTLSCreds *creds, const char *hostname, const char *authzid,
                            CryptoTLSCredsEndpoint endpoint, Error **errp)
{
    error_set_generic(errp, "TLS requires GNUTLS support");
    return nullptr;
}

void none_free(ZCryptoTLSSession *sess) {}

// Serves as check_credentials, handshake and get_key_size alike, since the three share this
// signature and report failure as -1 with an error set.
int none_fail(ZCryptoTLSSession *sess, Error **errp)
{
    error_set_generic(errp, "TLS requires GNUTLS support");
    return -1;
}

void none_set_callbacks(ZCryptoTLSSession *sess, ZCryptoTLSSessionWriteFunc writefunc,
                        ZCryptoTLSSessionReadFunc readfunc, void *opaque)
{
}

ssize_t none_write(ZCryptoTLSSession *sess, const char *buf, size_t len)
{
    // Reads and writes have no Error argument, so the cause travels in errno.
    errno = EIO;
    return -1;
}

ssize_t none_read(ZCryptoTLSSession *sess, char *buf, size_t len)
{
    errno = EIO;
    return -1;
}

int none_status(ZCryptoTLSSession *sess)
{
    return ZCRYPTO_TLS_HANDSHAKE_COMPLETE;
}

char *none_peer_name(ZCryptoTLSSession *sess)
{
    return nullptr;
}

constexpr ZCryptoTLSSessionOps no_tls_ops = {
    .session_new = none_new,
    .session_free = none_free,
    .check_credentials = none_fail,
    .set_callbacks = none_set_callbacks,
    .write = none_write,
    .read = none_read,
    .handshake = none_fail,
    .get_handshake_status = none_status,
    .get_key_size = none_fail,
    .get_peer_name = none_peer_name,
};

// Shared by all sessions and not locked. It is never null, which lets the wrappers use it
// directly.
const ZCryptoTLSSessionOps *session_ops = &no_tls_ops;

} // namespace

void zcrypto_tls_session_set_ops(const ZCryptoTLSSessionOps *ops)
{
    // The pointer is kept, not the table's contents, so the table must outlive its use. Install it
    // before creating sessions: a live session is passed to whichever table is current.
    session_ops = ops ? ops : &no_tls_ops;
}

ZCryptoTLSSession *zcrypto_tls_session_new(ZCryptoTLSCreds *creds, const char *hostname,
                                           const char *authzid, CryptoTLSCredsEndpoint endpoint,
                                           Error **errp)
{
    return session_ops->session_new(creds, hostname, authzid, endpoint, errp);
}

void zcrypto_tls_session_free(ZCryptoTLSSession *sess)
{
    // Null is accepted here, so cleanup code can pass the result of a failed creation.
    if (sess) {
        session_ops->session_free(sess);
    }
}

int zcrypto_tls_session_check_credentials(ZCryptoTLSSession *sess, Error **errp)
{
    return session_ops->check_credentials(sess, errp);
}

void zcrypto_tls_session_set_callbacks(ZCryptoTLSSession *sess,
                                       ZCryptoTLSSessionWriteFunc writefunc,
                                       ZCryptoTLSSessionReadFunc readfunc, void *opaque)
{
    session_ops->set_callbacks(sess, writefunc, readfunc, opaque);
}

ssize_t zcrypto_tls_session_write(ZCryptoTLSSession *sess, const char *buf, size_t len)
{
    return session_ops->write(sess, buf, len);
}

ssize_t zcrypto_tls_session_read(ZCryptoTLSSession *sess, char *buf, size_t len)
{
    return session_ops->read(sess, buf, len);
}

int zcrypto_tls_session_handshake(ZCryptoTLSSession *sess, Error **errp)
{
    return session_ops->handshake(sess, errp);
}

ZCryptoTLSSessionHandshakeStatus zcrypto_tls_session_get_handshake_status(ZCryptoTLSSession *sess)
{
    // The table entry returns a plain int, which is converted to the public enum here.
    return ZCryptoTLSSessionHandshakeStatus(session_ops->get_handshake_status(sess));
}

int zcrypto_tls_session_get_key_size(ZCryptoTLSSession *sess, Error **errp)
{
    return session_ops->get_key_size(sess, errp);
}

char *zcrypto_tls_session_get_peer_name(ZCryptoTLSSession *sess)
{
    return session_ops->get_peer_name(sess);
}
