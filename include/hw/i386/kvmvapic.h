// The vapic device "kvmvapic" that the first local APIC creates (see
// hw/i386/kvmvapic.cc): it counts the TPR accesses reported to it.
#pragma once

#include "util/osdep.h"

#include "hw/sysbus.h"

struct VAPICROMState {
    SysBusDevice busdev;
    // The TPR accesses reported so far, and the last one's EIP and kind.
    uint64_t reports;
    uint32_t last_ip;
    int last_access;
};
