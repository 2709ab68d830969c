// The abstract host memory back-end: its properties, completion through the
// kind's alloc hook and the mapped flag that consumers keep.
//
// Binding to host nodes and host policies are not applied here: a policy
// other than "default" and any host-node set are refused.
#include "util/osdep.h"

#include "hw/boards.h"
#include "sysemu/sysemu.h"
#include "sysemu/hostmem.h"
#include "util/error.h"
#include "util/oslib.h"
#include "zapi-gen/zapi-visit-misc.h"
#include "zapi/visitor.h"
#include "zom/object-interfaces.h"

#include <sys/mman.h>

namespace {

// Holds the settings of a memory back-end and applies them around the kind's alloc hook. Before
// allocation the setters just store values; completion then calls alloc, gives the host its merge
// and dump advice and touches the pages if asked. Once the region exists, size and share are
// frozen, while merge, dump and prealloc act on the live memory at once.
// host_memory_backend_mr_inited draws the line between the two phases, so the setters and the
// region getter depend on it.
HostMemoryBackend *backend_of(Object *obj)
{
    return MEMORY_BACKEND(obj);
}

// Shared refusal for settings that are fixed by now; set_id also uses it, where the trigger is an
// id already given rather than an allocated region.
void refuse_after_alloc(Error **errp)
{
    error_set_generic(errp, "cannot change property value");
}

void get_size(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint64_t value = backend_of(obj)->size;
    visit_type_size(v, name, &value, errp);
}

void set_size(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    HostMemoryBackend *backend = backend_of(obj);
    // The size is consumed by alloc; a later change would leave this field at odds with the region
    // that exists.
    if (host_memory_backend_mr_inited(backend)) {
        refuse_after_alloc(errp);
        return;
    }
    uint64_t value;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    if (!value) {
        error_set_generic(errp, "Property '%s.%s' doesn't take value '%llu'",
                          object_get_type_name(obj), name,
                          static_cast<unsigned long long>(value));
        return;
    }
    backend->size = value;
}

// The nodes whose bits are set, ascending.
void get_host_nodes(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    HostMemoryBackend *backend = backend_of(obj);
    uint16List *head = nullptr;
    // The tail points at the link to fill next, first head itself, so elements are appended in
    // order without a special case for the empty list.
    uint16List **tail = &head;
    for (int node = 0; node < MAX_HOST_NODES; node++) {
        // The bitmap is made of 64-bit words: node 70 is word 1, bit 6. The constant is widened to
        // 64 bits because shifting a plain int by 32 or more is undefined.
        if (backend->host_nodes[node / 64] & (uint64_t{1} << (node % 64))) {
            auto *elem = g_new0(uint16List, 1);
            elem->value = static_cast<uint16_t>(node);
            *tail = elem;
            tail = &elem->next;
        }
    }
    visit_type_uint16List(v, name, &head, errp);
    // The list was built just for this visit and is freed here whether or not the visit succeeded.
    // With no bits set, head is null.
    zapi_free_uint16List(head);
}

void set_host_nodes(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // Fails for whatever is passed, without reading the visitor, so host_nodes is left as it was.
    error_set_generic(errp, "NUMA node binding are not supported by this ZYVA");
}

int get_policy(Object *obj, Error **errp)
{
    return backend_of(obj)->policy;
}

// The value stays stored even when it is refused.
void set_policy(Object *obj, int value, Error **errp)
{
    backend_of(obj)->policy = static_cast<HostMemPolicy>(value);
    if (value != HOST_MEM_POLICY_DEFAULT) {
        error_set_generic(errp, "NUMA policies are not supported by this ZYVA");
    }
}

bool get_merge(Object *obj, Error **errp)
{
    return backend_of(obj)->merge;
}

// Advice over the whole region; the host's answer is not needed.
void advise_region(HostMemoryBackend *backend, int advice)
{
    // Both the pointer and the length come from the region, so callers must first know that it is
    // initialised.
    zyva_madvise(memory_region_get_ram_ptr(&backend->mr), memory_region_size(&backend->mr), advice);
}

void set_merge(Object *obj, bool value, Error **errp)
{
    HostMemoryBackend *backend = backend_of(obj);
    // Before allocation there is no memory to advise, and completion applies the stored flag
    // later. Afterwards a real change is needed: setting true over true makes no host call, while
    // true to false sends MADV_UNMERGEABLE.
    if (host_memory_backend_mr_inited(backend) && value != backend->merge) {
        advise_region(backend, value ? MADV_MERGEABLE : MADV_UNMERGEABLE);
    }
    backend->merge = value;
}

bool get_dump(Object *obj, Error **errp)
{
    return backend_of(obj)->dump;
}

void set_dump(Object *obj, bool value, Error **errp)
{
    HostMemoryBackend *backend = backend_of(obj);
    // Compares against the old flag, so the store below has to come after this test, or a change
    // would never be noticed.
    if (host_memory_backend_mr_inited(backend) && value != backend->dump) {
        advise_region(backend, value ? MADV_DODUMP : MADV_DONTDUMP);
    }
    backend->dump = value;
}

bool get_share(Object *obj, Error **errp)
{
    return backend_of(obj)->share;
}

void set_share(Object *obj, bool value, Error **errp)
{
    HostMemoryBackend *backend = backend_of(obj);
    // Sharing is chosen when the memory is created, so it cannot be switched on an existing
    // region.
    if (host_memory_backend_mr_inited(backend)) {
        refuse_after_alloc(errp);
        return;
    }
    backend->share = value;
}

bool get_prealloc(Object *obj, Error **errp)
{
    return backend_of(obj)->prealloc;
}

// After allocation it can only be turned on, which touches every page now;
// turning it off then changes nothing.
void set_prealloc(Object *obj, bool value, Error **errp)
{
    HostMemoryBackend *backend = backend_of(obj);
    if (!host_memory_backend_mr_inited(backend)) {
        backend->prealloc = value;
        return;
    }
    if (!value || backend->prealloc) {
        return;
    }
    // A local error shows failure even when the caller passed a null errp. On failure the flag
    // stays false, so setting true again retries instead of returning early above.
    Error *local_err = nullptr;
    os_mem_prealloc(memory_region_get_fd(&backend->mr),
                    static_cast<char *>(memory_region_get_ram_ptr(&backend->mr)),
                    memory_region_size(&backend->mr), smp_cpus, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    backend->prealloc = true;
}

char *get_id(Object *obj, Error **errp)
{
    return g_strdup(backend_of(obj)->id);
}

void set_id(Object *obj, const char *value, Error **errp)
{
    HostMemoryBackend *backend = backend_of(obj);
    // The id can be given once, whether or not memory is allocated, since the guard is the id
    // itself.
    if (backend->id) {
        refuse_after_alloc(errp);
        return;
    }
    backend->id = g_strdup(value);
}

void host_memory_backend_init(Object *obj)
{
    HostMemoryBackend *backend = backend_of(obj);
    // Without a machine yet the machine's own defaults apply.
    backend->merge = current_machine ? machine_mem_merge_enabled(current_machine) : true;
    backend->dump = current_machine ? machine_dump_guest_core_enabled(current_machine) : true;
    // Any nonzero global setting turns preallocation on by default; the property can still
    // override it before completion.
    backend->prealloc = mem_prealloc != 0;
}

void host_memory_backend_finalize(Object *obj)
{
    HostMemoryBackend *backend = backend_of(obj);
    g_free(backend->id);
    backend->id = nullptr;
}

void host_memory_backend_memory_complete(UserCreatable *uc, Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(uc);
    HostMemoryBackendClass *bc = MEMORY_BACKEND_GET_CLASS(uc);
    // A kind without the hook completes successfully with no region, so the advice and page
    // touching below must be skipped.
    if (!bc->alloc) {
        return;
    }
    Error *local_err = nullptr;
    // The steps below use the region's pointer and size, so a failed alloc has to stop here.
    bc->alloc(backend, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // On Linux, memory starts out unmergeable and included in core dumps. Only departures from
    // that need advice, which is why merge is tested for true and dump for false.
    if (backend->merge) {
        advise_region(backend, MADV_MERGEABLE);
    }
    if (!backend->dump) {
        advise_region(backend, MADV_DONTDUMP);
    }
    // Pages are touched after the advice is in place. As this is the last step, its error can go
    // straight to errp.
    if (backend->prealloc) {
        os_mem_prealloc(memory_region_get_fd(&backend->mr),
                        static_cast<char *>(memory_region_get_ram_ptr(&backend->mr)),
                        memory_region_size(&backend->mr), smp_cpus, errp);
    }
}

bool host_memory_backend_can_be_deleted(UserCreatable *uc)
{
    // Deletion is refused while a consumer has the back-end marked as mapped, because the region
    // lives inside this object.
    return !host_memory_backend_is_mapped(MEMORY_BACKEND(uc));
}

void host_memory_backend_class_init(ObjectClass *klass, void *data)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = host_memory_backend_memory_complete;
    ucc->can_be_deleted = host_memory_backend_can_be_deleted;

    object_class_property_add_bool(klass, "merge", get_merge, set_merge, &error_abort);
    object_class_property_add_bool(klass, "dump", get_dump, set_dump, &error_abort);
    object_class_property_add_bool(klass, "prealloc", get_prealloc, set_prealloc, &error_abort);
    object_class_property_add(klass, "size", "int", get_size, set_size, nullptr, nullptr,
                              &error_abort);
    object_class_property_add(klass, "host-nodes", "int", get_host_nodes, set_host_nodes,
                              nullptr, nullptr, &error_abort);
    object_class_property_add_enum(klass, "policy", "HostMemPolicy", &HostMemPolicy_lookup,
                                   get_policy, set_policy, &error_abort);
    object_class_property_add_str(klass, "id", get_id, set_id, &error_abort);
    object_class_property_add_bool(klass, "share", get_share, set_share, &error_abort);
}

const InterfaceRegistration host_memory_backend_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeRegistration host_memory_backend_info = {
    .name = TYPE_MEMORY_BACKEND,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(HostMemoryBackend),
    .instance_init = host_memory_backend_init,
    .instance_finalize = host_memory_backend_finalize,
    .abstract = true,
    .class_size = sizeof(HostMemoryBackendClass),
    .class_init = host_memory_backend_class_init,
    .interfaces = host_memory_backend_interfaces,
};

void register_types()
{
    type_register_static(&host_memory_backend_info);
}

} // namespace

type_init(register_types)

MemoryRegion *host_memory_backend_get_region(HostMemoryBackend *backend)
{
    // Null tells the caller that allocation has not happened or did not succeed, so the result
    // must be checked before use.
    return host_memory_backend_mr_inited(backend) ? &backend->mr : nullptr;
}

// The class pointer is tested first so that the size is not asked of a region that was never
// initialised. Zero counts as not allocated, which fits set_size refusing zero.
bool host_memory_backend_mr_inited(HostMemoryBackend *backend)
{
    // The region is zero-filled with the object until alloc initialises it.
    return backend->mr.parent_obj.klass && memory_region_size(&backend->mr) != 0;
}

void host_memory_backend_set_mapped(HostMemoryBackend *backend, bool mapped)
{
    // One flag without an owner or a count: any false clears it, even if another consumer had set
    // it too.
    backend->is_mapped = mapped;
}

bool host_memory_backend_is_mapped(HostMemoryBackend *backend)
{
    return backend->is_mapped;
}
