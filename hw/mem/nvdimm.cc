// "nvdimm": a "pc-dimm" whose back-end ends in a label area.
#include "util/osdep.h"

#include <cstring>

#include "hw/mem/nvdimm.h"
#include "sysemu/hostmem.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zom/object.h"

namespace {

// The label size and the unarmed flag shape what realize builds: they are
// fixed once the persistent-memory region exists.
bool nvdimm_configurable(NVDIMMDevice *nvdimm, Error **errp)
{
    // The region has size 0 until nvdimm_realize sets up the alias, which it does only with a
    // non-zero size. A non-zero size therefore means the layout is fixed.
    if (memory_region_size(&nvdimm->nvdimm_mr)) {
        error_set_generic(errp, "cannot change property value");
        return false;
    }
    return true;
}

void nvdimm_get_label_size(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint64_t value = uint64_t(NVDIMM(obj)->label_size);
    visit_type_size(v, name, &value, errp);
}

// Each refusal leaves the old label size in place. An accepted value lies between
// MIN_NAMESPACE_LABEL_SIZE and INT64_MAX, so the conversion to int64_t keeps it unchanged.
void nvdimm_set_label_size(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    NVDIMMDevice *nvdimm = NVDIMM(obj);
    if (!nvdimm_configurable(nvdimm, errp)) {
        return;
    }
    uint64_t value;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    // Above INT64_MAX is certainly too large for any back-end; realize's
    // size check refuses what is merely larger than this one.
    if (value < MIN_NAMESPACE_LABEL_SIZE || value > uint64_t(INT64_MAX)) {
        error_set_generic(errp, "Property '%s.%s' (0x%llx) is required at least 0x%lx",
                          object_get_type_name(obj), name, static_cast<unsigned long long>(value),
                          static_cast<unsigned long>(MIN_NAMESPACE_LABEL_SIZE));
        return;
    }
    nvdimm->label_size = int64_t(value);
}

bool nvdimm_get_unarmed(Object *obj, Error **errp)
{
    return NVDIMM(obj)->unarmed;
}

void nvdimm_set_unarmed(Object *obj, bool value, Error **errp)
{
    NVDIMMDevice *nvdimm = NVDIMM(obj);
    if (nvdimm_configurable(nvdimm, errp)) {
        nvdimm->unarmed = value;
    }
}

// Splits the back-end into guest memory at the front and labels at the very end. With a back-end
// of 0x40000000, labels of 0x20000 and an alignment of 0x200000, 0x3ffe0000 bytes remain and are
// rounded down to 0x3fe00000 for the guest. The labels start at 0x3ffe0000, and the 0x1e0000 bytes
// between belong to neither part.
void nvdimm_realize(PCDIMMDevice *dimm, Error **errp)
{
    NVDIMMDevice *nvdimm = NVDIMM(dimm);
    MemoryRegion *mr = host_memory_backend_get_region(dimm->hostmem);
    const uint64_t size = mr ? memory_region_size(mr) : 0;
    const uint64_t align = mr ? memory_region_get_alignment(mr) : 0;
    const uint64_t label_size = uint64_t(nvdimm->label_size);

    // Without an alignment of its own the region is byte-granular.
    const uint64_t pmem_size =
        size > label_size ? ZYVA_ALIGN_DOWN(size - label_size, align ? align : 1) : 0;
    // Zero covers three cases: no region, labels that fill the back-end, and a remainder smaller
    // than one alignment unit. The return also keeps a null mr from the calls below.
    if (pmem_size == 0) {
        char *name = object_get_canonical_path_component(OBJECT(dimm->hostmem));
        error_set_generic(errp,
                          "the size of memdev %s (0x%llx) is too small to contain nvdimm label "
                          "(0x%llx) and aligned PMEM (0x%llx)",
                          name, static_cast<unsigned long long>(size),
                          static_cast<unsigned long long>(label_size),
                          static_cast<unsigned long long>(align));
        g_free(name);
        return;
    }
    // Counted back from the end of the back-end, so the place of the labels does not depend on the
    // alignment.
    nvdimm->label_data = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr)) + size - label_size;
    // From here on the region has a size, which makes nvdimm_configurable refuse further changes.
    memory_region_init_alias(&nvdimm->nvdimm_mr, OBJECT(dimm), "nvdimm-memory", mr, 0, pmem_size);
    nvdimm->nvdimm_mr.align = align;
}

// Gives the alias and not the back-end, so the size property of an NVDIMM leaves out the labels
// and reads 0 before realize.
MemoryRegion *nvdimm_get_memory_region(PCDIMMDevice *dimm, Error **errp)
{
    return &NVDIMM(dimm)->nvdimm_mr;
}

// The offset is compared first so that the subtraction cannot wrap. With labels of 0x20000 and
// offset 0x1f000, at most 0x1000 bytes pass. label_data is set by realize, so an access before
// that stops here too.
void check_label_range(NVDIMMDevice *nvdimm, uint64_t size, uint64_t offset)
{
    const uint64_t label_size = uint64_t(nvdimm->label_size);
    g_assert(nvdimm->label_data && offset <= label_size && size <= label_size - offset);
}

void nvdimm_read_label_data(NVDIMMDevice *nvdimm, void *buf, uint64_t size, uint64_t offset)
{
    check_label_range(nvdimm, size, offset);
    memcpy(buf, nvdimm->label_data + offset, size);
}

void nvdimm_write_label_data(NVDIMMDevice *nvdimm, const void *buf, uint64_t size, uint64_t offset)
{
    check_label_range(nvdimm, size, offset);
    memcpy(nvdimm->label_data + offset, buf, size);

    // The label area is outside what the guest maps, so nothing else marks
    // these bytes for migration.
    MemoryRegion *mr = host_memory_backend_get_region(nvdimm->parent_obj.hostmem);
    // Names the same byte as label_data + offset, but relative to the back-end: for a back-end of
    // 0x40000000, labels of 0x20000 and offset 0x1000 this is 0x3ffe1000.
    const uint64_t backend_offset = memory_region_size(mr) - uint64_t(nvdimm->label_size) + offset;
    memory_region_set_dirty(mr, backend_offset, size);
}

void nvdimm_class_init(ObjectClass *oc, void *data)
{
    PCDIMMDeviceClass *ddc = PC_DIMM_CLASS(oc);
    NVDIMMClass *nvc = NVDIMM_CLASS(oc);

    // get_vmstate_memory_region is left to the parent class, which gives the whole back-end. The
    // labels are thus part of the registered RAM although the guest mapping leaves them out.
    ddc->realize = nvdimm_realize;
    ddc->get_memory_region = nvdimm_get_memory_region;
    nvc->read_label_data = nvdimm_read_label_data;
    nvc->write_label_data = nvdimm_write_label_data;

    object_class_property_add(oc, NVDIMM_LABEL_SIZE_PROP, "int", nvdimm_get_label_size,
                              nvdimm_set_label_size, nullptr, nullptr, &error_abort);
    object_class_property_add_bool(oc, NVDIMM_UNARMED_PROP, nvdimm_get_unarmed, nvdimm_set_unarmed,
                                   &error_abort);
}

const TypeRegistration nvdimm_info = {
    .name = TYPE_NVDIMM,
    .parent = TYPE_PC_DIMM,
    .instance_size = sizeof(NVDIMMDevice),
    .class_size = sizeof(NVDIMMClass),
    .class_init = nvdimm_class_init,
};

void nvdimm_register_types()
{
    type_register_static(&nvdimm_info);
}

} // namespace

type_init(nvdimm_register_types)
