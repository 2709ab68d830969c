// "cpu-core": the abstract base of devices that stand for one CPU core
// with several hardware threads, for machines that plug CPUs by core.
// Derived types create the thread CPUs.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "hw/zdev-core.h"

#define TYPE_CPU_CORE "cpu-core"

#define CPU_CORE_PROP_CORE_ID "core-id"

struct CPUCore {
    Device parent_obj;

    // "core-id": 0 after instance init; never negative.
    int32_t core_id;
    // "nr-threads": the machine's threads-per-core count after instance
    // init.
    int32_t nr_threads;
};
static_assert(std::is_standard_layout_v<CPUCore> &&
              std::is_trivially_default_constructible_v<CPUCore>);

#define CPU_CORE(obj) OBJECT_CHECK(CPUCore, (obj), TYPE_CPU_CORE)
