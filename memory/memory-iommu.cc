// IOMMU regions: leaves that translate each address into another address
// space page by page, the registry of notifiers that cache translations,
// and the replay of existing mappings to them.
#include "util/osdep.h"

#include "exec/memory.h"
#include "memory-internal.h"

namespace {

void iommu_memory_region_initfn(Object *obj)
{
    MemoryRegion *mr = MEMORY_REGION(obj);
    mr->is_iommu = true;
}

void memory_region_update_iommu_notify_flags(IOMMUMemoryRegion *iommu_mr)
{
    int flags = IOMMU_NOTIFIER_NONE;
    for (IOMMUNotifier *n = iommu_mr->iommu_notify.first; n; n = n->node.next) {
        flags |= n->notifier_flags;
    }
    auto new_flags = static_cast<IOMMUNotifierFlag>(flags);
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu_mr);
    if (new_flags != iommu_mr->iommu_notify_flags && imrc->notify_flag_changed) {
        imrc->notify_flag_changed(iommu_mr, iommu_mr->iommu_notify_flags, new_flags);
    }
    iommu_mr->iommu_notify_flags = new_flags;
}

} // namespace

void memory_region_init_iommu(void *_iommu_mr, size_t instance_size, const char *mrtypename,
                              Object *owner, const char *name, uint64_t size)
{
    object_initialize(_iommu_mr, instance_size, mrtypename);
    MemoryRegion *mr = MEMORY_REGION(_iommu_mr);
    memory_region_do_init(mr, owner, name, size);
    IOMMUMemoryRegion *iommu_mr = IOMMU_MEMORY_REGION(mr);
    mr->terminates = true;
    iommu_mr->iommu_notify = {};
    iommu_mr->iommu_notify_flags = IOMMU_NOTIFIER_NONE;
}

IOMMUMemoryRegion *memory_region_get_iommu(MemoryRegion *mr)
{
    while (mr->alias) {
        mr = mr->alias;
    }
    return mr->is_iommu ? reinterpret_cast<IOMMUMemoryRegion *>(mr) : nullptr;
}

bool memory_region_is_iommu(MemoryRegion *mr)
{
    return memory_region_get_iommu(mr) != nullptr;
}

void memory_region_register_iommu_notifier(MemoryRegion *mr, IOMMUNotifier *n)
{
    if (mr->alias) {
        memory_region_register_iommu_notifier(mr->alias, n);
        return;
    }
    IOMMUMemoryRegion *iommu_mr = IOMMU_MEMORY_REGION(mr);
    g_assert(n->notifier_flags != IOMMU_NOTIFIER_NONE);
    g_assert(n->start <= n->end);
    n->node = {};
    ilist_insert_head<&IOMMUNotifier::node>(&iommu_mr->iommu_notify, n);
    memory_region_update_iommu_notify_flags(iommu_mr);
}

void memory_region_unregister_iommu_notifier(MemoryRegion *mr, IOMMUNotifier *n)
{
    if (mr->alias) {
        memory_region_unregister_iommu_notifier(mr->alias, n);
        return;
    }
    IOMMUMemoryRegion *iommu_mr = IOMMU_MEMORY_REGION(mr);
    ilist_remove<&IOMMUNotifier::node>(n);
    memory_region_update_iommu_notify_flags(iommu_mr);
}

void memory_region_notify_one(IOMMUNotifier *notifier, IOMMUTLBEntry *entry)
{
    // Outside the range of interest.
    if (notifier->start > entry->iova + entry->addr_mask || notifier->end < entry->iova) {
        return;
    }
    IOMMUNotifierFlag request_flags =
        (entry->perm & IOMMU_RW) ? IOMMU_NOTIFIER_MAP : IOMMU_NOTIFIER_UNMAP;
    if (notifier->notifier_flags & request_flags) {
        notifier->notify(notifier, entry);
    }
}

void memory_region_notify_iommu(IOMMUMemoryRegion *iommu_mr, IOMMUTLBEntry entry)
{
    g_assert(memory_region_is_iommu(MEMORY_REGION(iommu_mr)));
    // A notifier may unregister itself from its callback.
    for (IOMMUNotifier *n = iommu_mr->iommu_notify.first, *next; n; n = next) {
        next = n->node.next;
        memory_region_notify_one(n, &entry);
    }
}

uint64_t memory_region_iommu_get_min_page_size(IOMMUMemoryRegion *iommu_mr)
{
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu_mr);
    if (imrc->get_min_page_size) {
        return imrc->get_min_page_size(iommu_mr);
    }
    return 4096;
}

void memory_region_iommu_replay(IOMMUMemoryRegion *iommu_mr, IOMMUNotifier *n)
{
    MemoryRegion *mr = MEMORY_REGION(iommu_mr);
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu_mr);

    if (imrc->replay) {
        imrc->replay(iommu_mr, n);
        return;
    }
    uint64_t granularity = memory_region_iommu_get_min_page_size(iommu_mr);
    uint64_t size = memory_region_size(mr);
    for (hwaddr addr = 0; addr < size; addr += granularity) {
        IOMMUTLBEntry iotlb = imrc->translate(iommu_mr, addr, IOMMU_NONE);
        if (iotlb.perm != IOMMU_NONE) {
            n->notify(n, &iotlb);
        }
        // The last page of a region that reaches 2^64.
        if (addr + granularity < addr) {
            break;
        }
    }
}

void memory_region_iommu_replay_all(IOMMUMemoryRegion *iommu_mr)
{
    for (IOMMUNotifier *n = iommu_mr->iommu_notify.first; n; n = n->node.next) {
        memory_region_iommu_replay(iommu_mr, n);
    }
}

int memory_region_iommu_get_attr(IOMMUMemoryRegion *iommu_mr, IOMMUMemoryRegionAttr attr,
                                 void *data)
{
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_GET_CLASS(iommu_mr);
    if (!imrc->get_attr) {
        return -EINVAL;
    }
    return imrc->get_attr(iommu_mr, attr, data);
}

namespace {

const TypeRegistration iommu_memory_region_info = {
    .name = TYPE_IOMMU_MEMORY_REGION,
    .parent = TYPE_MEMORY_REGION,
    .instance_size = sizeof(IOMMUMemoryRegion),
    .instance_init = iommu_memory_region_initfn,
    .abstract = true,
    .class_size = sizeof(IOMMUMemoryRegionClass),
};

void iommu_memory_region_register_types()
{
    type_register_static(&iommu_memory_region_info);
}

} // namespace

type_init(iommu_memory_region_register_types)
