/* The kernel's split-ring header compiles only as C: its event-index rule
   and ring layout reach the C++ tests through these functions. */
#include <linux/virtio_ring.h>
#include <stddef.h>

int kernel_vring_need_event(unsigned short event, unsigned short new_idx, unsigned short old)
{
    return vring_need_event(event, new_idx, old);
}

/* The byte size of a legacy ring of num entries at the given alignment. */
unsigned long kernel_vring_size(unsigned int num, unsigned long align)
{
    return vring_size(num, align);
}

unsigned long kernel_vring_used_offset(unsigned int num, unsigned long align)
{
    struct vring vr;
    vring_init(&vr, num, (void *)0, align);
    return (unsigned long)((char *)vr.used - (char *)vr.desc);
}

/* Indexed as enum KernelRingValue of kernel-ring.h. */
unsigned kernel_ring_value(int which)
{
    static const unsigned values[] = {
        VRING_DESC_F_NEXT,       VRING_DESC_F_WRITE,          VRING_DESC_F_INDIRECT,
        VRING_AVAIL_F_NO_INTERRUPT, VRING_USED_F_NO_NOTIFY,   VIRTIO_RING_F_INDIRECT_DESC,
        VIRTIO_RING_F_EVENT_IDX, sizeof(struct vring_desc),   sizeof(struct vring_used_elem),
    };
    return values[which];
}
