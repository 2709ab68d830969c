// The virtio GPU as a modern-only PCI display function; its outputs'
// consoles belong to the PCI device.
#include "util/osdep.h"

#include "hw/virtio/virtio-gpu.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/zdev-properties.h"
#include "util/error.h"

namespace {

#define TYPE_VIRTIO_GPU_PCI "virtio-gpu-pci"
constexpr uint32_t PCI_CLASS_DISPLAY_OTHER = 0x0380;

// The casts in realize and instance init turn a base pointer straight into this struct, so
// parent_obj has to stay the first member. The GPU is embedded, so it shares the proxy's
// allocation.
struct VirtioGpuPci {
    VirtioPciProxy parent_obj;
    VirtioGpu vdev;
};

void virtio_gpu_pci_realize(VirtioPciProxy *p, Error **errp)
{
    VirtioGpuPci *dev = reinterpret_cast<VirtioGpuPci *>(p);
    VirtioGpu *g = &dev->vdev;
    Device *vdev = &g->parent_obj.parent_obj;
    // The backend is put on the proxy's own virtio bus before it is realized below.
    zdev_set_parent_bus(vdev, &p->bus.parent_obj);
    virtio_pci_force_virtio_1(p);
    // A local error lets failure be tested even if the caller passed a null errp.
    Error *err = nullptr;
    object_property_set_bool(OBJECT(vdev), true, "realized", &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // Reached only once the backend has realized. With max_outputs at 2, the consoles of scanouts
    // 0 and 1 get their "device" link set to the PCI proxy; a failure here aborts instead of
    // reaching errp.
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        object_property_set_link(OBJECT(g->scanout[i].con), OBJECT(p), "device", &error_abort);
    }
}

const DeviceProperty virtio_gpu_pci_properties[] = {
    DEFINE_PROP_BIT("ioeventfd", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, false),
    DEFINE_PROP_UINT32("vectors", VirtioPciProxy, nvectors, 3),
    DEFINE_PROP_END_OF_LIST(),
};

void virtio_gpu_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    PCIDeviceClass *pcidev_k = reinterpret_cast<PCIDeviceClass *>(klass);
    // The category is a bit number, hence the shift; OR keeps bits already set.
    dc->categories |= 1ul << DEVICE_CATEGORY_DISPLAY;
    dc->props = virtio_gpu_pci_properties;
    dc->hotpluggable = false;
    dc->user_creatable = true;
    // This fills the virtio PCI class's hook, which takes a VirtioPciProxy.
    VIRTIO_PCI_CLASS(klass)->realize = virtio_gpu_pci_realize;
    pcidev_k->class_id = PCI_CLASS_DISPLAY_OTHER;
}

void virtio_gpu_initfn(Object *obj)
{
    VirtioGpuPci *dev = reinterpret_cast<VirtioGpuPci *>(obj);
    virtio_proxy_add_backend(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_GPU);
}

const TypeRegistration virtio_gpu_pci_info = {
    .name = TYPE_VIRTIO_GPU_PCI,
    .parent = TYPE_VIRTIO_PCI,
    .instance_size = sizeof(VirtioGpuPci),
    .instance_init = virtio_gpu_initfn,
    .class_init = virtio_gpu_pci_class_init,
};

void virtio_gpu_pci_register_types()
{
    type_register_static(&virtio_gpu_pci_info);
}

} // namespace

type_init(virtio_gpu_pci_register_types)
