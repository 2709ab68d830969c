// The shared device and bus types of the device-tree tests.
#include "util/osdep.h"

#include "zdev-fixture.h"

std::vector<std::string> zt_log;
bool zt_bus_fail_realize;

namespace {

void zt_dev_realize(Device *dev, Error **errp)
{
    if (ZT_DEV(dev)->fail_realize) {
        error_set_generic(errp, "boom");
        return;
    }
    zt_log.push_back("realize " + zt_name(dev));
}

void zt_dev_unrealize(Device *dev, Error **errp)
{
    zt_log.push_back("unrealize " + zt_name(dev));
    if (ZT_DEV(dev)->fail_unrealize) {
        error_set_generic(errp, "stuck");
    }
}

void zt_dev_reset(Device *dev)
{
    zt_log.push_back("reset " + zt_name(dev));
}

void zt_dev_finalize(Object *obj)
{
    zt_log.push_back("finalize " + zt_name(DEVICE(obj)));
}

void zt_dev_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = zt_dev_realize;
    dc->unrealize = zt_dev_unrealize;
    dc->reset = zt_dev_reset;
    // The tests unrealize and realize again at will.
    dc->realizes_again = true;
}

void zt_bus_realize(Bus *bus, Error **errp)
{
    if (zt_bus_fail_realize) {
        zt_bus_fail_realize = false;
        error_set_generic(errp, "bus refused");
        return;
    }
    zt_log.push_back(std::string("realize bus ") + bus->name);
}

void zt_bus_unrealize(Bus *bus, Error **errp)
{
    zt_log.push_back(std::string("unrealize bus ") + bus->name);
}

void zt_bus_reset(Bus *bus)
{
    zt_log.push_back(std::string("reset bus ") + bus->name);
}

void zt_bus_class_init(ObjectClass *klass, void *data)
{
    BusClass *bc = BUS_CLASS(klass);
    bc->realize = zt_bus_realize;
    bc->unrealize = zt_bus_unrealize;
    bc->reset = zt_bus_reset;
}

const TypeRegistration zt_types[] = {
    {
        .name = TYPE_ZT_DEV,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(ZtDev),
        .instance_finalize = zt_dev_finalize,
        .class_init = zt_dev_class_init,
    },
    {
        .name = TYPE_ZT_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(Bus),
        .class_init = zt_bus_class_init,
    },
};

void zt_register_types()
{
    type_register_static_array(zt_types, ARRAY_SIZE(zt_types));
}

} // namespace

type_init(zt_register_types)

    std::string zt_name(Device *dev)
{
    return dev->id ? dev->id : "?";
}

Device *zt_create(Bus *bus, const char *type, const char *id)
{
    Device *dev = zdev_create(bus, type);
    dev->id = g_strdup(id);
    return dev;
}

std::string zt_set_realized(Device *dev, bool value)
{
    Error *err = nullptr;
    object_property_set_bool(OBJECT(dev), value, "realized", &err);
    return take_error(err);
}

ZtBoard zt_board_new(const char *name)
{
    zdev_test_init();
    ZtBoard board;
    board.root = DEVICE(object_new(TYPE_ZT_DEV));
    board.root->id = g_strdup(name);
    object_property_add_child(zdev_get_machine(), name, OBJECT(board.root), &error_abort);
    object_unref(OBJECT(board.root));
    board.bus = zbus_create(TYPE_ZT_BUS, board.root, nullptr);
    object_property_set_bool(OBJECT(board.root), true, "realized", &error_abort);
    return board;
}

void zt_board_free(ZtBoard board)
{
    object_unparent(OBJECT(board.root));
}
