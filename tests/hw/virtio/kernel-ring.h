// The kernel header's split-ring rule and layout (kernel-ring.c).
#pragma once

// Lets C++ tests read the kernel's split-ring constants and sizes through C functions; the
// enumerators index the table in kernel-ring.c, so both must keep one order and
// kernel_ring_value() takes only these.
enum KernelRingValue {
    KERNEL_DESC_F_NEXT,
    KERNEL_DESC_F_WRITE,
    KERNEL_DESC_F_INDIRECT,
    KERNEL_AVAIL_F_NO_INTERRUPT,
    KERNEL_USED_F_NO_NOTIFY,
    KERNEL_F_INDIRECT_DESC,
    KERNEL_F_EVENT_IDX,
    KERNEL_DESC_SIZE,
    KERNEL_USED_ELEM_SIZE,
};

extern "C" {
unsigned kernel_ring_value(int which);
int kernel_vring_need_event(unsigned short event, unsigned short new_idx, unsigned short old);
unsigned long kernel_vring_size(unsigned int num, unsigned long align);
unsigned long kernel_vring_used_offset(unsigned int num, unsigned long align);
}
