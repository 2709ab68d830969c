// The DNS resolver: socket addresses to the numeric addresses to use.
#include "util/osdep.h"

#include "io/dns-resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include "util/error.h"
#include "util/sockets.h"
#include "zapi/clone-visitor.h"
#include "zapi-gen/zapi-visit-sockets.h"

// Turns a socket address into a list of numeric addresses, either on the calling thread or on a
// worker thread. Internet addresses go through getaddrinfo and give one entry per result; unix,
// vsock and fd addresses give a single clone. The asynchronous path clones the input into a lookup
// record, runs the same synchronous lookup on it in the worker and makes the record the task's
// result. The completion callback must collect its copies with the result function before it
// returns, because the record is freed right after it.
ZIODNSResolver *zio_dns_resolver_get_instance()
{
    static GOnce once = G_ONCE_INIT;
    auto make = [](gpointer) -> gpointer { return object_new(TYPE_ZIO_DNS_RESOLVER); };
    return ZIO_DNS_RESOLVER(g_once(&once, make, nullptr));
}

// On success the caller owns the array and its entries. The outputs are cleared before the first
// check, so a failure leaves a zero count and a null array, with nothing to free.
static int zio_dns_resolver_lookup_sync_inet(SocketAddress *addr, size_t *naddrs,
                                             SocketAddress ***addrs, Error **errp)
{
    InetSocketAddress *iaddr = &addr->u.inet;
    struct addrinfo ai = {};
    struct addrinfo *res = nullptr;
    Error *err = nullptr;
    char port[33];

    *naddrs = 0;
    *addrs = nullptr;

    // AI_PASSIVE only counts when the host is passed as null: the results are then wildcard
    // addresses fit for binding.
    ai.ai_flags = AI_PASSIVE;
    if (iaddr->has_numeric && iaddr->numeric) {
        ai.ai_flags |= AI_NUMERICHOST;
    }
    ai.ai_family = inet_ai_family_from_address(iaddr, &err);
    // Without a socket type getaddrinfo may list the same address once for each type.
    ai.ai_socktype = SOCK_STREAM;
    if (err) {
        error_propagate(errp, err);
        return -1;
    }

    if (!iaddr->host) {
        error_set_generic(errp, "host not specified");
        return -1;
    }
    // Checked before the resolver, which would wrap a port past 65535.
    if (!inet_port_in_range(iaddr->port, errp)) {
        return -1;
    }
    g_strlcpy(port, iaddr->port ? iaddr->port : "", sizeof(port));

    // A null host was refused above, but an empty one is valid and becomes null here: host "" with
    // port "5900" gives the wildcard addresses on port 5900. If both are empty, getaddrinfo fails.
    int rc = getaddrinfo(iaddr->host[0] ? iaddr->host : nullptr, port[0] ? port : nullptr, &ai,
                         &res);
    if (rc != 0) {
        error_set_generic(errp, "address resolution failed for %s:%s: %s", iaddr->host, port,
                          gai_strerror(rc));
        return -1;
    }

    for (struct addrinfo *e = res; e; e = e->ai_next) {
        (*naddrs)++;
    }
    *addrs = g_new0(SocketAddress *, *naddrs);

    size_t i = 0;
    for (struct addrinfo *e = res; e; e = e->ai_next, i++) {
        char uaddr[65] = "";
        char uport[32] = "";
        getnameinfo(e->ai_addr, e->ai_addrlen, uaddr, sizeof(uaddr), uport, sizeof(uport),
                    NI_NUMERICHOST | NI_NUMERICSERV);

        auto *newaddr = g_new0(SocketAddress, 1);
        newaddr->type = SOCKET_ADDRESS_TYPE_INET;
        InetSocketAddress *n = &newaddr->u.inet;
        n->host = g_strdup(uaddr);
        n->port = g_strdup(uport);
        // The host is now a literal, so looking this entry up again takes the AI_NUMERICHOST path
        // and queries no name server.
        n->has_numeric = true;
        n->numeric = true;
        // getaddrinfo knows nothing of these settings, so they are carried over from the request.
        n->has_to = iaddr->has_to;
        n->to = iaddr->to;
        n->has_ipv4 = iaddr->has_ipv4;
        n->ipv4 = iaddr->ipv4;
        n->has_ipv6 = iaddr->has_ipv6;
        n->ipv6 = iaddr->ipv6;
        (*addrs)[i] = newaddr;
    }
    freeaddrinfo(res);
    return 0;
}

int zio_dns_resolver_lookup_sync(ZIODNSResolver *, SocketAddress *addr, size_t *naddrs,
                                 SocketAddress ***addrs, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return zio_dns_resolver_lookup_sync_inet(addr, naddrs, addrs, errp);
    // Nothing to resolve here. The entry is still a clone, so the caller frees the result the same
    // way for each type.
    case SOCKET_ADDRESS_TYPE_UNIX:
    case SOCKET_ADDRESS_TYPE_VSOCK:
    case SOCKET_ADDRESS_TYPE_FD:
        *naddrs = 1;
        *addrs = g_new0(SocketAddress *, 1);
        (*addrs)[0] = zapi_clone(addr, visit_type_SocketAddress);
        return 0;
    default:
        abort();
    }
}

namespace {
struct ZIODNSResolverLookupData {
    SocketAddress *addr;
    SocketAddress **addrs;
    size_t naddrs;
};
} // namespace

// After a failed lookup the count is zero and the array null, so only the cloned input and the
// record itself are released.
static void zio_dns_resolver_lookup_data_free(gpointer opaque)
{
    auto *data = static_cast<ZIODNSResolverLookupData *>(opaque);
    zapi_free_SocketAddress(data->addr);
    for (size_t i = 0; i < data->naddrs; i++) {
        zapi_free_SocketAddress(data->addrs[i]);
    }
    g_free(data->addrs);
    g_free(data);
}

static void zio_dns_resolver_lookup_worker(ZIOTask *task, void *opaque)
{
    auto *resolver = ZIO_DNS_RESOLVER(zio_task_get_source(task));
    auto *data = static_cast<ZIODNSResolverLookupData *>(opaque);
    Error *err = nullptr;

    zio_dns_resolver_lookup_sync(resolver, data->addr, &data->naddrs, &data->addrs, &err);
    if (err) {
        // The task takes over the error, and its result pointer stays null, which the result
        // function reports as zero addresses.
        zio_task_set_error(task, err);
        return;
    }
    // Freed by the thread's release, after the completion callback.
    zio_task_set_result_pointer(task, opaque, nullptr);
}

void zio_dns_resolver_lookup_async(ZIODNSResolver *resolver, SocketAddress *addr,
                                   ZIOTaskFunc *func, void *opaque, GDestroyNotify notify)
{
    auto *data = g_new0(ZIODNSResolverLookupData, 1);
    // The worker reads this private clone, so the caller may free its own address as soon as this
    // call returns.
    data->addr = zapi_clone(addr, visit_type_SocketAddress);

    ZIOTask *task = zio_task_new(OBJECT(resolver), func, opaque, notify);
    zio_task_run_in_thread(task, zio_dns_resolver_lookup_worker, data,
                           zio_dns_resolver_lookup_data_free, nullptr);
}

void zio_dns_resolver_lookup_result(ZIODNSResolver *, ZIOTask *task, size_t *naddrs,
                                    SocketAddress ***addrs)
{
    auto *data = static_cast<ZIODNSResolverLookupData *>(zio_task_get_result_pointer(task));
    *naddrs = 0;
    *addrs = nullptr;
    if (!data) {
        return;
    }
    *naddrs = data->naddrs;
    *addrs = g_new0(SocketAddress *, data->naddrs);
    for (size_t i = 0; i < data->naddrs; i++) {
        (*addrs)[i] = zapi_clone(data->addrs[i], visit_type_SocketAddress);
    }
}

static const TypeRegistration zio_dns_resolver_info = {
    .name = TYPE_ZIO_DNS_RESOLVER,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ZIODNSResolver),
    .class_size = sizeof(ObjectClass),
};

static void zio_dns_resolver_register_types()
{
    type_register_static(&zio_dns_resolver_info);
}

type_init(zio_dns_resolver_register_types)
