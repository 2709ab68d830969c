// The built-in NBD server's listener and the commands that manage its
// exports (nbd-server-start, -add, -remove, -stop), from both monitors.
#include "util/osdep.h"

#include <cstring>

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/nbd.h"
#include "crypto/tlscreds.h"
#include "io/channel-socket.h"
#include "io/channel.h"
#include "io/net-listener.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/sockets.h"
#include "zapi-gen/zapi-commands-block.h"
#include "zapi-gen/zapi-types-sockets.h"
#include "zobject/zdict.h"
#include "zom/object.h"

namespace {

// Owns one reference to the listener and, when TLS is on, one to the credentials. Null credentials
// mean a server without TLS.
struct NbdServer {
    ZIONetListener *listener = nullptr;
    ZCryptoTLSCreds *tlscreds = nullptr;
};

// Null while no server runs. It is set only after a start has passed every check, so a failed
// start leaves it null.
NbdServer *nbd_server;

// Close callback that nbd_accept gives to each new client; it drops the client's reference, as no
// list of clients is kept here.
void nbd_server_client_closed(NbdClient *client, bool)
{
    nbd_client_put(client);
}

// Runs for each accepted connection. It reads the global server for the credentials, so the global
// must be set before this is installed as the listener's callback.
void nbd_accept(ZIONetListener *, ZIOChannelSocket *cioc, void *)
{
    zio_channel_set_name(ZIO_CHANNEL(cioc), "nbd-server");
    nbd_client_new(nullptr, cioc, nbd_server->tlscreds, nullptr, nbd_server_client_closed);
}

// Serves both a normal stop and the rollback of a half-finished start, so null and a server
// without credentials are accepted. It does not clear the global pointer; the caller does that.
void nbd_server_destroy(NbdServer *server)
{
    if (!server) {
        return;
    }
    // Disconnected explicitly, because dropping our reference alone would not close the sockets if
    // something else still held the listener.
    zio_net_listener_disconnect(server->listener);
    object_unref(OBJECT(server->listener));
    if (server->tlscreds) {
        object_unref(OBJECT(server->tlscreds));
    }
    delete server;
}

// Finds a user-created object by id and checks that it is TLS credentials for the server side.
// Each failure sets its own error and returns null.
ZCryptoTLSCreds *nbd_get_tls_creds(const char *id, Error **errp)
{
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
    if (ZCRYPTO_TLS_CREDS(creds)->endpoint != CRYPTO_TLS_CREDS_ENDPOINT_SERVER) {
        error_set_generic(errp, "Expecting TLS credentials with a server endpoint");
        return nullptr;
    }
    // The caller gets its own reference, so the credentials outlive a removal of the object while
    // the server runs. nbd_server_destroy gives it back.
    object_ref(creds);
    return ZCRYPTO_TLS_CREDS(creds);
}

} // namespace

// Opens the listener, checks the TLS settings, and only then publishes the server and starts to
// accept clients. On any error the partly built server is destroyed and the caller sees only errp.
void nbd_server_start(SocketAddress *addr, const char *tls_creds, Error **errp)
{
    if (nbd_server) {
        error_set_generic(errp, "NBD server already running");
        return;
    }
    auto *server = new NbdServer;
    server->listener = zio_net_listener_new();
    zio_net_listener_set_name(server->listener, "nbd-listener");
    if (zio_net_listener_open_sync(server->listener, addr, errp) < 0) {
        nbd_server_destroy(server);
        return;
    }
    // The credentials are already stored in server when the address type is tested, so
    // nbd_server_destroy releases them too if the type is wrong.
    if (tls_creds) {
        server->tlscreds = nbd_get_tls_creds(tls_creds, errp);
        if (!server->tlscreds) {
            nbd_server_destroy(server);
            return;
        }
        if (addr->type != SOCKET_ADDRESS_TYPE_INET) {
            error_set_generic(errp, "TLS is only supported with IPv4/IPv6");
            nbd_server_destroy(server);
            return;
        }
    }
    // Comes before the callback is installed, since nbd_accept dereferences nbd_server.
    nbd_server = server;
    zio_net_listener_set_client_func(server->listener, nbd_accept, nullptr, nullptr);
}

// Gives the port of the first listening socket. The result is -1 if there is no server, no socket
// or no local address, or if the address is not an inet one.
int nbd_server_port()
{
    if (!nbd_server || !nbd_server->listener->count) {
        return -1;
    }
    SocketAddress *addr =
        zio_channel_socket_get_local_address(nbd_server->listener->sockets[0], nullptr);
    if (!addr) {
        return -1;
    }
    int port = addr->type == SOCKET_ADDRESS_TYPE_INET ? atoi(addr->u.inet.port) : -1;
    zapi_free_SocketAddress(addr);
    return port;
}

// Converts the address to the flat form that nbd_server_start takes. The copy is freed on success
// and on failure alike.
void zmp_nbd_server_start(SocketAddressLegacy *addr, bool has_tls_creds, const char *tls_creds,
                          Error **errp)
{
    SocketAddress *flat = socket_address_flatten(addr);
    nbd_server_start(flat, has_tls_creds ? tls_creds : nullptr, errp);
    zapi_free_SocketAddress(flat);
}

// Exports a device or node, under its own name unless another is given. Names must be unique among
// the exports.
void zmp_nbd_server_add(const char *device, bool has_name, const char *name, bool has_writable,
                        bool writable, Error **errp)
{
    if (!nbd_server) {
        error_set_generic(errp, "NBD server not running");
        return;
    }
    if (!has_name) {
        name = device;
    }
    if (nbd_export_find(name)) {
        error_set_generic(errp, "NBD server already has export named '%s'", name);
        return;
    }
    // May be null, because device can also name a node that has no backend.
    BlockBackend *on_eject_blk = blk_by_name(device);
    BlockNode *bs = bdrv_lookup_bs(device, device, errp);
    if (!bs) {
        return;
    }
    if (!has_writable) {
        writable = false;
    }
    // Asking for a writable export of a read-only node is no error; the export is just made
    // read-only.
    if (bdrv_is_read_only(bs)) {
        writable = false;
    }
    NbdExport *exp = nbd_export_new(bs, 0, -1, writable ? 0 : NBD_FLAG_READ_ONLY, nullptr, false,
                                    on_eject_blk, errp);
    if (!exp) {
        return;
    }
    // Naming the export is what lets nbd_export_find return it later. The put then gives back the
    // reference held since nbd_export_new, so this function keeps none.
    nbd_export_set_name(exp, name);
    nbd_export_put(exp);
}

void zmp_nbd_server_remove(const char *name, bool has_mode, NbdServerRemoveMode mode, Error **errp)
{
    if (!nbd_server) {
        error_set_generic(errp, "NBD server not running");
        return;
    }
    NbdExport *exp = nbd_export_find(name);
    if (!exp) {
        error_set_generic(errp, "Export '%s' is not found", name);
        return;
    }
    if (!has_mode) {
        mode = NBD_SERVER_REMOVE_MODE_SAFE;
    }
    // The cast goes through int, so the two enumerations must keep the same values in step.
    nbd_export_remove(exp, NbdExportRemoveMode(int(mode)), errp);
}

// Closes the exports before the listener goes, then clears the global so that a new start is
// possible. With no server running it does no harm, and it never sets an error, so null may be
// passed.
void zmp_nbd_server_stop(Error **)
{
    nbd_export_close_all();
    nbd_server_destroy(nbd_server);
    nbd_server = nullptr;
}

namespace {

// nbd_server_start [-a] [-w] host:port: with -a every drive with a
// medium is exported under its own name.
void hmp_nbd_server_start(Monitor *, const ZDict *args)
{
    const char *uri = zdict_get_str(args, "uri");
    bool all = zdict_get_try_bool(args, "all", false);
    bool writable = zdict_get_try_bool(args, "writable", false);
    Error *local_err = nullptr;

    if (writable && !all) {
        error_report("-w only valid together with -a");
        return;
    }
    SocketAddress *addr = socket_parse(uri, &local_err);
    if (!addr) {
        error_report_err(local_err);
        return;
    }
    nbd_server_start(addr, nullptr, &local_err);
    zapi_free_SocketAddress(addr);
    if (local_err) {
        error_report_err(local_err);
        return;
    }
    if (!all) {
        return;
    }
    // All or nothing: if one drive cannot be exported, the whole server is stopped, which also
    // closes the exports added before it. Drives without a medium are skipped rather than counted
    // as failures.
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        if (!blk_is_inserted(blk)) {
            continue;
        }
        zmp_nbd_server_add(blk_name(blk), false, nullptr, true, writable, &local_err);
        if (local_err) {
            error_report_err(local_err);
            zmp_nbd_server_stop(nullptr);
            return;
        }
    }
}

// A missing name is passed on as has_name false, so the export takes the device's name.
void hmp_nbd_server_add(Monitor *, const ZDict *args)
{
    const char *device = zdict_get_str(args, "device");
    const char *name = zdict_get_try_str(args, "name");
    bool writable = zdict_get_try_bool(args, "writable", false);
    Error *local_err = nullptr;
    zmp_nbd_server_add(device, name != nullptr, name, true, writable, &local_err);
    if (local_err) {
        error_report_err(local_err);
    }
}

// Without the force flag the safe mode is named explicitly, which matches the command's own
// default.
void hmp_nbd_server_remove(Monitor *, const ZDict *args)
{
    const char *name = zdict_get_str(args, "name");
    bool force = zdict_get_try_bool(args, "force", false);
    Error *local_err = nullptr;
    zmp_nbd_server_remove(
        name, true, force ? NBD_SERVER_REMOVE_MODE_HARD : NBD_SERVER_REMOVE_MODE_SAFE, &local_err);
    if (local_err) {
        error_report_err(local_err);
    }
}

void hmp_nbd_server_stop(Monitor *, const ZDict *)
{
    zmp_nbd_server_stop(nullptr);
}

// The row of nulls closes the table and must stay last.
const HmpCommand nbd_hmp_rows[] = {
    {"nbd_server_start", nullptr, nullptr, nullptr, hmp_nbd_server_start},
    {"nbd_server_add", nullptr, nullptr, nullptr, hmp_nbd_server_add},
    {"nbd_server_remove", nullptr, nullptr, nullptr, hmp_nbd_server_remove},
    {"nbd_server_stop", nullptr, nullptr, nullptr, hmp_nbd_server_stop},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The comma expression registers the rows while static objects are initialised, before main runs;
// the constant exists only to give that call a place.
[[maybe_unused]] const bool hmp_rows_registered = (hmp_register_commands(nbd_hmp_rows), true);

} // namespace
