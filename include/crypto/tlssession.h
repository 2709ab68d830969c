// TLS sessions.  Every call goes through one table of operations; the
// default table is this build's, which has no TLS library behind it:
// creating a session fails with "TLS requires GNUTLS support", so every
// TLS channel fails closed.  Only tests install another table.
#pragma once

#include "util/osdep.h"

#include "crypto/tlscreds.h"

struct Error;
// Defined by whichever session layer is installed.
struct ZCryptoTLSSession;

// The session's ciphertext transport: byte counts, or -1 with errno set
// (EAGAIN when it would block).
typedef ssize_t (*ZCryptoTLSSessionWriteFunc)(const char *buf, size_t len, void *opaque);
typedef ssize_t (*ZCryptoTLSSessionReadFunc)(char *buf, size_t len, void *opaque);

enum ZCryptoTLSSessionHandshakeStatus : int {
    ZCRYPTO_TLS_HANDSHAKE_COMPLETE = 0,
    ZCRYPTO_TLS_HANDSHAKE_SENDING = 1,
    ZCRYPTO_TLS_HANDSHAKE_RECVING = 2,
};

struct ZCryptoTLSSessionOps {
    ZCryptoTLSSession *(*session_new)(ZCryptoTLSCreds *creds, const char *hostname,
                                      const char *authzid, CryptoTLSCredsEndpoint endpoint,
                                      Error **errp);
    void (*session_free)(ZCryptoTLSSession *sess);
    int (*check_credentials)(ZCryptoTLSSession *sess, Error **errp);
    void (*set_callbacks)(ZCryptoTLSSession *sess, ZCryptoTLSSessionWriteFunc writefunc,
                          ZCryptoTLSSessionReadFunc readfunc, void *opaque);
    ssize_t (*write)(ZCryptoTLSSession *sess, const char *buf, size_t len);
    ssize_t (*read)(ZCryptoTLSSession *sess, char *buf, size_t len);
    int (*handshake)(ZCryptoTLSSession *sess, Error **errp);
    int (*get_handshake_status)(ZCryptoTLSSession *sess);
    int (*get_key_size)(ZCryptoTLSSession *sess, Error **errp);
    char *(*get_peer_name)(ZCryptoTLSSession *sess);
};

// The table in force; null restores the build's own.
void zcrypto_tls_session_set_ops(const ZCryptoTLSSessionOps *ops);

ZCryptoTLSSession *zcrypto_tls_session_new(ZCryptoTLSCreds *creds, const char *hostname,
                                           const char *authzid, CryptoTLSCredsEndpoint endpoint,
                                           Error **errp);
// Null is ignored.
void zcrypto_tls_session_free(ZCryptoTLSSession *sess);
int zcrypto_tls_session_check_credentials(ZCryptoTLSSession *sess, Error **errp);
void zcrypto_tls_session_set_callbacks(ZCryptoTLSSession *sess,
                                       ZCryptoTLSSessionWriteFunc writefunc,
                                       ZCryptoTLSSessionReadFunc readfunc, void *opaque);
// Plaintext; -1 with errno set on failure (EAGAIN: would block).
ssize_t zcrypto_tls_session_write(ZCryptoTLSSession *sess, const char *buf, size_t len);
ssize_t zcrypto_tls_session_read(ZCryptoTLSSession *sess, char *buf, size_t len);
// One handshake step; 0 or -1.
int zcrypto_tls_session_handshake(ZCryptoTLSSession *sess, Error **errp);
ZCryptoTLSSessionHandshakeStatus zcrypto_tls_session_get_handshake_status(ZCryptoTLSSession *sess);
int zcrypto_tls_session_get_key_size(ZCryptoTLSSession *sess, Error **errp);
// A new text, or null.
char *zcrypto_tls_session_get_peer_name(ZCryptoTLSSession *sess);
