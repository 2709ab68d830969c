// This build has no vhost: a DIMM plug never runs out of vhost memory slots.
#include "hw/virtio/virtio.h"

bool vhost_has_free_slot_stub()
{
    return true;
}
