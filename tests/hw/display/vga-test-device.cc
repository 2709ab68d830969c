/*
 * Registers an ISA device around the VGA core and makes its one instance on demand. Realizing it
 * sets up the core, the legacy and VBE mappings and then the console. The first call to
 * vga_test_device() creates and realizes the device, and later calls return the same pointer.
 */
#include "vga-test-device.h"

#include <mutex>

#include "exec/address-spaces.h"
#include "hw/isa/isa-fixture.h"
#include "hw/zdev-core.h"
#include "migration/vmstate.h"
#include "util/module.h"

namespace {

void vga_test_realize(Device *dev, Error **errp)
{
    auto *s = reinterpret_cast<VgaTestDevice *>(dev);
    ISADevice *isadev = ISA_DEVICE(dev);
    s->vga.vram_size_mb = 16;
    vga_common_reset(&s->vga);
    vga_common_init(&s->vga, OBJECT(dev), true);
    vga_init(&s->vga, OBJECT(dev), isa_address_space(isadev), isa_address_space_io(isadev), true);
    vga_init_vbe(&s->vga, OBJECT(dev), get_system_memory());
    // The console takes hw_ops, which this function does not set itself, so the init calls have to
    // come first.
    s->vga.con = graphic_console_init(dev, 0, s->vga.hw_ops, &s->vga);
    vga_common_reset(&s->vga);
}

const VMStateField vga_test_fields[] = {
    VMSTATE_STRUCT(vga, VgaTestDevice, 0, vmstate_vga_common, VgaCommonState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_vga_test = {
    .name = "vga-test",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vga_test_fields,
};

void vga_test_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = vga_test_realize;
    dc->vmsd = &vmstate_vga_test;
}

const TypeRegistration vga_test_type = {
    .name = TYPE_VGA_TEST_DEVICE,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(VgaTestDevice),
    .class_init = vga_test_class_init,
};

void register_types()
{
    type_register_static(&vga_test_type);
}

} // namespace

type_init(register_types)

VgaTestDevice *vga_test_device()
{
    static VgaTestDevice *dev;
    static std::once_flag once;
    // Threads that arrive while the first is still building the device wait here, so none of them
    // sees dev unset.
    std::call_once(once, [] {
        ISADevice *isadev = isa_create(isa_fixture_bus(), TYPE_VGA_TEST_DEVICE);
        DEVICE(isadev)->id = g_strdup("vga0");
        zdev_realize_or_exit(DEVICE(isadev));
        dev = reinterpret_cast<VgaTestDevice *>(isadev);
    });
    return dev;
}
