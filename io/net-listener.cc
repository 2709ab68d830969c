// Network listeners: the listening sockets of one address and their accept
// watches.
//
// Each armed accept watch holds a listener reference (dropped when the
// watch goes), so a listener outlives the watches that call into it.
#include "util/osdep.h"

#include "io/net-listener.h"

#include "io/dns-resolver.h"
#include "util/error.h"

// Listens on the addresses that one socket address resolves to and hands accepted connections to a
// client function. Opening tries one socket per resolved address and adds those that succeed.
// Sockets and watches are parallel arrays sharing an index, with a null watch where none is armed.
// Setting a client function arms the sockets already present, and later ones are armed as they are
// added. Waiting for a single client disarms those watches, polls the sockets in a private context
// and then arms them again. Disconnecting closes the sockets but keeps them in the array until
// finalize.
ZIONetListener *zio_net_listener_new()
{
    return ZIO_NET_LISTENER(object_new(TYPE_ZIO_NET_LISTENER));
}

void zio_net_listener_set_name(ZIONetListener *listener, const char *name)
{
    g_free(listener->name);
    listener->name = g_strdup(name);
}

static gboolean zio_net_listener_channel_func(ZIOChannel *ioc, GIOCondition, void *opaque)
{
    auto *listener = ZIO_NET_LISTENER(opaque);
    ZIOChannelSocket *sioc = zio_channel_socket_accept(ZIO_CHANNEL_SOCKET(ioc), nullptr);
    // A failed accept, for instance when the peer has already gone, is dropped without a report;
    // returning TRUE keeps the watch for the next client.
    if (!sioc) {
        return TRUE;
    }
    if (listener->client_func) {
        listener->client_func(listener, sioc, listener->client_opaque);
    }
    // Drops the reference that accept returned. A client function that wants the connection after
    // it returns must take its own.
    object_unref(OBJECT(sioc));
    return TRUE;
}

static void zio_net_listener_unref(gpointer opaque)
{
    object_unref(OBJECT(opaque));
}

static GSource *zio_net_listener_arm(ZIONetListener *listener, ZIOChannelSocket *sioc,
                                     GMainContext *context)
{
    object_ref(OBJECT(listener));
    return zio_channel_add_watch_source(ZIO_CHANNEL(sioc), G_IO_IN,
                                        zio_net_listener_channel_func, listener,
                                        zio_net_listener_unref, context);
}

// Destroying a watch also drops its listener reference, so the caller must hold one of its own for
// the loop to go on reading the listener. The null left in each slot lets this run again without
// harm.
static void zio_net_listener_disarm_all(ZIONetListener *listener)
{
    for (size_t i = 0; i < listener->count; i++) {
        if (listener->watches[i]) {
            g_source_destroy(listener->watches[i]);
            g_source_unref(listener->watches[i]);
            listener->watches[i] = nullptr;
        }
    }
}

// Overwrites the slots without releasing what they held, so the watches must have been disarmed
// first.
static void zio_net_listener_arm_all(ZIONetListener *listener, GMainContext *context)
{
    for (size_t i = 0; i < listener->count; i++) {
        listener->watches[i] = zio_net_listener_arm(listener, listener->sockets[i], context);
    }
}

// Succeeds when at least one resolved address can be listened on. If a name gives an IPv4 and an
// IPv6 address and only the IPv4 one works, the listener gets one socket and the result is 0.
int zio_net_listener_open_sync(ZIONetListener *listener, SocketAddress *addr, Error **errp)
{
    ZIODNSResolver *resolver = zio_dns_resolver_get_instance();
    SocketAddress **resaddrs = nullptr;
    size_t nresaddrs = 0;
    Error *err = nullptr;
    bool success = false;

    if (zio_dns_resolver_lookup_sync(resolver, addr, &nresaddrs, &resaddrs, errp) < 0) {
        return -1;
    }

    for (size_t i = 0; i < nresaddrs; i++) {
        ZIOChannelSocket *sioc = zio_channel_socket_new();
        // Only the first failure is reported.
        if (zio_channel_socket_listen_sync(sioc, resaddrs[i], err ? nullptr : &err) == 0) {
            success = true;
            zio_net_listener_add(listener, sioc);
        }
        zapi_free_SocketAddress(resaddrs[i]);
        // The add took its own reference, so a listening socket lives on in the array, while one
        // that failed to listen goes away here.
        object_unref(OBJECT(sioc));
    }
    g_free(resaddrs);

    if (success) {
        if (err) {
            error_free(err);
        }
        return 0;
    }
    error_propagate(errp, err);
    return -1;
}

void zio_net_listener_add(ZIONetListener *listener, ZIOChannelSocket *sioc)
{
    if (listener->name) {
        char *name = g_strdup_printf("%s-listen", listener->name);
        zio_channel_set_name(ZIO_CHANNEL(sioc), name);
        g_free(name);
    }

    // Both arrays grow together so that one index serves both. The count rises only at the end,
    // which keeps it the index of the new slot until then.
    listener->sockets = g_renew(ZIOChannelSocket *, listener->sockets, listener->count + 1);
    listener->watches = g_renew(GSource *, listener->watches, listener->count + 1);
    listener->sockets[listener->count] = sioc;
    listener->watches[listener->count] = nullptr;
    object_ref(OBJECT(sioc));
    listener->connected = true;

    // A client function set earlier armed only the sockets present at that time, so a newcomer is
    // armed here.
    if (listener->client_func) {
        listener->watches[listener->count] = zio_net_listener_arm(listener, sioc, nullptr);
    }
    listener->count++;
}

// A null func leaves the sockets listening with no watch on them. The release function given with
// the former data runs here, when that data is replaced.
void zio_net_listener_set_client_func_full(ZIONetListener *listener,
                                           ZIONetListenerClientFunc *func, void *data,
                                           GDestroyNotify notify, GMainContext *context)
{
    if (listener->client_release) {
        listener->client_release(listener->client_opaque);
    }
    listener->client_release = notify;
    listener->client_opaque = data;
    listener->client_func = func;

    // Old watches go even when a new function follows, because the new ones may belong to another
    // context.
    zio_net_listener_disarm_all(listener);
    if (listener->client_func) {
        zio_net_listener_arm_all(listener, context);
    }
}

void zio_net_listener_set_client_func(ZIONetListener *listener, ZIONetListenerClientFunc *func,
                                      void *data, GDestroyNotify notify)
{
    zio_net_listener_set_client_func_full(listener, func, data, notify, nullptr);
}

namespace {
struct ZIONetListenerClientWaitData {
    ZIOChannelSocket *sioc;
};
} // namespace

// One iteration of the context can dispatch several ready sockets before the loop looks at the
// result again, so this may run twice in a wait: the first client is kept and the second is
// dropped.
static gboolean zio_net_listener_wait_client_func(ZIOChannel *ioc, GIOCondition, void *opaque)
{
    auto *data = static_cast<ZIONetListenerClientWaitData *>(opaque);
    ZIOChannelSocket *sioc = zio_channel_socket_accept(ZIO_CHANNEL_SOCKET(ioc), nullptr);
    if (!sioc) {
        return TRUE;
    }
    if (data->sioc) {
        // A second client in the same wait: only one is handed out.
        object_unref(OBJECT(sioc));
    } else {
        // The reference from accept moves into the wait data, and from there to the caller of the
        // wait.
        data->sioc = sioc;
    }
    return TRUE;
}

// Only wakes the wait, so that give_up is asked again.
static gboolean zio_net_listener_wait_tick(void *)
{
    return G_SOURCE_CONTINUE;
}

// The wait runs a private context, so that nothing else of the caller's
// runs meanwhile.  A signal only interrupts the context's poll when it
// lands on this thread while it polls: the tick bounds how late a give-up
// that came just before the poll is noticed.
ZIOChannelSocket *zio_net_listener_wait_client(ZIONetListener *listener,
                                               ZIONetListenerGiveUpFunc *give_up)
{
    GMainContext *ctxt = g_main_context_new();
    ZIONetListenerClientWaitData data = {.sioc = nullptr};
    GSource **sources = g_new0(GSource *, listener->count ? listener->count : 1);

    // The standing watches go first, so that the next client is taken by this wait and not by the
    // client function.
    zio_net_listener_disarm_all(listener);

    for (size_t i = 0; i < listener->count; i++) {
        sources[i] = zio_channel_create_watch(ZIO_CHANNEL(listener->sockets[i]), G_IO_IN);
        g_source_set_callback(sources[i],
                              zio_channel_func_to_source(zio_net_listener_wait_client_func),
                              &data, nullptr);
        g_source_attach(sources[i], ctxt);
    }
    GSource *tick = nullptr;
    if (give_up) {
        tick = g_timeout_source_new(ZIO_NET_LISTENER_GIVE_UP_POLL_MS);
        g_source_set_callback(tick, zio_net_listener_wait_tick, nullptr, nullptr);
        g_source_attach(tick, ctxt);
    }

    // The give-up function is asked before each blocking pass, the first included, so a give-up
    // already due returns null without polling at all. Without one, the wait ends only when a
    // client is accepted.
    while (!data.sioc && !(give_up && give_up())) {
        g_main_context_iteration(ctxt, TRUE);
    }

    if (tick) {
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    // The watches point at the wait data on this stack frame, so they must be gone before the
    // function returns.
    for (size_t i = 0; i < listener->count; i++) {
        g_source_destroy(sources[i]);
        g_source_unref(sources[i]);
    }
    g_free(sources);
    g_main_context_unref(ctxt);

    if (listener->client_func) {
        zio_net_listener_arm_all(listener, nullptr);
    }
    // Null after a give-up; otherwise the caller owns the reference to the connection.
    return data.sioc;
}

void zio_net_listener_disconnect(ZIONetListener *listener)
{
    if (!listener->connected) {
        return;
    }
    // Each watch is removed before its channel is closed, so none is left polling a closed socket.
    // The count stays as it is, since finalize still has to drop the socket references.
    for (size_t i = 0; i < listener->count; i++) {
        if (listener->watches[i]) {
            g_source_destroy(listener->watches[i]);
            g_source_unref(listener->watches[i]);
            listener->watches[i] = nullptr;
        }
        zio_channel_close(ZIO_CHANNEL(listener->sockets[i]), nullptr);
    }
    listener->connected = false;
}

bool zio_net_listener_is_connected(ZIONetListener *listener)
{
    return listener->connected;
}

static void zio_net_listener_finalize(Object *obj)
{
    auto *listener = ZIO_NET_LISTENER(obj);

    // An armed watch would hold a listener reference, so none is left at this point; the call
    // matters for closing sockets that are still open.
    zio_net_listener_disconnect(listener);
    for (size_t i = 0; i < listener->count; i++) {
        object_unref(OBJECT(listener->sockets[i]));
    }
    g_free(listener->sockets);
    g_free(listener->watches);
    g_free(listener->name);
}

static const TypeRegistration zio_net_listener_info = {
    .name = TYPE_ZIO_NET_LISTENER,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ZIONetListener),
    .instance_finalize = zio_net_listener_finalize,
    .class_size = sizeof(ObjectClass),
};

static void zio_net_listener_register_types()
{
    type_register_static(&zio_net_listener_info);
}

type_init(zio_net_listener_register_types)
