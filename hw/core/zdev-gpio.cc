// GPIO line groups of devices: named arrays of input lines that the device
// owns and of output links that the device drives.
#include "util/osdep.h"

#include "hw/zdev-core.h"
#include "util/error.h"

namespace {

const char *in_group_name(const char *name)
{
    return name ? name : "unnamed-gpio-in";
}

const char *out_group_name(const char *name)
{
    return name ? name : "unnamed-gpio-out";
}

char *out_prop_name(const char *name, int n)
{
    return g_strdup_printf("%s[%d]", out_group_name(name), n);
}

} // namespace

GpioGroup *zdev_get_named_gpio_list(Device *dev, const char *name)
{
    for (GpioGroup *group = dev->gpios.first; group; group = group->node.next) {
        // Both unnamed, or the same name.
        if (g_strcmp0(name, group->name) == 0) {
            return group;
        }
    }
    auto *group = g_new0(GpioGroup, 1);
    group->name = g_strdup(name);
    ilist_insert_head<&GpioGroup::node>(&dev->gpios, group);
    return group;
}

void zdev_init_gpio_in_named_with_opaque(Device *dev, IrqHandler handler, void *opaque,
                                         const char *name, int n)
{
    GpioGroup *group = zdev_get_named_gpio_list(dev, name);

    // A named group holds inputs or outputs, not both.
    g_assert(group->num_out == 0 || !name);
    group->in = irq_extend_array(group->in, group->num_in, handler, opaque, n);
    for (int i = group->num_in; i < group->num_in + n; i++) {
        char *prop = g_strdup_printf("%s[%u]", in_group_name(name), unsigned(i));
        object_property_add_child(OBJECT(dev), prop, OBJECT(group->in[i]), &error_abort);
        g_free(prop);
    }
    group->num_in += n;
}

void zdev_init_gpio_in_named(Device *dev, IrqHandler handler, const char *name, int n)
{
    zdev_init_gpio_in_named_with_opaque(dev, handler, dev, name, n);
}

void zdev_init_gpio_in(Device *dev, IrqHandler handler, int n)
{
    zdev_init_gpio_in_named(dev, handler, nullptr, n);
}

void zdev_init_gpio_out_named(Device *dev, IrqLine **pins, const char *name, int n)
{
    GpioGroup *group = zdev_get_named_gpio_list(dev, name);

    g_assert(group->num_in == 0 || !name);
    for (int i = 0; i < n; i++) {
        pins[i] = nullptr;
        char *prop = g_strdup_printf("%s[%u]", out_group_name(name), unsigned(group->num_out + i));
        object_property_add_link(OBJECT(dev), prop, TYPE_IRQ, reinterpret_cast<Object **>(&pins[i]),
                                 object_property_allow_set_link, OBJ_PROP_LINK_UNREF_ON_RELEASE,
                                 &error_abort);
        g_free(prop);
    }
    group->num_out += n;
}

void zdev_init_gpio_out(Device *dev, IrqLine **pins, int n)
{
    zdev_init_gpio_out_named(dev, pins, nullptr, n);
}

IrqLine *zdev_get_gpio_in_named(Device *dev, const char *name, int n)
{
    GpioGroup *group = zdev_get_named_gpio_list(dev, name);
    g_assert(n >= 0 && n < group->num_in);
    return group->in[n];
}

IrqLine *zdev_get_gpio_in(Device *dev, int n)
{
    return zdev_get_gpio_in_named(dev, nullptr, n);
}

void zdev_connect_gpio_out_named(Device *dev, const char *name, int n, IrqLine *line)
{
    char *prop = out_prop_name(name, n);
    if (line) {
        // A line of no device gets a home so that the link can name it by
        // path; a line that has a parent keeps it.
        object_property_add_child(container_get(zdev_get_machine(), "/unattached"),
                                  "non-zdev-gpio[*]", OBJECT(line), nullptr);
    }
    object_property_set_link(OBJECT(dev), OBJECT(line), prop, &error_abort);
    g_free(prop);
}

void zdev_connect_gpio_out(Device *dev, int n, IrqLine *line)
{
    zdev_connect_gpio_out_named(dev, nullptr, n, line);
}

IrqLine *zdev_get_gpio_out_connector(Device *dev, const char *name, int n)
{
    char *prop = out_prop_name(name, n);
    Object *line = object_property_get_link(OBJECT(dev), prop, nullptr);
    g_free(prop);
    return reinterpret_cast<IrqLine *>(line);
}

IrqLine *zdev_disconnect_gpio_out_named(Device *dev, const char *name, int n)
{
    char *prop = out_prop_name(name, n);
    Object *line = object_property_get_link(OBJECT(dev), prop, nullptr);
    if (line) {
        object_property_set_link(OBJECT(dev), nullptr, prop, nullptr);
    }
    g_free(prop);
    return reinterpret_cast<IrqLine *>(line);
}

IrqLine *zdev_intercept_gpio_out(Device *dev, IrqLine *line, const char *name, int n)
{
    IrqLine *previous = zdev_disconnect_gpio_out_named(dev, name, n);
    zdev_connect_gpio_out_named(dev, name, n, line);
    return previous;
}

void zdev_pass_gpios(Device *dev, Device *container, const char *name)
{
    GpioGroup *group = zdev_get_named_gpio_list(dev, name);

    for (int i = 0; i < group->num_in; i++) {
        char *prop = g_strdup_printf("%s[%d]", in_group_name(group->name), i);
        object_property_add_alias(OBJECT(container), prop, OBJECT(dev), prop, &error_abort);
        g_free(prop);
    }
    for (int i = 0; i < group->num_out; i++) {
        char *prop = g_strdup_printf("%s[%d]", out_group_name(group->name), i);
        object_property_add_alias(OBJECT(container), prop, OBJECT(dev), prop, &error_abort);
        g_free(prop);
    }
    ilist_remove<&GpioGroup::node>(group);
    ilist_insert_head<&GpioGroup::node>(&container->gpios, group);
}
