// Host memory back-ends: user-created objects ("-object memory-backend-ram,
// id=m0,size=1G") that each own one block of host memory as a RAM region,
// for a NUMA node or a memory device to map into the guest.
//
// The abstract type holds the size and the memory policies as properties
// and allocates through its kind's alloc hook when the object is completed;
// the region counts as allocated once its size is non-zero.  Main thread
// only, with the big lock held.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "exec/memory.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zom/object.h"

struct Error;

#define TYPE_MEMORY_BACKEND "memory-backend"
#define TYPE_MEMORY_BACKEND_RAM "memory-backend-ram"

// Host NUMA node numbers run from 0 to this - 1.
inline constexpr int MAX_HOST_NODES = 128;

struct HostMemoryBackend {
    Object parent_obj;

    char *id; // owned, or null
    uint64_t size;
    bool merge;
    bool dump;
    bool prealloc;
    // A consumer has mapped the region into the guest.
    bool is_mapped;
    // Allocate memory that other processes can map too.
    bool share;
    // One bit per host node; never set while binding is unsupported.
    uint64_t host_nodes[MAX_HOST_NODES / 64];
    HostMemPolicy policy;

    MemoryRegion mr;
};

struct HostMemoryBackendClass {
    ObjectClass parent_class;
    // Initialises the backend's region; null for a kind that allocates
    // nothing.
    void (*alloc)(HostMemoryBackend *backend, Error **errp);
};

static_assert(std::is_standard_layout_v<HostMemoryBackendClass> &&
              std::is_trivially_copyable_v<HostMemoryBackendClass>);

#define MEMORY_BACKEND(obj) OBJECT_CHECK(HostMemoryBackend, (obj), TYPE_MEMORY_BACKEND)
#define MEMORY_BACKEND_CLASS(klass) \
    OBJECT_CLASS_CHECK(HostMemoryBackendClass, (klass), TYPE_MEMORY_BACKEND)
#define MEMORY_BACKEND_GET_CLASS(obj) \
    OBJECT_GET_CLASS(HostMemoryBackendClass, (obj), TYPE_MEMORY_BACKEND)

// The region once allocated, else null.
MemoryRegion *host_memory_backend_get_region(HostMemoryBackend *backend);
// Whether the region has been allocated (its size is non-zero).
bool host_memory_backend_mr_inited(HostMemoryBackend *backend);
// Set by a consumer when it maps the region, cleared when it lets it go; a
// mapped backend cannot be deleted.
void host_memory_backend_set_mapped(HostMemoryBackend *backend, bool mapped);
bool host_memory_backend_is_mapped(HostMemoryBackend *backend);
