// The virtio crypto device as a modern-only PCI function.
#include "util/osdep.h"

#include "hw/virtio/virtio-crypto.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/zdev-properties.h"
#include "util/error.h"

namespace {

// Presents a virtio crypto device as a PCI function by embedding it in a PCI proxy object. The
// inner device is created together with the proxy, and realizing the proxy puts it on the proxy's
// virtio bus and realizes it there.
#define TYPE_VIRTIO_CRYPTO_PCI "virtio-crypto-pci"
constexpr uint32_t PCI_CLASS_OTHERS = 0x00FF;

struct VirtioCryptoPci {
    // Must stay the first member: the casts from VirtioPciProxy and Object pointers rely on both
    // sharing one address.
    VirtioPciProxy parent_obj;
    VirtioCrypto vdev;
};

void virtio_crypto_pci_realize(VirtioPciProxy *p, Error **errp)
{
    VirtioCryptoPci *dev = reinterpret_cast<VirtioCryptoPci *>(p);
    // Tested before the inner device joins the bus, so a missing back-end leaves nothing to undo.
    if (!dev->vdev.conf.cryptodev) {
        error_set_generic(errp, "'cryptodev' parameter expects a valid object");
        return;
    }
    Device *vdev = &dev->vdev.parent_obj.parent_obj;
    // The inner device needs its bus, and the proxy its modern-only setting, before realize runs,
    // as plugging calls back into the transport.
    zdev_set_parent_bus(vdev, &p->bus.parent_obj);
    virtio_pci_force_virtio_1(p);
    object_property_set_bool(OBJECT(vdev), true, "realized", errp);
}

const DeviceProperty virtio_crypto_pci_properties[] = {
    DEFINE_PROP_BIT("ioeventfd", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    DEFINE_PROP_UINT32("vectors", VirtioPciProxy, nvectors, 2),
    DEFINE_PROP_END_OF_LIST(),
};

void virtio_crypto_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    PCIDeviceClass *k = reinterpret_cast<PCIDeviceClass *>(klass);
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
    dc->props = virtio_crypto_pci_properties;
    dc->user_creatable = true;
    VIRTIO_PCI_CLASS(klass)->realize = virtio_crypto_pci_realize;
    k->class_id = PCI_CLASS_OTHERS;
}

void virtio_crypto_initfn(Object *obj)
{
    VirtioCryptoPci *dev = reinterpret_cast<VirtioCryptoPci *>(obj);
    virtio_proxy_add_backend(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_CRYPTO);
}

const TypeRegistration virtio_crypto_pci_info = {
    .name = TYPE_VIRTIO_CRYPTO_PCI,
    .parent = TYPE_VIRTIO_PCI,
    .instance_size = sizeof(VirtioCryptoPci),
    .instance_init = virtio_crypto_initfn,
    .class_init = virtio_crypto_pci_class_init,
};

void virtio_crypto_pci_register_types()
{
    type_register_static(&virtio_crypto_pci_info);
}

} // namespace

type_init(virtio_crypto_pci_register_types)
