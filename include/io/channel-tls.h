// "zio-channel-tls": a TLS session over another channel, its master.  The
// session reads and writes ciphertext through the master; this channel
// carries plaintext.  With this build's session layer every creation fails
// ("TLS requires GNUTLS support").
#pragma once

#include "util/osdep.h"

#include "crypto/tlssession.h"
#include "io/channel.h"
#include "io/task.h"

#define TYPE_ZIO_CHANNEL_TLS "zio-channel-tls"
#define ZIO_CHANNEL_TLS(obj) OBJECT_CHECK(ZIOChannelTLS, (obj), TYPE_ZIO_CHANNEL_TLS)

struct ZIOChannelTLS {
    ZIOChannel parent;
    // One reference from creation to finalization.
    ZIOChannel *master;
    ZCryptoTLSSession *session;
};

// Null with errp set when the session cannot be made; the master's
// reference count is then as it was.
ZIOChannelTLS *zio_channel_tls_new_server(ZIOChannel *master, ZCryptoTLSCreds *creds,
                                          const char *aclname, Error **errp);
ZIOChannelTLS *zio_channel_tls_new_client(ZIOChannel *master, ZCryptoTLSCreds *creds,
                                          const char *hostname, Error **errp);
// Runs the handshake in context (null: the default context); func learns
// the outcome through zio_task_propagate_error.
void zio_channel_tls_handshake(ZIOChannelTLS *ioc, ZIOTaskFunc *func, void *opaque,
                               GDestroyNotify destroy, GMainContext *context);
ZCryptoTLSSession *zio_channel_tls_get_session(ZIOChannelTLS *ioc);
