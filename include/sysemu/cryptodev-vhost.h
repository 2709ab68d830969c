// The kernel-side (vhost) path of a crypto back-end client.  No back-end of
// this build has one (stubs/vhost-crypto.cc): the lookup finds none, so
// the virtio crypto device always runs requests itself.
#pragma once

#include "sysemu/cryptodev.h"

struct VirtioDevice;
struct CryptodevBackendVhost;

// The client's path for queue; null when it has none.
CryptodevBackendVhost *cryptodev_get_vhost(CryptodevBackendClient *cc, CryptodevBackend *b,
                                           uint16_t queue);
// 0 when the paths of the device's first total_queues queues run; -1 here.
int cryptodev_vhost_start(VirtioDevice *dev, int total_queues);
void cryptodev_vhost_stop(VirtioDevice *dev, int total_queues);
void cryptodev_vhost_virtqueue_mask(VirtioDevice *dev, int queue, int idx, bool mask);
bool cryptodev_vhost_virtqueue_pending(VirtioDevice *dev, int queue, int idx);
void cryptodev_vhost_cleanup(CryptodevBackendVhost *crypto);
uint64_t cryptodev_vhost_get_max_queues(CryptodevBackendVhost *crypto);
