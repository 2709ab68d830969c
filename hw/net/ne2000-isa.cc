// "ne2k_isa": the NE2000 core on 0x20 ports at "iobase" (default 0x300)
// and ISA line "irq" (default 9).
#include "util/osdep.h"

#include "hw/isa/isa.h"
#include "hw/net/ne2000.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/bootdevice.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zom/object.h"

namespace {

// The highest base whose 0x20 ports end inside the 16-bit port space.
constexpr uint32_t NE2000_ISA_MAX_IOBASE = 0x10000 - NE2000_ISA_IO_SIZE;

// Ties the NE2000 core to the ISA bus. The embedded ne2000 holds the registers, buffer memory, MAC
// and network peer; this type adds only the place on the bus, which realize takes from the
// properties.
struct ISANE2000State {
    ISADevice dev;
    // Kept at 32 bits so that realize sees the value as given: 0x10300 cut to 16 bits would pass
    // for 0x300.
    uint32_t iobase;
    uint32_t isairq;
    NE2000State ne2000;
};

ISANE2000State *ne2k_isa(void *obj)
{
    return OBJECT_CHECK(ISANE2000State, obj, TYPE_NE2K_ISA);
}

void isa_ne2000_realizefn(Device *dev, Error **errp)
{
    ISANE2000State *isa = ne2k_isa(dev);
    ISADevice *isadev = ISA_DEVICE(dev);
    NE2000State *s = &isa->ne2000;

    // Both are the user's: refused here rather than cut to 16 bits or
    // left to the bus's line lookup.
    if (isa->iobase > NE2000_ISA_MAX_IOBASE) {
        error_set_generic(errp, "%s: \"iobase\" 0x%x is above 0x%x", TYPE_NE2K_ISA, isa->iobase,
                          NE2000_ISA_MAX_IOBASE);
        return;
    }
    if (isa->isairq >= uint32_t(ISA_NUM_IRQS)) {
        error_set_generic(errp, "%s: \"irq\" %u is not an ISA line (0-%d)", TYPE_NE2K_ISA,
                          isa->isairq, ISA_NUM_IRQS - 1);
        return;
    }

    // The region must be initialised before it goes on the bus. The highest base let through is
    // 0xffe0, whose 0x20 ports end at 0xffff, so the cast to 16 bits loses nothing.
    ne2000_setup_io(s, OBJECT(dev), NE2000_ISA_IO_SIZE);
    isa_register_ioport(isadev, &s->io, uint16_t(isa->iobase));
    isa_init_irq(isadev, &s->irq, int(isa->isairq));

    // The MAC must be settled before the reset, which copies it into the PROM at the start of mem;
    // the core matches unicast frames against that copy.
    net_macaddr_default_if_unset(&s->conf.macaddr);
    ne2000_reset(s);
    // Frames may arrive once the NIC exists. The core refuses them until the guest has set up a
    // ring with PSTOP above PSTART.
    s->nic = net_nic_new(&ne2000_net_info, &s->conf, object_get_type_name(OBJECT(dev)), dev->id, s);
    net_nic_format_info_str(net_nic_get_client(s->nic), s->conf.macaddr.a);
}

void isa_ne2000_get_bootindex(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit_type_int32(v, name, &ne2k_isa(obj)->ne2000.conf.bootindex, errp);
}

// An index another device holds is refused, the old value kept.
void isa_ne2000_set_bootindex(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // Read into a local first, so that a failed visit leaves the stored index alone.
    int32_t boot_index;
    if (!visit_type_int32(v, name, &boot_index, errp)) {
        return;
    }
    // errp may be null, as it is in the instance init below, so a refusal is caught in a local
    // error that can be tested.
    Error *local_err = nullptr;
    check_boot_index(boot_index, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    ne2k_isa(obj)->ne2000.conf.bootindex = boot_index;
}

void isa_ne2000_instance_init(Object *obj)
{
    object_property_add(obj, "bootindex", "int32", isa_ne2000_get_bootindex,
                        isa_ne2000_set_bootindex, nullptr, nullptr, nullptr);
    // Goes through the setter above. Without it the index would stay at the zero of a fresh
    // instance, which is a boot position of its own.
    object_property_set_int(obj, -1, "bootindex", nullptr);
}

// Only the core's state is in the stream. iobase and irq are not, so the receiving side must be
// configured with the same values.
const VMStateField vmstate_isa_ne2000_fields[] = {
    VMSTATE_STRUCT(ne2000, ISANE2000State, 0, vmstate_ne2000, NE2000State),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_isa_ne2000 = {
    .name = "ne2000",
    .version_id = 2,
    .minimum_version_id = 0,
    .fields = vmstate_isa_ne2000_fields,
};

// "vlan" and "netdev" both set the core's peer, "vlan" through its first backend. A "mac" left
// unset gets its default in realize.
const DeviceProperty ne2000_isa_properties[] = {
    DEFINE_PROP_UINT32("iobase", ISANE2000State, iobase, 0x300),
    DEFINE_PROP_UINT32("irq", ISANE2000State, isairq, 9),
    DEFINE_PROP_MACADDR("mac", ISANE2000State, ne2000.conf.macaddr),
    DEFINE_PROP_VLAN("vlan", ISANE2000State, ne2000.conf.peers.backends[0]),
    DEFINE_PROP_NETDEV("netdev", ISANE2000State, ne2000.conf.peers),
    DEFINE_PROP_END_OF_LIST(),
};

void isa_ne2000_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = isa_ne2000_realizefn;
    dc->vmsd = &vmstate_isa_ne2000;
    device_class_set_props(dc, ne2000_isa_properties);
    dc->categories |= 1ul << DEVICE_CATEGORY_NETWORK;
}

const TypeRegistration ne2000_isa_info = {
    .name = TYPE_NE2K_ISA,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(ISANE2000State),
    .instance_init = isa_ne2000_instance_init,
    .class_init = isa_ne2000_class_initfn,
};

void ne2000_isa_register_types()
{
    type_register_static(&ne2000_isa_info);
}

} // namespace

type_init(ne2000_isa_register_types)
