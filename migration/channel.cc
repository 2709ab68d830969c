// The hand-over of a transport's channel to the migration on either side,
// and the TLS wrapping that comes first when tls-creds names credentials.
#include "util/osdep.h"

#include "migration/transport.h"

#include "io/channel-tls.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/zyva-file-channel.h"
#include "migration/zyva-file.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zom/object.h"

#include "trace/trace-migration.h"

namespace {

// The type test ends the loop through the handshake: the finished TLS channel re-enters the same
// hand-over function as the raw one did, and must be used as it is instead of being wrapped again.
// An empty tls_creds counts as unset.
bool tls_wanted(MigrationState *s, ZIOChannel *ioc)
{
    return s->parameters.tls_creds && *s->parameters.tls_creds &&
           !object_dynamic_cast(OBJECT(ioc), TYPE_ZIO_CHANNEL_TLS);
}

void tls_outgoing_handshake(ZIOTask *task, void *opaque)
{
    auto *s = static_cast<MigrationState *>(opaque);
    ZIOChannel *ioc = ZIO_CHANNEL(zio_task_get_source(task));
    Error *err = nullptr;
    if (zio_task_propagate_error(task, &err)) {
        trace_migration_tls_outgoing_handshake_error(error_get_message(err));
    } else {
        trace_migration_tls_outgoing_handshake_complete();
    }
    // Success and failure both go back through the common entry. With err set, that call skips the
    // channel set-up and passes the error to migrate_fd_connect, then frees it, so err must not be
    // touched afterwards. The null hostname only reaches the trace, as the channel is already TLS.
    migration_channel_connect(s, ioc, nullptr, err);
    // migration_tls_channel_connect keeps the TLS channel alive for the handshake and leaves its
    // release to this callback, whatever the outcome.
    object_unref(OBJECT(ioc));
}

void tls_incoming_handshake(ZIOTask *task, void *opaque)
{
    ZIOChannel *ioc = ZIO_CHANNEL(zio_task_get_source(task));
    Error *err = nullptr;
    if (zio_task_propagate_error(task, &err)) {
        trace_migration_tls_incoming_handshake_error(error_get_message(err));
        error_report_err(err);
    } else {
        trace_migration_tls_incoming_handshake_complete();
        // On this second pass tls_wanted is false, so the channel goes straight to
        // migration_ioc_process_incoming. After a failed handshake nothing is handed over.
        migration_channel_process_incoming(ioc);
    }
    object_unref(OBJECT(ioc));
}

} // namespace

// On success the caller owns a reference and must drop it; on failure the result is null and errp
// says which check failed. tls_creds must be set, which tls_wanted has checked on the paths from
// the two hand-over functions.
ZCryptoTLSCreds *migration_tls_get_creds(MigrationState *s, CryptoTLSCredsEndpoint endpoint,
                                         Error **errp)
{
    const char *id = s->parameters.tls_creds;
    Object *obj = object_resolve_path_component(object_get_objects_root(), id);
    if (!obj) {
        error_set_generic(errp, "No TLS credentials with id '%s'", id);
        return nullptr;
    }
    Object *creds = object_dynamic_cast(obj, TYPE_ZCRYPTO_TLS_CREDS);
    if (!creds) {
        error_set_generic(errp, "Object with id '%s' is not TLS credentials", id);
        return nullptr;
    }
    // Credentials are made for one role: an incoming migration asks for SERVER, so an object made
    // for the client end is refused here, before any handshake starts.
    if (ZCRYPTO_TLS_CREDS(creds)->endpoint != endpoint) {
        error_set_generic(errp, "Expected TLS credentials for a %s endpoint",
                          endpoint == CRYPTO_TLS_CREDS_ENDPOINT_SERVER ? "server" : "client");
        return nullptr;
    }
    object_ref(creds);
    return ZCRYPTO_TLS_CREDS(creds);
}

// Returns as soon as the handshake is started. errp covers only the set-up; a later failure
// arrives in tls_outgoing_handshake.
void migration_tls_channel_connect(MigrationState *s, ZIOChannel *ioc, const char *hostname,
                                   Error **errp)
{
    ZCryptoTLSCreds *creds = migration_tls_get_creds(s, CRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
    if (!creds) {
        return;
    }
    // The parameter wins over the transport's name: with hostname "a" and tls_hostname "b", the
    // TLS client is created for "b". It also serves transports that pass no hostname.
    if (s->parameters.tls_hostname && *s->parameters.tls_hostname) {
        hostname = s->parameters.tls_hostname;
    }
    if (!hostname) {
        error_set_generic(errp, "No hostname available for TLS");
        object_unref(OBJECT(creds));
        return;
    }
    ZIOChannelTLS *tioc = zio_channel_tls_new_client(ioc, creds, hostname, errp);
    // The channel holds its own reference on the credentials.
    object_unref(OBJECT(creds));
    if (!tioc) {
        return;
    }
    trace_migration_tls_outgoing_handshake_start(hostname);
    zio_channel_set_name(ZIO_CHANNEL(tioc), "migration-tls-outgoing");
    zio_channel_tls_handshake(tioc, tls_outgoing_handshake, s, nullptr, nullptr);
}

void migration_tls_channel_process_incoming(MigrationState *s, ZIOChannel *ioc, Error **errp)
{
    ZCryptoTLSCreds *creds = migration_tls_get_creds(s, CRYPTO_TLS_CREDS_ENDPOINT_SERVER, errp);
    if (!creds) {
        return;
    }
    ZIOChannelTLS *tioc = zio_channel_tls_new_server(ioc, creds, nullptr, errp);
    object_unref(OBJECT(creds));
    if (!tioc) {
        return;
    }
    trace_migration_tls_incoming_handshake_start();
    zio_channel_set_name(ZIO_CHANNEL(tioc), "migration-tls-incoming");
    // No state is passed along: the callback's success path fetches it again through
    // migration_get_current.
    zio_channel_tls_handshake(tioc, tls_incoming_handshake, nullptr, nullptr, nullptr);
}

// Takes ownership of error. With TLS it runs twice: first for the raw channel, which only starts
// the handshake, then for the TLS channel or the handshake's error.
void migration_channel_connect(MigrationState *s, ZIOChannel *ioc, const char *hostname,
                               Error *error)
{
    trace_migration_set_outgoing_channel(ioc, object_get_type_name(OBJECT(ioc)), hostname, error);
    if (!error) {
        if (tls_wanted(s, ioc)) {
            // Writing into the error parameter lets a failed set-up fall through to
            // migrate_fd_connect, just like an error from the transport.
            migration_tls_channel_connect(s, ioc, hostname, &error);
            if (!error) {
                // The handshake's completion comes back here.
                return;
            }
        } else {
            s->to_dst_file = zyva_file_open_channel_output(ioc);
        }
    }
    // Reached either with to_dst_file opened just above or with an error, never while a handshake
    // is still pending.
    migrate_fd_connect(s, error);
    error_free(error);
}

void migration_channel_process_incoming(ZIOChannel *ioc)
{
    MigrationState *s = migration_get_current();
    trace_migration_set_incoming_channel(ioc, object_get_type_name(OBJECT(ioc)));
    if (!tls_wanted(s, ioc)) {
        migration_ioc_process_incoming(ioc);
        return;
    }
    Error *err = nullptr;
    // Without an error the handshake is under way, and tls_incoming_handshake continues from
    // there.
    migration_tls_channel_process_incoming(s, ioc, &err);
    if (err) {
        error_report_err(err);
    }
}
