// The kernel header's split-ring rule and layout (kernel-ring.c).
#pragma once

extern "C" {
int kernel_vring_need_event(unsigned short event, unsigned short new_idx, unsigned short old);
unsigned long kernel_vring_size(unsigned int num, unsigned long align);
unsigned long kernel_vring_used_offset(unsigned int num, unsigned long align);
}
