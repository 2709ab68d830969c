// Consoles, display surfaces and the refresh protocol (see ui/console.h).
//
// The console table only grows: a graphic console outlives its device as
// an unused console that the next graphic_console_init takes back.  Graphic
// consoles made while the machine is built come before the text consoles,
// which move up as they are inserted; later ones are appended.
#include "util/osdep.h"

#include "ui/console.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "chardev/char.h"
#include "console-priv.h"
#include "exec/cpu-common.h"
#include "hw/sysbus.h"
#include "hw/zdev-core.h"
#include "trace/trace-ui.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

constexpr int DEFAULT_WIDTH = 640;
constexpr int DEFAULT_HEIGHT = 480;
constexpr int64_t UI_INFO_DEBOUNCE_MS = 1000;
constexpr int64_t CURSOR_BLINK_MS = 250;

// Marks a graphic console whose device went away: the next graphic
// console takes it back.
const GraphicHwOps unused_ops = {};
// The operations of a console before its owner sets its own.
const GraphicHwOps no_ops = {};

// The array may move when new_console grows it, so code should keep a ZyvaConsole pointer or an
// index, not a pointer into the table. Each console's index field equals its position here.
ZyvaConsole **consoles;
unsigned int nb_consoles;
// Null until the first console is made. Listeners with no console of their own follow this one, so
// changing it changes what they show.
ZyvaConsole *active_console;
// Made on the first call of display_state_get, together with the cursor timer. display_state_peek
// returns it without creating it and so may give null.
DisplayState *display_state;
Timer *cursor_timer;
bool cursor_visible_phase;
// Shown by listeners while no console exists; never freed.
DisplaySurface *no_console_surface;

void console_type_init(Object *obj) {}

const TypeRegistration console_type = {
    .name = TYPE_ZYVA_CONSOLE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ZyvaConsole),
    .instance_init = console_type_init,
};

void register_types()
{
    type_register_static(&console_type);
}

// The console a listener shows.
ZyvaConsole *listener_console(DisplayChangeListener *dcl)
{
    // A listener bound to a console keeps it; an unbound one follows the active console. The
    // result is null when an unbound listener asks before any console exists.
    return dcl->con ? dcl->con : active_console;
}

void zyva_console_ui_info_timer(void *opaque)
{
    auto *con = static_cast<ZyvaConsole *>(opaque);
    // The operations are looked up when the timer fires, not when it was armed. If
    // graphic_console_close ran in between, unused_ops has no ui_info and the late call does
    // nothing.
    if (con->hw_ops->ui_info) {
        con->hw_ops->ui_info(con->hw, con->head, &con->ui_info);
    }
}

// Takes over the caller's reference to the image, which display_surface_free later drops. A caller
// that wants to keep its own must take another first, as display_surface_create_pixman does.
DisplaySurface *new_surface(pixman_image_t *image, pixman_format_code_t format, uint8_t flags)
{
    assert(image != NULL);
    auto *surface = g_new0(DisplaySurface, 1);
    surface->image = image;
    surface->format = format;
    surface->flags = flags;
    return surface;
}

// Lets a message surface take the size of the surface it replaces, so that a plug or unplug does
// not resize the front end's window.
void surface_size_or_default(ZyvaConsole *con, int *width, int *height)
{
    *width = con->surface ? surface_width(con->surface) : DEFAULT_WIDTH;
    *height = con->surface ? surface_height(con->surface) : DEFAULT_HEIGHT;
}

// Declared ahead because setup_refresh hands it to the timer as its callback.
void display_gui_update(void *opaque);

// Recomputes from the whole listener list what the display needs, so it must run after each change
// to that list. The refresh timer exists only while at least one listener has dpy_refresh.
void setup_refresh(DisplayState *ds)
{
    bool need_timer = false;
    ds->have_gfx = false;
    ds->have_text = false;
    for (DisplayChangeListener *dcl = ds->listeners.first; dcl; dcl = dcl->next.next) {
        need_timer |= dcl->ops->dpy_refresh != nullptr;
        ds->have_gfx |= dcl->ops->dpy_gfx_update != nullptr;
        ds->have_text |= dcl->ops->dpy_text_update != nullptr;
    }
    if (need_timer && !ds->gui_timer) {
        ds->gui_timer = timer_new_ms(ZYVA_CLOCK_REALTIME, display_gui_update, ds);
        // Due at once, so a new front end does not wait a full interval for its first refresh.
        // From then on display_gui_update arms the timer itself.
        timer_mod(ds->gui_timer, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME));
    }
    if (!need_timer && ds->gui_timer) {
        timer_del(ds->gui_timer);
        timer_free(ds->gui_timer);
        ds->gui_timer = nullptr;
    }
}

// One tick of the refresh timer: lets the listeners refresh, settles the interval for the next
// tick, tells the devices if it changed, and arms the timer again.
void display_gui_update(void *opaque)
{
    auto *ds = static_cast<DisplayState *>(opaque);
    uint64_t interval = GUI_REFRESH_INTERVAL_DEFAULT;

    // While this is set, display_listener_set_interval only stores its value. The timer is armed
    // at the end of this function, after the new intervals have been read.
    ds->refreshing = true;
    for (DisplayChangeListener *dcl = ds->listeners.first; dcl; dcl = dcl->next.next) {
        if (dcl->ops->dpy_refresh) {
            dcl->ops->dpy_refresh(dcl);
        }
    }
    ds->refreshing = false;
    // The listeners may unregister from their refresh: walk them again.
    for (DisplayChangeListener *dcl = ds->listeners.first; dcl; dcl = dcl->next.next) {
        uint64_t want = dcl->update_interval ? dcl->update_interval : GUI_REFRESH_INTERVAL_DEFAULT;
        interval = std::min(interval, want);
    }
    // Devices hear about the interval only when it differs from the last one. The stored value
    // starts at zero because the state is zero-allocated.
    if (interval != ds->update_interval) {
        ds->update_interval = interval;
        for (unsigned int i = 0; i < nb_consoles; i++) {
            ZyvaConsole *con = consoles[i];
            if (con->hw_ops->update_interval) {
                con->hw_ops->update_interval(con->hw, interval);
            }
        }
        trace_console_refresh(int(interval));
    }
    // Taken after the listeners have run, so the time they spend is added to the period instead of
    // causing ticks to pile up. display_listener_set_interval counts from the same moment.
    ds->last_update = uint64_t(zyva_clock_get_ms(ZYVA_CLOCK_REALTIME));
    // setup_refresh frees the timer and clears the pointer when the last refreshing listener
    // unregisters, which can happen during the loop above.
    if (ds->gui_timer) {
        timer_mod(ds->gui_timer, int64_t(ds->last_update + interval));
    }
}

} // namespace

type_init(register_types)

// ---- Console management ----

ZyvaConsole *new_console(DisplayState *ds, ConsoleType type, uint32_t head)
{
    Object *obj = object_new(TYPE_ZYVA_CONSOLE);
    ZyvaConsole *s = ZYVA_CONSOLE(obj);
    s->head = head;
    // The link is kept as a property that writes straight into s->device. Setting it through the
    // property system keeps the reference count right, and the flag drops the reference when the
    // property is released.
    object_property_add_link(obj, "device", TYPE_DEVICE, &s->device, object_property_allow_set_link,
                             OBJ_PROP_LINK_UNREF_ON_RELEASE, &error_abort);
    object_property_add_uint32_ptr(obj, "head", &s->head, &error_abort);

    // The first console becomes active whatever its type, and the first graphic console then takes
    // over from a text console. Later graphic consoles do not displace an active graphic one.
    if (!active_console ||
        (active_console->console_type != GRAPHIC_CONSOLE && type == GRAPHIC_CONSOLE)) {
        active_console = s;
    }
    s->ds = ds;
    s->console_type = type;
    // Callers test single operations without testing hw_ops itself, so it must point at a table
    // from the start, even an empty one.
    s->hw_ops = &no_ops;

    // Makes room for one more entry but leaves nb_consoles alone until the slot is filled, so the
    // count covers only valid pointers.
    consoles = g_renew(ZyvaConsole *, consoles, nb_consoles + 1);
    if (type != GRAPHIC_CONSOLE || zdev_machine_creation_is_done()) {
        s->index = int(nb_consoles);
        consoles[nb_consoles++] = s;
        return s;
    }
    // After the last graphic console: the text consoles behind it move up.
    unsigned int i = nb_consoles;
    // Walks back from the end, moving text consoles up one slot. With the table graphic, text,
    // text, the text consoles go from 1 and 2 to 2 and 3, the loop stops at i = 1, and the new
    // console gets index 1. With no graphic console it ends at 0.
    for (; i > 0; i--) {
        if (consoles[i - 1]->console_type == GRAPHIC_CONSOLE) {
            break;
        }
        consoles[i] = consoles[i - 1];
        // The index must follow the move, since lookups, labels and callers treat it as the table
        // position.
        consoles[i]->index = int(i);
    }
    s->index = int(i);
    consoles[i] = s;
    nb_consoles++;
    return s;
}

// Gives a device its console, either an unused one or a new one. A reused console keeps its index,
// its timer and the size of its last surface, so listeners bound to it carry on with the new
// device.
ZyvaConsole *graphic_console_init(Device *dev, uint32_t head, const GraphicHwOps *hw_ops,
                                  void *opaque)
{
    static const char noinit[] = "Guest has not initialized the display (yet).";
    DisplayState *ds = display_state_get();
    int width = DEFAULT_WIDTH;
    int height = DEFAULT_HEIGHT;

    ZyvaConsole *s = zyva_console_find_unused();
    if (s) {
        trace_console_gfx_reuse(s->index);
        surface_size_or_default(s, &width, &height);
    } else {
        trace_console_gfx_new();
        s = new_console(ds, GRAPHIC_CONSOLE, head);
        // Only consoles made here get this timer. It stays with the console through close and
        // reuse, which is why the reuse path does not create one.
        s->ui_timer = timer_new_ms(ZYVA_CLOCK_REALTIME, zyva_console_ui_info_timer, s);
    }
    s->hw_ops = hw_ops;
    s->hw = opaque;
    if (dev) {
        object_property_set_link(OBJECT(s), OBJECT(dev), "device", &error_abort);
    }
    // Done last, because replacing the surface calls into the listeners, which may then use the
    // console's operations. The message stays until the device puts up its own surface.
    console_replace_surface(s, display_surface_create_message(width, height, noinit));
    return s;
}

// Detaches the device but keeps the console in the table, with its listeners, for
// zyva_console_find_unused to hand out again.
void graphic_console_close(ZyvaConsole *con)
{
    static const char unplugged[] = "Guest display has been unplugged";
    int width, height;
    // Read before the surface is replaced below, so the unplugged message has the size the guest
    // last used.
    surface_size_or_default(con, &width, &height);
    trace_console_gfx_close(con->index);
    // Setting the link to null drops the reference to the device. It also meets one of the two
    // conditions by which zyva_console_find_unused recognizes a free console.
    object_property_set_link(OBJECT(con), nullptr, "device", &error_abort);
    con->hw_ops = &unused_ops;
    con->hw = nullptr;
    // Takes the device's last OpenGL frame off the screen; otherwise the listener could go on
    // showing it in place of the message.
    if (con->gl) {
        display_gl_scanout_disable(con);
    }
    console_replace_surface(con, display_surface_create_message(width, height, unplugged));
}

ZyvaConsole *zyva_console_lookup_by_index(unsigned int index)
{
    // An index past the end gives null, so callers can pass a number chosen by the user without
    // checking it first.
    return index < nb_consoles ? consoles[index] : nullptr;
}

ZyvaConsole *zyva_console_lookup_by_device(Device *dev, uint32_t head)
{
    for (unsigned int i = 0; i < nb_consoles; i++) {
        ZyvaConsole *con = consoles[i];
        // One device may own several consoles, told apart by their head number, so both must
        // match. A null device matches the first console with that head and no device.
        if (con->device == OBJECT(dev) && con->head == head) {
            return con;
        }
    }
    return nullptr;
}

// Returns null with errp set in two distinct cases: no such device, with its own error class, and
// a device that has no console for this head.
ZyvaConsole *zyva_console_lookup_by_device_name(const char *device_id, uint32_t head,
                                                Error **errp)
{
    Device *dev = zdev_find_recursive(sysbus_get_default(), device_id);
    if (!dev) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", device_id);
        return nullptr;
    }
    ZyvaConsole *con = zyva_console_lookup_by_device(dev, head);
    if (!con) {
        error_set_generic(errp, "Device %s (head %d) is not bound to a ZyvaConsole", device_id,
                          int(head));
    }
    return con;
}

ZyvaConsole *zyva_console_find_unused()
{
    for (unsigned int i = 0; i < nb_consoles; i++) {
        ZyvaConsole *con = consoles[i];
        // The test is on the address of unused_ops, not its contents: no_ops is just as empty, but
        // marks a console that has not been given its operations yet.
        if (con->hw_ops == &unused_ops && !con->device) {
            return con;
        }
    }
    return nullptr;
}

// Makes a console active and brings the listeners that follow the active console over to it. An
// unknown index changes nothing.
void console_select(unsigned int index)
{
    trace_console_select(int(index));
    ZyvaConsole *s = zyva_console_lookup_by_index(index);
    if (!s) {
        return;
    }
    DisplayState *ds = s->ds;
    // Must be set before the calls below, since visibility and listener_console both depend on it.
    active_console = s;
    if (ds && ds->have_gfx) {
        for (DisplayChangeListener *dcl = ds->listeners.first; dcl; dcl = dcl->next.next) {
            // A listener bound to a console does not follow the selection and keeps its surface.
            if (dcl->con || !dcl->ops->dpy_gfx_switch) {
                continue;
            }
            dcl->ops->dpy_gfx_switch(dcl, s->surface);
        }
        if (s->surface) {
            // After the switch the whole surface counts as changed, so the listeners redraw all of
            // it and not just what the device touches next.
            display_gfx_update(s, 0, 0, surface_width(s->surface), surface_height(s->surface));
        }
    }
    if (ds && ds->have_text) {
        display_text_resize(s, s->width, s->height);
    }
    // Besides turning the blink phase, this restarts the cursor timer, which stops by itself while
    // no text console is visible.
    text_console_update_cursor(nullptr);
}

bool zyva_console_is_visible(ZyvaConsole *con)
{
    // A console is shown either because it is active or because a listener is bound to it; dcls
    // counts the bound ones. The display calls skip work for consoles that are neither.
    return con == active_console || con->dcls > 0;
}

bool zyva_console_is_graphic(ZyvaConsole *con)
{
    if (!con) {
        con = active_console;
    }
    return con && con->console_type == GRAPHIC_CONSOLE;
}

bool zyva_console_is_fixed_size(ZyvaConsole *con)
{
    if (!con) {
        con = active_console;
    }
    return con && con->console_type != TEXT_CONSOLE;
}

bool zyva_console_is_gl_blocked(ZyvaConsole *con)
{
    assert(con != NULL);
    return con->gl_block;
}

// The caller owns the returned string and frees it with g_free. Graphic consoles are named after
// their device type, text consoles after their character device, or by index if it has no label.
char *zyva_console_get_label(ZyvaConsole *con)
{
    if (con->console_type == GRAPHIC_CONSOLE) {
        if (con->device) {
            return g_strdup(object_get_type_name(con->device));
        }
        return g_strdup("VGA");
    }
    if (con->chr && con->chr->label) {
        return g_strdup(con->chr->label);
    }
    return g_strdup_printf("vc%d", con->index);
}

int zyva_console_get_index(ZyvaConsole *con)
{
    if (!con) {
        con = active_console;
    }
    return con ? con->index : -1;
}

uint32_t zyva_console_get_head(ZyvaConsole *con)
{
    if (!con) {
        con = active_console;
    }
    return con ? con->head : uint32_t(-1);
}

ZyvaUIInfo *zyva_console_get_ui_info(ZyvaConsole *con)
{
    assert(con != NULL);
    return &con->ui_info;
}

int zyva_console_get_width(ZyvaConsole *con, int fallback)
{
    if (!con) {
        con = active_console;
    }
    return con && con->surface ? surface_width(con->surface) : fallback;
}

int zyva_console_get_height(ZyvaConsole *con, int fallback)
{
    if (!con) {
        con = active_console;
    }
    return con && con->surface ? surface_height(con->surface) : fallback;
}

DisplaySurface *zyva_console_surface(ZyvaConsole *con)
{
    return con->surface;
}

// Keeps the current surface only if it was allocated here and already has the right size. A
// surface over guest memory or a foreign image is replaced even at the same size, because the
// caller expects memory of the console's own.
void zyva_console_resize(ZyvaConsole *s, int width, int height)
{
    assert(s->console_type == GRAPHIC_CONSOLE);
    DisplaySurface *surface = s->surface;
    if (surface && (surface->flags & ZYVA_ALLOCATED_FLAG) && surface_width(surface) == width &&
        surface_height(surface) == height) {
        return;
    }
    console_replace_surface(s, display_surface_create(width, height));
}

int zyva_console_get_window_id(ZyvaConsole *con)
{
    return con->window_id;
}

void zyva_console_set_window_id(ZyvaConsole *con, int window_id)
{
    con->window_id = window_id;
}

bool zyva_console_has_gl(ZyvaConsole *con)
{
    return con->gl != nullptr;
}

bool zyva_console_has_gl_dmabuf(ZyvaConsole *con)
{
    return con->gl && con->gl->ops->dpy_gl_scanout_dmabuf;
}

void zyva_console_early_init()
{
    // The type may already be registered by another provider, and this fallback must not register
    // it twice.
    if (!object_class_by_name(TYPE_CHARDEV_VC)) {
        vc_register_type();
    }
}

ZyvaConsole *console_active()
{
    return active_console;
}

DisplayState *display_state_peek()
{
    return display_state;
}

// Creates the state on first use, so consoles and listeners can be set up in either order.
DisplayState *display_state_get()
{
    if (!display_state) {
        display_state = g_new0(DisplayState, 1);
        cursor_timer = timer_new_ms(ZYVA_CLOCK_REALTIME, text_console_update_cursor, nullptr);
    }
    return display_state;
}

DisplayState *display_state_init()
{
    DisplayState *ds = display_state_get();
    for (unsigned int i = 0; i < nb_consoles; i++) {
        ZyvaConsole *con = consoles[i];
        // Text consoles made before the display state existed have no ds yet; their set-up is
        // finished here. Graphic consoles get theirs in graphic_console_init.
        if (con->console_type != GRAPHIC_CONSOLE && !con->ds) {
            text_console_do_init(con->chr, ds);
        }
        // A table position, not the index: both agree here.
        g_autofree char *name = g_strdup_printf("console[%u]", i);
        object_property_add_child(container_get(object_get_root(), "/backend"), name,
                                  OBJECT(con), &error_abort);
    }
    return ds;
}

// ---- The device side ----

void graphic_hw_update(ZyvaConsole *con)
{
    if (!con) {
        con = active_console;
    }
    if (con && con->hw_ops->gfx_update) {
        con->hw_ops->gfx_update(con->hw);
    }
}

void graphic_hw_invalidate(ZyvaConsole *con)
{
    if (!con) {
        con = active_console;
    }
    if (con && con->hw_ops->invalidate) {
        con->hw_ops->invalidate(con->hw);
    }
}

void graphic_hw_text_update(ZyvaConsole *con, uint32_t *chardata)
{
    if (!con) {
        con = active_console;
    }
    if (con && con->hw_ops->text_update) {
        con->hw_ops->text_update(con->hw, chardata);
    }
}

void graphic_hw_gl_block(ZyvaConsole *con, bool block)
{
    assert(con != NULL);
    // Recorded even if the device has no gl_block operation, so zyva_console_is_gl_blocked still
    // gives the right answer.
    con->gl_block = block;
    if (con->hw_ops->gl_block) {
        con->hw_ops->gl_block(con->hw, block);
    }
}

// Tells the listeners showing con that a rectangle changed. Nothing is sent for a console that is
// not visible; console_select sends a full update when it becomes active.
void display_gfx_update(ZyvaConsole *con, int x, int y, int w, int h)
{
    DisplayState *s = con->ds;
    // Without a surface there is nothing to clip against, so the rectangle's own size serves as
    // the limit.
    int width = con->surface ? surface_width(con->surface) : w;
    int height = con->surface ? surface_height(con->surface) : h;
    if (!s || !zyva_console_is_visible(con)) {
        return;
    }
    // Clips the rectangle to the surface. On a 640 pixel wide surface, x = 600 with w = 100
    // becomes w = 40, and x = 700 becomes x = 640 with w = 0. x must be clipped first because the
    // width limit depends on it.
    x = std::min(std::max(x, 0), width);
    y = std::min(std::max(y, 0), height);
    w = std::min(w, width - x);
    h = std::min(h, height - y);
    for (DisplayChangeListener *dcl = s->listeners.first; dcl; dcl = dcl->next.next) {
        if (listener_console(dcl) != con) {
            continue;
        }
        if (dcl->ops->dpy_gfx_update) {
            dcl->ops->dpy_gfx_update(dcl, x, y, w, h);
        }
    }
}

// Takes ownership of the new surface and frees the old one. Passing the current surface again is
// not allowed, as it would be freed while still in use; null is accepted and leaves the console
// without one.
void console_replace_surface(ZyvaConsole *con, DisplaySurface *surface)
{
    DisplaySurface *old_surface = con->surface;
    assert(old_surface != surface || surface == NULL);
    con->surface = surface;
    if (DisplayState *s = con->ds) {
        for (DisplayChangeListener *dcl = s->listeners.first; dcl; dcl = dcl->next.next) {
            if (listener_console(dcl) != con) {
                continue;
            }
            if (dcl->ops->dpy_gfx_switch) {
                dcl->ops->dpy_gfx_switch(dcl, surface);
            }
        }
    }
    // Freed only after every listener showing con has been switched, since until then they may
    // still read the old pixels.
    display_surface_free(old_surface);
}

// True only if every listener that shows con, or could come to show it, accepts the format. One
// refusal is enough to say no.
bool display_gfx_check_format(ZyvaConsole *con, pixman_format_code_t format)
{
    DisplayState *s = con->ds;
    if (!s) {
        // With no display state there are no listeners to ask, so only the native format is
        // promised.
        return format == ZYVA_PIXMAN_X8R8G8B8;
    }
    for (DisplayChangeListener *dcl = s->listeners.first; dcl; dcl = dcl->next.next) {
        // Unbound listeners are asked even when con is not active, because console_select may
        // bring them to it later.
        if (dcl->con && dcl->con != con) {
            continue;
        }
        if (dcl->ops->dpy_gfx_check_format) {
            if (!dcl->ops->dpy_gfx_check_format(dcl, format)) {
                return false;
            }
        } else if (format != ZYVA_PIXMAN_X8R8G8B8) {
            // Without a check, only the native 32-bit format.
            return false;
        }
    }
    return true;
}

namespace {

// Calls op on every listener of con, while con is visible.
template <typename Op> void for_visible_listeners(ZyvaConsole *con, Op op)
{
    DisplayState *s = con->ds;
    if (!s || !zyva_console_is_visible(con)) {
        return;
    }
    for (DisplayChangeListener *dcl = s->listeners.first; dcl; dcl = dcl->next.next) {
        if (listener_console(dcl) == con) {
            op(dcl);
        }
    }
}

} // namespace

void display_text_cursor(ZyvaConsole *con, int x, int y)
{
    for_visible_listeners(con, [&](DisplayChangeListener *dcl) {
        if (dcl->ops->dpy_text_cursor) {
            dcl->ops->dpy_text_cursor(dcl, x, y);
        }
    });
}

void display_text_update(ZyvaConsole *con, int x, int y, int w, int h)
{
    for_visible_listeners(con, [&](DisplayChangeListener *dcl) {
        if (dcl->ops->dpy_text_update) {
            dcl->ops->dpy_text_update(dcl, x, y, w, h);
        }
    });
}

void display_text_resize(ZyvaConsole *con, int w, int h)
{
    for_visible_listeners(con, [&](DisplayChangeListener *dcl) {
        if (dcl->ops->dpy_text_resize) {
            dcl->ops->dpy_text_resize(dcl, w, h);
        }
    });
}

void display_mouse_set(ZyvaConsole *con, int x, int y, int on)
{
    for_visible_listeners(con, [&](DisplayChangeListener *dcl) {
        if (dcl->ops->dpy_mouse_set) {
            dcl->ops->dpy_mouse_set(dcl, x, y, on);
        }
    });
}

void display_cursor_define(ZyvaConsole *con, ZyvaCursor *cursor)
{
    for_visible_listeners(con, [&](DisplayChangeListener *dcl) {
        if (dcl->ops->dpy_cursor_define) {
            dcl->ops->dpy_cursor_define(dcl, cursor);
        }
    });
}

bool display_cursor_define_supported(ZyvaConsole *con)
{
    DisplayState *s = con->ds;
    if (!s) {
        return false;
    }
    // Looks through all listeners of the display state, whichever console they show, so true does
    // not promise that a listener of con itself takes the cursor.
    for (DisplayChangeListener *dcl = s->listeners.first; dcl; dcl = dcl->next.next) {
        if (dcl->ops->dpy_cursor_define) {
            return true;
        }
    }
    return false;
}

bool display_ui_info_supported(ZyvaConsole *con)
{
    return con->hw_ops->ui_info != nullptr;
}

// Stores the front end's wishes and passes them to the device later from the timer. Returns -1 if
// the device takes no such information, otherwise 0, also when nothing changed.
int display_set_ui_info(ZyvaConsole *con, ZyvaUIInfo *info)
{
    assert(con != NULL);
    if (!display_ui_info_supported(con)) {
        return -1;
    }
    if (memcmp(&con->ui_info, info, sizeof(con->ui_info)) == 0) {
        return 0;
    }
    con->ui_info = *info;
    // Changes within a second collapse into one call.
    timer_mod(con->ui_timer, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + UI_INFO_DEBOUNCE_MS);
    return 0;
}

// ---- OpenGL scanout: forwarded to the console's OpenGL listener ----

ZyvaGLContext display_gl_ctx_create(ZyvaConsole *con, ZyvaGLParams *params)
{
    assert(con->gl);
    return con->gl->ops->dpy_gl_ctx_create(con->gl, params);
}

void display_gl_ctx_destroy(ZyvaConsole *con, ZyvaGLContext ctx)
{
    assert(con->gl);
    con->gl->ops->dpy_gl_ctx_destroy(con->gl, ctx);
}

int display_gl_ctx_make_current(ZyvaConsole *con, ZyvaGLContext ctx)
{
    assert(con->gl);
    return con->gl->ops->dpy_gl_ctx_make_current(con->gl, ctx);
}

ZyvaGLContext display_gl_ctx_get_current(ZyvaConsole *con)
{
    assert(con->gl);
    return con->gl->ops->dpy_gl_ctx_get_current(con->gl);
}

void display_gl_scanout_disable(ZyvaConsole *con)
{
    assert(con->gl);
    if (con->gl->ops->dpy_gl_scanout_disable) {
        con->gl->ops->dpy_gl_scanout_disable(con->gl);
        return;
    }
    // A listener without a disable operation is given texture 0 with an empty size instead, so
    // every OpenGL listener must provide dpy_gl_scanout_texture.
    con->gl->ops->dpy_gl_scanout_texture(con->gl, 0, false, 0, 0, 0, 0, 0, 0);
}

void display_gl_scanout_texture(ZyvaConsole *con, uint32_t backing_id, bool backing_y_0_top,
                                uint32_t backing_width, uint32_t backing_height, uint32_t x,
                                uint32_t y, uint32_t w, uint32_t h)
{
    assert(con->gl);
    con->gl->ops->dpy_gl_scanout_texture(con->gl, backing_id, backing_y_0_top, backing_width,
                                         backing_height, x, y, w, h);
}

// Unlike the cursor and release calls below, this one has no fallback: check
// zyva_console_has_gl_dmabuf first.
void display_gl_scanout_dmabuf(ZyvaConsole *con, ZyvaDmaBuf *dmabuf)
{
    assert(con->gl);
    con->gl->ops->dpy_gl_scanout_dmabuf(con->gl, dmabuf);
}

void display_gl_cursor_dmabuf(ZyvaConsole *con, ZyvaDmaBuf *dmabuf, bool have_hot, uint32_t hot_x,
                              uint32_t hot_y)
{
    assert(con->gl);
    if (con->gl->ops->dpy_gl_cursor_dmabuf) {
        con->gl->ops->dpy_gl_cursor_dmabuf(con->gl, dmabuf, have_hot, hot_x, hot_y);
    }
}

void display_gl_cursor_position(ZyvaConsole *con, uint32_t pos_x, uint32_t pos_y)
{
    assert(con->gl);
    if (con->gl->ops->dpy_gl_cursor_position) {
        con->gl->ops->dpy_gl_cursor_position(con->gl, pos_x, pos_y);
    }
}

void display_gl_release_dmabuf(ZyvaConsole *con, ZyvaDmaBuf *dmabuf)
{
    assert(con->gl);
    if (con->gl->ops->dpy_gl_release_dmabuf) {
        con->gl->ops->dpy_gl_release_dmabuf(con->gl, dmabuf);
    }
}

void display_gl_update(ZyvaConsole *con, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    assert(con->gl);
    con->gl->ops->dpy_gl_update(con->gl, x, y, w, h);
}

// ---- Surfaces ----

DisplaySurface *display_surface_create(int width, int height)
{
    // With a null data pointer pixman allocates the pixels and frees them with the image. The row
    // length is four bytes per pixel, so 640 pixels take 2560 bytes.
    pixman_image_t *image = pixman_image_create_bits(PIXMAN_x8r8g8b8, width, height, nullptr,
                                                     width * 4);
    DisplaySurface *surface = new_surface(image, ZYVA_PIXMAN_X8R8G8B8, ZYVA_ALLOCATED_FLAG);
    trace_displaysurface_create(surface, width, height);
    return surface;
}

// Wraps the caller's memory without copying it, so data must outlive the image. The flags stay 0,
// which makes zyva_console_resize replace such a surface.
DisplaySurface *display_surface_create_from(int width, int height, pixman_format_code_t format,
                                            int linesize, uint8_t *data)
{
    pixman_image_t *image = pixman_image_create_bits(format, width, height,
                                                     reinterpret_cast<uint32_t *>(data), linesize);
    DisplaySurface *surface = new_surface(image, format, 0);
    trace_displaysurface_create_from(surface, width, height, uint32_t(format));
    return surface;
}

DisplaySurface *display_surface_create_pixman(pixman_image_t *image)
{
    // The extra reference lets the caller drop its own at any time; display_surface_free drops
    // only this one.
    DisplaySurface *surface = new_surface(pixman_image_ref(image),
                                          pixman_image_get_format(image), 0);
    trace_displaysurface_create_pixman(surface);
    return surface;
}

namespace {

// What is needed to undo a mapping. It is allocated with the surface and freed by guestmem_unmap
// when pixman destroys the image.
struct GuestMapping {
    void *ptr;
    hwaddr size;
};

void guestmem_unmap(pixman_image_t *image, void *data)
{
    auto *m = static_cast<GuestMapping *>(data);
    // The mapping was made for reading only, so the length written back is 0.
    cpu_physical_memory_unmap(m->ptr, m->size, false, 0);
    g_free(m);
}

} // namespace

// Shows guest memory directly, without a copy. Returns null if the whole frame cannot be mapped as
// one piece, and the caller must then fall back to another way.
DisplaySurface *display_surface_create_guestmem(int width, int height, pixman_format_code_t format,
                                                int linesize, uint64_t addr)
{
    if (linesize == 0) {
        // A zero linesize means tightly packed rows: 640 pixels at 32 bits give 640 * 32 / 8 =
        // 2560 bytes.
        linesize = width * zyva_pixman_format_bpp(format) / 8;
    }
    const hwaddr size = hwaddr(linesize) * hwaddr(height);
    hwaddr mapped = size;
    void *data = cpu_physical_memory_map(addr, &mapped, false);
    if (!data) {
        return nullptr;
    }
    // The map call may cover less than was asked and reports that in mapped. A partial frame is
    // useless here, so exactly the mapped part is given back.
    if (mapped != size) {
        cpu_physical_memory_unmap(data, mapped, false, 0);
        return nullptr;
    }
    DisplaySurface *surface = display_surface_create_from(width, height, format, linesize,
                                                          static_cast<uint8_t *>(data));
    auto *m = g_new0(GuestMapping, 1);
    m->ptr = data;
    m->size = size;
    // Ties the unmapping to the image, not the surface: if a front end holds its own reference to
    // the image, the guest memory stays mapped until that is dropped too.
    pixman_image_set_destroy_function(surface->image, guestmem_unmap, m);
    return surface;
}

DisplaySurface *display_surface_create_message(int width, int height, const char *msg)
{
    DisplaySurface *surface = display_surface_create(width, height);
    pixman_color_t bg = {0, 0, 0, 0xffff};
    pixman_color_t fg = {0xaa00, 0xaa00, 0xaa00, 0xffff};
    const int len = int(strlen(msg));
    // Positions are in character cells of 8 by 16 pixels. At 640 by 480 there are 80 columns and
    // 30 rows, so a 32 character message starts at column (80 - 32) / 2 = 24, on row (30 - 1) / 2
    // = 14.
    const int x = (width / 8 - len) / 2;
    const int y = (height / 16 - 1) / 2;
    for (int i = 0; i < len; i++) {
        pixman_image_t *glyph = zyva_pixman_glyph_from_vgafont(VGAFONT_HEIGHT, vgafont16,
                                                               uint8_t(msg[i]));
        zyva_pixman_glyph_render(glyph, surface->image, &fg, &bg, x + i, y, 8, 16);
        pixman_image_unref(glyph);
    }
    return surface;
}

void display_surface_free(DisplaySurface *surface)
{
    if (!surface) {
        return;
    }
    trace_displaysurface_free(surface);
    // Only drops this surface's reference. The pixels go away when the last holder of the image
    // lets go.
    pixman_image_unref(surface->image);
    g_free(surface);
}

// ---- Listeners ----

void display_listener_register(DisplayChangeListener *dcl)
{
    assert(!dcl->ds);
    // Having dpy_gl_ctx_create marks an OpenGL listener. It must be bound to a console, and a
    // console takes only one, since the display_gl calls go to the single con->gl.
    if (dcl->ops->dpy_gl_ctx_create) {
        assert(dcl->con);
        if (dcl->con->gl) {
            fprintf(stderr, "can't register two opengl displays (%s, %s)\n", dcl->ops->dpy_name,
                    dcl->con->gl->ops->dpy_name);
            exit(1);
        }
        dcl->con->gl = dcl;
    }
    trace_displaychangelistener_register(dcl, dcl->ops->dpy_name);
    dcl->ds = display_state_get();
    ilist_insert_head<&DisplayChangeListener::next>(&dcl->ds->listeners, dcl);
    setup_refresh(dcl->ds);
    if (dcl->con) {
        // Bound listeners keep their console visible through this count, which
        // display_listener_unregister lowers again.
        dcl->con->dcls++;
    }
    if (dcl->ops->dpy_gfx_switch) {
        ZyvaConsole *con = listener_console(dcl);
        if (con) {
            dcl->ops->dpy_gfx_switch(dcl, con->surface);
        } else {
            if (!no_console_surface) {
                // Made once and shared by all listeners that start without a console.
                no_console_surface = display_surface_create_message(
                    DEFAULT_WIDTH, DEFAULT_HEIGHT, "This VM has no graphic display device.");
            }
            dcl->ops->dpy_gfx_switch(dcl, no_console_surface);
        }
    }
    text_console_update_cursor(nullptr);
}

void display_listener_unregister(DisplayChangeListener *dcl)
{
    DisplayState *ds = dcl->ds;
    trace_displaychangelistener_unregister(dcl, dcl->ops->dpy_name);
    if (dcl->con) {
        dcl->con->dcls--;
    }
    ilist_remove<&DisplayChangeListener::next>(dcl);
    // Allows the listener to be registered again, as display_listener_register asserts that this
    // is null.
    dcl->ds = nullptr;
    setup_refresh(ds);
}

void display_listener_set_interval(DisplayChangeListener *dcl, uint64_t interval)
{
    DisplayState *ds = dcl->ds;
    dcl->update_interval = interval;
    // Only a shorter interval moves the timer; a longer one takes effect at the next tick. During
    // a refresh nothing is armed here, because display_gui_update does so itself when it finishes.
    if (ds && !ds->refreshing && ds->gui_timer && interval < ds->update_interval) {
        // A front end that becomes busy gets its next refresh earlier.
        timer_mod(ds->gui_timer, int64_t(ds->last_update + interval));
    }
}

// ---- The text cursor's blink ----

bool text_console_cursor_visible()
{
    return cursor_visible_phase;
}

// Serves both as the timer callback and as a direct call after a console switch or a new listener.
// Each call turns the phase and has the visible text consoles redraw, so the cursor is on for 250
// ms and off for 250 ms.
void text_console_update_cursor(void *unused)
{
    int count = 0;
    cursor_visible_phase = !cursor_visible_phase;
    for (unsigned int i = 0; i < nb_consoles; i++) {
        ZyvaConsole *con = consoles[i];
        if (con->console_type != GRAPHIC_CONSOLE && zyva_console_is_visible(con)) {
            count++;
            graphic_hw_invalidate(con);
        }
    }
    // With no visible text console the timer is left to run out, so a purely graphic display
    // causes no wakeups. The timer is null until display_state_get has run.
    if (count && cursor_timer) {
        timer_mod(cursor_timer, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + CURSOR_BLINK_MS);
    }
}
