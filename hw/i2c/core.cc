// The I2C bus core: the types "i2c-bus" and "i2c-slave", the master's bus
// operations and the saved state of buses and slaves.
#include "util/osdep.h"

#include "hw/i2c/i2c.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Boils the target list down to one byte: 0xff when no transfer is open, 0 during a broadcast,
// otherwise the address of the first target. One address is enough because i2c_start_transfer
// stops at the first match outside a broadcast. A master in the middle of talking to a slave at
// 0x50 saves 0x50.
int i2c_bus_pre_save(void *opaque)
{
    I2CBus *bus = static_cast<I2CBus *>(opaque);

    bus->saved_address = 0xff;
    if (I2CNode *node = bus->current_targets.first) {
        bus->saved_address = bus->broadcast ? 0 : node->elt->address;
    }
    return 0;
}

const VMStateField vmstate_i2c_bus_fields[] = {
    VMSTATE_UINT8(saved_address, I2CBus),
    VMSTATE_END_OF_LIST(),
};

const VMStateField vmstate_i2c_slave_fields[] = {
    VMSTATE_UINT8(address, I2CSlave),
    VMSTATE_END_OF_LIST(),
};

// The node is allocated here and belongs to the bus list; i2c_end_transfer or i2c_bus_finalize
// frees it. The slave is only pointed at. Inserting at the head means a broadcast visits the
// slaves in the reverse of the order in which they were found.
void i2c_add_target(I2CBus *bus, I2CSlave *slave)
{
    auto *node = g_new0(I2CNode, 1);
    node->elt = slave;
    ilist_insert_head<&I2CNode::next>(&bus->current_targets, node);
}

// Rebuilds the target list from the slaves' side: each slave compares its just loaded address with
// the bus's saved one and puts itself back on the list. The bus state therefore has to be loaded
// before that of its slaves. A saved 0xff matches no seven-bit address, so an idle bus stays idle.
int i2c_slave_post_load(void *opaque, int version_id)
{
    I2CSlave *dev = static_cast<I2CSlave *>(opaque);
    I2CBus *bus = I2C_BUS(zdev_get_parent_bus(DEVICE(dev)));

    if (bus->saved_address == dev->address || bus->saved_address == 0) {
        i2c_add_target(bus, dev);
    }
    return 0;
}

int i2c_slave_zdev_init(Device *dev)
{
    I2CSlave *s = I2C_SLAVE(dev);
    I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(s);

    return sc->init ? sc->init(s) : 0;
}

const DeviceProperty i2c_props[] = {
    DEFINE_PROP_UINT8("address", I2CSlave, address, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void i2c_slave_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *k = DEVICE_CLASS(klass);

    k->init = i2c_slave_zdev_init;
    k->categories |= 1ul << DEVICE_CATEGORY_MISC;
    k->bus_type = TYPE_I2C_BUS;
    device_class_set_props(k, i2c_props);
}

// A bus goes with the device that owns it: so does its saved state.
void i2c_bus_finalize(Object *obj)
{
    I2CBus *bus = I2C_BUS(obj);

    // The registration made in i2c_init_bus holds a pointer to this bus, so it has to go before
    // the bus's memory does.
    vmstate_unregister(nullptr, &vmstate_i2c_bus, bus);
    // Frees the nodes without sending I2C_EVENT_FINISH, unlike i2c_end_transfer, so no slave is
    // called while the bus is being torn down.
    while (I2CNode *node = bus->current_targets.first) {
        ilist_remove<&I2CNode::next>(node);
        g_free(node);
    }
}

const TypeRegistration i2c_types[] = {
    {
        .name = TYPE_I2C_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(I2CBus),
        .instance_finalize = i2c_bus_finalize,
    },
    {
        .name = TYPE_I2C_SLAVE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(I2CSlave),
        .abstract = true,
        .class_size = sizeof(I2CSlaveClass),
        .class_init = i2c_slave_class_init,
    },
};

void i2c_register_types()
{
    type_register_static_array(i2c_types, ARRAY_SIZE(i2c_types));
}

} // namespace

const VMStateDescription vmstate_i2c_bus = {
    .name = "i2c_bus",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_save = i2c_bus_pre_save,
    .fields = vmstate_i2c_bus_fields,
};

const VMStateDescription vmstate_i2c_slave = {
    .name = "I2CSlave",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = i2c_slave_post_load,
    .fields = vmstate_i2c_slave_fields,
};

I2CBus *i2c_init_bus(Device *parent, const char *name)
{
    I2CBus *bus = I2C_BUS(zbus_create(TYPE_I2C_BUS, parent, name));
    vmstate_register_with_alias_id(nullptr, -1, &vmstate_i2c_bus, bus, -1, 0, nullptr);
    return bus;
}

// Affects only later address scans. A transfer already open goes on with this slave, since the
// target list holds pointers and not addresses.
void i2c_slave_set_address(I2CSlave *dev, uint8_t address)
{
    dev->address = address;
}

// Busy means that at least one target is on the list, so a start that nobody answered leaves the
// bus free.
bool i2c_bus_is_busy(I2CBus *bus)
{
    return !ilist_empty(&bus->current_targets);
}

// Returns 0 when the targets accept, 1 when no slave has the address, or the slave's own nonzero
// code when it refuses. On a repeated start the address does not choose a target again: to reach
// another slave, the master must call i2c_end_transfer first.
int i2c_start_transfer(I2CBus *bus, uint8_t address, int recv)
{
    if (address == 0) {
        bus->broadcast = true;
    }

    // With targets already addressed this is a repeated start: no scan.
    bool built_list = false;
    if (ilist_empty(&bus->current_targets)) {
        for (BusChildLink *kid = BUS(bus)->children.first; kid; kid = kid->sibling.next) {
            I2CSlave *candidate = I2C_SLAVE(kid->child);
            if (candidate->address != address && !bus->broadcast) {
                continue;
            }
            i2c_add_target(bus, candidate);
            built_list = true;
            // Of several slaves at one address only the first answers.
            if (!bus->broadcast) {
                break;
            }
        }
    }
    if (ilist_empty(&bus->current_targets)) {
        return 1;
    }

    I2CEvent event = recv ? I2C_EVENT_START_RECV : I2C_EVENT_START_SEND;
    for (I2CNode *node = bus->current_targets.first; node; node = node->next.next) {
        I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
        // A slave without an event handler cannot refuse and counts as accepting.
        if (!sc->event) {
            continue;
        }
        int rv = sc->event(node->elt, event);
        // During a broadcast a refusal does not stop the others.
        if (rv && !bus->broadcast) {
            // Only a list built by this call is undone, and the slave that refused gets the finish
            // event too. After a refused repeated start the targets stay, and the caller still has
            // to end the transfer.
            if (built_list) {
                i2c_end_transfer(bus);
            }
            return rv;
        }
    }
    return 0;
}

// Tells each target before its node is freed, taking the head each time until the list is empty.
// Clearing the broadcast flag matters for the next start: left set, it would make the scan pick up
// every slave whatever the address.
void i2c_end_transfer(I2CBus *bus)
{
    while (I2CNode *node = bus->current_targets.first) {
        I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
        if (sc->event) {
            sc->event(node->elt, I2C_EVENT_FINISH);
        }
        ilist_remove<&I2CNode::next>(node);
        g_free(node);
    }
    bus->broadcast = false;
}

// Sending offers the byte to the targets in turn; after the first failure the rest are not given
// it, and the result is -1. Receiving stores through data only on success. With no targets a send
// returns 0, while a receive returns -1.
int i2c_send_recv(I2CBus *bus, uint8_t *data, bool send)
{
    if (send) {
        bool failed = false;
        for (I2CNode *node = bus->current_targets.first; node; node = node->next.next) {
            I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
            if (!sc->send) {
                failed = true;
            } else if (!failed && sc->send(node->elt, *data) != 0) {
                failed = true;
            }
        }
        return failed ? -1 : 0;
    }

    // Only one slave can drive the bus: the first target answers.
    I2CNode *node = bus->current_targets.first;
    if (!node || bus->broadcast) {
        return -1;
    }
    I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
    if (!sc->recv) {
        return -1;
    }
    int rv = sc->recv(node->elt);
    // A negative value from the slave is passed on as the error, leaving the caller's byte
    // untouched.
    if (rv < 0) {
        return rv;
    }
    *data = uint8_t(rv);
    return 0;
}

int i2c_send_byte(I2CBus *bus, uint8_t data)
{
    return i2c_send_recv(bus, &data, true);
}

// The result is 0 to 255, or negative on failure, so a received 0xff comes back as 255 and cannot
// be mistaken for -1.
int i2c_receive_byte(I2CBus *bus)
{
    uint8_t data = 0;
    int rv = i2c_send_recv(bus, &data, false);
    return rv < 0 ? rv : data;
}

// The master's sign that it wants no more bytes. It leaves the targets on the list, so
// i2c_end_transfer must still follow; an SMBus device relies on this order to see a read end
// properly.
void i2c_nack(I2CBus *bus)
{
    for (I2CNode *node = bus->current_targets.first; node; node = node->next.next) {
        I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
        if (sc->event) {
            sc->event(node->elt, I2C_EVENT_NACK);
        }
    }
}

Device *i2c_slave_create(I2CBus *bus, const char *name, uint8_t address)
{
    Device *dev = zdev_create(BUS(bus), name);
    // The address is a device property, so it is set between creation and realize.
    zdev_prop_set_uint8(dev, "address", address);
    zdev_realize_or_exit(dev);
    return dev;
}

type_init(i2c_register_types)
