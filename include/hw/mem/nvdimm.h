// "nvdimm": a memory module whose memory is persistent.  The last
// "label-size" bytes of its back-end hold the label area, which the
// firmware-table code reads and writes on the guest's behalf; the rest,
// rounded down to the back-end's alignment, is the persistent memory the
// guest sees (so an NVDIMM's "size" is that part only).
#pragma once

#include "util/osdep.h"

#include "hw/mem/pc-dimm.h"

#define TYPE_NVDIMM "nvdimm"

#define NVDIMM_LABEL_SIZE_PROP "label-size"
#define NVDIMM_UNARMED_PROP "unarmed"

// The least label area a guest's label code works with.
inline constexpr uint64_t MIN_NAMESPACE_LABEL_SIZE = 128 * 1024;

struct NVDIMMDevice {
    PCDIMMDevice parent_obj;

    int64_t label_size;
    // The host address of the label area; null before realize.
    uint8_t *label_data;
    // "nvdimm-memory": the persistent part of the back-end's region.
    MemoryRegion nvdimm_mr;
    // Reported to the guest as a device that is not armed.
    bool unarmed;
};

struct NVDIMMClass {
    PCDIMMDeviceClass parent_class;

    // Copy size bytes between buf and the label area at offset; the caller
    // keeps offset + size within the label area.
    void (*read_label_data)(NVDIMMDevice *nvdimm, void *buf, uint64_t size, uint64_t offset);
    void (*write_label_data)(NVDIMMDevice *nvdimm, const void *buf, uint64_t size, uint64_t offset);
};

#define NVDIMM(obj) OBJECT_CHECK(NVDIMMDevice, (obj), TYPE_NVDIMM)
#define NVDIMM_CLASS(oc) OBJECT_CLASS_CHECK(NVDIMMClass, (oc), TYPE_NVDIMM)
#define NVDIMM_GET_CLASS(obj) OBJECT_GET_CLASS(NVDIMMClass, (obj), TYPE_NVDIMM)
