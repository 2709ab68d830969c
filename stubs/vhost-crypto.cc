// No vhost crypto in this build: no client has a kernel-side path,
// starting one fails and the rest are no-ops.
#include "util/osdep.h"

#include "sysemu/cryptodev-vhost.h"

CryptodevBackendVhost *cryptodev_get_vhost(CryptodevBackendClient *, CryptodevBackend *, uint16_t)
{
    return nullptr;
}

int cryptodev_vhost_start(VirtioDevice *, int)
{
    return -1;
}

void cryptodev_vhost_stop(VirtioDevice *, int) {}

void cryptodev_vhost_virtqueue_mask(VirtioDevice *, int, int, bool) {}

bool cryptodev_vhost_virtqueue_pending(VirtioDevice *, int, int)
{
    return false;
}

void cryptodev_vhost_cleanup(CryptodevBackendVhost *) {}

uint64_t cryptodev_vhost_get_max_queues(CryptodevBackendVhost *)
{
    return 0;
}
