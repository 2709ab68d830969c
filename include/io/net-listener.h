// Network listeners ("zio-net-listener"): the listening socket channels of
// one configured address (one per resolved address, e.g. IPv4 and IPv6),
// with a new-client callback run from accept watches, or a blocking wait
// for one client.  Main-loop thread only.
#pragma once

#include "io/channel-socket.h"
#include "zom/object.h"

#include "zapi-gen/zapi-types-sockets.h"

#define TYPE_ZIO_NET_LISTENER "zio-net-listener"

struct ZIONetListener;

// (listener, the new connection, opaque).  The channel reference is the
// listener's and is dropped after the call: take one to keep it.
using ZIONetListenerClientFunc = void(ZIONetListener *listener, ZIOChannelSocket *sioc,
                                      void *data);

struct ZIONetListener {
    Object parent;

    // Owned or null; sockets added later are named "NAME-listen".
    char *name;
    // Parallel arrays of `count` entries: the listening channels (one
    // reference each) and their armed accept watches (one source
    // reference each) or null.
    ZIOChannelSocket **sockets;
    GSource **watches;
    size_t count;

    // True from the first added socket until disconnect.
    bool connected;

    ZIONetListenerClientFunc *client_func;
    void *client_opaque;
    GDestroyNotify client_release;
};

#define ZIO_NET_LISTENER(obj) OBJECT_CHECK(ZIONetListener, (obj), TYPE_ZIO_NET_LISTENER)

ZIONetListener *zio_net_listener_new();
void zio_net_listener_set_name(ZIONetListener *listener, const char *name);
// 0 when at least one resolved address listens, else -1 with the first
// failure.
int zio_net_listener_open_sync(ZIONetListener *listener, SocketAddress *addr, Error **errp);
// Adds an already listening channel (takes a reference).
void zio_net_listener_add(ZIONetListener *listener, ZIOChannelSocket *sioc);
// Replaces the callback (releasing the previous opaque with its notify)
// and re-arms the accept watches in `context` (null: default); a null
// func disarms them.
void zio_net_listener_set_client_func_full(ZIONetListener *listener,
                                           ZIONetListenerClientFunc *func, void *data,
                                           GDestroyNotify notify, GMainContext *context);
void zio_net_listener_set_client_func(ZIONetListener *listener, ZIONetListenerClientFunc *func,
                                      void *data, GDestroyNotify notify);
// Asked during a blocking wait whether to stop waiting.
using ZIONetListenerGiveUpFunc = bool();
inline constexpr guint ZIO_NET_LISTENER_GIVE_UP_POLL_MS = 100;

// Blocks until one connection is accepted; the caller owns the returned
// reference.  The client callback is not called for it.  give_up (may be
// null) is asked before the wait, after every wake-up (a signal's too) and
// at least every ZIO_NET_LISTENER_GIVE_UP_POLL_MS; null once it answered
// true.
ZIOChannelSocket *zio_net_listener_wait_client(ZIONetListener *listener,
                                               ZIONetListenerGiveUpFunc *give_up = nullptr);
// Stops accepting and closes the sockets (kept until finalization);
// harmless twice.
void zio_net_listener_disconnect(ZIONetListener *listener);
bool zio_net_listener_is_connected(ZIONetListener *listener);
