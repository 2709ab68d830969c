// The DNS resolver ("zio-dns-resolver"): turns a socket address into the
// concrete addresses to bind or connect to.  One instance, created on first
// use, lives until the program ends.
#pragma once

#include "io/task.h"
#include "zom/object.h"

#include "zapi-gen/zapi-types-sockets.h"

#define TYPE_ZIO_DNS_RESOLVER "zio-dns-resolver"

struct ZIODNSResolver {
    Object parent;
};

#define ZIO_DNS_RESOLVER(obj) OBJECT_CHECK(ZIODNSResolver, (obj), TYPE_ZIO_DNS_RESOLVER)

// Any thread.
ZIODNSResolver *zio_dns_resolver_get_instance();

// 0 with a new array of new records (numeric inet addresses, or one copy
// of a unix, vsock or fd address), or -1 with an error.  The caller frees
// each record and the array (g_free).
int zio_dns_resolver_lookup_sync(ZIODNSResolver *resolver, SocketAddress *addr, size_t *naddrs,
                                 SocketAddress ***addrs, Error **errp);
// Resolves on an "io-task-worker" thread; the task completes in the
// default main context.
void zio_dns_resolver_lookup_async(ZIODNSResolver *resolver, SocketAddress *addr,
                                   ZIOTaskFunc *func, void *opaque, GDestroyNotify notify);
// New copies of a completed lookup's records (0 and null when it failed).
void zio_dns_resolver_lookup_result(ZIODNSResolver *resolver, ZIOTask *task, size_t *naddrs,
                                    SocketAddress ***addrs);
