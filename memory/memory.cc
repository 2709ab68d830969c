// Memory regions: the region record and its object type, the generic
// initialisers, the tree operations and the transaction counter.
#include "util/osdep.h"

#include "exec/memory.h"
#include <atomic>

#include "memory-internal.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/visitor.h"

unsigned memory_region_transaction_depth;
bool memory_region_update_pending;
bool ioeventfd_update_pending;

namespace {

// The fields that accesses read on other threads while the tree changes.
template <typename T> void store_shared(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T> T load_shared(T &field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

void memory_region_destructor_none(MemoryRegion *mr) {}

// '/', '[', '\' and ']' would be read as path or index syntax in a child
// property name; they become "\xNN".
char *memory_region_escape_name(const char *name)
{
    static constexpr char hex[] = "0123456789abcdef";
    GString *escaped = g_string_sized_new(strlen(name));
    for (const char *p = name; *p; p++) {
        unsigned char c = *p;
        if (c == '/' || c == '[' || c == '\\' || c == ']') {
            g_string_append_c(escaped, '\\');
            g_string_append_c(escaped, 'x');
            g_string_append_c(escaped, hex[c >> 4]);
            g_string_append_c(escaped, hex[c & 15]);
        } else {
            g_string_append_c(escaped, c);
        }
    }
    return g_string_free(escaped, FALSE);
}

void memory_region_get_container(Object *obj, Visitor *v, const char *name, void *opaque,
                                 Error **errp)
{
    MemoryRegion *mr = MEMORY_REGION(obj);
    char *path = mr->container ? object_get_canonical_path(OBJECT(mr->container)) : g_strdup("");
    visit_type_str(v, name, &path, errp);
    g_free(path);
}

Object *memory_region_resolve_container(Object *obj, void *opaque, const char *part)
{
    return OBJECT(MEMORY_REGION(obj)->container);
}

void memory_region_get_addr(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint64_t value = MEMORY_REGION(obj)->addr;
    visit_type_uint64(v, name, &value, errp);
}

void memory_region_get_priority(Object *obj, Visitor *v, const char *name, void *opaque,
                                Error **errp)
{
    int32_t value = MEMORY_REGION(obj)->priority;
    visit_type_int32(v, name, &value, errp);
}

void memory_region_get_size(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint64_t value = memory_region_size(MEMORY_REGION(obj));
    visit_type_uint64(v, name, &value, errp);
}

void memory_region_initfn(Object *obj)
{
    MemoryRegion *mr = MEMORY_REGION(obj);
    mr->ops = &unassigned_mem_ops;
    mr->enabled = true;
    mr->romd_mode = true;
    mr->global_locking = true;
    mr->destructor = memory_region_destructor_none;
    mr->subregions = {};
    mr->coalesced = {};

    ObjectProperty *op =
        object_property_add(obj, "container", "link<" TYPE_MEMORY_REGION ">",
                            memory_region_get_container, nullptr, nullptr, nullptr, &error_abort);
    op->resolve = memory_region_resolve_container;
    object_property_add(obj, "addr", "uint64", memory_region_get_addr, nullptr, nullptr, nullptr,
                        &error_abort);
    object_property_add(obj, "priority", "uint32", memory_region_get_priority, nullptr, nullptr,
                        nullptr, &error_abort);
    object_property_add(obj, "size", "uint64", memory_region_get_size, nullptr, nullptr, nullptr,
                        &error_abort);
}

// Frees what the region owns besides the object model's parts.
void memory_region_release(MemoryRegion *mr)
{
    mr->destructor(mr);
    memory_region_clear_coalescing(mr);
    g_free(mr->name);
    mr->name = nullptr;
    g_free(mr->ioeventfds);
    mr->ioeventfds = nullptr;
    mr->ioeventfd_nb = 0;
}

void memory_region_finalize(Object *obj)
{
    MemoryRegion *mr = MEMORY_REGION(obj);

    g_assert(!mr->container);
    // No transaction: the region is out of every view already.
    mr->enabled = false;
    memory_region_transaction_begin();
    while (!ZTAILQ_EMPTY(&mr->subregions)) {
        memory_region_del_subregion(mr, mr->subregions.first);
    }
    memory_region_transaction_commit();
    memory_region_release(mr);
}

// Inserts a mapped subregion into its container's list by priority: before
// the first sibling of lower or equal priority, so the newest of equal
// priority stands first and wins their overlap.
void memory_region_update_container_subregions(MemoryRegion *subregion)
{
    MemoryRegion *mr = subregion->container;

    memory_region_transaction_begin();
    memory_region_ref(subregion);
    MemoryRegion *other = mr->subregions.first;
    while (other && subregion->priority < other->priority) {
        other = other->subregions_link.next;
    }
    if (other) {
        itailq_insert_before<&MemoryRegion::subregions_link>(&mr->subregions, other, subregion);
    } else {
        itailq_insert_tail<&MemoryRegion::subregions_link>(&mr->subregions, subregion);
    }
    memory_region_update_pending |= mr->enabled && subregion->enabled;
    memory_region_transaction_commit();
}

void memory_region_add_subregion_common(MemoryRegion *mr, hwaddr offset, MemoryRegion *subregion)
{
    g_assert(!subregion->container);
    store_shared(subregion->container, mr);
    store_shared(subregion->addr, offset);
    memory_region_update_container_subregions(subregion);
}

Int128 memory_region_size_from_u64(uint64_t size)
{
    return size == UINT64_MAX ? int128_2_64() : int128_make64(size);
}

} // namespace

// Shared with the IOMMU initialiser.
void memory_region_do_init(MemoryRegion *mr, Object *owner, const char *name, uint64_t size)
{
    mr->size = memory_region_size_from_u64(size);
    mr->name = g_strdup(name);
    mr->owner = owner;
    mr->ram_block = nullptr;

    if (name) {
        char *escaped_name = memory_region_escape_name(name);
        char *name_array = g_strdup_printf("%s[*]", escaped_name);
        Object *parent = owner;
        if (!parent) {
            parent = container_get(object_get_root(), "/machine/unattached");
        }
        object_property_add_child(parent, name_array, OBJECT(mr), &error_abort);
        // The child property now holds the region's only reference.
        object_unref(OBJECT(mr));
        g_free(name_array);
        g_free(escaped_name);
    }
}

void memory_region_init(MemoryRegion *mr, Object *owner, const char *name, uint64_t size)
{
    object_initialize(mr, sizeof(*mr), TYPE_MEMORY_REGION);
    memory_region_do_init(mr, owner, name, size);
}

void memory_region_init_io(MemoryRegion *mr, Object *owner, const MemoryRegionOps *ops,
                           void *opaque, const char *name, uint64_t size)
{
    memory_region_init(mr, owner, name, size);
    mr->ops = ops ? ops : &unassigned_mem_ops;
    mr->opaque = opaque;
    mr->terminates = true;
}

void memory_region_init_alias(MemoryRegion *mr, Object *owner, const char *name, MemoryRegion *orig,
                              hwaddr offset, uint64_t size)
{
    memory_region_init(mr, owner, name, size);
    mr->alias = orig;
    mr->alias_offset = offset;
}

void memory_region_destroy(MemoryRegion *mr)
{
    g_assert(ZTAILQ_EMPTY(&mr->subregions));
    g_assert(memory_region_transaction_depth == 0);
    memory_region_release(mr);
}

uint64_t memory_region_size(MemoryRegion *mr)
{
    if (int128_eq(mr->size, int128_2_64())) {
        return UINT64_MAX;
    }
    return int128_get64(mr->size);
}

const char *memory_region_name(MemoryRegion *mr)
{
    if (!mr->name) {
        if (!OBJECT(mr)->parent) {
            // Nobody's child: no path component to borrow.
            return "anonymous";
        }
        mr->name = object_get_canonical_path_component(OBJECT(mr));
    }
    return mr->name;
}

Object *memory_region_owner(MemoryRegion *mr)
{
    return OBJECT(mr)->parent;
}

void memory_region_ref(MemoryRegion *mr)
{
    // Regions have no count of their own: the owner keeps them alive.
    if (mr && mr->owner) {
        object_ref(mr->owner);
    }
}

void memory_region_unref(MemoryRegion *mr)
{
    if (mr && mr->owner) {
        object_unref(mr->owner);
    }
}

bool memory_region_is_ram(MemoryRegion *mr)
{
    return mr->ram;
}

bool memory_region_is_ram_device(MemoryRegion *mr)
{
    return mr->ram_device;
}

bool memory_region_is_romd(MemoryRegion *mr)
{
    return mr->rom_device && load_shared(mr->romd_mode);
}

bool memory_region_is_rom(MemoryRegion *mr)
{
    return mr->ram && load_shared(mr->readonly);
}

bool memory_region_is_mapped(MemoryRegion *mr)
{
    return load_shared(mr->container) != nullptr;
}

uint64_t memory_region_get_alignment(const MemoryRegion *mr)
{
    return mr->align;
}

void memory_region_add_subregion(MemoryRegion *mr, hwaddr offset, MemoryRegion *subregion)
{
    subregion->priority = 0;
    memory_region_add_subregion_common(mr, offset, subregion);
}

void memory_region_add_subregion_overlap(MemoryRegion *mr, hwaddr offset, MemoryRegion *subregion,
                                         int priority)
{
    subregion->priority = priority;
    memory_region_add_subregion_common(mr, offset, subregion);
}

void memory_region_del_subregion(MemoryRegion *mr, MemoryRegion *subregion)
{
    memory_region_transaction_begin();
    g_assert(subregion->container == mr);
    store_shared(subregion->container, static_cast<MemoryRegion *>(nullptr));
    itailq_remove<&MemoryRegion::subregions_link>(&mr->subregions, subregion);
    memory_region_unref(subregion);
    memory_region_update_pending |= mr->enabled && subregion->enabled;
    memory_region_transaction_commit();
}

void memory_region_set_enabled(MemoryRegion *mr, bool enabled)
{
    if (enabled == mr->enabled) {
        return;
    }
    memory_region_transaction_begin();
    mr->enabled = enabled;
    memory_region_update_pending = true;
    memory_region_transaction_commit();
}

void memory_region_set_size(MemoryRegion *mr, uint64_t size)
{
    Int128 s = memory_region_size_from_u64(size);
    if (int128_eq(s, mr->size)) {
        return;
    }
    memory_region_transaction_begin();
    mr->size = s;
    memory_region_update_pending = true;
    memory_region_transaction_commit();
}

void memory_region_set_address(MemoryRegion *mr, hwaddr addr)
{
    if (addr == mr->addr) {
        return;
    }
    store_shared(mr->addr, addr);
    MemoryRegion *container = mr->container;
    if (!container) {
        return;
    }
    // Re-adding puts it first among its equal-priority siblings.
    memory_region_transaction_begin();
    memory_region_ref(mr);
    memory_region_del_subregion(container, mr);
    store_shared(mr->container, container);
    memory_region_update_container_subregions(mr);
    memory_region_unref(mr);
    memory_region_transaction_commit();
}

void memory_region_set_alias_offset(MemoryRegion *mr, hwaddr offset)
{
    g_assert(mr->alias);
    if (offset == mr->alias_offset) {
        return;
    }
    memory_region_transaction_begin();
    mr->alias_offset = offset;
    memory_region_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

void memory_region_set_readonly(MemoryRegion *mr, bool readonly)
{
    if (mr->readonly == readonly) {
        return;
    }
    memory_region_transaction_begin();
    store_shared(mr->readonly, readonly);
    memory_region_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

void memory_region_set_no_dma(MemoryRegion *mr)
{
    mr->no_dma = true;
}

void memory_region_rom_device_set_romd(MemoryRegion *mr, bool romd_mode)
{
    if (mr->romd_mode == romd_mode) {
        return;
    }
    memory_region_transaction_begin();
    store_shared(mr->romd_mode, romd_mode);
    memory_region_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

void memory_region_set_flush_coalesced(MemoryRegion *mr)
{
    store_shared(mr->flush_coalesced_mmio, true);
}

void memory_region_clear_flush_coalesced(MemoryRegion *mr)
{
    coalesced_mmio_flush();
    if (ZTAILQ_EMPTY(&mr->coalesced)) {
        store_shared(mr->flush_coalesced_mmio, false);
    }
}

void memory_region_clear_global_locking(MemoryRegion *mr)
{
    store_shared(mr->global_locking, false);
}

void memory_region_transaction_begin()
{
    coalesced_mmio_flush();
    ++memory_region_transaction_depth;
}

void memory_region_transaction_commit()
{
    g_assert(memory_region_transaction_depth);
    g_assert(zyva_mutex_iothread_locked());

    --memory_region_transaction_depth;
    if (memory_region_transaction_depth) {
        return;
    }
    if (memory_region_update_pending) {
        memory_map_rebuild();
    } else if (ioeventfd_update_pending) {
        for (AddressSpace *as = address_spaces.first; as; as = as->address_spaces_link.next) {
            address_space_update_ioeventfds(as);
        }
        ioeventfd_update_pending = false;
    }
}

void memory_region_mark_map_changed()
{
    g_assert(memory_region_transaction_depth);
    memory_region_update_pending = true;
}

namespace {

const TypeRegistration memory_region_info = {
    .name = TYPE_MEMORY_REGION,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(MemoryRegion),
    .instance_init = memory_region_initfn,
    .instance_finalize = memory_region_finalize,
};

void memory_region_register_types()
{
    type_register_static(&memory_region_info);
}

} // namespace

type_init(memory_region_register_types)
