// "loader": puts a value or an image file into guest memory, or sets a
// CPU's program counter, at every machine reset.  Any machine may have
// any number of them (-device loader,...).
//
// An image file is loaded raw at "addr": ELF and U-Boot images are not
// recognised, so "force-raw" changes nothing for a file.
#pragma once

#include "util/osdep.h"

#include "hw/zdev-core.h"

struct CPUState;

#define TYPE_GENERIC_LOADER "loader"

// "cpu-num" when none was given.
inline constexpr uint32_t GENERIC_LOADER_NO_CPU = UINT32_MAX;

struct GenericLoaderState {
    Device parent_obj;

    // The vCPU whose address space is used and whose program counter is
    // set; null without vCPUs.
    CPUState *cpu;

    uint64_t addr;
    // The value, in its stored byte order once realized.
    uint64_t data;
    uint8_t data_len;
    uint32_t cpu_num;

    char *file;

    bool force_raw;
    bool data_be;
    bool set_pc;
};

#define GENERIC_LOADER(obj) OBJECT_CHECK(GenericLoaderState, (obj), TYPE_GENERIC_LOADER)
